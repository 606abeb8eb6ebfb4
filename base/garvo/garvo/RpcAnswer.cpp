/*
 * Holds the reply one handler gives for one request: a JSON-RPC reply built with an MvJsonRpc, or
 * a plain body sent as it stands. Each answer method starts from Clear, so only the last one
 * counts. Text turns whichever is set into the outgoing text, closing a result left open.
 */
#include "garvo/RpcAnswer.h"

#include <utility>

namespace garvo {

RpcAnswer::RpcAnswer(int32_t id) : id_(id) {}

RpcAnswer::~RpcAnswer() = default;

void RpcAnswer::Clear() {
    builder_.reset();
    open_ = false;
    newline_ = false;
    body_.clear();
}

// Clearing first drops any earlier builder, body and open flag, so the new builder starts from an
// empty text.
MvJsonRpc& RpcAnswer::Start() {
    Clear();
    builder_.reset(new MvJsonRpc);
    return *builder_;
}

void RpcAnswer::Result(int32_t value) {
    Start().BuildAckObj(id_, value);
}

// The inner object is closed here, but the reply's outer object stays open until Text closes it.
void RpcAnswer::ResultMember(const std::string& key, const std::string& value) {
    MvJsonRpc& result = OpenResult();
    result.StartObject();
    result.Add(key, value);
    result.EndObject();
}

MvJsonRpc& RpcAnswer::OpenResult() {
    MvJsonRpc& builder = Start();
    builder.BuildAckObj(id_, kMvJsonOpenResult);
    builder.AddKey("result");
    open_ = true;
    return builder;
}

// No id is written, even when the answer was made with the request's id.
MvJsonRpc& RpcAnswer::OpenMethodResult(const std::string& method, bool newline) {
    MvJsonRpc& builder = Start();
    builder.StartObject();
    builder.Add("jsonrpc", std::string("2.0"));
    builder.Add("method", method);
    builder.AddKey("result");
    open_ = true;
    newline_ = newline;
    return builder;
}

void RpcAnswer::Error(int32_t code, const std::string& message) {
    Start().BuildErrorAckObj(id_, code, message);
}

void RpcAnswer::Body(std::string text) {
    Clear();
    body_ = std::move(text);
}

std::string RpcAnswer::Text() {
    if (!builder_) {
        return body_;
    }
    // Resetting open_ means a second call to Text adds no second closing brace.
    if (open_) {
        builder_->EndObject();
        open_ = false;
    }
    std::string text;
    builder_->GetBuildString(text);
    return newline_ ? text + "\n" : text;
}

}  // namespace garvo
