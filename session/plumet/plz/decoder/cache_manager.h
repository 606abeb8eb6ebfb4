// The decoder manager of one display surface: the update buffer, the region
// cache the server fills and empties by 64-bit ids, the four last-frame
// slots that refreshes compose, one GLZ decoder per slice and the work
// queues that draw an update's regions in parallel.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "plz/common/min_deflate.h"
#include "plz/common/vorn_workqueue.h"
#include "plz/decoder/GlzDecoder.h"
#include "plz/decoder/mix264.h"

namespace plumet {

constexpr int LF_CACHE_CNT = 4;
constexpr int MAX_THREADS = 16;
constexpr int SAVE_PRECOND = 1;
constexpr uint32_t CACHE_NODE_RECT_ONLY = 2;
constexpr size_t UPDATE_GROWTH = 0x20000;
// A refresh larger than this is refused rather than collected.
constexpr size_t REFRESH_MAX_BYTES = 64u << 20;

enum RegionResult : uint32_t { RES_NONE = 0, RES_MATCH = 1, RES_PLZ = 6, RES_JPEG444 = 7 };

struct cache_node {
    uint32_t in_use;
    uint32_t flags;
    uint64_t id;
    int32_t stride;
    int32_t size;
    uint8_t* data;
    int32_t index;
    cache_node* next;
    QRect rect;
    int32_t rows;  // rows of the saved image, to bound copies out of it
};

// One region record of an update, already checked against the update's
// bytes; rect is relative to the job rectangle (frame coordinates in
// refresh data).
struct final_block {
    uint32_t slice_id;
    uint32_t result;
    int32_t left, top, right, bottom;
    uint64_t cache_id;
    int32_t src_row, src_col;
    const uint8_t* payload;
    int32_t payload_length;
};

struct slice_job {
    int32_t index;
    int32_t region_count;
    int32_t first_region;  // into the parsed region list
    int32_t share;
    QRect rect;
};

struct cache_instruction {
    int32_t kind;  // -1 delete, -2 save, -4 merge
    uint64_t id;
    QRect rect;
};

class UpdateReader;

}  // namespace plumet

// The manager the exports hand out; its name is the one the host declares.
struct cache_manager {
    using cache_node = plumet::cache_node;
    using final_block = plumet::final_block;
    using slice_job = plumet::slice_job;
    using cache_instruction = plumet::cache_instruction;
    using UpdateReader = plumet::UpdateReader;
    static constexpr int MAX_THREADS = plumet::MAX_THREADS;

public:
    cache_manager() = default;
    ~cache_manager();
    cache_manager(const cache_manager&) = delete;
    cache_manager& operator=(const cache_manager&) = delete;

    int init(const cache_manager_config& config);
    void release();
    // Back to the state init leaves, for a new session on the same surface:
    // what earlier updates built (cached regions, last frames, GLZ images,
    // the min-deflate history) is dropped, while the buffers, decoders and
    // worker threads are kept. Only between updates.
    void reset();

    int do_slider_intialize(const uint8_t* block, size_t length);
    int do_slider_cache(const uint8_t* data, size_t length, uint8_t* frame, slot_info* info,
                        int* present);
    void do_slider_finalize() { update_length_ = 0; }
    void slot_info_of(slot_info* info);

    // Region cache.
    cache_node* cache_alloc(size_t bytes);
    cache_node* rearrange_cache();
    void merge_free_nodes();
    void cache_del(uint64_t id);
    void all_cache_del();
    int do_slider_cache_save(uint64_t id, const QRect* r, int precondition);
    bool rect_cache_cover(const final_block& region, uint8_t* base, int stride);
    cache_node* find(uint64_t id);

    // Refresh; 0, or -1 when no frame was composed.
    int handle_last_frame_data(const uint8_t* data, size_t length, uint8_t* frame, int* present);

    void do_slider_decode(slice_job& job);

    // Inspection for tests.
    int width() const { return width_; }
    int height() const { return height_; }
    int thread_count() const { return thread_count_; }
    bool host_memory() const { return host_memory_; }
    int node_count() const { return node_count_; }
    const cache_node* nodes() const { return nodes_; }
    const int32_t* node_is_use() const { return node_is_use_; }
    int64_t used_bytes() const { return used_bytes_; }
    int work_queues() const;
    bool lf_in_use(int slot) const { return lf_is_use_[slot] != 0; }
    uint64_t lf_id(int slot) const { return lf_id_[slot]; }

private:
    struct refresh_plan;
    struct slice_plan;

    // A refresh part is collected (-1 refused, 0 more parts to come, 1
    // complete); a complete refresh is read and checked whole, then applied.
    int collect_refresh_part(const uint8_t* data, size_t length, refresh_plan& plan);
    bool read_refresh(refresh_plan& plan) const;
    int apply_refresh(const refresh_plan& plan, uint8_t* frame, int* present);
    int compose_refresh(const refresh_plan& plan, uint8_t* slot);

    int handle_lossless(UpdateReader& in, slot_info* info);
    // A slice update is read and checked whole (its regions and cache
    // instructions kept for the drawing jobs), then drawn, then its
    // instructions run.
    int handle_slice(UpdateReader& in, slot_info* info);
    bool read_slice(UpdateReader& in, slice_plan& plan);
    int draw_slices(const slice_plan& plan, slot_info* info);
    int run_cache_instructions();
    int handle_video(UpdateReader& in, int32_t count, slot_info* info);
    bool plz_cover(int index, const final_block& region, uint8_t* base);
    bool rect_jpeg444_cover(const final_block& region, uint8_t* base);
    void edge_filter(uint32_t slice_id, int first, int count, uint8_t* base, int dirty_width,
                     int dirty_height);
    plumet::GlzDecoder* decoder(int index);
    void lay_out_pool();
    bool frame_rect(const QRect& r) const;
    void region_failed();

    int width_ = 0;
    int height_ = 0;
    int act_width_ = 0;
    int act_height_ = 0;
    uint32_t dirty_rect_ = 0;
    bool slice_mode_ = false;
    int thread_count_ = 0;

    std::unique_ptr<uint8_t[]> update_;
    size_t update_length_ = 0;
    size_t update_capacity_ = 0;
    md_state_decompress_woc* md_state_ = nullptr;

    std::unique_ptr<plumet::GlzDecoder> decoders_[MAX_THREADS];

    cache_node* nodes_ = nullptr;
    int32_t* node_is_use_ = nullptr;
    cache_node* head_ = nullptr;
    int node_count_ = 0;
    bool host_memory_ = false;
    int64_t used_bytes_ = 0;
    uint8_t* cache_virt_ = nullptr;
    size_t cache_size_ = 0;

    uint8_t* frame_ = nullptr;

    uint8_t** lf_cache_ = nullptr;
    uint8_t* lf_is_use_ = nullptr;
    uint64_t* lf_id_ = nullptr;
    std::vector<uint8_t> refresh_;

    vorn_workqueue* wq_[MAX_THREADS] = {};
    slice_job jobs_[MAX_THREADS] = {};
    std::vector<final_block> regions_;
    std::vector<cache_instruction> instructions_;
    std::atomic<bool> region_failed_{false};
};
