#include "BarServer.h"

#include <syslog.h>

#include <utility>

namespace kimbal {

BarServer::BarServer(BarLog log) : log_(std::move(log)) {}

void BarServer::Log(int level, const std::string& text) const {
    if (log_) {
        log_(level, text);
    }
}

void BarServer::AddHandler(const std::string& method, BarHandler handler) {
    handlers_[method] = std::move(handler);
}

int BarServer::ProcessMessage(const std::string& request, std::string& reply) {
    // Iterative: a deeply nested request cannot grow the stack.
    rapidjson::Document strict;
    strict.Parse<rapidjson::kParseIterativeFlag>(request.c_str(), request.size());
    if (strict.HasParseError() || !strict.IsObject()) {
        Log(LOG_ERR, "json object error.\n");
        return -1;
    }
    auto version = strict.FindMember("jsonrpc");
    auto method = strict.FindMember("method");
    if (version == strict.MemberEnd() || method == strict.MemberEnd()) {
        Log(LOG_ERR, "json get object failed, " + request + "\n");
        return -1;
    }
    if (!version->value.IsString()) {
        Log(LOG_ERR, "json jsonrpcValue is not string\n");
        return -1;
    }
    std::string versionText(version->value.GetString(), version->value.GetStringLength());
    if (versionText != "2.0") {
        Log(LOG_ERR, "json version is not match,recv:[" + versionText + "]\n");
        return -1;
    }
    if (!method->value.IsString()) {
        Log(LOG_ERR, "json method is not string\n");
        return -1;
    }
    MvJsonParamsObj params;
    params.method.assign(method->value.GetString(), method->value.GetStringLength());
    auto id = strict.FindMember("id");
    if (id != strict.MemberEnd()) {
        if (!id->value.IsInt64()) {
            Log(LOG_ERR, "json id is not int64\n");
            return -1;
        }
        params.id = static_cast<int32_t>(static_cast<uint32_t>(id->value.GetInt64()));
    }
    auto inParams = strict.FindMember("params");
    if (inParams != strict.MemberEnd()) {
        params.params.CopyFrom(inParams->value, params.params.GetAllocator());
    }
    auto handler = handlers_.find(params.method);
    if (handler == handlers_.end()) {
        Log(LOG_ERR, "can not find handle for the [" + params.method + "]\n");
        return -1;
    }
    int result = handler->second(params, reply);
    if (result != 0) {
        Log(LOG_ERR, "handler [" + params.method + "] failed\n");
        return result;
    }
    return 0;
}

bool BarServer::Listen(const std::string& path) {
    return listener_.Listen(path, torvin::PeerPolicy::kSameUser);
}

void BarServer::ServeConnection(torvin::LocalConnection& connection) {
    std::string request;
    std::string reply;
    torvin::SocketStatus status = connection.ReadJson(request, kMaxBarRequest);
    if (status != torvin::SocketStatus::kOk) {
        // Nothing whole arrived: the peer closed, broke the framing or took too long.
        Log(LOG_INFO, "read json message is null:\n");
        connection.Close();
        return;
    }
    Log(LOG_INFO, "read message:" + request + ", sendBuf:\n");
    if (ProcessMessage(request, reply) != 0) {
        Log(LOG_ERR, "Parse msg fail\n");
    }
    Log(LOG_INFO, "after processMessage sendBuf:" + reply + "\n");
    if (!reply.empty()) {
        connection.SendAll(reply);
    }
    connection.Close();
}

bool BarServer::ServeOne(int waitMs) {
    torvin::LocalConnection connection;
    if (listener_.Accept(connection, waitMs) != torvin::SocketStatus::kOk) {
        return false;
    }
    Log(LOG_INFO, "new local connection\n");
    ServeConnection(connection);
    return true;
}

}  // namespace kimbal
