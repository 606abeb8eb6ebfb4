/*
 * Puts a garvo::RpcServer behind kimbal.sock for a caller without an event loop. The constructor
 * routes the server's records through BarRpcLog and caps requests at kMaxBarRequest. Handlers are
 * entered through AddBarHandler, which hides the peer credentials from them. ProcessMessage
 * dispatches a request directly with empty credentials, and the listen and serve calls pass
 * straight through to the garvo server.
 */
#include "BarServer.h"

#include <syslog.h>

#include <utility>

#include "Torvin/LogFile.h"

namespace kimbal {

namespace {

// The bar's records carry syslog priorities and end in a newline.
int SyslogPriority(int level) {
    // Maps garvo levels to syslog priorities, e.g. LOG_LEVEL_WARN to LOG_WARNING. Every other
    // level, debug included, becomes LOG_DEBUG.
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

JsonRpcLog BarRpcLog(BarLog log) {
    return [log](int level, const std::string& text) {
        // With an empty log function the records are dropped rather than called.
        if (log) {
            log(SyslogPriority(level), text + "\n");
        }
    };
}

void AddBarHandler(garvo::RpcMethodTable& table, const std::string& method, BarHandler handler) {
    // The wrapper discards the caller's credentials, so a handler's result depends only on params
    // and reply.
    table.Add(method, [handler](const MvJsonParamsObj& params, const torvin::PeerCredentials&,
                                std::string& reply) { return handler(params, reply); });
}

BarServer::BarServer(BarLog log) : server_(BarRpcLog(std::move(log))) {
    garvo::RpcServeOptions options;
    options.maxRequest = kMaxBarRequest;
    server_.SetOptions(options);
}

void BarServer::AddHandler(const std::string& method, BarHandler handler) {
    AddBarHandler(server_.methods(), method, std::move(handler));
}

int BarServer::ProcessMessage(const std::string& request, std::string& reply) {
    // Without a connection there is no peer, so a default PeerCredentials is passed; handlers
    // entered through AddBarHandler never look at it.
    return server_.methods().DispatchForResult(request, torvin::PeerCredentials(), reply);
}

bool BarServer::Listen(const std::string& path) {
    // kSameUser is the policy applied to every connection accepted on this path.
    return server_.Listen(path, torvin::PeerPolicy::kSameUser);
}

void BarServer::ServeConnection(torvin::LocalConnection& connection) {
    server_.ServeConnection(connection);
}

bool BarServer::ServeOne(int waitMs) {
    return server_.ServeOne(waitMs);
}

}  // namespace kimbal
