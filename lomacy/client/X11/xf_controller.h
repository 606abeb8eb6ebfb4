// The controller: application starts go out one at a time, and only once the
// server's shell agent has confirmed its configuration. Producers on several
// threads post to its bounded queue; its one thread decides.
#pragma once

#include <winpr/wtypes.h>

#include <functional>
#include <memory>
#include <string>

struct xf_context;

// One application to start.
struct rapp_start_req {
    INT32 ResId = 0;
    std::string ResName;
    std::string AppPath;
    std::string AppDirectory;
    std::string AppParam;
};

// What the controller calls of the shell side, given by its owner.
struct xf_controller_hooks {
    // A start is waiting for its result.
    std::function<bool()> isOpenResource;
    // Sends the start request to the server (on the controller thread).
    std::function<void(const std::shared_ptr<rapp_start_req>&)> startRemoteApplication;
    // The control socket and the idle check, started first thing on the
    // controller's thread (none for a controller on its own).
    std::function<bool()> startControlSocket;
    std::function<bool()> startIdleCheck;
};

// How long a producer waits for room in the full queue.
constexpr unsigned long kControllerSendSeconds = 2;

bool xf_controller_mgr_start(xf_context* xfc, const xf_controller_hooks& hooks);
// Posts a start; true only when the controller took it (sent, or held until
// the shell is ready), false when it was dropped or could not be posted.
bool xf_controller_mgr_start_rapp(const std::shared_ptr<rapp_start_req>& request);
bool xf_controller_mgr_on_serv_inited();
bool xf_controller_mgr_stop();
bool xf_controller_mgr_exit();
