#include "Torvin/OwnFolder.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "Torvin/LocalSocket.h"
#include "Torvin/Paths.h"
#include "Torvin/SharedName.h"

namespace torvin {
namespace {

std::string SystemError(const std::string& what, int error) {
    return what + ": " + strerror(error);
}

// The folder at path when it is ours (made when missing), given mode; -1 with
// *why naming what stands there otherwise.
int OpenIfOurs(const std::string& path, std::string* why, mode_t mode) {
    if (mkdir(path.c_str(), mode) != 0 && errno != EEXIST) {
        *why = SystemError(path, errno);
        return -1;
    }
    int fd = open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    struct stat st;
    if (fd < 0) {
        const int error = errno;
        // A link, a file or another user's closed folder in its place: say whose.
        if ((error == ENOTDIR || error == ELOOP || error == EACCES) &&
            lstat(path.c_str(), &st) == 0) {
            NameHolder holder;
            holder.present = true;
            holder.uid = st.st_uid;
            holder.type = st.st_mode & S_IFMT;
            *why = HeldText(path, holder, S_IFDIR);
        } else {
            *why = SystemError(path, error);
        }
        return -1;
    }
    if (fstat(fd, &st) != 0) {
        *why = SystemError(path, errno);
        close(fd);
        return -1;
    }
    if (st.st_uid != geteuid()) {
        *why = path + " is held by " + OwnerText(st.st_uid);
        close(fd);
        return -1;
    }
    if ((st.st_mode & 07777) != mode && fchmod(fd, mode) != 0) {
        *why = SystemError(path, errno);
        close(fd);
        return -1;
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
    if (path == paths::UserLogDir(uid) && path != paths::LogDir()) {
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

int OpenOwnFolder(const std::string& path, std::string* why, mode_t mode) {
    int fd = OpenIfOurs(path, why, mode);
    morvane::shared::Folder folder;
    if (fd >= 0 || !IsUsersFolder(path, &folder)) {
        return fd;
    }
    // The name is the uid's: whatever another user left there goes.
    const std::string held = *why;
    std::string claim;
    if (!ClaimUsersFolder(folder, mode, &claim)) {
        *why = held + "; " + claim;
        return -1;
    }
    return OpenIfOurs(path, why, mode);
}

int OpenOwnFileIn(int folderFd, const std::string& name, int flags, std::string* why) {
    int fd =
        openat(folderFd, name.c_str(), flags | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK, 0600);
    if (fd < 0) {
        *why = SystemError(name, errno);
        return -1;
    }
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != geteuid()) {
        *why = name + " is not a file of uid " + std::to_string(geteuid());
        close(fd);
        return -1;
    }
    // Blocking from here on, as every file of ours.
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    return fd;
}

}  // namespace torvin
