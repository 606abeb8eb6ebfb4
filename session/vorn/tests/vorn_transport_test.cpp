#include <gtest/gtest.h>

#include <fcntl.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "VornTestUtil.h"
#include "TestSupport.h"
#include "vorn/vorn_transport.h"
#include "vorn_socket.h"
#include "vorn_tcp.h"

namespace {

using vorntest::EchoServer;
using vorntest::LogCapture;

// Every attempt a stand-in link saw: its link variant and time-out.
struct Attempt {
    std::string link;
    // Time-out the transport passed to this attempt, which is what lets the tests check the
    // per-link floors.
    uint32_t timeout;
    uint8_t sdt_v2;
};
// Global because the connect hooks are captureless lambdas converted to function pointers and
// cannot capture a vector; every fixture SetUp and some loops clear it.
std::vector<Attempt> g_attempts;

// A link variant that records its attempt and fails it without the network.
template <const char* kName>
VornSocket* FailingLink() {
    // Starts from a real TCP socket so every other function pointer and the destroy path stay the
    // library's own; only connect is replaced.
    VornSocket* sock = vorn_tcp_socket_init();
    // The name comes in as a template argument rather than a capture, so the lambda stays
    // captureless and converts to the plain connect pointer.
    sock->connect = [](VornSocket*, const ConnectParams* params) {
        g_attempts.push_back({kName, params->timeout, params->sdt_v2});
        return -1;
    };
    return sock;
}
// Adapters with the signatures the proxy slots of the link table expect; the proxy configuration
// is ignored.
template <const char* kName>
VornSocket* FailingProxyLink(const VornVdcProxyCfg*) {
    return FailingLink<kName>();
}
template <const char* kName>
VornSocket* FailingAdLink(const VornAdProxyCfg*) {
    return FailingLink<kName>();
}

// Namespace-scope constexpr arrays so their addresses can be non-type template arguments for
// FailingLink.
constexpr char kDirectTcp[] = "direct-tcp";
constexpr char kDirectSdt[] = "direct-sdt";
constexpr char kVdc[] = "vdc";
constexpr char kAdTcp[] = "ad-tcp";
constexpr char kAdSdt[] = "ad-sdt";

// Records the attempt, then connects as the direct TCP link does.
VornSocket* RecordingDirectTcp() {
    VornSocket* sock = vorn_tcp_socket_init();
    // Static because the lambda below cannot capture; it holds the library's TCP connect, read
    // from the first socket built here and shared by every later call.
    static auto real = sock->connect;
    // Records the attempt and then makes a real connection, so a refusing port still fails and a
    // listening one still succeeds.
    sock->connect = [](VornSocket* s, const ConnectParams* params) {
        g_attempts.push_back({kDirectTcp, params->timeout, params->sdt_v2});
        return real(s, params);
    };
    return sock;
}

// An AD proxy stand-in without the handshake: a plain TCP connect to the
// proxy address the socket aims at.
VornSocket* PlainAdLink(const VornAdProxyCfg* cfg) {
    auto* ad = static_cast<VornAdSocket*>(calloc(1, sizeof(VornAdSocket)));
    VornSocket* tcp = vorn_tcp_socket_init();
    // Copies the TCP socket's function table and state into the embedded base, then frees the
    // original shell; the copy is what the transport will use.
    ad->base = *tcp;
    free(tcp);
    // The IPv6 address is used whenever one is configured, which is how
    // AdProxyFallsBackFromIpv6ToIpv4 gets its first attempt.
    bool v6 = cfg->host_v6[0] != '\0';
    snprintf(ad->proxy_host, sizeof(ad->proxy_host), "%s", v6 ? cfg->host_v6 : cfg->host);
    ad->proxy_port = v6 ? cfg->port_v6 : cfg->port;
    ad->base.connect = [](VornSocket* s, const ConnectParams* params) {
        // Recovers the enclosing socket from the base pointer; this holds only while base is the
        // first member of VornAdSocket.
        auto* self = reinterpret_cast<VornAdSocket*>(s);
        g_attempts.push_back({std::string("ad-plain ") + self->proxy_host, params->timeout, 0});
        // Stores the descriptor on the socket as well as returning it, since the transport's send
        // and receive read it from fd.
        s->fd = vorn_tcp_connect(self->proxy_host, self->proxy_port, params->timeout);
        return s->fd;
    };
    return &ad->base;
}

class TransportTest : public ::testing::Test {
protected:
    void SetUp() override {
        saved_ = vorn::Links();
        vorn::ForgetRememberedLink();
        g_attempts.clear();
    }
    void TearDown() override {
        // Restores the real constructors so later tests in the binary use real links again.
        vorn::Links() = saved_;
        vorn::ForgetRememberedLink();
    }
    // Every link variant a stand-in that fails and records its attempt.
    void FailEveryLink() {
        // Aggregate order of the table: direct TCP, direct SDT, VDC proxy, AD proxy TCP, AD proxy
        // SDT.
        vorn::Links() = {FailingLink<kDirectTcp>, FailingLink<kDirectSdt>, FailingProxyLink<kVdc>,
                         FailingAdLink<kAdTcp>, FailingAdLink<kAdSdt>};
    }
    std::vector<std::string> AttemptedLinks() const {
        std::vector<std::string> links;
        for (const Attempt& a : g_attempts) {
            links.push_back(a.link);
        }
        return links;
    }
    // Builds a configuration with every SDT switch off; protocol and time-out default to 0.
    VornTransportLinkCfg Cfg(uint32_t mode, uint32_t protocol = 0, uint32_t timeout = 0) {
        VornTransportLinkCfg cfg{};
        cfg.link_mode = mode;
        cfg.protocol_type = protocol;
        cfg.connect_timeout = timeout;
        return cfg;
    }
    // Proxy configurations pointing at the loopback, passed to vorn_transport_init so the proxy
    // links have something to aim at.
    VornVdcProxyCfg vdc_ = [] {
        VornVdcProxyCfg cfg{};
        snprintf(cfg.proxy_host, sizeof(cfg.proxy_host), "127.0.0.1");
        return cfg;
    }();
    VornAdProxyCfg ad_ = [] {
        VornAdProxyCfg cfg{};
        snprintf(cfg.host, sizeof(cfg.host), "127.0.0.1");
        return cfg;
    }();
    vorn::LinkConstructors saved_{};
};

// One row of the link-list table: mode and protocol as passed in the configuration, the three SDT
// switches, and the link types vorn_transport_connect_pre must return in order.
struct ListCase {
    const char* label;
    uint32_t mode;
    uint32_t protocol;
    uint8_t direct_sdt;
    uint8_t ad_sdt;
    uint8_t v2;
    std::vector<uint32_t> expected;
};

// The table shows the rules the list builder keeps: TCP or any protocol other than 1 ignores all
// SDT switches; the v2 switch adds an extra entry (6) ahead of 5, but only when an SDT link for
// the AD proxy is enabled; in AD mode the direct switch also enables the 5 entry; modes 4 and 5
// yield an empty list.
TEST_F(TransportTest, LinkListFollowsModeProtocolAndSwitches) {
    const ListCase cases[] = {
        {"auto sdt direct", 0, 1, 1, 0, 0, {1, 5, 0, 4, 2}},
        {"auto sdt direct v2", 0, 1, 1, 1, 1, {1, 6, 5, 0, 4, 2}},
        {"auto sdt ad only", 0, 1, 0, 1, 0, {0, 5, 4, 2}},
        {"auto sdt ad only v2", 0, 1, 0, 1, 1, {0, 6, 5, 4, 2}},
        {"auto sdt nothing enabled", 0, 1, 0, 0, 1, {0, 4, 2}},
        {"auto tcp ignores switches", 0, 0, 1, 1, 1, {0, 4, 2}},
        {"auto other protocol", 0, 7, 1, 1, 0, {0, 4, 2}},
        {"direct sdt", 1, 1, 1, 0, 0, {1, 0}},
        {"direct sdt disabled", 1, 1, 0, 1, 0, {0}},
        {"direct tcp", 1, 0, 1, 0, 0, {0}},
        {"vdc sdt", 2, 1, 0, 0, 0, {3, 2}},
        {"vdc tcp", 2, 0, 1, 1, 1, {2}},
        {"ad sdt via direct switch", 3, 1, 1, 0, 0, {5, 4}},
        {"ad sdt v2", 3, 1, 0, 1, 1, {6, 5, 4}},
        {"ad sdt disabled", 3, 1, 0, 0, 1, {4}},
        {"ad tcp", 3, 0, 1, 1, 1, {4}},
        {"mode 4", 4, 0, 0, 0, 0, {}},
        {"mode 5", 5, 1, 1, 1, 1, {}},
    };
    for (const ListCase& c : cases) {
        VornTransportLinkCfg cfg = Cfg(c.mode, c.protocol);
        cfg.direct_sdt_enable = c.direct_sdt;
        cfg.ad_sdt_enable = c.ad_sdt;
        cfg.sdt_v2_enable = c.v2;
        uint32_t types[VORN_LINK_TYPE_MAX] = {};
        // Returns the count and fills types up to the given capacity; only the first count entries
        // are compared.
        uint32_t count = vorn_transport_connect_pre(&cfg, types, VORN_LINK_TYPE_MAX);
        EXPECT_EQ(std::vector<uint32_t>(types, types + count), c.expected) << c.label;
    }
}

// With every link failing, each case checks the order of attempts and the time-out given to each.
// The expected values show floors: with no time-out, direct TCP gets 3000 ms and the proxies 5000
// ms; 4000 ms raises only the direct one; 9000 ms is above both floors and is used everywhere.
TEST_F(TransportTest, AttemptsFollowTheListWithTimeoutFloors) {
    struct Case {
        const char* label;
        VornTransportLinkCfg cfg;
        std::vector<std::string> links;
        std::vector<uint32_t> timeouts;
    };
    // AD mode over SDT with the v2 switch on, so the list holds both AD SDT variants before AD
    // TCP.
    VornTransportLinkCfg adV2 = Cfg(3, 1, 0);
    adV2.ad_sdt_enable = 1;
    adV2.sdt_v2_enable = 1;
    const Case cases[] = {
        {"auto, no time-out", Cfg(0, 0, 0), {kDirectTcp, kAdTcp, kVdc}, {3000, 5000, 5000}},
        {"auto, 4000 ms", Cfg(0, 0, 4000), {kDirectTcp, kAdTcp, kVdc}, {4000, 5000, 5000}},
        {"auto, 9000 ms", Cfg(0, 0, 9000), {kDirectTcp, kAdTcp, kVdc}, {9000, 9000, 9000}},
        {"vdc over sdt twice", Cfg(2, 1, 0), {kVdc, kVdc}, {5000, 5000}},
        {"ad v2, v1, tcp", adV2, {kAdSdt, kAdSdt, kAdTcp}, {5000, 5000, 5000}},
    };
    for (const Case& c : cases) {
        FailEveryLink();
        g_attempts.clear();
        LogCapture log;
        VornTransport* transport = vorn_transport_init(&vdc_, &ad_);
        EXPECT_EQ(vorn_transport_connect(transport, &c.cfg, "127.0.0.1", 9), -1) << c.label;
        EXPECT_EQ(AttemptedLinks(), c.links) << c.label;
        // Bounded by both sizes so a wrong attempt count, already reported on the line above,
        // cannot index past the expected time-outs.
        for (size_t i = 0; i < g_attempts.size() && i < c.timeouts.size(); ++i) {
            EXPECT_EQ(g_attempts[i].timeout, c.timeouts[i]) << c.label << " attempt " << i;
        }
        // After every link fails the transport reports mode 0 and no descriptor.
        EXPECT_EQ(vorn_transport_get_current_mode(transport), 0u) << c.label;
        EXPECT_EQ(vorn_transport_get_fd(transport), -1) << c.label;
        vorn_transport_deinit(transport);
    }
    // The v2 handshake is asked for only in the first AD attempt, and the
    // fallback to the old one is logged.
    LogCapture log;
    FailEveryLink();
    g_attempts.clear();
    VornTransport* transport = vorn_transport_init(&vdc_, &ad_);
    vorn_transport_connect(transport, &adV2, "127.0.0.1", 9);
    // Three attempts: v2 AD SDT, old AD SDT, then AD TCP.
    ASSERT_EQ(g_attempts.size(), 3u);
    EXPECT_EQ(g_attempts[0].sdt_v2, 1);
    EXPECT_EQ(g_attempts[1].sdt_v2, 0);
    EXPECT_TRUE(LogCapture::Contains("SDT v2 connect failed, fallback to old SDT"));
    vorn_transport_deinit(transport);
    VornTransportLinkCfg vdcSdt = Cfg(2, 1);
    transport = vorn_transport_init(&vdc_, &ad_);
    vorn_transport_connect(transport, &vdcSdt, "127.0.0.1", 9);
    // Checks the layout of a record, including the source file name, not just its text.
    EXPECT_TRUE(LogCapture::Contains("2 [transport] [vorn_transport.cpp:"));
    EXPECT_TRUE(LogCapture::Contains("VORN_LINK_TYPE_VDC_PROXY_SDT is not supported"));
    vorn_transport_deinit(transport);
}

// Mode 5 is out of range: the list is empty, no constructor is called and connect fails.
TEST_F(TransportTest, InvalidModeTriesNothing) {
    FailEveryLink();
    LogCapture log;
    VornTransport* transport = vorn_transport_init(&vdc_, &ad_);
    VornTransportLinkCfg cfg = Cfg(5);
    EXPECT_EQ(vorn_transport_connect(transport, &cfg, "127.0.0.1", 9), -1);
    EXPECT_TRUE(g_attempts.empty());
    EXPECT_TRUE(LogCapture::Contains("invalid link mode [5]"));
    vorn_transport_deinit(transport);
}

// Uses the real links against a port that refuses connections, so every link fails for real and
// each failure has to be logged without stopping the loop.
TEST_F(TransportTest, FailedLinksAreLoggedAndTheLoopGoesOn) {
    testsupport::RefusingPort closed;
    LogCapture log;
    VornTransport* transport = vorn_transport_init(&vdc_, &ad_);
    VornTransportLinkCfg cfg = Cfg(0, 1);
    cfg.direct_sdt_enable = 1;
    // Auto mode over SDT with direct SDT enabled, so SDT, proxy and TCP links are all tried in
    // turn.
    EXPECT_EQ(vorn_transport_connect(transport, &cfg, "127.0.0.1", closed.port()), -1);
    // The AD proxy over SDT is tried too (without a key store it has no handshake).
    EXPECT_TRUE(LogCapture::Contains("get ad_shake_data failed."));
    EXPECT_TRUE(LogCapture::Contains("connect to host failed, may be timeout or others"));
    // After the last attempt the handle holds a closed socket: send fails.
    EXPECT_EQ(vorn_transport_send(transport, "x", 1, 0), -1);
    vorn_transport_deinit(transport);

    // Without proxy configurations their attempts say so.
    transport = vorn_transport_init(nullptr, nullptr);
    // Plain auto TCP; with both proxy configurations null the AD and VDC attempts fail at once and
    // log the null configuration.
    cfg = Cfg(0);
    EXPECT_EQ(vorn_transport_connect(transport, &cfg, "127.0.0.1", closed.port()), -1);
    EXPECT_TRUE(LogCapture::Contains("vorn_transport sock connect failed, ad_cfg: (nil)."));
    EXPECT_TRUE(LogCapture::Contains("vorn_transport sock connect failed, vdc_cfg: (nil)."));
    vorn_transport_deinit(transport);
}

// A real direct TCP connection against an echo server; it also checks the socket options the link
// sets and leaves direct TCP remembered, which later tests must undo through SetUp.
TEST_F(TransportTest, DirectTcpCarriesBytesAndIsRemembered) {
    EchoServer server;
    ASSERT_TRUE(server.ok());
    VornTransport* transport = vorn_transport_init(&vdc_, &ad_);
    VornTransportLinkCfg cfg = Cfg(0);
    int32_t fd = vorn_transport_connect(transport, &cfg, "127.0.0.1", server.port());
    ASSERT_GE(fd, 0);
    EXPECT_EQ(vorn_transport_get_fd(transport), fd);
    // Mode 1 is direct and protocol 0 is TCP, matching the auto TCP configuration that succeeded
    // on its first entry.
    EXPECT_EQ(vorn_transport_get_current_mode(transport), 1u);
    EXPECT_EQ(vorn_transport_get_current_protocol_type(transport), 0u);
    EXPECT_GT(vorn_transport_get_local_port(transport), 0);
    EXPECT_EQ(vorn_transport_get_data_len(transport), 0u);

    // The connected descriptor is blocking with no-delay and keep-alive set.
    EXPECT_EQ(fcntl(fd, F_GETFL) & O_NONBLOCK, 0);
    struct Option {
        int level;
        int name;
        int value;
    };
    const Option options[] = {{IPPROTO_TCP, TCP_NODELAY, 1},
                              {SOL_SOCKET, SO_KEEPALIVE, 1},
                              {IPPROTO_TCP, TCP_KEEPIDLE, 10},
                              {IPPROTO_TCP, TCP_KEEPINTVL, 10},
                              {IPPROTO_TCP, TCP_KEEPCNT, 5}};
    for (const Option& o : options) {
        int value = 0;
        socklen_t size = sizeof(value);
        ASSERT_EQ(getsockopt(fd, o.level, o.name, &value, &size), 0);
        // Linux may report any non-zero value for the two boolean options, so those are folded to
        // 1; the keep-alive counts are compared as they stand.
        EXPECT_EQ(value != 0 ? (o.name == TCP_NODELAY || o.name == SO_KEEPALIVE ? 1 : value) : 0,
                  o.value)
            << o.name;
    }

    // Switches the descriptor to non-blocking so the timed send and receive paths are the ones
    // exercised.
    ASSERT_EQ(vorn_transport_set_blocking(fd, 0), 0);
    const std::string message = vorntest::Pattern(5000);
    EXPECT_EQ(vorn_transport_send(transport, message.data(), message.size(), 10000),
              static_cast<int32_t>(message.size()));
    ASSERT_EQ(vorn_transport_check_recvable(transport, 10000), 1);
    std::string echoed(message.size(), '\0');
    size_t got = 0;
    // The echo may come back in several pieces, so the loop reads until all 5000 bytes arrived;
    // each read must return data.
    while (got < echoed.size()) {
        int32_t n = vorn_transport_recv(transport, &echoed[got], echoed.size() - got, 10000);
        ASSERT_GT(n, 0);
        got += n;
    }
    EXPECT_EQ(echoed, message);

    // With bytes waiting in the kernel, a time-out of 0 does not poll.
    EXPECT_EQ(vorn_transport_send(transport, "ping", 4, 10000), 4);
    ASSERT_EQ(vorn_transport_select(fd, vorn::kSelectRead, 10000) & vorn::kSelectRead,
              static_cast<int32_t>(vorn::kSelectRead));
    EXPECT_EQ(vorn_transport_check_recvable(transport, 0), 0);
    EXPECT_EQ(vorn_transport_select(fd, vorn::kSelectRead, 0), 0);

    uint32_t types[VORN_LINK_TYPE_MAX];
    // After a success the list shrinks to the remembered link alone, whatever the auto
    // configuration would otherwise give.
    EXPECT_EQ(vorn_transport_connect_pre(&cfg, types, VORN_LINK_TYPE_MAX), 1u);
    EXPECT_EQ(types[0], static_cast<uint32_t>(VORN_LINK_TYPE_DIRECT_TCP));

    vorn_transport_disconnect(transport);
    EXPECT_EQ(vorn_transport_get_fd(transport), -1);
    // Disconnect drops the descriptor but keeps the mode of the last link.
    EXPECT_EQ(vorn_transport_get_current_mode(transport), 1u);
    EXPECT_EQ(vorn_transport_send(transport, "x", 1, 0), -1);
    vorn_transport_deinit(transport);
}

// Checks that a remembered link that now fails is not the end: the remaining links are tried and
// the one that succeeds replaces it.
TEST_F(TransportTest, RememberedLinkThatFailsFallsBackAgain) {
    EchoServer server;
    ASSERT_TRUE(server.ok());
    testsupport::RefusingPort closed;
    VornTransportLinkCfg cfg = Cfg(0);
    VornTransport* first = vorn_transport_init(nullptr, nullptr);
    // First connection makes direct TCP the remembered link.
    ASSERT_GE(vorn_transport_connect(first, &cfg, "127.0.0.1", server.port()), 0);
    vorn_transport_deinit(first);

    // Direct TCP is remembered; it now fails, and the AD proxy (a stand-in
    // that reaches the echo server) takes over.
    vorn::Links().direct_tcp = RecordingDirectTcp;
    vorn::Links().ad_proxy_tcp = PlainAdLink;
    VornAdProxyCfg ad{};
    snprintf(ad.host, sizeof(ad.host), "127.0.0.1");
    ad.port = server.port();
    LogCapture log;
    VornTransport* second = vorn_transport_init(nullptr, &ad);
    EXPECT_GE(vorn_transport_connect(second, &cfg, "127.0.0.1", closed.port()), 0);
    EXPECT_EQ(AttemptedLinks(), (std::vector<std::string>{kDirectTcp, "ad-plain 127.0.0.1"}));
    EXPECT_EQ(vorn_transport_get_current_mode(second), 3u);
    vorn_transport_deinit(second);

    uint32_t types[VORN_LINK_TYPE_MAX];
    // The memory now holds only the AD proxy TCP link.
    ASSERT_EQ(vorn_transport_connect_pre(&cfg, types, VORN_LINK_TYPE_MAX), 1u);
    EXPECT_EQ(types[0], static_cast<uint32_t>(VORN_LINK_TYPE_AD_PROXY_TCP));
}

TEST_F(TransportTest, AdProxyFallsBackFromIpv6ToIpv4) {
    EchoServer server;
    ASSERT_TRUE(server.ok());
    vorntest::RefusingPort6 closed6;
    vorn::Links().ad_proxy_tcp = PlainAdLink;
    VornAdProxyCfg ad{};
    snprintf(ad.host, sizeof(ad.host), "127.0.0.1");
    ad.port = server.port();
    snprintf(ad.host_v6, sizeof(ad.host_v6), "0:0:0:0:0:0:0:1");
    ad.port_v6 = closed6.port();
    LogCapture log;
    VornTransport* transport = vorn_transport_init(nullptr, &ad);
    VornTransportLinkCfg cfg = Cfg(3);
    int32_t fd = vorn_transport_connect(transport, &cfg, "127.0.0.1", 8888);
    ASSERT_GE(fd, 0);
    // The attempt texts show the IPv6 host was tried first and the IPv4 host second.
    EXPECT_EQ(AttemptedLinks(),
              (std::vector<std::string>{"ad-plain 0:0:0:0:0:0:0:1", "ad-plain 127.0.0.1"}));
    EXPECT_TRUE(
        LogCapture::Contains("vorn_transport connect ipv6 fail, connecting try again ad ipv4"));
    EXPECT_EQ(vorn_transport_get_current_mode(transport), 3u);
    EXPECT_EQ(vorn_transport_send(transport, "abc", 3, 10000), 3);
    char echoed[3];
    EXPECT_EQ(vorn_transport_recv(transport, echoed, 3, 10000), 3);
    vorn_transport_deinit(transport);
}

// "::1" is shorter than "127.1", which PlainSocketHelpersCheckTheirArguments shows the helper
// refusing for its length, yet both the transport and the plain helper must accept it here.
TEST_F(TransportTest, ShortIpv6LiteralIsAHost) {
    EchoServer server(AF_INET6);
    if (!server.ok()) {
        // Skips instead of failing where the machine has no IPv6 loopback to listen on.
        GTEST_SKIP() << "no IPv6 loopback on this machine";
    }
    VornTransport* transport = vorn_transport_init(nullptr, nullptr);
    VornTransportLinkCfg cfg = Cfg(1);
    EXPECT_GE(vorn_transport_connect(transport, &cfg, "::1", server.port()), 0);
    vorn_transport_deinit(transport);
    int32_t fd = vorn_transport_sock_connect("::1", server.port(), 5000);
    EXPECT_GE(fd, 0);
    vorn_tcp_close(fd);
}

TEST_F(TransportTest, PlainSocketHelpersCheckTheirArguments) {
    EchoServer server;
    ASSERT_TRUE(server.ok());
    LogCapture log;
    // "127.0.1" has the shortest length taken and names 127.0.0.1; "127.1"
    // names it too but is refused for its length, before any connect.
    int32_t fd = vorn_transport_sock_connect("127.0.1", server.port(), 5000);
    EXPECT_GE(fd, 0);
    EXPECT_EQ(vorn_transport_sock_connect("127.1", server.port(), 5000), -1);
    EXPECT_TRUE(LogCapture::Contains("invalid params, host:"));
    EXPECT_EQ(vorn_transport_sock_connect(nullptr, server.port(), 5000), -1);
    // Waits until the server accepted at least one connection, the one the accepted connect above
    // made.
    EXPECT_TRUE(testsupport::WaitUntil([&] { return server.accepted() >= 1; }, 10000));

    struct Case {
        const char* label;
        int32_t result;
    };
    char buffer[8];
    // Each call runs as the array is built, in order, on the connected descriptor or on -1; every
    // one must fail.
    const Case cases[] = {
        {"send on -1", vorn_transport_sock_send(-1, "x", 1, 0)},
        {"send null", vorn_transport_sock_send(fd, nullptr, 1, 0)},
        {"send 0 bytes", vorn_transport_sock_send(fd, "x", 0, 0)},
        {"recv negative", vorn_transport_sock_recv(fd, buffer, -1, 0)},
        {"no-delay 2", vorn_transport_set_no_delay(fd, 2)},
        {"no-delay on -1", vorn_transport_set_no_delay(-1, 1)},
        {"blocking 3", vorn_transport_set_blocking(fd, 3)},
        {"select on -1", vorn_transport_select(-1, 2, 10)},
        {"recv_ex null", vorn_tcp_recv_ex(fd, nullptr, 1, 0)},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.result, -1) << c.label;
    }
    // Turning no-delay off is a valid request and succeeds.
    EXPECT_EQ(vorn_transport_set_no_delay(fd, 0), 0);

    // Non-blocking with nothing sent: a receive with time-out 0 answers at once.
    ASSERT_EQ(vorn_transport_set_blocking(fd, 0), 0);
    // Nothing has been sent yet, so a non-blocking receive with time-out 0 returns 0 rather than
    // failing.
    EXPECT_EQ(vorn_transport_sock_recv(fd, buffer, sizeof(buffer), 0), 0);
    EXPECT_EQ(vorn_transport_sock_send(fd, "12345678", 8, 10000), 8);
    EXPECT_EQ(vorn_transport_sock_recv(fd, buffer, sizeof(buffer), 10000), 8);
    EXPECT_EQ(std::string(buffer, 8), "12345678");
    vorn_tcp_close(fd);
}

// The peer is accepted and closed at once, so the receive sees the end of the stream and must
// report it as a failure.
TEST_F(TransportTest, PeerThatClosesFailsTheReceive) {
    uint16_t port = 0;
    int listener = vorntest::ListenOnLoopback(&port);
    ASSERT_GE(listener, 0);
    int32_t fd = vorn_transport_sock_connect("127.0.0.1", port, 5000);
    ASSERT_GE(fd, 0);
    int peer = accept(listener, nullptr, nullptr);
    close(peer);
    LogCapture log;
    char buffer[4];
    EXPECT_EQ(vorn_transport_sock_recv(fd, buffer, sizeof(buffer), 10000), -1);
    EXPECT_TRUE(LogCapture::Contains("disconnected by remote server"));
    EXPECT_TRUE(LogCapture::Contains("recv data failed"));
    vorn_tcp_close(fd);
    close(listener);
}

// Each entry point is called with a null or unconnected argument; all must refuse without
// crashing, and disconnect and deinit must accept null.
TEST_F(TransportTest, NullArgumentsAreRefused) {
    LogCapture log;
    VornTransportLinkCfg cfg = Cfg(0);
    VornTransport* transport = vorn_transport_init(nullptr, nullptr);
    char buffer[4];
    EXPECT_EQ(vorn_transport_connect(nullptr, &cfg, "127.0.0.1", 1), -1);
    EXPECT_EQ(vorn_transport_connect(transport, nullptr, "127.0.0.1", 1), -1);
    EXPECT_EQ(vorn_transport_connect(transport, &cfg, nullptr, 1), -1);
    EXPECT_TRUE(LogCapture::Contains("invalid param transport = "));
    EXPECT_EQ(vorn_transport_check_recvable(nullptr, 0), -1);
    // A transport that never connected has no socket, so the check fails and logs it.
    EXPECT_EQ(vorn_transport_check_recvable(transport, 0), -1);
    EXPECT_TRUE(LogCapture::Contains("vorn_transport sock had not inited."));
    EXPECT_EQ(vorn_transport_send(transport, buffer, 4, 0), -1);
    EXPECT_EQ(vorn_transport_recv(transport, buffer, 4, 0), -1);
    EXPECT_EQ(vorn_transport_recv(transport, buffer, 0, 0), -1);
    EXPECT_EQ(vorn_transport_get_data_len(nullptr), 0u);
    EXPECT_EQ(vorn_transport_get_fd(nullptr), -1);
    EXPECT_EQ(vorn_transport_get_current_mode(nullptr), 0u);
    EXPECT_EQ(vorn_transport_get_local_port(transport), -1);
    vorn_transport_disconnect(nullptr);
    vorn_transport_deinit(nullptr);
    vorn_transport_deinit(transport);
}

// Mode 5 makes connect log an info record and an error record; each level in the table decides
// which of them reach the callback. The expectations show info passing at 7, -1, 0 and 1 but not
// at 2 or 4, and the error passing at levels up to 3 and above 4.
TEST(TransportLog, LevelAndCallbackFilterRecords) {
    struct Case {
        int32_t level;
        bool info_expected;
    };
    const Case cases[] = {{7, true}, {-1, true}, {0, true}, {1, true}, {2, false}, {4, false}};
    for (const Case& c : cases) {
        LogCapture log(c.level);
        VornTransportLinkCfg cfg{};
        cfg.link_mode = 5;
        VornTransport* transport = vorn_transport_init(nullptr, nullptr);
        vorn_transport_connect(transport, &cfg, "127.0.0.1", 1);
        EXPECT_EQ(LogCapture::Contains("connect, link mode: 5"), c.info_expected) << c.level;
        EXPECT_EQ(LogCapture::Contains("invalid link mode [5]"), c.level <= 3 || c.level > 4)
            << c.level;
        vorn_transport_deinit(transport);
    }
    {
        LogCapture log;
        // Clearing the callback leaves nothing for the capture to see.
        vorn_transport_log_set(0, nullptr);
        VornTransportLinkCfg cfg{};
        cfg.link_mode = 5;
        VornTransport* transport = vorn_transport_init(nullptr, nullptr);
        vorn_transport_connect(transport, &cfg, "127.0.0.1", 1);
        EXPECT_EQ(LogCapture::Count(), 0u);
        vorn_transport_deinit(transport);
    }
}

TEST(TransportHost, EndpointTextPacksAddressAndPort) {
    // Pins the packed endpoint text used in the SDT log messages; a null host gives empty text.
    EXPECT_EQ(vorn_transport_get_host("10.0.0.1", 8888), "72057636987609784");
    EXPECT_EQ(vorn_transport_get_host(nullptr, 8888), "");
}

}  // namespace

// The timed receive asks for 12 bytes with 300 ms, but only 10 ever come; it must return those 10
// after the time-out rather than block for the rest.
TEST(TimedTransfer, APeerThatSendsPartAndFallsSilentEndsAtTheTimeOut) {
    // A connected socket is blocking: the timed receive must still come back
    // with what arrived once its time-out has passed.
    int pair[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
    ASSERT_EQ(write(pair[1], "0123456789", 10), 10);
    char reply[12];
    // -2 marks "still running", since -1 is a possible result of the receive.
    std::atomic<int32_t> got{-2};
    std::thread reader([&] { got = vorn_tcp_recv_ex(pair[0], reply, sizeof(reply), 300); });
    bool ended = testsupport::WaitUntil([&] { return got.load() != -2; }, 30000);
    if (!ended) {
        shutdown(pair[0], SHUT_RDWR);  // unblock the reader before failing
    }
    reader.join();
    EXPECT_TRUE(ended);
    EXPECT_EQ(got.load(), 10);
    EXPECT_EQ(std::string(reply, 10), "0123456789");
    close(pair[0]);
    close(pair[1]);
}
