// Opening a resource, inside the test process: the rules of the start (the
// client-update rule, the home folder of a file, switch types, the open
// guard), the desktop start against the loopback VDC test server, and a start
// order over the agent link whose VM never becomes ready.
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "AgentService.h"
#include "ClientState.h"
#include "DesktopTestSupport.h"
#include "OstrelPeer.h"
#include "RcParser.h"
#include "ServiceManager.h"
#include "SpiceSession.h"
#include "StartSession.h"
#include "TestSupport.h"
#include "Torvin/Paths.h"
#include "Torvin/Util.h"
#include "TupalClient.h"
#include "VdcFixture.h"
#include "Torvin/ProcessSignal.h"

using testsupport::RecordingListener;
using testsupport::WaitUntil;

// ---- the client-update rule ----------------------------------------------------

TEST(StartRules, NeedClientUpdateComparesReleaseAndBuild) {
    struct Case {
        const char* local;
        const char* vdc;
        bool update;
    };
    // Release part: the first three numbers; build number: the fourth.
    const Case cases[] = {
        {"1.2.3.500", "1.2.4.500", true},    // older release
        {"1.2.4.500", "1.2.3.999", false},   // newer release, VDC build below 1000
        {"1.2.4.500", "1.2.3.1000", true},   // newer release, VDC build 1000 and above
        {"1.2.3.500", "1.2.3.500", false},   // the same
        {"1.2.3.500", "1.2.3.600", true},    // same release, local build below 1000
        {"1.2.3.1500", "1.2.3.600", false},  // local build 1000 and above, VDC's below
        {"1.2.3.1500", "1.2.3.1600", true},  // VDC build 1000 and above
        {"1.2.3.1600", "1.2.3.1500", true},
    };
    // Both version strings are streamed into the failure text, so a failing row names itself.
    for (const Case& c : cases) {
        EXPECT_EQ(NeedClientUpdate(VersionStr2Int(c.local), VersionStr2Int(c.vdc)), c.update)
            << c.local << " against " << c.vdc;
    }
}

// The first two values pin the start of the hash: the empty string gives 0, and the single
// character 'a' gives its character code, 97. The third pins a full path, so a mapped home name
// stays the same from one run to the next.
TEST(StartRules, StringHashNamesTheMappedHome) {
    EXPECT_EQ(StringHash(""), 0u);
    EXPECT_EQ(StringHash("a"), 97u);
    EXPECT_EQ(StringHash("/home/u"), 0x05B0E6BCu);
    // Only 31 bits are kept.
    EXPECT_EQ(StringHash(std::string(64, '\xff')) & 0x80000000u, 0u);
}

// Rows are indexed by the source kind and columns by the target kind. Row and column 0 give the
// VDI names and 1 the SBC names, while every pair involving 2 gives SWITCH_RC_UNKOWN.
TEST(StartRules, SwitchTypes) {
    const int expected[3][3] = {{SWITCH_RC_VDI2VDI, SWITCH_RC_VDI2SBC, SWITCH_RC_UNKOWN},
                                {SWITCH_RC_SBC2VDI, SWITCH_RC_SBC2SBC, SWITCH_RC_UNKOWN},
                                {SWITCH_RC_UNKOWN, SWITCH_RC_UNKOWN, SWITCH_RC_UNKOWN}};
    for (uint32_t from = 0; from < 3; ++from) {
        for (uint32_t to = 0; to < 3; ++to) {
            EXPECT_EQ(GetSwitchRcType(from, to), expected[from][to]) << from << "->" << to;
        }
    }
    // Indices past the table, such as 3 as the source or 7 as the target, also give
    // SWITCH_RC_UNKOWN.
    EXPECT_EQ(GetSwitchRcType(3, 0), SWITCH_RC_UNKOWN);
    EXPECT_EQ(GetSwitchRcType(0, 7), SWITCH_RC_UNKOWN);
    // SwitchRcTypeName returns an enumerator's own name, and a fixed text for a value outside the
    // enumeration such as 5.
    EXPECT_STREQ(AgentService::SwitchRcTypeName(SWITCH_RC_SBC2VDI), "SWITCH_RC_SBC2VDI");
    EXPECT_STREQ(AgentService::SwitchRcTypeName(5), "invalid switch rc type");
}

// ---- a local file under the home folder -----------------------------------------

class FileAppRecord : public ::testing::Test {
protected:
    // Builds the tree the cases need: a file under the home folder, a sibling folder whose name
    // extends the home folder's name, a file outside both, a link inside the home folder that
    // points outside, and a link at the root naming the home folder.
    void SetUp() override {
        home_ = root_.MakeDir("/home/user");
        root_.WriteFile("/home/user/docs/report.txt", "x");
        root_.WriteFile("/home/user2/other.txt", "x");
        root_.WriteFile("/outside/secret.txt", "x");
        // The link sits inside the home folder but its target does not, so the case using it shows
        // that the resolved target decides.
        symlink((root_.path() + "/outside/secret.txt").c_str(), (home_ + "/docs/link.txt").c_str());
        // homelink is used only by the last check, where the home folder is given through a link.
        symlink(home_.c_str(), (root_.path() + "/homelink").c_str());
    }
    testsupport::TempRoot root_;
    // Holds the absolute path returned by MakeDir, the same form FillFileAppRecord receives as its
    // home argument.
    std::string home_;
};

TEST_F(FileAppRecord, OnlyFilesBelowTheResolvedHomeFolderAreMapped) {
    char hash[16];
    // The mapped name is the home path's hash as eight uppercase hex digits, zero-padded; a hash
    // of 0x1F would give "0000001F".
    snprintf(hash, sizeof(hash), "%08X", StringHash(home_));
    const std::string mapped = hash;
    struct Case {
        std::string file;
        std::string home;
        bool inside;
        std::string relative;
    };
    // Absolute prefix of the temporary tree, used for paths outside the home folder.
    const std::string r = root_.path();
    // Relative paths come back with backslashes, matching the Windows-style application path. The
    // doubled slash and "./" in the second case resolve to the same file as the first.
    const std::vector<Case> cases = {
        {home_ + "/docs/report.txt", home_, true, "docs\\report.txt"},
        {home_ + "//docs/./report.txt", home_, true, "docs\\report.txt"},
        // A sibling whose name begins with the home folder's.
        {r + "/home/user2/other.txt", home_, false, ""},
        // Leaving the home folder through "..".
        {home_ + "/../user2/other.txt", home_, false, ""},
        // A link inside the home folder to a file outside it.
        {home_ + "/docs/link.txt", home_, false, ""},
        // The home folder itself is not a file below it.
        {home_, home_, false, ""},
        {home_ + "/docs/missing.txt", home_, false, ""},
        {home_ + "/docs/report.txt", "", false, ""},
    };
    // A fresh record per case keeps a field set by an earlier case from passing for this one.
    for (const Case& c : cases) {
        RemoteFileAppRecord record;
        EXPECT_EQ(FillFileAppRecord(c.file, "C:\\app.exe", c.home, record), c.inside) << c.file;
        // appPath is filled whether or not the file counts as inside. The relative path and map
        // name stay empty when it does not.
        EXPECT_EQ(record.appPath, "C:\\app.exe");
        EXPECT_EQ(record.relateFilePath, c.relative) << c.file;
        EXPECT_EQ(record.mapPath, c.inside ? mapped : "") << c.file;
    }
    // A home folder named through a link: the name is hashed as the desktop
    // gives it, the file is found below the folder it resolves to.
    RemoteFileAppRecord viaLink;
    // Here the file path names the real folder while the home argument names the link, so the file
    // is found below the folder the link resolves to.
    ASSERT_TRUE(
        FillFileAppRecord(home_ + "/docs/report.txt", "C:\\app.exe", r + "/homelink", viaLink));
    // The hash is taken from the link's name, not from the resolved folder, so this map name
    // differs from `mapped` above.
    snprintf(hash, sizeof(hash), "%08X", StringHash(r + "/homelink"));
    EXPECT_EQ(viaLink.mapPath, hash);
    EXPECT_EQ(viaLink.relateFilePath, "docs\\report.txt");
}

// ---- the session state of AgentService --------------------------------------------

class SessionState : public ::testing::Test {
protected:
    // AgentService is a single shared instance, so its session state is cleared before and after
    // each test to keep one test's state out of the next.
    void SetUp() override { AgentService::GetInstance()->ResetSessionForTesting(); }
    void TearDown() override { AgentService::GetInstance()->ResetSessionForTesting(); }
};

// The second and third calls come well within a second of the first, which is what makes them
// fail; a much slower machine could let one through.
TEST_F(SessionState, OpenGuardRefusesASecondOpenWithinOneSecond) {
    AgentService* agent = AgentService::GetInstance();
    EXPECT_TRUE(agent->OpenIntervalElapsed());  // the first open always passes
    EXPECT_FALSE(agent->OpenIntervalElapsed());
    EXPECT_FALSE(agent->OpenIntervalElapsed());
}

// The arguments are the resource id, the resource type and the owning pid. Clearing by pid 200
// removes both entries started by that process and leaves the one owned by pid 100 intact, fields
// unchanged.
TEST_F(SessionState, UsedResourcesAreDroppedByProcess) {
    AgentService* agent = AgentService::GetInstance();
    agent->AddUsedResInfo(11, 0, 100);
    agent->AddUsedResInfo(21, 2, 200);
    agent->AddUsedResInfo(22, 2, 200);
    agent->ClearResInfo(200);
    auto used = agent->GetUsedResInfo();
    ASSERT_EQ(used.size(), 1u);
    EXPECT_EQ(used[0].rcId, 11u);
    EXPECT_EQ(used[0].rcType, 0u);
    EXPECT_EQ(used[0].pid, 100);
}

// ---- ending a process ---------------------------------------------------------------

class KillProcess : public ::testing::Test {
protected:
    // Running sleep through a link named corvel makes the kernel record "corvel" as the process's
    // command name, which is the name ForceKillProcess is asked to match.
    void SetUp() override {
        // A program called corvel: the sleep program under that name.
        link_ = root_.path() + "/corvel";
        ASSERT_EQ(symlink("/bin/sleep", link_.c_str()), 0);
    }
    // A child not yet reaped is killed and waited for, so no process outlives the test and no
    // zombie is left.
    void TearDown() override {
        if (pid_ > 0) {
            torvin::SignalChild(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
    }

    // Starts "corvel 30" (through a shell that may first set SIGTERM aside)
    // and waits until it runs under its name.
    void StartCorvel(bool ignoreTerm) {
        // With "sh -c", "$0" is the first argument after the script, here link_. exec replaces the
        // shell, so the spawned pid becomes corvel's own. A signal set to ignored stays ignored
        // across exec, so the trap carries over to corvel.
        std::string script = std::string(ignoreTerm ? "trap '' TERM; " : "") + "exec \"$0\" 30";
        pid_ = torvin::SystemCommandRunner().Spawn({"/bin/sh", "-c", script, link_}, {});
        ASSERT_GT(pid_, 0);
        // The command name read from /proc ends in a newline. Until it reads "corvel" the pid
        // still belongs to the shell, so the wait of up to 5000 ms keeps the tests from signalling
        // the wrong program.
        ASSERT_TRUE(WaitUntil(
            [&] {
                return testsupport::ReadFile("/proc/" + std::to_string(pid_) + "/comm") ==
                       "corvel\n";
            },
            5000));
    }

    // A kill round's wait: long enough for a killed child to be gone by its
    // end on a loaded machine.
    static constexpr int kStepMs = 500;

    // The wait status once the child ended; -1 when it still runs.
    int Reap() {
        // WNOHANG makes this a check, not a wait. Any return other than the child's pid means it
        // has not ended yet.
        int status = 0;
        if (waitpid(pid_, &status, WNOHANG) != pid_) {
            return -1;
        }
        // The pid is forgotten once reaped, so TearDown does not signal a number the system may
        // have handed to another process.
        pid_ = -1;
        return status;
    }

    testsupport::TempRoot root_;
    std::string link_;
    pid_t pid_ = -1;
};

// With SIGTERM left at its default, the first round's signal ends the child, and no "continue"
// line shows that no second round ran.
TEST_F(KillProcess, EndsOnTheFirstTerm) {
    testsupport::LogCapture log;
    StartCorvel(false);
    ForceKillProcess(pid_, "corvel", kStepMs);
    int status = Reap();
    ASSERT_NE(status, -1);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM);
    EXPECT_FALSE(log.Contains("continue"));
}

// With SIGTERM ignored, every TERM round fails. Exactly seven "continue" lines followed by death
// from SIGKILL pin seven unanswered rounds before the kill, plus a closing "success" line.
TEST_F(KillProcess, OneThatIgnoresTermIsKilledInTheEighthRound) {
    testsupport::LogCapture log;
    StartCorvel(true);
    ForceKillProcess(pid_, "corvel", kStepMs);
    int status = Reap();
    ASSERT_NE(status, -1);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
    int rounds = 0;
    for (const std::string& line : log.Lines()) {
        rounds += line.find("continue") != std::string::npos;
    }
    EXPECT_EQ(rounds, 7);
    EXPECT_TRUE(log.Contains("success"));
}

// The pid is valid but its command name is "corvel", not the "lomacy" asked for, so
// ForceKillProcess leaves it alone and Reap still finds it running.
TEST_F(KillProcess, AnotherProgramUnderThatPidIsLeftAlone) {
    StartCorvel(false);
    ForceKillProcess(pid_, "lomacy", kStepMs);
    EXPECT_EQ(Reap(), -1);  // still running
}

// ---- messages to corvel and to the session bar ----------------------------------------

class SessionMessages : public ::testing::Test {
protected:
    void SetUp() override {
        AgentService::GetInstance()->ResetSessionForTesting();
        // Makes resource 11 on VM 4242, type 0, the current one. The VM id picks corvel's socket
        // name below.
        AgentService::GetInstance()->SetCurrentRc(11, 4242, 0);
        // The spicec folder must exist before a listener can bind its socket inside it.
        root_.MakeDir("/run/morvane/hastor/spicec");
    }
    void TearDown() override { AgentService::GetInstance()->ResetSessionForTesting(); }

    // Builds a path under the temporary root's run folder, where the listeners bind.
    std::string Run(const std::string& name) const {
        return root_.path() + "/run/morvane/hastor/" + name;
    }

    testsupport::TempRoot root_;
};

// A listener on the socket named after VM 4242 plays corvel. Each of the three sends returns 0
// once delivered, and the messages are read back in the order sent.
TEST_F(SessionMessages, CorvelGetsItsMessagesWholeOnTheSocketOfItsVm) {
    RecordingListener corvel(Run("spicec/socket.[4242]"));
    ASSERT_TRUE(corvel.ok());
    EXPECT_EQ(NotifySessionExternalShow(), 0);

    RemoteAppRecord app;
    app.showAppMax = 1;
    app.singleInstance = 0;
    app.appPath = desktoptest::AppPath();
    app.appParam = desktoptest::AppParam();
    app.appDirectory = desktoptest::AppDir();
    EXPECT_EQ(StartUpRemoteApp(app), 0);

    RemoteFileAppRecord file;
    file.appPath = "C:\\app.exe";
    // The quotes in the file path check that they are escaped into JSON and come back unchanged
    // once parsed.
    file.relateFilePath = "docs\\\"odd\".txt";
    file.mapPath = "05B0E6BC";
    EXPECT_EQ(StartUpRemoteFileApp(file), 0);

    // Waits until three whole messages have arrived.
    ASSERT_TRUE(corvel.WaitFor(3));
    auto messages = corvel.Messages();
    EXPECT_EQ(messages[0], "{\"jsonrpc\":\"2.0\",\"method\":\"external_show_session\"}");

    // Well beyond 1024 bytes, and still whole.
    EXPECT_GT(messages[1].size(), 1300u);
    rapidjson::Document start = vdctest::Parsed(messages[1]);
    ASSERT_TRUE(start.IsObject());
    // The start request carries no "id", so it is sent as a JSON-RPC notification and no answer is
    // awaited.
    EXPECT_FALSE(start.HasMember("id"));
    EXPECT_STREQ(start["method"].GetString(), "start_up_remote_app");
    const rapidjson::Value& p = start["params"];
    EXPECT_EQ(p["iShowAppMax"].GetInt(), 1);
    EXPECT_EQ(p["iSingleInstance"].GetInt(), 0);
    EXPECT_EQ(p["szAppPath"].GetString(), desktoptest::AppPath());
    EXPECT_EQ(p["szAppParam"].GetString(), desktoptest::AppParam());
    EXPECT_EQ(p["szAppDirectory"].GetString(), desktoptest::AppDir());

    rapidjson::Document fileApp = vdctest::Parsed(messages[2]);
    ASSERT_TRUE(fileApp.IsObject());
    EXPECT_STREQ(fileApp["method"].GetString(), "start_up_remote_fileapp");
    EXPECT_STREQ(fileApp["params"]["szAppPath"].GetString(), "C:\\app.exe");
    EXPECT_STREQ(fileApp["params"]["szRelateFilePath"].GetString(), "docs\\\"odd\".txt");
    EXPECT_STREQ(fileApp["params"]["szMapPath"].GetString(), "05B0E6BC");
}

// The message sent to the bar carries the switch type as the number 1, while the log names it as
// SWITCH_RC_VDI2SBC.
TEST_F(SessionMessages, SwitchGoesToTheSessionBar) {
    RecordingListener kimbal(Run("kimbal.sock"));
    ASSERT_TRUE(kimbal.ok());
    testsupport::LogCapture log;
    EXPECT_EQ(NotifyBarSwitchRc(SWITCH_RC_VDI2SBC), 0);
    ASSERT_TRUE(kimbal.WaitFor(1));
    EXPECT_EQ(
        kimbal.Messages()[0],
        "{\"jsonrpc\":\"2.0\",\"method\":\"vdi_switch_rc\",\"params\":{\"switch_rc_type\":1}}");
    EXPECT_TRUE(log.Contains("send notify bar switch rc type is SWITCH_RC_VDI2SBC!"));
}

// With no listener, delivery fails and -1 is returned. With the session pid at -1, CloseCurrentRc
// logs the pid and sends nothing; waiting 200 ms with no message on wardeck's socket shows that.
TEST_F(SessionMessages, NoCorvelNoDelivery) {
    // Nothing listens on the socket of VM 4242.
    EXPECT_EQ(NotifySessionExternalShow(), -1);
    // Closing with no corvel running only logs.
    testsupport::LogCapture log;
    AgentService::GetInstance()->SetSessionPid(-1);
    RecordingListener wardeck(Run("wardeck.sock"));
    CloseCurrentRc();
    EXPECT_TRUE(log.Contains("get rc session id is -1"));
    EXPECT_FALSE(wardeck.WaitFor(1, 200));
}

// ---- the ends of children, as the main loop hands them over ----------------------------

class ChildEnds : public KillProcess {
protected:
    // Reuses KillProcess's corvel helpers and resets both singletons; the wardeck listener records
    // any clear_bar the quit handling sends.
    void SetUp() override {
        KillProcess::SetUp();
        AgentService::GetInstance()->ResetSessionForTesting();
        ServiceManager::GetInstance()->ResetForTesting();
        wardeck_.reset(new RecordingListener(root_.path() + "/run/morvane/hastor/wardeck.sock"));
        ASSERT_TRUE(wardeck_->ok());
    }
    void TearDown() override {
        wardeck_.reset();
        // Handling the tray's end stops the loop and changes the tray pid, so both are set back
        // before the singletons are reset.
        ClientState::GetInstance()->SetRunning(true);
        ClientState::GetInstance()->SetTrayPid(-1);
        AgentService::GetInstance()->ResetSessionForTesting();
        ServiceManager::GetInstance()->ResetForTesting();
        KillProcess::TearDown();
    }
    std::unique_ptr<RecordingListener> wardeck_;
};

// The pid is handed to HandleChildQuit directly, so no real child is needed. It matches the
// session pid, so the session pid returns to -1, only pid 4321's resource is dropped (777's
// stays), the bar is cleared, and the loop keeps running.
TEST_F(ChildEnds, CorvelsEndClearsTheSessionAndTheBar) {
    AgentService* agent = AgentService::GetInstance();
    agent->SetSessionPid(4321);
    agent->AddUsedResInfo(11, 0, 4321);
    agent->AddUsedResInfo(21, 2, 777);
    ClientState::GetInstance()->HandleChildQuit(4321, 0);
    EXPECT_EQ(agent->GetSessionPid(), -1);
    auto used = agent->GetUsedResInfo();
    ASSERT_EQ(used.size(), 1u);
    EXPECT_EQ(used[0].pid, 777);
    ASSERT_TRUE(wardeck_->WaitFor(1));
    EXPECT_EQ(wardeck_->Messages()[0], "{\"jsonrpc\":\"2.0\",\"method\":\"clear_bar\"}");
    EXPECT_TRUE(ClientState::GetInstance()->IsRunning());
}

// None of 5555, 0 or -1 equals the session pid of 4321, so the session, its resource and the bar
// are left as they were. The 200 ms wait shows that no clear_bar was sent.
TEST_F(ChildEnds, OtherChildrenAreIgnored) {
    AgentService* agent = AgentService::GetInstance();
    agent->SetSessionPid(4321);
    agent->AddUsedResInfo(11, 0, 4321);
    ClientState::GetInstance()->HandleChildQuit(5555, 0);
    ClientState::GetInstance()->HandleChildQuit(0, 0);
    ClientState::GetInstance()->HandleChildQuit(-1, 0);
    EXPECT_EQ(agent->GetSessionPid(), 4321);
    EXPECT_EQ(agent->GetUsedResInfo().size(), 1u);
    EXPECT_FALSE(wardeck_->WaitFor(1, 200));
}

// The tray pid 999999 needs no real process; handing it over counts as the tray's end. That end
// sends SIGTERM to the real corvel child recorded as the session, clears the session and the bar,
// sets the tray pid to -2, stops the loop, records an active logout and removes the flag file.
TEST_F(ChildEnds, TheTraysEndEndsCorvelAndTheLoop) {
    StartCorvel(false);
    AgentService* agent = AgentService::GetInstance();
    agent->SetSessionPid(pid_);
    std::string flag =
        root_.WriteFile("/home/user/.config/morvane/hastor/user_active_logout_flag", "");
    // Confirms that the flag file's path resolves into the temporary home, so the removal checked
    // at the end is this file's.
    ASSERT_EQ(torvin::paths::LogoutFlagFile(), flag);
    ClientState* state = ClientState::GetInstance();
    state->SetTrayPid(999999);
    state->HandleChildQuit(999999, 0);

    int status = Reap();
    ASSERT_NE(status, -1);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM);
    EXPECT_EQ(agent->GetSessionPid(), -1);
    ASSERT_TRUE(wardeck_->WaitFor(1));
    EXPECT_EQ(wardeck_->Messages()[0], "{\"jsonrpc\":\"2.0\",\"method\":\"clear_bar\"}");
    EXPECT_EQ(state->GetTrayPid(), -2);
    EXPECT_FALSE(state->IsRunning());
    EXPECT_TRUE(ServiceManager::GetInstance()->GetActiveLogout());
    EXPECT_NE(access(flag.c_str(), F_OK), 0);
}

// No session pid is set and no flag file is written. The tray's end still stops the loop, but the
// running child is not signalled, the bar gets nothing and no active logout is recorded.
TEST_F(ChildEnds, TheTraysEndWithoutCorvelKillsNothing) {
    StartCorvel(false);
    ClientState* state = ClientState::GetInstance();
    state->SetTrayPid(999999);
    state->HandleChildQuit(999999, 0);
    EXPECT_FALSE(state->IsRunning());
    EXPECT_EQ(Reap(), -1);  // not the session's: left running
    EXPECT_FALSE(wardeck_->WaitFor(1, 200));
    EXPECT_FALSE(ServiceManager::GetInstance()->GetActiveLogout());
}

// ---- starting a desktop against the VDC test server -----------------------------------

class DesktopStart : public vdctest::VdcTest {
protected:
    void SetUp() override {
        vdctest::VdcTest::SetUp();
        // corvel, which fetches its parameters as it starts.
        runner_->onSpawn = [](const std::vector<std::string>&) {
            AgentService::GetInstance()->NoteSessionParamsFetched(4321);
            return 4321;
        };
    }
    // The runs and spawns recorded by the scripted runner, in order.
    std::vector<testsupport::ScriptedRunner::Call> Calls() { return runner_->Calls(); }
    testsupport::ScopedRunner runner_;
};

// The peer answers the VM state queries in the listed order, first 1 and then 3. The tray listener
// answers "success" to what it is asked.
TEST_F(DesktopStart, CorvelStartsAfterTheVmIsReady) {
    RecordingListener tray(TrayPath(), vdctest::TrayAnswer("success"));
    ASSERT_TRUE(StartPeer(vdctest::PeerScript(
        vdctest::ReplyXml(vdctest::kRootAttributes, vdctest::kChildren), "[1, 3]")));
    AgentService* agent = AgentService::GetInstance();
    TupalClient* client = TupalClient::GetInstance();

    // Opens resource 11 as type 0. VM id 4242 is taken from the server's reply, and since no
    // switch source is set, isswitchrc is written as "0".
    ASSERT_EQ(StartVdesktop(11, 0), 0);
    EXPECT_EQ(agent->GetSessionPid(), 4321);
    EXPECT_EQ(agent->GetCurRcId(), 11);
    EXPECT_EQ(agent->GetCurRcType(), 0u);
    EXPECT_EQ(agent->GetVmId(), 4242u);
    std::string value;
    ASSERT_TRUE(client->GetVdMapValue("isswitchrc", value));
    EXPECT_EQ(value, "0");
    auto used = agent->GetUsedResInfo();
    ASSERT_EQ(used.size(), 1u);
    EXPECT_EQ(used[0].rcId, 11u);
    EXPECT_EQ(used[0].pid, 4321);

    // The keyboard is set to plain input first; then corvel starts with no
    // arguments at all.
    auto calls = Calls();
    // Exactly three calls: two input-method runs and then the spawn of corvel.
    ASSERT_EQ(calls.size(), 3u);
    EXPECT_EQ(calls[0].argv, (std::vector<std::string>{"ibus", "engine", "xkb:us::eng"}));
    EXPECT_EQ(calls[1].argv, (std::vector<std::string>{"fcitx-remote", "-c"}));
    EXPECT_TRUE(calls[2].spawn);
    EXPECT_EQ(calls[2].argv, (std::vector<std::string>{torvin::paths::Bin("corvel")}));
    // corvel is spawned with SIGTERM as its parent-death signal.
    EXPECT_EQ(calls[2].parentDeathSignal, SIGTERM);  // it ends with hastor

    // After a switch every desktop start is marked as switched.
    agent->SetSwitchSrcPid(4321);
    ASSERT_EQ(StartVdesktop(12, 1), 0);
    ASSERT_TRUE(client->GetVdMapValue("isswitchrc", value));
    EXPECT_EQ(value, "1");
    EXPECT_EQ(agent->GetCurRcType(), 1u);
}

// A corvel that does not fetch its parameters in time (or fails to start)
// opens nothing, and is ended.
TEST_F(DesktopStart, CorvelWithoutItsParametersIsNotAnOpenDesktop) {
    RecordingListener tray(TrayPath(), vdctest::TrayAnswer("success"));
    ASSERT_TRUE(StartPeer(vdctest::PeerScript(
        vdctest::ReplyXml(vdctest::kRootAttributes, vdctest::kChildren), "[3]")));
    AgentService* agent = AgentService::GetInstance();
    // A 300 ms wait makes each failing case end quickly.
    agent->SetSessionParamsWaitForTesting(300);
    struct Case {
        const char* name;
        pid_t pid;
        const char* logged;
    } cases[] = {
        {"never asks", 4321, "spicec [4321] did not get its session parameters"},
        {"could not start", -1, "spicec [-1] did not get its session parameters"},
    };
    for (const Case& c : cases) {
        testsupport::LogCapture log;
        pid_t pid = c.pid;
        // Neither hook notes a fetch: one returns a real-looking pid, the other the -1 of a failed
        // spawn. Both starts return -1, keep the session pid at -1 and record no used resource.
        runner_->onSpawn = [pid](const std::vector<std::string>&) { return pid; };
        EXPECT_EQ(StartVdesktop(11, 0), -1) << c.name;
        EXPECT_TRUE(log.Contains(c.logged)) << c.name << "\n" << log.All();
        EXPECT_EQ(agent->GetSessionPid(), -1) << c.name;
        EXPECT_TRUE(agent->GetUsedResInfo().empty()) << c.name;
    }
    // A fetch by the corvel of an earlier start does not count for the next.
    agent->NoteSessionParamsFetched(4321);
    runner_->onSpawn = [](const std::vector<std::string>&) { return 4321; };
    EXPECT_EQ(StartVdesktop(11, 0), -1);
}

// The tray answers "failed", so the query fails with -1 before any program runs: no input-method
// call, no spawn, no current resource and no used resource.
TEST_F(DesktopStart, RefusedByTheTrayStartsNothing) {
    RecordingListener tray(TrayPath(), vdctest::TrayAnswer("failed"));
    ASSERT_TRUE(StartPeer(vdctest::PeerScript(
        vdctest::ReplyXml(vdctest::kRootAttributes, vdctest::kChildren), "[9]")));
    testsupport::LogCapture log;
    EXPECT_EQ(StartVdesktop(11, 0), -1);
    EXPECT_TRUE(log.Contains("query virtual desktop failed(-1)"));
    EXPECT_EQ(AgentService::GetInstance()->GetSessionPid(), -1);
    EXPECT_EQ(AgentService::GetInstance()->GetCurRcId(), -1);
    EXPECT_TRUE(Calls().empty());
    EXPECT_TRUE(AgentService::GetInstance()->GetUsedResInfo().empty());
}

// ---- a start order over the agent link ----------------------------------------------------

class StartOrder : public DesktopStart {
protected:
    // Stops the agent service and restores the running flag before the desktop fixture's own
    // teardown.
    void TearDown() override {
        AgentService::GetInstance()->UninitService();
        SetServiceRunning(true);
        DesktopStart::TearDown();
    }
};

TEST_F(StartOrder, AVmThatNeverBecomesReadyFails) {
    // The tray refuses what is not ready, as fennig does.
    RecordingListener tray(TrayPath(), vdctest::TrayAnswer("failed"));
    ASSERT_TRUE(StartPeer(vdctest::PeerScript(
        vdctest::ReplyXml(vdctest::kRootAttributes, vdctest::kChildren), "[1]")));
    // A limit that leaves the first query of a loaded machine room to end
    // before it, so that a second one is asked.
    TupalClient::GetInstance()->SetQueryLoopLimitForTesting(4000, 50);
    // OstrelPeer plays the agent link. It is given the resource list and configuration, then a
    // script: bring the link up, send a start of resource 11 as event 31, and wait for one result.
    OstrelPeer ostrel(root_,
                      {"--rc-list", desktoptest::RcListXml(), "--conf-xml", vdctest::DefaultConf()},
                      "[" + desktoptest::LinkUpSteps() + "," + desktoptest::StartStep(11, 31) +
                          "," + desktoptest::WaitResultStep(1) + "]");
    ASSERT_TRUE(ostrel.ready());
    SetServiceRunning(true);
    ASSERT_TRUE(AgentService::GetInstance()->InitService());
    ASSERT_TRUE(
        WaitUntil([&] { return !desktoptest::StartResults(ostrel.record()).empty(); }, 30000));
    auto results = desktoptest::StartResults(ostrel.record());
    ASSERT_EQ(results.size(), 1u);
    // Event 31 is answered with 3, and no spawn ever happens because the VM state never moves from
    // 1.
    EXPECT_EQ(results[0], std::make_pair(31u, 3));

    // The tray was told the polling ran out with the VM still powering on.
    bool reported = false;
    for (const std::string& message : tray.Messages()) {
        rapidjson::Document d = vdctest::Parsed(message);
        if (d.IsObject() && d.HasMember("method") && d["method"] == "update_vm_state") {
            // The tray hears -4 as the result along with the last state seen, 1.
            EXPECT_EQ(d["params"]["ret"].GetInt(), -4);
            EXPECT_EQ(d["params"]["res_state"].GetInt(), 1);
            reported = true;
        }
    }
    EXPECT_TRUE(reported);
    // At least two VDC requests show the polling repeated the query before the limit ended it.
    EXPECT_GE(peer_->Events("request").size(), 2u);
    for (const auto& call : Calls()) {
        EXPECT_FALSE(call.spawn);  // no corvel
    }
    EXPECT_EQ(AgentService::GetInstance()->GetSessionPid(), -1);
}

TEST_F(StartOrder, WithoutADefaultResourceNothingOpens) {
    RecordingListener tray(TrayPath(), vdctest::TrayAnswer("success"));
    ASSERT_TRUE(StartPeer(vdctest::PeerScript(
        vdctest::ReplyXml(vdctest::kRootAttributes, vdctest::kChildren), "[3]")));
    // Two desktops, 11 and 12, and a defaultRcId of 0 that names neither.
    const std::string list =
        "<Resource><Rcs>"
        "<Rc id=\"11\" name=\"Desk A\" rc_logo=\"a.png\" rapps_path=\"\" attr=\"0\" "
        "svc=\"VIRTUALDESK\"/>"
        "<Rc id=\"12\" name=\"Desk B\" rc_logo=\"b.png\" rapps_path=\"\" attr=\"0\" "
        "svc=\"VIRTUALDESK\"/>"
        "</Rcs><Other defaultRcId=\"0\"/></Resource>";
    // No shortcut pass either (it is skipped on Ubuntu), so that every
    // program run would come from an opened resource.
    root_.WriteFile("/etc/os-release", "ID=ubuntu\n");
    // The start order names resource -1, as event 7. It is answered with 0, yet no VDC request is
    // made and no program is run or spawned.
    OstrelPeer ostrel(root_, {"--rc-list", list, "--conf-xml", vdctest::DefaultConf()},
                      "[" + desktoptest::LinkUpSteps() + "," + desktoptest::StartStep(-1, 7) + "," +
                          desktoptest::WaitResultStep(1) + "]");
    ASSERT_TRUE(ostrel.ready());
    SetServiceRunning(true);
    ASSERT_TRUE(AgentService::GetInstance()->InitService());
    ASSERT_TRUE(
        WaitUntil([&] { return !desktoptest::StartResults(ostrel.record()).empty(); }, 30000));
    EXPECT_EQ(desktoptest::StartResults(ostrel.record())[0], std::make_pair(7u, 0));
    EXPECT_TRUE(peer_->Events("request").empty());
    EXPECT_TRUE(Calls().empty());
}

TEST_F(StartOrder, LocalFileOpensInTheRunningSession) {
    const std::string home = root_.MakeDir("/home/user");
    const std::string file = root_.WriteFile("/home/user/docs/report.txt", "x");
    // The run hook answers the home-folder lookup with the temporary home, so the file is found
    // below it.
    runner_->onRun = desktoptest::HomeDirRuns(home);
    RecordingListener corvel(runDir_ + "/spicec/socket.[4242]");
    ASSERT_TRUE(corvel.ok());
    OstrelPeer ostrel(root_,
                      {"--rc-list", desktoptest::RcListXml(), "--conf-xml", vdctest::DefaultConf()},
                      "[" + desktoptest::LinkUpSteps() + "]");
    ASSERT_TRUE(ostrel.ready());
    SetServiceRunning(true);
    ASSERT_TRUE(AgentService::GetInstance()->InitService());
    // Waits until the link has delivered the list and the parser holds its four resources, before
    // any order names one.
    ASSERT_TRUE(WaitUntil([] { return RcParser::GetInstance()->GetRcCount() == 4; }, 10000));

    // The desktop of resource 11 runs; the pool application 13 is asked to
    // open a local file.
    AgentService* agent = AgentService::GetInstance();
    agent->SetSessionPid(4321);
    agent->SetCurrentRc(11, 4242, 0);
    // Resource 13 opens the local file while desktop 11's session runs; the order is answered as
    // event 8 with 0.
    torvin::AgentStartSession order;
    order.rcId = 13;
    order.eventId = 8;
    ASSERT_TRUE(StartRemoteSession(&order, file));
    ASSERT_TRUE(
        WaitUntil([&] { return !desktoptest::StartResults(ostrel.record()).empty(); }, 10000));
    EXPECT_EQ(desktoptest::StartResults(ostrel.record())[0], std::make_pair(8u, 0));

    char hash[16];
    snprintf(hash, sizeof(hash), "%08X", StringHash(home));
    // The running corvel gets the file request first, then the request to show its session.
    ASSERT_TRUE(corvel.WaitFor(2));
    rapidjson::Document open = vdctest::Parsed(corvel.Messages()[0]);
    ASSERT_TRUE(open.IsObject());
    EXPECT_STREQ(open["method"].GetString(), "start_up_remote_fileapp");
    EXPECT_EQ(open["params"]["szAppPath"].GetString(), desktoptest::AppPath());
    EXPECT_STREQ(open["params"]["szRelateFilePath"].GetString(), "docs\\report.txt");
    EXPECT_STREQ(open["params"]["szMapPath"].GetString(), hash);
    EXPECT_EQ(corvel.Messages()[1], "{\"jsonrpc\":\"2.0\",\"method\":\"external_show_session\"}");

    // What corvel reads for the application and the file.
    TupalClient* client = TupalClient::GetInstance();
    std::string value;
    ASSERT_TRUE(client->GetVdMapValue("usefilepath", value));
    EXPECT_EQ(value, "1");
    ASSERT_TRUE(client->GetVdMapValue("rctype", value));
    EXPECT_EQ(value, "1");
    ASSERT_TRUE(client->GetVdMapValue("relatefilepath", value));
    EXPECT_EQ(value, "docs\\report.txt");
    ASSERT_TRUE(client->GetVdMapValue("mappath", value));
    EXPECT_EQ(value, hash);
    ASSERT_TRUE(client->GetVdMapValue("showappmax", value));
    EXPECT_EQ(value, "1");
    ASSERT_TRUE(client->GetVdMapValue("appparam", value));
    EXPECT_EQ(value, desktoptest::AppParam());
    // Nothing was started or queried.
    for (const auto& call : Calls()) {
        EXPECT_FALSE(call.spawn);
    }
}

TEST_F(DesktopStart, SwitchClosesTheRunningDesktopAndStartsTheRecordedOne) {
    RecordingListener tray(TrayPath(), vdctest::TrayAnswer("success"));
    RecordingListener wardeck(runDir_ + "/wardeck.sock");
    ASSERT_TRUE(StartPeer(vdctest::PeerScript(
        vdctest::ReplyXml(vdctest::kRootAttributes, vdctest::kChildren), "[3]")));
    // The new corvel plays its part as pid 5555 and notes its own parameter fetch.
    runner_->onSpawn = [](const std::vector<std::string>&) {
        AgentService::GetInstance()->NoteSessionParamsFetched(5555);
        return 5555;
    };
    // Desktop 11 runs (its pid is no child of this process, so nothing is
    // signalled); the session bar was asked to switch to desktop 12.
    AgentService* agent = AgentService::GetInstance();
    agent->SetSessionPid(4321);
    agent->SetCurrentRc(11, 4242, 0);
    agent->AddUsedResInfo(11, 0, 4321);
    agent->SetSwitchSrcPid(4321);
    agent->SetFutureRc(12, 0);

    // Handling the switch clears the bar, makes one VDC request for resource 12 and starts a new
    // corvel, 5555, marked as switched. Afterwards the only used resource is 12 under 5555, so
    // desktop 11's entry is gone.
    HandleSwitchRc();
    ASSERT_TRUE(wardeck.WaitFor(1));
    EXPECT_EQ(wardeck.Messages()[0], "{\"jsonrpc\":\"2.0\",\"method\":\"clear_bar\"}");
    EXPECT_EQ(agent->GetSessionPid(), 5555);
    EXPECT_EQ(agent->GetCurRcId(), 12);
    auto requests = peer_->Events("request");
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0]["resid"].GetInt(), 12);
    std::string value;
    ASSERT_TRUE(TupalClient::GetInstance()->GetVdMapValue("isswitchrc", value));
    EXPECT_EQ(value, "1");
    auto used = agent->GetUsedResInfo();
    ASSERT_EQ(used.size(), 1u);
    EXPECT_EQ(used[0].rcId, 12u);
    EXPECT_EQ(used[0].pid, 5555);
}
