/*
 * Checks the verification of signed texts of two kinds, resource lists (type 0) and configurations
 * (type 1): a body followed by a comment trailer holding "hashmac=" and 40 hex digits of SHA-1
 * over a per-kind salt and the body. The local helpers build such trailers with OpenSSL apart from
 * the library, and Check hands CheckRcOrConfSha1 a NUL-terminated copy. The table pins which edits
 * still verify, which fail and what each path logs, including the rule that only a marker in the
 * last 110 bytes is looked at and that 55 bytes are too few. The last tests cover the library's
 * digest, hex, compare and search helpers.
 */
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "TestSupport.h"
#include "Torvin/CheckResOrConf.h"
#include "Torvin/CheckSha1.h"

namespace {

// The salts the VDC shares, spelled here independently of the library.
const char* const kSalts[] = {"Rc#mv4Tq9Lx2", "Conf@mv7Wp3Kz8"};

const std::string kBody =
    "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<Conf><Item name=\"a\">1</Item>"
    "<Item name=\"b\">two</Item></Conf>\n";

// SHA-1 over the salt and the text, from OpenSSL, as upper-case hex.
std::string Digest(int type, const std::string& text) {
    // The salt is prepended to the text and picked by kind, so type must be 0 or 1 here.
    std::string input = std::string(kSalts[type]) + text;
    unsigned char md[20];
    unsigned int n = 0;
    EXPECT_EQ(EVP_Digest(input.data(), input.size(), md, &n, EVP_sha1(), nullptr), 1);
    static const char kDigits[] = "0123456789ABCDEF";
    std::string out;
    for (unsigned i = 0; i < n; ++i) {
        // High nibble first, then low: 20 digest bytes give 40 upper-case digits.
        out += kDigits[md[i] >> 4];
        out += kDigits[md[i] & 15];
    }
    return out;
}

std::string Lower(std::string s) {
    for (char& c : s) {
        c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
    }
    return s;
}

std::string Signed(int type, const std::string& body = kBody) {
    // Body, then the opening "<!--hashmac=", 40 digits, then "-->".
    return body + "<!--hashmac=" + Digest(type, body) + "-->";
}

// Checks the blob from a NUL-terminated buffer of exactly its length.
bool Check(int type, const std::string& blob) {
    // A copy with a terminator after it; the length passed excludes the NUL.
    std::vector<char> buf(blob.begin(), blob.end());
    buf.push_back('\0');
    return CheckRcOrConfSha1(static_cast<RES_OR_CONF_TYPE>(type), buf.data(),
                             static_cast<int>(blob.size()));
}

}  // namespace

TEST(Integrity, CheckTable) {
    const std::string sig1 = Signed(1);
    // Position of "hashmac=" in sig1: the body, then the four bytes of "<!--". The digest starts 8
    // bytes later.
    const size_t marker = kBody.size() + 4;
    std::string changedText = sig1;
    changedText[5] = 'X';
    std::string changedOpening = sig1;
    // "<!--" becomes "ABCD"; the case expects this to verify, so the opening is not part of what
    // is checked.
    changedOpening.replace(kBody.size(), 4, "ABCD");
    std::string changedTail = sig1 + "<extra/>";
    // Index sig1.size() - 1 is the final '>' of "-->", so the trailer ends "--!" followed by
    // "<extra/>"; still expected to verify, since nothing after the digest counts.
    changedTail[sig1.size() - 1] = '!';
    std::string capitals = sig1;
    // Only the eight letters of "hashmac=" are replaced, so the marker is found
    // case-insensitively.
    capitals.replace(marker, 8, "HASHMAC=");
    std::string lowerDigest = kBody + "<!--hashmac=" + Lower(Digest(1, kBody)) + "-->";
    std::string wrongDigest = sig1;
    // Changes the eighth digest digit; 'A' becomes 'B' and anything else becomes 'A', so it always
    // differs.
    wrongDigest[marker + 8 + 7] = wrongDigest[marker + 8 + 7] == 'A' ? 'B' : 'A';
    // A marker earlier than the last 110 bytes is not looked at.
    std::string early = Signed(1) + std::string(120, ' ');
    // Same with a wrong digest: still accepted, since the digest is never compared.
    std::string earlyBad = wrongDigest + std::string(120, ' ');
    // The marker starts at offset 3, within the first 4 bytes, and is followed by 40 digits and 20
    // dots.
    std::string atStart = "abchashmac=" + Digest(1, "x") + std::string(20, '.');
    // The marker begins right after "<!--" at the start, so nothing precedes the opening to be
    // hashed; the cases expect "1 failed!" for a configuration and "2 failed!" for a resource
    // list.
    std::string nothingHashed = "<!--hashmac=" + Digest(1, "") + std::string(20, '.');

    struct Case {
        const char* name;
        int type;
        std::string blob;
        bool expected;
        const char* log;  // expected in the log, or null
    };
    const Case cases[] = {
        {"configuration intact", 1, sig1, true, nullptr},
        {"resource list intact", 0, Signed(0), true, nullptr},
        {"configuration checked as resource list", 0, sig1, false, nullptr},
        {"resource list checked as configuration", 1, Signed(0), false, nullptr},
        {"one byte of the text changed", 1, changedText, false, nullptr},
        {"trailer opening changed", 1, changedOpening, true, nullptr},
        {"text after the digest changed", 1, changedTail, true, nullptr},
        {"marker in capitals", 1, capitals, true, nullptr},
        {"digest in lower case", 1, lowerDigest, true, nullptr},
        {"one digest character changed", 1, wrongDigest, false, nullptr},
        {"unmarked", 1, kBody, true, "1:[CheckResOrConf.cpp"},
        {"marker before the last 110 bytes", 1, early, true, " not found hashmac!"},
        {"wrong marker before the last 110 bytes", 1, earlyBad, true, " not found hashmac!"},
        {"55 bytes", 1, std::string(55, 'a'), false, "nDataLen(55) is wrong!"},
        {"55 bytes of a marked text", 1, sig1.substr(sig1.size() - 55), false,
         "[MorvaneServiceClient] nDataLen(55) is wrong!"},
        {"56 bytes unmarked", 1, std::string(56, 'a'), true, " not found hashmac!"},
        {"marker within the first 4 bytes", 1, atStart, false, "Content is wrong!"},
        {"nothing before the trailer opening", 1, nothingHashed, false, "1 failed!"},
        {"nothing hashed, resource list", 0, nothingHashed, false, "2 failed!"},
        {"unknown kind", 2, sig1, false, "invalid param!"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh capture per case, so the expected text must come from this case's check.
        testsupport::LogCapture log;
        EXPECT_EQ(Check(c.type, c.blob), c.expected);
        if (c.log != nullptr) {
            EXPECT_TRUE(log.Contains(c.log)) << log.All();
        }
    }
}

TEST(Integrity, UnmarkedBlobIsLoggedAtInfo) {
    testsupport::LogCapture log;
    EXPECT_TRUE(Check(0, kBody));
    ASSERT_EQ(log.Lines().size(), 1u);
    // Level prefix "1:": an unmarked blob is logged as information, not as an error.
    EXPECT_EQ(log.Lines()[0].rfind("1:", 0), 0u);
    EXPECT_TRUE(log.Contains(" not found hashmac!"));
}

// A marker at the very end: its digest would run past the blob. Only the
// blob's own bytes are read (the buffer has no terminator and nothing after it).
TEST(Integrity, MarkerNearTheEndIsReadOnlyWithinTheBlob) {
    testsupport::LogCapture log;
    // 0, 1, 20 and 39 digits are all short of 40; the buffer is exactly the blob, with no
    // terminator, so a check must stop at its end and fail.
    for (size_t digits : {0u, 1u, 20u, 39u}) {
        SCOPED_TRACE(digits);
        std::string blob = kBody + "<!--hashmac=" + Digest(1, kBody).substr(0, digits);
        std::unique_ptr<char[]> exact(new char[blob.size()]);
        memcpy(exact.get(), blob.data(), blob.size());
        EXPECT_FALSE(CheckRcOrConfSha1(CONF_TYPE, exact.get(), static_cast<int>(blob.size())));
    }
    // The marker itself cut at the end is no marker.
    std::string blob = kBody + "<!--hashma";
    std::unique_ptr<char[]> exact(new char[blob.size()]);
    memcpy(exact.get(), blob.data(), blob.size());
    // A cut marker is no marker, so the blob passes as unmarked.
    EXPECT_TRUE(CheckRcOrConfSha1(CONF_TYPE, exact.get(), static_cast<int>(blob.size())));
    // A whole digest that ends the blob exactly is read in full.
    std::string whole = kBody + "<!--hashmac=" + Digest(1, kBody);
    std::unique_ptr<char[]> exactWhole(new char[whole.size()]);
    memcpy(exactWhole.get(), whole.data(), whole.size());
    // 40 digits that end the blob, with no "-->" after them, still verify.
    EXPECT_TRUE(CheckRcOrConfSha1(CONF_TYPE, exactWhole.get(), static_cast<int>(whole.size())));
}

TEST(Integrity, RefusesMissingData) {
    testsupport::LogCapture log;
    // A null pointer, a zero length and a negative length are all refused with an error-level log
    // line.
    EXPECT_FALSE(CheckRcOrConfSha1(CONF_TYPE, nullptr, 100));
    std::string text(100, 'a');
    EXPECT_FALSE(CheckRcOrConfSha1(CONF_TYPE, text.c_str(), 0));
    EXPECT_FALSE(CheckRcOrConfSha1(CONF_TYPE, text.c_str(), -5));
    EXPECT_TRUE(log.Contains("3:"));
    EXPECT_TRUE(log.Contains("invalid param!"));
}

TEST(Integrity, DigestHelpers) {
    testsupport::LogCapture log;
    char out[48];
    GetConfKey conf;
    GetResKey res;
    // A 48-byte output is filled with the 40 digits and cleared after them, so it reads as a C
    // string.
    ASSERT_TRUE(conf.GetHexSha1Value(kBody.data(), static_cast<int>(kBody.size()), out, 48));
    EXPECT_EQ(std::string(out), Digest(1, kBody));  // cleared past the 40 digits
    // 40 bytes is enough; no terminator is written, so only 40 bytes are compared.
    ASSERT_TRUE(res.GetHexSha1Value(kBody.data(), static_cast<int>(kBody.size()), out, 40));
    EXPECT_EQ(std::string(out, 40), Digest(0, kBody));
    EXPECT_NE(Digest(0, kBody), Digest(1, kBody));

    // 39 bytes cannot hold the digest and is refused, naming the length in the log.
    EXPECT_FALSE(conf.GetHexSha1Value(kBody.data(), 10, out, 39));
    EXPECT_TRUE(log.Contains("invalid param! Len = 39"));
    EXPECT_FALSE(conf.GetHexSha1Value(kBody.data(), 0, out, 48));
    EXPECT_FALSE(res.GetHexSha1Value(nullptr, 10, out, 48));
    EXPECT_FALSE(res.GetHexSha1Value(kBody.data(), 10, nullptr, 48));
}

TEST(Integrity, HexCompareAndSearch) {
    CheckValue value;
    const unsigned char in[] = {0x00, 0xAB, 0x7f};
    unsigned char out[6];
    // HexEncode returns the count written, 2 per input byte, in upper case; 5 bytes of room for 3
    // inputs gives -1, no input gives 0, and a negative length or null input gives -1.
    EXPECT_EQ(value.HexEncode(in, 3, out, 6), 6);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(out), 6), "00AB7F");
    EXPECT_EQ(value.HexEncode(in, 3, out, 5), -1);
    EXPECT_EQ(value.HexEncode(in, 0, out, 6), 0);
    EXPECT_EQ(value.HexEncode(in, -1, out, 6), -1);
    EXPECT_EQ(value.HexEncode(nullptr, 3, out, 6), -1);
    EXPECT_EQ(HexEncode(in, 2, out, 4), 4);

    // CheckCompare folds case and gives -1, 0 or 1; "b" against "A" is 1 because the letters
    // compare after folding.
    EXPECT_EQ(value.CheckCompare("abcDEF", "ABCdef"), 0);
    EXPECT_EQ(value.CheckCompare("abc", "abd"), -1);
    EXPECT_EQ(value.CheckCompare("b", "A"), 1);

    const char* text = "xx HashMac=yy";
    EXPECT_EQ(strstrI(text, "hashmac="), text + 3);
    EXPECT_EQ(strstrI(text, "zz"), nullptr);
    // An empty needle finds nothing, unlike strstr, which returns the text itself.
    EXPECT_EQ(strstrI(text, ""), nullptr);
    // FindRandMac with an empty pattern returns the start of the text.
    EXPECT_EQ(FindRandMac(text, strlen(text), ""), text);
    EXPECT_EQ(FindRandMac(text, strlen(text), "HASHMAC="), text + 3);
    // A match that would run past the bound is not one.
    EXPECT_EQ(FindRandMac(text, 10, "hashmac="), nullptr);
    EXPECT_EQ(FindRandMac(text, 11, "hashmac="), text + 3);
}
