// Starts the loopback VDC test server (tests/peers/vdc_peer.py) for one test
// and reads back what it recorded. The peer itself shares no code with the
// suite.
#pragma once

#include <rapidjson/document.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "EventFile.h"
#include "TestSupport.h"
#include "Torvin/CommandRunner.h"
#include "Torvin/ProcessSignal.h"

namespace vdcpeer {

// The portal side of the same listener (vdc_portal.py): real TLS
// connections are handed to it. Empty cert: they are closed.
struct PortalOptions {
    std::string cert;        // PEM certificate, e.g. made with "vdc_portal.py make-cert"
    std::string key;         // its key
    std::string scriptPath;  // the portal's script file (read again per request); may be empty
    std::string logPath;     // where the portal records requests; may be empty
};

class VdcPeer {
public:
    // Writes the script (a JSON object, see vdc_peer.py), starts the peer on
    // a loopback port chosen by the system and waits for it to report the port.
    VdcPeer(const std::string& peersDir, const std::string& scriptJson,
            const std::string& host = "127.0.0.1", const PortalOptions& portal = {})
        : host_(host) {
        const char* tmp = getenv("TMPDIR");
        std::string pattern =
            std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/vdc_peer.XXXXXX";
        std::vector<char> buffer(pattern.begin(), pattern.end());
        buffer.push_back('\0');
        if (mkdtemp(buffer.data()) == nullptr) {
            return;
        }
        dir_ = buffer.data();
        const std::string script = dir_ + "/script.json";
        std::ofstream(script) << scriptJson;
        torvin::SpawnOptions options;
        options.parentDeathSignal = SIGTERM;
        torvin::SystemCommandRunner runner;  // never a test's scripted runner
        std::vector<std::string> argv = {"python3",     peersDir + "/vdc_peer.py",
                                         "--host",      host_,
                                         "--port",      "0",
                                         "--port-file", PortFile(),
                                         "--script",    script,
                                         "--record",    RecordFile()};
        if (!portal.cert.empty()) {
            argv.insert(argv.end(), {"--portal-cert", portal.cert, "--portal-key", portal.key});
            if (!portal.scriptPath.empty()) {
                argv.insert(argv.end(), {"--portal-script", portal.scriptPath});
            }
            if (!portal.logPath.empty()) {
                argv.insert(argv.end(), {"--portal-log", portal.logPath});
            }
        }
        pid_ = runner.Spawn(argv, options);
        if (pid_ <= 0) {
            return;
        }
        testsupport::WaitUntil(
            [this] {
                std::ifstream in(PortFile());
                int port = 0;
                if (in >> port) {
                    port_ = port;
                }
                return port_ > 0 || Exited();
            },
            30000);
    }

    ~VdcPeer() {
        if (pid_ > 0 && !exited_) {
            torvin::SignalChild(pid_, SIGTERM);
            for (int n = 0; n < 200 && !Exited(); ++n) {
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            }
            if (!exited_) {
                torvin::SignalChild(pid_, SIGKILL);
                waitpid(pid_, nullptr, 0);
            }
        }
        if (!dir_.empty()) {
            for (const std::string& file :
                 {PortFile(), PortFile() + ".tmp", dir_ + "/script.json", RecordFile()}) {
                unlink(file.c_str());
            }
            rmdir(dir_.c_str());
        }
    }

    VdcPeer(const VdcPeer&) = delete;
    VdcPeer& operator=(const VdcPeer&) = delete;

    bool Started() const { return port_ > 0; }
    int Port() const { return port_; }
    const std::string& Host() const { return host_; }

    // What the peer recorded, one JSON object a line.
    testsupport::EventFile Record() const { return testsupport::EventFile(RecordFile()); }

    // The recorded events called name, parsed, in the order recorded.
    std::vector<rapidjson::Document> Events(const std::string& name) const {
        return Record().Events(name);
    }

    // The events called name of one connection (numbered from 0 in the order
    // the server accepted them).
    std::vector<rapidjson::Document> EventsOf(const std::string& name, int conn) const {
        std::vector<rapidjson::Document> out;
        for (auto& event : Events(name)) {
            if (event.HasMember("conn") && event["conn"].IsInt() &&
                event["conn"].GetInt() == conn) {
                out.push_back(std::move(event));
            }
        }
        return out;
    }

    // Waits until at least count events called name were recorded.
    bool WaitForEvents(const std::string& name, size_t count, int timeoutMs) const {
        return Record().WaitFor(name, count, timeoutMs);
    }

private:
    std::string PortFile() const { return dir_ + "/port"; }
    std::string RecordFile() const { return dir_ + "/events.jsonl"; }

    bool Exited() {
        if (!exited_ && pid_ > 0 && waitpid(pid_, nullptr, WNOHANG) == pid_) {
            exited_ = true;
        }
        return exited_;
    }

    std::string host_;
    std::string dir_;
    pid_t pid_ = -1;
    int port_ = 0;
    bool exited_ = false;
};

}  // namespace vdcpeer
