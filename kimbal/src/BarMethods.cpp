/*
 * Adapts the bar's logging and handlers to garvo's JSON-RPC server: log levels become syslog
 * priorities, and handlers are wrapped so they never see the peer's credentials.
 */
#include "BarMethods.h"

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
        // Any other level maps to LOG_DEBUG.
        default:
            return LOG_DEBUG;
    }
}

}  // namespace

JsonRpcLog BarRpcLog(BarLog log) {
    return [log](int level, const std::string& text) {
        // An empty log function silently drops every record.
        if (log) {
            log(SyslogPriority(level), text + "\n");
        }
    };
}

void AddBarHandler(garvo::RpcMethodTable& table, const std::string& method, BarHandler handler) {
    // The wrapper passes params and answer on and returns the handler's result unchanged.
    table.Add(method, [handler](const MvJsonParamsObj& params, const torvin::PeerCredentials&,
                                garvo::RpcAnswer& answer) { return handler(params, answer); });
}

}  // namespace kimbal
