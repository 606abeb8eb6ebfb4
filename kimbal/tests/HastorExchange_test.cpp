// The bar's requests as the real hastor.sock server of hastor takes them: the
// bar's own text of get_all_rclist, with its blanks, is answered with the
// resource list and records the bar's pid.
// Waiting for hastor's issue: its get_used_reses_info and switch_vdesktop handlers, which the bar's
// texts will then meet here too.
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>

#include "BarRequests.h"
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

}  // namespace
