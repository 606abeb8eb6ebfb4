// The functions libvorn takes from the process that loads it instead of
// linking their libraries: libcrypto, SRT, zlib and LZO, and libtorvin's
// atomic file write. corvel loads those libraries before it calls libvorn;
// the SRT corvel loads is also the one that knows the proxy-handshake flag.
//
// Each is looked up once among the process's global symbols. A function that
// is not there logs which library is missing and answers as a failed call
// would (0, null, false); for the few whose 0 means success, and before a
// link type starts, callers ask first whether the library is loaded.
#pragma once

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/rc4.h>
#include <srt/srt.h>
#include <sys/types.h>
#include <zlib.h>
#include <lzo/lzo1b.h>

#include <cstddef>
#include <string>

namespace vorn {

// Logs once per call that the library of a function is not loaded.
void host_function_missing(const char* library, const char* name);

template <typename F>
struct HostFn;

template <typename R, typename... A>
struct HostFn<R (*)(A...)> {
    R (*fn)(A...) = nullptr;
    const char* library = "";
    const char* name = "";
    R operator()(A... args) const {
        if (fn != nullptr) {
            return fn(args...);
        }
        host_function_missing(library, name);
        return R();
    }
};

#define VORN_HOST_FN(name) HostFn<decltype(&::name)> name
struct HostFunctions {
    // libcrypto
    VORN_HOST_FN(ERR_get_error);
    VORN_HOST_FN(ERR_reason_error_string);
    VORN_HOST_FN(EVP_BytesToKey);
    VORN_HOST_FN(EVP_CIPHER_CTX_free);
    VORN_HOST_FN(EVP_CIPHER_CTX_new);
    VORN_HOST_FN(EVP_CIPHER_CTX_set_padding);
    VORN_HOST_FN(EVP_CipherInit_ex);
    VORN_HOST_FN(EVP_CipherUpdate);
    VORN_HOST_FN(EVP_DecryptInit_ex);
    VORN_HOST_FN(EVP_DecryptUpdate);
    VORN_HOST_FN(EVP_EncryptFinal_ex);
    VORN_HOST_FN(EVP_EncryptInit_ex);
    VORN_HOST_FN(EVP_EncryptUpdate);
    VORN_HOST_FN(EVP_aes_128_cbc);
    VORN_HOST_FN(EVP_aes_192_cbc);
    VORN_HOST_FN(EVP_aes_256_cbc);
    VORN_HOST_FN(EVP_get_cipherbyname);
    VORN_HOST_FN(EVP_sha256);
    VORN_HOST_FN(PKCS5_PBKDF2_HMAC);
    VORN_HOST_FN(RAND_bytes);
    VORN_HOST_FN(RC4_set_key);
    VORN_HOST_FN(RC4);
    // SRT
    VORN_HOST_FN(srt_close);
    VORN_HOST_FN(srt_connect);
    VORN_HOST_FN(srt_create_socket);
    VORN_HOST_FN(srt_getlasterror);
    VORN_HOST_FN(srt_getlasterror_str);
    VORN_HOST_FN(srt_recv);
    VORN_HOST_FN(srt_send);
    VORN_HOST_FN(srt_setsockflag);
    VORN_HOST_FN(srt_setsockopt);
    // zlib and LZO
    VORN_HOST_FN(uncompress);
    VORN_HOST_FN(lzo1b_decompress_safe);
    // libtorvin: writes a file through a temporary one, synced, renamed.
    HostFn<bool (*)(const std::string&, const void*, size_t, mode_t)> write_file_atomic;

    bool crypto = false;
    bool srt = false;
    bool zlib = false;
    bool lzo = false;
    bool torvin = false;
};
#undef VORN_HOST_FN

// Bound on first use.
const HostFunctions& host();

// Whether the library's functions are all in the process; when not, logs
// what cannot be done without it.
bool host_has_crypto(const char* what);
bool host_has_srt(const char* what);
bool host_has_decompressors(const char* what);

}  // namespace vorn
