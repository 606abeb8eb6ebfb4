/*
 * Decides whether a TLS server certificate is trusted for one libcurl transfer, and keeps the
 * per-user file of pinned certificate fingerprints. Apply installs an SSL_CTX callback, so OpenSSL
 * calls VerifyPeer, which hands the handshake to TlsTrustAccess::Verify. That check compares a
 * caller-named certificate by fingerprint alone; otherwise it tries the cached CA store, then the
 * pin file, and writes a new pin when allowed. The verdict and a sentence for the user stay in the
 * TlsTrust object for the caller to read after the transfer. Pin reads and writes share one
 * in-process mutex, writes also take a lock file, and the file is always rewritten whole.
 * JudgeChain applies the same order to a DER chain from another TLS stack but never writes a pin.
 */
#include "Torvin/TlsTrust.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <mutex>

#include "Torvin/AtomicFile.h"
#include "Torvin/FileLock.h"
#include "Torvin/FileRead.h"
#include "Torvin/LogFile.h"
#include "Torvin/Paths.h"

namespace torvin {
namespace {

constexpr const char* kPinFileName = "known_vdc_certs";
constexpr const char* kAdminCaName = "vdc_ca.pem";
// Bounds the read of the pin file to 1 MiB; ReadPins fails on anything ReadFileBounded refuses.
constexpr size_t kMaxPinFile = 1024 * 1024;
// A line longer than this is skipped by ParsePins even when its key and fingerprint look valid.
constexpr size_t kMaxPinLine = 1024;
// SHA-256 gives 32 bytes, written by Fingerprint as 64 hexadecimal digits.
constexpr size_t kFingerprintLength = 64;

// Guards the pin file within the process; a lock file guards it between processes.
std::mutex g_pinMutex;

// True only when inet_pton accepts the whole text as IPv6. A bracketed form such as "[::1]" fails,
// which is why host_ is kept without brackets.
bool IsIpv6Literal(const std::string& host) {
    in6_addr address;
    return inet_pton(AF_INET6, host.c_str(), &address) == 1;
}

bool IsIpv4Literal(const std::string& host) {
    in_addr address;
    return inet_pton(AF_INET, host.c_str(), &address) == 1;
}

// Removes one enclosing pair only, so "[::1]" becomes "::1". Text with a lone or unbalanced
// bracket is returned unchanged.
std::string StripBrackets(const std::string& host) {
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
        return host.substr(1, host.size() - 2);
    }
    return host;
}

// Accepts only the exact form Fingerprint produces. Upper-case digits are rejected, so a
// hand-edited pin written with them is skipped.
bool IsFingerprint(const std::string& text) {
    if (text.size() != kFingerprintLength) {
        return false;
    }
    for (char c : text) {
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) {
            return false;
        }
    }
    return true;
}

// The last colon splits host from port. The port must be 1 to 5 decimal digits and the host part
// non-empty. So "[::1]:443" passes, because rfind finds the colon before 443, while "host:" and
// "host:123456" fail. The port's numeric value is not range-checked.
bool IsKey(const std::string& key) {
    size_t colon = key.rfind(':');
    if (colon == std::string::npos || colon == 0 || colon + 1 >= key.size() ||
        key.size() - colon - 1 > 5) {
        return false;
    }
    for (size_t i = colon + 1; i < key.size(); ++i) {
        if (!isdigit(static_cast<unsigned char>(key[i]))) {
            return false;
        }
    }
    for (size_t i = 0; i < colon; ++i) {
        unsigned char c = static_cast<unsigned char>(key[i]);
        // Spaces are excluded because ParsePins splits a line at its first space; control bytes
        // and non-ASCII bytes are excluded as well.
        if (c <= ' ' || c >= 0x7f) {
            return false;
        }
    }
    return true;
}

// Reads the pin file. A missing file is an empty list; a file that cannot be
// read, is not the user's own or is writable by others gives false.
bool ReadPins(std::map<std::string, std::string>& pins) {
    // Cleared first, so a false return never leaves stale pins in the caller's map.
    pins.clear();
    std::string path = TlsTrust::PinFile();
    FileReadOptions options;
    options.noFollow = true;
    options.privateFile = true;
    std::string text;
    switch (ReadFileBounded(path, kMaxPinFile, text, options)) {
        case FileReadResult::kOk:
            break;
        case FileReadResult::kOpenFailed:
            // A pin file that does not exist yet is the normal first-run state: success with no
            // pins.
            if (errno == ENOENT) {
                return true;
            }
            MV_LOGE("TLS: cannot open the pin file %s: %s", path.c_str(), strerror(errno));
            return false;
        case FileReadResult::kRefused:
            MV_LOGE("TLS: the pin file %s is not a private file of this user or is too large",
                    path.c_str());
            return false;
        case FileReadResult::kReadFailed:
            MV_LOGE("TLS: cannot read the pin file %s: %s", path.c_str(), strerror(errno));
            return false;
    }
    pins = TlsTrust::ParsePins(text);
    return true;
}

// Holds the lock of the pin file for its life (between processes), on a lock
// file beside it that only this user can take. Without it (a link or a
// folder in its place, say) no pin is written: another process's write
// could be lost under ours. Reading needs no lock, since the file is only
// ever replaced whole.
class PinFileLock {
public:
    PinFileLock() {
        // The lock file sits beside the pin file in the same folder, so callers create that folder
        // before constructing this object.
        const std::string path = TlsTrust::PinFile() + ".lock";
        if (!lock_.OpenPrivate(path.c_str())) {
            MV_LOGE("TLS: cannot open the lock %s of the pin file; no pin is written",
                    path.c_str());
        } else if (!lock_.Lock()) {
            MV_LOGE("TLS: cannot lock %s; no pin is written", path.c_str());
        } else {
            held_ = true;
        }
    }
    // Callers must check this before writing; a failed open or lock only logs here.
    bool held() const { return held_; }

private:
    FileLock lock_;
    bool held_ = false;
};

// The trusted CAs: the system store and the administrator's file, built once
// and built again when the administrator's file or the store's environment
// changes, or after a while (the system store may be updated).
class CaStoreCache {
public:
    // A new reference to the current store (X509_STORE_free it), or null.
    X509_STORE* Get() {
        // Builds a state string from the admin file's path, inode, size and modification time,
        // plus SSL_CERT_FILE and SSL_CERT_DIR, in the form "path|ino|size|sec.nsec|-|-". Any
        // change to this string forces a rebuild.
        std::string admin = TlsTrust::AdminCaFile();
        struct stat st {};
        std::string state = admin;
        // When stat fails, the state is just the path and st stays zeroed, so st_ino == 0 tells
        // Build there is no admin file.
        if (stat(admin.c_str(), &st) == 0) {
            state += "|" + std::to_string(st.st_ino) + "|" + std::to_string(st.st_size) + "|" +
                     std::to_string(st.st_mtim.tv_sec) + "." + std::to_string(st.st_mtim.tv_nsec);
        }
        for (const char* name : {"SSL_CERT_FILE", "SSL_CERT_DIR"}) {
            const char* value = getenv(name);
            state += std::string("|") + (value != nullptr ? value : "-");
        }
        // Read before the lock. A clock that moved backwards (now < built_) also forces a rebuild.
        time_t now = time(nullptr);
        std::lock_guard<std::mutex> guard(mutex_);
        // Rebuilds when there is no store yet, the state changed, or more than kMaxAge seconds
        // passed. For example, a store built at t=1000 is rebuilt by a call at t=1301 but not by
        // one at t=1300.
        if (store_ == nullptr || state != state_ || now - built_ > kMaxAge || now < built_) {
            X509_STORE* fresh = Build(admin, st.st_ino != 0);
            // A failed build keeps the old store cached but returns null, so this call's
            // verification fails with "the CA store cannot be used".
            if (fresh == nullptr) {
                return nullptr;
            }
            // Drops only the cache's own reference; callers still holding references from earlier
            // Get calls keep the old store alive until they free it.
            X509_STORE_free(store_);
            store_ = fresh;
            state_ = state;
            built_ = now;
        }
        // Each returned pointer carries its own reference, so the store survives a rebuild by
        // another thread while the caller verifies with it.
        X509_STORE_up_ref(store_);
        return store_;
    }

private:
    static constexpr time_t kMaxAge = 300;

    static X509_STORE* Build(const std::string& admin, bool adminExists) {
        X509_STORE* store = X509_STORE_new();
        if (store == nullptr) {
            return nullptr;
        }
        // Loads OpenSSL's default CA file and directory, which honour SSL_CERT_FILE and
        // SSL_CERT_DIR; that is why those variables are part of the cache state.
        X509_STORE_set_default_paths(store);
        // A bad admin file is logged but not fatal: the store still holds the system CAs.
        if (adminExists && X509_STORE_load_file(store, admin.c_str()) != 1) {
            MV_LOGW("TLS: cannot load the administrator's CA file %s", admin.c_str());
        }
        // Clears queued load errors so they do not surface in later OpenSSL calls on this thread.
        ERR_clear_error();
        return store;
    }

    std::mutex mutex_;
    X509_STORE* store_ = nullptr;
    std::string state_;
    time_t built_ = 0;
};

// Never destroyed: OpenSSL may be gone by the time static objects are.
CaStoreCache& CaStores() {
    // A function-local static, so creation on first use is thread-safe under the language rules.
    static CaStoreCache* cache = new CaStoreCache();
    return *cache;
}

// True when leaf, with the chain the server sent, verifies for host against
// the system CA store and the administrator's CA file. why gets the reason
// when it does not.
bool VerifyWithCaStore(X509* leaf, STACK_OF(X509) * chain, const std::string& host,
                       std::string& why) {
    // store or context may be null here. Both free calls at the end accept null, so every path
    // releases what it obtained.
    X509_STORE* store = CaStores().Get();
    X509_STORE_CTX* context = X509_STORE_CTX_new();
    bool ok = false;
    if (store != nullptr && context != nullptr &&
        X509_STORE_CTX_init(context, store, leaf, chain) == 1) {
        // The ssl_server parameter set applies the purpose checks a TLS client makes on a server
        // certificate.
        X509_STORE_CTX_set_default(context, "ssl_server");
        X509_VERIFY_PARAM* param = X509_STORE_CTX_get0_param(context);
        // IP literals are matched against the certificate's IP address entries and names against
        // its DNS names; host must come without brackets.
        if (IsIpv4Literal(host) || IsIpv6Literal(host)) {
            X509_VERIFY_PARAM_set1_ip_asc(param, host.c_str());
        } else {
            X509_VERIFY_PARAM_set1_host(param, host.c_str(), host.size());
        }
        ok = X509_verify_cert(context) == 1;
        if (!ok) {
            // Reports the error OpenSSL recorded for the failed verification; why stays untouched
            // on success.
            why = X509_verify_cert_error_string(X509_STORE_CTX_get_error(context));
        }
    } else {
        why = "the CA store cannot be used";
    }
    X509_STORE_CTX_free(context);
    X509_STORE_free(store);
    ERR_clear_error();
    return ok;
}

// Re-encodes the certificate to DER and hashes the result. An empty string on failure is what
// callers treat as no usable certificate.
std::string FingerprintOf(X509* certificate) {
    unsigned char* der = nullptr;
    // With der null, i2d_X509 allocates the buffer itself, so it is released with OPENSSL_free.
    int length = i2d_X509(certificate, &der);
    if (length <= 0 || der == nullptr) {
        return std::string();
    }
    std::string fingerprint = TlsTrust::Fingerprint(der, static_cast<size_t>(length));
    OPENSSL_free(der);
    return fingerprint;
}

}  // namespace

// The OpenSSL callbacks reach the private state through here.
struct TlsTrustAccess {
    // Setting X509_V_OK makes the handshake's recorded verification result a success even when
    // OpenSSL's own chain checks would have failed, so libcurl's peer check passes.
    static bool Accept(TlsTrust& trust, X509_STORE_CTX* context, TlsResult result) {
        trust.result_ = result;
        X509_STORE_CTX_set_error(context, X509_V_OK);
        return true;
    }

    // CERT_REJECTED plus a false return aborts the handshake. result_ and error_ stay set for the
    // caller to read after curl_easy_perform fails.
    static bool Refuse(TlsTrust& trust, X509_STORE_CTX* context, TlsResult result,
                       const std::string& error) {
        trust.result_ = result;
        trust.error_ = error;
        X509_STORE_CTX_set_error(context, X509_V_ERR_CERT_REJECTED);
        return false;
    }

    // Checks run in a fixed order: expected certificate, CA store, existing pin, then a new pin.
    // Every return goes through Accept or Refuse, so result_ is decided on each path.
    static bool Verify(TlsTrust& trust, X509_STORE_CTX* context) {
        const std::string& key = trust.key_;
        X509* leaf = X509_STORE_CTX_get0_cert(context);
        std::string fingerprint = leaf != nullptr ? FingerprintOf(leaf) : std::string();
        if (fingerprint.empty()) {
            MV_LOGE("TLS: %s sent no usable certificate", key.c_str());
            return Refuse(trust, context, TlsResult::kPinStoreError,
                          "The server " + key + " sent no usable certificate.");
        }
        // A named certificate decides alone: neither the CA store nor the pins are consulted, and
        // a mismatch is final.
        if (!trust.expectedFile_.empty()) {
            if (fingerprint == trust.expectedFingerprint_) {
                return Accept(trust, context, TlsResult::kExpectedCertMatched);
            }
            MV_LOGE("TLS: the certificate of %s (SHA-256 %s) is not the one in %s; refused",
                    key.c_str(), fingerprint.c_str(), trust.expectedFile_.c_str());
            return Refuse(trust, context, TlsResult::kExpectedCertMismatch,
                          "The certificate of " + key +
                              " is not the expected one; the connection was refused.");
        }
        std::string why;
        // The untrusted stack holds the intermediates the server sent, so the CA check sees the
        // same chain a normal verification would.
        if (VerifyWithCaStore(leaf, X509_STORE_CTX_get0_untrusted(context), trust.host_, why)) {
            return Accept(trust, context, TlsResult::kCaVerified);
        }

        // Held from reading the pins through writing them, so two transfers in this process cannot
        // both add different pins and overwrite each other.
        std::lock_guard<std::mutex> guard(g_pinMutex);
        std::string folder = TlsTrust::PinFile();
        // PinFile always contains a slash, since it is built as the folder, "/" and the name; this
        // cut leaves the folder.
        folder.erase(folder.rfind('/'));
        // Only a request that may pin makes the pin folder and takes its lock;
        // reading alone is safe, since the file is only ever replaced whole.
        bool haveFolder = trust.pinOnFirstUse_ && MakePrivateFolders(folder);
        std::unique_ptr<PinFileLock> fileLock;
        if (haveFolder) {
            fileLock = std::make_unique<PinFileLock>();
        }
        // Settled before reading, so the read already happens under the file lock and the
        // read-modify-write cannot race another process.
        const bool mayWrite = haveFolder && fileLock->held();
        std::map<std::string, std::string> pins;
        // An unusable pin file refuses the certificate instead of treating the host as unpinned,
        // which would let a new pin replace an old one.
        if (!ReadPins(pins)) {
            return Refuse(trust, context, TlsResult::kPinStoreError,
                          "The certificate of " + key +
                              " could not be checked against the trusted ones; the connection "
                              "was refused.");
        }
        auto found = pins.find(key);
        // An existing pin wins over pinOnFirstUse: a different certificate is refused even when
        // this request may pin.
        if (found != pins.end()) {
            if (found->second == fingerprint) {
                return Accept(trust, context, TlsResult::kPinMatched);
            }
            MV_LOGE(
                "TLS: the certificate of %s has changed since it was first trusted (pinned "
                "SHA-256 %s, now offered %s, %s); the connection was refused. If the server's "
                "certificate was replaced on purpose, remove its line from %s",
                key.c_str(), found->second.c_str(), fingerprint.c_str(), why.c_str(),
                TlsTrust::PinFile().c_str());
            return Refuse(trust, context, TlsResult::kCertificateChanged,
                          "The certificate of " + key +
                              " has changed since it was first trusted; the connection was "
                              "refused.");
        }
        // Without pinOnFirstUse no folder or lock was taken, and this refusal is the only outcome
        // for an unpinned, unverified server.
        if (!trust.pinOnFirstUse_) {
            MV_LOGE(
                "TLS: %s is not verified by a trusted CA (%s) and its certificate, SHA-256 "
                "%s, is not pinned; refused (this request may not add a pin)",
                key.c_str(), why.c_str(), fingerprint.c_str());
            return Refuse(
                trust, context, TlsResult::kNotTrusted,
                "The certificate of " + key + " is not trusted here; the connection was refused.");
        }
        // Added to the full map just read, so the rewrite keeps every other host's pin.
        pins[key] = fingerprint;
        // Without the lock nothing is written, and the certificate is refused: it is trusted on
        // first use only once its pin is stored.
        if (!mayWrite || !WriteFileAtomic(TlsTrust::PinFile(), TlsTrust::FormatPins(pins), 0600)) {
            MV_LOGE("TLS: cannot record the certificate of %s in %s; refused", key.c_str(),
                    TlsTrust::PinFile().c_str());
            return Refuse(trust, context, TlsResult::kPinStoreError,
                          "The certificate of " + key +
                              " could not be recorded as trusted; the connection was refused.");
        }
        MV_LOGI(
            "TLS: %s is not verified by a trusted CA (%s); its certificate, SHA-256 %s, is "
            "trusted from now on",
            key.c_str(), why.c_str(), fingerprint.c_str());
        return Accept(trust, context, TlsResult::kPinnedOnFirstUse);
    }
};

namespace {

// arg is the TlsTrust given through CURLOPT_SSL_CTX_DATA, so that object must outlive the
// transfer.
int VerifyPeer(X509_STORE_CTX* context, void* arg) {
    // Called from inside OpenSSL: nothing may be thrown through it.
    try {
        return TlsTrustAccess::Verify(*static_cast<TlsTrust*>(arg), context) ? 1 : 0;
    } catch (...) {
        // Any exception, a failed allocation while building a message say, fails the handshake.
        // result_ keeps whatever was set before the throw.
        X509_STORE_CTX_set_error(context, X509_V_ERR_UNSPECIFIED);
        return 0;
    }
}

// libcurl calls this while it prepares the connection's SSL_CTX. VerifyPeer then replaces
// OpenSSL's chain verification, and SSL_VERIFY_PEER makes a 0 from it end the handshake.
CURLcode SetUpSslContext(CURL*, void* sslContext, void* arg) {
    SSL_CTX* context = static_cast<SSL_CTX*>(sslContext);
    SSL_CTX_set_verify(context, SSL_VERIFY_PEER, nullptr);
    SSL_CTX_set_cert_verify_callback(context, VerifyPeer, arg);
    return CURLE_OK;
}

}  // namespace

// Returns a static string. "unknown" covers only values outside the enumerators, such as a cast
// integer.
const char* TlsResultName(TlsResult result) {
    switch (result) {
        case TlsResult::kNotChecked:
            return "not checked";
        case TlsResult::kCaVerified:
            return "verified by a trusted CA";
        case TlsResult::kPinMatched:
            return "matches the pinned certificate";
        case TlsResult::kPinnedOnFirstUse:
            return "pinned on first use";
        case TlsResult::kExpectedCertMatched:
            return "matches the expected certificate";
        case TlsResult::kCertificateChanged:
            return "certificate changed";
        case TlsResult::kExpectedCertMismatch:
            return "not the expected certificate";
        case TlsResult::kPinStoreError:
            return "pin store unusable";
        case TlsResult::kNotTrusted:
            return "not trusted";
    }
    return "unknown";
}

// host_ is the bare host used for name and address matching, while key_ is the normalised pin key;
// the two may differ in case and in IPv6 spelling.
TlsTrust::TlsTrust(const std::string& host, int port, const std::string& expectedCertFile,
                   bool pinOnFirstUse)
    : host_(StripBrackets(host)),
      key_(MakeKey(host, port)),
      expectedFile_(expectedCertFile),
      pinOnFirstUse_(pinOnFirstUse) {}

TlsTrust::~TlsTrust() = default;

// The expected certificate is read before the transfer, so an unreadable file stops the request
// rather than refusing each handshake.
bool TlsTrust::Apply(CURL* curl) {
    if (!expectedFile_.empty()) {
        expectedFingerprint_ = FingerprintOfPemFile(expectedFile_);
        if (expectedFingerprint_.empty()) {
            MV_LOGE("TLS: cannot read the certificate file %s", expectedFile_.c_str());
            error_ = "The certificate file " + expectedFile_ + " cannot be read.";
            return false;
        }
    }
    // Peer verification stays on, so that libcurl checks the result of the
    // verification; the verification itself (host name included) is ours.
    if (curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 1L) != CURLE_OK ||
        curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 0L) != CURLE_OK ||
        curl_easy_setopt(curl, CURLOPT_CAINFO, nullptr) != CURLE_OK ||
        curl_easy_setopt(curl, CURLOPT_CAPATH, nullptr) != CURLE_OK ||
        curl_easy_setopt(curl, CURLOPT_SSL_SESSIONID_CACHE, 0L) != CURLE_OK ||
        curl_easy_setopt(curl, CURLOPT_SSL_CTX_FUNCTION, SetUpSslContext) != CURLE_OK ||
        curl_easy_setopt(curl, CURLOPT_SSL_CTX_DATA, this) != CURLE_OK) {
        // Any option that fails stops the request. CURLOPT_SSL_CTX_FUNCTION needs a TLS back end
        // that exposes an SSL_CTX, which is what this line reports.
        MV_LOGE("TLS: this libcurl cannot check certificates through OpenSSL");
        error_ = "The HTTPS library cannot check server certificates.";
        return false;
    }
    // Session-ID reuse was turned off above, so each connection makes a full handshake, on which
    // OpenSSL calls VerifyPeer.
    return true;
}

// The accepting results and kNotChecked all give false; only the four refusing results give true.
bool TlsTrust::Refused() const {
    return result_ == TlsResult::kCertificateChanged ||
           result_ == TlsResult::kExpectedCertMismatch || result_ == TlsResult::kPinStoreError ||
           result_ == TlsResult::kNotTrusted;
}

std::string TlsTrust::AdminCaFile() {
    return paths::Etc(kAdminCaName);
}

// Built from UserConfigDir, so each user has their own pins. Verify and StorePin cut this path at
// its last slash to get the folder.
std::string TlsTrust::PinFile() {
    return paths::UserConfigDir() + "/" + kPinFileName;
}

// IPv6 literals are printed again by inet_ntop in canonical form, so "[::0001]" and "::1" with
// port 443 both key as "[::1]:443". Other hosts are lower-cased, so "Example.COM" and
// "example.com" share one pin.
std::string TlsTrust::MakeKey(const std::string& host, int port) {
    std::string bare = StripBrackets(host);
    in6_addr v6;
    if (inet_pton(AF_INET6, bare.c_str(), &v6) == 1) {
        char text[INET6_ADDRSTRLEN] = {};
        inet_ntop(AF_INET6, &v6, text, sizeof(text));
        return "[" + std::string(text) + "]:" + std::to_string(port);
    }
    for (char& c : bare) {
        c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
    }
    // Colon text that inet_pton rejected is still bracketed, so the key's last colon remains the
    // one before the port, as IsKey requires.
    if (bare.find(':') != std::string::npos) {  // an IPv6 literal with a zone, say
        bare = "[" + bare + "]";
    }
    return bare + ":" + std::to_string(port);
}

// Splits on '\n', accepts "\r\n" endings and counts lines from 1 for the log. A later line for the
// same key replaces an earlier one.
std::map<std::string, std::string> TlsTrust::ParsePins(const std::string& text) {
    std::map<std::string, std::string> pins;
    size_t start = 0;
    size_t number = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos) {
            end = text.size();
        }
        ++number;
        std::string line = text.substr(start, end - start);
        // For a last line without a newline, start becomes size() + 1, which ends the loop.
        start = end + 1;
        if (!line.empty() && line.back() == '\r') {
            line.pop_back();
        }
        if (line.empty() || line[0] == '#') {
            continue;
        }
        // Only the first space separates the two fields, so "k f extra" gives the fingerprint "f
        // extra", which IsFingerprint rejects by length.
        size_t blank = line.find(' ');
        std::string key = blank == std::string::npos ? line : line.substr(0, blank);
        std::string fingerprint = blank == std::string::npos ? "" : line.substr(blank + 1);
        if (line.size() > kMaxPinLine || !IsKey(key) || !IsFingerprint(fingerprint)) {
            MV_LOGE("TLS: line %zu of the pin file is not a pin; skipped", number);
            continue;
        }
        pins[key] = fingerprint;
    }
    return pins;
}

// std::map iterates in key order, so the lines come out sorted and stable. ParsePins reads back
// exactly these pins and skips the leading note line.
std::string TlsTrust::FormatPins(const std::map<std::string, std::string>& pins) {
    std::string text = "# Server certificates trusted on first use: host:port SHA-256\n";
    for (const auto& pin : pins) {
        text += pin.first + " " + pin.second + "\n";
    }
    return text;
}

// A missing pin and an unreadable file both give false; JudgeChain treats either as "no pin".
bool TlsTrust::LookupPin(const std::string& key, std::string& fingerprint) {
    std::lock_guard<std::mutex> guard(g_pinMutex);
    std::map<std::string, std::string> pins;
    if (!ReadPins(pins)) {
        return false;
    }
    auto found = pins.find(key);
    if (found == pins.end()) {
        return false;
    }
    fingerprint = found->second;
    return true;
}

bool TlsTrust::StorePin(const std::string& key, const std::string& fingerprint) {
    // Checked before any file work, so a pin that ParsePins would later skip is never written.
    if (!IsKey(key) || !IsFingerprint(fingerprint)) {
        MV_LOGE("TLS: refusing to store a malformed pin for %s", key.c_str());
        return false;
    }
    std::lock_guard<std::mutex> guard(g_pinMutex);
    std::string folder = PinFile();
    folder.erase(folder.rfind('/'));
    if (!MakePrivateFolders(folder)) {
        return false;
    }
    // Taken before reading, so pins another process adds between the read and the write cannot be
    // lost.
    PinFileLock fileLock;
    std::map<std::string, std::string> pins;
    if (!fileLock.held() || !ReadPins(pins)) {
        return false;
    }
    pins[key] = fingerprint;
    return WriteFileAtomic(PinFile(), FormatPins(pins), 0600);
}

// Writes the high nibble first, so byte 0x3a gives "3a", and 32 digest bytes give 64 characters.
// An empty string means the digest failed.
std::string TlsTrust::Fingerprint(const unsigned char* der, size_t length) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int size = 0;
    if (EVP_Digest(der, length, digest, &size, EVP_sha256(), nullptr) != 1) {
        return std::string();
    }
    static const char kHex[] = "0123456789abcdef";
    std::string text;
    for (unsigned int i = 0; i < size; ++i) {
        text += kHex[digest[i] >> 4];
        text += kHex[digest[i] & 0x0f];
    }
    return text;
}

// Only the first PEM certificate in the file counts. Errors queued by a failed open or parse are
// cleared so they do not reach later OpenSSL calls.
std::string TlsTrust::FingerprintOfPemFile(const std::string& path) {
    BIO* bio = BIO_new_file(path.c_str(), "r");
    if (bio == nullptr) {
        ERR_clear_error();
        return std::string();
    }
    X509* certificate = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
    BIO_free(bio);
    ERR_clear_error();
    if (certificate == nullptr) {
        return std::string();
    }
    std::string fingerprint = FingerprintOf(certificate);
    X509_free(certificate);
    return fingerprint;
}

}  // namespace torvin

namespace torvin {

// An empty chain, or one with any DER entry that cannot be parsed, gives kPinStoreError without
// consulting the CA store or the pins.
TlsResult TlsTrust::JudgeChain(const std::string& host, int port,
                               const std::vector<std::string>& derChain) {
    const std::string key = MakeKey(host, port);
    if (derChain.empty()) {
        return TlsResult::kPinStoreError;
    }
    std::vector<X509*> certificates;
    for (const std::string& der : derChain) {
        const unsigned char* data = reinterpret_cast<const unsigned char*>(der.data());
        X509* certificate = d2i_X509(nullptr, &data, static_cast<long>(der.size()));
        if (certificate == nullptr) {
            // Parsing stops at the first bad entry. The size comparison below catches that case,
            // and the certificates parsed so far are still freed.
            break;
        }
        certificates.push_back(certificate);
    }
    ERR_clear_error();
    TlsResult result = TlsResult::kPinStoreError;
    if (certificates.size() == derChain.size()) {
        STACK_OF(X509)* chain = sk_X509_new_null();
        // Index 0 is the leaf, passed on its own; the rest go in as untrusted intermediates.
        // sk_X509_free later frees only the stack, and the loop at the end frees the certificates.
        for (size_t i = 1; i < certificates.size() && chain != nullptr; ++i) {
            sk_X509_push(chain, certificates[i]);
        }
        std::string why;
        std::string pinned;
        const std::string fingerprint = FingerprintOf(certificates[0]);
        // Brackets are stripped so an IPv6 literal is matched as an address, as host_ is in
        // Verify.
        if (VerifyWithCaStore(certificates[0], chain, StripBrackets(host), why)) {
            result = TlsResult::kCaVerified;
        } else if (!LookupPin(key, pinned)) {
            MV_LOGE("TLS: %s is not verified (%s) and has no pin; refused", key.c_str(),
                    why.c_str());
            result = TlsResult::kNotChecked;
        } else if (!fingerprint.empty() && pinned == fingerprint) {
            result = TlsResult::kPinMatched;
        } else {
            MV_LOGE("TLS: the certificate of %s (SHA-256 %s) differs from its pin; refused",
                    key.c_str(), fingerprint.c_str());
            result = TlsResult::kCertificateChanged;
        }
        sk_X509_free(chain);
    }
    for (X509* certificate : certificates) {
        X509_free(certificate);
    }
    return result;
}

}  // namespace torvin
