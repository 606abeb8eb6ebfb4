// The OpenGL renderer: one GLX context per display on an X connection of its
// own, the textures of the stream's layout, the YUV-to-RGB programs and, for
// 4:4:4 streams, a ring of pixel-buffer objects.
#pragma once

#include <atomic>
#include <cstdint>

#include "qiro_presentation.h"

struct AVFrame;

constexpr int QIRO_PBO_MAX_SLOTS = 10;
// The decoder's slack behind each plane, kept in every ring buffer.
constexpr uint32_t QIRO_PBO_PLANE_SLACK = 47;
// Ring buffers are sized from the stream, whose sides may not exceed this
// (nor the GL's own texture limit); larger streams stay off the ring.
constexpr uint32_t QIRO_PBO_MAX_SIDE = 4096;
// Frame threads choosing a slot at one time that a tear-down can name.
constexpr int QIRO_RING_NAMED_CHOOSERS = 16;

struct qiro_opengl_shader {
    uint32_t texture_id_y, texture_id_u, texture_id_v;
    uint32_t texture_id_nvy, texture_id_uv;
    int32_t textureUniformY, textureUniformU, textureUniformV, textureUniformNVY, textureUniformUV;
    uint32_t vertex_shader, fragment_shader, program;
    uint32_t vertex_shader_nv, fragment_shader_nv, program_nv;
    uint32_t doubleBuffer;
    uint8_t pbo_use_state;
    uint32_t pbo_init;
    uint32_t pboIdys[QIRO_PBO_MAX_SLOTS], pboIdus[QIRO_PBO_MAX_SLOTS], pboIdvs[QIRO_PBO_MAX_SLOTS];
    uint8_t* ptry[QIRO_PBO_MAX_SLOTS];
    uint8_t* ptru[QIRO_PBO_MAX_SLOTS];
    uint8_t* ptrv[QIRO_PBO_MAX_SLOTS];
    int32_t pbo_cache_cnt, r_index;
    // The slot the decoder looks at first; the decoder's frame threads may
    // take slots at the same time.
    std::atomic<int32_t> w_index;
    // Who has each ring slot: low two bits QIRO_SLOT_FREE (mapped, fresh),
    // QIRO_SLOT_DECODED (a picture the decoder wrote in place that is not
    // drawn yet) or QIRO_SLOT_DRAWING (the renderer unmaps, uploads and
    // re-maps it); the bits above count the slot's re-mappings, so that a
    // picture released late cannot free the slot's next use.
    std::atomic<uint32_t> slot_state[QIRO_PBO_MAX_SLOTS];
    // Whether the decoder may take free slots: raised once the ring is mapped,
    // lowered by the decoder's owner when it drains the decoder ahead of a
    // tear-down, and by the tear-down itself.
    std::atomic<bool> ring_open;
    // Frame threads in the ring: each one inside the allocator, and each
    // picture written into a slot until it is released. The tear-down unmaps
    // nothing before this is back to zero, so that no frame thread that found
    // the ring open writes into a slot being unmapped, whichever thread drains
    // the decoder and whenever.
    std::atomic<int32_t> ring_users;
    // The kernel ids of the frame threads choosing a slot (0: a free place),
    // and of the frame thread that wrote the picture each slot holds: a
    // tear-down that stops waiting says which threads it left in the ring.
    std::atomic<int32_t> ring_choosers[QIRO_RING_NAMED_CHOOSERS];
    std::atomic<int32_t> slot_writer[QIRO_PBO_MAX_SLOTS];
    // A ring that frame threads were still in when a tear-down stopped
    // waiting for them: its buffers stay mapped, and its slot count, sizes and
    // pointers unchanged, until they have all left; no other ring is made on
    // the display meanwhile (pbo_init stays 0). Its buffers live in the
    // display's context, or, once that was torn down, in the kept context and
    // X connection below, which nothing else uses.
    std::atomic<bool> ring_kept;
    void* kept_display;
    void* kept_context;
    // Pictures drawn from the ring that the decoder wrote in place.
    std::atomic<uint64_t> drawn_in_place;
    // Bytes of each ring buffer and the row length they were sized for.
    uint32_t pbo_plane_size;
    uint32_t pbo_row_length;
    uint32_t display_id;
};

constexpr uint32_t QIRO_SLOT_FREE = 0;
constexpr uint32_t QIRO_SLOT_DECODED = 1;
constexpr uint32_t QIRO_SLOT_DRAWING = 2;

// The ring's slot count for the next set-up: 2 at load, 3 in the decoder's
// 4:4:4 modes that ask for it; at most QIRO_PBO_MAX_SLOTS.
extern std::atomic<int32_t> g_pbo_cache_cnt;
// Per display id: 1 until its first set-up has finished.
extern std::atomic<int32_t> g_opengl_first_init[2];
// How long one first-set-up wait step lasts (30 ms) and how many are made (100).
extern std::atomic<int32_t> g_opengl_first_init_wait_ms;
extern std::atomic<int32_t> g_opengl_first_init_wait_count;
// How long a tear-down of the ring waits for the frame threads in it (3000
// ms, ample for a frame thread to finish its picture); tests change it.
extern std::atomic<int32_t> g_qiro_ring_close_ms;

bool qiro_opengl_init(qiro_presentation* presentation);
bool qiro_opengl_uninit(qiro_presentation* presentation);
void qiro_opengl_init_texture(qiro_presentation* presentation);
void qiro_opengl_uninit_texture(qiro_presentation* presentation);
// 0 when drawn; -1 when the picture was refused (display not set up, frame
// smaller than the size to draw, or larger than its ring buffer).
int32_t qiro_opengl_display(qiro_presentation* presentation, AVFrame* frame, AVFrame* frame2,
                            uint32_t width, uint32_t height);
bool qiro_opengl_is_support(qiro_presentation* presentation);

// Shader programs and the PBO ring of the display whose context is current.
void qiro_init_shader(qiro_presentation* presentation);
void qiro_opengl_uninit_shader(qiro_presentation* presentation);
void init_pbo_yuv444(qiro_presentation* presentation, qiro_opengl_shader* record);
void uinit_pbo_yuv444(qiro_presentation* presentation);
// The allocator's way into the ring: false (and not entered) when the ring is
// closed. Each entry is left once, by the allocator when it takes no slot, or
// by the release of the picture it wrote into one. A thread that entered is
// named among the ring's choosers at *place (-1 when every place is taken)
// until it tells which slot it chose (-1: none), before it leaves.
bool qiro_pbo_ring_enter(qiro_opengl_shader* record, int32_t* place);
void qiro_pbo_ring_chosen(qiro_opengl_shader* record, int32_t place, int32_t slot);
void qiro_pbo_ring_leave(qiro_opengl_shader* record);
// Closes the ring and waits until every frame thread that entered it has left,
// or g_qiro_ring_close_ms has passed: the first step of every tear-down of the
// ring's buffers. The decoder's owner drains the pictures it holds in the ring
// first (qiro_decode_drain_ring). False, with each thread and slot still in
// the ring logged, when some stayed: the ring's buffers must then stay mapped.
bool qiro_pbo_ring_close(qiro_opengl_shader* record);
int32_t render_pbo_yuv444(qiro_presentation* presentation, AVFrame* frame,
                          qiro_opengl_shader* record, uint32_t width, uint32_t height);
void pbo_map_new_memory(qiro_opengl_shader* record, int32_t index);
// The bytes a ring buffer needs for planes of the given size: rows of the
// width rounded up to 64, as many as the height rounded up to 32, plus the
// decoder's slack; 0 when outside the limits.
uint32_t qiro_pbo_plane_size(uint32_t width, uint32_t height, int32_t max_texture_size);

// The display's GL record, whether set up or not (display id 0 or 1).
qiro_opengl_shader* qiro_opengl_record(uint32_t display_id);
