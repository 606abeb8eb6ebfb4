/*
 * Tests SafeKey. GetEncryptKey reads three 64-digit key parts and a hex work key from files and
 * recovers the work key bytes. AESCBCEncDec and CbcContext run AES-CBC over whole 16-byte blocks
 * and leave the last ciphertext block in the IV. ToHex, FromHex, Align, GetKeyFromFile and
 * StrSnprintf are the byte, text and file helpers used around them. The fixture helpers make key
 * sets, install them under a temporary root and give a reference Cbc. A log capture checks that
 * refusals write lines beginning "3:" and that no key text reaches the log.
 */
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "SafeKeyFixture.h"
#include "TestSupport.h"
#include "Torvin/AESCBCSafeKey.h"
#include "Torvin/Paths.h"

namespace {

// The name of the key folder under the etc directory. The test below builds the expected install
// paths from it.
const char kKeyDir[] = "d82c0fa1m6b3927e4c5p08fb1e7hq63d";

using safekeytest::Bytes;
using safekeytest::Cbc;
using safekeytest::FromHexText;
using safekeytest::Install;
using safekeytest::Installed;
using safekeytest::KeySet;
using safekeytest::RandomBytes;
using safekeytest::ToHexText;

}  // namespace

TEST(SafeKey, InstalledFilesLiveInTheKeyFolderUnderTheRoot) {
    testsupport::TempRoot root;
    SafeKeyFiles files = SafeKey::InstalledKeyFiles();
    const std::string dir = torvin::paths::EtcDir() + "/" + kKeyDir + "/";
    // The etc directory must lie inside the temporary root, so the key files the tests install
    // stay out of the real system.
    EXPECT_EQ(dir.compare(0, root.path().size(), root.path()), 0);
    EXPECT_EQ(files.part1, dir + "6e0b93c1a7f45d28e91c3b07f6a4d215");
    EXPECT_EQ(files.part2, dir + "c39f71e08b2d56a4f0e7c19b3a85d642");
    EXPECT_EQ(files.part3, dir + "8a14e6d2f95c07b3e4a1d8c6092f7b5e");
    EXPECT_EQ(files.workKey, dir + "f2d6b0a8c41e97350bd2e8f4a6c9173d");
}

// The whole road: installed files, the work key, then a secret kept at rest
// the way the callers keep it.
TEST(SafeKey, RecoversWorkKeyAndKeepsSecretsAtRest) {
    testsupport::TempRoot root;
    testsupport::LogCapture log;
    // Shared hands out one key set by const reference, reused by the tests that need no special
    // sizes.
    const KeySet& set = KeySet::Shared();
    // Line ends after the key parts and the work key are no part of them.
    Installed files = Install(root, set.parts[0] + "\n", set.parts[1] + "\n", set.parts[2],
                              set.workKeyText + "\n");

    // Install writes the four texts in the order given, and paths[0] to paths[3] follow that
    // order.
    SafeKey store;
    // 32 bytes asks for the whole work key of the shared set, which the next check compares byte
    // for byte.
    char workKey[32] = {};
    ASSERT_TRUE(store.GetEncryptKey(files.paths[0].c_str(), files.paths[1].c_str(),
                                    files.paths[2].c_str(), files.paths[3].c_str(), workKey, 32));
    EXPECT_EQ(Bytes(workKey, workKey + 32), set.workKey);
    // The callers' form: the first 16 bytes only.
    char shortKey[17] = {};
    // A sentinel just past the 16 bytes asked for. The check after the call shows that
    // GetEncryptKey writes exactly outLen bytes and no terminator.
    shortKey[16] = 'x';
    ASSERT_TRUE(store.GetEncryptKey(files.paths[0].c_str(), files.paths[1].c_str(),
                                    files.paths[2].c_str(), files.paths[3].c_str(), shortKey, 16));
    EXPECT_EQ(Bytes(shortKey, shortKey + 16), Bytes(set.workKey.begin(), set.workKey.begin() + 16));
    EXPECT_EQ(shortKey[16], 'x');

    // Encrypt a password with the 16-byte work key and the IV from key part 1.
    const std::string secret = "p@ssw0rd with spaces";
    // Align rounds up to a multiple of 16. The 20-byte secret becomes 32, and the plain buffer is
    // zero-padded to that length.
    unsigned len = SafeKey::Align(static_cast<unsigned>(secret.size()), 16);
    ASSERT_EQ(len, 32u);
    std::vector<unsigned char> plain(len, 0);
    memcpy(plain.data(), secret.data(), secret.size());
    char part1[65] = {};
    // Reads the first 64 characters of key part 1, and the 65th byte of the buffer stays zero as a
    // terminator.
    ASSERT_EQ(SafeKey::GetKeyFromFile(files.paths[0].c_str(), part1, 64), 0);
    unsigned char iv[16] = {};
    // Only 15 bytes are copied, so the 16th IV byte stays zero. The reference IV and the IV
    // rebuilt for decryption are made the same way.
    memcpy(iv, part1, 15);
    std::vector<unsigned char> cipher(len);
    const auto* key = reinterpret_cast<const unsigned char*>(shortKey);
    ASSERT_TRUE(
        SafeKey::AESCBCEncDec(key, 16, plain.data(), cipher.data(), len, iv, SAFEKEY_ENCRYPT));
    // AESCBCEncDec has already overwritten iv with the last ciphertext block, so a fresh IV is
    // built from the raw part text for the reference.
    unsigned char freshIv[16] = {};
    memcpy(freshIv, set.parts[0].data(), 15);
    EXPECT_EQ(cipher, Cbc(Bytes(key, key + 16), freshIv, plain, true));

    char hex[65];
    // 32 bytes give 64 hex digits, and the 65-byte buffer leaves room for the terminator.
    ASSERT_EQ(SafeKey::ToHex(cipher.data(), static_cast<int>(len), hex, sizeof(hex)), 64);
    std::vector<unsigned char> back(1024, 0);
    // The 64 digits decode back into 32 bytes. The 1024-byte buffer only needs to be large enough.
    ASSERT_EQ(SafeKey::FromHex(hex, 64, back.data(), 1024), 32);
    // The encryption left the last ciphertext block in iv, so the IV is rebuilt from part 1 with a
    // zero last byte before decrypting in place.
    memcpy(iv, part1, 15);
    memset(iv + 15, 0, 1);
    ASSERT_TRUE(SafeKey::AESCBCEncDec(key, 16, back.data(), back.data(), len, iv, SAFEKEY_DECRYPT));
    // The zero padding after the secret ends the string, so the comparison covers exactly the
    // secret.
    EXPECT_EQ(std::string(reinterpret_cast<char*>(back.data())), secret);

    // No key material reached the log.
    const std::string all = log.All();
    // Only the first 16 characters are searched for, so even a partial leak of a part, the work
    // key text or its hex form is caught.
    for (const auto& part : set.parts) {
        EXPECT_EQ(all.find(part.substr(0, 16)), std::string::npos);
    }
    EXPECT_EQ(all.find(set.workKeyText.substr(0, 16)), std::string::npos);
    EXPECT_EQ(all.find(ToHexText(set.workKey).substr(0, 16)), std::string::npos);
}

TEST(SafeKey, WorkKeyOfOneBlockDecryptsExactlyOneBlock) {
    testsupport::TempRoot root;
    // Make(16) makes a set with a 16-byte work key, whose hex text is 32 digits, one AES block.
    KeySet set = KeySet::Make(16);
    ASSERT_EQ(set.workKeyText.size(), 32u);
    Installed files = Install(root, set.parts[0], set.parts[1], set.parts[2], set.workKeyText);
    SafeKey store;
    char out[16] = {};
    ASSERT_TRUE(store.GetEncryptKey(files.paths[0].c_str(), files.paths[1].c_str(),
                                    files.paths[2].c_str(), files.paths[3].c_str(), out, 16));
    EXPECT_EQ(Bytes(out, out + 16), set.workKey);
    // Two blocks cannot come out of one.
    char two[32] = {};
    // A work key of one block cannot supply 32 bytes, so the call is refused.
    EXPECT_FALSE(store.GetEncryptKey(files.paths[0].c_str(), files.paths[1].c_str(),
                                     files.paths[2].c_str(), files.paths[3].c_str(), two, 32));
}

// A work key of the full 1024 characters, followed by a CR LF line end.
TEST(SafeKey, WorkKeyOfMaximumLengthIsAccepted) {
    testsupport::TempRoot root;
    // Make(512) gives 1024 hex digits. The CR LF after them must be ignored, like the lone LF in
    // the shared-set test.
    KeySet set = KeySet::Make(512);
    ASSERT_EQ(set.workKeyText.size(), 1024u);
    Installed files =
        Install(root, set.parts[0], set.parts[1], set.parts[2], set.workKeyText + "\r\n");
    SafeKey store;
    std::vector<char> out(512);
    ASSERT_TRUE(store.GetEncryptKey(files.paths[0].c_str(), files.paths[1].c_str(),
                                    files.paths[2].c_str(), files.paths[3].c_str(), out.data(),
                                    512));
    EXPECT_EQ(Bytes(out.begin(), out.end()), set.workKey);
}

// Missing, short and malformed files are refused with a logged error, and the
// output is left alone.
TEST(SafeKey, RefusesBadKeyFiles) {
    const KeySet& set = KeySet::Shared();
    const std::string& p1 = set.parts[0];
    const std::string& p2 = set.parts[1];
    const std::string& p3 = set.parts[2];
    const std::string& w = set.workKeyText;
    std::string badDigit = p2;
    // One digit is swapped for a letter outside hex, so the part keeps its length but fails the
    // digit check.
    badDigit[10] = 'g';
    std::string badWork = w;
    // The same for the work key text: right length, one bad digit.
    badWork[3] = 'z';
    struct Case {
        const char* name;
        std::string files[4];
        int missing;  // index of a file not installed, -1 for none
        unsigned long outLen;
    };
    // Each row breaks one thing: a missing file, an empty or short part, a part of 63 digits
    // padded to 64 characters by a line feed, a non-hex digit, a work key too short for outLen,
    // one grown by 1024 extra digits past the accepted maximum, or an outLen that is not a
    // positive multiple of 16.
    const Case cases[] = {
        {"missing key part", {p1, p2, p3, w}, 1, 16},
        {"missing work key", {p1, p2, p3, w}, 3, 16},
        {"empty key part", {p1, p2, "", w}, -1, 16},
        {"63 digits and a line feed", {p1.substr(0, 63) + "\n", p2, p3, w}, -1, 16},
        {"short key part", {p1, p2.substr(0, 40), p3, w}, -1, 16},
        {"key part with a non-digit", {p1, badDigit, p3, w}, -1, 16},
        {"empty work key", {p1, p2, p3, ""}, -1, 16},
        {"work key shorter than asked", {p1, p2, p3, w.substr(0, 30)}, -1, 16},
        {"work key with a non-digit", {p1, p2, p3, badWork}, -1, 16},
        {"work key too long", {p1, p2, p3, w + std::string(1024, '0')}, -1, 16},
        {"length not a multiple of 16", {p1, p2, p3, w}, -1, 20},
        {"length zero", {p1, p2, p3, w}, -1, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        testsupport::TempRoot root;
        testsupport::LogCapture log;
        Installed files = Install(root, c.files[0], c.files[1], c.files[2], c.files[3]);
        // The file is installed and then removed, so its path exists in the list but the file is
        // gone.
        if (c.missing >= 0) {
            unlink(files.paths[c.missing].c_str());
        }
        SafeKey store;
        char out[32];
        // The buffer is filled with 0x5a so the check after the call catches any byte written on
        // refusal.
        memset(out, 0x5a, sizeof(out));
        EXPECT_FALSE(store.GetEncryptKey(files.paths[0].c_str(), files.paths[1].c_str(),
                                         files.paths[2].c_str(), files.paths[3].c_str(), out,
                                         c.outLen));
        EXPECT_EQ(Bytes(out, out + 32), Bytes(32, 0x5a));
        bool errorLogged = false;
        for (const auto& line : log.Lines()) {
            // rfind with position 0 tests whether the line starts with "3:", the prefix the
            // refusals here log.
            errorLogged = errorLogged || line.rfind("3:", 0) == 0;
        }
        EXPECT_TRUE(errorLogged);
        // The refusal text must not show part 1, not even in the row where part 1 is the faulty
        // file.
        EXPECT_EQ(log.All().find(p1.substr(0, 16)), std::string::npos);
    }
    SafeKey store;
    char out[16];
    // A null path or a null output buffer is refused as well.
    EXPECT_FALSE(store.GetEncryptKey(nullptr, "b", "c", "d", out, 16));
    EXPECT_FALSE(store.GetEncryptKey("a", "b", "c", "d", nullptr, 16));
}

TEST(SafeKey, InitAndRootKeyCheckTheirArguments) {
    SafeKey store;
    const std::string part(64, 'a');
    // SafeKeyInit returns -1 when a part is one character short, one character long, or null.
    EXPECT_EQ(store.SafeKeyInit(part.c_str(), part.c_str(), std::string(63, 'a').c_str()), -1);
    EXPECT_EQ(store.SafeKeyInit(part.c_str(), nullptr, part.c_str()), -1);
    EXPECT_EQ(store.SafeKeyInit(part.c_str(), part.c_str(), std::string(65, 'a').c_str()), -1);
    unsigned char salt[32] = {};
    unsigned char out[32];
    // GetRootKey returns 0 when it refuses: a null part, a salt length of zero, or a part that is
    // not 64 characters long.
    EXPECT_EQ(store.GetRootKey(part.c_str(), part.c_str(), nullptr, salt, 32, out), 0);
    EXPECT_EQ(store.GetRootKey(part.c_str(), part.c_str(), part.c_str(), salt, 0, out), 0);
    EXPECT_EQ(store.GetRootKey(part.c_str(), "abc", part.c_str(), salt, 32, out), 0);
    unsigned char block[32] = {};
    unsigned char iv[16] = {};
    // SafeKeyDec returns -1 for a length that is not a positive multiple of 16, and for a null IV.
    EXPECT_EQ(store.SafeKeyDec(block, block, 20, iv), -1);
    EXPECT_EQ(store.SafeKeyDec(block, block, 0, iv), -1);
    EXPECT_EQ(store.SafeKeyDec(block, block, 16, nullptr), -1);
}

// NIST SP 800-38A, F.2.1 and F.2.5 (CBC-AES128 and CBC-AES256, encryption).
TEST(SafeKey, AesCbcMatchesKnownAnswersAndChainsTheIv) {
    struct Vector {
        const char* key;
        const char* iv;
        const char* plain;
        const char* cipher;
    };
    // Both vectors use the same IV and two-block plaintext and differ in key length, 16 and 32
    // bytes, so both AES key sizes are checked.
    const Vector vectors[] = {
        {"2b7e151628aed2a6abf7158809cf4f3c", "000102030405060708090a0b0c0d0e0f",
         "6bc1bee22e409f96e93d7e117393172aae2d8a571e03ac9c9eb76fac45af8e51",
         "7649abac8119b246cee98e9b12e9197d5086cb9b507219ee95db113a917678b2"},
        {"603deb1015ca71be2b73aef0857d77811f352c073b6108d72d9810a30914dff4",
         "000102030405060708090a0b0c0d0e0f",
         "6bc1bee22e409f96e93d7e117393172aae2d8a571e03ac9c9eb76fac45af8e51",
         "f58c4c04d6e5f1ba779eabfb5f7bfbd69cfc4e967edb808d679f777bc6702c7d"},
    };
    for (const Vector& v : vectors) {
        Bytes key = FromHexText(v.key);
        Bytes iv0 = FromHexText(v.iv);
        Bytes plain = FromHexText(v.plain);
        Bytes expected = FromHexText(v.cipher);
        SCOPED_TRACE(v.key);

        // iv is a copy of iv0 because AESCBCEncDec writes the chaining value back into it.
        Bytes iv = iv0;
        Bytes out(32);
        ASSERT_TRUE(SafeKey::AESCBCEncDec(key.data(), static_cast<unsigned>(key.size()),
                                          plain.data(), out.data(), 32, iv.data(),
                                          SAFEKEY_ENCRYPT));
        EXPECT_EQ(out, expected);
        // The IV now holds the last ciphertext block.
        EXPECT_EQ(iv, Bytes(expected.begin() + 16, expected.end()));

        // Two calls chained through the IV give the same ciphertext as one.
        iv = iv0;
        Bytes chained(32);
        // Two 16-byte calls give the same output as one 32-byte call, because the first call
        // leaves its ciphertext block in iv for the second.
        ASSERT_TRUE(SafeKey::AESCBCEncDec(key.data(), static_cast<unsigned>(key.size()),
                                          plain.data(), chained.data(), 16, iv.data(),
                                          SAFEKEY_ENCRYPT));
        ASSERT_TRUE(SafeKey::AESCBCEncDec(key.data(), static_cast<unsigned>(key.size()),
                                          plain.data() + 16, chained.data() + 16, 16, iv.data(),
                                          SAFEKEY_ENCRYPT));
        EXPECT_EQ(chained, expected);

        // Decryption in place, the IV again left at the last ciphertext block.
        iv = iv0;
        Bytes buf = expected;
        // Input and output are the same buffer. After decryption iv holds the last input block,
        // which is the last ciphertext block.
        ASSERT_TRUE(SafeKey::AESCBCEncDec(key.data(), static_cast<unsigned>(key.size()), buf.data(),
                                          buf.data(), 32, iv.data(), SAFEKEY_DECRYPT));
        EXPECT_EQ(buf, plain);
        EXPECT_EQ(iv, Bytes(expected.begin() + 16, expected.end()));
    }
}

// A context sets its key up once: message after message, each from the
// vector it is given, it gives what a call of its own would, whatever the
// messages before it left behind.
TEST(SafeKey, AesCbcContextRunsMessageAfterMessageUnderItsKey) {
    Bytes key = FromHexText("2b7e151628aed2a6abf7158809cf4f3c");
    Bytes iv0 = FromHexText("000102030405060708090a0b0c0d0e0f");
    Bytes plain = FromHexText("6bc1bee22e409f96e93d7e117393172aae2d8a571e03ac9c9eb76fac45af8e51");
    Bytes expected =
        FromHexText("7649abac8119b246cee98e9b12e9197d5086cb9b507219ee95db113a917678b2");
    // Each context is built once and then reused for all three rounds below.
    CbcContext encrypt(key.data(), 16, SAFEKEY_ENCRYPT);
    CbcContext decrypt(key.data(), 16, SAFEKEY_DECRYPT);
    for (int message = 0; message < 3; ++message) {
        SCOPED_TRACE(message);
        Bytes iv = iv0;
        Bytes buf = plain;
        ASSERT_TRUE(encrypt.Run(buf.data(), buf.data(), 32, iv.data()));
        EXPECT_EQ(buf, expected);
        EXPECT_EQ(iv, Bytes(expected.begin() + 16, expected.end()));
        // One block alone, from another vector: nothing of the last message
        // carries over.
        Bytes other = FromHexText("7649abac8119b246cee98e9b12e9197d");
        Bytes block(plain.begin() + 16, plain.end());
        ASSERT_TRUE(encrypt.Run(block.data(), block.data(), 16, other.data()));
        EXPECT_EQ(block, Bytes(expected.begin() + 16, expected.end()));

        iv = iv0;
        ASSERT_TRUE(decrypt.Run(buf.data(), buf.data(), 32, iv.data()));
        EXPECT_EQ(buf, plain);
    }

    unsigned char out[32];
    memset(out, 0x77, sizeof(out));
    Bytes iv = iv0;
    // A 17-byte key leaves the context unable to run. A working context refuses a 20-byte length.
    // Neither call touches out or iv.
    CbcContext refused(key.data(), 17, SAFEKEY_ENCRYPT);
    EXPECT_FALSE(refused.Run(plain.data(), out, 32, iv.data()));
    EXPECT_FALSE(encrypt.Run(plain.data(), out, 20, iv.data()));
    EXPECT_EQ(Bytes(out, out + 32), Bytes(32, 0x77));
    EXPECT_EQ(iv, iv0);
}

TEST(SafeKey, AesCbcRefusesBadArgumentsWithoutWriting) {
    // Only the first byte of each array is set. The values do not matter because every case below
    // is refused.
    unsigned char key[32] = {1};
    unsigned char in[32] = {2};
    unsigned char out[32];
    unsigned char iv[16] = {};
    struct Case {
        const char* name;
        const unsigned char* key;
        unsigned keyLen;
        const unsigned char* in;
        unsigned char* out;
        unsigned len;
        unsigned char* iv;
    };
    // Each row spoils one argument of an otherwise valid call: the length, the key length, or a
    // null pointer.
    const Case cases[] = {
        {"length 20", key, 16, in, out, 20, iv},     {"length 0", key, 16, in, out, 0, iv},
        {"key length 17", key, 17, in, out, 16, iv}, {"key length 0", key, 0, in, out, 16, iv},
        {"null key", nullptr, 16, in, out, 16, iv},  {"null in", key, 16, nullptr, out, 16, iv},
        {"null out", key, 16, in, nullptr, 16, iv},  {"null iv", key, 16, in, out, 16, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        memset(out, 0x77, sizeof(out));
        EXPECT_FALSE(
            SafeKey::AESCBCEncDec(c.key, c.keyLen, c.in, c.out, c.len, c.iv, SAFEKEY_ENCRYPT));
        // A refusal writes neither to out nor to iv.
        EXPECT_EQ(Bytes(out, out + 32), Bytes(32, 0x77));
        EXPECT_EQ(Bytes(iv, iv + 16), Bytes(16, 0));
    }
}

TEST(SafeKey, HexAndAlignHelpers) {
    struct AlignCase {
        unsigned len, block, expected;
    };
    // Align rounds len up to the next multiple of block: 20 becomes 32, 1 becomes 16, and 0 stays
    // 0. A block of 0 gives 0, and 0xFFFFFFFF gives 0 because rounding up would go past the
    // unsigned range.
    for (const AlignCase& c :
         {AlignCase{20, 16, 32}, AlignCase{32, 16, 32}, AlignCase{0, 16, 0}, AlignCase{5, 0, 0},
          AlignCase{1, 16, 16}, AlignCase{0xFFFFFFFFu, 16, 0}}) {
        EXPECT_EQ(SafeKey::Align(c.len, c.block), c.expected) << c.len << "/" << c.block;
    }

    unsigned char bytes[16];
    for (int i = 0; i < 16; ++i) {
        // i * 17 gives 0x00, 0x11 and so on up to 0xff, so the hex text repeats each digit twice.
        bytes[i] = static_cast<unsigned char>(i * 17);
    }
    char small[32];
    memset(small, 'q', sizeof(small));
    // 16 bytes need 32 digits plus a terminator. A 32-byte buffer is refused and left untouched.
    EXPECT_EQ(SafeKey::ToHex(bytes, 16, small, 32), 0);
    EXPECT_EQ(std::string(small, 32), std::string(32, 'q'));
    char room[33];
    EXPECT_EQ(SafeKey::ToHex(bytes, 16, room, 33), 32);
    EXPECT_STREQ(room, "00112233445566778899aabbccddeeff");
    EXPECT_EQ(SafeKey::ToHex(nullptr, 16, room, 33), 0);

    unsigned char out[4] = {};
    // Digits of either case are accepted, and the result is the number of bytes written.
    EXPECT_EQ(SafeKey::FromHex("aBcD0f", 6, out, 4), 3);
    EXPECT_EQ(Bytes(out, out + 3), (Bytes{0xab, 0xcd, 0x0f}));
    // Five bytes would not fit into the 4 bytes of out, so nothing is decoded.
    EXPECT_EQ(SafeKey::FromHex("0a0b0c0d0e", 10, out, 4), 0);  // five bytes do not fit
    EXPECT_EQ(SafeKey::FromHex("abc", 3, out, 4), 1);          // the odd digit is left
    EXPECT_EQ(SafeKey::FromHex(nullptr, 2, out, 4), 0);
    // A non-digit counts 0 as a high digit and 48 as a low digit.
    EXPECT_EQ(SafeKey::FromHex("g1a\n", 4, out, 4), 2);
    EXPECT_EQ(out[0], 0x01);
    EXPECT_EQ(out[1], 0xa0 + 48);
    EXPECT_EQ(SafeKey::HexToDig('F'), 15);
    EXPECT_EQ(SafeKey::HexToDig('x'), 48);
}

TEST(SafeKey, GetKeyFromFileReadsAtMostN) {
    testsupport::TempRoot root;
    testsupport::LogCapture log;
    // WriteFile returns the full path of the file it wrote under the root.
    std::string path = root.WriteFile("/k", "0123456789");
    char buf[8] = {};
    // Only 4 of the 10 characters are read. The zeroed buffer supplies the terminator.
    EXPECT_EQ(SafeKey::GetKeyFromFile(path.c_str(), buf, 4), 0);
    EXPECT_EQ(std::string(buf), "0123");
    // An empty file, a missing file, a folder, a null path and a size of zero all return -1.
    EXPECT_EQ(SafeKey::GetKeyFromFile(root.WriteFile("/empty", "").c_str(), buf, 4), -1);
    EXPECT_EQ(SafeKey::GetKeyFromFile((root.path() + "/none").c_str(), buf, 4), -1);
    EXPECT_EQ(SafeKey::GetKeyFromFile(root.path().c_str(), buf, 4), -1);  // a folder
    EXPECT_EQ(SafeKey::GetKeyFromFile(nullptr, buf, 4), -1);
    EXPECT_EQ(SafeKey::GetKeyFromFile(path.c_str(), buf, 0), -1);
    // The refusals above left error lines and the message for null arguments, quoted here as it is
    // logged.
    EXPECT_TRUE(log.Contains("3:"));
    EXPECT_TRUE(log.Contains("paramters is null"));
}

TEST(SafeKey, StrSnprintfIsBoundedAndTerminated) {
    char buf[8];
    // The result is the number of characters written. On truncation it is 7, the buffer size minus
    // one, and the text stays terminated.
    EXPECT_EQ(SafeKey::StrSnprintf(buf, sizeof(buf), "%s-%d", "abc", 42), 6);
    EXPECT_STREQ(buf, "abc-42");
    EXPECT_EQ(SafeKey::StrSnprintf(buf, sizeof(buf), "%s", "0123456789"), 7);
    EXPECT_STREQ(buf, "0123456");
    // A zero size or a null buffer gives 0 and nothing is written.
    EXPECT_EQ(SafeKey::StrSnprintf(buf, 0, "%s", "x"), 0);
    EXPECT_EQ(SafeKey::StrSnprintf(nullptr, 8, "%s", "x"), 0);
}
