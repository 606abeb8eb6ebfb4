// The self-service page's address, where its links may lead, and the trust
// of its certificate by the suite's rules.
#include <gtest/gtest.h>

#include <openssl/evp.h>
#include <openssl/x509.h>

#include <memory>

#include "SelfServiceUrl.h"
#include "TestSupport.h"
#include "Torvin/TlsTrust.h"

namespace {

// The host must be a bare address or name: IPv6 goes in brackets, while a host with path or query
// characters, with a user part, or empty is refused. The port must be digits from 1 to 65535, so
// 0, 65536, 44a and an empty port are refused.
TEST(SelfServiceUrl, BuiltFromCheckedHostAndPort) {
    struct Case {
        const char *ip, *port, *vmid;
        const char* url;  // empty: refused
    } cases[] = {
        {"10.0.0.5", "443", "vm-9",
         "https://10.0.0.5:443/por/self_service.csp?vm_id=vm-9&dev=linux&language=en_US"},
        {"10.0.0.5", "4430", "7",
         "https://10.0.0.5:4430/por/self_service.csp?vm_id=7&dev=linux&language=en_US"},
        {"fe80::1", "4430", "7",
         "https://[fe80::1]:4430/por/self_service.csp?vm_id=7&dev=linux&language=en_US"},
        {"vdc.example.test", "8443", "7",
         "https://vdc.example.test:8443/por/self_service.csp?vm_id=7&dev=linux&language=en_US"},
        // The vm id is a query value, never more query items.
        {"10.0.0.5", "443", "7&dev=x",
         "https://10.0.0.5:443/por/self_service.csp?vm_id=7%26dev%3Dx&dev=linux&language=en_US"},
        {"evil.test/x?", "443", "7", ""},
        {"user@evil.test", "443", "7", ""},
        {"", "443", "7", ""},
        {"10.0.0.5", "0", "7", ""},
        {"10.0.0.5", "65536", "7", ""},
        {"10.0.0.5", "44a", "7", ""},
        {"10.0.0.5", "", "7", ""},
    };
    for (const auto& c : cases) {
        QUrl url = kimbal::SelfServiceUrl(c.ip, c.port, c.vmid, "en_US");
        // The fully encoded form shows the escapes exactly, such as %26 and %3D in the vm id.
        EXPECT_EQ(url.toString(QUrl::FullyEncoded).toStdString(), c.url) << c.ip << " " << c.port;
    }
}

// A link stays only with https, the same host and the same explicit port; the IPv6 host matches in
// either letter case, while a link with no port, meaning 443 for https, differs from 4430. Other
// hosts, file: and javascript: links are all refused.
TEST(SelfServiceUrl, LinksStayOnTheVdcHost) {
    const QUrl page = kimbal::SelfServiceUrl("fe80::1", "4430", "7", "en_US");
    struct Case {
        const char* link;
        bool stays;
    } cases[] = {
        {"https://[fe80::1]:4430/por/other.csp", true},
        {"https://[FE80::1]:4430/x", true},
        {"http://[fe80::1]:4430/x", false},
        {"https://[fe80::1]/x", false},
        {"https://[fe80::2]:4430/x", false},
        {"https://evil.test:4430/x", false},
        {"file:///etc/passwd", false},
        {"javascript:alert(1)", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(kimbal::StaysOnVdcHost(QUrl(c.link), page), c.stays) << c.link;
    }
}

// A self-signed certificate made here, as DER.
std::string SelfSigned(const char* name) {
    // Each call makes a new P-256 key, so two certificates with the same name still differ in
    // their bytes and fingerprints. Version value 2 means X.509 v3; the certificate is valid from
    // now for one hour, its issuer is its own subject, and it is signed with SHA-256.
    std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(EVP_EC_gen("P-256"), EVP_PKEY_free);
    std::unique_ptr<X509, decltype(&X509_free)> cert(X509_new(), X509_free);
    X509_set_version(cert.get(), 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), 1);
    X509_gmtime_adj(X509_getm_notBefore(cert.get()), 0);
    X509_gmtime_adj(X509_getm_notAfter(cert.get()), 3600);
    X509_NAME* subject = X509_get_subject_name(cert.get());
    X509_NAME_add_entry_by_txt(subject, "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>(name), -1, -1, 0);
    X509_set_issuer_name(cert.get(), subject);
    X509_set_pubkey(cert.get(), key.get());
    X509_sign(cert.get(), key.get(), EVP_sha256());
    // Given a null pointer, i2d_X509 allocates the DER buffer itself; it is copied into the string
    // and then freed with OPENSSL_free.
    unsigned char* der = nullptr;
    int length = i2d_X509(cert.get(), &der);
    std::string out(reinterpret_cast<char*>(der), static_cast<size_t>(length));
    OPENSSL_free(der);
    return out;
}

TEST(SelfServiceTrust, OnlyAVerifiedOrPinnedCertificateIsAccepted) {
    testsupport::TempRoot root;
    // Both certificates carry the name vdc but come from different keys, so only the pinned one
    // matches.
    const std::string pinnedCert = SelfSigned("vdc");
    const std::string otherCert = SelfSigned("vdc");
    const auto* der = reinterpret_cast<const unsigned char*>(pinnedCert.data());
    // The pin is stored under host fe80::1 and port 4430, from the fingerprint of the pinned
    // certificate's DER bytes.
    ASSERT_TRUE(torvin::TlsTrust::StorePin(torvin::TlsTrust::MakeKey("fe80::1", 4430),
                                           torvin::TlsTrust::Fingerprint(der, pinnedCert.size())));
    using torvin::TlsResult;
    // A bracketed host finds the same pin as the bare one; another certificate on the pinned port
    // is reported as changed; an empty chain or bytes that are not a certificate give
    // kPinStoreError.
    struct Case {
        const char* host;
        int port;
        std::vector<std::string> chain;
        TlsResult result;
    } cases[] = {
        {"fe80::1", 4430, {pinnedCert}, TlsResult::kPinMatched},
        {"[fe80::1]", 4430, {pinnedCert}, TlsResult::kPinMatched},
        {"fe80::1", 4430, {otherCert}, TlsResult::kCertificateChanged},
        {"fe80::1", 4431, {pinnedCert}, TlsResult::kNotChecked},  // no pin: refused, not pinned
        {"fe80::1", 4430, {}, TlsResult::kPinStoreError},
        {"fe80::1", 4430, {"not a certificate"}, TlsResult::kPinStoreError},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(torvin::TlsTrust::JudgeChain(c.host, c.port, c.chain), c.result)
            << c.host << ":" << c.port;
    }
    std::string pin;
    // Judging the unpinned port stored nothing: no pin exists for 4431 afterwards.
    EXPECT_FALSE(torvin::TlsTrust::LookupPin(torvin::TlsTrust::MakeKey("fe80::1", 4431), pin));
}

}  // namespace
