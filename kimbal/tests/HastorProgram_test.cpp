// The real hastor program takes the bar's requests on hastor.sock as the bar
// writes them: the resource list (empty here: nothing was signed in, so its
// handler answers nothing), the resources in use sent to the bar's socket
// (where the bar's conflict check reads them), and a desktop switch.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include <string>

#include "BarRequests.h"
#include "BarServer.h"
#include "OstrelPeer.h"
#include "TestSupport.h"
#include "Torvin/CommandRunner.h"
#include "Torvin/LocalSocket.h"
#include "Torvin/Paths.h"
#include "Tupalbar.h"

namespace {

TEST(HastorProgram, AnswersTheBarsRequests) {
    testsupport::TempRoot root;
    root.MakeDir("/var/log/morvane");
    OstrelPeer agent(root);
    ASSERT_TRUE(agent.ready());
    // The tray agent hastor starts: it ends when hastor asks it to.
    root.WriteFile("/usr/local/morvane/hastor/bin/fennig",
                   "#!/bin/sh\ntrap 'exit 0' TERM\nwhile :; do sleep 0.1; done\n", 0755);
    const std::string log = root.path() + "/var/log/morvane/hastor/hastor.log";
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
        kimbal::BarServer bar(nullptr);
        ASSERT_TRUE(bar.Listen(barSocket));
        int conflict = -100;
        bar.AddHandler("usb_manage_used_res_info",
                       [&](const kimbal::MvJsonParamsObj& p, std::string&) {
                           rapidjson::StringBuffer text;
                           rapidjson::Writer<rapidjson::StringBuffer> writer(text);
                           p.params.Accept(writer);
                           conflict = kimbal::CheckUSBManagementConflict(text.GetString());
                           return conflict < 0 ? -1 : 0;
                       });
        EXPECT_EQ(torvin::SendLocalRequest(hastorSocket, kimbal::GetUsedResesInfoRequest(barSocket),
                                           {}, nullptr),
                  torvin::LocalRequestStatus::kOk);
        ASSERT_TRUE(bar.ServeOne(20000));
        // Nothing runs yet: no conflict, the USB dialog would open.
        EXPECT_EQ(conflict, 0);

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
    kill(hastor, SIGTERM);
    int status = 0;
    if (!testsupport::WaitUntil([&] { return waitpid(hastor, &status, WNOHANG) == hastor; },
                                20000)) {
        kill(hastor, SIGKILL);
        waitpid(hastor, &status, 0);
    }
}

}  // namespace
