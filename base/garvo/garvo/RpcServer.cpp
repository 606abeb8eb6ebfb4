/*
 * Serves local JSON-RPC requests. A connection comes from ServeOne, ServePending or the thread's
 * Run, gets the configured time-outs in ServeAccepted, and is read whole by ServeRpcConnection.
 * AnswerRpcRequest then hands the request to the method table's Dispatch, which parses it, finds
 * the handler and turns the handler's RpcAnswer into the reply text. With keepOpen set, Keep holds
 * each answered connection until the server is destroyed. The thread form polls the listener
 * together with a wake event that Stop signals.
 */
#include "garvo/RpcServer.h"

#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "Torvin/BoundedLog.h"
#include "Torvin/LogFile.h"
#include "Torvin/Redact.h"

namespace garvo {

// An empty log callback falls back to the program's own log through MV_LOG.
void RpcLogRecord(const JsonRpcLog& log, int level, const std::string& text) {
    if (log) {
        log(level, text);
        return;
    }
    MV_LOG(level, "%s", text.c_str());
}

RpcMethodTable::RpcMethodTable(JsonRpcLog log, JsonRpcIdRule idRule)
    : log_(std::move(log)), idRule_(idRule) {}

void RpcMethodTable::Add(const std::string& method, RpcHandler handler) {
    handlers_[method] = std::move(handler);
}

// The per-uid bound applies only after ServeEveryUser; otherwise every record goes through.
void RpcMethodTable::CallerRecord(uid_t uid, const char* site, int level,
                                  const std::string& text) const {
    if (everyUser_ && !torvin::LogBoundAdmits(uid, site)) {
        return;
    }
    RpcLogRecord(log_, level, text);
}

// The names come out in the map's sorted key order.
std::vector<std::string> RpcMethodTable::Methods() const {
    std::vector<std::string> names;
    names.reserve(handlers_.size());
    for (const auto& entry : handlers_) {
        names.push_back(entry.first);
    }
    return names;
}

// For example, a handler that returns 3 gives 3, a handler that returns 0 gives 0, and a refused
// request or an unknown method gives -1. kHandlerFailed never carries 0, so 0 always means
// handled.
int RpcMethodTable::DispatchForResult(const std::string& text,
                                      const torvin::PeerCredentials& caller,
                                      std::string& reply) const {
    int handlerResult = 0;
    switch (Dispatch(text, caller, reply, &handlerResult)) {
        case RpcOutcome::kHandled:
            return 0;
        case RpcOutcome::kHandlerFailed:
            return handlerResult;
        default:
            return -1;
    }
}

RpcOutcome RpcMethodTable::Dispatch(const std::string& text, const torvin::PeerCredentials& caller,
                                    std::string& reply, int* handlerResult) const {
    // The outputs are reset first, so every early return leaves an empty reply and a handler
    // result of 0.
    if (handlerResult != nullptr) {
        *handlerResult = 0;
    }
    reply.clear();
    _MvJsonParamsObj request;
    const uid_t uid = caller.uid;
    // Parse refusals go through CallerRecord when every user may call, so they fall under the same
    // per-uid bound as the other caller records.
    JsonRpcLog refusals = log_;
    if (everyUser_) {
        refusals = [this, uid](int level, const std::string& record) {
            CallerRecord(uid, MV_BOUND_SITE(__LINE__), level, record);
        };
    }
    if (!ParseJsonRpcRequest(text, request, refusals, idRule_)) {
        return RpcOutcome::kRefused;
    }
    // For an unknown method the reply stays empty, so nothing is sent back.
    auto handler = handlers_.find(request.method);
    if (handler == handlers_.end()) {
        CallerRecord(uid, MV_BOUND_SITE(__LINE__), LOG_LEVEL_ERROR,
                     "can not find handle for the [" + request.method + "]");
        return RpcOutcome::kUnknownMethod;
    }
    // The answer carries the request's id, so the handler never writes the envelope. The reply is
    // taken even when the handler fails, so an error answer it wrote still goes out.
    RpcAnswer answer(request.id);
    int result = handler->second(request, caller, answer);
    reply = answer.Text();
    if (handlerResult != nullptr) {
        *handlerResult = result;
    }
    if (result != 0) {
        if (!everyUser_) {
            RpcLogRecord(log_, LOG_LEVEL_ERROR, "handler [" + request.method + "] failed");
        }
        return RpcOutcome::kHandlerFailed;
    }
    return RpcOutcome::kHandled;
}

RpcOutcome ServeRpcConnection(const RpcMethodTable& table, torvin::LocalConnection& connection,
                              const RpcServeOptions& options) {
    const torvin::PeerCredentials peer = connection.peer();
    std::string request;
    // With takeUntilClose, a peer that closes early has whatever it sent taken as its request.
    torvin::SocketStatus status = options.takeUntilClose
                                      ? connection.ReadJsonOrClose(request, options.maxRequest)
                                      : connection.ReadJson(request, options.maxRequest);
    if (status != torvin::SocketStatus::kOk) {
        // The peer closed, broke the framing, went over the cap or took too long.
        std::string record = "no whole request from pid " + std::to_string(peer.pid) + " uid " +
                             std::to_string(peer.uid) + ", status " +
                             std::to_string(static_cast<int>(status));
        if (status == torvin::SocketStatus::kTooLarge) {
            record += ": request over " + std::to_string(options.maxRequest) + " bytes refused";
        }
        table.CallerRecord(peer.uid, MV_BOUND_SITE(__LINE__), LOG_LEVEL_ERROR, record);
        // The connection is closed even with keepOpen, and nothing is dispatched.
        connection.Close();
        return RpcOutcome::kRefused;
    }
    return AnswerRpcRequest(table, connection, request, options);
}

RpcOutcome AnswerRpcRequest(const RpcMethodTable& table, torvin::LocalConnection& connection,
                            const std::string& request, const RpcServeOptions& options) {
    const torvin::PeerCredentials peer = connection.peer();
    if (options.logRequest) {
        table.CallerRecord(
            peer.uid, MV_BOUND_SITE(__LINE__), LOG_LEVEL_INFO,
            "recv local msg:" + torvin::RedactJson(request) + ", uid " + std::to_string(peer.uid));
    }
    std::string reply;
    int handlerResult = 0;
    RpcOutcome outcome = table.Dispatch(request, peer, reply, &handlerResult);
    // onExchange runs for every outcome, refusals included, and before the reply is sent.
    if (options.onExchange) {
        options.onExchange(request, reply, outcome, handlerResult);
    }
    // A failed send is only logged and does not change the returned outcome.
    if (!reply.empty() && !connection.SendAll(reply)) {
        table.CallerRecord(peer.uid, MV_BOUND_SITE(__LINE__), LOG_LEVEL_ERROR,
                           "the reply to uid " + std::to_string(peer.uid) + " was not sent");
    }
    if (!options.keepOpen) {
        connection.Close();
    }
    return outcome;
}

// The room keeps the buffer to at most one byte past the cap. With a cap of 100 and 100 bytes
// held, room is 1; if the scanner uses that byte the buffer holds 101 and kTooLarge follows.
RpcRequestReader::Status RpcRequestReader::ReadAvailable(int fd) {
    char chunk[16384];
    for (;;) {
        // Never past the cap: whatever lies beyond it cannot belong to a request we take.
        const size_t room = maxRequest_ + 1 - std::min(buffer_.size(), maxRequest_);
        ssize_t got = recv(fd, chunk, std::min(sizeof(chunk), room), MSG_DONTWAIT);
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            return Status::kNeedMore;
        }
        if (got < 0) {
            return Status::kError;
        }
        // A close before a whole value keeps everything collected, leading bytes included.
        if (got == 0) {
            request_ = buffer_;
            return Status::kClosed;
        }
        size_t used = 0;
        auto result = scanner_.Feed(chunk, static_cast<size_t>(got), &used);
        // Only the bytes the scanner used are kept, so anything after the end of the first value
        // is dropped.
        buffer_.append(chunk, used);
        if (result == torvin::JsonFrameScanner::Result::kBadFraming) {
            return Status::kBadFraming;
        }
        if (buffer_.size() > maxRequest_) {
            return Status::kTooLarge;
        }
        // This is checked after the size, so a value that completes past the cap is still reported
        // as kTooLarge.
        if (result == torvin::JsonFrameScanner::Result::kComplete) {
            // The bytes the scanner counts as leading are cut off the front of the request.
            request_ = buffer_.substr(scanner_.leading());
            return Status::kComplete;
        }
    }
}

RpcServer::RpcServer(JsonRpcLog log, JsonRpcIdRule idRule) : table_(std::move(log), idRule) {}

// The thread is stopped here, before the members it uses are destroyed.
RpcServer::~RpcServer() {
    Stop();
}

bool RpcServer::Listen(const std::string& path, torvin::PeerPolicy policy) {
    return listener_.Listen(path, policy);
}

// A kept connection stays in kept_ until the server is destroyed.
void RpcServer::Keep(torvin::LocalConnection& connection) {
    if (options_.keepOpen && connection.IsOpen()) {
        kept_.push_back(std::move(connection));
    }
}

// Only connections this server accepts get options_.timeouts; ServeConnection, called directly,
// keeps the connection's own.
RpcOutcome RpcServer::ServeAccepted(torvin::LocalConnection& connection) {
    connection.SetTimeouts(options_.timeouts);
    return ServeConnection(connection);
}

RpcOutcome RpcServer::ServeConnection(torvin::LocalConnection& connection) {
    RpcOutcome outcome = ServeRpcConnection(table_, connection, options_);
    Keep(connection);
    return outcome;
}

bool RpcServer::ServeOne(int waitMs) {
    torvin::LocalConnection connection;
    if (listener_.Accept(connection, waitMs) != torvin::SocketStatus::kOk) {
        return false;
    }
    ServeAccepted(connection);
    return true;
}

// A refused peer moves on to the next pending connection; any other status that is not kOk ends
// the round.
void RpcServer::ServePending() {
    for (;;) {
        int fd = -1;
        torvin::PeerCredentials peer;
        torvin::SocketStatus status = listener_.AcceptPending(&fd, &peer);
        if (status == torvin::SocketStatus::kRefused) {
            continue;
        }
        if (status != torvin::SocketStatus::kOk) {
            return;
        }
        torvin::LocalConnection connection(fd, peer);
        if (connectionHandler_) {
            // The handler gets the connection instead of it being served here, and Keep is not
            // applied to it.
            connectionHandler_(connection);
            continue;
        }
        ServeAccepted(connection);
    }
}

bool RpcServer::Start() {
    if (!listener_.IsListening() || !wake_.IsValid() || thread_.joinable()) {
        RpcLogRecord(table_.log(), LOG_LEVEL_ERROR, "the server cannot start serving");
        return false;
    }
    stop_ = false;
    // Clearing drops any signal left by an earlier Stop, so poll does not wake at once on a stale
    // one.
    wake_.Clear();
    thread_ = std::thread([this] { Run(); });
    return true;
}

void RpcServer::Stop() {
    if (!thread_.joinable()) {
        return;
    }
    // stop_ is set before the signal, so Run sees it as soon as poll wakes. join also waits for a
    // ServePending round that is already running.
    stop_ = true;
    wake_.Signal();
    thread_.join();
}

// poll has no time-out; the wake descriptor only breaks the wait. An interrupt loops again, while
// any other poll failure ends the thread, which stays joinable until Stop.
void RpcServer::Run() {
    while (!stop_) {
        struct pollfd fds[2] = {{listener_.fd(), POLLIN, 0}, {wake_.fd(), POLLIN, 0}};
        int ready = poll(fds, 2, -1);
        if (ready < 0 && errno != EINTR) {
            RpcLogRecord(table_.log(), LOG_LEVEL_ERROR,
                         std::string("poll failed: ") + strerror(errno));
            return;
        }
        if (ready > 0 && (fds[0].revents & POLLIN) != 0) {
            ServePending();
        }
    }
}

}  // namespace garvo
