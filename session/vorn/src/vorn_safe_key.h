// libvorn's key store for the AD proxy link: a root key derived at run time
// from three installed key parts, and a work key kept in a fourth file,
// encrypted under the root key with the IV stored beside it. No key outlives
// the call that needed it.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>

constexpr size_t KEY_LEN = 32;
constexpr size_t KEY_PATH_LEN = 2049;

struct key_config_t {
    char key1_file[KEY_PATH_LEN];
    char key2_file[KEY_PATH_LEN];
    char key3_file[KEY_PATH_LEN];
    char work_key_file[KEY_PATH_LEN];
};

struct safe_key_t {
    uint8_t root_key[KEY_LEN];
    uint8_t salt[KEY_LEN];
};

void from_hex(const char* text, size_t length, uint8_t* out, size_t out_size);
void to_hex(const uint8_t* bytes, size_t count, char* out, size_t out_size);
int32_t safe_encrypt(const uint8_t* in, uint8_t* out, size_t size, const uint8_t* key,
                     size_t key_len, uint8_t* iv);
int32_t safe_decrypt(const uint8_t* in, uint8_t* out, size_t size, const uint8_t* key,
                     size_t key_len, uint8_t* iv);
int32_t get_root_key(const char* part1, const char* part2, const char* part3, const uint8_t* salt,
                     size_t salt_len, uint8_t* out);
safe_key_t* safe_key_create(const char* part1, const char* part2, const char* part3);
void safe_key_destroy(safe_key_t* key);
int32_t safe_key_enc(const safe_key_t* key, const uint8_t* in, uint8_t* out, size_t size,
                     uint8_t* iv);
int32_t safe_key_dec(const safe_key_t* key, const uint8_t* in, uint8_t* out, size_t size,
                     uint8_t* iv);
int32_t get_key_from_file(const char* path, char* buffer, size_t count);
int32_t set_key_to_file(const char* path, const char* buffer, size_t count);
safe_key_t* create_safe_key_context(const key_config_t* conf);
int32_t safe_key_get_work_key(const key_config_t* conf, uint8_t* work_key, size_t key_len,
                              uint8_t* iv);
int32_t safe_key_set_work_key(const key_config_t* conf, const uint8_t* work_key, size_t key_len);
int32_t aes_256_cbc_encrypt(const uint8_t* key, const uint8_t* src, size_t size, uint8_t* out,
                            uint8_t* iv);
int32_t aes_256_cbc_decrypt(const uint8_t* key, const uint8_t* src, size_t size, uint8_t* out,
                            uint8_t* iv);

namespace vorn {

// The owner the key files must have (root, unless a test says otherwise).
void SetKeyFileOwnerForTesting(uid_t owner);

}  // namespace vorn
