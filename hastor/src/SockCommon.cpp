#include "SockCommon.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstring>

#include "Torvin/LogFile.h"

namespace {

// One round of the non-blocking style.
constexpr int kRoundMs = 400;

int64_t NowMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

bool Cancelled(const std::atomic<int32_t>* cancel) {
    return cancel != nullptr && cancel->load() == 1;
}

// Rounds of 400 ms in a time-out of whole seconds (64-bit, so large
// time-outs cannot overflow).
int64_t Rounds(int timeout) {
    return timeout <= 0 ? 0 : static_cast<int64_t>(timeout) * 1000000 / (kRoundMs * 1000);
}

// Closes fd without disturbing the errno a caller may still log.
void CloseKeepErrno(int fd) {
    int saved = errno;
    close(fd);
    errno = saved;
}

// Reads SO_ERROR after a connect became ready: 0 connected, -1 otherwise (logged).
int CheckConnected(int fd) {
    int error = 0;
    socklen_t length = sizeof(error);
    if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) != 0) {
        MV_LOGE("getsockopt SO_ERROR error, errno=%d, reason=%s", errno, strerror(errno));
        return -1;
    }
    if (error != 0) {
        MV_LOGE("getsockopt SO_ERROR ok, nerr=%d, errno=%d, reason=%s", error, errno,
                strerror(error));
        return -1;
    }
    return 0;
}

// The shared loop of the non-blocking send and receive.
int TransferNonBlock(int fd, unsigned char* data, int length, int timeout,
                     const std::atomic<int32_t>* cancel, bool sending) {
    if (fd < 0 || length < 0 || (data == nullptr && length > 0)) {
        MV_LOGE("The parameters are invalid.");
        return -1;
    }
    const int64_t rounds = Rounds(timeout);
    int64_t used = 0;
    int done = 0;
    for (;;) {
        if (used >= rounds) {
            return -2;
        }
        struct pollfd p = {fd, static_cast<short>(sending ? POLLOUT : POLLIN), 0};
        int rc = poll(&p, 1, kRoundMs);
        if (rc < 0) {
            if (errno == EINTR) {
                continue;
            }
            MV_LOGE("select fail, ret=%d, errno=%d, strerror=%s", rc, errno, strerror(errno));
            return -1;
        }
        if (Cancelled(cancel)) {
            return -3;
        }
        if (rc == 0) {
            ++used;
            continue;
        }
        if ((p.revents & POLLNVAL) != 0) {
            MV_LOGE("select fail, ret=%d, errno=%d, strerror=%s", -1, EBADF, strerror(EBADF));
            return -1;
        }
        while (done < length) {
            ssize_t n =
                sending ? send(fd, data + done, static_cast<size_t>(length - done), MSG_NOSIGNAL)
                        : recv(fd, data + done, static_cast<size_t>(length - done), 0);
            if (n > 0) {
                done += static_cast<int>(n);
                continue;
            }
            if (n == 0) {
                return done;
            }
            if (errno == EINTR) {
                continue;
            }
            if (errno == EAGAIN || errno == EWOULDBLOCK) {
                break;  // wait again; this does not count a round
            }
            return -1;
        }
        if (done == length) {
            return length;
        }
    }
}

// The shared loop of the blocking send and receive.
int TransferBlock(int fd, unsigned char* data, int length, bool sending) {
    if (fd < 0 || length < 0 || (data == nullptr && length > 0)) {
        MV_LOGE("The parameters are invalid.");
        return -1;
    }
    int done = 0;
    while (done < length) {
        ssize_t n = sending
                        ? send(fd, data + done, static_cast<size_t>(length - done), MSG_NOSIGNAL)
                        : recv(fd, data + done, static_cast<size_t>(length - done), 0);
        if (n > 0) {
            done += static_cast<int>(n);
            continue;
        }
        if (n == 0) {
            return done;
        }
        if (errno == EINTR) {
            continue;
        }
        return (errno == EAGAIN || errno == EWOULDBLOCK) ? -2 : -1;
    }
    return length;
}

}  // namespace

bool make_addrinfo(const char* host, int port, struct addrinfo** out) {
    if (host == nullptr || out == nullptr) {
        MV_LOGE("The parameters are invalid.");
        return false;
    }
    *out = nullptr;
    char service[6];
    int ret = snprintf(service, sizeof(service), "%d", port);
    if (ret < 0 || ret >= static_cast<int>(sizeof(service)) || port < 0 || port > 65535) {
        MV_LOGE("convert port from uint16_t to char* failed. ret=%d", ret);
        return false;
    }
    struct addrinfo hints;
    memset(&hints, 0, sizeof(hints));
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_protocol = IPPROTO_TCP;
    int rc = getaddrinfo(host, service, &hints, out);
    if (rc != 0) {
        MV_LOGE("getaddrinfo: %s", gai_strerror(rc));
        *out = nullptr;
        return false;
    }
    return true;
}

int tcp_connect_to(const struct addrinfo* entry, int timeout) {
    if (entry == nullptr || entry->ai_addr == nullptr) {
        MV_LOGE("The parameters are invalid.");
        return -1;
    }
    if (timeout < 0) {
        timeout = 0;
    }
    int fd = socket(entry->ai_family, entry->ai_socktype | SOCK_CLOEXEC, entry->ai_protocol);
    if (fd < 0) {
        MV_LOGE("socket error, errno=%d, reason=%s", errno, strerror(errno));
        return -1;
    }
    struct timeval tv = {timeout, 0};
    if (setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof(tv)) != 0) {
        MV_LOGE("setsockopt SO_SNDTIMEO error, errno=%d, reason=%s", errno, strerror(errno));
        CloseKeepErrno(fd);
        return -1;
    }
    if (setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv)) != 0) {
        MV_LOGE(" setsockopt SO_RCVTIMEO error, errno=%d, reason=%s", errno, strerror(errno));
        CloseKeepErrno(fd);
        return -1;
    }
    int flags = fcntl(fd, F_GETFL);
    if (flags < 0 || fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0) {
        MV_LOGE("fcntl error, errno=%d, reason=%s", errno, strerror(errno));
        CloseKeepErrno(fd);
        return -1;
    }
    if (connect(fd, entry->ai_addr, entry->ai_addrlen) == 0) {
        fcntl(fd, F_SETFL, flags);
        return fd;
    }
    if (errno != EINPROGRESS && errno != EINTR) {
        MV_LOGI(" connect error, errno=%d, reason=%s", errno, strerror(errno));
        CloseKeepErrno(fd);
        return -1;
    }
    // One wait for the whole time-out; an interrupted wait goes on with the time left.
    const int64_t deadline = NowMs() + static_cast<int64_t>(timeout) * 1000;
    int rc;
    for (;;) {
        int64_t left = deadline - NowMs();
        struct pollfd p = {fd, POLLIN | POLLOUT, 0};
        rc = poll(&p, 1, static_cast<int>(left < 0 ? 0 : (left > INT_MAX ? INT_MAX : left)));
        if (rc >= 0 || errno != EINTR) {
            break;
        }
    }
    if (rc < 0) {
        MV_LOGE("select fail, ret=%d, errno=%d, strerror=%s", rc, errno, strerror(errno));
        CloseKeepErrno(fd);
        return -1;
    }
    if (rc == 0) {
        MV_LOGE("select timeout, errno=%d, reason=%s", errno, strerror(errno));
        CloseKeepErrno(fd);
        return -2;
    }
    if (CheckConnected(fd) != 0) {
        CloseKeepErrno(fd);
        return -1;
    }
    fcntl(fd, F_SETFL, flags);
    return fd;
}

int tcp_connect_to_nonblock(const struct addrinfo* entry, int timeout,
                            const std::atomic<int32_t>* cancel) {
    if (entry == nullptr || entry->ai_addr == nullptr || cancel == nullptr) {
        MV_LOGE("The parameters are invalid.");
        return -1;
    }
    int fd = socket(entry->ai_family, entry->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK,
                    entry->ai_protocol);
    if (fd < 0) {
        MV_LOGE("socket error, errno=%d, reason=%s", errno, strerror(errno));
        return -1;
    }
    if (connect(fd, entry->ai_addr, entry->ai_addrlen) == 0) {
        return fd;
    }
    if (errno != EINPROGRESS && errno != EINTR) {
        MV_LOGE(" connect error, errno=%d, reason=%s", errno, strerror(errno));
        CloseKeepErrno(fd);
        return -1;
    }
    const int64_t rounds = Rounds(timeout) + 1;
    int64_t used = 0;
    while (used < rounds) {
        struct pollfd p = {fd, POLLIN | POLLOUT, 0};
        int rc = poll(&p, 1, kRoundMs);
        if (rc < 0) {
            if (errno == EINTR) {
                continue;
            }
            MV_LOGE("select fail, ret=%d, errno=%d, strerror=%s", rc, errno, strerror(errno));
            CloseKeepErrno(fd);
            return -1;
        }
        if (Cancelled(cancel)) {
            close(fd);
            return -3;
        }
        if (rc > 0) {
            if (CheckConnected(fd) != 0) {
                CloseKeepErrno(fd);
                return -1;
            }
            return fd;
        }
        ++used;
    }
    MV_LOGE("select timeout, errno=%d, reason=%s", ETIMEDOUT, strerror(ETIMEDOUT));
    close(fd);
    return -2;
}

int tcp_connect_host(const char* host, int port, int timeout) {
    if (host == nullptr) {
        MV_LOGE("host is NULL");
        return -1;
    }
    struct addrinfo* list = nullptr;
    if (!make_addrinfo(host, port, &list)) {
        MV_LOGE("tcp connect host make addrinfo fail");
        return -1;
    }
    int result = -1;
    for (struct addrinfo* entry = list; entry != nullptr; entry = entry->ai_next) {
        result = tcp_connect_to(entry, timeout);
        if (result >= 0) {
            break;
        }
    }
    freeaddrinfo(list);
    return result;
}

int tcp_connect_host_nonblock(const char* host, int port, int timeout,
                              const std::atomic<int32_t>* cancel) {
    if (host == nullptr) {
        MV_LOGE("host is NULL");
        return -1;
    }
    struct addrinfo* list = nullptr;
    if (!make_addrinfo(host, port, &list)) {
        MV_LOGE("tcp connect host noblock make addrinfo fail");
        return -1;
    }
    int result = -1;
    for (struct addrinfo* entry = list; entry != nullptr; entry = entry->ai_next) {
        result = tcp_connect_to_nonblock(entry, timeout, cancel);
        if (result >= 0 || result == -3) {
            break;
        }
    }
    freeaddrinfo(list);
    return result;
}

int send_data_nonblock(int fd, const void* data, int length, int timeout,
                       const std::atomic<int32_t>* cancel) {
    return TransferNonBlock(fd, const_cast<unsigned char*>(static_cast<const unsigned char*>(data)),
                            length, timeout, cancel, true);
}

int recv_data_nonblock(int fd, void* buffer, int length, int timeout,
                       const std::atomic<int32_t>* cancel) {
    return TransferNonBlock(fd, static_cast<unsigned char*>(buffer), length, timeout, cancel,
                            false);
}

int send_data_block(int fd, const void* data, int length) {
    return TransferBlock(fd, const_cast<unsigned char*>(static_cast<const unsigned char*>(data)),
                         length, true);
}

int recv_data_block(int fd, void* buffer, int length) {
    return TransferBlock(fd, static_cast<unsigned char*>(buffer), length, false);
}
