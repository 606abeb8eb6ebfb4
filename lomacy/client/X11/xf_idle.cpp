#include "xf_idle.h"

#include <signal.h>
#include <sys/prctl.h>
#include <unistd.h>
#include <winpr/synch.h>
#include <winpr/wlog.h>

#include <memory>
#include <thread>

#include "Torvin/LocalSocket.h"
#include "Torvin/Number.h"
#include "Torvin/ProcessSignal.h"
#include "xf_client.h"
#include "xf_shell_channel.h"
#include "xf_shell_session.h"

#define TAG "com.freerdp.client.x11"

namespace {

// The idle check's thread and stop event. Started by the controller's thread
// and stopped by whoever stops the controller: a stop before the start keeps
// the thread from starting, so that the join never waits for it.
std::mutex g_idleMutex;
HANDLE s_IdleCheckStopEvent = nullptr;
std::thread g_idleThread;
bool g_idleStopped = false;

void xf_idle_check_thread(HANDLE stopEvent, xf_idle_hooks hooks, xf_idle_timing timing) {
    prctl(PR_SET_NAME, "idle_check");
    auto since = std::chrono::steady_clock::now();
    for (;;) {
        if (WaitForSingleObject(stopEvent, static_cast<DWORD>(timing.poll.count())) ==
            WAIT_OBJECT_0) {
            WLog_INFO(TAG, "[xf_idle_check_thread] recved s_IdleCheckStopEvent!");
            return;
        }
        const bool idle = hooks.isIdle && hooks.isIdle();
        // After the answer: a busy session's idle time counts from then.
        const auto now = std::chrono::steady_clock::now();
        if (!idle) {
            since = now;
            continue;
        }
        if (now - since > timing.idle) {
            break;
        }
    }
    WLog_INFO(TAG, "[idle check] no app run, exit process, disable auto reconnection this time");
    if (hooks.logOff) {
        hooks.logOff();
    }
    // The log-off's last chance to leave before the connection ends; a stop
    // meanwhile means the session is ending anyway.
    if (WaitForSingleObject(stopEvent, static_cast<DWORD>(timing.pause.count())) == WAIT_OBJECT_0) {
        WLog_INFO(TAG, "[xf_idle_check_thread] recved s_IdleCheckStopEvent!");
        return;
    }
    if (hooks.terminate) {
        hooks.terminate();
    }
}

xf_idle_hooks IdleHooksFor(xf_context* xfc) {
    xf_idle_hooks hooks;
    hooks.isIdle = [xfc] {
        XfShellSession* shell = xf_shell_session(xfc);
        return shell != nullptr && shell->is_idle() && shell_write_channel_is_open();
    };
    hooks.logOff = [xfc] {
        if (XfShellSession* shell = xf_shell_session(xfc)) {
            shell->logoff_session();
        }
    };
    // Aimed at the process, not this thread: the signal thread takes it from
    // there, where SIGTERM is not blocked for it alone.
    hooks.terminate = [] { torvin::SignalOwnProcess(SIGTERM); };
    return hooks;
}

bool OnStuckExit() {
    WLog_WARN(TAG, "The exit process is stuck, force to exit ...");
    // The shutdown is still running on other threads: nothing of the
    // process's exit-time clean-up may run beside it, but lomacy.sock.<n>
    // is not left behind.
    torvin::RemoveServedSocketFiles();
    _exit(kStuckExitStatus);
    return false;
}

std::mutex g_exitMutex;
std::unique_ptr<SimpleTimeCtrl> s_sessionExitCtrl;

}  // namespace

bool xf_idle_check_start_with(const xf_idle_hooks& hooks, const xf_idle_timing& timing) {
    std::lock_guard<std::mutex> lock(g_idleMutex);
    if (g_idleStopped) {
        WLog_ERR(TAG, "idle check stopped before it started");
        return false;
    }
    if (g_idleThread.joinable()) {
        WLog_ERR(TAG, "idle check thread already runs");
        return false;
    }
    if (s_IdleCheckStopEvent == nullptr) {
        s_IdleCheckStopEvent = CreateEvent(nullptr, TRUE, FALSE, nullptr);
        if (s_IdleCheckStopEvent == nullptr) {
            WLog_ERR(TAG, "failed to s_IdleCheckStopEvent");
            return false;
        }
    }
    try {
        g_idleThread = std::thread(xf_idle_check_thread, s_IdleCheckStopEvent, hooks, timing);
    } catch (const std::system_error&) {
        WLog_ERR(TAG, "failed to create idle check thread");
        return false;
    }
    return true;
}

bool start_idel_check_thread(xf_context* xfc) {
    if (xfc == nullptr) {
        WLog_ERR(TAG, "xparam is invalid");
        return false;
    }
    xf_idle_timing timing;
    timing.idle = std::chrono::milliseconds(torvin::MillisecondsFromEnv(kIdleTimeEnv, kIdleTimeMs));
    return xf_idle_check_start_with(IdleHooksFor(xfc), timing);
}

void stop_idel_check_thread() {
    std::lock_guard<std::mutex> lock(g_idleMutex);
    g_idleStopped = true;
    if (s_IdleCheckStopEvent != nullptr && !SetEvent(s_IdleCheckStopEvent)) {
        WLog_ERR(TAG, "set  s_IdleCheckStopEvent failed!");
    }
}

void join_idel_check_thread() {
    std::lock_guard<std::mutex> lock(g_idleMutex);
    if (g_idleThread.joinable()) {
        g_idleThread.join();
    }
    if (s_IdleCheckStopEvent != nullptr) {
        CloseHandle(s_IdleCheckStopEvent);
        s_IdleCheckStopEvent = nullptr;
    }
    g_idleStopped = false;
}

SimpleTimeCtrl::~SimpleTimeCtrl() {
    stop();
    join();
}

void SimpleTimeCtrl::start(std::function<bool()> callback, std::chrono::milliseconds timeout) {
    if (future_.valid()) {
        return;
    }
    future_ = std::async(std::launch::async, [this, callback, timeout] {
        std::unique_lock<std::mutex> lock(mutex_);
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        if (cond_.wait_until(lock, deadline, [this] { return stopped_; })) {
            return true;
        }
        lock.unlock();
        if (callback) {
            callback();
        }
        return false;
    });
}

void SimpleTimeCtrl::stop() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stopped_ = true;
    }
    cond_.notify_all();
}

bool SimpleTimeCtrl::join() {
    return future_.valid() && future_.get();
}

bool session_exit_ctrl_start(std::chrono::milliseconds timeout) {
    std::lock_guard<std::mutex> lock(g_exitMutex);
    if (!s_sessionExitCtrl) {
        s_sessionExitCtrl.reset(new (std::nothrow) SimpleTimeCtrl());
        if (!s_sessionExitCtrl) {
            return false;
        }
    }
    try {
        s_sessionExitCtrl->start(OnStuckExit, timeout);
    } catch (const std::system_error&) {
        WLog_ERR(TAG, "failed to start the exit watchdog");
        return false;
    }
    return true;
}

bool session_exit_ctrl_exit() {
    std::unique_ptr<SimpleTimeCtrl> ctrl;
    {
        std::lock_guard<std::mutex> lock(g_exitMutex);
        ctrl = std::move(s_sessionExitCtrl);
    }
    if (!ctrl) {
        WLog_ERR(TAG, "s_sessionExitCtrl hasn't been created yet!");
        return false;
    }
    ctrl->stop();
    if (!ctrl->join()) {
        WLog_ERR(TAG, "s_sessionExitCtrl join failed!");
    }
    return true;
}

int xf_session_term_handler(xf_context* xfc) {
    const int result = session_exit_ctrl_start() ? 0 : -1;
    if (xfc != nullptr) {
        WLog_INFO(TAG, "terminate requested");
        rdpContext* context = &xfc->common.context;
        // The ending connection is not to be made again.
        context->settings->AutoReconnectionEnabled = FALSE;
        // The event first: the loop then leaves as terminated, not as a
        // connection that dropped.
        SetEvent(xfc->termEvent);
        freerdp_abort_connect(context->instance);
    }
    return result;
}
