// The fennig program itself: single instance, the parent check, has_started_tray,
// and the end on SIGTERM (the session bar told, our lomacy processes ended).
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include "TestSupport.h"
#include "Torvin/ProcessSignal.h"
#include "Torvin/Paths.h"

namespace {

using testsupport::ChildProcess;
using testsupport::RecordingListener;

class FennigProcess : public ::testing::Test {
protected:
    void SetUp() override {
        setenv("QT_QPA_PLATFORM", "offscreen", 1);
        runDir_ = root_.MakeDir("/run/morvane/hastor");
        root_.MakeDir("/var/log/morvane/hastor");
        hastor_ = std::make_unique<RecordingListener>(runDir_ + "/hastor.sock");
        kimbal_ = std::make_unique<RecordingListener>(runDir_ + "/kimbal.sock");
    }
    std::vector<std::string> Argv(const std::string& parent) {
        std::vector<std::string> argv = {FENNIG_BINARY, "-h", "vdc.example", "-p",
                                         "443",         "-s", "client"};
        if (!parent.empty()) {
            argv.push_back("-r");
            argv.push_back(parent);
        }
        return argv;
    }
    std::string Log() {
        return testsupport::ReadFile(torvin::paths::UserLogDir(geteuid()) + "/fennig.log");
    }

    testsupport::TempRoot root_;
    std::string runDir_;
    std::unique_ptr<RecordingListener> hastor_, kimbal_;
};

TEST_F(FennigProcess, OneInstanceRunsAndEndsOnSigtermTellingTheSessionBar) {
    // A stand-in lomacy of ours: a copy of sleep under that name.
    std::string lomacyPath = root_.path() + "/lomacy";
    ASSERT_EQ(system(("cp /bin/sleep " + lomacyPath).c_str()), 0);
    ChildProcess lomacy;
    ASSERT_TRUE(lomacy.Start({lomacyPath, "300"}));
    // Another session's lomacy of the same user: started by another parent.
    const std::string otherPidFile = root_.path() + "/other-lomacy.pid";
    ChildProcess otherSession;
    ASSERT_TRUE(otherSession.Start({"/bin/sh", "-c",
                                    "\"$0\" 300 & echo $! > \"$1.tmp\"; mv \"$1.tmp\" \"$1\"; wait",
                                    lomacyPath, otherPidFile}));
    ASSERT_TRUE(testsupport::WaitUntil([&] { return !testsupport::ReadFile(otherPidFile).empty(); },
                                       60000));
    const pid_t otherLomacy = std::stoi(testsupport::ReadFile(otherPidFile));

    ChildProcess fennig;
    ASSERT_TRUE(fennig.Start(Argv(std::to_string(getpid()))));
    ASSERT_TRUE(testsupport::WaitForUnixServer(runDir_ + "/fennig.sock", 60000));
    ASSERT_TRUE(hastor_->WaitFor(1, 60000));
    EXPECT_EQ(hastor_->Messages()[0], R"({"jsonrpc":"2.0","method":"has_started_tray"})");

    ChildProcess second;
    ASSERT_TRUE(second.Start(Argv(std::to_string(getpid()))));
    EXPECT_EQ(second.WaitExit(60000), 1);
    EXPECT_NE(Log().find("there is another fennig is running"), std::string::npos);

    ASSERT_TRUE(torvin::SignalChild(fennig.pid(), SIGTERM));
    EXPECT_EQ(fennig.WaitExit(60000), 1);
    ASSERT_TRUE(kimbal_->WaitFor(1));
    EXPECT_EQ(kimbal_->Messages()[0], R"({"jsonrpc":"2.0","method":"deal_client_quit"})");
    EXPECT_EQ(lomacy.WaitExit(30000), 128 + SIGTERM);
    // fennig's end reached only the lomacy of its own session.
    EXPECT_EQ(kill(otherLomacy, 0), 0);
    EXPECT_NE(Log().find("lomacy " + std::to_string(otherLomacy) + " is not of this session"),
              std::string::npos)
        << Log();
    EXPECT_TRUE(torvin::SignalDescendant(otherLomacy, SIGTERM));
    EXPECT_EQ(otherSession.WaitExit(30000), 0);
    struct stat info;
    EXPECT_NE(stat((runDir_ + "/fennig.sock").c_str(), &info), 0);
}

// Every stop signal ends the tray as SIGTERM does, with 1, and fennig.sock
// goes with it: left in the shared run folder, the name would keep every
// other user's tray out.
TEST_F(FennigProcess, EveryStopSignalEndsItWithOneAndTakesFennigSockWithIt) {
    const std::string socket = runDir_ + "/fennig.sock";
    for (int signo : {SIGTERM, SIGINT, SIGHUP}) {
        SCOPED_TRACE(signo);
        ChildProcess fennig;
        ASSERT_TRUE(fennig.Start(Argv(std::to_string(getpid()))));
        ASSERT_TRUE(testsupport::WaitForUnixServer(socket, 60000)) << Log();
        ASSERT_TRUE(torvin::SignalChild(fennig.pid(), signo));
        EXPECT_EQ(fennig.WaitExit(60000), 1);
        struct stat info;
        EXPECT_NE(lstat(socket.c_str(), &info), 0);
    }
}

TEST_F(FennigProcess, TheParentCheckDecidesTheExitCode) {
    struct Case {
        const char* name;
        std::string parent;
        int code;
        const char* logged;
    };
    // A process that has ended: its pid names no folder in /proc.
    ChildProcess gone;
    ASSERT_TRUE(gone.Start({"/bin/true"}));
    pid_t gonePid = gone.pid();
    ASSERT_EQ(gone.WaitExit(30000), 0);
    const std::vector<Case> cases = {
        {"no -r", "", 1, "process wasn't launched by crecect father process"},
        {"ended parent", std::to_string(gonePid), 0, "parent process is not exist"},
        {"another live process", "1", 1, "process wasn't launched by crecect father process"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ChildProcess fennig;
        ASSERT_TRUE(fennig.Start(Argv(c.parent)));
        EXPECT_EQ(fennig.WaitExit(60000), c.code);
        EXPECT_NE(Log().find(c.logged), std::string::npos) << Log();
    }
    EXPECT_TRUE(hastor_->Messages().empty());
}

}  // namespace

namespace {

// A start that fails (a VDC that does not answer, a machine that will not
// power on) is reported to the tray, whose answer hastor waits for before it
// ends the start. The box that tells the user stays open until closed; the
// answer must not wait for it.
using HostileVdcFennig = FennigProcess;

// One request on its own connection; the reply, or "" when none came within
// timeoutMs.
std::string AskWithin(const std::string& path, const std::string& request, int timeoutMs) {
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    snprintf(address.sun_path, sizeof(address.sun_path), "%s", path.c_str());
    timeval limit{timeoutMs / 1000, (timeoutMs % 1000) * 1000};
    if (fd < 0 || connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 ||
        setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof(limit)) != 0 ||
        send(fd, request.data(), request.size(), MSG_NOSIGNAL) !=
            static_cast<ssize_t>(request.size())) {
        if (fd >= 0) {
            close(fd);
        }
        return "";
    }
    std::string reply;
    char buffer[4096];
    ssize_t n;
    while ((n = read(fd, buffer, sizeof(buffer))) > 0) {
        reply.append(buffer, static_cast<size_t>(n));
        if (reply.back() == '}') {
            break;
        }
    }
    close(fd);
    return reply;
}

TEST_F(HostileVdcFennig, AFailedStateReportIsAnsweredWhileItsBoxStaysOpen) {
    ChildProcess fennig;
    ASSERT_TRUE(fennig.Start(Argv(std::to_string(getpid()))));
    const std::string socketPath = runDir_ + "/fennig.sock";
    ASSERT_TRUE(testsupport::WaitForUnixServer(socketPath, 60000));
    EXPECT_EQ(
        AskWithin(socketPath,
                  R"({"jsonrpc":"2.0","id":1,"method":"start_progress","params":{"rc_type":0}})",
                  30000),
        R"({"jsonrpc":"2.0","id":1,"result":{"status":"success"}})");
    // The machine is offline: the tray shows why and answers "failed" at once.
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        EXPECT_EQ(AskWithin(socketPath,
                            R"({"jsonrpc":"2.0","id":1,"method":"update_vm_state","params":)"
                            R"({"ret":0,"res_state":5,"res_error":0,"show_server_msg":0,)"
                            R"("error_msg":""}})",
                            30000),
                  R"({"jsonrpc":"2.0","id":1,"result":{"update_progress_state":"failed"}})")
            << Log();
    }
}

}  // namespace

namespace {

// What another user, or a server of the user's own, leaves at fennig's names.
using HostileFennigNames = FennigProcess;

// The lock file every user's tray once shared, made and held by another user,
// keeps nobody's tray from starting.
TEST_F(HostileFennigNames, ALockFileAnotherUserPlantedAndHoldsChangesNothing) {
    if (geteuid() != 0) {
        GTEST_SKIP() << "needs root to hold a lock file as another user";
    }
    ASSERT_EQ(chmod(root_.path().c_str(), 0755), 0);
    ASSERT_EQ(chmod(runDir_.c_str(), 01777), 0);
    const std::string planted = runDir_ + "/fennig_running.lock";
    int ready[2];
    int release[2];
    ASSERT_EQ(pipe(ready), 0);
    ASSERT_EQ(pipe(release), 0);
    pid_t squatter = fork();
    if (squatter == 0) {
        close(ready[0]);
        close(release[1]);
        int fd = -1;
        char held = testsupport::BecomeUser(testsupport::kOtherUser) &&
                            (fd = open(planted.c_str(), O_RDONLY | O_CREAT, 0700)) >= 0 &&
                            flock(fd, LOCK_EX | LOCK_NB) == 0
                        ? '1'
                        : '0';
        (void)!write(ready[1], &held, 1);
        char byte;
        while (read(release[0], &byte, 1) > 0) {
        }
        _exit(0);
    }
    ASSERT_GT(squatter, 0);
    close(ready[1]);
    close(release[0]);
    char held = 0;
    ASSERT_EQ(read(ready[0], &held, 1), 1);
    close(ready[0]);
    ASSERT_EQ(held, '1');

    ChildProcess fennig;
    ASSERT_TRUE(fennig.Start(Argv(std::to_string(getpid()))));
    EXPECT_TRUE(hastor_->WaitFor(1, 60000)) << Log();
    EXPECT_EQ(Log().find("there is another fennig is running"), std::string::npos) << Log();
    fennig.Kill();
    close(release[1]);
    int status = 0;
    waitpid(squatter, &status, 0);
}

// A single-instance lock that cannot be taken at all (a FIFO in the lock
// file's place, whoever the user) is told to the program that started fennig
// at once and to the person in a box that waits to be closed; a stop signal
// ends it as it ends the tray.
TEST_F(HostileFennigNames, ALockThatCannotBeTakenIsToldInABoxThatWaits) {
    const std::string lock = torvin::paths::UserRun("fennig_running.lock");
    ASSERT_EQ(mkdir(torvin::paths::UserRunDir(geteuid()).c_str(), 0700), 0);
    ASSERT_EQ(mkfifo(lock.c_str(), 0600), 0);
    torvin::ChildStartReport report;
    ChildProcess fennig;
    ASSERT_TRUE(fennig.Start(Argv(std::to_string(getpid())), {}, &report));
    ASSERT_TRUE(testsupport::WaitUntil(
        [&] {
            return Log().find("start refused: the box waits to be closed") != std::string::npos;
        },
        60000))
        << Log();
    EXPECT_EQ(waitpid(fennig.pid(), nullptr, WNOHANG), 0);
    const std::string why = report.Take();
    EXPECT_NE(why.find("fennig_running.lock"), std::string::npos) << why;
    EXPECT_NE(Log().find(why + ": fennig ends"), std::string::npos) << Log();
    ASSERT_TRUE(torvin::SignalChild(fennig.pid(), SIGTERM));
    EXPECT_EQ(fennig.WaitExit(60000), 1);
    EXPECT_TRUE(hastor_->Messages().empty());
}

// A name fennig cannot serve ends it at once: it reports nothing to hastor
// and tells the program that started it why.
TEST_F(HostileFennigNames, ANameItCannotServeEndsItAtOnceWithTheReasonReported) {
    RecordingListener taken(runDir_ + "/fennig.sock");
    ASSERT_TRUE(taken.ok());
    torvin::ChildStartReport report;
    ChildProcess fennig;
    ASSERT_TRUE(fennig.Start(Argv(std::to_string(getpid())), {}, &report));
    EXPECT_EQ(fennig.WaitExit(60000), 1);
    const std::string why = "socket " + runDir_ + "/fennig.sock is in use by a running server";
    EXPECT_EQ(report.Take(), why);
    EXPECT_NE(Log().find(why + ": fennig ends"), std::string::npos) << Log();
    EXPECT_TRUE(hastor_->Messages().empty());
}

}  // namespace
