// hastor.sock methods of the tray agent, lomacy and local callers: starting
// resources (with or without a file to open), remote-application sessions,
// USB key notices for the tray, reconnecting, the tray's start and a
// declined update.
#pragma once

#include <string>

#include "garvo/MvJsonRpc.h"

// has_started_tray: the tray agent runs. Wakes the pending notices, tells the
// local agent (frame 7) and, on Deepin or UOS, turns the dock's force-quit off.
int HandlerHasStartedTray(_MvJsonParamsObj& request, std::string& reply);
int HandlerStartUpRemoteApp(_MvJsonParamsObj& request, std::string& reply);
int HandlerStartSession(_MvJsonParamsObj& request, std::string& reply);
int HandRappAddMesage(_MvJsonParamsObj& request, std::string& reply);
int HandRappDelMesage(_MvJsonParamsObj& request, std::string& reply);
int HandlerRappCloseAllWindow(_MvJsonParamsObj& request, std::string& reply);
int HandlerClearLomacy(_MvJsonParamsObj& request, std::string& reply);
int HandlerSbcReconnect(_MvJsonParamsObj& request, std::string& reply);
int HandlerCancelUpgrade(_MvJsonParamsObj& request, std::string& reply);

// Whether a file may be opened with a remote application: it lies below the
// home folder (not the folder itself, not a sibling whose name begins alike).
bool IsBelowHomeFolder(const std::string& path, const std::string& home);
