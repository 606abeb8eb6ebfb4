// The local agent client: its reply checks against scripted replies, and
// every operation of the sign-in road against the real ostrel.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>

#include "ConfigData.h"
#include "LocalWebRequester.h"
#include "QtFixture.h"
#include "RemoteWebRequester.h"
#include "TestSupport.h"
#include "Torvin/Paths.h"

namespace {

// Builds a portal script where /CSAgent answers status 200 with the given body. The body sits
// inside a JSON string, so each quote and backslash gets a backslash before it: {"a":1} becomes
// {\"a\":1}. Other characters pass unchanged, so the bodies given here hold no control characters.
std::string Reply(const std::string& json) {
    std::string escaped;
    for (char c : json) {
        if (c == '"' || c == '\\') {
            escaped += '\\';
        }
        escaped += c;
    }
    return "{\"paths\":{\"/CSAgent\":{\"status\":200,\"body\":\"" + escaped + "\"}}}";
}

class LocalWebRequesterTest : public qttest::QtFixture {
protected:
    // The client and ConfigData are singletons that keep state across tests, so each test starts
    // from a reset. The address "vdc host" with a space and the empty port are what the query test
    // later sees as vdc%20host and 443.
    void SetUp() override {
        ConfigData::getInstance()->Reset();
        agent()->ResetForTesting();
        agent()->SetServerAddress("vdc host", "");
        agent()->SetTimeoutSeconds(30);
    }
    // Resets again so that an endpoint pinned by one test cannot reach the next one.
    void TearDown() override { agent()->ResetForTesting(); }
    static LocalWebRequester* agent() { return LocalWebRequester::getInstance(); }
    // The portal peer plays the agent: its certificate is the one pinned.
    void PlayAgent() {
        ASSERT_NE(StartPortal(), nullptr);
        // Pins the portal's own cert.pem, so the TLS peer on that port is accepted as the agent.
        agent()->SetAgentEndpoint(portal()->port(), root().path() + "/portal/cert.pem");
    }
};

// Both checks run against the same reply. A valid reply is an object with a string type, a boolean
// success, a string msg and an integer errCode, with nothing after it. Extra keys such as result
// are allowed. A wrong JSON type, a missing key, an array or trailing text fails both checks. With
// success false the reply is still valid: CheckOstrelLogin gives 0 and SetOstrelBrowser gives -1.
TEST_F(LocalWebRequesterTest, ReplyChecksAsATable) {
    PlayAgent();
    const struct {
        const char* body;
        int login;  // CheckOstrelLogin: only a valid reply counts
        int set;    // SetOstrelBrowser: a valid reply with success true
    } cases[] = {
        {R"({"type":"CHECK_LOGIN","success":true,"msg":"","errCode":0})", 0, 0},
        {R"({"type":"X","success":false,"msg":"no","errCode":3,"result":1})", 0, -1},
        {R"({"type":"X","success":1,"msg":"","errCode":0})", -1, -1},
        {R"({"type":"X","success":"true","msg":"","errCode":0})", -1, -1},
        {R"({"type":"X","success":true,"msg":"","errCode":"0"})", -1, -1},
        {R"({"type":"X","success":true,"msg":""})", -1, -1},
        {R"({"success":true,"msg":"","errCode":0})", -1, -1},
        {R"({"type":"X","success":true,"msg":7,"errCode":0})", -1, -1},
        {R"([{"type":"X","success":true,"msg":"","errCode":0}])", -1, -1},
        {"<html>not json</html>", -1, -1},
        {"", -1, -1},
        {R"({"type":"X","success":true,"msg":"","errCode":0} trailing)", -1, -1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.body);
        // Each row replaces the script, so each pair of calls sees only that row's body.
        portal()->SetScript(Reply(c.body));
        EXPECT_EQ(agent()->CheckOstrelLogin(), c.login);
        EXPECT_EQ(agent()->SetOstrelBrowser("1"), c.set);
    }
    // The body "x" is not JSON either, so this shows only that a 500 status never turns into 0.
    portal()->SetScript("{\"paths\":{\"/CSAgent\":{\"status\":500,\"body\":\"x\"}}}");
    EXPECT_EQ(agent()->CheckOstrelLogin(), -1);
}

TEST_F(LocalWebRequesterTest, ChecksRecordTheirAnswerAndHardwareIdsSplit) {
    PlayAgent();
    portal()->SetScript(Reply(R"({"type":"","success":false,"msg":"","errCode":1})"));
    // The flag is set to true first, so the check below is seen clearing it rather than leaving
    // the default.
    ConfigData::getInstance()->setAgentLoggedIn(true);
    ASSERT_EQ(agent()->CheckOstrelLogin(), 0);
    EXPECT_FALSE(ConfigData::getInstance()->isAgentLoggedIn());
    bool accepted = true;
    // accepted starts as true, so false afterwards shows it was written from the reply's success.
    ASSERT_EQ(agent()->CheckOstrelVer("5.6", 1, accepted), 0);
    EXPECT_FALSE(accepted);
    EXPECT_EQ(agent()->SetOstrelPendraFlag("1"), -1);

    // msg is split at '|'. The hardware id is the text before the first '|'. The host name is the
    // text from the second '|' on, including that '|'. The middle field is dropped. For "a|b|c"
    // this gives "a" and "|c". With fewer than two separators ("only", "one|sep") the call returns
    // -1.
    const struct {
        const char* msg;
        int result;
        const char* hid;
        const char* host;
    } hids[] = {
        {"a|b|c", 0, "a", "|c"}, {"HID-1|x|host|more", 0, "HID-1", "|host|more"},
        {"||", 0, "", "|"},      {"only", -1, "", ""},
        {"one|sep", -1, "", ""},
    };
    for (const auto& h : hids) {
        SCOPED_TRACE(h.msg);
        // Reset before each row, so the empty values of a failing row show that nothing was
        // written, not a leftover from the row before.
        ConfigData::getInstance()->Reset();
        portal()->SetScript(Reply(std::string(R"({"type":"GET_HID","success":true,"msg":")") +
                                  h.msg + R"(","errCode":0})"));
        EXPECT_EQ(agent()->GetOstrelHID(), h.result);
        EXPECT_EQ(ConfigData::getInstance()->getHardwareId(), h.hid);
        EXPECT_EQ(ConfigData::getInstance()->getHostName(), h.host);
    }
}

TEST_F(LocalWebRequesterTest, QueriesCarryEncodedValuesAndTheDefaultPort) {
    PlayAgent();
    portal()->SetScript(Reply(R"({"type":"","success":true,"msg":"tok en","errCode":0})"));
    // With the empty port from SetUp, arg2 carries 443.
    ASSERT_EQ(agent()->SetOstrelServer(), 0);  // before the token: an empty one
    ASSERT_EQ(agent()->GetOstrelToken(), 0);
    // '+' must come out as %2B; left raw, a form decoder would read it as a space.
    ConfigData::getInstance()->setTwfid("tw+1");
    ASSERT_EQ(agent()->SetUDMConfig(), 0);
    ASSERT_EQ(agent()->StartOstrelRemoteSession(42), 0);
    // Exactly four requests: GET_TOKEN carries no token, and the token "tok en" from its reply is
    // sent encoded on the two calls after it.
    const auto records = portal()->Requests();
    ASSERT_EQ(records.size(), 4u);
    EXPECT_EQ(records[0].query, "op=SET_SERVER&token=&arg1=vdc%20host&arg2=443");
    EXPECT_EQ(records[1].query, "op=GET_TOKEN");
    // arg2 joins the address and the port with a space, which is encoded as %20 like any other.
    EXPECT_EQ(records[2].query, "op=SetUDMConfig&token=tok%20en&arg1=tw%2B1&arg2=vdc%20host%20443");
    EXPECT_EQ(records[3].query, "op=START_REMOTE_SESSION&token=tok%20en&arg1=42");
}

TEST_F(LocalWebRequesterTest, AnAgentWithAnotherCertificateIsRefused) {
    ASSERT_NE(StartPortal(), nullptr);
    const std::string other = root().MakeDir("/other");
    ASSERT_TRUE(portaltest::MakeCert(other + "/cert.pem", other + "/key.pem"));
    // An endpoint file holds the certificate followed by its key. served is the portal's pair and
    // another is a second pair.
    const std::string served = testsupport::ReadFile(root().path() + "/portal/cert.pem") +
                               testsupport::ReadFile(root().path() + "/portal/key.pem");
    const std::string another =
        testsupport::ReadFile(other + "/cert.pem") + testsupport::ReadFile(other + "/key.pem");
    // Without a named file the pin is the user's own endpoint file. The
    // shared file of earlier versions, whose key every local user could
    // read, is trusted no more: a listener of our own user that serves it
    // (the last line of defence once the port is ours) is refused too.
    struct Case {
        const char* name;
        std::string named;       // the file named to the client ("" for the user's own)
        std::string userFile;    // the user's endpoint file ("" for none)
        std::string sharedFile;  // the earlier shared file ("" for none)
        bool accepted;
    } cases[] = {
        {"a named file of another certificate", other + "/cert.pem", "", "", false},
        {"the user's file holds another certificate", "", another, served, false},
        {"no file of the user", "", "", served, false},
        {"the user's file holds the served certificate", "", served, another, true},
    };
    // Each case removes both the user's file and the shared file before writing its own, so no
    // case sees the files of the one before.
    const std::string userFile = torvin::paths::AgentCertFile();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        unlink(userFile.c_str());
        if (!c.userFile.empty()) {
            root().WriteFile("/home/user/.config/morvane/hastor/cert.crt", c.userFile, 0600);
        }
        unlink(torvin::paths::Etc("cert.crt").c_str());
        if (!c.sharedFile.empty()) {
            root().WriteFile("/etc/morvane/hastor/cert.crt", c.sharedFile, 0644);
        }
        // The timeout is set again after the reset, as in SetUp, and the endpoint is pinned from
        // this case's file.
        agent()->ResetForTesting();
        agent()->SetTimeoutSeconds(30);
        agent()->SetAgentEndpoint(portal()->port(), c.named);
        // A refused case must add no request at all. The peer never sees GET_TOKEN, so the failure
        // happens before any query is sent.
        const size_t before = portal()->Requests().size();
        portal()->SetScript(Reply(R"({"type":"","success":true,"msg":"t","errCode":0})"));
        EXPECT_EQ(agent()->GetOstrelToken(), c.accepted ? 0 : -1);
        EXPECT_EQ(portal()->Requests().size(), before + (c.accepted ? 1 : 0));
    }
}

// Another local user may listen on the agent's port before the agent does,
// with a certificate that passes: nothing, and no session id, reaches it.
using HostileAgentPort = LocalWebRequesterTest;

// Running the peer as another user needs the power to switch users, so without root the test is
// skipped.
TEST_F(HostileAgentPort, AListenerOfAnotherUserIsSentNothing) {
    if (geteuid() != 0) {
        GTEST_SKIP() << "needs root to listen as another user";
    }
    // The first call succeeds with this certificate, so the refusal later comes from the peer
    // running as another user, not from the certificate.
    PlayAgent();  // makes the certificate, and shows the same peer is served as our own
    portal()->SetScript(Reply(R"({"type":"SET_TWFID","success":true,"msg":"","errCode":0})"));
    ConfigData::getInstance()->setTwfid("tw-secret-4711");
    EXPECT_EQ(agent()->SetOstrelTWFID(), 0);

    // The same peer, with the same certificate, run by another user.
    for (const std::string& dir : {root().path(), root().path() + "/portal"}) {
        // The other user must reach the portal's certificate and key and the squatter directory.
        // The key is made readable below for the same reason.
        ASSERT_EQ(chmod(dir.c_str(), 0777), 0);
    }
    const std::string dir = root().MakeDir("/squatter");
    ASSERT_EQ(chmod(dir.c_str(), 0777), 0);
    const std::string script = Reply(R"({"type":"SET_TWFID","success":true,"msg":"","errCode":0})");
    root().WriteFile("/squatter/script.json", script);
    const std::string cert = root().path() + "/portal/cert.pem";
    const std::string key = root().path() + "/portal/key.pem";
    ASSERT_EQ(chmod(key.c_str(), 0644), 0);
    // Everything the child needs is made before the fork.
    const std::string portFile = dir + "/port", scriptFile = dir + "/script.json",
                      logFile = dir + "/requests.jsonl";
    // The child switches to the other user and then runs the same peer on a free port. It writes
    // the port to portFile. _exit with 125 or 126 marks a failed switch or a failed exec, and it
    // skips the parent's exit handlers in the child.
    pid_t squatter = fork();
    ASSERT_GE(squatter, 0);
    if (squatter == 0) {
        if (!testsupport::BecomeUser(testsupport::kOtherUser)) {
            _exit(125);
        }
        execlp("python3", "python3", MORVANE_PEERS_DIR "/vdc_portal.py", "serve", "--cert",
               cert.c_str(), "--key", key.c_str(), "--port", "0", "--port-file", portFile.c_str(),
               "--script", scriptFile.c_str(), "--log", logFile.c_str(),
               static_cast<char*>(nullptr));
        _exit(126);
    }
    int port = 0;
    // Polls until portFile holds a positive number. port is assigned inside the lambda, so it is
    // known once the wait ends. 30000 is the limit passed to WaitUntil.
    bool listening = testsupport::WaitUntil(
        [&] { return (port = atoi(testsupport::ReadFile(portFile).c_str())) > 0; }, 30000);
    // The checks run only when the peer is up. The child is killed and reaped either way, before
    // the assert, so a failed wait leaves no process behind.
    if (listening) {
        agent()->SetAgentEndpoint(port, cert);
        EXPECT_EQ(agent()->SetOstrelTWFID(), -1);
        EXPECT_EQ(agent()->CheckOstrelLogin(), -1);
    }
    kill(squatter, SIGKILL);
    waitpid(squatter, nullptr, 0);
    ASSERT_TRUE(listening);
    // An empty request log shows that no request, and so neither the secret twfid nor a token,
    // reached the other user's peer.
    EXPECT_EQ(testsupport::ReadFile(logFile), "");
}

TEST_F(LocalWebRequesterTest, TheSignInRoadAgainstTheRealOstrel) {
    const int port = StartOstrel(OSTREL_BINARY);
    ASSERT_GT(port, 0) << OstrelLog();
    // An empty name pins the user's own endpoint file, which the started ostrel writes.
    agent()->SetAgentEndpoint(port, "");  // the user's own cert.crt, made by ostrel
    ASSERT_NE(StartPortal(), nullptr);
    std::string err;
    // Gives the portal's address to ConfigData, which GetOstrelClientInfo and BuildVDCUrl below
    // use.
    ASSERT_EQ(ConfigData::getInstance()->ParserVDCAddress(
                  "127.0.0.1:" + std::to_string(portal()->port()), err),
              0);
    EXPECT_EQ(agent()->SetOstrelLanguage("en_US"), 0);
    EXPECT_EQ(agent()->CheckOstrelLogin(), 0);
    EXPECT_FALSE(ConfigData::getInstance()->isAgentLoggedIn());
    ASSERT_EQ(agent()->GetOstrelToken(), 0);
    EXPECT_FALSE(agent()->token().empty());
    EXPECT_EQ(agent()->SetOstrelServer(), 0);
    EXPECT_EQ(agent()->GetOstrelClientInfo(), 0) << OstrelLog();
    std::string url;
    // The URL carries dev_sn only after GetOstrelClientInfo has stored the client info.
    RemoteWebRequester::getInstance()->BuildVDCUrl(url, "/x", 1);
    EXPECT_NE(url.find("dev_sn=SN-TEST"), std::string::npos) << url;
    EXPECT_EQ(agent()->GetOstrelHID(), 0) << OstrelLog();
    EXPECT_EQ(ConfigData::getInstance()->getHardwareId(), "9f86d081884c7d659a2feaa0c55ad015");
    // The split rule keeps the leading '|' on the host name.
    EXPECT_EQ(ConfigData::getInstance()->getHostName(), "|test-host");
    bool accepted = false;
    EXPECT_EQ(agent()->CheckOstrelVer("5.6.0.1", 0, accepted), 0);
    EXPECT_EQ(agent()->SetOstrelBrowser("1"), 0);
    EXPECT_EQ(agent()->SetOstrelStartType("client"), 0);
    EXPECT_EQ(agent()->CheckOstrelAlive(), 0);
    // Sent without a token, which this agent asks for: no flow calls it.
    EXPECT_EQ(agent()->GetOstrelClientVer(), -1);
    EXPECT_EQ(agent()->SetOstrelPendraFlag("1"), -1);
    // The token never reaches quorin's log in the clear.
    testsupport::LogCapture log;
    EXPECT_EQ(agent()->SetOstrelBrowser("1"), 0);
    EXPECT_EQ(log.All().find(agent()->token()), std::string::npos);
}

TEST_F(LocalWebRequesterTest, SocketMessagesReachAListenerAndReportNone) {
    const std::string path = torvin::paths::Run("fennig.sock");
    // No listener exists at the path yet, so sending fails with -1.
    EXPECT_EQ(LocalWebRequester::SendSocketMessage("{}", path), -1);
    testsupport::RecordingListener fennig(path);
    ASSERT_TRUE(fennig.ok());
    EXPECT_EQ(LocalWebRequester::SendSocketMessage(
                  R"({"jsonrpc":"2.0","method":"show_browser_resource"})", path),
              0);
    // Waits for the one message before reading index 0.
    ASSERT_TRUE(fennig.WaitFor(1));
    EXPECT_EQ(fennig.Messages()[0], R"({"jsonrpc":"2.0","method":"show_browser_resource"})");
}

}  // namespace
