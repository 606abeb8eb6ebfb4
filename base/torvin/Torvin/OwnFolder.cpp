#include "Torvin/OwnFolder.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "Morvane/OwnFolderRule.h"
#include "Torvin/LocalSocket.h"
#include "Torvin/Paths.h"
#include "Torvin/SharedName.h"

namespace torvin {
namespace {

std::string SystemError(const std::string& what, int error) {
    return what + ": " + strerror(error);
}

// *why as the refusal of the entry at path tells it, and held filled when
// the entry is another user's.
void TellRefusal(const std::string& path, const morvane::ownfolder::Refusal& refusal,
                 std::string* why, HeldName* held) {
    *why = morvane::ownfolder::RefusalText(path, refusal, &OwnerText);
    using morvane::ownfolder::Refused;
    const bool another = refusal.what != Refused::kNone && refusal.what != Refused::kSystem &&
                         refusal.owner != geteuid();
    if (held != nullptr && another) {
        held->path = path;
        held->uid = refusal.owner;
        held->userName = UserName(refusal.owner);
        held->text = *why;
    }
}

// The folder at path when it is ours (made when missing), given mode; -1 with
// *why naming what stands there otherwise. The rule is Morvane/OwnFolderRule.h's,
// which the plug-ins that do not link libtorvin follow too.
int OpenIfOurs(const std::string& path, std::string* why, mode_t mode, HeldName* held) {
    morvane::ownfolder::Refusal refusal;
    const int fd = morvane::ownfolder::OpenOwnFolderAt(AT_FDCWD, path.c_str(), mode, &refusal);
    if (fd < 0) {
        TellRefusal(path, refusal, why, held);
    }
    return fd;
}

// Whether path is this user's folder in a shared folder, named by the uid,
// and which shared folder holds it.
bool IsUsersFolder(const std::string& path, morvane::shared::Folder* folder) {
    const uid_t uid = geteuid();
    if (path == paths::UserRunDir(uid)) {
        *folder = morvane::shared::Folder::kRun;
        return true;
    }
    if (path == paths::UserLogDir(uid)) {
        *folder = morvane::shared::Folder::kLog;
        return true;
    }
    return false;
}

// Makes a folder of ours under a random name beside the user's folder and has
// root put it in place of whatever another user left at the uid's name.
bool ClaimUsersFolder(morvane::shared::Folder folder, mode_t mode, std::string* why) {
    int shared = OpenSharedFolder(folder, why);
    if (shared < 0) {
        return false;
    }
    const std::string name = std::to_string(geteuid());
    std::string aside;
    for (int attempt = 0; attempt < 4 && aside.empty(); ++attempt) {
        aside = AsideName(name);
        if (aside.empty() || mkdirat(shared, aside.c_str(), mode) != 0) {
            *why = SystemError(paths::SharedDir(folder) + "/" + aside, errno);
            aside.clear();
        }
    }
    const bool placed = !aside.empty() && PlaceOurEntry(folder, shared, aside, name, why);
    if (!placed && !aside.empty()) {
        unlinkat(shared, aside.c_str(), AT_REMOVEDIR);
    }
    close(shared);
    return placed;
}

}  // namespace

int OpenOwnFolder(const std::string& path, std::string* why, mode_t mode, HeldName* held) {
    int fd = OpenIfOurs(path, why, mode, held);
    morvane::shared::Folder folder;
    if (fd >= 0 || !IsUsersFolder(path, &folder)) {
        return fd;
    }
    // The name is the uid's: whatever another user left there goes.
    const std::string refused = *why;
    std::string claim;
    if (!ClaimUsersFolder(folder, mode, &claim)) {
        *why = refused + "; " + claim;
        if (held != nullptr && !held->path.empty()) {
            held->text = *why;
        }
        return -1;
    }
    if (held != nullptr) {
        *held = HeldName();
    }
    return OpenIfOurs(path, why, mode, held);
}

int OpenOwnFileIn(int folderFd, const std::string& name, int flags, std::string* why,
                  HeldName* held) {
    morvane::ownfolder::Refusal refusal;
    const int fd = morvane::ownfolder::OpenOwnFileAt(folderFd, name.c_str(), flags, &refusal);
    if (fd < 0) {
        TellRefusal(name, refusal, why, held);
    }
    return fd;
}

}  // namespace torvin
