// How root puts an entry at a name of the shared folders (Morvane/SharedNames.h)
// in place of whatever another user left there: what stands at a name, judged
// in place without following or opening it; whether a server listens on a
// socket; and the one rename that puts the new entry there, after which what
// it displaced is gone (a folder is moved aside and removed by descriptor). In libc alone, for
// root's daemon pellowd, which may not link libtorvin; libtorvin's Torvin/SharedName.h builds its
// messages, and its request to root's wardeck, on it.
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

// What stands at a name, judged in place through one descriptor of the
// entry itself (O_PATH, never followed, never opened for reading).
struct Standing {
    bool present = false;
    uid_t uid = 0;
    mode_t type = 0;  // the S_IFMT bits
    dev_t dev = 0;    // which entry it was, to tell it from one made since
    ino_t ino = 0;
    bool listening = false;  // a socket on which a server accepts or queues
    // A socket whose server could not be probed: a user may not connect to
    // another user's socket (mode 0600); only root can tell.
    bool unprobed = false;
};

// Connects to the socket file open as the O_PATH descriptor file, through
// /proc's name of that descriptor: the socket probed is the one looked at,
// wherever a link in its place would lead.
inline SocketProbe ProbeSocketFd(int file) {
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
    return probe;
}

inline Standing LookAt(int folderFd, const char* name) {
    Standing standing;
    int file = openat(folderFd, name, O_PATH | O_NOFOLLOW | O_CLOEXEC);
    if (file < 0) {
        return standing;
    }
    struct stat st;
    if (fstat(file, &st) == 0) {
        standing.present = true;
        standing.uid = st.st_uid;
        standing.type = st.st_mode & S_IFMT;
        standing.dev = st.st_dev;
        standing.ino = st.st_ino;
        if (S_ISSOCK(st.st_mode)) {
            const SocketProbe probe = ProbeSocketFd(file);
            standing.listening = probe == SocketProbe::kListening;
            standing.unprobed = probe == SocketProbe::kUnknown;
        }
    }
    close(file);
    return standing;
}

// Whether a server listens on the socket at name of folderFd.
inline SocketProbe ProbeSocket(int folderFd, const char* name) {
    const Standing standing = LookAt(folderFd, name);
    if (!standing.present || standing.type != S_IFSOCK) {
        return SocketProbe::kUnknown;
    }
    return standing.listening  ? SocketProbe::kListening
           : standing.unprobed ? SocketProbe::kUnknown
                               : SocketProbe::kNobody;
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

// The kind of entry a name of the list takes: S_IFDIR, S_IFSOCK or S_IFREG
// (0 for a name no entry is placed at).
inline mode_t EntryType(Holder holder) {
    switch (holder) {
        case Holder::kUserFolder:
            return S_IFDIR;
        case Holder::kSessionSocket:
        case Holder::kRootSocket:
            return S_IFSOCK;
        case Holder::kUserFile:
        case Holder::kRootFile:
            return S_IFREG;
        default:
            return 0;
    }
}

// Whether uid's session is live: its hastor.sock, in the run folder open as
// runFd, is a socket of uid's on which a server listens.
inline bool SessionLive(int runFd, uid_t uid) {
    if (runFd < 0) {
        return true;  // cannot tell: whatever belongs to another user stays
    }
    const Standing hastor = LookAt(runFd, kHastorSocket.name);
    return hastor.present && hastor.type == S_IFSOCK && hastor.uid == uid && hastor.listening;
}

// Whether what stands at name stays where it is when forUid asks for the
// name: another user's server where one session holds the name at a time,
// and, at a file of a user's session, anything of another user whose
// session is live.
inline bool StaysFor(const Standing& standing, Folder folder, const std::string& name, uid_t forUid,
                     int runFd) {
    if (!standing.present || standing.uid == forUid) {
        return false;
    }
    if (!Displaceable(standing, forUid, !LiveServerKeeps(folder, name))) {
        return true;
    }
    const Name* entry = Find(folder, name);
    return entry != nullptr && entry->holder == Holder::kUserFile && standing.uid != 0 &&
           SessionLive(runFd, standing.uid);
}

enum class Placed {
    kPlaced,     // from stands at name; *displaced tells what went (present: false for nothing)
    kKept,       // the name stays with its holder; *holder tells whose
    kNotTheirs,  // from is not an entry of forUid's of the kind the name takes
    kMadeAgain,  // the name was made again each time it was cleared
    kFailed,     // a system call failed; *error holds its errno
};

// Rounds before a name that someone makes again each time is given up. A
// round only repeats when the name went or came under it: what stands there
// is taken in one rename or one exchange, which nothing made meanwhile
// outruns.
constexpr int kPlaceRounds = 32;

// One open descriptor, closed with its scope.
class PathFd {
public:
    explicit PathFd(int fd) : fd_(fd) {}
    ~PathFd() {
        if (fd_ >= 0) {
            close(fd_);
        }
    }
    PathFd(const PathFd&) = delete;
    PathFd& operator=(const PathFd&) = delete;
    int get() const { return fd_; }

private:
    int fd_;
};

// Whether the name in folderFd is the entry dev/ino, seen without following it.
inline bool NameIs(int folderFd, const char* name, dev_t dev, ino_t ino) {
    struct stat st;
    return fstatat(folderFd, name, &st, AT_SYMLINK_NOFOLLOW) == 0 && st.st_dev == dev &&
           st.st_ino == ino;
}

// A folder of root's own made under a random name in a shared folder, for an
// entry put aside: its owner cannot reach it there to move it back, and it
// is removed there by descriptor. Removed itself, when empty, with the object.
class AsideCell {
public:
    // The cell of an entry put aside from name.
    AsideCell(int folderFd, const std::string& name) : folderFd_(folderFd), name_(AsideName(name)) {
        if (name_.empty() || mkdirat(folderFd, name_.c_str(), 0700) != 0) {
            error_ = name_.empty() ? EAGAIN : errno;
            return;
        }
        fd_ = openat(folderFd, name_.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        struct stat st;
        if (fd_ < 0 || fstat(fd_, &st) != 0 || st.st_uid != geteuid()) {
            error_ = fd_ < 0 ? errno : EPERM;
        }
    }
    ~AsideCell() {
        if (fd_ >= 0) {
            close(fd_);
        }
        if (!name_.empty()) {
            unlinkat(folderFd_, name_.c_str(), AT_REMOVEDIR);
        }
    }
    AsideCell(const AsideCell&) = delete;
    AsideCell& operator=(const AsideCell&) = delete;
    // 0 when the cell stands, else the errno of its making.
    int error() const { return error_; }
    int fd() const { return fd_; }

    // Moves the entry at source (in the shared folder) into the cell: false
    // with *error when it could not (ENOENT: nothing stood there).
    bool Take(const std::string& source, Standing* moved, int* error) {
        if (renameat2(folderFd_, source.c_str(), fd_, kHeld, RENAME_NOREPLACE) != 0) {
            *error = errno;
            return false;
        }
        *moved = LookAt(fd_, kHeld);
        return true;
    }
    // Removes what the cell holds, as far as the bounds reach.
    void Drop(mode_t type) { RemoveEntry(fd_, kHeld, type); }

    static constexpr const char* kHeld = "held";

private:
    int folderFd_;
    std::string name_;
    int fd_ = -1;
    int error_ = 0;
};

// Whether moved is not the entry judged as was.
inline bool OtherThan(const Standing& moved, const Standing& was) {
    return moved.dev != was.dev || moved.ino != was.ino;
}

// Root's step: puts the entry from (of forUid, in the shared folder open as
// folderFd) at name, in place of whatever stands there, and removes what it
// displaced. runFd is the run folder, where a user's session is seen live
// (-1: none is, for names that are no user's files).
//
// The entry is taken by descriptor: its owner, kind and single name are
// judged on it, and after the rename the name must be that very entry (else
// what came from "from" is removed: only the asker could have put it there).
// What stands at the name is judged in place and never moved when it stays
// (another user's live server, another live session's file): the name is
// then not touched at all, so no holder is ever carried off its name. Else
// anything but a folder is replaced in one rename. A folder at the name, or
// any holder of a user's folder name, is exchanged with the entry in one
// step and then moved into a folder of root's own and removed there by
// descriptor; should something that must stay have been made at the name in
// the moment between, it is exchanged back.
inline Placed PlaceEntry(Folder folder, int folderFd, const std::string& from,
                         const std::string& name, uid_t forUid, Standing* displaced,
                         Standing* holder, int* error, int runFd = -1) {
    *displaced = Standing();
    const Name* entry = Find(folder, name);
    const mode_t wanted = entry == nullptr ? 0 : EntryType(entry->holder);
    PathFd fromFd(openat(folderFd, from.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
    struct stat mine;
    if (fromFd.get() < 0 || fstat(fromFd.get(), &mine) != 0 || mine.st_uid != forUid ||
        (mine.st_mode & S_IFMT) != wanted || (wanted != S_IFDIR && mine.st_nlink != 1)) {
        return Placed::kNotTheirs;
    }
    // Whether from is still the entry judged above: the asker may swap its
    // own names at any moment.
    auto stillMine = [&] { return NameIs(folderFd, from.c_str(), mine.st_dev, mine.st_ino); };
    // The rename took whatever stood at from: when that was not the entry
    // judged, it goes again.
    auto checkPlaced = [&]() -> Placed {
        if (NameIs(folderFd, name.c_str(), mine.st_dev, mine.st_ino)) {
            return Placed::kPlaced;
        }
        const Standing swapped = LookAt(folderFd, name.c_str());
        if (swapped.present && swapped.uid == forUid) {
            RemoveEntry(folderFd, name.c_str(), swapped.type);
        }
        *displaced = Standing();
        return Placed::kNotTheirs;
    };
    for (int round = 0; round < kPlaceRounds; ++round) {
        *holder = LookAt(folderFd, name.c_str());
        if (!holder->present) {
            if (!stillMine()) {
                return Placed::kNotTheirs;
            }
            if (renameat2(folderFd, from.c_str(), folderFd, name.c_str(), RENAME_NOREPLACE) == 0) {
                return checkPlaced();
            }
            if (errno == EEXIST) {
                continue;  // made meanwhile: judged again
            }
            *error = errno;
            return Placed::kFailed;
        }
        if (StaysFor(*holder, folder, name, forUid, runFd)) {
            return Placed::kKept;
        }
        if (holder->type == S_IFDIR || wanted == S_IFDIR) {
            // A folder is never replaced by a rename, and a folder replaces
            // only an empty one: the two are exchanged in one step, which
            // someone who makes the name again and again cannot outrun, and
            // what came off the name goes into a folder of root's own, where
            // its owner cannot move it back, to be removed there.
            if (!stillMine()) {
                return Placed::kNotTheirs;
            }
            AsideCell cell(folderFd, name);
            if (cell.error() != 0) {
                *error = cell.error();
                return Placed::kFailed;
            }
            Standing moved;
            if (renameat2(folderFd, from.c_str(), folderFd, name.c_str(), RENAME_EXCHANGE) != 0) {
                if (errno == ENOENT) {
                    continue;  // gone meanwhile: judged again
                }
                if (errno != EINVAL) {
                    *error = errno;
                    return Placed::kFailed;
                }
                // No exchange on this file system: the holder goes first.
                if (!cell.Take(name, &moved, error)) {
                    if (*error == ENOENT) {
                        continue;
                    }
                    return Placed::kFailed;
                }
                if (OtherThan(moved, *holder) && StaysFor(moved, folder, name, forUid, runFd)) {
                    // Made at the name in the moment between: it goes back.
                    renameat2(cell.fd(), AsideCell::kHeld, folderFd, name.c_str(),
                              RENAME_NOREPLACE);
                    *holder = moved;
                    return Placed::kKept;
                }
                *displaced = moved;
                cell.Drop(moved.type);
                continue;
            }
            // "from" holds what stood at the name; its owner may have moved it
            // on already, which leaves nothing to remove.
            if (!cell.Take(from, &moved, error)) {
                *displaced = *holder;
                return checkPlaced();
            }
            if (OtherThan(moved, *holder) && StaysFor(moved, folder, name, forUid, runFd)) {
                // Made at the name in the moment between: it goes back, and
                // the asker's entry back to its own name.
                if (renameat2(cell.fd(), AsideCell::kHeld, folderFd, name.c_str(),
                              RENAME_EXCHANGE) == 0) {
                    renameat2(cell.fd(), AsideCell::kHeld, folderFd, from.c_str(),
                              RENAME_NOREPLACE);
                } else {
                    renameat2(cell.fd(), AsideCell::kHeld, folderFd, name.c_str(),
                              RENAME_NOREPLACE);
                }
                *holder = moved;
                return Placed::kKept;
            }
            *displaced = moved;
            cell.Drop(moved.type);
            return checkPlaced();
        }
        // Anything else goes in one step: the rename replaces it, or takes
        // the name when it was removed since, so someone who makes the name
        // again and again never outruns it. Only its owner or root can put
        // another entry at a name that is taken; a server of another user
        // starts only at a free name, which goes by the branch above.
        if (!stillMine()) {
            return Placed::kNotTheirs;
        }
        if (renameat(folderFd, from.c_str(), folderFd, name.c_str()) == 0) {
            *displaced = *holder;
            return checkPlaced();
        }
        if (errno != EISDIR && errno != ENOTEMPTY && errno != EEXIST) {
            *error = errno;
            return Placed::kFailed;
        }
    }
    return Placed::kMadeAgain;
}

}  // namespace shared
}  // namespace morvane
