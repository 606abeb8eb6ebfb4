/*
 * Wraps a libevent timer event in a class that owns it, and routes libevent's own log messages
 * into the pellow log while setting libevent's threads to pthreads.
 */
#include "LibeventUtil.h"

#include <event2/thread.h>

#include <new>

#include "PellowLog.h"

namespace libevent_util {

Timer::Timer(event_base* base, bool once, event_callback_fn callback, void* arg) {
    // Fd -1 makes a pure timer; EV_PERSIST fires every interval after start, otherwise it fires
    // once.
    m_event = event_new(base, -1, once ? 0 : EV_PERSIST, callback, arg);
    if (m_event == nullptr) {
        throw std::bad_alloc();
    }
}

Timer::~Timer() {
    event_free(m_event);
}

int Timer::start(const timeval* interval) {
    return event_add(m_event, interval);
}

void Timer::stop() {
    event_del(m_event);
}

}  // namespace libevent_util

namespace pellow {

void libevent_log_callback(int severity, const char* msg) {
    if (msg == nullptr) {
        PELLOW_LOGE("param invalid, msg can't be null");
        return;
    }
    // Severities other than these four are dropped.
    switch (severity) {
        case EVENT_LOG_DEBUG:
            PELLOW_LOGD("%s", msg);
            break;
        case EVENT_LOG_MSG:
            PELLOW_LOGI("%s", msg);
            break;
        case EVENT_LOG_WARN:
            PELLOW_LOGW("%s", msg);
            break;
        case EVENT_LOG_ERR:
            PELLOW_LOGE("%s", msg);
            break;
        default:
            break;
    }
}

// The pthreads locking must be set before any event base is made, or bases get no locks for
// bufferevent_lock to take.
void libevent_setup() {
    event_set_log_callback(libevent_log_callback);
    evthread_use_pthreads();
}

}  // namespace pellow
