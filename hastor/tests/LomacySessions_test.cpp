// Remote-application sessions: lomacy started per application server (the
// lomacy stand-in under the test root), further applications handed to the
// running one, the end of a lomacy reaped through the child-exit handling, and
// the file a remote application is to open. The VDC is the loopback test
// server, the tray a recording socket.
#include <gtest/gtest.h>
#include <rapidjson/document.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "AgentService.h"
#include "ClientState.h"
#include "DesktopTestSupport.h"
#include "EventFile.h"
#include "LomacySessions.h"
#include "RcParser.h"
#include "TestSupport.h"
#include "Torvin/AgentProtocol.h"
#include "TupalClient.h"
#include "VdcFixture.h"
#include "Torvin/ProcessSignal.h"

namespace {

// Two remote-application resources, 12 and 13, parsed in XML form in SetUp; the server each one
// runs on comes from Servers.
const char kRcList[] =
    "<Resource><Rcs>"
    "<Rc id=\"12\" name=\"Editor\" rc_logo=\"ed.png\" rapps_path=\"C:\\ed.exe\" attr=\"0\" "
    "svc=\"REMOTEAPP\" rapps_type=\"1\"/>"
    "<Rc id=\"13\" name=\"Viewer\" rc_logo=\"v.png\" rapps_path=\"C:\\v.exe\" attr=\"0\" "
    "svc=\"REMOTEAPP\" rapps_type=\"1\"/>"
    "</Rcs><Other defaultRcId=\"0\"/></Resource>";

// Builds the configuration with the given MapDisk value; the tests use "1" by default and "2" to
// turn disk mapping off, and NoInputTimeout 0 starts no input watch.
std::string Conf(const std::string& mapDisk) {
    return "<Conf><Other login_name=\"alice\"/><SpiceConf NoInputTimeout=\"0\"/>"
           "<RemoteApp MapDisk=\"" +
           mapDisk + "\"/></Conf>";
}

// Resources 12 and 13 are served by server 101, 20 by 202, 30 by 303; 13
// carries texts long enough to make a message of more than a kilobyte.
std::string Servers() {
    // Script for the test peer: the server of each resource id. The 719 and 259 characters in
    // resource 13's texts push the message built from its record past 1024 bytes.
    return "{\"sslvpn\":{\"by_resid\":{"
           "\"12\":{\"ServerId\":101},"
           "\"13\":{\"ServerId\":101,\"AppParam\":\"" +
           std::string(719, 'P') + "\",\"AppPath\":\"" + std::string(259, 'E') +
           "\"},"
           "\"20\":{\"ServerId\":202},"
           "\"30\":{\"ServerId\":303}"
           "}}}";
}

// A pid that no process can have (above the largest pid_max).
constexpr pid_t kFakePidBase = 5000000;

// Leaves any parse error in the document; callers check IsObject or the members they read.
rapidjson::Document Parse(const std::string& text) {
    rapidjson::Document doc;
    doc.Parse(text.c_str());
    return doc;
}

class LomacyTest : public vdctest::VdcTest {
protected:
    void SetUp() override {
        vdctest::VdcTest::SetUp();
        TupalClient::GetInstance()->ResetRappStateForTesting();
        AgentService::GetInstance()->ResetLomacyForTesting();
        home_ = root_.MakeDir("/home/user");
        std::string stub = root_.MakeDir("/usr/local/morvane/hastor/bin") + "/lomacy";
        std::ifstream in(std::string(MORVANE_PEERS_DIR) + "/lomacy_stub.py");
        std::ofstream(stub) << in.rdbuf();
        chmod(stub.c_str(), 0755);
        tray_ = std::make_unique<testsupport::RecordingListener>(TrayPath(),
                                                                 vdctest::TrayAnswer("success"));
        ASSERT_TRUE(tray_->ok());
        // The configuration is set before the list is parsed, with disk mapping on.
        SetConf("1");
        ASSERT_TRUE(RcParser::GetInstance()->ParseRcList(kRcList, false));
        runner_->onRun = desktoptest::HomeDirRuns(home_);
        // Each spawn is recorded under the mutex because it can happen on another thread. With
        // fakeSpawn_ nothing is started and pids count up from kFakePidBase, one per spawn; the
        // third fake spawn gets 5000002.
        runner_->onSpawn = [this](const std::vector<std::string>& argv) {
            std::lock_guard<std::mutex> lock(spawnMutex_);
            pid_t pid = fakeSpawn_ ? kFakePidBase + static_cast<pid_t>(spawned_.size())
                                   : torvin::SystemCommandRunner().Spawn(argv, {});
            spawned_.push_back(pid);
            return pid;
        };
        // The peer starts last, once the runner hooks and the tray are ready.
        ASSERT_TRUE(StartPeer(Servers()));
    }

    void TearDown() override {
        // Only real children are killed and reaped; fake pids (kFakePidBase and up) and the -1 of
        // a failed spawn are skipped.
        for (pid_t pid : Spawned()) {
            if (pid < kFakePidBase && pid > 0) {
                torvin::SignalChild(pid, SIGKILL);
                waitpid(pid, nullptr, 0);
            }
        }
        // The lomacy and remote-application state of the singletons is reset after the children
        // are gone, so none of it reaches the next test.
        AgentService::GetInstance()->ResetLomacyForTesting();
        TupalClient::GetInstance()->ResetRappStateForTesting();
        vdctest::VdcTest::TearDown();
    }

    void SetConf(const std::string& mapDisk) {
        std::string text = Conf(mapDisk);
        // The length counts the terminating NUL as part of the frame.
        AgentService::GetInstance()->ProcessMessage(torvin::AGT_MSG_CONF_XML, text.c_str(),
                                                    static_cast<uint32_t>(text.size() + 1));
    }

    // Returns a copy taken under the lock, so callers can read it while spawns go on.
    std::vector<pid_t> Spawned() {
        std::lock_guard<std::mutex> lock(spawnMutex_);
        return spawned_;
    }

    // What the lomacy stand-ins recorded, one object per event.
    std::vector<rapidjson::Document> StubEvents(const std::string& name) const {
        return StubRecord().Events(name);
    }

    bool WaitForStubEvents(const std::string& name, size_t count) const {
        return StubRecord().WaitFor(name, count);
    }

    testsupport::EventFile StubRecord() const {
        return testsupport::EventFile(root_.path() + "/lomacy-stub/events.jsonl");
    }

    bool WaitForSocket(int sequence) const {
        std::string path = TupalClient::LomacySocketPath(sequence);
        return testsupport::WaitUntil([&] { return access(path.c_str(), F_OK) == 0; }, 30000);
    }

    // Makes the stand-in of a sequence number end with a status, and hands its
    // end to the child-exit handling as the main loop would.
    int EndLomacy(int sequence, pid_t pid, int status) {
        root_.WriteFile("/lomacy-stub/exit." + std::to_string(sequence), std::to_string(status));
        int waitStatus = 0;
        EXPECT_EQ(waitpid(pid, &waitStatus, 0), pid);
        ClientState::GetInstance()->HandleChildQuit(pid, waitStatus);
        return waitStatus;
    }

    // The tray messages of one method, parsed.
    std::vector<rapidjson::Document> TrayMessages(const std::string& method) const {
        std::vector<rapidjson::Document> out;
        for (const std::string& text : tray_->Messages()) {
            rapidjson::Document doc = Parse(text);
            // Texts that are not JSON objects or have no method are skipped.
            if (doc.IsObject() && doc.HasMember("method") && method == doc["method"].GetString()) {
                out.push_back(std::move(doc));
            }
        }
        return out;
    }

    // The ret and res_error of each update_rc_state message, in the order the tray received them.
    std::vector<std::pair<int, int>> RcStates() const {
        std::vector<std::pair<int, int>> states;
        for (const auto& doc : TrayMessages("update_rc_state")) {
            states.emplace_back(doc["params"]["ret"].GetInt(), doc["params"]["res_error"].GetInt());
        }
        return states;
    }

    testsupport::ScopedRunner runner_;
    std::unique_ptr<testsupport::RecordingListener> tray_;
    std::string home_;
    std::mutex spawnMutex_;
    std::vector<pid_t> spawned_;
    // Read inside onSpawn on each spawn; set it before the first start.
    bool fakeSpawn_ = false;
};

}  // namespace

TEST_F(LomacyTest, FirstApplicationOfAServerStartsLomacyWithSequenceZero) {
    // The first application of server 101 must spawn exactly one lomacy, and it gets sequence
    // number 0.
    ASSERT_EQ(StartWinServerRemoteApp(12, ""), 0);
    ASSERT_EQ(Spawned().size(), 1u);
    auto calls = runner_->Calls();
    ASSERT_FALSE(calls.empty());
    const auto& spawn = calls.back();
    ASSERT_TRUE(spawn.spawn);
    EXPECT_EQ(spawn.parentDeathSignal, SIGTERM);  // it ends with hastor
    // "-s 0 " is a single argument, trailing space included.
    EXPECT_EQ(spawn.argv, (std::vector<std::string>{
                              root_.path() + "/usr/local/morvane/hastor/bin/lomacy", "-s 0 "}));
    ASSERT_TRUE(WaitForStubEvents("start", 1));
    EXPECT_EQ(StubEvents("start")[0]["seq"].GetInt(), 0);

    AgentService* agent = AgentService::GetInstance();
    EXPECT_EQ(agent->GetLomacySeq(101), 0);
    EXPECT_EQ(agent->GetLomacyPid(101), Spawned()[0]);
    EXPECT_TRUE(agent->MatchLomacyPid(Spawned()[0]));
    // The running flag and the active-session check both see the new lomacy.
    EXPECT_TRUE(agent->AnyRappRunning());
    EXPECT_TRUE(agent->IsExistActiveSession());

    // The tray saw the progress for a remote application and two state reports.
    auto progress = TrayMessages("start_progress");
    ASSERT_EQ(progress.size(), 1u);
    EXPECT_EQ(progress[0]["params"]["rc_type"].GetInt(), 2);
    // Both state reports of one successful start are (0, 0).
    EXPECT_EQ(RcStates(), (std::vector<std::pair<int, int>>{{0, 0}, {0, 0}}));
}

TEST_F(LomacyTest, FurtherApplicationsOfTheServerGoToItsLomacyWhole) {
    ASSERT_EQ(StartWinServerRemoteApp(12, ""), 0);
    ASSERT_TRUE(WaitForSocket(0));
    // The flag is cleared so that only the next start can set it again.
    AgentService::GetInstance()->SetHasRappRunning(0, false);

    ASSERT_EQ(StartWinServerRemoteApp(13, ""), 0);
    // Resource 13 runs on server 101 too, so it goes as a message over the existing lomacy's
    // socket.
    EXPECT_EQ(Spawned().size(), 1u) << "no second lomacy for the same server";
    EXPECT_TRUE(AgentService::GetInstance()->AnyRappRunning());
    ASSERT_TRUE(WaitForStubEvents("message", 1));
    auto messages = StubEvents("message");
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_EQ(messages[0]["seq"].GetInt(), 0);
    const rapidjson::Value& message = messages[0]["parsed"];
    ASSERT_TRUE(message.IsObject()) << messages[0]["text"].GetString();
    EXPECT_STREQ(message["jsonrpc"].GetString(), "2.0");
    EXPECT_EQ(message["id"].GetInt(), 1);
    EXPECT_STREQ(message["method"].GetString(), "rapp_start_app");
    // The information text of resource 13, longer than a kilobyte, arrived whole.
    const std::string cmd = message["params"]["cmd"].GetString();
    EXPECT_GT(cmd.size(), 1024u);
    // The command sent is the remote-application record the client keeps, unchanged.
    EXPECT_EQ(cmd, TupalClient::GetInstance()->GetRappRcInfo());
    rapidjson::Document info = Parse(cmd);
    EXPECT_EQ(info["ResId"].GetUint(), 13u);
    EXPECT_EQ(info["AppParam"].GetStringLength(), 719u);

    // A lomacy that does not take the message: the start fails, the flag stays.
    AgentService::GetInstance()->SetHasRappRunning(0, false);
    // With its socket gone the message cannot be delivered, so the start returns -1 and the
    // cleared flag stays false.
    unlink(TupalClient::LomacySocketPath(0).c_str());
    EXPECT_EQ(StartWinServerRemoteApp(12, ""), -1);
    EXPECT_FALSE(AgentService::GetInstance()->AnyRappRunning());
    EXPECT_EQ(Spawned().size(), 1u);
}

TEST_F(LomacyTest, ServersGetTheirOwnLomacyAndAFreedNumberIsReused) {
    ASSERT_EQ(StartWinServerRemoteApp(12, ""), 0);
    ASSERT_EQ(StartWinServerRemoteApp(20, ""), 0);
    AgentService* agent = AgentService::GetInstance();
    EXPECT_EQ(agent->GetLomacySeq(101), 0);
    EXPECT_EQ(agent->GetLomacySeq(202), 1);
    ASSERT_EQ(Spawned().size(), 2u);
    ASSERT_TRUE(WaitForSocket(0));
    ASSERT_TRUE(WaitForSocket(1));
    pid_t first = Spawned()[0];
    // Ties resource 12 to the first lomacy, so ending that lomacy must also clear the
    // used-resource list.
    agent->AddUsedResInfo(12, 2, first);

    // Ending lomacy 0 frees server 101's number and leaves server 202's number 1 as it was.
    int status = EndLomacy(0, first, 0);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(agent->GetLomacySeq(101), -1);
    EXPECT_FALSE(agent->MatchLomacyPid(first));
    EXPECT_TRUE(agent->GetUsedResInfo().empty());
    EXPECT_EQ(agent->GetLomacySeq(202), 1);

    // Server 303 takes the freed number 0 rather than 2.
    ASSERT_EQ(StartWinServerRemoteApp(30, ""), 0);
    EXPECT_EQ(agent->GetLomacySeq(303), 0);
    EXPECT_EQ(runner_->Calls().back().argv[1], "-s 0 ");
}

// Only an exit status of 255 adds a third state report, (-7, 0). A start alone adds two reports,
// so every other case, signal kill included, adds two.
TEST_F(LomacyTest, EndOfALomacyIsReportedToTheTrayOnlyForStatus255) {
    struct Case {
        int status;  // the stand-in's exit status; -1: killed by a signal
        bool reported;
    } cases[] = {{255, true}, {0, false}, {1, false}, {-1, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.status);
        size_t before = RcStates().size();
        ASSERT_EQ(StartWinServerRemoteApp(12, ""), 0);
        ASSERT_TRUE(WaitForSocket(0));
        pid_t pid = Spawned().back();
        if (c.status >= 0) {
            EndLomacy(0, pid, c.status);
        } else {
            torvin::SignalChild(pid, SIGKILL);
            int status = 0;
            ASSERT_EQ(waitpid(pid, &status, 0), pid);
            ClientState::GetInstance()->HandleChildQuit(pid, status);
        }
        auto states = RcStates();
        ASSERT_EQ(states.size(), before + (c.reported ? 3 : 2));
        if (c.reported) {
            EXPECT_EQ(states.back(), std::make_pair(-7, 0));
        }
        // Its number is free again.
        EXPECT_FALSE(AgentService::GetInstance()->HasLomacyPid());
        EXPECT_EQ(AgentService::GetInstance()->TakeLomacySeq(), 0);
        AgentService::GetInstance()->FreeLomacySeq(0);
        unlink(TupalClient::LomacySocketPath(0).c_str());
    }
}

// With the program gone the spawned child exits with 255, which is reported as (-7, 0) and frees
// server 101's number.
TEST_F(LomacyTest, LomacyWhoseProgramCannotRunEndsWith255AndIsReported) {
    unlink((root_.path() + "/usr/local/morvane/hastor/bin/lomacy").c_str());
    ASSERT_EQ(StartWinServerRemoteApp(12, ""), 0);
    pid_t pid = Spawned().back();
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 255);
    ClientState::GetInstance()->HandleChildQuit(pid, status);
    EXPECT_EQ(RcStates().back(), std::make_pair(-7, 0));
    EXPECT_EQ(AgentService::GetInstance()->GetLomacySeq(101), -1);
}

// Eleven resources, 100 to 110, each on its own server, 1000 to 1010. With fake spawns the first
// ten get numbers 0 to 9; the eleventh is refused with (-6, 0), spawns nothing and gets no number.
TEST_F(LomacyTest, TenServersAtOnceAndTheEleventhIsRefused) {
    fakeSpawn_ = true;
    std::string script = "{\"sslvpn\":{\"by_resid\":{";
    for (int n = 0; n <= 10; ++n) {
        script += (n ? "," : "") + std::string("\"") + std::to_string(100 + n) +
                  "\":{\"ServerId\":" + std::to_string(1000 + n) + "}";
    }
    script += "}}}";
    // The peer is restarted so that it serves the new script.
    peer_.reset();
    ASSERT_TRUE(StartPeer(script));
    AgentService* agent = AgentService::GetInstance();
    for (int n = 0; n < 10; ++n) {
        ASSERT_EQ(StartWinServerRemoteApp(100 + n, ""), 0) << n;
        EXPECT_EQ(agent->GetLomacySeq(1000 + n), n);
        EXPECT_EQ(runner_->Calls().back().argv[1], "-s " + std::to_string(n) + " ");
    }
    EXPECT_EQ(StartWinServerRemoteApp(110, ""), -1);
    EXPECT_EQ(Spawned().size(), 10u);
    EXPECT_EQ(RcStates().back(), std::make_pair(-6, 0));
    EXPECT_EQ(agent->GetLomacySeq(1010), -1);
}

TEST_F(LomacyTest, TrayRefusalStartsNothing) {
    // A tray that answers "failed" stops the start before any spawn or number is taken.
    tray_->SetAnswer(vdctest::TrayAnswer("failed"));
    testsupport::LogCapture capture;
    EXPECT_EQ(StartWinServerRemoteApp(12, ""), -1);
    EXPECT_TRUE(capture.Contains("ready to start rapp session failed!"));
    EXPECT_TRUE(Spawned().empty());
    EXPECT_FALSE(AgentService::GetInstance()->HasLomacyPid());
}

TEST_F(LomacyTest, FailedStartFreesTheNumberAndTellsTheTray) {
    fakeSpawn_ = true;
    // A spawn that returns -1 is reported as (-7, 0), and number 0 must be free again afterwards.
    runner_->onSpawn = [](const std::vector<std::string>&) { return -1; };
    testsupport::LogCapture capture;
    EXPECT_EQ(StartWinServerRemoteApp(12, ""), -1);
    EXPECT_TRUE(capture.Contains("fork rapp session failed"));
    EXPECT_EQ(RcStates().back(), std::make_pair(-7, 0));
    EXPECT_FALSE(AgentService::GetInstance()->HasLomacyPid());
    EXPECT_FALSE(AgentService::GetInstance()->AnyRappRunning());
    EXPECT_EQ(AgentService::GetInstance()->TakeLomacySeq(), 0);
    AgentService::GetInstance()->FreeLomacySeq(0);
}

TEST_F(LomacyTest, FileWithDiskMappingOffNeverQueriesTheServer) {
    // With MapDisk 2 a start with a file is refused at once: the tray gets one winsbc_report with
    // err_code -4 and an empty message, and the peer is never contacted.
    SetConf("2");
    std::string file = root_.WriteFile("/home/user/a.txt", "x");
    EXPECT_EQ(StartWinServerRemoteApp(12, file), -1);
    ASSERT_TRUE(tray_->WaitFor(1));
    auto reports = TrayMessages("winsbc_report");
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(reports[0]["id"].GetInt(), 0);
    EXPECT_EQ(reports[0]["params"]["err_code"].GetInt(), -4);
    EXPECT_STREQ(reports[0]["params"]["message"].GetString(), "");
    EXPECT_TRUE(peer_->Events("sslvpn_client_hello").empty());
    EXPECT_TRUE(Spawned().empty());

    // Without a file the application starts as usual.
    EXPECT_EQ(StartWinServerRemoteApp(12, ""), 0);
}

TEST_F(LomacyTest, FileBelowHomeBecomesTheQuotedParameterOnTheMappedDrive) {
    // home_/a/b.txt becomes "\\tsclient\home\\a\b.txt" in quotes, with slashes turned into
    // backslashes; the log may show the record but not its user name, password or twfid.
    std::string file = root_.WriteFile("/home/user/a/b.txt", "x");
    testsupport::LogCapture capture;
    ASSERT_EQ(StartWinServerRemoteApp(12, file), 0);
    rapidjson::Document info = Parse(TupalClient::GetInstance()->GetRappRcInfo());
    ASSERT_TRUE(info.IsObject());
    EXPECT_STREQ(info["AppParam"].GetString(), "\"\\\\tsclient\\home\\\\a\\b.txt\"");
    EXPECT_STREQ(info["User"].GetString(), "appuser");
    EXPECT_TRUE(capture.Contains("json:"));
    EXPECT_FALSE(capture.Contains("app-secret-pass")) << capture.All();
    EXPECT_FALSE(capture.Contains("appuser")) << capture.All();
    EXPECT_FALSE(capture.Contains(vdctest::kTwfid)) << capture.All();

    // A file outside the home folder starts nothing.
    std::string outside = root_.WriteFile("/tmp/c.txt", "x");
    EXPECT_EQ(StartWinServerRemoteApp(20, outside), -1);
    EXPECT_EQ(Spawned().size(), 1u);
    // Nor does a home folder that cannot be found.
    runner_->onRun = [](const std::vector<std::string>&) {
        torvin::CommandResult result;
        result.started = true;
        result.exitCode = 1;
        return result;
    };
    testsupport::LogCapture noHome;
    EXPECT_EQ(StartWinServerRemoteApp(20, file), -1);
    EXPECT_TRUE(noHome.Contains("conv file path failed"));
    EXPECT_EQ(Spawned().size(), 1u);
}

TEST_F(LomacyTest, LogoffAndTheEndOfAllSessions) {
    ASSERT_EQ(StartWinServerRemoteApp(12, ""), 0);
    ASSERT_EQ(StartWinServerRemoteApp(20, ""), 0);
    ASSERT_TRUE(WaitForSocket(0));
    ASSERT_TRUE(WaitForSocket(1));
    AgentService* agent = AgentService::GetInstance();

    {
        testsupport::LogCapture capture;
        // -1 and 10 both lie outside the ten numbers 0 to 9 and are refused without sending
        // anything.
        LogoffLomacy(-1);
        LogoffLomacy(10);
        EXPECT_TRUE(capture.Contains("invalid sequence"));
    }
    EXPECT_TRUE(StubEvents("message").empty());

    // Every lomacy is asked to log off; the stand-ins then end on their own.
    agent->LogoffAllLomacy();
    ASSERT_TRUE(WaitForStubEvents("exit", 2));
    for (const auto& message : StubEvents("message")) {
        EXPECT_STREQ(message["parsed"]["method"].GetString(), "rapp_log_off");
        EXPECT_FALSE(message["parsed"].HasMember("id"));
    }
    for (pid_t pid : Spawned()) {
        int status = 0;
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        ClientState::GetInstance()->HandleChildQuit(pid, status);
    }
    EXPECT_FALSE(agent->HasLomacyPid());

    // Ended by force: both go, and their numbers are free.
    ASSERT_EQ(StartWinServerRemoteApp(12, ""), 0);
    ASSERT_EQ(StartWinServerRemoteApp(20, ""), 0);
    ASSERT_TRUE(WaitForStubEvents("start", 4));
    std::vector<pid_t> running = {Spawned()[2], Spawned()[3]};
    agent->AddUsedResInfo(20, 2, running[1]);
    // Ends both lomacys at once; each can then be reaped without waiting, the used-resource list
    // is empty, and numbers 0 and 1 come back in order.
    agent->TermAllLomacyPid();
    EXPECT_FALSE(agent->HasLomacyPid());
    EXPECT_TRUE(agent->GetUsedResInfo().empty());
    for (pid_t pid : running) {
        EXPECT_EQ(waitpid(pid, nullptr, WNOHANG), pid) << "still running";
    }
    EXPECT_EQ(agent->TakeLomacySeq(), 0);
    EXPECT_EQ(agent->TakeLomacySeq(), 1);
}

// ---- the parts -------------------------------------------------------------------

TEST(LomacyParts, DiskMapStatusOfTheConfiguration) {
    // A MapDisk that is not a number gives 0 with success; a missing node, a missing attribute or
    // an unreadable document returns -1 and leaves the value at -5; a null output pointer also
    // returns -1.
    struct Case {
        std::string conf;
        int result;
        int value;
        const char* logged;
    } cases[] = {
        {"<Conf><RemoteApp MapDisk=\"1\"/></Conf>", 0, 1, "MapDisk Value:1"},
        {"<Conf><Other/><RemoteApp MapDisk=\"6\"/></Conf>", 0, 6, "MapDisk Value:6"},
        {"<Conf><RemoteApp MapDisk=\"x\"/></Conf>", 0, 0, "MapDisk Value:x"},
        {"<Conf><Other/></Conf>", -1, -5, "<RemoteApp> node not found"},
        {"<Conf><RemoteApp/></Conf>", -1, -5, "ReadNodeAttrConfig  MapDisk fail"},
        {"<Conf", -1, -5, "LoadXmlUserFile fail"},
        {"", -1, -5, "invaild param"},
    };
    for (const Case& c : cases) {
        testsupport::LogCapture capture;
        int value = -5;
        EXPECT_EQ(GetDiskMapStatus(c.conf, &value), c.result) << c.conf;
        EXPECT_EQ(value, c.value) << c.conf;
        EXPECT_TRUE(capture.Contains(c.logged)) << c.conf << "\n" << capture.All();
    }
    EXPECT_EQ(GetDiskMapStatus("<Conf><RemoteApp MapDisk=\"1\"/></Conf>", nullptr), -1);
}

TEST(LomacyParts, AppParamOfTheRemoteApplicationRecord) {
    // Nested 100000 levels deep; it must be refused without parsing it, and the output left as it
    // was.
    const std::string deep = "{\"a\":" + std::string(100000, '[') + std::string(100000, ']') + "}";
    struct Case {
        std::string info;
        bool replaced;
        std::string out;
    } cases[] = {
        {R"({"ServerId":7,"AppParam":"/n"})", true, R"({"ServerId":7,"AppParam":"\"x\\y\""})"},
        {R"({"ServerId":7})", true, R"({"ServerId":7,"AppParam":"\"x\\y\""})"},
        {"[1]", false, "unchanged"},
        {"not json", false, "unchanged"},
        // Nested far too deep to be written back: refused before the parse.
        {deep, false, "unchanged"},
    };
    for (const auto& c : cases) {
        testsupport::LogCapture log;
        std::string out = "unchanged";
        EXPECT_EQ(ReplaceAppParam(c.info, "\"x\\y\"", out), c.replaced) << c.info.substr(0, 40);
        EXPECT_EQ(out, c.out) << c.info.substr(0, 40);
    }
}

TEST(LomacyParts, FileParameterOnlyForRealFilesBelowHome) {
    testsupport::TempRoot root;
    const std::string home = root.MakeDir("/home/u");
    root.WriteFile("/home/u/a/b.txt", "x");
    root.MakeDir("/home/u/x");
    root.WriteFile("/home/u2/x.txt", "x");
    root.WriteFile("/tmp/out.txt", "x");
    root.WriteFile("/home/u/q\"uote.txt", "x");
    root.WriteFile("/home/u/back\\", "x");
    ASSERT_EQ(symlink((root.path() + "/tmp/out.txt").c_str(), (home + "/link.txt").c_str()), 0);
    ASSERT_EQ(symlink((home + "/a").c_str(), (home + "/alias").c_str()), 0);
    // The drive form of home/a/b.txt that every accepted case must produce.
    const std::string expected = "\"\\\\tsclient\\home\\\\a\\b.txt\"";

    // Accepted only when the resolved path is a file strictly below the home folder, links
    // included. A name that merely starts with the home path, the home folder itself, a missing
    // file, or a name with a quote or a trailing backslash is refused.
    struct Case {
        std::string file;
        std::string home;
        bool accepted;
    } cases[] = {
        {home + "/a/b.txt", home, true},
        {home + "/x/../a/b.txt", home, true},
        {home + "/a/b.txt", home + "/", true},
        {home + "/alias/b.txt", home, true},  // a link that stays inside
        {home + "/../u2/x.txt", home, false},
        {root.path() + "/home/u2/x.txt", home, false},  // "/home/u" is only a prefix of its name
        {root.path() + "/tmp/out.txt", home, false},
        {home + "/link.txt", home, false},  // a link that leads outside
        {home, home, false},
        {home + "/", home, false},
        {home + "/none.txt", home, false},
        {home + "/q\"uote.txt", home, false},  // would end the quoted text
        {home + "/back\\", home, false},       // would escape the closing quote
        {home + "/a/b.txt", root.path() + "/home/none", false},
    };
    for (const Case& c : cases) {
        testsupport::LogCapture capture;
        std::string param = "unchanged";
        EXPECT_EQ(BuildFileAppParam(c.file, c.home, param), c.accepted) << c.file;
        EXPECT_EQ(param, c.accepted ? expected : "unchanged") << c.file;
    }
}
