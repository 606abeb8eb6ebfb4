// hastor.sock methods of the tray agent.
#pragma once

#include <string>

#include "garvo/MvJsonRpc.h"

// has_started_tray: the tray agent runs. Wakes the pending notices, tells the
// local agent (frame 7) and, on Deepin or UOS, turns the dock's force-quit off.
int HandlerHasStartedTray(_MvJsonParamsObj& request, std::string& reply);
