#include "FennigRequest.h"

#include <cstdint>
#include <limits>

#include "Torvin/LocalSocket.h"
#include "Torvin/LogFile.h"
#include "Torvin/Redact.h"
#include "rapidjson/document.h"

namespace fennig {

namespace {

bool ParseObject(const std::string& text, rapidjson::Document& document) {
    // Before the parse: copying the params recurses once per level.
    if (!torvin::JsonFrameScanner::DepthWithinLimit(text)) {
        MV_LOGE("json nested deeper than %zu levels", torvin::kMaxJsonDepth);
        return false;
    }
    document.Parse<rapidjson::kParseIterativeFlag>(text.data(), text.size());
    return !document.HasParseError() && document.IsObject();
}

}  // namespace

int ParseRequest(const std::string& text, _MvJsonParamsObj& request) {
    rapidjson::Document document;
    if (!ParseObject(text, document)) {
        MV_LOGE("json object error.");
        return -1;
    }
    if (!document.HasMember("jsonrpc") || !document.HasMember("method")) {
        MV_LOGE("json get object failed, %s", torvin::RedactJson(text).c_str());
        return -1;
    }
    const rapidjson::Value& version = document["jsonrpc"];
    if (!version.IsString()) {
        MV_LOGE("json jsonrpcValue is not string");
        return -1;
    }
    if (std::string(version.GetString(), version.GetStringLength()) != "2.0") {
        MV_LOGE("json version is not match,recv:[%s]", version.GetString());
        return -1;
    }
    const rapidjson::Value& method = document["method"];
    if (!method.IsString()) {
        MV_LOGE("json method is not string");
        return -1;
    }
    int32_t id = kMvJsonNoId;
    if (document.HasMember("id")) {
        const rapidjson::Value& value = document["id"];
        if (!value.IsInt64()) {
            MV_LOGE("json id is not int64");
            return -1;
        }
        // A reply carries the id back as a 32-bit value: a wider one would be
        // answered under another request's id.
        int64_t wide = value.GetInt64();
        if (wide < std::numeric_limits<int32_t>::min() ||
            wide > std::numeric_limits<int32_t>::max() || wide == kMvJsonNoId) {
            MV_LOGE("json id is out of range: %lld", static_cast<long long>(wide));
            return -1;
        }
        id = static_cast<int32_t>(wide);
    }
    request.id = id;
    request.method.assign(method.GetString(), method.GetStringLength());
    request.params.SetNull();
    if (document.HasMember("params")) {
        request.params.CopyFrom(document["params"], request.params.GetAllocator());
    }
    return 0;
}

bool IsAutoTestRequest(const std::string& text) {
    rapidjson::Document document;
    if (!ParseObject(text, document) || !document.HasMember("method")) {
        return false;
    }
    const rapidjson::Value& method = document["method"];
    return method.IsString() &&
           std::string(method.GetString(), method.GetStringLength()) == "autotest";
}

std::string AutoTestMethod(const std::string& text) {
    rapidjson::Document document;
    if (!ParseObject(text, document)) {
        MV_LOGE("json object error.");
        return "";
    }
    if (!document.HasMember("autotest_method") || !document["autotest_method"].IsString()) {
        return "";
    }
    const rapidjson::Value& value = document["autotest_method"];
    return std::string(value.GetString(), value.GetStringLength());
}

}  // namespace fennig
