/*
 * Drives ECSocketClient against real listeners on unix-domain sockets and on TCP loopback. The
 * tests cover address checks, blocking and non-blocking connects, reconnecting, and falling
 * through to a second resolved address. They also cover receive and send on partial data, a peer
 * that closes or stops reading, readiness checks, a descriptor above FD_SETSIZE, and calls on a
 * client that never connected. The helpers build listeners and match captured log lines. The
 * ConnectedPair fixture supplies a connected non-blocking client together with the server's end of
 * the connection.
 */
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "TestSupport.h"
#include "Torvin/ECSocketClient.h"

namespace {

using Clock = std::chrono::steady_clock;

// Milliseconds on the monotonic clock. The tests use it to tell an immediate refusal from a wait
// that ran to the timeout.
long ElapsedMs(Clock::time_point start) {
    return static_cast<long>(
        std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count());
}

using testsupport::Fd;

// The address starts zeroed, and strncpy copies at most sizeof(sun_path) - 1 characters, so the
// path stays NUL-terminated. If bind or listen fails, the descriptor is closed and -1 is returned.
int ListenUnix(const std::string& path) {
    int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    strncpy(address.sun_path, path.c_str(), sizeof(address.sun_path) - 1);
    if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 ||
        listen(fd, 4) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

// A TCP listener on an address of the given family; *port receives its port
// (or, when *port is not 0, binds that port).
int ListenTcp(int family, uint16_t* port) {
    // Any family other than AF_INET is set up as IPv6 loopback.
    int fd = socket(family, SOCK_STREAM, 0);
    sockaddr_storage storage{};
    socklen_t size;
    if (family == AF_INET) {
        auto* in = reinterpret_cast<sockaddr_in*>(&storage);
        in->sin_family = AF_INET;
        in->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        in->sin_port = htons(*port);
        size = sizeof(sockaddr_in);
    } else {
        auto* in6 = reinterpret_cast<sockaddr_in6*>(&storage);
        in6->sin6_family = AF_INET6;
        in6->sin6_addr = in6addr_loopback;
        in6->sin6_port = htons(*port);
        size = sizeof(sockaddr_in6);
    }
    if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&storage), size) != 0 ||
        listen(fd, 4) != 0) {
        if (fd >= 0) {
            close(fd);
        }
        return -1;
    }
    // Reads back the bound address, so a request for port 0 reports the port the kernel chose.
    getsockname(fd, reinterpret_cast<sockaddr*>(&storage), &size);
    *port = ntohs(family == AF_INET ? reinterpret_cast<sockaddr_in*>(&storage)->sin_port
                                    : reinterpret_cast<sockaddr_in6*>(&storage)->sin6_port);
    return fd;
}

// True when a record of that level holds text.
bool HasRecord(const testsupport::LogCapture& log, int level, const std::string& text) {
    // Log lines are taken to begin with the level and a colon. A line matches when it starts with
    // that prefix and contains text anywhere after it.
    std::string prefix = std::to_string(level) + ":";
    for (const std::string& line : log.Lines()) {
        if (line.compare(0, prefix.size(), prefix) == 0 && line.find(text) != std::string::npos) {
            return true;
        }
    }
    return false;
}

void WriteAll(int fd, const std::string& data) {
    // MSG_NOSIGNAL keeps a send to a closed peer from raising SIGPIPE. The assertion requires the
    // whole string to go in one call.
    ASSERT_EQ(send(fd, data.data(), data.size(), MSG_NOSIGNAL), static_cast<ssize_t>(data.size()));
}

// A unix listener under a temporary root and a non-blocking client connected
// to it, with the server's end of the connection.
class ConnectedPair : public ::testing::Test {
protected:
    // The listener exists before Connect, so the connection can wait in its backlog of 4 until the
    // accept that follows.
    void SetUp() override {
        path_ = root_.path() + "/agent.sock";
        listener_.fd = ListenUnix(path_);
        ASSERT_GE(listener_.fd, 0);
        client_.reset(new ECSocketClient(path_, false, 2000));
        ASSERT_TRUE(client_->Connect());
        server_.fd = accept(listener_.fd, nullptr, nullptr);
        ASSERT_GE(server_.fd, 0);
    }

    // Declared first, root_ is destroyed last, after the client and both descriptors are closed.
    testsupport::TempRoot root_;
    std::string path_;
    Fd listener_;
    Fd server_;
    std::unique_ptr<ECSocketClient> client_;
};

}  // namespace

TEST(ECSocketClient, RefusesEmptyAndOverlongAddressesBeforeAnySocket) {
    testsupport::TempRoot root;
    testsupport::LogCapture log;
    // The test expects the 101-character path to be refused.
    const std::string longPath = "/" + std::string(100, 'a');  // 101 characters
    for (const std::string& address : {std::string(), longPath}) {
        ECSocketClient client(address, false, 100);
        EXPECT_FALSE(client.Connect());
        EXPECT_FALSE(client.IsOpen());
    }
    ECSocketClient tcp(std::string(101, 'h'), 80, false, 100);
    EXPECT_FALSE(tcp.Connect());
    // The host error is logged, and no connect failure is logged, which shows the refusal happens
    // before any connect is attempted.
    EXPECT_TRUE(log.Contains("[cms] socket host is invalid."));
    EXPECT_FALSE(log.Contains("domain socket connect failed"));
}

TEST(ECSocketClient, UnixPathOfExactly100CharactersConnects) {
    testsupport::TempRoot root;
    std::string base = root.path() + "/";
    // This keeps at least 10 's' characters of padding, so the path reaches exactly 100
    // characters.
    if (base.size() > 90) {
        GTEST_SKIP() << "temporary folder name too long: " << base;
    }
    std::string path = base + std::string(100 - base.size(), 's');
    ASSERT_EQ(path.size(), 100u);
    Fd listener(ListenUnix(path));
    ASSERT_GE(listener.fd, 0);
    for (bool blocking : {true, false}) {
        ECSocketClient client(path, blocking, 2000);
        EXPECT_TRUE(client.Connect()) << "blocking " << blocking;
        EXPECT_TRUE(client.IsOpen());
        // Each connection is accepted and then closed, so the backlog does not fill between the
        // two modes.
        Fd accepted(accept(listener.fd, nullptr, nullptr));
        EXPECT_GE(accepted.fd, 0);
    }
}

TEST(ECSocketClient, UnixConnectWithoutListenerFails) {
    testsupport::TempRoot root;
    testsupport::LogCapture log;
    for (bool blocking : {true, false}) {
        ECSocketClient client(root.path() + "/nobody.sock", blocking, 500);
        EXPECT_FALSE(client.Connect());
        EXPECT_FALSE(client.IsOpen());
    }
    // The socket file does not exist, so the connect fails with errno 2, ENOENT.
    EXPECT_TRUE(log.Contains("[cms] domain socket connect failed, errno:2."));
}

TEST(ECSocketClient, ConnectAgainReplacesTheSocket) {
    testsupport::TempRoot root;
    std::string path = root.path() + "/a.sock";
    Fd listener(ListenUnix(path));
    ECSocketClient client(path, false, 1000);
    ASSERT_TRUE(client.Connect());
    Fd first(accept(listener.fd, nullptr, nullptr));
    ASSERT_TRUE(client.Connect());
    Fd second(accept(listener.fd, nullptr, nullptr));
    // The first connection was closed: its server end reads end-of-file.
    char byte;
    // recv returning 0 means the peer closed in an orderly way.
    EXPECT_EQ(recv(first.fd, &byte, 1, 0), 0);
    WriteAll(second.fd, "x");
    unsigned char got = 0;
    ASSERT_EQ(client.CheckReadable(2000), 1);
    EXPECT_EQ(client.RecvData(&got, 1, 0), 1);
    EXPECT_EQ(got, 'x');
}

TEST(ECSocketClient, TcpConnectsBlockingAndNonBlocking) {
    testsupport::LogCapture log(0);
    uint16_t port = 0;
    Fd listener(ListenTcp(AF_INET, &port));
    ASSERT_GE(listener.fd, 0);
    for (bool blocking : {true, false}) {
        ECSocketClient client("127.0.0.1", port, blocking, 2000);
        ASSERT_TRUE(client.Connect()) << "blocking " << blocking;
        Fd accepted(accept(listener.fd, nullptr, nullptr));
        ASSERT_GE(accepted.fd, 0);
        WriteAll(accepted.fd, "ping");
        unsigned char buffer[4];
        ASSERT_EQ(client.CheckReadable(2000), 1);
        EXPECT_EQ(client.RecvData(buffer, 4, 0), 4);
        EXPECT_EQ(std::string(reinterpret_cast<char*>(buffer), 4), "ping");
    }
    // The blocking connect completes at once and says so.
    EXPECT_TRUE(HasRecord(log, 1, "connected to host success."));
}

TEST(ECSocketClient, TcpConnectToAClosedPortFails) {
    uint16_t port = 0;
    Fd listener(ListenTcp(AF_INET, &port));
    // Closing the listener leaves the port refusing. The 1500 ms bound is below the 2000 ms
    // timeout, so a pass shows the connect failed fast instead of timing out.
    listener.Reset();  // the port is now closed
    for (bool blocking : {true, false}) {
        ECSocketClient client("127.0.0.1", port, blocking, 2000);
        auto start = Clock::now();
        EXPECT_FALSE(client.Connect()) << "blocking " << blocking;
        EXPECT_LT(ElapsedMs(start), 1500);  // refused, not timed out
    }
}

TEST(ECSocketClient, TcpTriesTheNextAddressWhenTheFirstRefuses) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* list = nullptr;
    // Port "1" is only used for resolving. The test needs at least two entries whose first two
    // families differ.
    if (getaddrinfo("localhost", "1", &hints, &list) != 0) {
        GTEST_SKIP() << "localhost does not resolve";
    }
    std::vector<int> families;
    for (addrinfo* entry = list; entry != nullptr; entry = entry->ai_next) {
        families.push_back(entry->ai_family);
    }
    freeaddrinfo(list);
    if (families.size() < 2 || families[0] == families[1]) {
        GTEST_SKIP() << "localhost does not resolve to two address families";
    }
    // Listen on the second address only; the first refuses the same port.
    uint16_t port = 0;
    Fd listener(ListenTcp(families[1], &port));
    if (listener.fd < 0) {
        GTEST_SKIP() << "no loopback of the second family";
    }
    // Binding the first family on the same port proves the port is free there. After that probe is
    // closed, the first address refuses, so Connect must log that failure and go on to the second.
    uint16_t same = port;
    Fd probe(ListenTcp(families[0], &same));
    if (probe.fd < 0) {
        GTEST_SKIP() << "the first family's port is taken";
    }
    probe.Reset();
    testsupport::LogCapture log;
    ECSocketClient client("localhost", port, true, 2000);
    ASSERT_TRUE(client.Connect());
    EXPECT_TRUE(log.Contains("[cms] socket connect failed, error:"));
    Fd accepted(accept(listener.fd, nullptr, nullptr));
    EXPECT_GE(accepted.fd, 0);
}

TEST_F(ConnectedPair, RecvReturnsWhatANonBlockingSocketHolds) {
    WriteAll(server_.fd, std::string(40, 'd'));
    ASSERT_EQ(client_->CheckReadable(2000), 1);
    std::vector<unsigned char> buffer(100);
    // Although 100 bytes are asked for, the non-blocking receive returns the 40 available, and the
    // 30000 ms limit is not waited out.
    EXPECT_EQ(client_->RecvData(buffer.data(), 100, 30000), 40);
    EXPECT_TRUE(client_->IsOpen());
    // Nothing more: 0, and the socket stays open.
    EXPECT_EQ(client_->RecvData(buffer.data(), 100, 30000), 0);
    EXPECT_TRUE(client_->IsOpen());
}

TEST_F(ConnectedPair, RecvUpToThePeersCloseClosesTheSocket) {
    testsupport::LogCapture log(0);
    WriteAll(server_.fd, std::string(40, 'd'));
    // The peer sends 40 bytes and then closes. One RecvData returns the 40 and also closes the
    // client, after which every call returns -1.
    server_.Reset();
    std::vector<unsigned char> buffer(100);
    ASSERT_EQ(client_->CheckReadable(2000), 1);
    EXPECT_EQ(client_->RecvData(buffer.data(), 100, 0), 40);
    EXPECT_FALSE(client_->IsOpen());
    EXPECT_TRUE(HasRecord(log, 0, "[cms] sock client close, fd:"));
    // The closed client learns of it at the next step.
    EXPECT_EQ(client_->CheckReadable(10), -1);
    EXPECT_EQ(client_->CheckRWable(3, 10), -1);
    EXPECT_EQ(client_->RecvData(buffer.data(), 100, 0), -1);
    EXPECT_EQ(client_->SendData(buffer.data(), 100, 0), -1);
}

TEST_F(ConnectedPair, BlockingRecvCollectsTheWholeLength) {
    // In blocking mode RecvData keeps reading until all 8 bytes arrive, though they come in two
    // sends 20 ms apart.
    ASSERT_TRUE(client_->SetSocketBlock(true));
    std::thread writer([this] {
        WriteAll(server_.fd, "abc");
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        WriteAll(server_.fd, "defgh");
    });
    unsigned char buffer[8];
    EXPECT_EQ(client_->RecvData(buffer, 8, 0), 8);
    writer.join();
    EXPECT_EQ(std::string(reinterpret_cast<char*>(buffer), 8), "abcdefgh");
}

TEST_F(ConnectedPair, SendStopsWhenTheSocketIsFullAndFailsAfterThePeerLeft) {
    int small = 4096;
    // The small send buffer means the 4 MiB cannot all go, because the server never reads.
    // SendData returns the partial count, and afterwards the socket is not writable and a second
    // send takes 0 bytes.
    setsockopt(client_->GetSocket(), SOL_SOCKET, SO_SNDBUF, &small, sizeof(small));
    std::vector<unsigned char> data(4 * 1024 * 1024, 'x');
    ssize_t sent = client_->SendData(data.data(), data.size(), 30000);
    EXPECT_GT(sent, 0);
    EXPECT_LT(sent, static_cast<ssize_t>(data.size()));
    EXPECT_EQ(client_->CheckWriteable(20), 0);
    EXPECT_EQ(client_->SendData(data.data(), data.size(), 30000), 0);

    testsupport::LogCapture log;
    server_.Reset();
    // No SIGPIPE: the error comes back as -1.
    EXPECT_EQ(client_->SendData(data.data(), 16, 0), -1);
    EXPECT_TRUE(log.Contains("[cms] Send Data failed, errno:"));
}

TEST_F(ConnectedPair, ReadinessReportsEachDirection) {
    // Writable at once, not readable while nothing was sent.
    EXPECT_EQ(client_->CheckRWable(2, 1000), 2);
    EXPECT_EQ(client_->CheckWriteable(1000), 1);
    auto start = Clock::now();
    // Asking for read alone with no data waits out the full 60 ms and then returns 0.
    EXPECT_EQ(client_->CheckRWable(1, 60), 0);
    EXPECT_GE(ElapsedMs(start), 50);
    EXPECT_EQ(client_->CheckReadable(0), 0);
    EXPECT_EQ(client_->CheckRWable(3, 1000), 2);

    WriteAll(server_.fd, "z");
    EXPECT_EQ(client_->CheckRWable(1, 1000), 1);
    EXPECT_EQ(client_->CheckRWable(3, 1000), 3);
    EXPECT_EQ(client_->CheckReadable(1000), 1);

    // A negative wait is an error, not a wait without end.
    testsupport::LogCapture log;
    EXPECT_EQ(client_->CheckRWable(1, -1), -1);
    EXPECT_TRUE(log.Contains("[cms] sockclient select failed, errno:"));
}

TEST_F(ConnectedPair, ReadinessOfADescriptorAboveTheSelectLimit) {
    rlimit limit{};
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &limit), 0);
    const int high = 1500;
    // When the soft descriptor limit does not reach 1500, it is raised to 1501 if the hard limit
    // allows. Otherwise the test is skipped.
    if (limit.rlim_cur <= static_cast<rlim_t>(high)) {
        rlimit raised = limit;
        raised.rlim_cur = std::min<rlim_t>(limit.rlim_max, high + 1);
        if (raised.rlim_cur <= static_cast<rlim_t>(high) ||
            setrlimit(RLIMIT_NOFILE, &raised) != 0) {
            GTEST_SKIP() << "cannot open descriptor " << high;
        }
    }
    // Move the client's descriptor above FD_SETSIZE.
    int moved = dup2(client_->GetSocket(), high);
    ASSERT_EQ(moved, high);
    // The subclass sets mFd to the duplicated descriptor, with a dummy address. Both descriptors
    // refer to the same socket, so bytes the server sends reach highClient.
    struct HighClient : ECSocketClient {
        HighClient(int fd) : ECSocketClient(std::string("x"), false, 0) { mFd = fd; }
    } highClient(high);
    EXPECT_EQ(highClient.CheckReadable(10), 0);
    WriteAll(server_.fd, "q");
    EXPECT_EQ(highClient.CheckRWable(3, 1000), 3);
    unsigned char byte = 0;
    EXPECT_EQ(highClient.RecvData(&byte, 1, 0), 1);
    EXPECT_EQ(byte, 'q');
}

TEST(ECSocketClient, BlockModeOfAClosedClientFailsWithALog) {
    testsupport::LogCapture log;
    // Never connected, the client logs an fcntl failure on descriptor -1 and returns -1 from
    // readiness checks. Close leaves GetSocket at -1.
    ECSocketClient client(std::string("/nowhere"), true, 0);
    EXPECT_FALSE(client.SetSocketBlock(false));
    EXPECT_TRUE(log.Contains("sock:-1 get fcntl failed."));
    EXPECT_EQ(client.CheckReadable(10), -1);
    EXPECT_EQ(client.CheckWriteable(10), -1);
    client.Close();  // closing a closed client does nothing
    EXPECT_EQ(client.GetSocket(), -1);
}

TEST(ECSocketClient, NullBuffersAreRefused) {
    ECSocketClient client(std::string("/nowhere"), true, 0);
    unsigned char byte;
    // A null buffer or a zero length returns -1.
    EXPECT_EQ(client.RecvData(nullptr, 4, 0), -1);
    EXPECT_EQ(client.RecvData(&byte, 0, 0), -1);
    EXPECT_EQ(client.SendData(nullptr, 4, 0), -1);
    EXPECT_EQ(client.SendData(&byte, 0, 0), -1);
}
