// Signals taken on the watcher's thread, also in a program whose other
// threads start before the watcher can.
#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "Torvin/SignalWatcher.h"

namespace {

// The exit status of a child whose early thread leaves the signal open.
constexpr int kOpenInTheEarlyThread = 5;

// In a child, so that the test process keeps its own mask: a thread started
// before the watcher, then the watcher, then the signal. The exit status is
// 0 when the watcher's handler took it. Where the early thread leaves the
// signal open, the kernel may hand it to that thread, whose default action
// ends the program; which thread it picks is a race, so that child does not
// send it and ends with kOpenInTheEarlyThread instead.
int SignalAfterAnEarlyThread(bool blockFirst) {
    pid_t pid = fork();
    if (pid == 0) {
        if (blockFirst) {
            torvin::SignalWatcher::Block({SIGUSR2});
        }
        std::atomic<bool> done{false};
        std::atomic<int> open{-1};
        std::thread early([&] {
            sigset_t mask;
            pthread_sigmask(SIG_BLOCK, nullptr, &mask);
            open = sigismember(&mask, SIGUSR2) ? 0 : 1;
            while (!done) {
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
        });
        while (open < 0) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        if (open == 1) {
            done = true;
            early.join();
            _exit(kOpenInTheEarlyThread);
        }
        std::atomic<int> taken{0};
        torvin::SignalWatcher watcher;
        if (!watcher.Start({SIGUSR2}, [&](int signo) { taken = signo; })) {
            _exit(3);
        }
        kill(getpid(), SIGUSR2);
        for (int i = 0; i < 30000 && taken == 0; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        done = true;
        early.join();
        watcher.Stop();
        _exit(taken == SIGUSR2 ? 0 : 4);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

TEST(SignalWatcher, SignalsBlockedFirstReachTheWatcherStartedAfterOtherThreads) {
    EXPECT_EQ(SignalAfterAnEarlyThread(true), 0);
    // What the early block prevents: the early thread leaves the signal open.
    EXPECT_EQ(SignalAfterAnEarlyThread(false), kOpenInTheEarlyThread);
}

// How a child ended that takes signo on its watcher and then ends through
// EndBySignal, on the watcher's thread or after it on the main thread: the
// signal that killed it, or minus its exit status.
int EndedBy(int signo, bool onTheWatchersThread) {
    pid_t pid = fork();
    if (pid == 0) {
        std::atomic<int> taken{0};
        torvin::SignalWatcher watcher;
        if (!watcher.Start({signo}, [&](int got) {
                if (onTheWatchersThread) {
                    torvin::EndBySignal(got);
                }
                taken = got;
            })) {
            _exit(3);
        }
        kill(getpid(), signo);
        for (int i = 0; i < 30000 && taken == 0; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        if (taken != 0) {
            torvin::EndBySignal(taken);
        }
        _exit(4);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFSIGNALED(status) ? WTERMSIG(status) : -WEXITSTATUS(status);
}

TEST(SignalWatcher, EndBySignalEndsAsTheDefaultActionFromEitherThread) {
    for (int signo : {SIGTERM, SIGINT, SIGHUP}) {
        SCOPED_TRACE(signo);
        EXPECT_EQ(EndedBy(signo, true), signo);
        EXPECT_EQ(EndedBy(signo, false), signo);
    }
    // A signal whose default action leaves the process running.
    EXPECT_EQ(EndedBy(SIGCHLD, false), -(128 + SIGCHLD));
}

}  // namespace
