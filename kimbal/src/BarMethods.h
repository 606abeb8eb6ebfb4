// kimbal.sock's method table: one JSON-RPC 2.0 request per connection, looked
// up in the bar's table; a handler may answer, every other outcome is answered
// by closing the connection. The bar serves it on its GUI thread through
// garvo's RpcQtServer, which reads requests whole (framed, under a size cap)
// and only from our own user or root.
#pragma once

#include <functional>
#include <string>

#include "garvo/MvJsonRpc.h"
#include "garvo/RpcServer.h"

namespace kimbal {

// A request as a handler sees it; params is the request's "params" value
// (null when it had none).
using MvJsonParamsObj = _MvJsonParamsObj;

// Returns 0 on success; may answer.
using BarHandler = std::function<int(const MvJsonParamsObj& params, garvo::RpcAnswer& answer)>;

// Where the server's records go: syslog priority and text.
using BarLog = std::function<void(int level, const std::string& text)>;

// The largest request the bar reads; hastor and fennig stay below 1024 bytes.
constexpr size_t kMaxBarRequest = 64 * 1024;

// The records of a garvo server of kimbal.sock, as the bar writes them.
JsonRpcLog BarRpcLog(BarLog log);

// Enters handler under method in table (a name given twice keeps the later).
void AddBarHandler(garvo::RpcMethodTable& table, const std::string& method, BarHandler handler);

}  // namespace kimbal
