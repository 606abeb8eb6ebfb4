/*
 * Turns a hexadecimal RSA modulus and exponent into an OpenSSL public key and encrypts data with
 * it block by block, appending each cipher block as lower-case hex. setRSAKey must succeed before
 * rsaPublicKeyEncrypt, which splits its input by blockCapacity, the plain-text room per block for
 * the held padding. The two hex helpers convert in both directions, and HexToBn uses them as well.
 */
#include "RSAEncryptUtility.h"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>
#include <openssl/rsa.h>

#include <memory>
#include <vector>

#include "Torvin/LogFile.h"
#include "Torvin/Util.h"

namespace {

struct BnFree {
    void operator()(BIGNUM* bn) const { BN_free(bn); }
};
using Bn = std::unique_ptr<BIGNUM, BnFree>;

// Parses the text into bytes, then into a BIGNUM read big-endian from text.size()/2 bytes; returns
// null for any text hexStr2ByteArray refuses, such as empty or odd-length input.
Bn HexToBn(const std::string& text) {
    std::vector<unsigned char> bytes(text.size() / 2 + 1);
    const int rc =
        RSAEncryptUtility::hexStr2ByteArray(text, bytes.data(), static_cast<int>(bytes.size()));
    if (rc != 0) {
        MV_LOGE("convert hex str to bytearray failed, ret = %d", rc);
        return nullptr;
    }
    return Bn(BN_bin2bn(bytes.data(), static_cast<int>(text.size() / 2), nullptr));
}

}  // namespace

RSAEncryptUtility::RSAEncryptUtility() = default;

RSAEncryptUtility::~RSAEncryptUtility() {
    EVP_PKEY_free(key_);
}

int RSAEncryptUtility::hexStr2ByteArray(const std::string& text, unsigned char* out, int outLen) {
    if (out == nullptr || outLen <= 0 || text.empty() || text.size() % 2 != 0 ||
        static_cast<size_t>(outLen) < text.size() / 2) {
        MV_LOGE("invaild param: strlen:%zu, out:%p, len:%d", text.size(), static_cast<void*>(out),
                outLen);
        return -1;
    }
    for (size_t i = 0; i < text.size(); i += 2) {
        const int high = HexDigitValue(static_cast<unsigned char>(text[i]));
        const int low = HexDigitValue(static_cast<unsigned char>(text[i + 1]));
        if (high < 0 || low < 0) {
            MV_LOGE("invaild param: not a hexadecimal text");
            return -1;
        }
        // Each pair of digits gives one byte, for example "a3" gives 10*16+3 = 163.
        out[i / 2] = static_cast<unsigned char>(high * 16 + low);
    }
    return 0;
}

int RSAEncryptUtility::byteArray2HexStr(const unsigned char* bytes, int len, std::string& out) {
    if (bytes == nullptr || len < 0) {
        MV_LOGE("invaild param, in:%p, len:%d", static_cast<const void*>(bytes), len);
        return -1;
    }
    static const char kDigits[] = "0123456789abcdef";
    for (int i = 0; i < len; ++i) {
        // Appends to out rather than replacing it, high nibble first, so 163 gives "a3".
        out += kDigits[bytes[i] >> 4];
        out += kDigits[bytes[i] & 0x0f];
    }
    return 0;
}

int RSAEncryptUtility::setRSAKey(const std::string& modulusHex, const std::string& exponentHex) {
    // The old key is dropped first, so every failure below leaves no key held.
    EVP_PKEY_free(key_);
    key_ = nullptr;
    Bn n = HexToBn(modulusHex);
    if (!n) {
        MV_LOGE("%s convert to modulusBN failed.", modulusHex.substr(0, 64).c_str());
        return -1;
    }
    Bn e = HexToBn(exponentHex);
    if (!e) {
        MV_LOGE("%s convert to modulusBN failed.", exponentHex.substr(0, 64).c_str());
        return -1;
    }
    // Checked after both parses succeed; a modulus with fewer bits than kMinModulusBits gets -1.
    if (BN_num_bits(n.get()) < kMinModulusBits) {
        MV_LOGE("rsa modulus of %d bits refused", BN_num_bits(n.get()));
        return -1;
    }
    OSSL_PARAM_BLD* build = OSSL_PARAM_BLD_new();
    OSSL_PARAM* params = nullptr;
    EVP_PKEY_CTX* ctx = nullptr;
    EVP_PKEY* key = nullptr;
    // Each step runs only when the one before it succeeded, and the frees below handle whichever
    // objects were actually made.
    bool ok = build != nullptr && OSSL_PARAM_BLD_push_BN(build, OSSL_PKEY_PARAM_RSA_N, n.get()) &&
              OSSL_PARAM_BLD_push_BN(build, OSSL_PKEY_PARAM_RSA_E, e.get()) &&
              (params = OSSL_PARAM_BLD_to_param(build)) != nullptr &&
              (ctx = EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr)) != nullptr &&
              EVP_PKEY_fromdata_init(ctx) > 0 &&
              EVP_PKEY_fromdata(ctx, &key, EVP_PKEY_PUBLIC_KEY, params) > 0;
    EVP_PKEY_CTX_free(ctx);
    OSSL_PARAM_free(params);
    OSSL_PARAM_BLD_free(build);
    if (!ok) {
        EVP_PKEY_free(key);
        MV_LOGE("renew RSA failed.");
        return -1;
    }
    key_ = key;
    return 0;
}

int RSAEncryptUtility::blockCapacity() const {
    if (key_ == nullptr) {
        return 0;
    }
    const int k = EVP_PKEY_get_size(key_);
    switch (padding_) {
        case RSA_PKCS1_PADDING:
            // PKCS#1 v1.5 takes 11 bytes of padding, so a 2048-bit key with k = 256 leaves 245
            // bytes per block.
            return k - 11;
        case RSA_NO_PADDING:
            return k;
        case RSA_PKCS1_OAEP_PADDING:
            return k - 42;
        case RSA_X931_PADDING:
            return k - 2;
        default:
            MV_LOGW("rsa not surport padding %d", padding_);
            return k;
    }
}

int RSAEncryptUtility::rsaPublicKeyEncrypt(const unsigned char* data, long len, std::string& out) {
    if (key_ == nullptr) {
        MV_LOGE("invalid state: RSA struct is null.");
        return -1;
    }
    if (data == nullptr || len < 0) {
        MV_LOGE("invaild param, in:%p, len:%ld", static_cast<const void*>(data), len);
        return -1;
    }
    // k is the modulus size in bytes, which is also the size of each cipher block buffer.
    const size_t k = static_cast<size_t>(EVP_PKEY_get_size(key_));
    const long capacity = blockCapacity();
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_pkey(nullptr, key_, nullptr);
    if (ctx == nullptr || EVP_PKEY_encrypt_init(ctx) <= 0 ||
        EVP_PKEY_CTX_set_rsa_padding(ctx, padding_) <= 0) {
        EVP_PKEY_CTX_free(ctx);
        MV_LOGE("rsa public encrypt failed");
        return -1;
    }
    std::vector<unsigned char> block(k);
    long done = 0;
    int result = 0;
    // Because this is a do-while, a len of 0 still encrypts one empty chunk into a block. Example
    // with a 2048-bit key: 300 bytes go out as chunks of 245 and 55, giving two 256-byte blocks
    // and 1024 hex characters.
    do {
        const long chunk = std::min(len - done, capacity);
        size_t written = block.size();
        if (EVP_PKEY_encrypt(ctx, block.data(), &written, data + done,
                             static_cast<size_t>(chunk)) <= 0) {
            MV_LOGE("rsa public encrypt failed");
            result = -1;
            // A failure stops the loop, and blocks already appended stay in out.
            break;
        }
        std::string hex;
        if (byteArray2HexStr(block.data(), static_cast<int>(written), hex) != 0) {
            MV_LOGE("convert encrypted to hexstr failed.");
            result = -1;
            break;
        }
        out += hex;
        done += chunk;
    } while (done < len);
    EVP_PKEY_CTX_free(ctx);
    return result;
}
