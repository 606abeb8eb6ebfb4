/*
 * Computes a salted SHA-1 of a text with mbedtls, writes it as 40 upper-case hexadecimal
 * characters, compares such digests without regard to case, and finds a pattern case-insensitively
 * in a text of bounded length. GetResKey and GetConfKey differ only in their salt: both go through
 * HexSha1, which hashes the salt followed by the data in Sha1Salted and then encodes through the
 * object's HexEncode. CheckCompare uses strcasecmp, so an expected digest in lower case still
 * matches the upper-case output.
 */
#include "Torvin/CheckSha1.h"

#include <mbedtls/sha1.h>
#include <mbedtls/version.h>
#include <strings.h>

#include <cctype>
#include <cstring>

#include "Torvin/LogFile.h"

namespace {

// The salts the VDC uses for each kind of text.
const char kResSalt[] = "Rc#mv4Tq9Lx2";     // 12 characters
const char kConfSalt[] = "Conf@mv7Wp3Kz8";  // 14 characters

constexpr int kSha1Bytes = 20;
constexpr int kSha1HexChars = 2 * kSha1Bytes;

// The digest is SHA-1 over the salt's bytes followed by the data's, with the salt's terminator
// left out; any nonzero mbedtls code skips the remaining steps, and the context is freed on every
// path.
int Sha1Salted(const char* salt, const char* data, size_t len, unsigned char digest[kSha1Bytes]) {
    mbedtls_sha1_context ctx;
    mbedtls_sha1_init(&ctx);
    int rc;
#if MBEDTLS_VERSION_MAJOR >= 3
    rc = mbedtls_sha1_starts(&ctx);
    if (rc == 0) {
        rc = mbedtls_sha1_update(&ctx, reinterpret_cast<const unsigned char*>(salt), strlen(salt));
    }
    if (rc == 0) {
        rc = mbedtls_sha1_update(&ctx, reinterpret_cast<const unsigned char*>(data), len);
    }
    if (rc == 0) {
        rc = mbedtls_sha1_finish(&ctx, digest);
    }
#else
    rc = mbedtls_sha1_starts_ret(&ctx);
    if (rc == 0) {
        rc = mbedtls_sha1_update_ret(&ctx, reinterpret_cast<const unsigned char*>(salt),
                                     strlen(salt));
    }
    if (rc == 0) {
        rc = mbedtls_sha1_update_ret(&ctx, reinterpret_cast<const unsigned char*>(data), len);
    }
    if (rc == 0) {
        rc = mbedtls_sha1_finish_ret(&ctx, digest);
    }
#endif
    mbedtls_sha1_free(&ctx);
    return rc;
}

bool HexSha1(CheckValue& encoder, const char* salt, const char* data, int len, char* out,
             int outSize) {
    if (data == nullptr || out == nullptr || len < 1 || outSize < kSha1HexChars) {
        MV_LOGE("invalid param! Len = %u", static_cast<unsigned>(outSize));
        return false;
    }
    // The buffer is zeroed first, so a caller passing 41 bytes gets a terminated string even
    // though the encoding itself writes no terminator.
    memset(out, 0, static_cast<size_t>(outSize));
    unsigned char digest[kSha1Bytes];
    if (Sha1Salted(salt, data, static_cast<size_t>(len), digest) != 0) {
        return false;
    }
    // Anything other than exactly 40 characters, including -1 from a buffer that is too small,
    // counts as failure.
    return encoder.HexEncode(digest, kSha1Bytes, reinterpret_cast<unsigned char*>(out), outSize) ==
           kSha1HexChars;
}

bool MatchesAt(const char* text, const char* pattern, size_t n) {
    for (size_t i = 0; i < n; ++i) {
        if (tolower(static_cast<unsigned char>(text[i])) !=
            tolower(static_cast<unsigned char>(pattern[i]))) {
            return false;
        }
    }
    return true;
}

}  // namespace

int HexEncode(const unsigned char* in, int inLen, unsigned char* out, int outSize) {
    static const char kDigits[] = "0123456789ABCDEF";
    if (in == nullptr || out == nullptr || inLen < 0 || outSize < 0) {
        return -1;
    }
    if (inLen == 0) {
        return 0;
    }
    // Each input byte takes two output bytes; for example, inLen 20 with outSize 41 passes (41 / 2
    // = 20) and writes 40 characters without a terminator.
    if (inLen > outSize / 2) {
        return -1;
    }
    for (int i = 0; i < inLen; ++i) {
        out[2 * i] = static_cast<unsigned char>(kDigits[in[i] >> 4]);
        out[2 * i + 1] = static_cast<unsigned char>(kDigits[in[i] & 0x0F]);
    }
    return 2 * inLen;
}

int CheckValue::HexEncode(const unsigned char* in, int inLen, unsigned char* out, int outSize) {
    return ::HexEncode(in, inLen, out, outSize);
}

int CheckValue::CheckCompare(const char* a, const char* b) {
    if (a == nullptr || b == nullptr) {
        // Two nulls compare equal, and a null sorts before any string.
        return a == b ? 0 : (a == nullptr ? -1 : 1);
    }
    int r = strcasecmp(a, b);
    return r < 0 ? -1 : (r > 0 ? 1 : 0);
}

bool GetResKey::GetHexSha1Value(const char* data, int len, char* out, int outSize) {
    return HexSha1(*this, kResSalt, data, len, out, outSize);
}

bool GetConfKey::GetHexSha1Value(const char* data, int len, char* out, int outSize) {
    return HexSha1(*this, kConfSalt, data, len, out, outSize);
}

const char* strstrI(const char* text, const char* pattern) {
    if (text == nullptr || pattern == nullptr || *pattern == '\0') {
        return nullptr;
    }
    return FindRandMac(text, strlen(text), pattern);
}

const char* FindRandMac(const char* text, size_t textLen, const char* pattern) {
    if (text == nullptr || pattern == nullptr) {
        return nullptr;
    }
    size_t n = strlen(pattern);
    // An empty pattern matches at the start of the text here, whereas strstrI returns nullptr for
    // it.
    if (n == 0) {
        return text;
    }
    // The search ends at the first NUL within textLen, so no byte past text[textLen - 1] is read,
    // and the first match found is returned.
    size_t end = strnlen(text, textLen);
    for (size_t i = 0; i + n <= end; ++i) {
        if (MatchesAt(text + i, pattern, n)) {
            return text + i;
        }
    }
    return nullptr;
}
