/*
 * Checks received JSON-RPC 2.0 texts. ParseJsonRpcRequest turns a request into a _MvJsonParamsObj,
 * and ParseJsonRpcReply turns the answer to one request into a JsonRpcReply. Both first go through
 * ParseObject, which bounds the nesting depth and then parses. Each then tests members in a fixed
 * order and stops at the first failure. Every refusal goes through Report, which writes to the
 * caller's JsonRpcLog or, when that is empty, to the program's log. Request text is redacted
 * before it is shown, and reply refusals log only the fault's fixed text.
 */
#include "garvo/JsonRpcRequest.h"

#include <cstdarg>
#include <cstdio>
#include <limits>

#include "Torvin/LocalSocket.h"
#include "Torvin/LogFile.h"
#include "Torvin/Redact.h"

namespace {

void Report(const JsonRpcLog& log, const char* format, ...) __attribute__((format(printf, 2, 3)));

// Formats in two passes so that a record of any length is kept whole: the first vsnprintf only
// measures, and the second fills a string of that size. A va_list may be read only once, which is
// why a copy is taken before the first pass.
void Report(const JsonRpcLog& log, const char* format, ...) {
    va_list args;
    va_start(args, format);
    va_list again;
    va_copy(again, args);
    int size = vsnprintf(nullptr, 0, format, args);
    va_end(args);
    std::string text(size > 0 ? static_cast<size_t>(size) : 0, '\0');
    if (size > 0) {
        // The size plus one lets vsnprintf put its closing NUL in the string's own terminator
        // position, so all size characters get written.
        vsnprintf(&text[0], text.size() + 1, format, again);
    }
    va_end(again);
    // An empty std::function tests false, so the default JsonRpcLog() selects the program's log.
    if (log) {
        log(LOG_LEVEL_ERROR, text);
    } else {
        MV_LOGE("%s", text.c_str());
    }
}

std::string Shown(const std::string& text) {
    return torvin::RedactJson(text);
}

// ParseJsonObject with the record of a refusal. The depth is bounded because
// the copies after the parse recurse.
bool ParseObject(const std::string& text, rapidjson::Document& document, const JsonRpcLog& log) {
    // Checking the depth here, before ParseJsonObject repeats the same check, lets the record name
    // the limit instead of a generic parse error.
    if (!torvin::JsonFrameScanner::DepthWithinLimit(text)) {
        Report(log, "json object error. nested deeper than %zu levels", torvin::kMaxJsonDepth);
        return false;
    }
    if (!ParseJsonObject(text, document)) {
        Report(log, "json object error.");
        return false;
    }
    return true;
}

bool IsVersion2(const rapidjson::Value& value) {
    // The value is compared with its stored length, so bytes after an embedded NUL are not
    // ignored.
    return value.IsString() && std::string(value.GetString(), value.GetStringLength()) == "2.0";
}

}  // namespace

bool ParseJsonObject(const std::string& text, rapidjson::Document& document) {
    if (!torvin::JsonFrameScanner::DepthWithinLimit(text)) {
        return false;
    }
    // Passing the length parses the whole text. Only an object is accepted, so a valid array or
    // scalar gives false.
    document.Parse<rapidjson::kParseIterativeFlag>(text.c_str(), text.size());
    return !document.HasParseError() && document.IsObject();
}

bool ParseJsonRpcRequest(const std::string& text, _MvJsonParamsObj& request, const JsonRpcLog& log,
                         JsonRpcIdRule idRule) {
    rapidjson::Document document;
    if (!ParseObject(text, document, log)) {
        return false;
    }
    auto version = document.FindMember("jsonrpc");
    auto method = document.FindMember("method");
    // Both members must be present before either one's type is looked at.
    if (version == document.MemberEnd() || method == document.MemberEnd()) {
        Report(log, "json get object failed, %s", Shown(text).c_str());
        return false;
    }
    if (!version->value.IsString()) {
        Report(log, "json jsonrpcValue is not string");
        return false;
    }
    if (!IsVersion2(version->value)) {
        std::string versionText(version->value.GetString(), version->value.GetStringLength());
        Report(log, "json version is not match,recv:[%s]", Shown(versionText).c_str());
        return false;
    }
    if (!method->value.IsString()) {
        Report(log, "json method is not string");
        return false;
    }
    int32_t id = kMvJsonNoId;
    auto idMember = document.FindMember("id");
    if (idMember != document.MemberEnd()) {
        // IsInt64 is false for fractions, strings and integers outside signed 64 bits, so these
        // are refused under either rule.
        if (!idMember->value.IsInt64()) {
            Report(log, "json id is not int64");
            return false;
        }
        int64_t wide = idMember->value.GetInt64();
        if (idRule == JsonRpcIdRule::kExact32Bits &&
            (wide < std::numeric_limits<int32_t>::min() ||
             wide > std::numeric_limits<int32_t>::max() || wide == kMvJsonNoId)) {
            Report(log, "json id is out of range: %lld", static_cast<long long>(wide));
            return false;
        }
        // Going through uint32_t keeps the low 32 bits. Under kLow32Bits, an id of 4294967301
        // (2^32 + 5) becomes 5, and -1 stays -1.
        id = static_cast<int32_t>(static_cast<uint32_t>(wide));
    }
    request.id = id;
    request.method.assign(method->value.GetString(), method->value.GetStringLength());
    // Reset first, so that a request without "params" gives null rather than the params of an
    // earlier request held in the same object.
    request.params.SetNull();
    auto params = document.FindMember("params");
    if (params != document.MemberEnd()) {
        // CopyFrom makes a deep copy into request.params' own allocator, because the local
        // document is destroyed on return.
        request.params.CopyFrom(params->value, request.params.GetAllocator());
    }
    return true;
}

namespace {

// Refuses the reply for fault, with its record.
bool RefuseReply(JsonRpcReply& reply, JsonRpcReplyFault fault, const JsonRpcLog& log,
                 int64_t receivedId = 0) {
    // The fault is stored before logging because JsonRpcReplyFaultText reads it, and for
    // kIdMismatch it also quotes the id.
    reply.fault = fault;
    reply.id = receivedId;
    Report(log, "%s", JsonRpcReplyFaultText(reply).c_str());
    return false;
}

}  // namespace

bool ParseJsonRpcReply(const std::string& text, int64_t id, JsonRpcReply& reply,
                       const JsonRpcLog& log) {
    // Every output field is reset first, so a reply object reused across calls never keeps a
    // result, error or fault from an earlier reply.
    reply.isError = false;
    reply.result.SetNull();
    reply.error = _MvJsonErrorObj();
    reply.fault = JsonRpcReplyFault::kNone;
    reply.id = 0;
    rapidjson::Document document;
    // ParseObject writes the record itself: it names a nesting beyond the limit.
    if (!ParseObject(text, document, log)) {
        reply.fault = JsonRpcReplyFault::kNotAnObject;
        return false;
    }
    auto version = document.FindMember("jsonrpc");
    if (version == document.MemberEnd()) {
        return RefuseReply(reply, JsonRpcReplyFault::kNoVersion, log);
    }
    auto result = document.FindMember("result");
    auto error = document.FindMember("error");
    const bool hasResult = result != document.MemberEnd();
    // Equal sides mean both members are present or neither is. This test comes before the version
    // type check so that faults follow the enum order.
    if (hasResult == (error != document.MemberEnd())) {
        return RefuseReply(reply, JsonRpcReplyFault::kNotOneOfResultAndError, log);
    }
    if (!version->value.IsString()) {
        return RefuseReply(reply, JsonRpcReplyFault::kVersionNotString, log);
    }
    if (!IsVersion2(version->value)) {
        return RefuseReply(reply, JsonRpcReplyFault::kWrongVersion, log);
    }
    auto idMember = document.FindMember("id");
    // A reply without "id" passes; only an id that is present must match, and it is compared at
    // full 64-bit width.
    if (idMember != document.MemberEnd()) {
        if (!idMember->value.IsInt64()) {
            return RefuseReply(reply, JsonRpcReplyFault::kIdNotInteger, log);
        }
        if (idMember->value.GetInt64() != id) {
            return RefuseReply(reply, JsonRpcReplyFault::kIdMismatch, log,
                               idMember->value.GetInt64());
        }
    }
    if (hasResult) {
        reply.result.CopyFrom(result->value, reply.result.GetAllocator());
        return true;
    }
    reply.isError = true;
    // GetErrorMsg may store the code before it finds a bad message, so the error is reset below to
    // give code 0 and an empty message.
    if (MvJsonRpc::GetErrorMsg(error->value, reply.error) != 0) {
        // Still an error answer (isError stays set): a caller for which any
        // error answer counts as handled may take it as one.
        reply.error = _MvJsonErrorObj();
        return RefuseReply(reply, JsonRpcReplyFault::kErrorNotAnObject, log);
    }
    return true;
}

std::string JsonRpcReplyFaultText(const JsonRpcReply& reply) {
    switch (reply.fault) {
        case JsonRpcReplyFault::kNone:
            return "";
        case JsonRpcReplyFault::kNotAnObject:
            return "json object error.";
        case JsonRpcReplyFault::kNoVersion:
            return "json get jsonrpc object failed";
        case JsonRpcReplyFault::kNotOneOfResultAndError:
            return "json get result object failed";
        case JsonRpcReplyFault::kVersionNotString:
            return "json jsonrpcVersion obj is not string";
        case JsonRpcReplyFault::kWrongVersion:
            return "json Version is not match";
        case JsonRpcReplyFault::kIdNotInteger:
            return "json id obj is not string";
        case JsonRpcReplyFault::kIdMismatch:
            return "recv json id[" + std::to_string(reply.id) + "] is not match";
        case JsonRpcReplyFault::kErrorNotAnObject:
            return "json reply error is not an object with code and message";
    }
    // Reached only for a value outside the listed enumerators, which a switch on an enum class
    // does not rule out.
    return "";
}
