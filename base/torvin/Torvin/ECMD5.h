// The MD5 message digest (RFC 1321).
//
// A digest is computed by Init (or construction), any number of Update calls
// and Final. Calc and CalcFile do not call Init: to reuse an object for another
// digest, call Init first.
#pragma once

#include <cstdint>

class ECMD5 {
public:
    ECMD5();
    virtual ~ECMD5();
    ECMD5(const ECMD5&) = default;
    ECMD5& operator=(const ECMD5&) = default;

    void Init();
    void Update(const unsigned char* data, unsigned long len);
    // Pads the message, stores the digest and its text. Does not reset the object.
    void Final();

    // The text up to its NUL; false for a null or empty text.
    bool Calc(const char* text);
    // False for a null pointer or a zero length.
    bool Calc(const unsigned char* data, unsigned long len);
    // The whole file; false when it cannot be opened.
    bool CalcFile(const char* path);

    // 32 upper-case hexadecimal characters of the last Final.
    const char* GetString() const { return text_; }
    // The 16 bytes of the last Final.
    const unsigned char* GetArray() const { return digest_; }

    // 16 bytes to 32 upper-case hexadecimal characters and a NUL (len 16, outLen 33 only).
    static bool Array2String(const unsigned char* digest, unsigned len, char* out, unsigned outLen);
    // 32 hexadecimal characters to 16 bytes (len 33, outLen 16 only); stops at the
    // first pair that is not hexadecimal and leaves the rest of out unchanged.
    static bool String2Array(const char* text, unsigned len, unsigned char* out, unsigned outLen);

private:
    static void Encode(unsigned char* out, const uint32_t* in, unsigned len);
    static void Decode(uint32_t* out, const unsigned char* in, unsigned len);
    void Transform(const unsigned char block[64]);

    uint32_t state_[4];
    uint32_t count_[2];  // message length in bits, low word first
    unsigned char buffer_[64];
    char text_[33];
    unsigned char digest_[16];
};
