#include "Morvane/AsideCell.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "Morvane/FolderWalk.h"

namespace morvane {
namespace shared {
namespace {

constexpr const char kCellEnd[] = ".cell";
constexpr const char kAsideEnd[] = ".new";

// Whether something stands at name in the folder open as folderFd.
bool Holds(int folderFd, const char* name) {
    struct stat st;
    return fstatat(folderFd, name, &st, AT_SYMLINK_NOFOLLOW) == 0;
}

// Whether the folder open as fd is one root may take for a cell: root's
// own, and nobody else's to write in.
bool RootsOwnFolder(const struct stat& st) {
    return S_ISDIR(st.st_mode) && st.st_uid == geteuid() && (st.st_mode & 07777) == 0700;
}

// The name a cell named as an earlier wardeck named it (an aside name) takes
// when it is swept first.
std::string RenamedCell(const std::string& earlier) {
    const size_t tail = 1 + 16 + strlen(kAsideEnd);
    return CellName(earlier.substr(1, earlier.size() - 1 - tail));
}

}  // namespace

std::string AsideName(const std::string& name) {
    const std::string hex = RandomHex();
    return hex.empty() ? std::string() : "." + name + "." + hex + kAsideEnd;
}

std::string CellName(const std::string& name) {
    const std::string hex = RandomHex();
    return hex.empty() ? std::string() : "." + name + "." + hex + kCellEnd;
}

bool IsCellName(const char* name, bool* earlier) {
    const size_t size = strlen(name);
    for (const char* end : {kCellEnd, kAsideEnd}) {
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

AsideCell::AsideCell(int folderFd, const std::string& name) {
    folderFd_ = fcntl(folderFd, F_DUPFD_CLOEXEC, 0);
    error_ = folderFd_ < 0 ? errno : EEXIST;
    for (int attempt = 0; attempt < 4 && error_ != 0 && folderFd_ >= 0; ++attempt) {
        error_ = Make(name);
    }
}

AsideCell::~AsideCell() {
    if (fd_ >= 0) {
        unlinkat(folderFd_, name_.c_str(), AT_REMOVEDIR);  // only when empty
        close(fd_);
    }
    if (folderFd_ >= 0) {
        close(folderFd_);
    }
}

bool AsideCell::MakePlaceholder(bool folder) {
    if (Holds(fd_, kHeld)) {
        return true;
    }
    if (folder) {
        return mkdirat(fd_, kHeld, 0700) == 0;
    }
    const int file = openat(fd_, kHeld, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    return file >= 0 && close(file) == 0;
}

bool AsideCell::Clear(size_t budget) {
    if (fd_ < 0 || Holds(fd_, kKept) || !ClearFolder(fd_, &budget) ||
        unlinkat(folderFd_, name_.c_str(), AT_REMOVEDIR) != 0) {
        return false;
    }
    close(fd_);
    fd_ = -1;
    return true;
}

int AsideCell::Make(const std::string& name) {
    name_ = CellName(name);
    if (name_.empty()) {
        return EAGAIN;
    }
    if (mkdirat(folderFd_, name_.c_str(), 0700) != 0) {
        return errno;
    }
    const int fd =
        openat(folderFd_, name_.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    struct stat st, now;
    // Locked before anyone could take it for a leftover, and still the
    // cell at its name: a sweep that came between removed an empty
    // folder, and another name is tried.
    if (fd < 0 || flock(fd, LOCK_EX | LOCK_NB) != 0 || fstat(fd, &st) != 0 ||
        st.st_uid != geteuid() ||
        fstatat(folderFd_, name_.c_str(), &now, AT_SYMLINK_NOFOLLOW) != 0 ||
        now.st_dev != st.st_dev || now.st_ino != st.st_ino) {
        const int error = fd < 0 ? errno : EEXIST;
        if (fd >= 0) {
            close(fd);
        }
        return error;
    }
    fd_ = fd;
    return 0;
}

void SweepCells(int folderFd, size_t* budget,
                const std::function<void(const std::string& name, bool gone)>& told) {
    // Only root makes folders of its own here, so that few names pass; the
    // names of others cost a look each and nothing of the budget.
    std::vector<std::string> cells;
    EachName(folderFd, [&](const char* name, unsigned char type) {
        struct stat st;
        if ((type == DT_DIR || type == DT_UNKNOWN) && IsCellName(name) &&
            fstatat(folderFd, name, &st, AT_SYMLINK_NOFOLLOW) == 0 && RootsOwnFolder(st)) {
            cells.emplace_back(name);
        }
        return true;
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
        struct stat st;
        bool earlier = false;
        IsCellName(name.c_str(), &earlier);
        // Of an earlier wardeck's aside names only its cells, which held
        // what they put aside at "held": a user's entry made aside is the
        // user's, never root's.
        const bool cell = fstat(fd, &st) == 0 && RootsOwnFolder(st) &&
                          !Holds(fd, AsideCell::kKept) && (!earlier || Holds(fd, AsideCell::kHeld));
        if (!cell || flock(fd, LOCK_EX | LOCK_NB) != 0) {
            close(fd);
            continue;
        }
        // An earlier cell is known by its "held" only until that is gone:
        // it takes a cell's name first, under which a later pass finds it.
        std::string now = name;
        if (earlier) {
            const std::string renamed = RenamedCell(name);
            if (!renamed.empty() && renameat2(folderFd, name.c_str(), folderFd, renamed.c_str(),
                                              RENAME_NOREPLACE) == 0) {
                now = renamed;
            }
        }
        const bool gone =
            ClearFolder(fd, budget) && unlinkat(folderFd, now.c_str(), AT_REMOVEDIR) == 0;
        close(fd);
        told(now, gone);
    }
}

}  // namespace shared
}  // namespace morvane
