#include "Torvin/ProcessSignal.h"

#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <sstream>

#include "Torvin/FileRead.h"
#include "Torvin/LogFile.h"
#include "Torvin/Paths.h"

namespace torvin {
namespace {

constexpr size_t kMaxProcText = 64 * 1024;

std::string ProcPath(pid_t pid, const char* leaf) {
    return "/proc/" + std::to_string(pid) + "/" + leaf;
}

bool ReadProcText(pid_t pid, const char* leaf, std::string& text) {
    FileReadOptions options;
    options.truncate = true;
    return ReadFileBounded(ProcPath(pid, leaf), kMaxProcText, text, options) == FileReadResult::kOk;
}

// Opens the pidfd a signal is to go through. -1 (errno set) when the process
// is gone; -2 when the system has no pidfds and kill() has to do.
int OpenTarget(pid_t pid) {
    int pidfd = OpenPidFd(pid);
    if (pidfd >= 0) {
        return pidfd;
    }
    return errno == ENOSYS ? -2 : -1;
}

bool Send(pid_t pid, int pidfd, int signal) {
    int ret = pidfd >= 0 ? SendSignalThroughPidFd(pidfd, signal) : kill(pid, signal);
    int error = errno;
    if (pidfd >= 0) {
        close(pidfd);
    }
    errno = error;
    return ret == 0;
}

void Refuse(int pidfd, int error) {
    if (pidfd >= 0) {
        close(pidfd);
    }
    errno = error;
}

}  // namespace

// The real and effective uid from /proc/PID/status.
bool ReadProcessUids(pid_t pid, uid_t& real, uid_t& effective) {
    std::string status;
    if (!ReadProcText(pid, "status", status)) {
        return false;
    }
    std::istringstream in(status);
    std::string line;
    while (std::getline(in, line)) {
        if (line.compare(0, 4, "Uid:") != 0) {
            continue;
        }
        std::istringstream fields(line.substr(4));
        unsigned long r = 0, e = 0;
        if (!(fields >> r >> e)) {
            return false;
        }
        real = static_cast<uid_t>(r);
        effective = static_cast<uid_t>(e);
        return true;
    }
    return false;
}

// The program a process runs; a binary replaced since it started (an
// update) still counts as the one it was.
bool ReadProcessExe(pid_t pid, std::string& exe) {
    char buffer[PATH_MAX];
    ssize_t length = readlink(ProcPath(pid, "exe").c_str(), buffer, sizeof(buffer) - 1);
    if (length <= 0) {
        return false;
    }
    exe.assign(buffer, static_cast<size_t>(length));
    static const std::string kDeleted = " (deleted)";
    if (exe.size() > kDeleted.size() &&
        exe.compare(exe.size() - kDeleted.size(), kDeleted.size(), kDeleted) == 0) {
        exe.erase(exe.size() - kDeleted.size());
    }
    return true;
}

int OpenPidFd(pid_t pid) {
    if (pid <= 0) {
        errno = EINVAL;
        return -1;
    }
#ifdef SYS_pidfd_open
    return static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
#else
    errno = ENOSYS;
    return -1;
#endif
}

int SendSignalThroughPidFd(int pidfd, int signal) {
#ifdef SYS_pidfd_send_signal
    return static_cast<int>(syscall(SYS_pidfd_send_signal, pidfd, signal, nullptr, 0));
#else
    (void)pidfd;
    (void)signal;
    errno = ENOSYS;
    return -1;
#endif
}

bool IsSignallablePid(pid_t pid) {
    return pid > 1;
}

namespace {

// The first step of every send: a single process (never 0, 1 or a group),
// and the pidfd the signal will go through. -1 (errno set) when the pid is
// refused or the process is gone; -2 when kill() has to do.
int OpenSignalTarget(pid_t pid, const char* whose) {
    if (!IsSignallablePid(pid)) {
        MV_LOGE("refused to signal %s %d: not a single process", whose, static_cast<int>(pid));
        errno = EINVAL;
        return -1;
    }
    return OpenTarget(pid);
}

}  // namespace

bool ReadProcessParent(pid_t pid, pid_t& parent, bool* ended) {
    if (pid <= 0) {
        return false;
    }
    std::string line;
    if (!ReadProcText(pid, "stat", line)) {
        return false;
    }
    // The name between the first "(" and the last ")" may hold anything.
    size_t close = line.rfind(')');
    if (close == std::string::npos) {
        return false;
    }
    std::istringstream rest(line.substr(close + 1));
    char state = 0;
    long value = 0;
    if (!(rest >> state >> value) || value < 0 || value > INT_MAX) {
        return false;
    }
    parent = static_cast<pid_t>(value);
    if (ended != nullptr) {
        *ended = state == 'Z' || state == 'X';
    }
    return true;
}

namespace {

// Whether pid is one process that runs as uid, really and effectively, and
// whose program can be read into exe; reason says why not.
bool ReadProgramOf(pid_t pid, uid_t uid, std::string& exe, std::string& reason) {
    uid_t real = 0, effective = 0;
    if (!IsSignallablePid(pid)) {
        reason = "not a single process";
    } else if (!ReadProcessUids(pid, real, effective)) {
        reason = "no such process";
    } else if (real != uid || effective != uid) {
        reason = "belongs to uid " + std::to_string(real) + "/" + std::to_string(effective) +
                 ", not to uid " + std::to_string(uid);
    } else if (!ReadProcessExe(pid, exe)) {
        reason = std::string("its program cannot be read: ") + strerror(errno);
    }
    return reason.empty();
}

}  // namespace

bool IsOwnProgram(pid_t pid, const std::string& program, std::string* why) {
    std::string reason;
    std::string exe;
    if (ReadProgramOf(pid, geteuid(), exe, reason) &&
        (program.empty() || exe.substr(exe.find_last_of('/') + 1) != program)) {
        reason = "runs " + exe + ", not " + program;
    }
    if (why != nullptr) {
        *why = reason;
    }
    return reason.empty();
}

bool SignalChild(pid_t pid, int signal) {
    // Opened first: whatever the check below sees, the signal goes to the
    // process the pidfd names, and a child that ended meanwhile just misses it.
    int pidfd = OpenSignalTarget(pid, "pid");
    if (pidfd == -1) {
        return false;
    }
    pid_t parent = 0;
    if (!ReadProcessParent(pid, parent)) {
        Refuse(pidfd, ESRCH);
        return false;
    }
    if (parent != getpid()) {
        MV_LOGE("refused to signal pid %d: not our child", static_cast<int>(pid));
        Refuse(pidfd, ECHILD);
        return false;
    }
    return Send(pid, pidfd, signal);
}

bool SignalDescendant(pid_t pid, int signal) {
    int pidfd = OpenSignalTarget(pid, "pid");
    if (pidfd == -1) {
        return false;
    }
    constexpr int kMaxDepth = 64;
    const pid_t self = getpid();
    pid_t current = pid;
    for (int depth = 0; depth < kMaxDepth; ++depth) {
        pid_t parent = 0;
        if (!ReadProcessParent(current, parent)) {
            Refuse(pidfd, ESRCH);
            return false;
        }
        if (parent == self) {
            return Send(pid, pidfd, signal);
        }
        if (!IsSignallablePid(parent)) {
            break;
        }
        current = parent;
    }
    MV_LOGE("refused to signal pid %d: not started by us", static_cast<int>(pid));
    Refuse(pidfd, ECHILD);
    return false;
}

bool SignalOwnProgram(pid_t pid, const std::string& program, int signal) {
    int pidfd = OpenSignalTarget(pid, "pid");
    if (pidfd == -1) {
        MV_LOGE("process %d does not exist", static_cast<int>(pid));
        return false;
    }
    std::string why;
    if (!IsOwnProgram(pid, program, &why)) {
        MV_LOGE("refused to signal process %d: %s", static_cast<int>(pid), why.c_str());
        Refuse(pidfd, EPERM);
        return false;
    }
    return Send(pid, pidfd, signal);
}

bool IsSuiteProgramOf(pid_t pid, uid_t uid, const std::string& name, std::string* why) {
    std::string reason;
    std::string exe;
    if (ReadProgramOf(pid, uid, exe, reason)) {
        bool suite = false;
        for (const std::string& folder : {paths::BinDir() + "/", paths::LibexecDir() + "/"}) {
            suite = suite || (name.empty() ? exe.compare(0, folder.size(), folder) == 0 &&
                                                 exe.find('/', folder.size()) == std::string::npos
                                           : exe == folder + name);
        }
        if (!suite) {
            reason = "not a program of the suite: " + exe;
        }
    }
    if (why != nullptr) {
        *why = reason;
    }
    return reason.empty();
}

bool SignalSuiteProgramOf(pid_t pid, uid_t uid, const std::string& name, int signal,
                          std::string* why) {
    // A caller that takes the reason logs it: the refusal is one line.
    if (why != nullptr && !IsSignallablePid(pid)) {
        *why = "not a single process";
        errno = EINVAL;
        return false;
    }
    // Opened before the check: the process checked is the process signalled,
    // even when the pid passes to another one in between.
    int pidfd = OpenSignalTarget(pid, "pid");
    if (pidfd == -1) {
        const int error = errno;
        if (why != nullptr) {
            *why = error == EINVAL ? "not a single process" : "no such process";
        }
        errno = error;
        return false;
    }
    std::string reason;
    if (!IsSuiteProgramOf(pid, uid, name, &reason)) {
        if (why != nullptr) {
            *why = reason;
        }
        Refuse(pidfd, EPERM);
        return false;
    }
    if (!Send(pid, pidfd, signal)) {
        const int error = errno;
        if (why != nullptr) {
            *why = strerror(error);
        }
        errno = error;
        return false;
    }
    return true;
}

bool SignalParent(pid_t expected, int signal) {
    int pidfd = OpenSignalTarget(expected, "parent");
    if (pidfd == -1) {
        return false;
    }
    // Checked after the pidfd was opened: while we are still its child, the
    // pid cannot have passed to another process.
    if (getppid() != expected) {
        MV_LOGE("refused to signal %d: no longer our parent", static_cast<int>(expected));
        Refuse(pidfd, ESRCH);
        return false;
    }
    uid_t real = 0, effective = 0;
    if (!ReadProcessUids(expected, real, effective) || real != geteuid() ||
        effective != geteuid()) {
        MV_LOGE("refused to signal parent %d: not of our uid", static_cast<int>(expected));
        Refuse(pidfd, EPERM);
        return false;
    }
    return Send(expected, pidfd, signal);
}

bool ProcessIsAlive(pid_t pid) {
    return IsSignallablePid(pid) && kill(pid, 0) == 0;
}

bool SignalOwnProcess(int signal) {
    return kill(getpid(), signal) == 0;
}

}  // namespace torvin
