#include "FennigServer.h"

#include "Torvin/LogFile.h"

namespace fennig {

// A reply carries the id back as a 32-bit value: a wider one would be
// answered under another request's id.
FennigServer::FennigServer(QObject* parent)
    : QObject(parent), server_(JsonRpcLog(), JsonRpcIdRule::kExact32Bits) {
    limits_.maxConnections = kMaxConnections;
    server_.SetLimits(limits_);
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
