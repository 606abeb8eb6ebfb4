#include "EndpointCert.h"

#include <fcntl.h>
#include <openssl/bio.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <memory>

#include "Torvin/AtomicFile.h"
#include "Torvin/FileRead.h"
#include "Torvin/LocalSocket.h"
#include "Torvin/LogFile.h"

namespace ostrel {
namespace {

// Refuses every pass phrase request: the key must be stored unencrypted.
int NoPassphrase(char*, int, int, void*) {
    return -1;
}

struct BioFree {
    void operator()(BIO* bio) const { BIO_free(bio); }
};
struct X509Free {
    void operator()(X509* cert) const { X509_free(cert); }
};
struct KeyFree {
    void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};

// The bytes stay owned by the BIO and are copied into out. An empty buffer gives false and leaves
// out untouched.
bool BioText(BIO* bio, std::string& out) {
    char* data = nullptr;
    long length = BIO_get_mem_data(bio, &data);
    if (length <= 0 || data == nullptr) {
        return false;
    }
    out.assign(data, static_cast<size_t>(length));
    return true;
}

// The context names the certificate as both issuer and subject, so a value such as "hash" is taken
// from the certificate's own public key. X509_add_ext keeps its own copy, so the extension is
// freed here either way.
bool AddExtension(X509* cert, int nid, const char* value) {
    X509V3_CTX context;
    X509V3_set_ctx_nodb(&context);
    X509V3_set_ctx(&context, cert, cert, nullptr, nullptr, 0);
    X509_EXTENSION* extension = X509V3_EXT_conf_nid(nullptr, &context, nid, value);
    if (extension == nullptr) {
        return false;
    }
    bool added = X509_add_ext(cert, extension, -1) == 1;
    X509_EXTENSION_free(extension);
    return added;
}

// True when the first certificate of the text runs out within the renewal
// margin; false also when it cannot be read (the caller then refuses the
// text with its own error).
bool RunsOutSoon(const std::string& pem) {
    std::unique_ptr<BIO, BioFree> in(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
    if (!in) {
        return false;
    }
    std::unique_ptr<X509, X509Free> cert(
        PEM_read_bio_X509(in.get(), nullptr, NoPassphrase, nullptr));
    ERR_clear_error();
    if (!cert) {
        return false;
    }
    // Each day adds 86,400 seconds to now; a notAfter earlier than that moment compares below
    // zero.
    time_t margin = time(nullptr) + static_cast<time_t>(kEndpointCertRenewDays) * 24 * 3600;
    return X509_cmp_time(X509_get0_notAfter(cert.get()), &margin) < 0;
}

// When the write fails, the new pem is wiped so the caller is not left holding a key that is not
// on disk. When the make fails, pem is left as it was.
bool WriteNewEndpointFile(const std::string& path, std::string& pem) {
    std::string error;
    if (!MakeEndpointPem(pem, error)) {
        MV_LOGE("[WebServer] cannot make an endpoint key: %s", error.c_str());
        return false;
    }
    if (!torvin::WriteFileAtomic(path, pem, 0600)) {
        MV_LOGE("[WebServer] cannot write the endpoint key to %s", path.c_str());
        WipeText(pem);
        return false;
    }
    MV_LOGI("[WebServer] made a new endpoint key in %s", path.c_str());
    return true;
}

}  // namespace

bool MakeEndpointPem(std::string& pem, std::string& error) {
    std::unique_ptr<EVP_PKEY, KeyFree> key(EVP_EC_gen("P-256"));
    std::unique_ptr<X509, X509Free> cert(X509_new());
    unsigned char serial[16];
    if (!key || !cert || RAND_bytes(serial, sizeof(serial)) != 1) {
        ERR_clear_error();
        error = "no key";
        return false;
    }
    // A positive serial number that no earlier certificate of this user
    // shares: the browsers' stores refuse two with one issuer and serial.
    serial[0] = static_cast<unsigned char>((serial[0] & 0x7f) | 0x40);
    // The OU holds the first 8 serial bytes as 16 lower-case hex digits. Because the top byte was
    // forced into 0x40..0x7f (0xff becomes 0x7f, 0x00 becomes 0x40), the OU starts with a digit
    // from 4 to 7 and changes with each serial.
    char unit[2 * 8 + 1];
    for (int i = 0; i < 8; ++i) {
        snprintf(unit + 2 * i, 3, "%02x", serial[i]);
    }
    // With bit 7 clear and bit 6 set, the 16 bytes read as a positive big-endian number that fills
    // all 16 bytes.
    BIGNUM* number = BN_bin2bn(serial, sizeof(serial), nullptr);
    bool ok = number != nullptr && BN_to_ASN1_INTEGER(number, X509_get_serialNumber(cert.get()));
    BN_free(number);
    X509_NAME* name = X509_get_subject_name(cert.get());
    // The && chain stops at the first step that fails. A version value of 2 means X.509 v3, which
    // the extensions need. Setting notBefore an hour back lets a clock that is slightly behind
    // still accept the certificate. The public key must be set before the subject key identifier,
    // which hashes it, and the issuer equals the subject because the certificate is signed with
    // its own key.
    ok = ok && X509_set_version(cert.get(), 2) == 1 &&
         X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600) != nullptr &&
         X509_time_adj_ex(X509_getm_notAfter(cert.get()), kEndpointCertDays, 0, nullptr) !=
             nullptr &&
         X509_set_pubkey(cert.get(), key.get()) == 1 &&
         X509_NAME_add_entry_by_txt(name, "O", MBSTRING_ASC,
                                    reinterpret_cast<const unsigned char*>("Morvane local agent"),
                                    -1, -1, 0) == 1 &&
         X509_NAME_add_entry_by_txt(name, "OU", MBSTRING_ASC,
                                    reinterpret_cast<const unsigned char*>(unit), -1, -1, 0) == 1 &&
         X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                                    reinterpret_cast<const unsigned char*>("127.0.0.1"), -1, -1,
                                    0) == 1 &&
         X509_set_issuer_name(cert.get(), name) == 1 &&
         AddExtension(cert.get(), NID_basic_constraints, "critical,CA:FALSE") &&
         AddExtension(cert.get(), NID_key_usage, "critical,digitalSignature") &&
         AddExtension(cert.get(), NID_ext_key_usage, "serverAuth") &&
         AddExtension(cert.get(), NID_subject_alt_name, "IP:127.0.0.1,DNS:localhost") &&
         AddExtension(cert.get(), NID_subject_key_identifier, "hash") &&
         X509_sign(cert.get(), key.get(), EVP_sha256()) > 0;
    std::unique_ptr<BIO, BioFree> out(BIO_new(BIO_s_mem()));
    std::string text;
    // The certificate is written first and then the private key, unencrypted (no cipher), both
    // into one memory buffer.
    ok = ok && out && PEM_write_bio_X509(out.get(), cert.get()) == 1 &&
         PEM_write_bio_PrivateKey(out.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr) ==
             1 &&
         BioText(out.get(), text);
    if (out) {
        // The memory buffer held the key: clear it before it is freed.
        char* data = nullptr;
        long length = BIO_get_mem_data(out.get(), &data);
        if (length > 0 && data != nullptr) {
            OPENSSL_cleanse(data, static_cast<size_t>(length));
        }
    }
    ERR_clear_error();
    if (!ok) {
        WipeText(text);
        error = "no certificate";
        return false;
    }
    // The caller's old pem is wiped before the swap moves it into text, which is destroyed on
    // return.
    WipeText(pem);
    pem.swap(text);
    return true;
}

EndpointFile LoadOrMakeEndpointPem(const std::string& path, std::string& pem) {
    // In a folder that someone else can change, the file could be swapped
    // under the agent: neither what is read there nor what is written is the
    // user's own.
    const size_t slash = path.rfind('/');
    std::string why;
    // A path without a slash is refused before anything is read; otherwise MakeOwnFolders gives
    // its reason in why.
    if (slash == std::string::npos || !torvin::MakeOwnFolders(path.substr(0, slash), why)) {
        MV_LOGE("[WebServer] refused the folder of %s: %s", path.c_str(),
                slash == std::string::npos ? "not a path" : why.c_str());
        return EndpointFile::kFailed;
    }
    torvin::FileReadOptions options;
    options.noFollow = true;
    options.ownerOnly = true;
    options.secret = true;
    std::string content;
    torvin::FileReadResult read = torvin::ReadFileBounded(path, kMaxCertFile, content, options);
    // errno is saved at once, because the certificate check and the logging below can change it.
    int readErrno = errno;
    if (read == torvin::FileReadResult::kOk) {
        // A file that reads but holds no readable certificate also comes back from RunsOutSoon as
        // false, so it is returned as kUsed.
        if (!RunsOutSoon(content)) {
            WipeText(pem);
            pem.swap(content);
            return EndpointFile::kUsed;
        }
        WipeText(content);
        MV_LOGW("[WebServer] the certificate in %s runs out within %d days: a new key replaces it",
                path.c_str(), kEndpointCertRenewDays);
    } else if (read == torvin::FileReadResult::kOpenFailed && readErrno == ENOENT) {
        MV_LOGI("[WebServer] %s does not exist yet", path.c_str());
    } else {
        // A key that anyone else may have read, or put there, is not the
        // user's own: it is not used, and a fresh one replaces it rather than
        // a change of mode, which would keep a key someone may have copied.
        struct stat st {};
        // Replacement is chosen only for a symbolic link, another owner, or any group or other
        // mode bit; for example, mode 0644 gives 0644 & 077 = 044. A failed lstat, or a plain
        // owner-only file that still could not be read, gives kFailed and leaves the file alone.
        if (lstat(path.c_str(), &st) != 0 ||
            !(S_ISLNK(st.st_mode) || st.st_uid != geteuid() || (st.st_mode & 077) != 0)) {
            MV_LOGE("[WebServer] cannot read %s", path.c_str());
            return EndpointFile::kFailed;
        }
        MV_LOGE("[WebServer] refused %s: owned by %s, mode %04o%s; a new key replaces it",
                path.c_str(), torvin::OwnerText(st.st_uid).c_str(),
                static_cast<unsigned>(st.st_mode & 07777),
                S_ISLNK(st.st_mode) ? ", a symbolic link" : "");
    }
    return WriteNewEndpointFile(path, pem) ? EndpointFile::kMade : EndpointFile::kFailed;
}

// Unlike LoadOrMakeEndpointPem, this read does not refuse links or files of other owners. An empty
// file counts as a failure, and data is replaced only on success.
bool ReadFileData(const std::string& path, std::string& data) {
    torvin::FileReadOptions options;
    options.secret = true;  // the file holds the endpoint's private key
    std::string content;
    if (torvin::ReadFileBounded(path, kMaxCertFile, content, options) !=
            torvin::FileReadResult::kOk ||
        content.empty()) {
        return false;
    }
    // After the swap, content holds data's previous text, which is wiped before it goes out of
    // scope.
    data.swap(content);
    WipeText(content);
    return true;
}

bool SplitServerPem(const std::string& pem, std::string& certPem, std::string& keyPem,
                    std::string& error) {
    // The size bound also keeps the length within the int that BIO_new_mem_buf takes.
    if (pem.empty() || pem.size() > kMaxCertFile) {
        error = "Invalid ssl cert";
        return false;
    }
    std::unique_ptr<BIO, BioFree> in(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
    if (!in) {
        error = "Invalid ssl cert";
        return false;
    }
    std::unique_ptr<X509, X509Free> cert(
        PEM_read_bio_X509(in.get(), nullptr, NoPassphrase, nullptr));
    // Rewinds the buffer so the key is searched from the start, whichever order the two blocks
    // have.
    BIO_reset(in.get());
    std::unique_ptr<EVP_PKEY, KeyFree> key(
        PEM_read_bio_PrivateKey(in.get(), nullptr, NoPassphrase, nullptr));
    ERR_clear_error();
    // X509_check_private_key confirms that the key belongs to the certificate's public key; only
    // the first certificate in the text is considered.
    if (!cert || !key || X509_check_private_key(cert.get(), key.get()) != 1) {
        ERR_clear_error();
        error = "Invalid ssl cert";
        return false;
    }
    std::unique_ptr<BIO, BioFree> certOut(BIO_new(BIO_s_mem()));
    std::unique_ptr<BIO, BioFree> keyOut(BIO_new(BIO_s_mem()));
    std::string certText;
    std::string keyText;
    // Both parts are written out again from the parsed objects, so anything else in the text is
    // dropped and the key comes out unencrypted.
    if (!certOut || !keyOut || PEM_write_bio_X509(certOut.get(), cert.get()) != 1 ||
        PEM_write_bio_PrivateKey(keyOut.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr) !=
            1 ||
        !BioText(certOut.get(), certText) || !BioText(keyOut.get(), keyText)) {
        ERR_clear_error();
        WipeText(keyText);
        error = "Invalid ssl cert";
        return false;
    }
    certPem.swap(certText);
    WipeText(keyPem);
    keyPem.swap(keyText);
    return true;
}

// Only the bytes up to the current size are overwritten, through OPENSSL_cleanse, and then the
// string is emptied.
void WipeText(std::string& text) {
    if (!text.empty()) {
        OPENSSL_cleanse(&text[0], text.size());
    }
    text.clear();
}

}  // namespace ostrel
