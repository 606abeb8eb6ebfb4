// The local key store: recovers the installed work key, whose decryption key
// (the root key) is never stored but derived at run time from three installed
// key parts, and offers the AES-CBC and hex helpers the callers use to keep
// their own secrets at rest with that work key.
//
// Installed set (read only): three key-part files of 64 hexadecimal characters
// each and a work-key file holding the hexadecimal text (at most 1024
// characters) of the AES-256-CBC encrypted work key. The root key is
// PBKDF2-HMAC-SHA256 (100000 iterations, 32 bytes) over the XOR of the three
// decoded key parts with the library's fixed 32-byte salt; the IV of the work
// key, and of the callers' own encryption, is the first 15 characters of key
// part 1 as they stand in the file, followed by one zero byte.
#pragma once

#include <openssl/types.h>

#include <cstdarg>
#include <cstddef>
#include <string>

#include "Torvin/Paths.h"

enum EncDecType : int { SAFEKEY_DECRYPT = 0, SAFEKEY_ENCRYPT = 1 };

// The four installed files of the key store, in the order GetEncryptKey takes them.
using SafeKeyFiles = torvin::paths::KeyFiles;

// AES-CBC without padding under one key, in one direction, for many
// messages: the key is set up once, and each message starts from the vector
// it is given. It holds the key's schedule until it is destroyed, so it
// should live no longer than the key itself.
class CbcContext {
public:
    // keyLen is 16, 24 or 32; a context made with a refused key runs nothing.
    CbcContext(const unsigned char* key, unsigned keyLen, EncDecType type);
    ~CbcContext();
    CbcContext(const CbcContext&) = delete;
    CbcContext& operator=(const CbcContext&) = delete;

    // As SafeKey::AESCBCEncDec, under this context's key and direction.
    bool Run(const unsigned char* in, unsigned char* out, unsigned len, unsigned char* iv);

private:
    EVP_CIPHER_CTX* ctx_ = nullptr;
    bool encrypt_;
};

class SafeKey {
public:
    static constexpr int kKeyLen = 32;
    static constexpr int kSaltLen = 32;
    static constexpr int kKeyPartChars = 64;
    static constexpr int kWorkKeyMaxChars = 1024;
    static constexpr int kIterations = 100000;

    // Root key and salt start as zero bytes.
    SafeKey();
    // Wipes the root key and the salt.
    ~SafeKey();
    SafeKey(const SafeKey&) = delete;
    SafeKey& operator=(const SafeKey&) = delete;

    // Reads the three key parts and the work-key file, derives the root key
    // and decrypts the first outLen bytes (a non-zero multiple of 16) of the
    // work key into out. False, with a logged error, when an argument is
    // missing or any step fails; missing, short and malformed files are
    // refused. Key material never reaches the log.
    bool GetEncryptKey(const char* path1, const char* path2, const char* path3, const char* path4,
                       char* out, unsigned long outLen);

    // Each part must be exactly 64 hexadecimal characters, else -1. Loads the
    // salt and derives the root key; 0 on success.
    int SafeKeyInit(const char* part1, const char* part2, const char* part3);

    // XORs the three decoded 64-character parts and runs PBKDF2-HMAC-SHA256
    // (100000 iterations) with the salt into the 32 bytes at out. The PBKDF2
    // result (1 on success); 0 for a missing or short argument.
    int GetRootKey(const char* part1, const char* part2, const char* part3,
                   const unsigned char* salt, int saltLen, unsigned char* out);

    // AES-256-CBC decryption of len bytes (a multiple of 16) with the root key;
    // -1 on a missing argument, a bad length or a failed decryption, else 0.
    int SafeKeyDec(const unsigned char* in, unsigned char* out, unsigned len, unsigned char* iv);

    // AES-CBC over len bytes (a non-zero multiple of 16, no padding) with a key
    // of keyLen bytes (16, 24 or 32): encrypts for SAFEKEY_ENCRYPT, decrypts
    // otherwise. The 16-byte iv is updated in place to the last ciphertext
    // block, so callers build it anew for every call. in and out may be the
    // same buffer. Writes nothing and returns false on a refused argument.
    static bool AESCBCEncDec(const unsigned char* key, unsigned keyLen, const unsigned char* in,
                             unsigned char* out, unsigned len, unsigned char* iv, EncDecType type);

    // Reads up to n bytes of the file into buf; 0 when at least one byte was
    // read, else -1.
    static int GetKeyFromFile(const char* path, char* buf, int n);

    // len rounded up to a multiple of block; 0 when either is 0 or the result
    // does not fit.
    static unsigned Align(unsigned len, unsigned block);

    // textLen / 2 bytes from pairs of hexadecimal digits (either case); 0 when
    // an argument is missing or the bytes exceed outSize. A character that is
    // not a hexadecimal digit counts 0 as a high digit and 48 as a low digit.
    static int FromHex(const char* text, int textLen, unsigned char* out, int outSize);
    // The value of one hexadecimal digit, 48 for any other character.
    static int HexToDig(char c);
    // Two lower-case hexadecimal digits per byte and a NUL; 2n, or 0 without
    // writing when an argument is missing or outSize is below 2n + 1.
    static int ToHex(const unsigned char* bytes, int n, char* out, int outSize);

    // Bounded formatting: the characters written (at most size - 1), always
    // terminated; 0 for a missing buffer, size or format.
    static int StrSnprintf(char* buf, size_t size, const char* format, ...)
        __attribute__((format(printf, 3, 4)));
    static int StrMagicVsprintf(char* buf, size_t size, const char* format, va_list args)
        __attribute__((format(printf, 3, 0)));

    // Where the installation keeps the key store's own four files.
    static SafeKeyFiles InstalledKeyFiles();

private:
    unsigned char rootKey_[kKeyLen];
    unsigned char salt_[kSaltLen];
};
