// The request by which a user's program asks root's wardeck to put an entry
// of its own at a name of a shared folder that another user's leftover holds
// (Torvin/SharedName.h). libtorvin's folder, lock and socket code needs it and
// lies below this library, which writes the suite's JSON-RPC requests: the
// request is handed to libtorvin when this library loads.
#include "Torvin/LocalSocket.h"
#include "Torvin/LogFile.h"
#include "Torvin/Paths.h"
#include "Torvin/SharedName.h"
#include "garvo/JsonRpcRequest.h"

namespace {

constexpr int32_t kRequestId = 1;

bool AskWardeck(morvane::shared::Folder folder, const std::string& from, const std::string& name,
                std::string* why) {
    const std::string request =
        JsonRpcRequestText("place_name", kRequestId, [&](MvJsonRpc& params) {
            params.Add("folder", std::string(morvane::shared::FolderWord(folder)));
            params.Add("from", from);
            params.Add("name", name);
        });
    // Short waits: the start that asks would otherwise wait on a daemon that
    // is not there. A removal of a large folder is bounded on wardeck's side.
    torvin::LocalTimeouts timeouts;
    timeouts.connectMs = 2000;
    timeouts.sendMs = 2000;
    timeouts.receiveMs = 15000;
    const std::string socket = torvin::paths::Shared(morvane::shared::kWardeckSocket);
    std::string text;
    if (torvin::SendLocalRequest(socket, request, timeouts, &text) !=
        torvin::LocalRequestStatus::kOk) {
        *why = "root's wardeck did not answer on " + socket;
        return false;
    }
    JsonRpcReply reply;
    if (!ParseJsonRpcReply(text, kRequestId, reply)) {
        *why = "root's wardeck answered " + JsonRpcReplyFaultText(reply);
        return false;
    }
    if (reply.isError) {
        *why = reply.error.message;
        return false;
    }
    return true;
}

struct Installer {
    Installer() { torvin::SetRootPlaceRequest(&AskWardeck); }
} g_installer;

}  // namespace
