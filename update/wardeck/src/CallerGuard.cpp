/*
 * Checks and carries out the few actions wardeck takes on behalf of a local caller. It limits
 * which signals may be sent and to which processes, scans /proc for a uid's suite programs, and
 * switches the process to the caller's groups, gid and uid. For an export, CheckExportPath runs
 * first under the daemon's own identity. WriteNewFile runs after BecomeCaller, so the file is
 * created with the caller's rights. Failures are logged through MV_LOGE_BOUNDED keyed by the
 * caller's uid.
 */
#include "CallerGuard.h"

#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>

#include "Torvin/AtomicFile.h"
#include "Torvin/BoundedLog.h"
#include "Torvin/LogFile.h"
#include "Torvin/Number.h"
#include "Torvin/Paths.h"
#include "Torvin/ProcessSignal.h"

namespace wardeck {

namespace {

bool HasControlCharacter(const std::string& text) {
    for (unsigned char c : text) {
        // The byte is read as unsigned char, so bytes at or above 0x80, such as UTF-8 pieces,
        // pass; only C0 controls and DEL are refused.
        if (c < 0x20 || c == 0x7f) {
            return true;
        }
    }
    return false;
}

}  // namespace

// Only the listed signals are allowed; every other number, 0 included, is refused.
bool SignalAllowed(int signal) {
    switch (signal) {
        case SIGHUP:
        case SIGINT:
        case SIGQUIT:
        case SIGKILL:
        case SIGUSR1:
        case SIGUSR2:
        case SIGTERM:
        case SIGCONT:
            return true;
        default:
            return false;
    }
}

int SignalOwnProcess(pid_t pid, int signal, uid_t uid, const std::string& name) {
    if (!SignalAllowed(signal)) {
        MV_LOGE_BOUNDED(uid, "refuse signal %d to pid %d of uid %u: not an allowed signal", signal,
                        pid, uid);
        return -1;
    }
    std::string why;
    // The ownership and program check and the sending itself are done by SignalSuiteProgramOf,
    // which fills why with the reason when it refuses.
    if (!torvin::SignalSuiteProgramOf(pid, uid, name, signal, &why)) {
        MV_LOGE_BOUNDED(uid, "refuse signal %d to pid %d for uid %u: %s", signal, pid, uid,
                        why.c_str());
        return -1;
    }
    return 0;
}

std::vector<pid_t> FindOwnPrograms(uid_t uid, const std::string& name) {
    std::vector<pid_t> found;
    DIR* proc = opendir("/proc");
    if (proc == nullptr) {
        MV_LOGE("open /proc failed: %d, %s", errno, strerror(errno));
        return found;
    }
    while (struct dirent* entry = readdir(proc)) {
        long long pid = 0;
        // The first-character test cheaply skips ".", "..", "self" and any name with a leading
        // zero. The 1..INT_MAX range keeps the cast to pid_t lossless.
        if (entry->d_name[0] < '1' || entry->d_name[0] > '9' ||
            !torvin::ParseWholeDecimal(entry->d_name, 1, INT_MAX, pid)) {
            continue;
        }
        if (torvin::IsSuiteProgramOf(static_cast<pid_t>(pid), uid, name)) {
            found.push_back(static_cast<pid_t>(pid));
        }
    }
    closedir(proc);
    return found;
}

bool BecomeCaller(uid_t uid, gid_t gid) {
    // Without root nothing is changed, and the call succeeds only when the caller is the uid we
    // already run as.
    if (geteuid() != 0) {
        if (uid != geteuid()) {
            MV_LOGE_BOUNDED(uid, "cannot act as uid %u without root", uid);
            return false;
        }
        return true;
    }
    struct passwd entry;
    struct passwd* found = nullptr;
    char buffer[4096];
    int groups = -1;
    // If the user has no passwd entry, or the lookup fails, the supplementary groups become just
    // gid, and HOME, USER and LOGNAME are left as they were.
    if (getpwuid_r(uid, &entry, buffer, sizeof(buffer), &found) == 0 && found != nullptr) {
        groups = initgroups(found->pw_name, gid);
        setenv("HOME", found->pw_dir, 1);
        setenv("USER", found->pw_name, 1);
        setenv("LOGNAME", found->pw_name, 1);
    } else {
        groups = setgroups(1, &gid);
    }
    // Groups and gid must be set while still root, because after setuid to another user they can
    // no longer be changed. Short-circuiting keeps errno from the first call that failed.
    if (groups != 0 || setgid(gid) != 0 || setuid(uid) != 0) {
        MV_LOGE_BOUNDED(uid, "become uid %u gid %u failed: %d, %s", uid, gid, errno,
                        strerror(errno));
        return false;
    }
    // If a non-root uid could still setuid(0), root was not fully given up, so that success counts
    // as failure.
    if (getuid() != uid || geteuid() != uid || getegid() != gid || (uid != 0 && setuid(0) == 0)) {
        MV_LOGE_BOUNDED(uid, "uid %u gid %u not taken", uid, gid);
        return false;
    }
    return true;
}

bool CheckExportPath(const std::string& path, uid_t uid, std::string& folder, std::string& name) {
    if (path.empty() || path[0] != '/' || path.size() >= PATH_MAX || HasControlCharacter(path)) {
        MV_LOGE_BOUNDED(uid, "export path refused: not an absolute path");
        return false;
    }
    // The trailing slash lets trailing pieces match too. For example, "/home/u/.." becomes
    // "/home/u/../", "/a/." becomes "/a/./", and "/a/" becomes "/a//", and all three are refused.
    std::string padded = path + "/";
    if (padded.find("/../") != std::string::npos || padded.find("/./") != std::string::npos ||
        padded.find("//") != std::string::npos) {
        MV_LOGE_BOUNDED(uid, "export path refused: [%s] has empty, \".\" or \"..\" pieces",
                        path.c_str());
        return false;
    }
    size_t slash = path.rfind('/');
    // For example, "/x.log" gives folder "/" and name "x.log", while "/home/u/x.log" gives
    // "/home/u" and "x.log".
    folder = slash == 0 ? "/" : path.substr(0, slash);
    name = path.substr(slash + 1);
    if (name.empty()) {
        MV_LOGE_BOUNDED(uid, "export path refused: [%s] names no file", path.c_str());
        return false;
    }
    int fd = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        MV_LOGE_BOUNDED(uid, "export folder [%s] refused: %d, %s", folder.c_str(), errno,
                        strerror(errno));
        return false;
    }
    struct stat st;
    // fstat on the opened descriptor checks the very folder that was opened, not whatever the path
    // names later.
    bool owned = fstat(fd, &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == uid;
    close(fd);
    if (!owned) {
        MV_LOGE_BOUNDED(uid, "export folder [%s] refused: not a folder of uid %u", folder.c_str(),
                        uid);
        return false;
    }
    return true;
}

// Run as the caller: what it logs is bounded by its own uid.
bool WriteNewFile(const std::string& folder, const std::string& name, const std::string& data) {
    int dir = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (dir < 0) {
        MV_LOGE_BOUNDED(getuid(), "open folder [%s] failed: %d, %s", folder.c_str(), errno,
                        strerror(errno));
        return false;
    }
    // O_EXCL with O_CREAT fails when name already exists in any form, a link included. The 0600
    // mode is still reduced by the umask.
    int fd = openat(dir, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    // errno is saved first because close(dir) may overwrite it.
    int error = errno;
    close(dir);
    if (fd < 0) {
        MV_LOGE_BOUNDED(getuid(), "create [%s/%s] failed: %d, %s", folder.c_str(), name.c_str(),
                        error, strerror(error));
        return false;
    }
    bool written = torvin::WriteAll(fd, data.data(), data.size()) && fsync(fd) == 0;
    close(fd);
    if (!written) {
        MV_LOGE_BOUNDED(getuid(), "write [%s/%s] failed", folder.c_str(), name.c_str());
    }
    return written;
}

}  // namespace wardeck
