// Signals that reach only the process they are meant for.
//
// A pid alone proves nothing: it may have been reaped and taken by another
// process, read from a file someone else wrote, or be 0 or -1 after a failed
// fork or parse, which kill() would turn into a whole process group or every
// process the caller may signal. Every signal of the suite therefore goes
// through one of these, which refuse pid 0, 1 and every negative value, and
// send through a pidfd where the system has them, so that the process checked
// is the process signalled.
#pragma once

#include <sys/types.h>

#include <string>

namespace torvin {

// A pidfd for the process; -1 with errno ENOSYS when the system has none,
// ESRCH when the process is gone.
int OpenPidFd(pid_t pid);
// Sends the signal to the pidfd's process; 0, or -1 with errno.
int SendSignalThroughPidFd(int pidfd, int signal);

// Whether pid names a single process that may be signalled at all: above 1.
bool IsSignallablePid(pid_t pid);

// The parent of pid as /proc tells it, and whether it has ended (a zombie);
// false when there is no such process.
bool ReadProcessParent(pid_t pid, pid_t& parent, bool* ended = nullptr);
// The real and effective uid of a process, from /proc/PID/status.
bool ReadProcessUids(pid_t pid, uid_t& real, uid_t& effective);
// The program a process runs; a binary replaced since it started (an update)
// still counts as the one it was.
bool ReadProcessExe(pid_t pid, std::string& exe);

// Whether pid runs under our own real and effective uid the program named
// program (the last part of its executable's path). why, when given, says
// what failed.
bool IsOwnProgram(pid_t pid, const std::string& program, std::string* why = nullptr);

// Sends signal to pid only while it is a child of this process (running, or
// ended and not yet reaped, so that its pid cannot have been taken). False
// with errno EINVAL (pid 1 or less), ESRCH (no such process) or ECHILD (not
// our child) otherwise; nothing is sent then.
bool SignalChild(pid_t pid, int signal);

// Sends signal to pid only while it descends from this process: our child,
// or a child of one of them (at most 64 generations down). False with errno
// EINVAL, ESRCH or ECHILD otherwise.
bool SignalDescendant(pid_t pid, int signal);

// Sends signal to pid only when it is our own program of that name and user
// (IsOwnProgram). False with errno EINVAL, ESRCH or EPERM otherwise.
bool SignalOwnProgram(pid_t pid, const std::string& program, int signal);

// Whether pid runs, under uid as its real and effective uid, a program of the
// suite: an executable in the installed program folder or in the libexec
// folder (which only the suite's own programs start), or with a name, the
// program of that name in one of them. why, when given, says what failed.
bool IsSuiteProgramOf(pid_t pid, uid_t uid, const std::string& name, std::string* why = nullptr);

// Sends signal to pid only when it is a program of the suite of uid
// (IsSuiteProgramOf, name "" for any of them), for a root service that acts
// for one user on that user's own programs. False with errno EINVAL, ESRCH or
// EPERM otherwise, and why (when given) says what failed.
bool SignalSuiteProgramOf(pid_t pid, uid_t uid, const std::string& name, int signal,
                          std::string* why = nullptr);

// Sends signal to our parent only while it still is the process expected
// (the parent recorded at start) and runs under our own uid: once it has
// ended we belong to another process, which is never signalled.
bool SignalParent(pid_t expected, int signal);

// Whether pid names a live process that we may signal: the question signal 0
// asks, which sends nothing. False for pid 1 or less and for a process that
// is gone; the answer proves nothing for a later signal, which still goes
// through one of the senders above.
bool ProcessIsAlive(pid_t pid);

// Sends signal to this process as a whole rather than to the calling thread:
// whichever thread does not block it takes it (in a program with a
// SignalWatcher, the watcher's thread). False with errno when it failed.
bool SignalOwnProcess(int signal);

// The end of this process as a signal's default action ends it, once a
// handler has done its part, is torvin::EndBySignal (Torvin/SignalWatcher.h).

}  // namespace torvin
