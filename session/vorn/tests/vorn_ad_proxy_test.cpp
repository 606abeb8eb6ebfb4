/*
 * Drives the AD proxy link against a Python peer run as "ad-proxy". The fixture starts the peer
 * under a temporary root, where it installs a key store, and reads an IPv6 port then an IPv4 port
 * from its port file. The peer answers handshakes with the scripted statuses, echoes the link's
 * bytes, and writes each target it decoded to the info file as a "family host port" line. Tests
 * connect through vorn_transport_connect and check the result, the lines caught by LogCapture and
 * the info file. HandshakeMessage calls get_ad_shake_data directly.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <sstream>
#include <string>

#include "VornTestUtil.h"
#include "vorn_ad_proxy.h"
#include "vorn_safe_key.h"

namespace {

using vorntest::LogCapture;

// An AD proxy peer that installed the key store under a temporary root.
class AdProxy : public ::testing::Test {
protected:
    // Drops the remembered link so no earlier test shapes this one. Sets the key file owner to
    // this process's user for the test; TearDown sets it back to 0.
    void SetUp() override {
        vorn::ForgetRememberedLink();
        vorn::SetKeyFileOwnerForTesting(getuid());
    }
    void TearDown() override { vorn::SetKeyFileOwnerForTesting(0); }
    void StartPeer(const std::string& statuses, int connections) {
        StartPeer(peer_, statuses, connections);
    }
    // Removes the old port and info files first. Otherwise WaitUntil could see the previous peer's
    // port file, and the info file would keep earlier lines.
    void StartPeer(testsupport::ChildProcess& peer, const std::string& statuses, int connections) {
        portFile_ = root_.path() + "/port";
        infoFile_ = root_.path() + "/info";
        remove(portFile_.c_str());
        remove(infoFile_.c_str());
        ASSERT_TRUE(vorntest::StartRecordPeer(
            peer,
            {"ad-proxy", "--root", root_.path(), "--port-file", portFile_, "--info-file", infoFile_,
             "--statuses=" + statuses, "--connections", std::to_string(connections)}));
        ASSERT_TRUE(
            testsupport::WaitUntil([&] { return access(portFile_.c_str(), F_OK) == 0; }, 30000));
        std::istringstream(testsupport::ReadFile(portFile_)) >> port6_ >> port4_;
    }
    VornAdProxyCfg Cfg(bool v6) const {
        VornAdProxyCfg cfg{};
        snprintf(cfg.host, sizeof(cfg.host), "127.0.0.1");
        cfg.port = static_cast<uint32_t>(port4_);
        if (v6) {
            snprintf(cfg.host_v6, sizeof(cfg.host_v6), "0:0:0:0:0:0:0:1");
            cfg.port_v6 = static_cast<uint32_t>(port6_);
        }
        return cfg;
    }
    int32_t Connect(VornTransport* transport, uint32_t protocol = VORN_PROTOCOL_TCP) {
        VornTransportLinkCfg link{};
        link.link_mode = VORN_LINK_MODE_AD_PROXY;
        link.protocol_type = protocol;
        link.ad_sdt_enable = protocol == VORN_PROTOCOL_SDT ? 1 : 0;
        link.connect_timeout = 10000;
        return vorn_transport_connect(transport, &link, "10.1.2.3", 4567);
    }

    testsupport::TempRoot root_;
    testsupport::ChildProcess peer_;
    std::string portFile_;
    std::string infoFile_;
    int port6_ = 0;
    int port4_ = 0;
};

TEST_F(AdProxy, EveryStatusOfTheReply) {
    struct Case {
        int32_t status;
        const char* text;
    };
    // The texts must match the library's log exactly, spelling and spacing included. -9 has no
    // text of its own and is logged as unknown.
    const Case cases[] = {
        {0, ""},
        {-1, "proxy version not match"},
        {-2, "proxy protocol not match"},
        {-3, "decrypt data failed"},
        {-4, "hanshake version not match"},
        {-5, "handshake negotiation not match"},
        {-6, "the service ip is not in the node pool"},
        {-9, "unknown"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.status);
        // A fresh peer for each status; it installs fresh keys.
        testsupport::ChildProcess peer;
        // Uses a new peer for each case, so every status meets fresh keys and a single connection.
        StartPeer(peer, "1," + std::to_string(c.status), 1);
        LogCapture log;
        VornAdProxyCfg cfg = Cfg(false);
        VornTransport* transport = vorn_transport_init(nullptr, &cfg);
        int32_t fd = Connect(transport);
        if (c.status == 0) {
            ASSERT_GE(fd, 0) << LogCapture::All();
            EXPECT_TRUE(LogCapture::Contains("transport connect to ad proxy success."));
            EXPECT_EQ(vorn_transport_get_current_mode(transport), VORN_LINK_MODE_AD_PROXY);
            // The link carries bytes unchanged.
            EXPECT_EQ(vorn_transport_send(transport, "hello", 5, 5000), 5);
            char back[5] = {};
            EXPECT_EQ(vorn_transport_recv(transport, back, 5, 10000), 5);
            EXPECT_EQ(std::string(back, 5), "hello");
        } else {
            EXPECT_EQ(fd, -1);
            const std::string line = std::string("ad handshake failed because of error = ") +
                                     c.text + "  code = " + std::to_string(c.status);
            EXPECT_TRUE(LogCapture::Contains(line)) << LogCapture::All();
        }
        vorn_transport_deinit(transport);
        EXPECT_EQ(peer.WaitExit(60000), 0);
        // Even a refused handshake leaves the target line, so the peer decoded the message
        // whatever status it returned.
        EXPECT_EQ(testsupport::ReadFile(infoFile_), "v4 10.1.2.3 4567\n");
    }
}

TEST_F(AdProxy, IPv6FirstThenIPv4) {
    // Allows two connections. The IPv6 attempt is refused with -6, which must not fail the
    // connect; the transport then tries IPv4, and the info file lists both targets in that order.
    StartPeer("-6,0", 2);
    LogCapture log;
    VornAdProxyCfg cfg = Cfg(true);
    VornTransport* transport = vorn_transport_init(nullptr, &cfg);
    ASSERT_GE(Connect(transport), 0) << LogCapture::All();
    EXPECT_TRUE(LogCapture::Contains("the service ip is not in the node pool  code = -6"));
    vorn_transport_deinit(transport);
    EXPECT_EQ(peer_.WaitExit(60000), 0);
    EXPECT_EQ(testsupport::ReadFile(infoFile_), "v6 10.1.2.3 4567\nv4 10.1.2.3 4567\n");
}

TEST_F(AdProxy, MissingKeyStoreAndSdtAreRefused) {
    // No peer runs, so the root holds no key store; the echo server only gives the TCP attempt
    // something to reach. On the same transport, TCP fails at the work key and SDT fails at
    // building the handshake data.
    vorntest::EchoServer server;
    ASSERT_TRUE(server.ok());
    port4_ = server.port();
    LogCapture log;
    VornAdProxyCfg cfg = Cfg(false);
    VornTransport* transport = vorn_transport_init(nullptr, &cfg);
    EXPECT_EQ(Connect(transport), -1);
    EXPECT_TRUE(LogCapture::Contains("get work key failed."));
    EXPECT_EQ(Connect(transport, VORN_PROTOCOL_SDT), -1);
    EXPECT_TRUE(LogCapture::Contains("get ad_shake_data failed."));
    vorn_transport_deinit(transport);
}

TEST_F(AdProxy, OverSdtAnSrtWithoutTheProxyHandshakeFlagRefusesWithItsReason) {
    // This program holds the packaged SRT, which has no proxy-handshake flag.
    StartPeer("0,0", 0);
    LogCapture log;
    VornAdProxyCfg cfg = Cfg(false);
    VornTransport* transport = vorn_transport_init(nullptr, &cfg);
    EXPECT_EQ(Connect(transport, VORN_PROTOCOL_SDT), -1);
    EXPECT_TRUE(LogCapture::Contains("call sdt_setsockflag SRTO_PROXY_HS failed"))
        << LogCapture::All();
    EXPECT_TRUE(LogCapture::Contains("ad connect failed."));
    EXPECT_FALSE(LogCapture::Contains("get ad_shake_data failed."));
    vorn_transport_deinit(transport);
}

TEST_F(AdProxy, HandshakeMessage) {
    StartPeer("0,0", 0);
    LogCapture log;
    uint8_t tcp[44];
    uint8_t sdt[44];
    // length is in/out: it must give at least 44 bytes of room, and 44 comes back. The same
    // variable serves the later calls.
    uint32_t length = 44;
    ASSERT_EQ(get_ad_shake_data(tcp, &length, VORN_PROTOCOL_TCP, "10.1.2.3", 80), 0)
        << LogCapture::All();
    EXPECT_EQ(length, 44u);
    ASSERT_EQ(get_ad_shake_data(sdt, &length, VORN_PROTOCOL_SDT, "10.1.2.3", 80), 0);
    const uint8_t head[4] = {0x0c, 0x00, 0x01, 0x01};
    EXPECT_EQ(memcmp(sdt, head, 4), 0);
    EXPECT_EQ(sdt[8 + 0], 44);  // the length word, reversed
    EXPECT_EQ(memcmp(tcp, "\x02\x00\x00\x0c", 4), 0);
    // An IPv6 target text gives the address all ones; the body shows it only
    // sealed, so it differs from the IPv4 one.
    uint8_t v6[44];
    ASSERT_EQ(get_ad_shake_data(v6, &length, VORN_PROTOCOL_TCP, "0:0:0:0:0:0:0:1", 80), 0);
    EXPECT_NE(memcmp(v6 + 12, tcp + 12, 32), 0);
    struct Case {
        uint8_t* out;
        uint32_t room;
        const char* host;
        const char* message;
    };
    // Each bad input returns -1 and logs its own reason: no buffer, an address text the call
    // rejects, and room one byte short.
    const Case cases[] = {
        {nullptr, 44, "10.1.2.3", "invalid parameter, data: (nil)"},
        {tcp, 44, "1.2.3", "invalid parameter, strlen(ip): 5."},
        {tcp, 43, "10.1.2.3", "invalid parameter, data_len: 43"},
    };
    for (const Case& c : cases) {
        uint32_t room = c.room;
        EXPECT_EQ(get_ad_shake_data(c.out, &room, VORN_PROTOCOL_TCP, c.host, 80), -1);
        EXPECT_TRUE(LogCapture::Contains(c.message)) << c.message;
    }
    // An address of 48 characters and no IPv4 address: no socket address.
    VornAdProxyCfg cfg{};
    // Fills host_v6 to its full size with no terminator and leaves host empty, so the socket gets
    // no proxy address and connect returns -1.
    memset(cfg.host_v6, 'a', sizeof(cfg.host_v6));
    VornSocket* sock = vorn_ad_proxy_init(&cfg);
    ASSERT_NE(sock, nullptr);
    EXPECT_STREQ(reinterpret_cast<VornAdSocket*>(sock)->proxy_host, "");
    ConnectParams params{"10.1.2.3", 80, 1000, 0, 0, 0};
    EXPECT_EQ(sock->connect(sock, &params), -1);
    sock->destroy(sock);
}

}  // namespace
