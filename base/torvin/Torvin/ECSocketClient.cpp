#include "Torvin/ECSocketClient.h"

#include <errno.h>
#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <climits>
#include <cstring>

#include "Torvin/LogFile.h"

namespace {

// Longest address text Connect accepts.
constexpr size_t kMaxAddress = 100;

}  // namespace

ECSocketClient::ECSocketClient(const std::string& path, bool blocking, long timeoutMs)
    : mAddress(path), mPort(0), mKind(kUnix), mTimeout(timeoutMs), mBlocking(blocking) {}

ECSocketClient::ECSocketClient(const std::string& host, uint16_t port, bool blocking,
                               long timeoutMs)
    : mAddress(host), mPort(port), mKind(kTcp), mTimeout(timeoutMs), mBlocking(blocking) {}

ECSocketClient::~ECSocketClient() {
    if (mFd >= 0) {
        Close();
    }
}

bool ECSocketClient::Connect() {
    if (mAddress.empty() || mAddress.size() > kMaxAddress) {
        MV_LOGE("[cms] socket host is invalid.");
        return false;
    }
    if (mFd >= 0) {
        Close();
    }
    bool started;
    if (mKind == kUnix) {
        started = UnixConnect();
    } else if (mKind == kTcp) {
        started = TcpConnect();
    } else {
        return false;
    }
    if (mBlocking || !started) {
        return started;
    }
    if (CheckWriteable(mTimeout) != 1) {
        return false;
    }
    int error = 0;
    socklen_t size = sizeof(error);
    if (getsockopt(mFd, SOL_SOCKET, SO_ERROR, &error, &size) != 0) {
        return false;
    }
    return error == 0;
}

bool ECSocketClient::UnixConnect() {
    mFd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (mFd < 0) {
        MV_LOGE("[cms] socket create failed.");
        return false;
    }
    sockaddr_un address;
    memset(&address, 0, sizeof(address));
    address.sun_family = AF_UNIX;
    strncpy(address.sun_path, mAddress.c_str(), sizeof(address.sun_path) - 1);
    if (!mBlocking) {
        SetSocketBlock(false);
    }
    int result = connect(mFd, reinterpret_cast<sockaddr*>(&address), sizeof(address));
    if (result == 0 || (!mBlocking && errno == EINPROGRESS)) {
        return true;
    }
    MV_LOGE("[cms] domain socket connect failed, errno:%d.", errno);
    Close();
    return false;
}

bool ECSocketClient::TcpConnect() {
    addrinfo hints;
    memset(&hints, 0, sizeof(hints));
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* list = nullptr;
    std::string port = std::to_string(mPort);
    int rc = getaddrinfo(mAddress.c_str(), port.c_str(), &hints, &list);
    if (rc != 0) {
        MV_LOGE("tcp connect, getaddrinfo failed, error: %s", gai_strerror(rc));
        return false;
    }
    bool connected = false;
    for (addrinfo* entry = list; entry != nullptr && !connected; entry = entry->ai_next) {
        mFd = socket(entry->ai_family, entry->ai_socktype | SOCK_CLOEXEC, entry->ai_protocol);
        if (mFd < 0) {
            MV_LOGE("[cms] socket create failed.");
            continue;
        }
        if (!mBlocking) {
            SetSocketBlock(false);
        }
        int result = connect(mFd, entry->ai_addr, entry->ai_addrlen);
        if (result == 0) {
            MV_LOGI("connected to host success.");
            connected = true;
        } else if (!mBlocking && errno == EINPROGRESS) {
            connected = true;
        } else {
            MV_LOGE("[cms] socket connect failed, error:%d.", errno);
            Close();
        }
    }
    freeaddrinfo(list);
    return connected;
}

ssize_t ECSocketClient::RecvData(unsigned char* buffer, size_t length, long /*timeout*/) {
    if (buffer == nullptr || length == 0) {
        MV_LOGE("[cms] Recv Data invalid param.");
        return -1;
    }
    if (mFd < 0) {
        return -1;
    }
    size_t received = 0;
    while (received < length) {
        ssize_t n = recv(mFd, buffer + received, length - received, 0);
        if (n > 0) {
            received += static_cast<size_t>(n);
        } else if (n == 0) {
            Close();
            break;
        } else if (errno == EINTR) {
            continue;
        } else if (errno == EAGAIN || errno == EWOULDBLOCK) {
            break;
        } else {
            MV_LOGI("[cms] Recv Data failed, errno:%d.", errno);
            return -1;
        }
    }
    return static_cast<ssize_t>(received);
}

ssize_t ECSocketClient::SendData(const unsigned char* data, size_t length, long /*timeout*/) {
    if (data == nullptr || length == 0) {
        MV_LOGE("[cms] Send Data invalid param.");
        return -1;
    }
    if (mFd < 0) {
        return -1;
    }
    size_t sent = 0;
    while (sent < length) {
        // MSG_NOSIGNAL: a peer that went away is an error result, not SIGPIPE.
        ssize_t n = send(mFd, data + sent, length - sent, MSG_NOSIGNAL);
        if (n >= 0) {
            sent += static_cast<size_t>(n);
        } else if (errno == EINTR) {
            continue;
        } else if (errno == EAGAIN || errno == EWOULDBLOCK) {
            break;
        } else {
            MV_LOGI("[cms] Send Data failed, errno:%d.", errno);
            return -1;
        }
    }
    return static_cast<ssize_t>(sent);
}

int ECSocketClient::CheckRWable(int mode, long ms) {
    if (mFd < 0) {
        return kError;
    }
    if (ms < 0) {
        MV_LOGE("[cms] sockclient select failed, errno:%d.", EINVAL);
        return kError;
    }
    bool wantRead = mode != kCheckWrite;
    bool wantWrite = mode != kCheckRead;
    // poll rather than select: any descriptor number works, and nothing is
    // written outside a fixed-size set.
    pollfd entry;
    entry.fd = mFd;
    entry.events = static_cast<short>((wantRead ? POLLIN : 0) | (wantWrite ? POLLOUT : 0));
    entry.revents = 0;
    int timeout = ms > INT_MAX ? INT_MAX : static_cast<int>(ms);
    int rc = poll(&entry, 1, timeout);
    if (rc < 0) {
        if (errno == EINTR || errno == EAGAIN) {
            return kNotReady;
        }
        MV_LOGE("[cms] sockclient select failed, errno:%d.", errno);
        return kError;
    }
    if (rc == 0) {
        return kNotReady;
    }
    if (entry.revents & POLLNVAL) {
        MV_LOGE("[cms] sockclient select failed, errno:%d.", EBADF);
        return kError;
    }
    // An error or hang-up counts as ready in the directions asked for, as
    // select reports it; the next read or write meets the condition.
    short broken = POLLERR | POLLHUP;
    bool readable = wantRead && (entry.revents & (POLLIN | broken));
    bool writable = wantWrite && (entry.revents & (POLLOUT | broken));
    if (readable && writable) {
        return kReadWritable;
    }
    if (readable) {
        return kReadable;
    }
    return writable ? kWritable : kNotReady;
}

int ECSocketClient::CheckReadable(long ms) {
    int rc = CheckRWable(kCheckRead, ms);
    return rc < 0 ? -1 : (rc == kNotReady ? 0 : 1);
}

int ECSocketClient::CheckWriteable(long ms) {
    int rc = CheckRWable(kCheckWrite, ms);
    return rc < 0 ? -1 : (rc == kNotReady ? 0 : 1);
}

bool ECSocketClient::SetSocketBlock(bool blocking) {
    int flags = fcntl(mFd, F_GETFL, 0);
    if (flags < 0) {
        MV_LOGE("sock:%d get fcntl failed.", mFd);
        return false;
    }
    flags = blocking ? (flags & ~O_NONBLOCK) : (flags | O_NONBLOCK);
    if (fcntl(mFd, F_SETFL, flags) < 0) {
        MV_LOGE("sock:%d set fcntl block failed.", mFd);
        return false;
    }
    return true;
}

void ECSocketClient::Close() {
    if (mFd >= 0) {
        MV_LOGD("[cms] sock client close, fd:%d", mFd);
        close(mFd);
    }
    mFd = -1;
}
