// The certificate-import script: as root it takes back the system-wide trust
// of earlier versions; as a user it makes the user's own endpoint
// certificate a trusted peer in that user's browser databases.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "TestSupport.h"
#include "Torvin/CommandRunner.h"

namespace {

const std::string kScript = std::string(WARDECK_SCRIPTS_DIR) + "/import_cert.sh";
const char* const kNick = "Morvane local agent";

torvin::CommandResult Exec(const std::vector<std::string>& argv) {
    return torvin::SystemCommandRunner().Run(argv, true);
}
// The user's run: the certificate (with its key, as the agent holds it) on
// standard input.
torvin::CommandResult ImportAsUser(const std::string& input) {
    return torvin::SystemCommandRunner().RunWithInput({kScript, "--user"}, input, true);
}

// A self-signed certificate and its key, as one endpoint file.
struct Pair {
    std::string cert;
    std::string file;  // certificate, then key
};
Pair MakePair(const testsupport::TempRoot& root, const std::string& name) {
    const std::string dir = root.MakeDir("/made-" + name);
    testsupport::RunCachedMaker(
        {"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
         "-nodes", "-keyout", dir + "/key.pem", "-out", dir + "/cert.pem", "-days", "365", "-subj",
         "/CN=127.0.0.1", "-addext", "subjectAltName=IP:127.0.0.1"},
        {dir + "/cert.pem", dir + "/key.pem"});
    Pair pair;
    pair.cert = testsupport::ReadFile(dir + "/cert.pem");
    pair.file = pair.cert + testsupport::ReadFile(dir + "/key.pem");
    return pair;
}

std::string WithoutCr(const std::string& text) {
    std::string out;
    for (char c : text) {
        if (c != '\r') {
            out += c;
        }
    }
    return out;
}

// The trust flags of the agent's entry in a database ("" when none).
std::string TrustIn(const std::string& db) {
    const std::string listed = Exec({"certutil", "-L", "-d", "sql:" + db}).output;
    size_t at = listed.find(kNick);
    if (at == std::string::npos) {
        return "";
    }
    size_t end = listed.find('\n', at);
    std::string rest = listed.substr(at + strlen(kNick), end - at - strlen(kNick));
    size_t first = rest.find_first_not_of(' ');
    size_t last = rest.find_last_not_of(" \r");
    return first == std::string::npos ? "" : rest.substr(first, last - first + 1);
}

// Every certificate stored under the agent's name, as PEM text.
std::string StoredIn(const std::string& db) {
    return WithoutCr(Exec({"certutil", "-L", "-d", "sql:" + db, "-n", kNick, "-a"}).output);
}

TEST(ImportCert, AsAUserTheOwnCertificateBecomesATrustedPeerInEachBrowserDatabase) {
    testsupport::TempRoot root;
    const std::string home = root.path() + "/home/user";
    const std::string chromium = home + "/.pki/nssdb";
    const std::string firefox = root.MakeDir("/home/user/.mozilla/firefox/a1b2.default");
    ASSERT_EQ(Exec({"certutil", "-N", "-d", "sql:" + firefox, "--empty-password"}).exitCode, 0);
    // A profile never opened has no database: none is made for it.
    const std::string unopened = root.MakeDir("/home/user/.mozilla/firefox/c3d4.unopened");

    // No certificate on the input: a failure, and nothing is touched.
    for (const std::string& input : {std::string(), std::string("no PEM at all\n")}) {
        EXPECT_NE(ImportAsUser(input).exitCode, 0);
        EXPECT_EQ(TrustIn(firefox), "");
    }

    const Pair first = MakePair(root, "first");
    torvin::CommandResult result = ImportAsUser(first.file);
    ASSERT_EQ(result.exitCode, 0) << result.output;
    for (const std::string& db : {chromium, firefox}) {
        SCOPED_TRACE(db);
        EXPECT_EQ(TrustIn(db), "P,,");  // a peer for servers, never a CA
        EXPECT_EQ(StoredIn(db), first.cert);
    }
    struct stat st {};
    ASSERT_EQ(stat(chromium.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 077, 0u);
    EXPECT_NE(access((unopened + "/cert9.db").c_str(), F_OK), 0);
    // Only the certificate left the file: no key was stored anywhere.
    EXPECT_EQ(
        Exec({"certutil", "-K", "-d", "sql:" + firefox, "-f", "/dev/null"}).output.find(kNick),
        std::string::npos);
    // Nothing system-wide.
    EXPECT_NE(access((root.path() + "/usr/local/share/ca-certificates").c_str(), F_OK), 0);

    // A new key of the user: the earlier certificate is trusted no more.
    const Pair second = MakePair(root, "second");
    result = ImportAsUser(second.file);
    ASSERT_EQ(result.exitCode, 0) << result.output;
    for (const std::string& db : {chromium, firefox}) {
        SCOPED_TRACE(db);
        EXPECT_EQ(TrustIn(db), "P,,");
        EXPECT_EQ(StoredIn(db), second.cert);
    }
}

TEST(ImportCert, AUserWithoutAnyBrowserGetsTheChromiumDatabaseAndNoFailure) {
    testsupport::TempRoot root;
    const Pair pair = MakePair(root, "only");
    torvin::CommandResult result = ImportAsUser(pair.file);
    ASSERT_EQ(result.exitCode, 0) << result.output;
    EXPECT_EQ(TrustIn(root.path() + "/home/user/.pki/nssdb"), "P,,");
}

// What is imported is what the agent hands over, whatever lies at the name
// the agent wrote its file to: a certificate put there by someone else (its
// file swapped after the agent wrote it) is never taken.
TEST(HostileImportCert, TheCertificateComesFromTheInputNotFromTheFileAtItsName) {
    testsupport::TempRoot root;
    const Pair own = MakePair(root, "own");
    const Pair planted = MakePair(root, "planted");
    root.WriteFile("/home/user/.config/morvane/hastor/cert.crt", planted.file, 0600);
    torvin::CommandResult result = ImportAsUser(own.file);
    ASSERT_EQ(result.exitCode, 0) << result.output;
    EXPECT_EQ(StoredIn(root.path() + "/home/user/.pki/nssdb"), own.cert);
}

// Earlier versions made one certificate, whose key every local user could
// read, trusted system-wide: the root run takes that trust back.
TEST(HostileSharedKey, TheSystemWideCopyOfEarlierVersionsIsRemovedAndNothingAdded) {
    testsupport::TempRoot root;  // MORVANE_ROOT: the machine's own store is not touched
    const Pair shared = MakePair(root, "shared");
    root.WriteFile("/etc/morvane/hastor/cert.crt", shared.file, 0644);
    const std::string store = root.MakeDir("/usr/local/share/ca-certificates");
    root.WriteFile("/usr/local/share/ca-certificates/morvane-agent.crt", shared.cert, 0644);
    root.WriteFile("/usr/local/share/ca-certificates/site-ca.crt", "another CA\n", 0644);
    for (int run = 0; run < 2; ++run) {  // the second run finds nothing to do
        SCOPED_TRACE(run);
        torvin::CommandResult result = Exec({kScript});
        ASSERT_EQ(result.exitCode, 0) << result.output;
        EXPECT_NE(access((store + "/morvane-agent.crt").c_str(), F_OK), 0);
        EXPECT_EQ(testsupport::ReadFile(store + "/site-ca.crt"), "another CA\n");
        torvin::CommandResult listed = Exec({"ls", "-A", store});
        EXPECT_EQ(listed.output, "site-ca.crt\n");
    }
}

}  // namespace
