// How a session ends on its own: the idle check's log-off after a stretch
// of idleness that any activity starts again, its stop, the one-shot timer
// and the exit watchdog that ends a hanging shutdown.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include "TestSupport.h"
#include "WLogCapture.h"
#include "xf_idle.h"

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// A stand-in session whose idle answer follows a script of busy stretches.
struct IdleScript {
    // Guards every field below, because the hooks run on the idle-check thread while the test
    // reads through Events and Calls on its own thread.
    std::mutex mutex;
    // Counts isIdle queries; it is incremented before the busy test, so the first query sees 1.
    int calls = 0;
    int busyUntilCall = 0;     // busy for the first calls
    // The default of -1 never matches, since calls is at least 1 when it is compared.
    int busyAgainAtCall = -1;  // and once more at this call
    bool neverIdle = false;
    // Set at construction, so a script that is never busy keeps a time from before the check
    // starts.
    Clock::time_point lastBusy = Clock::now();
    std::vector<std::string> events;
    // Written only by the log-off hook, and read by the test under the mutex.
    Clock::time_point logOffAt;

    // Each hook captures this, so every test stops and joins the check before its script leaves
    // scope.
    xf_idle_hooks Hooks() {
        xf_idle_hooks hooks;
        hooks.isIdle = [this] {
            std::lock_guard<std::mutex> lock(mutex);
            calls++;
            // With busyUntilCall 5, calls 1 to 5 answer busy and 6 onward idle; with
            // busyAgainAtCall 8 and busyUntilCall 0, only call 8 is busy.
            const bool busy = neverIdle || calls <= busyUntilCall || calls == busyAgainAtCall;
            if (busy) {
                lastBusy = Clock::now();
            }
            return !busy;
        };
        hooks.logOff = [this] {
            std::lock_guard<std::mutex> lock(mutex);
            logOffAt = Clock::now();
            events.push_back("logoff");
        };
        hooks.terminate = [this] {
            std::lock_guard<std::mutex> lock(mutex);
            events.push_back("terminate");
        };
        return hooks;
    }
    std::vector<std::string> Events() {
        std::lock_guard<std::mutex> lock(mutex);
        return events;
    }
    int Calls() {
        std::lock_guard<std::mutex> lock(mutex);
        return calls;
    }
};

// Stops and joins the idle check, within a generous limit.
bool StopIdleCheck() {
    // Runs on a separate thread so that a stop or join that hangs shows up as a false result
    // instead of blocking the test.
    auto done = std::async(std::launch::async, [] {
        stop_idel_check_thread();
        join_idel_check_thread();
    });
    // True only if both the stop and the join returned within 30 seconds.
    return done.wait_for(std::chrono::seconds(30)) == std::future_status::ready;
}

TEST(IdleCheck, AnIdleStretchLogsOffOnceAndActivityStartsItAgain) {
    // Passed as the middle value of the timing, and used as the least gap the test allows before a
    // log-off.
    const milliseconds idleTime(150);
    struct Case {
        const char* what;
        int busyUntilCall;
        int busyAgainAtCall;
    } const cases[] = {
        {"idle from the start", 0, -1},
        {"busy at first", 5, -1},
        {"busy once in the middle", 0, 8},
    };
    // Each case builds a fresh script and starts the check again, which the previous iteration's
    // stop and join allow.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        IdleScript script;
        script.busyUntilCall = c.busyUntilCall;
        script.busyAgainAtCall = c.busyAgainAtCall;
        const Clock::time_point start = Clock::now();
        ASSERT_TRUE(xf_idle_check_start_with(script.Hooks(),
                                             {milliseconds(10), idleTime, milliseconds(10)}));
        // The log-off alone is not enough, because the test waits for both hook calls.
        ASSERT_TRUE(testsupport::WaitUntil([&] { return script.Events().size() == 2; }, 30000));
        EXPECT_EQ(script.Events(), (std::vector<std::string>{"logoff", "terminate"}));
        {
            // Held while reading, because the idle thread writes logOffAt and lastBusy under the
            // same mutex.
            std::lock_guard<std::mutex> lock(script.mutex);
            // Never before a whole idle stretch since the last activity.
            EXPECT_GE(script.logOffAt - start, idleTime);
            // Only checked when the script has busy calls, because lastBusy otherwise holds the
            // construction time, which the check above already covers.
            if (c.busyUntilCall > 0 || c.busyAgainAtCall > 0) {
                EXPECT_GE(script.logOffAt - script.lastBusy, idleTime);
            }
        }
        // It acts once: the idle answers stop with the log-off.
        const int calls = script.Calls();
        ASSERT_TRUE(StopIdleCheck());
        // A count that is unchanged after the stop shows that no idle query followed the log-off.
        EXPECT_EQ(script.Calls(), calls);
        EXPECT_EQ(script.Events().size(), 2u);
    }
}

TEST(IdleCheck, AStopEndsItWithoutLogOff) {
    struct Case {
        const char* what;
        bool neverIdle;
        xf_idle_timing timing;
        size_t eventsBeforeStop;
    } const cases[] = {
        {"a busy session", true, {milliseconds(5), milliseconds(50), milliseconds(10)}, 0},
        {"during a long wait",
         false,
         {std::chrono::minutes(10), milliseconds(0), milliseconds(0)},
         0},
        {"between log-off and terminate",
         false,
         {milliseconds(5), milliseconds(20), std::chrono::minutes(10)},
         1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Collects log output so that the stop message can be checked after the join.
        lomacytest::WLogCapture log;
        IdleScript script;
        script.neverIdle = c.neverIdle;
        ASSERT_TRUE(xf_idle_check_start_with(script.Hooks(), c.timing));
        // More than 20 busy answers show that the check kept polling a session that was never idle
        // without logging it off.
        if (c.neverIdle) {
            ASSERT_TRUE(testsupport::WaitUntil([&] { return script.Calls() > 20; }, 30000));
        }
        // For the first two cases this holds at once; the third case waits for the log-off and
        // must be stopped before its ten-minute third value lets terminate run.
        ASSERT_TRUE(testsupport::WaitUntil(
            [&] { return script.Events().size() == c.eventsBeforeStop; }, 30000));
        ASSERT_TRUE(StopIdleCheck());
        EXPECT_EQ(script.Events().size(), c.eventsBeforeStop);
        // The same log line is expected in all three cases, whichever wait the stop cuts short.
        EXPECT_TRUE(log.Contains("[xf_idle_check_thread] recved s_IdleCheckStopEvent!"))
            << log.All();
    }
}

TEST(IdleCheck, AStopBeforeTheStartKeepsItFromStarting) {
    IdleScript script;
    // A stop issued before any start.
    stop_idel_check_thread();
    // The start is refused, even with an empty timing.
    EXPECT_FALSE(xf_idle_check_start_with(script.Hooks(), {}));
    // A join is still called after a refused start.
    join_idel_check_thread();
    // The refused start never queried the session.
    EXPECT_EQ(script.Calls(), 0);
    // A later session starts it again.
    ASSERT_TRUE(xf_idle_check_start_with(
        script.Hooks(), {milliseconds(5), std::chrono::hours(1), milliseconds(5)}));
    // With an idle time of one hour no log-off can happen here, so only idle queries are awaited.
    EXPECT_TRUE(testsupport::WaitUntil([&] { return script.Calls() > 0; }, 30000));
    ASSERT_TRUE(StopIdleCheck());
    // After the stop, a start with a null argument returns false.
    EXPECT_TRUE(start_idel_check_thread(nullptr) == false);
}

TEST(SimpleTimer, TheCallbackRunsOnlyWithoutAStop) {
    struct Case {
        const char* what;
        milliseconds timeout;
        bool stopAtOnce;
        bool stoppedResult;
    } const cases[] = {
        {"stopped before its task waits", std::chrono::hours(1), true, true},
        {"stopped before a short deadline", milliseconds(0), true, true},
        {"deadline passed", milliseconds(10), false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::atomic<int> runs{0};
        SimpleTimeCtrl timer;
        if (c.stopAtOnce) {
            // A stop before the start: the callback must not run, however short the deadline is.
            timer.stop();
        }
        timer.start(
            [&] {
                runs++;
                return true;
            },
            c.timeout);
        if (!c.stopAtOnce) {
            // Only the deadline case waits, because in the other cases the callback is expected
            // never to run.
            ASSERT_TRUE(testsupport::WaitUntil([&] { return runs.load() == 1; }, 30000));
        }
        // A stop after the callback has run does not change the result of join.
        timer.stop();
        // join returns true when a stop ended the timer, and false when the deadline ran the
        // callback.
        EXPECT_EQ(timer.join(), c.stoppedResult);
        EXPECT_EQ(runs.load(), c.stoppedResult ? 0 : 1);
    }
}

TEST(SimpleTimer, ASecondStartKeepsTheFirstDeadline) {
    std::atomic<int> first{0};
    std::atomic<int> second{0};
    SimpleTimeCtrl timer;
    timer.start(
        [&] {
            first++;
            return true;
        },
        milliseconds(20));
    // This second start, with a deadline of an hour, replaces neither the first callback nor its
    // 20 ms deadline.
    timer.start(
        [&] {
            second++;
            return true;
        },
        std::chrono::hours(1));
    ASSERT_TRUE(testsupport::WaitUntil([&] { return first.load() == 1; }, 30000));
    // This returns without any stop, because the first deadline has already run; false means the
    // timer was not stopped.
    EXPECT_FALSE(timer.join());
    EXPECT_EQ(second.load(), 0);
}

TEST(ExitWatchdog, ArmedByTheTerminateHandlerAndDisarmedByTheShutdown) {
    lomacytest::WLogCapture log;
    // Before anything has created the exit control, exit fails and logs this line.
    EXPECT_FALSE(session_exit_ctrl_exit());
    EXPECT_TRUE(log.Contains("s_sessionExitCtrl hasn't been created yet!"));
    // Without a context the handler still arms the watchdog.
    EXPECT_EQ(xf_session_term_handler(nullptr), 0);
    // A second call also returns 0, so arming twice is accepted.
    EXPECT_EQ(xf_session_term_handler(nullptr), 0);
    // Exit succeeds and joins the watchdog before its deadline, so neither failure line is logged.
    EXPECT_TRUE(session_exit_ctrl_exit());
    EXPECT_FALSE(log.Contains("s_sessionExitCtrl join failed!"));
    EXPECT_FALSE(log.Contains("The exit process is stuck"));
}

TEST(ExitWatchdogDeathTest, AHangingShutdownEndsAsAnOrdinaryExit) {
    ::testing::FLAGS_gtest_death_test_style = "threadsafe";
    // The child routes the root logger to the console so that the message reaches stderr, where
    // EXPECT_EXIT matches it; the watchdog armed for 20 ms must end the child with code 0.
    EXPECT_EXIT(
        {
            WLog_SetLogAppenderType(WLog_GetRoot(), WLOG_APPENDER_CONSOLE);
            WLog_OpenAppender(WLog_GetRoot());
            session_exit_ctrl_start(milliseconds(20));
            // A shutdown that never ends.
            for (;;) {
                // This loop never ends, so only the watchdog can end the process.
                std::this_thread::sleep_for(std::chrono::seconds(1));
            }
        },
        ::testing::ExitedWithCode(0), "The exit process is stuck, force to exit");
}

}  // namespace
