// The fixed values that the proxies check and that no published format
// defines: the VDC proxy's two imitated handshake blocks, the AD proxy's two
// handshake words and the key store's derivation salt. They are kept here, in
// one place, because each must be confirmed against a real proxy and key
// store before the links are used in the field.
#pragma once

#include <cstdint>

namespace vorn::fixed {

// To confirm: the block the VDC proxy expects first, byte for byte. It is a
// TLS 1.0 client-hello record (two RC4 suites, no compression, one padding
// extension) with a constant random.
constexpr uint8_t kVdcProxyHeader[102] = {
    0x16, 0x03, 0x01, 0x00, 0x61,                                // record head, 97 bytes
    0x01, 0x00, 0x00, 0x5d,                                      // client hello, 93 bytes
    0x03, 0x01,                                                  // TLS 1.0
    0x4d, 0x6f, 0x72, 0x76, 0x61, 0x6e, 0x65, 0x2d, 0x76, 0x64,  // random (32)
    0x63, 0x2d, 0x70, 0x72, 0x6f, 0x78, 0x79, 0x2d, 0x68, 0x65,  //
    0x6c, 0x6c, 0x6f, 0x2d, 0x30, 0x31, 0x32, 0x33, 0x34, 0x35,  //
    0x36, 0x37,                                                  //
    0x00,                                                        // no session id
    0x00, 0x04, 0x00, 0x05, 0x00, 0x04,                          // RC4-SHA, RC4-MD5
    0x01, 0x00,                                                  // no compression
    0x00, 0x30,                                                  // extensions, 48 bytes
    0x00, 0x15, 0x00, 0x2c,                                      // padding, 44 bytes
    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};

// To confirm: the client's answer after the proxy's first reply, byte for
// byte: a ChangeCipherSpec record and a 32-byte finished record.
constexpr uint8_t kVdcClientAck[43] = {
    0x14, 0x03, 0x01, 0x00, 0x01, 0x01,  // ChangeCipherSpec
    0x16, 0x03, 0x01, 0x00, 0x20,        // finished, 32 bytes
    0x14, 0x00, 0x00, 0x1c, 0x6d, 0x6f, 0x72, 0x76, 0x61, 0x6e, 0x65, 0x2d, 0x76, 0x64, 0x63, 0x2d,
    0x66, 0x69, 0x6e, 0x69, 0x73, 0x68, 0x65, 0x64, 0x2d, 0x30, 0x31, 0x32, 0x33, 0x34, 0x35};

// To confirm: the two words of the AD proxy handshake body (big-endian on the
// wire), which the proxy checks after decrypting the body.
constexpr uint32_t kAdHandshakeWord1 = 0x4d564144;  // before the target address
constexpr uint32_t kAdHandshakeWord2 = 0x00000001;  // before the target port

// To confirm: the salt of the key store's root-key derivation, as 64
// lower-case hexadecimal characters.
constexpr char kKeyStoreSaltHex[] =
    "5be81c0a47d3f9926e04b7a1c58d3e60f29a4c7b1e85d03f6a92c4e7b10d58f3";

static_assert(sizeof(kKeyStoreSaltHex) == 65, "a 32-byte salt");

}  // namespace vorn::fixed
