#include "nadrel/ProcessExitMonitor.h"

#include <signal.h>

#include <chrono>
#include <memory>

#include "Torvin/LogFile.h"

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

ProcessExitMonitor::ProcessExitMonitor(pid_t pid, int seconds) : pid_(pid), seconds_(seconds) {}

void ProcessExitMonitor::NotifyExit(pid_t pid) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (pid != pid_) {
        return;
    }
    notified_ = true;
    cond_.notify_all();
}

void ProcessExitMonitor::WaitFor() {
    std::unique_lock<std::mutex> lock(mutex_);
    if (cond_.wait_for(lock, std::chrono::seconds(seconds_), [this] { return notified_; })) {
        return;
    }
    // kill() with 0 or a negative pid would reach a whole process group.
    if (pid_ <= 0) {
        MV_LOGE("invalid pid:%d", static_cast<int>(pid_));
        return;
    }
    kill(pid_, SIGKILL);
}

void WaitpidTimeout(pid_t pid, int seconds) {
    auto monitor = std::make_shared<ProcessExitMonitor>(pid, seconds);
    {
        std::lock_guard<std::mutex> lock(MonitorMutex());
        CurrentMonitor() = monitor;
    }
    monitor->WaitFor();
    std::lock_guard<std::mutex> lock(MonitorMutex());
    if (CurrentMonitor() == monitor) {
        CurrentMonitor().reset();
    }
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
