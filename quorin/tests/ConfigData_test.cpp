// The server-address rules and the portal reply parsers of ConfigData.
#include <gtest/gtest.h>
#include <netdb.h>
#include <sys/socket.h>
#include <netinet/in.h>
#include <unistd.h>

#include "ConfigData.h"
#include "Language.h"
#include "QtFixture.h"
#include "RemoteWebRequester.h"

namespace {

// Runs in the constructor, before each test body. It resets the singleton, uses a 2-second probe
// so failed connects end quickly, selects English and clears the requester's server address.
class ConfigDataTest : public qttest::QtFixture {
protected:
    ConfigDataTest() {
        config()->Reset();
        config()->setProbeTimeoutSeconds(2);
        isChineseLanguage = false;
        RemoteWebRequester::getInstance()->SetServerAddress("", "");
    }
    // A shorthand for the process-wide ConfigData instance every test works on.
    static ConfigData* config() { return ConfigData::getInstance(); }
};

// --- server address ---------------------------------------------------------------

struct AddressCase {
    const char* input;
    // 0 when the input is accepted, -1 when it is refused.
    int result;
    const char* host;  // stored (and handed to the portal client)
    // The stored port. It stays "" when none was typed, and 443 then appears only in the label.
    const char* port;
    const char* label;
    const char* errorHas;  // part of the message of a refusal
};

// The table shows these rules. With no scheme, https and port 443 are used for the label. A
// trailing "/" or ":" and any path, query or fragment are dropped. IPv6 brackets are kept. A space
// is encoded in the host but left as typed in the label. Only lowercase https is accepted, and the
// refusal names the rejected scheme. Malformed brackets are refused with the input in the message.
TEST_F(ConfigDataTest, AddressRulesAsATable) {
    const AddressCase cases[] = {
        {"127.0.0.5", 0, "127.0.0.5", "", "https://127.0.0.5:443", ""},
        // Nothing listens on port 9 of 127.0.0.5: the probe fails at once and
        // the host stays as typed.
        {"https://127.0.0.5:9/por/login.csp?x=1#top", 0, "127.0.0.5", "9", "https://127.0.0.5:9",
         ""},
        {"127.0.0.5/", 0, "127.0.0.5", "", "https://127.0.0.5:443", ""},
        {"127.0.0.5:", 0, "127.0.0.5", "", "https://127.0.0.5:443", ""},
        {"[::1]", 0, "[::1]", "", "https://[::1]:443", ""},
        {"https://[2001:db8::7]:8443", 0, "[2001:db8::7]", "8443", "https://[2001:db8::7]:8443",
         ""},
        // Encoded for the URLs, kept as typed in the label.
        {"my vdc", 0, "my%20vdc", "", "https://my vdc:443", ""},
        {"ftp://127.0.0.5", -1, "", "", "", "ftp"},
        {"HTTPS://127.0.0.5", -1, "", "", "", "HTTPS"},
        {"https://#127.0.0.5", -1, "", "", "", "https://#127.0.0.5"},
        {"[fe80::1", -1, "", "", "", "[fe80::1"},
        {"[]:443", -1, "", "", "", "[]:443"},
        {"fe80::1]", -1, "", "", "", "fe80::1]"},
    };
    for (const AddressCase& c : cases) {
        SCOPED_TRACE(c.input);
        // Resetting per case shows that a refused input leaves the label empty rather than keeping
        // the previous case's label.
        config()->Reset();
        std::string err;
        ASSERT_EQ(config()->ParserVDCAddress(c.input, err), c.result);
        if (c.result != 0) {
            EXPECT_NE(err.find(c.errorHas), std::string::npos) << err;
            EXPECT_EQ(config()->getVdcLabel(), "");
            continue;
        }
        EXPECT_EQ(err, "");
        EXPECT_EQ(config()->getHost(), c.host);
        EXPECT_EQ(config()->getPort(), c.port);
        EXPECT_EQ(config()->getVdcLabel(), c.label);
        std::string url;
        RemoteWebRequester::getInstance()->BuildVDCUrl(url, "/por/x.csp", 0);
        EXPECT_EQ(url, std::string("https://") + c.host + (*c.port ? ":" : "") + c.port +
                           "/por/x.csp?language=en_US");
    }
}

TEST_F(ConfigDataTest, TheProbeReplacesANameByTheAddressThatAnswers) {
    // A loopback listener on a port the kernel picks, since sin_port is zero. getsockname then
    // reads back the chosen port, so the probe of localhost has something to connect to.
    const int listener = socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(listener, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // An in/out argument: getsockname needs the buffer size and writes back the actual length.
    socklen_t length = sizeof(addr);
    ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
    ASSERT_EQ(listen(listener, 4), 0);
    ASSERT_EQ(getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &length), 0);
    const std::string port = std::to_string(ntohs(addr.sin_port));

    std::string err;
    ASSERT_EQ(config()->ParserVDCAddress("localhost:" + port, err), 0);
    EXPECT_EQ(config()->getHost(), "127.0.0.1");
    EXPECT_EQ(config()->getVdcLabel(), "https://localhost:" + port);
    close(listener);
}

TEST_F(ConfigDataTest, ConnectToAddrRefusesBadArgumentsAndReportsRefusal) {
    // A null addrinfo is refused with -1, before any socket is opened.
    EXPECT_EQ(ConfigData::ConnectToAddr(nullptr, 5), -1);
    testsupport::RefusingPort refusing;
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<uint16_t>(refusing.port()));
    addrinfo info{};
    info.ai_family = AF_INET;
    info.ai_socktype = SOCK_STREAM;
    info.ai_addr = reinterpret_cast<sockaddr*>(&addr);
    info.ai_addrlen = sizeof(addr);
    // Connection to a port that refuses returns -1, both with a zero wait and with a 2-second
    // wait.
    EXPECT_EQ(ConfigData::ConnectToAddr(&info, 0), -1);
    EXPECT_EQ(ConfigData::ConnectToAddr(&info, 2), -1);
}

// --- saved logins in memory ------------------------------------------------------------

TEST_F(ConfigDataTest, SavedLoginsKeepTheNewestPerServer) {
    // Builds a saved entry for a server label and user, with a fixed password and the given
    // last-used time.
    auto login = [](const char* label, const char* user, uint64_t time) {
        UserLoginInfo info;
        info.vdcaddr = label;
        info.username = user;
        info.userpwd = "pw";
        info.lastusedtime = time;
        return info;
    };
    config()->setSavedLogins({login("https://a:443", "old", 10), login("https://b:443", "bee", 20),
                              login("https://a:443", "new", 30)});
    EXPECT_EQ(config()->getVdcAddrList(),
              (std::vector<std::string>{"https://a:443", "https://b:443"}));
    ASSERT_EQ(config()->getSavedLogins().size(), 2u);
    EXPECT_EQ(config()->getSavedLogins()[0].username, "new");

    std::string err;
    ASSERT_EQ(config()->ParserVDCAddress("a", err), 0);
    config()->LoadCurVdcLoginInfo();
    EXPECT_EQ(config()->getUserLoginInfo().username, "new");

    ASSERT_EQ(config()->ParserVDCAddress("c", err), 0);
    config()->LoadCurVdcLoginInfo();
    EXPECT_EQ(config()->getUserLoginInfo().username, "");
    EXPECT_EQ(config()->getUserLoginInfo().vdcaddr, "https://c:443");

    config()->setUserLoginInfo("corp", "u", "secret", 3, true, false, false, true);
    UserLoginInfo saved;
    // LoginToSave copies the current login for storage. The password the user entered remains in
    // memory even when the saved copy drops it.
    ASSERT_TRUE(config()->LoginToSave(saved));
    EXPECT_EQ(saved.userpwd, "");  // not kept without "remember"
    EXPECT_EQ(config()->getUserLoginInfo().userpwd, "secret");
    config()->Reset();
    // After Reset there is no current login, so there is nothing to save and the call returns
    // false.
    EXPECT_FALSE(config()->LoginToSave(saved));
}

// --- reply parsers --------------------------------------------------------------------------

const char kPreLogin[] =
    "<?xml version=\"1.0\" encoding=\"utf-8\"?><Auth><TwfID>tw-1</TwfID>"
    "<allowresetpwd>1</allowresetpwd><enablesavepwd>1</enablesavepwd>"
    "<enableautologin>0</enableautologin><RSA_ENCRYPT_KEY>C0FFEE</RSA_ENCRYPT_KEY>"
    "<RndImg>1</RndImg><StartAuth>1</StartAuth><SmsInterval>60</SmsInterval>"
    "<DAAS_ENABLE>1</DAAS_ENABLE><enableUDM>1</enableUDM>"
    "<AD_SERVER>{\"authsvr\":[{\"id\":3,\"name\":\"corp\",\"enable\":1},"
    "{\"id\":\"4\",\"name\":\"bad id\",\"enable\":1},{\"id\":5,\"name\":\"off\",\"enable\":0}]}"
    "</AD_SERVER><VDI_LINUX_CLIENT_VERSION>7.1.0</VDI_LINUX_CLIENT_VERSION></Auth>";

// kPreLogin holds every pre-login element. StartAuth 1 maps to kAuthPassword and enableUDM 1 turns
// UDM mode on. AD_SERVER carries JSON with three servers, one of them with a string id.
TEST_F(ConfigDataTest, PreLoginReadsEveryValue) {
    ASSERT_EQ(config()->ParsePreLoginXml(kPreLogin), 0);
    const PreLoginConfig pre = config()->getPreLoginConfig();
    EXPECT_EQ(config()->getTwfid(), "tw-1");
    EXPECT_TRUE(pre.allowresetpwd);
    EXPECT_TRUE(pre.enablesavepwd);
    EXPECT_FALSE(pre.enableautologin);
    EXPECT_TRUE(pre.RndImg);
    EXPECT_TRUE(pre.daasEnabled);
    EXPECT_EQ(config()->getRsaEncryptKey(), "C0FFEE");
    EXPECT_EQ(config()->getCurAuth(), kAuthPassword);
    EXPECT_EQ(config()->getSmsInterval(), 60);
    EXPECT_TRUE(config()->isUdmMode());
    EXPECT_EQ(config()->getClientVersion(), "7.1.0");
    ASSERT_EQ(pre.adAuthsvrs.size(), 2u);  // the one with a text id is skipped
    EXPECT_EQ(pre.adAuthsvrs[0].id, 3);
    EXPECT_EQ(pre.adAuthsvrs[0].name, "corp");
    EXPECT_TRUE(pre.adAuthsvrs[0].enable);
    // The second entry kept is id 5. It is listed although its enable is 0, and only its flag is
    // false.
    EXPECT_FALSE(pre.adAuthsvrs[1].enable);
}

TEST_F(ConfigDataTest, PreLoginChainStopsAtTheFirstMissingElement) {
    ASSERT_EQ(config()->ParsePreLoginXml(kPreLogin), 0);
    // Stops after SmsInterval: UDM off and the AD list emptied; DAAS and the
    // version are kept from the earlier reply.
    const std::string shorter =
        "<Auth><TwfID>tw-2</TwfID><allowresetpwd>0</allowresetpwd><enablesavepwd>0</enablesavepwd>"
        "<enableautologin>1</enableautologin><RSA_ENCRYPT_KEY>AB</RSA_ENCRYPT_KEY>"
        "<RndImg>0</RndImg><StartAuth>2</StartAuth><SmsInterval>30</SmsInterval></Auth>";
    // Reading stops after SmsInterval. StartAuth 2 maps to kAuthSms.
    ASSERT_EQ(config()->ParsePreLoginXml(shorter), 0);
    EXPECT_EQ(config()->getTwfid(), "tw-2");
    EXPECT_EQ(config()->getCurAuth(), kAuthSms);
    EXPECT_FALSE(config()->isUdmMode());
    EXPECT_TRUE(config()->getPreLoginConfig().daasEnabled);
    EXPECT_EQ(config()->getDaasEnable(), 1);
    EXPECT_TRUE(config()->getPreLoginConfig().adAuthsvrs.empty());
    EXPECT_EQ(config()->getClientVersion(), "7.1.0");

    // Stops at the RSA key: the values after it keep what the earlier reply
    // gave.
    ASSERT_EQ(config()->ParsePreLoginXml("<Auth><TwfID>tw-3</TwfID><allowresetpwd>1</allowresetpwd>"
                                         "<enablesavepwd>1</enablesavepwd>"
                                         "<enableautologin>1</enableautologin></Auth>"),
              0);
    // This reply ends after enableautologin. Its first four values replace the earlier ones, and
    // the key, auth type and SMS interval stay as the reply above set them: AB, kAuthSms and 30.
    EXPECT_EQ(config()->getTwfid(), "tw-3");
    EXPECT_TRUE(config()->getPreLoginConfig().enableautologin);
    EXPECT_EQ(config()->getRsaEncryptKey(), "AB");
    EXPECT_EQ(config()->getCurAuth(), kAuthSms);
    EXPECT_EQ(config()->getSmsInterval(), 30);

    // Without a session id nothing is read: the key and the rest stay.
    ASSERT_EQ(config()->ParsePreLoginXml("<Auth><RSA_ENCRYPT_KEY>FF</RSA_ENCRYPT_KEY>"
                                         "<enableUDM>1</enableUDM></Auth>"),
              0);
    EXPECT_EQ(config()->getTwfid(), "tw-3");
    EXPECT_EQ(config()->getRsaEncryptKey(), "AB");
    EXPECT_TRUE(config()->getPreLoginConfig().enableautologin);
    EXPECT_FALSE(config()->isUdmMode());

    // DAAS 2 is stored but does not enable the corporation row.
    std::string daas2 = kPreLogin;
    // The 14 characters replaced are "<DAAS_ENABLE>1", 13 for the tag plus 1 for the digit, so
    // only the value changes to 2.
    daas2.replace(daas2.find("<DAAS_ENABLE>1"), 14, "<DAAS_ENABLE>2");
    ASSERT_EQ(config()->ParsePreLoginXml(daas2), 0);
    EXPECT_EQ(config()->getDaasEnable(), 2);
    EXPECT_FALSE(config()->getPreLoginConfig().daasEnabled);
}

// An AD list must be an object whose authsvr is an array, or the parse returns -1. Entries are
// skipped when they are not objects or when the name is not a string, enable is missing, or id is
// not an integer, for example 1.5. Extra keys are allowed. An empty array is accepted with no
// servers.
TEST_F(ConfigDataTest, AdServerListsOfOtherShapesAreRefusedOrSkipped) {
    const struct {
        const char* json;
        int result;
        size_t count;
    } cases[] = {
        {"{\"authsvr\":[]}", 0, 0},
        {"{\"other\":[]}", -1, 0},
        {"{\"authsvr\":{}}", -1, 0},
        {"[1,2]", -1, 0},
        {"not json", -1, 0},
        {"{\"authsvr\":[1,\"x\",{\"id\":1,\"name\":2,\"enable\":1},{\"id\":1,\"name\":\"n\"}]}", 0,
         0},
        {"{\"authsvr\":[{\"id\":9,\"name\":\"n\",\"enable\":1,\"extra\":true}]}", 0, 1},
        {"{\"authsvr\":[{\"id\":1.5,\"name\":\"n\",\"enable\":1}]}", 0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.json);
        // Reset per case so the count reflects only this input.
        config()->Reset();
        EXPECT_EQ(config()->ParseAdAuthsvr(c.json), c.result);
        EXPECT_EQ(config()->getPreLoginConfig().adAuthsvrs.size(), c.count);
    }
}

// A full login step: Result 2 maps to kAuthNextFactor and NextAuth 2 to kAuthSms. The remaining
// elements are each stored as given.
TEST_F(ConfigDataTest, LoginStepReadsTheChainAndKeepsWhatAReplyLacks) {
    const std::string full =
        "<Auth><Result>2</Result><Note>next</Note><NextAuth>2</NextAuth><CurAuth>1</CurAuth>"
        "<SmsIsStillValid>1</SmsIsStillValid><IsNeedBindTel>0</IsNeedBindTel>"
        "<Phone>138****0000</Phone><IsBindTOTP>1</IsBindTOTP><AuthAvrID>3</AuthAvrID></Auth>";
    ASSERT_EQ(config()->ParseLoginXml(full), 0);
    EXPECT_EQ(config()->getAuthResult(), kAuthNextFactor);
    EXPECT_EQ(config()->getAuthNote(), "next");
    EXPECT_EQ(config()->getNextAuth(), kAuthSms);
    EXPECT_EQ(config()->getCurAuth(), 1);
    EXPECT_EQ(config()->getSmsIsStillValid(), 1);
    EXPECT_EQ(config()->getIsNeedBindTel(), 0);
    EXPECT_EQ(config()->getBindPhone(), "138****0000");
    EXPECT_TRUE(config()->isBindTotp());
    EXPECT_EQ(config()->getAuthAvrId(), 3);

    // Next factor 7: the SMS-still-valid value is not taken from this reply.
    std::string token = full;
    // 11 characters is "<NextAuth>" (10) plus one digit, and 18 is "<SmsIsStillValid>" (17) plus
    // one digit. Each replace swaps only the value.
    token.replace(token.find("<NextAuth>2"), 11, "<NextAuth>7");
    token.replace(token.find("<SmsIsStillValid>1"), 18, "<SmsIsStillValid>0");
    ASSERT_EQ(config()->ParseLoginXml(token), 0);
    EXPECT_EQ(config()->getSmsIsStillValid(), 1);

    // A refusal that carries only a result and a note changes only those:
    // what the reply does not name stays as the earlier step left it.
    ASSERT_EQ(
        config()->ParseLoginXml("<Auth><Result>0</Result><Note>pwp_errorcode=9</Note></Auth>"), 0);
    EXPECT_EQ(config()->getAuthResult(), kAuthRefused);
    EXPECT_EQ(config()->getAuthNote(), "pwp_errorcode=9");
    EXPECT_EQ(config()->getNextAuth(), 7);
    EXPECT_EQ(config()->getCurAuth(), 1);
    EXPECT_EQ(config()->getBindPhone(), "138****0000");
    EXPECT_TRUE(config()->isBindTotp());
    EXPECT_EQ(config()->getAuthAvrId(), 3);
    EXPECT_EQ(config()->getSmsIsStillValid(), 1);
}

// Entities are decoded once and the resulting markup is kept as text, both in an element's text
// and in an attribute value.
TEST_F(ConfigDataTest, ServerTextsWithMarkupAreKeptAsSent) {
    ASSERT_EQ(
        config()->ParseLoginXml("<Auth><Result>0</Result><Note>&lt;b&gt;Account locked"
                                "&lt;/b&gt; &amp; &lt;a href='x'&gt;why&lt;/a&gt;</Note></Auth>"),
        0);
    EXPECT_EQ(config()->getAuthResult(), kAuthRefused);
    EXPECT_EQ(config()->getAuthNote(), "<b>Account locked</b> & <a href='x'>why</a>");
    ASSERT_EQ(config()->ParseConfXml("<Conf><Other pwp_remind_msg=\"&lt;i&gt;soon&lt;/i&gt;\" "
                                     "psw_minlen=\"8\"/></Conf>"),
              0);
    EXPECT_EQ(config()->getPwpRemindMsg(), "<i>soon</i>");
}

TEST_F(ConfigDataTest, HostileRepliesAreRefusedAndChangeNothing) {
    // Result 1 maps to kAuthSignedIn with note "ok". Each case starts from this state and must
    // leave it unchanged.
    const std::string good = "<Auth><Result>1</Result><Note>ok</Note><NextAuth>0</NextAuth></Auth>";
    // The note alone is kMaxReplyBytes long, so the whole reply is over the reply cap.
    const std::string huge = "<Auth><Result>1</Result><Note>" +
                             std::string(ConfigData::kMaxReplyBytes, 'a') + "</Note></Auth>";
    // The note is kMaxTextValue plus one character, one over the cap for a single text value.
    const std::string longNote = "<Auth><Result>1</Result><Note>" +
                                 std::string(ConfigData::kMaxTextValue + 1, 'n') + "</Note></Auth>";
    const struct {
        const char* what;
        std::string reply;
    } cases[] = {
        {"html page", "<html><body><h1>Welcome</h1></body></html>"},
        {"not xml", "Result=1"},
        {"empty", ""},
        {"truncated", "<Auth><Result>1</Result><Note>ok</No"},
        {"huge reply", huge},
        {"huge note", longNote},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        testsupport::LogCapture log;
        // Re-parsing the good reply per case means every failing case is checked against the same
        // stored state. The non-empty log shows each refusal was reported.
        ASSERT_EQ(config()->ParseLoginXml(good), 0);
        EXPECT_EQ(config()->ParseLoginXml(c.reply), -1);
        EXPECT_EQ(config()->getAuthResult(), kAuthSignedIn);
        EXPECT_EQ(config()->getAuthNote(), "ok");
        EXPECT_FALSE(log.Lines().empty());
    }
    // The other parsers store nothing of a reply that fails either.
    ASSERT_EQ(config()->ParsePreLoginXml(kPreLogin), 0);
    ASSERT_EQ(config()->ParseConfXml("<Conf><Other pwp_remind_msg=\"soon\" psw_minlen=\"8\"/>"
                                     "</Conf>"),
              0);
    EXPECT_EQ(config()->ParsePreLoginXml("<html><Auth/></html>"), -1);
    // The RSA key is one over the text cap. The whole reply is refused, so even tw-x, which comes
    // before the key, is not stored.
    EXPECT_EQ(config()->ParsePreLoginXml("<Auth><TwfID>tw-x</TwfID><allowresetpwd>0</allowresetpwd>"
                                         "<enablesavepwd>0</enablesavepwd><enableautologin>0"
                                         "</enableautologin><RSA_ENCRYPT_KEY>" +
                                         std::string(ConfigData::kMaxTextValue + 1, 'A') +
                                         "</RSA_ENCRYPT_KEY></Auth>"),
              -1);
    EXPECT_EQ(config()->getTwfid(), "tw-1");
    EXPECT_EQ(config()->getRsaEncryptKey(), "C0FFEE");
    EXPECT_TRUE(config()->getPreLoginConfig().allowresetpwd);
    EXPECT_EQ(config()->ParseConfXml("<Auth/>"), -1);
    // The mobile phone value is over the cap. None of the earlier attributes in this element are
    // stored, so the values stay soon, 8, and the 0 left by the earlier reply without
    // chg_pwd_enable.
    EXPECT_EQ(
        config()->ParseConfXml("<Conf><Other pwp_remind_msg=\"x\" psw_minlen=\"6\" "
                               "chg_pwd_enable=\"1\" chg_note_enable=\"1\" chg_phone_enable=\"1\""
                               " mobilephone=\"" +
                               std::string(ConfigData::kMaxTextValue + 1, '1') + "\"/></Conf>"),
        -1);
    EXPECT_EQ(config()->getPwpRemindMsg(), "soon");
    EXPECT_EQ(config()->getPswMinLen(), 8);
    EXPECT_EQ(config()->getChgPwdEnable(), 0);
    // Junk for the TOTP and phone-binding parsers returns -1. The auth note still reading "ok"
    // shows the binding parser wrote nothing.
    EXPECT_EQ(config()->ParseTotpParamsXml("<html/>"), -1);
    EXPECT_EQ(config()->ParseBindPhoneNumXml("junk"), -1);
    EXPECT_EQ(config()->getAuthNote(), "ok");
}

TEST_F(ConfigDataTest, BindPhoneAndTotpReplies) {
    // The binding reply's SmsIntervalTime goes into the same SMS interval the pre-login sets, and
    // its note into the auth note.
    ASSERT_EQ(config()->ParseBindPhoneNumXml("<Auth><Result>1</Result><SmsIntervalTime>90</"
                                             "SmsIntervalTime><Note>sent</Note></Auth>"),
              0);
    EXPECT_EQ(config()->getSmsInterval(), 90);
    EXPECT_EQ(config()->getAuthNote(), "sent");

    const std::string totp =
        "<Config><UserName>alice</UserName><ServiceName>vdc</ServiceName><ErrCode>0</ErrCode>"
        "<ErrMsg>ok</ErrMsg></Config>";
    // A complete reply with ErrCode 0 returns 0.
    ASSERT_EQ(config()->ParseTotpParamsXml(totp), 0);
    EXPECT_EQ(config()->getTotpUserName(), "alice");
    EXPECT_EQ(config()->getTotpServiceName(), "vdc");
    // Without ErrMsg: the three others are read, the message of the earlier
    // reply stays, and the result is a failure.
    EXPECT_EQ(
        config()->ParseTotpParamsXml("<Config><UserName>bob</UserName><ServiceName>s</ServiceName>"
                                     "<ErrCode>5</ErrCode></Config>"),
        -1);
    EXPECT_EQ(config()->getTotpUserName(), "bob");
    EXPECT_EQ(config()->getTotpErrCode(), 5);
    EXPECT_EQ(config()->getTotpErrMsg(), "ok");
}

TEST_F(ConfigDataTest, ConfigurationAttributesStopAtTheFirstMissingOne) {
    // All ten attributes present. The checks below use the phone, the local-user flag and the
    // first two values.
    ASSERT_EQ(config()->ParseConfXml(
                  "<Conf><Other pwp_remind_msg=\"soon\" psw_minlen=\"8\" chg_pwd_enable=\"1\" "
                  "chg_note_enable=\"1\" chg_phone_enable=\"1\" mobilephone=\"123\" "
                  "user_note=\"me\" isaduser=\"1\" adenablechgpwd=\"1\" "
                  "is_vdc_local_user=\"0\"/></Conf>"),
              0);
    EXPECT_EQ(config()->getPwpRemindMsg(), "soon");
    EXPECT_EQ(config()->getPswMinLen(), 8);
    EXPECT_EQ(config()->getMobilePhone(), "123");
    EXPECT_EQ(config()->getIsVdcLocalUser(), 0);
    // A shorter element changes what it names; the rest stays.
    ASSERT_EQ(config()->ParseConfXml("<Conf><Other pwp_remind_msg=\"x\" psw_minlen=\"6\"/></Conf>"),
              0);
    EXPECT_EQ(config()->getPwpRemindMsg(), "x");
    EXPECT_EQ(config()->getPswMinLen(), 6);
    EXPECT_EQ(config()->getChgPwdEnable(), 1);
    EXPECT_EQ(config()->getMobilePhone(), "123");
    EXPECT_EQ(config()->getIsVdcLocalUser(), 0);
    // A reply without the element keeps the user's settings.
    ASSERT_EQ(config()->ParseConfXml("<Conf></Conf>"), 0);
    EXPECT_EQ(config()->getPswMinLen(), 6);
    EXPECT_EQ(config()->getUserNote(), "me");
    EXPECT_EQ(config()->getChgPhoneEnable(), 1);
}

// Resource 4 has no svc and the empty Rc has nothing, so neither is listed. The group with id -2
// and the group without a name are dropped. REMOTEAPP alone gives type 1 and HTTP gives -1.
// defaultRcId is read from Other.
TEST_F(ConfigDataTest, XmlResourceList) {
    const std::string list =
        "<Resource><Rcs>"
        "<Rc id=\"1\" name=\"Desk\" rc_logo=\"d.png\" rc_grp_id=\"7\" svc=\"REMOTEAPP "
        "VIRTUALDESK\"/>"
        "<Rc id=\"2\" name=\"App\" rc_logo=\"a.png\" rc_grp_id=\"7\" svc=\"REMOTEAPP\"/>"
        "<Rc id=\"3\" name=\"Other\" rc_logo=\"o.png\" rc_grp_id=\"7\" svc=\"HTTP\"/>"
        "<Rc id=\"4\" name=\"NoSvc\" rc_logo=\"o.png\" rc_grp_id=\"7\"/>"
        "<Rc/></Rcs><RcGroups><Group id=\"7\" name=\"Office\"/><Group id=\"-2\" name=\"hidden\"/>"
        "<Group id=\"8\"/></RcGroups><Other defaultRcId=\"2\"/></Resource>";
    ASSERT_EQ(config()->ParseRcList(list), 0);
    const auto rcs = config()->getRcList();
    ASSERT_EQ(rcs.size(), 3u);
    EXPECT_EQ(rcs[0].type, 0);  // the first word tested wins
    EXPECT_EQ(rcs[1].type, 1);
    EXPECT_EQ(rcs[2].type, -1);
    EXPECT_EQ(rcs[0].groupId, 7);
    EXPECT_EQ(rcs[0].logo, "d.png");
    ASSERT_EQ(config()->getRcGroupList().size(), 1u);
    EXPECT_EQ(config()->getRcGroupList()[0].name, "Office");
    EXPECT_EQ(config()->getDefaultRcId(), 2);
    EXPECT_EQ(config()->getRcCount(), 3);
    // A new list starts from empty lists.
    ASSERT_EQ(config()->ParseRcList("<Resource/>"), 0);
    EXPECT_TRUE(config()->getRcList().empty());
    EXPECT_EQ(config()->getDefaultRcId(), 0);
}

// Only resource 11 is kept: 12 and 31 are WEB, and 13 has a string rcid. A resource's groupId is
// its site's vdcid. Site D lacks its fields and 7 is not an object, so neither gives a group.
TEST_F(ConfigDataTest, JsonResourceListInUdmMode) {
    ASSERT_EQ(config()->ParsePreLoginXml(kPreLogin), 0);  // UDM on
    const std::string list =
        "{\"rc_list\":["
        "{\"vdcid\":1,\"site_name\":\"A\",\"access_key\":\"k1\",\"lan_addr\":\"10.0.0.1\","
        "\"wan_addr\":\"1.2.3.4\",\"rc_info\":[{\"rcid\":11,\"name\":\"d\",\"rclogo\":\"l\","
        "\"service\":\"VIRTUALDESK\"},{\"rcid\":12,\"name\":\"x\",\"rclogo\":\"l\",\"service\":"
        "\"WEB\"},"
        "{\"rcid\":\"13\",\"name\":\"bad\",\"rclogo\":\"l\",\"service\":\"REMOTEAPP\"}]},"
        "{\"vdcid\":2,\"site_name\":\"B\",\"access_key\":\"k2\",\"lan_addr\":\"\",\"wan_addr\":"
        "\"\","
        "\"rc_info\":[]},"
        "{\"vdcid\":3,\"site_name\":\"C\",\"access_key\":\"k3\",\"lan_addr\":\"\",\"wan_addr\":"
        "\"\","
        "\"rc_info\":[{\"rcid\":31,\"name\":\"w\",\"rclogo\":\"l\",\"service\":\"WEB\"}]},"
        "{\"vdcid\":4,\"site_name\":\"D\"}, 7]}";
    ASSERT_EQ(config()->ParseRcList(list), 0);
    ASSERT_EQ(config()->getRcList().size(), 1u);
    EXPECT_EQ(config()->getRcList()[0].rcid, 11);
    EXPECT_EQ(config()->getRcList()[0].groupId, 1);
    const auto groups = config()->getRcGroupList();
    ASSERT_EQ(groups.size(), 2u);  // B (empty rc_info) is not listed, C is
    EXPECT_EQ(groups[0].accessKey, "k1");
    EXPECT_EQ(groups[1].name, "C");
    // The access key is looked up by vdcid. Site B was not listed, so asking for it gives "".
    EXPECT_EQ(config()->getRcGroupAccessKey(3), "k3");
    EXPECT_EQ(config()->getRcGroupAccessKey(2), "");
    // The top level must be an object whose rc_list is an array. An empty array is accepted.
    EXPECT_EQ(config()->ParseRcList("[]"), -1);
    EXPECT_EQ(config()->ParseRcList("{\"rc_list\":{}}"), -1);
    EXPECT_EQ(config()->ParseRcList("{\"rc_list\":[]}"), 0);
}

// The fixture's conf sets a minimum length of 8, which shows up in the code-9 list. Codes 0 and 20
// give success with no text. 4 and 17 give fixed texts. 22 gives the header plus an expiry line. 9
// without change gives the policy list and 0. -5 gives the header only and -1. A non-numeric code
// without change gives 0 and no text.
TEST_F(ConfigDataTest, PasswordPolicyAndChangeTexts) {
    ASSERT_EQ(config()->ParseConfXml("<Conf><Other pwp_remind_msg=\"\" psw_minlen=\"8\"/></Conf>"),
              0);
    const struct {
        const char* code;
        bool change;
        int result;
        const char* text;
    } cases[] = {
        {"20", true, 0, ""},
        {"0", true, 0, ""},
        {"4", true, -1, "Password is incorrect. Please enter again."},
        {"17", true, -1,
         "The changed password does not comply with the password policies. Please contact the "
         "administrator."},
        {"22", true, -1,
         "Your password does not comply with the following password policies:\n1: The current "
         "password has expired. Please change the password.\n"},
        {"9", false, 0,
         "1: At least8characters are required.\n2: The password cannot contain the username.\n"},
        {"-5", true, -1, "Your password does not comply with the following password policies:\n"},
        {"abc", false, 0, ""},
        {"99999999999999999999", true, -1,
         "Your password does not comply with the following password policies:\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.code);
        std::string out;
        const int result = config()->GetPwdPolicyNote(c.code, out, c.change);
        EXPECT_EQ(result, c.result);
        // For a code beyond the integer range, the test checks only that the output begins with
        // the header, because more text may follow it.
        if (std::string(c.code) == "99999999999999999999") {
            EXPECT_EQ(out.find(c.text), 0u);
        } else {
            EXPECT_EQ(out, c.text);
        }
    }
    std::string out;
    // A non-numeric body, "x", returns 0 with the success text. Code 7 gives the wrong-password
    // text and code 8 the failure text.
    EXPECT_EQ(config()->ParsPhoneNumUpdateContent("x", out), 0);
    EXPECT_EQ(out, "Mobile number changed successfully.");
    config()->ParsPhoneNumUpdateContent("7", out);
    EXPECT_EQ(out, "Password is incorrect. Please enter again.");
    config()->ParsPhoneNumUpdateContent("8", out);
    EXPECT_EQ(out, "Failed to change the mobile number.");
    // For the description change, 0 gives the success text and 3 the failure text.
    config()->ParsPersonNoteUpdateContent("0", out);
    EXPECT_EQ(out, "Description changed successfully.");
    config()->ParsPersonNoteUpdateContent("3", out);
    EXPECT_EQ(out, "Failed to change the personal description.");
}

}  // namespace
