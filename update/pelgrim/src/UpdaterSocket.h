// pelgrim.sock: the notices that drive pelgrim's windows (the update steps
// from wardeck, the installation's steps, the end of a key sign-in), one
// JSON-RPC 2.0 notification per connection, never answered. Only our own
// user and root (wardeck) may connect.
#pragma once

#include <functional>
#include <string>

#include "garvo/MvJsonRpc.h"
#include "garvo/RpcServer.h"

namespace pelgrim {

// A notice that passed the checks every window makes before its own work:
// params an object with an integer "status" (install_dpkg_lock: "status"
// present, of any type; update_step: no params read).
struct Notice {
    std::string method;
    int status = 0;
    std::string reason;  // install_depend and import_browser_cert, when status is 0
};

class UpdaterSocket {
public:
    // Called for every notice that passed its checks.
    typedef std::function<void(const Notice& notice)> NoticeHandler;

    explicit UpdaterSocket(NoticeHandler onNotice);

    // The methods of pelgrim.sock, in table order.
    static const char* const kMethods[9];

    // Checks one message and hands its notice on: 0 when a method's handler
    // ran (whatever its own checks found), -1 when the message was refused.
    int ProcessMessage(const std::string& text, std::string& reply);

    // Listens on pelgrim.sock (a stale socket of our own is replaced).
    bool Listen();
    int fd() { return server_.listener().fd(); }
    // Takes the connections that are waiting, one whole message from each
    // (waiting at most receiveMs for it), and closes each afterwards unless
    // keepOpen (the key sign-in window, whose sender closes).
    void ServePending(int receiveMs, bool keepOpen);

private:
    int Handle(const _MvJsonParamsObj& request);

    NoticeHandler onNotice_;
    garvo::RpcServer server_;
};

}  // namespace pelgrim
