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
                int timeoutMs, std::string* why, bool* answered) {
    *answered = false;
    const std::string request =
        JsonRpcRequestText("place_name", kRequestId, [&](MvJsonRpc& params) {
            params.Add("folder", std::string(morvane::shared::FolderWord(folder)));
            params.Add("from", from);
            params.Add("name", name);
            // wardeck waits for its turn at the names for less than this.
            params.Add("wait_ms", timeoutMs);
        });
    // Within the caller's time as a whole: a start that asks would otherwise
    // wait on a daemon that is not there, or past the time it gives itself.
    torvin::LocalTimeouts timeouts;
    timeouts.connectMs = 2000;
    timeouts.sendMs = 2000;
    timeouts.receiveMs = timeoutMs;
    timeouts.wholeMs = timeoutMs;
    const std::string socket = torvin::paths::Shared(morvane::shared::kWardeckSocket);
    std::string text;
    if (torvin::SendLocalRequest(socket, request, timeouts, &text) !=
            torvin::LocalRequestStatus::kOk ||
        text.empty()) {
        *why = "root's wardeck did not answer on " + socket;
        return false;
    }
    JsonRpcReply reply;
    if (!ParseJsonRpcReply(text, kRequestId, reply)) {
        *why = "root's wardeck answered " + JsonRpcReplyFaultText(reply);
        return false;
    }
    // Root did not judge this one: busy with others' requests, or what stood
    // at the name changed each time it looked.
    *answered = !reply.isError || reply.error.code != torvin::kRootPlaceAskAgain;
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
