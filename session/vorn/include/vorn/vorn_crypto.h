// libvorn's encrypted records over a byte transport the caller supplies: each
// write becomes one record (a 13-byte header and an AES-256 body), each read
// hands out the plaintext of one record, assembled across calls.
#pragma once

#include <sys/uio.h>

#include <cstddef>
#include <cstdint>

#include "vorn/vorn_transport.h"

extern "C" {

enum VornCryptoMethod : uint32_t {
    VORN_CRYPTO_NONE = 0,
    VORN_CRYPTO_AES_256_CFB = 1,
    VORN_CRYPTO_AES_256_OFB = 2,
    VORN_CRYPTO_AES_256_CTR = 3,
    VORN_CRYPTO_AES_256_CBC = 4,
    VORN_CRYPTO_AES_256_GCM = 5,
};

// Header on the wire: magic 17 03 01, flag1 1, reserved 0, plaintext length
// and body length, both u32 big-endian.
constexpr uint32_t VORN_CRYPTO_HEADER_LEN = 13;
constexpr uint32_t VORN_CRYPTO_MAX_PLAINTEXT = 65488;
constexpr uint32_t VORN_CRYPTO_BUFF_LEN = VORN_CRYPTO_HEADER_LEN + VORN_CRYPTO_MAX_PLAINTEXT;
constexpr uint32_t VORN_CRYPTO_MAX_FIELD = 0x3FFFFFFF;

struct sslevp_setting_info {
    uint32_t enc_method;
    uint8_t key_material_a[32];
    uint8_t key_material_b[32];
    uint8_t reserved[8];
};
static_assert(sizeof(sslevp_setting_info) == 76, "settings layout");

// The caller's transport. Both functions answer the bytes moved, 0 when
// nothing can move now, or a negative value on failure; the last argument is
// always 0. `spare` is copied and never called.
struct sock_base {
    void* opaque;
    int32_t (*send)(void* opaque, const void* data, uint32_t len, int32_t flags);
    int32_t (*recv)(void* opaque, void* buff, uint32_t len, int32_t flags);
    void* spare;
};
static_assert(sizeof(sock_base) == 32, "sock_base layout");

struct vorn_crypto_instance;

VORN_EXPORT vorn_crypto_instance* vorn_crypto_new(const sslevp_setting_info* settings,
                                                  const sock_base* sock);
VORN_EXPORT int32_t vorn_crypto_init(vorn_crypto_instance* handle);
VORN_EXPORT int32_t vorn_crypto_write(vorn_crypto_instance* handle, const void* data,
                                      uint32_t length);
VORN_EXPORT int32_t vorn_crypto_writev(vorn_crypto_instance* handle, const struct iovec* iov,
                                       int32_t iovcnt);
VORN_EXPORT int32_t vorn_crypto_read(vorn_crypto_instance* handle, void* buff, uint32_t length);
VORN_EXPORT void vorn_crypto_destroy(vorn_crypto_instance* handle);
VORN_EXPORT const char* get_algorithm_name(uint32_t method);
// Body size of a record: the plaintext length, rounded up to 16 for CBC; -1
// for an unknown method or a length of 0.
VORN_EXPORT int32_t get_encoded_buff_size(uint32_t method, uint32_t length);

}  // extern "C"
