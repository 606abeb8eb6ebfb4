// A scripted client of pellowd for the tests, written from the message
// tables on the plain socket API (not the suite's framing code): it sends
// frames of any shape and reads the daemon's frames. pellow's own tests and
// the tray's USB tests use it.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace pellowtest {

struct Frame {
    uint32_t opcode = 0;
    std::string body;
};

class PeerClient {
public:
    PeerClient() = default;
    explicit PeerClient(int fd) : fd_(fd) {}
    ~PeerClient() { Close(); }
    PeerClient(const PeerClient&) = delete;
    PeerClient& operator=(const PeerClient&) = delete;

    bool Connect(const std::string& path);
    void Close();
    int fd() const { return fd_; }

    bool SendRaw(const std::string& bytes);
    static std::string FrameBytes(uint32_t opcode, const std::string& body, uint32_t length);
    static std::string FrameBytes(uint32_t opcode, const std::string& body) {
        return FrameBytes(opcode, body, static_cast<uint32_t>(body.size()));
    }
    bool Send(uint32_t opcode, const std::string& body) {
        return SendRaw(FrameBytes(opcode, body));
    }

    // The next frame, or false when none came within timeout_ms or the
    // connection closed (closed() tells which).
    bool Receive(Frame& frame, int timeout_ms = 20000);
    // True when no frame arrives within timeout_ms (and the link stays up).
    bool Silent(int timeout_ms);
    // Waits until the daemon closed the connection.
    bool WaitClosed(int timeout_ms = 20000);
    bool closed() const { return closed_; }

private:
    bool ReadExactly(std::string& out, size_t count, int timeout_ms);
    int fd_ = -1;
    bool closed_ = false;
};

// The bodies of the daemon's messages that the tests send and expect.
struct ChannelSpec {
    uint64_t id;
    uint64_t speeds;
    bool has_mapped = false;
    uint64_t mapped = 0;
};

std::string RedirConnectBody(const std::string& id, const std::vector<ChannelSpec>& channels,
                             const std::vector<std::pair<unsigned, unsigned>>& white);
std::string MapControlBody(uint64_t device, const std::string& session, bool map);
std::string RedirResultBody(uint64_t device, int status);
// Connects and declares a session; true when the daemon answered status 0.
bool Declare(PeerClient& peer, const std::string& path, const std::string& body);
std::string RedirControl(uint64_t device, uint64_t channel, bool redir);

}  // namespace pellowtest
