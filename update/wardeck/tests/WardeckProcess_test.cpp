// The wardeck program under a private root: its run folder and socket, whole
// requests however they arrive, requests served side by side, the log export
// and the shortcut script run with the caller's rights, and (when the tests
// run as root) a caller of another uid refused at every privileged method.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <memory>
#include <new>
#include <chrono>
#include <string>
#include <vector>

#include "TestSupport.h"
#include "WardeckDaemon.h"
#include "Torvin/CommandRunner.h"
#include "Torvin/LocalSocket.h"
#include "WardeckTestUtil.h"
#include "Torvin/ProcessSignal.h"

using testsupport::AskUnixSocket;
using testsupport::ReadFile;
using testsupport::WaitUntil;

namespace {

const std::string kHwfeature = R"({"jsonrpc":"2.0","id":5,"method":"hwfeature"})";

class WardeckProcess : public ::testing::Test {
protected:
    void SetUp() override {
        bin_ = root_.MakeDir("/usr/local/morvane/hastor/bin");
        home_ = root_.MakeDir("/home/user");
    }

    void Start() {
        daemon_.reset(new testsupport::WardeckDaemon(root_));
        ASSERT_TRUE(daemon_->ok());
    }
    std::string Ask(const std::string& request, size_t piece = 0) {
        return AskUnixSocket(daemon_->SocketPath(), request, piece);
    }
    std::string Log() { return daemon_->Log(); }
    bool Logged(const std::string& text) {
        return WaitUntil([&] { return Log().find(text) != std::string::npos; }, 20000);
    }
    std::string ExportRequest(const std::string& path) {
        return R"({"jsonrpc":"2.0","id":1,"method":"exec_shell_cmd","params":{"cmd":)" +
               wardecktest::JsonQuote(bin_ + "/brastel.sh " + path) + "}}";
    }
    void InstallScript(const std::string& name, const std::string& body) {
        root_.WriteFile("/usr/local/morvane/hastor/bin/" + name, "#!/bin/sh\n" + body, 0755);
    }

    testsupport::TempRoot root_;
    std::string bin_;
    std::string home_;
    std::unique_ptr<testsupport::WardeckDaemon> daemon_;
};

TEST_F(WardeckProcess, FolderSocketAndTheIdentityOfTheGivenInterface) {
    Start();
    struct stat st;
    ASSERT_EQ(stat((root_.path() + "/run/morvane/hastor").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 01777u);
    ASSERT_EQ(stat(daemon_->SocketPath().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0666u);

    std::string reply = Ask(kHwfeature);
    const std::string mac = "52:54:00:12:34:56";
    EXPECT_EQ(reply.find(R"({"jsonrpc":"2.0","id":5,"result":{"sn":"9LX)" +
                         wardecktest::Md5Hex(mac).substr(0, 7) + R"(","mac":"52:54:00:12:34:56")"),
              0u)
        << reply;
    EXPECT_NE(reply.find(R"(","clientip":"127.0.0.1"}})"), std::string::npos) << reply;
    EXPECT_TRUE(Logged("recv local msg:" + kHwfeature));
    EXPECT_EQ(daemon_->Stop(), 0);
}

TEST_F(WardeckProcess, RequestsArriveWholeInPiecesAndBeyondOneRead) {
    Start();
    const std::string padded =
        R"({"jsonrpc":"2.0","id":6,"method":"hwfeature","pad":")" + std::string(3000, 'x') + "\"}";
    struct Case {
        std::string request;
        size_t piece;
    } cases[] = {{kHwfeature, 3}, {padded, 0}, {padded, 700}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.request.size());
        std::string reply = Ask(c.request, c.piece);
        std::string id = c.request == kHwfeature ? "5" : "6";
        EXPECT_EQ(reply.find(R"({"jsonrpc":"2.0","id":)" + id + R"(,"result":{"sn":")"), 0u)
            << reply;
    }
    // Beyond the cap, or not JSON at all: closed without a byte.
    EXPECT_EQ(
        Ask(R"({"jsonrpc":"2.0","method":"hwfeature","pad":")" + std::string(70000, 'x') + "\"}"),
        "<closed>");
    EXPECT_EQ(Ask("hello"), "<closed>");
    EXPECT_EQ(Ask(R"({"jsonrpc":"2.0","id":1,"method":"no_such"})"), "<closed>");
    EXPECT_TRUE(Logged("can not find handle for the [no_such]"));
}

TEST_F(WardeckProcess, ASlowRequestDoesNotHoldTheOthers) {
    Start();
    // A caller that connects and says nothing keeps only its own child busy.
    int silent = socket(AF_UNIX, SOCK_STREAM, 0);
    struct sockaddr_un address = {};
    address.sun_family = AF_UNIX;
    snprintf(address.sun_path, sizeof(address.sun_path), "%s", daemon_->SocketPath().c_str());
    ASSERT_EQ(connect(silent, reinterpret_cast<struct sockaddr*>(&address), sizeof(address)), 0);
    EXPECT_EQ(Ask(kHwfeature).compare(0, 23, R"({"jsonrpc":"2.0","id":5)"), 0);
    close(silent);
}

TEST_F(WardeckProcess, StopSignalsEndTheServerAfterItsChildrenWereServed) {
    for (int signo : {SIGTERM, SIGINT, SIGHUP}) {
        SCOPED_TRACE(signo);
        Start();
        // More requests than request children run at once: each slot is
        // given back when its child ends.
        for (int i = 0; i < 12; ++i) {
            EXPECT_TRUE(WaitUntil(
                [&] { return Ask(kHwfeature).compare(0, 23, R"({"jsonrpc":"2.0","id":5)") == 0; },
                20000));
        }
        ASSERT_TRUE(Logged("recv local msg:" + kHwfeature));
        torvin::SignalChild(daemon_->pid(), signo);
        EXPECT_TRUE(Logged("signal " + std::to_string(signo) + ": stop serving")) << Log();
        EXPECT_EQ(daemon_->Stop(), 0);
        // wardeck.sock went with the server.
        EXPECT_NE(access(daemon_->SocketPath().c_str(), F_OK), 0);
        daemon_.reset();
        unlink((root_.path() + "/var/log/morvane/root/wardeck.log").c_str());
    }
}

TEST_F(WardeckProcess, LogExportIsWrittenWithTheCallersRightsIntoANewFile) {
    InstallScript("brastel.sh", "printf 'PK-packed-logs'\n");
    Start();
    EXPECT_EQ(Ask(ExportRequest(home_ + "/logs.zip")), "<closed>");
    ASSERT_TRUE(WaitUntil([&] { return ReadFile(home_ + "/logs.zip") == "PK-packed-logs"; }, 20000))
        << Log();
    struct stat st;
    ASSERT_EQ(lstat((home_ + "/logs.zip").c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, getuid());
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    // An existing name or a link is never written through.
    root_.WriteFile("/home/user/taken.zip", "keep");
    ASSERT_EQ(symlink((root_.path() + "/victim").c_str(), (home_ + "/link.zip").c_str()), 0);
    Ask(ExportRequest(home_ + "/taken.zip"));
    Ask(ExportRequest(home_ + "/link.zip"));
    EXPECT_TRUE(Logged("create [" + home_ + "/taken.zip] failed"));
    EXPECT_TRUE(Logged("create [" + home_ + "/link.zip] failed"));
    EXPECT_EQ(ReadFile(home_ + "/taken.zip"), "keep");
    EXPECT_NE(access((root_.path() + "/victim").c_str(), F_OK), 0);
}

TEST_F(WardeckProcess, ShortcutScriptRunsAsTheCaller) {
    InstallScript("desktop_tray.sh", "id -u > \"$MORVANE_ROOT/shortcuts-by\"\n");
    Start();
    Ask(R"({"jsonrpc":"2.0","method":"shortcuts","params":{"vdc":"v","port":1,"browser":"b"}})");
    ASSERT_TRUE(Logged("create desktop shortcuts success !")) << Log();
    EXPECT_EQ(ReadFile(root_.path() + "/shortcuts-by"), std::to_string(getuid()) + "\n");
}

// fn as the other user: 0 once it returned. A flood of requests takes
// minutes on a loaded machine.
int AsUser(uid_t uid, const std::function<void()>& fn) {
    return testsupport::RunAsUser(
        uid,
        [&] {
            fn();
            return 0;
        },
        240000);
}

int AsNobody(const std::function<void()>& fn) {
    return AsUser(wardecktest::kNobody, fn);
}

TEST_F(WardeckProcess, HostileCallerOfAnotherUidTouchesNothingOfTheTestUser) {
    if (geteuid() != 0) {
        GTEST_SKIP() << "needs root to act as another user";
    }
    InstallScript("brastel.sh", "printf 'PK'\n");
    ASSERT_EQ(system(("cp /bin/sleep '" + bin_ + "/kimbal'").c_str()), 0);
    pid_t bar = fork();
    if (bar == 0) {
        execl((bin_ + "/kimbal").c_str(), "kimbal", "600", static_cast<char*>(nullptr));
        _exit(127);
    }
    Start();
    // The run folder's path must be reachable by the other user.
    chmod(root_.path().c_str(), 0755);
    const std::string socket = daemon_->SocketPath();
    const std::string exported = home_ + "/theirs.zip";
    int status = AsNobody([&] {
        AskUnixSocket(socket, R"({"jsonrpc":"2.0","method":"killsignal","params":{"pid":)" +
                                  std::to_string(bar) + R"(,"signal":9}})");
        AskUnixSocket(socket, R"({"jsonrpc":"2.0","method":"clear_bar"})");
        AskUnixSocket(socket, ExportRequest(exported));
    });
    EXPECT_EQ(status, 0);
    EXPECT_TRUE(Logged("refuse signal 9 to pid " + std::to_string(bar) + " for uid 65534"));
    EXPECT_TRUE(Logged("not a folder of uid 65534"));
    EXPECT_TRUE(Logged("clear kimbal success !"));
    EXPECT_EQ(waitpid(bar, nullptr, WNOHANG), 0);  // still running
    EXPECT_NE(access(exported.c_str(), F_OK), 0);
    torvin::SignalChild(bar, SIGKILL);
    waitpid(bar, nullptr, 0);
}

// Another local user against the running daemon.
class HostileLocalUser : public WardeckProcess {
protected:
    void SetUp() override {
        WardeckProcess::SetUp();
        if (geteuid() != 0) {
            GTEST_SKIP() << "needs root to act as another user";
        }
        // The socket's and the export folder's paths must be reachable.
        chmod(root_.path().c_str(), 0755);
    }
};

// A file another user made at the daemon's log name in the shared log folder
// is never opened, and keeps nothing out of the daemon's log, which lies in
// a folder of root's own.
TEST_F(HostileLocalUser, AFilePlantedAtTheSharedLogNameIsNotOpenedAndKeepsNothingOut) {
    const std::string planted =
        root_.WriteFile("/var/log/morvane/hastor/wardeck.log", "planted\n", 0600);
    ASSERT_EQ(chown(planted.c_str(), wardecktest::kNobody, wardecktest::kNobody), 0);
    Start();
    EXPECT_FALSE(Ask(kHwfeature).empty());
    EXPECT_TRUE(Logged("recv local msg:" + kHwfeature)) << Log();
    EXPECT_EQ(daemon_->Stop(), 0);
    EXPECT_EQ(ReadFile(planted), "planted\n");
    struct stat st;
    ASSERT_EQ(stat((root_.path() + "/var/log/morvane/root").c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, 0u);
    EXPECT_EQ(st.st_mode & 07777, 0700u);
}

// The logs of the machine's users and of root share one folder; an export
// holds only the caller's own.
TEST_F(HostileLocalUser, LogExportHoldsOnlyTheCallersOwnLogs) {
    ASSERT_EQ(system(("cp '" BRASTEL_SCRIPT "' '" + bin_ + "/brastel.sh'").c_str()), 0);
    Start();
    const std::string logs = root_.path() + "/var/log/morvane/hastor";
    chmod(logs.c_str(), 01777);
    // Root's logs in the folder itself, every other user's in a folder of
    // their own in it.
    struct Owned {
        const char* name;
        uid_t uid;
        const char* line;
    } owned[] = {
        {"1234/hastor.log", 1234, "session of user 1234 on vdc 10.9.8.7 vmid 42\n"},
        {"ostrel.log", 0, "root's own line\n"},
        {"65534/fennig.log", wardecktest::kNobody, "the caller's own line\n"},
    };
    for (const Owned& log : owned) {
        const std::string path =
            root_.WriteFile("/var/log/morvane/hastor/" + std::string(log.name), log.line, 0600);
        ASSERT_EQ(chown(path.c_str(), log.uid, log.uid), 0);
        if (log.uid != 0) {
            const std::string folder = path.substr(0, path.rfind('/'));
            ASSERT_EQ(chown(folder.c_str(), log.uid, log.uid), 0);
            ASSERT_EQ(chmod(folder.c_str(), 0700), 0);
        }
    }
    const std::string home = root_.MakeDir("/home/nobody");
    ASSERT_EQ(chown(home.c_str(), wardecktest::kNobody, wardecktest::kNobody), 0);
    // A file of the caller's that another user can name (an open home), put
    // by that user as a hard link in an open folder of theirs in the log
    // folder (which fs.protected_hardlinks=0 lets any user do; made here as
    // root), and a second name of it in the caller's own folder.
    ASSERT_EQ(chmod(home.c_str(), 0755), 0);
    const std::string history = root_.WriteFile("/home/nobody/.bash_history", "secret\n", 0600);
    ASSERT_EQ(chown(history.c_str(), wardecktest::kNobody, wardecktest::kNobody), 0);
    const std::string planters = root_.MakeDir("/var/log/morvane/hastor/open");
    ASSERT_EQ(chown(planters.c_str(), 1234, 1234), 0);
    ASSERT_EQ(chmod(planters.c_str(), 0755), 0);
    for (const std::string& name : {planters + "/history.log", logs + "/65534/history.log"}) {
        ASSERT_EQ(link(history.c_str(), name.c_str()), 0) << name;
    }
    const std::string socket = daemon_->SocketPath();
    EXPECT_EQ(AsNobody([&] { AskUnixSocket(socket, ExportRequest(home + "/logs.zip")); }), 0);
    ASSERT_TRUE(
        WaitUntil([&] { return Log().find("logs packed into") != std::string::npos; }, 20000))
        << Log();
    struct stat st;
    ASSERT_EQ(lstat((home + "/logs.zip").c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, wardecktest::kNobody);
    // What the archive holds, read back by Python's zip reader.
    torvin::CommandResult list = torvin::SystemCommandRunner().Run(
        {"python3", "-c",
         "import sys, zipfile\n"
         "for i in zipfile.ZipFile(sys.argv[1]).infolist(): print(i.filename)",
         home + "/logs.zip"},
        true);
    EXPECT_EQ(list.exitCode, 0);
    const std::string names = list.output;
    EXPECT_EQ(names, "65534/fennig.log\n");
}

// Idle connections of one user leave the daemon to the others.
TEST_F(HostileLocalUser, IdleConnectionsOfOneUserDoNotStarveTheOthers) {
    Start();
    const std::string path = daemon_->SocketPath();
    testsupport::HoldingUser attacker(65534, [&] {
        int opened = 0;
        for (int i = 0; i < 64; ++i) {
            int fd = socket(AF_UNIX, SOCK_STREAM, 0);
            struct sockaddr_un address = {};
            address.sun_family = AF_UNIX;
            snprintf(address.sun_path, sizeof(address.sun_path), "%s", path.c_str());
            if (fd >= 0 &&
                connect(fd, reinterpret_cast<struct sockaddr*>(&address), sizeof(address)) == 0) {
                ++opened;
            }
        }
        return opened;
    });
    EXPECT_EQ(attacker.Report(), 64);

    // Another user's hwfeature, while all 64 are held open: answered well
    // before the daemon could have waited out the idle ones one slot at a time.
    int answered[2];
    ASSERT_EQ(pipe(answered), 0);
    pid_t other = fork();
    if (other == 0) {
        close(answered[0]);
        if (!testsupport::BecomeUser(65533)) {
            _exit(2);
        }
        std::string reply = AskUnixSocket(path, kHwfeature);
        char ok = reply.compare(0, 23, R"({"jsonrpc":"2.0","id":5)") == 0 ? 1 : 0;
        _exit(write(answered[1], &ok, 1) == 1 ? 0 : 3);
    }
    close(answered[1]);
    struct pollfd wait = {answered[0], POLLIN, 0};
    ASSERT_EQ(poll(&wait, 1, 30000), 1) << "the other user's request was held up";
    char ok = 0;
    EXPECT_EQ(read(answered[0], &ok, 1), 1);
    EXPECT_EQ(ok, 1);
    EXPECT_TRUE(Logged("no request within 2000 ms from uid 65534: closed"));

    close(answered[0]);
    waitpid(other, nullptr, 0);
    EXPECT_EQ(attacker.Release(), 0);
}

// Slow connections of two users, half of them silent and half trickling a
// request that never ends, take no worker: the parent reads each request
// whole before a child serves it. A third user's request is answered while
// they are all open, before any trickling one has run out its time.
TEST_F(HostileLocalUser, SlowConnectionsOfTwoUsersLeaveAThirdServed) {
    Start();
    const std::string path = daemon_->SocketPath();
    struct sockaddr_un address = {};
    address.sun_family = AF_UNIX;
    snprintf(address.sun_path, sizeof(address.sun_path), "%s", path.c_str());
    constexpr int kSilent = 32;  // at once: the burst a uid may open
    constexpr int kTrickling = 32;
    int ready[2];
    ASSERT_EQ(pipe2(ready, O_CLOEXEC), 0);
    // The attackers' state, prepared here; each loop changes its own copy.
    int fds[kSilent + kTrickling];
    int opened = 0;
    auto attack = [&] {
        if (opened < kSilent + kTrickling) {
            if (opened >= kSilent) {
                poll(nullptr, 0, 80);  // within the rate a uid may open connections at
            }
            int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
            connect(fd, reinterpret_cast<struct sockaddr*>(&address), sizeof(address));
            fds[opened++] = fd;
            if (opened > kSilent) {
                send(fd, "{", 1, MSG_NOSIGNAL);
            }
            if (opened == kSilent + kTrickling && write(ready[1], "r", 1) != 1) {
                _exit(3);
            }
            return;
        }
        poll(nullptr, 0, 300);
        for (int i = kSilent; i < kSilent + kTrickling; ++i) {
            send(fds[i], " ", 1, MSG_NOSIGNAL | MSG_DONTWAIT);
        }
    };
    testsupport::RacingUser first(wardecktest::kNobody, attack);
    testsupport::RacingUser second(65532, attack);
    ASSERT_TRUE(first.ok() && second.ok());
    close(ready[1]);
    for (int attacker = 0; attacker < 2; ++attacker) {
        struct pollfd done = {ready[0], POLLIN, 0};
        char byte = 0;
        ASSERT_EQ(poll(&done, 1, 60000), 1);
        ASSERT_EQ(read(ready[0], &byte, 1), 1);
    }
    close(ready[0]);
    const int answered = testsupport::RunAsUser(65533, [&] {
        return AskUnixSocket(path, kHwfeature).compare(0, 23, R"({"jsonrpc":"2.0","id":5)") == 0
                   ? 1
                   : 0;
    });
    const std::string log = Log();
    EXPECT_EQ(answered, 1) << log;
    EXPECT_EQ(log.find("no whole request"), std::string::npos)
        << "the request waited until slow connections ran out:\n"
        << log;
}

// Two other users fill every request child with requests that take their
// time (their shortcut scripts wait to be let go), four each, which is all
// the children the users share. A third user's one request is answered all
// the same while they still wait, and theirs end once let go.
TEST_F(HostileLocalUser, AUsersOneRequestIsServedWhileTwoOtherUsersFillTheChildren) {
    // Each script waits until it is let go, or its test's folder is gone.
    const std::string gate = root_.MakeDir("/gate");
    ASSERT_EQ(chmod(gate.c_str(), 0777), 0);
    for (const char* record : {"/began", "/ended"}) {
        ASSERT_EQ(chmod(root_.WriteFile(std::string("/gate") + record, "").c_str(), 0666), 0);
    }
    InstallScript("desktop_tray.sh", "id -u >> '" + gate + "/began'\n" + "while [ -d '" + gate +
                                         "' ] && [ ! -e '" + gate +
                                         "/release' ]; do sleep 0.05; done\n" + "id -u >> '" +
                                         gate + "/ended'\n");
    Start();
    const std::string path = daemon_->SocketPath();
    const char* at = path.c_str();
    auto fill = [at] {
        static const char kShortcuts[] =
            R"({"jsonrpc":"2.0","method":"shortcuts","params":{"vdc":"v","port":1,"browser":"b"}})";
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        snprintf(address.sun_path, sizeof(address.sun_path), "%s", at);
        for (int i = 0; i < 4; ++i) {
            const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
            if (fd < 0 ||
                connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 ||
                send(fd, kShortcuts, sizeof(kShortcuts) - 1, MSG_NOSIGNAL) !=
                    static_cast<ssize_t>(sizeof(kShortcuts) - 1)) {
                return 1;
            }
        }
        return 0;
    };
    testsupport::HoldingUser first(wardecktest::kNobody, fill);
    testsupport::HoldingUser second(65532, fill);
    ASSERT_EQ(first.Report(), 0);
    ASSERT_EQ(second.Report(), 0);
    auto lines = [&](const std::string& name) {
        const std::string text = ReadFile(gate + "/" + name);
        return std::count(text.begin(), text.end(), '\n');
    };
    ASSERT_TRUE(WaitUntil([&] { return lines("began") == 8; }, 60000)) << Log();
    const int answered = testsupport::RunAsUser(65533, [&] {
        return AskUnixSocket(path, kHwfeature).compare(0, 23, R"({"jsonrpc":"2.0","id":5)") == 0
                   ? 1
                   : 0;
    });
    EXPECT_EQ(answered, 1) << Log();
    EXPECT_EQ(lines("ended"), 0) << "the request was answered only once the others ended";
    root_.WriteFile("/gate/release", "");
    EXPECT_TRUE(WaitUntil([&] { return lines("ended") == 8; }, 60000)) << Log();
    EXPECT_EQ(first.Release(), 0);
    EXPECT_EQ(second.Release(), 0);
}

// One user's connect-and-close loop leaves another user's request to be
// answered through the suite's own client, within its connect time.
TEST_F(HostileLocalUser, ConnectFloodOfOneUserLeavesTheOthersServed) {
    Start();
    const std::string path = daemon_->SocketPath();
    // Connections made by the flood, counted where the test sees them.
    void* shared = mmap(nullptr, sizeof(std::atomic<long>), PROT_READ | PROT_WRITE,
                        MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(shared, MAP_FAILED);
    auto* made = new (shared) std::atomic<long>(0);
    std::vector<pid_t> flood;
    for (int i = 0; i < 2; ++i) {
        pid_t attacker = fork();
        if (attacker == 0) {
            if (!testsupport::BecomeUser(wardecktest::kNobody)) {
                _exit(2);
            }
            struct sockaddr_un address = {};
            address.sun_family = AF_UNIX;
            snprintf(address.sun_path, sizeof(address.sun_path), "%s", path.c_str());
            for (;;) {
                int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0);
                if (fd >= 0 && connect(fd, reinterpret_cast<struct sockaddr*>(&address),
                                       sizeof(address)) == 0) {
                    made->fetch_add(1);
                }
                close(fd);
            }
        }
        ASSERT_GT(attacker, 0);
        flood.push_back(attacker);
    }
    EXPECT_TRUE(WaitUntil([&] { return made->load() >= 20000; }, 60000)) << made->load();

    // Another user's hardware queries, one after the other, each through the
    // suite's client with its 5 s connect time.
    const int answered = testsupport::RunAsUser(65533, [&] {
        int count = 0;
        for (int i = 0; i < 5; ++i) {
            std::string reply;
            if (torvin::SendLocalRequest(path, kHwfeature, torvin::LocalTimeouts(), &reply) ==
                    torvin::LocalRequestStatus::kOk &&
                reply.compare(0, 23, R"({"jsonrpc":"2.0","id":5)") == 0) {
                ++count;
            }
        }
        return count;
    });
    const long during = made->load();
    for (pid_t attacker : flood) {
        torvin::SignalChild(attacker, SIGKILL);
        waitpid(attacker, nullptr, 0);
    }
    EXPECT_EQ(answered, 5) << "flood connections while they asked: " << during;
    EXPECT_TRUE(Logged("uid 65534 opens connections faster than"));
    munmap(shared, sizeof(std::atomic<long>));
}

// What one user sends root is logged per uid: a first line of each kind, and
// the rest only counted, so that a user who is refused again and again
// cannot rotate root's history out of the log; another user's first
// refusal is still logged. Each refusal is one line, its handler's.
TEST_F(HostileLocalUser, RefusalsOfOneUserGrowRootsLogByAFewLines) {
    Start();
    const std::string socket = daemon_->SocketPath();
    const std::string refusedSignal =
        R"({"jsonrpc":"2.0","id":1,"method":"killsignal","params":{"pid":1,"signal":11}})";
    const std::string refusals[] = {
        refusedSignal,
        R"({"jsonrpc":"2.0","id":2,"method":"no_such_method"})",
        R"({"jsonrpc":"1.0","id":3,"method":"hwfeature"})",
        "]not json",
    };
    auto lineCount = [&] {
        const std::string log = Log();
        return static_cast<size_t>(std::count(log.begin(), log.end(), '\n'));
    };
    const size_t before = lineCount();
    const auto began = std::chrono::steady_clock::now();
    EXPECT_EQ(AsNobody([&] {
                  for (int i = 0; i < 500; ++i) {
                      AskUnixSocket(socket, refusals[i % 4]);
                  }
              }),
              0);
    EXPECT_EQ(AsUser(testsupport::kVictimUser, [&] { AskUnixSocket(socket, refusedSignal); }), 0);
    ASSERT_TRUE(Logged("refuse signal 11 to pid 1 of uid 65533")) << Log();
    // Every request of the flood was answered or closed before its loop
    // ended, each line of it written by then: a few for each minute of the
    // bound the flood took (a busy machine may take more than one), never
    // one for each request.
    const auto minutes =
        std::chrono::duration_cast<std::chrono::minutes>(std::chrono::steady_clock::now() - began)
            .count();
    EXPECT_LE(lineCount() - before, 16u * static_cast<size_t>(minutes + 1)) << Log();
    const std::string log = Log();
    const std::string refused = "refuse signal 11 to pid 1 of uid 65534";
    size_t logged = 0;
    for (size_t at = log.find(refused); at != std::string::npos; at = log.find(refused, at + 1)) {
        ++logged;
    }
    EXPECT_GE(logged, 1u) << log;
    EXPECT_LE(logged, static_cast<size_t>(minutes + 1)) << log;
    EXPECT_EQ(log.find("handler [killsignal]"), std::string::npos) << log;
}

}  // namespace
