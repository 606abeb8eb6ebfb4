// The agent's ostrel.sock server in this process, driven by clients that lay
// their frames out by hand: the hastor link's greeting and session data,
// heartbeats and their time-out, framing across reads, the frame checks, who
// may send what, the end of the session, and the senders and waits through
// which the endpoint reaches hastor.
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "Agent.h"
#include "OstrelTestUtil.h"
#include "SocketServer.h"
#include "TestSupport.h"
#include "Torvin/CommandRunner.h"
#include "WebServer.h"
#include "Torvin/ProcessSignal.h"

using Clock = std::chrono::steady_clock;
using ostreltest::AgtClient;
using ostreltest::AgtFrame;
using ostreltest::Bytes;
using testsupport::WaitUntil;

namespace {

const char* const kHwResult =
    R"({"jsonrpc":"2.0","id":1,"result":{"sn":"SN-42","mac":"52:54:00:0a:0b:0c","hardid":"HID","allhardid":"HID,2","clientip":"10.0.0.9"}})";

std::string Text(const std::string& text) {
    return text + std::string(1, '\0');
}

class SocketServerTest : public ::testing::Test {
protected:
    void SetUp() override {
        root_.MakeDir("/run/morvane/hastor");
        quorin_.reset(new testsupport::RecordingListener(RunPath("quorin.sock")));
        ASSERT_TRUE(quorin_->ok());
        ASSERT_TRUE(agent().HandleHWFeatureMsg(kHwResult, 1));
        agent().SetRcXml("<Resource><Rc id=\"7\"/></Resource>");
        agent().SetConfXml("<Conf><RemoteApp/></Conf>");
        agent().SetSessionId("SESSION-1");
        // Connections from this process count as the hastor the agent started.
        agent().SetHastorPid(getpid());
        sockets_.reset(new SocketServerThread(server_));
    }

    void TearDown() override {
        if (sockets_) {
            sockets_->Stop();
        }
    }

    void StartServer(int64_t intervalMs = 5000, int64_t timeoutMs = 15001000) {
        sockets_->SetHeartbeat(intervalMs, timeoutMs);
        ASSERT_TRUE(sockets_->Start(0));
    }

    std::string RunPath(const std::string& name) {
        return root_.path() + "/run/morvane/hastor/" + name;
    }
    Agent& agent() { return server_.GetAgent(); }
    std::unique_ptr<AgtClient> Connect() {
        std::unique_ptr<AgtClient> client(new AgtClient(RunPath("ostrel.sock")));
        EXPECT_TRUE(client->ok());
        return client;
    }
    // Returns once the agent has handled what it was sent before: the socket
    // thread answers a request only after the closes it saw earlier, and
    // quorin's stand-in records a marker (not a logout) only after the
    // notices before it.
    void Settle() {
        auto probe = Connect();
        ASSERT_TRUE(probe->Send(AgtClient::Frame(11, "get_conf_xml")));
        AgtFrame f;
        ASSERT_TRUE(probe->Read(f, 10000));
        EXPECT_EQ(testsupport::AskUnixSocket(RunPath("quorin.sock"), "{}"), "<closed>");
    }
    // quorin's logout notices so far: one per session logout.
    size_t Logouts() {
        size_t n = 0;
        for (const std::string& m : quorin_->Messages()) {
            n += m.find("\"LOGOUT\"") != std::string::npos;
        }
        return n;
    }
    // Waits for the count-th session logout: quorin is told first, then the
    // session is cleared.
    bool LoggedOut(size_t count) {
        return WaitUntil([&] { return Logouts() >= count && agent().GetSessionId().empty(); },
                         10000);
    }

    testsupport::TempRoot root_;
    std::unique_ptr<testsupport::RecordingListener> quorin_;
    WebServer server_;
    std::unique_ptr<SocketServerThread> sockets_;
};

TEST_F(SocketServerTest, GreetingAnswersAndHeartbeats) {
    agent().SetBrowserType(3);
    StartServer();
    struct stat st;
    ASSERT_EQ(stat(RunPath("ostrel.sock").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    auto hastor = Connect();
    ASSERT_TRUE(hastor->Send(AgtClient::Frame(1)));
    AgtFrame f;
    ASSERT_TRUE(hastor->Read(f, 5000));
    EXPECT_EQ(f.type, 0xF001);
    EXPECT_EQ(f.payload, Bytes<int64_t>(5000) + Bytes<int64_t>(15001000));

    ASSERT_TRUE(hastor->Send(AgtClient::Frame(2)));
    std::vector<AgtFrame> answers(5);
    for (AgtFrame& a : answers) {
        ASSERT_TRUE(hastor->Read(a, 5000));
    }
    EXPECT_EQ(answers[0].type, 0xF002);
    EXPECT_EQ(answers[0].payload, Bytes<int32_t>(3));
    EXPECT_EQ(answers[1].type, 0xF006);
    ASSERT_EQ(answers[1].payload.size(), 96u);
    EXPECT_STREQ(answers[1].payload.c_str() + 0, "SN-42");
    EXPECT_STREQ(answers[1].payload.c_str() + 16, "52:54:00:0a:0b:0c");
    EXPECT_STREQ(answers[1].payload.c_str() + 34, "");
    EXPECT_STREQ(answers[1].payload.c_str() + 50, "");
    EXPECT_EQ(answers[2].type, 0xF008);
    EXPECT_EQ(answers[2].payload, Text("<Resource><Rc id=\"7\"/></Resource>"));
    EXPECT_EQ(answers[3].type, 0xF00B);
    EXPECT_EQ(answers[3].payload, Text("<Conf><RemoteApp/></Conf>"));
    EXPECT_EQ(answers[4].type, 0xF00C);
    EXPECT_EQ(answers[4].payload, Text("all_ack_done"));

    for (int i = 0; i < 3; ++i) {
        ASSERT_TRUE(hastor->Send(AgtClient::Frame(3)));
        ASSERT_TRUE(hastor->Read(f, 5000));
        EXPECT_EQ(f.type, 0xF003);
        EXPECT_TRUE(f.payload.empty());
    }

    // In UDM mode the acknowledgement gets no configuration.
    agent().SetUdmMode(true);
    auto udm = Connect();
    EXPECT_TRUE(udm->Greet(true));
    ASSERT_TRUE(udm->Send(AgtClient::Frame(3)));
    ASSERT_TRUE(udm->Read(f, 5000));
    EXPECT_EQ(f.type, 0xF003);
}

TEST_F(SocketServerTest, FramesSplitAcrossReadsAndBatchedInOne) {
    StartServer();
    auto client = Connect();
    AgtFrame f;
    // Eleven bytes of a head: nothing happens until the twelfth.
    std::string hello = AgtClient::Frame(1);
    ASSERT_TRUE(client->Send(hello.substr(0, 11)));
    EXPECT_FALSE(client->Read(f, 300));
    ASSERT_TRUE(client->Send(hello.substr(11)));
    ASSERT_TRUE(client->Read(f, 5000));
    EXPECT_EQ(f.type, 0xF001);

    // Two heartbeats and half of a third in one write: two answers in order,
    // the third when its rest arrives.
    std::string beat = AgtClient::Frame(3);
    ASSERT_TRUE(client->Send(beat + beat + beat.substr(0, 5)));
    ASSERT_TRUE(client->Read(f, 5000));
    EXPECT_EQ(f.type, 0xF003);
    ASSERT_TRUE(client->Read(f, 5000));
    EXPECT_EQ(f.type, 0xF003);
    EXPECT_FALSE(client->Read(f, 200));
    ASSERT_TRUE(client->Send(beat.substr(5)));
    ASSERT_TRUE(client->Read(f, 5000));
    EXPECT_EQ(f.type, 0xF003);

    // A payload frame byte by byte, then a frame in the same write as the
    // last byte.
    std::string twfid = std::string("NEWSESSION") + std::string(7, '\0');
    std::string frame = AgtClient::Frame(4, twfid);
    for (char c : frame) {
        ASSERT_TRUE(client->Send(std::string(1, c)));
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ASSERT_TRUE(client->Send(beat));
    ASSERT_TRUE(client->Read(f, 5000));
    EXPECT_EQ(f.type, 0xF003);
    EXPECT_EQ(agent().GetSessionId(), "NEWSESSION");
}

TEST_F(SocketServerTest, FrameChecksDropTheConnection) {
    StartServer();
    struct Case {
        const char* name;
        std::string bytes;
        const char* logged;
    } cases[] = {
        {"magic with a non-zero fourth byte", AgtClient::Head(1, 0, "AGT\x01"), "packet magic err"},
        {"other magic", AgtClient::Head(1, 0, "XGT"), "packet magic err"},
        {"version 2", AgtClient::Head(3, 0, std::string("AGT\0", 4), 2), "packet version err"},
        {"reserved byte 1", AgtClient::Head(3, 0, std::string("AGT\0", 4), 1, 1),
         "packet version err"},
        {"length above 10 MiB", AgtClient::Head(9, 0xA00001), "packet length err"},
        // No client message needs more than a short payload: refused on its
        // head, before any of the payload is taken.
        {"length of 10 MiB", AgtClient::Head(8, 0xA00000), "packet length err"},
        {"100 KiB key sign-in request", AgtClient::Head(9, 100 * 1024), "packet length err"},
        {"hello with a payload", AgtClient::Frame(1, "x"), "packet length err"},
        {"session cookie longer than its field", AgtClient::Head(4, 18), "packet length err"},
        {"unknown type 12", AgtClient::Frame(12), "unknow msg type:c"},
        {"unknown type 0xF001", AgtClient::Frame(0xF001), "unknow msg type:f001"},
        {"start result too short", AgtClient::Frame(6, "abcd"), "process message failed"},
        {"session cookie without its zero", AgtClient::Frame(4, std::string(17, 'A')),
         "process message failed"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        testsupport::LogCapture log(0);
        auto client = Connect();
        ASSERT_TRUE(client->Send(c.bytes));
        EXPECT_TRUE(client->WaitClosed(5000));
        EXPECT_TRUE(log.Contains(c.logged)) << log.All();
    }
    // No session state changed, and the server still serves.
    EXPECT_EQ(agent().GetSessionId(), "SESSION-1");
    EXPECT_EQ(Logouts(), 0u);
    auto client = Connect();
    EXPECT_TRUE(client->Greet());
}

TEST_F(SocketServerTest, OtherClientsGetOnlyTheirOwnMessages) {
    // The hastor the agent started is another process.
    pid_t other = torvin::SystemCommandRunner().Spawn({"sleep", "30"}, {});
    ASSERT_GT(other, 0);
    agent().SetHastorPid(other);
    StartServer();
    AgtFrame f;

    // fennig's configuration query: its 12 characters, answered with the XML.
    auto fennig = Connect();
    ASSERT_TRUE(fennig->Send(AgtClient::Frame(11, "get_conf_xml")));
    ASSERT_TRUE(fennig->Read(f, 5000));
    EXPECT_EQ(f.type, 0xF00B);
    EXPECT_EQ(f.payload, Text("<Conf><RemoteApp/></Conf>"));

    // pelgrim's bare download-error head.
    EXPECT_FALSE(server_.IsDownloadError());
    auto pelgrim = Connect();
    ASSERT_TRUE(pelgrim->Send(AgtClient::Head(14, 0)));
    EXPECT_TRUE(WaitUntil([&] { return server_.IsDownloadError(); }, 5000));

    // The pendra client outside the pendra scene gets 0xF00D.
    auto pendra = Connect();
    ASSERT_TRUE(pendra->Send(AgtClient::Frame(13)));
    ASSERT_TRUE(pendra->Read(f, 5000));
    EXPECT_EQ(f.type, 0xF00D);

    // dunmoor without a key keep: "0" at once; an address without its zero
    // inside the frame is no address.
    for (const std::string& payload :
         {Text("10.1.1.1:443"), std::string("10.1.1.1:443"), std::string()}) {
        auto dunmoor = Connect();
        ASSERT_TRUE(dunmoor->Send(AgtClient::Frame(9, payload)));
        ASSERT_TRUE(dunmoor->Read(f, 5000));
        EXPECT_EQ(f.type, 0x000A);
        EXPECT_EQ(f.payload, "0");
    }

    // The session messages are refused from any process but that hastor.
    struct Case {
        uint16_t type;
        std::string payload;
    } refused[] = {
        {1, ""}, {2, ""},
        {3, ""}, {4, Text("STOLEN")},
        {5, ""}, {6, Bytes<uint32_t>(0) + Bytes<uint32_t>(0)},
        {7, ""}, {8, ""},
    };
    testsupport::LogCapture log(0);
    for (const Case& c : refused) {
        SCOPED_TRACE(c.type);
        auto client = Connect();
        ASSERT_TRUE(client->Send(AgtClient::Frame(c.type, c.payload)));
        EXPECT_TRUE(client->WaitClosed(5000));
    }
    EXPECT_TRUE(log.Contains("is not the hastor this agent started")) << log.All();
    EXPECT_EQ(agent().GetSessionId(), "SESSION-1");
    EXPECT_EQ(Logouts(), 0u);
    // A start order has no link to go to.
    EXPECT_FALSE(sockets_->StartRemoteSession(1, "", 1));
    torvin::SignalChild(other, SIGKILL);
    waitpid(other, nullptr, 0);
}

TEST_F(SocketServerTest, HostilePeerOfAnotherUserIsRefusedBeforeItsFirstFrame) {
    if (geteuid() != 0) {
        GTEST_SKIP() << "needs root to connect as another user";
    }
    StartServer();
    // Even with the socket file and its folders opened to everyone, the
    // credential check holds.
    const std::string path = RunPath("ostrel.sock");
    for (const std::string& dir :
         {root_.path(), root_.path() + "/run", root_.path() + "/run/morvane"}) {
        ASSERT_EQ(chmod(dir.c_str(), 0755), 0) << dir;
    }
    ASSERT_EQ(chmod(path.c_str(), 0666), 0);
    const std::string frame = AgtClient::Frame(11, "get_conf_xml");
    testsupport::LogCapture log(0);
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        if (!testsupport::BecomeUser(65534)) {
            _exit(100);
        }
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        strcpy(address.sun_path, path.c_str());
        int fd = socket(AF_UNIX, SOCK_STREAM, 0);
        if (fd < 0 || connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
            _exit(101);
        }
        ssize_t sent = send(fd, frame.data(), frame.size(), MSG_NOSIGNAL);
        (void)sent;  // the server may have closed it already
        char byte;
        // Closed without an answer.
        _exit(read(fd, &byte, 1) <= 0 ? 0 : 102);
    }
    int status = 0;
    ASSERT_TRUE(WaitUntil([&] { return waitpid(child, &status, WNOHANG) == child; }, 60000));
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_TRUE(log.Contains("refused peer pid " + std::to_string(child) + " uid 65534 on " + path))
        << log.All();
    EXPECT_FALSE(log.Contains("ostrel.sock peer pid:" + std::to_string(child))) << log.All();
    // Our own user is served as before.
    Settle();
}

TEST_F(SocketServerTest, EndOfTheSession) {
    StartServer();
    // A logout message, then the close: one session logout.
    {
        auto hastor = Connect();
        ASSERT_TRUE(hastor->Greet());
        ASSERT_TRUE(hastor->Send(AgtClient::Frame(5)));
        ASSERT_TRUE(LoggedOut(1)) << agent().GetSessionId();
        hastor->Close();
        Settle();
        EXPECT_EQ(Logouts(), 1u);
    }
    // A close without logout: one session logout.
    agent().SetSessionId("SESSION-2");
    {
        auto hastor = Connect();
        ASSERT_TRUE(hastor->Greet());
        hastor->Close();
        ASSERT_TRUE(LoggedOut(2)) << agent().GetSessionId();
    }
    // A connection that never said hello ends nothing.
    agent().SetSessionId("SESSION-3");
    {
        auto fennig = Connect();
        ASSERT_TRUE(fennig->Send(AgtClient::Frame(11, "get_conf_xml")));
        AgtFrame f;
        ASSERT_TRUE(fennig->Read(f, 5000));
    }
    // A link replaced by a newer hello: its close keeps the new session.
    auto older = Connect();
    ASSERT_TRUE(older->Greet());
    auto newer = Connect();
    ASSERT_TRUE(newer->Greet());
    older->Close();
    Settle();
    EXPECT_EQ(agent().GetSessionId(), "SESSION-3");
    EXPECT_EQ(Logouts(), 2u);
    // The newer link is the one the senders reach.
    ASSERT_TRUE(sockets_->SendLogLevel(4, 2));
    AgtFrame f;
    ASSERT_TRUE(newer->Read(f, 5000));
    EXPECT_EQ(f.type, 0xF009);
    EXPECT_EQ(f.payload, Bytes<int32_t>(4) + Bytes<int32_t>(2));
    newer->Close();
    ASSERT_TRUE(LoggedOut(3)) << agent().GetSessionId();
}

TEST_F(SocketServerTest, HeartbeatTimeoutOnlyAfterTheAcknowledgement) {
    // Long enough that a loaded machine keeps up the beat below.
    const int64_t timeoutMs = 2000;
    StartServer(100, timeoutMs);
    AgtFrame f;
    // Hello only: never timed out.
    auto greeted = Connect();
    ASSERT_TRUE(greeted->Send(AgtClient::Frame(1)));
    ASSERT_TRUE(greeted->Read(f, 5000));
    EXPECT_EQ(f.payload, Bytes<int64_t>(100) + Bytes<int64_t>(timeoutMs));
    EXPECT_FALSE(greeted->WaitClosed(static_cast<int>(timeoutMs) + 1000));

    // Acknowledged and beating, for longer than the time-out: kept.
    auto beating = Connect();
    ASSERT_TRUE(beating->Greet());
    Clock::time_point lastBeat;
    for (int i = 0; i < 8; ++i) {
        lastBeat = Clock::now();
        ASSERT_TRUE(beating->Send(AgtClient::Frame(3)));
        ASSERT_TRUE(beating->ReadType(0xF003, f, 5000));
        std::this_thread::sleep_for(std::chrono::milliseconds(timeoutMs / 5));
    }
    EXPECT_EQ(Logouts(), 0u);
    // Then silent: dropped, and the session is logged out once.
    EXPECT_TRUE(beating->WaitClosed(static_cast<int>(timeoutMs) + 30000));
    EXPECT_GE(Clock::now() - lastBeat, std::chrono::milliseconds(timeoutMs - 50));
    ASSERT_TRUE(WaitUntil([&] { return Logouts() >= 1; }, 10000));
    Settle();
    EXPECT_EQ(Logouts(), 1u);
    EXPECT_EQ(agent().GetSessionId(), "");
    EXPECT_FALSE(sockets_->SendLogLevel(1, 2));
}

TEST_F(SocketServerTest, StartOrdersAndTheirResults) {
    StartServer();
    // Without a link nothing is sent.
    {
        testsupport::LogCapture log(0);
        EXPECT_FALSE(sockets_->StartRemoteSession(5, "", 1));
        EXPECT_TRUE(log.Contains("Has no valid client"));
    }
    auto hastor = Connect();
    ASSERT_TRUE(hastor->Greet());

    uint32_t id = server_.NextEventId();
    EventWait wait;
    server_.LockEvent(wait, kEventStartResult, id);
    std::string key(64, 'k');
    ASSERT_TRUE(sockets_->StartRemoteSession(-1, key + "cut", id));
    AgtFrame f;
    ASSERT_TRUE(hastor->Read(f, 5000));
    EXPECT_EQ(f.type, 0xF007);
    EXPECT_EQ(f.payload, Bytes<int32_t>(-1) + Bytes<uint32_t>(id) + key + std::string(4, '\0'));

    // The tray notice and another start's answer do not end this wait.
    ASSERT_TRUE(hastor->Send(AgtClient::Frame(7)));
    ASSERT_TRUE(hastor->Send(AgtClient::Frame(6, Bytes<uint32_t>(id + 1000) + Bytes<uint32_t>(0))));
    EXPECT_FALSE(server_.WaitEvent(wait, 300));
    // Its own answer does; the result word is taken without its sign.
    ASSERT_TRUE(
        hastor->Send(AgtClient::Frame(6, Bytes<uint32_t>(id) + Bytes<uint32_t>(0xFFFFFFFF))));
    EXPECT_TRUE(server_.WaitEvent(wait, 5000));
    EXPECT_EQ(wait.result, 4294967295LL);

    // A service wait ends on the tray notice, and on an acknowledgement once
    // the tray has started.
    EventWait service;
    server_.LockEvent(service, kEventServiceStarted);
    ASSERT_TRUE(hastor->Send(AgtClient::Frame(7)));
    EXPECT_TRUE(server_.WaitEvent(service, 5000));
    EventWait again;
    server_.LockEvent(again, kEventServiceStarted);
    ASSERT_TRUE(hastor->Send(AgtClient::Frame(2)));
    EXPECT_TRUE(server_.WaitEvent(again, 5000));
    // A logout notice ends neither kind.
    EventWait afterLogout;
    server_.LockEvent(afterLogout, kEventServiceStarted);
    ASSERT_TRUE(hastor->Send(AgtClient::Frame(5)));
    EXPECT_FALSE(server_.WaitEvent(afterLogout, 300));
}

TEST_F(SocketServerTest, SendersReachTheLink) {
    StartServer();
    auto hastor = Connect();
    AgtFrame f;
    // Before the acknowledgement a logout is not sent.
    ASSERT_TRUE(hastor->Send(AgtClient::Frame(1)));
    ASSERT_TRUE(hastor->Read(f, 5000));
    sockets_->SendLogoutMsg();
    EXPECT_FALSE(hastor->Read(f, 300));
    ASSERT_TRUE(hastor->Send(AgtClient::Frame(2)));
    for (int i = 0; i < 5; ++i) {
        ASSERT_TRUE(hastor->Read(f, 5000));
    }
    sockets_->SendLogoutMsg();
    ASSERT_TRUE(hastor->Read(f, 5000));
    EXPECT_EQ(f.type, 0xF005);
    EXPECT_TRUE(f.payload.empty());
    sockets_->SendLogoutVdcMsg();
    ASSERT_TRUE(hastor->Read(f, 5000));
    EXPECT_EQ(f.type, 0xF00F);
    agent().SetRcXml("<Resource/>");
    sockets_->SendRcList();
    ASSERT_TRUE(hastor->Read(f, 5000));
    EXPECT_EQ(f.type, 0xF008);
    EXPECT_EQ(f.payload, Text("<Resource/>"));

    // A large document goes out whole.
    std::string big(300 * 1024, 'r');
    agent().SetRcXml(big);
    sockets_->SendRcList();
    ASSERT_TRUE(hastor->Read(f, 5000));
    EXPECT_EQ(f.payload, Text(big));

    // The pendra client's logout notice in the pendra scene: the link gets
    // the logout, the sender nothing.
    agent().SetStartType("pendra");
    server_.SetVersionErrorShown(1);
    auto pendra = Connect();
    ASSERT_TRUE(pendra->Send(AgtClient::Frame(13)));
    ASSERT_TRUE(hastor->Read(f, 5000));
    EXPECT_EQ(f.type, 0xF005);
    EXPECT_FALSE(pendra->Read(f, 300));
    EXPECT_EQ(server_.GetVersionErrorShown(), 0);
}

TEST_F(SocketServerTest, KeySignInIsTakenOnlyFromTheLauncherProgram) {
    std::atomic<int> asked{0};
    sockets_->SetKeyAuthHandler([&](uint64_t, const std::string&) {
        ++asked;
        return true;
    });
    // The installed launcher is not this process: "0" at once, the keep is not asked.
    StartServer();
    auto other = Connect();
    ASSERT_TRUE(other->Send(AgtClient::Frame(9, Text("vdc.example:443"))));
    AgtFrame f;
    ASSERT_TRUE(other->Read(f, 5000));
    EXPECT_EQ(f.type, 0x000A);
    EXPECT_EQ(f.payload, "0");
    EXPECT_EQ(asked, 0);
    // A program of the same name elsewhere is not the launcher either.
    sockets_->SetKeySignInProgram(root_.path() + "/usr/local/morvane/hastor/bin/dunmoor");
    root_.WriteFile("/usr/local/morvane/hastor/bin/dunmoor", "#!/bin/sh\n");
    auto again = Connect();
    ASSERT_TRUE(again->Send(AgtClient::Frame(9, Text("vdc.example:443"))));
    ASSERT_TRUE(again->Read(f, 5000));
    EXPECT_EQ(f.payload, "0");
    EXPECT_EQ(asked, 0);
}

TEST_F(SocketServerTest, KeySignInAnswersFromAnotherThread) {
    std::atomic<uint64_t> requester{0};
    std::string address;
    sockets_->SetKeyAuthHandler([&](uint64_t connection, const std::string& text) {
        address = text;
        requester = connection;
        return true;
    });
    // This test process stands for the launcher.
    sockets_->SetKeySignInProgram("/proc/self/exe");
    StartServer();
    auto dunmoor = Connect();
    ASSERT_TRUE(dunmoor->Send(AgtClient::Frame(9, Text("vdc.example:443"))));
    ASSERT_TRUE(WaitUntil([&] { return requester != 0; }, 5000));
    EXPECT_EQ(address, "vdc.example:443");
    AgtFrame f;
    EXPECT_FALSE(dunmoor->Read(f, 200));
    std::thread answer([&] { EXPECT_TRUE(sockets_->ReplyVDIShort(requester, true)); });
    answer.join();
    ASSERT_TRUE(dunmoor->Read(f, 5000));
    EXPECT_EQ(f.type, 0x000A);
    EXPECT_EQ(f.payload, "1");
    // Once the requester has gone the answer goes nowhere.
    dunmoor->Close();
    EXPECT_TRUE(WaitUntil([&] { return !sockets_->ReplyVDIShort(requester, false); }, 5000));
}

TEST_F(SocketServerTest, SendersFromOtherThreadsWhileLinksComeAndGo) {
    StartServer();
    std::atomic<bool> stop{false};
    std::atomic<long> rounds{0};
    std::vector<std::thread> senders;
    for (int t = 0; t < 3; ++t) {
        senders.emplace_back([&, t] {
            while (!stop) {
                sockets_->SendLogLevel(t, 2);
                sockets_->SendRcList();
                sockets_->SendLogoutMsg();
                sockets_->ReplyVDIShort(static_cast<uint64_t>(t + 1), false);
                ++rounds;
            }
        });
    }
    // Thirty links at least, and as many as the senders need for thirty
    // rounds of theirs meanwhile.
    EXPECT_TRUE(WaitUntil([&] { return rounds > 0; }, 30000));
    const long before = rounds;
    for (testsupport::RaceRounds race({[&]() -> long { return rounds; }}, 30, 30, 120000);
         race.Next();) {
        const long i = race.round();
        auto hastor = Connect();
        EXPECT_TRUE(hastor->Send(AgtClient::Frame(1) + AgtClient::Frame(2)));
        if (i % 3 == 0) {
            sockets_->CloseSocketServer();
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    const long raced = rounds - before;
    stop = true;
    for (auto& t : senders) {
        t.join();
    }
    EXPECT_GE(raced, 30);
    auto last = Connect();
    EXPECT_TRUE(last->Greet());
}

}  // namespace
