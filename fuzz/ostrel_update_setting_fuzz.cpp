// The VDC's answer on automatic updates (a JSON object with a string member
// "result"), as the agent reads it for CHECK_VER. The portal is a stand-in
// that answers with the input; nothing reaches the network.
#include <cstddef>
#include <cstdint>
#include <map>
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

std::string& Body() {
    static std::string body;
    return body;
}

Agent& TheAgent() {
    static Agent* agent = [] {
        fuzzsupport::PrepareProcess("ostrel-update-setting-fuzz");
        auto* made = new Agent();
        made->SetVDCAddress("127.0.0.1 443");
        Agent::Network network;
        network.get = [](const std::string&, const std::map<std::string, std::string>&, int,
                         std::string& out, long& status, std::string&) {
            status = 200;
            out.append(Body());
            return 0;
        };
        network.resolve = [](const char*, const char*, const struct addrinfo*, struct addrinfo**) {
            return EAI_FAIL;
        };
        network.connect = [](const struct addrinfo*, long) { return -1; };
        made->SetNetworkForTesting(network);
        return made;
    }();
    return *agent;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    Agent& agent = TheAgent();
    Body().assign(reinterpret_cast<const char*>(data), size);
    bool allowed = agent.GetAutoUpdateSetting();
    // Only a member "result" whose text is "1" allows updates.
    if (allowed) {
        Check(Body().find("\"result\"") != std::string::npos ||
              Body().find("\\u") != std::string::npos);
        Check(Body().find('1') != std::string::npos || Body().find("\\u") != std::string::npos);
    }
    return 0;
}
