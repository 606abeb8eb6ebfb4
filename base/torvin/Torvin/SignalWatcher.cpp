/*
 * Turns chosen signals into calls of a handler on a thread of its own. Start blocks them in the
 * calling thread, which threads created afterwards inherit. It then reads them from a non-blocking
 * signalfd and polls that alongside a wake object. Stop signals the wake object, joins the thread
 * and closes the signalfd. EndBySignal ends the process with a signal's default action.
 */
#include "Torvin/SignalWatcher.h"

#include <poll.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "Torvin/LogFile.h"

namespace torvin {

SignalWatcher::~SignalWatcher() {
    Stop();
}

namespace {

sigset_t SetOf(std::initializer_list<int> signals) {
    sigset_t set;
    sigemptyset(&set);
    for (int signo : signals) {
        sigaddset(&set, signo);
    }
    return set;
}

}  // namespace

void SignalWatcher::Block(std::initializer_list<int> signals) {
    const sigset_t set = SetOf(signals);
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

bool SignalWatcher::Start(std::initializer_list<int> signals, Handler handler) {
    // A second Start while the thread runs returns true and keeps the first signals and handler.
    if (thread_.joinable()) {
        return true;
    }
    const sigset_t set = SetOf(signals);
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    signalFd_ = signalfd(-1, &set, SFD_CLOEXEC | SFD_NONBLOCK);
    if (signalFd_ < 0 || !wake_.IsValid()) {
        MV_LOGE("signal handling setup failed: %s", strerror(errno));
        // Stop closes a signalfd that was made before the failure; the signals stay blocked.
        Stop();
        return false;
    }
    handler_ = std::move(handler);
    thread_ = std::thread(&SignalWatcher::Loop, this);
    return true;
}

void SignalWatcher::Stop() {
    if (thread_.joinable()) {
        wake_.Signal();
        thread_.join();
        wake_.Clear();
    }
    if (signalFd_ >= 0) {
        close(signalFd_);
        signalFd_ = -1;
    }
}

// The default action is restored and the signal unblocked so that raise ends the process with the
// signal's own status. _exit runs only if raise returns, for example for a signal whose default is
// to be ignored; SIGTERM (15) would give 143.
void EndBySignal(int signo) {
    struct sigaction action;
    memset(&action, 0, sizeof(action));
    action.sa_handler = SIG_DFL;
    sigemptyset(&action.sa_mask);
    sigaction(signo, &action, nullptr);
    const sigset_t set = SetOf({signo});
    pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
    // Sent to this thread, where it is open now: delivered before raise returns.
    raise(signo);
    _exit(128 + signo);
}

void SignalWatcher::Loop() {
    struct pollfd fds[2] = {{signalFd_, POLLIN, 0}, {wake_.fd(), POLLIN, 0}};
    for (;;) {
        int ready = poll(fds, 2, -1);
        if (ready < 0) {
            if (errno == EINTR) {
                continue;
            }
            MV_LOGE("signal wait failed: %s", strerror(errno));
            return;
        }
        // The wake is checked first, so Stop ends the loop even while signals are pending.
        if (fds[1].revents != 0) {
            return;
        }
        struct signalfd_siginfo info;
        // The signalfd is non-blocking, so this loop drains every queued signal and stops when a
        // read fails. The handler runs on the watcher thread, once for each record.
        while (read(signalFd_, &info, sizeof(info)) == static_cast<ssize_t>(sizeof(info))) {
            handler_(static_cast<int>(info.ssi_signo));
        }
    }
}

}  // namespace torvin
