#include "BarServer.h"

#include <syslog.h>

#include <utility>

#include "Torvin/LogFile.h"

namespace kimbal {

namespace {

// The bar's records carry syslog priorities and end in a newline.
int SyslogPriority(int level) {
    switch (level) {
        case LOG_LEVEL_ERROR:
            return LOG_ERR;
        case LOG_LEVEL_WARN:
            return LOG_WARNING;
        case LOG_LEVEL_INFO:
            return LOG_INFO;
        default:
            return LOG_DEBUG;
    }
}

}  // namespace

BarServer::BarServer(BarLog log)
    : log_(std::move(log)),
      server_([this](int level, const std::string& text) {
          Log(SyslogPriority(level), text + "\n");
      }) {
    garvo::RpcServeOptions options;
    options.maxRequest = kMaxBarRequest;
    server_.SetOptions(options);
}

void BarServer::Log(int level, const std::string& text) const {
    if (log_) {
        log_(level, text);
    }
}

void BarServer::AddHandler(const std::string& method, BarHandler handler) {
    server_.methods().Add(method, [handler](const MvJsonParamsObj& params,
                                            const torvin::PeerCredentials&, std::string& reply) {
        return handler(params, reply);
    });
}

int BarServer::ProcessMessage(const std::string& request, std::string& reply) {
    int result = 0;
    switch (server_.methods().Dispatch(request, torvin::PeerCredentials(), reply, &result)) {
        case garvo::RpcOutcome::kHandled:
            return 0;
        case garvo::RpcOutcome::kHandlerFailed:
            return result;
        default:
            return -1;
    }
}

bool BarServer::Listen(const std::string& path) {
    return server_.Listen(path, torvin::PeerPolicy::kSameUser);
}

void BarServer::ServeConnection(torvin::LocalConnection& connection) {
    server_.ServeConnection(connection);
}

bool BarServer::ServeOne(int waitMs) {
    return server_.ServeOne(waitMs);
}

}  // namespace kimbal
