// The checks every server of the suite makes on one received JSON-RPC 2.0
// request before it looks up the method.
#pragma once

#include <string>

#include "garvo/MvJsonRpc.h"

// Checks one received request text, in this order: a JSON object (not nested
// beyond torvin::kMaxJsonDepth) with "jsonrpc" and "method", "jsonrpc" the
// string "2.0", "method" a string, and "id" (when present) an integer within
// 64 signed bits, of which the record keeps the low 32 bits (kMvJsonNoId
// without one). "params" is copied whatever its type; the handlers judge it.
// Each refusal is logged at error level (the request text redacted) and
// gives false.
bool ParseJsonRpcRequest(const std::string& text, _MvJsonParamsObj& request);
