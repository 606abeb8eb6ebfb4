#include "Torvin/AtomicFile.h"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "Torvin/LogFile.h"

namespace torvin {
namespace {

// Attempts at finding a free temporary name before giving up.
constexpr int kNameAttempts = 16;
// How much of the target's name the temporary name repeats, so that the
// temporary name stays within NAME_MAX.
constexpr size_t kNameStem = 200;

std::string RandomSuffix() {
    uint8_t bytes[6] = {};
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

bool WriteAll(int fd, const char* data, size_t size) {
    while (size > 0) {
        ssize_t n = write(fd, data, size);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            return false;
        }
        data += n;
        size -= static_cast<size_t>(n);
    }
    return true;
}

}  // namespace

bool WriteFileAtomic(const std::string& path, const void* data, size_t size, mode_t mode) {
    size_t slash = path.rfind('/');
    std::string dir = slash == std::string::npos ? "." : (slash == 0 ? "/" : path.substr(0, slash));
    std::string base = slash == std::string::npos ? path : path.substr(slash + 1);
    if (base.empty() || base == "." || base == "..") {
        MV_LOGE("not a file name: %s", path.c_str());
        return false;
    }

    std::string temp;
    int fd = -1;
    for (int attempt = 0; attempt < kNameAttempts && fd < 0; ++attempt) {
        temp = dir + "/." + base.substr(0, kNameStem) + "." + RandomSuffix() + ".tmp";
        fd = open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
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
    if (close(fd) != 0 && what == nullptr) {
        what = "close";
        savedErrno = errno;
    }
    if (what == nullptr && rename(temp.c_str(), path.c_str()) != 0) {
        what = "rename";
        savedErrno = errno;
    }
    if (what != nullptr) {
        MV_LOGE("%s of %s failed: %s", what, path.c_str(), strerror(savedErrno));
        unlink(temp.c_str());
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

}  // namespace torvin
