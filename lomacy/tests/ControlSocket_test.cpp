// lomacy.sock.<n>: each request handled or refused with its logged reason,
// the reply of the idle query, and the socket itself: framing, the size cap,
// our own user only, the stale file, the stop.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "ForeignServer.h"
#include "TestSupport.h"
#include "WLogCapture.h"
#include "xf_control.h"
#include "xf_controller.h"

namespace {

const char kGoodCmd[] = R"({\"ResId\":9,\"AppPath\":\"C:\\\\calc.exe\",\"AppParam\":\"-x\",)"
                        R"(\"AppDirectory\":\"C:\\\\\",\"ResName\":\"Calc\",\"Pwd\":\"hunter2\"})";

// Pastes cmd unescaped into the string value of params.cmd in a rapp_start_app request with id 3.
// Callers therefore pass text that is already escaped, such as kGoodCmd; any quote left bare
// changes the shape of the outer request.
std::string StartRequest(const std::string& cmd) {
    return R"({"jsonrpc":"2.0","id":3,"method":"rapp_start_app","params":{"cmd":")" + cmd +
           R"("}})";
}

// What the handlers did to a stand-in session.
struct FakeSession {
    // Guards started, acceptStarts, heldPath and holder, which the hooks read or write from the
    // socket thread while a test reads them.
    std::mutex mutex;
    // Holds every request startApp received, whether accepted or not. A start refused through
    // acceptStarts is still recorded here.
    std::vector<std::shared_ptr<rapp_start_req>> started;
    std::atomic<int> logOffs{0};
    // Atomic because isIdle reads it on the socket thread while a test flips it between requests.
    std::atomic<bool> idle{true};
    // Returned by startApp. When it is false, xf_control_process_msg fails the request and the
    // controller's refusal is logged.
    bool acceptStarts = true;
    // The name another user's session held, and who (under mutex).
    std::string heldPath;
    uid_t holder = 0;
    // Counts the nameHeld calls, so a test can wait for the report and check that it came exactly
    // once.
    std::atomic<int> namesHeld{0};

    // Every hook captures this, so the returned hooks are only valid while this session lives.
    // Each socket test stops and joins the thread before its session is destroyed.
    xf_control_hooks Hooks() {
        xf_control_hooks hooks;
        hooks.startApp = [this](const std::shared_ptr<rapp_start_req>& request) {
            std::lock_guard<std::mutex> lock(mutex);
            started.push_back(request);
            return acceptStarts;
        };
        hooks.logOff = [this] { logOffs++; };
        hooks.isIdle = [this] { return idle.load(); };
        hooks.nameHeld = [this](const std::string& path, uid_t uid) {
            std::lock_guard<std::mutex> lock(mutex);
            heldPath = path;
            holder = uid;
            namesHeld++;
        };
        return hooks;
    }
};

// Feeds each request text straight to xf_control_process_msg, without a socket. For each case it
// checks the return code, the exact reply, the required log lines, the absence of the password,
// and how often startApp and logOff were reached.
TEST(ControlRequest, EachRequestIsHandledOrRefusedWithItsReason) {
    // result is the expected return value and reply the exact text written, empty when the request
    // gets no reply. logged lists lines that must all appear; starts and logOffs are the expected
    // hook calls.
    struct Case {
        const char* what;
        std::string text;
        bool idle;
        bool acceptStarts;
        int result;
        std::string reply;
        std::vector<std::string> logged;
        size_t starts;
        int logOffs;
    } const cases[] = {
        {"an empty request", "", true, true, -1, "", {"json object error."}, 0, 0},
        {"an array", "[1,2]", true, true, -1, "", {"json object error."}, 0, 0},
        {"nesting beyond the cap",
         std::string(5000, '[') + std::string(5000, ']'),
         true,
         true,
         -1,
         "",
         {"json object error."},
         0,
         0},
        {"no jsonrpc",
         R"({"method":"rapp_log_off","Pwd":"hunter2"})",
         true,
         true,
         -1,
         "",
         {"json get object failed"},
         0,
         0},
        {"jsonrpc a number",
         R"({"jsonrpc":2,"method":"rapp_log_off"})",
         true,
         true,
         -1,
         "",
         {"json jsonrpcValue is not string"},
         0,
         0},
        {"another version",
         R"({"jsonrpc":"1.0","method":"rapp_log_off"})",
         true,
         true,
         -1,
         "",
         {"json version is not match,recv:[1.0]"},
         0,
         0},
        {"method a number",
         R"({"jsonrpc":"2.0","method":5})",
         true,
         true,
         -1,
         "",
         {"json method is not string"},
         0,
         0},
        {"id a string",
         R"({"jsonrpc":"2.0","id":"1","method":"rapp_log_off"})",
         true,
         true,
         -1,
         "",
         {"json id is not int64"},
         0,
         0},
        {"an unknown method",
         R"({"jsonrpc":"2.0","id":1,"method":"rapp_fly"})",
         true,
         true,
         -1,
         "",
         {"can not find handle for the [rapp_fly]"},
         0,
         0},
        {"idle query on an idle session",
         R"({"jsonrpc":"2.0","id":7,"method":"rapp_query_idle_state"})",
         true,
         true,
         0,
         R"({"jsonrpc":"2.0","id":7,"result":{"rapp_query_idle_state":"success"}})",
         {},
         0,
         0},
        {"idle query on a busy session",
         R"({"jsonrpc":"2.0","id":7,"method":"rapp_query_idle_state"})",
         false,
         true,
         0,
         R"({"jsonrpc":"2.0","id":7,"result":{"rapp_query_idle_state":"failed"}})",
         {},
         0,
         0},
        {"an id beyond 32 bits keeps its low bits",
         R"({"jsonrpc":"2.0","id":4294967297,"method":"rapp_query_idle_state"})",
         true,
         true,
         0,
         R"({"jsonrpc":"2.0","id":1,"result":{"rapp_query_idle_state":"success"}})",
         {},
         0,
         0},
        {"idle query without id",
         R"({"jsonrpc":"2.0","method":"rapp_query_idle_state","params":[1]})",
         true,
         true,
         0,
         R"({"jsonrpc":"2.0","result":{"rapp_query_idle_state":"success"}})",
         {},
         0,
         0},
        {"a start", StartRequest(kGoodCmd), true, true, 0, "", {"szResName: Calc"}, 1, 0},
        {"a start the controller refuses",
         StartRequest(kGoodCmd),
         true,
         false,
         -1,
         "",
         {"xf_controller_mgr_start_rapp failed", "handler [rapp_start_app] failed"},
         1,
         0},
        {"a start without AppDirectory",
         StartRequest(R"({\"ResId\":9,\"AppPath\":\"a\",\"AppParam\":\"\",\"ResName\":\"n\"})"),
         true,
         true,
         -1,
         "",
         {"the key AppDirectory is not exist", "parse_rapp_res_json failed",
          "parse_app_res_info failed", "handler [rapp_start_app] failed"},
         0,
         0},
        {"a start whose ResId is text",
         StartRequest(
             R"({\"ResId\":\"9\",\"AppPath\":\"a\",\"AppParam\":\"\",\"AppDirectory\":\"\",\"ResName\":\"n\"})"),
         true,
         true,
         -1,
         "",
         {"the key ResId is not exist"},
         0,
         0},
        {"a start whose cmd is no object",
         StartRequest("[1]"),
         true,
         true,
         -1,
         "",
         {"json parse error", "parse_app_res_info failed"},
         0,
         0},
        {"a start whose cmd has more after the value",
         StartRequest(std::string(kGoodCmd) + " x"),
         true,
         true,
         -1,
         "",
         {"json parse error"},
         0,
         0},
        {"a start whose cmd is a number",
         R"({"jsonrpc":"2.0","id":3,"method":"rapp_start_app","params":{"cmd":5}})",
         true,
         true,
         -1,
         "",
         {"Invalid parameter", "parse_app_res_info failed"},
         0,
         0},
        {"a start without params",
         R"({"jsonrpc":"2.0","id":3,"method":"rapp_start_app"})",
         true,
         true,
         -1,
         "",
         {"Invalid parameter"},
         0,
         0},
        {"a log-off", R"({"jsonrpc":"2.0","method":"rapp_log_off"})", true, true, 0, "", {}, 0, 1},
        {"a log level without params",
         R"({"jsonrpc":"2.0","method":"rapp_set_log_level"})",
         true,
         true,
         0,
         "",
         {"local message params type is not object"},
         0,
         0},
        {"a log level of another type",
         R"({"jsonrpc":"2.0","method":"rapp_set_log_level","params":{"LogLevel":1}})",
         true,
         true,
         0,
         "",
         {"local message member is error"},
         0,
         0},
        {"an unknown log level",
         R"({"jsonrpc":"2.0","method":"rapp_set_log_level","params":{"LogLevel":"LOUD"}})",
         true,
         true,
         0,
         "",
         {"WLog_SetStringLogLevel failed"},
         0,
         0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // A fresh capture and a fresh session per case, so log lines and hook counts left by one
        // case cannot satisfy another.
        lomacytest::WLogCapture log;
        FakeSession session;
        session.idle = c.idle;
        session.acceptStarts = c.acceptStarts;
        std::string reply;
        // The table encodes several rules. Id 4294967297, which is 2^32 + 1, is answered as id 1.
        // Log-level requests return 0 even when their params are refused. Only the idle query ever
        // writes a reply.
        EXPECT_EQ(xf_control_process_msg(c.text, reply, session.Hooks()), c.result);
        EXPECT_EQ(reply, c.reply);
        for (const std::string& line : c.logged) {
            EXPECT_TRUE(log.Contains(line)) << line << "\n" << log.All();
        }
        // The session's password never reaches the log.
        EXPECT_FALSE(log.Contains("hunter2")) << log.All();
        // A start refused by the controller still reached startApp once. A start whose description
        // fails to parse never reaches it.
        EXPECT_EQ(session.started.size(), c.starts);
        EXPECT_EQ(session.logOffs.load(), c.logOffs);
    }
}

// Checks the fields the inner parse of cmd hands to startApp, including the paths with their
// backslashes unescaped down to one.
TEST(ControlRequest, AStartCarriesTheDescriptionToTheController) {
    FakeSession session;
    std::string reply;
    ASSERT_EQ(xf_control_process_msg(StartRequest(kGoodCmd), reply, session.Hooks()), 0);
    ASSERT_EQ(session.started.size(), 1u);
    const rapp_start_req& r = *session.started[0];
    EXPECT_EQ(r.ResId, 9);
    EXPECT_EQ(r.AppPath, "C:\\calc.exe");
    EXPECT_EQ(r.AppParam, "-x");
    EXPECT_EQ(r.AppDirectory, "C:\\");
    EXPECT_EQ(r.ResName, "Calc");
}

// Sets the level through a request, then checks that both the root logger and the named x11 client
// logger report ERROR. The earlier root level is put back at the end so later tests log as before.
TEST(ControlRequest, TheLogLevelChangesTheRootLogger) {
    wLog* root = WLog_GetRoot();
    const DWORD before = WLog_GetLogLevel(root);
    FakeSession session;
    std::string reply;
    ASSERT_EQ(
        xf_control_process_msg(
            R"({"jsonrpc":"2.0","method":"rapp_set_log_level","params":{"LogLevel":"ERROR"}})",
            reply, session.Hooks()),
        0);
    EXPECT_EQ(WLog_GetLogLevel(root), static_cast<DWORD>(WLOG_ERROR));
    EXPECT_EQ(WLog_GetLogLevel(WLog_Get("com.freerdp.client.x11")), static_cast<DWORD>(WLOG_ERROR));
    WLog_SetLogLevel(root, before);
}

// Runs the real socket thread on a path under a temporary root. TearDown stops it only when Start
// got as far as seeing the server accept connections.
class ControlSocketTest : public ::testing::Test {
protected:
    void SetUp() override { path_ = root_.MakeDir("/run/morvane/hastor") + "/lomacy.sock.3"; }
    void TearDown() override { Stop(); }

    void Start() {
        // Start also waits until the server accepts connections, so no request reaches the path
        // before the thread has bound it.
        ASSERT_TRUE(xf_uds_start_at(path_, session_.Hooks()));
        ASSERT_TRUE(testsupport::WaitForUnixServer(path_));
        started_ = true;
    }
    void Stop() {
        if (started_) {
            // The stop is signalled before the join waits for the thread to end. started_ is then
            // cleared so TearDown does not stop a second time.
            stop_uds_thread();
            join_uds_thread();
            started_ = false;
        }
    }
    // piece is the chunk size the request is written in, or 0 for a single write. The helper
    // returns the reply text, <closed> when the server closed without one, or <no server> when
    // nothing listens.
    std::string Ask(const std::string& request, size_t piece = 0) {
        return testsupport::AskUnixSocket(path_, request, piece);
    }

    testsupport::TempRoot root_;
    std::string path_;
    FakeSession session_;
    bool started_ = false;
};

// Builds an idle query of exactly size bytes by padding an extra member with x. The fixed prefix
// is 64 bytes and the closing quote and brace add 2, so IdleQuery(100) carries 34 x, and size must
// be at least 66.
std::string IdleQuery(size_t size) {
    std::string text = R"({"jsonrpc":"2.0","id":7,"method":"rapp_query_idle_state","pad":")";
    const std::string end = "\"}";
    text += std::string(size - text.size() - end.size(), 'x') + end;
    return text;
}

TEST_F(ControlSocketTest, RequestsAreAnsweredWholeAndTheCapRefusesNotCuts) {
    lomacytest::WLogCapture log;
    Start();
    const std::string answer =
        R"({"jsonrpc":"2.0","id":7,"result":{"rapp_query_idle_state":"success"}})";
    // A request of exactly kControlRequestMax bytes is answered. One byte more is refused whole,
    // with the size named in the log, rather than parsed cut short. Every refusal closes the
    // connection without a reply.
    struct Case {
        const char* what;
        std::string request;
        size_t piece;
        std::string reply;
        const char* logged;
    } const cases[] = {
        {"in one piece", IdleQuery(100), 0, answer, nullptr},
        {"in pieces of seven bytes", IdleQuery(100), 7, answer, nullptr},
        {"of exactly the cap", IdleQuery(kControlRequestMax), 0, answer, nullptr},
        {"one byte over the cap", IdleQuery(kControlRequestMax + 1), 0, "<closed>",
         "request over 8191 bytes refused"},
        {"closed without a byte", "", 0, "<closed>", "json object error."},
        {"not JSON", "hello", 0, "<closed>", "Process msg error"},
        {"a refused request", R"({"jsonrpc":"2.0","id":1,"method":"rapp_fly"})", 0, "<closed>",
         "can not find handle for the [rapp_fly]"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Cleared per case so a reason logged by an earlier case cannot pass this one. The reason
        // is polled for, not read once.
        log.Clear();
        EXPECT_EQ(Ask(c.request, c.piece), c.reply);
        if (c.logged != nullptr) {
            EXPECT_TRUE(testsupport::WaitUntil([&] { return log.Contains(c.logged); }, 20000))
                << log.All();
        }
    }
    // The thread went on serving after every refusal.
    session_.idle = false;
    // With idle now false, the same query answers failed, so the reply follows isIdle on each
    // request.
    EXPECT_EQ(Ask(IdleQuery(100)),
              R"({"jsonrpc":"2.0","id":7,"result":{"rapp_query_idle_state":"failed"}})");
    // A log-off gets no reply. It is the only log-off sent in this test, hence the count of 1.
    EXPECT_EQ(Ask(R"({"jsonrpc":"2.0","method":"rapp_log_off"})"), "<closed>");
    EXPECT_EQ(session_.logOffs.load(), 1);
}

TEST_F(ControlSocketTest, AStartOverTheSocketReachesTheControllerWithoutItsPasswordInTheLog) {
    lomacytest::WLogCapture log;
    Start();
    // A start has no reply: the connection is closed once it was handled.
    EXPECT_EQ(Ask(StartRequest(kGoodCmd)), "<closed>");
    // The start is handled on the socket thread, so the test polls under the session's mutex until
    // startApp has recorded it.
    ASSERT_TRUE(testsupport::WaitUntil(
        [&] {
            std::lock_guard<std::mutex> lock(session_.mutex);
            return session_.started.size() == 1;
        },
        20000));
    {
        std::lock_guard<std::mutex> lock(session_.mutex);
        EXPECT_EQ(session_.started[0]->ResName, "Calc");
    }
    // The description inside "cmd" is a string to the outer request: only
    // its own parse can mask the password.
    EXPECT_FALSE(log.Contains("hunter2")) << log.All();
}

// Binding creates the socket file, and closing the socket leaves that file with no listener behind
// it. Start must get past it and bind the same name.
TEST_F(ControlSocketTest, HostileUsersMayNotConnectAndTheStaleFileIsReplaced) {
    // A socket file left by an earlier session of ours, nobody behind it.
    int stale = socket(AF_UNIX, SOCK_STREAM, 0);
    ASSERT_GE(stale, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // At most sizeof sun_path - 1 bytes are copied into the zeroed address, so the path stays
    // terminated.
    path_.copy(address.sun_path, sizeof address.sun_path - 1);
    ASSERT_EQ(bind(stale, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    close(stale);

    lomacytest::WLogCapture log;
    Start();
    struct stat st {};
    ASSERT_EQ(stat(path_.c_str(), &st), 0);
    // The server's socket file is readable and writable by its owner only, and that owner is the
    // effective user.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(st.st_uid, geteuid());
    EXPECT_NE(Ask(IdleQuery(100)).find("\"success\""), std::string::npos);

    if (geteuid() != 0) {
        GTEST_SKIP() << "another user's connection needs root to be made";
    }
    // The folders and the socket file let the other user through; the
    // peer's credentials do not.
    for (const char* folder : {"", "/run", "/run/morvane", "/run/morvane/hastor"}) {
        ASSERT_EQ(chmod((root_.path() + folder).c_str(), 0755), 0) << folder;
    }
    ASSERT_EQ(chmod(path_.c_str(), 0666), 0);
    log.Clear();
    // The child exits 0 only if the server closed without a reply. It exits 3 if it could not drop
    // to uid and gid 65534, and 4 if it got an answer.
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // setgid goes first: once setuid has given up root, the group could no longer be changed.
        if (setgid(65534) != 0 || setuid(65534) != 0) {
            // _exit keeps the child from running atexit handlers and destructors inherited from
            // the parent's test process.
            _exit(3);
        }
        const std::string reply = testsupport::AskUnixSocket(
            path_, R"({"jsonrpc":"2.0","id":7,"method":"rapp_query_idle_state"})");
        _exit(reply == "<closed>" ? 0 : 4);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    EXPECT_TRUE(testsupport::WaitUntil(
        [&] { return log.Contains("refused a connection of another user"); }, 20000))
        << log.All();
    EXPECT_FALSE(log.Contains("response")) << log.All();
}

// The stop runs on another thread and must finish within 30 seconds while no client is connected.
TEST_F(ControlSocketTest, AStopEndsTheThreadWhileNobodyIsConnected) {
    lomacytest::WLogCapture log;
    Start();
    auto stopped = std::async(std::launch::async, [this] { Stop(); });
    ASSERT_EQ(stopped.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    EXPECT_TRUE(log.Contains("recved uds exit event!"));
    EXPECT_TRUE(log.Contains("xf_uds_thread end"));
    // The name goes with the server: left in the shared run folder, it would
    // keep every other user's session of that number out.
    EXPECT_NE(access(path_.c_str(), F_OK), 0);
    // With the file gone, a client finds no server at all rather than a closed connection.
    EXPECT_EQ(Ask(IdleQuery(100)), "<no server>");
}

// Another user's session serves lomacy.sock.<n>: the session is told who
// holds it (and, through its hooks, tells the user and ends); a name that
// is merely missing a server says nothing of the kind.
TEST_F(ControlSocketTest, HostileANameAnotherUsersSessionServesIsReportedWithItsHolder) {
    if (geteuid() != 0) {
        GTEST_SKIP() << "needs root to run a server as another user";
    }
    for (const char* folder : {"", "/run", "/run/morvane"}) {
        ASSERT_EQ(chmod((root_.path() + folder).c_str(), 0755), 0) << folder;
    }
    // The run folder as it is made: sticky, open to every user.
    ASSERT_EQ(chmod((root_.path() + "/run/morvane/hastor").c_str(), 01777), 0);
    // The foreign server already listens on path_ as another user before our server starts, so our
    // bind meets a live holder of the name.
    testsupport::ForeignServer foreign(path_);
    ASSERT_TRUE(foreign.ok());
    lomacytest::WLogCapture log;
    // The start itself succeeds; the taken name is reported later through nameHeld, which the test
    // waits for.
    ASSERT_TRUE(xf_uds_start_at(path_, session_.Hooks()));
    EXPECT_TRUE(testsupport::WaitUntil([&] { return session_.namesHeld.load() == 1; }, 20000))
        << log.All();
    // The thread is stopped and joined before the session is read, so no hook can still write
    // heldPath or holder during the checks.
    stop_uds_thread();
    join_uds_thread();
    std::lock_guard<std::mutex> lock(session_.mutex);
    EXPECT_EQ(session_.heldPath, path_);
    // The holder reported must be the foreign server's uid, not ours.
    EXPECT_EQ(session_.holder, 65534u);
    EXPECT_EQ(session_.namesHeld.load(), 1);
}

// A stop issued while no thread runs makes the next xf_uds_start_at return false. After the join,
// a later start succeeds and the server listens.
TEST(ControlSocketLife, AStopBeforeTheStartKeepsTheThreadFromStarting) {
    testsupport::TempRoot root;
    const std::string path = root.MakeDir("/run") + "/lomacy.sock.5";
    FakeSession session;
    stop_uds_thread();
    EXPECT_FALSE(xf_uds_start_at(path, session.Hooks()));
    join_uds_thread();
    // The next session of the process starts again.
    ASSERT_TRUE(xf_uds_start_at(path, session.Hooks()));
    EXPECT_TRUE(testsupport::WaitForUnixServer(path));
    stop_uds_thread();
    join_uds_thread();
}

}  // namespace

namespace {

// Both companion hooks fail, yet the controller's start, serv-inited, a start request and exit all
// succeed; the two failures are only logged.
TEST(ControllerCompanions, StartFirstAndTheirFailureLeavesStartsWorking) {
    lomacytest::WLogCapture log;
    std::atomic<int> sent{0};
    xf_controller_hooks hooks;
    hooks.isOpenResource = [] { return false; };
    hooks.startRemoteApplication = [&](const std::shared_ptr<rapp_start_req>&) { sent++; };
    hooks.startControlSocket = [] { return false; };
    hooks.startIdleCheck = [] { return false; };
    int fakeContext = 0;
    ASSERT_TRUE(xf_controller_mgr_start(reinterpret_cast<xf_context*>(&fakeContext), hooks));
    EXPECT_TRUE(xf_controller_mgr_on_serv_inited());
    // The shell was marked ready just before, so startRemoteApplication is called once, without
    // waiting.
    EXPECT_TRUE(xf_controller_mgr_start_rapp(std::make_shared<rapp_start_req>()));
    EXPECT_EQ(sent.load(), 1);
    EXPECT_TRUE(xf_controller_mgr_exit());
    EXPECT_TRUE(log.Contains("satrt_uds_thread failed!"));
    EXPECT_TRUE(log.Contains("start_idel_check_thread failed!"));
}

}  // namespace
