/*
 * Checks ECMD5 against known digests through three routes: one Calc call, Update in uneven pieces
 * followed by Final, and CalcFile on a temporary file. It also tests that refused input keeps the
 * previous digest and that Init starts over. Finally it tests the fixed-length hex conversions
 * Array2String and String2Array, including what they refuse and where String2Array stops. Digest
 * text is compared as 32 upper-case hex characters.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "TestSupport.h"
#include "Torvin/ECMD5.h"

namespace {

const char kEmptyDigest[] = "D41D8CD98F00B204E9800998ECF8427E";

// Pairs a message with the upper-case hex digest expected for it.
struct Vector {
    std::string message;
    const char* digest;
};

// The RFC 1321 test suite, then lengths around the padding boundaries (55 still
// fits the length in the same block, 56 needs a second one) and a long message.
const Vector kVectors[] = {
    {"", kEmptyDigest},
    {"a", "0CC175B9C0F1B6A831C399E269772661"},
    {"abc", "900150983CD24FB0D6963F7D28E17F72"},
    {"message digest", "F96B697D7CB7938D525A2F31AAF161D0"},
    {"abcdefghijklmnopqrstuvwxyz", "C3FCD3D76192E4007DFB496CCA67E13B"},
    {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789",
     "D174AB98D277D9F5A5611C2C9F419D9F"},
    {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
     "57EDF4A22BE3C955AC49DA2E2107B67A"},
    {std::string(55, 'a'), "EF1772B6DFF9A122358552954AD0DF65"},
    {std::string(56, 'a'), "3B0C8AC703F828B04C6C197006D17218"},
    {std::string(63, 'a'), "B06521F39153D618550606BE297466D5"},
    {std::string(64, 'a'), "014842D480B571495A4A0363793F7367"},
    {std::string(65, 'a'), "C743A45E0D2E6A95CB859ADAE0248435"},
    {std::string(1000000, 'a'), "7707D6AE4E027C70EEA2A935C2296F21"},
};

// The buffer holds 32 hex characters plus the NUL. A refused conversion is recorded as a test
// failure, but the text is still returned.
std::string ArrayText(const unsigned char* digest) {
    char text[33];
    EXPECT_TRUE(ECMD5::Array2String(digest, 16, text, sizeof(text)));
    return text;
}

}  // namespace

TEST(ECMD5, TestSuiteVectorsByEveryEntryPoint) {
    testsupport::TempRoot root;
    ECMD5 md5;
    for (const Vector& v : kVectors) {
        SCOPED_TRACE("length " + std::to_string(v.message.size()));
        const auto* bytes = reinterpret_cast<const unsigned char*>(v.message.data());

        // One call.
        md5.Init();
        // Calc refuses an empty string, so the empty message's digest is produced by Init followed
        // directly by Final.
        if (v.message.empty()) {
            EXPECT_FALSE(md5.Calc(v.message.c_str()));
            md5.Final();
        } else {
            EXPECT_TRUE(md5.Calc(v.message.c_str()));
        }
        EXPECT_STREQ(md5.GetString(), v.digest);
        EXPECT_EQ(ArrayText(md5.GetArray()), v.digest);

        // Uneven pieces, so that every block boundary falls inside an Update.
        md5.Init();
        // Piece sizes cycle 1, 2, …, 70, 1, …. For example, the first ten pieces cover 55 bytes,
        // so the eleventh, covering bytes 55 to 65, straddles the 64-byte block boundary. The min
        // trims the last piece to what is left.
        for (size_t pos = 0, step = 1; pos < v.message.size(); pos += step, step = step % 70 + 1) {
            md5.Update(bytes + pos, std::min(step, v.message.size() - pos));
        }
        md5.Final();
        EXPECT_STREQ(md5.GetString(), v.digest);

        // From a file.
        std::string path = root.WriteFile("/data/message", v.message);
        md5.Init();
        EXPECT_TRUE(md5.CalcFile(path.c_str()));
        EXPECT_STREQ(md5.GetString(), v.digest);
    }
}

TEST(ECMD5, BinaryDataIsNotCutAtZeroBytes) {
    // The 3072 bytes repeat 0 through 255 twelve times, so they contain zero bytes. A Calc given
    // an explicit length must hash past each of them.
    unsigned char data[256 * 12];
    for (size_t i = 0; i < sizeof(data); ++i) {
        data[i] = static_cast<unsigned char>(i);
    }
    ECMD5 md5;
    EXPECT_TRUE(md5.Calc(data, sizeof(data)));
    EXPECT_STREQ(md5.GetString(), "A52DFF8366B1473D2E13EDD2415DEF67");
}

TEST(ECMD5, RefusedInputLeavesThePreviousDigest) {
    ECMD5 md5;
    ASSERT_TRUE(md5.Calc("abc"));
    // Each refusal returns false and leaves the digest of "abc" in place: an empty string, a null
    // pointer, a zero length, a null path and a missing file.
    EXPECT_FALSE(md5.Calc(""));
    EXPECT_FALSE(md5.Calc(static_cast<const char*>(nullptr)));
    EXPECT_FALSE(md5.Calc(static_cast<const unsigned char*>(nullptr), 3));
    EXPECT_FALSE(md5.Calc(reinterpret_cast<const unsigned char*>("abc"), 0));
    EXPECT_FALSE(md5.CalcFile(nullptr));
    EXPECT_FALSE(md5.CalcFile("/nonexistent/folder/file"));
    EXPECT_STREQ(md5.GetString(), "900150983CD24FB0D6963F7D28E17F72");
}

TEST(ECMD5, InitStartsAFreshDigest) {
    // Before any Calc, the text is empty and the array is all zeros.
    ECMD5 fresh;
    EXPECT_STREQ(fresh.GetString(), "");
    EXPECT_EQ(ArrayText(fresh.GetArray()), std::string(32, '0'));

    ECMD5 md5;
    ASSERT_TRUE(md5.Calc("abc"));
    ASSERT_TRUE(md5.Calc("a"));  // no Init: continues the finished message
    EXPECT_STRNE(md5.GetString(), "0CC175B9C0F1B6A831C399E269772661");
    // Init clears both the digest text and the running state, so "a" then hashes on its own.
    md5.Init();
    EXPECT_STREQ(md5.GetString(), "");
    ASSERT_TRUE(md5.Calc("a"));
    EXPECT_STREQ(md5.GetString(), "0CC175B9C0F1B6A831C399E269772661");
}

TEST(ECMD5, ArrayAndStringConversions) {
    const unsigned char digest[16] = {0x00, 0x01, 0x7F, 0x80, 0xAB, 0xCD, 0xEF, 0xFF,
                                      0x10, 0x32, 0x54, 0x76, 0x98, 0xBA, 0xDC, 0xFE};
    char text[33];
    ASSERT_TRUE(ECMD5::Array2String(digest, 16, text, 33));
    EXPECT_STREQ(text, "00017F80ABCDEFFF1032547698BADCFE");

    unsigned char back[16] = {0};
    ASSERT_TRUE(ECMD5::String2Array(text, 33, back, 16));
    EXPECT_EQ(memcmp(back, digest, 16), 0);

    // Lower case is read as well.
    unsigned char lower[16] = {0};
    ASSERT_TRUE(ECMD5::String2Array("00017f80abcdefff1032547698badcfe", 33, lower, 16));
    EXPECT_EQ(memcmp(lower, digest, 16), 0);
}

TEST(ECMD5, ConversionsRefuseWrongLengthsWithoutWriting) {
    const unsigned char digest[16] = {1};
    char text[40];
    memset(text, 'x', sizeof(text));
    // Array2String takes exactly 16 input bytes and exactly 33 output bytes. Every refusal,
    // including a null on either side, writes nothing, which the 'x' filler shows.
    EXPECT_FALSE(ECMD5::Array2String(digest, 16, text, 32));
    EXPECT_FALSE(ECMD5::Array2String(digest, 16, text, 34));
    EXPECT_FALSE(ECMD5::Array2String(digest, 15, text, 33));
    EXPECT_FALSE(ECMD5::Array2String(nullptr, 16, text, 33));
    EXPECT_FALSE(ECMD5::Array2String(digest, 16, nullptr, 33));
    EXPECT_EQ(std::string(text, sizeof(text)), std::string(sizeof(text), 'x'));

    unsigned char out[17];
    memset(out, 0x5A, sizeof(out));
    const char* hex = "00000000000000000000000000000000";
    // String2Array requires a text length of exactly 33 and an output of exactly 16. A refusal
    // leaves every byte of the 0x5A filler untouched.
    EXPECT_FALSE(ECMD5::String2Array(hex, 32, out, 16));
    EXPECT_FALSE(ECMD5::String2Array(hex, 33, out, 17));
    EXPECT_FALSE(ECMD5::String2Array(nullptr, 33, out, 16));
    EXPECT_FALSE(ECMD5::String2Array(hex, 33, nullptr, 16));
    for (unsigned char b : out) {
        EXPECT_EQ(b, 0x5A);
    }
}

TEST(ECMD5, String2ArrayStopsAtTheFirstBadPair) {
    unsigned char out[16];
    memset(out, 0x5A, sizeof(out));
    // The third pair holds a "g": the first two bytes are set, the rest stay.
    ASSERT_TRUE(ECMD5::String2Array("0102g3040506070809101112131415AB", 33, out, 16));
    EXPECT_EQ(out[0], 0x01);
    EXPECT_EQ(out[1], 0x02);
    for (int i = 2; i < 16; ++i) {
        EXPECT_EQ(out[i], 0x5A) << i;
    }
    // A short text ends at its NUL, which is no digit.
    memset(out, 0x5A, sizeof(out));
    char shortText[33] = "ABCD";
    // String2Array still returns true after stopping early, so true does not mean all 16 bytes
    // were written.
    ASSERT_TRUE(ECMD5::String2Array(shortText, 33, out, 16));
    EXPECT_EQ(out[0], 0xAB);
    EXPECT_EQ(out[1], 0xCD);
    EXPECT_EQ(out[2], 0x5A);
}
