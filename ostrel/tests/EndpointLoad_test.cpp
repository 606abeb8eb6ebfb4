// What keeps the endpoint answering under load and through hastor's end: the
// long-operation queue, the watch over connections without a request, the
// waits bound to a hastor, and the start-result wait against hastor's limit.
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "IdleConnections.h"
#include "LongOperations.h"
#include "OstrelTuning.h"
#include "TestSupport.h"
#include "Torvin/AgentProtocol.h"
#include "WebServer.h"

namespace {

using Clock = std::chrono::steady_clock;
using testsupport::WaitUntil;

TEST(LongOperationsTest, OneAtATimeInOrderAndTheQueuedOnesFinishAtStop) {
    LongOperations queue(3);
    std::mutex mutex;
    std::vector<std::string> done;
    auto note = [&](const std::string& what) {
        std::lock_guard<std::mutex> lock(mutex);
        done.push_back(what);
    };
    EXPECT_FALSE(queue.Post([&](bool) { note("before start"); }));
    ASSERT_TRUE(queue.Start());
    EXPECT_FALSE(queue.Busy());

    std::atomic<bool> release{false};
    std::atomic<int> running{0};
    std::atomic<int> most{0};
    auto job = [&](const std::string& name, bool hold) {
        return [&, name, hold](bool run) {
            if (!run) {
                note(name + " not run");
                return;
            }
            int now = ++running;
            most = std::max(most.load(), now);
            while (hold && !release) {
                std::this_thread::sleep_for(std::chrono::milliseconds(2));
            }
            note(name);
            --running;
        };
    };
    ASSERT_TRUE(queue.Post(job("first", true)));
    ASSERT_TRUE(queue.Post(job("second", false)));
    ASSERT_TRUE(queue.Post(job("third", false)));
    EXPECT_TRUE(queue.Busy());
    // Three wait behind the one in hand at most.
    ASSERT_TRUE(WaitUntil([&] { return running == 1; }, 20000));
    ASSERT_TRUE(queue.Post(job("fourth", false)));
    EXPECT_FALSE(queue.Post(job("refused", false)));
    release = true;
    ASSERT_TRUE(WaitUntil([&] { return !queue.Busy(); }, 20000));
    EXPECT_EQ(most, 1);

    // A stop lets the job in hand end; those behind it finish without running.
    // (A queue without a practical limit: only the stop refuses the probes.)
    LongOperations stopping(SIZE_MAX);
    ASSERT_TRUE(stopping.Start());
    release = false;
    ASSERT_TRUE(stopping.Post(job("held", true)));
    ASSERT_TRUE(WaitUntil([&] { return running == 1; }, 20000));
    ASSERT_TRUE(stopping.Post(job("queued", false)));
    std::thread stopper([&] { stopping.Stop(); });
    // Released once the stop has begun (jobs that do nothing probe for it).
    EXPECT_TRUE(WaitUntil([&] { return !stopping.Post([](bool) {}); }, 20000));
    release = true;
    stopper.join();
    EXPECT_FALSE(stopping.Post(job("after stop", false)));
    std::lock_guard<std::mutex> lock(mutex);
    EXPECT_EQ(done, (std::vector<std::string>{"first", "second", "third", "fourth", "held",
                                              "queued not run"}));
}

// One end of a socket pair stands for an accepted connection; the other shows
// whether the watch shut it.
struct Pair {
    int watched = -1;
    int peer = -1;
    Pair() {
        int fds[2];
        if (socketpair(AF_UNIX, SOCK_STREAM, 0, fds) == 0) {
            watched = fds[0];
            peer = fds[1];
        }
    }
    ~Pair() {
        close(watched);
        close(peer);
    }
    bool Shut() const {
        char byte;
        return recv(peer, &byte, 1, MSG_DONTWAIT) == 0;
    }
};

TEST(IdleConnectionsTest, TheDeadlineAndTheCapShutConnectionsWithoutARequest) {
    IdleConnections idle(1000, 3);
    std::vector<Pair> pairs(6);
    int keys[6];
    // Three open at 0, 100, 200 ms; the third sends its request.
    for (int i = 0; i < 3; ++i) {
        idle.Opened(&keys[i], pairs[i].watched, i * 100);
    }
    idle.RequestSeen(&keys[2]);
    EXPECT_EQ(idle.Count(), 2u);
    EXPECT_EQ(idle.Sweep(500), 500);  // the first's deadline is at 1000
    // Above the cap the oldest gives way, one for each new one.
    idle.Opened(&keys[3], pairs[3].watched, 600);
    EXPECT_FALSE(pairs[0].Shut());
    idle.Opened(&keys[4], pairs[4].watched, 700);
    EXPECT_TRUE(pairs[0].Shut());
    EXPECT_FALSE(pairs[1].Shut());
    idle.Opened(&keys[5], pairs[5].watched, 800);
    EXPECT_TRUE(pairs[1].Shut());
    EXPECT_FALSE(pairs[3].Shut());
    // The deadline: 1000 ms after each was opened.
    EXPECT_EQ(idle.Sweep(1599), 1);
    EXPECT_FALSE(pairs[3].Shut());
    EXPECT_EQ(idle.Sweep(1600), 100);
    EXPECT_TRUE(pairs[3].Shut());
    EXPECT_FALSE(pairs[4].Shut());
    EXPECT_EQ(idle.Sweep(5000), -1);
    EXPECT_TRUE(pairs[4].Shut());
    EXPECT_TRUE(pairs[5].Shut());
    // The one that sent its request is never shut; closed ones are forgotten.
    EXPECT_FALSE(pairs[2].Shut());
    for (int& key : keys) {
        idle.Closed(&key);
    }
    EXPECT_EQ(idle.Count(), 0u);
}

// A TCP connection on loopback: the accepted end is watched, as the
// endpoint's own are; its client may send.
struct TcpPair {
    int watched = -1;
    int client = -1;
    TcpPair(int listener, uint16_t port) {
        client = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(port);
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (client >= 0 &&
            connect(client, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0) {
            watched = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        }
    }
    ~TcpPair() {
        close(watched);
        close(client);
    }
    TcpPair(const TcpPair&) = delete;
    TcpPair& operator=(const TcpPair&) = delete;
    // A byte from the client, as a handshake's first record would come;
    // true once it has arrived.
    bool Send() const {
        if (send(client, "\x16", 1, MSG_NOSIGNAL) != 1) {
            return false;
        }
        return WaitUntil(
            [&] {
                pollfd p{watched, POLLIN, 0};
                return poll(&p, 1, 0) == 1;
            },
            20000);
    }
    // Shut down both ways by the watch (the watched end's own state, known
    // at once, whatever the client has seen of it yet).
    bool Shut() const {
        pollfd p{watched, 0, 0};
        return poll(&p, 1, 0) == 1 && (p.revents & POLLHUP) != 0;
    }
};

class IdleConnectionsOnTcp : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_GE(listener_.fd, 0); }
    std::unique_ptr<TcpPair> Connect() {
        std::unique_ptr<TcpPair> pair(new TcpPair(listener_.fd, port_));
        EXPECT_GE(pair->watched, 0);
        return pair;
    }

    uint16_t port_ = 0;
    testsupport::Fd listener_{testsupport::ListenOnLoopback(port_)};
};

TEST_F(IdleConnectionsOnTcp, InABurstTheEarliestGiveWayNeverTheLatest) {
    // A burst comes within one millisecond, and the kit's later connections
    // may well lie below the earlier ones in memory: neither the time nor
    // the key tells which came first.
    IdleConnections idle(1000, 3);
    std::vector<std::unique_ptr<TcpPair>> pairs;
    int keys[6];
    for (int i = 0; i < 6; ++i) {
        pairs.push_back(Connect());
        idle.Opened(&keys[5 - i], pairs[i]->watched, 0);
        // Each one above the cap closes the earliest still open.
        for (int j = 0; j <= i; ++j) {
            EXPECT_EQ(pairs[j]->Shut(), j < i - 2) << "after " << i << ", connection " << j;
        }
    }
}

TEST_F(IdleConnectionsOnTcp, ThoseThatSentNothingGiveWayBeforeOneUnderway) {
    IdleConnections idle(1000, 2);
    int keys[5];
    // The first has begun its handshake when two that send nothing come.
    auto underway = Connect();
    idle.Opened(&keys[0], underway->watched, 0);
    ASSERT_TRUE(underway->Send());
    auto silent = Connect();
    idle.Opened(&keys[1], silent->watched, 100);
    auto later = Connect();
    idle.Opened(&keys[2], later->watched, 200);
    EXPECT_FALSE(underway->Shut());
    EXPECT_TRUE(silent->Shut());
    EXPECT_FALSE(later->Shut());
    // The bytes count once read, as the kit reads a handshake.
    char byte;
    ASSERT_EQ(recv(underway->watched, &byte, 1, 0), 1);
    auto another = Connect();
    idle.Opened(&keys[3], another->watched, 300);
    EXPECT_FALSE(underway->Shut());
    EXPECT_TRUE(later->Shut());
    EXPECT_FALSE(another->Shut());
    // When every one has sent something, the earliest of all gives way.
    ASSERT_TRUE(another->Send());
    auto last = Connect();
    ASSERT_TRUE(last->Send());
    idle.Opened(&keys[4], last->watched, 400);
    EXPECT_TRUE(underway->Shut());
    EXPECT_FALSE(another->Shut());
    EXPECT_FALSE(last->Shut());
    // The deadline holds for those under way all the same.
    EXPECT_EQ(idle.Sweep(1300), 100);
    EXPECT_TRUE(another->Shut());
    EXPECT_EQ(idle.Sweep(1400), -1);
    EXPECT_TRUE(last->Shut());
}

TEST(RemoteSessionWaitTest, CoversHastorsLimitWithAMargin) {
    struct Case {
        const char* limit;  // hastor's limit as the agent is told it
        const char* whole;  // the whole wait
        int64_t expected;
    } cases[] = {
        {nullptr, nullptr, ostrel::kDesktopStartLimitMs + ostrel::kRemoteSessionWaitMarginMs},
        {"1500", nullptr, 1500 + ostrel::kRemoteSessionWaitMarginMs},
        {"1500", "3000", 3000},
        {"junk", nullptr, ostrel::kDesktopStartLimitMs + ostrel::kRemoteSessionWaitMarginMs},
    };
    for (const Case& c : cases) {
        for (auto& v : {std::make_pair(ostrel::kDesktopStartLimitEnv, c.limit),
                        std::make_pair(ostrel::kRemoteSessionWaitEnv, c.whole)}) {
            if (v.second != nullptr) {
                setenv(v.first, v.second, 1);
            } else {
                unsetenv(v.first);
            }
        }
        EXPECT_EQ(ostrel::RemoteSessionWaitMs(), c.expected) << (c.limit ? c.limit : "-");
    }
    unsetenv(ostrel::kDesktopStartLimitEnv);
    unsetenv(ostrel::kRemoteSessionWaitEnv);
    // In service the wait outlasts hastor's own limit by a margin that a
    // last desktop query and the answer's way back fit into.
    EXPECT_GE(ostrel::kRemoteSessionWaitMarginMs, 10 * 1000);
    // hastor's limit covers the machine becoming ready and the desktop
    // program fetching its parameters.
    EXPECT_EQ(ostrel::kDesktopStartLimitMs,
              int64_t{torvin::kDesktopStartLimitMs} + torvin::kDesktopParamsWaitMs);
}

class HastorBoundWaits : public ::testing::Test {
protected:
    testsupport::TempRoot root_;
    WebServer server_;
};

TEST_F(HastorBoundWaits, TheEndOfAHastorEndsTheWaitsBoundToItAtOnce) {
    // Bound to hastor 2, to hastor 3 and to none; hastor 2 ends.
    EventWait two, three, unbound;
    server_.LockEvent(two, kEventStartResult, server_.NextEventId());
    server_.BindToHastor(two, 2);
    server_.LockEvent(three, kEventServiceStarted);
    server_.BindToHastor(three, 3);
    server_.LockEvent(unbound, kEventServiceStarted);
    std::thread end([&] { server_.EndHastorWaits(2, "test"); });
    auto start = Clock::now();
    EXPECT_FALSE(server_.WaitEvent(two, 60000));
    EXPECT_LT(Clock::now() - start, std::chrono::seconds(30));
    end.join();
    EXPECT_TRUE(two.ended);
    EXPECT_EQ(two.result, -1);
    EXPECT_FALSE(server_.WaitEvent(three, 0));
    EXPECT_FALSE(three.ended);
    EXPECT_FALSE(unbound.ended);
    // A wait bound after its hastor ended ends at once; a later end ends
    // the waits of earlier hastors too.
    EventWait late;
    server_.LockEvent(late, kEventServiceStarted);
    server_.BindToHastor(late, 2);
    EXPECT_TRUE(late.ended);
    EXPECT_FALSE(server_.WaitEvent(late, 60000));
    server_.EndHastorWaits(4, "test");
    EXPECT_TRUE(three.ended);
    EXPECT_FALSE(unbound.ended);

    // An answer that came before the end still counts.
    uint32_t id = server_.NextEventId();
    EventWait answered;
    server_.LockEvent(answered, kEventStartResult, id);
    server_.BindToHastor(answered, 5);
    server_.NotifyEvent(kEventStartResult, 4, id);
    server_.EndHastorWaits(5, "test");
    EXPECT_TRUE(server_.WaitEvent(answered, 60000));
    EXPECT_EQ(answered.result, 4);

    // The agent's stop ends every wait, and every later one.
    std::thread stop([&] { server_.EndAllWaits("test"); });
    EXPECT_FALSE(server_.WaitEvent(unbound, 60000));
    stop.join();
    EXPECT_TRUE(unbound.ended);
    EventWait after;
    server_.LockEvent(after, kEventServiceStarted);
    EXPECT_FALSE(server_.WaitEvent(after, 60000));
    EXPECT_TRUE(after.ended);
}

}  // namespace
