// The endpoint's session operations on the real ostrel process over HTTPS,
// with the wardeck and VDC portal stand-ins, a scripted stand-in for hastor
// (or the real hastor) started by the agent itself, and stand-ins for pelgrim
// and the language script that record their command lines.
#include <pwd.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "OstrelOperationsFixture.h"
#include "OstrelTestUtil.h"
#include "TestSupport.h"
#include "WebServer.h"
#include "Torvin/UpdateMark.h"
#include "rapidjson/document.h"
#include "Torvin/ProcessSignal.h"

namespace {

using namespace ostreltest;

TEST_F(OstrelOperations, SessionOperationsTable) {
    InstallHastorPeer(R"({"tray_started":true})");
    ASSERT_TRUE(StartAgent());
    std::string port = std::to_string(portal_->port());
    struct Step {
        std::string query;
        std::string reply;
    } before[] = {
        {"op=START_SERVICE", Record("START_SERVICE", false, 1)},
        {"op=SET_SERVER&arg1=127.0.0.1", Record("SET_SERVER", false, 1)},
        {"op=SET_SERVER&arg1=127.0.0.1&arg2=" + port, Record("SET_SERVER", true, 0)},
        {"op=START_SERVICE", Record("START_SERVICE", false, 1)},
        {"op=CHECK_LOGIN", Record("CHECK_LOGIN", false, 0, "SN-OPS,52:54:00:12:34:56")},
        {"op=CHECK_LOGOUT", Record("CHECK_LOGOUT", true, 0)},
        {"op=GET_SESSIONID", Record("GET_SESSIONID", false, 0)},
        {"op=SET_TWFID", Record("SET_TWFID", false, 1)},
        {"op=GET_HID", Record("GET_HID", true, 0, "HID-OPS")},
        {"op=GET_ALL_HID", Record("GET_ALL_HID", true, 0, "HID-OPS,HID-2")},
        {"op=GET_CLIENT_VER", Record("GET_CLIENT_VER", true, 0, kVersion)},
        {"op=GET_CLIENT_VER&arg1=x", Record("GET_CLIENT_VER", false, 1)},
        {"op=SET_BROWSER&arg1=3", Record("SET_BROWSER", true, 0)},
        {"op=SET_BROWSER&arg1=-1", Record("SET_BROWSER", false, 1)},
        {"op=SET_BROWSER&arg1=two", Record("SET_BROWSER", false, 1)},
        {"op=SET_BROWSER", Record("SET_BROWSER", false, 1)},
        {"op=SET_START_TYPE", Record("SET_START_TYPE", false, 1)},
        {"op=SET_START_TYPE&arg1=browser", Record("SET_START_TYPE", true, 0)},
        {"op=SET_LANGUAGE&arg1=en_US", Record("SET_LANGUAGE", true, 0)},
        {"op=LOG_LEVEL&arg1=3", Record("LOG_LEVEL", false, 1)},
        {"op=LOG_LEVEL&arg1=&arg2=2", Record("LOG_LEVEL", false, 1)},
        {"op=START_REMOTE_SESSION", Record("START_REMOTE_SESSION", false, 1)},
        {"op=GET_CLIENT_INFO&arg1=127.0.0.1", Record("GET_CLIENT_INFO", false, 1)},
        {"op=GET_CLIENT_INFO&arg1=127.0.0.1&arg2=99999", Record("GET_CLIENT_INFO", false, 1)},
    };
    for (const Step& s : before) {
        EXPECT_EQ(Op(s.query), s.reply) << s.query;
    }
    EXPECT_EQ(Lines(langRecord_), (std::vector<std::string>{"en_US"}));
    EXPECT_NE(ReadFile(root_.path() + "/etc/morvane/hastor/hastor.conf").find("browser_type=3"),
              std::string::npos);

    // A resource list whose integrity mark does not match: no session.
    ServePortal(ostreltest::Marked(1, kRcList), "1");
    EXPECT_EQ(Op("op=SET_TWFID&arg1=TWFID-0001"), Record("SET_TWFID", false, 0));
    EXPECT_EQ(Op("op=GET_SESSIONID"), Record("GET_SESSIONID", false, 0));
    ServePortal(ostreltest::Marked(0, kRcList), "1");
    EXPECT_EQ(Op("op=SET_TWFID&arg1=TWFID-0001"), Record("SET_TWFID", true, 0));
    EXPECT_EQ(Op("op=GET_SESSIONID"), Record("GET_SESSIONID", true, 0, "TWFID-0001"));
    EXPECT_EQ(Op("op=CHECK_LOGOUT"), Record("CHECK_LOGOUT", false, 0));
    EXPECT_EQ(Op("op=CHECK_LOGIN"), Record("CHECK_LOGIN", true, 0, "SN-OPS,52:54:00:12:34:56"));

    // The service: hastor started with its command line, greeted, and the
    // tray notice ends the wait.
    auto started = Clock::now();
    EXPECT_EQ(Op("op=START_SERVICE"), Record("START_SERVICE", true, 0));
    EXPECT_LT(Clock::now() - started, std::chrono::milliseconds(kServiceWaitMs));
    auto starts = HastorEventsOf("start");
    ASSERT_EQ(starts.size(), 1u);
    EXPECT_EQ(starts[0].argv, (std::vector<std::string>{"-h", "127.0.0.1", "-p", port, "-l",
                                                        "en_US", "-t", "browser", "-a", "0"}));
    // The session id is handed over where only this user can read it.
    EXPECT_EQ(starts[0].sessionId, "TWFID-0001");
    std::vector<HastorEvent> frames = HastorEventsOf("frame");
    ASSERT_GE(frames.size(), 6u);
    EXPECT_EQ(frames[0].type, 0xF001);
    EXPECT_EQ(frames[1].type, 0xF002);
    EXPECT_EQ(frames[1].payload, ostreltest::Bytes<int32_t>(3));
    EXPECT_EQ(frames[2].type, 0xF006);
    ASSERT_EQ(frames[2].payload.size(), 96u);
    EXPECT_STREQ(frames[2].payload.c_str(), "SN-OPS");
    EXPECT_STREQ(frames[2].payload.c_str() + 16, "52:54:00:12:34:56");
    EXPECT_STREQ(frames[2].payload.c_str() + 34, "127.0.0.1");  // from the client report
    EXPECT_EQ(frames[3].type, 0xF008);
    EXPECT_EQ(frames[3].payload, ostreltest::Marked(0, kRcList) + std::string(1, '\0'));
    EXPECT_EQ(frames[4].type, 0xF00B);
    EXPECT_EQ(frames[4].payload, ostreltest::Marked(1, kConf) + std::string(1, '\0'));
    EXPECT_EQ(frames[5].type, 0xF00C);

    // The log level goes to hastor for any module but 1.
    EXPECT_EQ(Op("op=LOG_LEVEL&arg1=4&arg2=2"), Record("LOG_LEVEL", true, 0));
    EXPECT_EQ(Op("op=LOG_LEVEL&arg1=3&arg2=1"), Record("LOG_LEVEL", true, 0));
    ASSERT_TRUE(WaitUntil([&] { return !HastorEventsOf("frame", 0xF009).empty(); }, 20000));

    // The client information towards an address, the port in hexadecimal.
    char hexPort[16];
    snprintf(hexPort, sizeof(hexPort), "0x%x", portal_->port());
    std::string info = Op(std::string("op=GET_CLIENT_INFO&arg1=127.0.0.1&arg2=") + hexPort);
    rapidjson::Document reply;
    reply.Parse(info.c_str());
    ASSERT_TRUE(reply.IsObject()) << info;
    EXPECT_TRUE(reply["success"].GetBool());
    rapidjson::Document msg;
    msg.Parse(reply["msg"].GetString());
    ASSERT_TRUE(msg.IsObject()) << info;
    EXPECT_STREQ(msg["dev_sn"].GetString(), "SN-OPS");
    EXPECT_STREQ(msg["mac"].GetString(), "52:54:00:12:34:56");
    EXPECT_STREQ(msg["ip"].GetString(), "127.0.0.1");
    EXPECT_TRUE(msg.HasMember("real_ipv6"));

    // LOGOUT asks hastor, whose logout notice then ends the session.
    EXPECT_EQ(Op("op=LOGOUT"), Record("LOGOUT", true, 0));
    ASSERT_TRUE(WaitUntil([&] { return !HastorEventsOf("frame", 0xF005).empty(); }, 20000));
    // The link keeps the order of its frames: with the logout order recorded,
    // every log level sent before it is too.
    auto levels = HastorEventsOf("frame", 0xF009);
    ASSERT_EQ(levels.size(), 1u);
    EXPECT_EQ(levels[0].payload, ostreltest::Bytes<int32_t>(4) + ostreltest::Bytes<int32_t>(2));
    EXPECT_TRUE(
        WaitUntil([&] { return Op("op=CHECK_LOGOUT") == Record("CHECK_LOGOUT", true, 0); }, 20000));
    EXPECT_EQ(Op("op=GET_SESSIONID"), Record("GET_SESSIONID", false, 0));
    // No secret reached the log.
    std::string log = Log();
    EXPECT_EQ(log.find("TWFID-0001"), std::string::npos);
    EXPECT_EQ(log.find(token_), std::string::npos);
}

TEST_F(OstrelOperations, RemoteSessionResultsMapToErrorCodes) {
    InstallHastorPeer(R"({"tray_started":true,"heartbeat":true,"starts":{
        "1":[{"result":0}], "2":[{"result":1}], "3":[{"result":2}], "4":[{"result":3}],
        "5":[{"result":4}], "6":[{"result":9}], "-1":[{"result":0}],
        "7":[{"tray":true},{"sleep_ms":300},{"result":6,"event_id":424242},{"result":0}]}})");
    ASSERT_TRUE(StartAgent());
    ASSERT_EQ(StartSession(), Record("START_SERVICE", true, 0));
    struct Case {
        const char* rcId;
        bool success;
        int code;
    } cases[] = {
        {"1", true, 0},
        {"2", false, 6},
        {"3", false, 7},
        {"4", false, 8},
        {"5", false, 4},
        {"6", false, 3},
        {"-1", true, 0},
        // The tray notice and a result for another start do not end the wait.
        {"7", true, 0},
    };
    for (const Case& c : cases) {
        KeepRateLimit();
        auto sent = Clock::now();
        EXPECT_EQ(RemoteStart(c.rcId), Record("START_REMOTE_SESSION", c.success, c.code)) << c.rcId;
        if (std::string(c.rcId) == "7") {
            EXPECT_GE(Clock::now() - sent, std::chrono::milliseconds(280));
        }
    }
    // Each order went out once, with its own event id.
    auto orders = HastorEventsOf("order");
    ASSERT_EQ(orders.size(), 8u);
    for (size_t i = 0; i < orders.size(); ++i) {
        EXPECT_EQ(std::to_string(orders[i].rcId), cases[i].rcId);
        EXPECT_NE(orders[i].eventId, 0u);
        if (i > 0) {
            EXPECT_NE(orders[i].eventId, orders[i - 1].eventId);
        }
    }
}

TEST_F(OstrelOperations, RateLimitAndTheWaitThatRunsOut) {
    // A long gap between starts, so that each request below, however slow,
    // stays on its side of it: half a gap is each one's margin.
    const int gapMs = 6000;
    setenv("MORVANE_OSTREL_START_GAP_MS", std::to_string(gapMs).c_str(), 1);
    InstallHastorPeer(R"({"tray_started":true,"starts":{"8":[{"ignore":true}]}})");
    ASSERT_TRUE(StartAgent());
    ASSERT_EQ(StartSession(), Record("START_SERVICE", true, 0));
    EXPECT_EQ(RemoteStart("1"), Record("START_REMOTE_SESSION", true, 0));
    // Too fast: refused without reaching hastor, and the time moves on: a
    // start a whole gap after the first is refused, being within a gap of
    // the refused one.
    auto first = lastStart_;
    KeepRateLimit(gapMs / 2);
    EXPECT_EQ(RemoteStart("1"), Record("START_REMOTE_SESSION", false, 6));
    std::this_thread::sleep_until(first + std::chrono::milliseconds(gapMs + 100));
    EXPECT_EQ(RemoteStart("1"), Record("START_REMOTE_SESSION", false, 6));
    EXPECT_EQ(HastorEventsOf("order").size(), 1u);
    // Without a resource id: refused, and the time stays.
    KeepRateLimit(gapMs / 2);
    EXPECT_EQ(Op("op=START_REMOTE_SESSION&arg1="), Record("START_REMOTE_SESSION", false, 1));
    KeepRateLimit(gapMs + 100);
    EXPECT_EQ(RemoteStart("1"), Record("START_REMOTE_SESSION", true, 0));
    // No answer: the wait runs out with errCode 3.
    KeepRateLimit(gapMs + 100);
    auto sent = Clock::now();
    EXPECT_EQ(RemoteStart("8"), Record("START_REMOTE_SESSION", false, 3));
    EXPECT_GE(Clock::now() - sent, std::chrono::milliseconds(kRemoteWaitMs - 100));
    EXPECT_NE(Log().find("wait start remote session result timeout"), std::string::npos);
    EXPECT_EQ(HastorEventsOf("order").size(), 3u);
}

TEST_F(OstrelOperations, UpdateLockAndAHastorStartedAgain) {
    InstallHastorPeer(R"({"tray_started":true,"on_agent_logout":"stay"})");
    ASSERT_TRUE(StartAgent());
    ASSERT_EQ(StartSession(), Record("START_SERVICE", true, 0));
    ASSERT_EQ(HastorEventsOf("start").size(), 1u);
    int first = HastorEventsOf("start")[0].pid;

    // An update is installing (root's updater's mark, in its own folder): the
    // start is refused, after the hastor started before has been given its
    // second and ended.
    size_t started = 1;
    if (geteuid() == 0) {
        ASSERT_EQ(mkdir((root_.path() + "/run/morvane/wardeck").c_str(), 0755), 0);
        torvin::UpdateMark wardeck;
        ASSERT_TRUE(wardeck.Set());
        auto sent = Clock::now();
        EXPECT_EQ(Op("op=START_SERVICE"), Record("START_SERVICE", false, 13));
        EXPECT_GE(Clock::now() - sent, std::chrono::milliseconds(900));
        EXPECT_EQ(HastorEventsOf("start").size(), 1u);
        EXPECT_NE(Log().find("client is updating"), std::string::npos);
        EXPECT_TRUE(WaitUntil([&] { return kill(first, 0) != 0; }, 20000));
        wardeck.Remove();

        // Started again.
        EXPECT_EQ(Op("op=START_SERVICE"), Record("START_SERVICE", true, 0));
        ASSERT_EQ(HastorEventsOf("start").size(), 2u);
        started = 2;
    }

    // Once more: the one before is given its time, killed, and its link's
    // end does not log the new session out.
    int second = HastorEventsOf("start")[started - 1].pid;
    auto sent = Clock::now();
    EXPECT_EQ(Op("op=START_SERVICE"), Record("START_SERVICE", true, 0));
    EXPECT_GE(Clock::now() - sent, std::chrono::milliseconds(900));
    EXPECT_TRUE(WaitUntil([&] { return kill(second, 0) != 0; }, 20000));
    auto starts = HastorEventsOf("start");
    ASSERT_EQ(starts.size(), started + 1);
    SettleLinks();
    EXPECT_EQ(Op("op=GET_SESSIONID"), Record("GET_SESSIONID", true, 0, "TWFID-0001"));
    // Orders reach the newest hastor.
    EXPECT_EQ(RemoteStart("1"), Record("START_REMOTE_SESSION", true, 0));
    auto orders = HastorEventsOf("order");
    ASSERT_EQ(orders.size(), 1u);
    EXPECT_EQ(orders[0].pid, starts[started].pid);

    // A hastor whose tray agent never reports: hastor runs, but the wait
    // runs out with errCode 2.
    InstallHastorPeer(R"({"tray_started":false})");
    EXPECT_EQ(Op("op=START_SERVICE"), Record("START_SERVICE", false, 2,
                                             "hastor's tray agent did not start in " +
                                                 std::to_string(kServiceWaitMs / 1000) + " s"));
    EXPECT_EQ(HastorEventsOf("start").size(), started + 2);
    EXPECT_NE(Log().find("wait service event timeout !"), std::string::npos);
}

TEST_F(OstrelOperations, VersionCheckRules) {
    InstallHastorPeer(R"({})");
    // The rules of the desktop user's own agent. Root is never taken as the
    // desktop user (RootsAgentNeverPassesTheVersionCheck): run as root, the
    // test runs the agent as another user.
    if (geteuid() == 0) {
        ASSERT_TRUE(RunAgentAs(testsupport::kOtherUser));
    }
    // The agent's user is the desktop user.
    struct passwd* pw = getpwuid(agentUser_);
    ASSERT_NE(pw, nullptr);
    std::string users = "/run/systemd/users/" + std::to_string(agentUser_);
    root_.WriteFile(users, std::string("NAME=") + pw->pw_name + "\nSTATE=active\n");
    ASSERT_TRUE(StartAgent());
    ASSERT_EQ(Op("op=SET_SERVER&arg1=127.0.0.1&arg2=" + std::to_string(portal_->port())),
              Record("SET_SERVER", true, 0));
    std::string port = std::to_string(portal_->port());
    auto pelgrims = [&] { return Lines(pelgrimRecord_); };
    // The agent starts pelgrim, and logs it, before it answers CHECK_VER.
    auto launches = [&] {
        size_t n = 0;
        std::string log = Log();
        for (const char* line : {"start auto update", "start error message cap"}) {
            for (size_t at = log.find(line); at != std::string::npos; at = log.find(line, at + 1)) {
                ++n;
            }
        }
        return n;
    };

    size_t portalRequests = portal_->Requests().size();
    EXPECT_EQ(Op("op=CHECK_VER&arg1=null"), Record("CHECK_VER", true, 0));
    EXPECT_EQ(Op("op=CHECK_VER"), Record("CHECK_VER", true, 0));
    EXPECT_EQ(portal_->Requests().size(), portalRequests);

    // The VDC does not allow automatic updates.
    ServePortal(ostreltest::Marked(0, kRcList), "0");
    EXPECT_EQ(Op("op=CHECK_VER&arg1=5.6.2.0"), Record("CHECK_VER", true, 0));
    ServePortal(ostreltest::Marked(0, kRcList), "1");

    // The pendra scene: a download error reported by pelgrim is told once.
    {
        AgtClient pelgrim(root_.path() + "/run/morvane/hastor/ostrel.sock");
        ASSERT_TRUE(pelgrim.Send(AgtClient::Head(14, 0)));
        ASSERT_TRUE(
            WaitUntil([&] { return Log().find("download error") != std::string::npos; }, 20000));
    }
    EXPECT_EQ(Op("op=CHECK_VER&arg1=5.6.0.1&arg2=1"), Record("CHECK_VER", false, 12));
    EXPECT_EQ(Op("op=SET_START_TYPE&arg1=browser"), Record("SET_START_TYPE", true, 0));

    // The installed version: nothing to do.
    EXPECT_EQ(Op("op=CHECK_VER&arg1=5.6.0.1"), Record("CHECK_VER", true, 0));
    // A newer one after a login check: pelgrim runs the update, once.
    EXPECT_EQ(Op("op=CHECK_LOGIN"), Record("CHECK_LOGIN", false, 0, "SN-OPS,52:54:00:12:34:56"));
    EXPECT_EQ(Op("op=CHECK_VER&arg1=5.6.2.0&arg2=0"), Record("CHECK_VER", false, 0));
    ASSERT_TRUE(WaitUntil([&] { return pelgrims().size() == 1; }, 20000));
    EXPECT_EQ(pelgrims()[0], "-h 127.0.0.1 -p " + port + " -t browser -s 0");
    EXPECT_EQ(Op("op=CHECK_VER&arg1=5.6.2.0"), Record("CHECK_VER", false, 0));
    EXPECT_EQ(launches(), 1u);
    EXPECT_EQ(pelgrims().size(), 1u);

    // A version too low to update to: error 6, once per sign-in.
    EXPECT_EQ(Op("op=CHECK_VER&arg1=5.5.2.9"), Record("CHECK_VER", false, 0));
    ASSERT_TRUE(WaitUntil([&] { return pelgrims().size() == 2; }, 20000));
    EXPECT_EQ(pelgrims()[1], "-e 6");
    EXPECT_EQ(Op("op=CHECK_VER&arg1=5.5.2.9"), Record("CHECK_VER", false, 0));
    EXPECT_EQ(launches(), 2u);
    EXPECT_EQ(pelgrims().size(), 2u);
    EXPECT_EQ(Op("op=LOGOUT"), Record("LOGOUT", true, 0));
    EXPECT_EQ(Op("op=CHECK_VER&arg1=5.5.2.9"), Record("CHECK_VER", false, 0));
    ASSERT_TRUE(WaitUntil([&] { return pelgrims().size() == 3; }, 20000));

    // The dependencies' marker file holds the check; an update marker in the
    // shared run folder, which any user could leave there, does not.
    std::string path = root_.WriteFile("/etc/morvane/hastor/is_installing_depend", "");
    EXPECT_EQ(Op("op=CHECK_VER&arg1=5.6.0.1"), Record("CHECK_VER", false, 0));
    unlink(path.c_str());
    path = root_.WriteFile("/run/morvane/hastor/is_updating", "");
    EXPECT_EQ(Op("op=CHECK_VER&arg1=5.6.0.1"), Record("CHECK_VER", true, 0));
    unlink(path.c_str());
    EXPECT_EQ(Op("op=CHECK_VER&arg1=5.6.0.1"), Record("CHECK_VER", true, 0));

    // The download error was told once.
    EXPECT_EQ(Op("op=CHECK_VER&arg1=5.6.0.1&arg2=1"), Record("CHECK_VER", true, 0));
    // The pendra rule keeps 5.6.1.x; a newer version is updated to with the
    // pendra start type.
    EXPECT_EQ(Op("op=CHECK_VER&arg1=5.6.1.3&arg2=1"), Record("CHECK_VER", true, 0));
    EXPECT_EQ(Op("op=CHECK_LOGIN"), Record("CHECK_LOGIN", false, 0, "SN-OPS,52:54:00:12:34:56"));
    EXPECT_EQ(Op("op=CHECK_VER&arg1=5.6.2.0&arg2=1"), Record("CHECK_VER", false, 0));
    ASSERT_TRUE(WaitUntil([&] { return pelgrims().size() == 4; }, 20000));
    EXPECT_EQ(pelgrims()[3], "-h 127.0.0.1 -p " + port + " -t pendra -s 1");

    // Another desktop user: never success.
    unlink((root_.path() + users).c_str());
    EXPECT_EQ(Op("op=CHECK_VER&arg1=5.6.0.1"), Record("CHECK_VER", false, 0));
}

TEST_F(OstrelOperations, RootsAgentNeverPassesTheVersionCheck) {
    if (geteuid() != 0) {
        GTEST_SKIP() << "needs an agent of root's own";
    }
    // Root as the desktop session's user: still not taken for it, and every
    // check ends unsuccessful, the installed version's too.
    InstallHastorPeer(R"({})");
    root_.WriteFile("/run/systemd/users/0", "NAME=root\nSTATE=active\n");
    ASSERT_TRUE(StartAgent());
    ASSERT_EQ(Op("op=SET_SERVER&arg1=127.0.0.1&arg2=" + std::to_string(portal_->port())),
              Record("SET_SERVER", true, 0));
    EXPECT_EQ(Op("op=CHECK_VER&arg1=5.6.0.1"), Record("CHECK_VER", false, 0));
}

#ifdef HASTOR_BINARY
TEST_F(OstrelOperations, RealHastorAnswersItsStartResult) {
    // The real hastor, with a tray agent stand-in that runs until it is told to end.
    root_.MakeDir("/usr/local/morvane/hastor/bin");
    ASSERT_EQ(
        symlink(HASTOR_BINARY, (root_.path() + "/usr/local/morvane/hastor/bin/hastor").c_str()), 0);
    root_.WriteFile("/usr/local/morvane/hastor/bin/fennig",
                    "#!/bin/sh\ntrap 'exit 0' TERM\nwhile :; do sleep 0.05; done\n", 0755);
    ASSERT_TRUE(StartAgent());
    std::string started = StartSession();
    // Without a tray notice from hastor the service wait runs out (errCode 2).
    EXPECT_TRUE(started == Record("START_SERVICE", true, 0) ||
                started ==
                    Record("START_SERVICE", false, 2, "hastor's tray agent did not start in 15 s"))
        << started;
    ASSERT_TRUE(
        WaitUntil([&] { return Log().find("recv client ack msg") != std::string::npos; }, 10000))
        << Log();
    // hastor cannot open the resource here (there is no VDC behind the
    // portal): its answer reaches the reply through the error-code mapping.
    std::string reply = RemoteStart("1");
    std::string log = Log();
    size_t at = log.find("rcv start remote sesson res:");
    ASSERT_NE(at, std::string::npos) << reply << "\n" << log;
    long result = atol(log.c_str() + at + strlen("rcv start remote sesson res:"));
    const std::map<long, int> codes = {{0, 0}, {1, 6}, {2, 7}, {3, 8}, {4, 4}};
    int code = codes.count(result) != 0 ? codes.at(result) : 3;
    EXPECT_EQ(reply, Record("START_REMOTE_SESSION", code == 0, code)) << result;
    // LOGOUT: hastor ends its session, and its link's end logs the agent out.
    EXPECT_EQ(Op("op=LOGOUT"), Record("LOGOUT", true, 0));
    EXPECT_TRUE(
        WaitUntil([&] { return Op("op=CHECK_LOGOUT") == Record("CHECK_LOGOUT", true, 0); }, 10000))
        << Log();
    EXPECT_TRUE(
        WaitUntil([&] { return Log().find("CheckLogout m_fd") != std::string::npos; }, 10000));
}
#endif

TEST_F(OstrelOperations, ShortOperationsAreAnsweredWhileAStartWaits) {
    std::string release = root_.path() + "/release-start";
    InstallHastorPeer(R"({"tray_started":true,"starts":{"8":[{"wait_file":)" +
                      ostreltest::JsonString(release) + R"(},{"result":0}]}})");
    testsupport::ScopedEnv wait("MORVANE_OSTREL_REMOTE_WAIT_MS", "60000");
    ASSERT_TRUE(StartAgent());
    ASSERT_EQ(StartSession(), Record("START_SERVICE", true, 0));

    std::atomic<bool> startAnswered{false};
    std::string startReply;
    std::thread start([&] {
        startReply = Op("op=START_REMOTE_SESSION&arg1=8");
        startAnswered = true;
    });
    ASSERT_TRUE(WaitUntil([&] { return !HastorEventsOf("order").empty(); }, 20000));
    // A long operation that comes now waits for the one in hand.
    std::string languageReply;
    std::thread language([&] { languageReply = Op("op=SET_LANGUAGE&arg1=en_US"); });
    ASSERT_TRUE(WaitUntil(
        [&] {
            return Log().find("SET_LANGUAGE waits for the long operation") != std::string::npos;
        },
        20000));
    // Short ones are answered at once, token ones included.
    EXPECT_EQ(Op("op=CHECK_ALIVE"), Record("CHECK_ALIVE", true, 0));
    EXPECT_EQ(Op("op=GET_SESSIONID"), Record("GET_SESSIONID", true, 0, "TWFID-0001"));
    EXPECT_EQ(Op("op=GET_CLIENT_VER"), Record("GET_CLIENT_VER", true, 0, kVersion));
    EXPECT_FALSE(startAnswered);
    EXPECT_TRUE(Lines(langRecord_).empty());

    root_.WriteFile("/release-start", "");
    start.join();
    language.join();
    EXPECT_EQ(startReply, Record("START_REMOTE_SESSION", true, 0));
    EXPECT_EQ(languageReply, Record("SET_LANGUAGE", true, 0));
    // The language was held until the start ended (its record stayed empty
    // above); when the two client threads read their replies says nothing
    // of the order in which ostrel ran them.
    EXPECT_EQ(Lines(langRecord_), (std::vector<std::string>{"en_US"}));
}

TEST_F(OstrelOperations, TheEndOfHastorsSessionEndsThePendingWait) {
    // The waits are long here: each must end with hastor's end, not run out.
    testsupport::ScopedEnv service("MORVANE_OSTREL_SERVICE_WAIT_MS", "60000");
    testsupport::ScopedEnv remote("MORVANE_OSTREL_REMOTE_WAIT_MS", "60000");
    ASSERT_TRUE(StartAgent());
    struct Case {
        const char* name;
        const char* config;
        const char* query;  // answered while hastor ends
        bool kill;          // kill -9 hastor once it waits, else it logs out itself
        std::string reply;
        // A killed hastor's end is seen first either at its link or by the
        // reaper; either ends the wait.
        std::vector<std::string> logged;
    } cases[] = {
        {"killed during a resource start",
         R"({"tray_started":true,"starts":{"8":[{"ignore":true}]}})",
         "op=START_REMOTE_SESSION&arg1=8",
         true,
         Record("START_REMOTE_SESSION", false, 3),
         {"its link closed", "it ended"}},
        {"logout during a resource start",
         R"({"tray_started":true,"starts":{"9":[{"logout":true}]}})",
         "op=START_REMOTE_SESSION&arg1=9",
         false,
         Record("START_REMOTE_SESSION", false, 3),
         {"it logged out"}},
        {"killed before its tray agent started",
         R"({"tray_started":false})",
         "op=START_SERVICE",
         true,
         Record("START_SERVICE", false, 2, "hastor ended before its tray agent started"),
         {"its link closed", "it ended"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        InstallHastorPeer(c.config);
        size_t hastors = HastorEventsOf("start").size();
        bool service = std::string(c.query) == "op=START_SERVICE";
        if (!service) {
            ASSERT_EQ(StartSession(), Record("START_SERVICE", true, 0));
            KeepRateLimit();
        } else {
            ASSERT_EQ(Op("op=SET_TWFID&arg1=TWFID-0001"), Record("SET_TWFID", true, 0));
        }
        size_t acks = HastorEventsOf("frame", 0xF00C).size();
        size_t orders = HastorEventsOf("order").size();
        std::string reply;
        auto sent = Clock::now();
        std::thread request([&] { reply = Op(c.query); });
        if (c.kill) {
            // Once hastor has its link (and, for a start, the order).
            ASSERT_TRUE(WaitUntil(
                [&] {
                    return service ? HastorEventsOf("frame", 0xF00C).size() > acks
                                   : HastorEventsOf("order").size() > orders;
                },
                20000));
            auto starts = HastorEventsOf("start");
            ASSERT_EQ(starts.size(), hastors + 1);
            ASSERT_TRUE(torvin::SignalDescendant(starts.back().pid, SIGKILL));
        }
        request.join();
        lastStart_ = Clock::now();
        EXPECT_EQ(reply, c.reply);
        EXPECT_LT(Clock::now() - sent, std::chrono::seconds(40));
        const std::string log = Log();
        EXPECT_TRUE(std::any_of(c.logged.begin(), c.logged.end(), [&](const std::string& why) {
            return log.find(why) != std::string::npos;
        })) << log;
        std::string ended = Log();
        EXPECT_EQ(ended.find("wait start remote session result timeout"), std::string::npos);
        EXPECT_EQ(ended.find("wait service event timeout !"), std::string::npos);
        ASSERT_TRUE(WaitUntil(
            [&] { return Op("op=CHECK_LOGOUT") == Record("CHECK_LOGOUT", true, 0); }, 20000));
        // A start after hastor's end is not left to wait either.
        if (!service) {
            KeepRateLimit();
            EXPECT_EQ(RemoteStart("1"), Record("START_REMOTE_SESSION", false, 3));
        }
    }
}

TEST_F(OstrelOperations, AResultJustAfterHastorsLimitIsStillDelivered) {
    // hastor gives a desktop 1500 ms here, and answers 200 ms after that
    // with its failure; the agent's wait is derived from the same limit.
    testsupport::ScopedEnv whole("MORVANE_OSTREL_REMOTE_WAIT_MS", nullptr);
    testsupport::ScopedEnv limit("MORVANE_OSTREL_DESKTOP_START_LIMIT_MS", "1500");
    InstallHastorPeer(R"({"tray_started":true,"starts":{"5":[{"sleep_ms":1700},{"result":3}]}})");
    ASSERT_TRUE(StartAgent());
    ASSERT_EQ(StartSession(), Record("START_SERVICE", true, 0));
    auto sent = Clock::now();
    EXPECT_EQ(RemoteStart("5"), Record("START_REMOTE_SESSION", false, 8));
    EXPECT_GE(Clock::now() - sent, std::chrono::milliseconds(1650));
    EXPECT_EQ(Log().find("nobody waits for"), std::string::npos) << Log();
}

// With no hastor to carry the order, a start is answered at once, not after
// the whole wait for an answer that cannot come.
TEST_F(OstrelOperations, AStartWithNoHastorToCarryItEndsAtOnce) {
    testsupport::ScopedEnv wait("MORVANE_OSTREL_REMOTE_WAIT_MS", "120000");
    ASSERT_TRUE(StartAgent());
    auto sent = Clock::now();
    EXPECT_EQ(RemoteStart("4"), Record("START_REMOTE_SESSION", false, 3));
    EXPECT_LT(Clock::now() - sent, std::chrono::seconds(60));
    EXPECT_NE(Log().find("the start of rc id:4 could not be sent to hastor"), std::string::npos)
        << Log();
}

// A hastor that ends before its link comes up ends the start at once.
TEST_F(OstrelOperations, AHastorThatEndsBeforeItsLinkEndsTheStartAtOnce) {
    root_.WriteFile("/usr/local/morvane/hastor/bin/hastor", "#!/bin/sh\nexit 3\n", 0755);
    testsupport::ScopedEnv wait("MORVANE_OSTREL_SERVICE_WAIT_MS", "120000");
    ASSERT_TRUE(StartAgent());
    auto sent = Clock::now();
    EXPECT_EQ(StartSession(),
              Record("START_SERVICE", false, 2, "hastor ended before its tray agent started"));
    EXPECT_LT(Clock::now() - sent, std::chrono::seconds(60));
    EXPECT_NE(Log().find("hastor's session ended before its tray agent started"), std::string::npos)
        << Log();
}

TEST_F(OstrelOperations, SigtermLogsHastorOutAndRemovesTheSocket) {
    InstallHastorPeer(R"({"tray_started":true,"starts":{"8":[{"ignore":true}]}})");
    testsupport::ScopedEnv wait("MORVANE_OSTREL_REMOTE_WAIT_MS", "60000");
    ASSERT_TRUE(StartAgent());
    ASSERT_EQ(StartSession(), Record("START_SERVICE", true, 0));
    std::string reply;
    std::thread start([&] { reply = Op("op=START_REMOTE_SESSION&arg1=8"); });
    ASSERT_TRUE(WaitUntil([&] { return !HastorEventsOf("order").empty(); }, 20000));
    auto sent = Clock::now();
    ASSERT_TRUE(torvin::SignalChild(agent_.pid(), SIGTERM));
    EXPECT_EQ(agent_.WaitExit(30000), 0);
    start.join();
    // The waiting start did not hold the stop up, and had its answer.
    EXPECT_LT(Clock::now() - sent, std::chrono::seconds(40));
    EXPECT_EQ(reply, Record("START_REMOTE_SESSION", false, 3));
    // hastor was asked to end its session before the socket went.
    EXPECT_FALSE(HastorEventsOf("frame", 0xF005).empty());
    struct stat st;
    EXPECT_NE(stat((root_.path() + "/run/morvane/hastor/ostrel.sock").c_str(), &st), 0);
    std::string log = Log();
    size_t signal = log.find("signal 15");
    ASSERT_NE(signal, std::string::npos) << log;
    EXPECT_LT(signal, log.find("removed"));
    EXPECT_LT(log.find("removed"), log.find("[main] end."));
}

}  // namespace
