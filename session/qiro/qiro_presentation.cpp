// Runs one display's presentation thread and manages its start and stop. qiro_presentation_init
// checks the config's callbacks, builds the record from the manager's settings and the flag file,
// binds it to the display's in queue and the shared out queue, and starts the thread. The thread
// creates a decoder, sends a channel register, and then dispatches and frees each incoming PDU
// until is_running is cleared. After that it releases the decoder and sets is_exited.
// qiro_presentation_uninit clears is_running, joins the thread within a time limit, and only then
// frees the profiles and drops the record's reference.
#define QIRO_LOG_MODULE "qiro_presentation"
#include "qiro_presentation.h"

#include <errno.h>
#include <string.h>
#include <time.h>

#include <cstdlib>

#include "qiro_check.h"
#include "qiro_conf_file.h"
#include "qiro_decode.h"
#include "qiro_log.h"
#include "qiro_manager.h"
#include "qiro_pdu.h"
#include "qiro_protocol.h"
#include "qiro_queue.h"
#include "qiro_transport.h"

// The number of milliseconds qiro_presentation_uninit waits for the thread to end before it gives
// up.
std::atomic<int> g_presentation_join_timeout_ms{3000};

namespace {

// The queue's event wakes the thread for every PDU; the time-out only bounds
// how late a stop request is seen.
constexpr uint32_t kIdleWaitMs = 100;

void process_pdu(qiro_presentation* presentation) {
    // The queue can be empty here after an idle wait, and an empty queue just returns.
    qiro_pdu* pdu = qiro_dequeue(presentation->in_queue);
    if (pdu == nullptr) {
        return;
    }
    QIRO_LOG(QIRO_LOG_DEBUG, "function_id[%x], length[%d]", pdu->header.function_id,
             pdu->header.length);
    qiro_dispatch_message(presentation, pdu);
    // The PDU is freed as soon as dispatch returns, so qiro_dispatch_message must not keep a
    // pointer to it.
    free(pdu);
}

void* qiro_presentation_main(void* args) {
    QIRO_CHECK_TEXT(args != nullptr, "NULL != args");
    auto* presentation = static_cast<qiro_presentation*>(args);
    presentation->decode = qiro_decode_init(presentation);
    // A missing decoder does not stop the thread; PDUs are still dispatched.
    if (presentation->decode == nullptr) {
        // The host goes on without this display's pictures.
        QIRO_LOG(QIRO_LOG_ERROR, "qiro_display_id[%d]: no decoder, samples are refused",
                 presentation->qiro_display_id);
    }
    tos::Event* readable = qiro_queue_get_readable_event(presentation->in_queue);
    QIRO_CHECK_TEXT(readable != nullptr, "NULL != event_pdu_in");
    // The register message is sent before the loop begins, so it comes before anything the loop
    // handles.
    qiro_protocol_channel_register(presentation);
    // is_running is read on each pass, so a stop is seen after at most one idle wait of 100 ms
    // plus the current dispatch.
    while (presentation->is_running.load() != 0) {
        if (qiro_in_queue_have(presentation->in_queue)) {
            process_pdu(presentation);
        } else if (!readable->wait_test(kIdleWaitMs)) {
            // When wait_test returns false, a dequeue is tried anyway; process_pdu simply returns
            // if nothing is there.
            process_pdu(presentation);
        }
    }
    // The decoder pointer is cleared only when its release reports 0; otherwise the record keeps
    // it.
    if (qiro_decode_uninit(presentation->decode) == 0) {
        presentation->decode = nullptr;
    }
    QIRO_LOG(QIRO_LOG_INFO, "presentation thread exit.");
    // Set last, after the decoder has been released.
    presentation->is_exited = 1;
    return nullptr;
}

}  // namespace

qiro_presentation* qiro_presentation_init(qiro_manager* manager, const QIRO_PLUGIN_CFG* config,
                                          uint8_t display_id) {
    // Each of these checks returns null before anything is allocated.
    QIRO_CHECK_OR_RETURN(manager != nullptr, "manager", nullptr);
    QIRO_CHECK_OR_RETURN(config != nullptr, "config", nullptr);
#define QIRO_NEED_CALLBACK(name) \
    QIRO_CHECK_OR_RETURN(config->name != nullptr, "config->" #name " != NULL", nullptr)
    QIRO_NEED_CALLBACK(create_primary_surface);
    QIRO_NEED_CALLBACK(attach_cursor_surface);
    QIRO_NEED_CALLBACK(destroy_primary_surface);
    QIRO_NEED_CALLBACK(notify_ReinitGuestDisplay);
    QIRO_NEED_CALLBACK(get_win_id);
    QIRO_NEED_CALLBACK(get_monitor_w_h);
    QIRO_NEED_CALLBACK(get_support_max_w_h);
    QIRO_NEED_CALLBACK(set_3d_vm_confirmed);
    QIRO_NEED_CALLBACK(update_screen);
#undef QIRO_NEED_CALLBACK
    auto* presentation = new qiro_presentation;
    presentation->manager = manager;
    presentation->qiro_hwnd = config->window;
    presentation->qiro_hdc = config->device_handle;
    presentation->qiro_width = config->width;
    presentation->qiro_height = config->height;
    presentation->qiro_display_id = display_id;
    presentation->is_print_fps = manager->is_print_fps;
    presentation->is_print_fps_in_files = manager->is_print_fps_in_files;
    presentation->qiro_code_format = manager->qiro_code_format;
    presentation->qiro_frame_rate = manager->qiro_frame_rate;
    presentation->qiro_average_bitrate = manager->qiro_average_bitrate;
    presentation->qiro_profile_level = manager->qiro_profile_level;
    presentation->gpu_type = manager->gpu_type;
    // The flag file can set per-display fields here, and the lines below then adjust them.
    qiro_display_conf(presentation, qiro_flag_file_path().c_str());
    // The manager can only turn queue rendering off; a value of 1 leaves whatever the flag file
    // chose.
    if (manager->is_queue_render == 0) {
        presentation->is_queue_render = 0;
    }
#define QIRO_TAKE_CALLBACK(name) presentation->name = config->name
    QIRO_TAKE_CALLBACK(create_primary_surface);
    QIRO_TAKE_CALLBACK(attach_cursor_surface);
    QIRO_TAKE_CALLBACK(destroy_primary_surface);
    QIRO_TAKE_CALLBACK(notify_ReinitGuestDisplay);
    QIRO_TAKE_CALLBACK(get_win_id);
    QIRO_TAKE_CALLBACK(get_monitor_w_h);
    QIRO_TAKE_CALLBACK(get_support_max_w_h);
    QIRO_TAKE_CALLBACK(set_3d_vm_confirmed);
    QIRO_TAKE_CALLBACK(update_screen);
#undef QIRO_TAKE_CALLBACK
    // Computed from the code format and GPU type copied above, so it must stay after those copies.
    presentation->is_420_soft = presentation->qiro_code_format == 1 && presentation->gpu_type != 1;
    presentation->decode_profile =
        _profile_init(presentation->is_print_fps, presentation->is_print_fps_in_files,
                      presentation->is_print_between_fps, QIRO_PROFILE_DECODE);
    presentation->render_profile =
        _profile_init(presentation->is_print_fps, presentation->is_print_fps_in_files,
                      presentation->is_print_between_fps, QIRO_PROFILE_RENDER);
    QIRO_LOG(QIRO_LOG_INFO,
             "qiro_display_id[%d], qiro_hwnd[%lu], qiro_hdc[%p], w*h[%d*%d], qiro_code_format[%d], "
             "qiro_frame_rate[%d], qiro_average_bitrate[%d], qiro_profile_level[%d], gpu_type[%d], "
             "is_queue_render[%d], is_420_soft[%d], use_pbo[%d], pbo_position_after[%d], "
             "multi_frame_or_slice[%d], is_use_nv12_gl[%d]",
             display_id, static_cast<unsigned long>(presentation->qiro_hwnd),
             presentation->qiro_hdc, presentation->qiro_width, presentation->qiro_height,
             presentation->qiro_code_format, presentation->qiro_frame_rate,
             presentation->qiro_average_bitrate, presentation->qiro_profile_level,
             presentation->gpu_type, presentation->is_queue_render, presentation->is_420_soft,
             presentation->use_pbo, presentation->pbo_position_after,
             presentation->multi_frame_or_slice, presentation->is_use_nv12_gl);
    QIRO_CHECK(manager->transport);
    // This is the same queue that hand_over fills for PDUs whose display bit matches display_id.
    presentation->in_queue = manager->transport->in[display_id];
    presentation->out_queue = manager->transport->out;
    // The queues must be set before the thread starts, because the thread reads in_queue at once.
    if (qiro_presentation_start(presentation) != 0) {
        // On failure the profiles are freed and the reference is dropped here, so the caller gets
        // null and has nothing to release.
        _profile_uinit(presentation->decode_profile);
        _profile_uinit(presentation->render_profile);
        presentation->decode_profile = nullptr;
        presentation->render_profile = nullptr;
        presentation->unref();
        return nullptr;
    }
    return presentation;
}

void send_to_presentation_register(qiro_queue* queue) {
    // A zero-length register PDU, which the thread dispatches like any PDU it receives.
    qiro_pdu* pdu = qiro_pdu_alloc(QIRO_FN_CHANNEL_REGISTER, 0);
    QIRO_CHECK_TEXT(pdu != nullptr, "pdu_reassembing");
    qiro_enqueue(queue, pdu);
}

int32_t qiro_presentation_start(qiro_presentation* presentation) {
    QIRO_CHECK(presentation);
    QIRO_CHECK(presentation->in_queue);
    // Set before the thread is created, so its loop does not exit on the first check.
    presentation->is_running = 1;
    presentation->is_exited = 0;
    const int err =
        pthread_create(&presentation->thread, nullptr, &qiro_presentation_main, presentation);
    if (err != 0) {
        QIRO_LOG(QIRO_LOG_ERROR, "pthread_create fail err[%d], qiro_display_id[%d]", err,
                 presentation->qiro_display_id);
        // The flags are put back to a stopped state, and thread_started stays false, so uninit
        // will not try to join a thread that was never created.
        presentation->is_running = 0;
        presentation->is_exited = 1;
        return -1;
    }
    presentation->thread_started = true;
    QIRO_LOG(QIRO_LOG_INFO, "qiro_presentation_init init success thread id = %lu",
             static_cast<unsigned long>(presentation->thread));
    return 0;
}

int32_t qiro_presentation_uninit(qiro_presentation* presentation) {
    QIRO_CHECK(presentation);
    QIRO_LOG(QIRO_LOG_INFO, "qiro_display_id[%d]", presentation->qiro_display_id);
    presentation->is_running = 0;
    if (presentation->thread_started) {
        timespec deadline;
        // pthread_timedjoin_np takes an absolute CLOCK_REALTIME deadline, so the wait is added to
        // the current time.
        if (clock_gettime(CLOCK_REALTIME, &deadline) != 0) {
            QIRO_LOG(QIRO_LOG_ERROR, "errno[%d], clock_gettime failed, reason:%s", errno,
                     strerror(errno));
            return -1;
        }
        const int ms = g_presentation_join_timeout_ms.load();
        deadline.tv_sec += ms / 1000;
        deadline.tv_nsec += static_cast<long>(ms % 1000) * 1000000L;
        // Carries whole seconds out of the nanoseconds. For example, 2500 ms from tv_nsec
        // 700000000 gives +2 s and 1200000000 ns, which becomes +3 s and 200000000 ns.
        if (deadline.tv_nsec >= 1000000000L) {
            deadline.tv_sec += 1;
            deadline.tv_nsec -= 1000000000L;
        }
        const int ret = pthread_timedjoin_np(presentation->thread, nullptr, &deadline);
        if (ret != 0) {
            QIRO_LOG(QIRO_LOG_ERROR, "ret = %d, errno[%d], pthread_join failed, reason:%s", ret,
                     ret, strerror(ret));
            QIRO_LOG(QIRO_LOG_ERROR, "stop transport fail!");
            // Returns with the profiles and the reference still held, because the thread may still
            // be using them; a later call tries the join again.
            return -1;
        }
        presentation->thread_started = false;
    }
    // The profiles are freed only after the join, once the thread can no longer write to them.
    _profile_uinit(presentation->render_profile);
    presentation->render_profile = nullptr;
    _profile_uinit(presentation->decode_profile);
    presentation->decode_profile = nullptr;
    QIRO_LOG(QIRO_LOG_INFO, "qiro_presentation_uninit seccuss. qiro_display_id[%d]",
             presentation->qiro_display_id);
    // Dropped last, after every field this function uses has been released.
    presentation->unref();
    return 0;
}
