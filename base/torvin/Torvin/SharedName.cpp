#include "Torvin/SharedName.h"

#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <vector>

#include "Torvin/LocalSocket.h"
#include "Torvin/LogFile.h"
#include "Torvin/Paths.h"
#include "Torvin/Random.h"

namespace torvin {
namespace {

// Rounds of PlaceEntry before it gives up on a name that someone makes
// again each time it was cleared.
constexpr int kPlaceRounds = 8;
// What the removal of a displaced folder takes at most: entries, and levels
// below it. Whatever lies beyond stays under the random name it was moved to.
constexpr size_t kRemoveEntries = 4096;
constexpr int kRemoveDepth = 16;

std::atomic<RootPlaceRequest> g_request{nullptr};

const char* KindWord(mode_t type) {
    switch (type) {
        case S_IFSOCK:
            return "a socket";
        case S_IFDIR:
            return "a folder";
        case S_IFREG:
            return "a file";
        case S_IFLNK:
            return "a link";
        case S_IFIFO:
            return "a pipe";
    }
    return "a special file";
}

std::string Describe(const NameHolder& holder) {
    return std::string(KindWord(holder.type)) + " of " + OwnerText(holder.uid) +
           (holder.listening ? " that a server listens on" : "");
}

// Whether root may put aside what stands at a name for forUid: anything but
// another user's socket that a server listens on (or might: a probe that
// could not tell keeps it too), where the name is one session's at a time.
// path names the name in *why.
bool Displaceable(const NameHolder& holder, uid_t forUid, bool displaceLive,
                  const std::string& path, std::string* why) {
    if (holder.present && holder.uid != forUid && (holder.listening || holder.unprobed) &&
        !displaceLive) {
        *why = HeldText(path, holder, holder.type);
        return false;
    }
    return true;
}

// Removes name in parentFd, a folder with everything in it as far as budget
// and depth reach; never follows a link, never opens anything but folders.
bool RemoveTree(int parentFd, const std::string& name, int depth, size_t* budget) {
    int fd = openat(parentFd, name.c_str(),
                    O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        // Not a folder (any more): the name alone goes.
        return unlinkat(parentFd, name.c_str(), 0) == 0;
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
            RemoveTree(self, entry, depth + 1, budget);
        } else if (!S_ISDIR(st.st_mode)) {
            unlinkat(self, entry.c_str(), 0);
        }
    }
    closedir(dir);
    return unlinkat(parentFd, name.c_str(), AT_REMOVEDIR) == 0;
}

bool RemoveEntry(int folderFd, const std::string& name, const NameHolder& holder) {
    if (holder.type == S_IFDIR) {
        size_t budget = kRemoveEntries;
        return RemoveTree(folderFd, name, 0, &budget);
    }
    return unlinkat(folderFd, name.c_str(), 0) == 0;
}

// Moves name aside to a random name, for a file system without exchange.
bool MoveAside(int folderFd, const std::string& name, std::string* aside) {
    *aside = AsideName(name);
    return !aside->empty() &&
           renameat2(folderFd, name.c_str(), folderFd, aside->c_str(), RENAME_NOREPLACE) == 0;
}

}  // namespace

NameHolder LookAt(int folderFd, const std::string& name) {
    NameHolder holder;
    struct stat st;
    if (fstatat(folderFd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
        return holder;
    }
    holder.present = true;
    holder.uid = st.st_uid;
    holder.type = st.st_mode & S_IFMT;
    if (S_ISSOCK(st.st_mode)) {
        const SocketProbe probe = ProbeSocket(folderFd, name);
        holder.listening = probe == SocketProbe::kListening;
        holder.unprobed = probe == SocketProbe::kUnknown;
    }
    return holder;
}

SocketProbe ProbeSocket(int folderFd, const std::string& name) {
    // A descriptor of the socket file itself, reached without following a
    // link, and the connect through /proc's name of that descriptor: the
    // socket probed is the one looked at, wherever a link would lead.
    int file = openat(folderFd, name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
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

std::string HeldText(const std::string& path, const NameHolder& holder, mode_t wanted) {
    std::string text = path;
    if (holder.type != wanted) {
        text += std::string(", not ") + KindWord(wanted) + ",";
    }
    return text + " is held by " + OwnerText(holder.uid);
}

int OpenSharedFolder(morvane::shared::Folder folder, std::string* why) {
    const std::string path = paths::SharedDir(folder);
    int fd = open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        *why = path + ": " + strerror(errno);
        return -1;
    }
    struct stat st;
    if (fstat(fd, &st) != 0 || (st.st_uid != 0 && st.st_uid != geteuid())) {
        *why = path + " is not root's folder";
        close(fd);
        return -1;
    }
    return fd;
}

bool PlaceEntry(morvane::shared::Folder folder, int folderFd, const std::string& from,
                const std::string& name, uid_t forUid, std::string* displaced, std::string* why) {
    const morvane::shared::Name* entry = morvane::shared::Find(folder, name);
    const bool displaceLive =
        entry != nullptr && entry->holder != morvane::shared::Holder::kSessionSocket;
    const std::string path = paths::SharedDir(folder) + "/" + name;
    std::string ignored;
    std::string& putAside = displaced != nullptr ? *displaced : ignored;
    putAside.clear();
    struct stat st;
    if (fstatat(folderFd, from.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || st.st_uid != forUid) {
        *why = paths::SharedDir(folder) + "/" + from + " is not an entry of " + OwnerText(forUid);
        return false;
    }
    for (int round = 0; round < kPlaceRounds; ++round) {
        NameHolder holder = LookAt(folderFd, name);
        if (!holder.present) {
            if (renameat2(folderFd, from.c_str(), folderFd, name.c_str(), RENAME_NOREPLACE) == 0) {
                return true;
            }
            if (errno == EEXIST) {
                continue;  // made meanwhile: look at it
            }
            *why = "move " + from + " to " + name + ": " + strerror(errno);
            return false;
        }
        if (!Displaceable(holder, forUid, displaceLive, path, why)) {
            return false;
        }
        if (renameat2(folderFd, from.c_str(), folderFd, name.c_str(), RENAME_EXCHANGE) != 0) {
            std::string aside;
            if (errno == ENOENT) {
                continue;  // it went meanwhile
            }
            if (errno == EINVAL && MoveAside(folderFd, name, &aside)) {
                // No exchange on this file system: the holder waits under a
                // random name of its own until the name is ours.
                NameHolder moved = LookAt(folderFd, aside);
                putAside = Describe(moved);
                RemoveEntry(folderFd, aside, moved);
                continue;
            }
            *why = "exchange " + from + " with " + name + ": " + strerror(errno);
            return false;
        }
        // What stood at the name now stands at from, where nobody serves it:
        // judged again, as it was when it moved.
        NameHolder moved = LookAt(folderFd, from);
        if (!Displaceable(moved, forUid, displaceLive, path, why)) {
            renameat2(folderFd, from.c_str(), folderFd, name.c_str(), RENAME_EXCHANGE);
            return false;
        }
        putAside = Describe(moved);
        if (!RemoveEntry(folderFd, from, moved)) {
            MV_LOGW("%s put aside from %s stays as %s", putAside.c_str(), name.c_str(),
                    from.c_str());
        }
        return true;
    }
    *why = path + " is made again each time it is cleared";
    return false;
}

void SetRootPlaceRequest(RootPlaceRequest request) {
    g_request.store(request);
}

bool PlaceOurEntry(morvane::shared::Folder folder, int folderFd, const std::string& from,
                   const std::string& name, std::string* why) {
    if (geteuid() != 0) {
        RootPlaceRequest request = g_request.load();
        if (request == nullptr) {
            *why = "root's wardeck cannot be asked";
            return false;
        }
        return request(folder, from, name, why);
    }
    std::string displaced;
    if (!PlaceEntry(folder, folderFd, from, name, 0, &displaced, why)) {
        return false;
    }
    if (!displaced.empty()) {
        MV_LOGI("%s: put aside %s", (paths::SharedDir(folder) + "/" + name).c_str(),
                displaced.c_str());
    }
    return true;
}

bool PlaceOurFile(const std::string& dir, const std::string& tempName, const std::string& name,
                  std::string* why) {
    for (morvane::shared::Folder folder : {morvane::shared::Folder::kTmp,
                                           morvane::shared::Folder::kRun,
                                           morvane::shared::Folder::kLog}) {
        const morvane::shared::Name* entry = morvane::shared::Find(folder, name);
        if (dir != paths::SharedDir(folder) || entry == nullptr ||
            entry->holder != morvane::shared::Holder::kUserFile) {
            continue;
        }
        int folderFd = OpenSharedFolder(folder, why);
        if (folderFd < 0) {
            return false;
        }
        const bool placed = PlaceOurEntry(folder, folderFd, tempName, name, why);
        close(folderFd);
        return placed;
    }
    why->clear();
    return false;
}

bool ReadSessionMark(const std::string& path, size_t max, std::string* content) {
    int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) {
        return false;
    }
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) ||
        (st.st_uid != geteuid() && st.st_uid != 0)) {
        close(fd);
        return false;
    }
    if (content != nullptr) {
        content->assign(max, '\0');
        ssize_t got;
        do {
            got = read(fd, &(*content)[0], max);
        } while (got < 0 && errno == EINTR);
        content->resize(got > 0 ? static_cast<size_t>(got) : 0);
    }
    close(fd);
    return true;
}

std::string AsideName(const std::string& name) {
    const std::string random = RandomHex(8);
    return random.empty() ? random : "." + name + "." + random + ".new";
}

}  // namespace torvin
