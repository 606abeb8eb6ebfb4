// get_session_params: the 42 session parameters filled by a desktop query
// against the loopback VDC test server, handed out over hastor.sock, the
// secure-start rule for the desktop session, refused requests and the
// parameters of remote applications that a plain desktop must not inherit.
#include <unistd.h>

#include <string>
#include <vector>

#include "HastorSockServer.h"
#include "SessionParams.h"
#include "Torvin/Redact.h"
#include "VdcFixture.h"

using vdctest::VdcTest;

namespace {

// The pid the fixture registers as the desktop session's process. Only a request carrying this
// pid, compared on its low 32 bits, is told securestart.
constexpr int32_t kCorvelPid = 4321;

// Builds a get_session_params JSON-RPC request. An empty params string leaves the params member
// out entirely. For example, Request("{\"pid\":1}") gives
// {"jsonrpc":"2.0","id":9,"method":"get_session_params","params":{"pid":1}}.
std::string Request(const std::string& params, int id = 9) {
    return "{\"jsonrpc\":\"2.0\",\"id\":" + std::to_string(id) +
           ",\"method\":\"get_session_params\"" + (params.empty() ? "" : ",\"params\":" + params) +
           "}";
}

class SessionParamsTest : public VdcTest {
protected:
    void SetUp() override {
        VdcTest::SetUp();
        // The scripted runner answers a command with one argument with the home folder and any
        // longer command with the desktop folder. These become homepath and desktoppath in the
        // reply.
        runner_->onRun = [](const std::vector<std::string>& argv) {
            torvin::CommandResult result;
            result.started = true;
            result.exitCode = 0;
            result.output = argv.size() == 1 ? "/home/alice\n" : "/home/alice/Desktop\n";
            return result;
        };
        // voriginhost comes from this host. With the origin host empty, the request gets no reply
        // at all (see EmptyOriginHostGetsNoReply).
        ServiceManager::GetInstance()->SetHost("127.0.0.1");
        // One desktop resource with id 77. Its name becomes the title, and the single row gives
        // rclength "1".
        ASSERT_TRUE(RcParser::GetInstance()->ParseRcList(
            "<Resource><Rcs><Rc id=\"77\" name=\"Desk Seventy-Seven\" rc_logo=\"d.png\" "
            "rapps_path=\"\" attr=\"0\" svc=\"VIRTUALDESK\"/></Rcs></Resource>",
            false));
        // Registers kCorvelPid as the desktop session, so only that pid is answered with
        // securestart.
        AgentService::GetInstance()->SetSessionPid(kCorvelPid);
        TupalClient::GetInstance()->Init();
    }

    // Asks through the method table of the process-wide session object.
    int Ask(const std::string& request, std::string& reply) {
        reply.clear();
        // ProcessMsg returns 0 when it writes a reply and -1 when it writes none.
        return TupalClient::GetInstance()->ProcessMsg(request, reply);
    }

    // The result object of a reply (null when there is none).
    static rapidjson::Document Result(const std::string& reply) {
        rapidjson::Document document = vdctest::Parsed(reply);
        rapidjson::Document result;
        if (document.IsObject() && document.HasMember("result")) {
            // Copies into the result's own allocator, because the parsed document is destroyed
            // when this function returns.
            result.CopyFrom(document["result"], result.GetAllocator());
        }
        return result;
    }

    // Lives as long as the fixture, so every command run during a test goes to onRun.
    testsupport::ScopedRunner runner_;
};

// The desktop policy travels XML-escaped as the text of DesktopPolicyXML inside the scripted VDC
// reply.
const std::string kPolicyReply = vdctest::ReplyXml(
    vdctest::kRootAttributes,
    std::string(vdctest::kChildren) +
        "<DesktopPolicyXML>&lt;conf&gt;&lt;DiskMapConf LocalDiskRight=\"1\"/&gt;&lt;/conf&gt;"
        "</DesktopPolicyXML>");

}  // namespace

TEST_F(SessionParamsTest, AnswersTheFortyTwoKeysFilledByADesktopQuery) {
    // The VDC peer answers the desktop query with kPolicyReply. "[3]" is passed to PeerScript as
    // its second argument.
    ASSERT_TRUE(StartPeer(vdctest::PeerScript(kPolicyReply, "[3]")));
    TupalClient* session = TupalClient::GetInstance();
    session->SetTitle(77);
    // Fills the session's table with the parameters that the resource info and the policy carry.
    ASSERT_EQ(session->VDesktopQuery(77, true), 0);

    // Over the real socket, as the desktop session asks.
    HastorSockServer server(*TupalClient::GetInstance());
    ASSERT_TRUE(server.Start(0));
    // The socket path lies under the fixture's run folder, where the server creates hastor.sock.
    const std::string path = runDir_ + "/hastor.sock";
    ASSERT_TRUE(testsupport::WaitUntil([&] { return server.IsListening(); }, 20000));
    const std::string reply = testsupport::AskUnixSocket(
        path, Request("{\"pid\":" + std::to_string(kCorvelPid) + "}", 31));
    // Stopped only after the reply has been read, so the client's request is answered first.
    server.Stop();

    rapidjson::Document document = vdctest::Parsed(reply);
    ASSERT_TRUE(document.IsObject()) << reply;
    EXPECT_STREQ(document["jsonrpc"].GetString(), "2.0");
    EXPECT_EQ(document["id"].GetInt(), 31);
    const rapidjson::Value& result = document["result"];
    ASSERT_TRUE(result.IsObject());

    std::string password;
    // The expected password is read back from the session's table rather than written into the
    // expected list. Only its length of 12 is fixed here.
    ASSERT_TRUE(session->GetVdMapValue("password", password));
    ASSERT_EQ(password.size(), 12u);
    const std::vector<std::pair<std::string, std::string>> expected = {
        {"corvel", "corvel"},
        {"host", "127.0.0.1"},
        {"port", "5900"},
        {"vmid", "4242"},
        {"vmtag", "7"},
        {"user", "alice"},
        {"domain", "WORKGROUP"},
        {"password", password},
        {"safepwd", "safe12345"},
        {"loginmode", "0"},
        {"vdiuser", vdctest::kLoginName},
        {"title", "Desk Seventy-Seven"},
        {"addtype", "1"},
        {"rclength", "1"},
        {"adddomain", "auth.test"},
        {"bisbind", "1"},
        {"binddomain", "bind.test"},
        {"binduser", "binder"},
        {"resid", "77"},
        {"rcmode", "3"},
        {"os_type", "2"},
        {"graphic", "1"},
        {"twfid", vdctest::kTwfid},
        {"vhost", "127.0.0.1"},
        {"vport", std::to_string(peer_->Port())},
        {"homepath", "/home/alice"},
        {"desktoppath", "/home/alice/Desktop"},
        {"pathaccess", "4"},
        {"isswitchrc", "0"},
        {"rctype", "0"},
        {"showappmax", "0"},
        {"singleinstance", "0"},
        {"apppath", ""},
        {"appparam", ""},
        {"appdir", ""},
        {"usefilepath", "0"},
        {"fileapppath", ""},
        {"relatefilepath", ""},
        {"mappath", ""},
        {"fullscreen", "true"},
        {"securestart", "securestart"},
        {"voriginhost", "127.0.0.1"},
    };
    // Exactly 42 members come back, in the order of TupalClient::VdMapKeys. Every value is a
    // string, numbers such as port and vmid included.
    ASSERT_EQ(result.MemberCount(), 42u) << reply;
    size_t n = 0;
    for (auto member = result.MemberBegin(); member != result.MemberEnd(); ++member, ++n) {
        EXPECT_EQ(member->name.GetString(), expected[n].first);
        EXPECT_EQ(member->name.GetString(), std::string(TupalClient::VdMapKeys[n]));
        ASSERT_TRUE(member->value.IsString()) << expected[n].first;
        EXPECT_EQ(member->value.GetString(), expected[n].second) << expected[n].first;
    }
}

TEST_F(SessionParamsTest, OnlyTheDesktopSessionIsToldToStartSecurely) {
    // Fills the table straight from a resource-info reply, with no VDC peer involved.
    ASSERT_TRUE(TupalClient::GetInstance()->ParseResourceInfo(
        vdctest::ReplyXml("State=\"3\" ErrorCode=\"0\" VmId=\"1\" vm_tag=\"1\" SafePwd=\"s\" "
                          "SpiceIp=\"h\" SpicePort=\"1\" Graphic=\"1\" OS=\"1\" LoginMode=\"0\" "
                          "rc_mode=\"0\"",
                          vdctest::kChildren)
            .c_str()));
    // The securestart value is chosen per caller: only the registered pid gets securestart.
    // (1<<32)+4321 is truncated to 4321 and therefore still matches.
    struct Case {
        int64_t pid;
        const char* securestart;
    } cases[] = {
        {kCorvelPid, "securestart"},
        {kCorvelPid + 1, "securestop"},
        {1, "securestop"},
        // Only the low 32 bits of the number count.
        {(int64_t{1} << 32) + kCorvelPid, "securestart"},
    };
    for (const auto& c : cases) {
        std::string reply;
        ASSERT_EQ(Ask(Request("{\"pid\":" + std::to_string(c.pid) + "}"), reply), 0);
        rapidjson::Document result = Result(reply);
        ASSERT_TRUE(result.IsObject()) << reply;
        EXPECT_STREQ(result["securestart"].GetString(), c.securestart) << c.pid;
    }
    // The table itself keeps its value.
    std::string value;
    // The per-caller answer is built for the reply only; the stored value stays securestart.
    ASSERT_TRUE(TupalClient::GetInstance()->GetVdMapValue("securestart", value));
    EXPECT_EQ(value, "securestart");

    // Without a desktop session every caller is foreign.
    AgentService::GetInstance()->SetSessionPid(-1);
    std::string reply;
    ASSERT_EQ(Ask(Request("{\"pid\":" + std::to_string(kCorvelPid) + "}"), reply), 0);
    EXPECT_STREQ(Result(reply)["securestart"].GetString(), "securestop");
}

TEST_F(SessionParamsTest, MalformedRequestsGetNoReply) {
    // Every case is refused with -1, an empty reply and its own log line. The causes are: no
    // params member, a string pid, no pid member, a fractional pid and a null pid.
    struct Case {
        std::string params;
        const char* log;
    } cases[] = {
        {"", "local message params type is not object"},
        {"{\"pid\":\"12\"}", "local message params type is not int64"},
        {"{\"id\":5}", "local message member is error"},
        {"{\"pid\":1.5}", "local message params type is not int64"},
        {"{\"pid\":null}", "local message params type is not int64"},
    };
    for (const auto& c : cases) {
        testsupport::LogCapture capture;
        std::string reply;
        EXPECT_EQ(Ask(Request(c.params), reply), -1) << c.params;
        EXPECT_TRUE(reply.empty()) << c.params;
        EXPECT_TRUE(capture.Contains(c.log)) << c.params << ": " << capture.All();
    }
}

TEST_F(SessionParamsTest, BeforeAnyQueryOnlyWhatWasSetIsSent) {
    testsupport::LogCapture capture;
    std::string reply;
    // A negative id is left out of the reply rather than echoed back.
    ASSERT_EQ(Ask(Request("{\"pid\":1}", -100), reply), 0);
    rapidjson::Document document = vdctest::Parsed(reply);
    ASSERT_TRUE(document.IsObject()) << reply;
    EXPECT_FALSE(document.HasMember("id"));
    const rapidjson::Value& result = document["result"];
    // rclength, voriginhost and securestart are present even before any query. Keys never filled,
    // such as host, are left out, and each missing key is logged.
    EXPECT_STREQ(result["rclength"].GetString(), "1");
    EXPECT_STREQ(result["voriginhost"].GetString(), "127.0.0.1");
    EXPECT_STREQ(result["securestart"].GetString(), "securestop");
    EXPECT_FALSE(result.HasMember("host"));
    EXPECT_FALSE(result.HasMember("corvel"));
    EXPECT_TRUE(capture.Contains("not found key[ host ] value"));
}

TEST_F(SessionParamsTest, PlainDesktopDoesNotInheritRemoteApplicationOptions) {
    TupalClient* session = TupalClient::GetInstance();
    auto remoteApp = [session] {
        session->InsertMap("isswitchrc", "1");
        // InsertMap also takes numbers. The value still goes out as the string "1".
        session->InsertMap("rctype", static_cast<uint64_t>(1));
        session->InsertMap("showappmax", "1");
        session->InsertMap("singleinstance", "1");
        session->InsertMap("apppath", "C:\\apps\\edit.exe");
        session->InsertMap("appparam", "-n");
        session->InsertMap("appdir", "C:\\apps");
        session->InsertMap("usefilepath", "1");
        session->InsertMap("fileapppath", "C:\\apps\\view.exe");
        session->InsertMap("relatefilepath", "docs\\a.txt");
        session->InsertMap("mappath", "home");
    };
    // A remote application inside the desktop session keeps its options.
    remoteApp();
    // The third argument decides whether the current resource runs remote applications. With 1 the
    // inserted options pass through unchanged.
    AgentService::GetInstance()->SetCurrentRc(77, 4242, 1);
    std::string reply;
    ASSERT_EQ(Ask(Request("{\"pid\":1}"), reply), 0);
    rapidjson::Document result = Result(reply);
    EXPECT_STREQ(result["apppath"].GetString(), "C:\\apps\\edit.exe");
    EXPECT_STREQ(result["rctype"].GetString(), "1");

    // A plain desktop gets them emptied.
    AgentService::GetInstance()->SetCurrentRc(77, 4242, 0);
    ASSERT_EQ(Ask(Request("{\"pid\":1}"), reply), 0);
    result = Result(reply);
    for (const char* key :
         {"isswitchrc", "rctype", "showappmax", "singleinstance", "usefilepath"}) {
        EXPECT_STREQ(result[key].GetString(), "0") << key;
    }
    for (const char* key :
         {"apppath", "appparam", "appdir", "fileapppath", "relatefilepath", "mappath"}) {
        EXPECT_STREQ(result[key].GetString(), "") << key;
    }
}

TEST_F(SessionParamsTest, LongValuesAreCutAndSpecialCharactersEscaped) {
    // A 600-character value is cut to 511 characters in the reply. Quote, backslash and newline
    // are JSON-escaped and parse back unchanged.
    TupalClient::GetInstance()->InsertMap("user", std::string(600, 'u').c_str());
    TupalClient::GetInstance()->InsertMap("domain", "quote\" back\\ line\n");
    std::string reply;
    ASSERT_EQ(Ask(Request("{\"pid\":1}"), reply), 0);
    rapidjson::Document result = Result(reply);
    ASSERT_TRUE(result.IsObject()) << reply;
    EXPECT_EQ(std::string(result["user"].GetString()), std::string(511, 'u'));
    EXPECT_STREQ(result["domain"].GetString(), "quote\" back\\ line\n");
}

TEST_F(SessionParamsTest, EmptyOriginHostGetsNoReply) {
    // The reset clears the origin host the fixture set, so the request must be refused with -1.
    ServiceManager::GetInstance()->ResetForTesting();
    testsupport::LogCapture capture;
    std::string reply;
    EXPECT_EQ(Ask(Request("{\"pid\":1}"), reply), -1);
    EXPECT_TRUE(reply.empty());
    EXPECT_TRUE(capture.Contains("Origin host is empty"));
}

TEST_F(SessionParamsTest, SecretsAreMaskedInTheLog) {
    ASSERT_TRUE(StartPeer(vdctest::PeerScript(
        vdctest::ReplyXml("State=\"{state}\" ErrorCode=\"0\" VmId=\"5\" vm_tag=\"1\" "
                          "SafePwd=\"Hk3vPq8W\" SpiceIp=\"h\" SpicePort=\"1\" Graphic=\"1\" "
                          "OS=\"1\" LoginMode=\"0\" rc_mode=\"0\"",
                          vdctest::kChildren),
        "[3]")));
    testsupport::LogCapture capture(0);
    ASSERT_EQ(TupalClient::GetInstance()->VDesktopQuery(77, true), 0);
    // Which parameters are secrets is the one list of Torvin/Redact.h: the
    // user name is, the desktop's title is not.
    TupalClient::GetInstance()->InsertMap("user", "alice-of-the-desk");
    TupalClient::GetInstance()->InsertMap("title", "Title-of-the-desk");
    std::string reply;
    ASSERT_EQ(Ask(Request("{\"pid\":" + std::to_string(kCorvelPid) + "}"), reply), 0);
    std::string password;
    ASSERT_TRUE(TupalClient::GetInstance()->GetVdMapValue("password", password));
    EXPECT_NE(reply.find(password), std::string::npos);
    EXPECT_NE(reply.find("alice-of-the-desk"), std::string::npos);
    const std::string all = capture.All();
    EXPECT_TRUE(capture.Contains("params sendString"));
    for (const std::string& secret :
         {password, std::string("Hk3vPq8W"), std::string(vdctest::kTwfid),
          std::string("alice-of-the-desk")}) {
        // Neither the generated password, the SafePwd from the VDC, the twfid nor the user name
        // may appear anywhere in the captured log.
        EXPECT_EQ(all.find(secret), std::string::npos) << secret;
    }
    // A key that is not secret, such as title, is logged as is.
    EXPECT_NE(all.find("Title-of-the-desk"), std::string::npos);
    for (const char* key : {"password", "safepwd", "twfid", "user"}) {
        EXPECT_TRUE(torvin::IsSecretKey(key)) << key;
    }
    for (const char* key : {"vdiuser", "binduser", "title", "vmid"}) {
        EXPECT_FALSE(torvin::IsSecretKey(key)) << key;
    }
}
