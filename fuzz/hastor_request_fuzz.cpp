// hastor.sock's request checks and dispatch over arbitrary texts.
#include <cstddef>
#include <cstdint>
#include <string>

#include "Torvin/LogFile.h"
#include "TupalClient.h"

namespace {

void Quiet(int, const char*) {}

TupalClient& Server() {
    static TupalClient* server = [] {
        ECGlobalSetLogCallback(Quiet, 0);
        auto* created = new TupalClient();
        created->Init();
        return created;
    }();
    return *server;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string request(reinterpret_cast<const char*>(data), size);
    std::string reply;
    Server().ProcessMsg(request, reply);
    return 0;
}
