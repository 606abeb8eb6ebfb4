// Conversions between what the local desktop keeps on its clipboard (UTF-8
// text, BMP files) and what travels to the remote desktop (UTF-16LE units,
// device-independent bitmaps). Every size, stride and offset a bitmap
// announces is checked against the bytes it came with before anything is
// copied.
#pragma once

#include <cstddef>
#include <cstdint>

namespace CLIPDR {

// The hand-over area's size: no answer of the host goes beyond it.
constexpr uint32_t MAX_GLOBAL_SIZE = 52428800;

// One pass of iconv from fromcode to tocode; the number of bytes produced.
// What the converter cannot take is skipped when tocode ends in //IGNORE.
uint32_t convertCode(const char* tocode, const char* fromcode, const char* in, size_t inLeft,
                     char* out, size_t outLeft);

// UTF-8 text into UTF-16LE units (a character outside the basic plane as its
// surrogate pair) followed by one zero unit, written to out. 0 with *length
// set, or 9 when the text cannot fit in capacity bytes. Text that yields no
// unit gives length 0.
uint32_t TextToUnits(const uint8_t* text, uint32_t size, uint8_t* out, uint32_t capacity,
                     uint32_t* length);

// UTF-16LE units (trailing zero units dropped, one kept when it is all there
// is) into UTF-8: a malloc'd, NUL-terminated buffer and its length without
// the terminator, or null when no buffer could be had.
uint8_t* UnitsToText(const uint8_t* units, uint32_t size, uint32_t* length);

// A BMP file into a DIB: a top-down image turned bottom-up, 32-bit pixels
// into 24-bit ones (a fully transparent pixel becomes white). 0 with *dib
// (malloc'd) and *dibLength set, or -1 for a file that is not a whole,
// consistent bitmap.
int convertToDibImage(const uint8_t* bmp, uint32_t length, uint8_t** dib, uint32_t* dibLength);

// A DIB into a BMP file (malloc'd) with its length, or null for a DIB whose
// header, colour table, masks or rows do not fit in its bytes.
uint8_t* convertFromDibImage(const uint8_t* dib, uint32_t length, uint32_t* bmpLength);

}  // namespace CLIPDR
