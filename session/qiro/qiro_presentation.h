// The per-display half of the plug-in: what its renderer reads and writes.
// A presentation is reference-counted: every procedure call queued for its
// display holds a reference, so it outlives the calls that draw on it.
#pragma once

#include <pthread.h>

#include <atomic>
#include <cstdint>

#include "qiro_profile.h"
#include "zentak/baseobj.h"

struct qiro_manager;
struct qiro_opengl_shader;
struct qiro_queue;
struct _qiro_decode;

// Host callbacks of a display; the display id travels as an unsigned byte.
typedef uint64_t (*qiro_get_win_id_t)(uint8_t display_id);
typedef int32_t (*qiro_get_monitor_w_h_t)(uint8_t display_id, uint32_t* width, uint32_t* height);
typedef void (*qiro_create_primary_surface_t)(uint8_t display_id, uint32_t width, uint32_t height);
typedef void (*qiro_display_callback_t)(uint8_t display_id);
typedef void (*qiro_notify_reinit_t)(int32_t a, int32_t b);
typedef int32_t (*qiro_get_support_max_w_h_t)(uint8_t display_id, uint32_t* max_width,
                                              uint32_t* max_height, uint32_t width,
                                              uint32_t height);
typedef void (*qiro_set_3d_vm_confirmed_t)();
typedef void (*qiro_update_screen_t)(uint8_t display_id, uint32_t old_width, uint32_t old_height);

struct _qiro_presentation : public baseobj {
    uint32_t qiro_display_id = 0;
    // The presentation thread and its flags.
    pthread_t thread{};
    bool thread_started = false;
    std::atomic<uint8_t> is_running{0};
    std::atomic<uint8_t> is_exited{1};
    uint32_t is_queue_render = 0;
    uint32_t is_attched = 0;
    uint32_t qiro_code_format = 0;
    uint32_t qiro_frame_rate = 0;
    uint32_t qiro_average_bitrate = 0;
    uint32_t qiro_profile_level = 0;
    // Dump switches of the flag file (qiro_dump.h).
    uint32_t debug_dump_yuv = 0;
    uint32_t debug_dump_h264 = 0;
    uint32_t debug_dump_h264_samle = 0;
    void* qiro_hdc = nullptr;  // the X connection; the renderer puts its own in place
    uint64_t qiro_hwnd = 0;
    void* glx_context = nullptr;
    uint32_t use_pbo = 0;
    uint32_t pbo_position_after = 0;
    uint32_t is_use_nv12_gl = 0;
    uint32_t debug_no_help_thread_vaapi = 0;
    uint32_t is_420_soft = 0;
    uint32_t gpu_type = 0;
    uint32_t is_print_fps_in_files = 0;
    uint32_t is_print_between_fps = 0;
    uint32_t is_print_fps = 0;
    profile_data* decode_profile = nullptr;
    uint32_t multi_frame_or_slice = 0;
    profile_data* render_profile = nullptr;
    uint32_t qiro_width = 0;
    uint32_t qiro_height = 0;
    uint32_t monitor_width = 0;
    uint32_t monitor_height = 0;
    uint32_t opengl_inited = 0;
    uint32_t surface_removed = 0;
    uint32_t support_max_width = 0;
    uint32_t support_max_height = 0;
    uint32_t wait_correct_res = 0;
    qiro_queue* in_queue = nullptr;
    qiro_queue* out_queue = nullptr;
    qiro_manager* manager = nullptr;
    _qiro_decode* decode = nullptr;
    qiro_opengl_shader* render = nullptr;
    qiro_get_win_id_t get_win_id = nullptr;
    qiro_get_monitor_w_h_t get_monitor_w_h = nullptr;
    qiro_create_primary_surface_t create_primary_surface = nullptr;
    qiro_display_callback_t attach_cursor_surface = nullptr;
    qiro_display_callback_t destroy_primary_surface = nullptr;
    qiro_notify_reinit_t notify_ReinitGuestDisplay = nullptr;
    qiro_get_support_max_w_h_t get_support_max_w_h = nullptr;
    qiro_set_3d_vm_confirmed_t set_3d_vm_confirmed = nullptr;
    qiro_update_screen_t update_screen = nullptr;
};
typedef _qiro_presentation qiro_presentation;

struct QIRO_PLUGIN_CFG;
// Creates the display's presentation from the manager, the flag file and the
// attach record, and starts its thread: null when the thread cannot start.
qiro_presentation* qiro_presentation_init(qiro_manager* manager, const QIRO_PLUGIN_CFG* config,
                                          uint8_t display_id);
// Queues a register request of our own, so that the presentation registers again.
void send_to_presentation_register(qiro_queue* queue);
// Starts the presentation thread (decoder, channel register, then the PDUs
// of the in queue): 0, or -1 when the thread cannot be started.
int32_t qiro_presentation_start(qiro_presentation* presentation);
// Stops and joins the thread (g_presentation_join_timeout_ms, 3 s) and drops
// the caller's reference: 0; -1 when the thread did not end in time, and
// then nothing is released.
int32_t qiro_presentation_uninit(qiro_presentation* presentation);
extern std::atomic<int> g_presentation_join_timeout_ms;
