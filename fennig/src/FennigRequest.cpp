/*
 * Recognises the automation requests sent to fennig.sock and pulls out their "autotest_method"
 * name. Both functions parse the text afresh through the same depth-checked object parse, so a
 * text that is too deep or not an object yields false or "" alike.
 */
#include "FennigRequest.h"

#include "Torvin/LocalSocket.h"
#include "Torvin/LogFile.h"
#include "rapidjson/document.h"

namespace fennig {

namespace {

bool ParseObject(const std::string& text, rapidjson::Document& document) {
    // Before the parse: copying the params recurses once per level.
    if (!torvin::JsonFrameScanner::DepthWithinLimit(text)) {
        MV_LOGE("json nested deeper than %zu levels", torvin::kMaxJsonDepth);
        return false;
    }
    // The iterative flag parses without recursion, so only the later copies need the depth check
    // above.
    document.Parse<rapidjson::kParseIterativeFlag>(text.data(), text.size());
    return !document.HasParseError() && document.IsObject();
}

}  // namespace

bool IsAutoTestRequest(const std::string& text) {
    rapidjson::Document document;
    if (!ParseObject(text, document) || !document.HasMember("method")) {
        return false;
    }
    const rapidjson::Value& method = document["method"];
    // Compares with the stored length, so a string with an embedded zero byte cannot match
    // "autotest" by its prefix.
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
