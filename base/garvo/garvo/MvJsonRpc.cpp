/*
 * Builds JSON-RPC 2.0 texts into one growing StringBuffer through a nested Writer that places
 * separators itself. It also routes its own diagnostics through a process-wide log callback.
 * Callers open objects and arrays, add keys and values, close them, and read the buffer with
 * GetBuildString. The Build* and Begin/End helpers emit the request, notification, acknowledgement
 * and error shapes. Every call appends to what the buffer already holds, so two texts built by one
 * instance need a Clear between them. Nesting is tracked only to place separators: an unbalanced
 * sequence yields invalid JSON rather than an abort.
 */
#include "garvo/MvJsonRpc.h"

#include <atomic>
#include <new>

#include "rapidjson/writer.h"

namespace {

// Records with a level below this are dropped. It is 1 by default and can only be set to values
// from 0 to 4.
std::atomic<int> g_jsonLogLevel{1};
// Atomic so that one thread can set the callback while others log. Null drops every record.
std::atomic<JsonLogCallback> g_jsonLogCallback{nullptr};

}  // namespace

// Every JSON record carries "[source:line:function] " and no trailing newline.
#define MV_JSON_LOG(level, fmt, ...) \
    JsonLog((level), "[%s:%d:%s] " fmt, "garvo/MvJsonRpc", __LINE__, __func__, ##__VA_ARGS__)

void JsonGlobalSetLogCallback(JsonLogCallback callback) {
    g_jsonLogCallback = callback;
}

void JsonSetLogLevel(int level) {
    if (level >= 0 && level <= 4) {
        g_jsonLogLevel = level;
    }
}

void JsonLog(int level, const char* format, ...) {
    // Loaded once, so the null check and the call use the same callback even if another thread
    // replaces it in between.
    JsonLogCallback callback = g_jsonLogCallback.load();
    if (callback == nullptr || level < g_jsonLogLevel.load()) {
        return;
    }
    va_list args;
    va_start(args, format);
    callback(level, format, args);
    va_end(args);
}

// RapidJSON's writer with its structural checks left out: the builder does not
// verify nesting, and a wrong sequence (a second root, a key outside an object,
// an end without a start) must give an invalid text rather than abort or run
// off the level stack. The number and string forms are the writer's own.
class MvJsonRpc::Writer : public rapidjson::Writer<rapidjson::StringBuffer> {
public:
    // No allocator is passed, so the writer makes its own. The level stack starts with room for 32
    // nesting levels and grows beyond that.
    explicit Writer(rapidjson::StringBuffer& out)
        : rapidjson::Writer<rapidjson::StringBuffer>(out, nullptr, 32) {}

    // Reset binds the writer to the buffer again and empties its level stack, so the next value
    // counts as a new root.
    void Restart(rapidjson::StringBuffer& out) { Reset(out); }

    void Open(bool array) {
        Separate();
        // Each Level starts with valueCount 0, so the first member or element of a container gets
        // no separator.
        new (level_stack_.template Push<Level>()) Level(array);
        array ? WriteStartArray() : WriteStartObject();
    }
    void Close(bool array) {
        // The guard keeps a stray close from popping an empty stack. The closing bracket is still
        // written.
        if (!level_stack_.Empty()) {
            level_stack_.template Pop<Level>(1);
        }
        array ? WriteEndArray() : WriteEndObject();
    }
    void Text(const std::string& text) {
        Separate();
        WriteString(text.data(), static_cast<rapidjson::SizeType>(text.size()));
    }
    void Number(int32_t value) {
        Separate();
        WriteInt(value);
    }
    void Number(uint32_t value) {
        Separate();
        WriteUint(value);
    }
    void Number(int64_t value) {
        Separate();
        WriteInt64(value);
    }
    void Number(uint64_t value) {
        Separate();
        WriteUint64(value);
    }
    void Number(double value) {
        Separate();
        WriteDouble(value);
    }
    void Truth(bool value) {
        Separate();
        WriteBool(value);
    }

private:
    // The separator before a value: "," between members or elements, ":"
    // between a key and its value.
    void Separate() {
        // A value outside any container is a root; it gets no separator and only marks hasRoot_
        // for the base writer.
        if (level_stack_.Empty()) {
            hasRoot_ = true;
            return;
        }
        Level* level = level_stack_.template Top<Level>();
        // In an object, keys and values alternate in the count. With a count of 1, the value after
        // the first key gets ':'; with 2, the second key gets ','; and so on. In an array, every
        // element after the first gets ','.
        if (level->valueCount > 0) {
            os_->Put((level->inArray || level->valueCount % 2 == 0) ? ',' : ':');
        }
        level->valueCount++;
    }
};

MvJsonRpc::MvJsonRpc() : buffer_(nullptr, 256), writer_(new Writer(buffer_)) {}

MvJsonRpc::~MvJsonRpc() = default;

void MvJsonRpc::StartObject() {
    writer_->Open(false);
}
void MvJsonRpc::EndObject() {
    writer_->Close(false);
}
void MvJsonRpc::StartArray() {
    writer_->Open(true);
}
void MvJsonRpc::EndArray() {
    writer_->Close(true);
}

// Writes a key alone, for a value that the caller opens next as an object or array.
void MvJsonRpc::AddKey(const std::string& key) {
    writer_->Text(key);
}

void MvJsonRpc::Add(const std::string& key, const std::string& value) {
    // Only the key is checked; an empty value is written as "". When the key is refused, neither
    // the key nor the value is written.
    if (key.empty()) {
        MV_JSON_LOG(3, "key or keyValue is empty, error!");
        return;
    }
    writer_->Text(key);
    writer_->Text(value);
}

void MvJsonRpc::Add(const std::string& key, int32_t value) {
    if (key.empty()) {
        MV_JSON_LOG(3, "key is empty, error!");
        return;
    }
    writer_->Text(key);
    writer_->Number(value);
}

void MvJsonRpc::Add(const std::string& key, uint32_t value) {
    if (key.empty()) {
        MV_JSON_LOG(3, "key is empty, error!");
        return;
    }
    writer_->Text(key);
    writer_->Number(value);
}

void MvJsonRpc::Add(const std::string& key, int64_t value) {
    if (key.empty()) {
        MV_JSON_LOG(3, "key is empty, error!");
        return;
    }
    writer_->Text(key);
    writer_->Number(value);
}

void MvJsonRpc::Add(const std::string& key, uint64_t value) {
    if (key.empty()) {
        MV_JSON_LOG(3, "key is empty, error!");
        return;
    }
    writer_->Text(key);
    writer_->Number(value);
}

void MvJsonRpc::Add(const std::string& key, double value) {
    if (key.empty()) {
        MV_JSON_LOG(3, "key is empty, error!");
        return;
    }
    writer_->Text(key);
    writer_->Number(value);
}

void MvJsonRpc::AddBool(const std::string& key, bool value) {
    if (key.empty()) {
        MV_JSON_LOG(3, "key is empty, error!");
        return;
    }
    writer_->Text(key);
    writer_->Truth(value);
}

void MvJsonRpc::Clear() {
    // Both steps are needed: clearing empties the text, and Restart empties the level stack.
    // Without Restart, separators would follow the old nesting.
    buffer_.Clear();
    writer_->Restart(buffer_);
}

void MvJsonRpc::GetBuildString(std::string& out) const {
    // Copies the whole buffer, which is an unfinished text while containers are still open.
    out.assign(buffer_.GetString(), buffer_.GetSize());
}

void MvJsonRpc::BuildBase(int32_t id) {
    writer_->Text("jsonrpc");
    writer_->Text("2.0");
    // The id member is left out for kMvJsonNoId, which is how notifications get no id.
    if (id != kMvJsonNoId) {
        writer_->Text("id");
        writer_->Number(id);
    }
}

void MvJsonRpc::BuildReqObj(const _MvJsonParamsObj& params, std::string& out) {
    // With no method nothing is written, and out keeps its earlier content.
    if (params.method.empty()) {
        MV_JSON_LOG(3, "method Value is empty");
        return;
    }
    writer_->Open(false);
    BuildBase(params.id);
    writer_->Text("method");
    writer_->Text(params.method);
    writer_->Close(false);
    GetBuildString(out);
}

// Unlike BuildReqObj, an empty method is written as it is, and an id is never included.
void MvJsonRpc::BuildNotifyObj(const _MvJsonParamsObj& params, std::string& out) {
    writer_->Open(false);
    BuildBase(kMvJsonNoId);
    writer_->Text("method");
    writer_->Text(params.method);
    writer_->Close(false);
    GetBuildString(out);
}

bool MvJsonRpc::BeginParams(const _MvJsonParamsObj& params) {
    if (params.method.empty()) {
        MV_JSON_LOG(3, "methodValue is empty");
        return false;
    }
    writer_->Open(false);
    BuildBase(params.id);
    writer_->Text("method");
    writer_->Text(params.method);
    // Leaves the request object open after the "params" key. The caller's Begin opens the value,
    // and the matching End closes both.
    writer_->Text("params");
    return true;
}

void MvJsonRpc::BeginBuildParamsObj(const _MvJsonParamsObj& params) {
    if (BeginParams(params)) {
        writer_->Open(false);
    }
}

void MvJsonRpc::EndBuildParamsObj() {
    writer_->Close(false);
    writer_->Close(false);
}

void MvJsonRpc::BeginBuildParamsAry(const _MvJsonParamsObj& params) {
    if (BeginParams(params)) {
        writer_->Open(true);
    }
}

void MvJsonRpc::EndBuildParamsAry() {
    writer_->Close(true);
    writer_->Close(false);
}

void MvJsonRpc::BuildAckObj(int32_t id, int32_t result) {
    writer_->Open(false);
    BuildBase(id);
    // With kMvJsonOpenResult, no result is written and the object is left open, so the caller can
    // add members and close it.
    if (result != kMvJsonOpenResult) {
        writer_->Text("result");
        writer_->Number(result);
        writer_->Close(false);
    }
}

void MvJsonRpc::BuildErrorAckObj(int32_t id, int32_t code, const std::string& message) {
    // Gives {"jsonrpc":"2.0","id":id,"error":{"code":code,"message":message}} with both objects
    // closed; the id is left out for kMvJsonNoId.
    writer_->Open(false);
    BuildBase(id);
    writer_->Text("error");
    writer_->Open(false);
    writer_->Text("code");
    writer_->Number(code);
    writer_->Text("message");
    writer_->Text(message);
    writer_->Close(false);
    writer_->Close(false);
}

int MvJsonRpc::GetErrorMsg(const rapidjson::Value& value, _MvJsonErrorObj& error) {
    if (!value.IsObject()) {
        MV_JSON_LOG(3, "json param is not a obj");
        return -1;
    }
    auto code = value.FindMember("code");
    auto message = value.FindMember("message");
    if (code == value.MemberEnd() || message == value.MemberEnd()) {
        MV_JSON_LOG(3, "Invalid Error msg");
        return -1;
    }
    if (!code->value.IsInt64()) {
        MV_JSON_LOG(3, "error msg is not int, invalid params");
        return -1;
    }
    // The code is stored before the message is checked, so a bad message still leaves the code
    // written.
    error.code = code->value.GetInt64();
    if (!message->value.IsString()) {
        MV_JSON_LOG(3, "error msg is not string, invalid params");
        return -1;
    }
    error.message.assign(message->value.GetString(), message->value.GetStringLength());
    // Logged at level 3, the same level as the failures, so the level filter keeps or drops
    // success and failure records alike.
    MV_JSON_LOG(3, "Get Error Msg success, code [%lld], message:{%s}",
                static_cast<long long>(error.code), error.message.c_str());
    return 0;
}

std::string JsonRpcRequestText(const std::string& method, int32_t id) {
    _MvJsonParamsObj head;
    head.id = id;
    head.method = method;
    MvJsonRpc builder;
    std::string text;
    // An empty method makes BuildReqObj write nothing, so the result is "".
    builder.BuildReqObj(head, text);
    return text;
}

std::string JsonRpcRequestText(const std::string& method, int32_t id,
                               const std::function<void(MvJsonRpc& params)>& params) {
    _MvJsonParamsObj head;
    head.id = id;
    head.method = method;
    MvJsonRpc builder;
    // The params object is opened before the method test. With an empty method, BeginParams writes
    // nothing and the test below returns "" without any closing calls.
    builder.BeginBuildParamsObj(head);
    if (method.empty()) {
        return std::string();
    }
    if (params) {
        // The callback adds members into the open params object and must leave the nesting
        // balanced for the two closes that follow.
        params(builder);
    }
    builder.EndBuildParamsObj();
    std::string text;
    builder.GetBuildString(text);
    return text;
}
