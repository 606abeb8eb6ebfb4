// Starts the ostrel test peer (tests/peers/ostrel_peer.py) on a test root's
// ostrel.sock for the life of the object.
#pragma once

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "TestSupport.h"
#include "Torvin/CommandRunner.h"
#include "Torvin/ProcessSignal.h"

class OstrelPeer {
public:
    // options are the peer's command-line options; they come after session data
    // the handlers accept, so a test may override any of it (the last value counts).
    OstrelPeer(const testsupport::TempRoot& root, const std::vector<std::string>& options = {},
               const std::string& script = "")
        : record_(root.path() + "/ostrel-peer.jsonl") {
        std::string runDir = root.MakeDir("/run/morvane/hastor");
        chmod(runDir.c_str(), 01777);
        sock_ = runDir + "/ostrel.sock";
        unlink(record_.c_str());
        std::vector<std::string> argv = {"python3",
                                         std::string(MORVANE_PEERS_DIR) + "/ostrel_peer.py",
                                         sock_,
                                         "--record",
                                         record_,
                                         "--sn",
                                         "SN-1",
                                         "--mac",
                                         "00:11:22:33:44:55",
                                         "--rc-list",
                                         "<Resource/>",
                                         "--conf-xml",
                                         "<Conf/>"};
        if (!script.empty()) {
            argv.push_back("--script");
            argv.push_back(root.WriteFile("/ostrel-peer-script.json", script));
        }
        argv.insert(argv.end(), options.begin(), options.end());
        // Ends with the test, also a killed one; a peer that does not end on
        // SIGTERM is killed rather than waited for without end.
        ready_ = process_.Start(argv) &&
                 testsupport::WaitUntil([&] { return access(sock_.c_str(), F_OK) == 0; }, 30000);
    }

    ~OstrelPeer() {
        if (process_.pid() > 0) {
            process_.Kill();
            unlink(sock_.c_str());
        }
    }

    bool ready() const { return ready_; }
    const std::string& record() const { return record_; }

private:
    std::string sock_;
    std::string record_;
    testsupport::ChildProcess process_;
    bool ready_ = false;
};
