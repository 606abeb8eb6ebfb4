// wardeck's "place_name": a user asks root to put an entry of the user's own
// (a folder, a socket, a file made under a random name beside it) at a name
// of the shared folders that the user needs and that another user's
// leftover holds. A user cannot remove another user's file in a sticky
// folder; root does it here for the uid the socket names, only for that
// uid's own folder name and the names one session holds at a time, and
// never over a socket another user's server listens on.
#pragma once

#include <functional>
#include <vector>

#include "NameTurn.h"
#include "Torvin/LocalSocket.h"
#include "garvo/MvJsonRpc.h"
#include "garvo/RpcAnswer.h"

namespace wardeck {

// What a request's child does once the reply has gone: the removal of what
// a placement put aside, which nobody should wait for.
using AfterReply = std::vector<std::function<void()>>;

// params: "folder" ("run", "log" or "tmp"), "from" (the caller's entry),
// "name", and, optionally, "wait_ms", how long the asker waits for the
// answer. Answers {"result":{"placed":"<path>"}} or an error whose message
// says why (naming the holder of a name kept); code 2 when root's turns at
// the request's names were not had in time, or the name was made and
// removed again each time root acted on it, which is worth asking again.
// Root acts at the name in its turn (turn), given up as soon as it is done;
// requests for other names go on meanwhile. 0 when placed, -1
// otherwise; what is to be done after the reply goes to *afterReply.
int HandlePlaceName(const _MvJsonParamsObj& request, const torvin::PeerCredentials& caller,
                    garvo::RpcAnswer& answer, AfterReply* afterReply, NameTurn* turn);

}  // namespace wardeck
