// get_session_params: the session parameters corvel fetches to open a desktop.
#pragma once

#include <string>

#include "garvo/MvJsonRpc.h"
#include "garvo/RpcAnswer.h"

// hastor.sock's get_session_params, params {"pid": the caller's pid}: a
// JSON-RPC reply whose result holds the session parameters as strings.
int HandlerGetSessionParams(const _MvJsonParamsObj& request, garvo::RpcAnswer& answer);
