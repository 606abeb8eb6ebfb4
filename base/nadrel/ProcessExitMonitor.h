// Wait for a child's exit that kills the child when the wait runs out. The
// thread that learns of the child's exit reports it with NotifyProcessExit.
#pragma once

#include <sys/types.h>

#include <condition_variable>
#include <mutex>

namespace nadrel {

class ProcessExitMonitor {
public:
    ProcessExitMonitor(pid_t pid, int seconds);
    ProcessExitMonitor(const ProcessExitMonitor&) = delete;
    ProcessExitMonitor& operator=(const ProcessExitMonitor&) = delete;

    // Ends the wait when pid is the awaited process; other pids are ignored.
    void NotifyExit(pid_t pid);
    // Waits until notified or until the seconds have passed; in the second case
    // the awaited process gets SIGKILL.
    void WaitFor();

private:
    std::mutex mutex_;
    std::condition_variable cond_;
    const pid_t pid_;
    const int seconds_;
    bool notified_ = false;
};

// Waits up to seconds for NotifyProcessExit(pid), then kills pid with SIGKILL.
// One wait at a time per process.
void WaitpidTimeout(pid_t pid, int seconds);
// Passes pid to the wait in progress: 0, or 1 when no wait is in progress.
int NotifyProcessExit(pid_t pid);

}  // namespace nadrel
