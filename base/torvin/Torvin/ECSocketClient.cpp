/*
 * Implements the socket client on top of the torvin::tcp helpers. Connect checks the address and
 * closes any open descriptor. UnixConnect or TcpConnect then opens a socket and starts connect()
 * through StartConnect, and a non-blocking client waits in FinishConnect within mTimeout. The
 * descriptor mFd is the shared state: a failed start closes it back to -1, and RecvData, SendData
 * and CheckRWable return -1 while it is not open. CheckRWable does a single poll, and
 * CheckReadable and CheckWriteable fold its answer into 1, 0 or -1.
 */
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
#include "Torvin/TcpSocket.h"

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
    // An empty address, or one longer than 100 characters, is refused before anything is closed,
    // so an existing connection stays open in that case.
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
    // A blocking connect has already finished inside StartConnect, and a failed start has nothing
    // to wait for. Only a started non-blocking connect goes on to FinishConnect.
    if (mBlocking || !started) {
        return started;
    }
    // The whole mTimeout is one budget for the wait. Only kConnected counts as success, and
    // Connect itself does not close mFd after a failed wait.
    auto budget = torvin::tcp::WaitBudget::Total(mTimeout);
    return torvin::tcp::FinishConnect(mFd, budget).status == torvin::tcp::ConnectResult::kConnected;
}

bool ECSocketClient::UnixConnect() {
    mFd = torvin::tcp::OpenSocket(AF_UNIX, SOCK_STREAM, 0, !mBlocking);
    if (mFd < 0) {
        MV_LOGE("[cms] socket create failed.");
        return false;
    }
    sockaddr_un address;
    memset(&address, 0, sizeof(address));
    address.sun_family = AF_UNIX;
    // strncpy copies at most the size of sun_path minus one byte, so a longer path is cut short,
    // and the zeroed last byte keeps it NUL-terminated.
    strncpy(address.sun_path, mAddress.c_str(), sizeof(address.sun_path) - 1);
    // The full sockaddr_un size is passed rather than the path length; the zeroed tail pads the
    // path.
    if (StartConnect(reinterpret_cast<sockaddr*>(&address), sizeof(address))) {
        return true;
    }
    MV_LOGE("[cms] domain socket connect failed, errno:%d.", errno);
    Close();
    return false;
}

bool ECSocketClient::TcpConnect() {
    addrinfo* list = nullptr;
    std::string port = std::to_string(mPort);
    // The port goes to the resolver as decimal text; for example, port 8080 becomes "8080". A
    // resolver failure returns before any socket exists and logs its gai_strerror text.
    int rc = torvin::tcp::Resolve(mAddress.c_str(), port.c_str(), 0, &list);
    if (rc != 0) {
        MV_LOGE("tcp connect, getaddrinfo failed, error: %s", gai_strerror(rc));
        return false;
    }
    torvin::tcp::AddrInfoList owned(list);
    // ConnectFirst calls the lambda with resolved entries. The lambda sets mFd itself and closes
    // it on a failed start, so a failed entry leaves -1 behind. The lambda's result is then
    // assigned to mFd again.
    mFd = torvin::tcp::ConnectFirst(list, [this](const addrinfo& entry) {
        mFd = torvin::tcp::OpenSocket(entry, !mBlocking);
        if (mFd < 0) {
            MV_LOGE("[cms] socket create failed.");
            return -1;
        }
        if (StartConnect(entry.ai_addr, entry.ai_addrlen)) {
            return mFd;
        }
        MV_LOGE("[cms] socket connect failed, error:%d.", errno);
        Close();
        return -1;
    });
    return mFd >= 0;
}

bool ECSocketClient::StartConnect(const sockaddr* address, socklen_t length) {
    switch (torvin::tcp::StartConnect(mFd, address, length)) {
        case torvin::tcp::ConnectStart::kConnected:
            if (mKind == kTcp) {
                MV_LOGI("connected to host success.");
            }
            return true;
        case torvin::tcp::ConnectStart::kInProgress:
            // Only a non-blocking connect is waited for afterwards.
            return !mBlocking && errno == EINPROGRESS;
        case torvin::tcp::ConnectStart::kFailed:
            break;
    }
    return false;
}

ssize_t ECSocketClient::RecvData(unsigned char* buffer, size_t length, long /*timeout*/) {
    if (buffer == nullptr || length == 0) {
        MV_LOGE("[cms] Recv Data invalid param.");
        return -1;
    }
    if (mFd < 0) {
        return -1;
    }
    torvin::tcp::IoResult got = torvin::tcp::ReceiveSome(mFd, buffer, length);
    // At end-of-file the socket is closed, but the bytes already read are still returned. Later
    // calls then return -1 because mFd is -1.
    if (got.status == torvin::tcp::IoStatus::kEnd) {
        Close();
    } else if (got.status == torvin::tcp::IoStatus::kFailed) {
        MV_LOGI("[cms] Recv Data failed, errno:%d.", got.error);
        return -1;
    }
    return static_cast<ssize_t>(got.done);
}

ssize_t ECSocketClient::SendData(const unsigned char* data, size_t length, long /*timeout*/) {
    if (data == nullptr || length == 0) {
        MV_LOGE("[cms] Send Data invalid param.");
        return -1;
    }
    if (mFd < 0) {
        return -1;
    }
    torvin::tcp::IoResult sent = torvin::tcp::SendSome(mFd, data, length);
    // Only kFailed is an error. Any other status returns the bytes sent so far, which may be fewer
    // than length.
    if (sent.status == torvin::tcp::IoStatus::kFailed) {
        MV_LOGI("[cms] Send Data failed, errno:%d.", sent.error);
        return -1;
    }
    return static_cast<ssize_t>(sent.done);
}

int ECSocketClient::CheckRWable(int mode, long ms) {
    if (mFd < 0) {
        return kError;
    }
    // A negative ms would make poll wait without limit, so it is refused and EINVAL is logged.
    if (ms < 0) {
        MV_LOGE("[cms] sockclient select failed, errno:%d.", EINVAL);
        return kError;
    }
    // kCheckBoth, or any mode other than kCheckRead and kCheckWrite, asks for both directions.
    bool wantRead = mode != kCheckWrite;
    bool wantWrite = mode != kCheckRead;
    // poll rather than select: any descriptor number works, and nothing is
    // written outside a fixed-size set.
    pollfd entry;
    entry.fd = mFd;
    entry.events = static_cast<short>((wantRead ? POLLIN : 0) | (wantWrite ? POLLOUT : 0));
    entry.revents = 0;
    // poll takes its milliseconds as an int, so an ms above INT_MAX is clamped.
    int timeout = ms > INT_MAX ? INT_MAX : static_cast<int>(ms);
    int rc = poll(&entry, 1, timeout);
    if (rc < 0) {
        // An interrupted or retryable poll reads as not ready rather than as an error, so the
        // caller can simply check again.
        if (errno == EINTR || errno == EAGAIN) {
            return kNotReady;
        }
        MV_LOGE("[cms] sockclient select failed, errno:%d.", errno);
        return kError;
    }
    if (rc == 0) {
        return kNotReady;
    }
    // POLLNVAL means mFd is not an open descriptor; it is logged as EBADF, the code select would
    // give.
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
    // Events only in a direction that was not asked for, such as POLLIN when only write was
    // checked, give kNotReady.
    return writable ? kWritable : kNotReady;
}

int ECSocketClient::CheckReadable(long ms) {
    int rc = CheckRWable(kCheckRead, ms);
    // Any negative result maps to -1, and each ready code 1, 2 or 3 maps to 1.
    return rc < 0 ? -1 : (rc == kNotReady ? 0 : 1);
}

int ECSocketClient::CheckWriteable(long ms) {
    int rc = CheckRWable(kCheckWrite, ms);
    return rc < 0 ? -1 : (rc == kNotReady ? 0 : 1);
}

bool ECSocketClient::SetSocketBlock(bool blocking) {
    // Works on whatever mFd holds; with no socket open, fcntl fails and false is returned.
    // mBlocking is not changed, so a later Connect still follows the constructor's mode.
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
    // mFd becomes -1 even when nothing was open, so Close may be called any number of times.
    mFd = -1;
}
