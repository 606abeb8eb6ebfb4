/*
 * Acts as a test peer speaking pellow's Unix-socket framing: an 8-byte head, a 4-byte length then
 * a 4-byte opcode, both copied in host byte order, followed by the body. PeerClient connects,
 * writes frames and reads them back within per-call deadlines, and it can also watch for silence
 * or for the other side closing. Free functions build the JSON bodies of the connect, map,
 * redirect-result and redirect-control messages. Declare performs the opening exchange: it sends
 * opcode 0 and expects opcode 1 carrying status 0.
 */
#include "pellow/PellowPeer.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>

namespace pellowtest {

// Any earlier socket is closed first. A path longer than sun_path is cut to fit, and the zeroed
// address keeps its final terminating byte.
bool PeerClient::Connect(const std::string& path) {
    Close();
    fd_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    strncpy(address.sun_path, path.c_str(), sizeof(address.sun_path) - 1);
    if (connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
        Close();
        return false;
    }
    return true;
}

void PeerClient::Close() {
    if (fd_ >= 0) {
        close(fd_);
        fd_ = -1;
    }
}

bool PeerClient::SendRaw(const std::string& bytes) {
    size_t done = 0;
    while (done < bytes.size()) {
        // MSG_NOSIGNAL makes a closed peer return an error instead of raising SIGPIPE. Partial
        // sends loop until every byte is out.
        ssize_t n = send(fd_, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
        if (n <= 0) {
            return false;
        }
        done += static_cast<size_t>(n);
    }
    return true;
}

// length is taken apart from body, so a head may disagree with its body. For example, opcode 3
// with body "{}" and length 2 gives 02 00 00 00 03 00 00 00 followed by "{}" on a little-endian
// host.
std::string PeerClient::FrameBytes(uint32_t opcode, const std::string& body, uint32_t length) {
    std::string out(8, '\0');
    memcpy(&out[0], &length, 4);
    memcpy(&out[4], &opcode, 4);
    return out + body;
}

// The head and the body each get the full timeout, so one frame can take up to twice timeout_ms.
// frame.opcode is set even when the body read fails.
bool PeerClient::Receive(Frame& frame, int timeout_ms) {
    std::string head;
    if (!ReadExactly(head, 8, timeout_ms)) {
        return false;
    }
    uint32_t length = 0;
    memcpy(&length, head.data(), 4);
    memcpy(&frame.opcode, head.data() + 4, 4);
    return ReadExactly(frame.body, length, timeout_ms);
}

// True only when nothing is readable in time. A close by the other side also makes the socket
// readable, so it gives false.
bool PeerClient::Silent(int timeout_ms) {
    pollfd p{fd_, POLLIN, 0};
    return poll(&p, 1, timeout_ms) == 0;
}

// Incoming data is drained and ignored. Only end of file or a connection reset counts as closed.
bool PeerClient::WaitClosed(int timeout_ms) {
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    char scratch[4096];
    while (std::chrono::steady_clock::now() < end) {
        pollfd p{fd_, POLLIN, 0};
        if (poll(&p, 1, 100) <= 0) {
            continue;
        }
        ssize_t n = recv(fd_, scratch, sizeof(scratch), 0);
        if (n == 0 || (n < 0 && errno == ECONNRESET)) {
            return true;
        }
    }
    return false;
}

// The wait shrinks toward one deadline across reads. A zero or failed recv sets closed_ and fails,
// for example when the other side closes partway through a frame.
bool PeerClient::ReadExactly(std::string& out, size_t count, int timeout_ms) {
    out.clear();
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (out.size() < count) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                        end - std::chrono::steady_clock::now())
                        .count();
        if (left <= 0) {
            return false;
        }
        pollfd p{fd_, POLLIN, 0};
        if (poll(&p, 1, static_cast<int>(left)) <= 0) {
            continue;
        }
        char buffer[65536];
        // Never asks for more than the bytes still wanted, so data of the next frame stays on the
        // socket.
        size_t want = count - out.size() < sizeof(buffer) ? count - out.size() : sizeof(buffer);
        ssize_t n = recv(fd_, buffer, want, 0);
        if (n <= 0) {
            closed_ = true;
            return false;
        }
        out.append(buffer, static_cast<size_t>(n));
    }
    return true;
}

// For example, id "s", one channel {id 1, speeds 3} without a mapping and white {(1,2)} give
// {"id":"s","type":0,"channels":[{"id":1,"redir_protocol_type":1,"usb_speed_support":3}],"policies":{"white_list":[{"vid":1,"pid":2,"desc":"d"}],"black_list":[]}}.
std::string RedirConnectBody(const std::string& id, const std::vector<ChannelSpec>& channels,
                             const std::vector<std::pair<unsigned, unsigned>>& white) {
    std::string body = "{\"id\":\"" + id + "\",\"type\":0,\"channels\":[";
    for (size_t i = 0; i < channels.size(); ++i) {
        // Every item after the first is preceded by a comma. The strings are inserted as given,
        // without escaping.
        body += (i ? "," : "") + std::string("{\"id\":") + std::to_string(channels[i].id) +
                ",\"redir_protocol_type\":1,\"usb_speed_support\":" +
                std::to_string(channels[i].speeds);
        if (channels[i].has_mapped) {
            body += ",\"mapped_device_id\":" + std::to_string(channels[i].mapped);
        }
        body += "}";
    }
    body += "],\"policies\":{\"white_list\":[";
    for (size_t i = 0; i < white.size(); ++i) {
        body += (i ? "," : "") + std::string("{\"vid\":") + std::to_string(white[i].first) +
                ",\"pid\":" + std::to_string(white[i].second) + ",\"desc\":\"d\"}";
    }
    return body + "],\"black_list\":[]}}";
}

std::string MapControlBody(uint64_t device, const std::string& session, bool map) {
    return "{\"device_id\":" + std::to_string(device) + ",\"session_id\":\"" + session +
           "\",\"map\":" + (map ? "true" : "false") + "}";
}

std::string RedirResultBody(uint64_t device, int status) {
    return "{\"device_id\":" + std::to_string(device) + ",\"status\":" + std::to_string(status) +
           "}";
}

// Connect drops any earlier connection of the peer. The result is true only for opcode 1 whose
// body is exactly {"status":0}, byte for byte.
bool Declare(PeerClient& peer, const std::string& path, const std::string& body) {
    if (!peer.Connect(path) || !peer.Send(0, body)) {
        return false;
    }
    Frame frame;
    return peer.Receive(frame) && frame.opcode == 1 && frame.body == "{\"status\":0}";
}

// For example, device 7, channel 2 and redir true give
// {"device_id":7,"channel_id":2,"redir":true}.
std::string RedirControl(uint64_t device, uint64_t channel, bool redir) {
    return "{\"device_id\":" + std::to_string(device) +
           ",\"channel_id\":" + std::to_string(channel) +
           ",\"redir\":" + (redir ? "true" : "false") + "}";
}

}  // namespace pellowtest
