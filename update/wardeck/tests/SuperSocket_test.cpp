// wardeck's request checks and the handlers that act on processes, called in
// this process for a caller given by hand (our own uid, or another one).
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <thread>
#include <memory>
#include <string>
#include <vector>

#include "SuperSocket.h"
#include "TestSupport.h"
#include "Morvane/AsideNames.h"
#include "Torvin/Paths.h"
#include "Torvin/WakeEvent.h"
#include "WardeckTestUtil.h"
#include "Torvin/ProcessSignal.h"

using testsupport::LogCapture;
using testsupport::WaitUntil;

namespace {

constexpr uid_t kNobody = 65534;

// The hwfeature reply, its id member (with its comma) as given: the identity's
// texts are plain (no character JSON escapes).
std::string HardwareReply(const std::string& id, const wardeck::HardwareIdentity& identity) {
    return R"({"jsonrpc":"2.0",)" + id + R"("result":{"sn":")" + identity.sn + R"(","mac":")" +
           identity.macAddr + R"(","hardid":")" + identity.hardId + R"(","allhardid":")" +
           identity.allHardId + R"(","clientip":")" + identity.clientIp + R"("}})";
}

// The warnings and errors logged: a refused request is one, its handler's.
size_t Refusals(const LogCapture& log) {
    size_t count = 0;
    for (const std::string& line : log.Lines()) {
        count += line.compare(0, 2, "2:") == 0 || line.compare(0, 2, "3:") == 0 ? 1 : 0;
    }
    return count;
}

torvin::PeerCredentials Caller(uid_t uid) {
    torvin::PeerCredentials peer;
    peer.pid = getpid();
    peer.uid = uid;
    peer.gid = uid == getuid() ? getgid() : uid;
    return peer;
}

// A process that waits until it is signalled, started from a copy of the
// sleep program at path.
class Sleeper {
public:
    explicit Sleeper(const std::string& path) {
        pid_ = fork();
        if (pid_ == 0) {
            execl(path.c_str(), path.c_str(), "600", static_cast<char*>(nullptr));
            _exit(127);
        }
    }
    ~Sleeper() {
        if (Running()) {
            torvin::SignalChild(pid_, SIGKILL);
        }
        Reap();
    }
    pid_t pid() const { return pid_; }
    // True while it has not ended (reaps it once it has).
    bool Running() {
        Reap();
        return !ended_;
    }
    // Waits until the program image is the copy (after the exec).
    bool Started(const std::string& path) {
        return WaitUntil(
            [&] {
                char buffer[4096];
                ssize_t n = readlink(("/proc/" + std::to_string(pid_) + "/exe").c_str(), buffer,
                                     sizeof(buffer));
                return n > 0 && std::string(buffer, static_cast<size_t>(n)) == path;
            },
            10000);
    }

private:
    void Reap() {
        if (!ended_ && pid_ > 0 && waitpid(pid_, nullptr, WNOHANG) == pid_) {
            ended_ = true;
        }
    }
    pid_t pid_ = -1;
    bool ended_ = false;
};

class SuperSocketTest : public ::testing::Test {
protected:
    void SetUp() override {
        source_ = std::make_shared<wardecktest::FakeSource>();
        server_.SetHardwareSource(source_);
        server_.InitHandlerMap();
        ASSERT_TRUE(server_.LoadHardwareInfo());
        root_.MakeDir("/usr/local/morvane/hastor/bin");
    }

    // A copy of the sleep program installed as a program of the suite (or
    // elsewhere under the root when not in the program folder).
    std::string Install(const std::string& relative) {
        std::string path = root_.path() + relative;
        std::string folder = path.substr(0, path.rfind('/'));
        root_.MakeDir(folder.substr(root_.path().size()));
        std::string command = "cp /bin/sleep '" + path + "'";
        EXPECT_EQ(system(command.c_str()), 0);
        return path;
    }

    int Process(const std::string& message, std::string& reply, uid_t uid = getuid()) {
        return server_.ProcessMsg(message, Caller(uid), reply);
    }

    testsupport::TempRoot root_;
    std::shared_ptr<wardecktest::FakeSource> source_;
    wardeck::SuperSocket server_;
};

TEST_F(SuperSocketTest, RequestChecks) {
    struct Case {
        const char* name;
        std::string request;
        int result;
        std::string reply;  // "" for none
        const char* logged;
    } cases[] = {
        {"not JSON", "{\"jsonrpc\":\"2.0\",", -1, "", "json object error."},
        {"an array", "[1,2]", -1, "", "json object error."},
        {"no method", R"({"jsonrpc":"2.0","id":1})", -1, "", "json get object failed"},
        {"jsonrpc a number", R"({"jsonrpc":2.0,"method":"hwfeature"})", -1, "",
         "json jsonrpcValue is not string"},
        {"jsonrpc \"2\"", R"({"jsonrpc":"2","method":"hwfeature"})", -1, "",
         "json version is not match,recv:[2]"},
        {"method a number", R"({"jsonrpc":"2.0","method":7})", -1, "", "json method is not string"},
        {"id a string", R"({"jsonrpc":"2.0","id":"1","method":"hwfeature"})", -1, "",
         "json id is not int64"},
        {"id beyond 64 bits", R"({"jsonrpc":"2.0","id":18446744073709551615,"method":"hwfeature"})",
         -1, "", "json id is not int64"},
        {"unknown method", R"({"jsonrpc":"2.0","id":3,"method":"do_nothing"})", -1, "",
         "can not find handle for the [do_nothing]"},
        {"id 2^32+1 keeps its low 32 bits",
         R"({"jsonrpc":"2.0","id":4294967297,"method":"hwfeature"})", 0,
         HardwareReply("\"id\":1,", server_.identity()), "get hardware feature success !"},
        {"no id, no id in the reply", R"({"jsonrpc":"2.0","method":"hwfeature","params":[1]})", 0,
         HardwareReply("", server_.identity()), "get hardware feature success !"},
        {"a handler's refusal still counts as handled",
         R"({"jsonrpc":"2.0","method":"killsignal","params":{"pid":"1","signal":15}})", 0, "",
         "the member [pid] is not a 32-bit integer"},
        {"killsignal without an object", R"({"jsonrpc":"2.0","method":"killsignal","params":3})", 0,
         "", "local message params type is not object"},
        {"killsignal without pid",
         R"({"jsonrpc":"2.0","method":"killsignal","params":{"signal":9}})", 0, "",
         "there are no objects in the local message"},
        {"signal as a string",
         R"({"jsonrpc":"2.0","method":"killsignal","params":{"pid":1,"signal":"9"}})", 0, "",
         "the member [signal] is not a 32-bit integer"},
        {"exec_shell_cmd with a number",
         R"({"jsonrpc":"2.0","method":"exec_shell_cmd","params":{"cmd":1}})", 0, "",
         "the member [cmd] is not a string"},
        {"shortcuts without an object", R"({"jsonrpc":"2.0","method":"shortcuts"})", 0, "",
         "local message params type is not object"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        LogCapture log;
        std::string reply;
        EXPECT_EQ(Process(c.request, reply), c.result);
        EXPECT_EQ(reply, c.reply);
        EXPECT_TRUE(log.Contains(c.logged)) << log.All();
    }
}

// A uid's new connections: a burst, then a steady rate; each uid on its own,
// root never counted, and a uid that ended its flood is let in again.
TEST(UserConnectionRate, ABurstThenASteadyRateForEachUidButRoot) {
    wardeck::ServeOptions options;
    options.userBurst = 3;
    options.userPerSecond = 2;
    wardeck::UserConnectionRate rate;
    const auto start = wardeck::UserConnectionRate::Clock::now();
    auto at = [&](int ms) { return start + std::chrono::milliseconds(ms); };
    struct Step {
        int ms;
        uid_t uid;
        bool admitted;
    } steps[] = {
        {0, 1000, true},     {0, 1000, true},     {0, 1000, true},     {0, 1000, false},
        {0, 1001, true},     {0, 0, true},        {0, 0, true},        {0, 0, true},
        {0, 0, true},        {100, 1000, false},  {500, 1000, true},   {500, 1000, false},
        {10000, 1000, true}, {10000, 1000, true}, {10000, 1000, true}, {10000, 1000, false},
    };
    LogCapture log;
    for (const Step& step : steps) {
        SCOPED_TRACE(std::to_string(step.ms) + " ms, uid " + std::to_string(step.uid));
        EXPECT_EQ(rate.Admit(step.uid, options, at(step.ms)), step.admitted);
    }
    // A line when a uid goes past its rate, not one for each connection
    // closed, and one with their count when it is let in again; within the
    // minute of the uid's first such line, its later ones are only counted.
    size_t past = 0;
    for (const std::string& line : log.Lines()) {
        past += line.find("uid 1000 opens connections faster than 2 a second") != std::string::npos
                    ? 1
                    : 0;
    }
    EXPECT_EQ(past, 1u) << log.All();
    EXPECT_TRUE(log.Contains("uid 1000: 2 connections beyond its rate were closed unread"))
        << log.All();
}

TEST_F(SuperSocketTest, HwfeatureReplyShape) {
    std::string reply;
    ASSERT_EQ(Process(R"({"jsonrpc":"2.0","id":7,"method":"hwfeature"})", reply), 0);
    const wardeck::HardwareIdentity& id = server_.identity();
    EXPECT_EQ(reply, "{\"jsonrpc\":\"2.0\",\"id\":7,\"result\":{\"sn\":\"" + id.sn +
                         "\",\"mac\":\"52:54:00:12:34:56\",\"hardid\":\"" + id.hardId +
                         "\",\"allhardid\":\"" + id.allHardId + "\",\"clientip\":\"10.1.2.3\"}}");
}

TEST_F(SuperSocketTest, HwfeatureLoadsAgainWhileTheMacIsZero) {
    source_->interfaces.clear();
    ASSERT_TRUE(server_.LoadHardwareInfo());
    ASSERT_EQ(server_.identity().macAddr, wardeck::kZeroMac);
    source_->interfaces = {{"eth9", 0, "52:54:00:99:99:99", "10.9.9.9"}};
    std::string reply;
    ASSERT_EQ(Process(R"({"jsonrpc":"2.0","id":1,"method":"hwfeature"})", reply), 0);
    EXPECT_NE(reply.find("\"mac\":\"52:54:00:99:99:99\""), std::string::npos) << reply;
    // A reload that fails answers nothing.
    source_->interfaces.clear();
    ASSERT_TRUE(server_.LoadHardwareInfo());
    source_->machine = "pdp11";
    reply.clear();
    LogCapture log;
    ASSERT_EQ(Process(R"({"jsonrpc":"2.0","id":1,"method":"hwfeature"})", reply), 0);
    EXPECT_EQ(reply, "");
    EXPECT_TRUE(log.Contains("update hardware info failed!"));
}

std::string KillRequest(pid_t pid, int signal) {
    return R"({"jsonrpc":"2.0","id":1,"method":"killsignal","params":{"signal":)" +
           std::to_string(signal) + ",\"pid\":" + std::to_string(pid) + "}}";
}

TEST_F(SuperSocketTest, KillsignalReachesOnlyTheCallersOwnProgramsOfTheSuite) {
    std::string bar = Install("/usr/local/morvane/hastor/bin/kimbal");
    std::string stranger = Install("/opt/other/sleep");
    Sleeper suite(bar), other(stranger);
    ASSERT_TRUE(suite.Started(bar));
    ASSERT_TRUE(other.Started(stranger));

    struct Case {
        const char* name;
        pid_t pid;
        int signal;
        uid_t caller;
        const char* logged;
    } refused[] = {
        {"another user's caller", suite.pid(), SIGTERM, kNobody, "refuse signal 15"},
        {"not a program of the suite", other.pid(), SIGTERM, getuid(),
         "not a program of the suite"},
        {"a signal off the list", suite.pid(), SIGSEGV, getuid(), "not an allowed signal"},
        {"signal 0", suite.pid(), 0, getuid(), "not an allowed signal"},
        {"a process group", -suite.pid(), SIGTERM, getuid(), "not a single process"},
        {"every process", -1, SIGKILL, getuid(), "not a single process"},
        {"pid 0", 0, SIGKILL, getuid(), "not a single process"},
        {"init", 1, SIGTERM, getuid(), "not a single process"},
        {"no such process", 0x3ffffff0, SIGTERM, getuid(), "refuse signal 15"},
    };
    for (const Case& c : refused) {
        SCOPED_TRACE(c.name);
        LogCapture log;
        std::string reply;
        EXPECT_EQ(Process(KillRequest(c.pid, c.signal), reply, c.caller), 0);
        EXPECT_TRUE(log.Contains(c.logged)) << log.All();
        EXPECT_EQ(Refusals(log), 1u) << log.All();
        EXPECT_FALSE(log.Contains("success")) << log.All();
    }
    EXPECT_TRUE(suite.Running());
    EXPECT_TRUE(other.Running());

    LogCapture log;
    std::string reply;
    EXPECT_EQ(Process(KillRequest(suite.pid(), SIGTERM), reply), 0);
    EXPECT_TRUE(log.Contains("kill [" + std::to_string(suite.pid()) + "] 15 success !"))
        << log.All();
    EXPECT_TRUE(WaitUntil([&] { return !suite.Running(); }, 20000));
    EXPECT_TRUE(other.Running());
}

TEST_F(SuperSocketTest, ClearBarEndsOnlyTheCallersOwnSessionBars) {
    std::string bar = Install("/usr/local/morvane/hastor/bin/kimbal");
    // The bar itself, which its first stage (bin/kimbal) becomes.
    std::string running = Install("/usr/local/morvane/hastor/libexec/kimbal");
    std::string tray = Install("/usr/local/morvane/hastor/bin/fennig");
    Sleeper first(bar), second(running), other(tray);
    ASSERT_TRUE(first.Started(bar) && second.Started(running) && other.Started(tray));
    const std::string request = R"({"jsonrpc":"2.0","method":"clear_bar"})";

    std::string reply;
    EXPECT_EQ(Process(request, reply, kNobody), 0);
    EXPECT_TRUE(first.Running() && second.Running() && other.Running());

    LogCapture log;
    EXPECT_EQ(Process(request, reply), 0);
    EXPECT_TRUE(log.Contains("clear kimbal success !")) << log.All();
    EXPECT_TRUE(WaitUntil([&] { return !first.Running() && !second.Running(); }, 20000));
    EXPECT_TRUE(other.Running());
    EXPECT_EQ(reply, "");
}

TEST_F(SuperSocketTest, ExecShellCmdRefusesEverythingButTheLogExport) {
    const std::string packer = torvin::paths::Bin("brastel.sh");
    std::string mine = root_.MakeDir("/home/me");
    root_.WriteFile("/home/me/taken.zip", "keep");
    struct Case {
        const char* name;
        std::string cmd;
        uid_t caller;
        const char* logged;
    } cases[] = {
        {"a shell command", "rm -rf /", getuid(), "only the log export is served"},
        {"the packer and a shell", packer + " " + mine + "/x.zip; rm -rf " + mine, getuid(),
         "export folder"},
        {"the packer without a path", packer, getuid(), "only the log export is served"},
        {"another packer", "/bin/sh " + packer + " " + mine + "/a.zip", getuid(),
         "only the log export is served"},
        {"a relative path", packer + " logs.zip", getuid(), "not an absolute path"},
        {"dot dot", packer + " " + mine + "/../me/a.zip", getuid(), "\"..\" pieces"},
        {"a line end", packer + " " + mine + "/a\n.zip", getuid(), "not an absolute path"},
        {"a folder only", packer + " " + mine + "/", getuid(), "export path refused"},
        {"another user's folder", packer + " " + mine + "/a.zip", kNobody,
         "not a folder of uid 65534"},
        {"a missing folder", packer + " " + mine + "/none/a.zip", getuid(), "export folder"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        LogCapture log;
        std::string reply;
        std::string request =
            R"({"jsonrpc":"2.0","id":1,"method":"exec_shell_cmd","params":{"cmd":)" +
            wardecktest::JsonQuote(c.cmd) + "}}";
        EXPECT_EQ(Process(request, reply, c.caller), 0);
        EXPECT_TRUE(log.Contains(c.logged)) << log.All();
        EXPECT_EQ(Refusals(log), 1u) << log.All();
    }
    EXPECT_EQ(testsupport::ReadFile(mine + "/taken.zip"), "keep");
}

// The cells of root's in the shared folders whose removal an end cut short
// are swept by a child of the accept loop: at its start and again every
// round, and the child ends with the loop.
TEST_F(SuperSocketTest, TheLoopSweepsRootsLeftCellsAtItsStartAndEveryRound) {
    ASSERT_TRUE(torvin::EnsureRunDir());
    const std::string run = torvin::paths::RunDir();
    auto leave = [&] {
        const std::string cell = run + "/" + morvane::shared::CellName("hastor.sock");
        EXPECT_EQ(mkdir(cell.c_str(), 0700), 0);
        root_.WriteFile(cell.substr(root_.path().size()) + "/held/deeper/file", "left");
        return cell;
    };
    auto gone = [](const std::string& path) {
        return WaitUntil(
            [&] {
                struct stat st;
                return lstat(path.c_str(), &st) != 0;
            },
            60000);
    };
    const std::string first = leave();
    ASSERT_TRUE(server_.Init());
    torvin::WakeEvent stop;
    wardeck::ServeOptions options;
    options.sweepMs = 100;
    std::thread loop([&] { server_.Run(options, stop); });
    EXPECT_TRUE(gone(first));
    EXPECT_TRUE(gone(leave()));
    stop.Signal();
    loop.join();
    EXPECT_EQ(waitpid(-1, nullptr, WNOHANG), -1);
    EXPECT_EQ(errno, ECHILD);
}

}  // namespace
