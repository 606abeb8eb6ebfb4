// The test RDP server's display-control side and its desktop resize: it
// offers display control once the client's dynamic channels are up, records
// every monitor layout the client asks for, and can change the desktop size
// of a connected client.
#pragma once

#include <freerdp/peer.h>
#include <winpr/wtypes.h>

#include <functional>
#include <string>

namespace rdp_peer {

class DispServer {
public:
    // record takes one JSON line.
    DispServer(HANDLE vcm, std::function<void(const std::string&)> record);
    ~DispServer();
    DispServer(const DispServer&) = delete;
    DispServer& operator=(const DispServer&) = delete;

    // Opens the channel when the dynamic channels are ready, sends the
    // capabilities once the client has opened it and records the layouts
    // that arrived; false when the channel broke.
    bool Poll();

private:
    HANDLE vcm_;
    HANDLE channel_ = nullptr;
    bool capsSent_ = false;
    bool refused_ = false;  // the client offers no display control
    std::function<void(const std::string&)> record_;
};

// Changes the client's desktop size through a deactivation and
// reactivation; the client draws at the new size from its reactivation on.
bool ResizeDesktop(freerdp_peer* client, UINT32 width, UINT32 height);

}  // namespace rdp_peer
