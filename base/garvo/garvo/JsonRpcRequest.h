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

// Parses text as one JSON object, as every check here does first and as a
// JSON-RPC-shaped file is read: nesting beyond torvin::kMaxJsonDepth is
// refused before the parse, which itself does not recurse. False, with
// nothing logged, when text is no such object.
bool ParseJsonObject(const std::string& text, rapidjson::Document& document);

// Checks one received request text, in this order: a JSON object (not nested
// beyond torvin::kMaxJsonDepth) with "jsonrpc" and "method", "jsonrpc" the
// string "2.0", "method" a string, and "id" (when present) an integer as the
// rule allows (kMvJsonNoId without one). "params" is copied whatever its
// type; the handlers judge it. Each refusal is logged at error level (any
// request text redacted) and gives false.
bool ParseJsonRpcRequest(const std::string& text, _MvJsonParamsObj& request,
                         const JsonRpcLog& log = JsonRpcLog(),
                         JsonRpcIdRule idRule = JsonRpcIdRule::kLow32Bits);

// Why a reply was refused, in the order the check tries them.
enum class JsonRpcReplyFault {
    kNone,
    kNotAnObject,             // not one JSON object, or nested beyond torvin::kMaxJsonDepth
    kNoVersion,               // no "jsonrpc"
    kNotOneOfResultAndError,  // neither "result" nor "error", or both
    kVersionNotString,        // "jsonrpc" is not a string
    kWrongVersion,            // "jsonrpc" is not "2.0"
    kIdNotInteger,            // "id" is not an integer within 64 signed bits
    kIdMismatch,              // "id" is not the one asked with
    kErrorNotAnObject,  // "error" is not an object with an integer "code" and a string "message"
};

// A reply as the asking client sees it: either its result or its error, or
// why it was refused.
struct JsonRpcReply {
    bool isError = false;
    rapidjson::Document result;  // a copy of "result" (null for an error reply)
    _MvJsonErrorObj error;       // the "error" object of an error reply
    JsonRpcReplyFault fault = JsonRpcReplyFault::kNone;
    int64_t id = 0;  // the reply's own "id" (kIdMismatch), else 0
};

// Checks the reply to the request with id `id`, in the order of
// JsonRpcReplyFault: a JSON object (not nested beyond torvin::kMaxJsonDepth)
// with "jsonrpc", with exactly one of "result" and "error", "jsonrpc" the
// string "2.0", an "id" (when present) an integer equal to `id`, and an error
// that is an object with an integer "code" and a string "message" (JSON-RPC
// 2.0 allows no other; the suite's peers send none other). Each refusal sets
// reply.fault, is logged at error level with the clients' record of it
// (JsonRpcReplyFaultText; no reply text, which may carry secrets) and gives
// false. A caller that logs its own texts passes a log that drops records.
// An error of another shape (kErrorNotAnObject) leaves isError set, code 0
// and an empty message: it passed every other check.
bool ParseJsonRpcReply(const std::string& text, int64_t id, JsonRpcReply& reply,
                       const JsonRpcLog& log = JsonRpcLog());

// The record of a refused reply: "json object error.", "json get jsonrpc
// object failed", "json get result object failed", "json jsonrpcVersion obj is
// not string", "json Version is not match", "json id obj is not string",
// "recv json id[N] is not match" (N the reply's id) or "json reply error is
// not an object with code and message"; empty for kNone.
std::string JsonRpcReplyFaultText(const JsonRpcReply& reply);
