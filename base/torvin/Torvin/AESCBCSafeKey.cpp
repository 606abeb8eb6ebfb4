/*
 * Recovers a work key. Three hexadecimal key parts are XORed together and stretched with
 * PBKDF2-HMAC-SHA256 over a fixed salt into a root key, which then decrypts the hexadecimal work
 * key file with AES-CBC and no padding. GetEncryptKey drives the whole path: it reads the four
 * files, checks their lengths and digits, calls SafeKeyInit (which fills rootKey_ and salt_ and
 * must succeed before SafeKeyDec), decodes, then decrypts. CbcContext wraps one OpenSSL context
 * whose key and direction are fixed and whose vector is set anew on each Run. Local buffers that
 * held key material are cleansed through Wiped.
 */
#include "Torvin/AESCBCSafeKey.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <climits>
#include <cstdio>
#include <cstring>
#include <memory>

#include "Torvin/LogFile.h"
#include "Torvin/Paths.h"
#include "Torvin/Util.h"

namespace {

// The salt of the root-key derivation, shared with the other holders of the scheme.
const char kSaltHex[] = "5be81c0a47d3f9926e04b7a1c58d3e60f29a4c7b1e85d03f6a92c4e7b10d58f3";

constexpr int kBlock = 16;
// The IV takes this many characters of key part 1; the rest stays zero.
constexpr int kIvChars = 15;
// Two hex characters make one byte, so the work key text decodes to at most half as many bytes.
constexpr int kWorkKeyMaxBytes = SafeKey::kWorkKeyMaxChars / 2;

// The CBC cipher for a key length, fetched from the providers once: OpenSSL 3
// looks a cipher named by EVP_aes_*_cbc() up again at every initialisation.
// Null for a length without one.
const EVP_CIPHER* CbcCipher(unsigned keyLen) {
    // Each static below is built once, on first use, with thread-safe local-static initialisation.
    // The fetched cipher is never freed, so it lives as long as the process. When no provider
    // offers the name, the built-in cipher object is used instead.
    struct Fetched {
        const EVP_CIPHER* cipher;
        Fetched(const char* name, const EVP_CIPHER* legacy)
            : cipher(EVP_CIPHER_fetch(nullptr, name, nullptr)) {
            if (cipher == nullptr) {
                cipher = legacy;
            }
        }
    };
    // Only 16-, 24- and 32-byte keys map to AES-128, AES-192 and AES-256; any other length gives
    // null, and a CbcContext built from it refuses every Run.
    switch (keyLen) {
        case 16: {
            static const Fetched aes128("AES-128-CBC", EVP_aes_128_cbc());
            return aes128.cipher;
        }
        case 24: {
            static const Fetched aes192("AES-192-CBC", EVP_aes_192_cbc());
            return aes192.cipher;
        }
        case 32: {
            static const Fetched aes256("AES-256-CBC", EVP_aes_256_cbc());
            return aes256.cipher;
        }
        default:
            return nullptr;
    }
}

bool IsHexDigit(char c) {
    return HexDigitValue(static_cast<unsigned char>(c)) >= 0;
}

bool AllHex(const char* text, size_t n) {
    for (size_t i = 0; i < n; ++i) {
        if (!IsHexDigit(text[i])) {
            return false;
        }
    }
    return true;
}

// Buffers that held key material are wiped when they go out of scope.
template <size_t N>
struct Wiped {
    // The buffer is zero-filled, so text read into it without a terminator still ends in NUL when
    // it is shorter than the buffer.
    unsigned char bytes[N] = {};
    // OPENSSL_cleanse is used because a plain memset of memory that is about to die may be dropped
    // as a dead store.
    ~Wiped() { OPENSSL_cleanse(bytes, N); }
    char* text() { return reinterpret_cast<char*>(bytes); }
};

}  // namespace

// rootKey_ stays all zero until SafeKeyInit succeeds.
SafeKey::SafeKey() {
    memset(rootKey_, 0, sizeof(rootKey_));
    memset(salt_, 0, sizeof(salt_));
}

SafeKey::~SafeKey() {
    OPENSSL_cleanse(rootKey_, sizeof(rootKey_));
    OPENSSL_cleanse(salt_, sizeof(salt_));
}

bool SafeKey::GetEncryptKey(const char* path1, const char* path2, const char* path3,
                            const char* path4, char* out, unsigned long outLen) {
    if (path1 == nullptr || path2 == nullptr || path3 == nullptr || path4 == nullptr ||
        out == nullptr || outLen == 0) {
        MV_LOGE("invalid key store parameters");
        return false;
    }
    // The decryption has no padding, so outLen must be a whole number of blocks and no more than
    // the decoded work key can hold. For example, 32 passes and 24 fails.
    if (outLen % kBlock != 0 || outLen > static_cast<unsigned long>(kWorkKeyMaxBytes)) {
        MV_LOGE("work key length %lu is not a multiple of 16 up to %d", outLen, kWorkKeyMaxBytes);
        return false;
    }

    // One byte more than is read, so that every text ends with a NUL.
    Wiped<kKeyPartChars + 1> part1;
    Wiped<kKeyPartChars + 1> part2;
    Wiped<kKeyPartChars + 1> part3;
    // This buffer has two extra bytes: one more than the limit is read so that an overlong file
    // shows up, and the last one keeps a NUL.
    Wiped<kWorkKeyMaxChars + 2> workText;
    const char* paths[] = {path1, path2, path3};
    char* parts[] = {part1.text(), part2.text(), part3.text()};
    for (int i = 0; i < 3; ++i) {
        // GetKeyFromFile adds no NUL; the zero fill provides it. A part file shorter than
        // kKeyPartChars passes here and is refused by SafeKeyInit's length check.
        if (GetKeyFromFile(paths[i], parts[i], kKeyPartChars) != 0) {
            MV_LOGE("read key part %d failed: %s", i + 1, paths[i]);
            return false;
        }
    }
    if (GetKeyFromFile(path4, workText.text(), kWorkKeyMaxChars + 1) != 0) {
        MV_LOGE("read work key failed: %s", path4);
        return false;
    }

    // The work key is hexadecimal text; a line end after it is no part of it.
    size_t textLen = strnlen(workText.text(), kWorkKeyMaxChars + 1);
    // Only trailing blanks and line ends are dropped. For a file of exactly the limit plus "\n",
    // the extra byte read is the newline, which is trimmed here so the file passes the next check.
    while (textLen > 0 &&
           (workText.text()[textLen - 1] == '\n' || workText.text()[textLen - 1] == '\r' ||
            workText.text()[textLen - 1] == ' ' || workText.text()[textLen - 1] == '\t')) {
        --textLen;
    }
    if (textLen > static_cast<size_t>(kWorkKeyMaxChars)) {
        MV_LOGE("work key file is longer than %d characters", kWorkKeyMaxChars);
        return false;
    }
    // Decrypting missing or garbled ciphertext would hand out a wrong key as if
    // it were the right one: the part that is used must be whole and hexadecimal.
    if (textLen < 2 * outLen || !AllHex(workText.text(), 2 * outLen)) {
        MV_LOGE("work key file is short or malformed");
        return false;
    }

    if (SafeKeyInit(part1.text(), part2.text(), part3.text()) != 0) {
        MV_LOGE("derive root key failed");
        return false;
    }
    Wiped<kWorkKeyMaxBytes> workKey;
    // FromHex decodes textLen / 2 bytes and drops an odd last character. For example, 64
    // characters give 32 bytes, which is enough for an outLen of 32.
    if (FromHex(workText.text(), static_cast<int>(textLen), workKey.bytes, kWorkKeyMaxBytes) <
        static_cast<int>(outLen)) {
        MV_LOGE("decode work key failed");
        return false;
    }

    Wiped<kBlock> iv;
    // The characters go in as their text bytes; they are not decoded from hex.
    memcpy(iv.bytes, part1.text(), kIvChars);
    // SafeKeyDec also advances iv.bytes to the last ciphertext block; the Wiped buffer clears it
    // afterwards.
    if (SafeKeyDec(workKey.bytes, reinterpret_cast<unsigned char*>(out),
                   static_cast<unsigned>(outLen), iv.bytes) != 0) {
        MV_LOGE("decrypt work key failed");
        return false;
    }
    return true;
}

int SafeKey::SafeKeyInit(const char* part1, const char* part2, const char* part3) {
    const char* parts[] = {part1, part2, part3};
    for (int i = 0; i < 3; ++i) {
        // Bounding strnlen at one past the expected length tells an overlong part from an exact
        // one without reading further into it.
        if (parts[i] == nullptr || strnlen(parts[i], kKeyPartChars + 1) != kKeyPartChars) {
            MV_LOGE("key part %d is not %d characters long", i + 1, kKeyPartChars);
            return -1;
        }
        // A stray character would silently derive another root key.
        if (!AllHex(parts[i], kKeyPartChars)) {
            MV_LOGE("key part %d is not hexadecimal", i + 1);
            return -1;
        }
    }
    // The salt is decoded on every call; anything short of kSaltLen bytes fails.
    if (FromHex(kSaltHex, kSaltLen * 2, salt_, kSaltLen) != kSaltLen) {
        return -1;
    }
    // PBKDF2 returns 1 on success. On failure rootKey_ is cleared so that no partly derived key
    // remains for SafeKeyDec.
    if (GetRootKey(part1, part2, part3, salt_, kSaltLen, rootKey_) != 1) {
        OPENSSL_cleanse(rootKey_, sizeof(rootKey_));
        MV_LOGE("root key derivation failed");
        return -1;
    }
    return 0;
}

int SafeKey::GetRootKey(const char* part1, const char* part2, const char* part3,
                        const unsigned char* salt, int saltLen, unsigned char* out) {
    if (part1 == nullptr || part2 == nullptr || part3 == nullptr || salt == nullptr ||
        saltLen <= 0 || out == nullptr) {
        return 0;
    }
    const char* parts[] = {part1, part2, part3};
    // password starts at zero and each decoded part is XORed in, so it ends as part1 ^ part2 ^
    // part3 byte by byte. For example, bytes 0x0f, 0xf0 and 0x00 give 0xff.
    Wiped<kKeyLen> decoded;
    Wiped<kKeyLen> password;
    for (const char* part : parts) {
        // Only the first kKeyPartChars characters are used, and a shorter part fails. The decode
        // must yield exactly kKeyLen bytes.
        if (strnlen(part, kKeyPartChars) != kKeyPartChars ||
            FromHex(part, kKeyPartChars, decoded.bytes, kKeyLen) != kKeyLen) {
            return 0;
        }
        for (int i = 0; i < kKeyLen; ++i) {
            password.bytes[i] ^= decoded.bytes[i];
        }
    }
    return PKCS5_PBKDF2_HMAC(password.text(), kKeyLen, salt, saltLen, kIterations, EVP_sha256(),
                             kKeyLen, out);
}

int SafeKey::SafeKeyDec(const unsigned char* in, unsigned char* out, unsigned len,
                        unsigned char* iv) {
    // len must be a nonzero whole number of blocks, since the cipher runs without padding.
    if (in == nullptr || out == nullptr || iv == nullptr || len == 0 || len % kBlock != 0) {
        return -1;
    }
    return AESCBCEncDec(rootKey_, kKeyLen, in, out, len, iv, SAFEKEY_DECRYPT) ? 0 : -1;
}

CbcContext::CbcContext(const unsigned char* key, unsigned keyLen, EncDecType type)
    : encrypt_(type == SAFEKEY_ENCRYPT) {
    // A null key or an unsupported length leaves ctx_ null, and every Run then fails.
    const EVP_CIPHER* cipher = key == nullptr ? nullptr : CbcCipher(keyLen);
    if (cipher == nullptr) {
        return;
    }
    ctx_ = EVP_CIPHER_CTX_new();
    // The vector comes with each message.
    if (ctx_ != nullptr &&
        (EVP_CipherInit_ex(ctx_, cipher, nullptr, key, nullptr, encrypt_ ? 1 : 0) != 1 ||
         EVP_CIPHER_CTX_set_padding(ctx_, 0) != 1)) {
        EVP_CIPHER_CTX_free(ctx_);
        ctx_ = nullptr;
    }
}

CbcContext::~CbcContext() {
    // Wipes the key's schedule too.
    EVP_CIPHER_CTX_free(ctx_);
}

bool CbcContext::Run(const unsigned char* in, unsigned char* out, unsigned len, unsigned char* iv) {
    if (ctx_ == nullptr || in == nullptr || out == nullptr || len == 0 || iv == nullptr ||
        len % kBlock != 0 || len > static_cast<unsigned>(INT_MAX)) {
        return false;
    }
    // A new vector only: the key and the direction stay as they were set.
    if (EVP_CipherInit_ex(ctx_, nullptr, nullptr, nullptr, iv, -1) != 1) {
        return false;
    }
    // The chaining value left for a following call is the last ciphertext
    // block; when decrypting in place it must be saved before it is overwritten.
    unsigned char nextIv[kBlock];
    if (!encrypt_) {
        memcpy(nextIv, in + len - kBlock, kBlock);
    }
    int outLen = 0;
    int finalLen = 0;
    // With padding off, Final emits no bytes and the total must equal len. On any failure, out is
    // cleansed so that no partial plaintext is left behind.
    if (EVP_CipherUpdate(ctx_, out, &outLen, in, static_cast<int>(len)) != 1 ||
        EVP_CipherFinal_ex(ctx_, out + outLen, &finalLen) != 1 ||
        static_cast<unsigned>(outLen + finalLen) != len) {
        OPENSSL_cleanse(out, len);
        OPENSSL_cleanse(nextIv, sizeof(nextIv));
        return false;
    }
    // iv is left at the last ciphertext block, so two 32-byte calls in a row give the same output
    // as one 64-byte call.
    if (encrypt_) {
        memcpy(iv, out + len - kBlock, kBlock);
    } else {
        memcpy(iv, nextIv, kBlock);
    }
    OPENSSL_cleanse(nextIv, sizeof(nextIv));
    return true;
}

bool SafeKey::AESCBCEncDec(const unsigned char* key, unsigned keyLen, const unsigned char* in,
                           unsigned char* out, unsigned len, unsigned char* iv, EncDecType type) {
    // Each call builds and frees a fresh context; only the fetched cipher is shared between calls.
    return CbcContext(key, keyLen, type).Run(in, out, len, iv);
}

int SafeKey::GetKeyFromFile(const char* path, char* buf, int n) {
    if (path == nullptr || buf == nullptr || n <= 0) {
        MV_LOGE("paramters is null");
        return -1;
    }
    // The "e" mode flag opens the file close-on-exec.
    FILE* fp = fopen(path, "re");
    if (fp == nullptr) {
        return -1;
    }
    // Up to n bytes are read and no NUL is added. A file of fewer bytes succeeds; only an empty or
    // unreadable file fails.
    size_t got = fread(buf, 1, static_cast<size_t>(n), fp);
    fclose(fp);
    return got > 0 ? 0 : -1;
}

unsigned SafeKey::Align(unsigned len, unsigned block) {
    if (len == 0 || block == 0) {
        return 0;
    }
    // The rounding is done in 64 bits, so it cannot wrap. For example, (17, 16) gives 32, and a
    // result above UINT_MAX gives 0.
    unsigned long long rounded = (static_cast<unsigned long long>(len) + block - 1) / block * block;
    return rounded > UINT_MAX ? 0 : static_cast<unsigned>(rounded);
}

int SafeKey::HexToDig(char c) {
    int value = HexDigitValue(static_cast<unsigned char>(c));
    return value < 0 ? 48 : value;
}

int SafeKey::FromHex(const char* text, int textLen, unsigned char* out, int outSize) {
    if (text == nullptr || out == nullptr || textLen <= 0 || outSize <= 0) {
        return 0;
    }
    // An odd last character is ignored. When the output is too small, nothing is written and 0 is
    // returned.
    int n = textLen / 2;
    if (n > outSize) {
        return 0;
    }
    for (int i = 0; i < n; ++i) {
        int high = HexToDig(text[2 * i]);
        int low = HexToDig(text[2 * i + 1]);
        if (high == 48) {
            high = 0;
        }
        out[i] = static_cast<unsigned char>(high * 16 + low);
    }
    return n;
}

int SafeKey::ToHex(const unsigned char* bytes, int n, char* out, int outSize) {
    static const char kDigits[] = "0123456789abcdef";
    // The output needs 2n + 1 bytes for the NUL, and the bound on n keeps 2n + 1 from overflowing
    // int.
    if (bytes == nullptr || out == nullptr || n <= 0 || outSize <= 0 || n > (INT_MAX - 1) / 2 ||
        outSize < 2 * n + 1) {
        return 0;
    }
    for (int i = 0; i < n; ++i) {
        out[2 * i] = kDigits[bytes[i] >> 4];
        out[2 * i + 1] = kDigits[bytes[i] & 0x0F];
    }
    out[2 * n] = '\0';
    return 2 * n;
}

int SafeKey::StrMagicVsprintf(char* buf, size_t size, const char* format, va_list args) {
    if (buf == nullptr || size == 0 || format == nullptr) {
        return 0;
    }
    // vsnprintf returns the length it would have written.
    int n = vsnprintf(buf, size, format, args);
    if (n < 0) {
        buf[0] = '\0';
        return 0;
    }
    // The return is clamped to what actually sits in buf. For example, with size 8 and a
    // 20-character result, 7 is returned.
    if (static_cast<size_t>(n) >= size) {
        n = static_cast<int>(size - 1);
    }
    buf[n] = '\0';
    return n;
}

int SafeKey::StrSnprintf(char* buf, size_t size, const char* format, ...) {
    va_list args;
    va_start(args, format);
    int n = StrMagicVsprintf(buf, size, format, args);
    va_end(args);
    return n;
}

SafeKeyFiles SafeKey::InstalledKeyFiles() {
    return torvin::paths::LocalKeyStoreFiles();
}
