// Byte encoders: standard Base64 and hexadecimal text.
//
// Every result is a new buffer from ECEncodeBase::BuildBuffer, zero-filled and
// one byte longer than the result (so text results end in a NUL); its length is
// stored through outLen. The caller frees it with ECEncodeBase::CleanUp.
// Bad arguments and allocation failure give a null result.
#pragma once

#include "Torvin/Util.h"

class ECBase64 {
public:
    // Alphabet A-Z a-z 0-9 + /, padded with "="; *outLen is (len + 2) / 3 * 4.
    static char* Encode(const unsigned char* data, unsigned long len, unsigned long* outLen);
    // len must be a multiple of 4. *outLen is len / 4 * 3 less one for each "="
    // among the last two characters. "=" and characters outside the alphabet
    // count as 0.
    static unsigned char* Decode(const char* text, unsigned long len, unsigned long* outLen);
};

class ECHex {
public:
    // Two upper-case digits a byte, high digit first; *outLen is 2 * len.
    static char* Encode(const unsigned char* data, unsigned long len, unsigned long* outLen);
    // Digits of either case; *outLen is len / 2 rounded up. With an odd len the
    // first digit alone makes the first byte. A character that is not a digit
    // counts as a digit with all bits set.
    static unsigned char* Decode(const unsigned char* text, unsigned long len,
                                 unsigned long* outLen);
};
