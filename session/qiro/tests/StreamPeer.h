// The stream server's stand-in, tests/peers/qiro_stream_peer.py, run by a test.
#pragma once

#include <unistd.h>

#include <string>
#include <vector>

#include "EventFile.h"
#include "TestSupport.h"

namespace qirotest {

constexpr int kPeerWaitMs = 60000;

// The stream server's stand-in on its own loopback address, port 8888.
class StreamPeer {
public:
    // extra: further options of the peer (its VDC proxy, for one).
    StreamPeer(const testsupport::TempRoot& root, const std::string& address,
               const std::string& script, const std::vector<std::string>& extra = {})
        : root_(root) {
        // Files of their own per address: a test may run several peers.
        const std::string scriptPath = root.WriteFile("/" + address + ".json", script);
        record_ = root.path() + "/" + address + ".record";
        const std::string ready = root.path() + "/" + address + ".ready";
        std::vector<std::string> command = {
            "/usr/bin/python3", QIRO_STREAM_PEER, "stream", "--address", address, "--script",
            scriptPath,         "--record",       record_,  "--ready",   ready};
        command.insert(command.end(), extra.begin(), extra.end());
        started_ =
            child_.Start(command) &&
            testsupport::WaitUntil([&] { return access(ready.c_str(), F_OK) == 0; }, kPeerWaitMs);
    }
    bool started() const { return started_; }
    // Lets a script step that waits for `name` go on.
    void Signal(const std::string& name) const { root_.WriteFile("/" + name, "go\n"); }
    std::string SignalPath(const std::string& name) const { return root_.path() + "/" + name; }
    std::vector<std::string> Record() const {
        return testsupport::EventFile(record_).RecordLines();
    }

private:
    const testsupport::TempRoot& root_;
    testsupport::ChildProcess child_;
    std::string record_;
    bool started_ = false;
};

}  // namespace qirotest
