/*
 * Computes an MD5 digest incrementally. Update collects bytes in a 64-byte buffer and hands each
 * full block to Transform, which folds it into the four-word state_. Final pads the message,
 * appends the 64-bit bit count, and leaves the 16-byte digest in digest_ and its uppercase hex
 * text in text_. The Calc functions run Update and then Final on whatever state the object already
 * holds, so a second digest needs Init first; the constructor calls Init once.
 */
#include "Torvin/ECMD5.h"

#include <cstdio>
#include <cstring>

#include "Torvin/Util.h"

namespace {

// Per-round shift amounts.
constexpr unsigned S11 = 7, S12 = 12, S13 = 17, S14 = 22;
constexpr unsigned S21 = 5, S22 = 9, S23 = 14, S24 = 20;
constexpr unsigned S31 = 4, S32 = 11, S33 = 16, S34 = 23;
constexpr unsigned S41 = 6, S42 = 10, S43 = 15, S44 = 21;

// Final feeds a prefix of this block to Update as padding: its first byte opens the padding and
// the rest are zero, so any length from 1 to 64 stays inside it.
const unsigned char kPadding[64] = {0x80};
// Uppercase digits, so text_ and Array2String write hex in capitals.
const char kHexDigits[] = "0123456789ABCDEF";

// The four round functions; each of the four rounds in Transform uses one of them for all sixteen
// of its steps.
inline uint32_t F(uint32_t x, uint32_t y, uint32_t z) {
    return (x & y) | (~x & z);
}
inline uint32_t G(uint32_t x, uint32_t y, uint32_t z) {
    return (x & z) | (y & ~z);
}
inline uint32_t H(uint32_t x, uint32_t y, uint32_t z) {
    return x ^ y ^ z;
}
inline uint32_t I(uint32_t x, uint32_t y, uint32_t z) {
    return y ^ (x | ~z);
}

// Every shift passed in is between 4 and 23, so 32 - n never reaches 32 and the right shift stays
// defined.
inline uint32_t RotateLeft(uint32_t x, unsigned n) {
    return (x << n) | (x >> (32 - n));
}

// One step changes only a: it adds the round function, a message word and the step constant,
// rotates by s and adds b. Transform rotates the roles of a, b, c and d from one call to the next.
inline void FF(uint32_t& a, uint32_t b, uint32_t c, uint32_t d, uint32_t x, unsigned s,
               uint32_t ac) {
    a = RotateLeft(a + F(b, c, d) + x + ac, s) + b;
}
inline void GG(uint32_t& a, uint32_t b, uint32_t c, uint32_t d, uint32_t x, unsigned s,
               uint32_t ac) {
    a = RotateLeft(a + G(b, c, d) + x + ac, s) + b;
}
inline void HH(uint32_t& a, uint32_t b, uint32_t c, uint32_t d, uint32_t x, unsigned s,
               uint32_t ac) {
    a = RotateLeft(a + H(b, c, d) + x + ac, s) + b;
}
inline void II(uint32_t& a, uint32_t b, uint32_t c, uint32_t d, uint32_t x, unsigned s,
               uint32_t ac) {
    a = RotateLeft(a + I(b, c, d) + x + ac, s) + b;
}

// Clears memory in a way the compiler cannot drop as a dead store.
void Wipe(void* data, size_t len) {
    volatile unsigned char* p = static_cast<volatile unsigned char*>(data);
    while (len-- > 0) {
        *p++ = 0;
    }
}

}  // namespace

ECMD5::ECMD5() {
    Init();
}

// Wipes the counts, chaining state, buffered input and results, so no trace of the hashed data is
// left in freed memory.
ECMD5::~ECMD5() {
    Wipe(count_, sizeof(count_));
    Wipe(state_, sizeof(state_));
    Wipe(buffer_, sizeof(buffer_));
    Wipe(digest_, sizeof(digest_));
    Wipe(text_, sizeof(text_));
}

// Starts a new digest: zero bit count, the standard MD5 initial state, and cleared buffer and
// results.
void ECMD5::Init() {
    count_[0] = count_[1] = 0;
    state_[0] = 0x67452301;
    state_[1] = 0xefcdab89;
    state_[2] = 0x98badcfe;
    state_[3] = 0x10325476;
    memset(buffer_, 0, sizeof(buffer_));
    memset(digest_, 0, sizeof(digest_));
    memset(text_, 0, sizeof(text_));
}

// Null data or a zero length changes nothing. The bit count is raised before the copy, so index,
// taken from the old count, is where the new bytes start in buffer_.
void ECMD5::Update(const unsigned char* data, unsigned long len) {
    if (data == nullptr || len == 0) {
        return;
    }
    // The bytes already buffered: the byte count modulo 64. Example: 100 bytes hashed so far gives
    // 800 bits, and index 36.
    unsigned index = (count_[0] >> 3) & 0x3F;
    // The bit count is kept modulo 2^64, as the padding only carries 64 bits.
    uint64_t bits = (static_cast<uint64_t>(count_[1]) << 32) | count_[0];
    bits += static_cast<uint64_t>(len) << 3;
    count_[0] = static_cast<uint32_t>(bits);
    count_[1] = static_cast<uint32_t>(bits >> 32);

    // partLen bytes complete the buffered block. Continuing the example with len 100: 28 bytes
    // fill buffer_ and Transform consumes it.
    unsigned partLen = 64 - index;
    unsigned long i = 0;
    if (len >= partLen) {
        memcpy(&buffer_[index], data, partLen);
        Transform(buffer_);
        // Whole 64-byte blocks are taken straight from data. In the example, bytes 28 to 91 form
        // one block, and i stops at 92 because 92 + 63 is not below 100.
        for (i = partLen; i + 63 < len; i += 64) {
            Transform(&data[i]);
        }
        index = 0;
    }
    // The remainder stays buffered for later; in the example 8 bytes at offset 0, matching 200 mod
    // 64 = 8.
    memcpy(&buffer_[index], &data[i], len - i);
}

void ECMD5::Final() {
    unsigned char bits[8];
    // The length must be captured before padding, because the Update calls below raise count_.
    Encode(bits, count_, 8);
    unsigned index = (count_[0] >> 3) & 0x3F;
    // Pads so the length reaches 56 mod 64 and the 8 length bytes complete the last block.
    // Example: index 60 needs 120 - 60 = 60 bytes, since 60 + 60 = 120 = 64 + 56.
    unsigned padLen = (index < 56) ? (56 - index) : (120 - index);
    Update(kPadding, padLen);
    Update(bits, 8);
    Encode(digest_, state_, 16);
    for (int i = 0; i < 16; ++i) {
        text_[2 * i] = kHexDigits[digest_[i] >> 4];
        text_[2 * i + 1] = kHexDigits[digest_[i] & 0x0F];
    }
    text_[32] = '\0';
}

// An empty string returns false and computes nothing; there is no digest of empty text this way.
bool ECMD5::Calc(const char* text) {
    if (text == nullptr || *text == '\0') {
        return false;
    }
    Update(reinterpret_cast<const unsigned char*>(text), strlen(text));
    Final();
    return true;
}

// A zero length returns false, the same as null data.
bool ECMD5::Calc(const unsigned char* data, unsigned long len) {
    if (data == nullptr || len == 0) {
        return false;
    }
    Update(data, len);
    Final();
    return true;
}

// Reads in 1 KiB chunks. An empty file still yields a digest (that of no input) and returns true,
// unlike the Calc calls.
bool ECMD5::CalcFile(const char* path) {
    if (path == nullptr) {
        return false;
    }
    // The "e" flag is glibc's close-on-exec, so the descriptor does not leak into programs started
    // meanwhile.
    FILE* file = fopen(path, "rbe");
    if (file == nullptr) {
        return false;
    }
    unsigned char block[1024];
    size_t got;
    // fread returns 0 on end of file and on a read error alike, so an error ends the loop and the
    // digest covers only the bytes read.
    while ((got = fread(block, 1, sizeof(block), file)) > 0) {
        Update(block, got);
    }
    Final();
    fclose(file);
    return true;
}

// The sizes must be exactly 16 in and 33 out (32 hex digits and the NUL); any other size returns
// false and writes nothing.
bool ECMD5::Array2String(const unsigned char* digest, unsigned len, char* out, unsigned outLen) {
    if (digest == nullptr || out == nullptr || len != 16 || outLen != 33) {
        return false;
    }
    for (unsigned i = 0; i < 16; ++i) {
        out[2 * i] = kHexDigits[digest[i] >> 4];
        out[2 * i + 1] = kHexDigits[digest[i] & 0x0F];
    }
    out[32] = '\0';
    return true;
}

// Takes two hex digits per byte, high digit first. A pair that HexDigitValue rejects stops the
// loop, and the later bytes of out stay as they were.
bool ECMD5::String2Array(const char* text, unsigned len, unsigned char* out, unsigned outLen) {
    if (text == nullptr || out == nullptr || len != 33 || outLen != 16) {
        return false;
    }
    for (unsigned i = 0; i < 16; ++i) {
        int high = HexDigitValue(static_cast<unsigned char>(text[2 * i]));
        if (high < 0) {
            break;
        }
        int low = HexDigitValue(static_cast<unsigned char>(text[2 * i + 1]));
        if (low < 0) {
            break;
        }
        out[i] = static_cast<unsigned char>((high << 4) | low);
    }
    return true;
}

// Little-endian: the lowest byte of each word comes first. len counts bytes and must be a multiple
// of 4.
void ECMD5::Encode(unsigned char* out, const uint32_t* in, unsigned len) {
    for (unsigned i = 0, j = 0; j < len; ++i, j += 4) {
        out[j] = static_cast<unsigned char>(in[i] & 0xFF);
        out[j + 1] = static_cast<unsigned char>((in[i] >> 8) & 0xFF);
        out[j + 2] = static_cast<unsigned char>((in[i] >> 16) & 0xFF);
        out[j + 3] = static_cast<unsigned char>((in[i] >> 24) & 0xFF);
    }
}

// The inverse of Encode: each 4 bytes, lowest first, form one word.
void ECMD5::Decode(uint32_t* out, const unsigned char* in, unsigned len) {
    for (unsigned i = 0, j = 0; j < len; ++i, j += 4) {
        out[i] = static_cast<uint32_t>(in[j]) | (static_cast<uint32_t>(in[j + 1]) << 8) |
                 (static_cast<uint32_t>(in[j + 2]) << 16) |
                 (static_cast<uint32_t>(in[j + 3]) << 24);
    }
}

// Works on copies a to d of the state, then adds them back into state_. This keeps the chaining
// value across blocks.
void ECMD5::Transform(const unsigned char block[64]) {
    uint32_t a = state_[0], b = state_[1], c = state_[2], d = state_[3];
    uint32_t x[16];
    Decode(x, block, 64);

    // Round 1
    FF(a, b, c, d, x[0], S11, 0xd76aa478);
    FF(d, a, b, c, x[1], S12, 0xe8c7b756);
    FF(c, d, a, b, x[2], S13, 0x242070db);
    FF(b, c, d, a, x[3], S14, 0xc1bdceee);
    FF(a, b, c, d, x[4], S11, 0xf57c0faf);
    FF(d, a, b, c, x[5], S12, 0x4787c62a);
    FF(c, d, a, b, x[6], S13, 0xa8304613);
    FF(b, c, d, a, x[7], S14, 0xfd469501);
    FF(a, b, c, d, x[8], S11, 0x698098d8);
    FF(d, a, b, c, x[9], S12, 0x8b44f7af);
    FF(c, d, a, b, x[10], S13, 0xffff5bb1);
    FF(b, c, d, a, x[11], S14, 0x895cd7be);
    FF(a, b, c, d, x[12], S11, 0x6b901122);
    FF(d, a, b, c, x[13], S12, 0xfd987193);
    FF(c, d, a, b, x[14], S13, 0xa679438e);
    FF(b, c, d, a, x[15], S14, 0x49b40821);

    // Round 2
    GG(a, b, c, d, x[1], S21, 0xf61e2562);
    GG(d, a, b, c, x[6], S22, 0xc040b340);
    GG(c, d, a, b, x[11], S23, 0x265e5a51);
    GG(b, c, d, a, x[0], S24, 0xe9b6c7aa);
    GG(a, b, c, d, x[5], S21, 0xd62f105d);
    GG(d, a, b, c, x[10], S22, 0x02441453);
    GG(c, d, a, b, x[15], S23, 0xd8a1e681);
    GG(b, c, d, a, x[4], S24, 0xe7d3fbc8);
    GG(a, b, c, d, x[9], S21, 0x21e1cde6);
    GG(d, a, b, c, x[14], S22, 0xc33707d6);
    GG(c, d, a, b, x[3], S23, 0xf4d50d87);
    GG(b, c, d, a, x[8], S24, 0x455a14ed);
    GG(a, b, c, d, x[13], S21, 0xa9e3e905);
    GG(d, a, b, c, x[2], S22, 0xfcefa3f8);
    GG(c, d, a, b, x[7], S23, 0x676f02d9);
    GG(b, c, d, a, x[12], S24, 0x8d2a4c8a);

    // Round 3
    HH(a, b, c, d, x[5], S31, 0xfffa3942);
    HH(d, a, b, c, x[8], S32, 0x8771f681);
    HH(c, d, a, b, x[11], S33, 0x6d9d6122);
    HH(b, c, d, a, x[14], S34, 0xfde5380c);
    HH(a, b, c, d, x[1], S31, 0xa4beea44);
    HH(d, a, b, c, x[4], S32, 0x4bdecfa9);
    HH(c, d, a, b, x[7], S33, 0xf6bb4b60);
    HH(b, c, d, a, x[10], S34, 0xbebfbc70);
    HH(a, b, c, d, x[13], S31, 0x289b7ec6);
    HH(d, a, b, c, x[0], S32, 0xeaa127fa);
    HH(c, d, a, b, x[3], S33, 0xd4ef3085);
    HH(b, c, d, a, x[6], S34, 0x04881d05);
    HH(a, b, c, d, x[9], S31, 0xd9d4d039);
    HH(d, a, b, c, x[12], S32, 0xe6db99e5);
    HH(c, d, a, b, x[15], S33, 0x1fa27cf8);
    HH(b, c, d, a, x[2], S34, 0xc4ac5665);

    // Round 4
    II(a, b, c, d, x[0], S41, 0xf4292244);
    II(d, a, b, c, x[7], S42, 0x432aff97);
    II(c, d, a, b, x[14], S43, 0xab9423a7);
    II(b, c, d, a, x[5], S44, 0xfc93a039);
    II(a, b, c, d, x[12], S41, 0x655b59c3);
    II(d, a, b, c, x[3], S42, 0x8f0ccc92);
    II(c, d, a, b, x[10], S43, 0xffeff47d);
    II(b, c, d, a, x[1], S44, 0x85845dd1);
    II(a, b, c, d, x[8], S41, 0x6fa87e4f);
    II(d, a, b, c, x[15], S42, 0xfe2ce6e0);
    II(c, d, a, b, x[6], S43, 0xa3014314);
    II(b, c, d, a, x[13], S44, 0x4e0811a1);
    II(a, b, c, d, x[4], S41, 0xf7537e82);
    II(d, a, b, c, x[11], S42, 0xbd3af235);
    II(c, d, a, b, x[2], S43, 0x2ad7d2bb);
    II(b, c, d, a, x[9], S44, 0xeb86d391);

    state_[0] += a;
    state_[1] += b;
    state_[2] += c;
    state_[3] += d;
    // The decoded block words held message data, so they are cleared like the other buffers.
    Wipe(x, sizeof(x));
}
