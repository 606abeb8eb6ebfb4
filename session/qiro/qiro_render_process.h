// The render thread: with queued rendering, the GL work of both displays
// runs on this one thread as procedure calls queued by the presentations and
// the decoders, one at a time, in the order queued.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>

#include "qiro_presentation.h"
#include "zentak/zentak.h"

struct AVFrame;
struct qiro_manager;

struct _qiro_render_process {
    std::atomic<uint8_t> is_running{0};
    std::atomic<uint8_t> is_exited{1};
    tos::thread* thread = nullptr;
    qiro_manager* manager = nullptr;
    // The body has passed its first step (the stop waits for it) / has returned.
    std::mutex state_mutex;
    std::condition_variable state_changed;
    bool body_started = false;
};
typedef _qiro_render_process qiro_render_process;

// One picture handed from a decoder to the render thread. The record, its
// frames and its reference to the presentation pass to the thread with the call.
struct render_data {
    uint32_t width;
    uint32_t height;
    AVFrame* frame_yuv;
    AVFrame* frame_yuv2;  // the second frame of a double 4:2:0 picture, else null
    qiro_presentation* presentation;
    tos::thread* render_thread;
};

// How long the stop waits for the thread to leave (5000 ms); tests shorten it.
extern std::atomic<int> g_render_process_stop_wait_ms;

qiro_render_process* qiro_render_process_init(qiro_manager* manager);
// Stops and joins the thread and frees the record: true. A thread still busy
// when the wait runs out is logged and left running with its record, which is
// then never freed (false).
bool qiro_render_process_uninit(qiro_render_process* render_process);
uint32_t qiro_render_process_main(void* args);

// The presentation entries are queued through qiro_render_queue, which takes
// the reference to the presentation that each entry gives back when it ends.
void qiro_opengl_init_apc(void* ptr);
void qiro_opengl_uninit_apc(void* ptr);
void qiro_opengl_init_texture_apc(void* ptr);
void qiro_opengl_uninit_texture_apc(void* ptr);
// Takes a render_data (see render_data_new).
void qiro_drawrgb_apc(void* ptr);

bool qiro_render_queue(tos::thread* render_thread, tos::apc_fn entry,
                       qiro_presentation* presentation);
// A record holding a reference to the presentation and owning the frames.
render_data* render_data_new(qiro_presentation* presentation, tos::thread* render_thread,
                             AVFrame* frame_yuv, AVFrame* frame_yuv2);
// Frees the frames and the record and drops the presentation's reference.
void render_data_release(render_data* data);
// Queues the picture; when the call is refused the record is released here.
bool qiro_render_queue_draw(render_data* data);
