// kimbal.sock: one JSON-RPC 2.0 request per connection, looked up in the
// bar's method table; a handler may write a reply, every other outcome is
// answered by closing the connection. Requests are read whole (framed, under
// a size cap) and only from our own user or root.
#pragma once

#include <functional>
#include <string>

#include "Torvin/LocalSocket.h"
#include "garvo/MvJsonRpc.h"
#include "garvo/RpcServer.h"

namespace kimbal {

// A request as a handler sees it; params is the request's "params" value
// (null when it had none).
using MvJsonParamsObj = _MvJsonParamsObj;

// Returns 0 on success; may put a reply into reply.
using BarHandler = std::function<int(const MvJsonParamsObj& params, std::string& reply)>;

// Where the server's records go: syslog priority and text.
using BarLog = std::function<void(int level, const std::string& text)>;

// The largest request the bar reads; hastor and fennig stay below 1024 bytes.
constexpr size_t kMaxBarRequest = 64 * 1024;

// The records of a garvo server of kimbal.sock, as the bar writes them.
JsonRpcLog BarRpcLog(BarLog log);

// Enters handler under method in table (a name given twice keeps the later).
void AddBarHandler(garvo::RpcMethodTable& table, const std::string& method, BarHandler handler);

// The blocking form, for a caller without an event loop.
class BarServer {
public:
    // The records of the request checks and the exchanges reach log too.
    explicit BarServer(BarLog log);

    // Fills the table; a name given twice keeps the later handler.
    void AddHandler(const std::string& method, BarHandler handler);

    // Checks the request and calls its handler: 0, or -1 (logged) for a
    // malformed request, a wrong version, an unknown method or a failed handler.
    int ProcessMessage(const std::string& request, std::string& reply);

    // Listens at path for our own user and root only.
    bool Listen(const std::string& path);
    torvin::LocalListener& listener() { return server_.listener(); }

    // One exchange: reads one whole request within the connection's receive
    // time-out, dispatches it, writes a reply when there is one, closes.
    void ServeConnection(torvin::LocalConnection& connection);

    // Accepts and serves at most one connection, waiting up to waitMs.
    bool ServeOne(int waitMs);

private:
    garvo::RpcServer server_;
};

}  // namespace kimbal
