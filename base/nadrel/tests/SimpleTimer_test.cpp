/*
 * Tests that nadrel::SimpleTimer calls its callback once, after a delay the tests treat as
 * seconds, on a thread of its own named after the timer. They also check that stop, destruction
 * and a new start cancel a pending wait without calling back, and that a name too long for a
 * thread still lets the timer fire. Every test passes OnTimer with a Probe and polls through
 * testsupport::WaitUntil with a bound in milliseconds.
 */
#include "nadrel/SimpleTimer.h"

#include <pthread.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "TestSupport.h"

namespace {

using Clock = std::chrono::steady_clock;

double SecondsSince(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// What a callback saw.
struct Probe {
    std::atomic<int> calls{0};
    std::mutex mutex;
    std::string threadName;
    std::thread::id threadId;
};

void OnTimer(void* argument) {
    auto* probe = static_cast<Probe*>(argument);
    // Zeroed, so that the name reads as empty if the thread's name cannot be read.
    char name[32] = {0};
    pthread_getname_np(pthread_self(), name, sizeof(name));
    {
        // The lock lets the test read the strings written on the timer's thread.
        std::lock_guard<std::mutex> lock(probe->mutex);
        probe->threadName = name;
        probe->threadId = std::this_thread::get_id();
    }
    // Counted only after name and id are stored, so a waiter that sees calls > 0 finds both
    // already set.
    ++probe->calls;
}

TEST(SimpleTimerTest, FiresOnceOnItsOwnNamedThread) {
    Probe probe;
    nadrel::SimpleTimer timer("TestTimer");
    auto start = Clock::now();
    ASSERT_TRUE(timer.start(OnTimer, &probe, 1));
    ASSERT_TRUE(testsupport::WaitUntil([&] { return probe.calls > 0; }, 3000));
    double elapsed = SecondsSince(start);
    // A 1-second delay with room for scheduling: it must not fire early and must fire within 2.5
    // s.
    EXPECT_GT(elapsed, 0.9);
    EXPECT_LT(elapsed, 2.5);
    timer.stop();
    // Still one call after stop: the timer fires once, not repeatedly.
    EXPECT_EQ(1, probe.calls.load());
    std::lock_guard<std::mutex> lock(probe.mutex);
    EXPECT_EQ("TestTimer", probe.threadName);
    EXPECT_NE(std::this_thread::get_id(), probe.threadId);
}

TEST(SimpleTimerTest, NameTooLongForAThreadStillFires) {
    // 27 characters, more than a Linux thread name holds (15 plus the terminator), so the thread
    // cannot carry it whole.
    const std::string name = "ForcedExitTimerOfTheService";
    Probe probe;
    nadrel::SimpleTimer timer(name);
    ASSERT_TRUE(timer.start(OnTimer, &probe, 0));
    ASSERT_TRUE(testsupport::WaitUntil([&] { return probe.calls > 0; }, 20000));
    timer.stop();
    std::lock_guard<std::mutex> lock(probe.mutex);
    EXPECT_NE(name, probe.threadName);
}

TEST(SimpleTimerTest, StopBeforeExpiryReturnsAtOnceAndNeverCallsBack) {
    // 0 ms stops while the timer's thread may still be starting; 300 ms stops it during the wait.
    for (int delayMs : {0, 300}) {
        SCOPED_TRACE("stopped after " + std::to_string(delayMs) + " ms");
        Probe probe;
        nadrel::SimpleTimer timer("TestTimer");
        ASSERT_TRUE(timer.start(OnTimer, &probe, 60));
        std::this_thread::sleep_for(std::chrono::milliseconds(delayMs));
        auto start = Clock::now();
        timer.stop();
        // 30 s is half the 60 s delay, so stop must cut the wait short rather than sit it out.
        EXPECT_LT(SecondsSince(start), 30.0);
        EXPECT_EQ(0, probe.calls.load());
        // A second stop has no task left to wait for.
        timer.stop();
    }
}

TEST(SimpleTimerTest, DestructionCancelsAPendingWait) {
    Probe probe;
    auto timer = std::make_unique<nadrel::SimpleTimer>("TestTimer");
    ASSERT_TRUE(timer->start(OnTimer, &probe, 60));
    auto start = Clock::now();
    // Destroying the timer must cancel the wait just as stop does.
    timer.reset();
    EXPECT_LT(SecondsSince(start), 30.0);
    EXPECT_EQ(0, probe.calls.load());
}

TEST(SimpleTimerTest, StopWithoutStartReturnsAtOnce) {
    nadrel::SimpleTimer timer("TestTimer");
    auto start = Clock::now();
    timer.stop();
    EXPECT_LT(SecondsSince(start), 0.5);
}

TEST(SimpleTimerTest, StartAgainCancelsTheWaitAndCanFireAgain) {
    Probe first;
    Probe second;
    nadrel::SimpleTimer timer("TestTimer");
    ASSERT_TRUE(timer.start(OnTimer, &first, 5));
    auto start = Clock::now();
    // Restarting replaces the pending 5-second wait; the first probe must never be called.
    ASSERT_TRUE(timer.start(OnTimer, &second, 1));
    ASSERT_TRUE(testsupport::WaitUntil([&] { return second.calls > 0; }, 3000));
    // Timed from the second start, so the new 1-second delay counts from the restart.
    EXPECT_GT(SecondsSince(start), 0.9);
    // Started again after it fired.
    ASSERT_TRUE(timer.start(OnTimer, &second, 0));
    ASSERT_TRUE(testsupport::WaitUntil([&] { return second.calls > 1; }, 20000));
    timer.stop();
    EXPECT_EQ(0, first.calls.load());
    EXPECT_EQ(2, second.calls.load());
}

}  // namespace
