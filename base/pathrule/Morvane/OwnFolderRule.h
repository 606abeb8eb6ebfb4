// The rule by which a program opens a folder of its user's own inside a
// folder every user shares (the run and log folders), and the files in it:
// made by its user, checked on the open descriptor, never through a link,
// never blocking on a FIFO someone put at the name. In libc alone, so that
// the plug-ins corvel loads, which may not link libtorvin, follow the same
// rule as torvin's OpenOwnFolder.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "Morvane/PathRule.h"

namespace morvane {
namespace ownfolder {

// Why a name was refused.
enum class Refused {
    kNone,
    kSystem,      // a system call failed with error
    kNotFolder,   // a link, a file or the like of owner stands at a folder's name
    kHeld,        // a folder of another user, owner, stands there
    kNotOwnFile,  // at a file's name: something other than a regular file of ours
};

struct Refusal {
    Refused what = Refused::kNone;
    int error = 0;
    uid_t owner = 0;
};

namespace detail {

inline int Refuse(Refusal* why, Refused what, int error, uid_t owner, int fd) {
    if (fd >= 0) {
        close(fd);
    }
    if (why != nullptr) {
        why->what = what;
        why->error = error;
        why->owner = owner;
    }
    errno = error;
    return -1;
}

// Opens the folder name (relative to atFd) without following a link or
// blocking on a FIFO, and keeps it only when it is a folder of this process's
// effective user; gives it mode unless mode is 0.
inline int OpenFolderOfOurs(int atFd, const char* name, mode_t mode, Refusal* why) {
    const int fd = openat(atFd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
    struct stat st;
    if (fd < 0) {
        const int error = errno;
        if ((error == ENOTDIR || error == ELOOP || error == EACCES) &&
            fstatat(atFd, name, &st, AT_SYMLINK_NOFOLLOW) == 0) {
            // Another user's folder closed to us is that user's, as is a
            // link or a file in a folder's place.
            return Refuse(why, S_ISDIR(st.st_mode) ? Refused::kHeld : Refused::kNotFolder, error,
                          st.st_uid, -1);
        }
        return Refuse(why, Refused::kSystem, error, 0, -1);
    }
    if (fstat(fd, &st) != 0) {
        return Refuse(why, Refused::kSystem, errno, 0, fd);
    }
    if (st.st_uid != geteuid()) {
        return Refuse(why, Refused::kHeld, EPERM, st.st_uid, fd);
    }
    if (mode != 0 && (st.st_mode & 07777) != mode && fchmod(fd, mode) != 0) {
        return Refuse(why, Refused::kSystem, errno, 0, fd);
    }
    return fd;
}

}  // namespace detail

// Opens the folder name (relative to the folder atFd, or a path with
// AT_FDCWD) that belongs to this process's effective user, making it with
// mode when missing (the folder it lies in must exist). The last name is
// never followed as a link and a FIFO there never blocks. A folder of ours
// with another mode is given mode, so one left open to others is closed to
// them; mode itself lets nobody else write. Anything else there is refused:
// -1 with errno and *why (EPERM for a folder of another user).
inline int OpenOwnFolderAt(int atFd, const char* name, mode_t mode, Refusal* why) {
    if (mkdirat(atFd, name, mode) != 0 && errno != EEXIST) {
        return detail::Refuse(why, Refused::kSystem, errno, 0, -1);
    }
    return detail::OpenFolderOfOurs(atFd, name, mode, why);
}

// Opens, creating it mode 0600 when missing, the file name in the folder
// folderFd: never through a link, without blocking on a FIFO, and kept only
// when it is a regular file of this process's effective user. flags add to
// O_CREAT | O_NOFOLLOW | O_CLOEXEC; O_TRUNC empties the file only once it is
// known to be ours. The descriptor blocks as usual from then on; -1 with
// errno and *why (EPERM for anything that is not a file of ours).
inline int OpenOwnFileAt(int folderFd, const char* name, int flags, Refusal* why) {
    const bool empty = (flags & O_TRUNC) != 0;
    const int fd = openat(folderFd, name,
                          (flags & ~O_TRUNC) | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK, 0600);
    struct stat st;
    if (fd < 0) {
        // A file we may not open: whose it is says more than the error.
        const int error = errno;
        if (error == EACCES && fstatat(folderFd, name, &st, AT_SYMLINK_NOFOLLOW) == 0 &&
            st.st_uid != geteuid()) {
            return detail::Refuse(why, Refused::kNotOwnFile, EPERM, st.st_uid, -1);
        }
        return detail::Refuse(why, Refused::kSystem, error, 0, -1);
    }
    if (fstat(fd, &st) != 0) {
        return detail::Refuse(why, Refused::kSystem, errno, 0, fd);
    }
    if (!S_ISREG(st.st_mode) || st.st_uid != geteuid()) {
        return detail::Refuse(why, Refused::kNotOwnFile, EPERM, st.st_uid, fd);
    }
    if (empty && ftruncate(fd, 0) != 0) {
        return detail::Refuse(why, Refused::kSystem, errno, 0, fd);
    }
    const int status = fcntl(fd, F_GETFL);
    if (status < 0 || fcntl(fd, F_SETFL, status & ~O_NONBLOCK) != 0) {
        return detail::Refuse(why, Refused::kSystem, errno, 0, fd);
    }
    return fd;
}

// Opens the log folder of this process's user under root (UserLogDir in
// PathRule.h): a folder of the user's own, opened as OpenOwnFolderAt does
// (made 0700; the shared log folder it lies in must exist).
inline int OpenUserLogFolder(const std::string& root, Refusal* why) {
    const std::string dir = pathrule::UserLogDir(root, geteuid());
    return OpenOwnFolderAt(AT_FDCWD, dir.c_str(), 0700, why);
}

// "uid N", how a refusal names an owner unless the caller knows better.
inline std::string UidText(uid_t uid) {
    return "uid " + std::to_string(uid);
}

// The refusal of name as a text for a log line, e.g. "/var/log/morvane/hastor/
// 1000 is held by uid 65534"; ownerText names an owner.
inline std::string RefusalText(const std::string& name, const Refusal& why,
                               std::string (*ownerText)(uid_t) = &UidText) {
    switch (why.what) {
        case Refused::kNone:
            return std::string();
        case Refused::kNotFolder:
            return name + ", not a folder, is held by " + ownerText(why.owner);
        case Refused::kHeld:
            return name + " is held by " + ownerText(why.owner);
        case Refused::kNotOwnFile:
            return name + " is not a file of uid " + std::to_string(geteuid());
        case Refused::kSystem:
            break;
    }
    return name + ": " + strerror(why.error);
}

}  // namespace ownfolder
}  // namespace morvane
