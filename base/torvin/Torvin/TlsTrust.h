// How every HTTPS client of the suite decides to trust a server certificate.
//
// A certificate is accepted when its chain and host name verify against the
// system's CA store plus the administrator's optional CA file. Otherwise it is
// pinned on first use: the SHA-256 fingerprint of the certificate is stored
// per host and port in a 0600 file of the user, and a later, different
// certificate for that host and port is refused with a logged error and a
// result the caller can show. Calls to the local agent instead name the one
// certificate they accept (the agent's own).
//
// Use: one TlsTrust per transfer, applied to the libcurl handle before
// curl_easy_perform and kept alive until the transfer has ended.
#pragma once

#include <curl/curl.h>

#include <map>
#include <string>
#include <vector>

namespace torvin {

enum class TlsResult {
    kNotChecked,            // no certificate was seen (plain HTTP, or no handshake)
    kCaVerified,            // chain and host name verified against the CA store
    kPinMatched,            // equal to the certificate pinned earlier for host:port
    kPinnedOnFirstUse,      // host:port had no pin; this certificate is pinned now
    kExpectedCertMatched,   // equal to the certificate the caller named
    kCertificateChanged,    // differs from the pin for host:port: refused
    kExpectedCertMismatch,  // differs from the certificate the caller named: refused
    kPinStoreError,         // the pin could not be read or written: refused
    kNotTrusted,            // neither CA-verified nor pinned, and no new pin allowed: refused
};

// A short English name of the result, for log lines and tests.
const char* TlsResultName(TlsResult result);

class TlsTrust {
public:
    // host as it stands in the URL (an IPv6 literal with or without brackets),
    // port the TCP port of the server. With expectedCertFile (a PEM file) only
    // that certificate is accepted, and neither the CA store nor the pins are
    // consulted. Without pinOnFirstUse a certificate that the CA store does
    // not verify is accepted only when it is pinned already: a process that
    // acts for someone else (the root daemon for a user) never lets that
    // other party add to its pins.
    TlsTrust(const std::string& host, int port, const std::string& expectedCertFile = "",
             bool pinOnFirstUse = true);
    ~TlsTrust();
    TlsTrust(const TlsTrust&) = delete;
    TlsTrust& operator=(const TlsTrust&) = delete;

    // Sets the handle's TLS options so that this object judges the server's
    // certificate. False (with ErrorText set) when that cannot be done: the
    // libcurl build has no OpenSSL back end, or the expected certificate file
    // cannot be read. The transfer must not be made then.
    bool Apply(CURL* curl);

    TlsResult Result() const { return result_; }
    // True when the certificate was refused by these rules.
    bool Refused() const;
    // A sentence for the user about a refusal or a failure to apply; empty otherwise.
    const std::string& ErrorText() const { return error_; }
    // "host:port" as the pins are keyed.
    const std::string& Key() const { return key_; }

    // The administrator's CA file (PEM), used besides the system CA store when
    // it exists: /etc/morvane/hastor/vdc_ca.pem.
    static std::string AdminCaFile();
    // The user's pin file, under the user's configuration folder.
    static std::string PinFile();
    // The pin key of a host and port: a lower-case host name or IPv4 text, an
    // IPv6 literal in brackets, then ":" and the port.
    static std::string MakeKey(const std::string& host, int port);

    // The pin file's text: one "host:port fingerprint" line per pin (64
    // lower-case hexadecimal digits), "#" lines are notes. Lines that do not
    // fit are logged and skipped.
    static std::map<std::string, std::string> ParsePins(const std::string& text);
    static std::string FormatPins(const std::map<std::string, std::string>& pins);
    // Reads the pin of key into fingerprint; false when there is none.
    static bool LookupPin(const std::string& key, std::string& fingerprint);
    // Adds or replaces the pin of key (the file is rewritten atomically, 0600).
    static bool StorePin(const std::string& key, const std::string& fingerprint);

    // SHA-256 of DER bytes as 64 lower-case hexadecimal digits.
    static std::string Fingerprint(const unsigned char* der, size_t length);
    // The fingerprint of the first certificate of a PEM file; empty when unreadable.
    static std::string FingerprintOfPemFile(const std::string& path);

    // The same rules for a TLS stack that checks the server itself and asks
    // only when its own verification failed (a web engine), on the DER chain
    // it presents, leaf first: kCaVerified, kPinMatched, kCertificateChanged,
    // kPinStoreError, or kNotChecked when host:port has no pin. Pins are only
    // read here, so a page never pins a certificate no other client accepted.
    static TlsResult JudgeChain(const std::string& host, int port,
                                const std::vector<std::string>& derChain);

private:
    friend struct TlsTrustAccess;

    std::string host_;  // without brackets
    std::string key_;
    std::string expectedFile_;
    std::string expectedFingerprint_;
    bool pinOnFirstUse_ = true;
    TlsResult result_ = TlsResult::kNotChecked;
    std::string error_;
};

}  // namespace torvin
