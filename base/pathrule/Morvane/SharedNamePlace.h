// How root puts an entry at a name of the shared folders (Morvane/SharedNames.h)
// in place of whatever another user left there: what stands at a name, seen
// without following or opening it; whether a server listens on a socket; and
// the exchange of the new entry with the old one, which is then removed by
// descriptor. In libc alone, for root's daemon pellowd, which may not link
// libtorvin; libtorvin's Torvin/SharedName.h builds its messages, and its
// request to root's wardeck, on it.
#pragma once

#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "Morvane/SharedNames.h"

namespace morvane {
namespace shared {

// What a connect to a socket finds.
enum class SocketProbe {
    kListening,  // a server accepts, or queues (its backlog is full)
    kNobody,     // refused: nobody listens
    kUnknown,    // not a socket, or the connect was not allowed
};

// What stands at a name, by lstat: never followed, never opened.
struct Standing {
    bool present = false;
    uid_t uid = 0;
    mode_t type = 0;         // the S_IFMT bits
    bool listening = false;  // a socket on which a server accepts or queues
    // A socket whose server could not be probed: a user may not connect to
    // another user's socket (mode 0600); only root can tell.
    bool unprobed = false;
};

// The socket name of folderFd, reached through a descriptor of the file
// itself and connected through /proc's name of that descriptor: the socket
// probed is the one looked at, wherever a link in its place would lead.
inline SocketProbe ProbeSocket(int folderFd, const char* name) {
    int file = openat(folderFd, name, O_PATH | O_NOFOLLOW | O_CLOEXEC);
    if (file < 0) {
        return SocketProbe::kUnknown;
    }
    struct stat st;
    if (fstat(file, &st) != 0 || !S_ISSOCK(st.st_mode)) {
        close(file);
        return SocketProbe::kUnknown;
    }
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    snprintf(address.sun_path, sizeof(address.sun_path), "/proc/self/fd/%d", file);
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    SocketProbe probe = SocketProbe::kUnknown;
    if (fd >= 0) {
        int rc;
        do {
            rc = connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address));
        } while (rc != 0 && errno == EINTR);
        if (rc == 0 || errno == EAGAIN || errno == EINPROGRESS) {
            probe = SocketProbe::kListening;
        } else if (errno == ECONNREFUSED) {
            probe = SocketProbe::kNobody;
        }
        close(fd);
    }
    close(file);
    return probe;
}

inline Standing LookAt(int folderFd, const char* name) {
    Standing standing;
    struct stat st;
    if (fstatat(folderFd, name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
        return standing;
    }
    standing.present = true;
    standing.uid = st.st_uid;
    standing.type = st.st_mode & S_IFMT;
    if (S_ISSOCK(st.st_mode)) {
        const SocketProbe probe = ProbeSocket(folderFd, name);
        standing.listening = probe == SocketProbe::kListening;
        standing.unprobed = probe == SocketProbe::kUnknown;
    }
    return standing;
}

// A random name beside name, for an entry made before it is placed or one
// put aside: nobody can take it ahead of us, and it matches no listed name.
// "" when the system gives no random bytes.
inline std::string AsideName(const std::string& name) {
    unsigned char bytes[8];
    if (getrandom(bytes, sizeof(bytes), 0) != static_cast<ssize_t>(sizeof(bytes))) {
        return std::string();
    }
    static const char kHex[] = "0123456789abcdef";
    std::string aside = "." + name + ".";
    for (unsigned char b : bytes) {
        aside += kHex[b >> 4];
        aside += kHex[b & 15];
    }
    return aside + ".new";
}

// What the removal of a displaced folder takes at most: entries, and levels
// below it. Whatever lies beyond stays under the random name it was moved to.
constexpr size_t kRemoveEntries = 4096;
constexpr int kRemoveDepth = 16;

// Removes name in parentFd, a folder with everything in it as far as budget
// and depth reach; never follows a link, never opens anything but folders.
inline bool RemoveTree(int parentFd, const char* name, int depth, size_t* budget) {
    int fd = openat(parentFd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        // Not a folder (any more): the name alone goes.
        return unlinkat(parentFd, name, 0) == 0;
    }
    DIR* dir = fdopendir(fd);
    if (dir == nullptr) {
        close(fd);
        return false;
    }
    std::vector<std::string> entries;
    while (dirent* entry = readdir(dir)) {
        if (strcmp(entry->d_name, ".") == 0 || strcmp(entry->d_name, "..") == 0) {
            continue;
        }
        if (*budget == 0) {
            break;
        }
        --*budget;
        entries.emplace_back(entry->d_name);
    }
    const int self = dirfd(dir);
    for (const std::string& entry : entries) {
        struct stat st;
        if (fstatat(self, entry.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
            continue;
        }
        if (S_ISDIR(st.st_mode) && depth < kRemoveDepth) {
            RemoveTree(self, entry.c_str(), depth + 1, budget);
        } else if (!S_ISDIR(st.st_mode)) {
            unlinkat(self, entry.c_str(), 0);
        }
    }
    closedir(dir);
    return unlinkat(parentFd, name, AT_REMOVEDIR) == 0;
}

// Removes what stands at name: a file, link, pipe or socket by its name, a
// folder by descriptor within the bounds above.
inline bool RemoveEntry(int folderFd, const char* name, mode_t type) {
    if (type == S_IFDIR) {
        size_t budget = kRemoveEntries;
        return RemoveTree(folderFd, name, 0, &budget);
    }
    return unlinkat(folderFd, name, 0) == 0;
}

// Whether what stands at a name may be put aside for forUid: anything but
// another user's socket that a server listens on (or might: a probe that
// could not tell keeps it too) where live servers keep their name.
inline bool Displaceable(const Standing& standing, uid_t forUid, bool displaceLive) {
    return !standing.present || standing.uid == forUid || displaceLive ||
           !(standing.listening || standing.unprobed);
}

// Whether a server that listens at the name keeps it: only at a name one
// session holds at a time. A user's folder, root's sockets and files are
// theirs whoever listens there.
inline bool LiveServerKeeps(Folder folder, const std::string& name) {
    const Name* entry = Find(folder, name);
    return entry == nullptr || entry->holder == Holder::kSessionSocket;
}

enum class Placed {
    kPlaced,     // from stands at name; *displaced tells what went (present: false for nothing)
    kKept,       // a server keeps the name; *holder tells whose
    kNotTheirs,  // from is not an entry of forUid's
    kMadeAgain,  // the name was made again each time it was cleared
    kFailed,     // a system call failed; *error holds its errno
};

// Rounds before a name that someone makes again each time is given up.
constexpr int kPlaceRounds = 8;

// Root's step: puts the entry from (of forUid, in the shared folder open as
// folderFd) at name, in place of whatever stands there, and removes what it
// displaced. Where no server keeps the name, anything but a folder is
// replaced by one rename. Elsewhere the two are exchanged, and the displaced
// entry is judged again once it is off the name, where nobody can serve it
// any more, and put back when it must stay. On a file system without
// exchange the holder is moved aside first.
inline Placed PlaceEntry(Folder folder, int folderFd, const std::string& from,
                         const std::string& name, uid_t forUid, Standing* displaced,
                         Standing* holder, int* error) {
    const bool displaceLive = !LiveServerKeeps(folder, name);
    *displaced = Standing();
    struct stat st;
    if (fstatat(folderFd, from.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || st.st_uid != forUid) {
        return Placed::kNotTheirs;
    }
    const bool aFolder = S_ISDIR(st.st_mode);
    for (int round = 0; round < kPlaceRounds; ++round) {
        if (displaceLive && !aFolder) {
            // Nothing at the name may stay: one rename takes it over whatever
            // stands there but a folder, without a moment between a look and
            // the step for someone who makes the name again and again.
            *holder = LookAt(folderFd, name.c_str());
            if (renameat(folderFd, from.c_str(), folderFd, name.c_str()) == 0) {
                *displaced = *holder;  // what stood there a moment before
                return Placed::kPlaced;
            }
            if (errno != EISDIR && errno != ENOTEMPTY && errno != EEXIST) {
                *error = errno;
                return Placed::kFailed;
            }
        }
        // Exchanged, so that what stood there is judged once it is off the
        // name; onto a free name only while it stays free.
        if (renameat2(folderFd, from.c_str(), folderFd, name.c_str(), RENAME_EXCHANGE) == 0) {
            const Standing moved = LookAt(folderFd, from.c_str());
            if (!Displaceable(moved, forUid, displaceLive)) {
                renameat2(folderFd, from.c_str(), folderFd, name.c_str(), RENAME_EXCHANGE);
                *holder = moved;
                return Placed::kKept;
            }
            *displaced = moved;
            RemoveEntry(folderFd, from.c_str(), moved.type);
            return Placed::kPlaced;
        }
        if (errno == ENOENT) {
            if (renameat2(folderFd, from.c_str(), folderFd, name.c_str(), RENAME_NOREPLACE) == 0) {
                return Placed::kPlaced;
            }
            if (errno == EEXIST) {
                continue;  // made meanwhile
            }
            *error = errno;
            return Placed::kFailed;
        }
        const std::string aside = AsideName(name);
        if (errno == EINVAL && !aside.empty()) {
            // No exchange on this file system: the holder is judged where it
            // stands and waits under a random name of its own.
            *holder = LookAt(folderFd, name.c_str());
            if (!Displaceable(*holder, forUid, displaceLive)) {
                return Placed::kKept;
            }
            if (renameat2(folderFd, name.c_str(), folderFd, aside.c_str(), RENAME_NOREPLACE) == 0) {
                *displaced = LookAt(folderFd, aside.c_str());
                RemoveEntry(folderFd, aside.c_str(), displaced->type);
            }
            continue;
        }
        *error = errno;
        return Placed::kFailed;
    }
    return Placed::kMadeAgain;
}

}  // namespace shared
}  // namespace morvane
