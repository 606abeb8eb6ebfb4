// wardeck's answer to the agent's hardware request: a JSON-RPC reply whose
// result names the serial number, the MAC, the hardware ids and the client
// address, or an error. The first byte is the request id the answer must
// carry; the rest is the answer.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "Agent.h"
#include "FuzzSupport.h"
#include "Torvin/LogFile.h"

namespace {

void Check(bool condition) {
    if (!condition) {
        __builtin_trap();
    }
}

Agent& TheAgent() {
    static Agent* agent = [] {
        fuzzsupport::PrepareProcess("ostrel-hwfeature-fuzz");
        return new Agent();
    }();
    return *agent;
}

std::vector<std::string> Stored(Agent& agent) {
    return {agent.GetSN(), agent.GetMac(), agent.GetHardId(), agent.GetAllHardId(),
            agent.GetClientIp()};
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) {
        return 0;
    }
    Agent& agent = TheAgent();
    const std::string text(reinterpret_cast<const char*>(data + 1), size - 1);
    const std::vector<std::string> before = Stored(agent);
    bool taken = agent.HandleHWFeatureMsg(text, data[0]);
    const std::vector<std::string> after = Stored(agent);
    // A value that changed came from this answer's result.
    for (size_t i = 0; i < after.size(); ++i) {
        if (after[i] != before[i]) {
            Check(text.find("\"result\"") != std::string::npos ||
                  text.find("\\u") != std::string::npos);
            Check(after[i].size() <= text.size());
        }
    }
    // An "error" answer stores nothing.
    if (taken && text.find("\"result\"") == std::string::npos &&
        text.find("\\u") == std::string::npos) {
        Check(after == before);
    }
    return 0;
}
