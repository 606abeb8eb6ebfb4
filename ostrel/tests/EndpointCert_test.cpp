// The endpoint's certificate file: certificate and key out of one PEM text,
// and the user's own file, made on first use.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "EndpointCert.h"
#include "OstrelTestUtil.h"
#include "TestSupport.h"
#include "Torvin/CommandRunner.h"
#include "Torvin/Paths.h"

namespace {

std::string EncryptedKey(const std::string& key) {
    testsupport::TempRoot root;
    std::string in = root.WriteFile("/key.pem", key);
    std::string out = root.path() + "/enc.pem";
    torvin::SystemCommandRunner().Run(
        {"openssl", "pkey", "-in", in, "-out", out, "-aes128", "-passout", "pass:secret"}, false);
    return testsupport::ReadFile(out);
}

TEST(EndpointCert, CertificateAndKeyAreTakenFromOneText) {
    const std::string& cert = ostreltest::EndpointCertPem();
    const std::string& key = ostreltest::EndpointKeyPem();
    std::string otherRoot;
    {
        testsupport::TempRoot root;
        std::string k = root.path() + "/other.key";
        torvin::SystemCommandRunner().Run({"openssl", "genpkey", "-algorithm", "EC", "-pkeyopt",
                                           "ec_paramgen_curve:P-256", "-out", k},
                                          false);
        otherRoot = testsupport::ReadFile(k);
    }
    std::string encrypted = EncryptedKey(key);
    ASSERT_NE(encrypted.find("ENCRYPTED"), std::string::npos);

    struct Case {
        const char* name;
        std::string pem;
        bool ok;
    } cases[] = {
        {"certificate then key", cert + key, true},
        {"key then certificate", key + cert, true},
        {"with notes around", "note\n" + cert + "\nmore\n" + key + "trailer\n", true},
        {"certificate only", cert, false},
        {"key only", key, false},
        {"key of another certificate", cert + otherRoot, false},
        {"encrypted key", cert + encrypted, false},
        {"cut short", (cert + key).substr(0, cert.size() + key.size() / 2), false},
        {"empty", "", false},
        {"garbage", std::string(4096, 'x'), false},
    };
    for (const Case& c : cases) {
        std::string certOut;
        std::string keyOut;
        std::string error;
        EXPECT_EQ(ostrel::SplitServerPem(c.pem, certOut, keyOut, error), c.ok) << c.name;
        if (c.ok) {
            EXPECT_EQ(certOut.find("-----BEGIN CERTIFICATE-----"), 0u) << c.name;
            EXPECT_EQ(certOut.find("PRIVATE KEY"), std::string::npos) << c.name;
            EXPECT_NE(keyOut.find("PRIVATE KEY-----"), std::string::npos) << c.name;
            EXPECT_EQ(keyOut.find("CERTIFICATE"), std::string::npos) << c.name;
        } else {
            EXPECT_EQ(error, "Invalid ssl cert") << c.name;
        }
    }
}

TEST(EndpointCert, FileReadingIsBounded) {
    testsupport::TempRoot root;
    std::string data;
    EXPECT_FALSE(ostrel::ReadFileData(root.path() + "/missing", data));
    EXPECT_FALSE(ostrel::ReadFileData(root.WriteFile("/empty", ""), data));
    EXPECT_FALSE(ostrel::ReadFileData(root.MakeDir("/folder"), data));
    EXPECT_FALSE(ostrel::ReadFileData(
        root.WriteFile("/huge", std::string(ostrel::kMaxCertFile + 1, 'a')), data));
    std::string withNul("a\0b", 3);
    ASSERT_TRUE(ostrel::ReadFileData(root.WriteFile("/nul", withNul), data));
    EXPECT_EQ(data, withNul);
}

// What the agent makes, read back with the openssl program.
TEST(EndpointCert, AMadeCertificateIsAServerLeafForLoopbackFollowedByItsKey) {
    testsupport::TempRoot root;
    std::string pem;
    std::string error;
    ASSERT_TRUE(ostrel::MakeEndpointPem(pem, error)) << error;
    EXPECT_EQ(pem.find("-----BEGIN CERTIFICATE-----"), 0u);
    EXPECT_LT(pem.find("-----END CERTIFICATE-----"), pem.find("-----BEGIN PRIVATE KEY-----"));
    std::string cert;
    std::string key;
    ASSERT_TRUE(ostrel::SplitServerPem(pem, cert, key, error)) << error;
    const std::string file = root.WriteFile("/made.pem", cert);
    auto openssl = [&](std::vector<std::string> args) {
        args.insert(args.begin(), {"openssl", "x509", "-in", file, "-noout"});
        return torvin::SystemCommandRunner().Run(args, true);
    };
    const std::string text = openssl({"-text"}).output;
    for (const char* part :
         {"IP Address:127.0.0.1", "DNS:localhost", "CA:FALSE", "TLS Web Server Authentication",
          "Digital Signature", "prime256v1", "ecdsa-with-SHA256"}) {
        EXPECT_NE(text.find(part), std::string::npos) << part << "\n" << text;
    }
    EXPECT_EQ(text.find("Certificate Sign"), std::string::npos) << text;
    // Within the browsers' limit of 398 days, and not about to run out.
    EXPECT_EQ(
        openssl({"-checkend", std::to_string((ostrel::kEndpointCertDays - 1) * 86400)}).exitCode,
        0);
    EXPECT_NE(openssl({"-checkend", std::to_string(398 * 86400)}).exitCode, 0);
    // Self-signed: its own issuer.
    EXPECT_EQ(openssl({"-subject"}).output.substr(8), openssl({"-issuer"}).output.substr(7));
    // Every call makes a new key.
    std::string again;
    ASSERT_TRUE(ostrel::MakeEndpointPem(again, error));
    EXPECT_NE(again, pem);
}

struct FileState {
    bool exists = false;
    bool regular = false;
    uid_t owner = 0;
    unsigned mode = 0;
};
FileState StateOf(const std::string& path) {
    struct stat st {};
    FileState state;
    if (lstat(path.c_str(), &st) == 0) {
        state.exists = true;
        state.regular = S_ISREG(st.st_mode);
        state.owner = st.st_uid;
        state.mode = st.st_mode & 07777;
    }
    return state;
}

TEST(EndpointFile, TheFirstUseMakesAPrivateFileThatLaterUsesTakeAsItIs) {
    testsupport::TempRoot root;
    const std::string path = torvin::paths::AgentCertFile();
    ASSERT_EQ(path, root.path() + ostreltest::kUserCertFile);
    std::string pem;
    ASSERT_EQ(ostrel::LoadOrMakeEndpointPem(path, pem), ostrel::EndpointFile::kMade);
    FileState made = StateOf(path);
    EXPECT_TRUE(made.regular);
    EXPECT_EQ(made.owner, geteuid());
    EXPECT_EQ(made.mode, 0600u);
    EXPECT_EQ(StateOf(torvin::paths::UserConfigDir()).mode, 0700u);
    EXPECT_EQ(testsupport::ReadFile(path), pem);

    std::string second;
    EXPECT_EQ(ostrel::LoadOrMakeEndpointPem(path, second), ostrel::EndpointFile::kUsed);
    EXPECT_EQ(second, pem);

    // The user's own file is used as it stands; a broken one is refused later
    // by the TLS set-up, not replaced behind the user's back.
    root.WriteFile(ostreltest::kUserCertFile, ostreltest::EndpointCertPem(), 0600);
    EXPECT_EQ(ostrel::LoadOrMakeEndpointPem(path, second), ostrel::EndpointFile::kUsed);
    EXPECT_EQ(second, ostreltest::EndpointCertPem());
    // Something that is no file at all is neither used nor replaced.
    ASSERT_EQ(unlink(path.c_str()), 0);
    root.MakeDir(ostreltest::kUserCertFile);
    EXPECT_EQ(ostrel::LoadOrMakeEndpointPem(path, second), ostrel::EndpointFile::kFailed);
}

TEST(EndpointFile, ACertificateThatRunsOutSoonIsReplaced) {
    testsupport::TempRoot root;
    const std::string dir = root.MakeDir("/short");
    ASSERT_EQ(
        torvin::SystemCommandRunner()
            .Run({"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt",
                  "ec_paramgen_curve:prime256v1", "-nodes", "-keyout", dir + "/key.pem", "-out",
                  dir + "/cert.pem", "-days", std::to_string(ostrel::kEndpointCertRenewDays - 1),
                  "-subj", "/CN=127.0.0.1"},
                 false)
            .exitCode,
        0);
    const std::string old =
        testsupport::ReadFile(dir + "/cert.pem") + testsupport::ReadFile(dir + "/key.pem");
    const std::string path = root.WriteFile(ostreltest::kUserCertFile, old, 0600);
    std::string pem;
    EXPECT_EQ(ostrel::LoadOrMakeEndpointPem(path, pem), ostrel::EndpointFile::kMade);
    EXPECT_NE(pem, old);
    EXPECT_EQ(testsupport::ReadFile(path), pem);
}

// A key that another user may have read, or put in place, is not the user's:
// it is never served, and a new one takes its place.
TEST(HostileEndpointKey, AFileOthersMayReadOrWriteIsRefusedAndReplaced) {
    struct Case {
        const char* name;
        unsigned mode;
        bool otherOwner;
        bool link;
        const char* logged;  // after "owned by <owner>, "
    } cases[] = {
        {"group may read", 0640, false, false, "mode 0640"},
        {"others may read", 0604, false, false, "mode 0604"},
        {"group may write", 0620, false, false, "mode 0620"},
        {"others may write", 0602, false, false, "mode 0602"},
        {"another user's", 0600, true, false, "mode 0600"},
        {"a link to a key elsewhere", 0600, false, true, ", a symbolic link"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.otherOwner && geteuid() != 0) {
            continue;  // only root can give a file away
        }
        testsupport::TempRoot root;
        const std::string path = torvin::paths::AgentCertFile();
        const std::string& old = ostreltest::EndpointPem();
        std::string elsewhere;
        if (c.link) {
            elsewhere = root.WriteFile("/elsewhere.pem", old, 0600);
            root.MakeDir("/home/user/.config/morvane/hastor");
            ASSERT_EQ(symlink(elsewhere.c_str(), path.c_str()), 0);
        } else {
            root.WriteFile(ostreltest::kUserCertFile, old, 0600);
            ASSERT_EQ(chmod(path.c_str(), c.mode), 0);
        }
        std::string owner = "uid " + std::to_string(geteuid());
        if (c.otherOwner) {
            ASSERT_EQ(chown(path.c_str(), testsupport::kOtherUser, testsupport::kOtherUser), 0);
            owner = "uid " + std::to_string(testsupport::kOtherUser);
        }
        testsupport::LogCapture log;
        std::string pem;
        EXPECT_EQ(ostrel::LoadOrMakeEndpointPem(path, pem), ostrel::EndpointFile::kMade);
        EXPECT_NE(pem, old);
        EXPECT_EQ(pem.find(ostreltest::EndpointKeyPem()), std::string::npos);
        const std::string refused = "refused " + path + ": owned by " + owner;
        EXPECT_TRUE(log.Contains(refused)) << log.All();
        EXPECT_TRUE(log.Contains(c.logged)) << log.All();
        FileState now = StateOf(path);
        EXPECT_TRUE(now.regular);
        EXPECT_EQ(now.owner, geteuid());
        EXPECT_EQ(now.mode, 0600u);
        EXPECT_EQ(testsupport::ReadFile(path), pem);
        if (c.link) {
            EXPECT_EQ(testsupport::ReadFile(elsewhere), old);  // not written through
        }
    }
}

}  // namespace
