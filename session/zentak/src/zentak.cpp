#include "zentak/zentak.h"

#include <errno.h>
#include <poll.h>
#include <signal.h>
#include <string.h>
#include <sys/signalfd.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <vector>

#include "check.h"
#include "clock.h"

namespace tos {
namespace {

// Only ever runs when the doorbell reaches a thread that does not block it
// (a process-directed signal from outside): it must do nothing, and above
// all not end the process as the default action would.
void ignore_doorbell(int) {}

void install_quiet_disposition(int sig) {
    struct sigaction current;
    if (sigaction(sig, nullptr, &current) != 0) {
        return;
    }
    bool is_handler = (current.sa_flags & SA_SIGINFO) != 0 ||
                      (current.sa_handler != SIG_DFL && current.sa_handler != SIG_IGN);
    if (is_handler) {
        return;  // the host chose its own
    }
    // Ignoring would discard the doorbells before the descriptor sees them.
    struct sigaction quiet;
    memset(&quiet, 0, sizeof(quiet));
    quiet.sa_handler = ignore_doorbell;
    sigemptyset(&quiet.sa_mask);
    quiet.sa_flags = SA_RESTART;
    sigaction(sig, &quiet, nullptr);
}

void report_wait_error(int err) {
    fprintf(stderr, "\n[E]select occur error %s", strerror(err));
    fflush(stderr);
    set_last_error(IO_SELECT_FAILED);
}

// Readiness as select reports it: data, end of file or an error condition.
bool readable(short revents) {
    return (revents & (POLLIN | POLLHUP | POLLERR)) != 0;
}

// poll without a time-out over fds; a descriptor that is not open fails the
// wait (EBADF), as it would in select.
int poll_forever(std::vector<struct pollfd>& fds) {
    for (;;) {
        int ret = poll(fds.data(), fds.size(), -1);
        if (ret < 0 && (errno == EINTR || errno == EAGAIN)) {
            continue;
        }
        if (ret < 0) {
            return errno;
        }
        for (const struct pollfd& p : fds) {
            if ((p.revents & POLLNVAL) != 0) {
                return EBADF;
            }
        }
        if (ret > 0) {
            return 0;
        }
    }
}

}  // namespace

apc_manager::apc_manager() : _signal_fd(-1) {
    init_signal();
}

apc_manager* apc_manager::instance() {
    // Kept for the life of the process: threads may still wait on the
    // descriptor while the library's static objects are destroyed.
    static apc_manager* manager = new apc_manager();
    return manager;
}

bool apc_manager::init_signal() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, apc_signal());
    int ret = pthread_sigmask(SIG_BLOCK, &set, nullptr);
    if (ret != 0) {
        fprintf(stderr, "\n[D]sigprocmask failed, %d %s", ret, strerror(ret));
        fflush(stderr);
        return false;
    }
    install_quiet_disposition(apc_signal());
    // Non-blocking: a process-directed doorbell can make the descriptor
    // readable in two threads at once, and only one of them gets the record.
    int fd = signalfd(-1, &set, SFD_NONBLOCK | SFD_CLOEXEC);
    if (fd < 0) {
        fprintf(stderr, "\n[D]signalfd failed, %d %s", errno, strerror(errno));
        fflush(stderr);
        return false;
    }
    _signal_fd = fd;
    return true;
}

bool apc_manager::queue_apc(thread* target, apc_fn fn, void* arg) {
    if (!detail::check(target != nullptr, "zentak", "thread != NULL") ||
        !detail::check(fn != nullptr, "zentak", "fn != NULL")) {
        return false;
    }
    auto* info = new apc_info(fn, arg);
    bool refused = false;
    bool rung = target->post_apc(info, &refused);
    if (refused) {
        detail::report_check("zentak", "apc to a thread that is not running");
        info->unref();
        return false;
    }
    // A doorbell that could not be rung leaves the call queued; it runs when
    // a later doorbell of that thread is read.
    return rung;
}

unsigned int apc_manager::get_queue_apc_size(thread* target) {
    if (!detail::check(target != nullptr, "zentak", "thread != NULL")) {
        return 0;
    }
    return target->get_queue_size();
}

bool apc_manager::may_wait(const char* what) {
    thread* self = thread::_tls_this_thread.get();
    bool ok = detail::check(self != nullptr && gettid() == self->get_tid(), "zentak", what) &&
              detail::check(_signal_fd >= 0, "zentak", "_signal_fd >= 0");
    if (!ok) {
        set_last_error(IO_FAILED);
    }
    return ok;
}

bool apc_manager::serve_one() {
    struct signalfd_siginfo record;
    ssize_t n;
    do {
        n = read(_signal_fd, &record, sizeof(record));
    } while (n < 0 && errno == EINTR);
    if (n < 0) {
        return false;  // taken by another thread meanwhile: nothing to run
    }
    if (!detail::check(n == static_cast<ssize_t>(sizeof(record)), "zentak",
                       "ret == sizeof(struct signalfd_siginfo)") ||
        !detail::check(static_cast<int>(record.ssi_signo) == apc_signal(), "zentak",
                       "fdsi.ssi_signo == SIGRTMIN + 13")) {
        return false;
    }
    // A doorbell without a queued call (a stray signal) runs nothing.
    baseobj* entry = thread::_tls_this_thread->dequeue_apc();
    if (entry == nullptr) {
        return true;
    }
    auto* info = dynamic_cast<apc_info*>(entry);
    if (detail::check(info != nullptr, "zentak", "queued entry is an apc_info")) {
        info->_fn(info->_arg);
    }
    entry->unref();
    return true;
}

bool apc_manager::wait_apc() {
    if (!may_wait("gettid() == thread::_tls_this_thread->get_tid()")) {
        return false;
    }
    std::vector<struct pollfd> fds{{_signal_fd, POLLIN, 0}};
    for (;;) {
        int err = poll_forever(fds);
        if (err != 0) {
            report_wait_error(err);
            return false;
        }
        if (serve_one()) {
            return true;
        }
    }
}

bool apc_manager::wait_apc_ex() {
    if (!may_wait("gettid() == thread::_tls_this_thread->get_tid()")) {
        return false;
    }
    struct pollfd fd = {_signal_fd, POLLIN, 0};
    int ret;
    do {
        ret = poll(&fd, 1, 0);
    } while (ret < 0 && errno == EINTR);
    if (ret < 0) {
        report_wait_error(errno);
        return false;
    }
    if (ret > 0 && readable(fd.revents)) {
        serve_one();
    }
    return true;
}

bool apc_manager::sleep_apc(int ms) {
    if (!may_wait("gettid() == thread::_tls_this_thread->get_tid()")) {
        return false;
    }
    if (ms < 0) {
        report_wait_error(EINVAL);
        return false;
    }
    // Counted on the monotonic clock, so interruptions shorten the rest and
    // a change of the wall clock changes nothing.
    int64_t deadline = detail::monotonic_ms() + ms;
    for (;;) {
        int64_t left = deadline - detail::monotonic_ms();
        struct pollfd fd = {_signal_fd, POLLIN, 0};
        int ret = poll(&fd, 1, left > 0 ? static_cast<int>(left) : 0);
        if (ret < 0 && (errno == EINTR || errno == EAGAIN)) {
            continue;
        }
        if (ret < 0) {
            report_wait_error(errno);
            return false;
        }
        if (ret == 0) {
            return true;
        }
        if (serve_one()) {
            return false;
        }
        if (left <= 0) {
            return true;
        }
    }
}

int apc_manager::wait_apc_and_one_fd(int fd) {
    if (!detail::check(fd != -1, "zentak", "handles != INVALID_HANDLE_VALUE")) {
        set_last_error(IO_FAILED);
        return IO_FAILED;
    }
    if (!may_wait("gettid() == thread::_tls_this_thread->get_tid()")) {
        return IO_FAILED;
    }
    std::vector<struct pollfd> fds{{_signal_fd, POLLIN, 0}, {fd, POLLIN, 0}};
    for (;;) {
        fds[0].revents = fds[1].revents = 0;
        int err = poll_forever(fds);
        if (err != 0) {
            report_wait_error(err);
            return IO_SELECT_FAILED;
        }
        bool ran = readable(fds[0].revents) && serve_one();
        int result = readable(fds[1].revents) ? IO_SUCCEED : ran ? IO_OCCUR_APC : -1;
        if (result >= 0) {
            set_last_error(result);
            return result;
        }
    }
}

int apc_manager::wait_apc_and_fds(const int* fds, int* ready, int n) {
    if (!detail::check(fds != nullptr && ready != nullptr && n > 0, "zentak",
                       "handles&& len > 0")) {
        set_last_error(IO_FAILED);
        return IO_FAILED;
    }
    if (!may_wait("gettid() == thread::_tls_this_thread->get_tid()")) {
        return IO_FAILED;
    }
    std::vector<struct pollfd> polled(static_cast<size_t>(n) + 1);
    polled[0] = {_signal_fd, POLLIN, 0};
    for (int i = 0; i < n; ++i) {
        polled[i + 1] = {fds[i], POLLIN, 0};
    }
    for (;;) {
        for (struct pollfd& p : polled) {
            p.revents = 0;
        }
        int err = poll_forever(polled);
        if (err != 0) {
            report_wait_error(err);
            ready[0] = -1;
            return IO_SELECT_FAILED;
        }
        int result = -1;
        if (readable(polled[0].revents) && serve_one()) {
            result = IO_OCCUR_APC;
        }
        int count = 0;
        for (int i = 0; i < n; ++i) {
            if (fds[i] >= 0 && readable(polled[i + 1].revents)) {
                ready[count++] = fds[i];
                result = IO_SUCCEED;
            }
        }
        ready[count] = -1;
        if (result >= 0) {
            return result;
        }
    }
}

bool queue_user_apc(thread* target, apc_fn fn, void* arg) {
    return apc_manager::instance()->queue_apc(target, fn, arg);
}

bool thread::queue_apc(void (*fn)(void*), void* arg) {
    return apc_manager::instance()->queue_apc(this, fn, arg);
}

unsigned int get_user_queue_apc_size(thread* target) {
    return apc_manager::instance()->get_queue_apc_size(target);
}

bool sleep_ex_wrap(int ms) {
    return apc_manager::instance()->sleep_apc(ms);
}

bool wait_apc() {
    return apc_manager::instance()->wait_apc();
}

bool wait_apc_ex() {
    return apc_manager::instance()->wait_apc_ex();
}

int wait_apc_and_one_fd(int fd) {
    return apc_manager::instance()->wait_apc_and_one_fd(fd);
}

int wait_apc_and_fds(const int* fds, int* ready, int n) {
    return apc_manager::instance()->wait_apc_and_fds(fds, ready, n);
}

}  // namespace tos
