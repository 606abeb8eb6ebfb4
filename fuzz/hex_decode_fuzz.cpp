// Hexadecimal decoding of outside text: the result has the announced length,
// and its hex text decodes back to the same bytes.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "Torvin/ECEncode.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    unsigned long len = 0;
    unsigned char* bytes = ECHex::Decode(data, size, &len);
    if (bytes == nullptr) {
        if (size != 0) {
            abort();
        }
        return 0;
    }
    if (len != (size + 1) / 2 || bytes[len] != 0) {
        abort();
    }
    unsigned long textLen = 0;
    char* text = ECHex::Encode(bytes, len, &textLen);
    if (text == nullptr || textLen != 2 * len || strlen(text) != textLen) {
        abort();
    }
    unsigned long backLen = 0;
    unsigned char* back =
        ECHex::Decode(reinterpret_cast<const unsigned char*>(text), textLen, &backLen);
    if (back == nullptr || backLen != len || memcmp(back, bytes, len) != 0) {
        abort();
    }
    ECEncodeBase::CleanUp(back);
    ECEncodeBase::CleanUp(text);
    ECEncodeBase::CleanUp(bytes);
    return 0;
}
