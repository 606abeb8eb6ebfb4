#include "EndpointCert.h"

#include <fcntl.h>
#include <openssl/bio.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>

#include "Torvin/FileRead.h"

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

bool BioText(BIO* bio, std::string& out) {
    char* data = nullptr;
    long length = BIO_get_mem_data(bio, &data);
    if (length <= 0 || data == nullptr) {
        return false;
    }
    out.assign(data, static_cast<size_t>(length));
    return true;
}

}  // namespace

bool ReadFileData(const std::string& path, std::string& data) {
    torvin::FileReadOptions options;
    options.secret = true;  // the file holds the endpoint's private key
    std::string content;
    if (torvin::ReadFileBounded(path, kMaxCertFile, content, options) !=
            torvin::FileReadResult::kOk ||
        content.empty()) {
        return false;
    }
    data.swap(content);
    WipeText(content);
    return true;
}

bool SplitServerPem(const std::string& pem, std::string& certPem, std::string& keyPem,
                    std::string& error) {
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
    BIO_reset(in.get());
    std::unique_ptr<EVP_PKEY, KeyFree> key(
        PEM_read_bio_PrivateKey(in.get(), nullptr, NoPassphrase, nullptr));
    ERR_clear_error();
    if (!cert || !key || X509_check_private_key(cert.get(), key.get()) != 1) {
        ERR_clear_error();
        error = "Invalid ssl cert";
        return false;
    }
    std::unique_ptr<BIO, BioFree> certOut(BIO_new(BIO_s_mem()));
    std::unique_ptr<BIO, BioFree> keyOut(BIO_new(BIO_s_mem()));
    std::string certText;
    std::string keyText;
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

void WipeText(std::string& text) {
    if (!text.empty()) {
        OPENSSL_cleanse(&text[0], text.size());
    }
    text.clear();
}

}  // namespace ostrel
