// kimbal.sock: the JSON-RPC checks with their records, the method table, and
// real exchanges on the socket (a reply, no reply, the closed connection).
#include <gtest/gtest.h>

#include <syslog.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "BarRequests.h"
#include "BarServer.h"
#include "Torvin/Paths.h"
#include "TestSupport.h"

namespace {

// Keeps each record as "<level> <text>". log() returns a callback that captures this, so a
// Recorded must outlive every server given that callback.
struct Recorded {
    std::vector<std::string> lines;
    kimbal::BarLog log() {
        return [this](int level, const std::string& text) {
            lines.push_back(std::to_string(level) + " " + text);
        };
    }
    // Matches a whole record, including its trailing newline, not a part of one.
    bool Has(const std::string& text) const {
        for (const auto& line : lines) {
            if (line == text)
                return true;
        }
        return false;
    }
};

// The bar's table as far as this test needs it: each handler counts its calls.
struct Table {
    std::vector<std::string> called;
    int32_t lastId = 0;
    std::string lastParams;
    // Registers five handlers that only note their call and id. vdi_switch_rc writes a reply only
    // when params is an object with an integer switch_rc_type. usb_manage_used_res_info returns -1
    // unless params has "result", which lets the tests reach the server's handler-failure path.
    void Fill(kimbal::BarServer& server) {
        for (const char* name :
             {"deal_client_quit", "usb_manage", "reboot", "set_dpi", "vm_lock_screen"}) {
            // name points to a string literal, so it stays valid after the loop has ended.
            server.AddHandler(name, [this, name](const kimbal::MvJsonParamsObj& p, std::string&) {
                called.push_back(name);
                lastId = p.id;
                return 0;
            });
        }
        server.AddHandler("vdi_switch_rc",
                          [this](const kimbal::MvJsonParamsObj& p, std::string& reply) {
                              called.push_back("vdi_switch_rc");
                              lastId = p.id;
                              if (p.params.IsObject() && p.params.HasMember("switch_rc_type") &&
                                  p.params["switch_rc_type"].IsInt()) {
                                  // Per the expectations below, the reply echoes the request's id
                                  // when one was given and leaves out "id" when none was.
                                  reply = kimbal::SwitchRcReply(p.id);
                              }
                              return 0;
                          });
        server.AddHandler("usb_manage_used_res_info",
                          [this](const kimbal::MvJsonParamsObj& p, std::string&) {
                              called.push_back("usb_manage_used_res_info");
                              return p.params.IsObject() && p.params.HasMember("result") ? 0 : -1;
                          });
    }
};

// Each malformed request must return nonzero, leave reply empty and leave exactly its expected
// record. A fresh server per case keeps the records apart. Trailing text and a second object fail
// like non-JSON. A missing jsonrpc or method is recorded with the request text. Method lookup is
// case-sensitive, so "Reboot" finds nothing.
TEST(BarServerDispatch, MalformedRequestsCallNothing) {
    const struct {
        std::string request;
        std::string record;
    } cases[] = {
        {"", "3 json object error.\n"},
        {"not json", "3 json object error.\n"},
        {"[1,2]", "3 json object error.\n"},
        {R"({"jsonrpc":"2.0","method":"reboot"} trailing)", "3 json object error.\n"},
        {R"({"jsonrpc":"2.0","method":"reboot"}{"jsonrpc":"2.0","method":"reboot"})",
         "3 json object error.\n"},
        {R"({"method":"reboot"})", "3 json get object failed, {\"method\":\"reboot\"}\n"},
        {R"({"jsonrpc":"2.0"})", "3 json get object failed, {\"jsonrpc\":\"2.0\"}\n"},
        {R"({"jsonrpc":2.0,"method":"reboot"})", "3 json jsonrpcValue is not string\n"},
        {R"({"jsonrpc":"1.0","method":"reboot"})", "3 json version is not match,recv:[1.0]\n"},
        {R"({"jsonrpc":"2.0","method":7})", "3 json method is not string\n"},
        {R"({"jsonrpc":"2.0","id":"7","method":"reboot"})", "3 json id is not int64\n"},
        {R"({"jsonrpc":"2.0","id":1.5,"method":"reboot"})", "3 json id is not int64\n"},
        {R"({"jsonrpc":"2.0","method":"Reboot"})", "3 can not find handle for the [Reboot]\n"},
        {R"({"jsonrpc":"2.0","method":"usb_manage_used_res_info","params":{}})",
         "3 handler [usb_manage_used_res_info] failed\n"},
    };
    for (const auto& c : cases) {
        Recorded records;
        kimbal::BarServer server(records.log());
        Table table;
        table.Fill(server);
        std::string reply;
        EXPECT_NE(server.ProcessMessage(c.request, reply), 0) << c.request;
        EXPECT_TRUE(reply.empty());
        EXPECT_TRUE(records.Has(c.record)) << c.request;
        // The usb_manage_used_res_info case does reach its handler, since the handler itself
        // fails, so the no-call check is skipped for it.
        if (c.request.find("usb_manage_used_res_info") == std::string::npos) {
            EXPECT_TRUE(table.called.empty()) << c.request;
        }
    }
}

// Traces the id through the server. With no id the handler sees -100. 4294967303 is 2^32 + 7, so
// keeping the low 32 bits gives 7. Whitespace around the object is accepted. A handler that writes
// nothing, as with params [], still returns 0 and leaves no reply.
TEST(BarServerDispatch, ValidRequestsReachTheirHandler) {
    Recorded records;
    kimbal::BarServer server(records.log());
    Table table;
    table.Fill(server);
    std::string reply;
    EXPECT_EQ(server.ProcessMessage(R"({"jsonrpc":"2.0","method":"reboot"})", reply), 0);
    EXPECT_EQ(table.lastId, -100);
    EXPECT_EQ(server.ProcessMessage(R"( {"jsonrpc":"2.0","id":4294967303,"method":"usb_manage"} )",
                                    reply),
              0);
    EXPECT_EQ(table.lastId, 7) << "the low 32 bits of the id";
    EXPECT_TRUE(reply.empty());
    EXPECT_EQ(
        server.ProcessMessage(
            R"({"jsonrpc":"2.0","id":7,"method":"vdi_switch_rc","params":{"switch_rc_type":0}})",
            reply),
        0);
    EXPECT_EQ(reply, R"({"jsonrpc":"2.0","id":7,"result":{"status":"success"}})");
    // Cleared so that the next check sees only what the next call writes.
    reply.clear();
    EXPECT_EQ(
        server.ProcessMessage(
            R"({"jsonrpc":"2.0","method":"vdi_switch_rc","params":{"switch_rc_type":3}})", reply),
        0);
    EXPECT_EQ(reply, R"({"jsonrpc":"2.0","result":{"status":"success"}})");
    reply.clear();
    EXPECT_EQ(
        server.ProcessMessage(R"({"jsonrpc":"2.0","method":"vdi_switch_rc","params":[]})", reply),
        0);
    EXPECT_TRUE(reply.empty());
    EXPECT_EQ(table.called, (std::vector<std::string>{"reboot", "usb_manage", "vdi_switch_rc",
                                                      "vdi_switch_rc", "vdi_switch_rc"}));
}

// The request has no method, so it is refused. The refusal record quotes the request (compare "get
// object failed" above), so the twfid value must be masked inside that quote.
TEST(BarServerDispatch, SecretsOfARequestStayOutOfTheRecords) {
    // hastor passes the session id on to the bar: a request refused for its
    // shape is recorded with the secret masked.
    const std::string secret = "0123456789abcdefTWFID";
    Recorded records;
    kimbal::BarServer server(records.log());
    Table table;
    table.Fill(server);
    std::string reply;
    EXPECT_NE(
        server.ProcessMessage(R"({"jsonrpc":"2.0","params":{"twfid":")" + secret + R"("}})", reply),
        0);
    ASSERT_FALSE(records.lines.empty());
    for (const auto& line : records.lines) {
        EXPECT_EQ(line.find(secret), std::string::npos) << line;
    }
}

// Serves kimbal.sock on a thread of its own. Member order matters: root_ exists before the path is
// used, and records_ is built before server_, which takes its callback.
class BarServerSocket : public ::testing::Test {
protected:
    void SetUp() override {
        path_ = torvin::paths::Run("kimbal.sock");
        // The run directory must exist before Listen can create the socket file in it.
        ASSERT_TRUE(torvin::EnsureRunDir());
        table_.Fill(server_);
        ASSERT_TRUE(server_.Listen(path_));
        // stop_ is checked between ServeOne calls, so TearDown can end the loop once the current
        // call returns.
        thread_ = std::thread([this] {
            while (!stop_) {
                server_.ServeOne(100);
            }
        });
    }
    void TearDown() override {
        stop_ = true;
        // Some tests join the thread themselves, so TearDown joins only if it is still joinable.
        if (thread_.joinable())
            thread_.join();
    }
    testsupport::TempRoot root_;
    Recorded records_;
    kimbal::BarServer server_{records_.log()};
    Table table_;
    std::string path_;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

// Each connection carries one request. A reply comes back only when the handler writes one;
// otherwise the client sees only the close.
TEST_F(BarServerSocket, OneExchangePerConnection) {
    EXPECT_EQ(
        testsupport::AskUnixSocket(
            path_,
            R"({"jsonrpc":"2.0","id":7,"method":"vdi_switch_rc","params":{"switch_rc_type":0}})"),
        R"({"jsonrpc":"2.0","id":7,"result":{"status":"success"}})");
    // No reply: only the closed connection.
    EXPECT_EQ(testsupport::AskUnixSocket(path_, R"({"jsonrpc":"2.0","method":"reboot"})"),
              "<closed>");
    EXPECT_EQ(testsupport::AskUnixSocket(path_, R"({"jsonrpc":"1.0","method":"reboot"})"),
              "<closed>");
    // A request that is not JSON, and one cut short, are closed without a reply.
    EXPECT_EQ(testsupport::AskUnixSocket(path_, "hello"), "<closed>");
    EXPECT_EQ(testsupport::AskUnixSocket(path_, R"({"jsonrpc":"2.0","method":)"), "<closed>");
    // Only two requests reached a handler; version 1.0, "hello" and the cut-off text were never
    // dispatched.
    EXPECT_EQ(table_.called, std::vector<std::string>({"vdi_switch_rc", "reboot"}));
}

TEST_F(BarServerSocket, ReceivedRequestsAreRecordedWithTheirSecretsMasked) {
    const std::string secret = "0123456789abcdefTWFID";
    EXPECT_EQ(
        testsupport::AskUnixSocket(
            path_, R"({"jsonrpc":"2.0","method":"reboot","params":{"twfid":")" + secret + R"("}})"),
        "<closed>");
    // The thread is done with the records once the next exchange is answered.
    EXPECT_EQ(
        testsupport::AskUnixSocket(
            path_,
            R"({"jsonrpc":"2.0","id":7,"method":"vdi_switch_rc","params":{"switch_rc_type":0}})"),
        R"({"jsonrpc":"2.0","id":7,"result":{"status":"success"}})");
    // The thread must be joined before records_ is read, because the serving thread appends to it
    // without a lock.
    stop_ = true;
    thread_.join();
    EXPECT_EQ(table_.called, std::vector<std::string>({"reboot", "vdi_switch_rc"}));
    bool received = false;
    for (const auto& line : records_.lines) {
        EXPECT_EQ(line.find(secret), std::string::npos) << line;
        // The "recv local msg:" record shows the request was logged on receipt, and the loop above
        // proves the secret is masked there too.
        received = received || line.find("recv local msg:") != std::string::npos;
    }
    EXPECT_TRUE(received);
}

// Written 5 bytes at a time, the request only becomes whole at the end, so the server must gather
// bytes across reads before it parses.
TEST_F(BarServerSocket, RequestInPiecesIsReadWhole) {
    // Written in pieces of 5 bytes: no piece alone is a request.
    EXPECT_EQ(
        testsupport::AskUnixSocket(
            path_,
            R"({"jsonrpc":"2.0","id":3,"method":"vdi_switch_rc","params":{"switch_rc_type":1}})",
            5),
        R"({"jsonrpc":"2.0","id":3,"result":{"status":"success"}})");
}

// A second server's Listen must fail while the first still answers at the path, and succeed once
// nothing does.
TEST_F(BarServerSocket, StaleSocketFileDoesNotStopTheNextBar) {
    Recorded other;
    kimbal::BarServer second(other.log());
    // The first server still listens: the file is not stale and stays its own.
    EXPECT_FALSE(second.Listen(path_));
    stop_ = true;
    thread_.join();
    // Closed only after the join, so the thread is no longer inside ServeOne on this listener.
    server_.listener().Close();
    // Now the file is left over, answered by nobody: the next bar takes the path.
    EXPECT_TRUE(second.Listen(path_));
}

}  // namespace
