// The real supervisor wardeck for a test: started unprivileged (or as the
// test's user) under the test's private root, with the network interfaces it
// reports given by the test instead of the machine's.
#pragma once

#include <sys/types.h>

#include <string>

#include "TestSupport.h"

namespace testsupport {

class WardeckDaemon {
public:
    // What wardeck reports unless a test names other interfaces.
    static constexpr const char* kInterfaces = "eth0=52:54:00:12:34:56/127.0.0.1";

    // Starts wardeck under root (which must be the process's MORVANE_ROOT) and
    // waits until wardeck.sock listens; "name=mac/ipv4" items, ";" between.
    explicit WardeckDaemon(const TempRoot& root, const std::string& interfaces = kInterfaces);
    bool ok() const { return ok_; }
    pid_t pid() const { return process_.pid(); }
    std::string SocketPath() const;
    // wardeck's log file.
    std::string Log() const;
    // SIGTERM; the exit status, -1 when it did not end in time.
    int Stop();

private:
    std::string root_;
    bool ok_ = false;
    ChildProcess process_;
};

}  // namespace testsupport
