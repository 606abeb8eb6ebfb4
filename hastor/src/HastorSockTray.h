// hastor.sock methods of the tray agent, lomacy and local callers: starting
// resources (with or without a file to open), remote-application sessions,
// USB key notices for the tray, reconnecting, the tray's start and a
// declined update.
#pragma once

#include <string>

#include "garvo/MvJsonRpc.h"
#include "garvo/RpcAnswer.h"

// has_started_tray: the tray agent runs. Wakes the pending notices, tells the
// local agent (frame 7) and, on Deepin or UOS, turns the dock's force-quit off.
int HandlerHasStartedTray(const _MvJsonParamsObj& request, garvo::RpcAnswer& answer);
int HandlerStartUpRemoteApp(const _MvJsonParamsObj& request, garvo::RpcAnswer& answer);
int HandlerStartSession(const _MvJsonParamsObj& request, garvo::RpcAnswer& answer);
int HandRappAddMesage(const _MvJsonParamsObj& request, garvo::RpcAnswer& answer);
int HandRappDelMesage(const _MvJsonParamsObj& request, garvo::RpcAnswer& answer);
int HandlerRappCloseAllWindow(const _MvJsonParamsObj& request, garvo::RpcAnswer& answer);
int HandlerClearLomacy(const _MvJsonParamsObj& request, garvo::RpcAnswer& answer);
int HandlerSbcReconnect(const _MvJsonParamsObj& request, garvo::RpcAnswer& answer);
int HandlerCancelUpgrade(const _MvJsonParamsObj& request, garvo::RpcAnswer& answer);

// Whether a file may be opened with a remote application: it lies below the
// home folder (not the folder itself, not a sibling whose name begins alike).
bool IsBelowHomeFolder(const std::string& path, const std::string& home);
