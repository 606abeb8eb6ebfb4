// How a session ends on its own: the idle check that logs off a session in
// which no application has run for a while, the terminate handler that turns
// a SIGTERM into an orderly shutdown, and the exit watchdog that ends the
// process when that shutdown hangs.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <mutex>

struct xf_context;

// The exit status of a shutdown the watchdog had to cut short. The session
// was asked to end and has ended: hastor must not show the user an error for
// a shutdown that merely took too long.
constexpr int kStuckExitStatus = 0;
constexpr unsigned long kExitWatchdogSeconds = 5;

// What the idle check asks of and does to the session. start_idel_check_thread
// fills them from the client context; tests give their own.
struct xf_idle_hooks {
    // No application, no remote window, no start in progress, and the shell
    // channel open.
    std::function<bool()> isIdle;
    std::function<void()> logOff;
    // Asks the process to terminate (the terminate handler runs).
    std::function<void()> terminate;
};

// The idle time a session is given; tests that need a session without
// applications for longer set another through this variable (milliseconds).
constexpr long long kIdleTimeMs = 19999;
constexpr const char* kIdleTimeEnv = "MORVANE_LOMACY_IDLE_MS";

struct xf_idle_timing {
    std::chrono::milliseconds poll{2000};
    // Idle for longer than this: logged off.
    std::chrono::milliseconds idle{kIdleTimeMs};
    // Between the log-off and the terminate request.
    std::chrono::milliseconds pause{1000};
};

bool start_idel_check_thread(xf_context* xfc);
bool xf_idle_check_start_with(const xf_idle_hooks& hooks, const xf_idle_timing& timing);
void stop_idel_check_thread();
void join_idel_check_thread();

// A one-shot timer: the callback runs once the time-out has passed unless the
// timer was stopped first. A stop is never lost, whenever it comes.
class SimpleTimeCtrl {
public:
    SimpleTimeCtrl() = default;
    ~SimpleTimeCtrl();
    SimpleTimeCtrl(const SimpleTimeCtrl&) = delete;
    SimpleTimeCtrl& operator=(const SimpleTimeCtrl&) = delete;

    // Starts the timer task; a timer already started keeps its first deadline.
    void start(std::function<bool()> callback, std::chrono::milliseconds timeout);
    // Wakes the task; the callback then does not run unless it already has.
    void stop();
    // Waits for the task: true when it was stopped before its deadline,
    // false when the callback ran (or the timer never started).
    bool join();
    bool started() const { return future_.valid(); }

private:
    std::future<bool> future_;
    std::mutex mutex_;
    std::condition_variable cond_;
    bool stopped_ = false;
};

// Arms the exit watchdog; a second call leaves the first deadline standing.
bool session_exit_ctrl_start(
    std::chrono::milliseconds timeout = std::chrono::seconds(kExitWatchdogSeconds));
// Disarms and frees it; false (logged) when it was never armed.
bool session_exit_ctrl_exit();

// The terminate handler: arms the watchdog and ends the connection with
// automatic reconnection off. 0 when the watchdog was armed, -1 otherwise.
int xf_session_term_handler(xf_context* xfc);
