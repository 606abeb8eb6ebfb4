// Every portal request of the login client against the loopback VDC portal:
// paths, methods, the query keys, the five cookies, the form fields in order
// and what a reply may change.
#include <gtest/gtest.h>

#include <functional>

#include "ConfigData.h"
#include "Language.h"
#include "QtFixture.h"
#include "RemoteWebRequester.h"

namespace {

// Shared fixture for all requester tests. Each test starts from a reset configuration, English as
// the language, a session id with a space and a semicolon, and the requester aimed at a freshly
// started loopback portal. The device values hold a space and colons, so their percent-encoding
// shows in the query strings and cookies below.
class RemoteWebRequesterTest : public qttest::QtFixture {
protected:
    void SetUp() override {
        isChineseLanguage = false;
        config()->Reset();
        config()->setTwfid("tw 1;x");
        // A fatal failure in SetUp stops gtest from running the test body, so no test sends
        // requests without a portal.
        ASSERT_NE(StartPortal(), nullptr);
        web()->SetServerAddress("127.0.0.1", std::to_string(portal()->port()));
        web()->SetDeviceInfo("SN 1", "aa:bb:cc:dd:ee:ff", "10.0.0.2", "fe80::2");
        web()->SetUdmMode(false);
        web()->SetTimeoutSeconds(30);
    }
    // The requester is a singleton shared by every test in the binary, so the 30 s timeout set in
    // SetUp is put back to 60 here rather than left for later tests.
    void TearDown() override { web()->SetTimeoutSeconds(60); }
    static ConfigData* config() { return ConfigData::getInstance(); }
    static RemoteWebRequester* web() { return RemoteWebRequester::getInstance(); }

    // Returns the newest recorded request, or a default Record when the portal has seen none, so
    // callers never index an empty vector.
    portaltest::Record Last() {
        const auto records = portal()->Requests();
        return records.empty() ? portaltest::Record() : records.back();
    }
};

// Device suffix expected on the pre-login query and on every "type=cs" query: the space in the
// serial becomes %20 and each colon in the MAC becomes %3A.
const std::string kDevice = "&dev=linux-pc&dev_sn=SN%201&dev_mac=aa%3Abb%3Acc%3Add%3Aee%3Aff";
// Key order is fixed: language first, then type, then the device keys.
const std::string kMode2 = "language=en_US&type=cs" + kDevice;

// One row per requester call. send wraps the call, writes into the given reply buffer and returns
// its result code. query and body are compared byte for byte, and an empty body means the request
// carried none.
struct RequestCase {
    const char* name;
    std::function<int(std::string&)> send;
    const char* method;
    const char* path;
    std::string query;
    std::string body;
};

// Each row must return 0, add exactly one portal request, match method, path, query and body
// exactly, start its cookie with the five expected pairs, and overwrite the reply buffer. The
// expected bodies list their keys in byte order (for example auth_svr_id, name, password,
// rand_code, udm_support). Values with &, +, / or = arrive as %26, %2B, %2F and %3D, so "ab&c"
// cannot split into two fields. The TOTP rows show that an empty secret adds no secret key. The
// phone row puts the new number in the query and the password in the body.
TEST_F(RemoteWebRequesterTest, EveryPortalRequestAsATable) {
    RemoteWebRequester* w = web();
    using S = std::string&;
    const RequestCase cases[] = {
        {"pre-login", [w](S r) { return w->PreLoginRequest(r); }, "GET", "/por/login_auth.csp",
         "language=en_US" + kDevice, ""},
        {"password", [w](S r) { return w->PasswordLoginRequest(r, "ab&c", "al ice", "C1+/=", 3); },
         "POST", "/por/login_psw.csp",
         kMode2 + "&svpn_name=al%20ice&svpn_password=C1%2B%2F%3D&svpn_auth_svr_id=3"
                  "&svpn_rand_code=ab%26c&encrypt=1",
         "svpn_auth_svr_id=3&svpn_name=al%20ice&svpn_password=C1%2B%2F%3D&svpn_rand_code=ab%26c"
         "&udm_support=1"},
        {"sms pre", [w](S r) { return w->SmsAuthPreRequest(r); }, "GET", "/por/login_sms.csp",
         kMode2, ""},
        {"sms code", [w](S r) { return w->SmsCodeRequest(r); }, "GET", "/por/post_sms.csp", kMode2,
         ""},
        {"bind phone code", [w](S r) { return w->BindPhoneSmsCodeRequest(r, "+86 138"); }, "POST",
         "/por/get_sms.csp", kMode2, "phone_number=%2B86%20138"},
        {"sms", [w](S r) { return w->SmsAuthRequest(r, "12 34"); }, "POST", "/por/login_sms1.csp",
         kMode2, "svpn_inputsms=12%2034"},
        {"bind sms", [w](S r) { return w->BindPhoneSmsAuthRequest(r, "5678"); }, "POST",
         "/por/auth_bind_sms.csp", kMode2, "svpn_inputsms=5678"},
        {"token", [w](S r) { return w->TokenAuthRequest(r, "99&1"); }, "POST",
         "/por/login_token.csp", kMode2, "svpn_inputtoken=99%261"},
        {"totp params", [w](S r) { return w->TotpParamsRequest(r); }, "POST",
         "/por/totp_get_param.csp", kMode2, ""},
        {"totp bound", [w](S r) { return w->TotpAuthRequest(r, "123456", ""); }, "POST",
         "/por/login_totp.csp", kMode2 + "&token=123456", ""},
        {"totp binding", [w](S r) { return w->TotpAuthRequest(r, "123456", "AB+/"); }, "POST",
         "/por/login_totp.csp", kMode2 + "&token=123456&secret=AB%2B%2F", ""},
        {"hardid pre", [w](S r) { return w->HardIdPreAuthRequest(r, "H1", "my host"); }, "POST",
         "/por/hardid.csp", kMode2,
         "hid=H1&hostname=my%20host&ignore=0&macaddress=aa%3Abb%3Acc%3Add%3Aee%3Aff"},
        {"hardid submit", [w](S r) { return w->HardIdSubmitRequest(r, "H1", "h"); }, "POST",
         "/por/submithid.csp", kMode2,
         "hid=H1&hostname=h&ignore=0&macaddress=aa%3Abb%3Acc%3Add%3Aee%3Aff"},
        {"hardid login", [w](S r) { return w->HardIdLoginRequest(r, "H1", "h"); }, "POST",
         "/por/login_hid.csp", kMode2,
         "hid=H1&hostname=h&ignore=0&macaddress=aa%3Abb%3Acc%3Add%3Aee%3Aff"},
        {"conf", [w](S r) { return w->ConfRequest(r); }, "GET", "/por/conf.csp",
         "language=en_US&clientver=7.1%20b", ""},
        {"rclist", [w](S r) { return w->ResourceListRequest(r); }, "GET", "/por/rclist.csp",
         "language=en_US&rnd=1234", ""},
        {"logout", [w](S r) { return w->LogoutSessionRequest(r); }, "GET", "/por/logout.csp",
         "language=en_US&twfid=tw%201%3Bx", ""},
        {"change password", [w](S r) { return w->PasswordChangeRequest(r, "old&", "new pw"); },
         "POST", "/por/changepwd.csp", kMode2, "cknote=0&newpsw=new%20pw&pripsw=old%26"},
        {"change note", [w](S r) { return w->PersonNoteUpdateRequest(r, "hi there"); }, "POST",
         "/por/changepwd.csp", kMode2, "cknote=1&newnote=hi%20there"},
        {"change phone", [w](S r) { return w->PhoneNumUpdateRequest(r, "pw", "+86 1"); }, "POST",
         "/por/changetelnum.csp", kMode2 + "&newtel=%2B86%201", "private_psw=pw"},
    };
    // Set before the loop but after the table is built; this still works because the lambdas run
    // only inside the loop, and the conf row expects "7.1 b" sent as clientver=7.1%20b.
    config()->setClientVersion("7.1 b");
    for (const RequestCase& c : cases) {
        SCOPED_TRACE(c.name);
        config()->setTwfid("tw 1;x");  // the password reply sets another
        // Counting before each call lets the next assertion prove exactly one request per row,
        // whatever earlier rows sent.
        const size_t before = portal()->Requests().size();
        // A sentinel value, so the check at the end of the loop proves the call wrote into the
        // reply.
        std::string reply = "untouched";
        EXPECT_EQ(c.send(reply), 0);
        // Fatal on purpose: if no request was recorded, Last() would compare against an older
        // row's record.
        ASSERT_EQ(portal()->Requests().size(), before + 1);
        const portaltest::Record r = Last();
        EXPECT_EQ(r.method, c.method);
        EXPECT_EQ(r.path, c.path);
        EXPECT_EQ(r.query, c.query);
        EXPECT_EQ(r.body, c.body);
        // All five cookies, in byte order, also the empty ones; values encoded.
        EXPECT_EQ(
            r.cookie.find("TWFID=tw%201%3Bx; devSN=SN%201; dev_mac=aa%3Abb%3Acc%3Add%3Aee%3Aff; "
                          "real_ip=10.0.0.2; real_ipv6=fe80%3A%3A2"),
            0u)
            << r.cookie;
        // Any write passes, including an empty reply body.
        EXPECT_NE(reply, "untouched");
    }
}

// A pre-login reply with enableUDM set to 1 switches the resource list to its own path and leaves
// only the language key on the conf query. The language flag is a global, so it is put back at the
// end; SetUp also clears it.
TEST_F(RemoteWebRequesterTest, UdmModeChangesTheResourceListAndConfiguration) {
    ASSERT_EQ(
        config()->ParsePreLoginXml(
            "<Auth><TwfID>t</TwfID><allowresetpwd>0</allowresetpwd><enablesavepwd>0</enablesavepwd>"
            "<enableautologin>0</enableautologin><RSA_ENCRYPT_KEY>AB</RSA_ENCRYPT_KEY>"
            "<RndImg>0</RndImg><StartAuth>1</StartAuth><SmsInterval>0</SmsInterval>"
            "<DAAS_ENABLE>0</DAAS_ENABLE><enableUDM>1</enableUDM></Auth>"),
        0);
    // The requester's mode comes from the parsed flag; both checks below depend on this call.
    web()->SetUdmMode(config()->isUdmMode());
    std::string reply;
    EXPECT_EQ(web()->ResourceListRequest(reply), 0);
    EXPECT_EQ(Last().path, "/por/udm_rclist.csp");
    EXPECT_EQ(web()->ConfRequest(reply), 0);
    EXPECT_EQ(Last().query, "language=en_US");
    // The same conf request then carries zh_CN instead of en_US.
    isChineseLanguage = true;
    EXPECT_EQ(web()->ConfRequest(reply), 0);
    EXPECT_EQ(Last().query, "language=zh_CN");
    isChineseLanguage = false;
}

// The script gives both the GET pre-login reply and the POST password reply a TWFID cookie. Only
// the POST reply changes the stored id, and the next request sends the new id in its cookie.
TEST_F(RemoteWebRequesterTest, OnlyAPostReplyReplacesTheSessionId) {
    // The script maps each path to the status, body and cookies the portal answers with.
    portal()->SetScript(
        "{\"paths\":{\"/por/login_psw.csp\":{\"status\":200,\"body\":\"<Auth/>\","
        "\"cookies\":{\"TWFID\":\"from-post\"}},"
        "\"/por/login_auth.csp\":{\"status\":200,\"body\":\"<Auth/>\","
        "\"cookies\":{\"TWFID\":\"from-get\"}}}}");
    std::string reply;
    ASSERT_EQ(web()->PreLoginRequest(reply), 0);
    EXPECT_EQ(config()->getTwfid(), "tw 1;x");
    ASSERT_EQ(web()->PasswordLoginRequest(reply, "", "u", "p", 0), 0);
    EXPECT_EQ(config()->getTwfid(), "from-post");
    // The new id goes out with the next request.
    ASSERT_EQ(web()->SmsCodeRequest(reply), 0);
    // The new id has no characters that need encoding, so it appears as is, directly followed by
    // the separator.
    EXPECT_EQ(Last().cookie.find("TWFID=from-post;"), 0u);
}

// A 500 and a 302 both make the call return -1, yet the body is still copied into the reply; the
// 302's body coming back shows the redirect was not followed. A refused connection returns -1 and
// leaves the reply untouched.
TEST_F(RemoteWebRequesterTest, AStatusOtherThan200FailsButHandsTheBodyBack) {
    portal()->SetScript(
        "{\"paths\":{\"/por/conf.csp\":{\"status\":500,\"body\":\"broken\"},"
        "\"/por/rclist.csp\":{\"status\":302,\"body\":\"moved\"}}}");
    std::string reply;
    EXPECT_EQ(web()->ConfRequest(reply), -1);
    EXPECT_EQ(reply, "broken");
    EXPECT_EQ(web()->ResourceListRequest(reply), -1);
    EXPECT_EQ(reply, "moved");
    // Nothing listens: -1, the reply left as it was.
    testsupport::RefusingPort refusing;
    // Points the requester at a port that refuses connections, so no HTTP reply ever arrives.
    web()->SetServerAddress("127.0.0.1", std::to_string(refusing.port()));
    reply = "kept";
    EXPECT_EQ(web()->PreLoginRequest(reply), -1);
    EXPECT_EQ(reply, "kept");
    // The generic request with a full URL fails with -1 here too.
    EXPECT_EQ(web()->VDCRequest("https://127.0.0.1/", reply, 9), -1);
}

// The log must show the request path but none of the rand code, the encrypted password, the old
// and new passwords, or the encoded session id fragment that the cookie and logout query carry.
TEST_F(RemoteWebRequesterTest, SecretsStayOutOfTheLog) {
    testsupport::LogCapture log(0);
    std::string reply;
    ASSERT_EQ(web()->PasswordLoginRequest(reply, "captcha77", "bob", "CIPHERTEXT99", 0), 0);
    ASSERT_EQ(web()->LogoutSessionRequest(reply), 0);
    ASSERT_EQ(web()->PasswordChangeRequest(reply, "oldsecret", "newsecret"), 0);
    const std::string all = log.All();
    // Proves the capture records requester output, so the absence checks below are not vacuous.
    EXPECT_NE(all.find("/por/login_psw.csp"), std::string::npos);
    for (const char* secret : {"CIPHERTEXT99", "captcha77", "tw%201", "oldsecret", "newsecret"}) {
        EXPECT_EQ(all.find(secret), std::string::npos) << secret;
    }
}

// GetVersionFromHttpCache fetches the login page with only the language key, a browser User-Agent
// and no cookie, and reads "1.0.0" from the portal's default page.
TEST_F(RemoteWebRequesterTest, ClientVersionFromTheLoginPage) {
    std::string version;
    ASSERT_EQ(web()->GetVersionFromHttpCache(version), 0);
    EXPECT_EQ(version, "1.0.0");
    const portaltest::Record r = Last();
    EXPECT_EQ(r.query, "language=en_US");
    EXPECT_EQ(r.Header("User-Agent"),
              "Mozilla/5.0 (X11; Linux x86_64; rv:91.0) Gecko/20100101 Firefox/91.0");
    EXPECT_FALSE(r.hasCookie);

    // Parser rules traced by the rows: the first "G.version" is skipped, and the first quoted
    // value after the second occurrence is taken, so "2.0" wins over "3.0". A single occurrence,
    // an empty value, an unclosed quote or no value at all give -1 and leave found empty.
    const struct {
        const char* page;
        int result;
        const char* version;
    } pages[] = {
        {"", -1, ""},
        {"G.version = '1';", -1, ""},
        {"G.version G.version = '2.0' G.version = '3.0'", 0, "2.0"},
        {"G.version G.version = ''", -1, ""},
        {"G.version G.version = '4.0", -1, ""},
        {"G.version G.version", -1, ""},
    };
    for (const auto& p : pages) {
        SCOPED_TRACE(p.page);
        std::string found;
        EXPECT_EQ(RemoteWebRequester::ParseServerSideClientVer(p.page, found), p.result);
        EXPECT_EQ(found, p.version);
    }
}

// The captcha and the resource logos are downloaded into files. A logo name is percent-encoded in
// the URL (the apostrophe becomes %27) but saved under its raw name. Names that are empty or hold
// "..", a slash or a newline are refused with -1 before any request goes out.
TEST_F(RemoteWebRequesterTest, CaptchaAndLogosAreDownloadedIntoTheirFolder) {
    root().MakeDir("/etc/morvane/hastor/sourceicon");
    std::string reply = "x";
    // On success the reply is cleared ("x" becomes empty), and the GIF goes to RandCodeFile()
    // instead.
    ASSERT_EQ(web()->RandCodeRequest(reply), 0);
    EXPECT_EQ(reply, "");
    EXPECT_EQ(testsupport::ReadFile(RemoteWebRequester::RandCodeFile()).substr(0, 6), "GIF89a");
    EXPECT_EQ(Last().path, "/por/rand_code.csp");

    // Called again only for its return value, the path to write the logos into.
    const std::string folder = root().MakeDir("/etc/morvane/hastor/sourceicon") + "/";
    ASSERT_EQ(web()->DownloadLogo("desk's.gif", folder, ""), 0);
    EXPECT_EQ(Last().path, "/por/svpnrcico/desk%27s.gif");  // the name is encoded
    EXPECT_EQ(testsupport::ReadFile(folder + "desk's.gif").substr(0, 6), "GIF89a");
    const size_t before = portal()->Requests().size();
    for (const char* bad : {"", "../x.gif", "a/b.gif", "a\nb.gif"}) {
        SCOPED_TRACE(bad);
        EXPECT_EQ(web()->DownloadLogo(bad, folder, ""), -1);
    }
    // The unchanged count proves that every refused name was rejected before a request was sent.
    EXPECT_EQ(portal()->Requests().size(), before);
    std::string quoted;
    // Shell quoting wraps the text in single quotes and turns each quote into the sequence quote,
    // backslash, quote, quote: "it's" becomes 'it'\''s'.
    RemoteWebRequester::ShellQuote("it's", quoted);
    EXPECT_EQ(quoted, "'it'\\''s'");
}

}  // namespace
