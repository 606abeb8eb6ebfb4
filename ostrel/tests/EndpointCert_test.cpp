// The endpoint's certificate file: certificate and key out of one PEM text.
#include <gtest/gtest.h>

#include <string>

#include "EndpointCert.h"
#include "OstrelTestUtil.h"
#include "TestSupport.h"
#include "Torvin/CommandRunner.h"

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

}  // namespace
