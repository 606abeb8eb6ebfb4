// Encrypts what quorin sends the VDC in secret (passwords, a TOTP key) with
// the RSA public key the VDC hands out: PKCS#1 v1.5, block by block, each
// cipher block as lower-case hexadecimal text.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

typedef struct evp_pkey_st EVP_PKEY;

class RSAEncryptUtility {
public:
    // Moduli shorter than this are refused: such a key protects nothing.
    static constexpr int kMinModulusBits = 1024;

    RSAEncryptUtility();
    ~RSAEncryptUtility();
    RSAEncryptUtility(const RSAEncryptUtility&) = delete;
    RSAEncryptUtility& operator=(const RSAEncryptUtility&) = delete;

    // 0 when the key from the hexadecimal modulus and exponent is in place;
    // -1 (and no key held) for text that is empty, of odd length, not
    // hexadecimal, or a modulus too short.
    int setRSAKey(const std::string& modulusHex, const std::string& exponentHex);
    // Appends the hexadecimal cipher text of len bytes to out: 0 when all was
    // encrypted, -1 otherwise (out keeps the blocks appended before).
    int rsaPublicKeyEncrypt(const unsigned char* data, long len, std::string& out);

    // Pairs of hexadecimal digits (either case) to bytes; -1 for an empty or
    // odd-length text, a character that is not a digit, or outLen too small.
    static int hexStr2ByteArray(const std::string& text, unsigned char* out, int outLen);
    static int byteArray2HexStr(const unsigned char* bytes, int len, std::string& out);
    // Plain-text bytes per block for the held key; 0 without one.
    int blockCapacity() const;

private:
    EVP_PKEY* key_ = nullptr;
    int padding_ = 1;  // PKCS#1 v1.5
};
