/*
 * Resolves the libcrypto, libsrt, libz, liblzo2 and libtorvin functions this library calls from
 * symbols of the host process, once, on the first call to host(). Each library group starts with a
 * flag set true that is passed to every bind in the group and stored in HostFunctions. Callers ask
 * host_has_crypto, host_has_srt or host_has_decompressors before using a group, and those log why
 * the work is not possible.
 */
#include "vorn_host.h"

#include <mutex>

#include "Morvane/HostSymbols.h"
#include "vorn_log.h"

namespace vorn {

namespace {

// libtorvin's torvin::WriteFileAtomic(const std::string&, const void*, size_t, mode_t).
constexpr const char kWriteFileAtomic[] =
    "_ZN6torvin15WriteFileAtomicERKNSt7__cxx1112basic_stringIcSt11char_traitsIcESaIcEEEPKvmj";

// Keeps the library and name beside the bound pointer so a call to a missing function can be
// reported by host_function_missing.
template <typename F>
void Bind(F& slot, const char* library, const char* name, bool& complete) {
    slot.library = library;
    slot.name = name;
    morvane::BindHostSymbol(slot.fn, name, complete);
}

HostFunctions Lookup() {
    HostFunctions h;
    bool crypto = true;
// The field name is also the symbol looked up, so the HostFunctions member must be spelled exactly
// as the exported function.
#define VORN_BIND(group, flag, name) Bind(h.name, group, #name, flag)
    VORN_BIND("libcrypto", crypto, ERR_get_error);
    VORN_BIND("libcrypto", crypto, ERR_reason_error_string);
    VORN_BIND("libcrypto", crypto, EVP_BytesToKey);
    VORN_BIND("libcrypto", crypto, EVP_CIPHER_CTX_free);
    VORN_BIND("libcrypto", crypto, EVP_CIPHER_CTX_new);
    VORN_BIND("libcrypto", crypto, EVP_CIPHER_CTX_set_padding);
    VORN_BIND("libcrypto", crypto, EVP_CipherInit_ex);
    VORN_BIND("libcrypto", crypto, EVP_CipherUpdate);
    VORN_BIND("libcrypto", crypto, EVP_DecryptInit_ex);
    VORN_BIND("libcrypto", crypto, EVP_DecryptUpdate);
    VORN_BIND("libcrypto", crypto, EVP_EncryptFinal_ex);
    VORN_BIND("libcrypto", crypto, EVP_EncryptInit_ex);
    VORN_BIND("libcrypto", crypto, EVP_EncryptUpdate);
    VORN_BIND("libcrypto", crypto, EVP_aes_128_cbc);
    VORN_BIND("libcrypto", crypto, EVP_aes_192_cbc);
    VORN_BIND("libcrypto", crypto, EVP_aes_256_cbc);
    VORN_BIND("libcrypto", crypto, EVP_get_cipherbyname);
    VORN_BIND("libcrypto", crypto, EVP_sha256);
    VORN_BIND("libcrypto", crypto, PKCS5_PBKDF2_HMAC);
    VORN_BIND("libcrypto", crypto, RAND_bytes);
    VORN_BIND("libcrypto", crypto, RC4_set_key);
    VORN_BIND("libcrypto", crypto, RC4);
    bool srt = true;
    VORN_BIND("libsrt", srt, srt_close);
    VORN_BIND("libsrt", srt, srt_connect);
    VORN_BIND("libsrt", srt, srt_create_socket);
    VORN_BIND("libsrt", srt, srt_getlasterror);
    VORN_BIND("libsrt", srt, srt_getlasterror_str);
    VORN_BIND("libsrt", srt, srt_recv);
    VORN_BIND("libsrt", srt, srt_send);
    VORN_BIND("libsrt", srt, srt_setsockflag);
    VORN_BIND("libsrt", srt, srt_setsockopt);
    bool zlib = true;
    VORN_BIND("libz", zlib, uncompress);
    bool lzo = true;
    VORN_BIND("liblzo2", lzo, lzo1b_decompress_safe);
#undef VORN_BIND
    bool torvin = true;
    Bind(h.write_file_atomic, "libtorvin", kWriteFileAtomic, torvin);
    // The lookup needs the mangled symbol; the readable name replaces it only for messages.
    h.write_file_atomic.name = "torvin::WriteFileAtomic";
    h.crypto = crypto;
    h.srt = srt;
    h.zlib = zlib;
    h.lzo = lzo;
    h.torvin = torvin;
    return h;
}

bool Has(bool loaded, const char* library, const char* what) {
    if (!loaded) {
        VORN_LOGE("%s is not loaded in the host process: %s is not possible", library, what);
    }
    return loaded;
}

}  // namespace

void host_function_missing(const char* library, const char* name) {
    VORN_LOGE("%s is not loaded in the host process: %s cannot be called", library, name);
}

// A function-local static: Lookup runs once, and C++11 makes that first initialisation safe when
// several threads call host() together.
const HostFunctions& host() {
    static const HostFunctions functions = Lookup();
    return functions;
}

bool host_has_crypto(const char* what) {
    return Has(host().crypto, "libcrypto", what);
}

bool host_has_srt(const char* what) {
    return Has(host().srt, "libsrt", what);
}

// Both decompressors are required together; one missing refuses the work.
bool host_has_decompressors(const char* what) {
    return Has(host().zlib && host().lzo, "libz or liblzo2", what);
}

}  // namespace vorn
