// wardeck's "place_name": a user asks root to put an entry of the user's own
// (a folder, a socket, a file made under a random name beside it) at a name
// of the shared folders that the user needs and that another user's
// leftover holds. A user cannot remove another user's file in a sticky
// folder; root does it here for the uid the socket names, only for that
// uid's own folder name and the names one session holds at a time, and
// never over a socket another user's server listens on.
#pragma once

#include "Torvin/LocalSocket.h"
#include "garvo/MvJsonRpc.h"
#include "garvo/RpcAnswer.h"

namespace wardeck {

// params: "folder" ("run", "log" or "tmp"), "from" (the caller's entry) and
// "name". Answers {"result":{"placed":"<path>"}} or an error whose message
// says why (naming the holder of a name kept). 0 when placed, -1 otherwise.
int HandlePlaceName(const _MvJsonParamsObj& request, const torvin::PeerCredentials& caller,
                    garvo::RpcAnswer& answer);

}  // namespace wardeck
