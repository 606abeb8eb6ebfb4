// The local JSON-RPC 2.0 server of the suite's unix sockets: a table of named
// methods, the serving of one connection (one whole framed request, checked,
// dispatched, answered), and a server on a thread of its own that accepts
// through torvin::LocalListener (peers checked by SO_PEERCRED). The Qt form
// for programs with an event loop is garvo/RpcQtServer.h.
#pragma once

#include <atomic>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "Torvin/LocalSocket.h"
#include "Torvin/WakeEvent.h"
#include "garvo/JsonRpcRequest.h"
#include "garvo/MvJsonRpc.h"
#include "garvo/RpcAnswer.h"

namespace garvo {

// A method's handler: the checked request and the peer that sent it; it may
// answer (the server writes the reply around the answer, with the request's
// id). 0 when it did its work.
typedef std::function<int(const _MvJsonParamsObj& request, const torvin::PeerCredentials& caller,
                          RpcAnswer& answer)>
    RpcHandler;

// Where one request stopped.
enum class RpcOutcome {
    kHandled,        // its handler ran and returned 0
    kHandlerFailed,  // its handler ran and returned another value
    kRefused,        // not a JSON-RPC 2.0 request (logged)
    kUnknownMethod,  // no handler of that name (logged)
};

// Writes one record to log, or to the program's log when it is empty.
void RpcLogRecord(const JsonRpcLog& log, int level, const std::string& text);

// The methods of one socket.
class RpcMethodTable {
public:
    explicit RpcMethodTable(JsonRpcLog log = JsonRpcLog(),
                            JsonRpcIdRule idRule = JsonRpcIdRule::kLow32Bits);

    // A name given twice keeps the later handler.
    void Add(const std::string& method, RpcHandler handler);
    bool Has(const std::string& method) const { return handlers_.count(method) != 0; }
    std::vector<std::string> Methods() const;

    // Checks text as a request and calls the handler of its method for
    // caller; reply gets the text of its answer ("" for none). *handlerResult
    // (when given) gets what the handler returned, 0 when none ran. A failed
    // handler is logged as "handler [m] failed"; what it answered is sent.
    RpcOutcome Dispatch(const std::string& text, const torvin::PeerCredentials& caller,
                        std::string& reply, int* handlerResult = nullptr) const;
    // The same, as the programs' message functions answer: 0 when a handler
    // took the request, the handler's own failure, or -1 when none ran.
    int DispatchForResult(const std::string& text, const torvin::PeerCredentials& caller,
                          std::string& reply) const;

    const JsonRpcLog& log() const { return log_; }

    // For a socket that every local user may reach: what the table logs of a
    // caller's input (the request as it arrived, a refusal, an unknown
    // method) is bounded per uid (Torvin/BoundedLog.h), and a failed handler
    // is left to say why itself, once: the table adds no line of its own.
    void ServeEveryUser() { everyUser_ = true; }
    // A record of what uid sent, from site (MV_BOUND_SITE): bounded when the
    // table serves every user.
    void CallerRecord(uid_t uid, const char* site, int level, const std::string& text) const;

private:
    std::map<std::string, RpcHandler> handlers_;
    JsonRpcLog log_;
    JsonRpcIdRule idRule_;
    bool everyUser_ = false;
};

// How one connection is served.
struct RpcServeOptions {
    size_t maxRequest = torvin::kMaxJsonMessage;  // bytes of one request
    // Set on each connection the server accepts (receive: the whole request;
    // send: the reply); ServeRpcConnection keeps the connection's own.
    torvin::LocalTimeouts timeouts;
    // After the reply the connection stays open until the server goes (for a
    // sender that closes itself and takes a close as an answer).
    bool keepOpen = false;
    // A peer that closes before one whole value has arrived has sent what
    // came (read as LocalConnection::ReadJsonOrClose reads), for senders that
    // end their request by closing.
    bool takeUntilClose = false;
    // The request is logged (redacted) when it arrives. Off for a socket whose
    // requests carry secrets inside string values, which the redaction of
    // the outer text cannot see.
    bool logRequest = true;
    // Called after each dispatched request with the request, its reply ("" for
    // none), the outcome and what the handler returned (0 when none ran), for
    // a program that keeps a record of its own of each exchange.
    std::function<void(const std::string& request, const std::string& reply, RpcOutcome outcome,
                       int handlerResult)>
        onExchange;
};

// One exchange on an accepted connection: reads one whole request within the
// connection's receive time-out, logs it redacted, dispatches it with the
// connection's peer as the caller, and writes the reply when the handler gave
// one. Nothing is dispatched unless one whole request arrived: a peer that
// sends nothing or half a request before it closes or its time runs out,
// breaks the framing or the size cap is dropped, logged. The connection is
// closed afterwards unless options.keepOpen.
RpcOutcome ServeRpcConnection(const RpcMethodTable& table, torvin::LocalConnection& connection,
                              const RpcServeOptions& options);

// The rest of that exchange for a request that was read whole elsewhere (a
// server that reads requests in its own loop): logs it as received, dispatches
// it with the connection's peer as the caller and writes the reply within the
// connection's send time-out; closes the connection unless options.keepOpen.
RpcOutcome AnswerRpcRequest(const RpcMethodTable& table, torvin::LocalConnection& connection,
                            const std::string& request, const RpcServeOptions& options);

// Collects one request from a non-blocking connection as its bytes arrive,
// for a server that waits on many connections in one loop.
class RpcRequestReader {
public:
    enum class Status {
        kNeedMore,    // nothing more to read now
        kComplete,    // request() holds one whole JSON value
        kClosed,      // the peer closed first; request() holds what came
        kBadFraming,  // not a JSON object or array, or nested too deep
        kTooLarge,    // beyond the size cap before it was whole
        kError,       // the read failed
    };
    explicit RpcRequestReader(size_t maxRequest = torvin::kMaxJsonMessage)
        : maxRequest_(maxRequest) {}

    // Reads what fd holds now, without waiting, up to the end of the first
    // value (one request per connection: bytes after it are dropped).
    Status ReadAvailable(int fd);
    const std::string& request() const { return request_; }
    bool tooDeep() const { return scanner_.tooDeep(); }

private:
    size_t maxRequest_;
    std::string buffer_;
    std::string request_;
    torvin::JsonFrameScanner scanner_;
};

// A listening socket with its method table. Serve it from the program's own
// loop (ServeOne, ServePending) or on a thread of its own (Start, Stop).
class RpcServer {
public:
    explicit RpcServer(JsonRpcLog log = JsonRpcLog(),
                       JsonRpcIdRule idRule = JsonRpcIdRule::kLow32Bits);
    ~RpcServer();
    RpcServer(const RpcServer&) = delete;
    RpcServer& operator=(const RpcServer&) = delete;

    // Fill before Start: the thread reads the table without a lock.
    RpcMethodTable& methods() { return table_; }
    const RpcMethodTable& methods() const { return table_; }
    void SetOptions(const RpcServeOptions& options) { options_ = options; }
    // Set before Start: each connection that ServePending (and so the thread
    // form) accepts goes to handler, which may move it away (e.g. to a thread
    // of its own), instead of being served here.
    void SetConnectionHandler(std::function<void(torvin::LocalConnection&)> handler) {
        connectionHandler_ = std::move(handler);
    }

    // Listens at path as torvin::LocalListener::Listen does.
    bool Listen(const std::string& path, torvin::PeerPolicy policy = torvin::PeerPolicy::kSameUser);
    torvin::LocalListener& listener() { return listener_; }
    const torvin::LocalListener& listener() const { return listener_; }

    // Serves one connection accepted elsewhere, with its own time-outs (see
    // ServeRpcConnection).
    RpcOutcome ServeConnection(torvin::LocalConnection& connection);
    // Waits up to waitMs for one connection and serves it; false when none
    // came (or it was refused).
    bool ServeOne(int waitMs);
    // Serves every connection that is waiting now, without waiting for more.
    void ServePending();

    // The thread form: serves every connection on a thread of its own until
    // Stop (or the destructor). False (logged) when it is not listening or
    // runs already.
    bool Start();
    void Stop();

private:
    void Run();
    RpcOutcome ServeAccepted(torvin::LocalConnection& connection);
    void Keep(torvin::LocalConnection& connection);

    RpcMethodTable table_;
    RpcServeOptions options_;
    std::function<void(torvin::LocalConnection&)> connectionHandler_;
    torvin::LocalListener listener_;
    std::vector<torvin::LocalConnection> kept_;
    torvin::WakeEvent wake_;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

}  // namespace garvo
