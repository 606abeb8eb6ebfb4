// The agent endpoint's request handling below the HTTP layer: method and
// request target in, reply record out.
#include <cstddef>
#include <cstdint>
#include <string>

#include "Torvin/LogFile.h"
#include "WebServer.h"

namespace {

void Quiet(int, const char*) {}

// An endpoint with its tables and no listener; its MAC is not the all-zero
// one, so no wardeck request is made.
class FuzzServer : public WebServer {
public:
    FuzzServer() { InitRequestTables(); }
};

FuzzServer& Server() {
    static FuzzServer* server = [] {
        ECGlobalSetLogCallback(Quiet, 0);
        return new FuzzServer();
    }();
    return *server;
}

}  // namespace

// The first byte picks the method, the rest is the request target.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const char* const kMethods[] = {"GET", "POST", "OPTIONS", "HEAD"};
    if (size == 0) {
        return 0;
    }
    std::string method = kMethods[data[0] % 4];
    std::string target(reinterpret_cast<const char*>(data + 1), size - 1);
    std::string reply = Server().HandlerHttpRequest(method, target);
    if (reply.empty()) {
        __builtin_trap();  // every request gets a reply
    }
    return 0;
}
