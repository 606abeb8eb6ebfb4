#include "Torvin/LogStart.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "Torvin/Paths.h"

namespace torvin {

ECLogHandler& StartLog(const char* fileName, int level, LogSinkSetter handTo,
                       const std::function<void()>& opened) {
    static ECLogHandler handler;
    handler.ECLogInit(paths::Log(fileName).c_str());
    if (opened) {
        opened();
    }
    handler.setLogLevel(level);
    if (handTo != nullptr) {
        handTo(LogV);
    }
    return handler;
}

void StartLogThrough(ECLogCallback record, int level, LogSinkSetter handTo) {
    ECGlobalSetLogCallback(record, level);
    if (handTo != nullptr) {
        handTo(LogV);
    }
}

int OpenLogFile(const std::string& path) {
    const size_t slash = path.rfind('/');
    if (slash != std::string::npos && slash > 0) {
        const std::string dir = path.substr(0, slash);
        // The log folder is shared by the users of the machine: sticky, so that
        // nobody can remove or replace another user's log.
        if (mkdir(dir.c_str(), 01777) == 0) {
            chmod(dir.c_str(), 01777);
        }
    }
    int fd = open(path.c_str(), O_RDWR | O_CREAT | O_APPEND | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
        return -1;
    }
    // Log lines name users and carry masked prefixes of secrets: they go only
    // into a file of our own that only its owner reads.
    struct stat st;
    int error = 0;
    if (fstat(fd, &st) != 0) {
        error = errno;
    } else if (!S_ISREG(st.st_mode) || st.st_uid != geteuid()) {
        error = EPERM;
    } else if ((st.st_mode & 0077) != 0 && fchmod(fd, st.st_mode & 0700) != 0) {
        error = errno;
    }
    if (error != 0) {
        close(fd);
        errno = error;
        return -1;
    }
    return fd;
}

std::string PrepareLogFile(const std::string& fileName) {
    const std::string path = paths::Log(fileName);
    const int fd = OpenLogFile(path);
    if (fd < 0) {
        return std::string();
    }
    close(fd);
    return path;
}

}  // namespace torvin
