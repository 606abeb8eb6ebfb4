/*
 * Keeps a process-wide clock that a background thread refreshes, so get_time is a plain atomic
 * read rather than a system call. The single __TimerThread is created on the first instance() call
 * and released when the static holder is destroyed. Its destructor sets _stop and then joins the
 * loop. Plain sleeps wait on an absolute monotonic deadline, while sleep_ex hands the alertable
 * wait to sleep_ex_wrap.
 */
#include "zentak/os_timer.h"

#include <errno.h>
#include <sys/time.h>
#include <time.h>

#include "check.h"
#include "clock.h"
#include "zentak/os_thread.h"
#include "zentak/zentak.h"

namespace tos {

int64_t Timer::get_realtime() {
    struct timeval tv;
    gettimeofday(&tv, nullptr);
    // Microseconds since the epoch; for example, 2 s and 5 µs give 2000005.
    return static_cast<int64_t>(tv.tv_sec) * 1000000 + tv.tv_usec;
}

int64_t Timer::get_time() {
    // The value the timer thread last stored, so it trails the real clock by about one refresh
    // interval plus scheduling delay.
    return __TimerThread::instance()->get_now();
}

void Timer::sleep_ms(int ms) {
    if (ms <= 0) {
        return;
    }
    // An absolute monotonic deadline: interruptions resume, never restart.
    const struct timespec deadline = detail::monotonic_deadline(static_cast<uint32_t>(ms));
    while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &deadline, nullptr) == EINTR) {
    }
}

bool Timer::sleep_ex(int ms) {
    return sleep_ex_wrap(ms);
}

// Owns the process's one timer thread and ends it when the library unloads.
struct TimerThreadHolder {
    __TimerThread* timer = new __TimerThread();
    ~TimerThreadHolder() { timer->unref(); }
};

__TimerThread* __TimerThread::instance() {
    static TimerThreadHolder holder;
    return holder.timer;
}

__TimerThread::__TimerThread() : _thread(nullptr), _now(Timer::get_realtime()), _stop(false) {
    _thread = new thread(&__TimerThread::t_timer_thread, this);
}

__TimerThread::~__TimerThread() {
    // Set before joining: the loop tests _stop once after each 1 ms sleep, so the join returns
    // soon afterwards.
    _stop = true;
    if (_thread != nullptr) {
        _thread->join();
        delete _thread;
    }
}

int64_t __TimerThread::get_now() {
    return _now.load();
}

void* __TimerThread::t_timer_thread(__TimerThread* self) {
    if (!detail::check(self != nullptr, "os_timer", "attrs")) {
        return nullptr;
    }
    while (!self->_stop) {
        self->_now = Timer::get_realtime();
        Timer::sleep_ms(1);
    }
    return nullptr;
}

}  // namespace tos
