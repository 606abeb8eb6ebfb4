#include "Torvin/LogStart.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "Torvin/OwnFolder.h"
#include "Torvin/Paths.h"

namespace torvin {

namespace {

ECLogHandler& StartLogAt(const std::string& path, int level, LogSinkSetter handTo,
                         const std::function<void()>& opened) {
    static ECLogHandler handler;
    handler.ECLogInit(path.c_str());
    if (opened) {
        opened();
    }
    handler.setLogLevel(level);
    if (handTo != nullptr) {
        handTo(LogV);
    }
    return handler;
}

}  // namespace

ECLogHandler& StartLog(const char* fileName, int level, LogSinkSetter handTo,
                       const std::function<void()>& opened) {
    return StartLogAt(paths::UserLog(fileName), level, handTo, opened);
}

ECLogHandler& StartDaemonLog(const char* fileName, int level, LogSinkSetter handTo) {
    return StartLogAt(paths::RootLogDir() + "/" + fileName, level, handTo, nullptr);
}

void StartLogThrough(ECLogCallback record, int level, LogSinkSetter handTo) {
    ECGlobalSetLogCallback(record, level);
    if (handTo != nullptr) {
        handTo(LogV);
    }
}

namespace {

// A folder every user's programs log into: sticky, so that nobody can remove
// or replace another user's log or folder there.
void MakeSharedFolder(const std::string& dir) {
    if (mkdir(dir.c_str(), 01777) == 0) {
        chmod(dir.c_str(), 01777);
    }
}

// Log lines name users and carry masked prefixes of secrets: they go only
// into a file of our own that only its owner reads.
int KeepOwnLog(int fd) {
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

}  // namespace

int OpenLogFile(const std::string& path) {
    const size_t slash = path.rfind('/');
    const std::string dir = slash == std::string::npos ? std::string() : path.substr(0, slash);
    const bool userFolder = dir == paths::UserLogDir(geteuid());
    if (userFolder || dir == paths::RootLogDir()) {
        // A user's own folder inside the shared one, or root's daemons' beside
        // it: made by its user alone, and written only once its descriptor
        // shows it is the user's.
        if (userFolder) {
            MakeSharedFolder(paths::LogDir());
        }
        std::string why;
        int folder = OpenOwnFolder(dir, &why);
        if (folder < 0) {
            fprintf(stderr, "log folder refused: %s\n", why.c_str());
            errno = EPERM;
            return -1;
        }
        int fd = OpenOwnFileIn(folder, path.substr(slash + 1), O_RDWR | O_APPEND, &why);
        const int error = errno;
        close(folder);
        if (fd < 0) {
            errno = error;
            return -1;
        }
        return KeepOwnLog(fd);
    }
    if (!dir.empty()) {
        MakeSharedFolder(dir);
    }
    // Never waiting on a pipe someone put in the file's place.
    int fd =
        open(path.c_str(), O_RDWR | O_CREAT | O_APPEND | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600);
    if (fd < 0) {
        return -1;
    }
    fd = KeepOwnLog(fd);
    if (fd >= 0) {
        fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    }
    return fd;
}

std::string PrepareLogFile(const std::string& fileName) {
    const std::string path = paths::UserLog(fileName);
    const int fd = OpenLogFile(path);
    if (fd < 0) {
        return std::string();
    }
    close(fd);
    return path;
}

}  // namespace torvin
