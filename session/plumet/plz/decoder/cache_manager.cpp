/*
 * Keeps a client's decoding caches for one screen: a region cache of saved rectangles, a set of
 * last-frame slots that each hold a whole frame, and one GLZ decoder per thread index with its
 * work queues. The region cache is either carved out of a host memory region the caller gives or
 * made of one heap buffer per entry. Its records form a singly linked list from head_; in host
 * memory they describe consecutive blocks that cache_alloc splits best-fit and rearrange_cache
 * compacts. init sizes everything, and any failure unwinds through release. A refresh arrives in
 * parts. They are collected, then read and checked whole, then applied: cache entries are dropped,
 * slots deleted, a free slot is composed from JPEG tiles and from copies out of other slots, and
 * the result is copied to the caller's frame.
 */
#include "plz/decoder/cache_manager.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "plz/common/jpeg_tile.h"
#include "plz/common/mix264_log.h"
#include "plz/decoder/UpdateReader.h"

#define CM_LOG(level, function, ...) MIX264_LOG(level, "cache_manager", function, __VA_ARGS__)

using namespace plumet;

cache_manager::~cache_manager() {
    release();
}

int cache_manager::init(const cache_manager_config& config) {
    const int larger = std::max(config.width, config.height);
    const int smaller = std::min(config.width, config.height);
    // Either orientation is accepted: 2560 wide by 1920 high and 1920 wide by 2560 high both pass,
    // 2560 by 2000 does not.
    if (config.width < 1 || config.height < 1 || larger > 2560 || smaller > 1920) {
        CM_LOG(5, "init", "fail to init cache manager with (%d, %d)", config.width, config.height);
        return -1;
    }
    CM_LOG(2, "init", "Start init cache manager");
    width_ = act_width_ = config.width;
    height_ = act_height_ = config.height;
    dirty_rect_ = config.dirty_rect;
    slice_mode_ = false;
    thread_count_ = std::clamp(config.thread_count, 1, MAX_THREADS);

    // A host region is used only when both its address and its size are non-zero; otherwise each
    // entry gets its own heap buffer.
    host_memory_ = config.cache_virt != 0 && config.cache_size != 0;
    if (!host_memory_) {
        CM_LOG(2, "init", "node cache frome system mem, cache_virt:%p, cache size:%u",
               reinterpret_cast<void*>(static_cast<uintptr_t>(config.cache_virt)),
               config.cache_size);
    }
    // One record per 16 KiB of cache plus one: a 1 MiB cache (1048576 >> 14 = 64) gives 65
    // records. Without a host region the size still sets the count, and a zero size leaves a
    // single record.
    node_count_ = static_cast<int>(config.cache_size >> 14) + 1;
    nodes_ = new (std::nothrow) cache_node[node_count_]();
    if (nodes_ == nullptr) {
        CM_LOG(5, "init", "fail to new cache_node_array");
        release();
        // Return codes: -1 for a bad size, -2 for a failed allocation or decode state, -3 for
        // min-deflate or a work queue.
        return -2;
    }
    node_is_use_ = new (std::nothrow) int32_t[node_count_]();
    if (node_is_use_ == nullptr) {
        CM_LOG(5, "init", "fail to new cache_node_is_use");
        release();
        return -2;
    }
    if (host_memory_) {
        cache_virt_ = reinterpret_cast<uint8_t*>(static_cast<uintptr_t>(config.cache_virt));
        // Clamped so that every block size fits the int32_t size field of a record.
        cache_size_ = std::min<uint32_t>(config.cache_size, INT32_MAX);
    }
    lay_out_pool();

    lf_cache_ = new (std::nothrow) uint8_t*[LF_CACHE_CNT]();
    if (lf_cache_ == nullptr) {
        CM_LOG(5, "init", "fail to new lf_cache");
        release();
        return -2;
    }
    const size_t frame_bytes = static_cast<size_t>(width_) * height_ * 4;
    for (int i = 0; i < LF_CACHE_CNT; ++i) {
        // Black until a refresh draws them: a refresh that leaves parts
        // uncovered must not show old heap contents.
        lf_cache_[i] = new (std::nothrow) uint8_t[frame_bytes]();
        if (lf_cache_[i] == nullptr) {
            CM_LOG(5, "init", "fail to new lf_cache[%d]", i);
            release();
            return -2;
        }
    }
    lf_is_use_ = new (std::nothrow) uint8_t[LF_CACHE_CNT]();
    if (lf_is_use_ == nullptr) {
        CM_LOG(5, "init", "fail to new lf_cache_is_use");
        release();
        return -2;
    }
    lf_id_ = new (std::nothrow) uint64_t[LF_CACHE_CNT];
    if (lf_id_ == nullptr) {
        CM_LOG(5, "init", "fail to new lf_cache_id");
        release();
        return -2;
    }

    if (md_init() != 0) {
        CM_LOG(5, "init", "fail to init min-deflate");
        release();
        return -3;
    }
    if (md_decompress_state_init(&md_state_) != 0 || md_state_ == nullptr) {
        CM_LOG(5, "init", "fail to init decompress state");
        release();
        return -2;
    }
    // Creates one GLZ decoder per thread index in use; decoder() keeps any that already exists.
    for (int i = 0; i < thread_count_; ++i) {
        if (decoder(i) == nullptr) {
            CM_LOG(5, "init", "fail to init glz");
            release();
            return -2;
        }
    }
    for (int i = 0; i < MAX_THREADS; ++i) {
        jobs_[i] = slice_job{};
    }
    // Work queues start at index 1, so wq_[0] is never created here.
    for (int i = 1; i < thread_count_; ++i) {
        wq_[i] = vorn_workqueue_new("slider_wq");
        if (wq_[i] == nullptr) {
            CM_LOG(5, "init", "slider wq new failed, index:%d.", i);
            release();
            return -3;
        }
        if (vorn_workqueue_start(wq_[i]) != 0) {
            CM_LOG(5, "init", "slider wq start failed, index:%d.", i);
            release();
            return -3;
        }
        // index marks a job as backed by a work queue; reset sets it again only where wq_ is
        // non-null.
        jobs_[i].index = i;
    }
    CM_LOG(2, "init", "Init cache manager success, cache use fb:%d, node num:%d, thread count:%d",
           host_memory_ ? 1 : 0, node_count_, thread_count_);
    return 0;
}

// The pool as a new manager has it: in host memory one free block over the
// whole region, on the heap a chain of free records.
void cache_manager::lay_out_pool() {
    for (int i = 0; i < node_count_; ++i) {
        nodes_[i] = cache_node{};
        nodes_[i].index = i;
        node_is_use_[i] = 0;
    }
    head_ = &nodes_[0];
    if (host_memory_) {
        nodes_[0].data = cache_virt_;
        nodes_[0].size = static_cast<int32_t>(cache_size_);
        // node_is_use_ marks a record as linked into the list, not as holding an entry. The whole
        // region is one listed record whose in_use of 0 makes it free space.
        node_is_use_[0] = 1;
    } else {
        // On the heap, the list chains every record and node_is_use_ stays 0; cache_alloc takes
        // records there by index, not from the list.
        for (int i = 0; i + 1 < node_count_; ++i) {
            nodes_[i].next = &nodes_[i + 1];
        }
    }
    used_bytes_ = 0;
}

// Returns to the state init leaves while keeping every allocation. Entries are dropped and the
// pool is laid out again, slots are blackened and freed, each decoder window is cleared so it must
// next see image 0, and refresh and region state are emptied.
void cache_manager::reset() {
    update_length_ = 0;
    refresh_.clear();
    slice_mode_ = false;
    frame_ = nullptr;
    all_cache_del();
    lay_out_pool();
    const size_t frame_bytes = static_cast<size_t>(width_) * height_ * 4;
    for (int i = 0; i < LF_CACHE_CNT; ++i) {
        std::memset(lf_cache_[i], 0, frame_bytes);
        lf_is_use_[i] = 0;
    }
    // Keeps the history buffer; only its position and the model start over.
    md_decompress_state_init(&md_state_);
    for (auto& glz : decoders_) {
        if (glz) {
            glz->window().clear();
        }
    }
    for (int i = 0; i < MAX_THREADS; ++i) {
        jobs_[i] = slice_job{};
        if (wq_[i] != nullptr) {
            jobs_[i].index = i;
        }
    }
    regions_.clear();
    instructions_.clear();
    region_failed_ = false;
}

// Creates decoder index on the first call and returns the same one after that. The three parts are
// built in order, each needing the one before. Once GlzDecoder exists it owns them; before that,
// any already made are deleted here, the window first because it refers to debug.
GlzDecoder* cache_manager::decoder(int index) {
    if (!decoders_[index]) {
        auto* debug = new (std::nothrow) GlzDecoderWindowDebug;
        auto* handler = debug ? new (std::nothrow) GlzDecodeSurfaceHandler(*debug) : nullptr;
        auto* window =
            handler ? new (std::nothrow) GlzDecoderWindow(*debug, width_, height_) : nullptr;
        GlzDecoder* glz = window ? new (std::nothrow) GlzDecoder(window, handler, debug) : nullptr;
        if (glz == nullptr) {
            delete window;
            delete handler;
            delete debug;
            return nullptr;
        }
        decoders_[index].reset(glz);
    }
    return decoders_[index].get();
}

// After a successful init this is thread_count_ - 1.
int cache_manager::work_queues() const {
    return static_cast<int>(std::count_if(std::begin(wq_), std::end(wq_),
                                          [](const vorn_workqueue* wq) { return wq != nullptr; }));
}

// Frees everything init made and nulls each pointer. It therefore serves init's failure paths on a
// partly built manager and then the destructor, and the second run finds only null pointers. Work
// queues go first, before the decoders.
void cache_manager::release() {
    for (int i = 1; i < MAX_THREADS; ++i) {
        if (wq_[i] != nullptr) {
            vorn_workqueue_destroy(wq_[i]);
            wq_[i] = nullptr;
        }
    }
    for (auto& glz : decoders_) {
        glz.reset();
    }
    update_.reset();
    update_length_ = update_capacity_ = 0;
    std::vector<uint8_t>().swap(refresh_);
    if (md_state_ != nullptr) {
        md_decompress_state_free(&md_state_);
        md_state_ = nullptr;
    }
    // all_cache_del walks the list from head_, which exists only while nodes_ does; on the heap it
    // frees each entry's buffer.
    if (nodes_ != nullptr) {
        all_cache_del();
    }
    if (lf_cache_ != nullptr) {
        for (int i = 0; i < LF_CACHE_CNT; ++i) {
            delete[] lf_cache_[i];
        }
        delete[] lf_cache_;
        lf_cache_ = nullptr;
    }
    delete[] lf_is_use_;
    lf_is_use_ = nullptr;
    delete[] lf_id_;
    lf_id_ = nullptr;
    delete[] nodes_;
    nodes_ = nullptr;
    delete[] node_is_use_;
    node_is_use_ = nullptr;
    head_ = nullptr;
    node_count_ = 0;
    width_ = height_ = act_width_ = act_height_ = 0;
    frame_ = nullptr;
    cache_virt_ = nullptr;
    cache_size_ = 0;
}

// ------------------------------------------------------------ region cache

cache_node* cache_manager::cache_alloc(size_t bytes) {
    // Heap mode: the first record with no entry gets a fresh buffer of bytes (one byte for zero).
    // The record comes back with in_use still 0 and size 0, and the caller marks it taken.
    if (!host_memory_) {
        for (int i = 0; i < node_count_; ++i) {
            cache_node& node = nodes_[i];
            if (node.in_use != 0) {
                continue;
            }
            node.data = new (std::nothrow) uint8_t[bytes > 0 ? bytes : 1];
            if (node.data == nullptr) {
                CM_LOG(5, "cache_alloc", "fail to new node cache addr virt, size:%d",
                       static_cast<int>(bytes));
                return nullptr;
            }
            node.size = 0;
            node.flags = 0;
            return &node;
        }
        CM_LOG(5, "cache_alloc", "No available cache nodes");
        return nullptr;
    }
    // Host mode: a request larger than the whole region fails at once, which also keeps n within
    // int32_t.
    if (bytes > cache_size_) {
        CM_LOG(5, "cache_alloc", "cache alloc failed");
        return nullptr;
    }
    const auto n = static_cast<int32_t>(bytes);
    cache_node* candidate = nullptr;
    // Best fit: the smallest free block that holds n bytes.
    for (cache_node* node = head_; node != nullptr; node = node->next) {
        if (node->in_use == 0 && node->size >= n &&
            (candidate == nullptr || node->size < candidate->size)) {
            candidate = node;
        }
    }
    if (candidate == nullptr) {
        candidate = rearrange_cache();
        // Compaction gathers every free byte, which may still be too few.
        if (candidate == nullptr || candidate->in_use != 0 || candidate->size < n) {
            CM_LOG(5, "cache_alloc", "cache alloc failed");
            return nullptr;
        }
    }
    // The block is split, and the rest becomes a free record just after it, taken from the records
    // not in the list. Example: a 40000-byte block asked for 16384 keeps 16384 and lists a free
    // 23616-byte record behind it. With no spare record the call fails and the block stays
    // unsplit.
    const int32_t rest = candidate->size - n;
    if (rest > 0) {
        cache_node* spare = nullptr;
        for (int i = 0; i < node_count_; ++i) {
            if (node_is_use_[i] == 0) {
                spare = &nodes_[i];
                break;
            }
        }
        if (spare == nullptr) {
            CM_LOG(5, "cache_alloc", "cache alloc failed");
            return nullptr;
        }
        *spare = cache_node{};
        spare->index = static_cast<int32_t>(spare - nodes_);
        spare->data = candidate->data + n;
        spare->size = rest;
        spare->next = candidate->next;
        candidate->next = spare;
        node_is_use_[spare->index] = 1;
    }
    candidate->size = n;
    return candidate;
}

// Compacts host memory. Every entry, in list order, slides to the low end of the region and its
// fields are copied into the earliest records, so an entry can change records and a cache_node
// pointer taken before may name another entry. The records past the last entry become one free
// block of all free bytes, which is returned. Example: used 100, free 50, used 30, free 20 becomes
// used 100, used 30 at offset 100, free 70 at offset 130, and the fourth record leaves the list.
cache_node* cache_manager::rearrange_cache() {
    if (!host_memory_) {
        return nullptr;
    }
    cache_node* cursor = head_;
    uint8_t* destination = nodes_[0].data;
    int64_t free_sum = 0;
    cache_node* node = head_;
    while (node != nullptr) {
        cache_node* next = node->next;
        if (node->in_use == 0) {
            free_sum += node->size;
        } else {
            if (node->data != destination) {
                // memmove, because a block moved down can overlap the place it came from.
                std::memmove(destination, node->data, static_cast<size_t>(node->size));
            }
            if (cursor != node) {
                cursor->in_use = node->in_use;
                cursor->flags = node->flags;
                cursor->id = node->id;
                cursor->stride = node->stride;
                cursor->size = node->size;
                cursor->rows = node->rows;
                cursor->rect = node->rect;
            }
            cursor->data = destination;
            destination += node->size;
            // The cursor never passes the node being read, so its next is
            // still a list record.
            cursor = cursor->next;
        }
        node = next;
    }
    // cursor is null only when every byte is in use and the list is full.
    if (cursor == nullptr) {
        CM_LOG(4, "rearrange_cache", "########rearrange_cache cache_size:%d.", 0);
        return nullptr;
    }
    // Records after the cursor described free blocks now counted in free_sum; they leave the list
    // and become spares.
    for (cache_node* spare = cursor->next; spare != nullptr;) {
        cache_node* next = spare->next;
        node_is_use_[spare->index] = 0;
        spare->next = nullptr;
        spare->in_use = 0;
        spare = next;
    }
    cursor->next = nullptr;
    cursor->in_use = 0;
    cursor->flags = 0;
    cursor->data = destination;
    cursor->size = static_cast<int32_t>(free_sum);
    CM_LOG(4, "rearrange_cache", "########rearrange_cache cache_size:%d.",
           static_cast<int>(free_sum));
    return cursor;
}

// Joins each run of adjacent free blocks into its first record. The node is not advanced after a
// join, so three free blocks in a row become one. Joined records leave the list.
void cache_manager::merge_free_nodes() {
    if (!host_memory_) {
        return;
    }
    cache_node* node = head_;
    while (node != nullptr) {
        cache_node* next = node->next;
        if (node->in_use == 0 && next != nullptr && next->in_use == 0) {
            node->size += next->size;
            node->next = next->next;
            node_is_use_[next->index] = 0;
            next->next = nullptr;
        } else {
            node = next;
        }
    }
}

// Returns the first in-use record with the id, in list order; free records never match.
cache_node* cache_manager::find(uint64_t id) {
    for (cache_node* node = head_; node != nullptr; node = node->next) {
        if (node->in_use != 0 && node->id == id) {
            return node;
        }
    }
    return nullptr;
}

namespace {
// Takes an entry out of use and its size out of the used count. Only heap buffers are freed; host
// blocks stay listed as free space.
void drop_entry(cache_node& node, bool host_memory, int64_t& used) {
    if (!host_memory) {
        delete[] node.data;
        node.data = nullptr;
    }
    node.in_use = 0;
    used -= node.size;
}
}  // namespace

void cache_manager::cache_del(uint64_t id) {
    cache_node* node = find(id);
    if (node == nullptr) {
        CM_LOG(5, "cache_del", "[dirty_test]cache delete failed");
        return;
    }
    const int size = node->size;
    drop_entry(*node, host_memory_, used_bytes_);
    CM_LOG(1, "cache_del", "[dirty_test]cache delete: id = %llu, delete size: %d",
           static_cast<unsigned long long>(id), size);
}

// Drops every entry and then zeroes used_bytes_ outright. Host blocks are left unmerged;
// apply_refresh calls merge_free_nodes right after.
void cache_manager::all_cache_del() {
    for (cache_node* node = head_; node != nullptr; node = node->next) {
        if (node->in_use != 0) {
            drop_entry(*node, host_memory_, used_bytes_);
        }
    }
    used_bytes_ = 0;
    CM_LOG(1, "all_cache_del", "[refresh]all cache has been deleted");
}

// Saves rectangle r of frame_ as entry id. The block is sized for w*h 32-bit pixels in both cases:
// 20000 bytes for a 100 by 50 rectangle. With SAVE_PRECOND the pixels are copied row by row from
// frame_, whose rows are width_ pixels long. Otherwise only the rectangle is kept and the entry is
// flagged rect-only, which rect_cache_cover refuses. Returns -2 when no block can be had.
int cache_manager::do_slider_cache_save(uint64_t id, const QRect* r, int precondition) {
    const int w = r->right - r->left;
    const int h = r->bottom - r->top;
    const size_t n = static_cast<size_t>(w) * h * 4;
    CM_LOG(1, "do_slider_cache_save", "[dirty_test]need to alloc %d buffer, save cache id = %llu",
           static_cast<int>(n), static_cast<unsigned long long>(id));
    cache_node* node = cache_alloc(n);
    if (node == nullptr) {
        CM_LOG(5, "do_slider_cache_save", "[dirty_test]mix264 cache alloc failed, alloc_size: %d",
               static_cast<int>(n));
        return -2;
    }
    if (precondition == SAVE_PRECOND) {
        const size_t row = static_cast<size_t>(w) * 4;
        for (int y = 0; y < h; ++y) {
            std::memcpy(node->data + y * row,
                        frame_ + (static_cast<size_t>(r->top + y) * width_ + r->left) * 4, row);
        }
        node->flags = 0;
    } else {
        node->rect = *r;
        node->flags = CACHE_NODE_RECT_ONLY;
    }
    node->id = id;
    node->in_use = 1;
    // stride and rows are in pixels: the entry's own width and height.
    node->stride = w;
    node->rows = h;
    used_bytes_ += node->size;
    return 0;
}

// Fills the region of the image at base, whose rows are stride pixels, from the matching cache
// entry starting at src_row/src_col inside it. The source rectangle must lie inside the entry; the
// destination goes at the region's top-left.
bool cache_manager::rect_cache_cover(const final_block& region, uint8_t* base, int stride) {
    if (region.result != RES_MATCH) {
        return false;
    }
    const cache_node* node = find(region.cache_id);
    const int h = region.bottom - region.top;
    const int w = region.right - region.left;
    if (node == nullptr || node->flags == CACHE_NODE_RECT_ONLY || region.src_row < 0 ||
        region.src_col < 0 || region.src_col + w > node->stride ||
        region.src_row + h > node->rows) {
        CM_LOG(5, "rect_cache_cover", "[dirty_test]cache %llu cannot cover the region",
               static_cast<unsigned long long>(region.cache_id));
        return false;
    }
    const uint8_t* source =
        node->data + (static_cast<size_t>(region.src_row) * node->stride + region.src_col) * 4;
    uint8_t* destination = base + (static_cast<size_t>(region.top) * stride + region.left) * 4;
    // When both sides are exactly w pixels wide the rows are contiguous, and one copy does the
    // whole region.
    if (stride == w && node->stride == w) {
        std::memcpy(destination, source, static_cast<size_t>(w) * h * 4);
        return true;
    }
    for (int y = 0; y < h; ++y) {
        std::memcpy(destination + static_cast<size_t>(y) * stride * 4,
                    source + static_cast<size_t>(y) * node->stride * 4, static_cast<size_t>(w) * 4);
    }
    return true;
}

// ---------------------------------------------------------------- refresh

// A complete refresh as read and checked: what it does to the region cache,
// the last-frame slots and the slot it composes.
struct cache_manager::refresh_plan {
    bool entry = false;  // the composed frame is also saved in the region cache
    uint64_t entry_id = 0;
    // Ids of last-frame slots to free before composing.
    std::vector<uint64_t> slot_deletions;
    uint32_t region_count = 0;  // as sent, stepped-over records included
    std::vector<final_block> regions;
    // When set, the composed slot is kept under keep_id for later refreshes to copy from.
    bool keep = false;
    uint64_t keep_id = 0;
};

namespace {

// A non-empty rectangle wholly inside width by height; right and bottom are exclusive.
bool in_frame(const final_block& b, int width, int height) {
    return b.left >= 0 && b.top >= 0 && b.left < b.right && b.top < b.bottom && b.right <= width &&
           b.bottom <= height;
}

}  // namespace

// Takes one part of a refresh. Returns 0 while parts are still being collected, -1 for a refused
// part or refresh, and otherwise what apply_refresh returns. present is zeroed on the first two
// paths and on apply_refresh's failures.
int cache_manager::handle_last_frame_data(const uint8_t* data, size_t length, uint8_t* frame,
                                          int* present) {
    refresh_plan plan;
    const int collected = collect_refresh_part(data, length, plan);
    if (collected <= 0) {
        *present = 0;
        return collected;
    }
    // The collected refresh is checked whole before any cache is touched.
    if (!read_refresh(plan)) {
        CM_LOG(5, "handle_last_frame_data", "[refresh] malformed refresh data refused");
        *present = 0;
        return -1;
    }
    return apply_refresh(plan, frame, present);
}

// Part layout, little-endian: reset word, part length, part bytes, complete word; a non-zero reset
// drops what was collected before. After a complete part come a deletion list, read over together
// with its ending word, then the entry flag and, when it is set, a 64-bit id. Returns 1 when
// complete, 0 when more is to come, -1 for a malformed or oversized part.
int cache_manager::collect_refresh_part(const uint8_t* data, size_t length, refresh_plan& plan) {
    UpdateReader in(data, length);
    const uint32_t reset = in.u32();
    const uint32_t part = in.u32();
    const uint8_t* bytes = in.take(part);
    const uint32_t complete = in.u32();
    if (!in.ok()) {
        CM_LOG(5, "handle_last_frame_data", "[refresh] malformed refresh part refused");
        return -1;
    }
    if (reset != 0) {
        refresh_.clear();
    }
    // The limit counts all collected bytes, and going over drops them all.
    if (refresh_.size() + part > REFRESH_MAX_BYTES) {
        CM_LOG(5, "handle_last_frame_data", "[refresh] refresh of more than %zu bytes refused",
               REFRESH_MAX_BYTES);
        refresh_.clear();
        return -1;
    }
    if (refresh_.capacity() < refresh_.size() + part) {
        // Grows by at least UPDATE_GROWTH so that many small parts do not each reallocate.
        refresh_.reserve(refresh_.capacity() + std::max<size_t>(part, UPDATE_GROWTH));
    }
    refresh_.insert(refresh_.end(), bytes, bytes + part);
    if (complete == 0) {
        return 0;
    }
    in.deletions(nullptr);
    plan.entry = in.u32() != 0;
    plan.entry_id = plan.entry ? in.u64() : 0;
    if (!in.ok()) {
        CM_LOG(5, "handle_last_frame_data", "[refresh] malformed refresh refused");
        return -1;
    }
    return 1;
}

// The collected bytes hold a deletion list of slot ids whose ending word is the region count, then
// the region records, then the keep flag and its id. Any failed or out-of-bounds record spoils the
// cursor, so one bad record refuses the whole refresh.
bool cache_manager::read_refresh(refresh_plan& plan) const {
    UpdateReader acc(refresh_.data(), refresh_.size());
    const uint32_t count = acc.deletions(&plan.slot_deletions);
    plan.region_count = count;
    // Each record takes at least its 4-byte result word, so a count above the words left cannot be
    // met: with 12 bytes left, a count of 5 is refused. Taking one byte more than is left is what
    // spoils the cursor.
    if (acc.ok() && count > acc.left() / 4) {
        acc.take(acc.left() + 1);
    }
    for (uint32_t i = 0; acc.ok() && i < count; ++i) {
        final_block block;
        if (!acc.region(false, block)) {
            break;
        }
        // Empty and PLZ records are read, a PLZ payload included, but not kept.
        if (block.result == RES_NONE || block.result == RES_PLZ) {
            continue;
        }
        // Tiles and copies are checked against the frame size in use. A copy's source lies in
        // another slot of the same size, so it must fit too.
        if (!in_frame(block, act_width_, act_height_) ||
            (block.result == RES_MATCH &&
             (block.src_row < 0 || block.src_col < 0 ||
              block.src_row + (block.bottom - block.top) > act_height_ ||
              block.src_col + (block.right - block.left) > act_width_))) {
            acc.take(acc.left() + 1);
            break;
        }
        plan.regions.push_back(block);
    }
    plan.keep = acc.u32() != 0;
    plan.keep_id = plan.keep ? acc.u64() : 0;
    return acc.ok();
}

// Applies a checked plan. The region cache is emptied and its free space joined first, so a
// full-frame entry has the whole pool to come from. Slot deletions follow, with unknown ids only
// logged, and then the first free slot becomes the target.
int cache_manager::apply_refresh(const refresh_plan& plan, uint8_t* frame, int* present) {
    all_cache_del();
    merge_free_nodes();
    cache_node* cached = nullptr;
    const size_t frame_bytes = static_cast<size_t>(act_width_) * act_height_ * 4;
    if (plan.entry) {
        cached = cache_alloc(frame_bytes);
        if (cached == nullptr) {
            CM_LOG(5, "handle_last_frame_data",
                   "[refresh] mix264 cache alloc failed, alloc_size: %d",
                   static_cast<int>(frame_bytes));
            *present = 0;
            return -1;
        }
        CM_LOG(1, "handle_last_frame_data", "[refresh] need to alloc %d buffer, cache id: %llu",
               static_cast<int>(frame_bytes), static_cast<unsigned long long>(plan.entry_id));
        cached->in_use = 1;
        cached->flags = 0;
        cached->id = plan.entry_id;
        cached->stride = act_width_;
        cached->rows = act_height_;
        used_bytes_ += cached->size;
    }

    for (uint64_t id : plan.slot_deletions) {
        CM_LOG(1, "handle_last_frame_data", "[refresh] delete cache %llu",
               static_cast<unsigned long long>(id));
        bool found = false;
        for (int s = 0; s < LF_CACHE_CNT && !found; ++s) {
            if (lf_is_use_[s] != 0 && lf_id_[s] == id) {
                lf_is_use_[s] = 0;
                found = true;
            }
        }
        if (!found) {
            CM_LOG(5, "handle_last_frame_data", "[refresh] error %llu not found",
                   static_cast<unsigned long long>(id));
        }
    }
    int target = -1;
    for (int s = 0; s < LF_CACHE_CNT; ++s) {
        if (lf_is_use_[s] != 0) {
            CM_LOG(1, "handle_last_frame_data", "[refresh] cache #%d = %llu", s,
                   static_cast<unsigned long long>(lf_id_[s]));
        } else if (target < 0) {
            target = s;
        }
    }
    if (target < 0) {
        // The id logged is the last deletion asked for, or 0 when there was none.
        const uint64_t last = plan.slot_deletions.empty() ? 0 : plan.slot_deletions.back();
        CM_LOG(1, "handle_last_frame_data", "[refresh] error slot %llu not found",
               static_cast<unsigned long long>(last));
        // Nothing was composed: the entry must not hand out stale pixels.
        if (cached != nullptr) {
            cache_del(plan.entry_id);
        }
        *present = 0;
        return -1;
    }
    CM_LOG(1, "handle_last_frame_data", "[refresh] rect_cnt = %d",
           static_cast<int>(plan.region_count));
    uint8_t* slot = lf_cache_[target];
    // The target is not cleared, so parts that no region covers keep what the slot held, which is
    // black for a slot never drawn. Copy sources are held slots and so are never the target
    // itself.
    const int result = compose_refresh(plan, slot);
    if (plan.keep) {
        CM_LOG(1, "handle_last_frame_data", "[refresh] lf save cache id = %llu in slot %d",
               static_cast<unsigned long long>(plan.keep_id), target);
        lf_is_use_[target] = 1;
        lf_id_[target] = plan.keep_id;
    }
    // The frame and the entry are written even when a region failed, and result is then -1. The
    // caller's frame takes all width_ by height_ pixels; the entry takes only the act_width_ by
    // act_height_ corner, packed at its own stride.
    std::memcpy(frame, slot, static_cast<size_t>(width_) * height_ * 4);
    if (cached != nullptr) {
        const size_t row_stride = static_cast<size_t>(width_) * 4;
        for (int y = 0; y < act_height_; ++y) {
            std::memcpy(cached->data + static_cast<size_t>(y) * act_width_ * 4,
                        slot + y * row_stride, static_cast<size_t>(act_width_) * 4);
        }
    }
    return result;
}

// Draws each kept region into the slot, whose rows are width_ pixels long. A failing tile or a
// missing copy source sets the result to -1, and the regions after it are still drawn.
int cache_manager::compose_refresh(const refresh_plan& plan, uint8_t* slot) {
    const size_t row_stride = static_cast<size_t>(width_) * 4;
    int result = 0;
    for (const final_block& block : plan.regions) {
        const int w = block.right - block.left;
        const int h = block.bottom - block.top;
        if (block.result == RES_MATCH) {
            int source = -1;
            // The source must be a held slot under the region's cache id; its bounds were checked
            // in read_refresh.
            for (int s = 0; s < LF_CACHE_CNT; ++s) {
                if (lf_is_use_[s] != 0 && lf_id_[s] == block.cache_id) {
                    source = s;
                    break;
                }
            }
            if (source < 0) {
                CM_LOG(5, "handle_last_frame_data", "[refresh] error %llu not found",
                       static_cast<unsigned long long>(block.cache_id));
                result = -1;
                continue;
            }
            for (int y = 0; y < h; ++y) {
                std::memcpy(
                    slot + (block.top + y) * row_stride + static_cast<size_t>(block.left) * 4,
                    lf_cache_[source] + (block.src_row + y) * row_stride +
                        static_cast<size_t>(block.src_col) * 4,
                    static_cast<size_t>(w) * 4);
            }
        } else {
            // The room passed is what the slot holds from the tile's first pixel to its end.
            const size_t offset = block.top * row_stride + static_cast<size_t>(block.left) * 4;
            if (jpeg_decode_tile(block.payload, static_cast<size_t>(block.payload_length),
                                 slot + offset, static_cast<size_t>(width_) * height_ * 4 - offset,
                                 width_, w, h) != 0) {
                result = -1;
            }
        }
    }
    return result;
}
