/*
 * Tests the tcp helpers: name resolution, trying resolved addresses in turn, connecting under a
 * WaitBudget, waiting on a descriptor, and moving bytes with the Some and All send and receive
 * calls, plus the big-endian helpers. Listener provides a loopback port; in silent mode its accept
 * queue is held full, so a connect stays pending until its budget ends. Resolved turns a port into
 * an owned address list, and Pair builds both ends of a connection through OpenConnected and
 * Accept. Budgets come as Total, Idle or NotReady, optionally watching a CancelFlag that another
 * thread may raise.
 */
#include "Torvin/TcpSocket.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "TestSupport.h"
#include "Torvin/BigEndian.h"

namespace {

using Clock = std::chrono::steady_clock;
using torvin::tcp::ConnectResult;
using torvin::tcp::IoStatus;
using torvin::tcp::WaitBudget;
using torvin::tcp::WaitResult;

// Uses the monotonic clock, so a change of wall-clock time cannot upset the timing assertions.
double SecondsSince(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

using testsupport::Fd;

// A loopback listener. With silent, its accept queue is full and never
// emptied, so that a further connect stays in progress: the peer that never
// answers.
class Listener {
public:
    // Errors from these setup calls are not checked here; they show up later as a failed connect
    // in the test that uses the listener.
    explicit Listener(bool silent = false) {
        fd_.fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof(address);
        bind(fd_.fd, reinterpret_cast<sockaddr*>(&address), length);
        listen(fd_.fd, silent ? 0 : 8);
        getsockname(fd_.fd, reinterpret_cast<sockaddr*>(&address), &length);
        port_ = ntohs(address.sin_port);
        if (silent) {
            // The first connection fills the queue of length 0; wait until
            // it is established so that later ones are the ones dropped.
            fillers_.emplace_back(new Fd(socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0)));
            connect(fillers_.back()->fd, reinterpret_cast<sockaddr*>(&address), sizeof(address));
            // Waiting for POLLOUT on the non-blocking filler shows that its connect has completed,
            // for up to 10 s.
            pollfd p{fillers_.back()->fd, POLLOUT, 0};
            poll(&p, 1, 10000);
        }
    }
    int port() const { return port_; }
    std::string service() const { return std::to_string(port_); }
    int Accept() { return accept4(fd_.fd, nullptr, nullptr, SOCK_CLOEXEC); }

private:
    Fd fd_;
    int port_ = 0;
    // These keep the connections that fill the silent queue open for as long as the Listener
    // lives.
    std::vector<std::unique_ptr<Fd>> fillers_;
};

struct Resolved {
    torvin::tcp::AddrInfoList list;
    // The raw result is handed at once to AddrInfoList, which frees it. A failed Resolve adds a
    // non-fatal failure, and entry() gives the first address of the list.
    explicit Resolved(const std::string& service, const char* host = "127.0.0.1") {
        addrinfo* raw = nullptr;
        EXPECT_EQ(torvin::tcp::Resolve(host, service.c_str(), IPPROTO_TCP, &raw), 0);
        list.reset(raw);
    }
    const addrinfo& entry() const { return *list; }
};

// Both ends of a loopback connection; the client end non-blocking.
struct Pair {
    Fd client;
    Fd server;
    // The listener is local, so it closes when the constructor returns, while the accepted
    // connection stays open in server. A failed connect leaves client.fd below zero, which every
    // test checks first.
    Pair() {
        Listener listener;
        Resolved target(listener.service());
        ConnectResult result;
        auto budget = WaitBudget::Total(10000);
        client.fd = torvin::tcp::OpenConnected(target.entry(), budget, true, &result);
        server.fd = listener.Accept();
    }
    // Small buffers make a large send stop short quickly and make a sender meet a full socket
    // often.
    void Shrink() {
        int size = 4096;
        setsockopt(client.fd, SOL_SOCKET, SO_SNDBUF, &size, sizeof(size));
        setsockopt(server.fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof(size));
    }
};

// Does nothing; it exists only so that SIGUSR1 interrupts a blocking call instead of ending the
// process.
void OnSignal(int) {}

}  // namespace

// ---------------------------------------------------------------------------
// Resolution

TEST(TcpResolve, NumericAddressesAndFailures) {
    struct Case {
        const char* host;
        const char* service;
        int family;  // 0: the resolver refuses
        int port;
    } cases[] = {
        {"127.0.0.1", "443", AF_INET, 443},
        {"::1", "8443", AF_INET6, 8443},
        {"127.0.0.1", nullptr, AF_INET, 0},
        {"no-such-host.invalid", "80", 0, 0},
    };
    for (const auto& c : cases) {
        addrinfo* raw = nullptr;
        // Passing 0 as the protocol leaves the choice to the resolver. The list takes ownership at
        // once, so the result is freed on every path, including the continue below.
        int rc = torvin::tcp::Resolve(c.host, c.service, 0, &raw);
        torvin::tcp::AddrInfoList list(raw);
        if (c.family == 0) {
            EXPECT_NE(rc, 0) << c.host;
            EXPECT_EQ(raw, nullptr) << c.host;
            EXPECT_NE(gai_strerror(rc), nullptr);
            continue;
        }
        ASSERT_EQ(rc, 0) << c.host << ": " << gai_strerror(rc);
        ASSERT_NE(raw, nullptr);
        EXPECT_EQ(raw->ai_family, c.family) << c.host;
        EXPECT_EQ(raw->ai_socktype, SOCK_STREAM) << c.host;
        // The port sits in a different structure for each family and is stored in network order,
        // hence ntohs.
        int port = c.family == AF_INET6
                       ? ntohs(reinterpret_cast<sockaddr_in6*>(raw->ai_addr)->sin6_port)
                       : ntohs(reinterpret_cast<sockaddr_in*>(raw->ai_addr)->sin_port);
        EXPECT_EQ(port, c.port) << c.host;
    }
}

// Three linked entries whose results are picked by index, found from the entry's pointer offset,
// so the test can count how many were tried. Tracing {-1, -3, 8} with the stop predicate: entry 0
// gives -1 and the search goes on, entry 1 gives -3 and stop ends it, so -3 is returned after 2
// tries. Without the predicate, -3 is no socket and entry 2 gives 8.
TEST(TcpConnectFirst, StopsAtTheFirstSocketOrWhereAsked) {
    addrinfo entries[3] = {};
    entries[0].ai_next = &entries[1];
    entries[1].ai_next = &entries[2];
    struct Case {
        std::vector<int> results;  // per entry
        bool stopAtMinus3;
        int expected;
        int tried;
    } cases[] = {
        {{-1, 7, 8}, false, 7, 2},     // the first socket
        {{-1, -2, -1}, false, -1, 3},  // the last result
        {{-1, -3, 8}, true, -3, 2},    // a cancel ends the search
        {{-1, -3, 8}, false, 8, 3},
    };
    for (const auto& c : cases) {
        int tried = 0;
        auto connectOne = [&](const addrinfo& entry) {
            ++tried;
            return c.results[static_cast<size_t>(&entry - entries)];
        };
        auto stop = [](int result) { return result == -3; };
        EXPECT_EQ(torvin::tcp::ConnectFirst(
                      entries, connectOne,
                      c.stopAtMinus3 ? std::function<bool(int)>(stop) : std::function<bool(int)>()),
                  c.expected);
        EXPECT_EQ(tried, c.tried);
    }
    // With an empty list nothing is tried, and -1 is returned.
    EXPECT_EQ(torvin::tcp::ConnectFirst(nullptr, [](const addrinfo&) { return 5; }), -1);
}

// ---------------------------------------------------------------------------
// Connecting

TEST(TcpConnect, ConnectedSocketsAreCloseOnExecInTheModeAskedAndSendAtOnce) {
    Listener listener;
    Resolved target(listener.service());
    // Both modes are checked against the same listener, which has room in its queue for both
    // connections.
    for (bool keepNonBlocking : {false, true}) {
        auto budget = WaitBudget::Total(10000);
        ConnectResult result;
        Fd fd(torvin::tcp::OpenConnected(target.entry(), budget, keepNonBlocking, &result));
        ASSERT_GE(fd.fd, 0);
        EXPECT_EQ(result.status, ConnectResult::kConnected);
        // Close-on-exec keeps the descriptor out of any program a child later executes.
        EXPECT_NE(fcntl(fd.fd, F_GETFD) & FD_CLOEXEC, 0);
        EXPECT_EQ((fcntl(fd.fd, F_GETFL) & O_NONBLOCK) != 0, keepNonBlocking);
        // A short request is not held back until the peer acknowledges the
        // last one (a delayed acknowledgement costs some 40 ms).
        int noDelay = 0;
        socklen_t length = sizeof(noDelay);
        ASSERT_EQ(getsockopt(fd.fd, IPPROTO_TCP, TCP_NODELAY, &noDelay, &length), 0);
        EXPECT_NE(noDelay, 0);
        // Accepting takes the pending connection off the listener's queue before the next round.
        Fd accepted(listener.Accept());
        EXPECT_GE(accepted.fd, 0);
    }
}

TEST(TcpConnect, RefusedTimedOutAndCancelled) {
    testsupport::RefusingPort refusing;
    Resolved closed(std::to_string(refusing.port()));
    auto budget = WaitBudget::Total(10000);
    ConnectResult result;
    EXPECT_EQ(torvin::tcp::OpenConnected(closed.entry(), budget, false, &result), -1);
    // Either status is accepted, but the errno must be ECONNREFUSED in both cases.
    EXPECT_TRUE(result.status == ConnectResult::kRefused ||
                result.status == ConnectResult::kFailed);
    EXPECT_EQ(result.error, ECONNREFUSED);

    Listener silent(true);
    Resolved target(silent.service());
    auto start = Clock::now();
    // The silent listener never completes the connect, so the 500 ms budget must run out; 0.45 s
    // leaves room for timer slack.
    auto shortBudget = WaitBudget::Total(500);
    EXPECT_EQ(torvin::tcp::OpenConnected(target.entry(), shortBudget, false, &result), -1);
    EXPECT_EQ(result.status, ConnectResult::kTimeout);
    EXPECT_GE(SecondsSince(start), 0.45);

    // Not-ready time counted in rounds: two rounds of 400 ms.
    torvin::tcp::CancelFlag never{0};
    start = Clock::now();
    // The flag is never raised, so only the not-ready time can end the wait, after at least 0.75
    // s.
    auto rounds = WaitBudget::NotReady(800, &never, 400);
    EXPECT_EQ(torvin::tcp::OpenConnected(target.entry(), rounds, true, &result), -1);
    EXPECT_EQ(result.status, ConnectResult::kTimeout);
    EXPECT_GE(SecondsSince(start), 0.75);

    // A flag raised by another thread ends a long wait within about a round.
    torvin::tcp::CancelFlag cancel{0};
    // The raiser sets the flag after 200 ms, long before the 60 s budget would end. It is joined
    // before the asserts so that it cannot outlive cancel.
    std::thread raiser([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        cancel = 1;
    });
    start = Clock::now();
    auto longBudget = WaitBudget::Total(60000, &cancel);
    EXPECT_EQ(torvin::tcp::OpenConnected(target.entry(), longBudget, true, &result), -1);
    double elapsed = SecondsSince(start);
    raiser.join();
    EXPECT_EQ(result.status, ConnectResult::kCancelled);
    EXPECT_LT(elapsed, 10.0);
}

// ---------------------------------------------------------------------------
// Waiting

TEST(TcpWait, BudgetsOfEachKindAtZero) {
    Pair pair;
    ASSERT_GE(pair.client.fd, 0);
    // Writable at once: a zero total or idle budget still looks once.
    auto total = WaitBudget::Total(0);
    EXPECT_EQ(total.Wait(pair.client.fd, POLLOUT), WaitResult::kReady);
    auto idle = WaitBudget::Idle(0);
    EXPECT_EQ(idle.Wait(pair.client.fd, POLLOUT), WaitResult::kReady);
    // With no data to read, Idle(0) reports a timeout at once instead of blocking.
    EXPECT_EQ(idle.Wait(pair.client.fd, POLLIN), WaitResult::kTimeout);
    // A zero not-ready budget gives up before looking.
    auto notReady = WaitBudget::NotReady(0, nullptr, 400);
    EXPECT_EQ(notReady.Wait(pair.client.fd, POLLOUT), WaitResult::kTimeout);
    // Even on a writable socket, SendAll under the spent budget sends nothing.
    auto sent = torvin::tcp::SendAll(pair.client.fd, "x", 1, notReady);
    EXPECT_EQ(sent.status, IoStatus::kTimeout);
    EXPECT_EQ(sent.done, 0u);

    // A raised flag wins over a ready socket.
    torvin::tcp::CancelFlag raised{1};
    auto cancelled = WaitBudget::Total(1000, &raised);
    EXPECT_EQ(cancelled.Wait(pair.client.fd, POLLOUT), WaitResult::kCancelled);

    // dup followed by Reset yields a descriptor number that is known to be closed, so waiting on
    // it must fail with EBADF.
    Fd closed(dup(pair.client.fd));
    int number = closed.fd;
    closed.Reset();
    auto bad = WaitBudget::Total(1000);
    EXPECT_EQ(bad.Wait(number, POLLIN), WaitResult::kError);
    EXPECT_EQ(bad.error(), EBADF);
}

TEST(TcpWait, InterruptedWaitsGoOnWithTheTimeLeft) {
    // The handler is installed without SA_RESTART, so the SIGUSR1 sent every 20 ms interrupts each
    // poll. The previous action is restored afterwards so that other tests are unaffected.
    struct sigaction action {};
    struct sigaction previous {};
    action.sa_handler = OnSignal;  // no SA_RESTART: poll() returns EINTR
    sigemptyset(&action.sa_mask);
    ASSERT_EQ(sigaction(SIGUSR1, &action, &previous), 0);

    Pair pair;
    ASSERT_GE(pair.client.fd, 0);
    std::atomic<bool> done{false};
    // The id is taken on the test thread, so pthread_kill hits the thread that is inside Wait.
    pthread_t waiter = pthread_self();
    std::thread signaller([&] {
        auto until = Clock::now() + std::chrono::seconds(8);
        while (!done && Clock::now() < until) {
            pthread_kill(waiter, SIGUSR1);
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    });
    auto start = Clock::now();
    auto budget = WaitBudget::Total(1000);
    WaitResult result = budget.Wait(pair.client.fd, POLLIN);
    double elapsed = SecondsSince(start);
    // Setting done stops the signaller before the join; the 8 s limit only bounds it in case Wait
    // never returns.
    done = true;
    signaller.join();
    sigaction(SIGUSR1, &previous, nullptr);
    EXPECT_EQ(result, WaitResult::kTimeout);
    EXPECT_GE(elapsed, 0.95);
    EXPECT_LT(elapsed, 6.0);  // restarting the whole wait would last while signals come
}

TEST(TcpWait, DescriptorAboveTheSelectLimit) {
    Pair pair;
    ASSERT_GE(pair.client.fd, 0);
    rlimit limit{};
    getrlimit(RLIMIT_NOFILE, &limit);
    // These are descriptor numbers that select cannot hold; for example, with FD_SETSIZE at 1024,
    // high is 1124. The test is skipped when the soft limit does not reach that far.
    const int high = FD_SETSIZE + 100;
    if (limit.rlim_cur <= static_cast<rlim_t>(high)) {
        GTEST_SKIP() << "descriptor limit " << limit.rlim_cur;
    }
    Fd copy(dup2(pair.client.fd, high));
    ASSERT_EQ(copy.fd, high);
    // The data is already queued, so ReceiveAll on the high copy has something to read at once.
    ASSERT_EQ(send(pair.server.fd, "ping", 4, MSG_NOSIGNAL), 4);
    auto budget = WaitBudget::Total(10000);
    char buffer[4];
    auto got = torvin::tcp::ReceiveAll(high, buffer, sizeof(buffer), budget);
    EXPECT_EQ(got.status, IoStatus::kDone);
    EXPECT_EQ(std::string(buffer, 4), "ping");

    // With every lower number taken, a new socket is numbered above the
    // limit; its connect is waited for like any other.
    std::vector<std::unique_ptr<Fd>> taken;
    int lowest = -1;
    // Duplicating until the number reaches FD_SETSIZE + 10 fills every free lower number, so the
    // sockets opened below get numbers above the limit. If dup fails first, lowest is -1 and the
    // assert stops the test.
    while ((lowest = dup(pair.server.fd)) >= 0 && lowest < FD_SETSIZE + 10) {
        taken.emplace_back(new Fd(lowest));
    }
    ASSERT_GE(lowest, FD_SETSIZE + 10);
    taken.emplace_back(new Fd(lowest));
    Listener listener;
    Listener silent(true);
    Resolved open(listener.service());
    Resolved stalled(silent.service());
    auto connectBudget = WaitBudget::Total(10000);
    ConnectResult result;
    Fd connected(torvin::tcp::OpenConnected(open.entry(), connectBudget, false, &result));
    EXPECT_GT(connected.fd, FD_SETSIZE);
    EXPECT_EQ(result.status, ConnectResult::kConnected);
    // The stalled connect on a high descriptor must end through the wait with a timeout, not by
    // failing on the number.
    auto shortBudget = WaitBudget::Total(300);
    EXPECT_EQ(torvin::tcp::OpenConnected(stalled.entry(), shortBudget, false, &result), -1);
    EXPECT_EQ(result.status, ConnectResult::kTimeout);
}

// ---------------------------------------------------------------------------
// Sending and receiving

TEST(TcpTransfer, SomeMovesWhatTheSocketTakesNow) {
    Pair pair;
    ASSERT_GE(pair.client.fd, 0);
    pair.Shrink();
    char buffer[64];
    // Nothing has been sent yet, so the non-blocking receive reports kWouldBlock with nothing
    // done.
    auto none = torvin::tcp::ReceiveSome(pair.client.fd, buffer, sizeof(buffer));
    EXPECT_EQ(none.status, IoStatus::kWouldBlock);
    EXPECT_EQ(none.done, 0u);

    // At 8 MiB the data far exceeds the shrunken buffers, so SendSome takes only part of it and
    // then reports kWouldBlock.
    std::vector<char> big(8 * 1024 * 1024, 'b');
    auto full = torvin::tcp::SendSome(pair.client.fd, big.data(), big.size());
    EXPECT_EQ(full.status, IoStatus::kWouldBlock);
    EXPECT_GT(full.done, 0u);
    EXPECT_LT(full.done, big.size());

    // The peer sends and closes (with nothing of ours unread, so no reset).
    Pair ending;
    ASSERT_GE(ending.client.fd, 0);
    ASSERT_EQ(send(ending.server.fd, "forty", 5, MSG_NOSIGNAL), 5);
    // Closing the server end sends end of stream after the five bytes.
    ending.server.Reset();
    size_t got = 0;
    IoStatus last = IoStatus::kWouldBlock;
    // Each call appends what has arrived at got. The loop ends at the first status other than
    // kWouldBlock, which is expected to be kEnd once "forty" has been read.
    ASSERT_TRUE(testsupport::WaitUntil(
        [&] {
            auto step =
                torvin::tcp::ReceiveSome(ending.client.fd, buffer + got, sizeof(buffer) - got);
            got += step.done;
            last = step.status;
            return last != IoStatus::kWouldBlock;
        },
        10000));
    EXPECT_EQ(last, IoStatus::kEnd);
    EXPECT_EQ(std::string(buffer, got), "forty");

    // The peer is gone: an error result, no SIGPIPE.
    IoStatus status = IoStatus::kDone;
    // The first sends after the close may still be taken locally; a later one fails once the peer
    // has reset the connection, so the send is repeated until it reports kFailed.
    ASSERT_TRUE(testsupport::WaitUntil(
        [&] {
            status = torvin::tcp::SendSome(ending.client.fd, big.data(), 65536).status;
            return status == IoStatus::kFailed;
        },
        10000));
}

TEST(TcpTransfer, AllWaitsForRoomAndData) {
    Pair pair;
    ASSERT_GE(pair.client.fd, 0);
    pair.Shrink();
    // Byte i holds 7 * i modulo 256 (0, 7, 14, … 252, 3), so a lost, repeated or reordered piece
    // makes received differ from payload.
    std::vector<unsigned char> payload(256 * 1024);
    unsigned char next = 0;
    for (auto& byte : payload) {
        byte = next;
        next = static_cast<unsigned char>(next + 7);
    }
    std::vector<unsigned char> received(payload.size());
    // A slow reader: small pieces, so that the sender meets a full socket often.
    std::thread reader([&] {
        size_t done = 0;
        ssize_t n = 1;
        // The reader stops once every byte has come or read returns 0 or -1.
        while (n > 0 && done < received.size()) {
            n = read(pair.server.fd, &received[done],
                     std::min<size_t>(5000, received.size() - done));
            done += (n > 0 ? static_cast<size_t>(n) : 0);
        }
    });
    torvin::tcp::CancelFlag never{0};
    // The budget allows up to 30 s of not-ready time, checked in 400 ms rounds; the flag is never
    // raised.
    auto budget = WaitBudget::NotReady(30000, &never, 400);
    auto sent = torvin::tcp::SendAll(pair.client.fd, payload.data(), payload.size(), budget);
    // Shutting down the write side lets a short reader see end of stream instead of blocking, so
    // the join cannot hang.
    shutdown(pair.client.fd, SHUT_WR);
    reader.join();
    EXPECT_EQ(sent.status, IoStatus::kDone);
    EXPECT_EQ(sent.done, payload.size());
    EXPECT_EQ(received, payload);

    // A peek returns the first bytes and leaves them for the next receive.
    ASSERT_EQ(send(pair.server.fd, "peekaboo", 8, MSG_NOSIGNAL), 8);
    char buffer[8];
    auto peekBudget = WaitBudget::Total(10000);
    // A peek may return fewer than 8 bytes, so only some progress is required; the receive that
    // follows must still get all eight.
    auto peeked =
        torvin::tcp::ReceiveAll(pair.client.fd, buffer, sizeof(buffer), peekBudget, MSG_PEEK);
    EXPECT_EQ(peeked.status, IoStatus::kDone);
    EXPECT_GT(peeked.done, 0u);
    auto all = torvin::tcp::ReceiveAll(pair.client.fd, buffer, sizeof(buffer), peekBudget);
    EXPECT_EQ(all.status, IoStatus::kDone);
    EXPECT_EQ(std::string(buffer, 8), "peekaboo");
}

// Pieces arrive at 0, 400, 800, 1200 ms and so on. Idle(2000) restarts with each piece, so all 12
// bytes arrive. Total(1000) ends after 1 s with about three pieces (6 bytes), fewer than the 12
// asked for.
TEST(TcpTransfer, IdleBudgetStartsOverWithEveryPieceTotalDoesNot) {
    struct Case {
        bool idle;
        IoStatus expected;
    } cases[] = {{true, IoStatus::kDone}, {false, IoStatus::kTimeout}};
    for (const auto& c : cases) {
        Pair pair;
        ASSERT_GE(pair.client.fd, 0);
        // Six pieces 400 ms apart: about 2 s in all, never 2 s without data.
        std::atomic<bool> stop{false};
        std::thread writer([&] {
            for (int n = 0; n < 6 && !stop; ++n) {
                send(pair.server.fd, "ab", 2, MSG_NOSIGNAL);
                std::this_thread::sleep_for(std::chrono::milliseconds(400));
            }
        });
        char buffer[12];
        auto budget = c.idle ? WaitBudget::Idle(2000) : WaitBudget::Total(1000);
        auto got = torvin::tcp::ReceiveAll(pair.client.fd, buffer, sizeof(buffer), budget);
        // Raising stop ends the writer's loop early in the total case, so the join does not wait
        // for all six pieces.
        stop = true;
        writer.join();
        EXPECT_EQ(got.status, c.expected) << (c.idle ? "idle" : "total");
        if (c.idle) {
            EXPECT_EQ(std::string(buffer, sizeof(buffer)), "abababababab");
        } else {
            EXPECT_LT(got.done, sizeof(buffer));
        }
    }
}

// The offsets 1 and 3 make the accesses unaligned. Reading 16 bits at offset 2 spans both values:
// 0x0B followed by 0xF1 gives 0x0BF1.
TEST(BigEndian, NumbersAtAnyOffset) {
    unsigned char bytes[7] = {};
    torvin::PutBe16(bytes + 1, 0x0A0B);
    torvin::PutBe32(bytes + 3, 0xF1020304u);
    const unsigned char expected[7] = {0, 0x0A, 0x0B, 0xF1, 0x02, 0x03, 0x04};
    EXPECT_EQ(memcmp(bytes, expected, sizeof(bytes)), 0);
    EXPECT_EQ(torvin::GetBe16(bytes + 1), 0x0A0B);
    EXPECT_EQ(torvin::GetBe32(bytes + 3), 0xF1020304u);
    EXPECT_EQ(torvin::GetBe16(bytes + 2), 0x0BF1);
}
