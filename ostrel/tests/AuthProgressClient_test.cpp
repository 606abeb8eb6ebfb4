// pelgrim's key sign-in window as the agent drives it: the start with its
// options and the "auth_finish" notification on pelgrim.sock.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "AuthProgressClient.h"
#include "TestSupport.h"
#include "Torvin/Paths.h"

namespace {

class AuthProgressClientTest : public ::testing::Test {
protected:
    void SetUp() override {
        root_.MakeDir("/run/morvane/hastor");
        client_.SetConnectTries(3, 50);
    }
    std::string SocketPath() { return root_.path() + "/run/morvane/hastor/pelgrim.sock"; }

    testsupport::TempRoot root_;
    AuthProgressClient client_;
};

TEST_F(AuthProgressClientTest, DismissTellsTheOutcomeAndDisconnects) {
    testsupport::RecordingListener pelgrim(SocketPath());
    ASSERT_TRUE(pelgrim.ok());
    client_.DismissProgress(false);
    EXPECT_FALSE(client_.IsConnected());
    // A later sign-in connects anew.
    client_.DismissProgress(true);
    EXPECT_FALSE(client_.IsConnected());
    ASSERT_TRUE(pelgrim.WaitFor(2));
    EXPECT_EQ(pelgrim.Messages(),
              (std::vector<std::string>{
                  R"({"jsonrpc":"2.0","method":"auth_finish","params":{"status":0}})",
                  R"({"jsonrpc":"2.0","method":"auth_finish","params":{"status":1}})"}));
}

TEST_F(AuthProgressClientTest, MessagesUpTo1023BytesAreWrittenUnchanged) {
    testsupport::RecordingListener pelgrim(SocketPath());
    ASSERT_TRUE(pelgrim.ok());
    EXPECT_FALSE(client_.SendMessage(std::string(1024, 'x')));
    const std::string longest(1023, 'y');
    EXPECT_TRUE(client_.SendMessage(longest));
    client_.DismissProgress(true);
    ASSERT_TRUE(pelgrim.WaitFor(1));
    EXPECT_EQ(pelgrim.Messages()[0].substr(0, 1023), longest);
}

TEST_F(AuthProgressClientTest, NoPelgrimGivesUpAfterItsTries) {
    EXPECT_FALSE(client_.SendMessage("{}"));
    EXPECT_FALSE(client_.IsConnected());
    client_.DismissProgress(true);  // only logged
}

TEST_F(AuthProgressClientTest, TheWindowIsStartedWithItsOptions) {
    auto runner = std::make_shared<testsupport::ScriptedRunner>();
    runner->onSpawn = [](const std::vector<std::string>&) { return 4242; };
    torvin::SetRunnerForTesting(runner);
    client_.ShowUpdate("[fd00::1]", "443");
    torvin::SetRunnerForTesting(nullptr);
    ASSERT_EQ(runner->Calls().size(), 1u);
    EXPECT_EQ(runner->Calls()[0].argv,
              (std::vector<std::string>{torvin::paths::Bin("pelgrim"), "-h", "[fd00::1]", "-p",
                                        "443", "-i", "3"}));
}

}  // namespace
