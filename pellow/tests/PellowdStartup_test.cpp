// pellowd as a process under a plain user: the abort marker, the end on
// each stop signal, its exit codes, its socket and log file; the stop hook
// that leaves the marker after an abnormal end; and where either looks for it.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <thread>

#include "PellowLog.h"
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
    // Root's own run folder, as root's is on a machine: the daemon's user's,
    // written by it alone.
    std::string RootRunDir() const {
        std::string dir = root.MakeDir("/run/morvane/wardeck");
        if (geteuid() == 0) {
            EXPECT_EQ(0, chown(dir.c_str(), kPlainUser, kPlainUser));
        }
        chmod(dir.c_str(), 0755);
        return dir;
    }
    // The abort marker an abnormal end left, the daemon's user's.
    std::string LeaveMarker() const {
        std::string marker = RootRunDir() + "/pellowd_abort";
        testsupport::Fd fd(open(marker.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0644));
        EXPECT_GE(fd.fd, 0);
        if (geteuid() == 0) {
            EXPECT_EQ(0, chown(marker.c_str(), kPlainUser, kPlainUser));
        }
        return marker;
    }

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
    std::string marker = LeaveMarker();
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
    std::string marker = LeaveMarker();
    // A folder of the daemon's user that even it may not write.
    chmod(RootRunDir().c_str(), 0555);
    Spawn(PELLOWD_FAKE_BINARY);
    ASSERT_TRUE(testsupport::WaitForUnixServer(SocketPath(root)));
    ASSERT_TRUE(testsupport::WaitUntil(
        [&] { return DaemonLog(root).find("disable map service") != std::string::npos; }, 20000));
    EXPECT_NE(std::string::npos, DaemonLog(root).find("delete abort notify file failed"));
    if (geteuid() != 0) {
        EXPECT_EQ(0, access(marker.c_str(), F_OK));  // root itself may remove it
    }
}

// The marker lies where only the daemon's user writes, and is looked for
// only there: nothing another user leaves in the shared run folder, or in a
// folder that stands in for root's without being root's alone, holds map
// orders back; root follows, opens and removes none of it.
TEST(HostilePellowdMarkerCheck, OnlyAMarkerInRootsOwnRunFolderCounts) {
    if (geteuid() != 0) {
        GTEST_SKIP() << "needs root to plant files as other users";
    }
    const uid_t planter = testsupport::kOtherUser;
    const uid_t victim = testsupport::kOtherUser - 1;
    testsupport::TempRoot root;
    chmod(root.path().c_str(), 0755);
    chmod(root.MakeDir("/run/morvane/hastor").c_str(), 01777);
    root.MakeDir("/var/log/morvane");
    pellow::log_init("pellowd");
    const std::string shared = root.path() + "/run/morvane/hastor/pellowd_abort";
    const std::string own = root.path() + "/run/morvane/wardeck";
    const std::string marker = own + "/pellowd_abort";
    const std::string elsewhere = root.path() + "/elsewhere";
    auto as = [](uid_t uid, const std::function<int()>& fn) {
        ASSERT_EQ(0, testsupport::RunAsUser(uid, fn));
    };
    // A folder of uid's with mode, holding a marker of uid's.
    auto marker_in = [&](const std::string& dir, uid_t uid, mode_t mode) {
        mkdir(dir.c_str(), mode);
        ASSERT_EQ(0, chmod(dir.c_str(), mode));
        ASSERT_EQ(0, chown(dir.c_str(), uid, uid));
        as(uid,
           [&] { return close(open((dir + "/pellowd_abort").c_str(), O_WRONLY | O_CREAT, 0644)); });
    };
    struct Case {
        const char* name;
        std::function<void()> plant;
        bool abnormal;
        // What must still stand as it was (empty: nothing).
        std::string kept;
    } cases[] = {
        {"nothing anywhere", [] {}, false, ""},
        {"the marker of an abnormal end", [&] { marker_in(own, 0, 0755); }, true, ""},
        {"a file in the shared run folder",
         [&] {
             as(planter, [&] { return close(open(shared.c_str(), O_CREAT | O_WRONLY, 0644)); });
         },
         false, shared},
        {"a link in the shared run folder",
         [&] {
             marker_in(elsewhere, 0, 0755);
             as(planter,
                [&] { return symlink((elsewhere + "/pellowd_abort").c_str(), shared.c_str()); });
         },
         false, shared},
        {"a FIFO in the shared run folder",
         [&] { as(planter, [&] { return mkfifo(shared.c_str(), 0666); }); }, false, shared},
        {"a folder in the shared run folder",
         [&] { as(planter, [&] { return mkdir(shared.c_str(), 0755); }); }, false, shared},
        {"a dead socket in the shared run folder",
         [&] {
             as(planter, [&] {
                 int fd = socket(AF_UNIX, SOCK_STREAM, 0);
                 sockaddr_un address{};
                 address.sun_family = AF_UNIX;
                 strncpy(address.sun_path, shared.c_str(), sizeof(address.sun_path) - 1);
                 int bound = bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address));
                 close(fd);
                 return bound;
             });
         },
         false, shared},
        {"root's run folder a link to a folder with a marker",
         [&] {
             marker_in(elsewhere, 0, 0755);
             ASSERT_EQ(0, symlink(elsewhere.c_str(), own.c_str()));
         },
         false, elsewhere + "/pellowd_abort"},
        {"root's run folder another user's", [&] { marker_in(own, victim, 0755); }, false, marker},
        {"root's run folder open to all", [&] { marker_in(own, 0, 0777); }, false, marker},
        {"a FIFO at the marker's name",
         [&] {
             marker_in(own, 0, 0755);
             ASSERT_EQ(0, unlink(marker.c_str()));
             ASSERT_EQ(0, mkfifo(marker.c_str(), 0644));
         },
         false, ""},
        {"a link at the marker's name",
         [&] {
             marker_in(elsewhere, 0, 0755);
             marker_in(own, 0, 0755);
             ASSERT_EQ(0, unlink(marker.c_str()));
             ASSERT_EQ(0, symlink((elsewhere + "/pellowd_abort").c_str(), marker.c_str()));
         },
         false, elsewhere + "/pellowd_abort"},
    };
    for (const auto& item : cases) {
        SCOPED_TRACE(item.name);
        for (const std::string& path : {shared, marker, elsewhere + "/pellowd_abort"}) {
            if (unlink(path.c_str()) != 0) {
                rmdir(path.c_str());
            }
        }
        if (unlink(own.c_str()) != 0) {
            rmdir(own.c_str());
        }
        item.plant();
        struct stat before {};
        if (!item.kept.empty()) {
            ASSERT_EQ(0, lstat(item.kept.c_str(), &before));
        }
        EXPECT_EQ(!item.abnormal, pellow::is_normal_start());
        struct stat after {};
        if (!item.kept.empty()) {
            ASSERT_EQ(0, lstat(item.kept.c_str(), &after));
            EXPECT_EQ(before.st_ino, after.st_ino);
            EXPECT_EQ(before.st_mode, after.st_mode);
            EXPECT_EQ(before.st_uid, after.st_uid);
        }
        // In a folder that is root's alone, whatever stood at the marker's
        // name is gone, so that it holds back no later start.
        if (item.kept != marker && lstat(own.c_str(), &after) == 0 && S_ISDIR(after.st_mode)) {
            EXPECT_NE(0, lstat(marker.c_str(), &after));
        }
    }
}

// A pellowd run as a process keeps map orders going at once when only the
// shared run folder holds a marker, and leaves that file alone.
using HostilePellowdMarker = PellowdProcess;

TEST_F(HostilePellowdMarker, AMarkerPlantedInTheSharedRunFolderDoesNotHoldMapOrdersBack) {
    if (geteuid() != 0) {
        GTEST_SKIP() << "needs root to plant a file as another user";
    }
    constexpr uid_t kOtherUser = kPlainUser - 1;  // neither the daemon's user nor root
    RootRunDir();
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
    EXPECT_EQ(std::string::npos, log.find("disable map service")) << log;
    EXPECT_EQ(0, access(marker.c_str(), F_OK));
}

// The stop hook, run as root, leaves the marker only in root's own run
// folder, made when missing; it refuses a folder there that is not root's
// alone, and clears what root itself left at the marker's name, without
// following or opening it.
TEST(HostilePellowdStopHook, TheMarkerIsLeftOnlyInRootsOwnRunFolder) {
    if (geteuid() != 0) {
        GTEST_SKIP() << "needs root to plant files as another user";
    }
    const uid_t planter = testsupport::kOtherUser;
    struct Case {
        const char* name;
        std::function<void(const std::string& root)> plant;
        int status;
    } cases[] = {
        {"no folder yet", [](const std::string&) {}, 0},
        {"things another user left in the shared run folder",
         [&](const std::string& root) {
             const std::string shared = root + "/run/morvane/hastor/pellowd_abort";
             ASSERT_EQ(
                 0, testsupport::RunAsUser(planter, [&] { return mkdir(shared.c_str(), 0755); }));
             ASSERT_EQ(0, testsupport::RunAsUser(
                              planter, [&] { return mkfifo((shared + "/fifo").c_str(), 0666); }));
         },
         0},
        {"a marker of an earlier end",
         [](const std::string& root) {
             mkdir((root + "/run/morvane/wardeck").c_str(), 0755);
             close(open((root + "/run/morvane/wardeck/pellowd_abort").c_str(), O_CREAT | O_WRONLY,
                        0644));
         },
         0},
        {"a FIFO at the marker's name",
         [](const std::string& root) {
             mkdir((root + "/run/morvane/wardeck").c_str(), 0755);
             ASSERT_EQ(0, mkfifo((root + "/run/morvane/wardeck/pellowd_abort").c_str(), 0644));
         },
         0},
        {"a link at the marker's name",
         [](const std::string& root) {
             mkdir((root + "/run/morvane/wardeck").c_str(), 0755);
             ASSERT_EQ(0, symlink((root + "/target").c_str(),
                                  (root + "/run/morvane/wardeck/pellowd_abort").c_str()));
         },
         0},
        {"an empty folder at the marker's name",
         [](const std::string& root) {
             ASSERT_EQ(0, mkdir((root + "/run/morvane/wardeck").c_str(), 0755));
             ASSERT_EQ(0, mkdir((root + "/run/morvane/wardeck/pellowd_abort").c_str(), 0755));
         },
         0},
        {"root's run folder a link",
         [&](const std::string& root) {
             ASSERT_EQ(0, mkdir((root + "/target").c_str(), 0777));
             ASSERT_EQ(0, chown((root + "/target").c_str(), planter, planter));
             ASSERT_EQ(
                 0, symlink((root + "/target").c_str(), (root + "/run/morvane/wardeck").c_str()));
         },
         1},
        {"root's run folder another user's",
         [&](const std::string& root) {
             ASSERT_EQ(0, mkdir((root + "/run/morvane/wardeck").c_str(), 0755));
             ASSERT_EQ(0, chown((root + "/run/morvane/wardeck").c_str(), planter, planter));
         },
         1},
        {"root's run folder open to all",
         [](const std::string& root) {
             ASSERT_EQ(0, mkdir((root + "/run/morvane/wardeck").c_str(), 0755));
             ASSERT_EQ(0, chmod((root + "/run/morvane/wardeck").c_str(), 0777));
         },
         1},
    };
    for (const auto& item : cases) {
        SCOPED_TRACE(item.name);
        testsupport::TempRoot root;
        chmod(root.path().c_str(), 0755);
        chmod(root.MakeDir("/run/morvane/hastor").c_str(), 01777);
        item.plant(root.path());
        testsupport::ChildProcess tool;
        ASSERT_TRUE(tool.Start({PELLOWD_MARK_ABORT_BINARY}));
        EXPECT_EQ(item.status, tool.WaitExit(30000));
        // Nothing was made through a link.
        struct stat st {};
        EXPECT_NE(0, lstat((root.path() + "/target/pellowd_abort").c_str(), &st));
        EXPECT_FALSE(lstat((root.path() + "/target").c_str(), &st) == 0 && S_ISREG(st.st_mode));
        const std::string marker = root.path() + "/run/morvane/wardeck/pellowd_abort";
        if (item.status != 0) {
            EXPECT_FALSE(lstat(marker.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == 0);
            continue;
        }
        ASSERT_EQ(0, lstat(marker.c_str(), &st));
        EXPECT_TRUE(S_ISREG(st.st_mode));
        EXPECT_EQ(0u, st.st_uid);
        ASSERT_EQ(0, lstat((root.path() + "/run/morvane/wardeck").c_str(), &st));
        EXPECT_TRUE(S_ISDIR(st.st_mode));
        EXPECT_EQ(0u, st.st_uid);
        EXPECT_EQ(0u, st.st_mode & 022);
        // The shared run folder holds no marker of root's.
        EXPECT_FALSE(lstat((root.path() + "/run/morvane/hastor/pellowd_abort").c_str(), &st) == 0 &&
                     st.st_uid == 0);
    }
}
TEST_F(PellowdProcess, AStartThatCannotListenEndsWithMinusOne) {
    rmdir((root.path() + "/run/morvane/hastor").c_str());
    Spawn(PELLOWD_FAKE_BINARY);
    EXPECT_EQ(255, WaitExit());
    std::string log = DaemonLog(root);
    EXPECT_NE(std::string::npos,
              log.find("run folder " + root.path() + "/run/morvane/hastor: errno=2"));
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
}

}  // namespace
