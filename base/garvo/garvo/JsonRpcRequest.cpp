#include "garvo/JsonRpcRequest.h"

#include "Torvin/LocalSocket.h"
#include "Torvin/LogFile.h"
#include "Torvin/Redact.h"

bool ParseJsonRpcRequest(const std::string& text, _MvJsonParamsObj& request) {
    // Before the parse: copying the params recurses once per level.
    if (!torvin::JsonFrameScanner::DepthWithinLimit(text)) {
        MV_LOGE("json object error, nested deeper than %zu levels", torvin::kMaxJsonDepth);
        return false;
    }
    rapidjson::Document document;
    document.Parse<rapidjson::kParseIterativeFlag>(text.c_str(), text.size());
    if (document.HasParseError() || !document.IsObject()) {
        MV_LOGE("json object error.");
        return false;
    }
    auto version = document.FindMember("jsonrpc");
    auto method = document.FindMember("method");
    if (version == document.MemberEnd() || method == document.MemberEnd()) {
        MV_LOGE("json get object failed, %s", torvin::RedactJson(text).c_str());
        return false;
    }
    if (!version->value.IsString()) {
        MV_LOGE("json jsonrpcValue is not string");
        return false;
    }
    std::string versionText(version->value.GetString(), version->value.GetStringLength());
    if (versionText != "2.0") {
        MV_LOGE("json version is not match,recv:[%s]", torvin::RedactJson(versionText).c_str());
        return false;
    }
    if (!method->value.IsString()) {
        MV_LOGE("json method is not string");
        return false;
    }
    request.id = kMvJsonNoId;
    auto id = document.FindMember("id");
    if (id != document.MemberEnd()) {
        if (!id->value.IsInt64()) {
            MV_LOGE("json id is not int64");
            return false;
        }
        request.id = static_cast<int32_t>(static_cast<uint32_t>(id->value.GetInt64()));
    }
    request.method.assign(method->value.GetString(), method->value.GetStringLength());
    request.params.SetNull();
    auto params = document.FindMember("params");
    if (params != document.MemberEnd()) {
        request.params.CopyFrom(params->value, request.params.GetAllocator());
    }
    return true;
}
