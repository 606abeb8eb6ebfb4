// JSON-RPC 2.0 texts exchanged by the programs over their local unix sockets:
// requests, notifications, acknowledgements and error acknowledgements, plus
// the log hook through which the JSON code reports into the host program's log.
//
// One builder builds one message: create one per message, or Clear() it
// between two. The text is compact (no white space, no newline).
#pragma once

#include <cstdarg>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "rapidjson/document.h"
#include "rapidjson/stringbuffer.h"

// The id value that leaves "id" out of a message (and the result value that
// leaves an acknowledgement open for a structured result).
constexpr int32_t kMvJsonNoId = -100;
constexpr int32_t kMvJsonOpenResult = -100;

// A request or notification. `params` is filled by a receiving dispatch (a copy
// of the request's "params", null when it had none); the builders never read it.
struct _MvJsonParamsObj {
    int32_t id = kMvJsonNoId;
    std::string method;
    rapidjson::Document params;
};

// The error object of a reply.
struct _MvJsonErrorObj {
    int64_t code = 0;
    std::string message;
};

class MvJsonRpc {
public:
    MvJsonRpc();
    ~MvJsonRpc();
    MvJsonRpc(const MvJsonRpc&) = delete;
    MvJsonRpc& operator=(const MvJsonRpc&) = delete;

    // Writing primitives. Nesting is not verified: a wrong sequence gives a
    // text that is not valid JSON, which the receiving side refuses.
    void StartObject();
    void EndObject();
    void StartArray();
    void EndArray();
    void AddKey(const std::string& key);
    // Each Add writes "key":value; an empty key is logged and nothing is written.
    void Add(const std::string& key, const std::string& value);
    void Add(const std::string& key, int32_t value);
    void Add(const std::string& key, uint32_t value);
    void Add(const std::string& key, int64_t value);
    void Add(const std::string& key, uint64_t value);
    void Add(const std::string& key, double value);
    // "key":true or "key":false (a name of its own: a text literal would
    // take a bool overload of Add before the string one).
    void AddBool(const std::string& key, bool value);

    // Empties the text so that the builder can build another message.
    void Clear();
    // Copies the whole text built so far into `out`.
    void GetBuildString(std::string& out) const;

    // The request builders JsonRpcRequestText is made of; programs build
    // their requests with it rather than step by step.
    // {"jsonrpc":"2.0","id":N,"method":"m"}; an empty method is logged and
    // leaves the text and `out` untouched.
    void BuildReqObj(const _MvJsonParamsObj& params, std::string& out);
    // {"jsonrpc":"2.0","method":"m"}; the record's id is not written.
    void BuildNotifyObj(const _MvJsonParamsObj& params, std::string& out);
    // {"jsonrpc":"2.0","id":N,"method":"m","params":{  ...  }} with the params
    // written in between; take the text with GetBuildString afterwards.
    void BeginBuildParamsObj(const _MvJsonParamsObj& params);
    void EndBuildParamsObj();
    // The same with a params array: ...,"params":[  ...  ]}
    void BeginBuildParamsAry(const _MvJsonParamsObj& params);
    void EndBuildParamsAry();
    // {"jsonrpc":"2.0","id":N,"result":R}. With result kMvJsonOpenResult the
    // object is left open after the id: the caller writes AddKey("result"), the
    // value, and closes with EndObject().
    void BuildAckObj(int32_t id, int32_t result);
    // {"jsonrpc":"2.0","id":N,"error":{"code":C,"message":"text"}}
    void BuildErrorAckObj(int32_t id, int32_t code, const std::string& message);

    // Reads the content of a reply's "error" member. 0 on success, -1 (logged)
    // when it is not an object with an integer "code" and a string "message".
    static int GetErrorMsg(const rapidjson::Value& value, _MvJsonErrorObj& error);

private:
    class Writer;
    void BuildBase(int32_t id);
    bool BeginParams(const _MvJsonParamsObj& params);

    rapidjson::StringBuffer buffer_;
    std::unique_ptr<Writer> writer_;
};

// The text of one request, as every program builds the requests it sends:
// {"jsonrpc":"2.0","id":N,"method":"m"}, or without "id" (a notice) when id is
// kMvJsonNoId. An empty method is logged and gives "".
std::string JsonRpcRequestText(const std::string& method, int32_t id = kMvJsonNoId);
// The same with a params object, ...,"params":{...}}, whose members params
// writes with the builder's primitives, nested objects and arrays included
// (none, or a null params: {}).
std::string JsonRpcRequestText(const std::string& method, int32_t id,
                               const std::function<void(MvJsonRpc& params)>& params);

// The JSON log hook. The callback gets the level, a printf format and its
// arguments; programs install libtorvin's LogV.
typedef void (*JsonLogCallback)(int level, const char* format, va_list args);

// Installs the callback; null switches the JSON log off.
void JsonGlobalSetLogCallback(JsonLogCallback callback);
// Sets the JSON log level (0..4); other values are ignored.
void JsonSetLogLevel(int level);
// Hands the record to the callback when level >= the JSON log level.
void JsonLog(int level, const char* format, ...) __attribute__((format(printf, 2, 3)));
