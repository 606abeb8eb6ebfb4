// libevent helpers shared by libpellow and pellowd: a timer event and the
// set-up of libevent's logging and threads.
#pragma once

#include <event2/event.h>

namespace libevent_util {

class Timer {
public:
    // Throws std::bad_alloc when the event cannot be made.
    Timer(event_base* base, bool once, event_callback_fn callback, void* arg);
    ~Timer();
    Timer(const Timer&) = delete;
    Timer& operator=(const Timer&) = delete;
    int start(const timeval* interval);
    void stop();

private:
    event* m_event = nullptr;
};

}  // namespace libevent_util

namespace pellow {

void libevent_log_callback(int severity, const char* msg);
// libevent's log callback and its pthreads locking, before any event base.
void libevent_setup();

}  // namespace pellow
