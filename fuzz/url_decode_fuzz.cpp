// URL decoding of outside text (query-string values): never reads past the
// text, never grows it, and what it accepts holds no zero byte.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "Torvin/Util.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string text(reinterpret_cast<const char*>(data), size);
    std::string decoded;
    bool ok = DecodeURLComponent(text, decoded);
    if (!ok) {
        return 0;
    }
    if (decoded.size() > text.size() || decoded.find('\0') != std::string::npos) {
        abort();
    }
    if (text.find('%') == std::string::npos && decoded.size() != text.size()) {
        abort();
    }
    // Whatever came out, a reply made of it is valid UTF-8 and no longer
    // than three bytes per byte.
    std::string valid = ValidUtf8(decoded);
    if (valid.size() > 3 * decoded.size() || ValidUtf8(valid) != valid) {
        abort();
    }
    return 0;
}
