// Client stream sockets over TCP (and the connect step of unix sockets):
// name resolution, a connect with a time-out and an optional cancel flag, and
// sends and receives that wait within a time budget.
//
// Every socket made here is close-on-exec, so a program we start never holds
// a link of ours open; sends use MSG_NOSIGNAL, so a peer that went away is an
// error result and not SIGPIPE; waits use poll(), so any descriptor number
// works; an interrupted wait goes on with the time it has left. Nothing here
// logs: callers report failures in their own words from the results.
#pragma once

#include <netdb.h>
#include <sys/socket.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>

namespace torvin {
namespace tcp {

// A flag that another thread raises (value 1) to end a wait early.
using CancelFlag = std::atomic<int32_t>;

// With a cancel flag, no single wait lasts longer than this, so a raised flag
// ends a wait within about this time.
constexpr int kCancelRoundMs = 400;

// ---------------------------------------------------------------------------
// Resolution

// getaddrinfo for stream sockets of any family; service and protocol (0 or
// IPPROTO_TCP) as getaddrinfo takes them. 0, or the resolver's error code
// (for gai_strerror); the caller frees *list with freeaddrinfo, or hands it
// to an AddrInfoList.
int Resolve(const char* host, const char* service, int protocol, struct addrinfo** list);

struct AddrInfoFree {
    void operator()(struct addrinfo* list) const;
};
using AddrInfoList = std::unique_ptr<struct addrinfo, AddrInfoFree>;

// Tries the entries of list in order with connectOne, which returns a socket
// (0 or more) or a negative result. Stops at the first socket, or at a result
// for which stop returns true; returns that, else the last result (-1 for an
// empty list).
int ConnectFirst(const struct addrinfo* list,
                 const std::function<int(const struct addrinfo&)>& connectOne,
                 const std::function<bool(int)>& stop = nullptr);

// ---------------------------------------------------------------------------
// Waiting

enum class WaitResult { kReady, kTimeout, kCancelled, kError };

// How long a connect, send or receive may wait, and what counts towards it.
class WaitBudget {
public:
    enum class Kind {
        kTotal,     // the time since the budget was made
        kIdle,      // the time since the last bytes moved (Moved)
        kNotReady,  // only the waits that found the socket not ready
    };

    // ms of 0 or less: kTotal and kIdle still look once without waiting;
    // kNotReady times out before looking. roundMs caps a single wait (0: no
    // cap; with a cancel flag at most kCancelRoundMs).
    WaitBudget(Kind kind, int64_t ms, const CancelFlag* cancel = nullptr, int roundMs = 0);

    static WaitBudget Total(int64_t ms, const CancelFlag* cancel = nullptr) {
        return WaitBudget(Kind::kTotal, ms, cancel);
    }
    static WaitBudget Idle(int64_t ms) { return WaitBudget(Kind::kIdle, ms); }
    static WaitBudget NotReady(int64_t ms, const CancelFlag* cancel, int roundMs) {
        return WaitBudget(Kind::kNotReady, ms, cancel, roundMs);
    }

    // Waits until fd reports one of events (an error or hang-up counts as
    // ready: the next call meets it), the budget is spent, or the cancel flag
    // is seen raised; the flag is looked at after every wait, ready or not.
    WaitResult Wait(int fd, short events);
    // Bytes moved: an idle budget starts over.
    void Moved();
    // errno of the wait that gave kError.
    int error() const { return error_; }

private:
    int64_t Left() const;

    Kind kind_;
    int64_t ms_;
    const CancelFlag* cancel_;
    int roundMs_;
    int64_t start_;      // kTotal: creation; kIdle: the last bytes moved
    int64_t spent_ = 0;  // kNotReady
    int error_ = 0;
};

// ---------------------------------------------------------------------------
// Connecting

// A close-on-exec stream socket of the entry's family, type and protocol (or
// of the family, type and protocol given); non-blocking when asked. -1 with
// errno on failure. A TCP socket made from an entry sends at once
// (TCP_NODELAY): every link of the suite waits for the answer to what it sends.
int OpenSocket(const struct addrinfo& entry, bool nonBlocking);
int OpenSocket(int family, int type, int protocol, bool nonBlocking);

enum class ConnectStart { kConnected, kInProgress, kFailed };
// connect(). On a non-blocking socket EINPROGRESS, and on any socket an
// interrupted call (the connection goes on in the background), is
// kInProgress; kFailed leaves errno.
ConnectStart StartConnect(int fd, const struct sockaddr* address, socklen_t length);

struct ConnectResult {
    enum Status {
        kConnected,
        kSocketFailed,  // the socket could not be made or switched (errno in error)
        kRefused,       // connect() failed at once (errno in error)
        kWaitFailed,    // the wait failed (errno in error)
        kTimeout,
        kCancelled,
        kStatusUnreadable,  // SO_ERROR could not be read (errno in error)
        kFailed,            // SO_ERROR reported the failure (in error)
    };
    Status status = kConnected;
    int error = 0;
};

// Waits for a connect in progress within the budget and reads its outcome.
ConnectResult FinishConnect(int fd, WaitBudget& budget);
// StartConnect to the entry's address, then FinishConnect when in progress.
ConnectResult Connect(int fd, const struct addrinfo& entry, WaitBudget& budget);

// A socket for the entry, connected within the budget: made non-blocking,
// connected, and switched back to blocking unless keepNonBlocking. -1 on
// failure, with *result saying why; the socket is closed on every failure.
int OpenConnected(const struct addrinfo& entry, WaitBudget& budget, bool keepNonBlocking,
                  ConnectResult* result);

// ---------------------------------------------------------------------------
// Sending and receiving

enum class IoStatus {
    kDone,        // every byte moved
    kEnd,         // the peer closed (a receive of 0), or a send took nothing
    kWouldBlock,  // the socket takes or gives no more now (on a blocking
                  // socket: its kernel time-out expired)
    kTimeout,     // the budget ran out
    kCancelled,
    kWaitFailed,  // error holds errno
    kFailed,      // a send or receive failed; error holds errno
};

struct IoResult {
    IoStatus status = IoStatus::kDone;
    size_t done = 0;  // bytes moved by the call
    int error = 0;
};

// Moves bytes at once, without waiting, until all have moved or the socket
// stops (kWouldBlock, kEnd, kFailed); interrupted calls are repeated.
IoResult SendSome(int fd, const void* data, size_t length, int flags = 0);
IoResult ReceiveSome(int fd, void* buffer, size_t length, int flags = 0);

// Waits first, then moves bytes, waiting again whenever the socket has no
// room or no data, until all have moved, the stream ends or the budget is
// spent. A receive with MSG_PEEK ends with the first bytes it sees.
IoResult SendAll(int fd, const void* data, size_t length, WaitBudget& budget, int flags = 0);
IoResult ReceiveAll(int fd, void* buffer, size_t length, WaitBudget& budget, int flags = 0);

}  // namespace tcp
}  // namespace torvin
