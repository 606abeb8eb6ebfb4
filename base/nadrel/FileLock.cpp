#include "nadrel/FileLock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "Torvin/LogFile.h"

namespace nadrel {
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
    return rc;
}

}  // namespace

FileLock::FileLock() = default;

FileLock::~FileLock() {
    if (fd_ >= 0) {
        close(fd_);
        fd_ = -1;
    }
}

bool FileLock::init(const char* path) {
    if (path == nullptr) {
        MV_LOGE("path is null");
        return false;
    }
    if (fd_ >= 0) {
        // A second init replaces the file; never leak the first descriptor.
        close(fd_);
        fd_ = -1;
    }
    // Lock files live in a shared folder that several users' programs open.
    int fd = open(path, O_RDONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0666);
    if (fd < 0) {
        int error = errno;
        char text[128];
        MV_LOGE("err:%d[%s]open %s", error, ErrorText(error, text, sizeof(text)), path);
        return false;
    }
    fd_ = fd;
    return true;
}

bool FileLock::initOwnedBy(const char* path, uid_t owner) {
    if (path == nullptr) {
        MV_LOGE("path is null");
        errno = EINVAL;
        return false;
    }
    if (fd_ >= 0) {
        close(fd_);
        fd_ = -1;
    }
    int fd = open(path, O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) {
        return false;
    }
    // The owner is read from the open file, so it cannot change under the check.
    struct stat st;
    if (fstat(fd, &st) != 0) {
        int error = errno;
        close(fd);
        errno = error;
        return false;
    }
    if (!S_ISREG(st.st_mode) || st.st_uid != owner) {
        close(fd);
        errno = EPERM;
        return false;
    }
    fd_ = fd;
    return true;
}

bool FileLock::deinit() {
    if (fd_ < 0) {
        MV_LOGE("un init");
        return false;
    }
    close(fd_);
    fd_ = -1;
    return true;
}

bool FileLock::lock() {
    if (fd_ < 0) {
        MV_LOGE("un init");
        return false;
    }
    if (FlockNoIntr(fd_, LOCK_EX) != 0) {
        int error = errno;
        char text[128];
        MV_LOGE("err:%d[%s]flock LOCK_EX", error, ErrorText(error, text, sizeof(text)));
        return false;
    }
    return true;
}

bool FileLock::lock(int operation, int timeout) {
    if (fd_ < 0) {
        MV_LOGE("un init");
        return false;
    }
    int retryCount = std::max(timeout, 1);
    while (retryCount > 0) {
        --retryCount;
        if (FlockNoIntr(fd_, operation) == 0) {
            return true;
        }
        // Only a lock held elsewhere (with LOCK_NB) is worth another try.
        if (errno != EAGAIN || retryCount == 0) {
            break;
        }
        sleep(1);
    }
    MV_LOGE("flock failed, operation:%d, timeout:%d, retry_count:%d", operation, timeout,
            retryCount);
    return false;
}

bool FileLock::unlock() {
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
    return true;
}

}  // namespace nadrel
