// RSA encryption of the secrets sent to the VDC, checked by decrypting with
// the private key of a key made here.
#include <gtest/gtest.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>

#include <memory>
#include <vector>

#include "RSAEncryptUtility.h"
#include "TestSupport.h"

namespace {

// Makes a key with the given number of bits and reads its modulus as hexadecimal text. modulusHex
// stays empty if the key cannot be made or its modulus cannot be read.
struct KeyPair {
    EVP_PKEY* key = nullptr;
    std::string modulusHex;
    explicit KeyPair(int bits) {
        key = EVP_RSA_gen(bits);
        BIGNUM* n = nullptr;
        if (key != nullptr && EVP_PKEY_get_bn_param(key, OSSL_PKEY_PARAM_RSA_N, &n) > 0) {
            char* hex = BN_bn2hex(n);  // upper-case digits, as some VDCs send them
            modulusHex = hex;
            OPENSSL_free(hex);
        }
        BN_free(n);
    }
    ~KeyPair() { EVP_PKEY_free(key); }
    // The size is given in bytes, so a 1024-bit key gives 128.
    int size() const { return EVP_PKEY_get_size(key); }

    // Decrypts the blocks of a hexadecimal cipher text; false when one fails.
    bool Decrypt(const std::string& hex, std::string& plain) const {
        const std::string bytes = testsupport::BytesOfHex(hex);
        const size_t k = static_cast<size_t>(size());
        // The cipher text must be one or more whole blocks of k bytes. For example, 256 hex digits
        // give 128 bytes, which is one block.
        if (bytes.empty() || bytes.size() % k != 0) {
            return false;
        }
        EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_pkey(nullptr, key, nullptr);
        // PKCS#1 v1.5 padding costs 11 bytes per block, which leaves the 117 bytes of plain text
        // per block checked below.
        bool ok = ctx != nullptr && EVP_PKEY_decrypt_init(ctx) > 0 &&
                  EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_PADDING) > 0;
        // Each block is decrypted on its own, and the results are joined in order.
        for (size_t at = 0; ok && at < bytes.size(); at += k) {
            std::vector<unsigned char> out(k);
            size_t length = out.size();
            ok = EVP_PKEY_decrypt(ctx, out.data(), &length,
                                  reinterpret_cast<const unsigned char*>(bytes.data()) + at, k) > 0;
            plain.append(reinterpret_cast<const char*>(out.data()), length);
        }
        EVP_PKEY_CTX_free(ctx);
        return ok;
    }
};

// The key is made on first use and reused by every test that follows.
const KeyPair& Key1024() {
    static KeyPair pair(1024);
    return pair;
}

TEST(RSAEncryptUtility, EncryptsInBlocksThePrivateKeyDecrypts) {
    const KeyPair& pair = Key1024();
    ASSERT_FALSE(pair.modulusHex.empty());
    RSAEncryptUtility rsa;
    ASSERT_EQ(rsa.setRSAKey(pair.modulusHex, "010001"), 0);
    ASSERT_EQ(rsa.blockCapacity(), 117);
    const struct {
        size_t length;
        size_t blocks;
    } cases[] = {{0, 1}, {6, 1}, {117, 1}, {118, 2}, {200, 2}, {500, 5}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.length);
        std::string plain;
        for (size_t i = 0; i < c.length; ++i) {
            plain += static_cast<char>('a' + i % 26);
        }
        std::string cipher;
        ASSERT_EQ(rsa.rsaPublicKeyEncrypt(reinterpret_cast<const unsigned char*>(plain.data()),
                                          static_cast<long>(plain.size()), cipher),
                  0);
        // Each 128-byte block is written as 256 lower-case hexadecimal digits.
        EXPECT_EQ(cipher.size(), c.blocks * 256);
        EXPECT_EQ(cipher.find_first_not_of("0123456789abcdef"), std::string::npos);
        std::string back;
        ASSERT_TRUE(pair.Decrypt(cipher, back));
        EXPECT_EQ(back, plain);
    }
    // Random padding: the same password never gives the same text twice.
    std::string first;
    std::string second;
    const unsigned char pw[] = "password";
    ASSERT_EQ(rsa.rsaPublicKeyEncrypt(pw, 8, first), 0);
    ASSERT_EQ(rsa.rsaPublicKeyEncrypt(pw, 8, second), 0);
    EXPECT_NE(first, second);
}

// Each bad key returns −1 and also drops the good key set just before it, so the next encryption
// fails and leaves out unchanged. 128 hex digits are 64 bytes, which is 512 bits.
TEST(RSAEncryptUtility, UnfitKeysAreRefusedAndLeaveNoKey) {
    const std::string good = Key1024().modulusHex;
    const struct {
        const char* what;
        std::string modulus;
        std::string exponent;
    } cases[] = {
        {"empty", "", "010001"},
        {"odd length", good.substr(1), "010001"},
        {"not hexadecimal", "zz" + good.substr(2), "010001"},
        {"too short", "C0FFEE", "010001"},
        {"512 bits", good.substr(0, 128), "010001"},
        {"bad exponent", good, "01000g"},
        {"empty exponent", good, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        RSAEncryptUtility rsa;
        ASSERT_EQ(rsa.setRSAKey(good, "010001"), 0);
        EXPECT_EQ(rsa.setRSAKey(c.modulus, c.exponent), -1);
        std::string out = "kept";
        const unsigned char pw[] = "pw";
        EXPECT_EQ(rsa.rsaPublicKeyEncrypt(pw, 2, out), -1);
        EXPECT_EQ(out, "kept");
    }
    RSAEncryptUtility rsa;
    std::string out;
    // Encryption is refused with no key, with a null buffer and with a negative length.
    EXPECT_EQ(rsa.rsaPublicKeyEncrypt(nullptr, 0, out), -1);
    ASSERT_EQ(rsa.setRSAKey(good, "010001"), 0);
    EXPECT_EQ(rsa.rsaPublicKeyEncrypt(nullptr, 1, out), -1);
    EXPECT_EQ(rsa.rsaPublicKeyEncrypt(reinterpret_cast<const unsigned char*>("x"), -1, out), -1);
}

TEST(RSAEncryptUtility, HexConversions) {
    unsigned char bytes[4] = {0};
    // Upper- and lower-case digits are both accepted. Input fails when it is odd in length, is
    // empty, or needs more bytes than the buffer holds: six digits make 3 bytes, which is more
    // than 2.
    EXPECT_EQ(RSAEncryptUtility::hexStr2ByteArray("0aFf", bytes, 4), 0);
    EXPECT_EQ(bytes[0], 0x0a);
    EXPECT_EQ(bytes[1], 0xff);
    EXPECT_EQ(RSAEncryptUtility::hexStr2ByteArray("0aFf00", bytes, 2), -1);
    EXPECT_EQ(RSAEncryptUtility::hexStr2ByteArray("abc", bytes, 4), -1);
    EXPECT_EQ(RSAEncryptUtility::hexStr2ByteArray("", bytes, 4), -1);
    std::string hex = "x";
    // The digits are added to the end of the string in lower case, so "x" becomes "x0aff".
    EXPECT_EQ(RSAEncryptUtility::byteArray2HexStr(bytes, 2, hex), 0);
    EXPECT_EQ(hex, "x0aff");
    EXPECT_EQ(RSAEncryptUtility::byteArray2HexStr(nullptr, 2, hex), -1);
}

}  // namespace
