// ostrel as a whole process, driven over real HTTPS with the curl program.
#include <arpa/inet.h>
#include <fcntl.h>
#include <grp.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <openssl/ssl.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "OstrelTestUtil.h"
#include "TestSupport.h"
#include "WardeckDaemon.h"
#include "WebServer.h"
#include "Torvin/CommandRunner.h"
#include "Torvin/ECHttpRequest.h"
#include "Torvin/Paths.h"
#include "Torvin/ProcessSignal.h"

using ostreltest::ChildProcess;
using ostreltest::Curl;
using ostreltest::HttpReply;
using testsupport::ReadFile;

namespace {

const std::string kAliveReply = R"({"type":"CHECK_ALIVE","success":true,"msg":"","errCode":0})";

class OstrelProcess : public ::testing::Test {
protected:
    void SetUp() override {
        ostreltest::InstallAgentFiles(root_);
        base_ = ostreltest::PickBasePort();
        setenv(WebServer::kBasePortEnv, std::to_string(base_).c_str(), 1);
    }
    void TearDown() override { unsetenv(WebServer::kBasePortEnv); }

    std::string LogPath() { return torvin::paths::UserLogDir(geteuid()) + "/ostrel.log"; }
    std::string Log() { return ReadFile(LogPath()); }
    // The first log line that holds text ("" when none does).
    std::string LogLine(const std::string& text) {
        std::string log = Log();
        size_t at = log.find(text);
        if (at == std::string::npos) {
            return "";
        }
        size_t begin = log.rfind('\n', at);
        begin = begin == std::string::npos ? 0 : begin + 1;
        return log.substr(begin, log.find('\n', at) - begin);
    }
    std::string FallbackWarning() {
        return LogLine("the endpoint listens on port " + std::to_string(port_));
    }

    // Starts ostrel and waits until it listens; the port, or 0.
    uint16_t StartAgent() {
        agent_.Start({OSTREL_BINARY});
        uint16_t port = 0;
        testsupport::WaitUntil(
            [&] {
                std::string log = Log();
                size_t at = log.find("[WebServer] listen port:");
                if (at == std::string::npos ||
                    log.find("[main] webserver started.") == std::string::npos) {
                    return false;
                }
                port = static_cast<uint16_t>(atoi(log.c_str() + at + 24));
                return true;
            },
            15000);
        return port;
    }

    HttpReply Get(const std::string& target) {
        return Curl("https://127.0.0.1:" + std::to_string(port_) + target);
    }

    // Starts wardeck (the real one, or the stand-in playing a script) and
    // the agent; false when either failed.
    bool StartAll(const std::string& wardeckScript = "") {
        // One wardeck at a time: the socket of the one before passed for the
        // new one's, then went with the old one, and the agent started
        // meanwhile found no wardeck (the new one was still starting, or had
        // ended on finding its name held).
        daemon_.reset();
        wardeck_.reset();
        if (wardeckScript.empty()) {
            daemon_.reset(new testsupport::WardeckDaemon(root_));
            if (!daemon_->ok()) {
                return false;
            }
        } else {
            wardeck_.reset(new ostreltest::WardeckPeer(root_, wardeckScript));
            if (!wardeck_->ok()) {
                return false;
            }
        }
        port_ = StartAgent();
        return port_ != 0;
    }

    testsupport::TempRoot root_;
    uint16_t base_ = 0;
    uint16_t port_ = 0;
    std::unique_ptr<ostreltest::WardeckPeer> wardeck_;
    std::unique_ptr<testsupport::WardeckDaemon> daemon_;
    ChildProcess agent_;
};

TEST_F(OstrelProcess, CheckAliveAnswersTheExactRecordWithTheFixedHead) {
    ASSERT_TRUE(StartAll());
    EXPECT_EQ(port_, base_);
    HttpReply reply = Get("/CSAgent?op=CHECK_ALIVE");
    ASSERT_TRUE(reply.ok);
    EXPECT_EQ(reply.body, kAliveReply);
    EXPECT_EQ(reply.head.compare(0, 17, "HTTP/1.1 200 OK\r\n"), 0) << reply.head;
    for (const char* line :
         {"Connection: close\r\n", "Content-Type: text/javascript; charset=UTF-8\r\n",
          "Cache-Control: no-cache\r\n", "Content-Length: 58\r\n"}) {
        EXPECT_NE(reply.head.find(line), std::string::npos) << line << reply.head;
    }
    // The callback form: the name applied to the escaped record as one string.
    reply = Get("/CSAgent?op=CHECK_ALIVE&callback=jQuery_1.cb$2");
    EXPECT_EQ(
        reply.body,
        R"(jQuery_1.cb$2("{\"type\":\"CHECK_ALIVE\",\"success\":true,\"msg\":\"\",\"errCode\":0}"))");
    EXPECT_NE(reply.head.find("Content-Length: " + std::to_string(reply.body.size()) + "\r\n"),
              std::string::npos);
    // Only the hardware request of the start reached wardeck.
    std::string wardeckLog = daemon_->Log();
    const std::string request = R"(recv local msg:{"jsonrpc":"2.0","id":1,"method":"hwfeature"})";
    size_t at = wardeckLog.find(request);
    EXPECT_NE(at, std::string::npos) << wardeckLog;
    EXPECT_EQ(wardeckLog.find("recv local msg:", at + 1), std::string::npos) << wardeckLog;
    EXPECT_NE(wardeckLog.find("get hardware feature success !"), std::string::npos);
}

TEST_F(OstrelProcess, TransportErrorsAreStatus200WithErrCode1Or5) {
    ASSERT_TRUE(StartAll());
    struct Case {
        const char* target;
        const char* method;  // nullptr: GET
        const char* body;
    } cases[] = {
        {"/other?op=CHECK_ALIVE", nullptr, R"({"type":"","success":false,"msg":"","errCode":1})"},
        {"/CSAgent", nullptr, R"({"type":"","success":false,"msg":"","errCode":1})"},
        {"/CSAgent?", nullptr, R"({"type":"","success":false,"msg":"","errCode":1})"},
        {"/CSAgent?token=1&arg1=x", nullptr, R"({"type":"","success":false,"msg":"","errCode":1})"},
        {"/CSAgent?op=NO_SUCH_OP", nullptr,
         R"({"type":"NO_SUCH_OP","success":false,"msg":"","errCode":1})"},
        {"/CSAgent?op=STOP", nullptr, R"({"type":"STOP","success":false,"msg":"","errCode":1})"},
        // White-listed without regard to case, then unknown to the exact table.
        {"/CSAgent?op=check_alive", nullptr,
         R"({"type":"check_alive","success":false,"msg":"","errCode":1})"},
        {"/CSAgent?op=CHECK_ALIVE", "POST", kAliveReply.c_str()},
        {"/CSAgent?op=anything", "OPTIONS", R"({"type":"","success":true,"msg":"","errCode":0})"},
        {"/other", "OPTIONS", R"({"type":"","success":false,"msg":"","errCode":1})"},
        // A callback name that is not a script identifier is never echoed.
        {"/CSAgent?op=CHECK_ALIVE&callback=alert(1)//", nullptr,
         R"({"type":"CHECK_ALIVE","success":false,"msg":"","errCode":1})"},
    };
    for (const Case& c : cases) {
        std::vector<std::string> extra;
        if (c.method != nullptr) {
            extra = {"-X", c.method};
        }
        HttpReply reply = Curl("https://127.0.0.1:" + std::to_string(port_) + c.target, extra);
        ASSERT_TRUE(reply.ok) << c.target;
        EXPECT_EQ(reply.head.compare(0, 17, "HTTP/1.1 200 OK\r\n"), 0) << c.target;
        EXPECT_EQ(reply.body, c.body) << c.target;
    }
    // A token operation after GET_TOKEN: wrong token 5, the issued one accepted.
    HttpReply token = Get("/CSAgent?op=GET_TOKEN");
    std::string issued = ostreltest::TokenOf(token.body);
    ASSERT_FALSE(issued.empty()) << token.body;
    EXPECT_EQ(Get("/CSAgent?op=SET_SERVER&token=0123&arg1=127.0.0.1&arg2=443").body,
              R"({"type":"SET_SERVER","success":false,"msg":"","errCode":5})");
    EXPECT_EQ(Get("/CSAgent?op=SET_SERVER&arg1=127.0.0.1&arg2=443").body,
              R"({"type":"SET_SERVER","success":false,"msg":"","errCode":5})");
    std::string lower = issued;
    for (char& c : lower) {
        c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
    }
    EXPECT_EQ(Get("/CSAgent?op=SET_SERVER&token=" + lower + "&arg1=127.0.0.1&arg2=443").body,
              R"({"type":"SET_SERVER","success":true,"msg":"","errCode":0})");
    // Neither the token nor the query that carried it reached the log.
    std::string log = Log();
    EXPECT_EQ(log.find(issued), std::string::npos);
    EXPECT_EQ(log.find(lower), std::string::npos);
    EXPECT_NE(log.find("request token check error"), std::string::npos);
}

TEST_F(OstrelProcess, ListensOnlyOnLoopbackWithTls12) {
    ASSERT_TRUE(StartAll());
    // TLS 1.3 alone is refused; TLS 1.2 is served.
    HttpReply refused = Curl(
        "https://127.0.0.1:" + std::to_string(port_) + "/CSAgent?op=CHECK_ALIVE", {"--tlsv1.3"});
    EXPECT_FALSE(refused.ok);
    HttpReply served =
        Curl("https://127.0.0.1:" + std::to_string(port_) + "/CSAgent?op=CHECK_ALIVE",
             {"--tlsv1.2", "--tls-max", "1.2"});
    EXPECT_TRUE(served.ok);
    EXPECT_EQ(served.body, kAliveReply);
    // Plain HTTP gets no reply record.
    HttpReply plain = Curl("http://127.0.0.1:" + std::to_string(port_) + "/CSAgent?op=CHECK_ALIVE");
    EXPECT_EQ(plain.body.find("CHECK_ALIVE"), std::string::npos);
    std::string listeners = ReadFile("/proc/net/tcp");
    char local[32];
    snprintf(local, sizeof(local), "0100007F:%04X", port_);
    EXPECT_NE(listeners.find(local), std::string::npos);
    snprintf(local, sizeof(local), "00000000:%04X", port_);
    EXPECT_EQ(listeners.find(local), std::string::npos);
}

TEST_F(OstrelProcess, HostileConnectionOfAnotherUserIsClosedBeforeItsRequest) {
    if (geteuid() != 0) {
        GTEST_SKIP() << "needs root to connect as another user";
    }
    ASSERT_TRUE(StartAll());
    // curl as uid 65534: the request sets the VDC address and would be
    // served without a token.
    std::string url = "https://127.0.0.1:" + std::to_string(port_) +
                      "/CSAgent?op=CHECK_ALIVE&arg1=evil.example%20443";
    std::vector<std::string> args = {"curl",       "-q", "-s", "-k",        "--noproxy", "*",
                                     "--max-time", "20", "-o", "/dev/null", url};
    std::vector<char*> argv;
    for (std::string& arg : args) {
        argv.push_back(&arg[0]);
    }
    argv.push_back(nullptr);
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        if (setgroups(0, nullptr) != 0 || setgid(65534) != 0 || setuid(65534) != 0) {
            _exit(100);
        }
        execvp("curl", argv.data());
        _exit(101);
    }
    int status = 0;
    ASSERT_TRUE(
        testsupport::WaitUntil([&] { return waitpid(child, &status, WNOHANG) == child; }, 60000));
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_LT(WEXITSTATUS(status), 100) << "curl did not run as uid 65534";
    EXPECT_NE(WEXITSTATUS(status), 0) << "served to another user";
    EXPECT_TRUE(testsupport::WaitUntil(
        [&] { return Log().find("refused a connection of uid 65534") != std::string::npos; },
        15000))
        << Log();
    EXPECT_EQ(Log().find("evil.example"), std::string::npos);

    // This user's own programs are served as before.
    HttpReply served = Get("/CSAgent?op=CHECK_ALIVE");
    EXPECT_TRUE(served.ok);
    EXPECT_EQ(served.body, kAliveReply);
}

TEST_F(OstrelProcess, PortFallsBackWhenTheFirstIsTaken) {
    int taken = testsupport::OccupyPort(base_, true);
    ASSERT_GE(taken, 0);
    // The next port of the series that is free now is the one expected.
    uint16_t expected = 0;
    for (int i = 1; i <= 7 && expected == 0; ++i) {
        int probe = testsupport::OccupyPort(static_cast<uint16_t>(base_ + 11 * i), false);
        if (probe >= 0) {
            close(probe);
            expected = static_cast<uint16_t>(base_ + 11 * i);
        }
    }
    ASSERT_NE(expected, 0);
    ASSERT_TRUE(StartAll());
    EXPECT_EQ(port_, expected);
    EXPECT_EQ(Get("/CSAgent?op=CHECK_ALIVE").body, kAliveReply);
    EXPECT_NE(Log().find("[WebServer] port " + std::to_string(base_) + " can not use"),
              std::string::npos);
    // quorin calls only the first port: the port taken instead is a warning.
    EXPECT_NE(FallbackWarning().find("[W]"), std::string::npos) << Log();
    close(taken);
}

TEST_F(OstrelProcess, AllEightPortsTakenGivesASystemChosenPort) {
    // Every port of the series held by the test itself: one that another
    // program holds now may be free again by the time ostrel tries it. A
    // series this test cannot hold whole is traded for another.
    std::vector<int> held;
    for (int tries = 0; tries < 20 && held.size() < 8; ++tries) {
        for (int fd : held) {
            close(fd);
        }
        held.clear();
        base_ = ostreltest::PickBasePort();
        for (int i = 0; i <= 7; ++i) {
            int fd = testsupport::OccupyPort(static_cast<uint16_t>(base_ + 11 * i), true);
            if (fd < 0) {
                break;
            }
            held.push_back(fd);
        }
    }
    ASSERT_EQ(held.size(), 8u) << "no series of eight free ports to hold";
    setenv(WebServer::kBasePortEnv, std::to_string(base_).c_str(), 1);
    ASSERT_TRUE(StartAll());
    for (int i = 0; i <= 7; ++i) {
        EXPECT_NE(port_, base_ + 11 * i);
    }
    EXPECT_EQ(Get("/CSAgent?op=CHECK_ALIVE").body, kAliveReply);
    EXPECT_NE(FallbackWarning().find("[W]"), std::string::npos) << Log();
    for (int fd : held) {
        if (fd >= 0) {
            close(fd);
        }
    }
}

// Each start that cannot succeed, a test of its own: an agent's start and
// end under AddressSanitizer take seconds on a busy machine, and the whole
// table would not fit one test's time.
struct StartFailure {
    const char* name;
    std::function<void(testsupport::TempRoot&)> prepare;
    bool wardeck;
    std::string wardeckScript;
    const char* logged;
};

const StartFailure kStartFailures[] = {
    {"WardeckNotRunning", [](testsupport::TempRoot&) {}, false, "",
     "Send message to super agent failed"},
    {"WardeckClosesWithoutAnswer", [](testsupport::TempRoot&) {}, true,
     R"({"answers":[{"close":true}]})", "HardWare Info Get failed"},
    {"WardeckResultWithoutClientip", [](testsupport::TempRoot&) {}, true,
     R"({"answers":[{"result":{"sn":"s","mac":"m","hardid":"h","allhardid":"a"}}]})",
     "HardWare Info Get failed"},
    {"VersionFileMissing",
     [](testsupport::TempRoot& r) { unlink((r.path() + "/etc/morvane/hastor/version").c_str()); },
     true, "", "Load version failed"},
    {"VersionFileBlank",
     [](testsupport::TempRoot& r) { r.WriteFile("/etc/morvane/hastor/version", "  \n"); }, true, "",
     "Load version failed"},
    {"NoFolderForANewCertificate",
     [](testsupport::TempRoot& r) {
         torvin::SystemCommandRunner().Run({"rm", "-rf", r.path() + "/home/user/.config"}, false);
         r.WriteFile("/home/user/.config", "a file where the folder belongs");
     },
     true, "", "[WebServer] read cert file failed"},
    {"CertificateWithoutKey",
     [](testsupport::TempRoot& r) {
         r.WriteFile(ostreltest::kUserCertFile, ostreltest::EndpointCertPem(), 0600);
     },
     true, "", "[WebServer] web agent certs set failed. Invalid ssl cert"},
};

// Named in test listings by its name rather than its bytes.
void PrintTo(const StartFailure& c, std::ostream* os) {
    *os << c.name;
}

class OstrelStartFailure : public OstrelProcess,
                           public ::testing::WithParamInterface<StartFailure> {};

TEST_P(OstrelStartFailure, EndsWithANonZeroStatus) {
    const StartFailure& c = GetParam();
    c.prepare(root_);
    if (c.wardeck) {
        wardeck_.reset(new ostreltest::WardeckPeer(root_, c.wardeckScript));
        ASSERT_TRUE(wardeck_->ok());
    }
    agent_.Start({OSTREL_BINARY});
    EXPECT_EQ(agent_.WaitExit(60000), 1);
    std::string log = Log();
    EXPECT_NE(log.find(c.logged), std::string::npos) << log;
    EXPECT_NE(log.find("[main] webserver start failed."), std::string::npos) << log;
}

INSTANTIATE_TEST_SUITE_P(Cases, OstrelStartFailure, ::testing::ValuesIn(kStartFailures),
                         [](const ::testing::TestParamInfo<StartFailure>& info) {
                             return std::string(info.param.name);
                         });

TEST_F(OstrelProcess, EmptyArgumentVectorEndsWithStatusOne) {
    pid_t pid = fork();
    if (pid == 0) {
        char* argv[] = {nullptr};
        execve(OSTREL_BINARY, argv, environ);
        _exit(99);
    }
    ASSERT_GT(pid, 0);
    int status = 0;
    ASSERT_TRUE(
        testsupport::WaitUntil([&] { return waitpid(pid, &status, WNOHANG) == pid; }, 15000));
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 1);
    // One error line. (Newer kernels hand over one empty name for an empty
    // vector, so the count logged is 0 or 1.)
    std::string log = Log();
    size_t error = log.find("[E]");
    ASSERT_NE(error, std::string::npos) << log;
    EXPECT_EQ(log.find("[E]", error + 1), std::string::npos) << log;
    EXPECT_NE(log.find("arg num error "), std::string::npos) << log;
    EXPECT_EQ(log.find("webserver"), std::string::npos);
}

TEST_F(OstrelProcess, ZeroMacGetsTheFailureReplyUntilWardeckKnowsTheMac) {
    const char* zero =
        R"({"answers":[{"result":{"sn":"S","mac":"00:00:00:00:00:00","hardid":"H","allhardid":"A","clientip":"127.0.0.1"}}]})";
    ASSERT_TRUE(StartAll(zero));
    EXPECT_EQ(Get("/CSAgent?op=CHECK_ALIVE").body,
              R"({"type":"","success":false,"msg":"","errCode":1})");
    EXPECT_EQ(wardeck_->Requests().size(), 2u);  // asked again for the request
    wardeck_->SetScript(
        R"({"answers":[{"result":{"sn":"S","mac":"52:54:00:aa:bb:cc","hardid":"H","allhardid":"A","clientip":"127.0.0.1"}}]})");
    EXPECT_EQ(Get("/CSAgent?op=CHECK_ALIVE").body, kAliveReply);
    EXPECT_EQ(Get("/CSAgent?op=CHECK_ALIVE").body, kAliveReply);
    EXPECT_EQ(wardeck_->Requests().size(), 3u);  // a real MAC is not asked for again
    EXPECT_NE(Log().find("[WebServer] LocalCurrentHWFeature got a invalid mac!"),
              std::string::npos);
}

TEST_F(OstrelProcess, OneRequestAtATimeKeepsServingAfterABrokenClient) {
    ASSERT_TRUE(StartAll());
    // A client that connects and sends nothing does not stop the others.
    int idle = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port_);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(connect(idle, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
    ASSERT_EQ(write(idle, "GARBAGE\r\n\r\n", 11), 11);
    EXPECT_EQ(Get("/CSAgent?op=CHECK_ALIVE").body, kAliveReply);
    close(idle);
    EXPECT_EQ(Get("/CSAgent?op=CHECK_ALIVE").body, kAliveReply);
}

TEST_F(OstrelProcess, ASecondAgentBesideARunningOneExitsNonZero) {
    ASSERT_TRUE(StartAll());
    std::string socket = root_.path() + "/run/morvane/hastor/ostrel.sock";
    // The socket thread may still be opening ostrel.sock when the endpoint answers.
    ASSERT_TRUE(testsupport::WaitForUnixServer(socket));
    struct stat before;
    ASSERT_EQ(stat(socket.c_str(), &before), 0);
    // The second finds the first port taken and listens on the next one,
    // but ostrel.sock is the first agent's: it fails and says so.
    ChildProcess second;
    second.Start({OSTREL_BINARY});
    EXPECT_EQ(second.WaitExit(20000), 1);
    EXPECT_NE(LogLine("[main] start socket server failed").find("[E]"), std::string::npos) << Log();
    // The first agent, its socket and its endpoint are untouched.
    struct stat after;
    ASSERT_EQ(stat(socket.c_str(), &after), 0);
    EXPECT_EQ(after.st_ino, before.st_ino);
    EXPECT_EQ(Get("/CSAgent?op=CHECK_ALIVE").body, kAliveReply);
    ostreltest::AgtClient client(socket);
    EXPECT_TRUE(client.ok());
}

// Every stop signal stops the agent in order, and ostrel.sock goes with it.
TEST_F(OstrelProcess, EveryStopSignalStopsInOrderAndRemovesTheSocket) {
    std::string socket = root_.path() + "/run/morvane/hastor/ostrel.sock";
    for (int signo : {SIGTERM, SIGINT, SIGHUP}) {
        SCOPED_TRACE(signo);
        unlink(LogPath().c_str());
        ASSERT_TRUE(StartAll()) << Log();
        ASSERT_TRUE(testsupport::WaitForUnixServer(socket));
        struct stat st;
        ASSERT_EQ(stat(socket.c_str(), &st), 0);
        ASSERT_TRUE(torvin::SignalChild(agent_.pid(), signo));
        EXPECT_EQ(agent_.WaitExit(20000), 0);
        std::string log = Log();
        size_t signal = log.find("signal " + std::to_string(signo));
        size_t end = log.find("[main] end.");
        ASSERT_NE(signal, std::string::npos) << log;
        ASSERT_NE(end, std::string::npos) << log;
        EXPECT_LT(signal, end);
        EXPECT_NE(stat(socket.c_str(), &st), 0);
        EXPECT_FALSE(Get("/CSAgent?op=CHECK_ALIVE").ok);
    }
}

// The processor time a process has had so far, in ms (all its threads).
int64_t ProcessorMs(pid_t pid) {
    std::string stat = ReadFile("/proc/" + std::to_string(pid) + "/stat");
    size_t end = stat.rfind(')');
    if (end == std::string::npos) {
        return -1;
    }
    // After the name: state, then 10 fields before utime and stime.
    unsigned long user = 0;
    unsigned long system = 0;
    if (std::sscanf(stat.c_str() + end + 1, " %*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %lu %lu",
                    &user, &system) != 2) {
        return -1;
    }
    return static_cast<int64_t>(user + system) * 1000 / sysconf(_SC_CLK_TCK);
}

int ConnectLoopback(uint16_t port) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd >= 0 && connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

// Begins ssl's side of a handshake on memory: its first flight, for the test
// to send ("" when it could not be made). Nothing of the answer reaches ssl
// until it is given the socket.
std::string FirstFlight(SSL* ssl) {
    BIO* fromServer = BIO_new(BIO_s_mem());
    BIO* toServer = BIO_new(BIO_s_mem());
    if (fromServer == nullptr || toServer == nullptr) {
        BIO_free(fromServer);
        BIO_free(toServer);
        return std::string();
    }
    SSL_set_bio(ssl, fromServer, toServer);
    if (SSL_get_error(ssl, SSL_connect(ssl)) != SSL_ERROR_WANT_READ) {
        return std::string();
    }
    char* hello = nullptr;
    const long length = BIO_get_mem_data(toServer, &hello);
    return length > 0 ? std::string(hello, static_cast<size_t>(length)) : std::string();
}

// The first bytes of a client hello, the rest never sent.
const std::string kHelloCutShort =
    std::string("\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03", 11) + std::string(40, 'r');

TEST_F(OstrelProcess, AHandshakeWaitingOnItsClientLeavesTheEndpointAsleep) {
    ASSERT_TRUE(StartAll());
    std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> context(SSL_CTX_new(TLS_client_method()),
                                                              &SSL_CTX_free);
    ASSERT_NE(context, nullptr);
    // Each client stops part of the way into its handshake and holds it
    // there. The endpoint then has nothing to do until the client goes on:
    // its thread must sleep, where a loop that kept running the kit for the
    // held connection burned a whole processor meanwhile.
    struct Case {
        const char* name;
        std::string bytes;  // sent as they stand; empty: a real client hello
    };
    const Case cases[] = {
        {"the head of a handshake record only", std::string("\x16\x03\x01\x02\x00", 5)},
        {"a client hello cut short", kHelloCutShort},
        {"a whole client hello, the answer left unread", ""},  // made below
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        testsupport::Fd client(ConnectLoopback(port_));
        ASSERT_GE(client.fd, 0);
        std::string bytes = c.bytes;
        if (bytes.empty()) {
            // The client's side of the handshake runs on memory: its first
            // flight is taken out and sent here, and nothing of the answer
            // ever reaches it.
            std::unique_ptr<SSL, decltype(&SSL_free)> ssl(SSL_new(context.get()), &SSL_free);
            ASSERT_NE(ssl, nullptr);
            bytes = FirstFlight(ssl.get());
            ASSERT_FALSE(bytes.empty());
        }
        ASSERT_TRUE(testsupport::WriteFull(client.fd, bytes.data(), bytes.size()));
        if (c.bytes.empty()) {
            // The endpoint's answer has come: it waits for the client now.
            ASSERT_TRUE(testsupport::WaitUntil(
                [&] {
                    pollfd p{client.fd, POLLIN, 0};
                    return poll(&p, 1, 0) == 1;
                },
                20000));
            char first = 0;
            ASSERT_EQ(recv(client.fd, &first, 1, MSG_PEEK), 1) << strerror(errno);
            ASSERT_EQ(first, '\x16') << static_cast<int>(first);  // a handshake record
        }
        // An endpoint asleep takes next to nothing in this second; the busy
        // loop took the second whole on an idle machine, and far more than
        // the bound on a loaded one.
        const int64_t before = ProcessorMs(agent_.pid());
        ASSERT_GE(before, 0);
        const auto start = std::chrono::steady_clock::now();
        while (std::chrono::steady_clock::now() - start < std::chrono::seconds(1)) {
            poll(nullptr, 0, 100);
        }
        const int64_t used = ProcessorMs(agent_.pid()) - before;
        EXPECT_LT(used, 250) << "ms of processor time in a second of waiting";
        // A request beside the held handshake is served.
        EXPECT_EQ(Get("/CSAgent?op=CHECK_ALIVE").body, kAliveReply);
    }
    EXPECT_EQ(Get("/CSAgent?op=CHECK_ALIVE").body, kAliveReply);
}

TEST_F(OstrelProcess, AWaveOfIdleConnectionsLeavesRoomForARequest) {
    // Connections that never send a request are closed after the deadline
    // (shortened here), and however many come, the oldest of them give way.
    // The test's own requests have the same deadline for their handshake and
    // request, which a busy machine needs seconds for.
    setenv("MORVANE_OSTREL_REQUEST_DEADLINE_MS", "10000", 1);
    bool started = StartAll();
    unsetenv("MORVANE_OSTREL_REQUEST_DEADLINE_MS");
    ASSERT_TRUE(started);
    std::vector<int> idle;
    for (int i = 0; i < 200; ++i) {
        const int fd = ConnectLoopback(port_);
        ASSERT_GE(fd, 0) << i;
        idle.push_back(fd);
    }
    // The wave is still open: the request is served all the same.
    EXPECT_EQ(Get("/CSAgent?op=CHECK_ALIVE").body, kAliveReply) << Log();
    // Every idle connection is closed by the agent.
    auto closedByAgent = [](int fd) {
        pollfd p{fd, POLLIN, 0};
        char byte;
        return poll(&p, 1, 0) == 1 && read(fd, &byte, 1) <= 0;
    };
    std::vector<bool> closed(idle.size(), false);
    EXPECT_TRUE(testsupport::WaitUntil(
        [&] {
            bool all = true;
            for (size_t i = 0; i < idle.size(); ++i) {
                closed[i] = closed[i] || closedByAgent(idle[i]);
                all = all && closed[i];
            }
            return all;
        },
        60000));
    for (int fd : idle) {
        close(fd);
    }
    EXPECT_NE(Log().find("no request in time"), std::string::npos);
    EXPECT_EQ(Get("/CSAgent?op=CHECK_ALIVE").body, kAliveReply) << Log();
}

TEST_F(OstrelProcess, ARequestUnderwayOutlivesAWaveOfIdleConnections) {
    // A page's request has begun its handshake when a wave of connections
    // that never send a byte comes. Those give way, earliest first, as the
    // wave passes the cap; the request, the earliest of all, goes on. The
    // deadline is out of the way here: only the cap decides.
    setenv("MORVANE_OSTREL_REQUEST_DEADLINE_MS", "600000", 1);
    bool started = StartAll();
    unsetenv("MORVANE_OSTREL_REQUEST_DEADLINE_MS");
    ASSERT_TRUE(started);
    // A request whose connection the endpoint shut fails its writes, rather
    // than ending the test with SIGPIPE.
    struct IgnorePipe {
        struct sigaction before {};
        IgnorePipe() {
            struct sigaction ignore {};
            ignore.sa_handler = SIG_IGN;
            sigaction(SIGPIPE, &ignore, &before);
        }
        ~IgnorePipe() { sigaction(SIGPIPE, &before, nullptr); }
    } ignorePipe;
    std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> context(SSL_CTX_new(TLS_client_method()),
                                                              &SSL_CTX_free);
    ASSERT_NE(context, nullptr);
    testsupport::Fd request(ConnectLoopback(port_));
    ASSERT_GE(request.fd, 0);
    // The client's first flight is made in memory and sent; the client
    // stops there, until the endpoint's answer shows that it has taken the
    // connection up.
    std::unique_ptr<SSL, decltype(&SSL_free)> ssl(SSL_new(context.get()), &SSL_free);
    ASSERT_NE(ssl, nullptr);
    const std::string hello = FirstFlight(ssl.get());
    ASSERT_FALSE(hello.empty());
    ASSERT_TRUE(testsupport::WriteFull(request.fd, hello.data(), hello.size()));
    ASSERT_TRUE(testsupport::WaitUntil(
        [&] {
            pollfd p{request.fd, POLLIN, 0};
            return poll(&p, 1, 0) == 1;
        },
        20000))
        << Log();

    const size_t waveSize = 200;
    std::vector<testsupport::Fd> wave(waveSize);
    for (size_t i = 0; i < waveSize; ++i) {
        wave[i].fd = ConnectLoopback(port_);
        ASSERT_GE(wave[i].fd, 0) << i;
    }
    // The whole wave is taken up: each connection above the cap has made
    // one give way.
    const std::string shed = "too many connections without a request";
    auto count = [](const std::string& text, const std::string& what) {
        size_t found = 0;
        for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) {
            ++found;
        }
        return found;
    };
    const size_t expected = waveSize + 1 - WebServer::kIdleConnectionCap;
    EXPECT_TRUE(testsupport::WaitUntil([&] { return count(Log(), shed) >= expected; }, 60000))
        << Log();

    // The request then finishes its handshake on the socket, and is answered.
    ASSERT_EQ(SSL_set_fd(ssl.get(), request.fd), 1);
    timeval limit{60, 0};
    ASSERT_EQ(setsockopt(request.fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof(limit)), 0);
    ASSERT_EQ(SSL_connect(ssl.get()), 1) << Log();
    const std::string get = "GET /CSAgent?op=CHECK_ALIVE HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
    ASSERT_EQ(SSL_write(ssl.get(), get.data(), static_cast<int>(get.size())),
              static_cast<int>(get.size()));
    std::string answer;
    char buffer[4096];
    int got;
    while ((got = SSL_read(ssl.get(), buffer, sizeof(buffer))) > 0) {
        answer.append(buffer, static_cast<size_t>(got));
    }
    const size_t head = answer.find("\r\n\r\n");
    ASSERT_NE(head, std::string::npos) << answer;
    EXPECT_EQ(answer.substr(head + 4), kAliveReply);
}

// A program of the user's own that holds connections to the endpoint and
// never makes a request on them (a thread of the test): count connections
// stand, each sending bytes once, and whenever the endpoint shuts one,
// another is opened in its place, at most `most` in all. Its steps are the
// connections it opened.
class StandingConnections {
public:
    StandingConnections(uint16_t port, size_t count, std::string bytes, long most)
        : port_(port), count_(count), bytes_(std::move(bytes)), most_(most) {
        int fds[2];
        if (pipe2(fds, O_CLOEXEC) != 0) {
            failed_ = true;
            return;
        }
        stopRead_.fd = fds[0];
        stopWrite_.fd = fds[1];
        thread_ = std::thread([this] { Run(); });
    }
    ~StandingConnections() { Stop(); }
    StandingConnections(const StandingConnections&) = delete;
    StandingConnections& operator=(const StandingConnections&) = delete;

    long Opened() const { return opened_; }
    // Whether the first count stand, and since when.
    bool Standing() const { return standing_; }
    std::chrono::steady_clock::time_point StandingSince() const { return standingSince_; }
    // A connection could not be opened, or the wait for the endpoint failed.
    bool Failed() const { return failed_; }
    void Stop() {
        if (thread_.joinable()) {
            (void)!write(stopWrite_.fd, "", 1);
            thread_.join();
        }
    }

private:
    void Run() {
        std::vector<pollfd> fds(count_ + 1, pollfd{-1, POLLIN, 0});
        fds[count_].fd = stopRead_.fd;
        for (size_t i = 0; i < count_; ++i) {
            fds[i].fd = Open();
        }
        standingSince_ = std::chrono::steady_clock::now();
        standing_ = true;
        while (true) {
            if (poll(fds.data(), fds.size(), -1) < 0 && errno != EINTR) {
                failed_ = true;
                break;
            }
            if (fds[count_].revents != 0) {
                break;
            }
            for (size_t i = 0; i < count_; ++i) {
                if (fds[i].fd < 0 || fds[i].revents == 0) {
                    continue;
                }
                char buffer[512];
                const ssize_t got = recv(fds[i].fd, buffer, sizeof(buffer), MSG_DONTWAIT);
                if (got > 0 || (got < 0 && (errno == EAGAIN || errno == EINTR))) {
                    continue;
                }
                // The endpoint shut it: another takes its place.
                close(fds[i].fd);
                fds[i].fd = opened_ < most_ ? Open() : -1;
            }
        }
        for (size_t i = 0; i < count_; ++i) {
            if (fds[i].fd >= 0) {
                close(fds[i].fd);
            }
        }
    }
    int Open() {
        const int fd = ConnectLoopback(port_);
        if (fd < 0) {
            failed_ = true;
            return -1;
        }
        // Sent without looking: one shut at once shows at the next poll.
        if (!bytes_.empty()) {
            (void)!send(fd, bytes_.data(), bytes_.size(), MSG_NOSIGNAL);
        }
        ++opened_;
        return fd;
    }

    const uint16_t port_;
    const size_t count_;
    const std::string bytes_;
    const long most_;
    testsupport::Fd stopRead_;
    testsupport::Fd stopWrite_;
    std::atomic<long> opened_{0};
    std::atomic<bool> standing_{false};
    std::atomic<std::chrono::steady_clock::time_point> standingSince_{};
    std::atomic<bool> failed_{false};
    std::thread thread_;
};

TEST_F(OstrelProcess, PageRequestsAreAnsweredWhileConnectionsWithoutARequestComeAgain) {
    // Connections of the user's own stand without a request, at the cap and
    // far above it, and each one the endpoint shuts is opened again at
    // once. A page's connection is accepted before its first bytes have
    // come: it must not be taken for silent then, nor give way to those
    // that come after it, and every request is answered.
    ASSERT_TRUE(StartAll());
    struct Client {
        const char* name;
        std::string bytes;
    };
    const Client clients[] = {
        {"sent nothing", ""},
        {"sent one byte", std::string("\x16", 1)},
        {"sent part of a client hello", kHelloCutShort},
    };
    constexpr long kMostOpened = 20000;
    for (size_t count : {WebServer::kIdleConnectionCap, size_t{100}}) {
        for (const Client& client : clients) {
            SCOPED_TRACE(std::to_string(count) + " that " + client.name);
            // A request served after the last case's racer hung up: the
            // endpoint has read those ends (the clients' own) before.
            ASSERT_EQ(Get("/CSAgent?op=CHECK_ALIVE").body, kAliveReply);
            const size_t logFrom = Log().size();
            StandingConnections racer(port_, count, client.bytes, kMostOpened);
            // The racer's first steps: all its connections stand and have had
            // their grace, so that the endpoint judges them as the requests
            // come; above the cap, the first of them have given way.
            ASSERT_TRUE(testsupport::WaitUntil([&] { return racer.Standing(); }, 60000));
            const auto judged = racer.StandingSince() +
                                std::chrono::milliseconds(WebServer::kIdleConnectionGraceMs);
            ASSERT_TRUE(testsupport::WaitUntil(
                [&] { return std::chrono::steady_clock::now() > judged; }, 60000));
            if (count > WebServer::kIdleConnectionCap) {
                ASSERT_TRUE(testsupport::WaitUntil(
                    [&] { return racer.Opened() > static_cast<long>(count); }, 60000))
                    << Log();
            }
            // Requests until 20 are made and each connection has come again
            // once (at the cap the deadline shuts them).
            int asked = 0;
            int answered = 0;
            for (testsupport::RaceRounds race({[&] { return racer.Opened(); }}, 20,
                                              static_cast<long>(count), 120000);
                 race.Next();) {
                ++asked;
                answered += Get("/CSAgent?op=CHECK_ALIVE").body == kAliveReply ? 1 : 0;
            }
            EXPECT_EQ(answered, asked);
            EXPECT_LT(racer.Opened(), kMostOpened);
            EXPECT_FALSE(racer.Failed());
            // Each connection the endpoint shut has its own line on why,
            // and none the kit's, which would blame the client. (Read while
            // the racer still stands: the ends it makes when it stops are
            // the client's doing, and the kit's lines on them are right.)
            std::string log = Log();
            log.erase(0, std::min(logFrom, log.size()));  // all of it once it was rotated
            EXPECT_NE(log.find("closed after"), std::string::npos);
            EXPECT_EQ(log.find("out of context"), std::string::npos) << log;
        }
    }
}

}  // namespace

namespace {

// The certificate part of an endpoint file, as one PEM block.
std::string CertificateOf(const std::string& pem) {
    const std::string end = "-----END CERTIFICATE-----";
    size_t begin = pem.find("-----BEGIN CERTIFICATE-----");
    size_t stop = pem.find(end);
    if (begin == std::string::npos || stop == std::string::npos) {
        return "";
    }
    std::string block;
    for (char c : pem.substr(begin, stop + end.size() - begin)) {
        if (c != '\r') {
            block += c;
        }
    }
    return block + "\n";
}

// One CHECK_ALIVE that accepts only the given certificate.
bool ServedWith(uint16_t port, const std::string& certFile) {
    ECHttpTlsOptions tls;
    tls.expectedCertFile = certFile;
    std::string body;
    std::string err;
    long status = 0;
    return ECHttpRequest::SendSynRequest(
               "https://127.0.0.1:" + std::to_string(port) + "/CSAgent?op=CHECK_ALIVE", {}, 0, 30,
               body, status, err, &tls) == 0 &&
           status == 200 && body == kAliveReply;
}

}  // namespace

TEST_F(OstrelProcess, TheFirstStartMakesTheUsersOwnKeyAndTrustsItTheNextReusesIt) {
    const std::string path = root_.path() + ostreltest::kUserCertFile;
    ASSERT_EQ(unlink(path.c_str()), 0);
    // The shared file of earlier versions, which nobody may trust any more.
    root_.WriteFile("/etc/morvane/hastor/cert.crt", ostreltest::EndpointPem(), 0644);
    root_.WriteFile("/etc/morvane/hastor/import_cert.sh", ReadFile(IMPORT_CERT_SCRIPT), 0755);
    ASSERT_TRUE(StartAll()) << Log();

    struct stat st {};
    ASSERT_EQ(lstat(path.c_str(), &st), 0) << Log();
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_uid, geteuid());
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    const std::string made = ReadFile(path);
    const std::string cert = root_.WriteFile("/made-cert.pem", CertificateOf(made));
    const std::string shared = root_.WriteFile("/shared-cert.pem", ostreltest::EndpointCertPem());
    EXPECT_TRUE(ServedWith(port_, cert));
    EXPECT_FALSE(ServedWith(port_, shared));
    EXPECT_NE(Log().find("[WebServer] made a new endpoint key in " + path), std::string::npos)
        << Log();

    // Imported, as the user, into the user's own browser database: a trusted
    // peer, not a CA.
    ASSERT_NE(Log().find("[WebServer] import browser cert success."), std::string::npos) << Log();
    const std::string db = "sql:" + root_.path() + "/home/user/.pki/nssdb";
    torvin::CommandResult listed =
        torvin::SystemCommandRunner().Run({"certutil", "-L", "-d", db}, true);
    EXPECT_NE(listed.output.find("Morvane local agent"), std::string::npos) << listed.output;
    EXPECT_NE(listed.output.find("P,,"), std::string::npos) << listed.output;
    torvin::CommandResult stored = torvin::SystemCommandRunner().Run(
        {"certutil", "-L", "-d", db, "-n", "Morvane local agent", "-a"}, true);
    EXPECT_EQ(CertificateOf(stored.output), CertificateOf(made));

    // The next start takes the same key and imports nothing again.
    agent_.Kill();
    ASSERT_EQ(unlink(LogPath().c_str()), 0);
    port_ = StartAgent();
    ASSERT_NE(port_, 0) << Log();
    EXPECT_EQ(ReadFile(path), made);
    EXPECT_TRUE(ServedWith(port_, cert)) << Log();
    EXPECT_EQ(Log().find("[WebServer] made a new endpoint key"), std::string::npos) << Log();
    EXPECT_EQ(Log().find("import browser cert"), std::string::npos) << Log();
}

// A configuration folder that another user can change, or swap on the way to
// it, would let them swap the key the agent serves and the certificate the
// user's browsers trust: the agent does not start, and says why.
using HostileAgentFiles = OstrelProcess;

TEST_F(HostileAgentFiles, AConfigFolderThatOthersCanChangeStopsTheStart) {
    struct Case {
        const char* name;
        std::function<void(testsupport::TempRoot&)> prepare;
        std::string xdgConfigHome;  // under the root; "" for ~/.config
        std::string refused;        // the folder named, under the root
        const char* reason;
        bool needsRoot;
    } cases[] = {
        {"XDG_CONFIG_HOME in a folder everyone may write",
         [](testsupport::TempRoot& r) { chmod(r.MakeDir("/shared").c_str(), 0777); },
         "/shared/config", "/shared", "is writable by group or others without the sticky bit",
         false},
        {"the configuration folder writable by others",
         [](testsupport::TempRoot& r) {
             chmod(r.MakeDir("/home/user/.config/morvane/hastor").c_str(), 0777);
         },
         "", "/home/user/.config/morvane/hastor", "is writable by group or others", false},
        {"the configuration folder of another user",
         [](testsupport::TempRoot& r) {
             const std::string folder = r.MakeDir("/home/user/.config/morvane/hastor");
             chown(folder.c_str(), testsupport::kOtherUser, testsupport::kOtherUser);
         },
         "", "/home/user/.config/morvane/hastor", "is owned by uid 65534", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.needsRoot && geteuid() != 0) {
            continue;  // only root can give a folder away
        }
        testsupport::TempRoot root;
        ostreltest::InstallAgentFiles(root);
        ASSERT_EQ(unlink((root.path() + ostreltest::kUserCertFile).c_str()), 0);
        root.WriteFile("/etc/morvane/hastor/import_cert.sh",
                       "#!/bin/sh\ntouch \"$MORVANE_ROOT/imported\"\n", 0755);
        c.prepare(root);
        ostreltest::WardeckPeer wardeck(root);
        ASSERT_TRUE(wardeck.ok());
        std::vector<std::pair<std::string, std::string>> environment;
        if (!c.xdgConfigHome.empty()) {
            environment.push_back({"XDG_CONFIG_HOME", root.path() + c.xdgConfigHome});
        }
        ChildProcess agent;
        agent.Start({OSTREL_BINARY}, environment);
        EXPECT_EQ(agent.WaitExit(20000), 1);
        const std::string log = ReadFile(torvin::paths::UserLogDir(geteuid()) + "/ostrel.log");
        EXPECT_NE(log.find("[WebServer] refused the folder of "), std::string::npos) << log;
        EXPECT_NE(log.find(root.path() + c.refused + " " + c.reason), std::string::npos) << log;
        EXPECT_NE(log.find("[main] webserver start failed."), std::string::npos) << log;
        // No key was written there, and nothing was imported.
        const std::string config = c.xdgConfigHome.empty()
                                       ? root.path() + "/home/user/.config/morvane/hastor"
                                       : root.path() + c.xdgConfigHome + "/morvane/hastor";
        EXPECT_NE(access((config + "/cert.crt").c_str(), F_OK), 0);
        EXPECT_NE(access((root.path() + "/imported").c_str(), F_OK), 0);
    }
}

// The certificate file swapped the moment the import starts (by a program
// that could write the folder): the user's browsers still get the
// certificate the agent serves. (wardeck runs the script too, at its start,
// without arguments: that run is left alone.)
TEST_F(HostileAgentFiles, ACertSwappedAfterItWasWrittenIsNotWhatIsImported) {
    const std::string path = root_.path() + ostreltest::kUserCertFile;
    ASSERT_EQ(unlink(path.c_str()), 0);
    root_.WriteFile("/planted.pem", ostreltest::EndpointPem(), 0600);
    root_.WriteFile("/etc/morvane/hastor/import_cert.real.sh", ReadFile(IMPORT_CERT_SCRIPT), 0755);
    root_.WriteFile("/etc/morvane/hastor/import_cert.sh",
                    "#!/bin/sh\n"
                    "if [ \"$*\" = --user ]; then\n"
                    "  cp \"" +
                        path +
                        "\" \"$MORVANE_ROOT/written.pem\"\n"
                        "  cp \"$MORVANE_ROOT/planted.pem\" \"" +
                        path +
                        "\"\n"
                        "fi\n"
                        "exec \"$MORVANE_ROOT/etc/morvane/hastor/import_cert.real.sh\" \"$@\"\n",
                    0755);
    ASSERT_TRUE(StartAll()) << Log();
    ASSERT_TRUE(testsupport::WaitUntil(
        [&] { return Log().find("import browser cert") != std::string::npos; }, 30000));
    ASSERT_NE(Log().find("[WebServer] import browser cert success."), std::string::npos) << Log();

    const std::string written = CertificateOf(ReadFile(root_.path() + "/written.pem"));
    ASSERT_NE(written, "");
    EXPECT_EQ(CertificateOf(ReadFile(path)), CertificateOf(ostreltest::EndpointPem()));
    EXPECT_TRUE(ServedWith(port_, root_.WriteFile("/served.pem", written)));
    torvin::CommandResult stored = torvin::SystemCommandRunner().Run(
        {"certutil", "-L", "-d", "sql:" + root_.path() + "/home/user/.pki/nssdb", "-n",
         "Morvane local agent", "-a"},
        true);
    EXPECT_EQ(CertificateOf(stored.output), written);
    EXPECT_NE(CertificateOf(stored.output), CertificateOf(ostreltest::EndpointPem()));
}

// Two users of one machine, each with an agent: each gets a key of their own,
// which the other can neither read nor serve in their place.
using HostileTwoUsers = OstrelProcess;

TEST_F(HostileTwoUsers, EachGetsAKeyOfTheirOwnThatTheOtherCannotRead) {
    if (geteuid() != 0) {
        GTEST_SKIP() << "needs root to run the agent as two other users";
    }
    const uid_t users[2] = {testsupport::kOtherUser - 1, testsupport::kOtherUser};
    wardeck_.reset(new ostreltest::WardeckPeer(root_));
    ASSERT_TRUE(wardeck_->ok());
    // The folders every user's agent shares, as installed.
    ASSERT_EQ(chmod(root_.path().c_str(), 0755), 0);
    ASSERT_EQ(chmod((root_.path() + "/run/morvane/hastor/wardeck.sock").c_str(), 0666), 0);
    for (const char* shared : {"/run/morvane/hastor", "/var/log/morvane/hastor"}) {
        ASSERT_EQ(chmod(root_.MakeDir(shared).c_str(), 01777), 0);
    }
    std::string files[2];
    for (int i = 0; i < 2; ++i) {
        SCOPED_TRACE(users[i]);
        const std::string home = root_.MakeDir("/home/u" + std::to_string(users[i]));
        ASSERT_EQ(chown(home.c_str(), users[i], users[i]), 0);
        ASSERT_EQ(chmod(home.c_str(), 0700), 0);
        files[i] = home + "/.config/morvane/hastor/cert.crt";
        // Each user's log is in a folder of that user's own.
        const std::string log = torvin::paths::UserLogDir(users[i]) + "/ostrel.log";
        ChildProcess agent;
        ASSERT_TRUE(agent.StartAsUser(users[i], {OSTREL_BINARY}, {{"HOME", home}}));
        bool started = testsupport::WaitUntil(
            [&] { return ReadFile(log).find("[main] webserver started.") != std::string::npos; },
            30000);
        agent.Kill();
        ASSERT_TRUE(started) << ReadFile(log);
        struct stat st {};
        ASSERT_EQ(lstat(files[i].c_str(), &st), 0) << ReadFile(log);
        EXPECT_TRUE(S_ISREG(st.st_mode));
        EXPECT_EQ(st.st_uid, users[i]);
        EXPECT_EQ(st.st_mode & 07777, 0600u);
    }
    EXPECT_NE(CertificateOf(ReadFile(files[0])), CertificateOf(ReadFile(files[1])));
    EXPECT_NE(CertificateOf(ReadFile(files[0])), "");
    // Neither user can open the other's file.
    for (int i = 0; i < 2; ++i) {
        const std::string other = files[1 - i];
        EXPECT_EQ(testsupport::RunAsUser(users[i],
                                         [&] {
                                             int fd = open(other.c_str(), O_RDONLY);
                                             return fd < 0 && errno == EACCES ? 0 : 1;
                                         }),
                  0)
            << "uid " << users[i];
    }
}
