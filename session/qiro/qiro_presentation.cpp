#define QIRO_LOG_MODULE "qiro_presentation"
#include "qiro_presentation.h"

#include <errno.h>
#include <string.h>
#include <time.h>

#include <cstdlib>

#include "qiro_check.h"
#include "qiro_decode.h"
#include "qiro_log.h"
#include "qiro_pdu.h"
#include "qiro_protocol.h"
#include "qiro_queue.h"

std::atomic<int> g_presentation_join_timeout_ms{3000};

namespace {

// The queue's event wakes the thread for every PDU; the time-out only bounds
// how late a stop request is seen.
constexpr uint32_t kIdleWaitMs = 100;

void process_pdu(qiro_presentation* presentation) {
    qiro_pdu* pdu = qiro_dequeue(presentation->in_queue);
    if (pdu == nullptr) {
        return;
    }
    QIRO_LOG(QIRO_LOG_DEBUG, "function_id[%x], length[%d]", pdu->header.function_id,
             pdu->header.length);
    qiro_dispatch_message(presentation, pdu);
    free(pdu);
}

void* qiro_presentation_main(void* args) {
    QIRO_CHECK_TEXT(args != nullptr, "NULL != args");
    auto* presentation = static_cast<qiro_presentation*>(args);
    presentation->decode = qiro_decode_init(presentation);
    if (presentation->decode == nullptr) {
        // The host goes on without this display's pictures.
        QIRO_LOG(QIRO_LOG_ERROR, "qiro_display_id[%d]: no decoder, samples are refused",
                 presentation->qiro_display_id);
    }
    tos::Event* readable = qiro_queue_get_readable_event(presentation->in_queue);
    QIRO_CHECK_TEXT(readable != nullptr, "NULL != event_pdu_in");
    qiro_protocol_channel_register(presentation);
    while (presentation->is_running.load() != 0) {
        if (qiro_in_queue_have(presentation->in_queue)) {
            process_pdu(presentation);
        } else if (!readable->wait_test(kIdleWaitMs)) {
            process_pdu(presentation);
        }
    }
    if (qiro_decode_uninit(presentation->decode) == 0) {
        presentation->decode = nullptr;
    }
    QIRO_LOG(QIRO_LOG_INFO, "presentation thread exit.");
    presentation->is_exited = 1;
    return nullptr;
}

}  // namespace

int32_t qiro_presentation_start(qiro_presentation* presentation) {
    QIRO_CHECK(presentation);
    QIRO_CHECK(presentation->in_queue);
    presentation->is_running = 1;
    presentation->is_exited = 0;
    const int err =
        pthread_create(&presentation->thread, nullptr, &qiro_presentation_main, presentation);
    if (err != 0) {
        QIRO_LOG(QIRO_LOG_ERROR, "pthread_create fail err[%d], qiro_display_id[%d]", err,
                 presentation->qiro_display_id);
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
        if (clock_gettime(CLOCK_REALTIME, &deadline) != 0) {
            QIRO_LOG(QIRO_LOG_ERROR, "errno[%d], clock_gettime failed, reason:%s", errno,
                     strerror(errno));
            return -1;
        }
        const int ms = g_presentation_join_timeout_ms.load();
        deadline.tv_sec += ms / 1000;
        deadline.tv_nsec += static_cast<long>(ms % 1000) * 1000000L;
        if (deadline.tv_nsec >= 1000000000L) {
            deadline.tv_sec += 1;
            deadline.tv_nsec -= 1000000000L;
        }
        const int ret = pthread_timedjoin_np(presentation->thread, nullptr, &deadline);
        if (ret != 0) {
            QIRO_LOG(QIRO_LOG_ERROR, "ret = %d, errno[%d], pthread_join failed, reason:%s", ret,
                     ret, strerror(ret));
            QIRO_LOG(QIRO_LOG_ERROR, "stop transport fail!");
            return -1;
        }
        presentation->thread_started = false;
    }
    _profile_uinit(presentation->render_profile);
    presentation->render_profile = nullptr;
    QIRO_LOG(QIRO_LOG_INFO, "qiro_presentation_uninit seccuss. qiro_display_id[%d]",
             presentation->qiro_display_id);
    presentation->unref();
    return 0;
}
