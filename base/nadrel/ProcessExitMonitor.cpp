/*
 * Bounded waits for a child's exit that end in SIGKILL when time runs out. WaitpidTimeout makes a
 * monitor, publishes it as the process-wide current monitor under a mutex, and calls WaitFor.
 * WaitFor polls both the monitor's wake event and the pidfd until a deadline. NotifyProcessExit,
 * from the reaping thread, takes a shared copy of the current monitor and signals it, so the
 * monitor outlives that call even if the wait ends meanwhile. Only one monitor is current at a
 * time, and a newer wait replaces it.
 */
#include "nadrel/ProcessExitMonitor.h"

#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <memory>

#include "Torvin/LogFile.h"
#include "Torvin/ProcessSignal.h"
#include "nadrel/PidFd.h"

namespace nadrel {
namespace {

// The monitor of the wait in progress, null when none.
std::mutex& MonitorMutex() {
    static std::mutex mutex;
    return mutex;
}

std::shared_ptr<ProcessExitMonitor>& CurrentMonitor() {
    static std::shared_ptr<ProcessExitMonitor> monitor;
    return monitor;
}

}  // namespace

ProcessExitMonitor::ProcessExitMonitor(pid_t pid, int seconds)
    : ProcessExitMonitor(pid, std::chrono::seconds(seconds)) {}

ProcessExitMonitor::ProcessExitMonitor(pid_t pid, std::chrono::milliseconds wait)
    : pid_(pid), wait_(wait) {
    if (pid_ > 0) {
        pidfd_ = OpenPidFd(pid_);
        // ESRCH means the process was already reaped, so WaitFor returns true at once. Other
        // failures leave pidfd_ at -1, which poll ignores, so only the notification can end the
        // wait.
        gone_ = pidfd_ < 0 && errno == ESRCH;
    }
}

ProcessExitMonitor::~ProcessExitMonitor() {
    if (pidfd_ >= 0) {
        close(pidfd_);
    }
}

void ProcessExitMonitor::NotifyExit(pid_t pid) {
    if (pid == pid_) {
        notified_.Signal();
    }
}

bool ProcessExitMonitor::WaitFor() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (gone_) {
        return true;
    }
    using Clock = std::chrono::steady_clock;
    const Clock::time_point deadline = Clock::now() + wait_;
    struct pollfd fds[2] = {{notified_.fd(), POLLIN, 0}, {pidfd_, POLLIN, 0}};
    for (;;) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        // The timeout is recomputed after each EINTR so interruptions do not lengthen the wait.
        // For example, a 2000 ms wait interrupted at 1500 ms polls for 500 ms more.
        int ready = poll(fds, 2, left.count() > 0 ? static_cast<int>(left.count()) : 0);
        if (ready > 0) {
            return true;
        }
        if (ready == 0 || errno != EINTR) {
            break;
        }
    }
    // Only a single process that is still our child: 0, 1 or a negative pid
    // would reach a group, init or everything.
    if (!torvin::IsSignallablePid(pid_)) {
        MV_LOGE("invalid pid:%d", static_cast<int>(pid_));
        return false;
    }
    pid_t parent = 0;
    if (!torvin::ReadProcessParent(pid_, parent) || parent != getpid()) {
        MV_LOGE("pid %d is not our child: not killed", static_cast<int>(pid_));
        return false;
    }
    if (pidfd_ >= 0) {
        SendSignalThroughPidFd(pidfd_, SIGKILL);
    } else {
        torvin::SignalChild(pid_, SIGKILL);
    }
    return false;
}

bool WaitpidTimeout(pid_t pid, int seconds) {
    return WaitpidTimeout(pid, std::chrono::seconds(seconds));
}

bool WaitpidTimeout(pid_t pid, std::chrono::milliseconds wait) {
    auto monitor = std::make_shared<ProcessExitMonitor>(pid, wait);
    {
        std::lock_guard<std::mutex> lock(MonitorMutex());
        CurrentMonitor() = monitor;
    }
    bool ended = monitor->WaitFor();
    std::lock_guard<std::mutex> lock(MonitorMutex());
    // The slot is cleared only if no later wait has replaced it with its own monitor.
    if (CurrentMonitor() == monitor) {
        CurrentMonitor().reset();
    }
    return ended;
}

int NotifyProcessExit(pid_t pid) {
    std::shared_ptr<ProcessExitMonitor> monitor;
    {
        std::lock_guard<std::mutex> lock(MonitorMutex());
        monitor = CurrentMonitor();
    }
    if (!monitor) {
        return 1;
    }
    monitor->NotifyExit(pid);
    return 0;
}

}  // namespace nadrel
