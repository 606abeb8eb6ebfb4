#include "FennigServer.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "Torvin/LogFile.h"

namespace fennig {

FennigServer::FennigServer(Handler handler, QObject* parent)
    : QObject(parent), handler_(std::move(handler)) {}

FennigServer::~FennigServer() {
    Close();
}

bool FennigServer::Listen(const std::string& path) {
    torvin::EnsureRunDir();
    if (!listener_.Listen(path, torvin::PeerPolicy::kSameUser)) {
        MV_LOGE("fennig.sock server cannot listen at %s", path.c_str());
        return false;
    }
    path_ = path;
    acceptNotifier_ =
        std::make_unique<QSocketNotifier>(listener_.fd(), QSocketNotifier::Read, this);
    connect(acceptNotifier_.get(), &QSocketNotifier::activated, this, [this]() { OnAcceptable(); });
    return true;
}

void FennigServer::Close() {
    acceptNotifier_.reset();
    while (!connections_.empty()) {
        Drop(connections_.begin()->first);
    }
    if (listener_.IsListening()) {
        listener_.Close();
        unlink(path_.c_str());
    }
}

void FennigServer::OnAcceptable() {
    int fd = -1;
    torvin::PeerCredentials peer;
    torvin::SocketStatus status = listener_.AcceptPending(&fd, &peer);
    if (status != torvin::SocketStatus::kOk) {
        if (status == torvin::SocketStatus::kError) {
            MV_LOGE("new connection fail, socket is null");
        }
        return;
    }
    if (connections_.size() >= kMaxConnections) {
        MV_LOGE("fennig.sock: %zu connections open, one more closed", connections_.size());
        close(fd);
        return;
    }
    auto connection = std::make_unique<Connection>();
    connection->fd = fd;
    connection->notifier = std::make_unique<QSocketNotifier>(fd, QSocketNotifier::Read);
    connect(connection->notifier.get(), &QSocketNotifier::activated, this,
            [this, fd]() { OnReadable(fd); });
    connection->timer = std::make_unique<QTimer>();
    connection->timer->setSingleShot(true);
    connect(connection->timer.get(), &QTimer::timeout, this, [this, fd]() {
        MV_LOGE("fennig.sock: no whole request within %d ms, connection closed", requestTimeoutMs_);
        Drop(fd);
    });
    connection->timer->start(requestTimeoutMs_);
    connections_[fd] = std::move(connection);
}

void FennigServer::Drop(int fd) {
    auto found = connections_.find(fd);
    if (found == connections_.end()) {
        return;
    }
    // Qt may be inside this notifier's signal: let it go after the call.
    found->second->notifier->setEnabled(false);
    found->second->notifier.release()->deleteLater();
    found->second->timer->stop();
    found->second->timer.release()->deleteLater();
    close(fd);
    connections_.erase(found);
}

void FennigServer::OnReadable(int fd) {
    auto found = connections_.find(fd);
    if (found == connections_.end()) {
        return;
    }
    Connection& connection = *found->second;
    char chunk[16384];
    ssize_t got = recv(fd, chunk, sizeof(chunk), MSG_DONTWAIT);
    if (got < 0 && (errno == EAGAIN || errno == EINTR)) {
        return;
    }
    if (got <= 0) {
        if (connection.buffer.find_first_not_of(" \t\r\n") == std::string::npos) {
            MV_LOGE("read json message is null:%s", connection.buffer.c_str());
        } else {
            MV_LOGE("fennig.sock: the peer closed in the middle of a request (%zu bytes)",
                    connection.buffer.size());
        }
        Drop(fd);
        return;
    }
    size_t used = 0;
    auto result = connection.scanner.Feed(chunk, static_cast<size_t>(got), &used);
    connection.buffer.append(chunk, used);
    if (result == torvin::JsonFrameScanner::Result::kBadFraming) {
        MV_LOGE("json object error.");
        MV_LOGE("fennig.sock: %s request refused, connection closed",
                connection.scanner.tooDeep() ? "too deeply nested" : "not a JSON");
        Drop(fd);
        return;
    }
    if (connection.buffer.size() > torvin::kMaxJsonMessage) {
        MV_LOGE("fennig.sock: request longer than %zu bytes, connection closed",
                torvin::kMaxJsonMessage);
        Drop(fd);
        return;
    }
    if (result == torvin::JsonFrameScanner::Result::kComplete) {
        std::string text = connection.buffer.substr(connection.scanner.leading());
        // The handler may wait in a modal dialog and serve others meanwhile:
        // this connection stays quiet until it is answered.
        connection.notifier->setEnabled(false);
        connection.timer->stop();
        Serve(fd, text);
    }
}

void FennigServer::Serve(int fd, const std::string& text) {
    std::string reply = handler_(text);
    if (!reply.empty() && connections_.count(fd) != 0) {
        torvin::SendAll(fd, reply.data(), reply.size(), 5000);
    }
    Drop(fd);
}

}  // namespace fennig
