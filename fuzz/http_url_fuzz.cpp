// URLs as the HTTPS client reads them before a request: the host and port
// libcurl takes from the URL (which decide the certificate check and the
// loopback rule) and the host part the proxy rules take from it.
#include <cstddef>
#include <cstdint>
#include <string>

#include "Torvin/ECHttpRequest.h"

namespace {

void Check(bool condition) {
    if (!condition) {
        __builtin_trap();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string url(reinterpret_cast<const char*>(data), size);
    std::string host;
    int port = -1;
    if (ECHttpRequest::ParseUrl(url, host, port)) {
        Check(port >= 0 && port <= 65535);
        Check(!host.empty());
        // The same URL always gives the same answer.
        std::string again;
        int againPort = -1;
        Check(ECHttpRequest::ParseUrl(url, again, againPort) && again == host && againPort == port);
    }
    const std::string part = ECHttpRequest::getUrlIp(url);
    Check(part.size() <= url.size());
    Check(url.find(part) != std::string::npos);
    return 0;
}
