// hastor as a whole process: command line, services, tray agent and signals.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "HastorProcess.h"
#include "OstrelPeer.h"
#include "TestSupport.h"
#include "Torvin/CommandRunner.h"
#include "Torvin/Paths.h"
#include "Torvin/ProcessSignal.h"
#include "Torvin/StartReport.h"

using Clock = std::chrono::steady_clock;
using testsupport::ReadFile;

namespace {

class HastorProcess : public ::testing::Test {
protected:
    void SetUp() override {
        root_.MakeDir("/var/log/morvane");
        ASSERT_TRUE(agent_.ready());
    }

    // Installs a stand-in tray agent: a shell script body.
    void InstallFennig(const std::string& body) {
        root_.WriteFile("/usr/local/morvane/hastor/bin/fennig", "#!/bin/sh\n" + body + "\n", 0755);
    }

    // Starts hastor; a session id, when given, handed over as ostrel does,
    // and the pipe of report when given.
    pid_t Start(std::vector<std::string> args, const char* handedOverSessionId = nullptr,
                torvin::ChildStartReport* report = nullptr) {
        args.insert(args.begin(), HASTOR_BINARY);
        torvin::SpawnOptions options;
        if (handedOverSessionId != nullptr) {
            options.environment = {{torvin::kSessionIdEnv, handedOverSessionId}};
        }
        if (report != nullptr) {
            report->Prepare(options);
        }
        pid_t pid = torvin::SystemCommandRunner().Spawn(args, options);
        if (report != nullptr) {
            report->Spawned();
        }
        return pid;
    }

    // Waits for the end of hastor; its exit status, or -1 after timeoutMs.
    int WaitExit(pid_t pid, int timeoutMs) {
        if (pid <= 0) {
            ADD_FAILURE() << "hastor did not start";
            return -1;
        }
        int status = 0;
        bool ended = testsupport::WaitUntil([&] { return waitpid(pid, &status, WNOHANG) == pid; },
                                            timeoutMs);
        if (!ended) {
            torvin::SignalChild(pid, SIGKILL);
            waitpid(pid, &status, 0);
            return -1;
        }
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

    std::string Log() { return ReadFile(torvin::paths::UserLogDir(geteuid()) + "/hastor.log"); }

    // Runs hastor's entry in this process with a runner that starts nothing
    // (so no tray agent), writes its log and result to stderr and ends: 0
    // when the entry returned 0, else 3.
    [[noreturn]] void RunHastorMainAndExit() {
        testsupport::ScopedRunner runner;
        std::vector<std::string> args = {"hastor", "-h", "::1",   "-p", "8443", "-t",
                                         "2",      "-l", "en_US", "-a", "1"};
        std::vector<char*> argv;
        for (auto& arg : args) {
            argv.push_back(&arg[0]);
        }
        argv.push_back(nullptr);
        setenv(torvin::kSessionIdEnv, "sid", 1);
        int result = HastorMain(static_cast<int>(args.size()), argv.data());
        std::string afterStop = testsupport::AskUnixSocket(
            root_.path() + "/run/morvane/hastor/hastor.sock", R"({"jsonrpc":"2.0","method":"x"})");
        fprintf(stderr, "%s\nhastor returned %d, hastor.sock then %s\n", Log().c_str(), result,
                afterStop.c_str());
        testsupport::RemoveRootsOfThisProcess();
        _exit(result == 0 ? 0 : 3);
    }

    testsupport::TempRoot root_;
    OstrelPeer agent_{root_};  // the local agent keeps the session up
};

}  // namespace

TEST_F(HastorProcess, RefusedCommandLinesEndWith255BeforeAnyService) {
    struct Case {
        std::vector<std::string> args;
        const char* logged;
        const char* handedOverSessionId = nullptr;
    } cases[] = {
        {{"-p", "443", "-s", "sid", "-t", "0"}, "[main] set host failed"},
        {{"-h", "127.0.0.1", "-p", "443", "-t", "0"}, "[main] set sessionid failed"},
        {{"-h", "127.0.0.1", "-p", "443", "-t", "0"}, "[main] set sessionid failed", ""},
        // An empty -s is refused even when an id was handed over.
        {{"-h", "127.0.0.1", "-s", "", "-t", "0"}, "[main] set sessionid failed", "sid"},
        {{"-h", "127.0.0.1", "-p", "443", "-s", "sid"}, "[main] set starttype failed"},
        {{"-h", "", "-s", "sid", "-t", "0"}, "[main] set host failed"},
        // A label longer than 63 characters is no host name: refused before
        // any query leaves the machine.
        {{"-h", std::string(70, 'a') + ".example", "-s", "sid", "-t", "0"},
         "get vdc real host fail"},
    };
    InstallFennig("exit 0");
    for (const auto& c : cases) {
        unlink((torvin::paths::UserLogDir(geteuid()) + "/hastor.log").c_str());
        EXPECT_EQ(WaitExit(Start(c.args, c.handedOverSessionId), 60000), 255);
        std::string log = Log();
        EXPECT_NE(log.find(c.logged), std::string::npos) << log;
        EXPECT_NE(log.find("[main] parse cmd line failed"), std::string::npos);
        EXPECT_EQ(log.find("service start"), std::string::npos) << log;
    }
}

TEST_F(HastorProcess, TrayEndStopsServicesInOrderAndReturnsZero) {
    std::string args = root_.path() + "/fennig.args";
    std::string sessionId = root_.path() + "/fennig.sid";
    InstallFennig("echo \"$@\" > '" + args + "'\necho \"$" + torvin::kSessionIdEnv + "\" > '" +
                  sessionId + "'\nsleep 0.3");
    pid_t pid =
        Start({"-h", "::1", "-p", "8443", "-t", "2", "-l", "en_US", "-a", "1"}, "0123456789abcdef");
    // 0, not the forced exit's 255: the orderly stop ran to its end.
    EXPECT_EQ(WaitExit(pid, 60000), 0);
    // The session id travels in the environment, never on a command line.
    EXPECT_EQ(ReadFile(args), "-h [::1] -p 8443 -s 2 -r " + std::to_string(pid) + "\n");
    EXPECT_EQ(ReadFile(sessionId), "0123456789abcdef\n");
    std::string log = Log();
    const char* order[] = {
        "[cs] AgentService service start success.",
        "[cs] TimeQryService service start success.",
        "[cs] ClientService service start success.",
        " all services start success.",
        "handle tray quit",
        "[main] stop hastor all service, trayid:[",
        "[cs] service logout begin.",
        "LogoutSession begin",
        "[cs] ClientService service stop success.",
        "[cs] TimeQryService service stop success.",
        "[cs] AgentService service stop success.",
        "[cs] All service logout end.",
    };
    size_t at = 0;
    for (const char* text : order) {
        size_t found = log.find(text, at);
        ASSERT_NE(found, std::string::npos) << "missing or out of order: " << text << "\n" << log;
        at = found;
    }
    // The session id never reaches the log in the clear.
    EXPECT_EQ(log.find("0123456789abcdef"), std::string::npos);
    EXPECT_EQ(log.find("process exit timeout"), std::string::npos);
    // The orderly stop took hastor.sock with it.
    EXPECT_NE(access((root_.path() + "/run/morvane/hastor/hastor.sock").c_str(), F_OK), 0);
}

TEST_F(HastorProcess, TrayThatCannotStartStopsServicesInOrderAndFails) {
    // A fresh process of its own runs hastor's entry with a runner that
    // starts nothing, and shows its log on stderr before it ends.
    ::testing::FLAGS_gtest_death_test_style = "threadsafe";
    EXPECT_EXIT(
        RunHastorMainAndExit(),
        // Stopped in order, and the failure told to whoever started hastor.
        ::testing::ExitedWithCode(3),
        " all services start success\\..*fork  failed!.*"
        "\\[cs\\] service logout begin\\..*"
        "\\[cs\\] ClientService service stop success\\..*"
        "\\[cs\\] TimeQryService service stop success\\..*"
        "\\[cs\\] AgentService service stop success\\..*"
        "\\[cs\\] All service logout end\\..*hastor returned -1, hastor.sock then <no server>");
}

TEST_F(HastorProcess, ActiveLogoutFlagFileIsTakenAndRemoved) {
    std::string flag = torvin::paths::LogoutFlagFile();
    root_.MakeDir("/home/user/.config/morvane/hastor");
    InstallFennig("touch '" + flag + "'");
    EXPECT_EQ(WaitExit(Start({"-h", "127.0.0.1", "-s", "sid", "-t", "0"}), 60000), 0);
    EXPECT_NE(access(flag.c_str(), F_OK), 0);
}

TEST_F(HastorProcess, StopSignalForcesExitAfterFiveSeconds) {
    InstallFennig("exec sleep 60");
    pid_t pid = Start({"-h", "127.0.0.1", "-p", "443", "-s", "sid", "-t", "0"});
    ASSERT_TRUE(testsupport::WaitUntil(
        [&] { return Log().find(" all services start success.") != std::string::npos; }, 60000));
    auto signalled = Clock::now();
    torvin::SignalChild(pid, SIGTERM);
    usleep(1500 * 1000);
    torvin::SignalChild(pid, SIGTERM);  // a second stop signal changes nothing
    EXPECT_EQ(WaitExit(pid, 60000), 255);
    // Never before its time (how much later a loaded machine decides).
    EXPECT_GE(Clock::now() - signalled, std::chrono::milliseconds(4500));
    std::string log = Log();
    EXPECT_NE(log.find("process exit timeout force to exit...!"), std::string::npos);
    EXPECT_NE(log.find("LOGOUT_CLIENT"), std::string::npos);
    // No orderly stop ran.
    EXPECT_EQ(log.find("[cs] All service logout end."), std::string::npos);
}

// Every stop signal arms the forced exit, which ends hastor with 255 and
// takes hastor.sock with it: no orderly stop runs to close it, and left in
// the shared run folder the name would keep every other user's session out.
TEST_F(HastorProcess, EveryStopSignalForcesTheExitAndTakesHastorSockWithIt) {
    const std::string socket = root_.path() + "/run/morvane/hastor/hastor.sock";
    InstallFennig("exec sleep 60");
    for (int signo : {SIGTERM, SIGINT, SIGHUP}) {
        SCOPED_TRACE(signo);
        unlink((torvin::paths::UserLogDir(geteuid()) + "/hastor.log").c_str());
        pid_t pid = Start({"-h", "127.0.0.1", "-p", "443", "-s", "sid", "-t", "0"});
        ASSERT_TRUE(testsupport::WaitForUnixServer(socket, 60000)) << Log();
        ASSERT_TRUE(torvin::SignalChild(pid, signo));
        EXPECT_EQ(WaitExit(pid, 60000), 255);
        EXPECT_NE(Log().find("process exit timeout force to exit...!"), std::string::npos) << Log();
        EXPECT_NE(access(socket.c_str(), F_OK), 0);
    }
}

TEST_F(HastorProcess, OrderlyStopWithinFiveSecondsCancelsForcedExit) {
    // The tray agent ends 1 s after hastor was signalled: the orderly stop wins.
    // It names itself: hastor starts other children too (the shortcut commands).
    std::string ready = root_.path() + "/fennig.ready";
    InstallFennig("trap 'sleep 1; exit 0' TERM\necho $$ > '" + ready + ".tmp'\nmv '" + ready +
                  ".tmp' '" + ready + "'\nwhile :; do sleep 0.1; done");
    pid_t pid = Start({"-h", "127.0.0.1", "-s", "sid", "-t", "0"});
    ASSERT_TRUE(testsupport::WaitUntil([&] { return !ReadFile(ready).empty(); }, 60000));
    torvin::SignalChild(pid, SIGTERM);
    // The tray agent is asked to end, as the session's end would do.
    EXPECT_TRUE(torvin::SignalDescendant(std::stoi(ReadFile(ready)), SIGTERM));
    EXPECT_EQ(WaitExit(pid, 60000), 0);
    std::string log = Log();
    EXPECT_NE(log.find("[cs] All service logout end."), std::string::npos) << log;
    EXPECT_EQ(log.find("process exit timeout"), std::string::npos);
}

// A start that cannot serve its session's names ends at once, and whoever
// started hastor learns why: hastor.sock taken by another server (nothing
// runs then), or a tray agent that could not start and said why.
TEST_F(HastorProcess, HostileNamesItCannotServeEndTheStartWithTheReasonReported) {
    const std::string hastorSock = root_.path() + "/run/morvane/hastor/hastor.sock";
    struct Case {
        const char* name;
        bool takeHastorSock;
        std::string tray;  // the stand-in tray agent's body
        std::string reason;
        bool servicesRan;
    };
    const Case cases[] = {
        {"hastor.sock in use", true, "exit 0",
         "socket " + hastorSock + " is in use by a running server", false},
        {"a tray agent that could not start", false,
         "printf 'the tray cannot serve its name\\n' > /proc/self/fd/$" +
             std::string(torvin::kStartReportEnv) + "\nexit 1",
         "the tray cannot serve its name", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        unlink((torvin::paths::UserLogDir(geteuid()) + "/hastor.log").c_str());
        InstallFennig(c.tray);
        std::unique_ptr<testsupport::RecordingListener> taken;
        if (c.takeHastorSock) {
            root_.MakeDir("/run/morvane/hastor");
            taken.reset(new testsupport::RecordingListener(hastorSock));
            ASSERT_TRUE(taken->ok());
        }
        torvin::ChildStartReport report;
        pid_t pid = Start({"-h", "127.0.0.1", "-s", "sid", "-t", "0"}, nullptr, &report);
        EXPECT_NE(WaitExit(pid, 60000), -1);
        EXPECT_EQ(report.Take(), c.reason) << Log();
        EXPECT_EQ(Log().find("service start success") != std::string::npos, c.servicesRan) << Log();
    }
}
