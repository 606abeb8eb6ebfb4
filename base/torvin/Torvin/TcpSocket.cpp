/*
 * Client stream sockets, built from three layers. Resolve and ConnectFirst pick addresses, and
 * OpenConnected opens a non-blocking socket whose connect is started and then awaited within a
 * WaitBudget. Move sends or receives without waiting, and MoveAll alternates the budget's Wait
 * with Move until the data is through or the wait ends. A WaitBudget keeps the time spent across
 * every wait made with it, so one budget shared by several calls bounds them together.
 */
#include "Torvin/TcpSocket.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <climits>
#include <cstring>

namespace torvin {
namespace tcp {

namespace {

// The steady clock is used, so changes to the wall clock neither stretch nor cut a budget.
int64_t NowMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// Closes fd without disturbing the errno a caller still reports.
void CloseKeepErrno(int fd) {
    int saved = errno;
    close(fd);
    errno = saved;
}

// The loop of SendSome and ReceiveSome.
IoResult Move(int fd, unsigned char* data, size_t length, int flags, bool sending) {
    IoResult result;
    // A length of 0 skips the loop and gives kDone with done 0. On EAGAIN the bytes already moved
    // stay in done, with kWouldBlock.
    while (result.done < length) {
        ssize_t n = sending
                        ? send(fd, data + result.done, length - result.done, flags | MSG_NOSIGNAL)
                        : recv(fd, data + result.done, length - result.done, flags);
        if (n > 0) {
            result.done += static_cast<size_t>(n);
            if (!sending && (flags & MSG_PEEK) != 0) {
                break;  // peeking again would read the same bytes
            }
            continue;
        }
        if (n == 0) {
            result.status = IoStatus::kEnd;
            return result;
        }
        if (errno == EINTR) {
            continue;
        }
        result.error = errno;
        result.status =
            (errno == EAGAIN || errno == EWOULDBLOCK) ? IoStatus::kWouldBlock : IoStatus::kFailed;
        return result;
    }
    result.status = IoStatus::kDone;
    return result;
}

// The loop of SendAll and ReceiveAll.
IoResult MoveAll(int fd, unsigned char* data, size_t length, WaitBudget& budget, int flags,
                 bool sending) {
    // Only kWouldBlock leads to another wait. For example, with 10000 bytes to send, Move takes
    // 6000 and meets EAGAIN; Moved is called, the loop waits for POLLOUT, and the next 4000 give
    // kDone with done 10000. On a time-out or a cancel, done still counts what moved.
    IoResult total;
    for (;;) {
        WaitResult ready = budget.Wait(fd, sending ? POLLOUT : POLLIN);
        if (ready != WaitResult::kReady) {
            total.status = ready == WaitResult::kTimeout     ? IoStatus::kTimeout
                           : ready == WaitResult::kCancelled ? IoStatus::kCancelled
                                                             : IoStatus::kWaitFailed;
            total.error = ready == WaitResult::kError ? budget.error() : 0;
            return total;
        }
        IoResult step = Move(fd, data + total.done, length - total.done, flags, sending);
        total.done += step.done;
        // Only a pass that moved bytes restarts an idle budget.
        if (step.done > 0) {
            budget.Moved();
        }
        if (step.status != IoStatus::kWouldBlock) {
            total.status = step.status;
            total.error = step.error;
            return total;
        }
    }
}

}  // namespace

// ---------------------------------------------------------------------------
// Resolution

int Resolve(const char* host, const char* service, int protocol, struct addrinfo** list) {
    struct addrinfo hints;
    memset(&hints, 0, sizeof(hints));
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_protocol = protocol;
    *list = nullptr;
    int rc = getaddrinfo(host, service, &hints, list);
    // On failure *list is left null, which AddrInfoFree skips.
    if (rc != 0) {
        *list = nullptr;
    }
    return rc;
}

void AddrInfoFree::operator()(struct addrinfo* list) const {
    if (list != nullptr) {
        freeaddrinfo(list);
    }
}

int ConnectFirst(const struct addrinfo* list,
                 const std::function<int(const struct addrinfo&)>& connectOne,
                 const std::function<bool(int)>& stop) {
    int result = -1;
    // stop is asked only about negative results, and an empty stop never ends the walk early.
    // result is overwritten each time, so the last failure is returned.
    for (const struct addrinfo* entry = list; entry != nullptr; entry = entry->ai_next) {
        result = connectOne(*entry);
        if (result >= 0 || (stop && stop(result))) {
            break;
        }
    }
    return result;
}

// ---------------------------------------------------------------------------
// Waiting

WaitBudget::WaitBudget(Kind kind, int64_t ms, const CancelFlag* cancel, int roundMs)
    : kind_(kind),
      ms_(ms < 0 ? 0 : ms),
      cancel_(cancel),
      roundMs_(roundMs > 0 ? roundMs : (cancel != nullptr ? kCancelRoundMs : 0)),
      start_(NowMs()) {}

// kNotReady counts only the waits that found nothing, while the other kinds go by the clock. A
// kTotal budget of 1000 ms made at 5000 has 700 left at 5300.
int64_t WaitBudget::Left() const {
    if (kind_ == Kind::kNotReady) {
        return ms_ - spent_;
    }
    return start_ + ms_ - NowMs();
}

// A kTotal budget keeps its creation time, however much moves.
void WaitBudget::Moved() {
    if (kind_ == Kind::kIdle) {
        start_ = NowMs();
    }
}

WaitResult WaitBudget::Wait(int fd, short events) {
    for (;;) {
        int64_t left = Left();
        if (kind_ == Kind::kNotReady && left <= 0) {
            return WaitResult::kTimeout;
        }
        // A spent kTotal or kIdle budget polls with 0 and looks once. Passing a negative timeout
        // to poll would wait without end.
        int64_t slice = left < 0 ? 0 : left;
        // For example, with a cancel flag and 5000 ms left, poll runs 400 ms at a time, so a
        // raised flag is seen within about 400 ms.
        if (roundMs_ > 0 && slice > roundMs_) {
            slice = roundMs_;
        }
        if (slice > INT_MAX) {
            slice = INT_MAX;
        }
        const int64_t begun = NowMs();
        struct pollfd p = {fd, events, 0};
        int rc = poll(&p, 1, static_cast<int>(slice));
        if (rc < 0) {
            if (errno == EINTR) {
                if (kind_ == Kind::kNotReady) {
                    // The clock kinds need no count here: Left reads the clock again.
                    spent_ += NowMs() - begun;  // not ready while it lasted
                }
                continue;
            }
            error_ = errno;
            return WaitResult::kError;
        }
        // The flag is checked before readiness, so a raised flag wins even when the socket is
        // ready.
        if (cancel_ != nullptr && cancel_->load() == 1) {
            return WaitResult::kCancelled;
        }
        if (rc > 0) {
            // A descriptor that is not open gives an error, not readiness.
            if ((p.revents & POLLNVAL) != 0) {
                error_ = EBADF;
                return WaitResult::kError;
            }
            return WaitResult::kReady;
        }
        // A poll that timed out ran its whole slice, so that slice is added to spent_. The clock
        // kinds time out only once Left reaches 0, which is how a zero budget ends after a single
        // look.
        if (kind_ == Kind::kNotReady) {
            spent_ += slice;
        } else if (Left() <= 0) {
            return WaitResult::kTimeout;
        }
    }
}

// ---------------------------------------------------------------------------
// Connecting

int OpenSocket(int family, int type, int protocol, bool nonBlocking) {
    return socket(family, type | SOCK_CLOEXEC | (nonBlocking ? SOCK_NONBLOCK : 0), protocol);
}

int OpenSocket(const struct addrinfo& entry, bool nonBlocking) {
    int fd = OpenSocket(entry.ai_family, entry.ai_socktype, entry.ai_protocol, nonBlocking);
    if (fd >= 0 && (entry.ai_family == AF_INET || entry.ai_family == AF_INET6) &&
        entry.ai_socktype == SOCK_STREAM) {
        // Our links send a short request and wait for its answer: held back
        // by Nagle's algorithm behind the peer's delayed acknowledgement, such
        // a request waits some 40 ms for nothing. A link that cannot switch it
        // off still works, only slower, so a failure is not an error.
        int on = 1;
        (void)setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof(on));
    }
    return fd;
}

ConnectStart StartConnect(int fd, const struct sockaddr* address, socklen_t length) {
    if (connect(fd, address, length) == 0) {
        return ConnectStart::kConnected;
    }
    if (errno == EINPROGRESS || errno == EINTR) {
        return ConnectStart::kInProgress;
    }
    return ConnectStart::kFailed;
}

ConnectResult FinishConnect(int fd, WaitBudget& budget) {
    ConnectResult result;
    // Both a finished connect and a failed one wake this wait; SO_ERROR then tells which.
    WaitResult ready = budget.Wait(fd, POLLIN | POLLOUT);
    if (ready != WaitResult::kReady) {
        result.status = ready == WaitResult::kTimeout     ? ConnectResult::kTimeout
                        : ready == WaitResult::kCancelled ? ConnectResult::kCancelled
                                                          : ConnectResult::kWaitFailed;
        // A time-out is given ETIMEDOUT so callers can print it. A cancel carries 0.
        result.error = ready == WaitResult::kTimeout ? ETIMEDOUT
                       : ready == WaitResult::kError ? budget.error()
                                                     : 0;
        return result;
    }
    int error = 0;
    socklen_t length = sizeof(error);
    if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) != 0) {
        result.status = ConnectResult::kStatusUnreadable;
        result.error = errno;
    } else if (error != 0) {
        // When error is 0 the default kConnected stands.
        result.status = ConnectResult::kFailed;
        result.error = error;
    }
    return result;
}

ConnectResult Connect(int fd, const struct addrinfo& entry, WaitBudget& budget) {
    switch (StartConnect(fd, entry.ai_addr, entry.ai_addrlen)) {
        case ConnectStart::kConnected:
            return ConnectResult();
        case ConnectStart::kInProgress:
            return FinishConnect(fd, budget);
        case ConnectStart::kFailed:
            break;
    }
    ConnectResult refused;
    refused.status = ConnectResult::kRefused;
    // errno is still the one left by connect() in StartConnect.
    refused.error = errno;
    return refused;
}

int OpenConnected(const struct addrinfo& entry, WaitBudget& budget, bool keepNonBlocking,
                  ConnectResult* result) {
    ConnectResult local;
    // Every path writes to outcome: the caller's result, or a local one when none was given.
    ConnectResult& outcome = result != nullptr ? *result : local;
    if (entry.ai_addr == nullptr) {
        outcome.status = ConnectResult::kSocketFailed;
        outcome.error = EINVAL;
        return -1;
    }
    // Opened non-blocking so the connect can be bounded by the budget.
    int fd = OpenSocket(entry, true);
    if (fd < 0) {
        outcome.status = ConnectResult::kSocketFailed;
        outcome.error = errno;
        return -1;
    }
    outcome = Connect(fd, entry, budget);
    if (outcome.status != ConnectResult::kConnected) {
        CloseKeepErrno(fd);
        return -1;
    }
    if (!keepNonBlocking) {
        int flags = fcntl(fd, F_GETFL);
        // When switching back to blocking fails, the connected socket is closed and reported as
        // kSocketFailed.
        if (flags < 0 || fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) {
            outcome.status = ConnectResult::kSocketFailed;
            outcome.error = errno;
            CloseKeepErrno(fd);
            return -1;
        }
    }
    return fd;
}

// ---------------------------------------------------------------------------
// Sending and receiving

IoResult SendSome(int fd, const void* data, size_t length, int flags) {
    // The cast drops const only for the shared signature; on the sending path Move passes the data
    // to send() and never writes it.
    return Move(fd, const_cast<unsigned char*>(static_cast<const unsigned char*>(data)), length,
                flags, true);
}

IoResult ReceiveSome(int fd, void* buffer, size_t length, int flags) {
    return Move(fd, static_cast<unsigned char*>(buffer), length, flags, false);
}

IoResult SendAll(int fd, const void* data, size_t length, WaitBudget& budget, int flags) {
    return MoveAll(fd, const_cast<unsigned char*>(static_cast<const unsigned char*>(data)), length,
                   budget, flags, true);
}

IoResult ReceiveAll(int fd, void* buffer, size_t length, WaitBudget& budget, int flags) {
    return MoveAll(fd, static_cast<unsigned char*>(buffer), length, budget, flags, false);
}

}  // namespace tcp
}  // namespace torvin
