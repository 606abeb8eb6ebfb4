// The worker loops: start, posting order, orderly stop, release of what was
// never handled, and the timed waits of the wait object.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

#include "ClipdrCommon/ClipdrLocks.h"
#include "ClipdrCommon/ClipdrLoop.h"
#include "ClipdrCommon/Platform.h"
#include "SorrelTestUtil.h"

using sorreltest::SorrelLogCapture;
using testsupport::WaitUntil;

namespace {

// A loop that records the codes it handles; a handler can be held on a gate.
class RecordingLoop : public CLIPDR::CClipdrLoop {
public:
    RecordingLoop() : CClipdrLoop("RecordingLoop") {}
    // The destructor stops the loop and joins its thread before mutex_ and handled_ are destroyed,
    // so a handler still running never touches freed members.
    ~RecordingLoop() override {
        Stop();
        WaitThread();
    }
    // Returns a copy taken under the lock, so the test thread can read while the loop thread
    // appends.
    std::vector<uint32_t> Handled() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return handled_;
    }
    // Starts true and is ANDed for each handled message, so a single message handled off the loop
    // thread leaves it false for good.
    bool handledOnOwnThread() const { return onOwnThread_.load(); }
    // While closed, the handler of the next message waits (and says so).
    std::atomic<bool> gateClosed{false};
    // Set by a handler spinning on the closed gate; the stop tests wait for it so that Stop is
    // sure to come while a handler runs.
    std::atomic<bool> waitingAtGate{false};

protected:
    // The handler owns each message. The payload goes to delete_fun whatever release function it
    // was posted with, so a handled message never counts in g_released.
    void HandleMessage(ChannelMsgSt* message) override {
        // IsSelfExecute is expected to be true here on the loop thread; the first test checks that
        // it is false on the test thread.
        onOwnThread_.store(onOwnThread_.load() && IsSelfExecute());
        // The gate is only opened by the test after Stop, so the running message finishes after
        // the stop request.
        while (gateClosed.load()) {
            waitingAtGate.store(true);
            std::this_thread::yield();
        }
        {
            std::lock_guard<std::mutex> lock(mutex_);
            handled_.push_back(message->msg);
        }
        delete_fun(message->data);
        delete message;
    }

private:
    // mutable so that the const Handled can lock it.
    mutable std::mutex mutex_;
    std::vector<uint32_t> handled_;
    std::atomic<bool> onOwnThread_{true};
};

// The release function takes no context, so the count is global; each stop case resets it before
// building its loop.
std::atomic<int> g_released{0};
// Pairs with the new[] in Bytes.
void CountingRelease(void* data) {
    g_released.fetch_add(1);
    delete[] static_cast<uint8_t*>(data);
}

// Each message gets its own heap buffer, and ownership passes with the message.
uint8_t* Bytes() {
    return new uint8_t[4]{1, 2, 3, 4};
}

}  // namespace

// Posting before Start queues the messages (PostMessageToThread returns 0). Once started, the
// codes 7, 3, 9 and 1 come out in posting order, not sorted.
TEST(ClipdrLoop, MessagesPostedBeforeStartAreHandledInOrderOnTheLoopThread) {
    RecordingLoop loop;
    for (uint32_t code : {7u, 3u, 9u, 1u}) {
        ASSERT_EQ(loop.PostMessageToThread(code, 0, Bytes(), delete_fun), 0u);
    }
    // Start returns 1 when the thread is running; the next two tests show 0 for a refused start.
    ASSERT_EQ(loop.Start(), 1u);
    ASSERT_TRUE(WaitUntil([&] { return loop.Handled().size() == 4; }, 10000));
    EXPECT_EQ(loop.Handled(), (std::vector<uint32_t>{7, 3, 9, 1}));
    EXPECT_TRUE(loop.handledOnOwnThread());
    EXPECT_FALSE(loop.IsSelfExecute());
}

// The second Start is refused with 0 and logs at two levels; the first thread keeps running until
// the destructor stops it.
TEST(ClipdrLoop, ASecondStartWhileRunningIsRefused) {
    SorrelLogCapture log;
    RecordingLoop loop;
    ASSERT_EQ(loop.Start(), 1u);
    EXPECT_EQ(loop.Start(), 0u);
    EXPECT_TRUE(log.Has(1, "Start failed, m_bRunning:1"));
    EXPECT_TRUE(log.Has(3, "Call Start failed"));
}

TEST(ClipdrLoop, AThreadThatCannotBeCreatedLeavesTheLoopStopped) {
    SorrelLogCapture log;
    // The hook is saved and restored so that later Start calls, and later tests, create real
    // threads.
    SorrelThreadCreate saved = g_sorrel_thread_create.load();
    g_sorrel_thread_create.store(
        [](pthread_t*, const pthread_attr_t*, void* (*)(void*), void*) { return EAGAIN; });
    RecordingLoop loop;
    EXPECT_EQ(loop.Start(), 0u);
    g_sorrel_thread_create.store(saved);
    EXPECT_TRUE(log.Has(3, "create thread failed:11"));
    // The failed Start left the loop not running, so a retry with the real creator succeeds.
    EXPECT_EQ(loop.Start(), 1u);
}

// How a loop stops: the state it is in when Stop comes, and what must hold
// afterwards.
struct StopCase {
    const char* name;
    // When false, Start is never called, and every posted message stays queued until the loop is
    // destroyed.
    bool started;
    bool handlerBusy;  // a handler is running when Stop comes
    int queuedAtStop;  // messages still queued behind it
};

class ClipdrLoopStop : public ::testing::TestWithParam<StopCase> {};

TEST_P(ClipdrLoopStop, StopsAtAMessageBoundaryAndReleasesWhatWasNotHandled) {
    const StopCase& c = GetParam();
    // Reset per case, because the counter is global across parameters.
    g_released.store(0);
    size_t handledAfterStop = 0;
    {
        RecordingLoop loop;
        // The gate closes before the first message is posted, so that message blocks in the
        // handler as soon as the thread takes it.
        if (c.handlerBusy) {
            loop.gateClosed.store(true);
            loop.PostMessageToThread(1, 0, Bytes(), CountingRelease);
        }
        if (c.started) {
            ASSERT_EQ(loop.Start(), 1u);
        }
        if (c.handlerBusy) {
            // Messages posted after this point are queued strictly behind the blocked handler.
            ASSERT_TRUE(WaitUntil([&] { return loop.waitingAtGate.load(); }, 10000));
        }
        for (int i = 0; i < c.queuedAtStop; ++i) {
            loop.PostMessageToThread(2, 0, Bytes(), CountingRelease);
        }
        // Stop is issued while the handler is still held. Only then is the gate opened, and
        // WaitThread joins the thread.
        loop.Stop();
        loop.gateClosed.store(false);
        loop.WaitThread();
        handledAfterStop = loop.Handled().size();
        // The message being handled ran to its end; nothing after it ran.
        EXPECT_EQ(handledAfterStop, c.handlerBusy ? 1u : 0u);
        // Joining releases nothing: unhandled messages are still held until the loop object goes
        // away.
        EXPECT_EQ(g_released.load(), 0);
    }
    // Worked example: BusyHandlerWithQueue expects 2, for the two queued messages. The busy
    // message was handled, so it was freed through delete_fun and is not counted.
    // NeverStartedWithQueue expects 3. The +1 covers a busy message that never ran, a combination
    // that no instantiated case uses.
    EXPECT_EQ(g_released.load(), c.queuedAtStop + ((c.handlerBusy && !c.started) ? 1 : 0));
}

INSTANTIATE_TEST_SUITE_P(Cases, ClipdrLoopStop,
                         ::testing::Values(StopCase{"IdleLoop", true, false, 0},
                                           StopCase{"NeverStartedWithQueue", false, false, 3},
                                           StopCase{"BusyHandlerWithQueue", true, true, 2},
                                           StopCase{"BusyHandlerAlone", true, true, 0}),
                         [](const ::testing::TestParamInfo<StopCase>& info) {
                             // The case name becomes the test-name suffix.
                             return std::string(info.param.name);
                         });

// Timed waits of the wait object: whether and when it is woken, and what it
// returns.
struct TimedWaitCase {
    const char* name;
    // In nanoseconds, as the elapsed-time check compares it against std::chrono::nanoseconds.
    uint64_t timeoutNs;
    bool wakeBefore;  // a wake-up made while nobody waits
    bool wakeDuring;
    // timeWait's return value: 1 when woken and 0 when the time ran out.
    int expected;
};

class WaitConditionTimedWait : public ::testing::TestWithParam<TimedWaitCase> {};

TEST_P(WaitConditionTimedWait, ReturnsWhetherItWasWoken) {
    const TimedWaitCase& c = GetParam();
    CWaitCondition condition;
    if (c.wakeBefore) {
        // This wake-up happens before any thread waits on the condition.
        condition.WakeAll();
    }
    std::atomic<bool> done{false};
    std::thread waker;
    if (c.wakeDuring) {
        // The waker repeats every 5 ms until the wait returns, so a wake-up sent before the waiter
        // blocks is followed by another one.
        waker = std::thread([&] {
            while (!done.load()) {
                condition.WakeAll();
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            }
        });
    }
    auto start = std::chrono::steady_clock::now();
    int woken = condition.timeWait(c.timeoutNs);
    auto elapsed = std::chrono::steady_clock::now() - start;
    done.store(true);
    if (waker.joinable()) {
        waker.join();
    }
    EXPECT_EQ(woken, c.expected);
    // Only timed-out cases check the duration. In the woken case the 60 s limit turns a missed
    // wake-up into a 0 result, not a false pass.
    if (c.expected == 0) {
        // A lost wake-up does not shorten the wait.
        EXPECT_GE(elapsed, std::chrono::nanoseconds(c.timeoutNs));
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, WaitConditionTimedWait,
    ::testing::Values(TimedWaitCase{"NobodyWakes", 200000000, false, false, 0},
                      TimedWaitCase{"WakeWhileNobodyWaitedIsLost", 200000000, true, false, 0},
                      TimedWaitCase{"OneSecondStep", 1000000000, false, false, 0},
                      TimedWaitCase{"WokenWhileWaiting", 60000000000ull, false, true, 1}),
    [](const ::testing::TestParamInfo<TimedWaitCase>& info) {
        return std::string(info.param.name);
    });

TEST(WaitCondition, TheTimedWaitLogsItsEndAtTraceLevel) {
    SorrelLogCapture log;
    CWaitCondition condition;
    // 1000000 ns is 1 ms. Nobody wakes the condition, so it returns 0 and logs ETIMEDOUT's text at
    // level 5.
    EXPECT_EQ(condition.timeWait(1000000), 0);
    EXPECT_TRUE(log.Has(5, "time wait return :Connection timed out"));
}

TEST(Platform, DeadlinesCarryNanosecondsIntoSeconds) {
    for (uint64_t ns : {0ull, 999999999ull, 1000000000ull, 2500000000ull}) {
        timespec before;
        // The clock is read before GetAbsDeadline, so the deadline must be at least ns past this
        // reading.
        clock_gettime(CLOCK_MONOTONIC, &before);
        timespec deadline = GetAbsDeadline(ns);
        EXPECT_GE(deadline.tv_nsec, 0);
        EXPECT_LT(deadline.tv_nsec, 1000000000);
        int64_t diff =
            (deadline.tv_sec - before.tv_sec) * 1000000000ll + (deadline.tv_nsec - before.tv_nsec);
        EXPECT_GE(diff, static_cast<int64_t>(ns)) << ns;
    }
}

TEST(Platform, TickDifferencesSurviveTheWrap) {
    struct {
        uint32_t earlier, later, elapsed;
    } cases[] = {{100, 140, 40}, {0xFFFFFFF0u, 0x00000008u, 24}, {0xFFFFFFFFu, 0, 1}};
    for (const auto& c : cases) {
        EXPECT_EQ(static_cast<uint32_t>(c.later - c.earlier), c.elapsed);
    }
    uint32_t first = GetTickMs();
    // Two reads taken back to back differ by less than 60000 even if the counter wraps between
    // them.
    EXPECT_LT(static_cast<uint32_t>(GetTickMs() - first), 60000u);
}

TEST(Platform, TheHostsMonotonicSecondsAreTakenFromLibtorvin) {
    // The test program links libtorvin, as corvel loads it before the library.
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    uint64_t seconds = HostSinceStartedUpS();
    // The host value counts monotonic seconds, so it must fall between this reading and one minute
    // later.
    EXPECT_GE(seconds, static_cast<uint64_t>(now.tv_sec));
    EXPECT_LE(seconds, static_cast<uint64_t>(now.tv_sec) + 60);
}

TEST(Platform, TheGlobalLockExcludesOtherThreads) {
    // The lock is taken before the other thread exists, so that thread's GlobalLock has to block
    // until GlobalUnlock below.
    GlobalLock();
    std::atomic<bool> entered{false};
    std::thread other([&] {
        GlobalLock();
        entered.store(true);
        GlobalUnlock();
    });
    // The other thread cannot have entered while this one holds the lock.
    EXPECT_FALSE(entered.load());
    GlobalUnlock();
    // After the unlock and join, the other thread has entered and left.
    other.join();
    EXPECT_TRUE(entered.load());
}
