// wardeck's answer to the agent's hardware request: a JSON-RPC reply whose
// result names the serial number, the MAC, the hardware ids and the client
// address, or an error. The first byte is the request id the answer must
// carry; the rest is the answer.
#include <cstddef>
#include <cstdint>
#include <string>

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
        ECGlobalSetLogCallback([](int, const char*) {}, 5);
        fuzzsupport::PrivateRoot("ostrel-hwfeature-fuzz");
        fuzzsupport::InstallQuietRunner();
        return new Agent();
    }();
    return *agent;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) {
        return 0;
    }
    Agent& agent = TheAgent();
    const std::string text(reinterpret_cast<const char*>(data + 1), size - 1);
    const std::string before = agent.GetSN() + agent.GetMac() + agent.GetHardId() +
                               agent.GetAllHardId() + agent.GetClientIp();
    bool taken = agent.HandleHWFeatureMsg(text, data[0]);
    // Whatever was stored came from this answer (each value at most as long
    // as the answer), or was there before it.
    const std::string after = agent.GetSN() + agent.GetMac() + agent.GetHardId() +
                              agent.GetAllHardId() + agent.GetClientIp();
    if (after != before) {
        Check(text.find("\"result\"") != std::string::npos ||
              text.find("\\u") != std::string::npos);
        for (const std::string& value : {agent.GetSN(), agent.GetMac(), agent.GetHardId(),
                                         agent.GetAllHardId(), agent.GetClientIp()}) {
            Check(value.size() <= text.size());
        }
    }
    // A refused answer changes nothing but what a result stored before the
    // member that failed; an "error" answer stores nothing.
    if (taken && text.find("\"result\"") == std::string::npos &&
        text.find("\\u") == std::string::npos) {
        Check(after == before);
    }
    return 0;
}
