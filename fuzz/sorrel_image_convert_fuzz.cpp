// Converts arbitrary bytes as a local BMP file into a DIB and as a received
// DIB into a BMP file. Whatever the headers say, nothing is read or written
// past the bytes, a DIB made from a file is one the other direction takes,
// and a file's offset to its rows stays inside it.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "ClipdrConvert.h"
#include "SorrelFuzzSupport.h"

using sorrelfuzz::Check;
using sorrelfuzz::Get32;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > 1 << 20) {
        return 0;
    }
    const uint32_t length = static_cast<uint32_t>(size);
    uint8_t* input = static_cast<uint8_t*>(malloc(size + 1));
    if (size > 0) {
        memcpy(input, data, size);
    }

    uint8_t* dib = nullptr;
    uint32_t dibLength = 0;
    if (CLIPDR::convertToDibImage(input, length, &dib, &dibLength) == 0) {
        Check(dib != nullptr && dibLength >= 40 && dibLength <= length - 14);
        uint32_t bmpLength = 0;
        uint8_t* bmp = CLIPDR::convertFromDibImage(dib, dibLength, &bmpLength);
        Check(bmp != nullptr && bmpLength == dibLength + 14);
        free(bmp);
        free(dib);
    }

    uint32_t bmpLength = 0;
    uint8_t* bmp = CLIPDR::convertFromDibImage(input, length, &bmpLength);
    if (bmp != nullptr) {
        Check(bmpLength == length + 14);
        Check(Get32(bmp + 10) <= bmpLength);
        free(bmp);
    }
    free(input);
    return 0;
}
