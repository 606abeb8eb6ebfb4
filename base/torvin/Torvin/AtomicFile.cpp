#include "Torvin/AtomicFile.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <vector>

#include "Morvane/WriteAll.h"
#include "Torvin/FileLock.h"
#include "Torvin/LocalSocket.h"
#include "Torvin/LogFile.h"
#include "Torvin/SharedName.h"

namespace torvin {
namespace {

// Attempts at finding a free temporary name before giving up.
constexpr int kNameAttempts = 16;
// How much of the target's name the temporary name repeats, so that the
// temporary name stays within NAME_MAX.
constexpr size_t kNameStem = 200;
// The random part of a temporary name: lower-case hexadecimal digits.
constexpr size_t kSuffixLength = 12;
const char kTempEnd[] = ".tmp";
// A temporary file not written for this long, whose lock is free, belongs to
// a save that will never finish.
constexpr time_t kStaleAgeS = 60;

std::string RandomSuffix() {
    uint8_t bytes[kSuffixLength / 2] = {};
    if (getrandom(bytes, sizeof(bytes), GRND_NONBLOCK) != static_cast<ssize_t>(sizeof(bytes))) {
        // Only uniqueness matters here (O_EXCL guards the creation): fall back
        // to the clock and the pid.
        struct timespec now {};
        clock_gettime(CLOCK_MONOTONIC, &now);
        uint64_t mix = static_cast<uint64_t>(now.tv_nsec) ^
                       (static_cast<uint64_t>(now.tv_sec) << 20) ^
                       (static_cast<uint64_t>(getpid()) << 40);
        memcpy(bytes, &mix, sizeof(bytes));
    }
    static const char kHex[] = "0123456789abcdef";
    std::string out;
    for (uint8_t b : bytes) {
        out += kHex[b >> 4];
        out += kHex[b & 0x0f];
    }
    return out;
}

// True when name is "." + stem + "." + the random suffix + ".tmp".
bool IsTemporaryOf(const std::string& name, const std::string& stem) {
    const size_t endLength = sizeof(kTempEnd) - 1;
    if (name.size() != 1 + stem.size() + 1 + kSuffixLength + endLength || name[0] != '.' ||
        name.compare(1, stem.size(), stem) != 0 || name[1 + stem.size()] != '.' ||
        name.compare(name.size() - endLength, endLength, kTempEnd) != 0) {
        return false;
    }
    for (size_t i = 2 + stem.size(); i < 2 + stem.size() + kSuffixLength; ++i) {
        if (!((name[i] >= '0' && name[i] <= '9') || (name[i] >= 'a' && name[i] <= 'f'))) {
            return false;
        }
    }
    return true;
}

bool SameFile(const struct stat& a, const struct stat& b) {
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// Removes the temporary files that earlier saves of the same file left behind
// when they were killed between creating and renaming them. A save holds an
// exclusive flock on its temporary file until it is renamed, so a file whose
// lock can be taken has no live writer; the age is a second guard for writers
// that do not lock. Only regular files of this user are touched, and a name
// is removed only while it still names the file that was locked.
void RemoveStaleTemporaries(const std::string& dir, const std::string& stem) {
    DIR* folder = opendir(dir.c_str());
    if (folder == nullptr) {
        return;
    }
    const int dirFd = dirfd(folder);
    const time_t now = time(nullptr);
    while (dirent* entry = readdir(folder)) {
        const char* name = entry->d_name;
        struct stat before {};
        if (!IsTemporaryOf(name, stem) || fstatat(dirFd, name, &before, AT_SYMLINK_NOFOLLOW) != 0 ||
            !S_ISREG(before.st_mode) || before.st_uid != geteuid() ||
            now - before.st_mtime < kStaleAgeS) {
            continue;
        }
        int fd = openat(dirFd, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
        if (fd < 0) {
            continue;
        }
        struct stat opened {};
        struct stat still {};
        if (fstat(fd, &opened) == 0 && SameFile(opened, before) &&
            LockDescriptor(fd, LOCK_EX | LOCK_NB) == 0 &&
            fstatat(dirFd, name, &still, AT_SYMLINK_NOFOLLOW) == 0 && SameFile(still, opened)) {
            if (unlinkat(dirFd, name, 0) == 0) {
                MV_LOGI("removed %s/%s left by an unfinished save", dir.c_str(), name);
            }
        }
        close(fd);
    }
    closedir(folder);
}

// Creates the temporary file and takes its lock. A file that lost its name
// between the two (a concurrent clean-up took it for stale) is given up and
// another name tried.
int CreateLockedTemporary(const std::string& temp, mode_t mode) {
    int fd = open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
    if (fd < 0) {
        return -1;
    }
    int locked = LockDescriptor(fd, LOCK_EX);
    struct stat st {};
    if (locked != 0 || fstat(fd, &st) != 0 || st.st_nlink == 0) {
        int savedErrno = locked != 0 ? errno : EEXIST;
        close(fd);
        errno = savedErrno;
        return -1;
    }
    return fd;
}

// How many links a folder's path may go through, as the kernel allows.
constexpr int kMaxLinks = 40;

std::string Joined(const std::string& folder, const std::string& name) {
    return folder == "/" ? folder + name : folder + "/" + name;
}

// Why a folder on the way to the user's own folder (last: that folder) lets
// another user change it; "" when it does not.
std::string OthersMayChange(const struct stat& st, bool last) {
    const uid_t me = geteuid();
    if (!S_ISDIR(st.st_mode)) {
        return "is not a folder";
    }
    if (st.st_uid != me && (last || st.st_uid != 0)) {
        return "is owned by " + OwnerText(st.st_uid);
    }
    if ((st.st_mode & (S_IWGRP | S_IWOTH)) == 0) {
        return "";
    }
    if (last) {
        return "is writable by group or others";
    }
    return (st.st_mode & S_ISVTX) != 0 ? ""
                                       : "is writable by group or others without the sticky bit";
}

// The names of a path but ".", last first, to be taken from the back.
void PushNames(const std::string& path, std::vector<std::string>& pending) {
    size_t end = path.size();
    while (end > 0) {
        size_t slash = path.rfind('/', end - 1);
        size_t begin = slash == std::string::npos ? 0 : slash + 1;
        if (end > begin && path.compare(begin, end - begin, ".") != 0) {
            pending.push_back(path.substr(begin, end - begin));
        }
        if (slash == std::string::npos) {
            break;
        }
        end = slash;
    }
}

// Walks a path one name at a time from descriptors, as the kernel resolves
// it, so that what is checked is what the path leads through; the missing
// folders are made on the way.
class OwnFolderWalk {
public:
    ~OwnFolderWalk() {
        if (fd_ >= 0) {
            close(fd_);
        }
    }

    // "" when path leads to the user's own folder; else why not.
    std::string Walk(const std::string& path) {
        PushNames(path, pending_);
        std::string why = Restart();
        while (why.empty() && !pending_.empty()) {
            const std::string name = pending_.back();
            pending_.pop_back();
            why = Step(name);
        }
        return why;
    }

private:
    std::string Restart() {
        if (fd_ >= 0) {
            close(fd_);
        }
        at_ = "/";
        fd_ = open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        return Entered();
    }

    // Why the folder just entered lets another user change it; "" when not.
    std::string Entered() {
        struct stat st {};
        if (fd_ < 0 || fstat(fd_, &st) != 0) {
            return at_ + ": " + strerror(errno);
        }
        std::string reason = OthersMayChange(st, pending_.empty());
        return reason.empty() ? "" : at_ + " " + reason;
    }

    std::string Step(const std::string& name) {
        const std::string next =
            name == ".." ? at_.substr(0, std::max<size_t>(at_.rfind('/'), 1)) : Joined(at_, name);
        struct stat st {};
        if (fstatat(fd_, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
            if (errno != ENOENT || (mkdirat(fd_, name.c_str(), 0700) != 0 && errno != EEXIST)) {
                return next + ": " + strerror(errno);
            }
            MV_LOGI("made the folder %s", next.c_str());
        } else if (S_ISLNK(st.st_mode)) {
            return FollowLink(name, next, st);
        }
        int inner = openat(fd_, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (inner < 0) {
            return next + (errno == ENOTDIR || errno == ELOOP
                               ? " is not a folder"
                               : ": " + std::string(strerror(errno)));
        }
        close(fd_);
        fd_ = inner;
        at_ = next;
        return Entered();
    }

    // The folder holding the link is safe, so only its owner (this user or
    // root) could have put the link there; the link's target is walked next.
    std::string FollowLink(const std::string& name, const std::string& next,
                           const struct stat& st) {
        if (st.st_uid != geteuid() && st.st_uid != 0) {
            return next + " is a link owned by " + OwnerText(st.st_uid);
        }
        char target[4096];
        ssize_t length = readlinkat(fd_, name.c_str(), target, sizeof(target) - 1);
        if (length <= 0) {
            return next + " cannot be read";
        }
        if (++links_ > kMaxLinks) {
            return next + " leads through too many links";
        }
        const std::string text(target, static_cast<size_t>(length));
        PushNames(text, pending_);
        return text[0] == '/' ? Restart() : "";
    }

    std::vector<std::string> pending_;
    std::string at_;
    int fd_ = -1;
    int links_ = 0;
};

}  // namespace

bool WriteAll(int fd, const void* data, size_t size) {
    return morvane::WriteAll(fd, data, size);
}

bool MakeOwnFolders(const std::string& path, std::string& why) {
    if (path.empty() || path[0] != '/') {
        why = path + " is not an absolute path";
        return false;
    }
    why = OwnFolderWalk().Walk(path);
    return why.empty();
}

bool WriteFileAtomic(const std::string& path, const void* data, size_t size, mode_t mode) {
    size_t slash = path.rfind('/');
    std::string dir = slash == std::string::npos ? "." : (slash == 0 ? "/" : path.substr(0, slash));
    std::string base = slash == std::string::npos ? path : path.substr(slash + 1);
    if (base.empty() || base == "." || base == "..") {
        MV_LOGE("not a file name: %s", path.c_str());
        return false;
    }

    const std::string stem = base.substr(0, kNameStem);
    RemoveStaleTemporaries(dir, stem);

    std::string temp;
    int fd = -1;
    for (int attempt = 0; attempt < kNameAttempts && fd < 0; ++attempt) {
        temp = dir + "/." + stem + "." + RandomSuffix() + kTempEnd;
        fd = CreateLockedTemporary(temp, mode);
        if (fd < 0 && errno != EEXIST) {
            break;
        }
    }
    if (fd < 0) {
        MV_LOGE("create temporary file for %s failed: %s", path.c_str(), strerror(errno));
        return false;
    }

    const char* what = nullptr;
    if (!WriteAll(fd, static_cast<const char*>(data), size)) {
        what = "write";
    } else if (fsync(fd) != 0) {
        what = "fsync";
    }
    int savedErrno = errno;
    // The lock lives on in a second descriptor of the same open file until
    // the temporary name is gone, so no clean-up takes the file meanwhile.
    int lockFd = fcntl(fd, F_DUPFD_CLOEXEC, 0);
    if (close(fd) != 0 && what == nullptr) {
        what = "close";
        savedErrno = errno;
    }
    if (what == nullptr && rename(temp.c_str(), path.c_str()) != 0) {
        // In a shared folder another user's leftover at a name of ours is
        // put aside by root (Torvin/SharedName.h).
        savedErrno = errno;
        std::string why;
        const std::string tempName = temp.substr(temp.rfind('/') + 1);
        if ((savedErrno == EPERM || savedErrno == EACCES || savedErrno == EISDIR ||
             savedErrno == ENOTEMPTY || savedErrno == EEXIST) &&
            PlaceOurFile(dir, tempName, base, &why)) {
            MV_LOGI("%s: root put aside what another user left there", path.c_str());
        } else {
            what = "rename";
            if (!why.empty()) {
                MV_LOGW("%s: %s", path.c_str(), why.c_str());
            }
        }
    }
    if (what != nullptr) {
        MV_LOGE("%s of %s failed: %s", what, path.c_str(), strerror(savedErrno));
        unlink(temp.c_str());
    }
    if (lockFd >= 0) {
        close(lockFd);
    }
    if (what != nullptr) {
        return false;
    }

    // The new content is in place; flushing the folder makes the rename itself
    // survive a power loss. Some file systems cannot sync a folder, which is
    // no reason to report the save as failed.
    int dirFd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dirFd < 0 || fsync(dirFd) != 0) {
        MV_LOGW("fsync of folder %s failed: %s", dir.c_str(), strerror(errno));
    }
    if (dirFd >= 0) {
        close(dirFd);
    }
    return true;
}

bool WriteFileAtomic(const std::string& path, const std::string& data, mode_t mode) {
    return WriteFileAtomic(path, data.data(), data.size(), mode);
}

bool MakePrivateFolders(const std::string& path) {
    return MakeFolders(path, 0700);
}

bool MakeFolders(const std::string& path, mode_t mode) {
    for (size_t pos = 1; pos <= path.size(); ++pos) {
        if (pos == path.size() || path[pos] == '/') {
            std::string part = path.substr(0, pos);
            if (mkdir(part.c_str(), mode) != 0 && errno != EEXIST) {
                MV_LOGE("cannot create the folder %s: %s", part.c_str(), strerror(errno));
                return false;
            }
        }
    }
    return true;
}

}  // namespace torvin
