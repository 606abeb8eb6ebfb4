// hastor.sock methods of the session bar and the tray on the running desktop,
// its snapshots and the resource list.
#pragma once

#include <string>

#include "garvo/MvJsonRpc.h"
#include "garvo/RpcAnswer.h"

// get_all_rclist {"pid": N}: records the caller as the session bar and
// answers with the desktops of the resource list (of the current VDC in UDM
// mode) as a JSON-RPC reply.
int HandlerGetRcList(const _MvJsonParamsObj& request, garvo::RpcAnswer& answer);
int HandlerVirtualDesktopQuery(const _MvJsonParamsObj& request, garvo::RpcAnswer& answer);
int HandlerVirtualDesktopStart(const _MvJsonParamsObj& request, garvo::RpcAnswer& answer);
int HandlerVirtualDesktopReset(const _MvJsonParamsObj& request, garvo::RpcAnswer& answer);
int HandlerVirtualDesktopPoweroff(const _MvJsonParamsObj& request, garvo::RpcAnswer& answer);
int HandlerVirtualDesktopSwitch(const _MvJsonParamsObj& request, garvo::RpcAnswer& answer);
int HandlerSwitchRc(const _MvJsonParamsObj& request, garvo::RpcAnswer& answer);
int HandlerClearSpicec(const _MvJsonParamsObj& request, garvo::RpcAnswer& answer);
int HandlerSnapshotGetList(const _MvJsonParamsObj& request, garvo::RpcAnswer& answer);
int HandlerSnapshotRecover(const _MvJsonParamsObj& request, garvo::RpcAnswer& answer);
int HandlerSnapshotQuery(const _MvJsonParamsObj& request, garvo::RpcAnswer& answer);
// get_used_reses_info {"file_path": P}: the resources in use go to the
// caller's socket, which must be one of the suite's fixed socket names.
int HandlerGetUsedResesInfo(const _MvJsonParamsObj& request, garvo::RpcAnswer& answer);
// The socket a used-resources list may go to for a given "file_path"; empty
// when the text names none of them.
std::string UsedResesInfoSocket(const std::string& filePath);
