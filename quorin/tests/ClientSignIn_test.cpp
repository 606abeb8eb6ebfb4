// The whole client in one process, as the user walks it: the controller,
// its pages and the worker on its own thread, against the loopback portal,
// which also answers as the local agent (every agent query is fixed once the
// token is): pre-login, password, a further factor, the resources, one open
// by a double click, the end of the session announced on quorin.sock, and a
// VDC that fails mid-way.
#include <gtest/gtest.h>

#include <QCheckBox>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QMetaObject>
#include <QPushButton>
#include <QTest>
#include <QTimer>

#include <memory>
#include <string>

#include "ClientController.h"
#include "ClientWorker.h"
#include "ConfigData.h"
#include "HardIDAuthDialog.h"
#include "LocalWebRequester.h"
#include "LoginDialog.h"
#include "ResourcePage.h"
#include "SMSAuthDialog.h"
#include "PortalScript.h"
#include "PreLoginDialog.h"
#include "QtFixture.h"
#include "RemoteWebRequester.h"
#include "StartUp.h"
#include "TotpDialogs.h"
#include "TotpTools.h"
#include "TupalWidget.h"

namespace {

using portalscript::AgentReply;
using portalscript::Answer;

// The loopback portal answers both the VDC's paths and the local agent's queries; each test
// installs its replies with Script before signing in.
class ClientSignInTest : public qttest::QtFixture {
protected:
    void SetUp() override {
        ConfigData::getInstance()->Reset();
        // The portal must be running before the agent endpoint is pointed at its port and
        // certificate; the remote timeout is lowered to 20 for these tests.
        ASSERT_NE(StartPortal(), nullptr);
        LocalWebRequester::getInstance()->SetAgentEndpoint(portal()->port(),
                                                           root().path() + "/portal/cert.pem");
        RemoteWebRequester::getInstance()->SetTimeoutSeconds(20);
        controller_.reset(new ClientController());
        controller_->setPages(ClientController::MakePages());
        ASSERT_EQ(controller_->init(), 0);
    }
    // The singletons' endpoint and timeout (60) are restored so later tests see the defaults.
    void TearDown() override {
        controller_.reset();
        LocalWebRequester::getInstance()->SetAgentEndpoint(LocalWebRequester::kAgentPort, "");
        RemoteWebRequester::getInstance()->SetTimeoutSeconds(60);
    }
    std::string Port() const { return std::to_string(portal()->port()); }
    // The agent and the VDC; loginReply answers the password. extraPaths
    // (",\"/por/x.csp\":{...}") add or replace paths, extraTop adds keys.
    void Script(const std::string& loginReply, int loginStatus = 200,
                const std::string& extraPaths = "", const std::string& extraTop = "") {
        // The agent's first reply hands out token T, and every other agent path below embeds
        // token=T, so a query with any other token finds no scripted reply.
        const std::string pre = portalscript::PreLogin();
        const std::string rclist =
            "<Resource><Rcs><Rc id=\"4\" name=\"Desk A\" rc_logo=\"a.png\" rc_grp_id=\"1\" "
            "svc=\"VIRTUALDESK\"/><Rc id=\"5\" name=\"Desk B\" rc_logo=\"b.png\" rc_grp_id=\"1\" "
            "svc=\"VIRTUALDESK\"/></Rcs><RcGroups><Group id=\"1\" name=\"Office\"/></RcGroups>"
            "<Other defaultRcId=\"0\"/></Resource>";
        // The string is closed in two steps: extraPaths goes inside "paths" before its brace, and
        // extraTop after it, before the outer brace; e.g. with both empty the result ends
        // ...rclist.csp":{...}}}.
        portal()->SetScript(
            "{\"paths\":{\"/CSAgent\":" + AgentReply(true, "T") +
            ",\"/CSAgent?op=CHECK_LOGIN\":" + AgentReply(false, "") +
            ",\"/CSAgent?op=GET_CLIENT_INFO&arg1=127.0.0.1&arg2=" + Port() + "&token=T\":" +
            AgentReply(true, R"({"dev_sn":"SN","mac":"M","ip":"127.0.0.1","real_ipv6":""})") +
            ",\"/CSAgent?op=GET_HID&token=T\":" + AgentReply(true, "HID|x|host") +
            ",\"/por/login_auth.csp\":" + Answer(pre) +
            ",\"/por/login_psw.csp\":" + Answer(loginReply, loginStatus) +
            ",\"/por/login_token.csp\":" + Answer("<Auth><Result>1</Result><Note></Note></Auth>") +
            ",\"/por/rclist.csp\":" + Answer(rclist) + extraPaths + "}" + extraTop + "}");
    }
    TupalWidget* Top() const { return controller_->pageStack().back(); }
    // Both must hold, so a page that is visible but not on top, or on top but hidden, does not
    // count.
    bool Showing(TupalWidget* page) const { return Top() == page && page->isVisible(); }
    // Only agent requests are matched, and the query must be equal as a whole, e.g.
    // "op=START_SERVICE&token=T".
    bool AgentAsked(const std::string& query) const {
        for (const auto& r : portal()->Requests()) {
            if (r.path == "/CSAgent" && r.query == query) {
                return true;
            }
        }
        return false;
    }
    // Needs a script already installed; the fields are filled only once the login page shows, and
    // the agreement box is ticked before the click.
    void SignInWithPassword() {
        controller_->showDialog("127.0.0.1:" + Port());
        const auto& p = controller_->pages();
        ASSERT_TRUE(qttest::WaitFor([&] { return Showing(p.login); }));
        p.login->userEdit()->setText("demo.user");
        p.login->passwordEdit()->setText("demo password");
        p.login->agreementBox()->setChecked(true);
        p.login->loginButton()->click();
    }

    std::unique_ptr<ClientController> controller_;
};

TEST_F(ClientSignInTest, PasswordTokenResourcesOpenAndTheSessionsEnd) {
    // Result 2 with NextAuth 7 is expected to lead to the token page, and the token reply (Result
    // 1) then to the resources.
    Script("<Auth><Result>2</Result><NextAuth>7</NextAuth><Note></Note></Auth>");
    SignInWithPassword();
    const auto& p = controller_->pages();
    ASSERT_TRUE(qttest::WaitFor([&] { return Showing(p.token); }));
    p.token->codeInput()->setText("123456");
    p.token->confirmButton()->click();
    ASSERT_TRUE(qttest::WaitFor([&] { return Showing(p.resource); }));
    // Waits until the agent has been asked to start its service with token T, then checks the
    // signed-in state and the two scripted desks.
    ASSERT_TRUE(qttest::WaitFor([&] { return AgentAsked("op=START_SERVICE&token=T"); }));
    EXPECT_TRUE(controller_->loggedIn());
    ASSERT_EQ(p.resource->list()->count(), 2);
    EXPECT_EQ(p.resource->list()->item(1)->text().toStdString(), "Desk B");
    EXPECT_TRUE(AgentAsked("op=SET_TWFID&token=T&arg1=tw-9"));
    // The typed code must appear form-encoded in the body of a login_token.csp request.
    bool tokenSent = false;
    for (const auto& r : portal()->Requests()) {
        tokenSent = tokenSent || (r.path == "/por/login_token.csp" &&
                                  r.body.find("svpn_inputtoken=123456") != std::string::npos);
    }
    EXPECT_TRUE(tokenSent);

    // One open per double click: the second click comes while the first opens.
    QListWidget* grid = p.resource->list();
    // The centre of item 1, Desk B, which the script lists with id 5.
    const QPoint at = grid->visualItemRect(grid->item(1)).center();
    // A click and then a double click at one spot; the count below expects a single
    // START_REMOTE_SESSION for id 5.
    QTest::mouseClick(grid->viewport(), Qt::LeftButton, Qt::NoModifier, at);
    QTest::mouseDClick(grid->viewport(), Qt::LeftButton, Qt::NoModifier, at);
    // Requests are counted only once the page no longer reports an open in progress.
    ASSERT_TRUE(qttest::WaitFor([&] { return !p.resource->opening(); }));
    int opens = 0;
    for (const auto& r : portal()->Requests()) {
        opens += r.query == "op=START_REMOTE_SESSION&token=T&arg1=5" ? 1 : 0;
    }
    EXPECT_EQ(opens, 1);
    // The opened desk's id, 5, is remembered as the last opened resource.
    EXPECT_EQ(ConfigData::getInstance()->getLastOpenedRcId(), 5);

    // The client service announces the session's end: back to the login page.
    ASSERT_EQ(LocalWebRequester::SendSocketMessage(R"({"jsonrpc":"2.0","method":"LOGOUT_CLIENT"})",
                                                   quorin::QuorinSocketPath()),
              0);
    // The logout arrives over the socket and is handled later, so the test waits for it.
    ASSERT_TRUE(qttest::WaitFor([&] { return !controller_->loggedIn(); }));
    // Two pages remain: pre-login and login.
    EXPECT_EQ(controller_->pageStack().size(), 2u);
    EXPECT_TRUE(Showing(p.login));
    EXPECT_FALSE(p.resource->isVisible());
}

TEST_F(ClientSignInTest, AVdcThatFailsMidWayLeavesTheLoginPageUsable) {
    // The password reply is an HTTP 500 with an empty body.
    Script("", 500);
    SignInWithPassword();
    const auto& p = controller_->pages();
    ASSERT_TRUE(qttest::WaitFor([&] { return controller_->noticeDialog()->isVisible(); }));
    EXPECT_EQ(controller_->noticeDialog()->textLabel()->text().toStdString(),
              "Login error. Please check the network connection.");
    EXPECT_TRUE(Showing(p.login));
    // Confirming the notice must hide it and leave the login page in place for another try.
    controller_->noticeDialog()->confirmButton()->click();
    EXPECT_FALSE(controller_->noticeDialog()->isVisible());

    // An unknown further factor ends on the notice too, the page still there.
    Script("<Auth><Result>2</Result><NextAuth>3</NextAuth><Note></Note></Auth>");
    // The button is reused only once it is enabled again after the failed attempt.
    ASSERT_TRUE(qttest::WaitFor([&] { return p.login->loginButton()->isEnabled(); }));
    p.login->loginButton()->click();
    ASSERT_TRUE(qttest::WaitFor([&] { return controller_->noticeDialog()->isVisible(); }));
    EXPECT_EQ(controller_->noticeDialog()->textLabel()->text().toStdString(),
              "Only password, SMS, dynamic token, TOTP, and hardware ID authentications are "
              "supported. Please contact the administrator.");
    EXPECT_TRUE(Showing(p.login));
}

// A refusal whose note looks like markup: the user reads the server's reason
// as it was sent, drawn as plain text.
TEST_F(ClientSignInTest, ARefusalNoteWithMarkupIsShownAsPlainText) {
    // The entities turn into tags once parsed; the label must show them literally, with a plain
    // text format.
    Script(
        "<Auth><Result>0</Result><Note>&lt;b&gt;Account locked&lt;/b&gt; until &lt;i&gt;"
        "10:00&lt;/i&gt;</Note></Auth>");
    SignInWithPassword();
    MorvaneMessageDialog* notice = controller_->noticeDialog();
    ASSERT_TRUE(qttest::WaitFor([&] { return notice->isVisible(); }));
    EXPECT_EQ(notice->textLabel()->textFormat(), Qt::PlainText);
    EXPECT_EQ(notice->textLabel()->text().toStdString(),
              "<b>Account locked</b> until <i>10:00</i>");
    EXPECT_TRUE(Showing(controller_->pages().login));
}

// The SMS factor with a phone binding: the VDC's refusal shown as it came
// (plain text), then the number bound, the countdown and the code.
TEST_F(ClientSignInTest, SmsWithAPhoneBinding) {
    // IsNeedBindTel 1 with an empty Phone; the test expects the SMS page in workMode 1.
    const std::string login =
        "<Auth><Result>2</Result><Note></Note><NextAuth>2</NextAuth><CurAuth>1</CurAuth>"
        "<SmsIsStillValid>0</SmsIsStillValid><IsNeedBindTel>1</IsNeedBindTel><Phone></Phone>"
        "<IsBindTOTP>0</IsBindTOTP><AuthAvrID>0</AuthAvrID></Auth>";
    // Each call rescripts every path: get_sms.csp answers the given result and note with 45 as
    // SmsIntervalTime, and the binding itself succeeds with Result 1.
    auto bindReply = [&](int result, const std::string& note) {
        Script(login, 200,
               ",\"/por/get_sms.csp\":" +
                   Answer("<Auth><Result>" + std::to_string(result) +
                          "</Result><SmsIntervalTime>45</SmsIntervalTime><Note>" + note +
                          "</Note></Auth>") +
                   ",\"/por/auth_bind_sms.csp\":" +
                   Answer("<Auth><Result>1</Result><Note></Note></Auth>"));
    };
    // A failing result, 7, whose note escapes ">": the notice must read "Number 2 > 1 already
    // bound".
    bindReply(7, "Number 2 &gt; 1 already bound");
    SignInWithPassword();
    const auto& p = controller_->pages();
    ASSERT_TRUE(qttest::WaitFor([&] { return Showing(p.sms); }));
    EXPECT_EQ(p.sms->workMode(), 1);
    p.sms->phoneInput()->setText("+8613800138000");
    p.sms->retrieveButton()->click();
    MorvaneMessageDialog* notice = controller_->noticeDialog();
    ASSERT_TRUE(qttest::WaitFor([&] { return notice->isVisible(); }));
    EXPECT_EQ(notice->textLabel()->textFormat(), Qt::PlainText);
    EXPECT_EQ(notice->textLabel()->text().toStdString(), "Number 2 > 1 already bound");
    notice->confirmButton()->click();
    // After the notice is dismissed the button is enabled again and its timer never started, so
    // the user can retry at once.
    ASSERT_TRUE(qttest::WaitFor([&] { return p.sms->retrieveButton()->isEnabled(); }));
    EXPECT_FALSE(p.sms->retrieveTimer()->isActive());

    // Result 0 this time: the retrieve starts the countdown timer and enables the code input.
    bindReply(0, "");
    p.sms->retrieveButton()->click();
    ASSERT_TRUE(qttest::WaitFor([&] { return p.sms->retrieveTimer()->isActive(); }));
    EXPECT_TRUE(p.sms->codeInput()->isEnabled());
    p.sms->codeInput()->setText("246810");
    p.sms->confirmButton()->click();
    ASSERT_TRUE(qttest::WaitFor([&] { return Showing(p.resource); }));
    bool phone = false;
    bool code = false;
    for (const auto& r : portal()->Requests()) {
        // The phone number's "+" must reach the body percent-encoded as %2B.
        phone = phone || (r.path == "/por/get_sms.csp" &&
                          r.body.find("phone_number=%2B8613800138000") != std::string::npos);
        code = code || (r.path == "/por/auth_bind_sms.csp" &&
                        r.body.find("svpn_inputsms=246810") != std::string::npos);
    }
    EXPECT_TRUE(phone);
    EXPECT_TRUE(code);
}

// The hardware-id factor: an endpoint the VDC does not know is offered for
// approval; once submitted and approved, the sign-in goes on.
TEST_F(ClientSignInTest, HardwareIdSubmittedThenSignedIn) {
    const std::string login = "<Auth><Result>2</Result><Note></Note><NextAuth>4</NextAuth></Auth>";
    // hardid.csp always answers Result 2 with NextAuth 4 and submithid.csp Result 0; only the
    // login_hid.csp reply changes between calls.
    auto hidReply = [&](const std::string& loginHid) {
        Script(login, 200,
               ",\"/por/hardid.csp\":" +
                   Answer("<Auth><Result>2</Result><Note></Note><NextAuth>4</NextAuth></Auth>") +
                   ",\"/por/login_hid.csp\":" + Answer(loginHid) + ",\"/por/submithid.csp\":" +
                   Answer("<Auth><Result>0</Result><Note></Note></Auth>"));
    };
    // The first login_hid.csp refuses the endpoint, which is expected to leave the hardware-id
    // page offering to submit it.
    hidReply("<Auth><Result>0</Result><Note>Endpoint not authorized</Note></Auth>");
    SignInWithPassword();
    const auto& p = controller_->pages();
    ASSERT_TRUE(qttest::WaitFor([&] { return Showing(p.hardId); }));
    // The portal is rescripted before the click, so the follow-up login_hid.csp succeeds (Result
    // 1) and the resources follow.
    hidReply("<Auth><Result>1</Result><Note></Note><NextAuth>0</NextAuth></Auth>");
    p.hardId->confirmButton()->click();
    // The button is disabled right after the click, before any reply comes back.
    EXPECT_FALSE(p.hardId->confirmButton()->isEnabled());
    ASSERT_TRUE(qttest::WaitFor([&] { return Showing(p.resource); }));
    bool submitted = false;
    for (const auto& r : portal()->Requests()) {
        submitted = submitted || r.path == "/por/submithid.csp";
    }
    EXPECT_TRUE(submitted);
}

// The TOTP factor against the test server, which checks each code: the
// secret is RSA-encrypted with the key the server published.
class TotpSignInTest : public ClientSignInTest {
protected:
    // A fresh 1024-bit RSA key is made with openssl under the test root before the base SetUp
    // starts the portal, so the script can point at it.
    void SetUp() override {
        key_ = root().path() + "/totp-rsa.pem";
        ASSERT_EQ(torvin::SystemCommandRunner()
                      .Run({"openssl", "genrsa", "-out", key_, "1024"}, false)
                      .exitCode,
                  0);
        modulus_ = totptools::Output({"openssl", "rsa", "-in", key_, "-noout", "-modulus"});
        // rfind at 0 is a prefix test; the 8 characters of "Modulus=" are then cut, leaving only
        // the modulus.
        ASSERT_EQ(modulus_.rfind("Modulus=", 0), 0u);
        modulus_ = modulus_.substr(8);
        ClientSignInTest::SetUp();
    }
    // bound: the VDC knows the user's secret (the auth page); else the bind page.
    void ScriptTotp(bool bound, const std::string& secret = "") {
        std::string pre = portalscript::PreLogin();
        // The default modulus in the pre-login reply is swapped for the generated key's, so the
        // client encrypts with the key the server holds.
        pre.replace(pre.find(portalscript::Modulus()), std::string(portalscript::Modulus()).size(),
                    modulus_);
        // NextAuth 13, with IsBindTOTP choosing the bind page (0) or the auth page (1); the
        // top-level "totp" object gives the server the key path and the expected secret.
        Script(
            "<Auth><Result>2</Result><Note></Note><NextAuth>13</NextAuth><CurAuth>1</CurAuth>"
            "<SmsIsStillValid>0</SmsIsStillValid><IsNeedBindTel>0</IsNeedBindTel><Phone>"
            "</Phone><IsBindTOTP>" +
                std::string(bound ? "1" : "0") + "</IsBindTOTP><AuthAvrID>0</AuthAvrID></Auth>",
            200,
            ",\"/por/login_auth.csp\":" + Answer(pre) + ",\"/por/totp_get_param.csp\":" +
                Answer("<Config><UserName>demo user</UserName><ServiceName>Morvane VDC"
                       "</ServiceName><ErrCode>0</ErrCode><ErrMsg></ErrMsg></Config>"),
            ",\"totp\":{\"rsa_key\":" + portalscript::Quote(key_) +
                ",\"secret\":" + portalscript::Quote(secret) + "}");
    }
    // Types code on the page and presses OK; the notice's text, or empty when
    // the resources came instead.
    std::string Submit(TotpCodePage* page, const std::string& code) {
        // Waits for the input to be enabled; returns "" as soon as the resources show, otherwise
        // confirms the notice, checks the page is still on top and returns the notice text.
        EXPECT_TRUE(qttest::WaitFor([&] { return page->codeInput()->isEnabled(); }));
        page->codeInput()->setText(QString::fromStdString(code));
        page->confirmButton()->click();
        MorvaneMessageDialog* notice = controller_->noticeDialog();
        EXPECT_TRUE(qttest::WaitFor(
            [&] { return notice->isVisible() || Showing(controller_->pages().resource); }));
        if (!notice->isVisible()) {
            return std::string();
        }
        EXPECT_EQ(notice->textLabel()->textFormat(), Qt::PlainText);
        const std::string text = notice->textLabel()->text().toStdString();
        notice->confirmButton()->click();
        EXPECT_TRUE(Showing(page));
        return text;
    }
    std::string key_;
    std::string modulus_;
};

TEST_F(TotpSignInTest, ANewBindingSignsInWithTheAuthenticatorsCode) {
    ScriptTotp(false);
    SignInWithPassword();
    const auto& p = controller_->pages();
    ASSERT_TRUE(qttest::WaitFor([&] { return Showing(p.totpBind); }));
    EXPECT_EQ(p.totpBind->userLabel()->text(), "demo user");
    EXPECT_EQ(p.totpBind->issuerLabel()->text(), "Morvane VDC");
    // What a phone reads from the screen is the secret the page will send.
    const QString secret = p.totpBind->secretKey();
    // ReadQr decodes the QR pixmap via bind-qr.png; the URI carries the page's secret, with spaces
    // in the user and issuer encoded as %20.
    ASSERT_EQ(
        totptools::ReadQr(p.totpBind->qrLabel()->pixmap(Qt::ReturnByValue),
                          QString::fromStdString(root().path() + "/bind-qr.png")),
        "otpauth://totp/demo%20user?secret=" + secret.toStdString() + "&issuer=Morvane%20VDC");
    const std::string code = totptools::Code(secret);
    ASSERT_EQ(code.size(), 6u);
    // A valid code shifted by half the range and zero-padded to six digits: e.g. code 500123 gives
    // 1000123 % 1000000 = 123, sent as "000123".
    const std::string wrong = std::to_string((std::stoi(code) + 500000) % 1000000);
    EXPECT_EQ(Submit(p.totpBind, std::string(6 - wrong.size(), '0') + wrong), "Wrong TOTP code");
    // A code made with an offset of 300 is expected to be refused as expired.
    EXPECT_EQ(Submit(p.totpBind, totptools::Code(secret, 300)), "The TOTP code has expired");
    // Failed submissions keep the same secret on the page, so the real code below still matches.
    EXPECT_EQ(p.totpBind->secretKey(), secret);
    EXPECT_EQ(Submit(p.totpBind, code), "");
    EXPECT_TRUE(controller_->loggedIn());
}

TEST_F(TotpSignInTest, ABoundUserCannotUseACodeTwice) {
    const QString secret = totp::NewSecretKey();
    ScriptTotp(true, secret.toStdString());
    SignInWithPassword();
    const auto& p = controller_->pages();
    ASSERT_TRUE(qttest::WaitFor([&] { return Showing(p.totpAuth); }));
    const std::string code = totptools::Code(secret);
    // The first use of the code signs in; the socket logout then returns to the login page for a
    // second sign-in.
    EXPECT_EQ(Submit(p.totpAuth, code), "");
    ASSERT_EQ(LocalWebRequester::SendSocketMessage(R"({"jsonrpc":"2.0","method":"LOGOUT_CLIENT"})",
                                                   quorin::QuorinSocketPath()),
              0);
    ASSERT_TRUE(qttest::WaitFor([&] { return Showing(p.login); }));
    ASSERT_TRUE(qttest::WaitFor([&] { return p.login->loginButton()->isEnabled(); }));
    p.login->userEdit()->setText("demo.user");
    p.login->passwordEdit()->setText("demo password");
    p.login->agreementBox()->setChecked(true);
    p.login->loginButton()->click();
    ASSERT_TRUE(qttest::WaitFor([&] { return Showing(p.totpAuth); }));
    // The same code, sent again against the same secret, must be refused as reused, and the user
    // stays signed out.
    EXPECT_EQ(Submit(p.totpAuth, code), "The TOTP code has already been used");
    EXPECT_FALSE(controller_->loggedIn());
}

}  // namespace
