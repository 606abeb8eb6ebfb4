// The version rules and the programs the agent starts: hastor unless root's
// updater's mark says a package is installing, after the one started before
// it has been given its time, pelgrim for updates and errors, and the
// language switch script.
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "Agent.h"
#include "OstrelTestUtil.h"
#include "TestSupport.h"
#include "Torvin/CommandRunner.h"
#include "WebServer.h"
#include "Torvin/FileLock.h"
#include "Torvin/UpdateMark.h"
#include "Torvin/ProcessSignal.h"

using Clock = std::chrono::steady_clock;
using testsupport::ReadFile;

namespace {

class LaunchTest : public ::testing::Test {
protected:
    void SetUp() override {
        root_.MakeDir("/run/morvane/hastor");
        // root's own run folder, where the updater keeps its mark.
        chmod(root_.MakeDir("/run/morvane/wardeck").c_str(), 0755);
    }
    std::string MarkFile() const { return root_.path() + "/run/morvane/wardeck/update_installing"; }

    std::string Bin(const std::string& name) {
        return root_.path() + "/usr/local/morvane/hastor/bin/" + name;
    }
    // A child that runs until the test ends it.
    pid_t Sleeper(const char* seconds = "30") {
        pid_t pid = torvin::SystemCommandRunner().Spawn({"sleep", seconds}, {});
        EXPECT_GT(pid, 0);
        children_.push_back(pid);
        return pid;
    }
    void TearDown() override {
        for (pid_t pid : children_) {
            if (torvin::SignalChild(pid, SIGKILL)) {
                waitpid(pid, nullptr, 0);
            }
        }
    }
    // An agent with a session, ready to start hastor.
    void Prepare(Agent& agent) {
        agent.SetSessionId("SID-0123");
        agent.SetLanguage("en_US");
    }

    testsupport::TempRoot root_;
    std::vector<pid_t> children_;
};

TEST_F(LaunchTest, VersionRules) {
    Agent agent;
    struct Case {
        const char* version;
        bool upgrade;
        bool pendra;
    } cases[] = {
        {"5.5.3.0", true, false},  {"5.5.3.1", true, false},  {"5.5.10.2", true, true},
        {"5.5.2.9", false, false}, {"5.4.15.1", true, false}, {"5.4.14.0", true, false},
        {"x5.4.15", true, false},  {"5.5.3", false, false},   {"5.6.0", false, false},
        {"", false, false},        {"6.0.0.0", true, true},   {"5.6.1.3", true, false},
        {"5.5.6.0", true, true},   {"5.5.5.9", true, false},  {"5.7.0.1", true, true},
        {"5.5.6.x", true, true},   {"a.b.c.d", false, false}, {"5.5.99999999999999.1", true, true},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(agent.CheckUpgrade(c.version), c.upgrade) << c.version;
        EXPECT_EQ(agent.checkVersionUpdatePendraScene(c.version), c.pendra) << c.version;
    }
    std::vector<long> numbers;
    Agent::SplitVersion("5.5.3.1", numbers, ".");
    EXPECT_EQ(numbers, (std::vector<long>{5, 5, 3}));
    Agent::SplitVersion("10.20.30.", numbers, ".");
    EXPECT_EQ(numbers, (std::vector<long>{10, 20, 30}));
    Agent::SplitVersion("1.2.3", numbers, ".");
    EXPECT_TRUE(numbers.empty());

    // No lower limit on CentOS, not even an empty version.
    root_.WriteFile("/etc/os-release", "NAME=\"CentOS Linux\"\nID=\"centos\"\nVERSION_ID=\"7\"\n");
    EXPECT_TRUE(agent.CheckUpgrade(""));
    EXPECT_TRUE(agent.CheckUpgrade("1.0.0.0"));
    EXPECT_FALSE(agent.checkVersionUpdatePendraScene("1.0.0.0"));
    root_.WriteFile("/etc/os-release", "NAME=\"Debian\"\nID=debian\nID_LIKE=centos-ish\n");
    EXPECT_FALSE(agent.CheckUpgrade("1.0.0.0"));
}

TEST_F(LaunchTest, HastorCommandLines) {
    testsupport::ScopedRunner runner;
    pid_t child = Sleeper();
    runner->onSpawn = [&](const std::vector<std::string>&) { return child; };
    struct Case {
        bool udm;
        std::string startType;
        std::string language;
    } cases[] = {
        {false, "browser", "en_US"},
        {true, "pendra", "zh_CN"},
        {false, "my type; rm -rf /", "$(id)"},
    };
    size_t calls = 0;
    for (const Case& c : cases) {
        Agent agent;
        Prepare(agent);
        agent.SetUdmMode(c.udm);
        agent.SetStartType(c.startType);
        agent.SetLanguage(c.language);
        int error = -1;
        ASSERT_EQ(agent.StartMorvaneHastor("vdc.example", "8443", error), 0);
        EXPECT_EQ(error, 0);
        ASSERT_EQ(runner->Calls().size(), ++calls);
        auto call = runner->Calls().back();
        EXPECT_TRUE(call.spawn);
        EXPECT_EQ(call.argv, (std::vector<std::string>{Bin("hastor"), "-h", "vdc.example", "-p",
                                                       "8443", "-l", c.language, "-t", c.startType,
                                                       "-a", c.udm ? "1" : "0"}));
        // The session id is in hastor's environment, which only its user
        // reads, beside the pipe through which hastor tells why it could not
        // start.
        ASSERT_EQ(call.environment.size(), 2u);
        EXPECT_EQ(call.environment[0],
                  (std::pair<std::string, std::string>{torvin::kSessionIdEnv, "SID-0123"}));
        EXPECT_EQ(call.environment[1].first, torvin::kStartReportEnv);
        EXPECT_EQ(agent.GetHastorPid(), child);
        EXPECT_EQ(agent.GetStartedHastorPid(), child);
        EXPECT_EQ(agent.GetHastorGeneration(), 1u);
    }

    // Refusals: nothing is started.
    testsupport::LogCapture log(0);
    struct Refusal {
        std::string host, port, session;
        int error;
        const char* logged;
    } refusals[] = {
        {"", "443", "SID", 1, "paramter is null!"},
        {"vdc", "", "SID", 1, "paramter is null!"},
        {"vdc", "443", "", 1, "paramter is null!"},
    };
    for (const Refusal& r : refusals) {
        Agent agent;
        agent.SetSessionId(r.session);
        int error = 0;
        EXPECT_EQ(agent.StartMorvaneHastor(r.host, r.port, error), -1);
        EXPECT_EQ(error, r.error);
        EXPECT_EQ(agent.GetHastorPid(), -1);
    }
    EXPECT_TRUE(log.Contains("paramter is null!"));
    // A program that cannot be started: error 2.
    runner->onSpawn = [](const std::vector<std::string>&) { return -1; };
    Agent agent;
    Prepare(agent);
    int error = 0;
    EXPECT_EQ(agent.StartMorvaneHastor("vdc", "443", error), -1);
    EXPECT_EQ(error, 2);
    EXPECT_EQ(runner->Calls().size(), calls + 1);
    EXPECT_TRUE(log.Contains("client start failed:"));
    // The session id never reaches the log.
    EXPECT_FALSE(log.Contains("SID-0123")) << log.All();
}

TEST_F(LaunchTest, UpdateMarkRefusesTheStart) {
    if (geteuid() != 0) {
        GTEST_SKIP() << "only root's updater makes the update mark";
    }
    testsupport::ScopedRunner runner;
    pid_t child = Sleeper();
    runner->onSpawn = [&](const std::vector<std::string>&) { return child; };
    Agent agent;
    Prepare(agent);

    // wardeck's mark stands while it installs.
    torvin::UpdateMark wardeck;
    ASSERT_TRUE(wardeck.Set());
    testsupport::LogCapture log(0);
    int error = 0;
    EXPECT_EQ(agent.StartMorvaneHastor("vdc", "443", error), -1);
    EXPECT_EQ(error, 13);
    EXPECT_TRUE(runner->Calls().empty());
    EXPECT_TRUE(log.Contains("client is updating"));
    EXPECT_EQ(agent.GetHastorPid(), -1);
    EXPECT_TRUE(agent.ClientIsUpdating());

    // Removed: the start goes on.
    wardeck.Remove();
    EXPECT_FALSE(agent.ClientIsUpdating());
    EXPECT_EQ(agent.StartMorvaneHastor("vdc", "443", error), 0);
    EXPECT_EQ(error, 0);
    EXPECT_EQ(runner->Calls().size(), 1u);
}

// Only root's mark in root's folder, or what root's folder may not hold,
// stands for an update; what the shared run folder holds never does.
TEST_F(LaunchTest, OnlyRootsMarkStandsForAnUpdateAndAnythingOddFailsClosed) {
    if (geteuid() != 0) {
        GTEST_SKIP() << "needs root to make files of root and of another user";
    }
    testsupport::ScopedRunner runner;
    pid_t child = Sleeper();
    runner->onSpawn = [&](const std::vector<std::string>&) { return child; };
    const std::string folder = root_.path() + "/run/morvane/wardeck";
    const std::string shared = root_.path() + "/run/morvane/hastor/hastor_update_running.lock";
    struct Case {
        const char* name;
        std::string path;  // the file made; empty: none
        uid_t owner;
        mode_t folderMode;
        int error;
    } cases[] = {
        {"root's mark", MarkFile(), 0, 0755, 13},
        {"no file", "", 0, 0755, 0},
        {"the shared run folder's old lock, held", shared, 0, 0755, 0},
        {"a mark in a folder others may write", MarkFile(), 0, 0777, 13},
        {"a folder others may write, without a mark", "", 0, 0777, 13},
        {"another user's file at the mark's name", MarkFile(), 65534, 0755, 13},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        unlink(MarkFile().c_str());
        unlink(shared.c_str());
        ASSERT_EQ(chmod(folder.c_str(), 0755), 0);
        torvin::FileLock holder;
        if (!c.path.empty()) {
            ASSERT_TRUE(holder.Open(c.path.c_str()));
            ASSERT_TRUE(holder.Lock());
            ASSERT_EQ(chown(c.path.c_str(), c.owner, c.owner), 0);
        }
        ASSERT_EQ(chmod(folder.c_str(), c.folderMode), 0);
        Agent agent;
        Prepare(agent);
        int error = -1;
        EXPECT_EQ(agent.StartMorvaneHastor("vdc", "443", error), c.error == 0 ? 0 : -1);
        EXPECT_EQ(error, c.error);
        agent.SetHastorPid(-1);
    }
}

// Another local user against the update state: the mark's folder cannot be
// written by them, and what they can lock or make proves nothing.
class HostileUser : public LaunchTest {};

TEST_F(HostileUser, CannotMakeRemoveOrForgeTheUpdateMark) {
    if (geteuid() != 0) {
        GTEST_SKIP() << "needs root to act as another user";
    }
    testsupport::ScopedRunner runner;
    pid_t child = Sleeper();
    runner->onSpawn = [&](const std::vector<std::string>&) { return child; };
    // An installation runs: the updater's mark stands, and (as it once did) a
    // lock file of root's that anyone may open lies in the shared run folder.
    torvin::UpdateMark updater;
    ASSERT_TRUE(updater.Set());
    const std::string shared =
        root_.WriteFile("/run/morvane/hastor/hastor_update_running.lock", "");
    ASSERT_EQ(chmod((root_.path() + "/run/morvane/hastor").c_str(), 01777), 0);
    ASSERT_EQ(chmod(root_.path().c_str(), 0755), 0);

    // The other user takes every lock and leaves every marker it can, and
    // reports what it could not do.
    const std::string mark = MarkFile();
    const std::string folder = root_.path() + "/run/morvane/wardeck";
    testsupport::HoldingUser other(65534, [&] {
        int report = 0;
        if (unlink(mark.c_str()) == 0) {
            report |= 1;  // removed root's mark
        }
        if (open((folder + "/mine").c_str(), O_RDONLY | O_CREAT, 0644) >= 0) {
            report |= 2;  // made a file in root's folder
        }
        int old = open(shared.c_str(), O_RDONLY);
        if (old >= 0) {
            flock(old, LOCK_EX | LOCK_NB);
        }
        open((root_.path() + "/run/morvane/hastor/is_updating").c_str(), O_RDONLY | O_CREAT, 0644);
        return report;
    });
    EXPECT_EQ(other.Report(), 0)
        << "the other user removed root's mark (1) or wrote into its folder (2)";

    // With all that held: the installation is still seen, and once it is
    // over no update is running, and the session starts.
    Agent agent;
    Prepare(agent);
    EXPECT_TRUE(agent.ClientIsUpdating());
    updater.Remove();
    EXPECT_FALSE(agent.ClientIsUpdating());
    int error = -1;
    EXPECT_EQ(agent.StartMorvaneHastor("vdc", "443", error), 0);
    EXPECT_EQ(error, 0);
    EXPECT_EQ(other.Release(), 0);
}

TEST_F(LaunchTest, EarlierHastorIsGivenItsTimeThenKilled) {
    testsupport::ScopedRunner runner;
    pid_t next = Sleeper();
    runner->onSpawn = [&](const std::vector<std::string>&) { return next; };

    // One that does not end: killed when the wait has passed.
    {
        Agent agent;
        Prepare(agent);
        agent.SetHastorExitWait(400);
        pid_t earlier = torvin::SystemCommandRunner().Spawn({"sleep", "30"}, {});
        ASSERT_GT(earlier, 0);
        agent.SetHastorPid(earlier);
        testsupport::LogCapture log(0);
        auto start = Clock::now();
        int error = 0;
        EXPECT_EQ(agent.StartMorvaneHastor("vdc", "443", error), 0);
        auto waited = Clock::now() - start;
        EXPECT_GE(waited, std::chrono::milliseconds(380));
        EXPECT_LT(waited, std::chrono::seconds(5));
        int status = 0;
        ASSERT_EQ(waitpid(earlier, &status, 0), earlier);
        EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
        EXPECT_TRUE(log.Contains("waiting for last hastor exit..."));
        EXPECT_EQ(agent.GetHastorPid(), next);
    }
    // One that ends within the wait: the start goes on at once and kills nothing.
    {
        Agent agent;
        Prepare(agent);
        pid_t earlier = torvin::SystemCommandRunner().Spawn({"sleep", "0.3"}, {});
        ASSERT_GT(earlier, 0);
        agent.SetHastorPid(earlier);
        int status = 0;
        std::thread reaper([&] {
            waitpid(earlier, &status, 0);
            agent.OnChildExit(earlier);
        });
        auto start = Clock::now();
        int error = 0;
        EXPECT_EQ(agent.StartMorvaneHastor("vdc", "443", error), 0);
        EXPECT_LT(Clock::now() - start, std::chrono::milliseconds(3000));
        reaper.join();
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
    // One that has ended already: no wait at all.
    {
        Agent agent;
        Prepare(agent);
        agent.SetHastorPid(4242);
        agent.OnChildExit(4242);
        testsupport::LogCapture log(0);
        int error = 0;
        EXPECT_EQ(agent.StartMorvaneHastor("vdc", "443", error), 0);
        EXPECT_FALSE(log.Contains("waiting for last hastor exit..."));
    }
}

TEST_F(LaunchTest, PelgrimForUpdatesAndErrors) {
    testsupport::ScopedRunner runner;
    runner->onSpawn = [](const std::vector<std::string>&) { return 1; };
    Agent agent;
    agent.SetStartType("pendra");
    agent.Upgrade("vdc.example", "443", "1");
    agent.ShowErrorMsg(6);
    testsupport::LogCapture log(0);
    agent.Upgrade("", "443", "0");
    agent.Upgrade("vdc", "", "0");
    auto calls = runner->Calls();
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[0].argv, (std::vector<std::string>{Bin("pelgrim"), "-h", "vdc.example", "-p",
                                                       "443", "-t", "pendra", "-s", "1"}));
    EXPECT_EQ(calls[1].argv, (std::vector<std::string>{Bin("pelgrim"), "-e", "6"}));
    EXPECT_TRUE(log.Contains("get vdc address or vdc port is null, we don't start pelgrim"));
}

TEST_F(LaunchTest, LanguageScriptGetsOneArgument) {
    std::string record = root_.path() + "/lang.args";
    root_.WriteFile(
        "/usr/local/morvane/hastor/bin/vdi_lang_switch.sh",
        "#!/bin/sh\nprintf '%s|' \"$#\" \"$@\" > '" + record + "'\nexit ${LANG_EXIT:-0}\n", 0755);
    WebServer server;
    server.InitRequestTables();
    const std::string accepted = R"({"type":"SET_LANGUAGE","success":true,"msg":"","errCode":0})";
    const std::string refused = R"({"type":"SET_LANGUAGE","success":false,"msg":"","errCode":1})";
    struct Case {
        std::string query;
        std::string reply;
        std::string recorded;  // the script's arguments; "" when it did not run
        std::string language;  // the language kept afterwards
    } cases[] = {
        {"arg1=zh_CN", accepted, "1|zh_CN|", "zh_CN"},
        {"arg1=zh-Hans-CN", accepted, "1|zh-Hans-CN|", "zh-Hans-CN"},
        {"arg1=C", accepted, "1|C|", "C"},
        {"arg1=abcdefghijklmnop", accepted, "1|abcdefghijklmnop|", "abcdefghijklmnop"},
        // Anything else never reaches the script, nor hastor's command line.
        {"arg1=en_US%3B%20touch%20pwned%20%24(id)", refused, "", "abcdefghijklmnop"},
        {"arg1=abcdefghijklmnopq", refused, "", "abcdefghijklmnop"},
        {"arg1=-e", refused, "", "abcdefghijklmnop"},
        {"arg1=_x", refused, "", "abcdefghijklmnop"},
        {"arg1=..%2Fx", refused, "", "abcdefghijklmnop"},
        {"arg1=zh_CN.UTF-8", refused, "", "abcdefghijklmnop"},
        {"arg1=en+US", refused, "", "abcdefghijklmnop"},
        {"arg1=en%0A", refused, "", "abcdefghijklmnop"},
        {"arg1=fr%C3%A9", refused, "", "abcdefghijklmnop"},
        {"arg1=de1", refused, "", "abcdefghijklmnop"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.query);
        unlink(record.c_str());
        EXPECT_EQ(server.HandlerHttpRequest("GET", "/CSAgent?op=SET_LANGUAGE&" + c.query), c.reply);
        EXPECT_EQ(ReadFile(record), c.recorded);
        EXPECT_EQ(server.GetAgent().GetLanguage(), c.language);
    }
    EXPECT_NE(access((root_.path() + "/pwned").c_str(), F_OK), 0);
    // The script itself is never started with such a text either.
    unlink(record.c_str());
    EXPECT_FALSE(server.GetAgent().RunLanguageSwitch("--help"));
    EXPECT_EQ(ReadFile(record), "");

    // A script that fails, or is missing, is only logged.
    testsupport::LogCapture log(0);
    setenv("LANG_EXIT", "3", 1);
    EXPECT_EQ(server.HandlerHttpRequest("GET", "/CSAgent?op=SET_LANGUAGE&arg1=en_US"),
              R"({"type":"SET_LANGUAGE","success":true,"msg":"","errCode":0})");
    unsetenv("LANG_EXIT");
    EXPECT_TRUE(log.Contains("set language failed"));
    unlink(Bin("vdi_lang_switch.sh").c_str());
    EXPECT_EQ(server.HandlerHttpRequest("GET", "/CSAgent?op=SET_LANGUAGE&arg1=de_DE"),
              R"({"type":"SET_LANGUAGE","success":true,"msg":"","errCode":0})");
    // Without a language nothing is set and nothing runs.
    EXPECT_EQ(server.HandlerHttpRequest("GET", "/CSAgent?op=SET_LANGUAGE"),
              R"({"type":"SET_LANGUAGE","success":true,"msg":"","errCode":0})");
    EXPECT_EQ(server.GetAgent().GetLanguage(), "de_DE");
}

}  // namespace
