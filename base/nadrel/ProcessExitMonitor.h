// Wait for a child's exit that kills the child when the wait runs out. The
// wait ends when the process ends (seen through a pidfd where the system has
// one) or when the thread that reaps children reports the exit with
// NotifyProcessExit, whichever comes first.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <mutex>

#include "Torvin/WakeEvent.h"

namespace nadrel {

class ProcessExitMonitor {
public:
    ProcessExitMonitor(pid_t pid, int seconds);
    ProcessExitMonitor(pid_t pid, std::chrono::milliseconds wait);
    ~ProcessExitMonitor();
    ProcessExitMonitor(const ProcessExitMonitor&) = delete;
    ProcessExitMonitor& operator=(const ProcessExitMonitor&) = delete;

    // Ends the wait when pid is the awaited process; other pids are ignored.
    void NotifyExit(pid_t pid);
    // Waits until the process ends, is notified, or the wait has passed; in
    // the last case the awaited process gets SIGKILL (through the pidfd, so
    // that the signal never reaches another process given the same number).
    // True when the process ended in time.
    bool WaitFor();

private:
    std::mutex mutex_;
    torvin::WakeEvent notified_;
    const pid_t pid_;
    const std::chrono::milliseconds wait_;
    int pidfd_ = -1;
    bool gone_ = false;  // the process had already been reaped at the start
};

// Waits up to seconds (or the given time) for pid to end or for
// NotifyProcessExit(pid), then kills pid with SIGKILL. One wait at a time per
// process. True when the process ended in time.
bool WaitpidTimeout(pid_t pid, int seconds);
bool WaitpidTimeout(pid_t pid, std::chrono::milliseconds wait);
// Passes pid to the wait in progress: 0, or 1 when no wait is in progress.
int NotifyProcessExit(pid_t pid);

}  // namespace nadrel
