/*
 * Checks tos::Timer's clocks and sleep. get_realtime must fall between two gettimeofday readings,
 * and get_time is a cached copy kept by one shared timer thread that advances without being asked.
 * sleep_ms lasts at least its time, and zero or negative times return at once.
 */
#include <sys/time.h>

#include <chrono>
#include <cstdlib>

#include <gtest/gtest.h>

#include "TestSupport.h"
#include "zentak/os_timer.h"

namespace {

using Clock = std::chrono::steady_clock;

int64_t WallMicros() {
    struct timeval tv;
    gettimeofday(&tv, nullptr);
    // Seconds are scaled by 1000000 before adding microseconds, matching get_realtime's unit.
    return static_cast<int64_t>(tv.tv_sec) * 1000000 + tv.tv_usec;
}

TEST(TimerTest, RealtimeIsTheWallClockInMicroseconds) {
    int64_t before = WallMicros();
    int64_t value = tos::Timer::get_realtime();
    int64_t after = WallMicros();
    // Reading the wall clock on both sides brackets the value whatever the scheduling delay.
    EXPECT_LE(before, value);
    EXPECT_GE(after, value);
}

TEST(TimerTest, CachedClockFollowsTheWallClock) {
    // instance must return the same object on each call, one timer thread per process.
    EXPECT_EQ(tos::__TimerThread::instance(), tos::__TimerThread::instance());
    int64_t first = tos::Timer::get_time();
    // Close to the wall clock: the cache is refreshed every millisecond or so
    // (a generous bound for a loaded machine).
    EXPECT_LT(std::llabs(tos::Timer::get_realtime() - first), 2000000);
    // And it moves on without anyone asking.
    EXPECT_TRUE(
        testsupport::WaitUntil([&] { return tos::Timer::get_time() > first + 2000; }, 10000));
}

TEST(TimerTest, SleepsLastAtLeastTheirTimeAndNegativeOnesNotAtAll) {
    struct Case {
        int ms;
        long minMs;
    };
    // -5 expects no minimum at all, like 0.
    const Case cases[] = {{50, 50}, {0, 0}, {-5, 0}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.ms);
        auto start = Clock::now();
        tos::Timer::sleep_ms(c.ms);
        long elapsed = static_cast<long>(
            std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count());
        EXPECT_GE(elapsed, c.minMs);
        // The upper bound only catches a sleep that hangs, not an exact duration.
        EXPECT_LT(elapsed, c.minMs + 10000);
    }
}

}  // namespace
