// hastor's link to the local agent, driven against the ostrel test peer: the
// greeting, heartbeats, the session data, and the end of the session.
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "AgentService.h"
#include "EventFile.h"
#include "OstrelPeer.h"
#include "TestSupport.h"
#include "Torvin/AgentProtocol.h"
#include "Torvin/CommandRunner.h"
#include "Torvin/LocalSocket.h"
#include "rapidjson/document.h"
#include "Torvin/ProcessSignal.h"
#include "Torvin/Paths.h"

using testsupport::ReadFile;
using testsupport::RecordingListener;
using testsupport::WaitUntil;

namespace {

struct PeerEvent {
    std::string event;
    int type = -1;
    std::string payloadHex;
};

class AgentLink : public ::testing::Test {
protected:
    void SetUp() override {
        root_.MakeDir("/var/log/morvane");
        record_ = root_.path() + "/ostrel-peer.jsonl";
        termFile_ = root_.path() + "/fennig.term";
        // A tray agent that notes the stop signal and then ends.
        root_.WriteFile("/usr/local/morvane/hastor/bin/fennig",
                        "#!/bin/sh\ntrap 'echo TERM >> \"" + termFile_ +
                            "\"; exit 0' TERM\nwhile :; do sleep 0.05; done\n",
                        0755);
    }

    void TearDown() override {
        if (hastor_ > 0) {
            torvin::SignalChild(hastor_, SIGKILL);
            waitpid(hastor_, nullptr, 0);
        }
    }

    void StartPeer(std::vector<std::string> options, const std::string& script = "") {
        peer_.reset();
        peer_.reset(new OstrelPeer(root_, options, script));
        ASSERT_TRUE(peer_->ready());
    }

    void StartHastor() {
        hastor_ = torvin::SystemCommandRunner().Spawn(
            {HASTOR_BINARY, "-h", "127.0.0.1", "-p", "443", "-s", "sid", "-t", "0"}, {});
        ASSERT_GT(hastor_, 0);
    }

    // The exit status of hastor, or -1 when it has not ended within timeoutMs.
    int WaitHastor(int timeoutMs) {
        int status = 0;
        if (!WaitUntil([&] { return waitpid(hastor_, &status, WNOHANG) == hastor_; }, timeoutMs)) {
            return -1;
        }
        hastor_ = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

    std::vector<PeerEvent> Events() {
        std::vector<PeerEvent> events;
        for (const rapidjson::Document& d : testsupport::EventFile(record_).Events()) {
            PeerEvent e;
            e.event = d["event"].GetString();
            if (d.HasMember("type") && d["type"].IsInt()) {
                e.type = d["type"].GetInt();
            }
            if (d.HasMember("payload_hex") && d["payload_hex"].IsString()) {
                e.payloadHex = d["payload_hex"].GetString();
            }
            events.push_back(e);
        }
        return events;
    }

    // Frames of a type hastor sent to the peer.
    int FramesOf(int type) {
        int n = 0;
        for (const auto& e : Events()) {
            n += e.event == "frame" && e.type == type;
        }
        return n;
    }

    std::vector<int> FrameTypes() {
        std::vector<int> types;
        for (const auto& e : Events()) {
            if (e.event == "frame") {
                types.push_back(e.type);
            }
        }
        return types;
    }

    std::string Log() { return ReadFile(torvin::paths::UserLogDir(geteuid()) + "/hastor.log"); }
    // hastor asked the tray agent to quit (a stand-in that had no time to set
    // its trap up is ended by the signal all the same).
    bool TrayWasStopped() { return Log().find("to quit") != std::string::npos; }

    testsupport::TempRoot root_;
    std::string record_, termFile_;
    std::unique_ptr<OstrelPeer> peer_;
    pid_t hastor_ = -1;
};

}  // namespace

// A configuration that records no pending notice (password reset off: no
// phone hint; no resources: no reset-shortcut notice).
constexpr const char* kNoHintConf = "<Conf><Other enableresetpwd=\"0\"/></Conf>";

TEST_F(AgentLink, GreetingHeartbeatsAndSessionData) {
    RecordingListener fennig(root_.path() + "/run/morvane/hastor/fennig.sock");
    StartPeer({"--hb-interval", "100", "--hb-timeout", "5000", "--sn", "SN-7", "--mac",
               "00:11:22:33:44:55", "--rc-list", "<Resource/>", "--conf-xml", kNoHintConf});
    StartHastor();
    // Hello, then the acknowledgement of the hello reply, then heartbeats.
    ASSERT_TRUE(WaitUntil([&] { return FramesOf(torvin::AGT_MSG_HEARTBEAT) >= 3; }, 10000))
        << Log();
    std::vector<int> types = FrameTypes();
    ASSERT_GE(types.size(), 3u);
    EXPECT_EQ(types[0], torvin::AGT_MSG_HELLO);
    EXPECT_EQ(types[1], torvin::AGT_MSG_HELLO_ACK);
    EXPECT_EQ(FramesOf(torvin::AGT_MSG_HELLO), 1);
    // The serial number is handed out on hastor.sock.
    std::string hastorSock = root_.path() + "/run/morvane/hastor/hastor.sock";
    ASSERT_TRUE(WaitUntil([&] { return access(hastorSock.c_str(), F_OK) == 0; }, 30000));
    // After the acknowledgements, the tray gets the pending notices (at the
    // latest five seconds on): the browser command is always among them.
    ASSERT_TRUE(fennig.WaitFor(1, 20000));
    EXPECT_EQ(fennig.Messages()[0],
              R"({"jsonrpc":"2.0","method":"browser_type","params":{"result":"xdg-open"}})");
    EXPECT_FALSE(TrayWasStopped());
}

TEST_F(AgentLink, EndsOfTheLink) {
    struct Case {
        const char* name;
        std::vector<std::string> options;
        std::string script;
        const char* logged;
    } cases[] = {
        {"heartbeats stop",
         {"--hb-interval", "50", "--hb-timeout", "400", "--answer-heartbeats", "2"},
         "",
         "agent heartbeat timeout"},
        {"peer closes", {"--close-after-ack"}, "", "Agent service recv or send data failed"},
        {"logout order", {}, R"([{"wait":"frame","type":2},{"send":{"type":"0xF005"}}])", nullptr},
        {"wrong magic",
         {},
         R"([{"wait":"frame","type":2},{"send":{"type":"0xF003","magic":"41475401"}}])",
         "sock client invalid header"},
        {"length over the limit",
         {},
         R"([{"wait":"frame","type":2},{"send":{"type":"0xF003","length":10485761}}])",
         "sock client invalid header"},
        {"short hardware identity",
         {"--no-ack-reply"},
         R"([{"wait":"frame","type":2},{"send":{"type":"0xF006","hex":"41424300"}}])",
         "recv hardinfo  is nul"},
        {"hardware identity without sn",
         {"--no-ack-reply"},
         R"([{"wait":"frame","type":2},{"send":{"type":"0xF006","hardinfo":{"sn":"","mac":"m"}}}])",
         "recv hardinfo  is nul"},
        {"resource list without its zero",
         {"--no-ack-reply"},
         R"([{"wait":"frame","type":2},{"send":{"type":"0xF008","raw_text":"<Resource/>"}}])",
         "recv rconf is null"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        unlink(termFile_.c_str());
        unlink(record_.c_str());
        unlink((torvin::paths::UserLogDir(geteuid()) + "/hastor.log").c_str());
        RecordingListener quorin(root_.path() + "/run/morvane/hastor/quorin.sock");
        StartPeer(c.options, c.script);
        StartHastor();
        // The tray is asked to quit; its end ends hastor in order.
        EXPECT_EQ(WaitHastor(15000), 0) << Log();
        EXPECT_TRUE(TrayWasStopped());
        std::string log = Log();
        if (c.logged != nullptr) {
            EXPECT_NE(log.find(c.logged), std::string::npos) << log;
        }
        EXPECT_NE(log.find("[cs] All service logout end."), std::string::npos);
        // ostrel hears the logout frame while hastor stops (when the link still stands).
        if (std::string(c.name) == "logout order") {
            EXPECT_TRUE(WaitUntil([&] { return FramesOf(torvin::AGT_MSG_LOGOUT) == 1; }, 3000));
        }
        // A hastor that did not end is ended here, not left to outlive the
        // test holding its output open.
        TearDown();
        hastor_ = -1;
        peer_.reset();
    }
}

TEST_F(AgentLink, SplitAndGroupedFramesArriveWhole) {
    std::string script = R"([
        {"wait":"frame","type":2},
        {"send":{"type":"0xF006","hardinfo":{"sn":"SPLIT-1","mac":"m1"}},"bytewise":true,"gap_ms":1},
        {"send":[{"type":"0xF003"},{"type":"0xF006","hardinfo":{"sn":"GROUP-2","mac":"m2"}},
                 {"type":"0xF003"}],"chunks":[130]},
        {"sleep_ms":200},
        {"send":{"type":"0xF002","browser_type":1}}
    ])";
    StartPeer({"--no-ack-reply", "--hb-interval", "0", "--hb-timeout", "0"}, script);
    StartHastor();
    std::string hastorSock = root_.path() + "/run/morvane/hastor/hastor.sock";
    ASSERT_TRUE(WaitUntil([&] { return access(hastorSock.c_str(), F_OK) == 0; }, 30000));
    // Two and a half frames in one write, the rest in the next: the second
    // identity wins, and the link stays up.
    ASSERT_TRUE(WaitUntil([&] { return Log().find("browser type:1") != std::string::npos; }, 5000))
        << Log();
    EXPECT_FALSE(TrayWasStopped());
    EXPECT_EQ(Log().find("invalid header"), std::string::npos);
}

// A browser type that cannot be read changes nothing: web pages open with
// xdg-open whatever the type, and the session goes on.
TEST_F(AgentLink, ShortBrowserTypeIsIgnored) {
    std::string script = R"([
        {"wait":"frame","type":2},
        {"send":{"type":"0xF002","hex":"01"}},
        {"send":{"type":"0xF002","hex":""}},
        {"send":{"type":"0xF002","browser_type":5,"truncate":3}},
        {"send":{"type":"0xF002","browser_type":5}}
    ])";
    StartPeer({"--no-ack-reply", "--hb-interval", "0", "--hb-timeout", "0"}, script);
    StartHastor();
    ASSERT_TRUE(WaitUntil([&] { return Log().find("browser type:5") != std::string::npos; }, 10000))
        << Log();
    const std::string log = Log();
    for (const char* length : {"1", "0", "3"}) {
        EXPECT_NE(log.find(std::string("browser type frame of ") + length +
                           " bytes cannot be read, ignored"),
                  std::string::npos)
            << log;
    }
    EXPECT_FALSE(TrayWasStopped()) << log;
    EXPECT_EQ(log.find("handle msg err"), std::string::npos);
}

TEST_F(AgentLink, NoAgentSocketEndsTheSession) {
    StartHastor();
    EXPECT_EQ(WaitHastor(10000), 0) << Log();
    EXPECT_TRUE(TrayWasStopped());
    EXPECT_NE(Log().find("connect to agent socket failed"), std::string::npos);
}

// The frame handlers, in process: what each frame leaves behind.
TEST(AgentMessages, SessionDataIsKept) {
    AgentService* agent = AgentService::GetInstance();
    auto text = torvin::EncodeAgentText("<Resource><Rc id=\"1\"/></Resource>");
    agent->ProcessMessage(torvin::AGT_MSG_RC_LIST, text.data(), static_cast<uint32_t>(text.size()));
    EXPECT_EQ(agent->GetRcListText(), "<Resource><Rc id=\"1\"/></Resource>");
    text = torvin::EncodeAgentText("<Conf><Other/></Conf>");
    agent->ProcessMessage(torvin::AGT_MSG_CONF_XML, text.data(),
                          static_cast<uint32_t>(text.size()));
    EXPECT_EQ(agent->GetConfXmlText(), "<Conf><Other/></Conf>");
    torvin::AgentHardInfo info;
    info.sn = "SN-9";
    info.mac = "aa:bb";
    info.realIp = "10.1.2.3";
    info.realIpv6 = "fe80::1";
    auto payload = info.Encode();
    agent->ProcessMessage(torvin::AGT_MSG_HARD_INFO, payload.data(),
                          static_cast<uint32_t>(payload.size()));
    EXPECT_EQ(agent->GetSN(), "SN-9");
    EXPECT_EQ(agent->GetMac(), "aa:bb");
    EXPECT_EQ(agent->GetRealIp(), "10.1.2.3");
    EXPECT_EQ(agent->GetRealIpv6(), "fe80::1");
    torvin::AgentBrowserType browser;
    browser.browserType = 2;
    payload = browser.Encode();
    agent->ProcessMessage(torvin::AGT_MSG_BROWSER_TYPE, payload.data(),
                          static_cast<uint32_t>(payload.size()));
    EXPECT_EQ(agent->GetBrowserCmd(), "xdg-open");
    torvin::AgentHelloReply hello;
    hello.heartbeatIntervalMs = 5000;
    hello.heartbeatTimeoutMs = 15001000;
    payload = hello.Encode();
    agent->ProcessMessage(torvin::AGT_MSG_HELLO_RES, payload.data(),
                          static_cast<uint32_t>(payload.size()));
    EXPECT_EQ(agent->GetHeartbeatInterval(), 5000);
    EXPECT_EQ(agent->GetHeartbeatTimeout(), 15001000);
    agent->SetSN("");
}

TEST(AgentMessages, VdcLogoutWithoutSignOnChangesNothing) {
    testsupport::LogCapture capture;
    AgentService::GetInstance()->ProcessMessage(torvin::AGT_MSG_VDC_LOGOUT, nullptr, 0);
    EXPECT_TRUE(capture.Contains("[UDM] LogoutSession begin"));
    EXPECT_TRUE(capture.Contains("twfid is null, not need logout"));
}

TEST_F(AgentLink, TrayStartedReachesTheAgentAndWakesTheNotices) {
    RecordingListener fennig(root_.path() + "/run/morvane/hastor/fennig.sock");
    StartPeer({"--hb-interval", "0", "--hb-timeout", "0", "--conf-xml", kNoHintConf});
    StartHastor();
    std::string hastorSock = root_.path() + "/run/morvane/hastor/hastor.sock";
    ASSERT_TRUE(WaitUntil([&] { return FramesOf(torvin::AGT_MSG_HELLO_ACK) == 1; }, 30000));
    ASSERT_TRUE(testsupport::WaitForUnixServer(hastorSock));
    auto started = std::chrono::steady_clock::now();
    // What the tray agent says once it runs.
    torvin::LocalConnection link = torvin::LocalConnection::Connect(hastorSock);
    ASSERT_TRUE(link.IsOpen());
    ASSERT_TRUE(link.SendAll(R"({"jsonrpc":"2.0","method":"has_started_tray"})"));
    link.Close();
    EXPECT_TRUE(WaitUntil([&] { return FramesOf(torvin::AGT_MSG_TRAY_STARTED) == 1; }, 20000));
    // The pending notices go out at once, not after the five-second fallback.
    ASSERT_TRUE(fennig.WaitFor(1, 4000));
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(4000));
    EXPECT_NE(fennig.Messages()[0].find("browser_type"), std::string::npos);
}

TEST_F(AgentLink, ConfigurationNoticesReachTheTrayInTheirOrder) {
    RecordingListener fennig(root_.path() + "/run/morvane/hastor/fennig.sock");
    StartPeer({"--hb-interval", "0", "--hb-timeout", "0", "--rc-list",
               "<Resource><Rcs><Rc id=\"201\" name=\"Word\" rc_logo=\"w.png\" "
               "rapps_path=\"C:\\W.EXE\" attr=\"1024\" svc=\"REMOTEAPP\"/></Rcs></Resource>",
               "--conf-xml", "<Conf><Other login_name=\"alice\"/></Conf>"});
    StartHastor();
    // Without the tray's word the notices go out after the five-second fallback.
    ASSERT_TRUE(fennig.WaitFor(4, 30000)) << Log();
    std::vector<std::string> methods;
    for (const std::string& message : fennig.Messages()) {
        size_t at = message.find("\"method\":\"");
        if (at != std::string::npos) {
            at += 10;
            methods.push_back(message.substr(at, message.find('"', at) - at));
        }
    }
    EXPECT_EQ(methods, (std::vector<std::string>{"show_set_phone", "show_reset_shortcut",
                                                 "sbc_resources_configured", "browser_type"}));
}
