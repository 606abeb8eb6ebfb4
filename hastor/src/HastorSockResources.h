// hastor.sock methods on the resource list.
#pragma once

#include <string>

#include "garvo/MvJsonRpc.h"

// get_all_rclist {"pid": N}: records the caller as the session bar and
// answers with the desktops of the resource list (of the current VDC in UDM
// mode) as a JSON-RPC reply.
int HandlerGetRcList(_MvJsonParamsObj& request, std::string& reply);
