// Keyed SHA-1 digests of the configuration and resource-list texts of the
// VDC: SHA-1 over the kind's fixed salt followed by the text, written as 40
// upper-case hexadecimal characters.
#pragma once

#include <cstddef>

class CheckValue {
public:
    // Two upper-case hexadecimal digits per byte, no terminator: 2 * inLen;
    // 0 for inLen 0; -1 for a null pointer, a negative length or too small an out.
    virtual int HexEncode(const unsigned char* in, int inLen, unsigned char* out, int outSize);
    // Compares two texts without regard to letter case: -1, 0 (equal) or 1.
    virtual int CheckCompare(const char* a, const char* b);
};

// Digests of resource-list texts.
class GetResKey : public CheckValue {
public:
    // SHA-1 over the resource salt and the len bytes of data into out as 40
    // upper-case hexadecimal characters (out is first cleared over outSize).
    // False, with a logged error, for a null pointer, len below 1 or outSize below 40.
    bool GetHexSha1Value(const char* data, int len, char* out, int outSize);
};

// Digests of configuration texts.
class GetConfKey : public CheckValue {
public:
    // As GetResKey::GetHexSha1Value, with the configuration salt.
    bool GetHexSha1Value(const char* data, int len, char* out, int outSize);
};

// As CheckValue::HexEncode.
int HexEncode(const unsigned char* in, int inLen, unsigned char* out, int outSize);

// The first occurrence of pattern in text, compared without regard to letter
// case; null when none (and for an empty pattern).
const char* strstrI(const char* text, const char* pattern);

// The same search over at most textLen bytes of text (ending early at a NUL):
// nothing beyond them is read. Returns text itself for an empty pattern.
const char* FindRandMac(const char* text, size_t textLen, const char* pattern);
