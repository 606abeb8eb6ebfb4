// The texts the bar sends: JSON-RPC requests to hastor.sock and fennig.sock
// (written as they stand, no line end) and one-line messages to corvel's
// control socket (each ending in a line feed). The fixed parts keep the bytes
// the peers expect; every inserted value goes through the JSON writer, so a
// value can never end a string or add a member.
#pragma once

#include <cstdint>
#include <string>

namespace kimbal {

// The requests that carry the desktop's vmid.
enum class VmidRequest { kReset, kPowerOff, kStart };

// False (out untouched) when vmid is not a decimal integer: the request would
// not be JSON, and hastor refuses it anyway.
bool BuildVmidRequest(VmidRequest kind, const std::string& vmid, std::string* out);

std::string ClearSpicecRequest();
std::string SwitchRcRequest();
std::string GetAllRclistRequest(int64_t pid);
std::string SwitchVdesktopRequest(int64_t rcid);
// Asks hastor to send the resources in use to the bar's own socket.
std::string GetUsedResesInfoRequest(const std::string& barSocketPath);
std::string SnatshotGetlistRequest();
std::string SnatshotRecoverRequest(const std::string& snatid, const std::string& cmd,
                                   const std::string& name);
std::string SnatshotQueryStatusRequest();

// To fennig.sock.
std::string SendScreenidRequest(int64_t screenId);
std::string ShowMessageDialogRequest(int64_t type);

// The fixed messages to corvel.
enum class CorvelMessage {
    kMaximize,
    kMinimize,
    kCtrlAltDel,
    kGetAllUsbDevices,
    kLogoff,
    kSwitchScreen,
    kHideDockTopbar,
    kShowDockTopbar,
};
std::string BuildCorvelMessage(CorvelMessage message);

// One device's map order: map 1 when its state is 6 (map it), else 0.
std::string UsbDeviceMapMessage(const std::string& busPort, const std::string& vid,
                                const std::string& pid, int64_t state);

}  // namespace kimbal
