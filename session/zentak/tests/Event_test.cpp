#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "TestSupport.h"
#include "zentak/os_event.h"

namespace {

using Clock = std::chrono::steady_clock;

long MillisSince(Clock::time_point start) {
    return static_cast<long>(
        std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count());
}

// One event, a number of signals given before the waits, then timed waits
// in order with their results.
TEST(EventTest, SignalsBeforeWaitsAndTimeOuts) {
    struct Case {
        const char* name;
        int signalsBefore;
        std::vector<uint32_t> waits;  // wait_test time-outs, in order
        std::vector<bool> timedOut;   // their results
        long minLastMs;               // the last wait lasts at least this long
    };
    const Case cases[] = {
        {"no signal: the time runs out", 0, {100}, {true}, 100},
        {"signal before the wait is consumed at once", 1, {100, 0}, {false, true}, 0},
        {"two signals count as one", 2, {0, 0}, {false, true}, 0},
        {"zero time-out on a clear event", 0, {0}, {true}, 0},
        // The deadline carries into the seconds whatever the current time.
        {"a deadline more than a second ahead", 0, {1500}, {true}, 1500},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        tos::Event event;
        for (int i = 0; i < c.signalsBefore; ++i) {
            event.signal();
        }
        long lastMs = 0;
        for (size_t i = 0; i < c.waits.size(); ++i) {
            auto start = Clock::now();
            EXPECT_EQ(c.timedOut[i], event.wait_test(c.waits[i])) << "wait " << i;
            lastMs = MillisSince(start);
        }
        EXPECT_GE(lastMs, c.minLastMs);
        EXPECT_LT(lastMs, c.minLastMs + 10000);
    }
}

TEST(EventTest, SignalFromAnotherThreadEndsATimedWaitAndLeavesTheEventClear) {
    tos::Event event;
    std::thread signaller([&] { event.signal(); });
    EXPECT_FALSE(event.wait_test(60000));
    signaller.join();
    EXPECT_TRUE(event.wait_test(0));
}

TEST(EventTest, UntimedWaitsConsumeOneSignalEach) {
    tos::Event event;
    event.signal();
    event.signal();
    event.wait();  // returns at once
    std::atomic<bool> secondReturned{false};
    std::thread waiter([&] {
        event.wait();
        secondReturned = true;
    });
    // The two signals counted as one: the event is clear, so the second
    // wait blocks until a new signal comes.
    EXPECT_TRUE(event.wait_test(0));
    event.signal();
    EXPECT_TRUE(testsupport::WaitUntil([&] { return secondReturned.load(); }, 10000));
    waiter.join();
}

TEST(EventTest, EachSignalWakesExactlyOneOfManyWaiters) {
    constexpr int kWaiters = 3;
    tos::Event event;
    std::atomic<int> woken{0};
    std::vector<std::thread> waiters;
    for (int i = 0; i < kWaiters; ++i) {
        waiters.emplace_back([&] {
            event.wait();
            ++woken;
        });
    }
    for (int round = 1; round <= kWaiters; ++round) {
        event.signal();
        ASSERT_TRUE(testsupport::WaitUntil([&] { return woken.load() >= round; }, 10000));
        // The signal was consumed by the one waiter that woke, so no other
        // waiter can have followed it.
        EXPECT_EQ(round, woken.load());
    }
    for (auto& t : waiters) {
        t.join();
    }
    EXPECT_TRUE(event.wait_test(0));
}

TEST(EventTest, UseAfterCleanupIsRefusedWithAnError) {
    struct Case {
        const char* name;
        std::function<void(tos::Event&)> use;
    };
    const Case cases[] = {
        {"wait", [](tos::Event& e) { e.wait(); }},
        {"wait_test", [](tos::Event& e) { EXPECT_TRUE(e.wait_test(60000)); }},
        {"signal", [](tos::Event& e) { e.signal(); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        tos::Event event;
        event.cleanup();
        testing::internal::CaptureStderr();
        auto start = Clock::now();
        c.use(event);
        std::string err = testing::internal::GetCapturedStderr();
        EXPECT_LT(MillisSince(start), 30000);
        EXPECT_NE(std::string::npos, err.find("event not initialised or destroyed")) << err;
        // init makes it usable again.
        EXPECT_TRUE(event.init());
        event.signal();
        EXPECT_FALSE(event.wait_test(0));
    }
}

}  // namespace
