// What a handler of a local JSON-RPC server answers. The server makes one per
// request, with the request's id, and sends its text: the JSON-RPC envelope
// (version, id) is written here and never by a handler, which gives only its
// result or its error. A few peers take an answer whose form their contract
// fixes outside JSON-RPC (plain text, XML, a bare object): that body is sent
// as it stands.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "garvo/MvJsonRpc.h"

namespace garvo {

class RpcAnswer {
public:
    // id: the request's id; kMvJsonNoId leaves "id" out of the reply.
    explicit RpcAnswer(int32_t id = kMvJsonNoId);
    ~RpcAnswer();
    RpcAnswer(const RpcAnswer&) = delete;
    RpcAnswer& operator=(const RpcAnswer&) = delete;

    // Each of these replaces what was answered before.
    // {"jsonrpc":"2.0","id":N,"result":R}
    void Result(int32_t value);
    // {"jsonrpc":"2.0","id":N,"result":{"key":"value"}}
    void ResultMember(const std::string& key, const std::string& value);
    // The result written by the handler with the builder's primitives: one
    // value, an object or an array that it starts and ends.
    MvJsonRpc& OpenResult();
    // {"jsonrpc":"2.0","method":"m","result":R} with R written as for
    // OpenResult: the answer of a peer that takes it as a notice of the
    // request's method, without an id. With newline the text ends in "\n".
    MvJsonRpc& OpenMethodResult(const std::string& method, bool newline);
    // {"jsonrpc":"2.0","id":N,"error":{"code":C,"message":"text"}}
    void Error(int32_t code, const std::string& message);
    // A body that the peer takes outside JSON-RPC, sent as it stands.
    void Body(std::string text);
    // No answer: the caller learns of the end of the exchange by the close.
    void Clear();

    int32_t id() const { return id_; }
    bool empty() const { return !builder_ && body_.empty(); }
    // The text that goes out ("" for none). Ends an open result.
    std::string Text();

private:
    MvJsonRpc& Start();

    int32_t id_;
    std::unique_ptr<MvJsonRpc> builder_;  // a JSON-RPC reply, once begun
    bool open_ = false;                   // its result is still being written
    bool newline_ = false;
    std::string body_;
};

}  // namespace garvo
