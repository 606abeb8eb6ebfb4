/*
 * Opens TCP connections and moves bytes over them with deadlines. vorn_tcp_connect resolves the
 * host and connects to each address without blocking, waiting through vorn_tcp_select, which wraps
 * a single poll call; it then hands back the descriptor in blocking mode. The single calls
 * vorn_tcp_send and vorn_tcp_recv retry on EINTR and answer 0 where the call would block. The _ex
 * variants give them MSG_DONTWAIT inside TimedLoop, which alternates attempts with bounded
 * readiness waits until the whole buffer moves, an error occurs or the idle waits run out. The
 * remaining functions set options on a descriptor that is already open.
 */
#include "vorn_tcp.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <string>

#include "vorn_log.h"
#include "vorn/vorn_transport.h"

namespace {

using Clock = std::chrono::steady_clock;

// The wait is poll rather than select: a descriptor number above the
// fixed-size set limit would overrun an fd_set.
int32_t PollOnce(int32_t fd, uint32_t type, uint32_t timeout, short* revents) {
    // Only the asked-for events are set; POLLERR, POLLHUP and POLLNVAL come back in revents even
    // when not asked for.
    pollfd entry{};
    entry.fd = fd;
    if (type & vorn::kSelectRead) {
        entry.events |= POLLIN;
    }
    // A pending non-blocking connect finishes by becoming writable, so connect waits share POLLOUT
    // with write waits.
    if (type & (vorn::kSelectWrite | vorn::kSelectConnect)) {
        entry.events |= POLLOUT;
    }
    // The deadline is fixed once on the steady clock, so a retry after a signal waits only for the
    // time left, not the full time-out again.
    const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(timeout);
    for (;;) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        // A deadline already passed becomes a zero wait, which checks once without blocking; a
        // negative value would make poll wait forever.
        int ret = poll(&entry, 1, left.count() > 0 ? static_cast<int>(left.count()) : 0);
        // 0 means the time ran out and 1 that the descriptor has events; revents is written only
        // on these outcomes.
        if (ret >= 0) {
            *revents = entry.revents;
            return ret;
        }
        if (errno != EINTR) {
            return -1;
        }
    }
}

// One idle wait of the timed loops: how many there are, and how long each is.
struct IdleWaits {
    uint32_t count;
    uint32_t length;
};

// Spreads a time-out over waits of at most 100 ms: 0 gives no waits, 50 gives one wait of 50, 150
// gives one of 100, 250 gives two of 100 and 1000 gives ten of 100.
IdleWaits IdleWaitsFor(uint32_t timeout) {
    if (timeout == 0) {
        return {0, 0};
    }
    // Below 200 ms a single wait is used; from 200 on, the count is the number of whole hundreds,
    // and any remainder is dropped.
    uint32_t count = timeout < 200 ? 1 : timeout / 100;
    return {count, timeout < 100 ? timeout : 100};
}

// One send or receive; a connected socket is blocking, so the timed loops
// below ask for MSG_DONTWAIT: a peer that sends part of a message and then
// falls silent must not hold them past their time-out.
int32_t SendWith(int32_t fd, const void* data, uint32_t len, int flags) {
    for (;;) {
        // MSG_NOSIGNAL turns a write to a closed peer into an EPIPE error instead of a SIGPIPE,
        // which would end the process by default.
        ssize_t ret = send(fd, data, len, MSG_NOSIGNAL | flags);
        if (ret >= 0) {
            return static_cast<int32_t>(ret);
        }
        // Would-block is reported as 0 bytes moved rather than as an error, which is what lets
        // TimedLoop wait and retry.
        if (errno == EAGAIN || errno == EWOULDBLOCK) {
            return 0;
        }
        if (errno != EINTR) {
            int err = errno;
            VORN_LOGE("socket %d send failed, error(%d): %s.", fd, err, strerror(err));
            // errno is restored after logging because TimedLoop reads it to report the failure.
            errno = err;
            return -1;
        }
    }
}

int32_t RecvWith(int32_t fd, void* buff, uint32_t len, int flags) {
    for (;;) {
        ssize_t ret = recv(fd, buff, len, flags);
        // A zero-byte read means the peer closed the connection; it becomes -1 so that 0 keeps
        // meaning only would-block.
        if (ret == 0) {
            VORN_LOGE("socket %d recv failed, disconnected by remote server.", fd);
            return -1;
        }
        if (ret > 0) {
            return static_cast<int32_t>(ret);
        }
        if (errno == EAGAIN || errno == EWOULDBLOCK) {
            return 0;
        }
        if (errno != EINTR) {
            int err = errno;
            VORN_LOGE("socket %d recv failed, error(%d): %s.", fd, err, strerror(err));
            errno = err;
            return -1;
        }
    }
}

// Drives one send or receive over the whole buffer, giving each call the offset done and the bytes
// left. Progress loops straight back without waiting, and only a wait that times out counts
// against the idle budget, so a steady trickle of data can run past the time-out. Returns len when
// complete, -1 on an error, and the bytes moved so far when the waits run out or the wait itself
// fails. With a time-out of 0 it makes exactly one attempt.
template <typename Single>
int32_t TimedLoop(int32_t fd, uint32_t len, uint32_t timeout, uint32_t waitType, Single single,
                  const char* failure) {
    IdleWaits waits = IdleWaitsFor(timeout);
    uint32_t moved = 0;
    uint32_t idle = 0;
    for (;;) {
        int32_t ret = single(moved, len - moved);
        if (ret > 0) {
            moved += static_cast<uint32_t>(ret);
            if (moved == len) {
                return static_cast<int32_t>(len);
            }
            continue;
        }
        if (ret < 0) {
            int err = errno;
            VORN_LOGE("%s data failed, %s (%d)", failure, strerror(err), err);
            return -1;
        }
        // Reached after a would-block result; for example, a 300 ms time-out allows three
        // timed-out waits of 100 ms before the partial count is returned.
        if (idle >= waits.count) {
            return static_cast<int32_t>(moved);
        }
        int32_t ready = vorn_tcp_select(fd, waitType, waits.length);
        if (ready < 0) {
            return static_cast<int32_t>(moved);
        }
        // A ready descriptor does not use up an idle wait, since the next attempt should move
        // data.
        if (ready == 0) {
            ++idle;
        }
    }
}

}  // namespace

// Waits for the kinds in type and returns -1 on error, 0 on time-out, or a positive mask. ret is 1
// on this path, so a successful read wait returns 1|kSelectRead = 3 and a finished connect returns
// 1|kSelectWrite = 5; callers here only test for a value above zero.
int32_t vorn_tcp_select(int32_t fd, uint32_t type, uint32_t timeout) {
    if (fd == INVALID_SOCKET) {
        VORN_LOGE("invalid sock, fd:%d.", fd);
        return -1;
    }
    // A zero time-out returns 0 without polling, so it never reports a descriptor that is already
    // ready.
    if (timeout == 0) {
        return 0;
    }
    short revents = 0;
    int ret = PollOnce(fd, type, timeout, &revents);
    if (ret == 0) {
        return 0;
    }
    if (ret < 0) {
        int err = errno;
        VORN_LOGE("socket type:%d send failed, ret:%d error(%d): %s.", static_cast<int>(type), ret,
                  err, strerror(err));
        return -1;
    }
    int32_t result = ret;
    // Writable alone does not mean connected: SO_ERROR holds the outcome of the non-blocking
    // connect, and a refusal or an unreachable host is reported here as -1.
    if (type & vorn::kSelectConnect) {
        int pending = 0;
        socklen_t size = sizeof(pending);
        if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &pending, &size) != 0) {
            int err = errno;
            VORN_LOGE("getsockopt failed, error(%d): %s.", err, strerror(err));
            return -1;
        }
        if (pending != 0) {
            VORN_LOGE("getsockopt got SO_ERROR: (%d): %s.", pending, strerror(pending));
            return -1;
        }
        result = 1;
    }
    // An error or hang-up makes the descriptor ready for whatever was asked,
    // as select reports it: the next call then sees the failure.
    const short failed = POLLERR | POLLHUP | POLLNVAL;
    if ((type & vorn::kSelectRead) && (revents & (POLLIN | failed))) {
        result |= vorn::kSelectRead;
    }
    if ((type & (vorn::kSelectWrite | vorn::kSelectConnect)) && (revents & (POLLOUT | failed))) {
        result |= vorn::kSelectWrite;
    }
    return result;
}

// Each resolved address gets its own full time-out, so a name with three addresses that all time
// out can take three times timeout. The loop keeps the first descriptor that connects; each failed
// one is closed and reset to INVALID_SOCKET before the next address is tried.
int32_t vorn_tcp_connect(const char* host, uint32_t port, uint32_t timeout) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* list = nullptr;
    // The port is passed as a numeric service string; because the family is AF_UNSPEC, getaddrinfo
    // can return both IPv4 and IPv6 entries.
    std::string service = std::to_string(port);
    int rc = getaddrinfo(host, service.c_str(), &hints, &list);
    if (rc != 0) {
        VORN_LOGE("tcp connect, getaddrinfo failed, error: %s", gai_strerror(rc));
        return -1;
    }
    int32_t fd = INVALID_SOCKET;
    for (addrinfo* ai = list; ai != nullptr; ai = ai->ai_next) {
        fd = socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC, ai->ai_protocol);
        if (fd < 0) {
            fd = INVALID_SOCKET;
            VORN_LOGW("creat socket fd failed.");
            continue;
        }
        // The socket is non-blocking only during the connect, so that the connect can be bounded
        // by the time-out; it is set back to blocking once connected.
        vorn_tcp_set_blocking(fd, 0);
        vorn_tcp_set_keepalive(fd);
        if (vorn_tcp_set_no_delay(fd, 1) != 0) {
            VORN_LOGI("vorn_tcp_connect. vorn_tcp_set_no_delay failed");
        }
        // An immediate success skips the wait.
        if (connect(fd, ai->ai_addr, ai->ai_addrlen) == 0) {
            VORN_LOGI("connected to host success.");
            break;
        }
        if (errno != EINPROGRESS) {
            int err = errno;
            VORN_LOGW("connect to host failed, tcp error(%d): %s", err, strerror(err));
            close(fd);
            fd = INVALID_SOCKET;
            continue;
        }
        int32_t ready = vorn_tcp_select(fd, vorn::kSelectConnect, timeout);
        if (ready > 0) {
            VORN_LOGI("select connected to host success.");
            break;
        }
        int err = errno;
        if (ready == 0) {
            VORN_LOGW("connect to host timeout:%u, error(%d): %s", timeout, err, strerror(err));
        } else {
            VORN_LOGW("connect to host failed, error(%d): %s", err, strerror(err));
        }
        close(fd);
        fd = INVALID_SOCKET;
    }
    freeaddrinfo(list);
    if (fd == INVALID_SOCKET) {
        VORN_LOGE("connect to host failed, may be timeout or others");
        return -1;
    }
    // The caller gets a blocking descriptor; the _ex functions make each of their calls
    // non-blocking with MSG_DONTWAIT instead.
    if (vorn_tcp_set_blocking(fd, 1) != 0) {
        VORN_LOGE("set_blocking_mode block failed");
        close(fd);
        return -1;
    }
    return fd;
}

int32_t vorn_tcp_send(int32_t fd, const void* data, uint32_t len) {
    return SendWith(fd, data, len, 0);
}

int32_t vorn_tcp_recv(int32_t fd, void* buff, uint32_t len) {
    return RecvWith(fd, buff, len, 0);
}

int32_t vorn_tcp_send_ex(int32_t fd, const void* data, uint32_t len, uint32_t timeout) {
    if (fd == INVALID_SOCKET || data == nullptr || len == 0) {
        VORN_LOGE("invalid params, sock:%d data:%p len:%u.", fd, data, len);
        return -1;
    }
    const auto* bytes = static_cast<const uint8_t*>(data);
    return TimedLoop(
        fd, len, timeout, vorn::kSelectWrite,
        [&](uint32_t done, uint32_t left) {
            return SendWith(fd, bytes + done, left, MSG_DONTWAIT);
        },
        "send");
}

int32_t vorn_tcp_recv_ex(int32_t fd, void* buff, uint32_t len, uint32_t timeout) {
    if (fd == INVALID_SOCKET || buff == nullptr || len == 0) {
        VORN_LOGE("invalid params, sock:%d buff:%p len:%u.", fd, buff, len);
        return -1;
    }
    auto* bytes = static_cast<uint8_t*>(buff);
    return TimedLoop(
        fd, len, timeout, vorn::kSelectRead,
        [&](uint32_t done, uint32_t left) {
            return RecvWith(fd, bytes + done, left, MSG_DONTWAIT);
        },
        "recv");
}

void vorn_tcp_close(int32_t fd) {
    if (fd == INVALID_SOCKET) {
        return;
    }
    // shutdown ends both directions of the connection before the descriptor is released.
    shutdown(fd, SHUT_RDWR);
    close(fd);
}

int32_t vorn_tcp_set_no_delay(int32_t fd, uint32_t delay) {
    if (fd == INVALID_SOCKET) {
        VORN_LOGE("invalid sock, fd:%d.", fd);
        return -1;
    }
    // A delay of 1 sets TCP_NODELAY, turning off Nagle's coalescing of small writes; 0 turns it
    // back on.
    int32_t flag = static_cast<int32_t>(delay);
    return setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &flag, sizeof(flag));
}

int32_t vorn_tcp_set_blocking(int32_t fd, int32_t blocking) {
    if (fd == INVALID_SOCKET) {
        VORN_LOGE("invalid sock, fd:%d.", fd);
        return -1;
    }
    int flags = fcntl(fd, F_GETFL);
    if (flags >= 0) {
        // Only 1 means blocking; any other value makes the descriptor non-blocking.
        flags = blocking == 1 ? (flags & ~O_NONBLOCK) : (flags | O_NONBLOCK);
        if (fcntl(fd, F_SETFL, flags) == 0) {
            return 0;
        }
    }
    int err = errno;
    VORN_LOGE("fcntl failed, errno %d, strerror %s", err, strerror(err));
    return -1;
}

void vorn_tcp_set_keepalive(int32_t fd) {
    if (fd == INVALID_SOCKET) {
        VORN_LOGE("invalid sock, fd:%d.", fd);
        return;
    }
    int on = 1;
    int status = setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof(on));
    if (status != 0) {
        VORN_LOGE("set tcp alive failed., status: %d", status);
        return;
    }
    // With these values a silent peer is detected after about 10 s of idle time plus 5 probes 10 s
    // apart, roughly 60 s in all. A failure of any of the three calls is only logged, and
    // keep-alive stays on with the system default for that setting.
    int idle = 10;
    int interval = 10;
    int count = 5;
    if (setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof(idle)) != 0) {
        VORN_LOGW("set sock keepidle failed.");
    }
    if (setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &interval, sizeof(interval)) != 0) {
        VORN_LOGW("set sock keepintvl failed.");
    }
    if (setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &count, sizeof(count)) != 0) {
        VORN_LOGW("set sock keepcnt failed.");
    }
}

// Returns -1 for an invalid descriptor and 0 when the address cannot be read, so a 0 here is not a
// real port.
int32_t vorn_tcp_get_local_port(int32_t fd) {
    if (fd == INVALID_SOCKET) {
        return -1;
    }
    sockaddr_storage address{};
    socklen_t size = sizeof(address);
    if (getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size) != 0) {
        return 0;
    }
    // The port sits at the same offset in IPv4 and IPv6 addresses.
    return ntohs(reinterpret_cast<sockaddr_in*>(&address)->sin_port);
}
