#include "nadrel/ProcessExitMonitor.h"

#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <thread>

#include <gtest/gtest.h>

#include "TestSupport.h"
#include "nadrel/PipeCommunication.h"
#include "Torvin/ProcessSignal.h"

namespace {

using Clock = std::chrono::steady_clock;

double SecondsSince(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// A child that sleeps until it is signalled; reaped by the object.
class SleepingChild {
public:
    SleepingChild() {
        pid_ = fork();
        if (pid_ == 0) {
            prctl(PR_SET_PDEATHSIG, SIGKILL);
            for (;;) {
                pause();
            }
        }
    }
    ~SleepingChild() {
        if (pid_ > 0 && !reaped_) {
            torvin::SignalChild(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
    }
    pid_t pid() const { return pid_; }
    bool Alive() const { return waitpid(pid_, nullptr, WNOHANG) == 0; }
    // Ends the child with signal and returns the signal that ended it.
    int EndWith(int signal) {
        torvin::SignalChild(pid_, signal);
        return Reap();
    }
    // Waits for the child's end and returns the signal that ended it (0: none).
    int Reap() {
        int status = 0;
        if (waitpid(pid_, &status, 0) != pid_) {
            return -1;
        }
        reaped_ = true;
        return WIFSIGNALED(status) ? WTERMSIG(status) : 0;
    }

private:
    pid_t pid_ = -1;
    bool reaped_ = false;
};

TEST(ProcessExitMonitorTest, NotifyWithoutAWaitReturnsOne) {
    EXPECT_EQ(1, nadrel::NotifyProcessExit(getpid()));
    EXPECT_EQ(1, nadrel::NotifyProcessExit(12345));
}

TEST(ProcessExitMonitorTest, NotifiedWaitEndsEarlyAndKillsNothing) {
    SleepingChild child;
    ASSERT_GT(child.pid(), 0);
    std::atomic<int> notified{-1};
    std::thread notifier([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        // Told again until the wait has begun: before, nobody listens (1).
        testsupport::WaitUntil(
            [&] { return (notified = nadrel::NotifyProcessExit(child.pid())) == 0; }, 20000);
    });
    auto start = Clock::now();
    nadrel::WaitpidTimeout(child.pid(), 60);
    double elapsed = SecondsSince(start);
    notifier.join();
    EXPECT_EQ(0, notified.load());
    EXPECT_GT(elapsed, 0.4);
    EXPECT_LT(elapsed, 30.0);
    EXPECT_TRUE(child.Alive());
    EXPECT_EQ(SIGTERM, child.EndWith(SIGTERM));
    // The wait is over: nobody listens any more.
    EXPECT_EQ(1, nadrel::NotifyProcessExit(child.pid()));
}

TEST(ProcessExitMonitorTest, WaitThatRunsOutKillsTheChild) {
    SleepingChild child;
    ASSERT_GT(child.pid(), 0);
    std::atomic<int> notified{-1};
    std::thread notifier([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        // Another child's exit does not end this wait (told until it has begun).
        testsupport::WaitUntil(
            [&] { return (notified = nadrel::NotifyProcessExit(child.pid() + 100000)) == 0; },
            20000);
    });
    auto start = Clock::now();
    nadrel::WaitpidTimeout(child.pid(), 1);
    double elapsed = SecondsSince(start);
    notifier.join();
    EXPECT_EQ(0, notified.load());
    EXPECT_GT(elapsed, 0.9);
    EXPECT_LT(elapsed, 30.0);
    EXPECT_EQ(SIGKILL, child.Reap());
}

TEST(ProcessExitMonitorTest, NotificationBeforeTheWaitEndsItAtOnce) {
    SleepingChild child;
    ASSERT_GT(child.pid(), 0);
    nadrel::ProcessExitMonitor monitor(child.pid(), 60);
    monitor.NotifyExit(child.pid() + 100000);
    monitor.NotifyExit(child.pid());
    auto start = Clock::now();
    monitor.WaitFor();
    EXPECT_LT(SecondsSince(start), 30.0);
    EXPECT_TRUE(child.Alive());
}

TEST(ProcessExitMonitorTest, RunOutWaitOnPidZeroSignalsNoGroup) {
    // kill(0, SIGKILL) would end the whole process group: try it in a child that
    // leads a group of its own.
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        setpgid(0, 0);
        nadrel::ProcessExitMonitor monitor(0, 0);
        monitor.WaitFor();
        _exit(0);
    }
    int status = 0;
    ASSERT_EQ(pid, waitpid(pid, &status, 0));
    EXPECT_TRUE(WIFEXITED(status)) << "ended by signal " << WTERMSIG(status);
}

TEST(ProcessExitMonitorTest, TheProcessOwnEndEndsTheWaitUnreported) {
    // Nobody reaps the child or reports its end: the wait sees the end itself.
    SleepingChild child;
    ASSERT_GT(child.pid(), 0);
    std::thread ender([&] { torvin::SignalChild(child.pid(), SIGTERM); });
    auto start = Clock::now();
    EXPECT_TRUE(nadrel::WaitpidTimeout(child.pid(), std::chrono::milliseconds(60000)));
    EXPECT_LT(SecondsSince(start), 30.0);
    ender.join();
    EXPECT_EQ(SIGTERM, child.Reap());
}

TEST(ProcessExitMonitorTest, ReapedProcessNeedsNoWait) {
    SleepingChild child;
    ASSERT_GT(child.pid(), 0);
    pid_t pid = child.pid();
    EXPECT_EQ(SIGKILL, child.EndWith(SIGKILL));
    nadrel::ProcessExitMonitor monitor(pid, std::chrono::milliseconds(60000));
    auto start = Clock::now();
    EXPECT_TRUE(monitor.WaitFor());
    EXPECT_LT(SecondsSince(start), 30.0);
}

}  // namespace
