// The exports of the image-stream decoder: one cache_manager per display
// surface, fed one mix264 update after another by one host thread.
#pragma once

#include <cstdint>

extern "C" {

// right and bottom exclusive.
struct QRect {
    int32_t left;
    int32_t right;
    int32_t top;
    int32_t bottom;
};

// The host's array must hold MIX264_SLOT_RECTS_MAX rectangles: no update
// reports more (video updates with more slots are refused).
constexpr int MIX264_SLOT_RECTS_MAX = 64;

struct slot_info {
    QRect* rects;
    int32_t count;
    int32_t video;
};

struct cache_manager_config {
    int32_t width;
    int32_t height;
    int32_t thread_count;  // clamped to 1..16
    uint32_t dirty_rect;   // 0: every lossless update covers the whole frame
    uint64_t cache_virt;   // host memory for the region cache, 0 for the heap
    uint32_t cache_size;   // its bytes; also sets the number of cache records
};

struct cache_manager;

// 0, -1 (null argument or bad frame size), -2 (allocation), -3 (min-deflate
// tables or a work queue).
int init_cache_manager(cache_manager** out, const cache_manager_config* cfg);
void destroy_cache_manager(cache_manager* manager);
void cache_manager_get_size(cache_manager* manager, uint32_t* width, uint32_t* height);
// Decompresses the update block of length bytes unless one is held already.
void mix264_do_slider_intialize(cache_manager* manager, uint8_t* data, int32_t length);
// Draws one update into frame (width × height BGRX pixels). 0; -1 when no
// frame is drawn (no frame given, a malformed update, or a region that could
// not be drawn); -2 when a cache save failed.
int mix264_do_slider_cache(cache_manager* manager, uint8_t* data, int32_t length, uint8_t* frame,
                           slot_info* info, int* present);
void mix264_do_slider_finalize(cache_manager* manager);
void mix264_do_slider_slotinfo(cache_manager* manager, void* unused, slot_info* info);
}
