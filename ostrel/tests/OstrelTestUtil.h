// Helpers of ostrel's tests: the installed files the agent needs, the test
// peers (wardeck stand-in, VDC portal) as child processes, HTTPS requests
// with the curl program, and integrity marks made independently of the
// library.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

#include "TestSupport.h"

namespace ostreltest {

// A self-signed certificate for 127.0.0.1 followed by its unencrypted key
// (PEM), made once per test process with the openssl program.
const std::string& EndpointPem();
// Separate PEM texts of the same certificate and key.
const std::string& EndpointCertPem();
const std::string& EndpointKeyPem();

// Writes the version file and cert.crt under the root.
void InstallAgentFiles(const testsupport::TempRoot& root, const std::string& version = "5.2.1");

// A loopback port p such that p and the seven ports after it in steps of 11
// are in range; chosen by the system, so parallel tests do not meet.
uint16_t PickBasePort();
// A TCP socket bound to 127.0.0.1:port (listening when asked); -1 when taken.
int OccupyPort(uint16_t port, bool listen);

// A child process started from an argument vector; SIGTERM and reaped when
// the object goes.
class ChildProcess {
public:
    ChildProcess() = default;
    ~ChildProcess();
    // Starts the program (after ending one started earlier).
    bool Start(const std::vector<std::string>& argv);
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;
    pid_t pid() const { return pid_; }
    // The exit status, or -1 when it did not end within timeoutMs (then killed).
    int WaitExit(int timeoutMs);
    void Kill();

private:
    pid_t pid_ = -1;
};

// The wardeck stand-in on <root>/run/morvane/hastor/wardeck.sock.
class WardeckPeer {
public:
    // script: the JSON script text ("" for the default answer).
    explicit WardeckPeer(const testsupport::TempRoot& root, const std::string& script = "");
    bool ok() const { return ok_; }
    void SetScript(const std::string& script);
    // The requests received so far, as sent.
    std::vector<std::string> Requests() const;

private:
    std::string scriptPath_;
    std::string recordPath_;
    bool ok_ = false;
    ChildProcess process_;
};

// The VDC portal test peer on a loopback port.
class PortalPeer {
public:
    explicit PortalPeer(const testsupport::TempRoot& root, const std::string& script = "{}");
    bool ok() const { return port_ != 0; }
    uint16_t port() const { return port_; }
    void SetScript(const std::string& script);
    // The recorded requests, one JSON text each.
    std::vector<std::string> Requests() const;

private:
    std::string scriptPath_;
    std::string logPath_;
    uint16_t port_ = 0;
    ChildProcess process_;
};

struct HttpReply {
    bool ok = false;   // curl completed the transfer
    std::string head;  // status line and header lines
    std::string body;
};
// One HTTPS request to the agent with the curl program; extra curl arguments
// go before the URL.
HttpReply Curl(const std::string& url, const std::vector<std::string>& extra = {});

// "<!--hashmac=" + the keyed SHA-1 of body + "-->" appended to body; kind 0
// for a resource list, 1 for a configuration.
std::string Marked(int kind, const std::string& body);

// Minimal JSON escaping of a text for a script.
std::string JsonString(const std::string& text);

}  // namespace ostreltest
