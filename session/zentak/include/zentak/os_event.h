// An auto-reset event with timed waits.
#pragma once

#include <pthread.h>

#include <cstdint>

namespace tos {

class Event {
public:
    Event();  // not signalled
    Event(const Event&) = delete;
    Event& operator=(const Event&) = delete;
    virtual ~Event();

    bool init();
    void cleanup();
    // Waits until signalled and consumes the signal.
    void wait();
    // true (1) when the time ran out, false (0) when a signal was consumed.
    // Counted on the monotonic clock: a change of the wall clock neither ends
    // nor stretches the wait.
    bool wait_test(uint32_t timeout_ms);
    // Sets the event and wakes every waiter; the first to run consumes it.
    void signal();

private:
    bool usable(const char* what);

    pthread_cond_t _cond;
    bool _cond_inited;
    pthread_mutex_t _mutex;
    bool _mutex_inited;
    bool _signaled;  // guarded by _mutex
};

}  // namespace tos
