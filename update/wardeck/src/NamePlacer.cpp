#include "NamePlacer.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <memory>
#include <string>

#include "Torvin/BoundedLog.h"
#include "Torvin/LogFile.h"
#include "Torvin/Paths.h"
#include "Torvin/SharedName.h"

namespace wardeck {
namespace {

using morvane::shared::Folder;
using morvane::shared::Holder;

// JSON-RPC's code for a request whose parameters are refused, and the one of
// this method for a name it will not place.
constexpr int32_t kInvalidParams = -32602;
constexpr int32_t kNotPlaced = 1;

bool StringMember(const _MvJsonParamsObj& request, const char* key, std::string* value) {
    if (!request.params.IsObject()) {
        return false;
    }
    auto member = request.params.FindMember(key);
    if (member == request.params.MemberEnd() || !member->value.IsString()) {
        return false;
    }
    value->assign(member->value.GetString(), member->value.GetStringLength());
    return true;
}

// A name of one entry in the folder itself, and none of the list's.
bool PlainName(Folder folder, const std::string& name) {
    if (name.empty() || name.size() > 255 || name == "." || name == "..") {
        return false;
    }
    for (char c : name) {
        if (c == '/' || static_cast<unsigned char>(c) < 0x20 || c == 0x7f) {
            return false;
        }
    }
    return morvane::shared::Find(folder, name) == nullptr;
}

// Why a user may not have name placed, by the list; "" when the user may.
std::string NameRefusal(Folder folder, const std::string& name, const std::string& from,
                        uid_t uid) {
    const morvane::shared::Name* entry = morvane::shared::Find(folder, name);
    if (entry == nullptr) {
        return name + " is no name of the shared folder";
    }
    if (entry->holder == Holder::kUserFolder
            ? name != std::to_string(uid)
            : entry->holder != Holder::kSessionSocket && entry->holder != Holder::kUserFile) {
        return name + " is not a name a user may take";
    }
    if (!PlainName(folder, from)) {
        return "the entry to place is no plain name";
    }
    return "";
}

// How long a request waits for root's turns at its names, at most: far less
// than its asker waits for the answer. A turn is held only for a rename or
// two and one look at what came off the name, so it is had at once but
// under a flood of requests for that very name.
constexpr int kTurnMs = 2000;

// The turn's wait for a request whose asker waits wait_ms (when it says).
int TurnWait(const _MvJsonParamsObj& request) {
    if (request.params.IsObject()) {
        auto member = request.params.FindMember("wait_ms");
        if (member != request.params.MemberEnd() && member->value.IsInt()) {
            return std::max(0, std::min(kTurnMs, member->value.GetInt() / 2));
        }
    }
    return kTurnMs;
}

// The bound's site of a placement's line: each name of the list on its own.
// The list names a user's folder by the uid alone, in the run and the log
// folder alike: those two are told apart here.
const char* PlacedSite(Folder folder, const std::string& name) {
    const morvane::shared::Name* entry = morvane::shared::Find(folder, name);
    if (entry->holder == Holder::kUserFolder) {
        return folder == Folder::kRun ? "the user's run folder" : "the user's log folder";
    }
    return entry->name;
}

}  // namespace

int HandlePlaceName(const _MvJsonParamsObj& request, const torvin::PeerCredentials& caller,
                    garvo::RpcAnswer& answer, AfterReply* afterReply, NameTurn* turn) {
    std::string word, from, name;
    Folder folder;
    if (!StringMember(request, "folder", &word) || !StringMember(request, "from", &from) ||
        !StringMember(request, "name", &name) || !morvane::shared::FolderOfWord(word, &folder)) {
        MV_LOGE_BOUNDED(caller.uid, "place_name of uid %u: no folder, from and name", caller.uid);
        answer.Error(kInvalidParams, "folder, from and name are wanted");
        return -1;
    }
    std::string why = NameRefusal(folder, name, from, caller.uid);
    const int folderFd = why.empty() ? torvin::OpenSharedFolder(folder, &why) : -1;
    std::string displaced;
    std::unique_ptr<morvane::shared::AsideCell> aside;
    bool placed = false;
    int32_t code = kNotPlaced;
    if (folderFd >= 0) {
        const int waitMs = TurnWait(request);
        bool judged = true;
        placed = torvin::PlaceEntry(
            folder, folderFd, from, name, caller.uid, &displaced, &why, &aside, &judged,
            [&](const std::vector<std::string>& names) { return turn->Take(names, waitMs); });
        turn->Release();
        if (!judged) {
            code = torvin::kRootPlaceAskAgain;
        }
        close(folderFd);
    }
    // What came off the name is removed once the asker has its answer, and
    // out of the turn: nobody waits on a large folder's removal. What the
    // bound leaves, wardeck's sweep takes.
    if (aside) {
        std::shared_ptr<morvane::shared::AsideCell> cell(std::move(aside));
        afterReply->push_back([cell] { cell->Clear(morvane::shared::kDropEntries); });
    }
    const std::string path = torvin::paths::SharedDir(folder) + "/" + name;
    const std::string asker =
        torvin::OwnerText(caller.uid) + " (pid " + std::to_string(caller.pid) + ")";
    if (!placed) {
        MV_LOGW_BOUNDED(caller.uid, "place_name: %s asked for %s: refused, %s", asker.c_str(),
                        path.c_str(), why.c_str());
        answer.Error(code, why);
        return -1;
    }
    // A user may place and remove its own entry in a loop: bounded as any
    // line a user's requests drive, each name on its own, so that a
    // session's start, which places several, is told whole.
    if (torvin::LogBoundAdmits(caller.uid, PlacedSite(folder, name))) {
        MV_LOGI("place_name: %s asked for %s: placed%s%s", asker.c_str(), path.c_str(),
                displaced.empty() ? "" : ", put aside ", displaced.c_str());
    }
    answer.ResultMember("placed", path);
    return 0;
}

}  // namespace wardeck
