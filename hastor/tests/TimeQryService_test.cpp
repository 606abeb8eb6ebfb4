// The time-query service against the VDC test server: the time query and the
// terminal manager started once and stopped in their order, a time query kept
// on request, every thread joined at stop even while the worker replaces the
// time query on its own thread; and the UDM heartbeat at the server's interval
// that ends the client after the session time-out without a VDC.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <future>
#include <string>
#include <thread>

#include "AgentService.h"
#include "ClientState.h"
#include "DesktopTestSupport.h"
#include "ServiceManager.h"
#include "TcmgrdProtocol.h"
#include "TcmgrdTestSupport.h"
#include "TestSupport.h"
#include "TimeQryService.h"
#include "Torvin/AgentProtocol.h"
#include "TupalClient.h"
#include "VdcFixture.h"
#include "nadrel/RingBufferInterface.h"
#include "udmheartbeat.h"

using testsupport::WaitUntil;

namespace {

class LinkService : public tcmgrdtest::LinkTest {
protected:
    void SetUp() override {
        tcmgrdtest::LinkTest::SetUp();
        CLongConnTcmgrdWorker::Timing timing;
        timing.heartbeatMs = 100;
        timing.reconnectMs = 20;
        timing.headWaitMs = 50;
        service_->SetWorkerTimingForTesting(timing);
    }
    void TearDown() override {
        service_->UninitService();
        service_->DestroyTcmgrdWorker();
        ServiceManager::GetInstance()->SetUDMMode(false);
        ClientState::GetInstance()->SetTrayPid(-1);
        tcmgrdtest::LinkTest::TearDown();
    }

    size_t Hellos() {
        size_t n = 0;
        for (auto& e : peer_->Events("tcm")) {
            n += e["cmd"].GetInt() == tccm::kHello ? 1 : 0;
        }
        return n;
    }
    // Runs f on another thread and tells whether it ended within the deadline
    // (a deadlock would not).
    static bool EndsWithin(const std::function<void()>& f, int seconds) {
        auto done = std::async(std::launch::async, f);
        return done.wait_for(std::chrono::seconds(seconds)) == std::future_status::ready;
    }

    TimeQryService* service_ = TimeQryService::GetInstance();
};

TEST_F(LinkService, TheLinksStartOnceAndStopInTheirOrder) {
    // Heartbeats are not watched here: slow ones keep a loaded machine from
    // dropping the link (and with it the stop message) before the stop.
    CLongConnTcmgrdWorker::Timing timing;
    timing.heartbeatMs = 5000;
    timing.reconnectMs = 20;
    timing.headWaitMs = 50;
    service_->SetWorkerTimingForTesting(timing);
    root_.MakeDir("/run/morvane/hastor/spicec");
    testsupport::RecordingListener corvel(runDir_ + "/spicec/socket.[0]");
    ASSERT_TRUE(StartPeer("{\"tcmgr\":{}}"));
    ASSERT_TRUE(service_->InitService());
    EXPECT_FALSE(service_->HasTimeQuery());

    service_->StartTimeQueryThread();
    service_->StartTimeQueryThread();
    EXPECT_TRUE(service_->IsStarted());
    ASSERT_TRUE(peer_->WaitForEvents("timq", 1, 20000));
    ASSERT_TRUE(WaitUntil([&] { return Hellos() >= 1; }, 20000));
    auto worker = service_->GetTcmgrdWorker();
    ASSERT_TRUE(worker);
    ASSERT_TRUE(WaitUntil([&] { return worker->IsVdcConnected(); }, 20000));
    // corvel is told of the link state.
    ASSERT_TRUE(corvel.WaitFor(1));
    EXPECT_EQ(corvel.Messages()[0], "{\"method\":\"vdc_connected\"}\n");
    // One time query (the worker kept the one the service started) and one link.
    EXPECT_EQ(peer_->Events("timequery_opening").size(), 1u);
    EXPECT_EQ(Hellos(), 1u);
    service_->SetTimeQryUpdate(true);

    // Stopped: the time query goes, the worker says stop and ends.
    service_->StopTimeQueryThread(false);
    EXPECT_FALSE(service_->IsStarted());
    EXPECT_FALSE(service_->HasTimeQuery());
    EXPECT_TRUE(worker->IsExit());
    ASSERT_TRUE(WaitUntil(
        [&] {
            for (auto& e : peer_->Events("tcm")) {
                if (e["cmd"].GetInt() == tccm::kStop) {
                    return true;
                }
            }
            return false;
        },
        20000));

    // Started again: a new time query and the same worker on a new link.
    service_->StartTimeQueryThread();
    ASSERT_TRUE(WaitUntil([&] { return Hellos() >= 2; }, 20000));
    ASSERT_TRUE(WaitUntil([&] { return peer_->Events("timequery_opening").size() >= 2; }, 20000));
    EXPECT_EQ(service_->GetTcmgrdWorker(), worker);

    // Keeping the time query stops only the worker.
    service_->StopTimeQueryThread(true);
    EXPECT_TRUE(service_->HasTimeQuery());
    EXPECT_TRUE(worker->IsExit());
    service_->UninitService();
    EXPECT_FALSE(service_->HasTimeQuery());
}

TEST_F(LinkService, StopsNeverWaitOnAThreadThatWaitsOnThem) {
    // The link drops every few turns (unanswered heartbeats), so the worker
    // keeps stopping and starting the time query on its own thread while
    // this thread stops and starts the links.
    ASSERT_TRUE(StartPeer("{\"tcmgr\":{\"heartbeats\":\"silent\"}}"));
    ASSERT_TRUE(service_->InitService());
    for (int round = 0; round < 4; ++round) {
        service_->StartTimeQueryThread();
        ASSERT_TRUE(
            WaitUntil([&] { return Hellos() >= static_cast<size_t>(round + 1) * 2; }, 20000));
        ASSERT_TRUE(EndsWithin([&] { service_->StopTimeQueryThread(round % 2 == 0); }, 60))
            << round;
    }
    service_->StartTimeQueryThread();
    ASSERT_TRUE(EndsWithin([&] { service_->UninitService(); }, 60));
    EXPECT_FALSE(service_->HasTimeQuery());
    EXPECT_TRUE(service_->GetTcmgrdWorker()->IsExit());
    // A stop without anything running does nothing.
    service_->SetTimeQryUpdate(true);
    service_->StopTimeQueryThread(false);
}

// ---- the UDM heartbeat -----------------------------------------------------

class Heartbeat : public LinkService {
protected:
    void SetUp() override {
        LinkService::SetUp();
        ServiceManager::GetInstance()->SetUDMMode(true);
        TupalClient::GetInstance()->ResetCurVdc();
        UDMHeartBeat::SetSecondMsForTesting(20);
        ASSERT_TRUE(MakePortalFolder(dir_));
    }
    void TearDown() override {
        UDMHeartBeat::SetSecondMsForTesting(1000);
        LinkService::TearDown();
    }
    void StartPortal(const std::string& auth) {
        std::ofstream(dir_ + "/portal.json")
            << "{\"paths\":{\"/por/login_auth.csp\":{\"status\":200,\"headers\":[[\"Content-"
               "Type\",\"text/xml\"]],\"body\":\""
            << auth << "\"}}}";
        ASSERT_TRUE(StartPeer("{}", Portal(dir_, "portal.json", "portal.jsonl")));
    }
    size_t KeepAlives() {
        return desktoptest::PortalRequests(dir_ + "/portal.jsonl", "/por/udm_keepalive.csp").size();
    }
    std::string dir_;
};

TEST_F(Heartbeat, KeepAlivesAtTheIntervalAndTheTrayEndedWithoutAVdc) {
    StartPortal(
        "<Auth><heartbeatInterval>1</heartbeatInterval><sessionTimeout>5</sessionTimeout>"
        "</Auth>");
    testsupport::ChildProcess tray;
    ASSERT_TRUE(tray.Start({"sleep", "60"}));
    ClientState::GetInstance()->SetTrayPid(tray.pid());
    testsupport::LogCapture log;
    ASSERT_TRUE(service_->InitService());
    service_->StartHeartBeatWithUDM();
    // Five "seconds" without a VDC: the tray gets SIGTERM.
    const int status = tray.WaitExit(20000);
    ASSERT_NE(status, -1);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM) << status;
    EXPECT_TRUE(log.Contains("[UDM] heartbeat interval[1], logout timeout[5]"));
    EXPECT_TRUE(log.Contains("[UDM] not connect vdc timeout, logout UDM"));
    ASSERT_TRUE(WaitUntil([&] { return KeepAlives() >= 3; }, 20000));
    auto requests = desktoptest::PortalRequests(dir_ + "/portal.jsonl", "/por/udm_keepalive.csp");
    EXPECT_EQ(desktoptest::Param(requests[0], "dev"), "linux-pc");
    EXPECT_EQ(desktoptest::Param(requests[0], "type"), "cs");
    EXPECT_NE(std::string(requests[0]["cookie"].GetString())
                  .find("TWFID=" + std::string(vdctest::kTwfid)),
              std::string::npos);
    // The stop joins the heartbeat at once.
    ASSERT_TRUE(EndsWithin([&] { service_->StopHeartBeatWithUDM(); }, 10));
    EXPECT_TRUE(service_->GetHeartBeat()->IsExit());
}

TEST_F(Heartbeat, ASignedInVdcOrATimeOutOfZeroKeepsTheClient) {
    StartPortal(
        "<Auth><heartbeatInterval>1</heartbeatInterval><sessionTimeout>0</sessionTimeout>"
        "</Auth>");
    testsupport::ChildProcess tray;
    ASSERT_TRUE(tray.Start({"sleep", "60"}));
    ClientState::GetInstance()->SetTrayPid(tray.pid());
    ASSERT_TRUE(service_->InitService());
    service_->StartHeartBeatWithUDM();
    ASSERT_TRUE(WaitUntil([&] { return KeepAlives() >= 4; }, 20000));
    service_->UninitService();  // joins the heartbeat too
    EXPECT_TRUE(service_->GetHeartBeat()->IsExit());
    siginfo_t info;
    memset(&info, 0, sizeof(info));
    ASSERT_EQ(waitid(P_PID, static_cast<id_t>(tray.pid()), &info, WEXITED | WNOHANG | WNOWAIT), 0);
    EXPECT_EQ(info.si_pid, 0);  // still running
}

TEST(HeartbeatConfig, IntervalAndTimeOutFromTheReply) {
    struct Case {
        const char* xml;
        int rc;
        int interval;
        int timeout;
    } cases[] = {
        {"<Auth><heartbeatInterval>30</heartbeatInterval><sessionTimeout>0</sessionTimeout></Auth>",
         0, 30, 0},
        {"<Auth><heartbeatInterval>30</heartbeatInterval></Auth>", -1, 30, 3600},
        {"<Auth><heartbeatInterval>0</heartbeatInterval><sessionTimeout>9</sessionTimeout></Auth>",
         0, 60, 9},
        {"<Auth><heartbeatInterval>-5</heartbeatInterval><sessionTimeout>9</sessionTimeout></Auth>",
         0, 60, 9},
        {"<Auth><sessionTimeout>9</sessionTimeout></Auth>", -1, 60, 3600},
        {"not xml", -1, 60, 3600},
    };
    for (const auto& c : cases) {
        int interval = UDMHeartBeat::kDefaultInterval;
        int timeout = UDMHeartBeat::kDefaultLogoutTimeout;
        EXPECT_EQ(UDMHeartBeat::ParseIntervalConfig(c.xml, interval, timeout), c.rc) << c.xml;
        EXPECT_EQ(interval, c.interval) << c.xml;
        EXPECT_EQ(timeout, c.timeout) << c.xml;
    }
}

}  // namespace
