// One mix264 update per call: decompression, the four update kinds, the jobs
// that draw regions on the work queues, the edge filter, and the exports.
#include <algorithm>
#include <cstring>
#include <ctime>
#include <new>

#include "plz/common/jpeg_tile.h"
#include "plz/common/mix264_log.h"
#include "plz/decoder/UpdateReader.h"
#include "plz/decoder/cache_manager.h"

// Every message is tagged with the "cache_manager" component. In this file, level 1 carries
// timings and traces and level 5 carries refusals and failures.
#define CM_LOG(level, function, ...) MIX264_LOG(level, "cache_manager", function, __VA_ARGS__)

using namespace plumet;

namespace {

// The first i32 of an update picks its kind. -1 is a refresh and -2 a slice update; any value of 1
// or more is a video update with that many slots. Every other value is read as a lossless update.
constexpr int32_t KIND_REFRESH = -1;
constexpr int32_t KIND_SLICE = -2;
// These are the kinds in a slice update's trailing instruction list, the same codes as
// cache_instruction::kind.
constexpr int32_t INSTR_DELETE = -1;
constexpr int32_t INSTR_SAVE = -2;
constexpr int32_t INSTR_MERGE = -4;

// Uses the monotonic clock in milliseconds. Only differences are taken, for the log timings, so
// wall-clock jumps do not affect them.
double now_ms() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<double>(ts.tv_sec) * 1e3 + static_cast<double>(ts.tv_nsec) / 1e6;
}

// Accepts empty rectangles but needs them inside the frame, with right and bottom exclusive. For a
// 1920×1080 frame, {0,1920,0,1080} passes and {10,5,0,4} fails.
bool sane_rect(const QRect& r, int width, int height) {
    return r.left >= 0 && r.top >= 0 && r.left <= r.right && r.top <= r.bottom &&
           r.right <= width && r.bottom <= height;
}

bool non_empty(const QRect& r) {
    return r.right > r.left && r.bottom > r.top;
}

// Unlike sane_rect, this needs a positive area. The coordinates are relative to the dirty or slice
// rectangle whose size is passed: a block spanning 0..64 fits a 64-wide slice, and 0..65 does not.
bool inside(const final_block& b, int width, int height) {
    return b.left >= 0 && b.top >= 0 && b.left < b.right && b.top < b.bottom && b.right <= width &&
           b.bottom <= height;
}

// Adapts the work queue callback to do_slider_decode. The job lives in jobs_ and every caller
// waits on the queues before returning, so both pointers outlive the call.
void run_job(void* manager, void* job) {
    static_cast<cache_manager*>(manager)->do_slider_decode(*static_cast<slice_job*>(job));
}

struct Yuv {
    double y, u, v;
};

// Pixels are BGRX, so p[2] is red and p[0] blue. Luma is weighted in float, and u and v are scaled
// blue and red differences from it.
Yuv to_yuv(const uint8_t* p) {
    const float luma = 0.299f * p[2] + 0.587f * p[1] + 0.114f * p[0];
    const double y = luma;
    return {y, (p[0] - y) * static_cast<double>(0.492f), (p[2] - y) * static_cast<double>(0.877f)};
}

// Truncates inside the range, so 254.9 gives 254.
uint8_t clamp_byte(double v) {
    if (v < 0) {
        return 0;
    }
    if (v > 255) {
        return 255;
    }
    return static_cast<uint8_t>(v);
}

// Gives the middle of three values. For (3,9,5): min(3,9)=3, max(3,9)=9, min(9,5)=5, and
// max(3,5)=5.
double median(double a, double b, double c) {
    return std::max(std::min(a, b), std::min(std::max(a, b), c));
}

// Smooths a colour seam where a copied region meets what surrounds it: a
// pixel whose brightness matches both neighbours but whose colour stands
// out from both takes the middle colour of the three.
void filter_pixel(uint8_t* p, const uint8_t* a, const uint8_t* b) {
    const Yuv yp = to_yuv(p);
    const Yuv ya = to_yuv(a);
    const Yuv yb = to_yuv(b);
    // Luma differences are truncated to int, and only a pixel within 7 of both neighbours goes on.
    // For example, 100.6 against 93.2 gives 7, which passes.
    const int da = static_cast<int>(yp.y - ya.y);
    const int db = static_cast<int>(yp.y - yb.y);
    if (da < -7 || da > 7 || db < -7 || db > 7) {
        return;
    }
    // Chroma must lie more than 8 beyond both neighbours on the same side. A pixel whose chroma
    // sits between its neighbours is never changed.
    const bool stands_out =
        (yp.u + 8 < ya.u && yp.u + 8 < yb.u) || (ya.u + 8 < yp.u && yb.u + 8 < yp.u) ||
        (yp.v + 8 < ya.v && yp.v + 8 < yb.v) || (ya.v + 8 < yp.v && yb.v + 8 < yp.v);
    if (!stands_out) {
        return;
    }
    // Luma is kept and only the chroma moves to the middle value. Lines below invert the to_yuv
    // scaling back into BGR order, clamped to a byte.
    const double u = median(ya.u, yp.u, yb.u);
    const double v = median(ya.v, yp.v, yb.v);
    p[2] = clamp_byte(yp.y + 1.14 * v);
    p[1] = clamp_byte(yp.y - 0.395 * u - 0.581 * v);
    p[0] = clamp_byte(yp.y + 2.033 * u);
}

}  // namespace

// While an update is held this returns 0 without reading block. The host may therefore decompress
// early, and do_slider_cache will reuse the result. update_length_ is cleared at the end of
// do_slider_cache or by finalize.
int cache_manager::do_slider_intialize(const uint8_t* block, size_t length) {
    if (update_length_ != 0) {
        return 0;
    }
    if (block == nullptr || length < MD_HEADER_SIZE) {
        CM_LOG(5, "do_slider_intialize", "[mix264] update block of %zu bytes refused", length);
        return -1;
    }
    // The uncompressed size comes from the block header and is checked against MD_STREAMING_BUFFER
    // before any allocation.
    const size_t size = md_uncompressed_size(block);
    if (size > MD_STREAMING_BUFFER) {
        CM_LOG(5, "do_slider_intialize", "[mix264] update of %zu bytes refused", size);
        return -1;
    }
    // Nothing held needs keeping, so the buffer is replaced, not copied. Capacity grows by at
    // least UPDATE_GROWTH: from 0, a size of 0x8000 gives 0x20000, and 0x20000 with a size of
    // 0x30000 gives 0x50000. If allocation fails, capacity drops to 0.
    if (update_capacity_ < size) {
        const size_t capacity = update_capacity_ + std::max(size, UPDATE_GROWTH);
        update_.reset(new (std::nothrow) uint8_t[capacity]);
        update_capacity_ = update_ ? capacity : 0;
        if (!update_) {
            CM_LOG(5, "do_slider_intialize", "[mix264] update buffer cannot grow to %zu", capacity);
            return -1;
        }
    }
    // Decompression goes through the shared md_state_, whose history reset() drops. The result
    // must equal the size the header declared.
    const int64_t got =
        md_decompress_woc(block, length, update_.get(), update_capacity_, md_state_);
    if (got < 0 || static_cast<size_t>(got) != size) {
        CM_LOG(5, "do_slider_intialize", "[mix264] update block does not decompress");
        return -1;
    }
    update_length_ = static_cast<size_t>(got);
    return 0;
}

// Remembers frame for every drawing call and job. It decompresses unless an update is held,
// dispatches on the kind, and always clears the held update at the end. *present starts at 1 and
// is cleared only on -1.
int cache_manager::do_slider_cache(const uint8_t* data, size_t length, uint8_t* frame,
                                   slot_info* info, int* present) {
    *present = 1;
    if (frame == nullptr) {
        CM_LOG(5, "do_slider_cache", "wrong parameters, out_buf:%p", static_cast<void*>(frame));
        return -1;
    }
    frame_ = frame;
    const double start = now_ms();
    if (update_length_ == 0 && do_slider_intialize(data, length) != 0) {
        info->count = 0;
        *present = 0;
        return -1;
    }
    const double decoded = now_ms();
    UpdateReader in(update_.get(), update_length_);
    // On a malformed update, result stays -1, so nothing is presented.
    const int32_t kind = in.i32();
    int result = -1;
    // Cleared for each update, so a region that failed earlier does not fail this one.
    region_failed_ = false;
    if (!in.ok()) {
        info->count = 0;
    } else if (kind == KIND_REFRESH) {
        slice_mode_ = false;
        result = handle_last_frame_data(in.here(), in.left(), frame, present);
        info->count = 1;
        info->rects[0] = QRect{0, act_width_, 0, act_height_};
        CM_LOG(1, "do_slider_cache", "[mix264] refresh scene, decode_md: %0.2fms refresh: %0.2fms",
               decoded - start, now_ms() - decoded);
    } else if (kind >= 1) {
        result = handle_video(in, kind, info);
        CM_LOG(1, "do_slider_cache", "[mix264] video scene, decode_md: %0.2fms", decoded - start);
    } else if (kind == KIND_SLICE) {
        slice_mode_ = true;
        result = handle_slice(in, info);
        CM_LOG(1, "do_slider_cache", "[mix264] video scene(NO), slice mode decode_md: %0.2fms",
               decoded - start);
    } else {
        slice_mode_ = false;
        result = handle_lossless(in, info);
    }
    // A -2 from a failed cache save still leaves the frame presented.
    if (result == -1) {
        *present = 0;
    }
    // Cleared so the next call decompresses new data. slot_info_of reports nothing until another
    // update is held.
    update_length_ = 0;
    return result;
}

// At most MIX264_SLOT_RECTS_MAX slots. Each slot rectangle is four i32s, 16 bytes, so 3 slots need
// 48 bytes left before any are read.
int cache_manager::handle_video(UpdateReader& in, int32_t count, slot_info* info) {
    if (count > MIX264_SLOT_RECTS_MAX || in.left() / 16 < static_cast<size_t>(count)) {
        CM_LOG(5, "handle_video", "[mix264] video update of %d slots refused", count);
        info->count = 0;
        return -1;
    }
    for (int i = 0; i < count; ++i) {
        const QRect r = in.rect();
        if (!sane_rect(r, width_, height_)) {
            CM_LOG(5, "handle_video", "[mix264] video slot %d outside the frame refused", i);
            info->count = 0;
            return -1;
        }
        info->rects[i] = r;
    }
    info->video = 1;
    info->count = count;
    return 0;
}

// The value in.deletions returns is used as the region count. The dirty rectangle, the region
// records and the trailing save flag and id follow.
int cache_manager::handle_lossless(UpdateReader& in, slot_info* info) {
    const double start = now_ms();
    // Everything is read and checked before anything is deleted or drawn.
    std::vector<uint64_t> deletions;
    const uint32_t count = in.deletions(&deletions);
    QRect dirty = in.rect();
    // The rectangle is still read from the stream even when it is replaced by the whole frame.
    if (dirty_rect_ == 0) {
        dirty = QRect{0, width_, 0, height_};
    }
    // Bounding the count by a quarter of the remaining bytes stops a huge count before any records
    // are read.
    bool ok = in.ok() && sane_rect(dirty, width_, height_) && count <= in.left() / 4;
    const int dirty_width = ok ? dirty.right - dirty.left : 0;
    const int dirty_height = ok ? dirty.bottom - dirty.top : 0;
    regions_.clear();
    for (uint32_t i = 0; ok && i < count; ++i) {
        final_block block;
        // RES_NONE records are never drawn, so their bounds go unchecked.
        ok = in.region(false, block) &&
             (block.result == RES_NONE || inside(block, dirty_width, dirty_height));
        regions_.push_back(block);
    }
    const uint32_t save = in.u32();
    const uint64_t save_id = save != 0 ? in.u64() : 0;
    if (!ok || !in.ok()) {
        CM_LOG(5, "handle_lossless", "[mix264] malformed lossless update refused");
        info->count = 0;
        return -1;
    }

    // Deletions run only after the whole update has passed its checks, so a refused update leaves
    // the cache as it was.
    for (uint64_t id : deletions) {
        CM_LOG(1, "handle_lossless", "[dirty_test]need to delete cache %llu",
               static_cast<unsigned long long>(id));
        cache_del(id);
    }
    // Freed nodes are coalesced before the save below allocates.
    merge_free_nodes();
    const double deleted = now_ms();
    info->count = 1;
    info->rects[0] = dirty;
    // Region coordinates are relative to the dirty rectangle's origin.
    uint8_t* base = frame_ + (static_cast<size_t>(dirty.top) * width_ + dirty.left) * 4;
    CM_LOG(1, "handle_lossless", "[dirty_test]resolution(%d %d - act: %d %d)", width_, height_,
           act_width_, act_height_);
    CM_LOG(1, "handle_lossless", "[dirty_test]dir_rect: %d %d %d %d", dirty.left, dirty.right,
           dirty.top, dirty.bottom);

    const int regions = static_cast<int>(regions_.size());
    // With one thread, every region is drawn here in record order, GLZ regions with decoder 0.
    if (thread_count_ == 1) {
        for (const final_block& block : regions_) {
            if (block.result == RES_MATCH) {
                if (!rect_cache_cover(block, base, width_)) {
                    region_failed();
                }
            } else if (block.result == RES_PLZ) {
                plz_cover(0, block, base);
            } else if (block.result == RES_JPEG444) {
                rect_jpeg444_cover(block, base);
            }
        }
    } else {
        // Each worker scans every record with share = workers and takes every share-th non-GLZ
        // region. With three threads, job 0 on wq_[1] draws regions 0, 2, 4… and job 1 on wq_[2]
        // draws 1, 3, 5….
        const int workers = thread_count_ - 1;
        for (int j = 0; j < workers; ++j) {
            jobs_[j] = slice_job{j, regions, 0, workers, dirty};
            vorn_workqueue_add(wq_[j + 1], run_job, this, &jobs_[j]);
        }
        // GLZ images stay on this thread, in order, for their window.
        for (const final_block& block : regions_) {
            if (block.result == RES_PLZ) {
                plz_cover(0, block, base);
            }
        }
        // The wait must come before the edge filter and the save, which read the drawn pixels.
        for (int j = 1; j < thread_count_; ++j) {
            vorn_workqueue_wait(wq_[j]);
        }
    }
    const double drawn = now_ms();
    // Runs here only after all workers finish, because regions drawn by different workers can
    // border each other.
    edge_filter(0, 0, regions, base, dirty_width, dirty_height);
    const double filtered = now_ms();
    int result = 0;
    // The save happens after filtering, so the cached copy holds the filtered seams.
    if (save != 0) {
        result = do_slider_cache_save(save_id, &dirty, SAVE_PRECOND);
    }
    CM_LOG(1, "handle_lossless",
           "[mix264] video scene(NO), decode_md: %0.2fms, del_cache: %0.2fms, plz: %0.2fms, "
           "filter: %0.2fms, cache_save: %0.2fms",
           0.0, deleted - start, drawn - deleted, filtered - drawn, now_ms() - filtered);
    // A save error takes precedence. Otherwise any failed region turns the result into -1, so the
    // frame is not presented.
    if (result == 0 && region_failed_) {
        result = -1;
    }
    return result;
}

// The slice headers as read: each slice's rectangle by its id (empty ones
// cleared), and the number of region records that follow.
struct cache_manager::slice_plan {
    int32_t slices = 0;
    // Indexed by slice id, not by read order. An id never read keeps an empty rectangle.
    QRect rects[MAX_THREADS] = {};
    int32_t count = 0;
};

// The reported count is zeroed first, so a refusal reports no rectangles. Instructions run only
// after every slice is drawn, so a save sees the new pixels and a delete cannot remove a region a
// job still copies from.
int cache_manager::handle_slice(UpdateReader& in, slot_info* info) {
    const double start = now_ms();
    info->count = 0;
    slice_plan plan;
    if (!read_slice(in, plan)) {
        CM_LOG(5, "handle_slice", "[mix264] malformed slice update refused");
        return -1;
    }
    if (draw_slices(plan, info) != 0) {
        return -1;
    }
    const double drawn = now_ms();
    const int result = run_cache_instructions();
    const double end = now_ms();
    CM_LOG(1, "handle_slice",
           "[mix264] video scene(NO), mutil dirty handle: %0.2fms, plz dec: %0.2fms, cache "
           "update: %0.2fms",
           end - start, drawn - start, end - drawn);
    if (result == 0 && region_failed_) {
        return -1;
    }
    return result;
}

bool cache_manager::read_slice(UpdateReader& in, slice_plan& plan) {
    const int32_t slices = in.i32();
    bool ok = in.ok() && slices >= 0 && slices <= MAX_THREADS;
    QRect* rects = plan.rects;
    // seen refuses a repeated id. Because ids are also below slices, a fully read header names
    // every id exactly once.
    bool seen[MAX_THREADS] = {};
    for (int32_t i = 0; ok && i < slices; ++i) {
        const int32_t id = in.i32();
        const QRect r = in.rect();
        // Empty rectangles may hold any values and are cleared; non-empty ones must lie in the
        // frame.
        ok = in.ok() && id >= 0 && id < slices && !seen[id] &&
             (!non_empty(r) || sane_rect(r, width_, height_));
        if (ok) {
            seen[id] = true;
            rects[id] = non_empty(r) ? r : QRect{};
        }
    }
    // Slices are drawn and filtered in parallel: they must not overlap.
    for (int a = 0; ok && a < slices; ++a) {
        for (int b = a + 1; ok && b < slices; ++b) {
            // Rectangles may share an edge. With right exclusive, {0,100,0,50} and {100,200,0,50}
            // touch at x=100 and are accepted.
            ok = !non_empty(rects[a]) || !non_empty(rects[b]) || rects[a].right <= rects[b].left ||
                 rects[b].right <= rects[a].left || rects[a].bottom <= rects[b].top ||
                 rects[b].bottom <= rects[a].top;
        }
    }
    const int32_t count = in.i32();
    // Bounds the count by the remaining bytes divided by 8 before reading records.
    ok = ok && in.ok() && count >= 0 && static_cast<uint32_t>(count) <= in.left() / 8;
    regions_.clear();
    for (int32_t i = 0; ok && i < count; ++i) {
        final_block block;
        ok = in.region(true, block);
        // Coordinates are relative to the slice rectangle, so a record must name a non-empty slice
        // of this update and fit inside its size.
        if (ok && block.result != RES_NONE) {
            ok = block.slice_id < static_cast<uint32_t>(slices) &&
                 non_empty(rects[block.slice_id]) &&
                 inside(block, rects[block.slice_id].right - rects[block.slice_id].left,
                        rects[block.slice_id].bottom - rects[block.slice_id].top);
        }
        regions_.push_back(block);
    }
    instructions_.clear();
    // A non-zero i32 announces the list, which ends at the first kind other than delete, save or
    // merge. If the reader reports not ok there, the whole update is refused.
    if (ok && in.i32() != 0) {
        for (;;) {
            cache_instruction instruction{in.i32(), 0, {}};
            if (!in.ok()) {
                break;
            }
            if (instruction.kind == INSTR_DELETE) {
                instruction.id = in.u64();
            } else if (instruction.kind == INSTR_SAVE) {
                instruction.id = in.u64();
                instruction.rect = in.rect();
                ok = ok && sane_rect(instruction.rect, width_, height_);
            } else if (instruction.kind != INSTR_MERGE) {
                break;
            }
            instructions_.push_back(instruction);
        }
    }
    plan.slices = slices;
    plan.count = count;
    return ok && in.ok();
}

// Slice id also indexes jobs_ and decoders. Ids 1 to thread_count_-1 go to the queue of the same
// index, while slice 0 and higher ids run here in turn. With 4 slices and 2 threads, slice 1 goes
// to wq_[1] and slices 0, 2 and 3 run here.
int cache_manager::draw_slices(const slice_plan& plan, slot_info* info) {
    const int32_t slices = plan.slices;
    for (int32_t id = 0; id < slices; ++id) {
        const QRect& r = plan.rects[id];
        CM_LOG(1, "handle_slice", "[dirty_test] slice id %d rect (%d,%d) (%d,%d)", id, r.left,
               r.right, r.top, r.bottom);
        if (non_empty(r)) {
            // At most MAX_THREADS slices, which stays within the host's MIX264_SLOT_RECTS_MAX
            // entries.
            info->rects[info->count++] = r;
        }
        // A slice beyond the workers is drawn here, with a decoder of its
        // own, so that every thread count draws the same frame.
        if (decoder(id) == nullptr) {
            CM_LOG(5, "handle_slice", "[mix264] no decoder for slice %d", id);
            return -1;
        }
        // Every job sees all region records and picks its own by slice_id; share is not used in
        // slice mode.
        jobs_[id] = slice_job{id, plan.count, 0, thread_count_, r};
    }
    for (int32_t id = 1; id < std::min(slices, thread_count_); ++id) {
        vorn_workqueue_add(wq_[id], run_job, this, &jobs_[id]);
    }
    for (int32_t id = 0; id < slices; ++id) {
        if (id == 0 || id >= thread_count_) {
            do_slider_decode(jobs_[id]);
        }
    }
    // All drawing and per-slice filtering is done before the cache instructions run.
    for (int j = 1; j < thread_count_; ++j) {
        vorn_workqueue_wait(wq_[j]);
    }
    return 0;
}

// Runs in stream order. The first failed save stops the rest, while deletes and merges give no
// result.
int cache_manager::run_cache_instructions() {
    int result = 0;
    for (const cache_instruction& instruction : instructions_) {
        if (instruction.kind == INSTR_DELETE) {
            CM_LOG(1, "handle_slice", "[dirty_test]need to delete cache %llu",
                   static_cast<unsigned long long>(instruction.id));
            cache_del(instruction.id);
        } else if (instruction.kind == INSTR_SAVE) {
            result = do_slider_cache_save(instruction.id, &instruction.rect, SAVE_PRECOND);
            if (result != 0) {
                break;
            }
        } else {
            merge_free_nodes();
        }
    }
    return result;
}

// In slice mode, a job draws and then filters only its own slice's regions, with its own decoder;
// no other job writes there, since slices cannot overlap. In lossless mode, GLZ regions are left
// to the calling thread and the rest are shared round-robin.
void cache_manager::do_slider_decode(slice_job& job) {
    uint8_t* base = frame_ + (static_cast<size_t>(job.rect.top) * width_ + job.rect.left) * 4;
    int ordinal = 0;
    const int last = job.first_region + job.region_count;
    for (int i = job.first_region; i < last; ++i) {
        const final_block& block = regions_[static_cast<size_t>(i)];
        if (block.result == RES_NONE) {
            continue;
        }
        if (slice_mode_) {
            if (block.slice_id != static_cast<uint32_t>(job.index)) {
                continue;
            }
            if (block.result == RES_MATCH) {
                if (!rect_cache_cover(block, base, width_)) {
                    region_failed();
                }
            } else if (block.result == RES_PLZ) {
                plz_cover(job.index, block, base);
            } else {
                rect_jpeg444_cover(block, base);
            }
            continue;
        }
        if (block.result == RES_PLZ) {
            continue;
        }
        // Only regions that get this far are counted, so GLZ and RES_NONE records do not upset the
        // split.
        if (ordinal++ % job.share != job.index) {
            continue;
        }
        if (block.result == RES_MATCH) {
            if (!rect_cache_cover(block, base, width_)) {
                region_failed();
            }
        } else {
            rect_jpeg444_cover(block, base);
        }
    }
    if (slice_mode_) {
        edge_filter(static_cast<uint32_t>(job.index), job.first_region, job.region_count, base,
                    job.rect.right - job.rect.left, job.rect.bottom - job.rect.top);
    }
}

// Set from worker threads; it is read only after the queues have been waited on.
void cache_manager::region_failed() {
    region_failed_ = true;
}

// The decoder at index must exist: slice mode checks it through decoder(id), and lossless uses 0.
// The image width must match exactly, but it may be taller; only h rows of w×4 bytes are copied.
bool cache_manager::plz_cover(int index, const final_block& region, uint8_t* base) {
    const GlzDecodedImage* image = decoders_[index]->decode(
        region.payload, static_cast<size_t>(region.payload_length), nullptr, nullptr);
    const int w = region.right - region.left;
    const int h = region.bottom - region.top;
    if (image == nullptr || image->get_width() != w || image->get_height() < h) {
        CM_LOG(5, "plz_cover", "[mix264] GLZ region (%d,%d) (%d,%d) not drawn", region.left,
               region.right, region.top, region.bottom);
        region_failed();
        return false;
    }
    const size_t row = static_cast<size_t>(w) * 4;
    for (int y = 0; y < h; ++y) {
        std::memcpy(base + (static_cast<size_t>(region.top + y) * width_ + region.left) * 4,
                    image->get_data() + y * row, row);
    }
    return true;
}

// The tile decoder gets the bytes from the destination to the end of the frame as its bound, and
// width_ as the row stride.
bool cache_manager::rect_jpeg444_cover(const final_block& region, uint8_t* base) {
    uint8_t* destination = base + (static_cast<size_t>(region.top) * width_ + region.left) * 4;
    const size_t capacity =
        static_cast<size_t>(frame_ + static_cast<size_t>(width_) * height_ * 4 - destination);
    if (jpeg_decode_tile(region.payload, static_cast<size_t>(region.payload_length), destination,
                         capacity, width_, region.right - region.left,
                         region.bottom - region.top) != 0) {
        region_failed();
        return false;
    }
    return true;
}

// For each RES_MATCH region of this slice, the outermost ring of pixels is filtered against the
// pixel just outside and the one just inside. Edges on the rectangle's border are skipped.
// Filtering is in place, so corners pass twice and later edges see earlier results.
void cache_manager::edge_filter(uint32_t slice_id, int first, int count, uint8_t* base,
                                int dirty_width, int dirty_height) {
    const size_t stride = static_cast<size_t>(width_) * 4;
    for (int i = first; i < first + count; ++i) {
        const final_block& b = regions_[static_cast<size_t>(i)];
        if (b.result != RES_MATCH || b.slice_id != slice_id) {
            continue;
        }
        auto at = [&](int x, int y) { return base + static_cast<size_t>(y) * stride + x * 4; };
        if (b.bottom - b.top > 1) {
            if (b.top > 0) {
                for (int x = b.left; x < b.right; ++x) {
                    filter_pixel(at(x, b.top), at(x, b.top - 1), at(x, b.top + 1));
                }
            }
            // For rows 10..20 in a 64-row rectangle, row 19 is filtered against rows 18 and 20.
            if (b.bottom < dirty_height) {
                for (int x = b.left; x < b.right; ++x) {
                    filter_pixel(at(x, b.bottom - 1), at(x, b.bottom - 2), at(x, b.bottom));
                }
            }
        }
        // A region one pixel wide has no inner neighbour, so its left and right edges are skipped;
        // rows work the same way above.
        if (b.right - b.left > 1) {
            if (b.left > 0) {
                for (int y = b.top; y < b.bottom; ++y) {
                    filter_pixel(at(b.left, y), at(b.left - 1, y), at(b.left + 1, y));
                }
            }
            if (b.right < dirty_width) {
                for (int y = b.top; y < b.bottom; ++y) {
                    filter_pixel(at(b.right - 1, y), at(b.right - 2, y), at(b.right, y));
                }
            }
        }
    }
}

// Reports the held update's rectangles without drawing anything. With nothing held, info is left
// untouched.
void cache_manager::slot_info_of(slot_info* info) {
    if (update_length_ == 0) {
        return;
    }
    UpdateReader in(update_.get(), update_length_);
    const int32_t kind = in.i32();
    info->count = 0;
    if (!in.ok()) {
        return;
    }
    if (kind == KIND_REFRESH) {
        info->count = 1;
        info->rects[0] = QRect{0, width_, 0, height_};
    } else if (kind >= 1) {
        if (handle_video(in, kind, info) != 0) {
            info->count = 0;
        }
    } else if (kind == KIND_SLICE) {
        const int32_t slices = in.i32();
        for (int32_t i = 0; in.ok() && i < std::min(slices, MAX_THREADS); ++i) {
            in.i32();
            const QRect r = in.rect();
            if (in.ok() && non_empty(r)) {
                info->rects[info->count++] = r;
            }
        }
    } else {
        // Passing null skips over the deletion list, leaving the reader at the dirty rectangle.
        in.deletions(nullptr);
        const QRect dirty = in.rect();
        if (in.ok()) {
            info->count = 1;
            info->rects[0] = dirty;
        }
    }
}

// ----------------------------------------------------------------- exports

extern "C" {

// On failure *out is not written, and a manager whose init failed is deleted.
int init_cache_manager(cache_manager** out, const cache_manager_config* cfg) {
    if (out == nullptr || cfg == nullptr) {
        return -1;
    }
    // nothrow new turns allocation failure into -2 instead of an exception crossing the C
    // boundary.
    auto* manager = new (std::nothrow) cache_manager;
    if (manager == nullptr) {
        return -2;
    }
    const int result = manager->init(*cfg);
    if (result != 0) {
        delete manager;
        return result;
    }
    *out = manager;
    return 0;
}

void destroy_cache_manager(cache_manager* manager) {
    delete manager;
}

void cache_manager_get_size(cache_manager* manager, uint32_t* width, uint32_t* height) {
    if (manager == nullptr) {
        return;
    }
    if (width != nullptr) {
        *width = static_cast<uint32_t>(manager->width());
    }
    if (height != nullptr) {
        *height = static_cast<uint32_t>(manager->height());
    }
}

void mix264_do_slider_intialize(cache_manager* manager, uint8_t* data, int32_t length) {
    if (manager != nullptr) {
        // A negative length is passed as 0. The result is dropped; do_slider_cache decompresses
        // again if nothing is held.
        manager->do_slider_intialize(data, length > 0 ? static_cast<size_t>(length) : 0);
    }
}

int mix264_do_slider_cache(cache_manager* manager, uint8_t* data, int32_t length, uint8_t* frame,
                           slot_info* info, int* present) {
    if (manager == nullptr || info == nullptr || info->rects == nullptr || present == nullptr) {
        return -1;
    }
    // Allocation failures inside the vectors are caught here, so no exception leaves the C export.
    try {
        return manager->do_slider_cache(data, length > 0 ? static_cast<size_t>(length) : 0, frame,
                                        info, present);
    } catch (const std::bad_alloc&) {
        CM_LOG(5, "do_slider_cache", "[mix264] out of memory, update dropped");
        // Drops the held update so the next call starts from new data.
        manager->do_slider_finalize();
        *present = 0;
        info->count = 0;
        return -1;
    }
}

void mix264_do_slider_finalize(cache_manager* manager) {
    if (manager != nullptr) {
        manager->do_slider_finalize();
    }
}

// The second argument is ignored.
void mix264_do_slider_slotinfo(cache_manager* manager, void*, slot_info* info) {
    if (manager != nullptr && info != nullptr && info->rects != nullptr) {
        manager->slot_info_of(info);
    }
}
}
