/*
 * Runs the Qt side of the local JSON-RPC server. A notifier on the listening socket accepts peers
 * into a map keyed by descriptor, and each connection gets its own request reader, read notifier
 * and single-shot timer. A complete request goes to the text hook or the method table, is answered
 * at most once, and then its connection is dropped. Every per-connection callback finds its
 * connection by descriptor, so a signal arriving after the entry is gone finds nothing and
 * returns. Close and the destructor drop every connection and close the listener.
 */
#include "garvo/RpcQtServer.h"

#include <unistd.h>

#include "Torvin/LogFile.h"
#include "Torvin/Redact.h"

namespace garvo {

RpcQtServer::RpcQtServer(JsonRpcLog log, JsonRpcIdRule idRule, QObject* parent)
    : QObject(parent), table_(std::move(log), idRule) {}

RpcQtServer::~RpcQtServer() {
    // Drops the connections and closes the listener even when the owner never called Close.
    Close();
}

// Prefixes the socket's file name so each record shows which server wrote it; before Listen the
// prefix is just ": ".
void RpcQtServer::Record(int level, const std::string& text) const {
    RpcLogRecord(table_.log(), level, name_ + ": " + text);
}

bool RpcQtServer::Listen(const std::string& path, torvin::PeerPolicy policy) {
    // With no '/', rfind gives npos and npos + 1 wraps to 0, so the whole path becomes the name.
    // "/run/x/rpc_qt.sock" gives "rpc_qt.sock".
    name_ = path.substr(path.rfind('/') + 1);
    torvin::EnsureRunDir();
    if (!listener_.Listen(path, policy)) {
        Record(LOG_LEVEL_ERROR, "cannot listen at " + path);
        return false;
    }
    path_ = path;
    // Parented to this server and reset in Close, so no accept runs once closing has begun.
    acceptNotifier_ =
        std::make_unique<QSocketNotifier>(listener_.fd(), QSocketNotifier::Read, this);
    connect(acceptNotifier_.get(), &QSocketNotifier::activated, this, [this]() { OnAcceptable(); });
    return true;
}

void RpcQtServer::Close() {
    // The accept notifier goes first so that no new peer is taken while the connections are being
    // dropped.
    acceptNotifier_.reset();
    while (!connections_.empty()) {
        // Drop erases the entry it is given, so the loop always takes the first remaining one
        // instead of iterating.
        Drop(connections_.begin()->first);
    }
    listener_.Close();
}

void RpcQtServer::OnAcceptable() {
    int fd = -1;
    torvin::PeerCredentials peer;
    torvin::SocketStatus status = listener_.AcceptPending(&fd, &peer);
    // Any status other than kOk and kError returns without a record.
    if (status != torvin::SocketStatus::kOk) {
        if (status == torvin::SocketStatus::kError) {
            Record(LOG_LEVEL_ERROR, "new connection fail, socket is null");
        }
        return;
    }
    // With maxConnections 2 and two connections open, a third peer is accepted and closed at once,
    // so it sees the connection end with no reply.
    if (connections_.size() >= limits_.maxConnections) {
        Record(LOG_LEVEL_ERROR,
               std::to_string(connections_.size()) + " connections open, one more closed");
        close(fd);
        return;
    }
    auto connection = std::make_unique<Connection>();
    connection->fd = fd;
    connection->peer = peer;
    connection->reader = std::make_unique<RpcRequestReader>(limits_.maxRequest);
    // Has no Qt parent: the Connection owns it through unique_ptr until Drop hands it to
    // deleteLater.
    connection->notifier = std::make_unique<QSocketNotifier>(fd, QSocketNotifier::Read);
    connect(connection->notifier.get(), &QSocketNotifier::activated, this,
            [this, fd]() { OnReadable(fd); });
    connection->timer = std::make_unique<QTimer>();
    connection->timer->setSingleShot(true);
    connect(connection->timer.get(), &QTimer::timeout, this, [this, fd]() {
        Record(LOG_LEVEL_ERROR, "no whole request within " +
                                    std::to_string(limits_.requestTimeoutMs) +
                                    " ms, connection closed");
        Drop(fd);
    });
    // Counts from the accept, not from the last byte read, and is stopped only once a whole
    // request has arrived.
    connection->timer->start(limits_.requestTimeoutMs);
    connections_[fd] = std::move(connection);
}

void RpcQtServer::Drop(int fd) {
    auto found = connections_.find(fd);
    if (found == connections_.end()) {
        return;
    }
    // Qt may be inside this notifier's or timer's signal: let them go after the call.
    found->second->notifier->setEnabled(false);
    found->second->notifier.release()->deleteLater();
    found->second->timer->stop();
    found->second->timer.release()->deleteLater();
    close(fd);
    connections_.erase(found);
}

void RpcQtServer::OnReadable(int fd) {
    auto found = connections_.find(fd);
    if (found == connections_.end()) {
        return;
    }
    Connection& connection = *found->second;
    // kNeedMore waits for the next notification; every failure status records its reason and drops
    // the connection.
    switch (connection.reader->ReadAvailable(fd)) {
        case RpcRequestReader::Status::kNeedMore:
            return;
        case RpcRequestReader::Status::kComplete:
            break;
        case RpcRequestReader::Status::kClosed:
            // A connection that closed after sending only white space is recorded as an empty
            // message; anything more is a request cut off.
            if (connection.reader->request().find_first_not_of(" \t\r\n") == std::string::npos) {
                Record(LOG_LEVEL_ERROR, "read json message is null");
            } else {
                Record(LOG_LEVEL_ERROR, "the peer closed in the middle of a request (" +
                                            std::to_string(connection.reader->request().size()) +
                                            " bytes)");
            }
            Drop(fd);
            return;
        case RpcRequestReader::Status::kBadFraming:
            Record(LOG_LEVEL_ERROR, "json object error.");
            Record(LOG_LEVEL_ERROR,
                   std::string(connection.reader->tooDeep() ? "too deeply nested" : "not a JSON") +
                       " request refused, connection closed");
            Drop(fd);
            return;
        case RpcRequestReader::Status::kTooLarge:
            Record(LOG_LEVEL_ERROR, "request longer than " + std::to_string(limits_.maxRequest) +
                                        " bytes, connection closed");
            Drop(fd);
            return;
        case RpcRequestReader::Status::kError:
            Record(LOG_LEVEL_ERROR, "read failed, connection closed");
            Drop(fd);
            return;
    }
    // A handler may wait in a modal dialog and serve others meanwhile: this
    // connection stays quiet until it is answered.
    connection.notifier->setEnabled(false);
    // Stopped as well, so a slow handler is not cut off by the request time.
    connection.timer->stop();
    // A copy: the handler may close the server, and the connection with it.
    const std::string text = connection.reader->request();
    Serve(fd, text);
}

void RpcQtServer::Serve(int fd, const std::string& text) {
    // Copied before the handler runs, because the handler may close the server and erase the
    // connection.
    const torvin::PeerCredentials peer = connections_.at(fd)->peer;
    std::string reply;
    // The hook comes first; the table sees the text only when there is no hook or the hook
    // declines it.
    if (!hook_ || !hook_(text, reply)) {
        Record(LOG_LEVEL_INFO,
               "recv local msg:" + torvin::RedactJson(text) + ", uid " + std::to_string(peer.uid));
        table_.Dispatch(text, peer, reply);
    }
    // The server may have been closed while the handler ran.
    if (!reply.empty() && connections_.count(fd) != 0 &&
        !torvin::SendAll(fd, reply.data(), reply.size(), limits_.sendMs)) {
        Record(LOG_LEVEL_ERROR, "the reply to uid " + std::to_string(peer.uid) + " was not sent");
    }
    // Each connection serves a single request: it is dropped after the reply or when there is
    // none. Drop does nothing when Close already removed the connection.
    Drop(fd);
}

}  // namespace garvo
