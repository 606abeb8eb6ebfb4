/*
 * Tests ECEncodeBase buffers and the ECBase64 and ECHex codecs. Every encode or decode returns a
 * heap buffer that Owned hands back through ECEncodeBase::CleanUp, and reports its length through
 * an out parameter. The codecs are checked against standard vectors and every byte value, and for
 * refusal of bad arguments with the length left untouched. The tests also pin the lenient way
 * malformed text is decoded.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "Torvin/ECEncode.h"

namespace {

// Owns a buffer returned by an encoder.
struct Freer {
    // Lets unique_ptr free each encoder buffer through CleanUp instead of delete.
    void operator()(void* p) const { ECEncodeBase::CleanUp(p); }
};
template <typename T>
using Owned = std::unique_ptr<T, Freer>;

const unsigned char* Bytes(const std::string& s) {
    return reinterpret_cast<const unsigned char*>(s.data());
}

// Bytes 0 to 255 in order, so an index equals its byte value; the hex test relies on this when it
// reads offset 2 * 0xAB.
std::string AllBytes() {
    std::string all;
    for (int i = 0; i < 256; ++i) {
        all += static_cast<char>(i);
    }
    return all;
}

}  // namespace

TEST(ECEncodeBase, BuildBufferIsZeroFilled) {
    // A zero size gives no buffer, and CleanUp must accept a null pointer.
    EXPECT_EQ(ECEncodeBase::BuildBuffer(0), nullptr);
    Owned<unsigned char> buffer(ECEncodeBase::BuildBuffer(64));
    ASSERT_NE(buffer, nullptr);
    for (int i = 0; i < 64; ++i) {
        EXPECT_EQ(buffer.get()[i], 0);
    }
    ECEncodeBase::CleanUp(nullptr);
}

TEST(ECBase64, EncodesAndDecodesTheStandardVectors) {
    struct Case {
        std::string plain;
        std::string encoded;
    };
    const Case cases[] = {
        {"f", "Zg=="},         {"fo", "Zm8="},
        {"foo", "Zm9v"},       {"foob", "Zm9vYg=="},
        {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"},
        {"\xfb\xff", "+/8="},  {std::string("\0\0\0", 3), "AAAA"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.encoded);
        unsigned long len = 0;
        Owned<char> text(ECBase64::Encode(Bytes(c.plain), c.plain.size(), &len));
        ASSERT_NE(text, nullptr);
        // Four characters come out for each started group of three bytes, e.g. "fooba" has 5 bytes
        // and (5 + 2) / 3 * 4 = 8 characters, "Zm9vYmE=".
        EXPECT_EQ(len, (c.plain.size() + 2) / 3 * 4);
        EXPECT_EQ(std::string(text.get()), c.encoded);  // NUL-terminated

        Owned<unsigned char> plain(ECBase64::Decode(c.encoded.c_str(), c.encoded.size(), &len));
        ASSERT_NE(plain, nullptr);
        EXPECT_EQ(std::string(reinterpret_cast<char*>(plain.get()), len), c.plain);
        // Decoded data is followed by a zero byte, one past the reported length.
        EXPECT_EQ(plain.get()[len], 0);
    }
}

TEST(ECBase64, RoundTripsEveryByteValueAndLength) {
    std::string all = AllBytes();
    // The step of 7 gives n = 1, 8, 15, ..., so the remainders n mod 3 cycle through 1, 2 and 0,
    // and every padding form is met. Each slice ends at byte 255.
    for (size_t n = 1; n <= all.size(); n += 7) {
        std::string plain = all.substr(all.size() - n);
        unsigned long textLen = 0;
        Owned<char> text(ECBase64::Encode(Bytes(plain), n, &textLen));
        ASSERT_NE(text, nullptr);
        unsigned long len = 0;
        Owned<unsigned char> back(ECBase64::Decode(text.get(), textLen, &len));
        ASSERT_NE(back, nullptr);
        EXPECT_EQ(std::string(reinterpret_cast<char*>(back.get()), len), plain) << n;
    }
}

TEST(ECBase64, RefusesBadArguments) {
    unsigned long len = 99;
    EXPECT_EQ(ECBase64::Encode(nullptr, 3, &len), nullptr);
    EXPECT_EQ(ECBase64::Encode(Bytes("abc"), 3, nullptr), nullptr);
    EXPECT_EQ(ECBase64::Encode(Bytes("abc"), 0, &len), nullptr);
    EXPECT_EQ(ECBase64::Decode(nullptr, 4, &len), nullptr);
    EXPECT_EQ(ECBase64::Decode("Zm9v", 4, nullptr), nullptr);
    EXPECT_EQ(ECBase64::Decode("Zm9v", 0, &len), nullptr);
    EXPECT_EQ(ECBase64::Decode("Zm9vYm", 6, &len), nullptr);  // not a multiple of 4
    // A refused call never writes the length.
    EXPECT_EQ(len, 99u);
}

TEST(ECBase64, DecodingIsLenientAndBoundedByTheAnnouncedLength) {
    struct Case {
        std::string text;
        std::string plain;
    };
    const Case cases[] = {
        // Two "=" at the end: 8 / 4 * 3 - 2 bytes.
        {"Zm9vYg==", "foob"},
        // Characters outside the alphabet count as 0.
        {"!!!!", std::string(3, '\0')},
        {"Zm9v\n\n\n\n", std::string("foo\0\0\0", 6)},
        // Only the padding among the last two characters shortens the result;
        // a "=" inside counts as 0 and the bytes beyond the length are dropped.
        {"Zg==Zg==", std::string("f\0\0f", 4)},
        {"====", std::string(1, '\0')},
    };
    // For "====" the length is 4 / 4 * 3 = 3, less 2 for the final padding, leaving one zero byte.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        unsigned long len = 0;
        Owned<unsigned char> plain(ECBase64::Decode(c.text.c_str(), c.text.size(), &len));
        ASSERT_NE(plain, nullptr);
        EXPECT_EQ(std::string(reinterpret_cast<char*>(plain.get()), len), c.plain);
    }
}

TEST(ECHex, EncodesUpperCaseHighDigitFirst) {
    std::string all = AllBytes();
    unsigned long len = 0;
    Owned<char> text(ECHex::Encode(Bytes(all), all.size(), &len));
    ASSERT_NE(text, nullptr);
    // Two characters per byte: 256 bytes give 512 characters.
    EXPECT_EQ(len, 512u);
    std::string hex(text.get());
    ASSERT_EQ(hex.size(), 512u);
    EXPECT_EQ(hex.substr(0, 8), "00010203");
    EXPECT_EQ(hex.substr(2 * 0xAB, 2), "AB");
    EXPECT_EQ(hex.substr(508), "FEFF");
    EXPECT_EQ(hex.find_first_of("abcdef"), std::string::npos);

    Owned<unsigned char> back(ECHex::Decode(Bytes(hex), hex.size(), &len));
    ASSERT_NE(back, nullptr);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(back.get()), len), all);
}

TEST(ECHex, DecodesOddLengthsAnyCaseAndBadDigits) {
    struct Case {
        std::string text;
        std::string bytes;
    };
    // The cases agree with a byte built as (high << 4) | low, where a non-digit is 0xFF. In the
    // high place it only sets the upper four bits ("z1" gives F1), while in the low place it fills
    // the whole byte ("1z" gives FF).
    const Case cases[] = {
        {"abCD", "\xab\xcd"},
        {"abc", "\x0a\xbc"},  // the first digit alone makes the first byte
        {"7", "\x07"},
        // A character that is not a digit counts as all bits set.
        {"z1", "\xf1"},
        {"1z", "\xff"},
        {"zz", "\xff"},
        {"g12", "\xff\x12"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        unsigned long len = 0;
        Owned<unsigned char> bytes(ECHex::Decode(Bytes(c.text), c.text.size(), &len));
        ASSERT_NE(bytes, nullptr);
        // An odd count rounds up: "abc" gives (3 + 1) / 2 = 2 bytes.
        EXPECT_EQ(len, (c.text.size() + 1) / 2);
        EXPECT_EQ(std::string(reinterpret_cast<char*>(bytes.get()), len), c.bytes);
    }
}

TEST(ECHex, RefusesBadArguments) {
    unsigned long len = 99;
    EXPECT_EQ(ECHex::Encode(nullptr, 1, &len), nullptr);
    EXPECT_EQ(ECHex::Encode(Bytes("a"), 1, nullptr), nullptr);
    EXPECT_EQ(ECHex::Encode(Bytes("a"), 0, &len), nullptr);
    EXPECT_EQ(ECHex::Decode(nullptr, 2, &len), nullptr);
    EXPECT_EQ(ECHex::Decode(Bytes("00"), 2, nullptr), nullptr);
    EXPECT_EQ(ECHex::Decode(Bytes("00"), 0, &len), nullptr);
    // As with Base64, no refusal touches the length.
    EXPECT_EQ(len, 99u);
}
