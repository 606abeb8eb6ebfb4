/*
 * Implements the auto-reset event as a flag guarded by a mutex plus a condition variable on the
 * monotonic clock. signal sets the flag and wakes every waiter; whichever waiter next holds the
 * mutex clears it, so one signal releases one wait. init can be called again to finish a setup
 * that failed partway, and cleanup destroys what exists, after which wait, wait_test and signal
 * report and return at once.
 */
#include "zentak/os_event.h"

#include <errno.h>
#include <time.h>

#include "check.h"
#include "clock.h"

namespace tos {

Event::Event() : _cond_inited(false), _mutex_inited(false), _signaled(false) {
    init();
}

Event::~Event() {
    cleanup();
}

bool Event::init() {
    if (_cond_inited && _mutex_inited) {
        return true;
    }
    if (!_cond_inited) {
        // Deadlines are counted on the monotonic clock.
        pthread_condattr_t attr;
        if (pthread_condattr_init(&attr) != 0) {
            return false;
        }
        bool ok = pthread_condattr_setclock(&attr, CLOCK_MONOTONIC) == 0 &&
                  pthread_cond_init(&_cond, &attr) == 0;
        pthread_condattr_destroy(&attr);
        // When the condition variable fails, the mutex is not attempted; a later init retries only
        // the parts whose flags are still false.
        if (!ok) {
            return false;
        }
        _cond_inited = true;
    }
    if (!_mutex_inited) {
        if (pthread_mutex_init(&_mutex, nullptr) != 0) {
            return false;
        }
        _mutex_inited = true;
    }
    return true;
}

void Event::cleanup() {
    if (_cond_inited) {
        pthread_cond_destroy(&_cond);
        _cond_inited = false;
    }
    if (_mutex_inited) {
        pthread_mutex_destroy(&_mutex);
        _mutex_inited = false;
    }
}

bool Event::usable(const char* what) {
    return detail::check(_cond_inited && _mutex_inited, "os_thread", what);
}

void Event::wait() {
    if (!usable("event wait: event not initialised or destroyed")) {
        return;
    }
    pthread_mutex_lock(&_mutex);
    // The loop covers wake-ups without a signal and a signal already consumed by another waiter
    // that took the mutex first.
    while (!_signaled) {
        pthread_cond_wait(&_cond, &_mutex);
    }
    _signaled = false;
    pthread_mutex_unlock(&_mutex);
}

bool Event::wait_test(uint32_t timeout_ms) {
    if (!usable("event wait_test: event not initialised or destroyed")) {
        // An unusable event answers like a time-out, so the caller never believes it consumed a
        // signal.
        return true;
    }
    // The deadline is absolute and taken once, so a re-wait after EINTR or a spurious wake keeps
    // the original end: 1500 ms at monotonic 10.8 s ends at 12.3 s.
    const struct timespec deadline = detail::monotonic_deadline(timeout_ms);
    pthread_mutex_lock(&_mutex);
    bool timed_out = false;
    for (;;) {
        // A signal found set counts, also right after the time ran out.
        if (_signaled) {
            _signaled = false;
            pthread_mutex_unlock(&_mutex);
            return false;
        }
        if (timed_out) {
            pthread_mutex_unlock(&_mutex);
            return true;
        }
        int ret = pthread_cond_timedwait(&_cond, &_mutex, &deadline);
        // Any failure other than a wake-up ends the wait like a time-out, so
        // a bad deadline can never spin.
        timed_out = ret != 0 && ret != EINTR;
    }
}

void Event::signal() {
    if (!usable("event signal: event not initialised or destroyed")) {
        return;
    }
    pthread_mutex_lock(&_mutex);
    _signaled = true;
    // Broadcast wakes all waiters; the first to take the mutex clears the flag and the rest find
    // it false and sleep again.
    pthread_cond_broadcast(&_cond);
    pthread_mutex_unlock(&_mutex);
}

}  // namespace tos
