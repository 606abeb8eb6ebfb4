/*
 * Converts bytes to and from standard Base64 and upper-case hexadecimal text. Each encoder and
 * decoder checks its arguments, sizes the result from the input length alone, allocates one byte
 * past that size through ECEncodeBase::BuildBuffer and then fills it group by group: three bytes
 * to four characters, or one byte to two digits. The two helpers in the anonymous namespace turn a
 * single text character back into its numeric value for the decoders.
 */
#include "Torvin/ECEncode.h"

#include <climits>
#include <cstdint>

#include "Torvin/Util.h"

namespace {

const char kBase64Alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
const char kHexDigits[] = "0123456789ABCDEF";

unsigned Base64Value(unsigned char c) {
    if (c >= 'A' && c <= 'Z') {
        return c - 'A';
    }
    if (c >= 'a' && c <= 'z') {
        return c - 'a' + 26;
    }
    if (c >= '0' && c <= '9') {
        return c - '0' + 52;
    }
    if (c == '+') {
        return 62;
    }
    if (c == '/') {
        return 63;
    }
    return 0;  // "=" and anything outside the alphabet
}

// A character that is not a digit counts as one with all bits set.
unsigned HexValue(unsigned char c) {
    int value = HexDigitValue(c);
    return value < 0 ? 0xFF : static_cast<unsigned>(value);
}

}  // namespace

char* ECBase64::Encode(const unsigned char* data, unsigned long len, unsigned long* outLen) {
    // The upper bound keeps (len + 2) / 3 * 4 plus the terminator byte within an unsigned long.
    if (data == nullptr || outLen == nullptr || len == 0 || len > (ULONG_MAX / 4 - 1) * 3) {
        return nullptr;
    }
    // Four characters for each started group of three bytes: 5 bytes give (5 + 2) / 3 * 4 = 8
    // characters.
    unsigned long size = (len + 2) / 3 * 4;
    char* out = reinterpret_cast<char*>(ECEncodeBase::BuildBuffer(size + 1));
    if (out == nullptr) {
        return nullptr;
    }
    unsigned long o = 0;
    // The last group may hold only one or two bytes. The missing bytes stay zero in group, and
    // their characters become "=". For example, the single byte 0x4D gives the group 0x4D0000 and
    // the text "TQ==".
    for (unsigned long i = 0; i < len; i += 3) {
        unsigned long left = len - i;
        uint32_t group = static_cast<uint32_t>(data[i]) << 16;
        if (left > 1) {
            group |= static_cast<uint32_t>(data[i + 1]) << 8;
        }
        if (left > 2) {
            group |= data[i + 2];
        }
        out[o++] = kBase64Alphabet[(group >> 18) & 0x3F];
        out[o++] = kBase64Alphabet[(group >> 12) & 0x3F];
        out[o++] = left > 1 ? kBase64Alphabet[(group >> 6) & 0x3F] : '=';
        out[o++] = left > 2 ? kBase64Alphabet[group & 0x3F] : '=';
    }
    *outLen = size;
    return out;
}

unsigned char* ECBase64::Decode(const char* text, unsigned long len, unsigned long* outLen) {
    if (text == nullptr || outLen == nullptr || len == 0 || len % 4 != 0) {
        return nullptr;
    }
    // Only the last two characters are checked for padding: "TQ==" gives size 4 / 4 * 3 - 2 = 1.
    unsigned long size = len / 4 * 3;
    if (text[len - 1] == '=') {
        --size;
    }
    if (text[len - 2] == '=') {
        --size;
    }
    unsigned char* out = ECEncodeBase::BuildBuffer(size + 1);
    if (out == nullptr) {
        return nullptr;
    }
    unsigned long o = 0;
    for (unsigned long i = 0; i < len; i += 4) {
        uint32_t group = 0;
        for (int k = 0; k < 4; ++k) {
            // Four 6-bit values, first character highest, build a 24-bit group.
            group = (group << 6) | Base64Value(static_cast<unsigned char>(text[i + k]));
        }
        // o < size drops the bytes that came only from padding: "TQ==" gives the group 0x4D0000,
        // and only its top byte 0x4D is written.
        for (int k = 2; k >= 0 && o < size; --k) {
            out[o++] = static_cast<unsigned char>((group >> (8 * k)) & 0xFF);
        }
    }
    *outLen = size;
    return out;
}

char* ECHex::Encode(const unsigned char* data, unsigned long len, unsigned long* outLen) {
    // The bound keeps 2 * len + 1 within an unsigned long.
    if (data == nullptr || outLen == nullptr || len == 0 || len > ULONG_MAX / 2 - 1) {
        return nullptr;
    }
    char* out = reinterpret_cast<char*>(ECEncodeBase::BuildBuffer(2 * len + 1));
    if (out == nullptr) {
        return nullptr;
    }
    for (unsigned long i = 0; i < len; ++i) {
        out[2 * i] = kHexDigits[data[i] >> 4];
        out[2 * i + 1] = kHexDigits[data[i] & 0x0F];
    }
    *outLen = 2 * len;
    return out;
}

unsigned char* ECHex::Decode(const unsigned char* text, unsigned long len, unsigned long* outLen) {
    if (text == nullptr || outLen == nullptr || len == 0) {
        return nullptr;
    }
    // An odd count rounds up: three digits give two bytes.
    unsigned long size = len / 2 + len % 2;
    unsigned char* out = ECEncodeBase::BuildBuffer(size + 1);
    if (out == nullptr) {
        return nullptr;
    }
    unsigned long i = 0;
    unsigned long o = 0;
    // With an odd length the first digit alone is the first byte, so "ABC" decodes to 0x0A, 0xBC.
    if (len % 2 != 0) {
        out[o++] = static_cast<unsigned char>(HexValue(text[i++]));
    }
    for (; i < len; i += 2) {
        out[o++] = static_cast<unsigned char>((HexValue(text[i]) << 4) | HexValue(text[i + 1]));
    }
    *outLen = size;
    return out;
}
