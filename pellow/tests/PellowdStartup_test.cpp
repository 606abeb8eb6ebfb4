// pellowd as a process under a plain user: the abort marker, the end on
// each stop signal, its exit codes, its socket and log file, and the stop hook that
// leaves the marker after an abnormal end.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "PellowTestSupport.h"
#include "Torvin/ProcessSignal.h"

using namespace pellowtest;

namespace {

constexpr uid_t kPlainUser = 65534;

class PellowdProcess : public ::testing::Test {
protected:
    void SetUp() override {
        chmod(root.path().c_str(), 0755);
        for (const char* dir : {"/run/morvane/hastor", "/var/log/morvane/hastor"}) {
            chmod(root.MakeDir(dir).c_str(), 01777);
        }
        root.MakeDir("/etc/morvane/hastor");
        // Root's daemons' log folder, as root's own is on a machine: the
        // daemon's user's.
        const std::string logs = root.MakeDir("/var/log/morvane/root");
        if (geteuid() == 0) {
            ASSERT_EQ(0, chown(logs.c_str(), kPlainUser, kPlainUser));
        }
        chmod(logs.c_str(), 0700);
        devices = root.WriteFile("/devices", "1 2 0x1234 0x0001 3 Disk A\n");
    }
    void TearDown() override {
        if (pid_ > 0) {
            torvin::SignalChild(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
    }
    // Starts the binary as the plain user when the tests run as root.
    void Spawn(const char* binary, const std::vector<std::string>& env = {}) {
        pid_ = fork();
        if (pid_ == 0) {
            setenv("PELLOWD_FAKE_DEVICES", devices.c_str(), 1);
            for (const auto& entry : env) {
                putenv(strdup(entry.c_str()));
            }
            if (geteuid() == 0 && (setgid(kPlainUser) != 0 || setuid(kPlainUser) != 0)) {
                _exit(120);
            }
            execl(binary, binary, static_cast<char*>(nullptr));
            _exit(121);
        }
    }
    int WaitExit(int timeout_ms = 30000) {
        auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
        while (std::chrono::steady_clock::now() < end) {
            int status = 0;
            if (waitpid(pid_, &status, WNOHANG) == pid_) {
                pid_ = -1;
                return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return -1;
    }
    std::string Marker() const { return root.path() + "/run/morvane/hastor/pellowd_abort"; }

    testsupport::TempRoot root;
    std::string devices;
    pid_t pid_ = -1;
};

TEST_F(PellowdProcess, SigtermEndsTheLoopInOrderWithStatusZero) {
    Spawn(PELLOWD_FAKE_BINARY);
    std::string path = SocketPath(root);
    ASSERT_TRUE(testsupport::WaitForUnixServer(path));
    struct stat st {};
    ASSERT_EQ(0, stat(path.c_str(), &st));
    EXPECT_EQ(0666u, st.st_mode & 07777);
    PeerClient map;
    ASSERT_TRUE(Declare(map, path, "{\"id\":\"m\",\"type\":1}"));
    EXPECT_EQ(0, MapStatus(map, 0x0201));
    ASSERT_TRUE(torvin::SignalChild(pid_, SIGTERM));
    EXPECT_EQ(0, WaitExit());
    std::string log = DaemonLog(root);
    size_t at = 0;
    for (const char* line : {"SIGTERM received", "event_base_dispatch end with ret=0",
                             "exit hotplug listener thread", "service main thread exit with 0"}) {
        size_t next = log.find(line, at);
        EXPECT_NE(std::string::npos, next) << line;
        at = next == std::string::npos ? at : next;
    }
    std::string log_path = root.path() + "/var/log/morvane/root/pellowd.log";
    ASSERT_EQ(0, stat(log_path.c_str(), &st));
    EXPECT_EQ(0640u, st.st_mode & 07777);
}

// Every stop signal ends the loop in order with 0, and the daemon's socket
// file goes with it; a file that took the name since is left alone.
TEST_F(PellowdProcess, EveryStopSignalEndsTheLoopAndTakesTheSocketFileWithIt) {
    const struct {
        int signo;
        const char* logged;
    } cases[] = {
        {SIGTERM, "SIGTERM received"}, {SIGINT, "SIGINT received"}, {SIGHUP, "SIGHUP received"}};
    std::string path = SocketPath(root);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.logged);
        unlink((root.path() + "/var/log/morvane/root/pellowd.log").c_str());
        Spawn(PELLOWD_FAKE_BINARY);
        ASSERT_TRUE(testsupport::WaitForUnixServer(path));
        ASSERT_TRUE(torvin::SignalChild(pid_, c.signo));
        EXPECT_EQ(0, WaitExit());
        EXPECT_NE(std::string::npos, DaemonLog(root).find(c.logged)) << DaemonLog(root);
        struct stat st {};
        EXPECT_NE(0, lstat(path.c_str(), &st));
    }
    // Another socket of the daemon's user at the name, put there while it
    // ran: not the one the daemon bound, so it stays.
    Spawn(PELLOWD_FAKE_BINARY);
    ASSERT_TRUE(testsupport::WaitForUnixServer(path));
    ASSERT_EQ(0, rename(path.c_str(), (path + ".moved").c_str()));
    testsupport::RecordingListener other(path);
    ASSERT_TRUE(other.ok());
    if (geteuid() == 0) {
        ASSERT_EQ(0, lchown(path.c_str(), kPlainUser, kPlainUser));
    }
    ASSERT_TRUE(torvin::SignalChild(pid_, SIGTERM));
    EXPECT_EQ(0, WaitExit());
    struct stat st {};
    ASSERT_EQ(0, lstat(path.c_str(), &st));
    EXPECT_TRUE(S_ISSOCK(st.st_mode));
}

TEST_F(PellowdProcess, TheAbortMarkerHoldsMapOrdersBackForFiveSeconds) {
    std::string marker = root.WriteFile("/run/morvane/hastor/pellowd_abort", "");
    if (geteuid() == 0) {
        ASSERT_EQ(0, chown(marker.c_str(), kPlainUser, kPlainUser));
    }
    auto started = std::chrono::steady_clock::now();
    Spawn(PELLOWD_FAKE_BINARY);
    std::string path = SocketPath(root);
    ASSERT_TRUE(testsupport::WaitForUnixServer(path));
    EXPECT_NE(0, access(marker.c_str(), F_OK));
    PeerClient s1, map;
    ASSERT_TRUE(Declare(s1, path, RedirConnectBody("s1", {{1, 30}}, {{0x1234, 1}})));
    ASSERT_TRUE(Declare(map, path, "{\"id\":\"m\",\"type\":1}"));
    // Within the first seconds: no answer, no order, and map information
    // is still served.
    map.Send(502, MapControlBody(0x0201, "s1", true));
    EXPECT_EQ(0, MapStatus(map, 0x0201));
    bool early = std::chrono::steady_clock::now() - started < std::chrono::milliseconds(4500);
    if (early) {
        EXPECT_TRUE(s1.Silent(50));
    }
    // Later the same order is carried out.
    ASSERT_TRUE(testsupport::WaitUntil(
        [&] {
            map.Send(502, MapControlBody(0x0201, "s1", true));
            return MapStatus(map, 0x0201) == 1;
        },
        30000));
    EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(4900));
    Frame frame;
    ASSERT_TRUE(s1.Receive(frame));
    EXPECT_EQ(RedirControl(0x0201, 1, true), frame.body);
    std::string log = DaemonLog(root);
    EXPECT_NE(std::string::npos, log.find("map service not enabled, ignore this map control msg"));
    EXPECT_LT(log.find("disable map service"), log.find("enable map service\n"));
}

TEST_F(PellowdProcess, AMarkerThatCannotBeRemovedStillDelaysTheStart) {
    if (geteuid() != 0) {
        GTEST_SKIP() << "needs root to leave a marker the daemon's user cannot remove";
    }
    root.WriteFile("/run/morvane/hastor/pellowd_abort", "");  // root's, in a sticky folder
    Spawn(PELLOWD_FAKE_BINARY);
    ASSERT_TRUE(testsupport::WaitForUnixServer(SocketPath(root)));
    EXPECT_EQ(0, access(Marker().c_str(), F_OK));
    ASSERT_TRUE(testsupport::WaitUntil(
        [&] { return DaemonLog(root).find("disable map service") != std::string::npos; }, 20000));
    EXPECT_NE(std::string::npos, DaemonLog(root).find("delete abort notify file failed"));
}

// The run folder is open to all: a marker another user planted there neither
// holds map orders back nor stays to block the service's own marker.
using HostilePellowdMarker = PellowdProcess;

TEST_F(HostilePellowdMarker, AMarkerPlantedByAnotherUserDoesNotHoldMapOrdersBack) {
    if (geteuid() != 0) {
        GTEST_SKIP() << "needs root to plant a file as another user";
    }
    constexpr uid_t kOtherUser = kPlainUser - 1;  // neither the daemon's user nor root
    std::string marker = root.WriteFile("/run/morvane/hastor/pellowd_abort", "");
    ASSERT_EQ(0, chown(marker.c_str(), kOtherUser, kOtherUser));
    Spawn(PELLOWD_FAKE_BINARY);
    std::string path = SocketPath(root);
    ASSERT_TRUE(testsupport::WaitForUnixServer(path));
    PeerClient s1, map;
    ASSERT_TRUE(Declare(s1, path, RedirConnectBody("s1", {{1, 30}}, {{0x1234, 1}})));
    ASSERT_TRUE(Declare(map, path, "{\"id\":\"m\",\"type\":1}"));
    // The very first order is carried out: the map service was never held back.
    ASSERT_TRUE(map.Send(502, MapControlBody(0x0201, "s1", true)));
    Frame frame;
    ASSERT_TRUE(s1.Receive(frame));
    EXPECT_EQ(RedirControl(0x0201, 1, true), frame.body);
    std::string log = DaemonLog(root);
    EXPECT_NE(std::string::npos, log.find("is not a file of root but of uid 65533, ignored"))
        << log;
    EXPECT_EQ(std::string::npos, log.find("disable map service")) << log;
}

TEST_F(HostilePellowdMarker, TheStopHookReplacesAFileAnotherUserLeftAtTheMarkersName) {
    if (geteuid() != 0) {
        GTEST_SKIP() << "needs root to plant a file as another user";
    }
    std::string marker = root.WriteFile("/run/morvane/hastor/pellowd_abort", "");
    ASSERT_EQ(0, chown(marker.c_str(), kPlainUser, kPlainUser));
    testsupport::ChildProcess tool;
    ASSERT_TRUE(tool.Start({PELLOWD_MARK_ABORT_BINARY}));
    EXPECT_EQ(0, tool.WaitExit(30000));
    struct stat st {};
    ASSERT_EQ(0, lstat(marker.c_str(), &st));
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(0u, st.st_uid);
}

TEST_F(PellowdProcess, AStartThatCannotListenEndsWithMinusOne) {
    rmdir((root.path() + "/run/morvane/hastor").c_str());
    Spawn(PELLOWD_FAKE_BINARY);
    EXPECT_EQ(255, WaitExit());
    std::string log = DaemonLog(root);
    EXPECT_NE(std::string::npos, log.find("evconnlistener_new_bind failed"));
    EXPECT_NE(std::string::npos, log.find("service start failed, ret=-990"));
    EXPECT_NE(std::string::npos, log.find("exit hotplug listener thread"));
    EXPECT_NE(std::string::npos, log.find("service main thread exit with -1"));
}

TEST_F(PellowdProcess, TheLogIsNotWrittenThroughALink) {
    std::string target = root.path() + "/elsewhere.log";
    std::string link = root.path() + "/var/log/morvane/root/pellowd.log";
    ASSERT_EQ(0, symlink(target.c_str(), link.c_str()));
    Spawn(PELLOWD_FAKE_BINARY);
    ASSERT_TRUE(testsupport::WaitForUnixServer(SocketPath(root)));
    torvin::SignalChild(pid_, SIGTERM);
    EXPECT_EQ(0, WaitExit());
    EXPECT_NE(0, access(target.c_str(), F_OK));
}

using HostilePellowdLog = PellowdProcess;

// A file another user made at the daemon's log name in the shared log folder
// is never opened, and keeps nothing out of the daemon's log, which lies in
// root's daemons' folder.
TEST_F(HostilePellowdLog, AFilePlantedAtTheSharedLogNameIsNotOpenedAndKeepsNothingOut) {
    if (geteuid() != 0) {
        GTEST_SKIP() << "needs root to plant a file as another user";
    }
    constexpr uid_t kOtherUser = kPlainUser - 1;  // neither the daemon's user nor root
    std::string planted = root.WriteFile("/var/log/morvane/hastor/pellowd.log", "planted\n", 0600);
    ASSERT_EQ(0, chown(planted.c_str(), kOtherUser, kOtherUser));
    Spawn(PELLOWD_FAKE_BINARY);
    ASSERT_TRUE(testsupport::WaitForUnixServer(SocketPath(root)));
    torvin::SignalChild(pid_, SIGTERM);
    EXPECT_EQ(0, WaitExit());
    EXPECT_NE(std::string::npos, DaemonLog(root).find("service main thread exit with 0"))
        << DaemonLog(root);
    EXPECT_EQ("planted\n", testsupport::ReadFile(planted));
}

TEST(PellowdStopHook, TheUnitLeavesTheMarkerOnlyAfterAnAbnormalEnd) {
    std::string unit = testsupport::ReadFile(PELLOWD_UNIT_FILE);
    EXPECT_NE(std::string::npos, unit.find("ExecStopPost="));
    EXPECT_NE(std::string::npos, unit.find("\"$SERVICE_RESULT\" = success ||"));
    EXPECT_NE(std::string::npos, unit.find("pellowd_mark_abort"));

    testsupport::TempRoot root;
    root.MakeDir("/run/morvane/hastor");
    std::string marker = root.path() + "/run/morvane/hastor/pellowd_abort";
    // A link planted at the marker's name is not followed.
    std::string target = root.path() + "/planted";
    ASSERT_EQ(0, symlink(target.c_str(), marker.c_str()));
    testsupport::ChildProcess tool;
    ASSERT_TRUE(tool.Start({PELLOWD_MARK_ABORT_BINARY}));
    tool.WaitExit(30000);
    EXPECT_NE(0, access(target.c_str(), F_OK));
    unlink(marker.c_str());
    ASSERT_TRUE(tool.Start({PELLOWD_MARK_ABORT_BINARY}));
    EXPECT_EQ(0, tool.WaitExit(30000));
    struct stat st {};
    ASSERT_EQ(0, lstat(marker.c_str(), &st));
    EXPECT_TRUE(S_ISREG(st.st_mode));
}

}  // namespace
