// Wall-clock time, sleeps, and a cached clock kept fresh by one thread.
#pragma once

#include <atomic>
#include <cstdint>

#include "zentak/baseobj.h"

namespace tos {

class thread;

class Timer {
public:
    // Microseconds since the Unix epoch.
    static int64_t get_realtime();
    // The cached wall clock: at most a little over a millisecond old.
    static int64_t get_time();
    static void sleep_ms(int ms);
    // Alertable: false when a procedure call ran (see sleep_ex_wrap).
    static bool sleep_ex(int ms);
};

class __TimerThread : public baseobj {
public:
    static __TimerThread* instance();
    int64_t get_now();
    static void* t_timer_thread(__TimerThread* self);

protected:
    ~__TimerThread() override;

private:
    __TimerThread();
    friend struct TimerThreadHolder;

    thread* _thread;
    std::atomic<int64_t> _now;
    std::atomic<bool> _stop;
};

}  // namespace tos
