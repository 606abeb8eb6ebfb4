/*
 * Takes an exclusive or shared flock on a lock file and keeps the descriptor and whether the lock
 * is held. The two-argument constructor finds a private folder and file through OpenOwnFolder and
 * OpenOwnFileIn, then tries the lock once or about ten times. Otherwise a caller first opens the
 * file with Open or OpenPrivate and then takes the lock with Lock, LockWithin or TryLock. Every
 * lock call needs an open descriptor; closing or reopening the file drops the lock and clears the
 * locked flag.
 */
#include "Torvin/FileLock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>

#include "Torvin/LogFile.h"
#include "Torvin/OwnFolder.h"

namespace torvin {
namespace {

// Thread-safe text of an errno value.
const char* ErrorText(int error, char* buffer, size_t size) {
    return strerror_r(error, buffer, size);
}

// flock, repeated at once while interrupted by a signal.
int FlockNoIntr(int fd, int operation) {
    int rc;
    do {
        rc = flock(fd, operation);
    } while (rc != 0 && errno == EINTR);
    // On failure errno still holds the error of the last flock, so callers may read it right
    // after.
    return rc;
}

// The folder part of a path ("." for a bare name).
std::string FolderOf(const std::string& path) {
    // For example, "/run/a/x.lock" gives "/run/a", "/x.lock" gives "/", and "x.lock" gives ".".
    size_t slash = path.rfind('/');
    if (slash == std::string::npos) {
        return ".";
    }
    return slash == 0 ? "/" : path.substr(0, slash);
}

// A folder of owner that nobody else may write into.
bool IsPrivateFolder(const std::string& folder, uid_t owner) {
    struct stat st;
    // lstat refuses a link in place of the folder; the folder must also belong to owner and have
    // no group or other write bit.
    return lstat(folder.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == owner &&
           (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

// Single-instance tries when waiting, and the pause after each refused try.
constexpr int kWaitAttempts = 10;
// Ten tries with 100 ms after each refusal come to about one second of waiting.
constexpr useconds_t kRetryPauseUs = 100000;

}  // namespace

FileLock::FileLock() = default;

FileLock::FileLock(const std::string& path, bool wait) {
    const size_t slash = path.rfind('/');
    const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
    std::string why;
    // The folder descriptor only serves to open the file inside it; both calls write the reason to
    // why and the holder to holder_ on failure.
    int folder = OpenOwnFolder(FolderOf(path), &why, 0700, &holder_);
    int fd = folder < 0 ? -1 : OpenOwnFileIn(folder, name, O_RDONLY, &why, &holder_);
    if (folder >= 0) {
        close(folder);
        // Named by its whole path, as the folder would be.
        if (!holder_.path.empty()) {
            // The path left by OpenOwnFileIn holds only the name, so the caller gets the full path
            // instead.
            holder_.path = path;
        }
    }
    if (fd < 0) {
        failure_ = why;
        MV_LOGE("[FileLock] open file failed,%s,%s", path.c_str(), why.c_str());
        return;
    }
    fd_ = fd;
    // Any failure here is a lock held elsewhere, because failure_ stays empty once the file is
    // open.
    TryLock(wait);
}

FileLock::~FileLock() {
    // Closing the descriptor also releases any flock held through it.
    if (fd_ >= 0) {
        close(fd_);
        fd_ = -1;
    }
}

bool FileLock::OpenFile(const char* path, mode_t mode) {
    if (fd_ >= 0) {
        // A second open replaces the file; never leak the first descriptor.
        close(fd_);
        fd_ = -1;
        // The old descriptor's lock goes away with it, so the flag must not outlive it.
        locked_ = false;
    }
    // The file is opened read-only because flock needs no write access; O_NOFOLLOW refuses a link
    // as the last part of the path, and O_CLOEXEC keeps the descriptor out of exec'd programs.
    int fd = open(path, O_RDONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW, mode);
    if (fd < 0) {
        int error = errno;
        char text[128];
        MV_LOGE("err:%d[%s]open %s", error, ErrorText(error, text, sizeof(text)), path);
        return false;
    }
    fd_ = fd;
    return true;
}

bool FileLock::Open(const char* path) {
    if (path == nullptr) {
        MV_LOGE("path is null");
        return false;
    }
    return OpenFile(path, 0666);
}

bool FileLock::OpenPrivate(const char* path) {
    if (path == nullptr) {
        MV_LOGE("path is null");
        return false;
    }
    if (fd_ >= 0) {
        close(fd_);
        fd_ = -1;
        locked_ = false;
    }
    // The folder is checked before anything is created in it, so no file is made in a folder
    // others can write.
    if (!IsPrivateFolder(FolderOf(path), geteuid())) {
        MV_LOGE("the folder of %s is not a private folder of uid %u", path, geteuid());
        return false;
    }
    if (!OpenFile(path, 0600)) {
        return false;
    }
    struct stat st;
    // Opening may have found an existing file, so fstat on the open descriptor checks that it is a
    // regular file owned by this user.
    if (fstat(fd_, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != geteuid()) {
        MV_LOGE("%s is not a lock file of uid %u", path, geteuid());
        Close();
        return false;
    }
    // An existing file with any group or other bit is narrowed to 0600; if that fails, the file is
    // closed instead of kept.
    if ((st.st_mode & 077) != 0 && fchmod(fd_, 0600) != 0) {
        MV_LOGE("%s cannot be made private", path);
        Close();
        return false;
    }
    return true;
}

bool FileLock::Close() {
    if (fd_ < 0) {
        MV_LOGE("un init");
        return false;
    }
    close(fd_);
    fd_ = -1;
    locked_ = false;
    return true;
}

bool FileLock::Lock() {
    if (fd_ < 0) {
        MV_LOGE("un init");
        return false;
    }
    // Blocks until the lock is granted; EINTR is retried, so only real errors arrive here.
    if (FlockNoIntr(fd_, LOCK_EX) != 0) {
        int error = errno;
        char text[128];
        MV_LOGE("err:%d[%s]flock LOCK_EX", error, ErrorText(error, text, sizeof(text)));
        return false;
    }
    locked_ = true;
    return true;
}

bool FileLock::Lock(int operation, int timeout) {
    if (fd_ < 0) {
        MV_LOGE("un init");
        return false;
    }
    // A timeout of 3 gives three tries with at most two one-second sleeps between them; a timeout
    // of 0 or less still gives one try.
    int retryCount = std::max(timeout, 1);
    while (retryCount > 0) {
        --retryCount;
        if (FlockNoIntr(fd_, operation) == 0) {
            locked_ = true;
            return true;
        }
        // Only a lock held elsewhere (with LOCK_NB) is worth another try.
        if (errno != EAGAIN || retryCount == 0) {
            break;
        }
        sleep(1);
    }
    // retry_count logs the tries left, so a value of 0 means all of them were used.
    MV_LOGE("flock failed, operation:%d, timeout:%d, retry_count:%d", operation, timeout,
            retryCount);
    return false;
}

bool FileLock::LockWithin(int ms) {
    if (fd_ < 0) {
        return false;
    }
    // Short pauses, growing: a turn held for a moment is had at once, and a
    // turn held long is not polled without pause.
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    auto pause = std::chrono::microseconds(500);
    for (;;) {
        if (FlockNoIntr(fd_, LOCK_EX | LOCK_NB) == 0) {
            locked_ = true;
            return true;
        }
        const auto now = std::chrono::steady_clock::now();
        // Any error other than the lock being held elsewhere ends the wait at once.
        if (errno != EWOULDBLOCK || now >= end) {
            return false;
        }
        // The sleep never runs past end, so the total wait is bounded by ms plus one flock call.
        std::this_thread::sleep_for(
            std::min<std::chrono::steady_clock::duration>(pause, end - now));
        // The pauses run 0.5, 1, 2, 4, 8, 16 ms, then stay at 20 ms.
        pause = std::min<std::chrono::microseconds>(2 * pause, std::chrono::milliseconds(20));
    }
}

bool FileLock::TryLock(bool wait) {
    if (fd_ < 0) {
        return false;
    }
    // Every refusal, whatever its errno, counts as a try and is followed by the 100 ms pause.
    int attempts = wait ? kWaitAttempts : 1;
    for (int i = 0; i < attempts; ++i) {
        if (FlockNoIntr(fd_, LOCK_EX | LOCK_NB) == 0) {
            locked_ = true;
            return true;
        }
        usleep(kRetryPauseUs);
    }
    return false;
}

bool FileLock::Unlock() {
    if (fd_ < 0) {
        MV_LOGE("un init");
        return false;
    }
    if (FlockNoIntr(fd_, LOCK_UN) != 0) {
        int error = errno;
        char text[128];
        MV_LOGE("err:%d[%s]flock LOCK_UN", error, ErrorText(error, text, sizeof(text)));
        return false;
    }
    locked_ = false;
    return true;
}

int LockDescriptor(int fd, int operation) {
    // Gives callers outside this class the same EINTR-retrying flock on a descriptor they own.
    return FlockNoIntr(fd, operation);
}

}  // namespace torvin
