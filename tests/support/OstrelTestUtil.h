// Helpers of the tests that run ostrel (its own and the cross-program ones):
// the installed files the agent needs, the test peers (wardeck stand-in, VDC
// portal) as child processes, HTTPS requests with the curl program, and
// integrity marks made independently of the library.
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

// The agent's endpoint file (certificate, then key) of the private HOME a
// TempRoot sets, relative to the root.
constexpr const char* kUserCertFile = "/home/user/.config/morvane/hastor/cert.crt";

// Writes the version file under the root, and the endpoint file (the one
// above) in the user's configuration folder.
void InstallAgentFiles(const testsupport::TempRoot& root, const std::string& version = "5.2.1");

// The agent's key store installed under the root: three random key parts and
// a random 16-byte work key encrypted as the scheme says (made here with
// OpenSSL, independently of the library; derived once per process). The
// work key is returned.
std::string InstallAgentKeys(const testsupport::TempRoot& root);
// The first 15 characters of the installed key part 1 and a zero byte.
std::string AgentIv();
// AES-128-CBC without padding, straight from OpenSSL, with the agent's vector.
std::string AgentCbc(const std::string& key, const std::string& in, bool encrypt);
// Lower-case hexadecimal text of the bytes.
std::string HexOf(const std::string& bytes);

// A loopback port p such that p and the seven ports after it in steps of 11
// are free, below the ports the system hands out by itself. Another test may
// still take one of the series before the agent listens: the agent then
// moves on along it.
uint16_t PickBasePort();

using ChildProcess = testsupport::ChildProcess;
using testsupport::ReadLines;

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

// The token of a GET_TOKEN reply, or "" when the reply is not a successful one.
std::string TokenOf(const std::string& reply);
// The endpoint URL of one operation on port, with the token when there is one.
std::string AgentUrl(int port, const std::string& query, const std::string& token);

// "<!--hashmac=" + the keyed SHA-1 of body + "-->" appended to body; kind 0
// for a resource list, 1 for a configuration.
std::string Marked(int kind, const std::string& body);

// Minimal JSON escaping of a text for a script.
std::string JsonString(const std::string& text);

// The bytes of a value in host order.
template <typename T>
std::string Bytes(T value) {
    return std::string(reinterpret_cast<const char*>(&value), sizeof(value));
}

// One frame from the agent: its type and payload.
struct AgtFrame {
    uint16_t type = 0;
    std::string payload;
};

// A client of ostrel.sock on the plain socket API, with the frames laid out
// by hand here (independent of the suite's protocol module): 12-byte heads
// out, 16-byte heads in.
class AgtClient {
public:
    explicit AgtClient(const std::string& path);
    ~AgtClient();
    AgtClient(const AgtClient&) = delete;
    AgtClient& operator=(const AgtClient&) = delete;

    bool ok() const { return fd_ >= 0; }
    // A client head: magic, version, reserved byte, type, length.
    static std::string Head(uint16_t type, uint32_t length,
                            const std::string& magic = std::string("AGT\0", 4), uint8_t version = 1,
                            uint8_t reserved = 0);
    static std::string Frame(uint16_t type, const std::string& payload = "");

    bool Send(const std::string& bytes);
    // The next frame within timeoutMs; false on time-out, close or a bad head.
    bool Read(AgtFrame& frame, int timeoutMs);
    // Reads frames until one of the type arrives; false when none does in time.
    bool ReadType(uint16_t type, AgtFrame& frame, int timeoutMs);
    // True when the agent closes within timeoutMs (frames before it are dropped).
    bool WaitClosed(int timeoutMs);
    // Greets the agent: hello, hello reply, acknowledgement and its five
    // answers (four in UDM mode). False when any is missing.
    bool Greet(bool udm = false);
    void Close();

private:
    int fd_ = -1;
    std::string buffer_;
};

}  // namespace ostreltest
