// The agent endpoint's request handling below the HTTP layer: method and
// request target in, reply record out, through every operation's handler.
//
// Each input meets an endpoint of its own in a state the input chooses (a
// token issued or not, a session held, a VDC address, UDM mode, the hardware
// identity known), so that every operation is reached whatever came before.
// Nothing reaches the network or starts a program: the portal, the name
// look-up and the connect of the client address detection are stand-ins, and
// the command runner starts nothing.
//
// Input: byte 0 picks the method (bits 0-1) and the state (bit 2 a token is
// issued, bit 3 a session is held, bit 4 a VDC address is set, bit 5 UDM
// mode, bits 6-7 the portal's answer: failure, 200, 404, 200); byte 1 picks
// the connect's result (bits 0-1: error, time-out, a loopback socket), the
// exit code of the programs "run" (bit 2) and an all-zero MAC (bit 3). The
// rest up to the first line feed is the request target, in which every
// "@TOKEN@" stands for the issued token; what follows it is the body the
// portal answers with.
#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <fstream>
#include <map>
#include <string>

#include "FuzzSupport.h"
#include "Torvin/LogFile.h"
#include "WebServer.h"
#include "rapidjson/document.h"

namespace {

void Quiet(int, const char*) {}

void Check(bool condition) {
    if (!condition) {
        __builtin_trap();
    }
}

// wardeck's answer naming the MAC.
std::string Hardware(const std::string& mac) {
    return R"({"jsonrpc":"2.0","id":1,"result":{"sn":"SN-1","mac":")" + mac +
           R"(","hardid":"HID-1","allhardid":"HID-1,HID-2","clientip":"127.0.0.1"}})";
}

// An endpoint with its tables and no listener, and no waits for hastor.
class FuzzServer : public WebServer {
public:
    FuzzServer() {
        InitRequestTables();
        SetWaitTimes(0, 0);
    }
};

// What the stand-ins answer for the current input.
struct Script {
    int portal = 0;  // 0 failure, 1 status 200, 2 status 404
    std::string body;
    int connect = 0;  // 0 error, 1 time-out, 2 a loopback socket
};

Script& Current() {
    static Script script;
    return script;
}

fuzzsupport::QuietRunner& Runner() {
    static fuzzsupport::QuietRunner* runner = [] {
        ECGlobalSetLogCallback(Quiet, 0);
        const std::string& root = fuzzsupport::PrivateRoot("ostrel-request-fuzz");
        // The installed version, the run folder, and a desktop user file
        // naming this user, so that the version rules and the hastor start go
        // all the way.
        mkdir((root + "/etc").c_str(), 0755);
        mkdir((root + "/etc/morvane").c_str(), 0755);
        mkdir((root + "/etc/morvane/hastor").c_str(), 0755);
        std::ofstream(root + "/etc/morvane/hastor/version") << "5.5.3.1\n";
        mkdir((root + "/run").c_str(), 0755);
        mkdir((root + "/run/morvane").c_str(), 0755);
        mkdir((root + "/run/morvane/hastor").c_str(), 01777);
        mkdir((root + "/run/systemd").c_str(), 0755);
        mkdir((root + "/run/systemd/users").c_str(), 0755);
        const struct passwd* user = getpwuid(getuid());
        std::ofstream(root + "/run/systemd/users/1000")
            << "NAME=" << (user != nullptr ? user->pw_name : "fuzz") << "\nSTATE=active\n";
        return &fuzzsupport::InstallQuietRunner("ID=debian\n");
    }();
    return *runner;
}

int PortalGet(const std::string&, const std::map<std::string, std::string>&, int, std::string& out,
              long& status, std::string& err) {
    const Script& script = Current();
    if (script.portal == 0) {
        err = "stand-in: no connection";
        return -1;
    }
    status = script.portal == 1 ? 200 : 404;
    out.append(script.body);
    return 0;
}

// Numeric addresses only: no name is ever looked up.
int Resolve(const char* host, const char* service, const struct addrinfo* hints,
            struct addrinfo** list) {
    struct addrinfo numeric = *hints;
    numeric.ai_flags |= AI_NUMERICHOST | AI_NUMERICSERV;
    return getaddrinfo(host, service, &numeric, list);
}

// A socket bound to the loopback address of the family, never connected.
int Connect(const struct addrinfo* address, long) {
    if (Current().connect < 2) {
        return Current().connect == 0 ? -1 : -2;
    }
    int family = address->ai_family == AF_INET6 ? AF_INET6 : AF_INET;
    int fd = socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        return -1;
    }
    int rc;
    if (family == AF_INET6) {
        struct sockaddr_in6 local {};
        local.sin6_family = AF_INET6;
        local.sin6_addr = in6addr_loopback;
        rc = bind(fd, reinterpret_cast<struct sockaddr*>(&local), sizeof(local));
    } else {
        struct sockaddr_in local {};
        local.sin_family = AF_INET;
        local.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        rc = bind(fd, reinterpret_cast<struct sockaddr*>(&local), sizeof(local));
    }
    if (rc != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

bool IsValidJson(const char* text, size_t length) {
    rapidjson::Document document;
    document.Parse<rapidjson::kParseValidateEncodingFlag>(text, length);
    return !document.HasParseError() && document.IsObject();
}

// A reply is one JSON record in valid UTF-8, or a callback name wrapped
// around the record as one JSON string.
void CheckReply(const std::string& reply) {
    Check(!reply.empty());
    if (reply[0] == '{') {
        Check(IsValidJson(reply.data(), reply.size()));
        return;
    }
    size_t open = reply.find("(\"");
    Check(open != std::string::npos && reply.size() >= open + 4 &&
          reply.compare(reply.size() - 2, 2, "\")") == 0);
    for (size_t i = 0; i < open; ++i) {
        char c = reply[i];
        Check((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              c == '_' || c == '$' || c == '.');
    }
    rapidjson::Document inner;
    const std::string quoted = reply.substr(open + 1, reply.size() - open - 2);
    inner.Parse<rapidjson::kParseValidateEncodingFlag>(quoted.data(), quoted.size());
    Check(!inner.HasParseError() && inner.IsString());
    Check(IsValidJson(inner.GetString(), inner.GetStringLength()));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const char* const kMethods[] = {"GET", "POST", "OPTIONS", "HEAD"};
    if (size < 2) {
        return 0;
    }
    fuzzsupport::QuietRunner& runner = Runner();
    const uint8_t state = data[0];
    const uint8_t world = data[1];
    std::string rest(reinterpret_cast<const char*>(data + 2), size - 2);
    size_t split = rest.find('\n');
    std::string target = rest.substr(0, split);
    Script& script = Current();
    script.body = split == std::string::npos ? std::string() : rest.substr(split + 1);
    script.portal = (state >> 6) == 3 ? 1 : state >> 6;
    script.connect = (world & 3) == 3 ? 2 : world & 3;
    runner.exitCode = (world & 4) != 0 ? 1 : 0;

    FuzzServer server;
    Agent& agent = server.GetAgent();
    Agent::Network network;
    network.get = PortalGet;
    network.resolve = Resolve;
    network.connect = Connect;
    agent.SetNetworkForTesting(network);
    agent.LoadCurrentVersion();
    Check(agent.HandleHWFeatureMsg(Hardware("00:11:22:33:44:55"), 1));
    if ((state & 0x10) != 0) {
        agent.SetVDCAddress("127.0.0.1 443");
    }
    if ((state & 0x08) != 0) {
        agent.SetSessionId("SESSION-0123456789");
    }
    if ((state & 0x20) != 0) {
        agent.SetUdmMode(true);
        agent.SetUdmAccessKey("ACCESS-KEY");
    }
    std::string token;
    if ((state & 0x04) != 0) {
        server.HandlerHttpRequest("GET", "/CSAgent?op=GET_TOKEN");
        token = server.GetCurrentToken();
        Check(!token.empty());
    }
    if ((world & 8) != 0) {
        // Until wardeck names an interface, every request asks it again.
        Check(agent.HandleHWFeatureMsg(Hardware(kZeroMac), 1));
    }
    for (size_t at = target.find("@TOKEN@"); at != std::string::npos;
         at = target.find("@TOKEN@", at + token.size())) {
        target.replace(at, 7, token);
    }

    std::string reply = server.HandlerHttpRequest(kMethods[state & 3], target);
    CheckReply(reply);
    return 0;
}
