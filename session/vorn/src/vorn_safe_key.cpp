/*
 * Derives a root key from three hex key parts held in owner-checked files, and uses it to seal and
 * unseal a work key that is stored as hex text in a fourth file. create_safe_key_context reads the
 * parts with get_key_from_file. get_root_key XORs them and stretches the result with
 * PBKDF2-HMAC-SHA256 over the fixed salt. safe_key_get_work_key and safe_key_set_work_key build
 * that context on each call and destroy it before returning. Every AES run goes through RunCbc,
 * which uses the host's libcrypto with padding off and writes the next chaining value back into
 * the caller's IV.
 */
#include "vorn_safe_key.h"

#include <errno.h>
#include <fcntl.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "vorn_host.h"
#include "vorn_log.h"
#include "vorn_proxy_fixed.h"

namespace {

constexpr size_t kAesBlock = 16;
// Rounds of PBKDF2 in get_root_key. Existing work-key files were sealed under the root key this
// count produced, so changing it makes them decrypt to different bytes.
constexpr int kPbkdf2Iterations = 100000;
// Hex text of a work-key file: a 16-byte IV and a 32-byte sealed key, two characters per byte, so
// (16 + 32) * 2 = 96.
constexpr size_t kWorkKeyFileText = 96;

// The uid every key file must belong to. It starts as 0 (root), and in this file only
// SetKeyFileOwnerForTesting changes it. It is atomic so a test thread can set it while another
// thread reads key files.
std::atomic<uid_t> g_keyOwner{0};

// Accepts only digits and lower-case a to f, which is what to_hex writes. Any other character,
// upper case included, is logged and read as 0, so "A0" decodes to 0x00.
uint8_t HexDigit(char c) {
    if (c >= '0' && c <= '9') {
        return static_cast<uint8_t>(c - '0');
    }
    if (c >= 'a' && c <= 'f') {
        return static_cast<uint8_t>(c - 'a' + 10);
    }
    VORN_LOGE("hex to dig failed, out of range: 0x%02x", static_cast<unsigned char>(c));
    return 0;
}

// The deleter that lets unique_ptr hand the context back to the host's libcrypto on every return
// path of RunCbc.
struct CipherCtxFree {
    void operator()(EVP_CIPHER_CTX* ctx) const { vorn::host().EVP_CIPHER_CTX_free(ctx); }
};

// Picks AES-CBC by key length in bytes: 16, 24 or 32. Any other length gives null, which RunCbc
// reports as a key-setup failure.
const EVP_CIPHER* CbcFor(size_t key_len) {
    switch (key_len) {
        case 16:
            return vorn::host().EVP_aes_128_cbc();
        case 24:
            return vorn::host().EVP_aes_192_cbc();
        case 32:
            return vorn::host().EVP_aes_256_cbc();
        default:
            return nullptr;
    }
}

// Runs AES-CBC over whole blocks and writes exactly size bytes to out. It leaves in iv the
// chaining value for a following call, so a long stream can be split across calls. A size of 0
// passes every check and returns 0 with iv untouched.
int32_t RunCbc(const uint8_t* in, uint8_t* out, size_t size, const uint8_t* key, size_t key_len,
               uint8_t* iv, bool encrypt) {
    // No padding is added, so a partial last block is refused: 40 bytes gives 40 % 16 = 8, and the
    // call returns -1.
    if (size % kAesBlock != 0) {
        VORN_LOGE("input buffer size[%lu] not aligned to %d", static_cast<unsigned long>(size),
                  static_cast<int>(kAesBlock));
        return -1;
    }
    const EVP_CIPHER* cipher = CbcFor(key_len);
    std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree> ctx(vorn::host().EVP_CIPHER_CTX_new());
    if (cipher == nullptr || ctx == nullptr ||
        vorn::host().EVP_CipherInit_ex(ctx.get(), cipher, nullptr, key, iv, encrypt ? 1 : 0) != 1) {
        if (encrypt) {
            VORN_LOGE("AES set encrypt key failed, ret: %d", -1);
        } else {
            VORN_LOGE("AES set decrypt key failed, ret: %d", -1);
        }
        return -1;
    }
    // With padding on, a decrypt update would hold back the last block for a final call that is
    // never made here.
    vorn::host().EVP_CIPHER_CTX_set_padding(ctx.get(), 0);
    // The chaining value after the last block is the last ciphertext block;
    // keep it before an in-place run overwrites it.
    uint8_t next_iv[kAesBlock];
    if (size > 0 && !encrypt) {
        memcpy(next_iv, in + size - kAesBlock, kAesBlock);
    }
    int produced = 0;
    // One update covers the whole buffer, because with padding off no final call would add bytes.
    if (size > 0 &&
        vorn::host().EVP_CipherUpdate(ctx.get(), out, &produced, in, static_cast<int>(size)) != 1) {
        return -1;
    }
    if (size > 0) {
        // For encryption, the chaining value is the last block just written; for decryption, it is
        // the ciphertext block saved above. Example: encrypting 32 bytes leaves out[16..31] in iv.
        memcpy(iv, encrypt ? out + size - kAesBlock : next_iv, kAesBlock);
    }
    return 0;
}

// Checks the open descriptor rather than the path, so the file checked is the one that is read. It
// must be a regular file, owned by g_keyOwner, and not writable by group or others: mode 0644
// passes, 0664 fails.
bool KeyFileTrusted(int fd, const char* path) {
    struct stat info {};
    if (fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
        VORN_LOGE("key file: %s is no regular file", path);
        return false;
    }
    // Whoever may replace a key file decides the keys: only its owner may.
    if (info.st_uid != g_keyOwner.load() || (info.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
        VORN_LOGE("key file: %s refused, owner %u mode %o", path,
                  static_cast<unsigned>(info.st_uid), static_cast<unsigned>(info.st_mode & 07777));
        return false;
    }
    return true;
}

}  // namespace

namespace vorn {

// The owner is process-wide, so this affects every later get_key_from_file call on any thread.
void SetKeyFileOwnerForTesting(uid_t owner) {
    g_keyOwner.store(owner);
}

}  // namespace vorn

// Decodes pairs of characters into length/2 bytes, and an odd last character is dropped. The size
// argument is not consulted, so out must hold length/2 bytes.
void from_hex(const char* text, size_t length, uint8_t* out, size_t) {
    for (size_t i = 0; i + 1 < length; i += 2) {
        out[i / 2] = static_cast<uint8_t>(HexDigit(text[i]) << 4 | HexDigit(text[i + 1]));
    }
}

// Writes 2*count lower-case digits and a terminating zero, so out needs 2*count+1 bytes; the size
// argument is not consulted. Example: {0x0f, 0xa0} gives "0fa0".
void to_hex(const uint8_t* bytes, size_t count, char* out, size_t) {
    static const char kDigits[] = "0123456789abcdef";
    for (size_t i = 0; i < count; ++i) {
        out[2 * i] = kDigits[bytes[i] >> 4];
        out[2 * i + 1] = kDigits[bytes[i] & 0x0f];
    }
    out[2 * count] = '\0';
}

int32_t safe_encrypt(const uint8_t* in, uint8_t* out, size_t size, const uint8_t* key,
                     size_t key_len, uint8_t* iv) {
    return RunCbc(in, out, size, key, key_len, iv, true);
}

int32_t safe_decrypt(const uint8_t* in, uint8_t* out, size_t size, const uint8_t* key,
                     size_t key_len, uint8_t* iv) {
    return RunCbc(in, out, size, key, key_len, iv, false);
}

// Each 64-character part decodes to 32 bytes, and the three are XORed into one 32-byte password,
// so all three are needed to rebuild it. PBKDF2-HMAC-SHA256 then runs 100000 rounds over the salt
// and fills out's 32 bytes.
int32_t get_root_key(const char* part1, const char* part2, const char* part3, const uint8_t* salt,
                     size_t salt_len, uint8_t* out) {
    uint8_t parts[3][KEY_LEN];
    from_hex(part1, KEY_LEN * 2, parts[0], KEY_LEN);
    from_hex(part2, KEY_LEN * 2, parts[1], KEY_LEN);
    from_hex(part3, KEY_LEN * 2, parts[2], KEY_LEN);
    uint8_t password[KEY_LEN];
    for (size_t i = 0; i < KEY_LEN; ++i) {
        password[i] = parts[0][i] ^ parts[1][i] ^ parts[2][i];
    }
    int ok = vorn::host().PKCS5_PBKDF2_HMAC(reinterpret_cast<const char*>(password), KEY_LEN, salt,
                                            static_cast<int>(salt_len), kPbkdf2Iterations,
                                            vorn::host().EVP_sha256(), KEY_LEN, out);
    // Wiped before the result is checked, so a failed derivation also leaves no key parts on the
    // stack.
    explicit_bzero(parts, sizeof(parts));
    explicit_bzero(password, sizeof(password));
    if (ok != 1) {
        VORN_LOGE("PKCS5 PBKDF2 HMAC failed");
        return -1;
    }
    return 0;
}

safe_key_t* safe_key_create(const char* part1, const char* part2, const char* part3) {
    // Each part must be exactly 64 characters; any other length returns null without a log line.
    for (const char* part : {part1, part2, part3}) {
        if (strlen(part) != KEY_LEN * 2) {
            return nullptr;
        }
    }
    auto* key = static_cast<safe_key_t*>(calloc(1, sizeof(safe_key_t)));
    if (key == nullptr) {
        VORN_LOGE("malloc safe_key instance failed");
        return nullptr;
    }
    // The fixed salt's 64 hex characters become the context's 32 salt bytes.
    from_hex(vorn::fixed::kKeyStoreSaltHex, KEY_LEN * 2, key->salt, sizeof(key->salt));
    int32_t ret = get_root_key(part1, part2, part3, key->salt, sizeof(key->salt), key->root_key);
    if (ret != 0) {
        VORN_LOGE("get root key failed, ret: %d", ret);
        // Destroy wipes the partly filled context before freeing it.
        safe_key_destroy(key);
        return nullptr;
    }
    return key;
}

void safe_key_destroy(safe_key_t* key) {
    if (key == nullptr) {
        return;
    }
    // Zeroed before free so the root key does not stay in freed heap memory.
    explicit_bzero(key, sizeof(*key));
    free(key);
}

int32_t safe_key_enc(const safe_key_t* key, const uint8_t* in, uint8_t* out, size_t size,
                     uint8_t* iv) {
    return safe_encrypt(in, out, size, key->root_key, KEY_LEN, iv);
}

int32_t safe_key_dec(const safe_key_t* key, const uint8_t* in, uint8_t* out, size_t size,
                     uint8_t* iv) {
    return safe_decrypt(in, out, size, key->root_key, KEY_LEN, iv);
}

// Reads exactly count bytes into buffer, and requires the file to be count+1 bytes long, because
// the files end in a zero byte, as safe_key_set_work_key writes them. Example: a key part read
// with count 64 must be a 65-byte file. The buffer is not terminated here, so callers pass a
// zeroed buffer one byte larger.
int32_t get_key_from_file(const char* path, char* buffer, size_t count) {
    // O_NOFOLLOW refuses a symbolic link as the last path component, so the ownership check
    // applies to the file itself.
    int fd = open(path, O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) {
        VORN_LOGE("open file: %s failed, reason: %s", path, strerror(errno));
        return -1;
    }
    FILE* file = fdopen(fd, "rb");
    if (file == nullptr) {
        VORN_LOGE("open file: %s failed, reason: %s", path, strerror(errno));
        close(fd);
        return -1;
    }
    // Starts as failure. Only the last branch, reached after every check and a full read, sets it
    // to 0.
    int32_t status = -1;
    if (!KeyFileTrusted(fd, path)) {
        // refused above
    } else if (fseek(file, 0, SEEK_END) != 0) {
        VORN_LOGE("fseek file SEEK_END failed, file name: %s", path);
    } else if (long size = ftell(file); size != static_cast<long>(count + 1)) {
        VORN_LOGE("read from file: file size(%ld) is wrong, required file size: %lu", size,
                  static_cast<unsigned long>(count + 1));
    } else if (fseek(file, 0, SEEK_SET) != 0) {
        VORN_LOGE("fseek file SEEK_SET failed, file name: %s", path);
    } else if (size_t got = fread(buffer, 1, count, file); got != count) {
        VORN_LOGE("read from file: %s failed, read_len: %lu", path,
                  static_cast<unsigned long>(got));
    } else {
        status = 0;
    }
    // fclose also closes fd, which fdopen handed to the stream.
    fclose(file);
    return status;
}

int32_t set_key_to_file(const char* path, const char* buffer, size_t count) {
    // A reader sees the old key or the new one, never a torn file, and no
    // one but the owner reads it.
    if (!vorn::host().write_file_atomic(path, buffer, count, 0600)) {
        VORN_LOGE("write to file: %s failed, write_len: %lu", path,
                  static_cast<unsigned long>(count));
        return -1;
    }
    return 0;
}

safe_key_t* create_safe_key_context(const key_config_t* conf) {
    // Each buffer is 65 bytes and zeroed, so the 64 characters read stay terminated for strlen in
    // safe_key_create.
    char parts[3][KEY_LEN * 2 + 1] = {};
    // The results are summed, so any failed read makes sum nonzero; all three files are still
    // tried.
    int32_t sum = get_key_from_file(conf->key1_file, parts[0], KEY_LEN * 2) +
                  get_key_from_file(conf->key2_file, parts[1], KEY_LEN * 2) +
                  get_key_from_file(conf->key3_file, parts[2], KEY_LEN * 2);
    safe_key_t* key = nullptr;
    if (sum != 0) {
        VORN_LOGE("get key from file failed, ret: %d", sum);
    } else if ((key = safe_key_create(parts[0], parts[1], parts[2])) == nullptr) {
        VORN_LOGE("safe key create failed");
    }
    // The hex parts are wiped whether or not the context was built.
    explicit_bzero(parts, sizeof(parts));
    return key;
}

// The work-key file holds 96 hex characters: the first 32 decode to the 16-byte IV, and the next
// 64 decode to the 32-byte work key sealed under the root key. The stored IV is returned in iv and
// also decrypts the key.
int32_t safe_key_get_work_key(const key_config_t* conf, uint8_t* work_key, size_t key_len,
                              uint8_t* iv) {
    if (conf == nullptr || work_key == nullptr || key_len != KEY_LEN || iv == nullptr) {
        VORN_LOGE("input param invalid, conf: %p, work_key_dec: %p, key_len: %lu, iv: %p",
                  static_cast<const void*>(conf), static_cast<void*>(work_key),
                  static_cast<unsigned long>(key_len), static_cast<void*>(iv));
        return -1;
    }
    safe_key_t* key = create_safe_key_context(conf);
    if (key == nullptr) {
        VORN_LOGE("create safe key context failed");
        return -1;
    }
    char text[kWorkKeyFileText + 1] = {};
    int32_t status = get_key_from_file(conf->work_key_file, text, kWorkKeyFileText);
    if (status != 0) {
        VORN_LOGE("get key from work key file failed, ret: %d", status);
        safe_key_destroy(key);
        return status;
    }
    uint8_t stored[kAesBlock + KEY_LEN];
    from_hex(text, kWorkKeyFileText, stored, sizeof(stored));
    memcpy(iv, stored, kAesBlock);
    uint8_t chain[kAesBlock];
    // Decryption overwrites its IV argument with the next chaining value, so it gets this copy and
    // iv keeps the stored IV.
    memcpy(chain, stored, kAesBlock);
    status = safe_key_dec(key, stored + kAesBlock, work_key, KEY_LEN, chain);
    if (status != 0) {
        VORN_LOGE("safe key decrypt failed, ret: %d", status);
    }
    explicit_bzero(stored, sizeof(stored));
    explicit_bzero(text, sizeof(text));
    safe_key_destroy(key);
    return status;
}

// Seals the 32-byte work key under the root key with a fresh random IV. It writes the IV hex, then
// the sealed-key hex: 32 + 64 = 96 characters plus the terminating zero.
int32_t safe_key_set_work_key(const key_config_t* conf, const uint8_t* work_key, size_t key_len) {
    if (conf == nullptr) {
        VORN_LOGE("work key file conf is null");
        return -1;
    }
    if (work_key == nullptr) {
        VORN_LOGE("work key plan text is null");
        return -1;
    }
    if (key_len != KEY_LEN) {
        VORN_LOGE("work key length(%lu) is invalid, required length(%d)",
                  static_cast<unsigned long>(key_len), static_cast<int>(KEY_LEN));
        return -1;
    }
    safe_key_t* key = create_safe_key_context(conf);
    if (key == nullptr) {
        VORN_LOGE("create safe key contex failed");
        return -1;
    }
    uint8_t iv[kAesBlock];
    char text[kWorkKeyFileText + 1] = {};
    // A fresh IV on each write, so sealing the same work key twice gives different files.
    if (vorn::host().RAND_bytes(iv, sizeof(iv)) != 1) {
        safe_key_destroy(key);
        return -1;
    }
    to_hex(iv, sizeof(iv), text, sizeof(text));
    uint8_t sealed[KEY_LEN];
    // Encryption overwrites iv, but its hex is already in text, so the file keeps the IV that
    // decryption needs.
    int32_t status = safe_key_enc(key, work_key, sealed, KEY_LEN, iv);
    if (status != 0) {
        VORN_LOGE("safe key enc failed, ret: %d", status);
    } else {
        to_hex(sealed, sizeof(sealed), text + 2 * kAesBlock, sizeof(text) - 2 * kAesBlock);
        // The file ends in a zero byte: 97 bytes in all.
        status = set_key_to_file(conf->work_key_file, text, sizeof(text));
        if (status != 0) {
            VORN_LOGE("write safe key to file(%s) failed, ret: %d", conf->work_key_file, status);
        }
    }
    explicit_bzero(sealed, sizeof(sealed));
    safe_key_destroy(key);
    return status;
}

namespace {

// Checks arguments for the public aes_256_cbc calls, which always pass a 32-byte key. Size 0 is
// refused here, although RunCbc would accept it.
int32_t AesWithKey(const uint8_t* key, const uint8_t* src, size_t size, uint8_t* out, uint8_t* iv,
                   bool encrypt) {
    if (key == nullptr || src == nullptr || size == 0 || out == nullptr || iv == nullptr) {
        VORN_LOGE("input param invalid, key: %p, src: %p, src_len: %lu, %s: %p, iv: %p",
                  static_cast<const void*>(key), static_cast<const void*>(src),
                  static_cast<unsigned long>(size), encrypt ? "enc_str" : "dec_str",
                  static_cast<void*>(out), static_cast<void*>(iv));
        return -1;
    }
    if (size % kAesBlock != 0) {
        VORN_LOGE("input buffer size[%lu] not aligned to %d", static_cast<unsigned long>(size),
                  static_cast<int>(kAesBlock));
        return -1;
    }
    int32_t ret = encrypt ? safe_encrypt(src, out, size, key, KEY_LEN, iv)
                          : safe_decrypt(src, out, size, key, KEY_LEN, iv);
    if (ret != 0) {
        VORN_LOGE("safe %s failed! ret: %d", encrypt ? "encrypt" : "decrypt", ret);
        return -1;
    }
    return 0;
}

}  // namespace

int32_t aes_256_cbc_encrypt(const uint8_t* key, const uint8_t* src, size_t size, uint8_t* out,
                            uint8_t* iv) {
    return AesWithKey(key, src, size, out, iv, true);
}

int32_t aes_256_cbc_decrypt(const uint8_t* key, const uint8_t* src, size_t size, uint8_t* out,
                            uint8_t* iv) {
    return AesWithKey(key, src, size, out, iv, false);
}
