// hastor.sock methods of the session bar and the tray on the running desktop,
// its snapshots and the resource list.
#pragma once

#include <string>

#include "garvo/MvJsonRpc.h"

// get_all_rclist {"pid": N}: records the caller as the session bar and
// answers with the desktops of the resource list (of the current VDC in UDM
// mode) as a JSON-RPC reply.
int HandlerGetRcList(_MvJsonParamsObj& request, std::string& reply);
int HandlerVirtualDesktopQuery(_MvJsonParamsObj& request, std::string& reply);
int HandlerVirtualDesktopStart(_MvJsonParamsObj& request, std::string& reply);
int HandlerVirtualDesktopReset(_MvJsonParamsObj& request, std::string& reply);
int HandlerVirtualDesktopPoweroff(_MvJsonParamsObj& request, std::string& reply);
int HandlerVirtualDesktopSwitch(_MvJsonParamsObj& request, std::string& reply);
int HandlerSwitchRc(_MvJsonParamsObj& request, std::string& reply);
int HandlerClearSpicec(_MvJsonParamsObj& request, std::string& reply);
int HandlerSnapshotGetList(_MvJsonParamsObj& request, std::string& reply);
int HandlerSnapshotRecover(_MvJsonParamsObj& request, std::string& reply);
int HandlerSnapshotQuery(_MvJsonParamsObj& request, std::string& reply);
// get_used_reses_info {"file_path": P}: the resources in use go to the
// caller's socket, which must be one of the suite's fixed socket names.
int HandlerGetUsedResesInfo(_MvJsonParamsObj& request, std::string& reply);
// The socket a used-resources list may go to for a given "file_path"; empty
// when the text names none of them.
std::string UsedResesInfoSocket(const std::string& filePath);
