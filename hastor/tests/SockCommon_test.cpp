/*
 * Exercises the socket helpers from SockCommon.h over real loopback connections: address
 * resolution, blocking and non-blocking connects, and the blocking and non-blocking send and
 * receive loops. The anonymous-namespace fixtures work together. LoopbackSocket binds a listening
 * or refusing port. MakeLink resolves that port, connects through the helper under test and
 * accepts the server end. AddrList and Link release what they hold when they leave scope. Tests
 * check the return codes the helpers are expected to give (-1 error, -2 time-out, -3 cancel), log
 * text captured by testsupport::LogCapture, socket flags, wall-clock durations and, for failures,
 * that the count of open descriptors is unchanged.
 */
#include "SockCommon.h"

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "TestSupport.h"

namespace {

using Clock = std::chrono::steady_clock;

// Elapsed time as fractional seconds, so tests can compare against bounds such as 0.3 s.
double SecondsSince(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// Counts entries of /proc/self/fd, which also lists . and .. and the descriptor opendir holds;
// tests only compare two counts taken the same way, so these extras cancel. Gives 0 if the
// directory cannot be opened.
int OpenDescriptors() {
    int count = 0;
    if (DIR* dir = opendir("/proc/self/fd")) {
        while (readdir(dir) != nullptr) {
            ++count;
        }
        closedir(dir);
    }
    return count;
}

// A socket of the family bound to a loopback port (0: chosen by the system);
// listening or not.
class LoopbackSocket {
public:
    // Port 0 lets the kernel pick a free port, which getsockname reads back into port_. A bind
    // failure is recorded in bound_ instead of aborting, so callers can retry; listen is then
    // skipped. A bound socket that never listens makes connects to its port be refused.
    LoopbackSocket(int family, int port, bool listening) {
        fd_ = socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_storage addr{};
        socklen_t length;
        if (family == AF_INET6) {
            auto* in6 = reinterpret_cast<sockaddr_in6*>(&addr);
            in6->sin6_family = AF_INET6;
            in6->sin6_addr = in6addr_loopback;
            in6->sin6_port = htons(static_cast<uint16_t>(port));
            length = sizeof(sockaddr_in6);
        } else {
            auto* in4 = reinterpret_cast<sockaddr_in*>(&addr);
            in4->sin_family = AF_INET;
            in4->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            in4->sin_port = htons(static_cast<uint16_t>(port));
            length = sizeof(sockaddr_in);
        }
        bound_ = bind(fd_, reinterpret_cast<sockaddr*>(&addr), length) == 0;
        if (bound_ && listening) {
            listen(fd_, 8);
        }
        // getsockname rewrites addr and length, so the port is read from the same family-specific
        // layout used to build the address.
        getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &length);
        port_ = ntohs(family == AF_INET6 ? reinterpret_cast<sockaddr_in6*>(&addr)->sin6_port
                                         : reinterpret_cast<sockaddr_in*>(&addr)->sin_port);
    }
    ~LoopbackSocket() { close(fd_); }
    bool bound() const { return bound_; }
    int port() const { return port_; }
    // Takes one queued connection with close-on-exec set, returning the new descriptor or -1;
    // blocks while none is queued.
    int Accept() { return accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC); }

private:
    int fd_ = -1;
    int port_ = 0;
    bool bound_ = false;
};

// Frees the list make_addrinfo fills, so every early ASSERT return still releases it; the list
// stays null when make_addrinfo fails, as the refusal test checks.
struct AddrList {
    addrinfo* list = nullptr;
    ~AddrList() {
        if (list != nullptr) {
            freeaddrinfo(list);
        }
    }
};

// Both ends of a loopback connection made by one of the connect helpers.
struct Link {
    int client = -1;
    int server = -1;
    // Closes whichever ends are still open; CloseServer sets server to -1 so the destructor never
    // closes that end a second time.
    ~Link() {
        CloseServer();
        if (client >= 0) {
            close(client);
        }
    }
    void CloseServer() {
        if (server >= 0) {
            close(server);
            server = -1;
        }
    }
};

// A link whose client end comes from the blocking (kernel time-out of
// timeout seconds) or the non-blocking connect.
void MakeLink(Link& link, bool blocking, int timeout = 1) {
    // Nothing ever raises this flag, so the non-blocking connect here can only end by success,
    // refusal or time-out.
    static std::atomic<int32_t> never{0};
    // The listener lives only for this call; the accepted server end outlives it because accept
    // returns its own descriptor.
    LoopbackSocket listener(AF_INET, 0, true);
    AddrList addrs;
    // ASSERT macros in a void helper only return from MakeLink; Link's -1 defaults keep its
    // destructor from closing ends that were never opened.
    ASSERT_TRUE(make_addrinfo("127.0.0.1", listener.port(), &addrs.list));
    link.client = blocking ? tcp_connect_to(addrs.list, timeout)
                           : tcp_connect_to_nonblock(addrs.list, timeout, &never);
    ASSERT_GE(link.client, 0);
    link.server = listener.Accept();
    ASSERT_GE(link.server, 0);
}

// Small socket buffers, so that a peer that does not read soon stops a sender.
void ShrinkBuffers(Link& link, int size = 4096) {
    // Only the client's send side and the server's receive side shrink, the direction the sending
    // tests push data; Linux doubles the requested value.
    setsockopt(link.client, SOL_SOCKET, SO_SNDBUF, &size, sizeof(size));
    setsockopt(link.server, SOL_SOCKET, SO_RCVBUF, &size, sizeof(size));
}

}  // namespace

// ---------------------------------------------------------------------------
// Resolution

TEST(MakeAddrinfo, ResolvesNumericLoopbackAddresses) {
    // Ports 0 and 65535 check that both ends of the uint16_t port range survive the conversion
    // make_addrinfo performs.
    struct Case {
        const char* host;
        int family;
        int port;
    } cases[] = {{"127.0.0.1", AF_INET, 443}, {"::1", AF_INET6, 0}, {"127.0.0.1", AF_INET, 65535}};
    for (const auto& c : cases) {
        AddrList addrs;
        ASSERT_TRUE(make_addrinfo(c.host, c.port, &addrs.list)) << c.host;
        ASSERT_NE(addrs.list, nullptr);
        // The first entry must carry the requested family and the TCP stream hints.
        EXPECT_EQ(addrs.list->ai_family, c.family);
        EXPECT_EQ(addrs.list->ai_socktype, SOCK_STREAM);
        EXPECT_EQ(addrs.list->ai_protocol, IPPROTO_TCP);
        int port = c.family == AF_INET6
                       ? ntohs(reinterpret_cast<sockaddr_in6*>(addrs.list->ai_addr)->sin6_port)
                       : ntohs(reinterpret_cast<sockaddr_in*>(addrs.list->ai_addr)->sin_port);
        EXPECT_EQ(port, c.port);
    }
}

TEST(MakeAddrinfo, RefusesBadArgumentsWithALog) {
    // The .invalid top-level domain is reserved and never resolves, so getaddrinfo fails and only
    // the fixed log prefix can be matched.
    const std::string unresolvable = std::string(70, 'a') + ".invalid";  // never leaves the host
    // withOut false passes a null output pointer; log is matched as a substring of everything
    // captured.
    struct Case {
        const char* host;
        int port;
        bool withOut;
        const char* log;
    } cases[] = {
        {nullptr, 80, true, "The parameters are invalid."},
        {"127.0.0.1", 80, false, "The parameters are invalid."},
        {"127.0.0.1", 100000, true, "convert port from uint16_t to char* failed. ret=6"},
        {"127.0.0.1", -1, true, "convert port from uint16_t to char* failed. ret=2"},
        {"127.0.0.1", 65536, true, "convert port from uint16_t to char* failed. ret=5"},
        {unresolvable.c_str(), 80, true, "getaddrinfo: "},
    };
    for (const auto& c : cases) {
        // A fresh capture per case keeps a message from an earlier case from satisfying a later
        // one.
        testsupport::LogCapture capture;
        AddrList addrs;
        EXPECT_FALSE(make_addrinfo(c.host, c.port, c.withOut ? &addrs.list : nullptr)) << c.log;
        // On failure the output pointer must stay null, so AddrList frees nothing.
        EXPECT_EQ(addrs.list, nullptr);
        EXPECT_TRUE(capture.Contains(c.log)) << c.log;
    }
}

// ---------------------------------------------------------------------------
// Connect

TEST(TcpConnect, BlockingConnectGivesABlockingSocketWithKernelTimeouts) {
    Link link;
    MakeLink(link, true, 2);
    // A blocking connect given 2 seconds must leave O_NONBLOCK clear and set both kernel time-outs
    // to that many whole seconds.
    EXPECT_EQ(fcntl(link.client, F_GETFL) & O_NONBLOCK, 0);
    timeval tv{};
    socklen_t length = sizeof(tv);
    ASSERT_EQ(getsockopt(link.client, SOL_SOCKET, SO_RCVTIMEO, &tv, &length), 0);
    EXPECT_EQ(tv.tv_sec, 2);
    ASSERT_EQ(getsockopt(link.client, SOL_SOCKET, SO_SNDTIMEO, &tv, &length), 0);
    EXPECT_EQ(tv.tv_sec, 2);
}

TEST(TcpConnect, NonBlockingConnectGivesANonBlockingSocket) {
    Link link;
    MakeLink(link, false);
    EXPECT_NE(fcntl(link.client, F_GETFL) & O_NONBLOCK, 0);
}

TEST(TcpConnect, FailuresCloseTheirSocket) {
    // Bound but not listening, so connects to its port are refused at once instead of timing out.
    LoopbackSocket refusing(AF_INET, 0, false);
    AddrList addrs;
    ASSERT_TRUE(make_addrinfo("127.0.0.1", refusing.port(), &addrs.list));
    std::atomic<int32_t> cancel{0};
    // Raised before the call, so the non-blocking connect must report -3.
    std::atomic<int32_t> raised{1};
    LoopbackSocket listener(AF_INET, 0, true);
    AddrList open;
    ASSERT_TRUE(make_addrinfo("127.0.0.1", listener.port(), &open.list));

    // Every socket the test needs is opened before this snapshot, so a descriptor leaked by a
    // failing connect raises the later count.
    const int before = OpenDescriptors();
    EXPECT_EQ(tcp_connect_to(addrs.list, 1), -1);
    EXPECT_EQ(tcp_connect_to_nonblock(addrs.list, 1, &cancel), -1);
    // A cancel seen after the first wait wins even over a finished connect.
    EXPECT_EQ(tcp_connect_to_nonblock(open.list, 1, &raised), -3);
    EXPECT_EQ(OpenDescriptors(), before);

    // The three invalid calls share one capture, so this only proves the message appeared at least
    // once.
    testsupport::LogCapture capture;
    EXPECT_EQ(tcp_connect_to(nullptr, 1), -1);
    EXPECT_EQ(tcp_connect_to_nonblock(nullptr, 1, &cancel), -1);
    // A null cancel pointer is rejected even with a valid address list.
    EXPECT_EQ(tcp_connect_to_nonblock(open.list, 1, nullptr), -1);
    EXPECT_TRUE(capture.Contains("The parameters are invalid."));
    EXPECT_EQ(OpenDescriptors(), before);
}

TEST(TcpConnectHost, ConnectsRefusesAndReportsBadHosts) {
    LoopbackSocket listener(AF_INET, 0, true);
    LoopbackSocket refusing(AF_INET, 0, false);
    std::atomic<int32_t> cancel{0};
    std::atomic<int32_t> raised{1};

    // Successful descriptors are closed right away; the listener never accepts them, they only
    // wait in its backlog of 8.
    int fd = tcp_connect_host("127.0.0.1", listener.port(), 1);
    EXPECT_GE(fd, 0);
    close(fd);
    fd = tcp_connect_host_nonblock("127.0.0.1", listener.port(), 1, &cancel);
    EXPECT_GE(fd, 0);
    close(fd);
    EXPECT_EQ(tcp_connect_host("127.0.0.1", refusing.port(), 1), -1);
    EXPECT_EQ(tcp_connect_host_nonblock("127.0.0.1", refusing.port(), 1, &cancel), -1);
    EXPECT_EQ(tcp_connect_host_nonblock("127.0.0.1", listener.port(), 1, &raised), -3);

    // Port 100000 does not fit in 16 bits, so resolution fails inside each host helper and each
    // variant logs its own message.
    struct Case {
        const char* host;
        int port;
        bool nonblock;
        const char* log;
    } cases[] = {
        {nullptr, 80, false, "host is NULL"},
        {nullptr, 80, true, "host is NULL"},
        {"127.0.0.1", 100000, false, "tcp connect host make addrinfo fail"},
        {"127.0.0.1", 100000, true, "tcp connect host noblock make addrinfo fail"},
    };
    for (const auto& c : cases) {
        testsupport::LogCapture capture;
        EXPECT_EQ(c.nonblock ? tcp_connect_host_nonblock(c.host, c.port, 1, &cancel)
                             : tcp_connect_host(c.host, c.port, 1),
                  -1)
            << c.log;
        EXPECT_TRUE(capture.Contains(c.log)) << c.log;
    }
}

// Needs localhost to resolve to two entries of different families; the resolver's order decides
// which the helper tries first.
TEST(TcpConnectHost, SecondAddressIsTriedWhenTheFirstRefuses) {
    AddrList names;
    if (!make_addrinfo("localhost", 0, &names.list) || names.list->ai_next == nullptr ||
        names.list->ai_family == names.list->ai_next->ai_family) {
        GTEST_SKIP() << "localhost has a single address family on this machine";
    }
    // The family tried first gets the refusing socket, so success proves the helper moved on to
    // the second entry.
    const int first = names.list->ai_family;
    const int second = names.list->ai_next->ai_family;
    // The same port number: listening on the second family, refusing on the first.
    for (int attempt = 0; attempt < 20; ++attempt) {
        // The kernel picks the listener's port on the second family; that number may already be
        // taken on the first family, so up to 20 attempts are made.
        LoopbackSocket listener(second, 0, true);
        LoopbackSocket refusing(first, listener.port(), false);
        // Both sockets close at the end of each iteration, so a failed attempt frees its port
        // before the next.
        if (!refusing.bound()) {
            continue;
        }
        std::atomic<int32_t> cancel{0};
        int fd = tcp_connect_host("localhost", listener.port(), 1);
        EXPECT_GE(fd, 0);
        close(fd);
        fd = tcp_connect_host_nonblock("localhost", listener.port(), 1, &cancel);
        EXPECT_GE(fd, 0);
        close(fd);
        return;
    }
    // Reached only when no attempt could bind the refusing socket.
    FAIL() << "no port free on both families";
}

// ---------------------------------------------------------------------------
// Non-blocking send and receive

TEST(NonBlockingIo, TransfersInPiecesBothWays) {
    Link link;
    MakeLink(link, false);
    std::atomic<int32_t> cancel{0};
    // 16384 is requested for both the client send buffer and the server receive buffer.
    ShrinkBuffers(link, 16384);

    // A payload far larger than the socket buffers: the send meets a full
    // buffer many times while the other side reads in small pieces.
    std::vector<unsigned char> payload(1024 * 1024);
    for (size_t n = 0; n < payload.size(); ++n) {
        // The byte pattern makes a misplaced or repeated chunk change the comparison; n = 9 gives
        // 279, stored as 23.
        payload[n] = static_cast<unsigned char>(n * 31);
    }
    std::vector<unsigned char> got(payload.size());
    // Reads at most 7000 bytes per call at the current offset and stops on end of stream or error,
    // so a short send cannot hang the join.
    std::thread reader([&] {
        size_t done = 0;
        while (done < got.size()) {
            ssize_t n =
                recv(link.server, got.data() + done, std::min<size_t>(7000, got.size() - done), 0);
            if (n <= 0) {
                break;
            }
            done += static_cast<size_t>(n);
        }
    });
    // The concurrent reader keeps draining the socket, so the helper is expected to return the
    // whole length, not -2.
    EXPECT_EQ(send_data_nonblock(link.client, payload.data(), static_cast<int>(payload.size()), 2,
                                 &cancel),
              static_cast<int>(payload.size()));
    shutdown(link.client, SHUT_WR);  // the reader ends even when the send fell short
    reader.join();
    EXPECT_EQ(got, payload);

    // Short reads: the bytes arrive in three writes.
    std::thread writer([&] {
        // Writes 50 ms apart usually arrive separately as 3, 5 and 2 bytes, so the receive must
        // keep waiting between them.
        for (const char* piece : {"abc", "defgh", "ij"}) {
            send(link.server, piece, strlen(piece), MSG_NOSIGNAL);
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
    });
    char buffer[10];
    // The helper returns only once all 10 requested bytes are in.
    EXPECT_EQ(recv_data_nonblock(link.client, buffer, sizeof(buffer), 2, &cancel), 10);
    EXPECT_EQ(std::string(buffer, 10), "abcdefghij");
    writer.join();

    // Nothing to do, nothing waited for beyond one ready check.
    EXPECT_EQ(send_data_nonblock(link.client, nullptr, 0, 1, &cancel), 0);
}

TEST(NonBlockingIo, PeerCloseGivesTheCountSoFar) {
    Link link;
    MakeLink(link, false);
    std::atomic<int32_t> cancel{0};
    char forty[40] = {0};
    ASSERT_EQ(send(link.server, forty, sizeof(forty), MSG_NOSIGNAL), 40);
    // After 40 bytes the peer closes, so the receive meets end of stream before the 100 requested
    // and returns the 40 it got instead of an error.
    link.CloseServer();
    char buffer[100];
    EXPECT_EQ(recv_data_nonblock(link.client, buffer, sizeof(buffer), 2, &cancel), 40);

    // Writing to a closed peer: an error, and no SIGPIPE.
    std::vector<char> data(64 * 1024, 'w');
    int result = 0;
    // The kernel may accept the first sends after the close until the peer's reset arrives, so the
    // send is retried until it returns -1 or WaitUntil gives up; a SIGPIPE would end the whole
    // test process.
    testsupport::WaitUntil(
        [&] {
            result = send_data_nonblock(link.client, data.data(), static_cast<int>(data.size()), 1,
                                        &cancel);
            return result == -1;
        },
        2000);
    EXPECT_EQ(result, -1);
}

TEST(NonBlockingIo, TimeoutsCountRoundsOfNotReady) {
    Link link;
    MakeLink(link, false);
    std::atomic<int32_t> cancel{0};
    char buffer[10];

    // A time-out of 0: -2 at once, nothing sent.
    auto start = Clock::now();
    EXPECT_EQ(send_data_nonblock(link.client, "data", 4, 0, &cancel), -2);
    EXPECT_EQ(recv_data_nonblock(link.client, buffer, 4, 0, &cancel), -2);
    EXPECT_LT(SecondsSince(start), 0.3);
    // With MSG_DONTWAIT this recv returns -1 instead of blocking when no byte arrived.
    EXPECT_EQ(recv(link.server, buffer, sizeof(buffer), MSG_DONTWAIT), -1);

    // 1 s: two rounds of 400 ms without data.
    start = Clock::now();
    EXPECT_EQ(recv_data_nonblock(link.client, buffer, sizeof(buffer), 1, &cancel), -2);
    double elapsed = SecondsSince(start);
    // Above 0.6 s rules out an early return; below 2.0 s leaves room for scheduling delay.
    EXPECT_GT(elapsed, 0.6);
    EXPECT_LT(elapsed, 2.0);

    // A peer that does not read: the send runs out of rounds.
    ShrinkBuffers(link);
    // 32 MiB cannot fit in the 4096-byte buffers, so with nobody reading, the send stalls until
    // its rounds run out.
    std::vector<char> data(32 * 1024 * 1024, 's');
    start = Clock::now();
    EXPECT_EQ(
        send_data_nonblock(link.client, data.data(), static_cast<int>(data.size()), 1, &cancel),
        -2);
    elapsed = SecondsSince(start);
    EXPECT_GT(elapsed, 0.6);
    EXPECT_LT(elapsed, 3.0);
}

TEST(NonBlockingIo, CancelEndsAWaitPromptly) {
    Link link;
    MakeLink(link, false);

    // Raised before: -3 after the first wait, even with data waiting.
    std::atomic<int32_t> raised{1};
    ASSERT_EQ(send(link.server, "ready", 5, MSG_NOSIGNAL), 5);
    char buffer[100];
    EXPECT_EQ(recv_data_nonblock(link.client, buffer, 5, 2, &raised), -3);
    EXPECT_EQ(send_data_nonblock(link.client, "x", 1, 2, &raised), -3);

    // Raised from another thread while waiting: ends long before the time-out.
    struct Case {
        const char* name;
        bool sending;
    } cases[] = {{"receive", false}, {"send", true}};
    // Small buffers and a 32 MiB payload make the send case wait for room, as the receive case
    // waits for data.
    ShrinkBuffers(link);
    std::vector<char> data(32 * 1024 * 1024, 'c');
    for (const auto& c : cases) {
        std::atomic<int32_t> cancel{0};
        std::thread raiser([&] {
            // Raising after 200 ms ensures the helper is already waiting; elapsed above 0.15 s
            // shows it did not just return early.
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
            cancel = 1;
        });
        auto start = Clock::now();
        // A time-out far beyond the raise, so that a late raiser still cancels.
        int result = c.sending
                         ? send_data_nonblock(link.client, data.data(),
                                              static_cast<int>(data.size()), 60, &cancel)
                         : recv_data_nonblock(link.client, buffer, sizeof(buffer), 60, &cancel);
        double elapsed = SecondsSince(start);
        raiser.join();
        EXPECT_EQ(result, -3) << c.name;
        EXPECT_GT(elapsed, 0.15) << c.name;
        // 30 s is half the 60 s time-out, so passing shows the cancel ended the call, not the
        // time-out.
        EXPECT_LT(elapsed, 30.0) << c.name;
    }
}

TEST(NonBlockingIo, RefusesBadArguments) {
    testsupport::LogCapture capture;
    std::atomic<int32_t> cancel{0};
    char buffer[4];
    EXPECT_EQ(send_data_nonblock(-1, buffer, 4, 1, &cancel), -1);
    EXPECT_EQ(recv_data_nonblock(-1, buffer, 4, 1, &cancel), -1);
    EXPECT_EQ(recv_data_nonblock(0, nullptr, 4, 1, &cancel), -1);
    EXPECT_EQ(send_data_nonblock(0, buffer, -4, 1, &cancel), -1);
    // One capture covers all four calls, so this only shows the message was logged at least once.
    EXPECT_TRUE(capture.Contains("The parameters are invalid."));
}

// ---------------------------------------------------------------------------
// Blocking send and receive

TEST(BlockingIo, TransfersAndEndOfStream) {
    Link link;
    MakeLink(link, true);
    const std::string text = "blocking style";
    EXPECT_EQ(send_data_block(link.client, text.data(), static_cast<int>(text.size())),
              static_cast<int>(text.size()));
    std::string got(text.size(), '\0');
    // MSG_WAITALL makes this recv wait for the full length, so the check does not depend on how
    // the helper split its writes.
    ASSERT_EQ(recv(link.server, &got[0], got.size(), MSG_WAITALL),
              static_cast<ssize_t>(got.size()));
    EXPECT_EQ(got, text);

    std::thread writer([&] {
        for (const char* piece : {"12", "345", "67890"}) {
            send(link.server, piece, strlen(piece), MSG_NOSIGNAL);
            std::this_thread::sleep_for(std::chrono::milliseconds(30));
        }
    });
    char buffer[10];
    // Writes 30 ms apart arrive in pieces; the blocking helper must loop until all 10 bytes are
    // read.
    EXPECT_EQ(recv_data_block(link.client, buffer, sizeof(buffer)), 10);
    EXPECT_EQ(std::string(buffer, 10), "1234567890");
    writer.join();

    char forty[40] = {0};
    ASSERT_EQ(send(link.server, forty, sizeof(forty), MSG_NOSIGNAL), 40);
    link.CloseServer();
    char big[100];
    // After the peer closes, the helper returns the 40 bytes received instead of waiting for 100.
    EXPECT_EQ(recv_data_block(link.client, big, sizeof(big)), 40);
}

TEST(BlockingIo, KernelTimeoutsGiveMinusTwo) {
    Link link;
    // MakeLink sets a 1 s kernel time-out, so the blocked receive ends with -2 after about a
    // second, hence the 0.8 to 3.0 s window.
    MakeLink(link, true, 1);
    char buffer[10];
    auto start = Clock::now();
    EXPECT_EQ(recv_data_block(link.client, buffer, sizeof(buffer)), -2);
    double elapsed = SecondsSince(start);
    EXPECT_GT(elapsed, 0.8);
    EXPECT_LT(elapsed, 3.0);

    // Fill the send buffer first, so that the helper's first write already waits.
    ShrinkBuffers(link);
    std::vector<char> data(1024 * 1024, 'k');
    // Non-blocking sends fill the shrunk buffers until the kernel has no room and returns -1.
    while (send(link.client, data.data(), data.size(), MSG_DONTWAIT | MSG_NOSIGNAL) > 0) {
    }
    start = Clock::now();
    EXPECT_EQ(send_data_block(link.client, data.data(), static_cast<int>(data.size())), -2);
    elapsed = SecondsSince(start);
    EXPECT_GT(elapsed, 0.8);
    EXPECT_LT(elapsed, 3.0);

    // An invalid descriptor gives -1, distinct from the -2 time-out code.
    EXPECT_EQ(recv_data_block(-1, buffer, sizeof(buffer)), -1);
}
