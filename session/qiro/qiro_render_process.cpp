// Runs the render thread's lifetime and the calls queued onto it. Init starts the thread and
// blocks until its body has set the running flags. The body then sleeps in 100 ms steps until
// is_running is cleared. Uninit clears that flag and waits in steps for is_exited, and parks the
// record in a list that is never freed if the wait runs out. Each apc entry gives back the
// presentation reference that qiro_render_queue or render_data_new took for it, so a queued call
// keeps its presentation alive until it has run.
#define QIRO_LOG_MODULE "qiro_render_process"
#include "qiro_render_process.h"

extern "C" {
#include <libavutil/frame.h>
}

#include <chrono>
#include <vector>

#include "qiro_check.h"
#include "qiro_log.h"
#include "qiro_opengl_shader.h"

std::atomic<int> g_render_process_stop_wait_ms{5000};

namespace {

// Length of each sleep of the thread body, and so about the longest a cleared is_running goes
// unseen.
constexpr int kIdleWaitMs = 100;
// The stop wait is cut into steps of at most this length, so that a countdown can be logged
// between them.
constexpr int kStopCheckMs = 1000;

// Threads that did not leave in time keep their records for as long as the
// process lives.
std::mutex g_abandoned_mutex;
std::vector<qiro_render_process*>& abandoned() {
    // Never destroyed: the threads may outlive the static destructors.
    static auto* records = new std::vector<qiro_render_process*>;
    return *records;
}

qiro_presentation* presentation_of(void* ptr) {
    QIRO_CHECK_TEXT(ptr != nullptr, "ptr");
    QIRO_LOG(QIRO_LOG_INFO, "%s", "");
    return static_cast<qiro_presentation*>(ptr);
}

}  // namespace

uint32_t qiro_render_process_main(void* args) {
    QIRO_CHECK_TEXT(args != nullptr, "args");
    auto* render_process = static_cast<qiro_render_process*>(args);
    {
        std::lock_guard<std::mutex> lock(render_process->state_mutex);
        render_process->is_exited = 0;
        render_process->is_running = 1;
        // body_started is set under the mutex that init waits on, so init cannot miss the
        // notification.
        render_process->body_started = true;
    }
    render_process->state_changed.notify_all();
    bool idle = false;
    do {
        // The loop leaves only when is_running is zero and a sleep has returned true. The thread
        // does nothing else, so the calls queued to it can only run within these sleeps.
        idle = tos::sleep_ex_wrap(kIdleWaitMs);
    } while (render_process->is_running.load() != 0 || !idle);
    QIRO_LOG(QIRO_LOG_DEBUG, "qiro_drawrgb_main exit");
    {
        std::lock_guard<std::mutex> lock(render_process->state_mutex);
        render_process->is_exited = 1;
    }
    render_process->state_changed.notify_all();
    return 0;
}

qiro_render_process* qiro_render_process_init(qiro_manager* manager) {
    QIRO_CHECK(manager);
    auto* render_process = new qiro_render_process;
    render_process->manager = manager;
    render_process->is_exited = 1;
    render_process->is_running = 0;
    render_process->thread =
        new tos::thread(&qiro_render_process_main, static_cast<void*>(render_process));
    // A stop must never meet the record before the body has begun.
    std::unique_lock<std::mutex> lock(render_process->state_mutex);
    render_process->state_changed.wait(lock, [&] { return render_process->body_started; });
    return render_process;
}

bool qiro_render_process_uninit(qiro_render_process* render_process) {
    QIRO_LOG(QIRO_LOG_INFO, "%s", "");
    if (render_process == nullptr) {
        return true;
    }
    render_process->is_running = 0;
    const int limit_ms = g_render_process_stop_wait_ms.load();
    int waited_ms = 0;
    // This count only feeds the log. With the 5000 ms default it starts at 5, and a 2500 ms limit
    // gives 3 steps of 1000, 1000 and 500 ms.
    int count = (limit_ms + kStopCheckMs - 1) / kStopCheckMs;
    std::unique_lock<std::mutex> lock(render_process->state_mutex);
    while (true) {
        if (render_process->is_exited.load() != 0) {
            lock.unlock();
            delete render_process->thread;
            delete render_process;
            QIRO_LOG(QIRO_LOG_INFO, "uninit render_process seccuss.");
            return true;
        }
        if (waited_ms >= limit_ms) {
            break;
        }
        const int step = std::min(kStopCheckMs, limit_ms - waited_ms);
        render_process->state_changed.wait_for(lock, std::chrono::milliseconds(step), [&] {
            return render_process->is_exited.load() != 0;
        });
        // Time is counted only for a step that ended without the exit. The loop then checks
        // is_exited again at its top before comparing against the limit.
        if (render_process->is_exited.load() == 0) {
            waited_ms += step;
            QIRO_LOG(QIRO_LOG_INFO, "qiro_render_process_uninit wait count[%d].", count);
            --count;
        }
    }
    lock.unlock();
    // The host goes on; the thread keeps its record and ends once its calls stop.
    QIRO_LOG(QIRO_LOG_ERROR, "uninit render_process fail.");
    std::lock_guard<std::mutex> keep(g_abandoned_mutex);
    // The record goes to the list that lives as long as the process instead of being freed,
    // because the running thread still uses it.
    abandoned().push_back(render_process);
    return false;
}

void qiro_opengl_init_apc(void* ptr) {
    qiro_presentation* presentation = presentation_of(ptr);
    if (!qiro_opengl_init(presentation)) {
        QIRO_LOG(QIRO_LOG_ERROR, "qiro_opengl_init failed!");
    }
    // Drops the reference that qiro_render_queue took before queueing this call, whether or not
    // the GL step succeeded.
    presentation->unref();
}

void qiro_opengl_uninit_apc(void* ptr) {
    qiro_presentation* presentation = presentation_of(ptr);
    if (!qiro_opengl_uninit(presentation)) {
        QIRO_LOG(QIRO_LOG_ERROR, "qiro_opengl_uninit failed!");
    }
    presentation->unref();
}

void qiro_opengl_init_texture_apc(void* ptr) {
    qiro_presentation* presentation = presentation_of(ptr);
    qiro_opengl_init_texture(presentation);
    presentation->unref();
}

void qiro_opengl_uninit_texture_apc(void* ptr) {
    qiro_presentation* presentation = presentation_of(ptr);
    qiro_opengl_uninit_texture(presentation);
    presentation->unref();
}

void qiro_drawrgb_apc(void* ptr) {
    QIRO_CHECK_TEXT(ptr != nullptr, "ptr");
    QIRO_LOG(QIRO_LOG_INFO, "%s", "");
    auto* data = static_cast<render_data*>(ptr);
    QIRO_LOG(QIRO_LOG_DEBUG, "qiro_display_id = %d, frame_yuv=%p, frame_yuv2=%p, w*h[%d*%d]",
             data->presentation->qiro_display_id, static_cast<void*>(data->frame_yuv),
             static_cast<void*>(data->frame_yuv2), data->width, data->height);
    (void)qiro_opengl_display(data->presentation, data->frame_yuv, data->frame_yuv2, data->width,
                              data->height);
    // Frees the frames and drops render_data_new's presentation reference after the draw, whatever
    // the display call returned.
    render_data_release(data);
}

bool qiro_render_queue(tos::thread* render_thread, tos::apc_fn entry,
                       qiro_presentation* presentation) {
    if (render_thread == nullptr || entry == nullptr || presentation == nullptr) {
        return false;
    }
    // The reference is taken before queueing, so the presentation lasts until the entry's own
    // unref. A refused call never runs, so its reference is dropped here.
    presentation->ref();
    if (!tos::queue_user_apc(render_thread, entry, presentation)) {
        QIRO_LOG(QIRO_LOG_ERROR, "qiro_display_id[%d]: the render thread refused the call",
                 presentation->qiro_display_id);
        presentation->unref();
        return false;
    }
    return true;
}

render_data* render_data_new(qiro_presentation* presentation, tos::thread* render_thread,
                             AVFrame* frame_yuv, AVFrame* frame_yuv2) {
    QIRO_CHECK(presentation);
    QIRO_CHECK(frame_yuv);
    auto* data = new render_data;
    data->width = static_cast<uint32_t>(frame_yuv->width);
    data->height = static_cast<uint32_t>(frame_yuv->height);
    data->frame_yuv = frame_yuv;
    data->frame_yuv2 = frame_yuv2;
    data->presentation = presentation;
    data->render_thread = render_thread;
    presentation->ref();
    return data;
}

void render_data_release(render_data* data) {
    if (data == nullptr) {
        return;
    }
    // av_frame_free does nothing for a null frame and nulls the pointer, so a missing second frame
    // needs no check.
    av_frame_free(&data->frame_yuv);
    av_frame_free(&data->frame_yuv2);
    if (data->presentation != nullptr) {
        data->presentation->unref();
    }
    delete data;
}

bool qiro_render_queue_draw(render_data* data) {
    if (data == nullptr) {
        return false;
    }
    // On success the record belongs to qiro_drawrgb_apc, which releases it after drawing. The
    // error log reads the presentation before the release deletes the record.
    if (!tos::queue_user_apc(data->render_thread, &qiro_drawrgb_apc, data)) {
        QIRO_LOG(QIRO_LOG_ERROR, "qiro_display_id[%d]: the render thread refused a picture",
                 data->presentation->qiro_display_id);
        render_data_release(data);
        return false;
    }
    return true;
}
