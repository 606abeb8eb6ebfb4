// kimbal.sock as the bar serves it (garvo's Qt server on the GUI thread,
// ListenBarSocket): the JSON-RPC checks with their records, the method table,
// and real exchanges on the socket (a reply, no reply, the closed connection).
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "BarMethods.h"
#include "QtFixture.h"
#include "TestSupport.h"
#include "Torvin/Paths.h"
#include "Tupalbar.h"
#include "garvo/RpcQtServer.h"

namespace {

// Written on the test's thread only: the server records on the event loop's.
struct Recorded {
    std::vector<std::string> lines;
    kimbal::BarLog log() {
        return [this](int level, const std::string& text) {
            lines.push_back(std::to_string(level) + " " + text);
        };
    }
    bool Has(const std::string& text) const {
        for (const auto& line : lines) {
            if (line == text)
                return true;
        }
        return false;
    }
    bool Contains(const std::string& part) const {
        for (const auto& line : lines) {
            if (line.find(part) != std::string::npos)
                return true;
        }
        return false;
    }
};

// The bar's table as far as this test needs it: each handler counts its calls.
struct Table {
    std::vector<std::string> called;
    int32_t lastId = 0;
    void Fill(garvo::RpcMethodTable& table) {
        for (const char* name :
             {"deal_client_quit", "usb_manage", "reboot", "set_dpi", "vm_lock_screen"}) {
            kimbal::AddBarHandler(
                table, name, [this, name](const kimbal::MvJsonParamsObj& p, garvo::RpcAnswer&) {
                    called.push_back(name);
                    lastId = p.id;
                    return 0;
                });
        }
        kimbal::AddBarHandler(table, "vdi_switch_rc",
                              [this](const kimbal::MvJsonParamsObj& p, garvo::RpcAnswer& answer) {
                                  called.push_back("vdi_switch_rc");
                                  lastId = p.id;
                                  if (p.params.IsObject() && p.params.HasMember("switch_rc_type") &&
                                      p.params["switch_rc_type"].IsInt()) {
                                      answer.ResultMember("status", "success");
                                  }
                                  return 0;
                              });
        kimbal::AddBarHandler(table, "usb_manage_used_res_info",
                              [this](const kimbal::MvJsonParamsObj& p, garvo::RpcAnswer&) {
                                  called.push_back("usb_manage_used_res_info");
                                  return p.params.IsObject() && p.params.HasMember("result") ? 0
                                                                                             : -1;
                              });
    }
};

// The bar's server with the test's table, listening at kimbal.sock.
class BarSocket : public qttest::QtFixture {
protected:
    void SetUp() override {
        path_ = torvin::paths::Run("kimbal.sock");
        table_.Fill(server_.methods());
        ASSERT_TRUE(kimbal::ListenBarSocket(server_, path_));
    }
    // Checks and dispatches one request text as the server does.
    int Dispatch(const std::string& request, std::string& reply) {
        return server_.methods().DispatchForResult(request, torvin::PeerCredentials(), reply);
    }
    std::string Ask(const std::string& request, size_t piece = 0) {
        return qttest::AskServed(path_, request, piece);
    }

    Recorded records_;
    garvo::RpcQtServer server_{kimbal::BarRpcLog(records_.log())};
    Table table_;
    std::string path_;
};

TEST_F(BarSocket, MalformedRequestsCallNothing) {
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
        records_.lines.clear();
        table_.called.clear();
        std::string reply;
        EXPECT_NE(Dispatch(c.request, reply), 0) << c.request;
        EXPECT_TRUE(reply.empty());
        EXPECT_TRUE(records_.Has(c.record)) << c.request;
        if (c.request.find("usb_manage_used_res_info") == std::string::npos) {
            EXPECT_TRUE(table_.called.empty()) << c.request;
        }
    }
}

TEST_F(BarSocket, ValidRequestsReachTheirHandler) {
    std::string reply;
    EXPECT_EQ(Dispatch(R"({"jsonrpc":"2.0","method":"reboot"})", reply), 0);
    EXPECT_EQ(table_.lastId, -100);
    EXPECT_EQ(Dispatch(R"( {"jsonrpc":"2.0","id":4294967303,"method":"usb_manage"} )", reply), 0);
    EXPECT_EQ(table_.lastId, 7) << "the low 32 bits of the id";
    EXPECT_TRUE(reply.empty());
    EXPECT_EQ(
        Dispatch(
            R"({"jsonrpc":"2.0","id":7,"method":"vdi_switch_rc","params":{"switch_rc_type":0}})",
            reply),
        0);
    EXPECT_EQ(reply, R"({"jsonrpc":"2.0","id":7,"result":{"status":"success"}})");
    EXPECT_EQ(
        Dispatch(R"({"jsonrpc":"2.0","method":"vdi_switch_rc","params":{"switch_rc_type":3}})",
                 reply),
        0);
    EXPECT_EQ(reply, R"({"jsonrpc":"2.0","result":{"status":"success"}})");
    EXPECT_EQ(Dispatch(R"({"jsonrpc":"2.0","method":"vdi_switch_rc","params":[]})", reply), 0);
    EXPECT_TRUE(reply.empty());
    EXPECT_EQ(table_.called, (std::vector<std::string>{"reboot", "usb_manage", "vdi_switch_rc",
                                                       "vdi_switch_rc", "vdi_switch_rc"}));
}

TEST_F(BarSocket, SecretsOfARequestStayOutOfTheRecords) {
    // hastor passes the session id on to the bar: a request refused for its
    // shape is recorded with the secret masked, and so is one received whole.
    const std::string secret = "0123456789abcdefTWFID";
    std::string reply;
    EXPECT_NE(Dispatch(R"({"jsonrpc":"2.0","params":{"twfid":")" + secret + R"("}})", reply), 0);
    EXPECT_EQ(Ask(R"({"jsonrpc":"2.0","method":"reboot","params":{"twfid":")" + secret + R"("}})"),
              "<closed>");
    EXPECT_TRUE(qttest::WaitFor([&] { return records_.Contains("recv local msg:"); }));
    ASSERT_FALSE(records_.lines.empty());
    for (const auto& line : records_.lines) {
        EXPECT_EQ(line.find(secret), std::string::npos) << line;
    }
    EXPECT_EQ(table_.called, std::vector<std::string>({"reboot"}));
}

TEST_F(BarSocket, OneExchangePerConnection) {
    EXPECT_EQ(
        Ask(R"({"jsonrpc":"2.0","id":7,"method":"vdi_switch_rc","params":{"switch_rc_type":0}})"),
        R"({"jsonrpc":"2.0","id":7,"result":{"status":"success"}})");
    // No reply: only the closed connection.
    EXPECT_EQ(Ask(R"({"jsonrpc":"2.0","method":"reboot"})"), "<closed>");
    EXPECT_EQ(Ask(R"({"jsonrpc":"1.0","method":"reboot"})"), "<closed>");
    // A request that is not JSON, and one cut short, are closed without a reply.
    EXPECT_EQ(Ask("hello"), "<closed>");
    EXPECT_EQ(Ask(R"({"jsonrpc":"2.0","method":)"), "<closed>");
    // Written in pieces of 5 bytes: no piece alone is a request.
    EXPECT_EQ(
        Ask(R"({"jsonrpc":"2.0","id":3,"method":"vdi_switch_rc","params":{"switch_rc_type":1}})",
            5),
        R"({"jsonrpc":"2.0","id":3,"result":{"status":"success"}})");
    EXPECT_EQ(table_.called,
              std::vector<std::string>({"vdi_switch_rc", "reboot", "vdi_switch_rc"}));
}

TEST_F(BarSocket, TheSocketIsPrivateAndALargeRequestIsRefused) {
    struct stat info;
    ASSERT_EQ(stat(path_.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    const std::string large = R"({"jsonrpc":"2.0","method":"reboot","params":{"pad":")" +
                              std::string(kimbal::kMaxBarRequest, 'x') + R"("}})";
    EXPECT_EQ(Ask(large), "<closed>");
    EXPECT_TRUE(table_.called.empty());
}

TEST_F(BarSocket, StaleSocketFileDoesNotStopTheNextBar) {
    Recorded other;
    garvo::RpcQtServer second(kimbal::BarRpcLog(other.log()));
    // The first server still listens: the file is not stale and stays its own.
    EXPECT_FALSE(kimbal::ListenBarSocket(second, path_));
    server_.Close();
    // The file left over by a bar that ended without removing it.
    torvin::LocalListener leftOver;
    ASSERT_TRUE(leftOver.Listen(path_, torvin::PeerPolicy::kSameUser));
    leftOver.Close();
    // Now the file is left over, answered by nobody: the next bar takes the path.
    EXPECT_TRUE(kimbal::ListenBarSocket(second, path_));
}

}  // namespace
