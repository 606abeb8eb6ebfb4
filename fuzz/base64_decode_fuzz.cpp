// Base64 decoding of outside text: the result must stay within the announced
// length, and whatever decodes must encode and decode back to the same bytes.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "Torvin/ECEncode.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const char* text = reinterpret_cast<const char*>(data);
    unsigned long len = 0;
    unsigned char* plain = ECBase64::Decode(text, size, &len);
    if (plain == nullptr) {
        if (size != 0 && size % 4 == 0) {
            abort();  // a well-sized text is always decoded
        }
        return 0;
    }
    if (len > size / 4 * 3 || len + 2 < size / 4 * 3 || plain[len] != 0) {
        abort();
    }
    unsigned long textLen = 0;
    char* again = ECBase64::Encode(plain, len, &textLen);
    if (again != nullptr) {
        unsigned long backLen = 0;
        unsigned char* back = ECBase64::Decode(again, textLen, &backLen);
        if (back == nullptr || backLen != len || memcmp(back, plain, len) != 0) {
            abort();
        }
        ECEncodeBase::CleanUp(back);
    }
    ECEncodeBase::CleanUp(again);
    ECEncodeBase::CleanUp(plain);
    return 0;
}
