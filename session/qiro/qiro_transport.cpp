// Owns one TCP link to the server through the vorn transport, and the thread that moves PDUs over
// it. Restart connects, resets the send and reassembly processors to the new fd, sets the running
// flags and starts qiro_transport_main, which repeats run_pass. Each pass sends from the out
// queue, drains data already buffered in vorn, then runs a select of up to 100 ms followed by a
// receive step and a send step. Stop clears is_running, joins the thread, then disconnects, which
// also frees partial PDUs and empties every queue. A failed pass ends the thread and reports link
// error 1.
#define QIRO_LOG_MODULE "qiro_transport"
#include "qiro_transport.h"

#include <errno.h>
#include <sys/select.h>
#include <time.h>

#include <cstdlib>
#include <cstring>

#include "qiro_check.h"
#include "qiro_log.h"
#include "qiro_vorn.h"

namespace {

// Bounds each select, so a cleared is_running is seen within about this time plus the pass's own
// send and receive work.
constexpr int kPassWaitMs = 100;
constexpr int kDefaultJoinTimeoutMs = 3000;

bool failed(int code) {
    // Step results are bit sets, and any result carrying the error bit counts as failure, whatever
    // else it holds.
    return (code & QIRO_STEP_ERROR) != 0;
}

void release_queues(qiro_transport* transport) {
    qiro_queue_destroy(transport->out);
    for (qiro_queue* queue : transport->in) {
        qiro_queue_destroy(queue);
    }
}

int qiro_transport_connect_server(qiro_transport* transport) {
    QIRO_LOG(QIRO_LOG_INFO, "qiro transport connect to server [%d].",
             static_cast<int>(transport->settings.qiro_link_mode));
    if (transport->sock != nullptr) {
        QIRO_LOG(QIRO_LOG_ERROR, "qiro transport already holds a link.");
        return -1;
    }
    const qiro_vorn_api* vorn = qiro_vorn();
    if (vorn == nullptr) {
        QIRO_LOG(QIRO_LOG_ERROR, "qiro vorn_transport_init failed.");
        return -1;
    }
    transport->sock =
        vorn->transport_init(&transport->settings.vdc_proxy, &transport->settings.ad_proxy);
    if (transport->sock == nullptr) {
        QIRO_LOG(QIRO_LOG_ERROR, "qiro vorn_transport_init failed.");
        return -1;
    }
    VornTransportLinkCfg link;
    memset(&link, 0, sizeof(link));
    link.protocol_type = VORN_PROTOCOL_TCP;
    link.link_mode = transport->settings.qiro_link_mode;
    link.connect_timeout = transport->settings.ad_dir_dect_time;
    transport->fd =
        vorn->transport_connect(transport->sock, &link, transport->settings.host, QIRO_STREAM_PORT);
    if (transport->fd == -1) {
        QIRO_LOG(QIRO_LOG_ERROR, "qiro vorn_transport_connect failed.");
        // A failed connect gives back the vorn socket, so the transport holds no link and a later
        // connect can try again.
        vorn->transport_deinit(transport->sock);
        transport->sock = nullptr;
        return -1;
    }
    if (vorn->transport_set_blocking(transport->fd, 0) == -1) {
        QIRO_LOG(QIRO_LOG_WARN, "set sock failed.");
    }
    return 0;
}

void qiro_transport_disconnect_server(qiro_transport* transport) {
    // Also runs with no link held, from restart's rollback and from stop. In that case it only
    // clears the processors' buffers and the queues.
    if (transport->sock != nullptr) {
        qiro_vorn()->transport_deinit(transport->sock);
    }
    transport->sock = nullptr;
    transport->fd = -1;
    QIRO_LOG(QIRO_LOG_INFO, "deliever_processor.pdu_delivering[%p]",
             static_cast<void*>(transport->deliever.pdu_delivering));
    // A PDU only partly sent is dropped with its count of bytes left, so the next deliver starts
    // from a fresh element.
    free(transport->deliever.pdu_delivering);
    transport->deliever.pdu_delivering = nullptr;
    transport->deliever.bytes_left = 0;
    QIRO_LOG(QIRO_LOG_INFO, "reassembly_processor.pdu_delivering[%p]",
             static_cast<void*>(transport->reassembly.pdu_delivering));
    free(transport->reassembly.pdu_delivering);
    // A partly reassembled PDU goes as well; the next restart's qiro_transport_reset_processors
    // sets the header count again.
    transport->reassembly.pdu_delivering = nullptr;
    transport->reassembly.body_missing = 0;
    qiro_free_queue_elements(transport->out);
    for (qiro_queue* queue : transport->in) {
        qiro_free_queue_elements(queue);
    }
}

// One wait of at most 100 ms and the steps it allows; false when the link
// has to end.
bool run_pass(qiro_transport* transport) {
    const qiro_vorn_api* vorn = qiro_vorn();
    const int fd = transport->fd;
    fd_set readable;
    fd_set writable;
    FD_ZERO(&readable);
    FD_ZERO(&writable);
    FD_SET(fd, &readable);
    bool want_write = false;
    int code = QIRO_STEP_DONE;
    // A PDU still partly sent is continued only once select reports the socket writable, instead
    // of taking another.
    if (transport->deliever.pdu_delivering != nullptr) {
        QIRO_LOG(QIRO_LOG_DEBUG, "transport->fd:%d", fd);
        want_write = true;
    } else if (qiro_queue_get_elements(transport->out) > 0) {
        QIRO_LOG(QIRO_LOG_DEBUG, "qiro_queue_get_elements:%d",
                 static_cast<int>(qiro_queue_get_elements(transport->out)));
        // With nothing in flight, the next queued PDU is tried at once. Writability is waited for
        // only if part of that PDU is left over.
        code = qiro_transport_send_data(transport);
        want_write = !failed(code) && transport->deliever.pdu_delivering != nullptr;
    }
    // Bytes already decrypted inside the vorn transport never wake the wait.
    while (!failed(code) && vorn->transport_get_data_len(transport->sock) > 0) {
        QIRO_LOG(QIRO_LOG_DEBUG, "qiro_vpn_data_len:%d",
                 static_cast<int>(vorn->transport_get_data_len(transport->sock)));
        code = qiro_transport_recv_data(transport);
    }
    if (!failed(code)) {
        if (want_write) {
            FD_SET(fd, &writable);
        }
        struct timeval wait = {0, kPassWaitMs * 1000};
        // The write set is passed only while a send is pending, so an idle link wakes only for
        // readable data or after 100 ms.
        int ready = select(fd + 1, &readable, want_write ? &writable : nullptr, nullptr, &wait);
        if (ready < 0) {
            transport->timeout_time = 0;
            // An interrupted select is not a link error: code is left as it was, so the pass
            // succeeds and the thread runs another.
            if (errno != EINTR) {
                int err = errno;
                QIRO_LOG(QIRO_LOG_ERROR, "ret[%d], errno[%d] msg:%s", ready, err, strerror(err));
                code = QIRO_STEP_ERROR;
            }
        } else if (ready == 0) {
            transport->timeout_time += 1;
            // Each empty wait is about 100 ms, so every tenth one logs a count of seconds: 10 logs
            // 1 and 100 logs 10. After 100, nothing more is logged until select reports something.
            if (transport->timeout_time <= 100 && transport->timeout_time % 10 == 0) {
                QIRO_LOG(QIRO_LOG_ERROR, "timeout_time=%d", transport->timeout_time / 10);
            }
        } else {
            transport->timeout_time = 0;
            if (FD_ISSET(fd, &readable)) {
                code = qiro_transport_recv_data(transport);
            }
            if (!failed(code) && want_write && FD_ISSET(fd, &writable)) {
                code = qiro_transport_send_data(transport);
            }
        }
    }
    if (failed(code)) {
        int err = errno;
        QIRO_LOG(QIRO_LOG_ERROR, "read data from server fail, ret[%d], errno[%d] msg:%s", code, err,
                 strerror(err));
        return false;
    }
    return true;
}

void* qiro_transport_main(void* args) {
    auto* transport = static_cast<qiro_transport*>(args);
    QIRO_CHECK(args);
    transport->timeout_time = 0;
    bool link_failed = false;
    // Only this check ends the thread, once either stop or a failed pass here has cleared
    // is_running.
    while (transport->is_running.load() != 0) {
        if (!run_pass(transport)) {
            transport->is_running = 0;
            link_failed = true;
        }
    }
    // is_exited is set before the report, so a stopper may already see the thread as exited while
    // the callback runs.
    transport->is_exited = 1;
    QIRO_LOG(QIRO_LOG_DEBUG, "qiro_transport_main exit");
    // A stop requested from outside ends the loop without a report; only a failed pass reports
    // error 1.
    if (link_failed && transport->settings.report_link_error != nullptr) {
        transport->settings.report_link_error(transport->settings.manager, 1);
    }
    return nullptr;
}

// Waits for the thread until the deadline, then for as long as it takes: a
// stopped transport never leaves its thread behind.
int join_thread(qiro_transport* transport) {
    struct timespec deadline;
    // Without a clock no deadline can be built, so the join is made unbounded at once and counted
    // as failed.
    if (clock_gettime(CLOCK_REALTIME, &deadline) != 0) {
        int err = errno;
        QIRO_LOG(QIRO_LOG_ERROR, "errno[%d], clock_gettime failed, reason:%s", err, strerror(err));
        pthread_join(transport->thread, nullptr);
        transport->thread_started = false;
        return -1;
    }
    // The deadline is absolute on CLOCK_REALTIME. With 2500 ms, tv_sec grows by 2 and tv_nsec by
    // 500000000, and a sum past 1000000000 ns carries one second.
    deadline.tv_sec += transport->join_timeout_ms / 1000;
    deadline.tv_nsec += static_cast<long>(transport->join_timeout_ms % 1000) * 1000000L;
    if (deadline.tv_nsec >= 1000000000L) {
        deadline.tv_sec += 1;
        deadline.tv_nsec -= 1000000000L;
    }
    int ret = pthread_timedjoin_np(transport->thread, nullptr, &deadline);
    int result = 0;
    if (ret != 0) {
        QIRO_LOG(QIRO_LOG_ERROR, "ret = %d, errno[%d], pthread_join failed, reason:%s", ret, ret,
                 strerror(ret));
        // A timed join that timed out or failed falls back to waiting without limit, so the thread
        // is always joined but the result is -1.
        pthread_join(transport->thread, nullptr);
        result = -1;
    }
    transport->thread_started = false;
    return result;
}

}  // namespace

qiro_transport* qiro_transport_init(const qiro_transport_settings* settings) {
    QIRO_CHECK(settings);
    auto* transport = static_cast<qiro_transport*>(calloc(1, sizeof(qiro_transport)));
    QIRO_CHECK(transport);
    transport->fd = -1;
    transport->is_running = 0;
    transport->is_exited = 1;
    transport->settings = *settings;
    // Forces the copied host string to end inside its array, whatever the caller passed.
    transport->settings.host[sizeof(transport->settings.host) - 1] = '\0';
    transport->in_queue_max_bytes = QIRO_IN_QUEUE_MAX_BYTES;
    transport->join_timeout_ms = kDefaultJoinTimeoutMs;
    transport->out = qiro_queue_alloc();
    QIRO_CHECK(transport->out);
    for (int i = 0; i < QIRO_DISPLAY_COUNT; ++i) {
        transport->in[i] = qiro_queue_alloc();
        QIRO_CHECK_TEXT(transport->in[i] != nullptr, "transport->in[i]");
    }
    transport->network_profile =
        _profile_init(settings->is_print_fps, settings->is_print_fps_in_files,
                      settings->is_print_between_fps, QIRO_PROFILE_NETWORK);
    qiro_transport_reset_processors(transport);
    QIRO_LOG(QIRO_LOG_INFO, "qiro transport init success.");
    return transport;
}

void qiro_transport_uninit(qiro_transport* transport) {
    if (transport == nullptr) {
        return;
    }
    // Frees only the queues, their elements, the profile and the record. It neither stops the
    // thread nor closes the link.
    release_queues(transport);
    _profile_uinit(transport->network_profile);
    free(transport);
}

void qiro_transport_reset_processors(qiro_transport* transport) {
    transport->reassembly.fd = transport->fd;
    // A fresh reassembly waits for a whole header and no body, so the next bytes read are parsed
    // as a new PDU header.
    transport->reassembly.header_missing = QIRO_PDU_HEADER_LEN;
    transport->reassembly.body_missing = 0;
    transport->deliever.fd = transport->fd;
}

int qiro_transport_restart(qiro_transport* transport) {
    QIRO_CHECK(transport);
    if (qiro_transport_connect_server(transport) != 0) {
        return -1;
    }
    // Must follow the connect, since the processors copy transport->fd, which the connect has just
    // set.
    qiro_transport_reset_processors(transport);
    // Set before the thread exists, so that a stop right after the start is
    // never overwritten by the thread's own start.
    transport->is_running = 1;
    transport->is_exited = 0;
    int err = pthread_create(&transport->thread, nullptr, qiro_transport_main, transport);
    if (err != 0) {
        QIRO_LOG(QIRO_LOG_ERROR, "pthread_create fail err[%d].", err);
        transport->is_running = 0;
        transport->is_exited = 1;
        qiro_transport_disconnect_server(transport);
        return -1;
    }
    // thread_started is set only after a successful create, so stop joins only a thread that
    // exists.
    transport->thread_started = true;
    err = pthread_setname_np(transport->thread, "qiro_main");
    if (err != 0) {
        QIRO_LOG(QIRO_LOG_WARN, "set pthread name fail [%d].", err);
    }
    QIRO_LOG(QIRO_LOG_INFO, "qiro transport start thread success.");
    return 0;
}

int qiro_transport_start(qiro_transport* transport) {
    QIRO_CHECK(transport);
    if (qiro_transport_restart(transport) != 0) {
        // A failed start frees the transport itself, so the caller must not use the pointer
        // afterwards.
        qiro_transport_uninit(transport);
        return -1;
    }
    return 0;
}

int qiro_transport_stop(qiro_transport* transport) {
    QIRO_LOG(QIRO_LOG_INFO, "%s", "");
    QIRO_CHECK(transport);
    transport->is_running = 0;
    QIRO_LOG(QIRO_LOG_INFO, "pthread_timedjoin_np");
    // With no started thread nothing is joined, and is_exited is still 1 from init or from
    // restart's rollback.
    int joined = transport->thread_started ? join_thread(transport) : 0;
    if (transport->is_exited.load() == 0) {
        QIRO_LOG(QIRO_LOG_ERROR, "stop transport fail!");
        return -1;
    }
    qiro_transport_disconnect_server(transport);
    // A join that needed the unbounded fallback still tears down the link, but the stop reports
    // -1.
    if (joined != 0) {
        return -1;
    }
    QIRO_LOG(QIRO_LOG_INFO, "stop transport seccuss.");
    return 0;
}

int qiro_transport_send_data(qiro_transport* transport) {
    return pdu_deliver(&transport->deliever, transport);
}

int qiro_transport_recv_data(qiro_transport* transport) {
    return pdu_reassemble(&transport->reassembly, transport);
}
