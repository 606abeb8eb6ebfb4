// ostrel.sock lost while the agent runs: hastor finds the agent only by that
// name, so a START_SERVICE takes it back before it starts hastor, or answers
// with the holder's name; it never answers errCode 2 without a word. A socket
// the agent could not take the name back for is closed, not left polled.
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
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

    // The agent's socket moved off its name: lost to the agent, still
    // reachable by its clients at the new one, which this returns.
    std::string MoveSocketAside() {
        const std::string aside = root_.path() + "/run/morvane/hastor/aside.sock";
        EXPECT_EQ(rename(SocketPath().c_str(), aside.c_str()), 0) << strerror(errno);
        return aside;
    }

    // A server holds the name the agent lost, with its socket at `aside`.
    // Each start names the holder and starts no hastor; the socket the
    // agent could not keep is closed, where clients would otherwise wait
    // for an accept that never comes and wake its loop at every turn.
    void ExpectRefusedStartsServingNothing(const std::string& aside, const std::string& holder) {
        EXPECT_EQ(Op("op=START_SERVICE"), Record("START_SERVICE", false, 2, holder));
        EXPECT_EQ(testsupport::UnixServerAt(aside).pid, -1);
        const size_t before = Log().size();
        // Each start wakes the loop for its look at the name.
        constexpr long kStarts = 3;
        for (long start = 0; start < kStarts; ++start) {
            EXPECT_EQ(Op("op=START_SERVICE"), Record("START_SERVICE", false, 2, holder));
        }
        const std::string log = Log();
        const std::string added = log.size() >= before ? log.substr(before) : log;
        const std::string shown = added.substr(0, 4000);
        EXPECT_EQ(added.find("accept"), std::string::npos) << shown;
        // The starts' own lines, and those of a timed look at the name that
        // may fall among them.
        EXPECT_LE(std::count(added.begin(), added.end(), '\n'),
                  (kStarts + 1) * kLinesPerRefusedStart)
            << shown;
        EXPECT_TRUE(HastorEventsOf("start").empty());
    }

    // Once the holder has gone, the next start takes the name back.
    void ExpectTheNameTakenBack() {
        EXPECT_EQ(Op("op=START_SERVICE"), Record("START_SERVICE", true, 0));
        EXPECT_EQ(testsupport::UnixServerAt(SocketPath()).pid, agent_.pid());
    }

    static constexpr long kLinesPerRefusedStart = 4;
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

// A retake that fails: the name is held by a server of the agent's own user
// (a second agent, say), so the agent cannot serve it.
TEST_F(OstrelSocketName, AFailedRetakeClosesTheLostSocketAndLogsNothingEachTurn) {
    InstallHastorPeer(R"({"tray_started":true})");
    ASSERT_TRUE(StartAgent());
    ASSERT_EQ(SetSession(), Record("SET_TWFID", true, 0));
    const std::string aside = MoveSocketAside();
    {
        testsupport::RecordingListener own(SocketPath());
        ASSERT_TRUE(own.ok());
        ExpectRefusedStartsServingNothing(
            aside, "socket " + SocketPath() + " is in use by a running server");
    }
    ExpectTheNameTakenBack();
}

// The same with another user's server at the name: each start names that
// user, as a start does while another user's session holds hastor's names.
TEST_F(OstrelSocketName, HostileAFailedRetakeClosesTheLostSocketAndNamesTheHolder) {
    if (geteuid() != 0) {
        GTEST_SKIP() << "needs root to run a server as another user";
    }
    InstallHastorPeer(R"({"tray_started":true})");
    ASSERT_TRUE(StartAgent());
    ASSERT_EQ(SetSession(), Record("SET_TWFID", true, 0));
    ASSERT_EQ(chmod(root_.path().c_str(), 0755), 0);
    const std::string aside = MoveSocketAside();
    {
        testsupport::ForeignServer foreign(SocketPath());
        ASSERT_TRUE(foreign.ok());
        ExpectRefusedStartsServingNothing(aside, SocketPath() + " is held by uid 65534 (nobody)");
    }
    ExpectTheNameTakenBack();
}

}  // namespace
