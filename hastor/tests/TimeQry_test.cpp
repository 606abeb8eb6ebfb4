// The time-query link against the VDC test server's time-query service: the
// fixed exchange and the cycles, broadcasts to the tray, a new session id,
// the VDC time for the desktop, the connect-timeout status, and replies that
// are garbage, too long or never come (the link is opened again).
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <rapidjson/document.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "EventFile.h"
#include "AgentService.h"
#include "ClientState.h"
#include "ServiceManager.h"
#include "TestSupport.h"
#include "TimeQry.h"
#include "TimeQryService.h"
#include "TupalClient.h"
#include "VdcFixture.h"

using testsupport::RecordingListener;
using testsupport::WaitUntil;

namespace {

class TimeQryTest : public vdctest::VdcTest {
protected:
    // Stops the link before dropping it, so its thread has ended before the object goes. It then
    // clears the process-wide VDC-time request and the current VDC, so that no test inherits them.
    void TearDown() override {
        if (query_) {
            query_->Stop();
            query_.reset();
        }
        TimeQryService::GetInstance()->SetVdcTimeWanted(false);
        TupalClient::GetInstance()->ResetCurVdc();
        vdctest::VdcTest::TearDown();
    }
    // Starts the test server with a time-query script and the link.
    void Start(const std::string& timequery, int ioSeconds = 10) {
        // The timequery script is spliced in as raw JSON, so callers pass an object: "{}", or one
        // with a "replies" map keyed by the client's message type.
        ASSERT_TRUE(
            StartPeer("{\"sslctx\":\"" + vdctest::kSslCtx + "\",\"timequery\":" + timequery + "}"));
        StartLink(ioSeconds);
    }
    void StartLink(int ioSeconds = 10) {
        // Each call makes a new TimeQry. Tests that start twice first stop or reset the old one.
        query_ = std::make_unique<TimeQry>();
        // The first argument is the cycle in milliseconds, which
        // StoppingEndsALongPauseBetweenCycles sets to an hour. The last is ioSeconds, which
        // BadRepliesOpenTheLinkAgain lowers to 1 for its cases, one of which never answers.
        query_->SetTimingForTesting(50, 100, 100, ioSeconds);
        ASSERT_TRUE(query_->Start(0));
    }
    // The client's message types in the order the server got them.
    std::vector<int> Types() const {
        std::vector<int> types;
        // Each "timq" event is one message the server received, and its "type" is the client's
        // message type.
        for (const auto& e : peer_->Events("timq")) {
            types.push_back(e["type"].GetInt());
        }
        return types;
    }
    // Waits at most 30 s. It returns false if fewer than count messages have arrived by then.
    bool WaitForTimq(size_t count) const { return peer_->WaitForEvents("timq", count, 30000); }

    std::unique_ptr<TimeQry> query_;
};

}  // namespace

TEST_F(TimeQryTest, ConnectsThenQueriesEveryCycle) {
    SetServiceRunning(true);
    Start("{}");
    // Four messages: the handshake's one plus at least three cycle queries.
    ASSERT_TRUE(WaitForTimq(4));
    auto types = Types();
    EXPECT_EQ(types[0], 4);  // once, at the end of the handshake
    // Every message after the first is the cycle query, type 3.
    for (size_t i = 1; i < types.size(); ++i) {
        EXPECT_EQ(types[i], 3) << i;
    }
    for (const auto& e : peer_->Events("timq")) {
        EXPECT_STREQ(e["session"].GetString(), vdctest::kTwfid);
    }
    // The link's opening carries the session id and derives no key.
    auto hello = peer_->Events("client_hello");
    // A single client hello shows the link was opened only once across all these cycles.
    ASSERT_EQ(hello.size(), 1u);
    EXPECT_STREQ(hello[0]["twfid"].GetString(), vdctest::kTwfid);
    EXPECT_TRUE(peer_->Events("handshake").empty());
    EXPECT_EQ(peer_->Events("timequery_opening").size(), 1u);
    // Stopping ends the thread at its next wait.
    query_->Stop();
    // IsExit is read straight after Stop returns, so Stop has already waited for the thread to
    // end.
    EXPECT_TRUE(query_->IsExit());
}

TEST_F(TimeQryTest, StoppingEndsALongPauseBetweenCycles) {
    SetServiceRunning(true);
    ASSERT_TRUE(StartPeer("{\"sslctx\":\"" + vdctest::kSslCtx + "\",\"timequery\":{}}"));
    query_ = std::make_unique<TimeQry>();
    // A cycle of an hour: the link is in its pause after the first query.
    query_->SetTimingForTesting(3600 * 1000, 100, 100, 10);
    ASSERT_TRUE(query_->Start(0));
    // Two messages: the type 4 and the first type 3. After these, the hour-long pause has begun.
    ASSERT_TRUE(WaitForTimq(2));
    const auto asked = std::chrono::steady_clock::now();
    query_->Stop();
    EXPECT_TRUE(query_->IsExit());
    // Five minutes is far below the hour-long cycle, yet it leaves room for a slow machine.
    EXPECT_LT(std::chrono::steady_clock::now() - asked, std::chrono::minutes(5));
    // Exactly two messages means no further cycle ran before the stop.
    EXPECT_EQ(Types().size(), 2u);
}

TEST_F(TimeQryTest, BroadcastsGoToTheTrayAndStatusCarriesTheFlux) {
    SetServiceRunning(true);
    // The listener is up before the link starts, so the first broadcast cannot be missed.
    RecordingListener tray(TrayPath());
    query_.reset();
    // The first type 3 query gets two replies: a broadcast (type 2) carrying text and flux 7/8,
    // then a status (type 1) with status 5 and flux 100/200.
    Start(
        "{\"replies\":{\"3\":[{\"type\":2,\"text\":\"Maintenance at 22:00\",\"up\":7,"
        "\"down\":8},{\"type\":1,\"status\":5,\"up\":100,\"down\":200}]}}");
    ASSERT_TRUE(tray.WaitFor(1));
    EXPECT_EQ(tray.Messages()[0],
              "{\"jsonrpc\":\"2.0\",\"method\":\"display_broadcast_msg\","
              "\"params\":{\"broadcast\":\"Maintenance at 22:00\"}}");
    // The test waits on the down flux because the status reply comes second. The values checked
    // are the status reply's 100 and 200, not the broadcast's 7 and 8.
    ASSERT_TRUE(WaitUntil([&] { return query_->GetFluxDown() == 200; }, 30000));
    EXPECT_EQ(query_->GetFluxUp(), 100u);
    EXPECT_EQ(query_->GetStatus(), 5);
    // No second message within 300 ms: the status reply sent nothing to the tray.
    EXPECT_FALSE(tray.WaitFor(2, 300));  // one broadcast only
}

TEST_F(TimeQryTest, ANewSessionIdReplacesTheOldOne) {
    SetServiceRunning(true);
    RecordingListener tray(TrayPath());
    std::string dir;
    // The portal answers /por/timequery.csp with an empty 200 and records every request to
    // requests.jsonl.
    ASSERT_TRUE(MakePortalFolder(dir));
    std::ofstream(dir + "/script.json")
        << "{\"paths\":{\"/por/timequery.csp\":{\"status\":200,\"body\":\"\"}}}";
    // The flux of a status reply, then the new session id.
    ASSERT_TRUE(StartPeer("{\"sslctx\":\"" + vdctest::kSslCtx +
                              "\",\"timequery\":{\"replies\":{\"3\":["
                              "{\"type\":1,\"status\":5,\"up\":100,\"down\":200},"
                              "{\"type\":4,\"session\":\"newsession012345\"},"
                              "{\"type\":1,\"status\":1}]}}}",
                          Portal(dir, "script.json", "requests.jsonl")));
    // Only the link is started here, because StartPeer was already called with the portal.
    StartLink();
    ASSERT_TRUE(tray.WaitFor(1));
    EXPECT_EQ(tray.Messages()[0],
              "{\"jsonrpc\":\"2.0\",\"method\":\"sync_session_id\","
              "\"params\":{\"session_id\":\"newsession012345\"}}");
    // The new id also becomes the ServiceManager's session id.
    EXPECT_EQ(ServiceManager::GetInstance()->GetSessionId(), "newsession012345");
    ASSERT_TRUE(WaitUntil(
        [&] {
            // The lambda stops at the first type 2 message the server got. That message must
            // already carry the new id.
            for (const auto& e : peer_->Events("timq")) {
                if (e["type"].GetInt() == 2) {
                    return std::string(e["session"].GetString()) == "newsession012345";
                }
            }
            return false;
        },
        30000));
    // The old session was logged out at the VDC with the flux it had.
    auto requests = testsupport::EventFile(dir + "/requests.jsonl").Records();
    // Exactly one portal request: the logout of the old session.
    ASSERT_EQ(requests.size(), 1u);
    const rapidjson::Document& request = requests[0];
    EXPECT_STREQ(request["path"].GetString(), "/por/timequery.csp");
    EXPECT_STREQ(request["method"].GetString(), "POST");
    // The query names the old id kTwfid, an empty allocateVip and the flux 100/200 from the status
    // reply that came before the new id.
    EXPECT_EQ(std::string(request["query"].GetString()),
              std::string("msg=logout&oldsessid=") + vdctest::kTwfid +
                  "&allocateVip=&fluxup=100&fluxdown=200");
    // The logout goes out with the new session's TWFID cookie.
    EXPECT_NE(std::string(request["cookie"].GetString()).find("TWFID=newsession012345"),
              std::string::npos);
    // Nothing more went to the tray.
    EXPECT_FALSE(tray.WaitFor(2, 300));
}

TEST_F(TimeQryTest, TheVdcTimeGoesToTheDesktopOncePerMinute) {
    SetServiceRunning(true);
    // The 4242 passed here matches the socket name corvel listens on below.
    AgentService::GetInstance()->SetCurrentRc(11, 4242, 0);
    RecordingListener corvel(runDir_ + "/spicec/socket.[4242]");
    ASSERT_TRUE(corvel.ok());
    TimeQryService::GetInstance()->SetVdcTimeWanted(true);
    Start("{}");
    ASSERT_TRUE(corvel.WaitFor(1));
    EXPECT_EQ(corvel.Messages()[0],
              "{\"jsonrpc\":\"2.0\",\"method\":\"display_vdc_time\","
              "\"params\":{\"vdc_time\":\"2026-12-13 08:00:00\"}}");
    // With 50 ms cycles, eight messages take far less than a minute. So exactly one type 5 message
    // is expected among them.
    ASSERT_TRUE(WaitForTimq(8));
    int vdcTime = 0;
    for (int type : Types()) {
        vdcTime += type == 5;
    }
    EXPECT_EQ(vdcTime, 1);
    // The service records when the VDC time was last asked for.
    EXPECT_NE(TimeQryService::GetInstance()->GetLastVdcTimeQuery(), 0);
}

TEST_F(TimeQryTest, ConnectTimeoutStatusLogsTheUdmVdcOut) {
    SetServiceRunning(true);
    // Here the type 3 reply is a single object, not a list: a status of -12.
    ASSERT_TRUE(StartPeer("{\"sslctx\":\"" + vdctest::kSslCtx +
                          "\",\"timequery\":{\"replies\":{\"3\":{\"type\":1,\"status\":-12}}}}"));
    ServiceManager::GetInstance()->SetUDMMode(true);
    TupalClient* client = TupalClient::GetInstance();
    // The client gets the server's address, a cookie line carrying a UDM TWFID, and current VDC 2.
    // This gives the timeout something to clear.
    ASSERT_TRUE(client->SetVdcIPPort("127.0.0.1:" + std::to_string(peer_->Port())));
    ASSERT_EQ(client->UpdateTwfID({"h\tFALSE\t/\tTRUE\t0\tTWFID\tudm0123456789abc"}), 0);
    client->SetCurVdc(2, "keyB");
    testsupport::LogCapture log;
    StartLink();
    // In UDM mode the -12 status ends the link's thread.
    ASSERT_TRUE(WaitUntil([&] { return query_->IsExit(); }, 30000));
    EXPECT_TRUE(log.Contains("[timeqry] connect timeout."));
    EXPECT_EQ(client->GetVdcSessionId(), "");
    EXPECT_EQ(client->GetCurVdcId(), -1);
    // Every message carries the session from the cookie line, not kTwfid.
    for (const auto& e : peer_->Events("timq")) {
        EXPECT_STREQ(e["session"].GetString(), "udm0123456789abc");
    }
}

// The VDC ends the client's sign-in over the link: a logout (type 3) or the
// connect-timeout status. Outside UDM mode the tray is asked to end (its end
// ends hastor); in UDM mode the VDC's own session is logged out instead.
TEST_F(TimeQryTest, TheVdcLogsTheClientOut) {
    SetServiceRunning(true);
    // trayEnds, linkEnds and serverLogout give the expected outcome of each case. logged is the
    // log text that shows the reply was handled.
    struct Case {
        const char* name;
        std::string replies;
        bool udm;
        bool trayEnds;
        bool linkEnds;
        bool serverLogout;
        const char* logged;
    } cases[] = {
        {"logout", "[{\"type\":3},{\"type\":1,\"status\":1}]", false, true, false, false,
         "logout client, session is running("},
        {"logout in UDM mode", "[{\"type\":3},{\"type\":1,\"status\":1}]", true, false, true, true,
         "logout client, session is running("},
        {"connect timeout", "{\"type\":1,\"status\":-12}", false, true, true, false,
         "[timeqry] connect timeout."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case starts with no link and no server, and builds new ones below.
        query_.reset();
        peer_.reset();
        testsupport::ChildProcess tray;
        // The tray is a child sleeping 60 s. Registering its pid lets the test see whether it gets
        // SIGTERM.
        ASSERT_TRUE(tray.Start({"sleep", "60"}));
        ClientState::GetInstance()->SetTrayPid(tray.pid());
        TupalClient* client = TupalClient::GetInstance();
        client->ResetCurVdc();
        ServiceManager::GetInstance()->SetUDMMode(c.udm);
        ASSERT_TRUE(StartPeer("{\"sslctx\":\"" + vdctest::kSslCtx +
                              "\",\"timequery\":{\"replies\":{\"3\":" + c.replies + "}}}"));
        if (c.udm) {
            ASSERT_TRUE(client->SetVdcIPPort("127.0.0.1:" + std::to_string(peer_->Port())));
            ASSERT_EQ(client->UpdateTwfID({"h\tFALSE\t/\tTRUE\t0\tTWFID\tudm0123456789abc"}), 0);
            client->SetCurVdc(2, "keyB");
        }
        testsupport::LogCapture log;
        StartLink();
        // The test waits for the log line instead of a fixed time, and prints the whole log if it
        // never comes.
        ASSERT_TRUE(WaitUntil([&] { return log.Contains(c.logged); }, 30000)) << log.All();
        if (c.linkEnds) {
            ASSERT_TRUE(WaitUntil([&] { return query_->IsExit(); }, 30000));
        } else {
            // The link stays and goes on querying.
            const size_t seen = Types().size();
            // Two more messages show the link carried on querying after the logout.
            EXPECT_TRUE(WaitForTimq(seen + 2));
            EXPECT_FALSE(query_->IsExit());
        }
        if (c.trayEnds) {
            EXPECT_EQ(tray.WaitExit(30000), 128 + SIGTERM);
        } else {
            siginfo_t info;
            memset(&info, 0, sizeof(info));
            // WNOHANG with WNOWAIT checks the child without reaping it. A zero si_pid means it has
            // not exited.
            ASSERT_EQ(
                waitid(P_PID, static_cast<id_t>(tray.pid()), &info, WEXITED | WNOHANG | WNOWAIT),
                0);
            EXPECT_EQ(info.si_pid, 0) << "the tray was ended";
        }
        // Of the three cases, only the UDM logout marks the logout as coming from the server.
        EXPECT_EQ(query_->IsServerLogout(), c.serverLogout);
        if (c.udm) {
            EXPECT_EQ(client->GetVdcSessionId(), "");
            EXPECT_EQ(client->GetCurVdcId(), -1);
        }
        // The registered pid is cleared before this case's child goes out of scope.
        ClientState::GetInstance()->SetTrayPid(-1);
        query_->Stop();
    }
    ServiceManager::GetInstance()->SetUDMMode(false);
}

TEST_F(TimeQryTest, BadRepliesOpenTheLinkAgain) {
    SetServiceRunning(true);
    struct Case {
        const char* name;
        std::string reply;
        const char* logged;
    } cases[] = {
        {"garbage", "{\"raw_hex\":\"" + std::string(120, 'e') + "\"}",
         "client check msg head error"},
        {"payload beyond the buffer",
         "{\"type\":2,\"length\":517,\"text\":\"" + std::string(517, 'x') + "\"}",
         "longer than the 516"},
        {"closed mid-message", "{\"raw_hex\":\"41434b5100\"}", "client recv msg header failed"},
        {"no answer", "{\"silent\":true}", "client recv msg header failed"},
    };
    for (const Case& c : cases) {
        peer_.reset();
        query_.reset();
        testsupport::LogCapture log;
        // The first reply to a query is the bad one; then the server answers well.
        Start("{\"replies\":{\"3\":[" + c.reply + ",{\"type\":1,\"status\":1}]}}", 1);
        // A second client hello shows the link was opened again after the bad reply.
        ASSERT_TRUE(peer_->WaitForEvents("client_hello", 2, 30000)) << c.name;
        EXPECT_TRUE(WaitUntil([&] { return log.Contains(c.logged); }, 10000)) << c.name << "\n"
                                                                              << log.All();
        query_->Stop();
    }
}
