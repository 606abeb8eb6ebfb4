/*
 * Converts clipboard payloads between the local and remote forms: text goes through iconv between
 * UTF-8 and UTF-16LE, and bitmaps between BMP files and DIBs. ReadLayout parses a DIB's
 * information header and checks it against its byte count, and both bitmap directions rely on it
 * before copying. The BMP-to-DIB path also flips top-down rows and narrows top-down 32-bit pixels.
 * Every output buffer comes from malloc or calloc and is handed to the caller.
 */
#include "ClipdrConvert.h"

#include <iconv.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

#include "ClipdrCommon/LittleEndian.h"
#include "ClipdrCommon/SorrelLog.h"

namespace CLIPDR {

namespace {

// Units travel as UTF-16LE, not UCS-2: a character outside the basic plane
// keeps its surrogate pair, and no byte-order mark is written.
constexpr const char kUnitCode[] = "UTF-16LE";
// The sizes of the BMP file header and of the BITMAPINFOHEADER, in bytes. A DIB's header may be
// larger than the latter but never smaller.
constexpr uint32_t kFileHeader = 14;
constexpr uint32_t kInfoHeader = 40;

enum Compression : uint32_t {
    BI_RGB = 0,
    BI_BITFIELDS = 3,
    BI_ALPHABITFIELDS = 6,
};

// What a DIB's information header says, checked against the bytes that
// hold the DIB.
struct DibLayout {
    uint32_t headerSize;
    uint32_t width;
    uint32_t height;  // rows, whatever the direction
    bool topDown;
    uint16_t bitCount;
    uint32_t compression;
    uint64_t stride;
    uint64_t rowBytes;  // height × stride
    uint32_t masks;     // bytes of bit-field masks after a 40-byte header
    uint32_t colours;   // entries of the colour table
};

// Compressions whose rows are plain stride × height bytes, so their size can be checked and their
// rows turned.
bool Uncompressed(uint32_t compression) {
    return compression == BI_RGB || compression == BI_BITFIELDS || compression == BI_ALPHABITFIELDS;
}

// Fills *out only when every check passes: a header of at least 40 bytes that fits, a positive
// width, a nonzero height, a supported bit count, a colour table that fits and, when uncompressed,
// rows that fit after it. Fields are read at their BITMAPINFOHEADER offsets.
bool ReadLayout(const uint8_t* dib, uint32_t length, DibLayout* out) {
    if (length < kInfoHeader) {
        SORREL_LOG(SORREL_LOG_ERROR, "dib of %u bytes is shorter than its header", length);
        return false;
    }
    DibLayout layout{};
    layout.headerSize = Get32(dib);
    int32_t width = static_cast<int32_t>(Get32(dib + 4));
    int32_t height = static_cast<int32_t>(Get32(dib + 8));
    layout.bitCount = Get16(dib + 14);
    layout.compression = Get32(dib + 16);
    uint32_t clrUsed = Get32(dib + 32);
    if (layout.headerSize < kInfoHeader || layout.headerSize > length) {
        SORREL_LOG(SORREL_LOG_ERROR, "dib header size %u with %u bytes", layout.headerSize, length);
        return false;
    }
    // INT32_MIN is refused because its negation does not fit in 32 bits.
    if (width <= 0 || height == 0 || height == INT32_MIN) {
        SORREL_LOG(SORREL_LOG_ERROR, "dib of %d x %d pixels", width, height);
        return false;
    }
    switch (layout.bitCount) {
        case 1:
        case 4:
        case 8:
        case 16:
        case 24:
        case 32:
            break;
        default:
            SORREL_LOG(SORREL_LOG_ERROR, "dib of %u bits a pixel", layout.bitCount);
            return false;
    }
    layout.width = static_cast<uint32_t>(width);
    layout.topDown = height < 0;
    layout.height = static_cast<uint32_t>(height < 0 ? -static_cast<int64_t>(height) : height);
    // Rows are padded to a multiple of four bytes: 3 pixels at 24 bits are 72 bits, and (72 + 31)
    // / 32 × 4 = 12 bytes.
    layout.stride = (static_cast<uint64_t>(layout.width) * layout.bitCount + 31) / 32 * 4;
    layout.rowBytes = layout.stride * layout.height;
    // Bit-field masks are counted only after a 40-byte header; a larger header holds them itself.
    if (layout.headerSize == kInfoHeader) {
        layout.masks = layout.compression == BI_BITFIELDS        ? 12
                       : layout.compression == BI_ALPHABITFIELDS ? 16
                                                                 : 0;
    }
    uint64_t colours = clrUsed;
    // A zero colour count means the full palette for 8 bits or fewer: 8 bits gives 256 entries, or
    // 1024 bytes.
    if (colours == 0 && layout.bitCount <= 8) {
        colours = 1u << layout.bitCount;
    }
    // Computed in 64 bits so that a huge clrUsed cannot wrap the sum.
    uint64_t tableEnd = static_cast<uint64_t>(layout.headerSize) + layout.masks + 4 * colours;
    if (tableEnd > length) {
        SORREL_LOG(SORREL_LOG_ERROR, "dib colour table of %u entries with %u bytes",
                   static_cast<uint32_t>(colours > UINT32_MAX ? UINT32_MAX : colours), length);
        return false;
    }
    layout.colours = static_cast<uint32_t>(colours);
    // length - tableEnd cannot underflow, because tableEnd ≤ length was checked just above.
    if (Uncompressed(layout.compression) && layout.rowBytes > length - tableEnd) {
        SORREL_LOG(SORREL_LOG_ERROR, "dib rows of %lu bytes with %u after the header",
                   static_cast<unsigned long>(layout.rowBytes),
                   static_cast<uint32_t>(length - tableEnd));
        return false;
    }
    *out = layout;
    return true;
}

}  // namespace

// Opens a converter on every call. The count is what was written even when iconv stops midway, so
// a partial result is returned rather than nothing; the result is 0 when the converter cannot be
// opened.
uint32_t convertCode(const char* tocode, const char* fromcode, const char* in, size_t inLeft,
                     char* out, size_t outLeft) {
    iconv_t converter = iconv_open(tocode, fromcode);
    if (converter == reinterpret_cast<iconv_t>(-1)) {
        int error = errno;
        SORREL_LOG(SORREL_LOG_ERROR, "iconv_open: err:%d:%s", error, strerror(error));
        return 0;
    }
    const size_t insize = inLeft;
    const size_t outsize = outLeft;
    char* input = const_cast<char*>(in);
    char* output = out;
    if (iconv(converter, &input, &inLeft, &output, &outLeft) == static_cast<size_t>(-1)) {
        int error = errno;
        SORREL_LOG(SORREL_LOG_ERROR, "iconv: err:%d:%s", error, strerror(error));
    }
    SORREL_LOG(SORREL_LOG_TRACE, "insize=%d after inlen:%d", static_cast<int>(insize),
               static_cast<int>(inLeft));
    SORREL_LOG(SORREL_LOG_TRACE, "outsize:%d, after lefsize:%d, outlen=%d",
               static_cast<int>(outsize), static_cast<int>(outLeft),
               static_cast<int>(outsize - outLeft));
    iconv_close(converter);
    return static_cast<uint32_t>(outsize - outLeft);
}

uint32_t TextToUnits(const uint8_t* text, uint32_t size, uint8_t* out, uint32_t capacity,
                     uint32_t* length) {
    // Every byte of UTF-8 yields at most one 16-bit unit, and one zero unit
    // follows: (size + 2) × 2 bounds the result.
    uint64_t need = (static_cast<uint64_t>(size) + 2) * 2;
    // Refusing beyond capacity keeps the copy into out in bounds: the result is at most need - 2
    // bytes plus the two zero bytes.
    if (need > capacity || need > MAX_GLOBAL_SIZE) {
        SORREL_LOG(SORREL_LOG_ERROR, "txt convert too big len:%u", size);
        return 9;
    }
    uint8_t* units = static_cast<uint8_t*>(calloc(need, 1));
    if (units == nullptr) {
        SORREL_LOG(SORREL_LOG_ERROR, "malloc_buf_last failed");
        return 9;
    }
    SORREL_LOG(SORREL_LOG_TRACE, "before inlen:%u, outlen:%u", size, static_cast<uint32_t>(need));
    // The converter gets need - 2 bytes, leaving room for the zero unit; an empty input skips
    // iconv.
    uint32_t produced = size == 0 ? 0
                                  : convertCode((std::string(kUnitCode) + "//IGNORE").c_str(),
                                                "UTF-8", reinterpret_cast<const char*>(text), size,
                                                reinterpret_cast<char*>(units), need - 2);
    // An odd count would split a unit, so its last byte is dropped.
    produced &= ~1u;
    SORREL_LOG(SORREL_LOG_TRACE, "after inlen:%u, outlen:%u", size, produced);
    // When nothing was converted, nothing is written to out.
    if (produced == 0) {
        *length = 0;
    } else {
        memcpy(out, units, produced);
        out[produced] = 0;
        out[produced + 1] = 0;
        *length = produced + 2;
    }
    free(units);
    return 0;
}

uint8_t* UnitsToText(const uint8_t* units, uint32_t size, uint32_t* length) {
    // Strips trailing zero units while at least three bytes remain. Example: "41 00 00 00" becomes
    // the 2 bytes of 'A', and "00 00 00 00" keeps one zero unit.
    while (size >= 3 && units[size - 1] == 0 && units[size - 2] == 0) {
        size -= 2;
        SORREL_LOG(SORREL_LOG_TRACE, "has 00 :%u", size);
    }
    // A unit gives at most three bytes of UTF-8 and a surrogate pair four:
    // twice the units' bytes, and the terminator, always suffice.
    size_t room = static_cast<size_t>(size) * 2 + 1;
    // calloc leaves the terminator zero whatever iconv writes into the room - 1 bytes it is given.
    uint8_t* text = static_cast<uint8_t*>(calloc(room, 1));
    if (text == nullptr) {
        SORREL_LOG(SORREL_LOG_ERROR, "no memory for %u bytes of text", static_cast<uint32_t>(room));
        return nullptr;
    }
    SORREL_LOG(SORREL_LOG_TRACE, "before inlen %u, outlen %u", size,
               static_cast<uint32_t>(room - 1));
    // *length is iconv's count, so a NUL converted from a kept zero unit counts in it.
    uint32_t produced =
        size == 0 ? 0
                  : convertCode("UTF-8//IGNORE", kUnitCode, reinterpret_cast<const char*>(units),
                                size, reinterpret_cast<char*>(text), room - 1);
    SORREL_LOG(SORREL_LOG_TRACE, "after inlen %u, outlen %u", size, produced);
    *length = produced;
    return text;
}

// Skips the 14-byte file header and works on the DIB behind it. The file header's own offset to
// the rows is not read; the rows are taken as the last rowBytes bytes.
int convertToDibImage(const uint8_t* bmp, uint32_t length, uint8_t** dib, uint32_t* dibLength) {
    if (bmp == nullptr || length < kFileHeader + kInfoHeader) {
        SORREL_LOG(SORREL_LOG_ERROR, "bmp of %u bytes is too short", length);
        return -1;
    }
    const uint8_t* in = bmp + kFileHeader;
    const uint32_t inLength = length - kFileHeader;
    DibLayout layout;
    if (!ReadLayout(in, inLength, &layout)) {
        return -1;
    }
    // A compressed image cannot be turned row by row, so top-down is accepted only when
    // uncompressed.
    if (layout.topDown && !Uncompressed(layout.compression)) {
        SORREL_LOG(SORREL_LOG_ERROR, "top-down dib with compression %u", layout.compression);
        return -1;
    }
    // The rows are the file's last bytes; what lies before them (header,
    // masks, colour table) stays where it is. Only an uncompressed image
    // (checked to hold its rows) is turned.
    const uint8_t* rows = Uncompressed(layout.compression) ? in + inLength - layout.rowBytes : in;
    const uint32_t stride = static_cast<uint32_t>(layout.stride);

    // Only top-down 32-bit images are narrowed to 24 bits; any other image keeps its pixels and
    // size.
    if (layout.topDown && layout.bitCount == 32) {
        // 24-bit rows are padded too: 5 pixels take 15 bytes, rounded up to 16.
        const uint64_t stride24 = (static_cast<uint64_t>(layout.width) * 3 + 3) / 4 * 4;
        const uint64_t image = stride24 * layout.height;
        // Never larger than the input: 24-bit rows are narrower than 32-bit.
        uint8_t* out = static_cast<uint8_t*>(calloc(kInfoHeader + image, 1));
        if (out == nullptr) {
            SORREL_LOG(SORREL_LOG_ERROR, "outBuff malloc error.");
            return -1;
        }
        // The header is rewritten as a 40-byte one with a positive (bottom-up) height, 24 bits,
        // the new image size and no colour table. The width and the remaining fields are kept from
        // the input.
        memcpy(out, in, kInfoHeader);
        Put32(out, kInfoHeader);
        Put32(out + 8, layout.height);
        Put16(out + 14, 24);
        // Written as plain RGB: a 24-bit DIB has no masks.
        Put32(out + 16, BI_RGB);
        Put32(out + 20, static_cast<uint32_t>(image));
        Put32(out + 32, 0);
        Put32(out + 36, 0);
        for (uint32_t row = 0; row < layout.height; ++row) {
            // Output row r comes from input row height - 1 - r, which turns the image bottom-up.
            const uint8_t* from = rows + static_cast<uint64_t>(layout.height - 1 - row) * stride;
            uint8_t* to = out + kInfoHeader + row * stride24;
            for (uint32_t x = 0; x < layout.width; ++x) {
                const uint8_t* pixel = from + 4 * static_cast<uint64_t>(x);
                // Byte 3 is taken as alpha: zero gives white, otherwise the first three bytes are
                // kept.
                if (pixel[3] == 0) {
                    memset(to + 3 * static_cast<uint64_t>(x), 255, 3);
                } else {
                    memcpy(to + 3 * static_cast<uint64_t>(x), pixel, 3);
                }
            }
        }
        *dib = out;
        *dibLength = static_cast<uint32_t>(kInfoHeader + image);
        return 0;
    }

    // Every other case keeps the input's length and layout, turning the rows only when the image
    // is top-down.
    uint8_t* out = static_cast<uint8_t*>(malloc(inLength));
    if (out == nullptr) {
        SORREL_LOG(SORREL_LOG_ERROR, "outBuff malloc error.");
        return -1;
    }
    memcpy(out, in, inLength);
    if (layout.topDown) {
        Put32(out + 8, layout.height);
        // In the copy the rows likewise end the buffer, at the same place as in the input.
        uint8_t* to = out + inLength - layout.rowBytes;
        for (uint32_t row = 0; row < layout.height; ++row) {
            memcpy(to + static_cast<uint64_t>(row) * stride,
                   rows + static_cast<uint64_t>(layout.height - 1 - row) * stride, stride);
        }
    }
    // The image size counts the rows alone; a compressed image keeps what
    // follows its header.
    Put32(out + 20, Uncompressed(layout.compression) ? static_cast<uint32_t>(layout.rowBytes)
                                                     : inLength - layout.headerSize);
    *dib = out;
    *dibLength = inLength;
    return 0;
}

// The DIB is copied whole behind a 14-byte file header; nothing of it is changed.
uint8_t* convertFromDibImage(const uint8_t* dib, uint32_t length, uint32_t* bmpLength) {
    DibLayout layout;
    // The length check keeps total from wrapping.
    if (dib == nullptr || length > UINT32_MAX - kFileHeader || !ReadLayout(dib, length, &layout)) {
        return nullptr;
    }
    const uint32_t total = length + kFileHeader;
    uint8_t* bmp = static_cast<uint8_t*>(calloc(total, 1));
    if (bmp == nullptr) {
        SORREL_LOG(SORREL_LOG_ERROR, "malloc dib mem failed, len:%u, len:%u", total,
                   Get32(dib + 20));
        return nullptr;
    }
    // The file header's reserved fields stay zero from calloc.
    bmp[0] = 'B';
    bmp[1] = 'M';
    Put32(bmp + 2, total);
    // The rows begin after the header as large as it says, the masks that
    // follow a 40-byte header and the colour table.
    Put32(bmp + 10, kFileHeader + layout.headerSize + layout.masks + 4 * layout.colours);
    memcpy(bmp + kFileHeader, dib, length);
    *bmpLength = total;
    return bmp;
}

}  // namespace CLIPDR
