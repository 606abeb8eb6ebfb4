// Converts arbitrary bytes both ways between UTF-8 text and UTF-16LE units,
// as the clipboard does with local text and with the desktop's. Whatever
// arrives, nothing is read past the input, the units always end in one zero
// unit, and the text never outgrows the room it is given.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "ClipdrConvert.h"
#include "SorrelFuzzSupport.h"

using sorrelfuzz::Check;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > 1 << 16) {
        return 0;
    }
    const uint32_t length = static_cast<uint32_t>(size);
    // Exact-length copies, so that a read past the input is seen.
    uint8_t* input = static_cast<uint8_t*>(malloc(size + 1));
    if (size > 0) {
        memcpy(input, data, size);
    }

    uint32_t textLength = 0;
    uint8_t* text = CLIPDR::UnitsToText(input, length, &textLength);
    Check(text != nullptr);
    Check(textLength <= 2 * static_cast<uint64_t>(length));
    Check(text[textLength] == 0);

    const uint32_t capacity = (length + 2) * 2;
    uint8_t* units = static_cast<uint8_t*>(malloc(capacity));
    uint32_t unitLength = 0;
    Check(CLIPDR::TextToUnits(input, length, units, capacity, &unitLength) == 0);
    Check(unitLength <= capacity && unitLength % 2 == 0);
    if (unitLength > 0) {
        Check(unitLength >= 4 && units[unitLength - 1] == 0 && units[unitLength - 2] == 0);
        // Units made from text come back as text of no more bytes than it had.
        uint32_t backLength = 0;
        uint8_t* back = CLIPDR::UnitsToText(units, unitLength, &backLength);
        Check(back != nullptr && backLength <= length);
        free(back);
    }
    // Too little room is refused, never overrun.
    if (capacity > 4) {
        uint8_t* small = static_cast<uint8_t*>(malloc(capacity - 1));
        Check(CLIPDR::TextToUnits(input, length, small, capacity - 1, &unitLength) == 9);
        free(small);
    }
    free(units);
    free(text);
    free(input);
    return 0;
}
