/*
 * Tests how calls queued on a tos::thread with queue_user_apc run only on that thread, one per
 * alertable wait, in the order they were appended. The alertable waits covered are sleep_ex_wrap,
 * wait_apc, wait_apc_ex and the descriptor waits. Most tests hold the target on a tos::Event until
 * every call is queued. They then read results, counts and the last error only after join, and
 * compare the names that CallLog::Run recorded with the expected order. Misuse and failure cases
 * capture standard error and check the reported text.
 */
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "TestSupport.h"
#include "ZentakTestUtil.h"
#include "zentak/zentak.h"

namespace {

using zentaktest::CallLog;
using zentaktest::OnThread;
using Clock = std::chrono::steady_clock;
using Names = std::vector<std::string>;

// Whole milliseconds on the steady clock, truncated toward zero.
long MillisSince(Clock::time_point start) {
    return static_cast<long>(
        std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count());
}

// A pipe whose read end the tests wait on.
struct Pipe {
    int fds[2] = {-1, -1};
    Pipe() { EXPECT_EQ(0, pipe2(fds, O_CLOEXEC)); }
    ~Pipe() {
        close(fds[0]);
        close(fds[1]);
    }
    int in() const { return fds[0]; }
    void Fill() const { EXPECT_EQ(1, write(fds[1], "x", 1)); }
    // Moves the read end to a number above what select could take.
    bool MoveAbove(int number) {
        struct rlimit limit;
        // Only tried when the soft descriptor limit lies above the number; otherwise the caller
        // skips the case.
        if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur <= rlim_t(number)) {
            return false;
        }
        // F_DUPFD_CLOEXEC gives the lowest free number at or above the requested one, so the copy
        // lands at 1500 or higher.
        int moved = fcntl(fds[0], F_DUPFD_CLOEXEC, number);
        if (moved < 0) {
            return false;
        }
        // The original read end is closed so only the high copy remains; the write end keeps its
        // number.
        close(fds[0]);
        fds[0] = moved;
        return true;
    }
};

TEST(ApcTest, QueuedCallsRunOnePerAlertableSleepInQueueOrder) {
    CallLog log;
    tos::Event queued;
    std::vector<bool> results;
    long lastMs = 0;
    OnThread target([&] {
        // Holding the thread here keeps it out of any alertable sleep until all three calls are
        // queued, so the size check reads 3.
        queued.wait();
        for (int i = 0; i < 4; ++i) {
            auto start = Clock::now();
            // sleep_ex_wrap returns false as soon as it has run a call and true when the time
            // passes with nothing run. Three queued calls therefore give false, false, false and
            // then a true after a full wait.
            results.push_back(tos::sleep_ex_wrap(100));
            lastMs = MillisSince(start);
        }
    });
    for (const char* name : {"first", "second", "third"}) {
        EXPECT_TRUE(tos::queue_user_apc(target.get(), &CallLog::Run, log.Make(name)));
    }
    EXPECT_EQ(3u, tos::get_user_queue_apc_size(target.get()));
    queued.signal();
    target.thread().join();
    EXPECT_EQ((std::vector<bool>{false, false, false, true}), results);
    // Only the fourth sleep times out, so it alone must last the whole 100 ms.
    EXPECT_GE(lastMs, 100);
    EXPECT_EQ((Names{"first", "second", "third"}), log.Ran());
    for (tos::thread* ranOn : log.Threads()) {
        EXPECT_EQ(target.get(), ranOn);
    }
    EXPECT_EQ(0u, tos::get_user_queue_apc_size(target.get()));
}

TEST(ApcTest, ZeroSleepWithNothingPendingReturnsTrueAtOnce) {
    const std::pair<const char*, bool (*)(int)> sleeps[] = {
        {"sleep_ex_wrap", &tos::sleep_ex_wrap}, {"Timer::sleep_ex", &tos::Timer::sleep_ex}};
    // Timer::sleep_ex forwards to sleep_ex_wrap, so both entry points must agree: with zero left,
    // poll gets a zero time-out and returns 0, which means true.
    for (const auto& sleep : sleeps) {
        SCOPED_TRACE(sleep.first);
        std::atomic<bool> result{false};
        OnThread target([&] { result = sleep.second(0); });
        target.thread().join();
        EXPECT_TRUE(result.load());
    }
}

TEST(ApcTest, CallsFromSeveralThreadsRunInTheOrderTheyWereQueued) {
    constexpr int kProducers = 4;
    constexpr int kCallsEach = 50;
    constexpr size_t kTotal = kProducers * kCallsEach;
    CallLog log;
    std::atomic<bool> stop{false};
    OnThread target([&] {
        // Keeps sleeping until the producers are done and all 200 calls have run; each 20 ms sleep
        // ends early whenever a call runs.
        while (!stop || log.Count() < kTotal) {
            tos::sleep_ex_wrap(20);
        }
    });
    // The queue order is the order in which queue_user_apc appended; taking
    // the test's lock around each call records that order.
    std::mutex orderMutex;
    Names queuedOrder;
    std::vector<std::thread> producers;
    for (int p = 0; p < kProducers; ++p) {
        producers.emplace_back([&, p] {
            for (int i = 0; i < kCallsEach; ++i) {
                std::string name = std::to_string(p) + ":" + std::to_string(i);
                CallLog::Call* call = log.Make(name);
                std::lock_guard<std::mutex> lock(orderMutex);
                EXPECT_TRUE(tos::queue_user_apc(target.get(), &CallLog::Run, call));
                queuedOrder.push_back(name);
            }
        });
    }
    for (auto& t : producers) {
        t.join();
    }
    stop = true;
    ASSERT_TRUE(testsupport::WaitUntil([&] { return log.Count() == kTotal; }, 60000));
    target.thread().join();
    // Equal lists for all 200 names show that one thread's queue stays first-in-first-out while
    // four threads append to it at once.
    EXPECT_EQ(queuedOrder, log.Ran());
}

TEST(ApcTest, ACallQueuedFromARunningCallRunsInALaterWait) {
    CallLog log;
    std::vector<bool> results;
    OnThread target([&] {
        for (int i = 0; i < 3; ++i) {
            // The factor (i < 2) makes the first two sleeps up to a minute long and the third
            // zero: the first runs outer, the second runs inner, and the third finds nothing and
            // returns true.
            results.push_back(tos::sleep_ex_wrap(60000 * (i < 2)));
        }
    });
    CallLog::Call* inner = log.Make("inner");
    CallLog::Call* outer = log.Make("outer", [&] {
        // Queuing to the current thread rings its own doorbell, but each doorbell read runs only
        // one entry, so inner has to wait for the next sleep.
        EXPECT_TRUE(tos::get_current_thread()->queue_apc(&CallLog::Run, inner));
        // Still queued when the outer call ends: nothing ran recursively.
        EXPECT_EQ(1u, tos::get_current_thread()->get_queue_size());
    });
    EXPECT_TRUE(tos::queue_user_apc(target.get(), &CallLog::Run, outer));
    target.thread().join();
    EXPECT_EQ((Names{"outer", "inner"}), log.Ran());
    EXPECT_EQ((std::vector<bool>{false, false, true}), results);
}

TEST(ApcTest, BlockingAndPollingWaitsRunOneCall) {
    struct Case {
        const char* name;
        int queuedBefore;  // calls queued before the thread waits
        std::function<bool()> wait;
        bool expected;
        size_t ran;
    };
    const Case cases[] = {
        {"wait_apc blocks for a call queued later", 0, [] { return tos::wait_apc(); }, true, 1},
        {"wait_apc_ex runs a pending call", 2, [] { return tos::wait_apc_ex(); }, true, 1},
        {"wait_apc_ex with nothing pending", 0, [] { return tos::wait_apc_ex(); }, true, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CallLog log;
        tos::Event go;
        // Starts at the opposite of the expected value, so a wait that never stored its result
        // fails the check.
        std::atomic<bool> result{!c.expected};
        // 99 is a count no case can reach, so a wait that never recorded its count is caught.
        std::atomic<size_t> ranByWait{99};
        std::atomic<bool> done{false};
        OnThread target([&] {
            go.wait();
            result = c.wait();
            ranByWait = log.Count();
            done = true;
            // Drains the queue: sleep_ex_wrap(0) returns false while it runs a call, so the loop
            // ends on the first sleep that runs nothing.
            while (tos::sleep_ex_wrap(0) == false) {
            }
        });
        for (int i = 0; i < c.queuedBefore; ++i) {
            tos::queue_user_apc(target.get(), &CallLog::Run, log.Make("before"));
        }
        go.signal();
        // Only the blocking case queues its call after go, so that call can run only when wait_apc
        // wakes for it.
        if (c.queuedBefore == 0 && c.ran == 1) {
            tos::queue_user_apc(target.get(), &CallLog::Run, log.Make("later"));
        }
        ASSERT_TRUE(testsupport::WaitUntil([&] { return done.load(); }, 30000));
        EXPECT_EQ(c.expected, result.load());
        target.thread().join();
        // With two calls pending, wait_apc_ex reads a single doorbell record and runs one call;
        // the drain loop runs the other.
        EXPECT_EQ(c.ran, ranByWait.load());
    }
}

// Calls still queued when their thread ends are dropped; a thread that
// drains its queue before ending runs them all.
TEST(ApcTest, AThreadStoppedWithCallsQueued) {
    struct Case {
        const char* name;
        bool drains;
        size_t ran;
    };
    const Case cases[] = {{"drains its queue", true, 3}, {"ends without waiting", false, 0}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CallLog log;
        tos::Event stop;
        // Allocated so the thread object outlives its join, which lets the test query and queue to
        // a thread that has ended before deleting it.
        auto* target = new OnThread([&] {
            stop.wait();
            // With drains false the thread ends without any alertable wait, so all three calls
            // stay queued.
            while (c.drains && !tos::sleep_ex_wrap(0)) {
            }
        });
        for (int i = 0; i < 3; ++i) {
            EXPECT_TRUE(tos::queue_user_apc(target->get(), &CallLog::Run, log.Make("call")));
        }
        stop.signal();
        target->thread().join();
        EXPECT_EQ(c.ran, log.Count());
        EXPECT_EQ(3 - c.ran, tos::get_user_queue_apc_size(target->get()));
        // A thread that has ended takes no more calls.
        testing::internal::CaptureStderr();
        // post_apc refuses a finished thread, and queue_apc then releases the new entry and
        // reports the refusal instead of queuing it.
        EXPECT_FALSE(tos::queue_user_apc(target->get(), &CallLog::Run, log.Make("late")));
        EXPECT_NE(std::string::npos, testing::internal::GetCapturedStderr().find(
                                         "apc to a thread that is not running"));
        EXPECT_EQ(3 - c.ran, tos::get_user_queue_apc_size(target->get()));
        delete target;  // frees what is still queued without running it
        // The count is unchanged, so deleting the thread released the leftover entries without
        // calling them.
        EXPECT_EQ(c.ran, log.Count());
    }
}

TEST(ApcTest, QueuedCallsAreCountedUntilTheyRun) {
    CallLog log;
    tos::Event go;
    OnThread target([&] {
        go.wait();
        while (!tos::sleep_ex_wrap(0)) {
        }
    });
    for (unsigned int i = 1; i <= 3; ++i) {
        tos::queue_user_apc(target.get(), &CallLog::Run, log.Make("call"));
        // The target is still held on go and cannot take a call, so both counters grow by exactly
        // one per queued call.
        EXPECT_EQ(i, tos::get_user_queue_apc_size(target.get()));
        EXPECT_EQ(i, target.thread().get_queue_size());
    }
    go.signal();
    target.thread().join();
    EXPECT_EQ(0u, tos::get_user_queue_apc_size(target.get()));
    EXPECT_EQ(3u, log.Count());
}

TEST(ApcTest, WaitOnDescriptorsWakesForACallAndForADescriptor) {
    struct Case {
        const char* name;
        std::vector<int> filled;  // which of the three pipes hold data before the wait
        bool callBefore;          // a call queued before the wait
        int fillLater;            // pipe filled after the wait began (-1: none)
        bool callLater;           // a call queued after the wait began
        bool highDescriptor;      // the third pipe's read end above 1023
        int expected;
        std::vector<int> ready;  // indexes of the pipes listed
        size_t ran;
    };
    const Case cases[] = {
        {"two descriptors and a call", {0, 1}, true, -1, false, false, tos::IO_SUCCEED, {0, 1}, 1},
        {"only a call", {}, true, -1, false, false, tos::IO_OCCUR_APC, {}, 1},
        {"one descriptor", {2}, false, -1, false, false, tos::IO_SUCCEED, {2}, 0},
        {"a descriptor above 1023", {2}, false, -1, false, true, tos::IO_SUCCEED, {2}, 0},
        {"a call while blocked", {}, false, -1, true, false, tos::IO_OCCUR_APC, {}, 1},
        {"a descriptor while blocked", {}, false, 1, false, true, tos::IO_SUCCEED, {1}, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Pipe pipes[3];
        // A read end at 1500 or higher lies beyond the FD_SETSIZE limit of select; the poll-based
        // wait must still see it.
        if (c.highDescriptor && !pipes[2].MoveAbove(1500)) {
            GTEST_SKIP() << "no descriptors above 1500 may be opened here";
        }
        int fds[3] = {pipes[0].in(), pipes[1].in(), pipes[2].in()};
        // Filled with 7 so any slot the wait did not write stands out; four slots hold up to three
        // descriptors plus the -1 terminator.
        int ready[4] = {7, 7, 7, 7};
        std::atomic<int> result{-2};
        CallLog log;
        tos::Event go;
        OnThread target([&] {
            go.wait();
            // A readable descriptor outranks a call: in "two descriptors and a call" the call runs
            // and sets IO_OCCUR_APC, then the ready pipes replace the result with IO_SUCCEED.
            result = tos::wait_apc_and_fds(fds, ready, 3);
            // Runs any call the wait itself did not take before the thread ends.
            while (!tos::sleep_ex_wrap(0)) {
            }
        });
        for (int i : c.filled) {
            pipes[i].Fill();
        }
        if (c.callBefore) {
            tos::queue_user_apc(target.get(), &CallLog::Run, log.Make("call"));
        }
        go.signal();
        // Filled after go, so the wait may already be blocked in poll when the data arrives.
        if (c.fillLater >= 0) {
            pipes[c.fillLater].Fill();
        }
        if (c.callLater) {
            tos::queue_user_apc(target.get(), &CallLog::Run, log.Make("call"));
        }
        target.thread().join();
        EXPECT_EQ(c.expected, result.load());
        std::vector<int> listed;
        for (int i = 0; i < 4 && ready[i] != -1; ++i) {
            listed.push_back(ready[i]);
        }
        std::vector<int> expectedListed;
        for (int i : c.ready) {
            expectedListed.push_back(fds[i]);
        }
        EXPECT_EQ(expectedListed, listed);
        // The -1 terminator must follow the last listed descriptor directly.
        EXPECT_EQ(-1, ready[listed.size()]);
        EXPECT_EQ(c.ran, log.Count());
    }
}

TEST(ApcTest, WaitOnOneDescriptorSetsTheLastError) {
    struct Case {
        const char* name;
        bool fill;
        bool call;
        int expected;
        const char* text;
    };
    const Case cases[] = {
        {"descriptor and call", true, true, tos::IO_SUCCEED, "IO Succeed!"},
        {"call only", false, true, tos::IO_OCCUR_APC, "IO occur APC"},
        {"descriptor only", true, false, tos::IO_SUCCEED, "IO Succeed!"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Pipe pipe;
        CallLog log;
        tos::Event go;
        std::atomic<int> result{-2};
        std::atomic<int> lastError{-2};
        std::string text;
        OnThread target([&] {
            go.wait();
            // Set beforehand so a wait that left the last error unchanged would show IO_FAILED and
            // fail the check.
            tos::set_last_error(tos::IO_FAILED);
            result = tos::wait_apc_and_one_fd(pipe.in());
            lastError = tos::get_last_error();
            text = tos::get_last_err_str();
        });
        if (c.fill) {
            pipe.Fill();
        }
        if (c.call) {
            tos::queue_user_apc(target.get(), &CallLog::Run, log.Make("call"));
        }
        go.signal();
        target.thread().join();
        EXPECT_EQ(c.expected, result.load());
        // The wait stores its own result as the last error: in "descriptor and call" that is
        // IO_SUCCEED, even though the call still ran.
        EXPECT_EQ(c.expected, lastError.load());
        EXPECT_EQ(c.text, text);
        EXPECT_EQ(c.call ? 1u : 0u, log.Count());
    }
}

TEST(ApcTest, AFailedWaitReportsSelectFailed) {
    int closed = 1999;
    // Checks that descriptor 1999 is not open, so poll marks it POLLNVAL and the wait fails with
    // EBADF.
    ASSERT_EQ(-1, fcntl(closed, F_GETFD));
    struct Case {
        const char* name;
        std::function<bool()> wait;  // true when it reported the failure
    };
    const Case cases[] = {
        {"one descriptor",
         [&] { return tos::wait_apc_and_one_fd(closed) == tos::IO_SELECT_FAILED; }},
        {"descriptors",
         [&] {
             int ready[2];
             // On failure the wait also writes -1 into ready[0], so the caller sees an empty list.
             return tos::wait_apc_and_fds(&closed, ready, 1) == tos::IO_SELECT_FAILED &&
                    ready[0] == -1;
         }},
        {"negative sleep", [] { return tos::sleep_ex_wrap(-1) == false; }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::atomic<bool> reported{false};
        std::string text;
        // Captured before the thread starts, so its report on standard error is included.
        testing::internal::CaptureStderr();
        OnThread target([&] {
            reported = c.wait();
            text = tos::get_last_err_str();
        });
        target.thread().join();
        std::string err = testing::internal::GetCapturedStderr();
        EXPECT_TRUE(reported.load());
        EXPECT_EQ("IO select failed", text);
        EXPECT_NE(std::string::npos, err.find("[E]select occur error")) << err;
    }
}

// Misuse is refused with an error on standard error, never by ending the
// process.
TEST(ApcTest, MisuseIsRefusedWithAnError) {
    struct Case {
        const char* name;
        std::function<bool()> refused;  // runs the misuse on this (not a tos::) thread
        const char* error;
    };
    // Descriptor 0 is never polled: each case that passes it fails the thread check or the count
    // check first.
    int fds[1] = {0};
    int ready[2];
    const Case cases[] = {
        {"sleep outside a tos::thread", [] { return tos::sleep_ex_wrap(10) == false; },
         "gettid() == thread::_tls_this_thread->get_tid()"},
        {"wait_apc outside a tos::thread", [] { return tos::wait_apc() == false; },
         "gettid() == thread::_tls_this_thread->get_tid()"},
        {"wait_apc_ex outside a tos::thread", [] { return tos::wait_apc_ex() == false; },
         "gettid() == thread::_tls_this_thread->get_tid()"},
        {"descriptor wait outside a tos::thread",
         [&] { return tos::wait_apc_and_fds(fds, ready, 1) == tos::IO_FAILED; },
         "gettid() == thread::_tls_this_thread->get_tid()"},
        {"invalid descriptor", [] { return tos::wait_apc_and_one_fd(-1) == tos::IO_FAILED; },
         "handles != INVALID_HANDLE_VALUE"},
        {"no descriptors",
         [&] { return tos::wait_apc_and_fds(nullptr, ready, 1) == tos::IO_FAILED; },
         "handles&& len > 0"},
        {"zero descriptors", [&] { return tos::wait_apc_and_fds(fds, ready, 0) == tos::IO_FAILED; },
         "handles&& len > 0"},
        {"null function",
         [] {
             OnThread t([] {});
             // The null function is refused by the argument check before post_apc, whether or not
             // t is still running.
             return !tos::queue_user_apc(t.get(), nullptr, nullptr);
         },
         "fn != NULL"},
        {"null thread", [] { return !tos::queue_user_apc(nullptr, &CallLog::Run, nullptr); },
         "thread != NULL"},
        {"taking another thread's call",
         [] {
             CallLog log;
             tos::Event go;
             OnThread t([&] {
                 go.wait();
                 while (!tos::sleep_ex_wrap(0)) {
                 }
             });
             tos::queue_user_apc(t.get(), &CallLog::Run, log.Make("kept"));
             // The main thread is not t, so dequeue_apc refuses; the call stays queued and later
             // runs on t itself.
             bool refused = t.thread().dequeue_apc() == nullptr;
             go.signal();
             t.thread().join();
             return refused && log.Ran() == Names{"kept"};
         },
         "thread::_tls_this_thread == this"},
        {"last error out of range",
         [] {
             tos::set_last_error(tos::IO_OCCUR_APC);
             // IO_MAX is one past the last valid code, so this set is refused and IO_OCCUR_APC is
             // kept.
             tos::set_last_error(tos::IO_MAX);
             return tos::get_last_error() == tos::IO_OCCUR_APC;
         },
         "err >= 0 && err < IO_MAX"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        testing::internal::CaptureStderr();
        // Runs on the test's own thread, which is not a tos::thread, so every wait fails the
        // thread check.
        bool refused = c.refused();
        std::string err = testing::internal::GetCapturedStderr();
        EXPECT_TRUE(refused);
        EXPECT_NE(std::string::npos, err.find(c.error)) << err;
    }
}

TEST(ApcTest, LastErrorTextsAndThreadLocality) {
    const char* texts[] = {"IO Succeed!",           "IO occur APC",     "io bind port failed",
                           "io listen port failed", "IO select failed", "IO failed"};
    // texts is indexed by error code, so the codes must run from 0 in this order.
    for (int e = 0; e < tos::IO_MAX; ++e) {
        tos::set_last_error(e);
        EXPECT_EQ(e, tos::get_last_error());
        EXPECT_STREQ(texts[e], tos::get_last_err_str());
    }
    std::atomic<int> other{-1};
    // A new thread reads IO_SUCCEED although this thread set other codes, so the last error is
    // kept per thread.
    std::thread fresh([&] { other = tos::get_last_error(); });
    fresh.join();
    EXPECT_EQ(tos::IO_SUCCEED, other.load());
}

bool DoorbellPending() {
    sigset_t pending;
    // Covers doorbells pending for the calling thread as well as those pending for the whole
    // process.
    sigpending(&pending);
    return sigismember(&pending, tos::apc_signal()) == 1;
}

// A doorbell sent to the whole process (from outside) neither ends it nor
// stops calls from running.
TEST(ApcTest, AStrayProcessDirectedDoorbellIsHarmless) {
    CallLog log;
    std::atomic<bool> sent{false};
    OnThread target([&] {
        // Until the call ran and no doorbell is left for later tests.
        while (!sent || log.Count() == 0 || DoorbellPending()) {
            tos::sleep_ex_wrap(20);
        }
    });
    // The manager exists once a call has been queued.
    ASSERT_TRUE(tos::queue_user_apc(target.get(), &CallLog::Run, log.Make("before")));
    // A process-directed signal goes to any thread that does not block it, where the quiet handler
    // takes it; otherwise it stays pending until a signalfd reader takes it. Either way "before"
    // must run exactly once and the process must survive.
    EXPECT_EQ(0, kill(getpid(), tos::apc_signal()));
    sent = true;
    target.thread().join();
    EXPECT_EQ((Names{"before"}), log.Ran());
}

}  // namespace
