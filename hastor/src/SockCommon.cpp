#include "SockCommon.h"

#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <functional>

#include "Torvin/LogFile.h"
#include "Torvin/TcpSocket.h"

namespace {

using torvin::tcp::ConnectResult;
using torvin::tcp::IoResult;
using torvin::tcp::IoStatus;
using torvin::tcp::WaitBudget;

// One round of the non-blocking style.
constexpr int kRoundMs = 400;

// Rounds of 400 ms in a time-out of whole seconds (64-bit, so large
// time-outs cannot overflow).
int64_t Rounds(int timeout) {
    return timeout <= 0 ? 0 : static_cast<int64_t>(timeout) * 1000000 / (kRoundMs * 1000);
}

// Logs why a single-address connect failed and gives its result.
int ConnectFailure(const ConnectResult& result, bool refusalIsError) {
    const int error = result.error;
    switch (result.status) {
        case ConnectResult::kSocketFailed:
            MV_LOGE("socket error, errno=%d, reason=%s", error, strerror(error));
            return -1;
        case ConnectResult::kRefused:
            if (refusalIsError) {
                MV_LOGE(" connect error, errno=%d, reason=%s", error, strerror(error));
            } else {
                MV_LOGI(" connect error, errno=%d, reason=%s", error, strerror(error));
            }
            return -1;
        case ConnectResult::kWaitFailed:
            MV_LOGE("select fail, ret=%d, errno=%d, strerror=%s", -1, error, strerror(error));
            return -1;
        case ConnectResult::kTimeout:
            MV_LOGE("select timeout, errno=%d, reason=%s", error, strerror(error));
            return -2;
        case ConnectResult::kCancelled:
            return -3;
        case ConnectResult::kStatusUnreadable:
            MV_LOGE("getsockopt SO_ERROR error, errno=%d, reason=%s", error, strerror(error));
            return -1;
        case ConnectResult::kFailed:
            MV_LOGE("getsockopt SO_ERROR ok, nerr=%d, errno=%d, reason=%s", error, errno,
                    strerror(error));
            return -1;
        case ConnectResult::kConnected:
            break;
    }
    return -1;
}

// Resolves host and tries each address with connectOne (the first socket, or
// the last result; the non-blocking form also stops at a cancel).
int ConnectHost(const char* host, int port, const char* resolveFailure,
                const std::function<int(const struct addrinfo&)>& connectOne) {
    if (host == nullptr) {
        MV_LOGE("host is NULL");
        return -1;
    }
    struct addrinfo* list = nullptr;
    if (!make_addrinfo(host, port, &list)) {
        MV_LOGE("%s", resolveFailure);
        return -1;
    }
    torvin::tcp::AddrInfoList owned(list);
    return torvin::tcp::ConnectFirst(list, connectOne, [](int result) { return result == -3; });
}

// The result of a transfer in either style: the length, the count so far
// when the stream ended, -2 for a time-out (of the rounds, or of the kernel on
// a blocking socket), -3 cancelled, -1 on an error (a failed wait logged).
int TransferResult(const IoResult& moved, int length) {
    switch (moved.status) {
        case IoStatus::kDone:
            return length;
        case IoStatus::kEnd:
            return static_cast<int>(moved.done);
        case IoStatus::kTimeout:
        case IoStatus::kWouldBlock:
            return -2;
        case IoStatus::kCancelled:
            return -3;
        case IoStatus::kWaitFailed:
            MV_LOGE("select fail, ret=%d, errno=%d, strerror=%s", -1, moved.error,
                    strerror(moved.error));
            break;
        case IoStatus::kFailed:
            break;
    }
    errno = moved.error;
    return -1;
}

bool TransferArgumentsValid(int fd, const void* data, int length) {
    if (fd < 0 || length < 0 || (data == nullptr && length > 0)) {
        MV_LOGE("The parameters are invalid.");
        return false;
    }
    return true;
}

// The shared part of the non-blocking send and receive: the time-out is the
// time the socket stayed not ready, counted in whole rounds.
int TransferNonBlock(int fd, unsigned char* data, int length, int timeout,
                     const std::atomic<int32_t>* cancel, bool sending) {
    if (!TransferArgumentsValid(fd, data, length)) {
        return -1;
    }
    WaitBudget budget = WaitBudget::NotReady(Rounds(timeout) * kRoundMs, cancel, kRoundMs);
    IoResult moved = sending
                         ? torvin::tcp::SendAll(fd, data, static_cast<size_t>(length), budget)
                         : torvin::tcp::ReceiveAll(fd, data, static_cast<size_t>(length), budget);
    return TransferResult(moved, length);
}

// The shared part of the blocking send and receive: the socket's kernel
// time-out ends a call that waits too long.
int TransferBlock(int fd, unsigned char* data, int length, bool sending) {
    if (!TransferArgumentsValid(fd, data, length)) {
        return -1;
    }
    IoResult moved = sending ? torvin::tcp::SendSome(fd, data, static_cast<size_t>(length))
                             : torvin::tcp::ReceiveSome(fd, data, static_cast<size_t>(length));
    return TransferResult(moved, length);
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
    int rc = torvin::tcp::Resolve(host, service, IPPROTO_TCP, out);
    if (rc != 0) {
        MV_LOGE("getaddrinfo: %s", gai_strerror(rc));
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
    // One wait for the whole time-out.
    WaitBudget budget = WaitBudget::Total(static_cast<int64_t>(timeout) * 1000);
    ConnectResult result;
    int fd = torvin::tcp::OpenConnected(*entry, budget, false, &result);
    if (fd < 0) {
        return ConnectFailure(result, false);
    }
    // Reads and writes on the blocking socket end after the time-out.
    struct timeval tv = {timeout, 0};
    if (setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof(tv)) != 0) {
        MV_LOGE("setsockopt SO_SNDTIMEO error, errno=%d, reason=%s", errno, strerror(errno));
        close(fd);
        return -1;
    }
    if (setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv)) != 0) {
        MV_LOGE(" setsockopt SO_RCVTIMEO error, errno=%d, reason=%s", errno, strerror(errno));
        close(fd);
        return -1;
    }
    return fd;
}

int tcp_connect_to_nonblock(const struct addrinfo* entry, int timeout,
                            const std::atomic<int32_t>* cancel) {
    if (entry == nullptr || entry->ai_addr == nullptr || cancel == nullptr) {
        MV_LOGE("The parameters are invalid.");
        return -1;
    }
    // One round more than a transfer of the same time-out gets.
    WaitBudget budget = WaitBudget::NotReady((Rounds(timeout) + 1) * kRoundMs, cancel, kRoundMs);
    ConnectResult result;
    int fd = torvin::tcp::OpenConnected(*entry, budget, true, &result);
    return fd >= 0 ? fd : ConnectFailure(result, true);
}

int tcp_connect_host(const char* host, int port, int timeout) {
    return ConnectHost(
        host, port, "tcp connect host make addrinfo fail",
        [timeout](const struct addrinfo& entry) { return tcp_connect_to(&entry, timeout); });
}

int tcp_connect_host_nonblock(const char* host, int port, int timeout,
                              const std::atomic<int32_t>* cancel) {
    return ConnectHost(host, port, "tcp connect host noblock make addrinfo fail",
                       [timeout, cancel](const struct addrinfo& entry) {
                           return tcp_connect_to_nonblock(&entry, timeout, cancel);
                       });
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
