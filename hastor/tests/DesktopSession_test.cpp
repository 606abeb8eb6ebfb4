// Opening desktops with the real hastor program: start orders from the ostrel
// peer, the desktop query to the loopback VDC test server, the corvel
// stand-in fetching its session parameters and taking control messages, the
// session bar and the supervisor as recording sockets, and the ends of corvel
// and of the tray agent.
#include <dirent.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "EventFile.h"
#include "VdcPeer.h"
#include "DesktopTestSupport.h"
#include "OstrelPeer.h"
#include "TestSupport.h"
#include "Torvin/AgentProtocol.h"
#include "Torvin/CommandRunner.h"
#include "VdcFixture.h"
#include "Torvin/ProcessSignal.h"
#include "Torvin/Paths.h"

using desktoptest::CorvelEvents;
using desktoptest::StartResults;
using testsupport::ReadFile;
using testsupport::RecordingListener;
using testsupport::WaitUntil;

namespace {

constexpr int kWaitMs = 30000;
const std::string kClearBar = "{\"jsonrpc\":\"2.0\",\"method\":\"clear_bar\"}";
const std::string kShowSession = "{\"jsonrpc\":\"2.0\",\"method\":\"external_show_session\"}";

// Children of a process that ended and were not reaped.
int ZombieChildren(pid_t parent) {
    int zombies = 0;
    DIR* proc = opendir("/proc");
    if (proc == nullptr) {
        return -1;
    }
    while (dirent* entry = readdir(proc)) {
        if (entry->d_name[0] < '0' || entry->d_name[0] > '9') {
            continue;
        }
        std::string stat = ReadFile(std::string("/proc/") + entry->d_name + "/stat");
        size_t close = stat.rfind(')');
        if (close == std::string::npos) {
            continue;
        }
        std::istringstream rest(stat.substr(close + 1));
        char state = 0;
        long ppid = 0;
        if (rest >> state >> ppid && ppid == parent && state == 'Z') {
            ++zombies;
        }
    }
    closedir(proc);
    return zombies;
}

// Writes one message to a unix socket and closes.
bool SendTo(const std::string& path, const std::string& text) {
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    snprintf(address.sun_path, sizeof(address.sun_path), "%s", path.c_str());
    bool ok = fd >= 0 && connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0 &&
              write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    if (fd >= 0) {
        close(fd);
    }
    return ok;
}

class DesktopSession : public ::testing::Test {
protected:
    void SetUp() override {
        root_.MakeDir("/var/log/morvane");
        runDir_ = root_.MakeDir("/run/morvane/hastor");
        chmod(runDir_.c_str(), 01777);
        bin_ = root_.MakeDir("/usr/local/morvane/hastor/bin");
        // The tray agent: notes its pid, ends on SIGTERM.
        root_.WriteFile("/usr/local/morvane/hastor/bin/fennig",
                        "#!/bin/sh\necho $$ > '" + root_.path() +
                            "/fennig.pid'\ntrap 'exit 0' TERM\nwhile :; do sleep 0.05; done\n",
                        0755);
        // The error window: notes its arguments.
        root_.WriteFile("/usr/local/morvane/hastor/bin/pelgrim",
                        "#!/bin/sh\necho \"$@\" >> '" + root_.path() + "/pelgrim.args'\n", 0755);
        ASSERT_EQ(symlink((std::string(MORVANE_PEERS_DIR) + "/corvel_stub.py").c_str(),
                          (bin_ + "/corvel").c_str()),
                  0);
        tray_.reset(
            new RecordingListener(runDir_ + "/fennig.sock", vdctest::TrayAnswer("success")));
        kimbal_.reset(new RecordingListener(runDir_ + "/kimbal.sock"));
        wardeck_.reset(new RecordingListener(runDir_ + "/wardeck.sock"));
        ASSERT_TRUE(tray_->ok() && kimbal_->ok() && wardeck_->ok());
    }

    void TearDown() override {
        if (hastor_ > 0) {
            torvin::SignalChild(hastor_, SIGKILL);
            waitpid(hastor_, nullptr, 0);
        }
        desktoptest::EndCorvels(root_.path());
    }

    void StartVdc(const std::string& states) {
        vdc_.reset(new vdcpeer::VdcPeer(
            MORVANE_PEERS_DIR,
            vdctest::PeerScript(vdctest::ReplyXml(vdctest::kRootAttributes, vdctest::kChildren),
                                states)));
        ASSERT_TRUE(vdc_->Started());
    }

    // The ostrel peer with the resource list, the configuration and the
    // script's steps after the link is up.
    void StartOstrel(const std::vector<std::string>& steps) {
        std::string script = "[" + desktoptest::LinkUpSteps();
        for (const std::string& step : steps) {
            script += "," + step;
        }
        script += "]";
        ostrel_.reset(new OstrelPeer(
            root_, {"--rc-list", desktoptest::RcListXml(), "--conf-xml", vdctest::DefaultConf()},
            script));
        ASSERT_TRUE(ostrel_->ready());
    }

    void StartHastor(const std::string& startType = "0") {
        hastor_ = torvin::SystemCommandRunner().Spawn(
            {HASTOR_BINARY, "-h", "127.0.0.1", "-p", std::to_string(vdc_->Port()), "-s",
             vdctest::kTwfid, "-t", startType},
            {});
        ASSERT_GT(hastor_, 0);
    }

    // The exit status of hastor, or -1 when it has not ended within timeoutMs.
    int WaitHastor(int timeoutMs) {
        int status = 0;
        if (!WaitUntil([&] { return waitpid(hastor_, &status, WNOHANG) == hastor_; }, timeoutMs)) {
            return -1;
        }
        hastor_ = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

    bool WaitResults(size_t n) {
        return WaitUntil([&] { return StartResults(ostrel_->record()).size() >= n; }, kWaitMs);
    }

    bool WaitCorvel(const std::string& event, size_t n) {
        return WaitUntil([&] { return CorvelEvents(root_.path(), event).size() >= n; }, kWaitMs);
    }

    size_t DesktopQueries() { return vdc_->Events("request").size(); }

    // Desktop 11 opened by a start order, its corvel serving its socket.
    void OpenDesktop(int* corvel) {
        StartVdc("[3]");
        StartOstrel({desktoptest::StartStep(11, 1), desktoptest::WaitResultStep(1)});
        StartHastor();
        ASSERT_TRUE(WaitResults(1)) << Log();
        ASSERT_TRUE(WaitCorvel("listening", 1)) << Log();
        *corvel = CorvelEvents(root_.path(), "start")[0]["pid"].GetInt();
    }

    std::vector<std::string> TrayMethods() {
        std::vector<std::string> methods;
        for (const std::string& message : tray_->Messages()) {
            rapidjson::Document d = vdctest::Parsed(message);
            if (d.IsObject() && d.HasMember("method") && d["method"].IsString()) {
                methods.push_back(d["method"].GetString());
            }
        }
        return methods;
    }

    std::string Log() { return ReadFile(torvin::paths::UserLogDir(geteuid()) + "/hastor.log"); }

    testsupport::TempRoot root_;
    std::string runDir_, bin_;
    std::unique_ptr<RecordingListener> tray_, kimbal_, wardeck_;
    std::unique_ptr<vdcpeer::VdcPeer> vdc_;
    std::unique_ptr<OstrelPeer> ostrel_;
    pid_t hastor_ = -1;
};

}  // namespace

TEST_F(DesktopSession, StartOrderOpensTheDesktopAndCorvelGetsItsParameters) {
    StartVdc("[1, 3]");
    StartOstrel({desktoptest::StartStep(11, 101), desktoptest::WaitResultStep(1)});
    StartHastor();
    ASSERT_TRUE(WaitResults(1)) << Log();
    auto results = StartResults(ostrel_->record());
    ASSERT_EQ(results.size(), 1u);
    EXPECT_EQ(results[0], std::make_pair(101u, 0));

    // The desktop was queried (and polled) for resource 11 with the session id.
    auto requests = vdc_->Events("request");
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0]["resid"].GetInt(), 11);
    EXPECT_STREQ(requests[0]["twfid"].GetString(), vdctest::kTwfid);
    EXPECT_EQ(requests[0]["need_start"].GetInt(), 1);
    auto methods = TrayMethods();
    ASSERT_GE(methods.size(), 2u);
    EXPECT_EQ(methods[0], "start_progress");
    EXPECT_EQ(methods[1], "update_vm_state");

    // corvel asked for its parameters as the running session.
    ASSERT_TRUE(WaitCorvel("params", 1)) << Log();
    auto params = CorvelEvents(root_.path(), "params");
    ASSERT_TRUE(params[0]["ok"].GetBool());
    const rapidjson::Value& result = params[0]["reply"]["result"];
    EXPECT_STREQ(result["vmid"].GetString(), "4242");
    EXPECT_STREQ(result["resid"].GetString(), "11");
    EXPECT_STREQ(result["host"].GetString(), "127.0.0.1");
    EXPECT_STREQ(result["port"].GetString(), "5900");
    EXPECT_STREQ(result["title"].GetString(), "Desk A");
    EXPECT_STREQ(result["securestart"].GetString(), "securestart");
    EXPECT_STREQ(result["isswitchrc"].GetString(), "0");
    EXPECT_STREQ(result["usefilepath"].GetString(), "0");
    ASSERT_TRUE(WaitCorvel("listening", 1));
    EXPECT_EQ(std::string(CorvelEvents(root_.path(), "listening")[0]["path"].GetString()),
              runDir_ + "/spicec/socket.[4242]");
    EXPECT_TRUE(wardeck_->Messages().empty());
}

TEST_F(DesktopSession, RunningDesktopIsShownAgainOrSwitched) {
    StartVdc("[3]");
    StartOstrel({desktoptest::StartStep(11, 1), desktoptest::WaitResultStep(1),
                 // corvel needs a moment to take its socket up.
                 "{\"sleep_ms\":2000}", desktoptest::StartStep(11, 2),
                 desktoptest::WaitResultStep(2),
                 // The application of resource 11's pool: shown in the same session.
                 desktoptest::StartStep(13, 3), desktoptest::WaitResultStep(3),
                 // Another desktop: switched through the session bar.
                 desktoptest::StartStep(12, 4), desktoptest::WaitResultStep(4),
                 // The default resource is 11, still the one shown.
                 desktoptest::StartStep(-1, 5), desktoptest::WaitResultStep(5)});
    StartHastor();
    ASSERT_TRUE(WaitResults(5)) << Log();
    auto results = StartResults(ostrel_->record());
    ASSERT_EQ(results.size(), 5u);
    for (uint32_t i = 0; i < 5; ++i) {
        EXPECT_EQ(results[i], std::make_pair(i + 1, 0));
    }
    EXPECT_EQ(DesktopQueries(), 1u);
    EXPECT_EQ(CorvelEvents(root_.path(), "start").size(), 1u);

    ASSERT_TRUE(WaitCorvel("message", 4)) << Log();
    auto messages = CorvelEvents(root_.path(), "message");
    ASSERT_EQ(messages.size(), 4u);
    EXPECT_EQ(messages[0]["text"].GetString(), kShowSession);
    rapidjson::Document app = vdctest::Parsed(messages[1]["text"].GetString());
    ASSERT_TRUE(app.IsObject()) << messages[1]["text"].GetString();
    EXPECT_STREQ(app["method"].GetString(), "start_up_remote_app");
    EXPECT_EQ(app["params"]["iShowAppMax"].GetInt(), 1);
    EXPECT_EQ(app["params"]["iSingleInstance"].GetInt(), 1);
    EXPECT_EQ(app["params"]["szAppPath"].GetString(), desktoptest::AppPath());
    EXPECT_EQ(app["params"]["szAppParam"].GetString(), desktoptest::AppParam());
    EXPECT_EQ(app["params"]["szAppDirectory"].GetString(), desktoptest::AppDir());
    EXPECT_EQ(messages[2]["text"].GetString(), kShowSession);
    EXPECT_EQ(messages[3]["text"].GetString(), kShowSession);

    ASSERT_TRUE(kimbal_->WaitFor(1));
    EXPECT_EQ(
        kimbal_->Messages()[0],
        "{\"jsonrpc\":\"2.0\",\"method\":\"vdi_switch_rc\",\"params\":{\"switch_rc_type\":0}}");
    EXPECT_TRUE(wardeck_->Messages().empty());

    // corvel ends by itself, with a failure status: still its end.
    ASSERT_TRUE(SendTo(runDir_ + "/spicec/socket.[4242]",
                       "{\"method\":\"stub_exit\",\"params\":{\"status\":3}}"));
    ASSERT_TRUE(wardeck_->WaitFor(1)) << Log();
    EXPECT_EQ(wardeck_->Messages()[0], kClearBar);
    ASSERT_TRUE(WaitCorvel("exit", 1));
    EXPECT_EQ(CorvelEvents(root_.path(), "exit")[0]["status"].GetInt(), 3);
    EXPECT_TRUE(WaitUntil([&] { return ZombieChildren(hastor_) == 0; }, 5000));
}

TEST_F(DesktopSession, CorvelsEndIsReapedAndCleanedUp) {
    root_.WriteFile("/corvel-stub.json", "{\"exit_after_params\": 0}");
    StartVdc("[3]");
    StartOstrel({desktoptest::StartStep(11, 1), desktoptest::WaitResultStep(1),
                 // Past the open guard; corvel has ended meanwhile.
                 "{\"sleep_ms\":1500}", desktoptest::StartStep(11, 2),
                 desktoptest::WaitResultStep(2)});
    StartHastor();
    ASSERT_TRUE(WaitResults(2)) << Log();
    auto results = StartResults(ostrel_->record());
    EXPECT_EQ(results[0], std::make_pair(1u, 0));
    EXPECT_EQ(results[1], std::make_pair(2u, 0));
    // Each end was taken for corvel's: the bar cleared, and the second order
    // started a new desktop instead of showing the ended one again.
    ASSERT_TRUE(wardeck_->WaitFor(2)) << Log();
    for (const std::string& message : wardeck_->Messages()) {
        EXPECT_EQ(message, kClearBar);
    }
    EXPECT_EQ(DesktopQueries(), 2u);
    ASSERT_TRUE(WaitCorvel("exit", 2));
    auto starts = CorvelEvents(root_.path(), "start");
    ASSERT_EQ(starts.size(), 2u);
    EXPECT_NE(starts[0]["pid"].GetInt(), starts[1]["pid"].GetInt());
    EXPECT_TRUE(WaitUntil([&] { return ZombieChildren(hastor_) == 0; }, 5000));
}

TEST_F(DesktopSession, CorvelThatCannotBeExecutedEndsTheSession) {
    unlink((bin_ + "/corvel").c_str());
    root_.WriteFile("/usr/local/morvane/hastor/bin/corvel", "not a program", 0644);
    StartVdc("[3]");
    StartOstrel({desktoptest::StartStep(11, 1), desktoptest::WaitResultStep(1),
                 "{\"sleep_ms\":1200}", desktoptest::StartStep(11, 2),
                 desktoptest::WaitResultStep(2)});
    StartHastor();
    ASSERT_TRUE(WaitResults(2)) << Log();
    auto results = StartResults(ostrel_->record());
    // No desktop opened: each start failed.
    EXPECT_EQ(results[0], std::make_pair(1u, 3));
    EXPECT_EQ(results[1], std::make_pair(2u, 3));
    EXPECT_NE(Log().find("did not get its session parameters, desktop not opened"),
              std::string::npos);
    // The child that could not execute corvel ended at once, and its end was
    // still matched with the session: the second order queried again.
    ASSERT_TRUE(wardeck_->WaitFor(2)) << Log();
    EXPECT_EQ(DesktopQueries(), 2u);
    EXPECT_EQ(kimbal_->Messages().size(), 0u);
    EXPECT_TRUE(WaitUntil([&] { return ZombieChildren(hastor_) == 0; }, 5000));
}

// Callers that connect to hastor.sock and send nothing hold up no one: corvel
// still gets its parameters, and the desktop opens.
TEST_F(DesktopSession, IdleCallersOfHastorSockDelayNoDesktop) {
    StartVdc("[3]");
    StartOstrel({desktoptest::StartStep(11, 1), desktoptest::WaitResultStep(1)});
    StartHastor();
    const std::string sock = runDir_ + "/hastor.sock";
    ASSERT_TRUE(WaitUntil([&] { return access(sock.c_str(), F_OK) == 0; }, kWaitMs));
    std::vector<int> idle;
    for (int i = 0; i < 3; ++i) {
        int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        snprintf(address.sun_path, sizeof(address.sun_path), "%s", sock.c_str());
        ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
        idle.push_back(fd);
    }
    bool opened = WaitResults(1);
    for (int fd : idle) {
        close(fd);
    }
    ASSERT_TRUE(opened) << Log();
    EXPECT_EQ(StartResults(ostrel_->record())[0], std::make_pair(1u, 0));
    ASSERT_TRUE(WaitCorvel("params", 1));
    EXPECT_TRUE(CorvelEvents(root_.path(), "params")[0]["ok"].GetBool());
}

// A hastor that is killed leaves no corvel behind.
TEST_F(DesktopSession, CorvelEndsWithAKilledHastor) {
    int corvel = -1;
    ASSERT_NO_FATAL_FAILURE(OpenDesktop(&corvel));
    ASSERT_TRUE(torvin::SignalChild(hastor_, SIGKILL));
    ASSERT_EQ(waitpid(hastor_, nullptr, 0), hastor_);
    hastor_ = -1;
    // corvel was told (SIGTERM) and ended in order.
    ASSERT_TRUE(WaitCorvel("exit", 1)) << Log();
    // (Told once per thread of hastor's that ends with it holding corvel.)
    EXPECT_GE(CorvelEvents(root_.path(), "term").size(), 1u);
    EXPECT_TRUE(WaitUntil([&] { return desktoptest::ProcessGone(corvel); }, kWaitMs));
}

TEST_F(DesktopSession, FailuresHaveTheirResultCodes) {
    tray_->SetAnswer(vdctest::TrayAnswer("failed"));  // the VM never becomes usable
    StartVdc("[9]");
    StartOstrel({// no such resource
                 desktoptest::StartStep(99, 1), desktoptest::WaitResultStep(1),
                 // a type hastor cannot start
                 desktoptest::StartStep(14, 2), desktoptest::WaitResultStep(2),
                 // refused by the tray, then again within one second, then after it
                 desktoptest::StartStep(11, 3), desktoptest::WaitResultStep(3),
                 desktoptest::StartStep(11, 4), desktoptest::WaitResultStep(4),
                 "{\"sleep_ms\":1100}", desktoptest::StartStep(11, 5),
                 desktoptest::WaitResultStep(5)});
    StartHastor();
    ASSERT_TRUE(WaitResults(5)) << Log();
    auto results = StartResults(ostrel_->record());
    ASSERT_EQ(results.size(), 5u);
    EXPECT_EQ(results[0], std::make_pair(1u, 3));
    EXPECT_EQ(results[1], std::make_pair(2u, 2));
    EXPECT_EQ(results[2], std::make_pair(3u, 3));
    EXPECT_EQ(results[3], std::make_pair(4u, 1));
    EXPECT_EQ(results[4], std::make_pair(5u, 3));
    // Only the starts that passed the guard queried the VDC.
    EXPECT_EQ(DesktopQueries(), 2u);
    EXPECT_TRUE(CorvelEvents(root_.path()).empty());
    std::string pelgrim = root_.path() + "/pelgrim.args";
    ASSERT_TRUE(WaitUntil([&] { return !ReadFile(pelgrim).empty(); }, 5000));
    EXPECT_EQ(ReadFile(pelgrim), "-e 3\n");
    EXPECT_TRUE(WaitUntil([&] { return ZombieChildren(hastor_) == 0; }, 5000));
}

TEST_F(DesktopSession, UnknownResourceInPendraStartShowsError7) {
    StartVdc("[3]");
    StartOstrel({desktoptest::StartStep(98, 1), desktoptest::WaitResultStep(1)});
    StartHastor("pendra");
    ASSERT_TRUE(WaitResults(1)) << Log();
    EXPECT_EQ(StartResults(ostrel_->record())[0], std::make_pair(1u, 3));
    std::string pelgrim = root_.path() + "/pelgrim.args";
    ASSERT_TRUE(WaitUntil([&] { return !ReadFile(pelgrim).empty(); }, 5000));
    EXPECT_EQ(ReadFile(pelgrim), "-e 7\n");
}

TEST_F(DesktopSession, TheTraysEndEndsCorvelAndHastor) {
    int corvel = -1;
    ASSERT_NO_FATAL_FAILURE(OpenDesktop(&corvel));
    std::string pidFile = root_.path() + "/fennig.pid";
    ASSERT_TRUE(WaitUntil([&] { return !ReadFile(pidFile).empty(); }, 5000));
    int fennig = std::stoi(ReadFile(pidFile));

    ASSERT_TRUE(torvin::SignalDescendant(fennig, SIGTERM));
    EXPECT_EQ(WaitHastor(15000), 0) << Log();
    // corvel was asked to end and did; the bar was cleared; ostrel was told.
    ASSERT_TRUE(WaitCorvel("exit", 1));
    EXPECT_EQ(CorvelEvents(root_.path(), "term").size(), 1u);
    EXPECT_EQ(CorvelEvents(root_.path(), "exit")[0]["status"].GetInt(), 0);
    EXPECT_TRUE(WaitUntil([&] { return kill(corvel, 0) != 0; }, 5000));
    ASSERT_TRUE(wardeck_->WaitFor(1));
    EXPECT_EQ(wardeck_->Messages()[0], kClearBar);
    // The agent's stand-in writes its record after it answered: wait for it.
    testsupport::EventFile ostrelRecord(ostrel_->record());
    EXPECT_TRUE(WaitUntil([&] { return !ostrelRecord.LinesWith("\"type\": 5,").empty(); }, 5000))
        << ostrelRecord.Text();
}
