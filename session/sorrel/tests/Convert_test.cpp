// Text between UTF-8 and UTF-16LE units, and images between BMP files and
// DIBs: the layouts that occur, and bitmaps whose fields do not fit their
// bytes.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "ClipdrConvert.h"
#include "SorrelTestUtil.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Copies the string's chars as raw bytes, so an escape such as \xF0\x9F\x98\x80 stands for four
// UTF-8 bytes, not one character.
Bytes Of(const std::string& text) {
    return Bytes(text.begin(), text.end());
}

// Runs TextToUnits into a buffer two bytes larger than capacity and filled with 0xEE, with length
// preset to 12345, so bytes or a length the call never set would show in the comparison. Any
// nonzero result becomes an empty vector, and code, when given, receives the result whatever it
// is.
Bytes ToUnits(const Bytes& text, uint32_t capacity = 1 << 20, uint32_t* code = nullptr) {
    Bytes out(capacity + 2, 0xEE);
    uint32_t length = 12345;
    uint32_t result = CLIPDR::TextToUnits(text.data(), static_cast<uint32_t>(text.size()),
                                          out.data(), capacity, &length);
    if (code != nullptr) {
        *code = result;
    }
    if (result != 0) {
        return Bytes();
    }
    // The reported length counts the zero unit: "abc" comes back as eight bytes, three units and
    // the terminator.
    out.resize(length);
    return out;
}

Bytes ToText(const Bytes& units) {
    // An exact-length copy: ASan sees any read past the units.
    uint8_t* copy = static_cast<uint8_t*>(malloc(units.size() + 1));
    // An empty vector's data() may be null, and memcpy with a null source is undefined even for
    // zero bytes, so the copy is skipped then.
    if (!units.empty()) {
        memcpy(copy, units.data(), units.size());
    }
    uint32_t length = 0;
    // The returned buffer belongs to the caller and is released with free; length leaves out the
    // NUL that the check further on reads at text[length].
    uint8_t* text = CLIPDR::UnitsToText(copy, static_cast<uint32_t>(units.size()), &length);
    // The input is freed before the result is read, so a result that still pointed into the input
    // would show up under ASan as a use after free.
    free(copy);
    EXPECT_NE(text, nullptr);
    if (text == nullptr) {
        return Bytes();
    }
    Bytes out(text, text + length);
    EXPECT_EQ(text[length], 0) << "the text is NUL-terminated";
    free(text);
    return out;
}

// One case checked both ways: utf8 must turn into exactly units, and units back into exactly utf8.
struct TextCase {
    const char* name;
    Bytes utf8;
    Bytes units;  // with the zero unit
};

TEST(TextConversion, LocalTextBecomesUnitsAndUnitsComeBackAsTheSameText) {
    const TextCase cases[] = {
        {"ascii", Of("abc"), {0x61, 0, 0x62, 0, 0x63, 0, 0, 0}},
        {"bmp", Of("\xC3\xA9\xE2\x82\xAC"), {0xE9, 0, 0xAC, 0x20, 0, 0}},
        // Outside the basic plane: a surrogate pair, not a dropped character.
        {"emoji", Of("a\xF0\x9F\x98\x80"), {0x61, 0, 0x3D, 0xD8, 0x00, 0xDE, 0, 0}},
        {"two emoji",
         Of("\xF0\x9F\x98\x80\xF0\x9F\x8E\x89"),
         {0x3D, 0xD8, 0x00, 0xDE, 0x3C, 0xD8, 0x89, 0xDF, 0, 0}},
    };
    // SCOPED_TRACE tags each failure with the case name, since both directions share one loop
    // body.
    for (const TextCase& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(ToUnits(c.utf8), c.units);
        EXPECT_EQ(ToText(c.units), c.utf8);
    }
}

// {a,0,b,0,0,0,0,0} gives "ab" with both trailing zero units gone, while {0,0} alone keeps one NUL
// byte and no input gives no bytes.
TEST(TextConversion, ReceivedUnitsLoseTheirTrailingZeroUnits) {
    EXPECT_EQ(ToText({0x61, 0, 0x62, 0, 0, 0, 0, 0}), Of("ab"));
    // Two zero bytes alone stay one NUL character.
    EXPECT_EQ(ToText({0, 0}), Bytes({0}));
    EXPECT_EQ(ToText({}), Bytes());
    // An odd last byte and a lone surrogate are dropped, the rest kept.
    EXPECT_EQ(ToText({0x61, 0, 0x62}), Of("a"));
    // The bytes 0x3D,0xD8 form unit 0xD83D, which opens a surrogate pair, but 0x0062 follows; only
    // 0xD83D is lost and "ab" remains.
    EXPECT_EQ(ToText({0x61, 0, 0x3D, 0xD8, 0x62, 0}), Of("ab"));
}

// "abcd" takes ten bytes of units with its zero unit, yet capacity 11 is refused with code 9 and
// 12 is accepted; empty text gives no bytes at all, not a lone zero unit. The invalid-byte literal
// is split into two pieces because "\xFFb" would be read as one longer hex escape.
TEST(TextConversion, TextThatCannotFitIsRefusedAndEmptyTextGivesNothing) {
    uint32_t code = 0;
    EXPECT_TRUE(ToUnits(Of("abcd"), 11, &code).empty());
    EXPECT_EQ(code, 9u);
    EXPECT_EQ(ToUnits(Of("abcd"), 12, &code).size(), 10u);
    EXPECT_EQ(code, 0u);
    EXPECT_EQ(ToUnits(Bytes(), 12, &code), Bytes());
    EXPECT_EQ(code, 0u);
    // Invalid UTF-8 is skipped.
    EXPECT_EQ(ToUnits(Of("a\xFF"
                         "b")),
              Bytes({0x61, 0, 0x62, 0, 0, 0}));
}

// ---- images --------------------------------------------------------------------

void Put32(Bytes& b, size_t at, uint32_t v) {
    // Stores v little-endian: byte at+i takes bits 8i to 8i+7.
    for (int i = 0; i < 4; ++i) {
        b[at + i] = static_cast<uint8_t>(v >> (8 * i));
    }
}
// The top byte is cast before the shift by 24: as an int, a byte of 0x80 or more would be shifted
// into the sign bit.
uint32_t Get32(const Bytes& b, size_t at) {
    return b[at] | b[at + 1] << 8 | b[at + 2] << 16 | static_cast<uint32_t>(b[at + 3]) << 24;
}

// A DIB: header of headerSize bytes, then extra (masks or colour table),
// then rows.
Bytes Dib(uint32_t headerSize, int32_t width, int32_t height, uint16_t bits, uint32_t compression,
          uint32_t clrUsed, const Bytes& extra, const Bytes& rows) {
    // The buffer is at least 40 bytes even when headerSize is smaller, so every field up to offset
    // 36 can be written, while the size field still records headerSize; that is how the 12-byte
    // case is built. Offsets follow the standard BITMAPINFOHEADER: width 4, height 8, planes 12,
    // bit count 14, compression 16, colours used 32. The image size at 20 stays zero; tests
    // comparing with converter output set it themselves.
    Bytes dib(headerSize < 40 ? 40 : headerSize, 0);
    Put32(dib, 0, headerSize);
    Put32(dib, 4, static_cast<uint32_t>(width));
    Put32(dib, 8, static_cast<uint32_t>(height));
    dib[12] = 1;
    dib[14] = static_cast<uint8_t>(bits);
    Put32(dib, 16, compression);
    Put32(dib, 32, clrUsed);
    dib.insert(dib.end(), extra.begin(), extra.end());
    dib.insert(dib.end(), rows.begin(), rows.end());
    return dib;
}

// Prepends a 14-byte file header holding "BM" and the total size at offset 2; the pixel-data
// offset at 10 is left zero.
Bytes Bmp(const Bytes& dib) {
    Bytes bmp(14, 0);
    bmp[0] = 'B';
    bmp[1] = 'M';
    Put32(bmp, 2, static_cast<uint32_t>(dib.size() + 14));
    bmp.insert(bmp.end(), dib.begin(), dib.end());
    return bmp;
}

// Gives convertToDibImage a heap copy; a zero result means success, and the output buffer is then
// the caller's to free.
bool ToDib(const Bytes& bmp, Bytes* dib) {
    uint8_t* copy = static_cast<uint8_t*>(malloc(bmp.size() + 1));
    memcpy(copy, bmp.data(), bmp.size());
    uint8_t* out = nullptr;
    uint32_t length = 0;
    int result = CLIPDR::convertToDibImage(copy, static_cast<uint32_t>(bmp.size()), &out, &length);
    free(copy);
    if (result != 0) {
        return false;
    }
    dib->assign(out, out + length);
    free(out);
    return true;
}

// convertFromDibImage signals failure by returning null; otherwise the caller frees its buffer.
bool ToBmp(const Bytes& dib, Bytes* bmp) {
    uint8_t* copy = static_cast<uint8_t*>(malloc(dib.size() + 1));
    memcpy(copy, dib.data(), dib.size());
    uint32_t length = 0;
    uint8_t* out = CLIPDR::convertFromDibImage(copy, static_cast<uint32_t>(dib.size()), &length);
    free(copy);
    if (out == nullptr) {
        return false;
    }
    bmp->assign(out, out + length);
    free(out);
    return true;
}

// A 2 × 2 image with height -2, rows top first, turns into a 40-byte header with height 2, 24 bits
// and compression 0 whichever header it came with. A row of two 3-byte pixels is 6 bytes, padded
// to a stride of 8, so the image size is 16. Only alpha 0 becomes white: (4,5,6,0) turns into
// 255,255,255, while (10,11,12,128) keeps its colour.
TEST(ImageConversion, TopDown32BitBecomesBottomUp24BitWithTransparentPixelsWhite) {
    // Rows top first: (B,G,R,A) pixels.
    const Bytes rows = {1, 2, 3, 255, 4,  5,  6,  0,  // top row, second pixel transparent
                        7, 8, 9, 255, 10, 11, 12, 128};
    for (uint32_t headerSize : {40u, 108u, 124u}) {
        SCOPED_TRACE(headerSize);
        Bytes dib;
        ASSERT_TRUE(
            ToDib(Bmp(Dib(headerSize, 2, -2, 32, headerSize == 40 ? 0 : 3, 0, {}, rows)), &dib));
        ASSERT_EQ(dib.size(), 40u + 16u);
        EXPECT_EQ(Get32(dib, 0), 40u);
        EXPECT_EQ(Get32(dib, 8), 2u) << "bottom-up";
        EXPECT_EQ(dib[14], 24);
        EXPECT_EQ(Get32(dib, 16), 0u) << "plain RGB";
        EXPECT_EQ(Get32(dib, 20), 16u);
        const Bytes pixels(dib.begin() + 40, dib.end());
        EXPECT_EQ(pixels, Bytes({7, 8, 9, 10, 11, 12, 0, 0,  // bottom row first, stride 8
                                 1, 2, 3, 255, 255, 255, 0, 0}));
    }
}

// Rows are only reversed and the height made positive; header, table and masks stay, and the image
// size at 20 is filled in. Three 1-byte pixels pad to a stride of 4, the padding byte 9 carried
// along; one 2-byte pixel also gives a stride of 4, so both images report 8 bytes.
TEST(ImageConversion, OtherTopDownImagesKeepTheirTablesAndMasksAndTurnTheirRows) {
    // 8 bits a pixel, 2 colours in the table, 3 × 2 pixels: stride 4.
    const Bytes table = {0, 0, 0, 0, 255, 255, 255, 0};
    Bytes dib;
    ASSERT_TRUE(ToDib(Bmp(Dib(40, 3, -2, 8, 0, 2, table, {1, 0, 1, 9, 0, 1, 0, 9})), &dib));
    Bytes expected = Dib(40, 3, 2, 8, 0, 2, table, {0, 1, 0, 9, 1, 0, 1, 9});
    Put32(expected, 20, 8);
    EXPECT_EQ(dib, expected);

    // 16 bits with bit-field masks after a 40-byte header.
    const Bytes masks = {0x00, 0xF8, 0, 0, 0xE0, 0x07, 0, 0, 0x1F, 0, 0, 0};
    ASSERT_TRUE(ToDib(Bmp(Dib(40, 1, -2, 16, 3, 0, masks, {1, 2, 0, 0, 3, 4, 0, 0})), &dib));
    expected = Dib(40, 1, 2, 16, 3, 0, masks, {3, 4, 0, 0, 1, 2, 0, 0});
    Put32(expected, 20, 8);
    EXPECT_EQ(dib, expected);

    // A bottom-up 24-bit image behind a V4 header is only stripped.
    const Bytes rows = {1, 2, 3, 0};
    // The 108-byte header is kept, not cut to 40; only the file header goes, and the image size
    // becomes 4.
    ASSERT_TRUE(ToDib(Bmp(Dib(108, 1, 1, 24, 0, 0, {}, rows)), &dib));
    expected = Dib(108, 1, 1, 24, 0, 0, {}, rows);
    Put32(expected, 20, 4);
    EXPECT_EQ(dib, expected);
}

// offBits is 14 plus the header plus what follows it: compression 3 at 16 bits adds 12 bytes of
// masks (66), 8 bits with clrUsed 0 a full 256 × 4 = 1024-byte table, clrUsed 2 only 8 bytes, and
// the 124-byte header with compression 3 adds nothing, giving 138.
TEST(ImageConversion, ReceivedDibsGetAFileHeaderPointingAtTheirRows) {
    struct Case {
        const char* name;
        Bytes dib;
        uint32_t offBits;
    };
    const Case cases[] = {
        {"24-bit", Dib(40, 1, 1, 24, 0, 0, {}, {1, 2, 3, 0}), 54},
        {"16-bit masks", Dib(40, 1, 1, 16, 3, 0, Bytes(12, 1), {1, 2, 0, 0}), 66},
        {"16-bit plain", Dib(40, 1, 1, 16, 0, 0, {}, {1, 2, 0, 0}), 54},
        {"8-bit full table", Dib(40, 1, 1, 8, 0, 0, Bytes(1024, 7), {1, 0, 0, 0}), 54 + 1024},
        {"8-bit 2 colours", Dib(40, 1, 1, 8, 0, 2, Bytes(8, 7), {1, 0, 0, 0}), 54 + 8},
        {"V5 32-bit", Dib(124, 1, 1, 32, 3, 0, {}, {1, 2, 3, 4}), 14 + 124},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Bytes bmp;
        ASSERT_TRUE(ToBmp(c.dib, &bmp));
        ASSERT_EQ(bmp.size(), c.dib.size() + 14);
        EXPECT_EQ(bmp[0], 'B');
        EXPECT_EQ(bmp[1], 'M');
        EXPECT_EQ(Get32(bmp, 2), c.dib.size() + 14);
        EXPECT_EQ(Get32(bmp, 10), c.offBits);
        EXPECT_EQ(Bytes(bmp.begin() + 14, bmp.end()), c.dib);
    }
}

// With its image size set, a bottom-up 24-bit DIB survives gaining and losing the file header byte
// for byte.
TEST(ImageConversion, ABottomUpImageGoesToADibAndBackUnchanged) {
    Bytes dib = Dib(40, 2, 2, 24, 0, 0, {}, Bytes(16, 0x5A));
    Put32(dib, 20, 16);
    Bytes bmp;
    ASSERT_TRUE(ToBmp(dib, &bmp));
    Bytes back;
    ASSERT_TRUE(ToDib(bmp, &back));
    EXPECT_EQ(back, dib);
}

// Each case is tried both as a BMP file and as a bare DIB. Worked sizes: 2 × 2 at 32 bits needs 16
// bytes of rows but has 15; clrUsed 0x40000000 times 4 bytes reaches 2^32, which is 0 in 32 bits;
// 0x7FFFFFFF rows of 0x7FFFFFFF four-byte pixels far exceed 32 bits; INT32_MIN has no positive
// int32 counterpart.
TEST(ImageConversion, BitmapsWhoseFieldsDoNotFitTheirBytesAreRefused) {
    struct Case {
        const char* name;
        Bytes dib;
    };
    const Case cases[] = {
        {"rows beyond the data", Dib(40, 2, -2, 32, 0, 0, {}, Bytes(15, 1))},
        {"header larger than the data", Dib(200, 1, 1, 24, 0, 0, {}, {})},
        {"header smaller than 40", Dib(12, 1, 1, 24, 0, 0, {}, Bytes(40, 0))},
        {"zero width", Dib(40, 0, 1, 24, 0, 0, {}, Bytes(4, 0))},
        {"negative width", Dib(40, -1, 1, 24, 0, 0, {}, Bytes(4, 0))},
        {"zero height", Dib(40, 1, 0, 24, 0, 0, {}, Bytes(4, 0))},
        {"most negative height", Dib(40, 1, INT32_MIN, 24, 0, 0, {}, Bytes(4, 0))},
        {"7 bits", Dib(40, 1, 1, 7, 0, 0, {}, Bytes(4, 0))},
        {"colour table beyond the data", Dib(40, 1, 1, 8, 0, 0x40000000, {}, Bytes(4, 0))},
        {"default table missing", Dib(40, 1, 1, 8, 0, 0, {}, Bytes(4, 0))},
        {"masks missing", Dib(40, 1, 1, 16, 3, 0, {}, Bytes(4, 0))},
        {"huge rows", Dib(40, 0x7FFFFFFF, -0x7FFFFFFF, 32, 0, 0, {}, Bytes(64, 0))},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Bytes out;
        EXPECT_FALSE(ToDib(Bmp(c.dib), &out));
        EXPECT_FALSE(ToBmp(c.dib, &out));
    }
    Bytes out;
    // A BMP needs at least 14 + 40 = 54 bytes and a DIB 40, so 53 and 39 are each one short.
    EXPECT_FALSE(ToDib(Bytes(53, 0), &out)) << "shorter than both headers";
    EXPECT_FALSE(ToBmp(Bytes(39, 0), &out));
    // A compressed image cannot be top-down.
    EXPECT_FALSE(ToDib(Bmp(Dib(40, 1, -1, 8, 1, 1, Bytes(4, 0), Bytes(8, 0))), &out));
}

}  // namespace
