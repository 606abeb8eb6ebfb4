// hastor.sock: the request checks and dispatch over the real socket, and the
// senders to the other programs' sockets.
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "AgentService.h"
#include "ServiceManager.h"
#include "ForeignServer.h"
#include "TestSupport.h"
#include "Torvin/LocalSocket.h"
#include "HastorSockServer.h"
#include "TupalClient.h"

using testsupport::RecordingListener;

namespace {

// Connects to a unix socket; -1 when nothing listens.
int Connect(const std::string& path) {
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // snprintf copies at most sizeof(sun_path) bytes with a terminator, so a longer path is cut
    // short rather than written past the field, and connect then targets the shortened name.
    snprintf(address.sun_path, sizeof(address.sun_path), "%s", path.c_str());
    // Any connect failure, not only a missing listener, ends here; the descriptor is closed before
    // returning -1, so callers own the fd only when it is non-negative.
    if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

// A running hastor.sock server under a private root.
class HastorSock : public ::testing::Test {
protected:
    // The run flag and serial number are set before Start, so the first request already sees them.
    // IsListening is polled for up to 20000 ms; WaitUntil's second argument is in milliseconds, as
    // AskWithin's timeoutMs shows.
    void SetUp() override {
        SetServiceRunning(true);
        AgentService::GetInstance()->SetSN("SN-0042");
        ASSERT_TRUE(server_.Start(0));
        // The socket lives under the private root from TempRoot, so each test gets its own socket
        // file and mode, which the hostile-user test inspects with stat.
        path_ = root_.path() + "/run/morvane/hastor/hastor.sock";
        ASSERT_TRUE(testsupport::WaitUntil([&] { return server_.IsListening(); }, 20000));
    }
    // AgentService is a process-wide instance, so the serial number is cleared here to keep it
    // from leaking into the next test.
    void TearDown() override {
        server_.Stop();
        AgentService::GetInstance()->SetSN("");
    }

    // Sends the request in pieces of `piece` bytes and returns the reply, or
    // "<closed>" when the server closed without writing one.
    std::string Ask(const std::string& request, size_t piece = 0) {
        // piece defaults to 0; the long-request test sends once with 0 and once with 97 to compare
        // an unsplit request with one split into many writes.
        return testsupport::AskUnixSocket(path_, request, piece);
    }

    // root_ is declared before server_, so it is built first and destroyed last; the server never
    // outlives the directory its socket sits in.
    testsupport::TempRoot root_;
    HastorSockServer server_{*TupalClient::GetInstance()};
    std::string path_;
};

}  // namespace

// The first four cases are accepted: no id, an int id with an object params, an id of 4294967297
// that needs more than 32 bits but fits int64, and padding plus reordered keys. Each later case is
// refused and closed without a reply; 36893488147419103232 is 2^65, past the int64 range, so it
// fails the id check like "7" and 1.5.
TEST_F(HastorSock, RequestChecksAndDispatch) {
    struct Case {
        std::string request;
        std::string reply;
        // nullptr means only the closed reply is checked, as for "not json at all", whose log text
        // this table does not pin down.
        const char* logged;  // the reason a refused request is logged with
    } cases[] = {
        {R"({"jsonrpc":"2.0","method":"get_client_sn"})", "SN-0042", nullptr},
        {R"({"jsonrpc":"2.0","id":7,"method":"get_client_sn","params":{"a":1}})", "SN-0042",
         nullptr},
        {R"({"jsonrpc":"2.0","id":4294967297,"method":"get_client_sn"})", "SN-0042", nullptr},
        {R"(  {"method":"get_client_sn","jsonrpc":"2.0"}  )", "SN-0042", nullptr},
        {R"({"method":"get_client_sn"})", "<closed>", "json get object failed"},
        {R"({"jsonrpc":"1.0","method":"get_client_sn"})", "<closed>",
         "json version is not match,recv:[1.0]"},
        {R"({"jsonrpc":2.0,"method":"get_client_sn"})", "<closed>",
         "json jsonrpcValue is not string"},
        {R"({"jsonrpc":"2.0","method":7})", "<closed>", "json method is not string"},
        {R"({"jsonrpc":"2.0","method":"get_client_sn","id":"7"})", "<closed>",
         "json id is not int64"},
        {R"({"jsonrpc":"2.0","method":"get_client_sn","id":36893488147419103232})", "<closed>",
         "json id is not int64"},
        {R"({"jsonrpc":"2.0","method":"get_client_sn","id":1.5})", "<closed>",
         "json id is not int64"},
        {R"({"jsonrpc":"2.0","method":"get_client_sn","params":[1]})", "<closed>",
         "json params is not object"},
        {R"({"jsonrpc":"2.0","method":"no_such_method"})", "<closed>",
         "can not find handle for the [no_such_method]"},
        {R"(["jsonrpc","2.0"])", "<closed>", "json object error."},
        {R"({"jsonrpc":"2.0",)", "<closed>", "closed in the middle of a message"},
        {"not json at all", "<closed>", nullptr},
        {"", "<closed>", "no whole request from pid"},
    };
    for (const auto& c : cases) {
        // A fresh capture per case keeps a reason logged for an earlier request from satisfying a
        // later case's check.
        testsupport::LogCapture capture;
        EXPECT_EQ(Ask(c.request), c.reply) << c.request;
        if (c.logged != nullptr) {
            EXPECT_TRUE(capture.Contains(c.logged)) << c.request << "\n" << capture.All();
        }
    }
}

TEST_F(HastorSock, LongAndSplitRequestsArriveWhole) {
    // With 5000 padding bytes the request is well over one small read; at 97-byte pieces it
    // arrives in dozens of writes, and both forms must give the same reply.
    std::string padding(5000, 'x');
    std::string request =
        R"({"jsonrpc":"2.0","method":"get_client_sn","params":{"pad":")" + padding + R"("}})";
    EXPECT_EQ(Ask(request), "SN-0042");
    EXPECT_EQ(Ask(request, 97), "SN-0042");
}

TEST_F(HastorSock, NoSerialNumberMeansNoReply) {
    // With an empty serial number the handler fails, so the server logs that and closes without
    // writing anything.
    AgentService::GetInstance()->SetSN("");
    testsupport::LogCapture capture;
    EXPECT_EQ(Ask(R"({"jsonrpc":"2.0","method":"get_client_sn"})"), "<closed>");
    EXPECT_TRUE(capture.Contains("get client sn failed"));
}

TEST_F(HastorSock, HostileUsersAreRefusedOnThePrivateSocket) {
    struct stat st;
    // The 0600 mode is checked for every user; only the cross-user part below needs root.
    ASSERT_EQ(stat(path_.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600);
    if (getuid() != 0) {
        GTEST_SKIP() << "needs root to act as another user";
    }
    // Open the way to the socket for everyone, so that only the credential
    // check stands.
    chmod(root_.path().c_str(), 0755);
    chmod(path_.c_str(), 0666);
    // Child exit codes: 2 if dropping privileges failed, 3 if connect failed, 1 if any reply byte
    // came back, 0 if the server closed without answering. Only 0 passes, so the child must
    // connect and still get nothing.
    pid_t child = fork();
    if (child == 0) {
        // setgid comes first because once the uid is no longer 0 the process could not change its
        // group.
        if (setgid(65534) != 0 || setuid(65534) != 0) {
            _exit(2);
        }
        int fd = Connect(path_);
        if (fd < 0) {
            _exit(3);
        }
        const char request[] = R"({"jsonrpc":"2.0","method":"get_client_sn"})";
        ssize_t ignored = write(fd, request, sizeof(request) - 1);
        (void)ignored;
        // The half-close marks the end of the request, so the read below sees either a reply or
        // the server's close.
        shutdown(fd, SHUT_WR);
        char buffer[64];
        // _exit skips the test framework's exit handlers and buffered output inherited from the
        // parent.
        _exit(read(fd, buffer, sizeof(buffer)) > 0 ? 1 : 0);
    }
    int status = 0;
    waitpid(child, &status, 0);
    EXPECT_EQ(WEXITSTATUS(status), 0) << "another user got an answer";
    // The refusal of the other user must not disturb the server: its owner is still answered
    // afterwards.
    EXPECT_EQ(Ask(R"({"jsonrpc":"2.0","method":"get_client_sn"})"), "SN-0042");
}

TEST_F(HastorSock, SecretsInRequestsAreNotLogged) {
    testsupport::LogCapture capture;
    // The request is logged on receipt ("recv :"), but the params value must not appear in that
    // log line.
    Ask(R"({"jsonrpc":"2.0","method":"get_client_sn","params":{"password":"hunter2hunter2"}})");
    EXPECT_TRUE(capture.Contains("recv :"));
    EXPECT_FALSE(capture.Contains("hunter2hunter2"));
}

// Like Ask, for requests the server may drop before it has read them all:
// the rest of the write fails without a SIGPIPE.
std::string AskMayBeCutOff(const std::string& path, const std::string& request) {
    int fd = Connect(path);
    if (fd < 0) {
        return "<no server>";
    }
    // SendAll's result is ignored because the server may close midway through a long request; the
    // reply read below is what the test checks.
    torvin::SendAll(fd, request.data(), request.size(), 30000);
    shutdown(fd, SHUT_WR);
    timeval timeout{30, 0};
    // The 30-second receive timeout bounds the read in case the server neither answers nor closes.
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof(timeout));
    return testsupport::ReadUntilClosed(fd);
}

// depth nested arrays around an empty one, in a request's params.
std::string DeepRequest(size_t depth) {
    // For depth 3 the value of "a" is "[[[]]]"; depth 100000 gives 200000 bracket bytes.
    return R"({"jsonrpc":"2.0","method":"get_client_sn","params":{"a":)" + std::string(depth, '[') +
           std::string(depth, ']') + "}}";
}

TEST_F(HastorSock, DeeplyNestedRequestsAreRefusedBeforeTheyAreParsed) {
    testsupport::LogCapture capture;
    // 100,000 levels, 200 KB: refused as it arrives, and the server goes on.
    EXPECT_EQ(AskMayBeCutOff(path_, DeepRequest(100000)), "<closed>");
    // The socket reader refuses the text as it arrives ("nests deeper"), while 60 levels, below
    // the limit of 64, is still answered and the server keeps serving.
    EXPECT_TRUE(capture.Contains("nests deeper than 64 levels")) << capture.All();
    EXPECT_EQ(Ask(DeepRequest(60)), "SN-0042");
    EXPECT_EQ(Ask(R"({"jsonrpc":"2.0","method":"get_client_sn"})"), "SN-0042");
    // A text that reaches the dispatch by another road is refused there.
    std::string reply;
    // ProcessMsg called directly skips the socket reader, so its own depth check ("nested deeper")
    // must refuse the text, return -1 and leave reply empty.
    EXPECT_EQ(TupalClient::GetInstance()->ProcessMsg(DeepRequest(100000), reply), -1);
    EXPECT_TRUE(capture.Contains("nested deeper than 64 levels")) << capture.All();
    EXPECT_EQ(reply, "");
}

// ---- serving connections side by side ------------------------------------------

namespace {

class HastorSockConnections : public ::testing::Test {
protected:
    // Unlike HastorSock, no server starts here; each test picks its connection bound and
    // per-request wait through StartServer.
    void SetUp() override {
        SetServiceRunning(true);
        AgentService::GetInstance()->SetSN("SN-0042");
        path_ = root_.path() + "/run/morvane/hastor/hastor.sock";
    }
    void TearDown() override {
        // The idle descriptors belong to the fixture and are closed here whether or not the test
        // ended early.
        for (int fd : idle_) {
            close(fd);
        }
        if (server_) {
            server_->Stop();
        }
        AgentService::GetInstance()->SetSN("");
    }

    // A server that waits requestTimeoutMs for each request.
    void StartServer(size_t maxConnections, int requestTimeoutMs) {
        // reset deletes any server a previous StartServer call made in the same test.
        server_.reset(
            new HastorSockServer(*TupalClient::GetInstance(), maxConnections, requestTimeoutMs));
        ASSERT_TRUE(server_->Start(0));
        ASSERT_TRUE(testsupport::WaitUntil([&] { return server_->IsListening(); }, 20000));
    }

    // Connects and sends nothing; the server holds the connection.
    void OpenIdle(size_t n) {
        for (size_t i = 0; i < n; ++i) {
            // OpenIdle expects ActiveConnections to equal the total count in idle_, so it is only
            // meaningful while no other connection is open.
            int fd = Connect(path_);
            ASSERT_GE(fd, 0);
            idle_.push_back(fd);
        }
        ASSERT_TRUE(testsupport::WaitUntil(
            [&] { return server_->ActiveConnections() == idle_.size(); }, 10000));
    }

    // Asks on another thread: the reply, or "<no reply in time>".
    std::string AskWithin(const std::string& request, int timeoutMs) {
        // The thread holds copies of these shared pointers, so reply and done stay valid for as
        // long as the thread runs.
        auto reply = std::make_shared<std::string>();
        auto done = std::make_shared<std::atomic<bool>>(false);
        std::thread asker([=] {
            *reply = testsupport::AskUnixSocket(path_, request);
            *done = true;
        });
        bool answered = testsupport::WaitUntil([&] { return done->load(); }, timeoutMs);
        if (!answered) {
            // Free the server for the asker, so that it can be joined.
            for (int fd : idle_) {
                // Shutting the idle sockets ends their waits on the server side too; the late
                // reply is then discarded and the timeout string returned.
                shutdown(fd, SHUT_RDWR);
            }
        }
        asker.join();
        return answered ? *reply : "<no reply in time>";
    }

    testsupport::TempRoot root_;
    std::unique_ptr<HastorSockServer> server_;
    std::vector<int> idle_;
    std::string path_;
};

const char kAskSn[] = R"({"jsonrpc":"2.0","method":"get_client_sn"})";

}  // namespace

TEST_F(HastorSockConnections, AnIdleCallerDelaysNoOther) {
    // The ten-minute wait means the three idle callers stay held for the whole test, so the two
    // answers prove that the waiting callers do not block the others.
    StartServer(HastorSockServer::kMaxConnections, 10 * 60 * 1000);
    OpenIdle(3);
    EXPECT_EQ(AskWithin(kAskSn, 30000), "SN-0042");
    EXPECT_EQ(AskWithin(kAskSn, 30000), "SN-0042");
}

TEST_F(HastorSockConnections, EachConnectionHasItsOwnDeadline) {
    StartServer(HastorSockServer::kMaxConnections, 300);
    testsupport::LogCapture capture;
    // With a 300 ms wait the idle caller is dropped; read returning 0 shows the server closed the
    // connection without writing anything.
    OpenIdle(1);
    // The idle caller is dropped after its own wait, and nothing is dispatched for it.
    ASSERT_TRUE(testsupport::WaitUntil([&] { return server_->ActiveConnections() == 0; }, 10000));
    char byte;
    EXPECT_EQ(read(idle_[0], &byte, 1), 0);
    EXPECT_TRUE(capture.Contains("no whole request from pid")) << capture.All();
    EXPECT_EQ(AskWithin(kAskSn, 30000), "SN-0042");
}

TEST_F(HastorSockConnections, OnlyAWholeRequestIsDispatched) {
    StartServer(HastorSockServer::kMaxConnections, 300);
    const struct {
        const char* name;
        std::string sent;
        bool close;  // the caller closes its side at once; else its time runs out
    } cases[] = {
        {"nothing, then closed", "", true},
        {"nothing, then the time-out", "", false},
        {"half a request, then the time-out", R"({"jsonrpc":"2.0","method":"get_client_sn")",
         false},
        {"half a request, then closed", R"({"jsonrpc":"2.0","method":"get_client_sn")", true},
    };
    for (const auto& c : cases) {
        testsupport::LogCapture capture;
        // Each case opens a fresh connection: an empty or half request, either followed by a write
        // half-close or left to run out the 300 ms.
        int fd = Connect(path_);
        ASSERT_GE(fd, 0) << c.name;
        ASSERT_TRUE(torvin::SendAll(fd, c.sent.data(), c.sent.size(), 30000)) << c.name;
        if (c.close) {
            shutdown(fd, SHUT_WR);
        }
        // The server closes the connection without an answer.
        timeval timeout{30, 0};
        setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof(timeout));
        EXPECT_EQ(testsupport::ReadUntilClosed(fd), "<closed>") << c.name;
        close(fd);
        // Waiting for zero active connections keeps this case's log lines out of the next case's
        // capture.
        ASSERT_TRUE(
            testsupport::WaitUntil([&] { return server_->ActiveConnections() == 0; }, 10000));
        // Refused where it was read; the method table never saw it.
        EXPECT_TRUE(capture.Contains("no whole request from pid " + std::to_string(getpid())))
            << c.name << "\n"
            << capture.All();
        for (const char* dispatched : {"json object error.", "Process msg error", "recv :"}) {
            EXPECT_FALSE(capture.Contains(dispatched)) << c.name << "\n" << capture.All();
        }
    }
}

TEST_F(HastorSockConnections, HandlersGetTheCallersCredentials) {
    StartServer(HastorSockServer::kMaxConnections, 10 * 60 * 1000);
    std::mutex mutex;
    std::vector<torvin::PeerCredentials> callers;
    // Added once the table is built (Start builds it before it serves).
    TupalClient::GetInstance()->methods().Add(
        "probe_caller", [&](const _MvJsonParamsObj&, const torvin::PeerCredentials& caller,
                            garvo::RpcAnswer& answer) {
            std::lock_guard<std::mutex> lock(mutex);
            callers.push_back(caller);
            answer.Body("seen");
            return 0;
        });
    EXPECT_EQ(AskWithin(R"({"jsonrpc":"2.0","method":"probe_caller"})", 30000), "seen");
    std::lock_guard<std::mutex> lock(mutex);
    ASSERT_EQ(callers.size(), 1u);
    EXPECT_EQ(callers[0].pid, getpid());
    EXPECT_EQ(callers[0].uid, getuid());
    EXPECT_EQ(callers[0].gid, getgid());
}

TEST_F(HastorSockConnections, ConnectionsBeyondTheBoundAreClosedAtOnce) {
    // With a bound of 2 and two idle connections, the third is closed unread and logged; closing
    // one idle connection then frees a slot for a normal request.
    StartServer(2, 10 * 60 * 1000);
    testsupport::LogCapture capture;
    OpenIdle(2);
    // The third is closed without being read.
    EXPECT_EQ(AskMayBeCutOff(path_, kAskSn), "<closed>");
    EXPECT_TRUE(capture.Contains("serves 2 connections already")) << capture.All();
    close(idle_.back());
    idle_.pop_back();
    // Waiting for a count of 1 makes sure the server has noticed the close before the next request
    // needs the freed slot.
    ASSERT_TRUE(testsupport::WaitUntil([&] { return server_->ActiveConnections() == 1; }, 10000));
    EXPECT_EQ(AskWithin(kAskSn, 30000), "SN-0042");
}

TEST_F(HastorSockConnections, StopEndsWaitingConnections) {
    StartServer(HastorSockServer::kMaxConnections, 10 * 60 * 1000);
    OpenIdle(4);
    std::atomic<bool> stopped{false};
    // Stop runs on its own thread so that a hang shows up as inTime being false rather than a
    // stuck test; on overrun the idle sockets are shut down so the thread can be joined.
    std::thread stopper([&] {
        server_->Stop();
        stopped = true;
    });
    bool inTime = testsupport::WaitUntil([&] { return stopped.load(); }, 30000);
    if (!inTime) {
        for (int fd : idle_) {
            shutdown(fd, SHUT_RDWR);
        }
    }
    stopper.join();
    EXPECT_TRUE(inTime);
    EXPECT_EQ(server_->ActiveConnections(), 0u);
    server_.reset();
    // After the server is gone, every idle connection reads end-of-file.
    for (int fd : idle_) {
        char byte;
        EXPECT_EQ(read(fd, &byte, 1), 0);
    }
}

TEST_F(HastorSockConnections, StopAloneEndsAnIdleServerAndItCanStartAgain) {
    // The process run flag stays set: only Stop can end the server here.
    for (int round = 0; round < 2; ++round) {
        if (round == 0) {
            StartServer(HastorSockServer::kMaxConnections, 10 * 60 * 1000);
        } else {
            ASSERT_TRUE(server_->Start(0));
            ASSERT_TRUE(testsupport::WaitUntil([&] { return server_->IsListening(); }, 20000));
        }
        EXPECT_EQ(AskWithin(kAskSn, 30000), "SN-0042");
        std::atomic<bool> stopped{false};
        std::thread stopper([&] {
            server_->Stop();
            stopped = true;
        });
        EXPECT_TRUE(testsupport::WaitUntil([&] { return stopped.load(); }, 30000));
        stopper.join();
        EXPECT_FALSE(server_->IsListening());
        // "<no server>" shows the socket no longer accepts connections once Stop returns.
        EXPECT_EQ(testsupport::AskUnixSocket(path_, kAskSn), "<no server>");
    }
}

// ---- senders ---------------------------------------------------------------

class Senders : public ::testing::Test {
protected:
    testsupport::TempRoot root_;
};

TEST_F(Senders, EachProgramSocketGetsTheMessage) {
    struct Case {
        std::string path;
        std::string expected;
    } cases[] = {
        {TupalClient::QuorinSocketPath(), root_.path() + "/run/morvane/hastor/quorin.sock"},
        {TupalClient::FennigSocketPath(), root_.path() + "/run/morvane/hastor/fennig.sock"},
        {TupalClient::KimbalSocketPath(), root_.path() + "/run/morvane/hastor/kimbal.sock"},
        {TupalClient::LomacySocketPath(3), root_.path() + "/run/morvane/hastor/lomacy.sock.3"},
        {TupalClient::WardeckSocketPath(), root_.path() + "/run/morvane/hastor/wardeck.sock"},
        {TupalClient::SpiceSocketPath(42), root_.path() + "/run/morvane/hastor/spicec/socket.[42]"},
    };
    std::string message = R"({"jsonrpc":"2.0","method":"ping"})";
    for (const auto& c : cases) {
        // Each path function builds its name under the private root; LomacySocketPath and
        // SpiceSocketPath also place their number argument in the name.
        EXPECT_EQ(c.path, c.expected);
        RecordingListener listener(c.path);
        ASSERT_TRUE(listener.ok());
        // The three send functions each deliver one copy, which is why the listener waits for 3
        // messages that must all equal message.
        EXPECT_EQ(TupalClient::SendLocalMessage(message, c.path), 0);
        EXPECT_EQ(TupalClient::LocalMessageSendOnly(message, c.path), 0);
        EXPECT_EQ(TupalClient::SendLocalMessageNoBlock(message, c.path), 0);
        ASSERT_TRUE(listener.WaitFor(3));
        for (const auto& got : listener.Messages()) {
            EXPECT_EQ(got, message);
        }
    }
}

TEST_F(Senders, AnswersAndMissingPeers) {
    std::string path = TupalClient::FennigSocketPath();
    {
        testsupport::LogCapture capture;
        std::string answer = "unchanged";
        // With no listener the call returns -1 and answer keeps its previous value; the send-only
        // variant's log is checked only for the word "socket".
        EXPECT_EQ(TupalClient::SendLocalMessage("{}", path, &answer), -1);
        EXPECT_EQ(answer, "unchanged");
        EXPECT_TRUE(capture.Contains("[SendLocalMessage] connect (" + path + ")failed"));
        EXPECT_EQ(TupalClient::SendLocalMessageNoBlock("{}", path), -1);
        EXPECT_TRUE(capture.Contains("[SendLocalMessageNoBlock] connect (" + path + ")failed"));
        EXPECT_EQ(TupalClient::LocalMessageSendOnly("{}", path), -1);
        EXPECT_TRUE(capture.Contains("socket"));
    }
    const std::string reply =
        R"({"jsonrpc":"2.0","id":1,"result":{"update_progress_state":"success"}})";
    // The listener answers with reply, which SendLocalMessage must copy into answer unchanged.
    RecordingListener listener(path, reply);
    std::string answer;
    EXPECT_EQ(
        TupalClient::SendLocalMessage(R"({"jsonrpc":"2.0","id":1,"method":"x"})", path, &answer),
        0);
    EXPECT_EQ(answer, reply);
    // A peer that closes without answering: success with an empty answer.
    listener.SetAnswer("");
    answer = "unchanged";
    EXPECT_EQ(TupalClient::SendLocalMessage("{}", path, &answer), 0);
    EXPECT_EQ(answer, "");
}

TEST_F(Senders, LongMessagesAreWrittenWhole) {
    std::string path = TupalClient::KimbalSocketPath();
    RecordingListener listener(path);
    // The message is 200000 padding bytes plus its JSON wrapper, far more than one write, and must
    // arrive as the same text.
    std::string message = "{\"pad\":\"" + std::string(200000, 'y') + "\"}";
    EXPECT_EQ(TupalClient::SendLocalMessage(message, path), 0);
    ASSERT_TRUE(listener.WaitFor(1));
    EXPECT_EQ(listener.Messages()[0], message);
}

TEST_F(Senders, SendOnlyGivesUpOnAPeerThatDoesNotRead) {
    std::string path = TupalClient::FennigSocketPath();
    RecordingListener listener(path);
    listener.Pause(true);  // connections queue up, nobody reads
    // An 8 MiB message to a paused listener: the send-only call must give up with -1 within 2
    // seconds instead of waiting for the peer.
    std::string message(8 * 1024 * 1024, 'z');
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(TupalClient::LocalMessageSendOnly(message, path), -1);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
}

TEST_F(Senders, SupervisorMessages) {
    std::string path = TupalClient::WardeckSocketPath();
    RecordingListener wardeck(path);
    std::string text;
    TupalClient::BuildKillSignalMsg(15, 4242, text);
    EXPECT_EQ(
        text,
        R"({"jsonrpc":"2.0","id":1,"method":"killsignal","params":{"signal":15,"pid":4242}})");
    EXPECT_EQ(TupalClient::SendKillSignal(15, 4242, path), 0);
    // A pid of 0 or -1 is refused before anything is sent, so the listener receives only the valid
    // kill signal and the clear_bar message.
    EXPECT_EQ(TupalClient::SendKillSignal(15, 0, path), -1);
    EXPECT_EQ(TupalClient::SendKillSignal(15, -1, path), -1);
    // SendClearBar takes no path, yet its message arrives at the wardeck listener, which is at
    // WardeckSocketPath.
    EXPECT_EQ(TupalClient::SendClearBar(), 0);
    ASSERT_TRUE(wardeck.WaitFor(2));
    auto messages = wardeck.Messages();
    ASSERT_EQ(messages.size(), 2u);
    EXPECT_EQ(messages[0], text);
    EXPECT_EQ(messages[1], R"({"jsonrpc":"2.0","method":"clear_bar"})");
}

TEST_F(Senders, LogoutClientReachesTheLoginClient) {
    RecordingListener quorin(TupalClient::QuorinSocketPath());
    AgentService::LogoutQuorin();
    ASSERT_TRUE(quorin.WaitFor(1));
    // LogoutQuorin reaches the socket at QuorinSocketPath with a LOGOUT_CLIENT method and no
    // params.
    EXPECT_EQ(quorin.Messages()[0], R"({"jsonrpc":"2.0","method":"LOGOUT_CLIENT"})");
}

TEST_F(Senders, ErrorWindowStartsPelgrim) {
    testsupport::ScopedRunner runner;
    // The scoped runner records spawn requests instead of starting a process; onSpawn answers with
    // a made-up pid of 12345.
    runner->onSpawn = [](const std::vector<std::string>&) { return 12345; };
    TupalClient::ShowErrMsg(4);
    auto calls = runner->Calls();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_TRUE(calls[0].spawn);
    // ShowErrMsg(4) leads to exactly one spawn of pelgrim under the private root, with the code
    // after -e.
    EXPECT_EQ(calls[0].argv,
              (std::vector<std::string>{root_.path() + "/usr/local/morvane/hastor/bin/pelgrim",
                                        "-e", "4"}));
}

// A server of another user at the name, whoever the file seems to belong to.
using HostileSenders = Senders;

TEST_F(HostileSenders, PeerOwnedByAnotherUserGetsNothing) {
    if (getuid() != 0) {
        GTEST_SKIP() << "needs root to run a server as another user";
    }
    // The directory is opened so a process running as another user can serve at the name.
    ASSERT_EQ(chmod(root_.path().c_str(), 0755), 0);
    ASSERT_TRUE(torvin::EnsureRunDir());
    std::string path = TupalClient::FennigSocketPath();
    testsupport::ForeignServer server(path);
    ASSERT_TRUE(server.ok());
    // After lchown the socket file looks as if root owns it, so the refusal must come from who
    // runs the server, not from who owns the file.
    ASSERT_EQ(lchown(path.c_str(), 0, 0), 0);
    EXPECT_EQ(TupalClient::SendLocalMessage(R"({"password":"x"})", path), -1);
    // The server must receive nothing, so the secret-looking body never reaches another user's
    // process.
    EXPECT_EQ(server.Received(), 0);
}
