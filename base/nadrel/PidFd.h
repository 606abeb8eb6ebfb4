// Process file descriptors: a signal sent through one reaches the process it
// was opened for, never another that took its pid since.
#pragma once

#include <sys/types.h>

namespace nadrel {

// A pidfd for the process; -1 with errno ENOSYS when the system has none,
// ESRCH when the process is gone.
int OpenPidFd(pid_t pid);
// Sends the signal to the pidfd's process; 0, or -1 with errno.
int SendSignalThroughPidFd(int pidfd, int signal);

}  // namespace nadrel
