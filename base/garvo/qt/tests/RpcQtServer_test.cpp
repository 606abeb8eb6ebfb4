// The Qt form of the local JSON-RPC server: exchanges served by the event
// loop of the server's thread, the limits on what a peer may send, and the
// hook for texts that are not JSON-RPC.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QThread>
#include <atomic>
#include <future>
#include <mutex>
#include <string>
#include <vector>

#include "QtFixture.h"
#include "TestSupport.h"
#include "Torvin/Paths.h"
#include "garvo/RpcQtServer.h"

namespace {

// Collects the server's records so a test can wait for a line containing some text. The log
// callback captures this, so the records must outlive the server; the fixture guarantees it by
// declaring records_ before server_.
struct Records {
    std::vector<std::string> lines;  // written on the test's (the server's) thread only
    JsonRpcLog log() {
        return [this](int, const std::string& text) { lines.push_back(text); };
    }
    bool Has(const std::string& part) const {
        for (const auto& line : lines) {
            if (line.find(part) != std::string::npos) {
                return true;
            }
        }
        return false;
    }
    std::string All() const {
        std::string all;
        for (const auto& line : lines) {
            all += line + "\n";
        }
        return all;
    }
};

// Each test gets a server at the run folder's rpc_qt.sock with two methods. "answer" records its
// call, its thread and the caller's uid and returns result 0. "notice" only records its call and
// sets no answer.
class RpcQtServerTest : public qttest::QtFixture {
protected:
    void SetUp() override {
        path_ = torvin::paths::Run("rpc_qt.sock");
        server_.methods().Add(
            "answer", [this](const _MvJsonParamsObj&, const torvin::PeerCredentials& caller,
                             garvo::RpcAnswer& answer) {
                called_.push_back("answer");
                // Compared with the application's thread, which the server's event loop runs on in
                // these tests.
                onGuiThread_ = QThread::currentThread() == QCoreApplication::instance()->thread();
                callerUid_ = caller.uid;
                answer.Result(0);
                return 0;
            });
        server_.methods().Add("notice", [this](const _MvJsonParamsObj&,
                                               const torvin::PeerCredentials&, garvo::RpcAnswer&) {
            called_.push_back("notice");
            return 0;
        });
        garvo::RpcQtLimits limits;
        // 4096 bytes lets the "too large" case exceed the limit with a text of about 5000
        // characters.
        limits.maxRequest = 4096;
        limits.maxConnections = 2;
        server_.SetLimits(limits);
        // An ASSERT in SetUp ends the test when the socket cannot be made.
        ASSERT_TRUE(server_.Listen(path_));
    }

    std::string Ask(const std::string& request, size_t piece = 0) {
        return qttest::AskServed(path_, request, piece);
    }
    // Waits, serving, until the server closed fd; what it wrote before.
    std::string ReadToEnd(int fd) {
        auto answer =
            std::async(std::launch::async, [fd] { return testsupport::ReadUntilClosed(fd); });
        EXPECT_TRUE(qttest::WaitFor(
            [&] { return answer.wait_for(std::chrono::seconds(0)) == std::future_status::ready; },
            60000));
        return answer.get();
    }

    Records records_;
    garvo::RpcQtServer server_{records_.log()};
    std::string path_;
    std::vector<std::string> called_;
    bool onGuiThread_ = false;
    uid_t callerUid_ = static_cast<uid_t>(-1);
};

TEST_F(RpcQtServerTest, EachRequestGetsItsReplyOrTheClosedConnection) {
    struct stat info;
    // Listen was called with the default policy, and the socket file is expected to be readable
    // and writable by its owner only.
    ASSERT_EQ(stat(path_.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    const struct {
        const char* name;
        std::string request;
        size_t piece;
        std::string reply;
        std::string record;
    } cases[] = {
        {"a reply", R"({"jsonrpc":"2.0","id":4,"method":"answer"})", 0,
         R"({"jsonrpc":"2.0","id":4,"result":0})", "recv local msg:"},
        {"in pieces", R"({"jsonrpc":"2.0","id":5,"method":"answer"})", 3,
         R"({"jsonrpc":"2.0","id":5,"result":0})", "recv local msg:"},
        {"no reply", R"({"jsonrpc":"2.0","method":"notice"})", 0, "<closed>", "recv local msg:"},
        {"refused", R"({"jsonrpc":"1.0","method":"answer"})", 0, "<closed>",
         "json version is not match,recv:[1.0]"},
        {"unknown", R"({"jsonrpc":"2.0","method":"Answer"})", 0, "<closed>",
         "can not find handle for the [Answer]"},
        {"not JSON", "hello", 0, "<closed>", "not a JSON request refused"},
        {"too deep", std::string(80, '['), 0, "<closed>", "too deeply nested request refused"},
        {"cut off", R"({"jsonrpc":"2.0","method":"ans)", 0, "<closed>",
         "closed in the middle of a request"},
        {"empty", "", 0, "<closed>", "read json message is null"},
        {"too large", "{\"a\":\"" + std::string(5000, 'x') + "\"}", 0, "<closed>",
         "rpc_qt.sock: request longer than 4096 bytes"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Cleared for each case so a record left by an earlier case cannot satisfy this one. The
        // wait covers records written after the client already has its answer.
        records_.lines.clear();
        EXPECT_EQ(Ask(c.request, c.piece), c.reply);
        EXPECT_TRUE(qttest::WaitFor([&] { return records_.Has(c.record); }, 30000))
            << records_.All();
    }
    // Only the three accepted requests reach the handlers; the refused, unknown and malformed ones
    // stop in the reader or the table.
    EXPECT_EQ(called_, (std::vector<std::string>{"answer", "answer", "notice"}));
    EXPECT_TRUE(onGuiThread_);
    // The peer credentials carry this process's uid, since the test itself connected.
    EXPECT_EQ(callerUid_, getuid());
}

TEST_F(RpcQtServerTest, SilentAndSurplusConnectionsAreClosed) {
    garvo::RpcQtLimits limits;
    limits.maxConnections = 2;
    // Set after Listen: the limits are read when a connection is accepted, so they hold for the
    // connections below. maxRequest goes back to its default here.
    limits.requestTimeoutMs = 300;
    server_.SetLimits(limits);
    // Two silent connections hold the places; a third is closed at once.
    // All three wait in the backlog until the event loop runs, which takes
    // them in order.
    torvin::LocalConnection first = torvin::LocalConnection::Connect(path_);
    torvin::LocalConnection second = torvin::LocalConnection::Connect(path_);
    torvin::LocalConnection third = torvin::LocalConnection::Connect(path_);
    ASSERT_TRUE(first.IsOpen() && second.IsOpen() && third.IsOpen());
    EXPECT_EQ(ReadToEnd(dup(third.fd())), "<closed>");
    EXPECT_TRUE(records_.Has("connections open, one more closed")) << records_.All();
    // The silent ones are let go after the request time.
    EXPECT_EQ(ReadToEnd(dup(first.fd())), "<closed>");
    EXPECT_EQ(ReadToEnd(dup(second.fd())), "<closed>");
    EXPECT_TRUE(records_.Has("no whole request within 300 ms")) << records_.All();
    // And a request is served again.
    EXPECT_EQ(Ask(R"({"jsonrpc":"2.0","id":1,"method":"answer"})"),
              R"({"jsonrpc":"2.0","id":1,"result":0})");
}

TEST_F(RpcQtServerTest, TheHookTakesTextsBeforeTheTable) {
    std::vector<std::string> hooked;
    // Declines every text without "autotest", so ordinary requests still reach the table.
    server_.SetTextHook([&](const std::string& text, std::string& reply) {
        if (text.find("\"autotest\"") == std::string::npos) {
            return false;
        }
        hooked.push_back(text);
        reply = "{\"taken\":1}";
        return true;
    });
    EXPECT_EQ(Ask(R"({"method":"autotest"})"), R"({"taken":1})");
    EXPECT_EQ(Ask(R"({"jsonrpc":"2.0","id":2,"method":"answer"})"),
              R"({"jsonrpc":"2.0","id":2,"result":0})");
    EXPECT_EQ(hooked, std::vector<std::string>{R"({"method":"autotest"})"});
    // The hooked text never reached the table, so only the second request called answer.
    EXPECT_EQ(called_, std::vector<std::string>{"answer"});
}

TEST_F(RpcQtServerTest, CloseRemovesTheSocketFileAndAHandlerMayCloseTheServer) {
    server_.methods().Add("close", [this](const _MvJsonParamsObj&, const torvin::PeerCredentials&,
                                          garvo::RpcAnswer& answer) {
        // A body is set, but Close drops this connection before Serve can send it. Serve therefore
        // skips the send, and the client sees the connection closed.
        answer.Body("{}");
        server_.Close();
        return 0;
    });
    EXPECT_EQ(Ask(R"({"jsonrpc":"2.0","method":"close"})"), "<closed>");
    EXPECT_FALSE(server_.IsListening());
    struct stat info;
    // stat fails because Close removed the socket file.
    EXPECT_NE(stat(path_.c_str(), &info), 0);
}

}  // namespace
