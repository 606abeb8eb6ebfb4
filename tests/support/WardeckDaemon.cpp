#include "WardeckDaemon.h"
#include "Torvin/ProcessSignal.h"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

namespace testsupport {

WardeckDaemon::WardeckDaemon(const TempRoot& root, const std::string& interfaces)
    : root_(root.path()) {
    root.MakeDir("/var/log/morvane/hastor");
    if (!process_.Start({WARDECK_BINARY},
                        {{"MORVANE_ROOT", root_}, {"MORVANE_WARDECK_INTERFACES", interfaces}})) {
        return;
    }
    // The socket file appears only once it listens; one of another user's
    // that stood there before is no sign of it.
    ok_ = WaitUntil(
        [&] {
            struct stat st;
            return lstat(SocketPath().c_str(), &st) == 0 && S_ISSOCK(st.st_mode) &&
                   st.st_uid == geteuid();
        },
        30000);
}

std::string WardeckDaemon::SocketPath() const {
    return root_ + "/run/morvane/hastor/wardeck.sock";
}

std::string WardeckDaemon::Log() const {
    return ReadFile(root_ + "/var/log/morvane/root/wardeck.log");
}

int WardeckDaemon::Stop() {
    if (process_.pid() <= 0) {
        return -1;
    }
    torvin::SignalChild(process_.pid(), SIGTERM);
    return process_.WaitExit(20000);
}

}  // namespace testsupport
