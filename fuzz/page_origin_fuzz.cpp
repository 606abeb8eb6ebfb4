// The page a browser request comes from, read from its Origin and Referer
// headers: never crashes, and a host it finds is one the agent would keep.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "PageOrigin.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string text(reinterpret_cast<const char*>(data), size);
    // The first byte picks the header, the rest is its value.
    bool asOrigin = !text.empty() && (text[0] & 1) != 0;
    std::string value = text.empty() ? text : text.substr(1);
    ostrel::PageOrigin page = ostrel::PageOriginFromHeaders(
        asOrigin ? value.c_str() : nullptr, asOrigin ? nullptr : value.c_str(), false);
    if (!page.fromPage) {
        abort();
    }
    if (!page.host.empty() && ostrel::ComparableHost(page.host) != page.host) {
        abort();
    }
    return 0;
}
