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
#include <map>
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
    // Socket pairs keep no TCP counts: a byte waiting to be read tells that
    // the client has sent.
    std::vector<const void*> shut;
    IdleConnections idle(3000, 2, 1000, [&](const void* key) { shut.push_back(key); });
    std::vector<Pair> pairs(5);
    int keys[5];
    auto open = [&](int i, int64_t ms) { idle.Opened(&keys[i], pairs[i].watched, ms); };
    // Three open at 0, 100, 200 ms; the third sends its request.
    open(0, 0);
    open(1, 100);
    open(2, 200);
    idle.RequestSeen(&keys[2]);
    EXPECT_EQ(idle.Count(), 2u);
    EXPECT_EQ(idle.Sweep(500), 2500);  // the first's deadline is at 3000
    // Above the cap, but none has had its grace: none is judged, and the
    // sweep is due when the first's grace ends.
    open(3, 600);
    open(4, 700);
    ASSERT_EQ(send(pairs[0].peer, "\x16", 1, MSG_NOSIGNAL), 1);
    EXPECT_EQ(idle.Sweep(700), 300);
    EXPECT_EQ(idle.Sweep(1599), 1);  // two past their grace, at the cap
    for (const Pair& pair : pairs) {
        EXPECT_FALSE(pair.Shut());
    }
    // The third past its grace: of those that sent nothing the earliest
    // gives way, then the next as the last one's grace ends.
    EXPECT_EQ(idle.Sweep(1600), 100);
    EXPECT_TRUE(pairs[1].Shut());
    EXPECT_FALSE(pairs[0].Shut());
    EXPECT_EQ(idle.Sweep(1700), 1300);
    EXPECT_TRUE(pairs[3].Shut());
    EXPECT_FALSE(pairs[4].Shut());
    // The deadline: 3000 ms after each was opened, whatever it sent.
    EXPECT_EQ(idle.Sweep(3000), 700);
    EXPECT_TRUE(pairs[0].Shut());
    EXPECT_FALSE(pairs[4].Shut());
    EXPECT_EQ(idle.Sweep(5000), -1);
    EXPECT_TRUE(pairs[4].Shut());
    EXPECT_EQ(shut, (std::vector<const void*>{&keys[1], &keys[3], &keys[0], &keys[4]}));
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
    // How far the client has got when the watch looks.
    enum Said {
        kNothing,
        kAByte,      // a byte, as a handshake's first record would come
        kAByteRead,  // that byte, read by the watched end as the kit reads a handshake
        kAnswered,   // that byte, read and answered (a handshake under way)
    };
    // False when the client's byte did not arrive.
    bool Say(Said said) const {
        if (said == kNothing) {
            return true;
        }
        auto arrived = [&] {
            pollfd p{watched, POLLIN, 0};
            return poll(&p, 1, 0) == 1;
        };
        if (send(client, "\x16", 1, MSG_NOSIGNAL) != 1 || !WaitUntil(arrived, 20000)) {
            return false;
        }
        char byte;
        return said == kAByte ||
               (recv(watched, &byte, 1, 0) == 1 &&
                (said == kAByteRead || send(watched, "\x16", 1, MSG_NOSIGNAL) == 1));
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

TEST_F(IdleConnectionsOnTcp, WhoGivesWayOnceTheirGraceIsOver) {
    constexpr int64_t kDeadlineMs = 10000;
    constexpr int64_t kGraceMs = 1000;
    // One letter a connection, in the order they came: what its client had
    // said when the sweep looked ("-" nothing, "b" a byte, "r" a byte the
    // watched end read, "a" a byte read and answered), and whether the sweep
    // shut it ("x") or not (".").
    const std::map<char, TcpPair::Said> said = {{'-', TcpPair::kNothing},
                                                {'b', TcpPair::kAByte},
                                                {'r', TcpPair::kAByteRead},
                                                {'a', TcpPair::kAnswered}};
    struct Case {
        const char* name;
        size_t cap;
        std::string said;
        std::vector<int64_t> openedMs;
        int64_t sweepMs;
        std::string shut;
        int64_t next;  // what the sweep returns
    };
    const Case cases[] = {
        // A newcomer is judged only once its grace is over, whatever those
        // before it sent; then, if it sent nothing, it gives way.
        {"newcomer in its grace: none judged", 2, "bb-", {0, 0, 1500}, 1500, "...", 1000},
        {"silent past its grace: it gives way", 2, "bb-", {0, 0, 1500}, 2500, "..x", 7500},
        {"heard in its grace: earliest speaker goes", 2, "bbb", {0, 0, 1500}, 2500, "x..", 7500},
        // The kit's later connections may lie below the earlier ones in
        // memory (the keys are given in reverse): neither the time nor the
        // key tells which came first.
        {"burst: earliest go, not latest", 2, "-----", {0, 0, 0, 0, 0}, 1000, "xxx..", 9000},
        {"silent before stray byte, handshake", 2, "a-b-", {0, 100, 200, 300}, 1300, ".x.x", 8700},
        {"bytes count once read", 1, "r-", {0, 100}, 1100, ".x", 8900},
        {"unanswered bytes before a handshake", 1, "abr", {0, 100, 200}, 1200, ".xx", 8800},
        {"all under way: the earliest goes", 1, "aa", {0, 100}, 1100, "x.", 9000},
        {"at the cap none goes", 3, "---", {0, 0, 0}, 5000, "...", 5000},
        {"the deadline shuts those under way too", 5, "a-", {0, 500}, kDeadlineMs, "x.", 500},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        IdleConnections idle(kDeadlineMs, c.cap, kGraceMs);
        const size_t count = c.said.size();
        ASSERT_EQ(c.openedMs.size(), count);
        std::vector<std::unique_ptr<TcpPair>> pairs;
        std::vector<int> keys(count);
        for (size_t i = 0; i < count; ++i) {
            pairs.push_back(Connect());
            ASSERT_TRUE(pairs[i]->Say(said.at(c.said[i]))) << i;
            idle.Opened(&keys[count - 1 - i], pairs[i]->watched, c.openedMs[i]);
        }
        EXPECT_EQ(idle.Sweep(c.sweepMs), c.next);
        std::string shut;
        for (const auto& pair : pairs) {
            shut += pair->Shut() ? 'x' : '.';
        }
        EXPECT_EQ(shut, c.shut);
    }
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
