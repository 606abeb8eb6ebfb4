// The bar's requests as the real hastor.sock server of hastor takes them: the
// bar's own text of get_all_rclist, with its blanks, is answered with the
// resource list and records the bar's pid; get_used_reses_info makes hastor
// send the resources in use to the bar's socket, where the bar's conflict
// check reads them.
#include <unistd.h>

#include <gtest/gtest.h>

#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include <string>

#include "AgentService.h"
#include "BarRequests.h"
#include "BarServer.h"
#include "Tupalbar.h"
#include "HastorSockServer.h"
#include "RcParser.h"
#include "ServiceManager.h"
#include "TestSupport.h"
#include "Torvin/LocalSocket.h"
#include "Torvin/Paths.h"
#include "TupalClient.h"

namespace {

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
    kimbal::BarServer bar(nullptr);
    ASSERT_TRUE(bar.Listen(barSocket));
    int conflict = -100;
    bar.AddHandler("usb_manage_used_res_info", [&](const kimbal::MvJsonParamsObj& p, std::string&) {
        rapidjson::StringBuffer text;
        rapidjson::Writer<rapidjson::StringBuffer> writer(text);
        p.params.Accept(writer);
        conflict = kimbal::CheckUSBManagementConflict(text.GetString());
        return conflict < 0 ? -1 : 0;
    });
    // A desktop and a Windows Server host application: the conflict the tray shows.
    AgentService::GetInstance()->AddUsedResInfo(11, 0, 4321);
    AgentService::GetInstance()->AddUsedResInfo(20, 2, 777);
    EXPECT_EQ(torvin::SendLocalRequest(torvin::paths::Run("hastor.sock"),
                                       kimbal::GetUsedResesInfoRequest(barSocket), {}, nullptr),
              torvin::LocalRequestStatus::kOk);
    ASSERT_TRUE(bar.ServeOne(20000));
    EXPECT_EQ(conflict, 5);
    server.Stop();
}

}  // namespace
