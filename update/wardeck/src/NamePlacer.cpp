#include "NamePlacer.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "Torvin/BoundedLog.h"
#include "Torvin/FileLock.h"
#include "Torvin/LogFile.h"
#include "Torvin/Paths.h"
#include "Torvin/SharedName.h"
#include "UpdateInstaller.h"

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

// Root's acts on the names of the shared folders, taken in turn: a request's
// look at a name and its rename never interleave with another's. Each request
// runs in a child of its own, so the turn is a lock in root's own folder.
bool TakeTurn(torvin::FileLock* turn) {
    const std::string dir = torvin::paths::RootWorkDir();
    return EnsureRootFolder(dir, 0700) && turn->OpenPrivate((dir + "/place_name.lock").c_str()) &&
           turn->Lock();
}

}  // namespace

int HandlePlaceName(const _MvJsonParamsObj& request, const torvin::PeerCredentials& caller,
                    garvo::RpcAnswer& answer) {
    std::string word, from, name;
    Folder folder;
    if (!StringMember(request, "folder", &word) || !StringMember(request, "from", &from) ||
        !StringMember(request, "name", &name) || !morvane::shared::FolderOfWord(word, &folder)) {
        MV_LOGE_BOUNDED(caller.uid, "place_name of uid %u: no folder, from and name", caller.uid);
        answer.Error(kInvalidParams, "folder, from and name are wanted");
        return -1;
    }
    std::string why = NameRefusal(folder, name, from, caller.uid);
    torvin::FileLock turn;
    if (why.empty() && !TakeTurn(&turn)) {
        why = "root's turn at the shared names could not be taken";
    }
    int folderFd = why.empty() ? torvin::OpenSharedFolder(folder, &why) : -1;
    std::string displaced;
    const bool placed = folderFd >= 0 && torvin::PlaceEntry(folder, folderFd, from, name,
                                                            caller.uid, &displaced, &why);
    if (folderFd >= 0) {
        close(folderFd);
    }
    const std::string path = torvin::paths::SharedDir(folder) + "/" + name;
    const std::string asker =
        torvin::OwnerText(caller.uid) + " (pid " + std::to_string(caller.pid) + ")";
    if (!placed) {
        MV_LOGW_BOUNDED(caller.uid, "place_name: %s asked for %s: refused, %s", asker.c_str(),
                        path.c_str(), why.c_str());
        answer.Error(kNotPlaced, why);
        return -1;
    }
    MV_LOGI("place_name: %s asked for %s: placed%s%s", asker.c_str(), path.c_str(),
            displaced.empty() ? "" : ", put aside ", displaced.c_str());
    answer.ResultMember("placed", path);
    return 0;
}

}  // namespace wardeck
