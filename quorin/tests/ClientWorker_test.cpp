// The worker: quorin.sock's messages, the sign-in chain against the real
// local agent and the loopback portal, the resource list with its logos and
// opening a resource.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QTranslator>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "ClientWorker.h"
#include "ConfigData.h"
#include "Language.h"
#include "LocalWebRequester.h"
#include "PortalScript.h"
#include "QtFixture.h"
#include "RemoteWebRequester.h"
#include "StartUp.h"
#include "Torvin/LocalSocket.h"
#include "Torvin/Paths.h"

namespace {

using portalscript::PreLogin;

// Builds a login-step reply. For example, Auth(2, 7, "t") gives
// "<Auth><Result>2</Result><NextAuth>7</NextAuth><Note>t</Note></Auth>". The extra text goes just
// before the closing tag, so a row can add elements such as IsNeedBindTel. The note is pasted in
// as is, with no escaping.
std::string Auth(int result, int next, const std::string& note, const std::string& extra = "") {
    return "<Auth><Result>" + std::to_string(result) + "</Result><NextAuth>" +
           std::to_string(next) + "</NextAuth><Note>" + note + "</Note>" + extra + "</Auth>";
}

// Every signal of the worker, recorded in order as a short text.
struct Recorder {
    // One text per emitted signal, in emission order. Take consumes it, and the socket test polls
    // it directly to see whether anything arrived.
    std::vector<std::string> events;
    // Each lambda captures add, and add captures this. The Recorder must therefore stay at its
    // address for as long as the worker can emit. It is never copied or moved after construction.
    explicit Recorder(ClientWorker& w) {
        auto add = [this](const std::string& e) { events.push_back(e); };
        // Records the result, the next factor and the note. For example, result 2, next 7 and note
        // "t" give "LoginSuccess 2 7 t", which is the form the sign-in rows expect.
        QObject::connect(&w, &ClientWorker::LoginSuccess, [add](int r, int n, QString note) {
            add("LoginSuccess " + std::to_string(r) + " " + std::to_string(n) + " " +
                note.toStdString());
        });
        QObject::connect(&w, &ClientWorker::WorkerErrorSignal,
                         [add](QString t) { add("Error " + t.toStdString()); });
        QObject::connect(&w, &ClientWorker::PreLoginFinishedSignal, [add] { add("PreLogin"); });
        QObject::connect(&w, &ClientWorker::SmsAuthPreRequstFinishedSignal, [add] { add("Sms"); });
        QObject::connect(&w, &ClientWorker::TokenAuthPreRequstFinishedSignal,
                         [add] { add("Token"); });
        QObject::connect(&w, &ClientWorker::TotpAuthPreRequstFinishedSignal,
                         [add] { add("Totp"); });
        QObject::connect(&w, &ClientWorker::HardIDSubmitSignal,
                         [add](int f) { add("HidSubmit " + std::to_string(f)); });
        QObject::connect(&w, &ClientWorker::HardIDLoginSignal,
                         [add](int f) { add("HidLogin " + std::to_string(f)); });
        QObject::connect(&w, &ClientWorker::StartSessionSignal, [add] { add("StartSession"); });
        QObject::connect(&w, &ClientWorker::OpenUserSettingSignal, [add] { add("UserSetting"); });
        QObject::connect(&w, &ClientWorker::ShowClientSignal, [add] { add("ShowClient"); });
        // The bool is written as 1 or 0, so a quit from the socket shows as "Quit 0".
        QObject::connect(&w, &ClientWorker::QuitClientSignal,
                         [add](bool b) { add(std::string("Quit ") + (b ? "1" : "0")); });
        QObject::connect(&w, &ClientWorker::LogoutSignal, [add] { add("Logout"); });
        QObject::connect(&w, &ClientWorker::userSettingConfUpdated,
                         [add](int e) { add("Settings " + std::to_string(e)); });
        QObject::connect(&w, &ClientWorker::OpenSessionFinishedSignal,
                         [add] { add("OpenFinished"); });
        QObject::connect(&w, &ClientWorker::PhoneBindResultSignal, [add](int r, QString n, int i) {
            add("PhoneBind " + std::to_string(r) + " " + n.toStdString() + " " + std::to_string(i));
        });
    }
    // Joins the recorded texts with "|". For example, {"Token", "LoginSuccess 2 13 totp next"}
    // gives "Token|LoginSuccess 2 13 totp next", and an empty list gives "". Clearing the list
    // means each expectation sees only the signals raised since the previous Take.
    std::string Take() {
        std::string all;
        for (const auto& e : events) {
            all += (all.empty() ? "" : "|") + e;
        }
        events.clear();
        return all;
    }
};

// The worker and its recorder are rebuilt for every test. ConfigData and the two requesters are
// process-wide singletons, so their state has to be reset explicitly around each test.
class ClientWorkerTest : public qttest::QtFixture {
protected:
    // Resets the shared singletons before each test. This keeps a value stored by an earlier test,
    // such as a UDM flag, a server address or a parsed reply, from leaking in.
    void SetUp() override {
        ConfigData::getInstance()->Reset();
        RemoteWebRequester::getInstance()->SetUdmMode(false);
        RemoteWebRequester::getInstance()->SetTimeoutSeconds(20);
        LocalWebRequester::getInstance()->SetTimeoutSeconds(20);
        // Nothing answers here unless a test starts an agent.
        LocalWebRequester::getInstance()->SetAgentEndpoint(1, "");
        // init must return 0, or the test stops here. A failure in init also starts the worker's
        // socket listener, which the socket test connects to.
        ASSERT_EQ(worker_.init(), 0);
    }
    // Puts back the default agent port, the 60-second time-outs and UDM off. Later suites then
    // start from the same requester settings that production code sees.
    void TearDown() override {
        LocalWebRequester::getInstance()->SetAgentEndpoint(LocalWebRequester::kAgentPort, "");
        LocalWebRequester::getInstance()->SetTimeoutSeconds(60);
        RemoteWebRequester::getInstance()->SetTimeoutSeconds(60);
        RemoteWebRequester::getInstance()->SetUdmMode(false);
    }
    // The real agent and the portal, the address checked and the pre-login
    // answered with reply.
    void StartAgentAndPortal(const std::string& paths) {
        // StartOstrel runs the agent binary and returns its listening port. A value of 0 or less
        // means it did not start, and the agent's log is printed with the failure.
        const int port = StartOstrel(OSTREL_BINARY);
        ASSERT_GT(port, 0) << OstrelLog();
        LocalWebRequester::getInstance()->SetAgentEndpoint(port, "");
        ASSERT_NE(StartPortal(Script(paths)), nullptr);
    }
    // Forwards to the shared helper so the rows can wrap a reply body as a portal route answer.
    static std::string Answer(const std::string& body) { return portalscript::Answer(body); }
    // Wraps route entries into the portal's script object. For example, Script("\"/a\":x") gives
    // {"paths":{"/a":x}}.
    static std::string Script(const std::string& paths) { return "{\"paths\":{" + paths + "}}"; }
    // The loopback host and port of the portal, in the form a user would type it into the login
    // page.
    std::string Address() const { return "127.0.0.1:" + std::to_string(portal()->port()); }
    // The request paths in the order the portal received them. Tests count and order logouts and
    // logo fetches from this list.
    std::vector<std::string> PortalPaths() const {
        std::vector<std::string> paths;
        for (const auto& r : portal()->Requests()) {
            paths.push_back(r.path);
        }
        return paths;
    }

    // worker_ must be declared before rec_, because members are constructed in declaration order
    // and rec_'s initializer connects to worker_.
    ClientWorker worker_;
    Recorder rec_{worker_};
};

// Each case feeds one socket text to the parser and checks both the return value and the signals
// it raised. The table shows these rules. jsonrpc must be the string "2.0". An id, if present,
// must be an integer: the string "7" and 1.5 are refused. Method names match case-sensitively, so
// "quitclient" returns 0 but raises nothing. LOGOUT also returns 0 without a signal. Arrays and
// non-JSON text return -1.
TEST_F(ClientWorkerTest, SocketMessagesAsATable) {
    const struct {
        const char* text;
        int result;
        const char* events;
    } cases[] = {
        {R"({"jsonrpc":"2.0","method":"show_current_window"})", 0, "ShowClient"},
        {R"({"jsonrpc":"2.0","method":"show_current_window","id":7})", 0, "ShowClient"},
        {R"({"jsonrpc":"2.0","method":"show_current_window","id":-9007199254740992})", 0,
         "ShowClient"},
        {R"({"jsonrpc":"2.0","method":"show_current_window","id":"7"})", -1, ""},
        {R"({"jsonrpc":"2.0","method":"show_current_window","id":1.5})", -1, ""},
        {R"({"jsonrpc":"2.0","method":"SHOW_RESOURCE","params":{"a":1}})", 0, "StartSession"},
        {R"({"jsonrpc":"2.0","method":"show_personal_setting"})", 0, "UserSetting"},
        {R"({"jsonrpc":"2.0","method":"QUITCLIENT"})", 0, "Quit 0"},
        {R"({"jsonrpc":"1.0","method":"QUITCLIENT"})", -1, ""},
        {R"({"jsonrpc":2.0,"method":"QUITCLIENT"})", -1, ""},
        {R"({"jsonrpc":"2.0","method":"quitclient"})", 0, ""},
        {R"({"jsonrpc":"2.0","method":"LOGOUT"})", 0, ""},
        {R"({"jsonrpc":"2.0","method":7})", -1, ""},
        {R"({"method":"QUITCLIENT"})", -1, ""},
        {R"(["jsonrpc","2.0"])", -1, ""},
        {"not json", -1, ""},
        // The agent is absent: the session cannot be refreshed, the client ends.
        {R"({"jsonrpc":"2.0","method":"LOGOUT_CLIENT"})", 0, "Quit 0"},
    };
    // A fresh LogCapture for each case means the unsupported-message check looks only at this
    // case's log lines.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        testsupport::LogCapture log;
        EXPECT_EQ(worker_.ParseSocketMessage(QString::fromUtf8(c.text)), c.result);
        EXPECT_EQ(rec_.Take(), c.events);
        // A result of 0 with no signal is the unsupported-method path. Here that is "quitclient"
        // and "LOGOUT", and the parser must log "unsupport message type" for them.
        if (std::string(c.events).empty() && c.result == 0) {
            EXPECT_TRUE(log.Contains("unsupport message type"));
        }
    }
}

TEST_F(ClientWorkerTest, QuorinSockTakesWholeMessagesFromItsOwnUser) {
    // The socket path the worker listens on after init in SetUp.
    const std::string path = quorin::QuorinSocketPath();
    // A message in two pieces is read whole.
    {
        // The block closes the connection when it ends, which is when the worker sees the message
        // as complete.
        torvin::LocalConnection c = torvin::LocalConnection::Connect(path);
        ASSERT_TRUE(c.IsOpen());
        ASSERT_TRUE(c.SendAll(R"({"jsonrpc":"2.0",)"));
        // The predicate runs the event loop once and then returns true. This lets the worker read
        // the first half before the second half is sent, so the test really exercises joining the
        // two pieces.
        ASSERT_TRUE(qttest::WaitFor([&] {
            QCoreApplication::processEvents();
            return true;
        }));
        ASSERT_TRUE(c.SendAll(R"("method":"SHOW_RESOURCE"})"));
        // StartSession appears only if the two halves were joined and parsed as one SHOW_RESOURCE
        // message.
        ASSERT_TRUE(qttest::WaitFor([&] { return !rec_.events.empty(); }));
        EXPECT_EQ(rec_.Take(), "StartSession");
    }
    // Broken or empty messages are dropped; the next one still works.
    for (const char* text : {"]", "", "{\"jsonrpc\":\"2.0\",\"method\":\"LOGOUT\"}"}) {
        // Each text gets its own connection, closed at the end of the loop body. "]" does not
        // parse and "" is empty. LOGOUT raises no signal, as the table test shows, so none of the
        // three should record anything.
        torvin::LocalConnection c = torvin::LocalConnection::Connect(path);
        ASSERT_TRUE(c.IsOpen());
        c.SendAll(text);
    }
    // SendSocketMessage returns 0 once the text is delivered. ShowClient then being the only
    // recorded event shows that the three earlier connections left no signal behind.
    ASSERT_EQ(LocalWebRequester::SendSocketMessage(
                  R"({"jsonrpc":"2.0","method":"show_current_window"})", path),
              0);
    ASSERT_TRUE(qttest::WaitFor([&] { return !rec_.events.empty(); }));
    EXPECT_EQ(rec_.Take(), "ShowClient");
    // Over the size cap: dropped without being parsed.
    {
        // The params string alone is kMaxSocketMessage characters, so the whole message is over
        // the cap. If it were parsed, QUITCLIENT would record "Quit 0". The later check sees only
        // UserSetting, which shows the message was dropped.
        torvin::LocalConnection c = torvin::LocalConnection::Connect(path);
        ASSERT_TRUE(c.IsOpen());
        c.SendAll("{\"jsonrpc\":\"2.0\",\"method\":\"QUITCLIENT\",\"params\":\"" +
                  std::string(ClientWorker::kMaxSocketMessage, 'x') + "\"}");
    }
    ASSERT_EQ(LocalWebRequester::SendSocketMessage(
                  R"({"jsonrpc":"2.0","method":"show_personal_setting"})", path),
              0);
    ASSERT_TRUE(qttest::WaitFor([&] { return !rec_.events.empty(); }));
    EXPECT_EQ(rec_.Take(), "UserSetting");
}

TEST_F(ClientWorkerTest, FailuresEndWithTheirTextWhenTheAgentOrVdcIsAway) {
    // No agent: the pre-login stops at its first request.
    EXPECT_EQ(worker_.PreLoginHandleSlot("127.0.0.1:1", 0), -1);
    // Port 1 is set as the agent endpoint in SetUp, so the pre-login's first request fails and the
    // worker reports the network text.
    EXPECT_EQ(rec_.Take(),
              "Error Login error. Please check the network connection and server address.");
    // The VDC silent beyond the time-out, then answering garbage: each step
    // ends with its own text.
    ASSERT_NE(StartPortal(Script("\"/por/login_token.csp\":{\"status\":200,\"body\":\"x\","
                                 "\"delay\":4},\"/por/login_sms1.csp\":" +
                                 Answer("<html>") + ",\"/por/hardid.csp\":" + Answer("<Auth>"))),
              nullptr);
    // The test points the remote requester straight at the portal, with no pre-login. Each step
    // then reaches its route directly.
    RemoteWebRequester::getInstance()->SetServerAddress("127.0.0.1",
                                                        std::to_string(portal()->port()));
    // A 1-second time-out against the route's 4-second delay makes the token step time out, which
    // gives the connection text. The SMS step gets "<html>" and the hardware ID step gets a bare
    // "<Auth>", and each of these ends with its own authentication text.
    RemoteWebRequester::getInstance()->SetTimeoutSeconds(1);
    EXPECT_EQ(worker_.TokenAuthHandleSlot("123456"), -1);
    EXPECT_EQ(rec_.Take(), "Error VDC connection error. Please check the network configuration.");
    EXPECT_EQ(worker_.SmsAuthHandleSlot("1234"), -1);
    EXPECT_EQ(rec_.Take(),
              "Error VDC authentication error. Please check the network configuration.");
    EXPECT_EQ(worker_.HidAuthPreRequstSlot(), -1);
    EXPECT_EQ(rec_.Take(),
              "Error An error occurred during the hardware ID authentication. Please try again "
              "later.");
    EXPECT_EQ(worker_.RequestAndParseConfXml(), 0);  // the default answer
}

TEST_F(ClientWorkerTest, SignInSequencesAgainstTheRealAgent) {
    // Each row: the password login's reply, then the further step the
    // controller starts and the portal's answer to it.
    const struct {
        // The row name shown in the trace when a row fails.
        const char* what;
        // The portal's answer to the password login.
        std::string login;
        // The recorded signals expected after the password login.
        std::string loginEvents;
        // Calls the worker's further step, or is nullptr when the login reply ends the chain. For
        // two calls the results are summed, and the sum is compared with 0.
        std::function<int(ClientWorker&)> step;
        // The route the further step hits. When it is empty, no extra route is scripted.
        std::string stepPath;
        std::string stepReply;
        // The signals expected after the step. For example, the hardware ID row expects only
        // "HidSubmit 0", with no LoginSuccess.
        std::string stepEvents;
    } rows[] = {
        {"password alone", Auth(1, -1, "ok"), "LoginSuccess 1 -1 ok", nullptr, "", "", ""},
        {"sms", Auth(2, 2, "n", "<IsNeedBindTel>0</IsNeedBindTel>"), "LoginSuccess 2 2 n",
         [](ClientWorker& w) { return w.SmsAuthPreRequstSlot() + w.SmsAuthHandleSlot("1234"); },
         "/por/login_sms1.csp", Auth(1, -1, "in"), "Sms|LoginSuccess 1 -1 in"},
        {"sms with a phone to bind", Auth(2, 2, "n", "<IsNeedBindTel>1</IsNeedBindTel>"),
         "LoginSuccess 2 2 n", [](ClientWorker& w) { return w.SmsAuthPreRequstSlot(); }, "", "",
         "Sms"},
        {"token then totp", Auth(2, 7, "t"), "LoginSuccess 2 7 t",
         [](ClientWorker& w) { return w.TokenAuthPreRequstSlot() + w.TokenAuthHandleSlot("99"); },
         "/por/login_token.csp", Auth(2, 13, "totp next"), "Token|LoginSuccess 2 13 totp next"},
        {"totp without a binding", Auth(2, 13, "t", "<IsBindTOTP>0</IsBindTOTP>"),
         "LoginSuccess 2 13 t",
         [](ClientWorker& w) {
             return w.TotpAuthPreRequstSlot() + w.TotpAuthHandleSlot("123456", "SECRETKEY");
         },
         "/por/login_totp.csp", Auth(1, -1, "bound"), "Totp|LoginSuccess 1 -1 bound"},
        {"hardware id submitted at once", Auth(2, 4, "h"), "LoginSuccess 2 4 h",
         [](ClientWorker& w) { return w.HidAuthPreRequstSlot(); }, "/por/hardid.csp",
         Auth(1, -1, ""), "HidSubmit 0"},
        {"an unknown next type passes to the controller", Auth(2, 3, "odd"), "LoginSuccess 2 3 odd",
         nullptr, "", "", ""},
        {"refused", Auth(0, -1, "bad password"), "Error bad password", nullptr, "", "", ""},
        {"policy breach", Auth(0, -1, "pwp_errorcode=3"), "LoginSuccess 0 -1 pwp_errorcode=3",
         nullptr, "", "", ""},
    };
    // Starts the agent and portal once. Each row then replaces the portal's script, so the rows
    // share one agent.
    StartAgentAndPortal("\"/por/login_auth.csp\":" + Answer(PreLogin()));
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        // Every row answers the pre-login, the row's password reply and totp_get_param. Any step
        // that asks for the TOTP parameters gets a well-formed Config with ErrCode 0.
        std::string paths = "\"/por/login_auth.csp\":" + Answer(PreLogin()) +
                            ",\"/por/login_psw.csp\":" + Answer(row.login) +
                            ",\"/por/totp_get_param.csp\":" +
                            Answer(
                                "<Config><UserName>u</UserName><ServiceName>s</ServiceName>"
                                "<ErrCode>0</ErrCode><ErrMsg></ErrMsg></Config>");
        if (!row.stepPath.empty()) {
            paths += ",\"" + row.stepPath + "\":" + Answer(row.stepReply);
        }
        portal()->SetScript(Script(paths));
        // Each row begins with a fresh pre-login through the agent, so the session id and
        // encryption key come from this row's portal answer. On failure, the recorded events and
        // the agent log are printed.
        ASSERT_EQ(worker_.PreLoginHandleSlot(QString::fromStdString(Address()), 0), 0)
            << rec_.Take() << OstrelLog();
        EXPECT_EQ(rec_.Take(), "PreLogin");
        // The username and the plain password "secret pw" are sent here. The check after the loop
        // scans the portal's requests for that password.
        worker_.PswAuthLoginHandleSlot("", "alice", "secret pw", "", 0, false, true, false, true);
        EXPECT_EQ(rec_.Take(), row.loginEvents);
        // Rows without a step end at the login reply. This covers a plain success, a refusal whose
        // note becomes the error text, a pwp_errorcode note passed through as LoginSuccess 0, and
        // an unknown next type passed through as LoginSuccess.
        if (row.step) {
            EXPECT_EQ(row.step(worker_), 0);
            EXPECT_EQ(rec_.Take(), row.stepEvents);
        }
    }
    // The password went out encrypted, never in the clear.
    for (const auto& r : portal()->Requests()) {
        EXPECT_EQ(r.body.find("secret pw"), std::string::npos);
        EXPECT_EQ(r.query.find("secret%20pw"), std::string::npos);
    }
    // A session reset sends exactly one logout before the next login.
    portal()->SetScript(Script("\"/por/login_auth.csp\":" + Answer(PreLogin()) +
                               ",\"/por/login_psw.csp\":" + Answer(Auth(1, -1, ""))));
    // With the reset flag set, two logins in a row must produce exactly one logout, and it must
    // come before anything else. The flag is cleared afterwards, so the second login sends no
    // logout.
    worker_.setSessionReset(true);
    const size_t before = portal()->Requests().size();
    worker_.PswAuthLoginHandleSlot("", "alice", "pw", "", 0, false, false, false, false);
    worker_.PswAuthLoginHandleSlot("", "alice", "pw", "", 0, false, false, false, false);
    std::vector<std::string> paths = PortalPaths();
    // Drops the requests made before the reset, so the count covers only the two logins. The cast
    // is needed because the iterator offset is signed.
    paths.erase(paths.begin(), paths.begin() + static_cast<long>(before));
    EXPECT_EQ(std::count(paths.begin(), paths.end(), "/por/logout.csp"), 1);
    EXPECT_EQ(paths.front(), "/por/logout.csp");
    EXPECT_FALSE(worker_.sessionReset());
}

// The portal's refusal note names the word verification in the interface
// language; only then does the login page ask for the image code.
TEST_F(ClientWorkerTest, AWordVerificationRefusalInTheInterfaceLanguageAsksForTheImageCode) {
    // For each row: the interface language, the portal's refusal note, and whether the image code
    // is then required. Only the word-verification text in the current language sets it. The same
    // text in the other language does not, and neither does a different refusal.
    const struct {
        const char* lang;
        std::string note;
        bool imageCode;
    } rows[] = {
        {"en_US", "Word verification failed. Please enter it again.", true},
        {"zh_CN", "校验码错误，请重新输入。", true},
        {"zh_CN", "Word verification failed. Please enter it again.", false},
        {"en_US", "校验码错误，请重新输入。", false},
        {"zh_CN", "密码错误，请重新输入。", false},
    };
    StartAgentAndPortal("\"/por/login_auth.csp\":" + Answer(PreLogin()));
    for (const auto& row : rows) {
        SCOPED_TRACE(std::string(row.lang) + " " + row.note);
        // Selects the language and then loads and installs its translator. The worker's comparison
        // of the note therefore uses the translated text of that language.
        qttest::UseLanguage(row.lang);
        QTranslator translator;
        quorin::InitLanguage(translator);
        QCoreApplication::installTranslator(&translator);
        portal()->SetScript(Script("\"/por/login_auth.csp\":" + Answer(PreLogin()) +
                                   ",\"/por/login_psw.csp\":" + Answer(Auth(0, -1, row.note))));
        ASSERT_EQ(worker_.PreLoginHandleSlot(QString::fromStdString(Address()), 0), 0)
            << rec_.Take() << OstrelLog();
        EXPECT_EQ(rec_.Take(), "PreLogin");
        // The pre-login leaves the image code off, so any true value seen after the login came
        // from the refusal.
        ASSERT_FALSE(ConfigData::getInstance()->getRndImg());
        worker_.PswAuthLoginHandleSlot("", "alice", "pw", "", 0, false, false, false, false);
        EXPECT_EQ(rec_.Take(), "Error " + row.note);
        EXPECT_EQ(ConfigData::getInstance()->getRndImg(), row.imageCode);
        // Removing this row's translator and clearing isChineseLanguage leaves the next row, and
        // later tests, starting from English with only their own translator installed.
        QCoreApplication::removeTranslator(&translator);
        isChineseLanguage = false;
    }
}

// Resources 1 and 2 share d.png, and resource 3 uses l.png in group 9, which the group list does
// not contain. All three count, but only groups 8 and 7 are built, in that order. Each distinct
// logo file is fetched exactly once.
TEST_F(ClientWorkerTest, ResourcesGroupedWithEachLogoFetchedOnce) {
    const std::string list =
        "<Resource><Rcs>"
        "<Rc id=\"1\" name=\"Desk\" rc_logo=\"d.png\" rc_grp_id=\"7\" svc=\"VIRTUALDESK\"/>"
        "<Rc id=\"2\" name=\"Desk2\" rc_logo=\"d.png\" rc_grp_id=\"8\" svc=\"VIRTUALDESK\"/>"
        "<Rc id=\"3\" name=\"Lost\" rc_logo=\"l.png\" rc_grp_id=\"9\" svc=\"REMOTEAPP\"/>"
        "</Rcs><RcGroups><Group id=\"8\" name=\"Lab\"/><Group id=\"7\" name=\"Office\"/>"
        "</RcGroups></Resource>";
    ASSERT_NE(StartPortal(Script("\"/por/rclist.csp\":" + Answer(list))), nullptr);
    // Points the requester at the portal directly, so the resource list is fetched without a
    // sign-in.
    RemoteWebRequester::getInstance()->SetServerAddress("127.0.0.1",
                                                        std::to_string(portal()->port()));
    QString error;
    unsigned count = 0;
    ASSERT_EQ(worker_.RequestAndParseRcXml(error, count), 0) << error.toStdString();
    EXPECT_EQ(count, 3u);
    const auto paths = PortalPaths();
    // Logos are fetched under /por/svpnrcico/ followed by the file name. d.png, which two
    // resources share, appears only once.
    EXPECT_EQ(std::count(paths.begin(), paths.end(), "/por/svpnrcico/d.png"), 1);
    EXPECT_EQ(std::count(paths.begin(), paths.end(), "/por/svpnrcico/l.png"), 1);
    const auto grouped = ConfigData::getInstance()->getGroupRcList();
    ASSERT_EQ(grouped.size(), 2u);
    // Groups follow the order of RcGroups in the reply, so Lab (id 8) is first and holds resource
    // 2.
    EXPECT_EQ(grouped[0].groupName, "Lab");
    ASSERT_EQ(grouped[0].resources.size(), 1u);
    EXPECT_EQ(grouped[0].resources[0].rcid, 2);
    // The stored logo is the local LogoFolder path plus the file name, not the portal path.
    EXPECT_EQ(grouped[0].resources[0].logo, ClientWorker::LogoFolder() + "d.png");
    EXPECT_EQ(grouped[1].resources[0].rcid, 1);

    // A 500 with an empty body makes the request fail. The call returns -1 and fills error with
    // the network text.
    portal()->SetScript(Script("\"/por/rclist.csp\":{\"status\":500,\"body\":\"\"}"));
    EXPECT_EQ(worker_.RequestAndParseRcXml(error, count), -1);
    EXPECT_EQ(error.toStdString(),
              "Failed to obtain the resource information. Please check the network connection.");
}

// The portal answers /CSAgent in the agent's place. Site A (vdcid 1, key k1) holds resource 11 and
// site B (vdcid 2, key k2) holds resource 21. The page shows site A, but opening 21 must use k2,
// the key of the resource's own site.
TEST_F(ClientWorkerTest, UdmOpensWithTheAccessKeyOfTheResourcesOwnSite) {
    // The portal plays the agent as well: every operation succeeds.
    ASSERT_NE(StartPortal(Script("\"/CSAgent\":" +
                                 Answer(R"({"type":"","success":true,"msg":"","errCode":0})"))),
              nullptr);
    // The agent endpoint now points at the portal's port and its certificate under the fixture
    // root.
    LocalWebRequester::getInstance()->SetAgentEndpoint(portal()->port(),
                                                       root().path() + "/portal/cert.pem");
    // PreLogin(1) gives a pre-login reply with UDM on, so the JSON resource list below is
    // accepted.
    ASSERT_EQ(ConfigData::getInstance()->ParsePreLoginXml(PreLogin(1)), 0);
    RemoteWebRequester::getInstance()->SetUdmMode(true);
    ASSERT_EQ(ConfigData::getInstance()->ParseRcList(
                  "{\"rc_list\":[{\"vdcid\":1,\"site_name\":\"A\",\"access_key\":\"k1\","
                  "\"lan_addr\":\"\",\"wan_addr\":\"\",\"rc_info\":[{\"rcid\":11,\"name\":\"d\","
                  "\"rclogo\":\"l\",\"service\":\"VIRTUALDESK\"}]},{\"vdcid\":2,\"site_name\":"
                  "\"B\",\"access_key\":\"k2\",\"lan_addr\":\"\",\"wan_addr\":\"\",\"rc_info\":"
                  "[{\"rcid\":21,\"name\":\"e\",\"rclogo\":\"l\",\"service\":\"VIRTUALDESK\"}]}]}"),
              0);
    worker_.ChangeCurGroupIdSlot(1);  // the page shows site A
    EXPECT_EQ(worker_.OpenSessionSlot(21), 0);
    EXPECT_EQ(rec_.Take(), "OpenFinished");
    EXPECT_EQ(ConfigData::getInstance()->getLastOpenedRcId(), 21);
    const auto records = portal()->Requests();
    // Opening the resource takes two agent requests. The first carries the site's access key as
    // arg1, and the second starts the remote session.
    ASSERT_EQ(records.size(), 2u);
    EXPECT_NE(records[0].query.find("arg1=k2"), std::string::npos) << records[0].query;
    EXPECT_NE(records[1].query.find("op=START_REMOTE_SESSION"), std::string::npos);

    // A refusal still releases the page.
    portal()->SetScript(
        Script("\"/CSAgent\":" + Answer(R"({"type":"","success":false,"msg":"","errCode":5})")));
    // An agent answer with success false makes the open return -1. OpenFinished is still raised,
    // so the page is released, and the last opened id stays 21 from the earlier success.
    EXPECT_EQ(worker_.OpenSessionSlot(11), -1);
    EXPECT_EQ(rec_.Take(), "OpenFinished");
    EXPECT_EQ(ConfigData::getInstance()->getLastOpenedRcId(), 21);
}

// For each row: the portal's answer to the phone change, the expected signals, and the phone
// stored afterwards. Body "0" raises a settings update and then the success text through the error
// signal. Body "7" gives the wrong-password text. Status 500 gives the server-access text. Only
// the accepted change stores the number.
TEST_F(ClientWorkerTest, AccountChangesShowTheirOutcomeAndStoreOnlyAccepted) {
    const struct {
        const char* answer;
        const char* events;
        const char* phone;
    } rows[] = {
        {"{\"status\":200,\"body\":\"0\"}", "Settings 1|Error Mobile number changed successfully.",
         "13900000000"},
        {"{\"status\":200,\"body\":\"7\"}", "Error Password is incorrect. Please enter again.", ""},
        {"{\"status\":500,\"body\":\"0\"}",
         "Error Failed to change the mobile number because an error occurred when accessing the "
         "server.",
         ""},
    };
    ASSERT_NE(StartPortal(), nullptr);
    RemoteWebRequester::getInstance()->SetServerAddress("127.0.0.1",
                                                        std::to_string(portal()->port()));
    for (const auto& row : rows) {
        SCOPED_TRACE(row.answer);
        // Clearing the stored phone first shows whether this row's answer stored the new number.
        ConfigData::getInstance()->setMobilePhone("");
        portal()->SetScript(Script(std::string("\"/por/changetelnum.csp\":") + row.answer));
        worker_.PhoneNumUpdateHandleSlot("pw", "13900000000");
        EXPECT_EQ(rec_.Take(), row.events);
        EXPECT_EQ(ConfigData::getInstance()->getMobilePhone(), row.phone);
    }
}

TEST(LocalWebRequesterTimeout, TheRemoteSessionOutwaitsTheAgent) {
    // For START_REMOTE_SESSION, a given 60 becomes 130 and a given 200 stays 200. Any other
    // operation keeps the value it is given.
    EXPECT_EQ(LocalWebRequester::TimeoutFor("START_REMOTE_SESSION", 60), 130);
    EXPECT_EQ(LocalWebRequester::TimeoutFor("START_REMOTE_SESSION", 200), 200);
    EXPECT_EQ(LocalWebRequester::TimeoutFor("CHECK_LOGIN", 60), 60);
}

}  // namespace
