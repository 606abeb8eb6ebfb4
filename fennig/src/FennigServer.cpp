#include "FennigServer.h"

#include "Torvin/LogFile.h"

namespace fennig {

FennigServer::FennigServer(Handler handler, QObject* parent)
    : QObject(parent),
      handler_(std::move(handler)),
      server_(JsonRpcLog(), JsonRpcIdRule::kExact32Bits) {
    limits_.maxConnections = kMaxConnections;
    server_.SetLimits(limits_);
    // The tray's handler takes every text: automation requests come as
    // well as JSON-RPC ones.
    server_.SetTextHook([this](const std::string& text, std::string& reply) {
        reply = handler_(text);
        return true;
    });
}

FennigServer::~FennigServer() {
    Close();
}

bool FennigServer::Listen(const std::string& path) {
    if (!server_.Listen(path, torvin::PeerPolicy::kSameUser)) {
        MV_LOGE("fennig.sock server cannot listen at %s", path.c_str());
        return false;
    }
    return true;
}

void FennigServer::Close() {
    server_.Close();
}

void FennigServer::SetRequestTimeoutMs(int ms) {
    limits_.requestTimeoutMs = ms;
    server_.SetLimits(limits_);
}

}  // namespace fennig
