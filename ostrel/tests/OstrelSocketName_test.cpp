// ostrel.sock lost while the agent runs: hastor finds the agent only by that
// name, so a START_SERVICE takes it back before it starts hastor, or answers
// with the holder's name; it never answers errCode 2 without a word.
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>

#include "ForeignServer.h"
#include "OstrelOperationsFixture.h"
#include "TestSupport.h"

namespace {

using namespace ostreltest;

class OstrelSocketName : public OstrelOperations {
protected:
    std::string SocketPath() { return root_.path() + "/run/morvane/hastor/ostrel.sock"; }

    std::string SetSession() {
        EXPECT_EQ(Op("op=SET_SERVER&arg1=127.0.0.1&arg2=" + std::to_string(portal_->port())),
                  Record("SET_SERVER", true, 0));
        return Op("op=SET_TWFID&arg1=TWFID-0001");
    }
};

TEST_F(OstrelSocketName, ANameRemovedOrReplacedWhileRunningIsTakenBackByTheNextStart) {
    InstallHastorPeer(R"({"tray_started":true})");
    ASSERT_TRUE(StartAgent());
    ASSERT_EQ(SetSession(), Record("SET_TWFID", true, 0));
    const std::string path = SocketPath();
    const std::string beside = root_.path() + "/run/morvane/hastor/beside.sock";
    struct Case {
        const char* name;
        void (*lose)(const std::string& path, const std::string& beside);
    } cases[] = {
        {"removed", [](const std::string& path, const std::string&) { unlink(path.c_str()); }},
        {"replaced by a socket nobody serves",
         [](const std::string& path, const std::string& beside) {
             testsupport::MakeStaleSocket(beside);
             rename(beside.c_str(), path.c_str());
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(testsupport::UnixServerAt(path).pid, agent_.pid());
        c.lose(path, beside);
        ASSERT_EQ(testsupport::UnixServerAt(path).pid, -1);
        const size_t hastors = HastorEventsOf("start").size();
        EXPECT_EQ(Op("op=START_SERVICE"), Record("START_SERVICE", true, 0));
        // The hastor started now reached the agent at its name.
        EXPECT_EQ(HastorEventsOf("start").size(), hastors + 1);
        EXPECT_EQ(testsupport::UnixServerAt(path).pid, agent_.pid());
        EXPECT_NE(Log().find("took " + path + " back"), std::string::npos) << Log();
    }
}

// Another user's server at the name the agent lost: the start names that
// user, and no hastor is started that could not reach the agent. Once that
// server has gone, the next start takes the name back.
TEST_F(OstrelSocketName, HostileANameAnotherUsersServerTookIsNamedInTheAnswer) {
    if (geteuid() != 0) {
        GTEST_SKIP() << "needs root to run a server as another user";
    }
    InstallHastorPeer(R"({"tray_started":true})");
    ASSERT_TRUE(StartAgent());
    ASSERT_EQ(SetSession(), Record("SET_TWFID", true, 0));
    ASSERT_EQ(chmod(root_.path().c_str(), 0755), 0);
    const std::string path = SocketPath();
    ASSERT_EQ(unlink(path.c_str()), 0);
    {
        testsupport::ForeignServer foreign(path);
        ASSERT_TRUE(foreign.ok());
        for (int round = 0; round < 2; ++round) {
            EXPECT_EQ(Op("op=START_SERVICE"),
                      Record("START_SERVICE", false, 2, path + " is held by uid 65534 (nobody)"));
        }
        EXPECT_TRUE(HastorEventsOf("start").empty());
    }
    EXPECT_EQ(Op("op=START_SERVICE"), Record("START_SERVICE", true, 0));
    EXPECT_EQ(testsupport::UnixServerAt(path).pid, agent_.pid());
}

}  // namespace
