#include "Torvin/FileLock.h"

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <unistd.h>

#include "Torvin/LogFile.h"

namespace {

// Attempts when waiting, and the pause after each failed attempt.
constexpr int kWaitAttempts = 10;
constexpr useconds_t kRetryPauseUs = 100000;

// strerror_r comes in a GNU form (returns the text) and an XSI form (fills the buffer).
[[maybe_unused]] const char* ErrorText(char* result, const char*) {
    return result;
}
[[maybe_unused]] const char* ErrorText(int, const char* buffer) {
    return buffer;
}

}  // namespace

FileLock::FileLock(const std::string& path, bool wait) : path_(path) {
    locked_ = Lock(wait);
}

FileLock::~FileLock() {
    Unlock();
}

bool FileLock::Lock(bool wait) {
    // A second Lock keeps the descriptor already open rather than leaking it.
    if (fd_ < 0) {
        fd_ = open(path_.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0700);
    }
    if (fd_ < 0) {
        int error = errno;
        char buffer[128] = {0};
        MV_LOGD("[FileLock] open file failed,%s,%s", path_.c_str(),
                ErrorText(strerror_r(error, buffer, sizeof(buffer)), buffer));
        return false;
    }
    int attempts = wait ? kWaitAttempts : 1;
    for (int i = 0; i < attempts; ++i) {
        struct flock lock = {};
        lock.l_type = F_WRLCK;
        lock.l_whence = SEEK_SET;
        lock.l_start = 0;
        lock.l_len = 0;
        if (fcntl(fd_, F_SETLK, &lock) == 0) {
            locked_ = true;
            return true;
        }
        usleep(kRetryPauseUs);
    }
    locked_ = false;
    return false;
}

void FileLock::Unlock() {
    if (fd_ >= 0) {
        if (locked_) {
            struct flock lock = {};
            lock.l_type = F_UNLCK;
            lock.l_whence = SEEK_SET;
            lock.l_start = 0;
            lock.l_len = 0;
            fcntl(fd_, F_SETLK, &lock);
        }
        close(fd_);
        fd_ = -1;
    }
    locked_ = false;
}
