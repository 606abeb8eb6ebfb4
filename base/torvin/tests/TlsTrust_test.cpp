/*
 * Tests how HTTPS requests decide whether to trust the portal's certificate. The routes are CA
 * verification against the administrator's CA file or the system store, pin-on-first-use with a
 * per-user pin file keyed by host and port, an expected-certificate option, and requests that may
 * not pin. The fixture clears the certificate and proxy variables, makes certificates in the
 * TempRoot and starts a portal peer presenting self1. Present switches the peer's certificate, and
 * Get makes a request whose outcome is left in ECHttpTlsOptions::result. The pin helpers MakeKey,
 * ParsePins, FormatPins, StorePin and LookupPin are also tested directly.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "PortalPeer.h"
#include "TestSupport.h"
#include "Torvin/ECHttpRequest.h"
#include "Torvin/TlsTrust.h"

namespace {

using torvin::TlsResult;
using torvin::TlsTrust;
using Map = std::map<std::string, std::string>;

// The transfer time-out: generous, as a loaded machine may take seconds over
// the TLS handshake with the Python peer.
constexpr int kTimeout = 60;

// Certificates made once per test: two unrelated self-signed ones, a CA, a
// certificate it issued for 127.0.0.1 and one it issued for another name.
class TlsTrustTest : public ::testing::Test {
protected:
    // The variables are cleared so that the machine's CA settings and any proxy cannot change
    // which certificate is seen or how it is judged.
    void SetUp() override {
        unsetenv("SSL_CERT_FILE");
        unsetenv("SSL_CERT_DIR");
        for (const char* name : {"https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"}) {
            unsetenv(name);
        }
        dir_ = root_.MakeDir("/peer");
        // Builds one JSON object naming a certificate and its key; extra adds fields such as CA
        // flags or the issuer that signs it.
        auto cert = [&](const std::string& name, const std::string& extra) {
            return "{\"cert\": \"" + Path(name + ".pem") + "\", \"key\": \"" + Path(name + ".key") +
                   "\"" + extra + "}";
        };
        std::string issuer = ", \"issuer_cert\": \"" + Path("ca.pem") + "\", \"issuer_key\": \"" +
                             Path("ca.key") + "\"";
        // The ten paths, a .pem and a .key for each of the five names, are given to MakeCerts as
        // the files it must produce.
        std::vector<std::string> outputs;
        for (const char* name : {"self1", "self2", "ca", "issued", "othername"}) {
            outputs.push_back(Path(std::string(name) + ".pem"));
            outputs.push_back(Path(std::string(name) + ".key"));
        }
        ASSERT_TRUE(portaltest::MakeCerts(
            "[" + cert("self1", "") + ", " + cert("self2", "") + ", " +
                cert("ca", ", \"ca\": true, \"cn\": \"Test CA\"") + ", " + cert("issued", issuer) +
                ", " + cert("othername", issuer + ", \"san\": [\"DNS:vdc.other.test\"]") + "]",
            outputs));
        // The peer presents self1 until Present picks another certificate.
        peer_ =
            std::make_unique<portaltest::PortalPeer>(dir_, Path("self1.pem"), Path("self1.key"));
        ASSERT_TRUE(peer_->Start());
    }
    // SystemCaStoreIsConsulted sets SSL_CERT_FILE, so it is cleared here to keep it from reaching
    // later tests.
    void TearDown() override { unsetenv("SSL_CERT_FILE"); }

    std::string Path(const std::string& name) const { return dir_ + "/" + name; }

    // Makes the portal present the named certificate from now on.
    void Present(const std::string& name) {
        peer_->SetScript("{\"tls\": {\"cert\": \"" + Path(name + ".pem") + "\", \"key\": \"" +
                         Path(name + ".key") + "\"}}");
    }

    // Returns what SendSynRequest returns, 0 when the request went through and -1 when it was
    // refused. err is copied out only when the caller asks for it.
    int Get(ECHttpTlsOptions* tls, std::string* errOut = nullptr) {
        std::string out;
        long code = 0;
        std::string err;
        int ret = ECHttpRequest::SendSynRequest(peer_->Url("/por/conf.csp"), Map(), 0, kTimeout,
                                                out, code, err, tls);
        if (errOut != nullptr) {
            *errOut = err;
        }
        return ret;
    }

    // The pin key for the peer, in the same form MakeKey gives for 127.0.0.1.
    std::string Key() const { return "127.0.0.1:" + std::to_string(peer_->port()); }

    testsupport::TempRoot root_;
    std::string dir_;
    std::unique_ptr<portaltest::PortalPeer> peer_;
};

TEST_F(TlsTrustTest, UnknownSelfSignedIsPinnedOnFirstUseAndAChangedOneRefused) {
    testsupport::LogCapture log;
    ECHttpTlsOptions tls;
    ASSERT_EQ(Get(&tls), 0);
    EXPECT_EQ(tls.result, TlsResult::kPinnedOnFirstUse);

    // The pin: a private file of the user, keyed by host and port.
    struct stat st {};
    ASSERT_EQ(stat(TlsTrust::PinFile().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    // The pin file must lie under the TempRoot's user home, not the real one.
    EXPECT_EQ(TlsTrust::PinFile().rfind(root_.path() + "/home/user/.config/", 0), 0u);
    std::string pinned;
    ASSERT_TRUE(TlsTrust::LookupPin(Key(), pinned));
    EXPECT_EQ(pinned, TlsTrust::FingerprintOfPemFile(Path("self1.pem")));

    ASSERT_EQ(Get(&tls), 0);
    EXPECT_EQ(tls.result, TlsResult::kPinMatched);
    // Both requests reached the peer; the count is checked again below to show that the refused
    // one never did.
    ASSERT_EQ(peer_->Requests().size(), 2u);

    // Another certificate on the same host and port.
    Present("self2");
    std::string err;
    EXPECT_EQ(Get(&tls, &err), -1);
    EXPECT_EQ(tls.result, TlsResult::kCertificateChanged);
    EXPECT_NE(err.find("has changed"), std::string::npos) << err;
    EXPECT_NE(err.find(Key()), std::string::npos) << err;
    EXPECT_TRUE(log.Contains("has changed since it was first trusted")) << log.All();
    EXPECT_EQ(peer_->Requests().size(), 2u);  // nothing was sent to it
    // The refusal leaves the old pin in place, so a return of self1 matches again.
    ASSERT_TRUE(TlsTrust::LookupPin(Key(), pinned));
    EXPECT_EQ(pinned, TlsTrust::FingerprintOfPemFile(Path("self1.pem")));

    // Every variant refuses it.
    std::string out;
    long code = 0;
    std::vector<std::string> cookies;
    // The POST and download entry points refuse the changed certificate in the same way.
    EXPECT_EQ(ECHttpRequest::SendSynPostRequest(peer_->Url("/x"), Map(), Map(), 1, kTimeout, out,
                                                cookies, code, err),
              -1);
    EXPECT_NE(err.find("has changed"), std::string::npos) << err;
    int intCode = 0;
    EXPECT_EQ(
        ECHttpRequest::SendSynDownloadFile(peer_->Url("/x"), 0, kTimeout, Path("f"), intCode, err),
        -1);
    EXPECT_NE(err.find("has changed"), std::string::npos) << err;

    // The first certificate again is fine.
    Present("self1");
    EXPECT_EQ(Get(&tls), 0);
    EXPECT_EQ(tls.result, TlsResult::kPinMatched);
}

TEST_F(TlsTrustTest, CertificateFromTheAdministratorsCaIsAcceptedWithoutPinning) {
    // The administrator's CA file is placed at the path that AdminCaFile resolves inside the
    // TempRoot.
    root_.WriteFile("/etc/morvane/hastor/vdc_ca.pem", testsupport::ReadFile(Path("ca.pem")));
    EXPECT_EQ(TlsTrust::AdminCaFile(), root_.path() + "/etc/morvane/hastor/vdc_ca.pem");
    Present("issued");
    ECHttpTlsOptions tls;
    ASSERT_EQ(Get(&tls), 0);
    EXPECT_EQ(tls.result, TlsResult::kCaVerified);
    std::string pinned;
    // A CA-verified certificate leaves no pin behind.
    EXPECT_FALSE(TlsTrust::LookupPin(Key(), pinned));

    // A CA-verified certificate wins over an older pin for the same place.
    ASSERT_TRUE(TlsTrust::StorePin(Key(), TlsTrust::FingerprintOfPemFile(Path("self1.pem"))));
    ASSERT_EQ(Get(&tls), 0);
    EXPECT_EQ(tls.result, TlsResult::kCaVerified);
}

TEST_F(TlsTrustTest, SystemCaStoreIsConsulted) {
    // Points the system store at the test CA, so issued verifies without the administrator's file.
    setenv("SSL_CERT_FILE", Path("ca.pem").c_str(), 1);
    Present("issued");
    ECHttpTlsOptions tls;
    ASSERT_EQ(Get(&tls), 0);
    EXPECT_EQ(tls.result, TlsResult::kCaVerified);
}

TEST_F(TlsTrustTest, CaIssuedCertificatesThatDoNotVerifyArePinnedInstead) {
    struct Case {
        const char* name;
        bool adminCa;
        const char* cert;
    } cases[] = {
        {"issuer unknown", false, "issued"},
        {"host name differs", true, "othername"},
    };
    for (const auto& c : cases) {
        // Removing the pin file makes each case a first use.
        unlink(TlsTrust::PinFile().c_str());
        if (c.adminCa) {
            root_.WriteFile("/etc/morvane/hastor/vdc_ca.pem",
                            testsupport::ReadFile(Path("ca.pem")));
        } else {
            unlink(TlsTrust::AdminCaFile().c_str());
        }
        Present(c.cert);
        ECHttpTlsOptions tls;
        ASSERT_EQ(Get(&tls), 0) << c.name;
        EXPECT_EQ(tls.result, TlsResult::kPinnedOnFirstUse) << c.name;
    }
}

TEST_F(TlsTrustTest, AnUnreadableAdministratorCaFileLeavesPinningInForce) {
    // An administrator file that holds no certificate is not an error; the request goes on to
    // pinning.
    root_.WriteFile("/etc/morvane/hastor/vdc_ca.pem", "not a certificate");
    ECHttpTlsOptions tls;
    ASSERT_EQ(Get(&tls), 0);
    EXPECT_EQ(tls.result, TlsResult::kPinnedOnFirstUse);
}

TEST_F(TlsTrustTest, ExpectedCertificateOption) {
    struct Case {
        const char* name;
        std::string file;
        int ret;
        TlsResult result;
        size_t requests;
    } cases[] = {
        {"the agent's own", Path("self1.pem"), 0, TlsResult::kExpectedCertMatched, 1},
        {"another one", Path("self2.pem"), -1, TlsResult::kExpectedCertMismatch, 1},
        {"a CA-verified one is still not it", Path("issued.pem"), -1,
         TlsResult::kExpectedCertMismatch, 1},
        {"no such file", Path("missing.pem"), -1, TlsResult::kNotChecked, 1},
        {"key and certificate in one file", Path("combined.pem"), 0,
         TlsResult::kExpectedCertMatched, 2},
    };
    // The administrator's CA is present, so the third case shows that a certificate verifying by
    // CA still does not satisfy the option.
    root_.WriteFile("/etc/morvane/hastor/vdc_ca.pem", testsupport::ReadFile(Path("ca.pem")));
    root_.WriteFile("/peer/combined.pem", testsupport::ReadFile(Path("self1.key")) +
                                              testsupport::ReadFile(Path("self1.pem")));
    for (const auto& c : cases) {
        ECHttpTlsOptions tls;
        tls.expectedCertFile = c.file;
        std::string err;
        EXPECT_EQ(Get(&tls, &err), c.ret) << c.name;
        EXPECT_EQ(tls.result, c.result) << c.name;
        EXPECT_EQ(peer_->Requests().size(), c.requests) << c.name;
        if (c.ret != 0) {
            EXPECT_NE(err, "") << c.name;
        }
    }
    // Pins are neither read nor written for such calls.
    struct stat st {};
    EXPECT_NE(stat(TlsTrust::PinFile().c_str(), &st), 0);
}

TEST_F(TlsTrustTest, PinFileThatOthersCanWriteIsNotTrusted) {
    ASSERT_TRUE(TlsTrust::StorePin(Key(), TlsTrust::FingerprintOfPemFile(Path("self1.pem"))));
    // A pin file that others can write makes the request fail with kPinStoreError rather than
    // trust its contents.
    ASSERT_EQ(chmod(TlsTrust::PinFile().c_str(), 0666), 0);
    ECHttpTlsOptions tls;
    std::string err;
    EXPECT_EQ(Get(&tls, &err), -1);
    EXPECT_EQ(tls.result, TlsResult::kPinStoreError);
    EXPECT_NE(err, "");
}

// Without the lock of the pin file no pin is written, since another
// process's pin could be lost under ours: a first use is refused with the
// reason logged, while a pin made before still serves (reading needs no
// lock: the file is only ever replaced whole).
TEST_F(TlsTrustTest, WithoutThePinFilesLockNoPinIsWrittenAndAFirstUseIsRefused) {
    const std::string lock = TlsTrust::PinFile() + ".lock";
    const std::string fingerprint = TlsTrust::FingerprintOfPemFile(Path("self1.pem"));
    struct Case {
        const char* name;
        std::function<bool()> block;  // puts something in the lock's place
    } const cases[] = {
        {"a link", [&] { return symlink(Path("elsewhere").c_str(), lock.c_str()) == 0; }},
        {"a folder", [&] { return mkdir(lock.c_str(), 0700) == 0; }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        unlink(TlsTrust::PinFile().c_str());
        // StorePin creates the pin file and its lock; the lock is then removed and something else
        // is put in its place.
        ASSERT_TRUE(TlsTrust::StorePin(Key(), fingerprint));
        ASSERT_EQ(unlink(lock.c_str()), 0);
        ASSERT_TRUE(c.block());
        const size_t asked = peer_->Requests().size();

        ECHttpTlsOptions tls;
        ASSERT_EQ(Get(&tls), 0);
        EXPECT_EQ(tls.result, TlsResult::kPinMatched);

        // With the pin gone, the next request is a first use, which now cannot be recorded.
        ASSERT_EQ(unlink(TlsTrust::PinFile().c_str()), 0);
        testsupport::LogCapture log;
        std::string err;
        EXPECT_EQ(Get(&tls, &err), -1);
        EXPECT_EQ(tls.result, TlsResult::kPinStoreError);
        EXPECT_NE(err.find("could not be recorded as trusted"), std::string::npos) << err;
        EXPECT_TRUE(log.Contains("TLS: cannot open the lock " + lock +
                                 " of the pin file; no pin is written"))
            << log.All();
        EXPECT_FALSE(TlsTrust::StorePin(Key(), fingerprint));
        struct stat st {};
        EXPECT_NE(stat(TlsTrust::PinFile().c_str(), &st), 0);
        EXPECT_EQ(peer_->Requests().size(), asked + 1);  // only the pinned one was asked
        // The blocker is either a folder or a link, so one of these two calls fails and is
        // ignored.
        rmdir(lock.c_str());
        unlink(lock.c_str());
    }
}

TEST_F(TlsTrustTest, ConcurrentFirstUsesAgreeOnOnePin) {
    std::vector<std::thread> threads;
    // -2 differs from both 0 and -1, so a thread that never stored a result fails the check.
    std::vector<int> rets(4, -2);
    std::vector<TlsResult> results(4);
    for (int i = 0; i < 4; ++i) {
        threads.emplace_back([&, i] {
            ECHttpTlsOptions tls;
            rets[i] = Get(&tls);
            results[i] = tls.result;
        });
    }
    for (auto& t : threads) {
        t.join();
    }
    int firstUses = 0;
    for (int i = 0; i < 4; ++i) {
        EXPECT_EQ(rets[i], 0);
        EXPECT_TRUE(results[i] == TlsResult::kPinnedOnFirstUse ||
                    results[i] == TlsResult::kPinMatched);
        firstUses += results[i] == TlsResult::kPinnedOnFirstUse;
    }
    // Exactly one thread made the pin; the others matched it, and the file holds a single entry.
    EXPECT_EQ(firstUses, 1);
    EXPECT_EQ(TlsTrust::ParsePins(testsupport::ReadFile(TlsTrust::PinFile())).size(), 1u);
}

// Hosts are lowercased, IPv6 addresses are bracketed, and [0:0::1] is written in its short form
// [::1].
TEST(TlsTrustPins, KeysOfHostsAndPorts) {
    struct Case {
        std::string host;
        int port;
        std::string key;
    } cases[] = {
        {"127.0.0.1", 443, "127.0.0.1:443"},
        {"VDC.Example", 8443, "vdc.example:8443"},
        {"::1", 1, "[::1]:1"},
        {"[::1]", 443, "[::1]:443"},
        {"[0:0::1]", 5, "[::1]:5"},
        {"[FE80::A]", 443, "[fe80::a]:443"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(TlsTrust::MakeKey(c.host, c.port), c.key) << c.host;
    }
}

TEST(TlsTrustPins, ParseSkipsWhatIsNotAPin) {
    const std::string a(64, 'a');
    const std::string b = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";
    // The accepted lines are host:port, a single space and 64 lowercase hex digits, with a CRLF
    // ending or no ending on the last line. The other lines are rejected: a missing or empty port,
    // a six-digit or non-numeric port, a short, uppercase or 65-character fingerprint, and two
    // spaces. The comment and the blank line are skipped.
    std::string text =
        "# note\n"
        "\n"
        "vdc.example:443 " +
        a +
        "\n"
        "[::1]:8443 " +
        b +
        "\r\n"
        "noport " +
        a +
        "\n"
        "host: " +
        a +
        "\n"
        "host:123456 " +
        a +
        "\n"
        "host:44x " +
        a +
        "\n"
        "short:1 abc\n"
        "upper:1 " +
        std::string(64, 'A') +
        "\n"
        "long:1 " +
        a +
        "0\n"
        "two:1  " +
        a +
        "\n"
        "vdc.example:444 " +
        b;  // no final line feed
    testsupport::LogCapture log;
    auto pins = TlsTrust::ParsePins(text);
    Map expected = {{"vdc.example:443", a}, {"[::1]:8443", b}, {"vdc.example:444", b}};
    EXPECT_EQ(pins, expected);
    EXPECT_TRUE(log.Contains("not a pin"));
    // Formatting the parsed pins and parsing them again gives the same map.
    EXPECT_EQ(TlsTrust::ParsePins(TlsTrust::FormatPins(pins)), pins);
    EXPECT_TRUE(TlsTrust::ParsePins("").empty());
}

TEST(TlsTrustPins, StoreRefusesMalformedPinsAndReplacesOldOnes) {
    // A fresh TempRoot gives this test its own pin file.
    testsupport::TempRoot root;
    const std::string a(64, 'a');
    const std::string b(64, 'b');
    // A malformed fingerprint, a space in the key or a newline in the key makes StorePin refuse; a
    // second store for vdc:443 replaces a with b.
    EXPECT_FALSE(TlsTrust::StorePin("vdc:443", "xyz"));
    EXPECT_FALSE(TlsTrust::StorePin("vdc 443", a));
    EXPECT_FALSE(TlsTrust::StorePin("vdc:443\nevil:1", a));
    ASSERT_TRUE(TlsTrust::StorePin("vdc:443", a));
    ASSERT_TRUE(TlsTrust::StorePin("other:443", a));
    ASSERT_TRUE(TlsTrust::StorePin("vdc:443", b));
    std::string pin;
    ASSERT_TRUE(TlsTrust::LookupPin("vdc:443", pin));
    EXPECT_EQ(pin, b);
    ASSERT_TRUE(TlsTrust::LookupPin("other:443", pin));
    EXPECT_EQ(pin, a);
    EXPECT_FALSE(TlsTrust::LookupPin("vdc:444", pin));
}

}  // namespace

namespace {

// A request made for someone else (the root daemon for a user) that may not pin.
class HostileServerTrust : public TlsTrustTest {};

// With pinOnFirstUse off, an unknown certificate is refused before any request is sent, and
// neither the pin file nor its folder is created.
TEST_F(HostileServerTrust, ARequestThatMayNotPinUsesOnlyWhatIsTrustedAlready) {
    testsupport::LogCapture log;
    ECHttpTlsOptions tls;
    tls.pinOnFirstUse = false;
    std::string err;
    EXPECT_EQ(Get(&tls, &err), -1);
    EXPECT_EQ(tls.result, TlsResult::kNotTrusted);
    EXPECT_NE(err.find("is not trusted"), std::string::npos) << err;
    EXPECT_TRUE(peer_->Requests().empty());
    // Not a pin, nor even the pin folder, was made.
    struct stat st {};
    std::string folder = TlsTrust::PinFile();
    // Strips the file name, leaving the folder that would hold the pin file.
    folder.erase(folder.rfind('/'));
    EXPECT_NE(stat(TlsTrust::PinFile().c_str(), &st), 0);
    EXPECT_NE(stat(folder.c_str(), &st), 0);

    // A pin made before, and the administrator's CA, still serve it.
    ASSERT_TRUE(TlsTrust::StorePin(Key(), TlsTrust::FingerprintOfPemFile(Path("self1.pem"))));
    ASSERT_EQ(Get(&tls), 0);
    EXPECT_EQ(tls.result, TlsResult::kPinMatched);
    Present("self2");
    EXPECT_EQ(Get(&tls), -1);
    EXPECT_EQ(tls.result, TlsResult::kCertificateChanged);
    root_.WriteFile("/etc/morvane/hastor/vdc_ca.pem", testsupport::ReadFile(Path("ca.pem")));
    Present("issued");
    ASSERT_EQ(Get(&tls), 0);
    EXPECT_EQ(tls.result, TlsResult::kCaVerified);
    std::string pinned;
    ASSERT_TRUE(TlsTrust::LookupPin(Key(), pinned));
    EXPECT_EQ(pinned, TlsTrust::FingerprintOfPemFile(Path("self1.pem")));
}

}  // namespace
