// The SRT calls of the SDT link, in order and with their values, as the
// recording stand-in of the SRT library sees them. Error codes are SRT's
// numbers: 6001 and 6002 nothing to send or receive now, 6003 a time-out,
// 2001 a lost connection.
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "FakeSrt.h"
#include "TestSupport.h"
#include "vorn_ad_proxy.h"
#include "vorn_safe_key.h"
#include "vorn_sdt.h"

namespace {

// The option calls libvorn makes on the first socket before it connects:
// flag 50 (transport type: file mode, 1, on stock SRT's numbering), option
// 36 (connect time-out, 1000 ms), then the MSS or the build's flag 101, and
// the build's flag 102.
const std::string kCommon[] = {"create 7", "flag 7 50 01000000", "opt 7 0 36 e8030000"};

std::vector<std::string> Expected(const std::vector<std::string>& tail) {
    std::vector<std::string> all(std::begin(kCommon), std::end(kCommon));
    all.insert(all.end(), tail.begin(), tail.end());
    return all;
}

ConnectParams Params(int32_t mss, uint8_t optFlag, uint8_t v2) {
    ConnectParams params{};
    params.host = "127.0.0.1";
    params.port = 9000;
    params.timeout = 1000;
    params.sdt_mss = mss;
    params.sdt_opt_flag = optFlag;
    params.sdt_v2 = v2;
    return params;
}

int FillHandshake(void*, char*, int*) {
    return 0;
}

// The AD proxy's link over SDT, its proxy at 127.0.0.1:9000.
VornSocket* SdtAdProxy() {
    VornAdProxyCfg cfg{};
    snprintf(cfg.host, sizeof(cfg.host), "127.0.0.1");
    cfg.port = 9000;
    return vorn_sdt_ad_proxy_init(&cfg);
}

TEST(SdtOptions, TheSequenceOfEveryConnect) {
    struct Case {
        const char* name;
        int32_t mss;
        uint8_t optFlag;
        uint8_t v2;
        std::vector<std::string> tail;
    } cases[] = {
        {"MSS 1500", 1500, 1, 0, {"flag 7 0 dc050000", "flag 7 102 00", "connect 7"}},
        {"MSS 512", 512, 0, 0, {"flag 7 0 00020000", "flag 7 102 00", "connect 7"}},
        {"MSS 1501 with the option flag",
         1501,
         1,
         0,
         {"flag 7 101 01", "flag 7 102 00", "connect 7"}},
        {"MSS 511 with the option flag",
         511,
         3,
         0,
         {"flag 7 101 03", "flag 7 102 00", "connect 7"}},
        {"neither", 0, 0, 0, {"flag 7 102 00", "connect 7"}},
        {"the v2 link", 0, 0, 1, {"flag 7 102 01", "connect 7"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fakesrt::Reset();
        ConnectParams params = Params(c.mss, c.optFlag, c.v2);
        // Every case starts from socket id 7 again.
        fakesrt::Calls().clear();
        int32_t id = vorn_sdt_connect("127.0.0.1", 9000, &params, nullptr);
        std::vector<std::string> calls = fakesrt::Calls();
        ASSERT_GE(id, 7);
        // Renumber the socket of this case as 7.
        const std::string own = std::to_string(id);
        for (std::string& call : calls) {
            size_t at = call.find(' ' + own);
            if (at != std::string::npos) {
                call.replace(at + 1, own.size(), "7");
            }
        }
        EXPECT_EQ(calls, Expected(c.tail));
    }
}

TEST(SdtOptions, TheProxyHandshakeRecord) {
    SRT_PROXY_HS hs{32, 3, 2500, 0, nullptr, FillHandshake};
    ConnectParams params = Params(0, 0, 0);
    // Refused by the library: the socket closes without a connect attempt.
    fakesrt::Reset();
    fakesrt::TheScript().refusedFlag = vorn::kSrtFlagProxyHs;
    EXPECT_EQ(vorn_sdt_connect("127.0.0.1", 9000, &params, &hs), -1);
    std::vector<std::string> calls = fakesrt::Calls();
    ASSERT_GE(calls.size(), 3u);
    // The 32-byte record: 32, 3, 2500, 0, then the opaque and the callback.
    EXPECT_NE(calls[calls.size() - 2].find(" 100 20000000"
                                           "03000000"
                                           "c4090000"
                                           "00000000"),
              std::string::npos)
        << calls[calls.size() - 2];
    EXPECT_EQ(calls[calls.size() - 2].size(), calls[calls.size() - 2].find(" 100 ") + 5 + 64u);
    EXPECT_EQ(calls.back().substr(0, 6), "close ");
    for (const std::string& call : calls) {
        EXPECT_NE(call.substr(0, 8), "connect ");
    }
    // Taken: the record is set after the options, then the connect.
    fakesrt::Reset();
    EXPECT_GE(vorn_sdt_connect("127.0.0.1", 9000, &params, &hs), 0);
    calls = fakesrt::Calls();
    ASSERT_GE(calls.size(), 3u);
    EXPECT_NE(calls[calls.size() - 3].find(" 100 "), std::string::npos);
    EXPECT_EQ(calls[calls.size() - 2].substr(0, 10), "handshake ");
    EXPECT_EQ(calls.back().substr(0, 8), "connect ");
}

TEST(SdtOptions, TheAdProxyHandsItsHandshakeToAnSrtWithTheFlag) {
    VornSocket* sock = SdtAdProxy();
    ASSERT_NE(sock, nullptr);
    ConnectParams params = Params(0, 0, 0);
    fakesrt::Reset();
    EXPECT_GE(vorn_sdt_ad_connect(sock, "127.0.0.1", 9000, &params), 0);
    std::vector<std::string> calls = fakesrt::Calls();
    ASSERT_GE(calls.size(), 3u);
    // The record is set, the build asks for the 44 handshake bytes, then connects.
    EXPECT_NE(calls[calls.size() - 3].find(" 100 "), std::string::npos) << calls[calls.size() - 3];
    EXPECT_EQ(calls[calls.size() - 2], "handshake " + std::string(88, '0'));
    EXPECT_EQ(calls.back().substr(0, 8), "connect ");
    sock->destroy(sock);
}

// The AD proxy's link over SDT as the transport opens it: the proxy-handshake
// record is set, the build asks for the handshake, which names the target
// (not the proxy) and is read back by the stand-in AD proxy from the key store
// it installed, and only then is the proxy itself connected.
TEST(SdtOptions, TheAdProxyLinkHandsTheTargetsHandshakeToSrtBeforeItConnects) {
    testsupport::TempRoot root;
    vorn::SetKeyFileOwnerForTesting(getuid());
    const std::string info = root.path() + "/info";
    auto peer = [&](const std::vector<std::string>& args) {
        testsupport::ChildProcess child;
        std::vector<std::string> argv = {"python3", VORN_RECORD_PEER};
        argv.insert(argv.end(), args.begin(), args.end());
        return child.Start(argv) && child.WaitExit(60000) == 0;
    };
    // The stand-in installs its key store and, asked for no connection, ends.
    ASSERT_TRUE(peer({"ad-proxy", "--root", root.path(), "--port-file", root.path() + "/port",
                      "--info-file", info, "--connections", "0"}));

    VornSocket* sock = SdtAdProxy();
    ASSERT_NE(sock, nullptr);
    ConnectParams params = Params(0, 0, 0);
    params.host = "10.1.2.3";
    params.port = 4567;
    fakesrt::Reset();
    const int32_t id = sock->connect(sock, &params);
    ASSERT_GE(id, 7);
    EXPECT_EQ(sock->fd, id);
    const std::vector<std::string> calls = fakesrt::Calls();
    ASSERT_GE(calls.size(), 3u);
    const std::string own = std::to_string(id);
    EXPECT_EQ(calls[calls.size() - 3].substr(0, 10 + own.size()), "flag " + own + " 100 ")
        << calls[calls.size() - 3];
    const std::string handshake = calls[calls.size() - 2];
    ASSERT_EQ(handshake.substr(0, 10), "handshake ");
    EXPECT_EQ(handshake.size(), 10 + 88u);
    EXPECT_EQ(calls.back(), "connect " + own);
    EXPECT_EQ(fakesrt::ConnectedTo(), "127.0.0.1:9000");

    ASSERT_TRUE(peer({"ad-check", "--root", root.path(), "--message", handshake.substr(10),
                      "--info-file", info}));
    EXPECT_EQ(testsupport::ReadFile(info), "sdt 10.1.2.3 4567\n");
    sock->destroy(sock);
    vorn::SetKeyFileOwnerForTesting(0);
}

TEST(SdtOptions, SendAndReceiveResults) {
    fakesrt::Reset();
    char buffer[8];
    struct Case {
        std::pair<int, int> answer;
        int32_t expected;
    } recvCases[] = {
        {{4, 0}, 4}, {{-1, 6002}, 0}, {{0, 6003}, 0}, {{-1, 2001}, -1}, {{0, 0}, -1},
    };
    for (const Case& c : recvCases) {
        fakesrt::TheScript().recv = {c.answer};
        EXPECT_EQ(vorn_sdt_recv(7, buffer, 8), c.expected)
            << c.answer.first << " " << c.answer.second;
    }
    Case sendCases[] = {
        {{8, 0}, 8},
        {{-1, 6001}, 0},
        {{-1, 6002}, -1},
        {{-1, 6003}, 0},
    };
    for (const Case& c : sendCases) {
        fakesrt::TheScript().send = {c.answer};
        EXPECT_EQ(vorn_sdt_send(7, buffer, 8), c.expected)
            << c.answer.first << " " << c.answer.second;
    }
    // The loops: all of it, what came before a pause, nothing, a break.
    fakesrt::TheScript().recv = {{3, 0}, {5, 0}};
    EXPECT_EQ(vorn_sdt_recv_ex(7, buffer, 8, 0), 8);
    fakesrt::TheScript().recv = {{3, 0}, {-1, 6002}};
    EXPECT_EQ(vorn_sdt_recv_ex(7, buffer, 8, 0), 3);
    fakesrt::TheScript().recv = {{-1, 6002}};
    EXPECT_EQ(vorn_sdt_recv_ex(7, buffer, 8, 0), 0);
    fakesrt::TheScript().send = {{2, 0}, {-1, 2001}};
    EXPECT_EQ(vorn_sdt_send_ex(7, buffer, 8, 0), -1);
}

}  // namespace
