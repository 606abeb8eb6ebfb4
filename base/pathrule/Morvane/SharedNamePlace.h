// How root puts an entry at a name of the shared folders (Morvane/SharedNames.h)
// in place of whatever another user left there: what stands at a name, judged
// in place without following or opening it; whether a server holds a socket,
// read from the kernel's table of unix sockets rather than by connecting to
// it; the exchange that gives root the name while it judges what came off;
// and the folder of root's own where what came off waits to be removed, and
// is removed, by descriptor. In libc alone, for root's daemon pellowd, which
// may not link libtorvin; libtorvin's Torvin/SharedName.h builds its
// messages, and its request to root's wardeck, on it.
#pragma once

#include <dirent.h>
#include <fcntl.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <linux/unix_diag.h>
#include <netinet/tcp.h>
#include <stdio.h>
#include <sys/file.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/time.h>
#include <sys/types.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "Morvane/SharedNames.h"

namespace morvane {
namespace shared {

// Whether a server holds a socket file.
enum class SocketProbe {
    kListening,  // a socket of a live process is bound to it: listening, or about to
    kNobody,     // none: whoever bound it has closed it
    kUnknown,    // not a socket, or it could not be told
};

// What stands at a name, judged in place through one descriptor of the
// entry itself (O_PATH, never followed, never opened for reading).
struct Standing {
    bool present = false;
    uid_t uid = 0;
    mode_t type = 0;  // the S_IFMT bits
    dev_t dev = 0;    // which entry it was, to tell it from one made since
    ino_t ino = 0;
    bool listening = false;  // a socket that a server holds
    // A socket of another user's whose server could not be told: the
    // kernel's socket table could not be read, and root never connects to
    // another user's server to find out.
    bool unprobed = false;
};

// Whether a socket of a live process is bound to the socket file dev/ino, by
// the kernel's table of unix sockets (sock_diag's unix_diag, as `ss -xl`
// reads it): 1 when one is, 0 when none is, -1 when the table cannot be read.
// Only sockets that listen, or are bound and not yet listening, count: a
// connection a server accepted carries the file's name too, and may outlive
// the server in a child. The table is of this process's network namespace:
// a server in another one is not in it (the suite's programs run in the
// machine's own).
inline int SocketBehind(dev_t dev, ino_t ino) {
    const int fd = socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
    if (fd < 0) {
        return -1;
    }
    // The kernel answers at once; the limit only guards against a table that
    // never ends.
    const timeval limit{2, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof(limit));
    struct {
        nlmsghdr header;
        unix_diag_req request;
    } ask{};
    ask.header.nlmsg_len = sizeof(ask);
    ask.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
    ask.header.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
    ask.header.nlmsg_seq = 1;
    ask.request.sdiag_family = AF_UNIX;
    ask.request.udiag_states = (1u << TCP_LISTEN) | (1u << TCP_CLOSE);
    ask.request.udiag_show = UDIAG_SHOW_VFS;
    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    if (sendto(fd, &ask, sizeof(ask), 0, reinterpret_cast<sockaddr*>(&kernel), sizeof(kernel)) !=
        static_cast<ssize_t>(sizeof(ask))) {
        close(fd);
        return -1;
    }
    // The table gives the device as the kernel keeps it: major above bit 20.
    const uint32_t wantIno = static_cast<uint32_t>(ino);
    const unsigned wantMajor = major(dev), wantMinor = minor(dev);
    alignas(nlmsghdr) char buffer[32768];
    int found = 0;
    for (;;) {
        ssize_t got;
        do {
            got = recv(fd, buffer, sizeof(buffer), 0);
        } while (got < 0 && errno == EINTR);
        if (got <= 0) {
            close(fd);
            return -1;
        }
        size_t left = static_cast<size_t>(got);
        for (const nlmsghdr* header = reinterpret_cast<const nlmsghdr*>(buffer);
             NLMSG_OK(header, left); header = NLMSG_NEXT(header, left)) {
            if (header->nlmsg_type == NLMSG_DONE) {
                close(fd);
                return found;
            }
            if (header->nlmsg_type == NLMSG_ERROR) {
                close(fd);
                return -1;
            }
            if (header->nlmsg_type != SOCK_DIAG_BY_FAMILY ||
                header->nlmsg_len < NLMSG_LENGTH(sizeof(unix_diag_msg))) {
                continue;
            }
            const char* at = reinterpret_cast<const char*>(NLMSG_DATA(header)) +
                             NLMSG_ALIGN(sizeof(unix_diag_msg));
            size_t rest = header->nlmsg_len - NLMSG_LENGTH(NLMSG_ALIGN(sizeof(unix_diag_msg)));
            while (rest >= NLA_HDRLEN) {
                nlattr attribute;
                memcpy(&attribute, at, sizeof(attribute));
                if (attribute.nla_len < NLA_HDRLEN || attribute.nla_len > rest) {
                    break;
                }
                if ((attribute.nla_type & NLA_TYPE_MASK) == UNIX_DIAG_VFS &&
                    attribute.nla_len >= NLA_HDRLEN + sizeof(unix_diag_vfs)) {
                    unix_diag_vfs vfs;
                    memcpy(&vfs, at + NLA_HDRLEN, sizeof(vfs));
                    if (vfs.udiag_vfs_ino == wantIno && (vfs.udiag_vfs_dev >> 20) == wantMajor &&
                        (vfs.udiag_vfs_dev & 0xfffff) == wantMinor) {
                        found = 1;
                    }
                }
                const size_t step = NLA_ALIGN(attribute.nla_len);
                if (step >= rest) {
                    break;
                }
                at += step;
                rest -= step;
            }
        }
    }
}

// Connects to the socket file open as the O_PATH descriptor file, through
// /proc's name of that descriptor: the socket probed is the one looked at,
// wherever a link in its place would lead. Only for a socket of this
// process's own user, when the kernel's table cannot be read: a connection
// reaches the server, which logs it, and tells it that somebody looked.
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
            const int behind = SocketBehind(st.st_dev, st.st_ino);
            const SocketProbe probe =
                behind >= 0 ? (behind == 1 ? SocketProbe::kListening : SocketProbe::kNobody)
                : st.st_uid == geteuid() ? ProbeSocketFd(file)
                                         : SocketProbe::kUnknown;
            standing.listening = probe == SocketProbe::kListening;
            standing.unprobed = probe == SocketProbe::kUnknown;
        }
    }
    close(file);
    return standing;
}

// Whether a server holds the socket at name of folderFd.
inline SocketProbe ProbeSocket(int folderFd, const char* name) {
    const Standing standing = LookAt(folderFd, name);
    if (!standing.present || standing.type != S_IFSOCK) {
        return SocketProbe::kUnknown;
    }
    return standing.listening  ? SocketProbe::kListening
           : standing.unprobed ? SocketProbe::kUnknown
                               : SocketProbe::kNobody;
}

// 16 random hex digits; "" when the system gives no random bytes.
inline std::string RandomHex() {
    unsigned char bytes[8];
    if (getrandom(bytes, sizeof(bytes), 0) != static_cast<ssize_t>(sizeof(bytes))) {
        return std::string();
    }
    static const char kHex[] = "0123456789abcdef";
    std::string hex;
    for (unsigned char b : bytes) {
        hex += kHex[b >> 4];
        hex += kHex[b & 15];
    }
    return hex;
}

// A random name beside name, for an entry made before it is placed: nobody
// can take it ahead of us, and it matches no listed name. "" when the system
// gives no random bytes.
inline std::string AsideName(const std::string& name) {
    const std::string hex = RandomHex();
    return hex.empty() ? std::string() : "." + name + "." + hex + ".new";
}

// The name of a cell of root's (AsideCell) beside name, and whether a name is
// one. A cell that an earlier wardeck left is named as an aside name.
constexpr const char kCellEnd[] = ".cell";
inline std::string CellName(const std::string& name) {
    const std::string hex = RandomHex();
    return hex.empty() ? std::string() : "." + name + "." + hex + kCellEnd;
}
inline bool IsCellName(const char* name, bool* earlier = nullptr) {
    const size_t size = strlen(name);
    for (const char* end : {kCellEnd, ".new"}) {
        const size_t tail = strlen(end);
        if (name[0] != '.' || size < 1 + 1 + 1 + 16 + tail ||
            strcmp(name + size - tail, end) != 0 || name[size - tail - 17] != '.') {
            continue;
        }
        bool hex = true;
        for (size_t i = size - tail - 16; i < size - tail; ++i) {
            hex = hex && ((name[i] >= '0' && name[i] <= '9') || (name[i] >= 'a' && name[i] <= 'f'));
        }
        if (hex) {
            if (earlier != nullptr) {
                *earlier = end != kCellEnd;
            }
            return true;
        }
    }
    return false;
}

// What one removal takes at most: entries of what a request put aside,
// removed after its answer, and of the cells left over, removed in one pass
// of wardeck's sweep. The rest waits for the next pass.
constexpr size_t kDropEntries = 4096;
constexpr size_t kSweepEntries = 16384;

// The names in the folder open as folderFd that keep takes (all by
// default), at most max, "." and ".." aside.
inline bool AnyName(const dirent*) {
    return true;
}
inline std::vector<std::string> NamesIn(int folderFd, size_t max,
                                        bool (*keep)(const dirent*) = AnyName) {
    std::vector<std::string> names;
    const int fd = openat(folderFd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) {
        return names;
    }
    DIR* dir = fdopendir(fd);
    if (dir == nullptr) {
        close(fd);
        return names;
    }
    while (names.size() < max) {
        const dirent* entry = readdir(dir);
        if (entry == nullptr) {
            break;
        }
        if (strcmp(entry->d_name, ".") != 0 && strcmp(entry->d_name, "..") != 0 && keep(entry)) {
            names.emplace_back(entry->d_name);
        }
    }
    closedir(dir);
    return names;
}

// Empties the folder name of the cell open as cellFd as far as budget
// reaches. The folder is made root's first: a descriptor its owner kept
// into it makes nothing more there. Its files go; its folders are moved up
// into the cell, to be emptied in their turn, so that no depth is beyond
// reach and nothing is followed.
inline void EmptyFolder(int cellFd, const char* name, size_t* budget) {
    const int fd =
        openat(cellFd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        return;
    }
    if (fchown(fd, geteuid(), getegid()) != 0 || fchmod(fd, 0700) != 0) {
        // Root's own cell as a user in tests: the owner is already this user.
    }
    DIR* dir = fdopendir(fd);
    if (dir == nullptr) {
        close(fd);
        return;
    }
    while (*budget > 0) {
        const dirent* entry = readdir(dir);
        if (entry == nullptr) {
            break;
        }
        if (strcmp(entry->d_name, ".") == 0 || strcmp(entry->d_name, "..") == 0) {
            continue;
        }
        --*budget;
        bool folder = entry->d_type == DT_DIR;
        if (entry->d_type == DT_UNKNOWN) {
            struct stat st;
            folder =
                fstatat(fd, entry->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode);
        }
        if (!folder) {
            unlinkat(fd, entry->d_name, 0);
            continue;
        }
        if (unlinkat(fd, entry->d_name, AT_REMOVEDIR) != 0) {
            renameat2(fd, entry->d_name, cellFd, ("d" + RandomHex()).c_str(), RENAME_NOREPLACE);
        }
    }
    closedir(dir);
}

// Removes what the cell open as cellFd holds, as far as budget reaches:
// true when it is empty.
inline bool ClearCell(int cellFd, size_t* budget) {
    for (;;) {
        const std::vector<std::string> names = NamesIn(cellFd, 256);
        if (names.empty()) {
            return true;
        }
        for (const std::string& name : names) {
            // Each name costs one, so that one that cannot go (a mount
            // point) ends the loop with the budget.
            if (*budget == 0) {
                return false;
            }
            --*budget;
            struct stat st;
            if (fstatat(cellFd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
                continue;
            }
            if (!S_ISDIR(st.st_mode)) {
                unlinkat(cellFd, name.c_str(), 0);
            } else if (unlinkat(cellFd, name.c_str(), AT_REMOVEDIR) != 0) {
                EmptyFolder(cellFd, name.c_str(), budget);
                unlinkat(cellFd, name.c_str(), AT_REMOVEDIR);
            }
        }
    }
}

// Whether what stands at a name may be put aside for forUid: anything but
// another user's socket that a server holds (or might: one that could not be
// told keeps it too) where live servers keep their name.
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
// runFd, is a socket of uid's that a server holds.
inline bool SessionLive(int runFd, uid_t uid) {
    if (runFd < 0) {
        return true;  // cannot tell: whatever belongs to another user stays
    }
    const Standing hastor = LookAt(runFd, kHastorSocket.name);
    return hastor.present && hastor.type == S_IFSOCK && hastor.uid == uid &&
           (hastor.listening || hastor.unprobed);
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

// Whether the name in folderFd is the entry dev/ino, seen without following it.
inline bool NameIs(int folderFd, const char* name, dev_t dev, ino_t ino) {
    struct stat st;
    return fstatat(folderFd, name, &st, AT_SYMLINK_NOFOLLOW) == 0 && st.st_dev == dev &&
           st.st_ino == ino;
}

// Whether moved is not the entry judged as was.
inline bool OtherThan(const Standing& moved, const Standing& was) {
    return moved.dev != was.dev || moved.ino != was.ino;
}

// A folder of root's own, made under a random name (CellName) in a shared
// folder, for root's acts at one name there: the asker's entry is taken into
// it to be checked, root's placeholder waits in it, and what came off the
// name stays in it until it is removed (Clear), after root's turn is over.
// Nobody but root can reach into it or move what it holds. It is locked
// (flock) while in use: wardeck's sweep (SweepCells) takes only cells that
// nobody uses, the ones whose removal was cut short by its bound or by an
// end. Removed, when empty, with the object.
class AsideCell {
public:
    AsideCell(int folderFd, const std::string& name) {
        folderFd_ = fcntl(folderFd, F_DUPFD_CLOEXEC, 0);
        error_ = folderFd_ < 0 ? errno : EEXIST;
        for (int attempt = 0; attempt < 4 && error_ != 0 && folderFd_ >= 0; ++attempt) {
            error_ = Make(name);
        }
    }
    ~AsideCell() {
        if (fd_ >= 0) {
            unlinkat(folderFd_, name_.c_str(), AT_REMOVEDIR);  // only when empty
            close(fd_);
        }
        if (folderFd_ >= 0) {
            close(folderFd_);
        }
    }
    AsideCell(const AsideCell&) = delete;
    AsideCell& operator=(const AsideCell&) = delete;

    // 0 when the cell stands, else the errno of its making.
    int error() const { return error_; }
    int fd() const { return fd_; }
    const std::string& name() const { return name_; }

    // Makes root's placeholder in the slot kHeld, unless something is there:
    // an empty folder where a folder is to be placed, an empty file for any
    // other kind, so that the entry placed replaces it in one rename.
    bool MakePlaceholder(bool folder) {
        struct stat st;
        if (fstatat(fd_, kHeld, &st, AT_SYMLINK_NOFOLLOW) == 0) {
            return true;
        }
        if (folder) {
            return mkdirat(fd_, kHeld, 0700) == 0;
        }
        const int file =
            openat(fd_, kHeld, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        return file >= 0 && close(file) == 0;
    }

    // Removes what the cell holds within budget, and the cell once it is
    // empty: true when it is gone.
    bool Clear(size_t budget) {
        if (fd_ < 0 || !ClearCell(fd_, &budget)) {
            return false;
        }
        unlinkat(folderFd_, name_.c_str(), AT_REMOVEDIR);
        close(fd_);
        fd_ = -1;
        return true;
    }

    // The slots: the asker's entry, and root's placeholder, which holds what
    // came off the name once the two are exchanged.
    static constexpr const char* kEntry = "entry";
    static constexpr const char* kHeld = "held";

private:
    int Make(const std::string& name) {
        name_ = CellName(name);
        if (name_.empty()) {
            return EAGAIN;
        }
        if (mkdirat(folderFd_, name_.c_str(), 0700) != 0) {
            return errno;
        }
        const int fd =
            openat(folderFd_, name_.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        struct stat st;
        // Locked before anyone could take it for a leftover, and still the
        // cell at its name: a sweep that came between removed an empty
        // folder, and another name is tried.
        if (fd < 0 || flock(fd, LOCK_EX | LOCK_NB) != 0 || fstat(fd, &st) != 0 ||
            st.st_uid != geteuid() || !NameIs(folderFd_, name_.c_str(), st.st_dev, st.st_ino)) {
            const int error = fd < 0 ? errno : EEXIST;
            if (fd >= 0) {
                close(fd);
            }
            return error;
        }
        fd_ = fd;
        return 0;
    }

    int folderFd_ = -1;
    std::string name_;
    int fd_ = -1;
    int error_ = 0;
};

// Removes the cells of root's left in the shared folder open as folderFd
// (their removal cut short by its bound, or by an end), as far as budget
// reaches; a cell in use is left to its user. told(name, gone) is called for
// each cell taken, gone telling whether it was removed whole.
template <typename Told>
inline void SweepCells(int folderFd, size_t* budget, Told&& told) {
    // A folder holds few of them; the names of others are read past.
    const std::vector<std::string> cells = NamesIn(folderFd, 1024, [](const dirent* entry) {
        return (entry->d_type == DT_DIR || entry->d_type == DT_UNKNOWN) &&
               IsCellName(entry->d_name);
    });
    for (const std::string& name : cells) {
        if (*budget == 0) {
            return;
        }
        const int fd = openat(folderFd, name.c_str(),
                              O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
        if (fd < 0) {
            continue;
        }
        struct stat st, held;
        bool earlier = false;
        IsCellName(name.c_str(), &earlier);
        // Only root's own folders, and of an earlier wardeck's aside names
        // only its cells, which held what they put aside at "held": a user's
        // entry made aside is the user's, never root's.
        const bool cell =
            fstat(fd, &st) == 0 && st.st_uid == geteuid() && (st.st_mode & 07777) == 0700 &&
            (!earlier || fstatat(fd, AsideCell::kHeld, &held, AT_SYMLINK_NOFOLLOW) == 0);
        if (!cell || flock(fd, LOCK_EX | LOCK_NB) != 0) {
            close(fd);
            continue;
        }
        // An earlier cell is known by its "held" only until that is gone:
        // it takes a cell's name first, under which a later pass finds it.
        std::string now = name;
        if (earlier) {
            const std::string renamed = CellName(name.substr(1, name.size() - 1 - 1 - 16 - 4));
            if (!renamed.empty() && renameat2(folderFd, name.c_str(), folderFd, renamed.c_str(),
                                              RENAME_NOREPLACE) == 0) {
                now = renamed;
            }
        }
        const bool gone =
            ClearCell(fd, budget) && unlinkat(folderFd, now.c_str(), AT_REMOVEDIR) == 0;
        close(fd);
        told(now, gone);
    }
}

enum class Placed {
    kPlaced,     // from stands at name
    kKept,       // the name stays with its holder
    kNotTheirs,  // from is not an entry of forUid's of the kind the name takes
    kMadeAgain,  // what stood at the name changed each time it was judged
    kFailed,     // a system call failed
};

// What root's step did.
struct Placement {
    Placed result = Placed::kFailed;
    Standing displaced;  // kPlaced: what came off the name (present: false for nothing)
    Standing holder;     // kKept: what keeps the name
    int error = 0;       // kFailed: the errno
    // A rename or exchange that failed where it should not have, with what
    // stands where, for the log ("" when none did).
    std::string trouble;
    // Holds what came off the name: removed by the caller (Clear) once its
    // turn is over, so that nobody waits on the removal.
    std::unique_ptr<AsideCell> aside;
};

// Rounds before a name whose holder changes each time it is judged is given
// up. A round only repeats when what stood at the name went or changed
// between root's look and its exchange.
constexpr int kPlaceRounds = 32;

// Root's step: puts the entry from (of forUid, in the shared folder open as
// folderFd) at name, in place of whatever stands there. runFd is the run
// folder, where a user's session is seen live (-1: none is, for names that
// are no user's files).
//
// What stands at the name is judged in place; what stays (another user's
// live server, another live session's file) is not touched at all. The
// asker's entry is taken into root's cell and checked there, by device and
// inode, so that the asker cannot change it afterwards. A free name takes it
// in one rename that replaces nothing. Otherwise root's placeholder takes the
// name in one exchange: from then on nobody but root can change the name,
// and what came off is judged again inside root's cell. When it must stay
// after all, or is a socket other than the one judged, the two are
// exchanged back (only root's entries are involved, so that cannot fail);
// else the asker's entry replaces the placeholder in one rename, and what
// came off stays in the cell for the caller to remove after its turn. A
// folder goes the same way.
inline Placement PlaceEntry(Folder folder, int folderFd, const std::string& from,
                            const std::string& name, uid_t forUid, int runFd = -1) {
    Placement placement;
    const Name* entry = Find(folder, name);
    const mode_t wanted = entry == nullptr ? 0 : EntryType(entry->holder);
    struct stat mine;
    {
        const int fromFd = openat(folderFd, from.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
        const bool judged = fromFd >= 0 && fstat(fromFd, &mine) == 0;
        if (fromFd >= 0) {
            close(fromFd);
        }
        if (!judged || mine.st_uid != forUid || (mine.st_mode & S_IFMT) != wanted ||
            (wanted != S_IFDIR && mine.st_nlink != 1)) {
            placement.result = Placed::kNotTheirs;
            return placement;
        }
    }
    std::unique_ptr<AsideCell> cell;
    bool taken = false;  // the asker's entry is in the cell
    auto note = [&](int error, const std::string& what) {
        placement.trouble +=
            (placement.trouble.empty() ? "" : "; ") + what + ": " + strerror(error);
    };
    auto finish = [&](Placed result) {
        if (taken && renameat2(cell->fd(), AsideCell::kEntry, folderFd, from.c_str(),
                               RENAME_NOREPLACE) != 0) {
            // Its name was taken again meanwhile. The asker's own entry goes
            // with the cell; anyone else's is never removed for the asker,
            // and goes back beside under another name.
            const int error = errno;
            struct stat st {};
            const std::string beside = AsideName(from);
            const bool theirs =
                fstatat(cell->fd(), AsideCell::kEntry, &st, AT_SYMLINK_NOFOLLOW) == 0 &&
                st.st_uid == forUid;
            if (!theirs && !beside.empty() &&
                renameat2(cell->fd(), AsideCell::kEntry, folderFd, beside.c_str(),
                          RENAME_NOREPLACE) == 0) {
                note(error, "what stood at " + from + " (uid " + std::to_string(st.st_uid) +
                                ") went back as " + beside);
            } else {
                note(error, "what stood at " + from + " stays in root's cell " + cell->name() +
                                " to be removed");
            }
        }
        placement.result = result;
        placement.aside = std::move(cell);
        return std::move(placement);
    };
    auto fail = [&](int error) {
        placement.error = error;
        return finish(Placed::kFailed);
    };
    for (int round = 0; round < kPlaceRounds; ++round) {
        const Standing holder = LookAt(folderFd, name.c_str());
        if (StaysFor(holder, folder, name, forUid, runFd)) {
            placement.holder = holder;
            return finish(Placed::kKept);
        }
        if (!cell) {
            cell = std::make_unique<AsideCell>(folderFd, name);
            if (cell->error() != 0) {
                return fail(cell->error());
            }
        }
        if (!taken) {
            if (renameat2(folderFd, from.c_str(), cell->fd(), AsideCell::kEntry,
                          RENAME_NOREPLACE) != 0) {
                return errno == ENOENT ? finish(Placed::kNotTheirs) : fail(errno);
            }
            taken = true;
            struct stat moved;
            if (fstatat(cell->fd(), AsideCell::kEntry, &moved, AT_SYMLINK_NOFOLLOW) != 0 ||
                moved.st_dev != mine.st_dev || moved.st_ino != mine.st_ino ||
                (wanted != S_IFDIR && moved.st_nlink != 1)) {
                // The asker swapped its name since the look: what came is
                // not the entry judged, and goes back.
                return finish(Placed::kNotTheirs);
            }
        }
        if (!holder.present) {
            if (renameat2(cell->fd(), AsideCell::kEntry, folderFd, name.c_str(),
                          RENAME_NOREPLACE) == 0) {
                taken = false;
                return finish(Placed::kPlaced);
            }
            if (errno == EEXIST) {
                continue;  // made meanwhile: judged again
            }
            return fail(errno);
        }
        if (!cell->MakePlaceholder(wanted == S_IFDIR)) {
            return fail(errno);
        }
        if (renameat2(cell->fd(), AsideCell::kHeld, folderFd, name.c_str(), RENAME_EXCHANGE) != 0) {
            if (errno == ENOENT) {
                continue;  // gone meanwhile: judged again
            }
            // EINVAL: a file system that cannot exchange two names. Root
            // never leaves a name free while it judges what stood there.
            return fail(errno);
        }
        // What came off is judged where it lies, in root's cell. Only a
        // socket other than the one looked at goes back and is looked at
        // again: one just bound at the name may not listen yet. Anything
        // else is judged as it is, so that entries made and removed there
        // without pause cannot turn root back round after round.
        const Standing off = LookAt(cell->fd(), AsideCell::kHeld);
        const bool stays = StaysFor(off, folder, name, forUid, runFd);
        if ((off.type == S_IFSOCK && OtherThan(off, holder)) || stays) {
            if (renameat2(cell->fd(), AsideCell::kHeld, folderFd, name.c_str(), RENAME_EXCHANGE) !=
                0) {
                const int error = errno;
                note(error, "what came off " + name + " (uid " + std::to_string(off.uid) +
                                ") could not go back from root's cell " + cell->name());
            }
            if (stays) {
                placement.holder = off;
                return finish(Placed::kKept);
            }
            continue;  // another socket: looked at again
        }
        if (renameat(cell->fd(), AsideCell::kEntry, folderFd, name.c_str()) != 0) {
            const int error = errno;
            note(error, "the entry of uid " + std::to_string(forUid) +
                            " could not replace root's placeholder at " + name);
            if (renameat2(cell->fd(), AsideCell::kHeld, folderFd, name.c_str(), RENAME_EXCHANGE) !=
                0) {
                const int back = errno;
                note(back, "root's placeholder stays at " + name +
                               ", what came off in root's cell " + cell->name());
            }
            return fail(error);
        }
        taken = false;
        if (!NameIs(folderFd, name.c_str(), mine.st_dev, mine.st_ino)) {
            note(ESTALE,
                 name + " is not the entry of uid " + std::to_string(forUid) + " placed there");
        }
        placement.displaced = off;
        return finish(Placed::kPlaced);
    }
    return finish(Placed::kMadeAgain);
}

}  // namespace shared
}  // namespace morvane
