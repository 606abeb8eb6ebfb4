// The SDT link over the stock SRT library: a real connection through the
// packaged srt-tunnel (SRT listener in front of a TCP echo peer), the direct
// SDT socket's argument checks, and the refusal of the AD proxy over SDT.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>

#include "TestSupport.h"
#include "VornTestUtil.h"
#include "vorn_ad_proxy.h"
#include "vorn_sdt.h"

namespace {

using vorntest::EchoServer;
using vorntest::LogCapture;

// A UDP port on the loopback the system picks (free when this returns).
uint16_t FreeUdpPort() {
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof(address);
    uint16_t port = 0;
    if (fd >= 0 && bind(fd, reinterpret_cast<sockaddr*>(&address), size) == 0 &&
        getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size) == 0) {
        port = ntohs(address.sin_port);
    }
    if (fd >= 0) {
        close(fd);
    }
    return port;
}

ConnectParams Params(const char* host, uint32_t port, uint32_t timeout = 1000) {
    ConnectParams params{};
    params.host = host;
    params.port = port;
    params.timeout = timeout;
    return params;
}

TEST(SdtLink, CarriesTheStreamThroughSrtTunnel) {
    EchoServer echo;
    ASSERT_TRUE(echo.ok());
    uint16_t port = FreeUdpPort();
    ASSERT_NE(port, 0);
    testsupport::ChildProcess tunnel;
    ASSERT_TRUE(tunnel.Start(
        {"srt-tunnel", "srt://127.0.0.1:" + std::to_string(port) + "?mode=listener&transtype=file",
         "tcp://127.0.0.1:" + std::to_string(echo.port())}));
    VornSocket* sock = vorn_sdt_socket_init();
    ASSERT_NE(sock, nullptr);
    EXPECT_EQ(sock->fd, -1);
    ConnectParams params = Params("127.0.0.1", port);
    // The tunnel listens a moment after it starts.
    int32_t id = -1;
    ASSERT_TRUE(testsupport::WaitUntil(
        [&] {
            id = sock->connect(sock, &params);
            return id != -1;
        },
        30000));
    EXPECT_EQ(sock->fd, id);
    const std::string message = vorntest::Pattern(100000);
    EXPECT_EQ(sock->send(sock, message.data(), message.size(), 0),
              static_cast<int32_t>(message.size()));
    std::string echoed(message.size(), '\0');
    size_t got = 0;
    ASSERT_TRUE(testsupport::WaitUntil(
        [&] {
            int32_t n = sock->recv(sock, &echoed[got], echoed.size() - got, 0);
            if (n > 0) {
                got += static_cast<size_t>(n);
            }
            return n < 0 || got == echoed.size();
        },
        30000));
    EXPECT_EQ(echoed, message);
    EXPECT_EQ(sock->get_data_len(sock), 0u);
    sock->disconnect(sock);
    EXPECT_EQ(sock->fd, -1);
    EXPECT_EQ(sock->send(sock, "x", 1, 0), -1);
    sock->destroy(sock);

    // Through the transport: direct mode over SDT wins with the SDT link.
    VornTransport* transport = vorn_transport_init(nullptr, nullptr);
    ASSERT_NE(transport, nullptr);
    VornTransportLinkCfg cfg{};
    cfg.link_mode = VORN_LINK_MODE_DIRECT;
    cfg.protocol_type = VORN_PROTOCOL_SDT;
    cfg.direct_sdt_enable = 1;
    cfg.sdt_mss = 1500;
    cfg.connect_timeout = 5000;
    ASSERT_GE(vorn_transport_connect(transport, &cfg, "127.0.0.1", port), 0);
    EXPECT_EQ(vorn_transport_get_current_protocol_type(transport),
              static_cast<uint32_t>(VORN_PROTOCOL_SDT));
    EXPECT_EQ(vorn_transport_send(transport, "ping", 4, 0), 4);
    char back[4] = {};
    size_t have = 0;
    ASSERT_TRUE(testsupport::WaitUntil(
        [&] {
            int32_t n = vorn_transport_recv(transport, back + have, sizeof(back) - have, 0);
            if (n > 0) {
                have += static_cast<size_t>(n);
            }
            return n < 0 || have == sizeof(back);
        },
        30000));
    EXPECT_EQ(std::string(back, have), "ping");
    vorn_transport_deinit(transport);
    tunnel.Kill();
}

TEST(SdtLink, FailuresAndArgumentChecks) {
    LogCapture log;
    // Nothing listens: every address fails, and the end of all is said once.
    ConnectParams params = Params("127.0.0.1", FreeUdpPort(), 500);
    EXPECT_EQ(vorn_sdt_connect("127.0.0.1", static_cast<int32_t>(params.port), &params, nullptr),
              -1);
    // Hosts are logged as the library's packed endpoint text.
    const std::string packed = vorn_transport_get_host("127.0.0.1", params.port);
    EXPECT_TRUE(LogCapture::Contains("sdt connect failed host:" + packed + ", dwLstErr:"));
    EXPECT_TRUE(LogCapture::Contains("sdt connect kzo failed(host: " + packed + ")"));
    EXPECT_EQ(vorn_sdt_connect("no-such-host.invalid", 9, &params, nullptr), -1);
    EXPECT_TRUE(LogCapture::Contains("udp connect, getaddrinfo failed, error:"));

    VornSocket* sock = vorn_sdt_socket_init();
    ASSERT_NE(sock, nullptr);
    EXPECT_EQ(sock->connect(sock, nullptr), -1);
    EXPECT_TRUE(LogCapture::Contains("invalid params, sock:"));
    ConnectParams noHost = Params(nullptr, 9);
    EXPECT_EQ(sock->connect(sock, &noHost), -1);
    EXPECT_TRUE(LogCapture::Contains("empty host."));
    char byte = 0;
    EXPECT_EQ(sock->send(sock, &byte, 1, 0), -1);
    EXPECT_TRUE(LogCapture::Contains("invalid sock"));
    EXPECT_EQ(sock->send(sock, nullptr, 1, 0), -1);
    EXPECT_EQ(sock->recv(sock, &byte, 1, 0), -1);
    EXPECT_EQ(vorn_sdt_recv_ex(-1, &byte, 1, 0), -1);
    EXPECT_EQ(vorn_sdt_send_ex(5, &byte, 0, 0), -1);
    sock->destroy(sock);

    // The AD proxy over SDT is a socket of its own whatever the SRT; whether
    // it connects is the SRT's (its proxy-handshake flag).
    VornAdProxyCfg cfg{};
    snprintf(cfg.host, sizeof(cfg.host), "127.0.0.1");
    sock = vorn_sdt_ad_proxy_init(&cfg);
    ASSERT_NE(sock, nullptr);
    EXPECT_EQ(sock->fd, -1);
    EXPECT_EQ(sock->send(sock, &byte, 1, 0), -1);
    EXPECT_EQ(vorn_sdt_ad_connect(sock, nullptr, 1, nullptr), -1);
    sock->destroy(sock);
    EXPECT_EQ(vorn_sdt_ad_proxy_init(nullptr), nullptr);
    EXPECT_TRUE(LogCapture::Contains("invalid param, cfg == null"));
}

}  // namespace
