// Signals taken on the watcher's thread, also in a program whose other
// threads start before the watcher can.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "Torvin/SignalWatcher.h"

namespace {

// In a child, so that the test process keeps its own mask: a thread started
// before the watcher, then the watcher, then the signal. The exit status is
// 0 when the watcher's handler took it; a signal left to the early thread
// ends the child by its default action.
int SignalAfterAnEarlyThread(bool blockFirst) {
    pid_t pid = fork();
    if (pid == 0) {
        if (blockFirst) {
            torvin::SignalWatcher::Block({SIGUSR2});
        }
        std::atomic<bool> done{false};
        std::thread early([&] {
            while (!done) {
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
        });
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
    // What the early block prevents: the early thread takes the signal.
    EXPECT_EQ(SignalAfterAnEarlyThread(false), 128 + SIGUSR2);
}

}  // namespace
