// hastor's side of the agent link as a whole: arbitrary bytes arrive from
// ostrel.sock and go through the socket client's frame reading to the agent
// service's handlers, which must keep hastor's state sound. Start orders are
// only read: a start would query the VDC and start programs.
#include <cstddef>
#include <cstdint>
#include <string>

#include "AgentClientSocket.h"
#include "AgentService.h"
#include "FuzzSupport.h"
#include "Torvin/AgentProtocol.h"
#include "Torvin/LocalSocket.h"
#include "Torvin/Paths.h"

namespace {

// More than the link buffers take at once would block the writer.
constexpr size_t kMaxInput = 128 * 1024;
// Exchange rounds per input; each reads at most 64 KB.
constexpr int kMaxRounds = 16;

torvin::LocalListener& Agent() {
    static torvin::LocalListener* listener = [] {
        fuzzsupport::PrepareProcess("hastor-agent-link-fuzz", "/home/fuzz\n");
        // Stopped once, the service starts no notice threads for 0xF00C.
        AgentService::GetInstance()->UninitService();
        torvin::EnsureRunDir();
        auto* created = new torvin::LocalListener();
        created->Listen(torvin::paths::Run("ostrel.sock"));
        return created;
    }();
    return *listener;
}

void OnFrame(void*, uint16_t type, const void* payload, uint32_t length) {
    if (type == torvin::AGT_MSG_START_REMOTE_SESSION) {
        torvin::AgentStartSession order;
        torvin::AgentStartSession::Decode(payload, length, order);
        return;
    }
    AgentService::GetInstance()->ProcessMessage(type, payload, length);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    torvin::LocalListener& agent = Agent();
    if (size > kMaxInput || !agent.IsListening()) {
        return 0;
    }
    CSAgentClientSocket link(1000);
    if (!link.IsInited() || !link.Connect()) {
        return 0;
    }
    torvin::LocalConnection peer;
    if (agent.Accept(peer, 1000) != torvin::SocketStatus::kOk) {
        return 0;
    }
    if (size > 0 && !torvin::SendAll(peer.fd(), data, size, 1000)) {
        return 0;
    }
    peer.Close();
    for (int round = 0; round < kMaxRounds && link.RecvAndSend(nullptr, OnFrame); ++round) {
    }
    return 0;
}
