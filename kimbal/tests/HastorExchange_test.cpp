// The bar's requests as hastor takes them, from its hastor.sock server in this
// process and from the hastor program: the bar's own text of get_all_rclist,
// with its blanks, is answered with the resource list and records the bar's
// pid; get_used_reses_info makes hastor send the resources in use to the
// bar's socket, where the bar's conflict check reads them; switch_vdesktop
// reaches its handler.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>

#include "AgentService.h"
#include "BarRequests.h"
#include "BarMethods.h"
#include "Tupalbar.h"
#include "HastorSockServer.h"
#include "OstrelPeer.h"
#include "RcParser.h"
#include "ServiceManager.h"
#include "TestSupport.h"
#include "Torvin/CommandRunner.h"
#include "Torvin/LocalSocket.h"
#include "Torvin/Paths.h"
#include "TupalClient.h"
#include "Torvin/ProcessSignal.h"

namespace {

// The bar's socket as far as the resources in use go: hastor's answer meets
// the bar's conflict check; the value it gave, or -100 before any.
class UsedResourcesListener {
public:
    explicit UsedResourcesListener(const std::string& path) {
        listening_ = server_.Listen(path);
        kimbal::AddBarHandler(server_.methods(), "usb_manage_used_res_info",
                              [this](const kimbal::MvJsonParamsObj& p, garvo::RpcAnswer&) {
                                  conflict_ = pellow::CheckUSBManagementConflict(
                                      p.params, kimbal::LogConflictRecord);
                                  return conflict_ < 0 ? -1 : 0;
                              });
    }
    bool listening() const { return listening_; }
    // Serves hastor's one message; the conflict value, or -100 when none came.
    int Serve() { return server_.ServeOne(20000) ? conflict_ : -100; }

private:
    garvo::RpcServer server_;
    bool listening_ = false;
    int conflict_ = -100;
};

TEST(HastorExchange, GetAllRclistFromTheBar) {
    testsupport::TempRoot root;
    SetServiceRunning(true);
    TupalClient* client = TupalClient::GetInstance();
    client->SetSessionBarPid(-1);
    client->SetCurVdc(-1, "");
    ASSERT_TRUE(RcParser::GetInstance()->ParseRcList(
        testsupport::ReadFile(std::string(HASTOR_FIXTURES_DIR) + "/rclist_single.xml"), false));
    HastorSockServer server(*client);
    ASSERT_TRUE(server.Start(0));
    ASSERT_TRUE(testsupport::WaitUntil([&] { return server.IsListening(); }, 20000));

    std::string reply;
    EXPECT_EQ(torvin::SendLocalRequest(torvin::paths::Run("hastor.sock"),
                                       kimbal::GetAllRclistRequest(getpid()), {}, &reply),
              torvin::LocalRequestStatus::kOk);
    EXPECT_EQ(reply, R"({"jsonrpc":"2.0","id":1,"result":[{"id":7,"name":"Only Desktop"}]})");
    EXPECT_EQ(client->GetSessionBarPid(), getpid());
    server.Stop();
}

TEST(HastorExchange, UsedResourcesComeBackToTheBarsConflictCheck) {
    testsupport::TempRoot root;
    ASSERT_TRUE(torvin::EnsureRunDir());
    SetServiceRunning(true);
    TupalClient* client = TupalClient::GetInstance();
    HastorSockServer server(*client);
    ASSERT_TRUE(server.Start(0));
    ASSERT_TRUE(testsupport::WaitUntil([&] { return server.IsListening(); }, 20000));

    const std::string barSocket = torvin::paths::Run("kimbal.sock");
    UsedResourcesListener bar(barSocket);
    ASSERT_TRUE(bar.listening());
    // A desktop and a Windows Server host application: the conflict the tray shows.
    AgentService::GetInstance()->AddUsedResInfo(11, 0, 4321);
    AgentService::GetInstance()->AddUsedResInfo(20, 2, 777);
    EXPECT_EQ(torvin::SendLocalRequest(torvin::paths::Run("hastor.sock"),
                                       kimbal::GetUsedResesInfoRequest(barSocket), {}, nullptr),
              torvin::LocalRequestStatus::kOk);
    EXPECT_EQ(bar.Serve(), 5);
    server.Stop();
}

// The hastor program itself: it takes the bar's texts as the bar writes them
// (the resource list is empty here, nothing was signed in, so its handler
// answers nothing).
TEST(HastorExchange, TheHastorProgramTakesTheBarsRequests) {
    testsupport::TempRoot root;
    root.MakeDir("/var/log/morvane");
    OstrelPeer agent(root);
    ASSERT_TRUE(agent.ready());
    // The tray agent hastor starts: it ends when hastor asks it to.
    root.WriteFile("/usr/local/morvane/hastor/bin/fennig",
                   "#!/bin/sh\ntrap 'exit 0' TERM\nwhile :; do sleep 0.1; done\n", 0755);
    const std::string log = torvin::paths::UserLogDir(geteuid()) + "/hastor.log";
    pid_t hastor = torvin::SystemCommandRunner().Spawn(
        {HASTOR_BINARY, "-h", "127.0.0.1", "-p", "443", "-s", "sid", "-t", "0"}, {});
    ASSERT_GT(hastor, 0);
    const std::string hastorSocket = torvin::paths::Run("hastor.sock");
    bool up = testsupport::WaitUntil(
                  [&] {
                      return testsupport::ReadFile(log).find(" all services start success.") !=
                             std::string::npos;
                  },
                  30000) &&
              testsupport::WaitForUnixServer(hastorSocket, 30000);
    EXPECT_TRUE(up) << testsupport::ReadFile(log);

    if (up) {
        std::string reply;
        const std::string rclist = kimbal::GetAllRclistRequest(getpid());
        EXPECT_EQ(torvin::SendLocalRequest(hastorSocket, rclist, {}, &reply),
                  torvin::LocalRequestStatus::kOk);
        EXPECT_TRUE(testsupport::WaitUntil(
            [&] {
                std::string text = testsupport::ReadFile(log);
                return text.find("handler [get_all_rclist]") != std::string::npos &&
                       text.find("recv :" + rclist + " ,") != std::string::npos;
            },
            20000))
            << testsupport::ReadFile(log);

        const std::string barSocket = torvin::paths::Run("kimbal.sock");
        UsedResourcesListener bar(barSocket);
        ASSERT_TRUE(bar.listening());
        EXPECT_EQ(torvin::SendLocalRequest(hastorSocket, kimbal::GetUsedResesInfoRequest(barSocket),
                                           {}, nullptr),
                  torvin::LocalRequestStatus::kOk);
        // Nothing runs yet: no conflict, the USB dialog would open.
        EXPECT_EQ(bar.Serve(), 0);

        EXPECT_EQ(
            torvin::SendLocalRequest(hastorSocket, kimbal::SwitchVdesktopRequest(7), {}, nullptr),
            torvin::LocalRequestStatus::kOk);
        // Taken by its handler (no such desktop here, so its start fails), not refused.
        EXPECT_TRUE(testsupport::WaitUntil(
            [&] {
                std::string text = testsupport::ReadFile(log);
                return text.find("start vdesktop failed") != std::string::npos ||
                       text.find("switch vdesktop [ 7 ] success") != std::string::npos;
            },
            20000))
            << testsupport::ReadFile(log);
        const std::string text = testsupport::ReadFile(log);
        for (const char* refusal : {"json get object failed", "json version is not match",
                                    "json id is not", "can not find handle"}) {
            EXPECT_EQ(text.find(refusal), std::string::npos) << text;
        }
    }
    torvin::SignalChild(hastor, SIGTERM);
    int status = 0;
    if (!testsupport::WaitUntil([&] { return waitpid(hastor, &status, WNOHANG) == hastor; },
                                20000)) {
        torvin::SignalChild(hastor, SIGKILL);
        waitpid(hastor, &status, 0);
    }
}

}  // namespace
