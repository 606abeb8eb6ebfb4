// Maps arbitrary clipboard text to local paths and percent-decodes and
// -encodes it, as the clipboard does with the file lists of a file manager.
// Whatever arrives, nothing is read past the text, no path outgrows its
// buffer, and encoding then decoding gives the text back.
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "ClipdrNetPath.h"
#include "SorrelFuzzSupport.h"

using sorrelfuzz::Check;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > 1 << 16) {
        return 0;
    }
    std::vector<char> text(data, data + size);
    CLIPDR::MapClipboardPaths(text.data(), text.size(), 1000, [](const std::string& path) {
        Check(!path.empty() && path[0] == '/' && path.size() <= CLIPDR::kMaxMappedPath);
    });

    std::vector<unsigned char> decoded(data, data + size);
    decoded.push_back(0);
    const size_t before = strlen(reinterpret_cast<char*>(decoded.data()));
    const size_t length = CLIPDR::urldecode(decoded.data());
    Check(length <= before && decoded[length] == 0);

    const std::string plain(reinterpret_cast<const char*>(data), before);
    uint64_t encodedLength = 0;
    unsigned char* encoded =
        CLIPDR::urlencode(reinterpret_cast<const unsigned char*>(plain.c_str()), &encodedLength);
    Check(encoded != nullptr && encodedLength <= 3 * before && encoded[encodedLength] == 0);
    const size_t back = CLIPDR::urldecode(encoded);
    Check(back == before && memcmp(encoded, plain.data(), back) == 0);
    delete[] encoded;
    return 0;
}
