/*
 * Carries fennig's outgoing traffic to its peers' local sockets. SendSocketMessage delivers a JSON
 * text without waiting for a reply, and SendNotify wraps a method name in a request first.
 * QueryRemoteAppConfig instead speaks the agent's framed protocol. It checks the socket owner,
 * sends a configuration query frame, reads the reply through ReadConfFrame under one deadline, and
 * returns each child of the reply's <RemoteApp> element as printed XML.
 */
#include "PeerRequests.h"

#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <chrono>
#include <cstring>

#include "Torvin/AgentProtocol.h"
#include "Torvin/LocalSocket.h"
#include "Torvin/LogFile.h"
#include "Torvin/Paths.h"
#include "Torvin/Redact.h"
#include "garvo/MvJsonRpc.h"
#include "tinyxml/load_xml.h"

namespace fennig {

void SendSocketMessage(const std::string& message, const morvane::shared::Name& socket,
                       unsigned long long number) {
    // Uses short fixed time-outs and no reply buffer; a failed delivery is only logged, with the
    // message redacted, and is never reported to the caller.
    const std::string path = torvin::paths::Shared(socket, number);
    MV_LOGI("socket destpath:%s", path.c_str());
    torvin::LocalTimeouts timeouts;
    timeouts.connectMs = 2000;
    timeouts.sendMs = 5000;
    if (torvin::SendLocalRequest(path, message, timeouts, nullptr) !=
        torvin::LocalRequestStatus::kOk) {
        MV_LOGW("message to %s not delivered: %s", path.c_str(),
                torvin::RedactJson(message).c_str());
    }
}

void SendNotify(const std::string& method, const morvane::shared::Name& socket) {
    const std::string text = JsonRpcRequestText(method);
    MV_LOGI("send %s to %s", method.c_str(), socket.name);
    SendSocketMessage(text, socket);
}

namespace {

// Reads one whole agent frame of the type within the time-out.
bool ReadConfFrame(torvin::LocalConnection& connection, int timeoutMs, std::string& xml) {
    // The length check refuses any frame announced longer than kMaxConfReply; the type argument is
    // ignored here and checked once the frame is whole.
    torvin::AgentFrameReader reader(torvin::AgentHead::kAgent, [](uint16_t, uint32_t length) {
        if (length > kMaxConfReply) {
            MV_LOGE("configuration reply too long: %u bytes", length);
            return false;
        }
        return true;
    });
    // One deadline covers the whole read, so many small reads cannot stretch the wait past
    // timeoutMs.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    char buffer[8192];
    for (;;) {
        torvin::AgentFrame frame;
        // Asked before every poll, so a frame that is already buffered is returned without waiting
        // for more data.
        auto result = reader.Next(frame);
        if (result == torvin::AgentFrameReader::Result::kFrame) {
            if (frame.type != torvin::AGT_MSG_CONF_XML) {
                MV_LOGE("unexpected reply type 0x%x to the configuration query", frame.type);
                return false;
            }
            xml.assign(frame.payload.begin(), frame.payload.end());
            // The document ends with a zero byte.
            while (!xml.empty() && xml.back() == '\0') {
                xml.pop_back();
            }
            return true;
        }
        if (result == torvin::AgentFrameReader::Result::kBadFrame) {
            MV_LOGE("unix socket read error: bad frame from the agent");
            return false;
        }
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                        deadline - std::chrono::steady_clock::now())
                        .count();
        if (left <= 0) {
            MV_LOGE("unix socket read error: %d, %s", ETIMEDOUT, strerror(ETIMEDOUT));
            return false;
        }
        struct pollfd pfd = {connection.fd(), POLLIN, 0};
        int ready = poll(&pfd, 1, static_cast<int>(left));
        if (ready < 0 && errno == EINTR) {
            continue;
        }
        // A poll that timed out goes back to the deadline check, which then ends the read.
        if (ready <= 0) {
            continue;
        }
        // The read is non-blocking, so a wake-up with nothing to read comes back as EAGAIN and
        // loops instead of hanging.
        ssize_t got = recv(connection.fd(), buffer, sizeof(buffer), MSG_DONTWAIT);
        if (got < 0 && (errno == EINTR || errno == EAGAIN)) {
            continue;
        }
        // Zero means the agent closed the connection: with nothing buffered, no reply came at all;
        // otherwise it closed inside a frame.
        if (got <= 0) {
            if (reader.Buffered() == 0) {
                MV_LOGE("output is empty!");
            } else {
                MV_LOGE("unix socket read error: %d, %s", got < 0 ? errno : 0,
                        got < 0 ? strerror(errno) : "closed in a frame");
            }
            return false;
        }
        reader.Feed(buffer, static_cast<size_t>(got));
    }
}

}  // namespace

// Returns an empty list on every failure, and also when <RemoteApp> has no children.
std::vector<std::string> QueryRemoteAppConfig(int timeoutMs) {
    std::vector<std::string> children;
    std::string path = torvin::paths::Shared(morvane::shared::kOstrelSocket);
    std::vector<uint8_t> query;
    if (!torvin::BuildAgentFrame(torvin::AgentHead::kClient, torvin::AGT_MSG_CONF_QUERY,
                                 torvin::kAgentConfQuery, strlen(torvin::kAgentConfQuery), query)) {
        return children;
    }
    torvin::LocalTimeouts timeouts;
    timeouts.connectMs = timeoutMs;
    timeouts.sendMs = timeoutMs;
    timeouts.receiveMs = timeoutMs;
    torvin::LocalConnection connection = torvin::LocalConnection::Connect(path, timeouts);
    if (!connection.IsOpen()) {
        MV_LOGE("unix socket connect error: %d, %s", ECONNREFUSED, path.c_str());
        return children;
    }
    // The reply says which applications the tray offers to start: only an
    // agent of our own user (or root) is asked. The reply is read in frames
    // of the agent's own, so SendLocalRequest, which reads JSON, cannot.
    if (!torvin::CheckServerOwner(connection.fd(), path)) {
        return children;
    }
    if (!connection.SendAll(std::string(query.begin(), query.end()))) {
        MV_LOGE("unix socket write error: %d, %s", errno, strerror(errno));
        return children;
    }
    std::string xml;
    bool read = ReadConfFrame(connection, timeoutMs, xml);
    // Closed before the XML work, since the reply is already copied into xml.
    connection.Close();
    if (!read) {
        return children;
    }
    if (xml.empty()) {
        MV_LOGE("output is empty!");
        return children;
    }
    TiXmlDocument* document = LoadXMLFromMem(xml.data(), static_cast<long>(xml.size()));
    if (document == nullptr) {
        MV_LOGE("LoadXmlUserFile fail");
        return children;
    }
    TiXmlElement* root = GetRootNode(document);
    TiXmlElement* remoteApp = nullptr;
    if (root == nullptr) {
        MV_LOGE("get user root node <conf> fail");
    } else if (!GetChildNodeByName(root, &remoteApp, "RemoteApp")) {
        MV_LOGE("<RemoteApp> node not found");
    } else {
        TiXmlElement* child = nullptr;
        GetFirstChildNode(remoteApp, &child);
        if (child == nullptr) {
            MV_LOGD("GetFirstChildNode fail");
        }
        // Each child element of <RemoteApp> is printed back to text and kept, in document order.
        for (; child != nullptr; GetNextSiblingNode(child, &child)) {
            TiXmlPrinter printer;
            child->Accept(&printer);
            children.push_back(printer.CStr());
        }
    }
    // The document is freed on every path once it has loaded, including when the root or
    // <RemoteApp> is missing.
    CloseXMLMem(document);
    return children;
}

}  // namespace fennig
