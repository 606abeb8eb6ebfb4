// The forgotten-password worker against the loopback portal: the five
// requests with their cookies and forms, the reply parsers, the SMS interval
// cookie, and the new password sent only RSA-encrypted with a usable key.
#include <gtest/gtest.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <QObject>

#include <cstdio>
#include <string>
#include <vector>

#include "ConfigData.h"
#include "EventLog.h"
#include "PortalScript.h"
#include "QtFixture.h"
#include "RetrievePwdWorker.h"
#include "Torvin/Paths.h"

namespace {

using portalscript::Answer;
using portalscript::Quote;

// A 1x1 GIF, as the portal's picture.
const char kGif[] = "R0lGODlhAQABAIAAAAAAAP///yH5BAEAAAAALAAAAAABAAEAAAIBRAA7";

// Every result of the worker, in order, as a short text.
struct Results : EventLog {
    explicit Results(RetrievePwdWorker& w) {
        auto add = [this](const std::string& e) { Add(e); };
        QObject::connect(&w, &RetrievePwdWorker::retrieveBegunSignal,
                         [add](int e) { add("begun " + std::to_string(e)); });
        QObject::connect(&w, &RetrievePwdWorker::randCodeUpdatedSignal,
                         [add](int e) { add("picture " + std::to_string(e)); });
        QObject::connect(&w, &RetrievePwdWorker::randCodeVerifiedSignal, [add](int e, QString t) {
            add("verified " + std::to_string(e) + " " + t.toStdString());
        });
        QObject::connect(&w, &RetrievePwdWorker::smsCodeUpdatedSignal, [add](int e, int i) {
            add("sms " + std::to_string(e) + " " + std::to_string(i));
        });
        QObject::connect(&w, &RetrievePwdWorker::smsCodeVerifiedSignal, [add](int e, int m, int l) {
            add("smsverified " + std::to_string(e) + " " + std::to_string(m) + " " +
                std::to_string(l));
        });
        QObject::connect(&w, &RetrievePwdWorker::pwdResetSignal,
                         [add](int e) { add("reset " + std::to_string(e)); });
    }
};

// An RSA key of the test's own: the portal decrypts the new password with it.
struct TestKey {
    std::string modulusHex;
    std::string pemPath;
    TestKey(const std::string& path, int bits) : pemPath(path) {
        EVP_PKEY* key = EVP_RSA_gen(bits);
        BIGNUM* n = nullptr;
        if (key != nullptr && EVP_PKEY_get_bn_param(key, OSSL_PKEY_PARAM_RSA_N, &n) > 0) {
            char* hex = BN_bn2hex(n);
            modulusHex = hex;
            OPENSSL_free(hex);
        }
        BN_free(n);
        FILE* f = std::fopen(path.c_str(), "w");
        if (f != nullptr) {
            PEM_write_PrivateKey(f, key, nullptr, nullptr, 0, nullptr, nullptr);
            std::fclose(f);
        }
        EVP_PKEY_free(key);
    }
};

// The user's 6 s is too short for the loopback portal on a busy machine.
constexpr int kPortalTimeoutSeconds = 60;

class RetrievePwdWorkerTest : public qttest::QtFixture {
protected:
    void SetUp() override {
        ConfigData::getInstance()->Reset();
        root().MakeDir("/etc/morvane/hastor/sourceicon");
        ASSERT_EQ(worker_.init(), 0);
        worker_.SetTimeoutSeconds(kPortalTimeoutSeconds);
    }
    // The portal with the retrieval paths (JSON members of "paths") and the
    // server address pointing at it.
    void Start(const std::string& paths, const std::string& extra = "") {
        ASSERT_NE(StartPortal(Script(paths, extra)), nullptr);
        std::string err;
        ASSERT_EQ(ConfigData::getInstance()->ParserVDCAddress(
                      "127.0.0.1:" + std::to_string(portal()->port()), err),
                  0)
            << err;
    }
    static std::string Script(const std::string& paths, const std::string& extra = "") {
        return "{" + extra + (extra.empty() ? "" : ",") + "\"paths\":{" + paths + "}}";
    }
    static std::string Json(const std::string& body, const std::string& cookies = "") {
        return "{\"status\":200,\"body\":" + Quote(body) +
               (cookies.empty() ? "" : ",\"cookies\":" + cookies) + "}";
    }
    static std::string Session(const std::string& twfid) {
        return "\"POST /por/rand_code.csp\":" +
               Json("", twfid.empty() ? "" : "{\"TWFID\":" + Quote(twfid) + "}") +
               ",\"GET /por/rand_code.csp\":{\"status\":200,\"body_base64\":\"" + kGif + "\"}";
    }
    std::vector<portaltest::Record> Requests(const std::string& path) const {
        std::vector<portaltest::Record> out;
        for (const auto& r : portal()->Requests()) {
            if (r.path == path) {
                out.push_back(r);
            }
        }
        return out;
    }

    RetrievePwdWorker worker_;
    Results results_{worker_};
};

TEST_F(RetrievePwdWorkerTest, AWholeResetWithEveryRequestAsTheServerSeesIt) {
    const TestKey key(root().path() + "/rsa.pem", 1024);
    ASSERT_FALSE(key.modulusHex.empty());
    Start(Session("tw+1/=x") + ",\"/por/verify_randcode.csp\":" +
              Json("{\"code\":0,\"result\":{\"telephone\":\"139****0000\"}}") +
              ",\"/por/sendmessage.csp\":" + Json("{\"code\":0}", "{\"SMS_INTERVAL\":\"60\"}") +
              ",\"/por/smsverify.csp\":" +
              Json("{\"code\":0,\"result\":{\"policy_mask\":456,\"min_pwd_length\":8,"
                   "\"encrypt_key\":\"" +
                   key.modulusHex + "\"}}"),
          "\"retrieval\":{\"password\":\"N3w pass&=\",\"rsa_key\":" + Quote(key.pemPath) + "}");

    worker_.startRetrievePwd();
    worker_.verifyRandCodeSlot("ali ce&", "a+b1");
    worker_.retrieveSMSCodeSlot();
    worker_.verifySmsCodeSlot("123456");
    worker_.resetPwdSlot("N3w pass&=");
    EXPECT_EQ(results_.Take(),
              "begun 0|verified 0 139****0000|sms 0 60|smsverified 0 456 8|reset 0");
    EXPECT_EQ(testsupport::ReadFile(RetrievePwdWorker::RandCodeFile()).size(), 42u);

    const auto all = portal()->Requests();
    ASSERT_EQ(all.size(), 6u);
    // The session start carries no cookie; every later request the session's
    // own TWFID, encoded, and nothing of the login's query keys or cookies.
    EXPECT_EQ(all[0].method, "POST");
    EXPECT_EQ(all[0].path, "/por/rand_code.csp");
    EXPECT_FALSE(all[0].hasCookie);
    EXPECT_EQ(all[1].method, "GET");
    for (size_t i = 1; i < all.size(); ++i) {
        SCOPED_TRACE(all[i].path);
        EXPECT_EQ(all[i].cookie, "TWFID=tw%2B1%2F%3Dx");
        EXPECT_EQ(all[i].query, "");
    }
    EXPECT_EQ(all[2].body, "svpn_user=ali%20ce%26&svpn_vcode=a%2Bb1");
    EXPECT_EQ(all[3].body, "telphone=139%2A%2A%2A%2A0000");
    EXPECT_EQ(all[4].body, "svpn_smscode=123456");
    // The portal took the reset (it decrypted the right password); the field
    // is lower-case hexadecimal of whole blocks.
    const std::string& reset = all[5].body;
    ASSERT_EQ(reset.rfind("svpn_newpwd=", 0), 0u);
    EXPECT_EQ(reset.size(), std::string("svpn_newpwd=").size() + 256);
    EXPECT_EQ(reset.find_first_not_of("0123456789abcdef", 12), std::string::npos);
}

TEST_F(RetrievePwdWorkerTest, TheResetIsRefusedWhenThePortalDecryptsAnotherPassword) {
    const TestKey key(root().path() + "/rsa.pem", 1024);
    Start(Session("t") + ",\"/por/smsverify.csp\":" +
              Json("{\"code\":0,\"result\":{\"encrypt_key\":\"" + key.modulusHex + "\"}}"),
          "\"retrieval\":{\"password\":\"right\",\"rsa_key\":" + Quote(key.pemPath) + "}");
    worker_.startRetrievePwd();
    worker_.verifySmsCodeSlot("123456");
    worker_.resetPwdSlot("wrong");
    EXPECT_EQ(results_.Take(), "begun 0|smsverified 0 0 0|reset 13");
}

TEST_F(RetrievePwdWorkerTest, NoUsableKeyMeansNoResetRequest) {
    // No key at all, a key too short to protect anything, text that is not
    // hexadecimal: each a failure here, and the password never leaves.
    const struct {
        const char* smsVerify;
        const char* events;
    } rows[] = {
        {"{\"code\":0,\"result\":{\"policy_mask\":8,\"min_pwd_length\":6}}",
         "smsverified 0 8 6|reset -1"},
        {"{\"code\":0,\"result\":{\"encrypt_key\":\"D41D8CD98F00B204E9800998ECF8427E\"}}",
         "smsverified 0 0 0|reset -1"},
        {"{\"code\":0,\"result\":{\"encrypt_key\":\"not hex at all\"}}",
         "smsverified 0 0 0|reset -1"},
        {"{\"code\":0,\"result\":{\"encrypt_key\":\"\"}}", "smsverified 0 0 0|reset -1"},
        {"{\"code\":0,\"result\":{\"encrypt_key\":7}}", "smsverified 0 0 0|reset -1"},
    };
    Start(Session("t"));
    worker_.startRetrievePwd();
    results_.Take();
    for (const auto& row : rows) {
        SCOPED_TRACE(row.smsVerify);
        portal()->SetScript(
            Script(Session("t") + ",\"/por/smsverify.csp\":" + Json(row.smsVerify)));
        worker_.verifySmsCodeSlot("123456");
        worker_.resetPwdSlot("secret-1");
        EXPECT_EQ(results_.Take(), row.events);
    }
    EXPECT_TRUE(Requests("/por/resetpwd.csp").empty());
}

TEST_F(RetrievePwdWorkerTest, SessionStartWithoutCookieOrWithABadPicture) {
    // No TWFID set: the picture is asked for with an empty one, and the
    // session stays without for the later steps.
    Start(Session("") + ",\"/por/verify_randcode.csp\":" + Json("{\"code\":0}"));
    worker_.startRetrievePwd();
    worker_.verifyRandCodeSlot("u", "abcd");
    EXPECT_EQ(results_.Take(), "begun 0|verified 0 ");
    ASSERT_EQ(Requests("/por/rand_code.csp").size(), 2u);
    EXPECT_EQ(Requests("/por/rand_code.csp")[1].cookie, "TWFID=");
    EXPECT_EQ(Requests("/por/verify_randcode.csp")[0].cookie, "TWFID=");

    // A picture that is not an image, one answered 404, a session start
    // answered 500: each a failure the wizard shows.
    const struct {
        const char* paths;
        const char* events;
    } rows[] = {
        {"\"POST /por/rand_code.csp\":{\"status\":200,\"body\":\"\"},"
         "\"GET /por/rand_code.csp\":{\"status\":200,\"body\":\"<html>not a picture</html>\"}",
         "begun -1|picture -1"},
        {"\"POST /por/rand_code.csp\":{\"status\":200,\"body\":\"\"},"
         "\"GET /por/rand_code.csp\":{\"status\":404,\"body_base64\":\"R0lGODlh\"}",
         "begun -1|picture -1"},
        {"\"POST /por/rand_code.csp\":{\"status\":500,\"body\":\"\"}", "begun -1|picture 0"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.paths);
        portal()->SetScript(Script(row.paths));
        worker_.startRetrievePwd();
        worker_.retrieveRandCodeSlot();
        EXPECT_EQ(results_.Take(), row.events);
    }
}

TEST_F(RetrievePwdWorkerTest, APortalSilentBeyondTheTimeOutIsAFailure) {
    // Both kinds of request (the form posts and the picture) give up at the
    // worker's time-out instead of waiting for the answer.
    worker_.SetTimeoutSeconds(1);
    const std::string post = "\"POST /por/rand_code.csp\":{\"status\":200,\"body\":\"\"";
    const std::string get =
        "\"GET /por/rand_code.csp\":{\"status\":200,\"body_base64\":\"" + std::string(kGif) + "\"";
    const std::string late = ",\"delay\":20}";
    const std::string rows[] = {post + late + "," + get + "}", post + "}," + get + late};
    Start(Session("t"));
    for (const std::string& paths : rows) {
        SCOPED_TRACE(paths);
        portal()->SetScript(Script(paths));
        worker_.startRetrievePwd();
        EXPECT_EQ(results_.Take(), "begun -1");
    }
}

TEST_F(RetrievePwdWorkerTest, RepliesOfEveryKindAsATable) {
    const struct {
        const char* path;
        std::string answer;
        int slot;  // 0 verify the word, 1 send the SMS, 2 check the SMS, 3 reset
        const char* events;
    } rows[] = {
        // The word check: the telephone is taken only with code 0.
        {"/por/verify_randcode.csp", Json("{\"code\":0,\"result\":{\"telephone\":\"13900\"}}"), 0,
         "verified 0 13900"},
        {"/por/verify_randcode.csp", Json("{\"code\":5,\"result\":{\"telephone\":\"999\"}}"), 0,
         "verified 5 13900"},
        {"/por/verify_randcode.csp", Json("{\"code\":0,\"result\":[]}"), 0, "verified 0 "},
        // Malformed replies: a code as text or a fraction, text after the
        // object, an array, no code, a code beyond 32 bits, not JSON.
        {"/por/verify_randcode.csp", Json("{\"code\":\"0\"}"), 0, "verified -1 "},
        {"/por/sendmessage.csp", Json("{\"code\":2.5}", "{\"SMS_INTERVAL\":\"60\"}"), 1,
         "sms -1 -1"},
        {"/por/smsverify.csp", Json("{\"code\":0} trailing"), 2, "smsverified -1 -1 -1"},
        {"/por/resetpwd.csp", Json("[0]"), 3, "reset -1"},
        {"/por/resetpwd.csp", Json("{\"result\":{}}"), 3, "reset -1"},
        {"/por/resetpwd.csp", Json("{\"code\":4294967296}"), 3, "reset -1"},
        {"/por/verify_randcode.csp", Json("<html>"), 0, "verified -1 "},
        // The SMS interval cookie: a number, a text without digits, none; it
        // is reported whatever the code.
        {"/por/sendmessage.csp", Json("{\"code\":0}", "{\"SMS_INTERVAL\":\"60\"}"), 1, "sms 0 60"},
        {"/por/sendmessage.csp", Json("{\"code\":0}", "{\"SMS_INTERVAL\":\"x5\"}"), 1, "sms 0 0"},
        {"/por/sendmessage.csp", Json("{\"code\":0}"), 1, "sms 0 0"},
        {"/por/sendmessage.csp", Json("{\"code\":9}", "{\"SMS_INTERVAL\":\"60\"}"), 1, "sms 9 60"},
        // The SMS check's details, each on its own, with any code.
        {"/por/smsverify.csp", Json("{\"code\":10,\"result\":{\"policy_mask\":64}}"), 2,
         "smsverified 10 64 0"},
        {"/por/smsverify.csp", Json("{\"code\":0,\"result\":{\"min_pwd_length\":\"8\"}}"), 2,
         "smsverified 0 0 0"},
        // HTTP failures, whatever the body.
        {"/por/smsverify.csp", "{\"status\":302,\"body\":\"{\\\"code\\\":0}\"}", 2,
         "smsverified -1 -1 -1"},
        {"/por/verify_randcode.csp", "{\"status\":500,\"body\":\"{\\\"code\\\":0}\"}", 0,
         "verified -1 "},
        {"/por/sendmessage.csp", "{\"status\":500,\"body\":\"{\\\"code\\\":0}\"}", 1, "sms -1 -1"},
    };
    const TestKey key(root().path() + "/rsa.pem", 1024);
    Start(Session("t"));
    worker_.startRetrievePwd();
    results_.Take();
    for (const auto& row : rows) {
        SCOPED_TRACE(std::string(row.path) + " " + row.answer);
        std::string paths = Session("t") + "," + Quote(row.path) + ":" + row.answer;
        if (row.slot == 3) {
            // A usable key first, so that the reset is sent.
            paths += ",\"/por/smsverify.csp\":" +
                     Json("{\"code\":0,\"result\":{\"encrypt_key\":\"" + key.modulusHex + "\"}}");
            portal()->SetScript(Script(paths));
            worker_.verifySmsCodeSlot("123456");
            results_.Take();
        }
        portal()->SetScript(Script(paths));
        switch (row.slot) {
            case 0:
                worker_.verifyRandCodeSlot("u", "abcd");
                break;
            case 1:
                worker_.retrieveSMSCodeSlot();
                break;
            case 2:
                worker_.verifySmsCodeSlot("123456");
                break;
            default:
                worker_.resetPwdSlot("pw");
                break;
        }
        EXPECT_EQ(results_.Take(), row.events);
    }
}

TEST(RetrievePwdWorkerCookies, NameAndValueOfEachLine) {
    // Only whole cookie lines with a plain value count, a later one of a name
    // replacing an earlier one; what libcurl never lists is passed over.
    const std::vector<std::string> lines = {
        "127.0.0.1\tFALSE\t/\tFALSE\t0\tTWFID\tfirst",
        "#HttpOnly_127.0.0.1\tFALSE\t/\tFALSE\t0\tSMS_INTERVAL\t60",
        "LONE",
        "x\tTWFID\tsecond",
        "x\tTWFIDX\tother",
        "\tEMPTY\t",
        "127.0.0.1\tFALSE\t/\tFALSE\t0\tTWFID\tthird",
        "127.0.0.1\tFALSE\t/\tFALSE\t0\tTWFID\tfourth; Path=/",
    };
    EXPECT_EQ(RetrievePwdWorker::CookieValue(lines, "TWFID"), "third");
    EXPECT_EQ(RetrievePwdWorker::CookieValue(lines, "SMS_INTERVAL"), "60");
    EXPECT_EQ(RetrievePwdWorker::CookieValue(lines, "LONE"), "");
    EXPECT_EQ(RetrievePwdWorker::CookieValue(lines, "TWFIDX"), "");
    EXPECT_EQ(RetrievePwdWorker::CookieValue(lines, "EMPTY"), "");
    EXPECT_EQ(RetrievePwdWorker::CookieValue(lines, "MISSING"), "");
    EXPECT_EQ(RetrievePwdWorker::CookieValue({}, "TWFID"), "");
}

}  // namespace
