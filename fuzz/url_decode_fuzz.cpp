// URL decoding of outside text (query-string values): never reads past the
// text and never grows it.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "Torvin/Util.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string text(reinterpret_cast<const char*>(data), size);
    std::string decoded = DecodeURLComponent(text);
    if (decoded.size() > text.size()) {
        abort();
    }
    if (text.find('%') == std::string::npos && decoded.size() != text.size()) {
        abort();
    }
    return 0;
}
