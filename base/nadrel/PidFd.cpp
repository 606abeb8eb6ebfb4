/*
 * Thin forwarding of the nadrel pidfd calls to the Torvin process-signal functions, unchanged.
 */
#include "nadrel/PidFd.h"

#include "Torvin/ProcessSignal.h"

namespace nadrel {

int OpenPidFd(pid_t pid) {
    return torvin::OpenPidFd(pid);
}

int SendSignalThroughPidFd(int pidfd, int signal) {
    return torvin::SendSignalThroughPidFd(pidfd, signal);
}

}  // namespace nadrel
