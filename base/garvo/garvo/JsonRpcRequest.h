// The checks every server of the suite makes on one received JSON-RPC 2.0
// request before it looks up the method, and the checks a client makes on
// the reply it asked for.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "garvo/MvJsonRpc.h"

// Where the checks report: a level of Torvin/LogFile.h (LOG_LEVEL_ERROR, ...)
// and the text of one record. An empty one writes to the program's log.
typedef std::function<void(int level, const std::string& text)> JsonRpcLog;

// How a request's "id" becomes the 32-bit id of the record.
enum class JsonRpcIdRule {
    kLow32Bits,    // any integer within 64 signed bits; the low 32 bits are kept
    kExact32Bits,  // only a signed 32-bit value other than kMvJsonNoId: a wider one
                   // would be answered under another request's id
};

// Checks one received request text, in this order: a JSON object (not nested
// beyond torvin::kMaxJsonDepth) with "jsonrpc" and "method", "jsonrpc" the
// string "2.0", "method" a string, and "id" (when present) an integer as the
// rule allows (kMvJsonNoId without one). "params" is copied whatever its
// type; the handlers judge it. Each refusal is logged at error level (any
// request text redacted) and gives false.
bool ParseJsonRpcRequest(const std::string& text, _MvJsonParamsObj& request,
                         const JsonRpcLog& log = JsonRpcLog(),
                         JsonRpcIdRule idRule = JsonRpcIdRule::kLow32Bits);

// A reply as the asking client sees it: either its result or its error.
struct JsonRpcReply {
    bool isError = false;
    rapidjson::Document result;  // a copy of "result" (null for an error reply)
    _MvJsonErrorObj error;       // the "error" object of an error reply
};

// Checks the reply to the request with id `id`: a JSON object (not nested
// beyond torvin::kMaxJsonDepth) with "jsonrpc" the string "2.0", an "id" (when
// present) equal to `id`, and exactly one of "result" and "error", the error
// an object with an integer "code" and a string "message". Each refusal is
// logged at error level (the reply text redacted) and gives false.
bool ParseJsonRpcReply(const std::string& text, int64_t id, JsonRpcReply& reply,
                       const JsonRpcLog& log = JsonRpcLog());
