/*
 * Tests Selector, a select loop over registered SocketBase objects. Register takes a heap socket
 * keyed by its descriptor, and destroying the selector deletes every socket and closes its
 * descriptor. Process waits up to the timeout given second to the constructor, then calls OnRead,
 * OnWrite or OnError as the socket's events mask asks. A handler result of -1, or Unregister,
 * deletes the socket after the pass. TestSocket writes each callback and its own deletion to a
 * Journal that outlives it. Socket pairs give descriptors whose other end the test writes to.
 */
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "TestSupport.h"
#include "Torvin/Selector.h"

namespace {

// What happened to the test sockets, kept outside them so that it outlives them.
struct Journal {
    // The callbacks in the order they ran, each as "tag:event".
    std::vector<std::string> calls;
    // The tags of sockets that have been destroyed.
    std::set<std::string> deleted;
};

class TestSocket : public SocketBase {
public:
    TestSocket(Selector* owner, int fd, const std::string& tag, Journal* journal)
        : SocketBase(owner, fd), tag_(tag), journal_(journal) {}
    // The selector deletes its sockets. Recording the deletion here lets tests see it without
    // touching the freed object.
    ~TestSocket() override { journal_->deleted.insert(tag_); }

    int OnRead() override { return Handle("read", onRead); }
    int OnWrite() override { return Handle("write", onWrite); }
    int OnError() override { return Handle("error", onError); }

    std::function<int()> onRead;
    std::function<int()> onWrite;
    std::function<int()> onError;

private:
    // Logs the call, then runs the handler. With no handler set it returns 0, which keeps the
    // socket registered.
    int Handle(const char* what, const std::function<int()>& handler) {
        journal_->calls.push_back(tag_ + ":" + what);
        return handler ? handler() : 0;
    }
    std::string tag_;
    Journal* journal_;
};

struct Pair {
    int a = -1;
    int b = -1;
    Pair() {
        int fds[2];
        // Non-blocking, so a handler that reads more than is pending returns at once instead of
        // hanging.
        EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, fds), 0);
        a = fds[0];
        b = fds[1];
    }
    ~Pair() {
        // Only the end the test kept; the other belongs to the selector.
        if (b != -1) {
            close(b);
        }
    }
};

bool IsOpen(int fd) {
    return fcntl(fd, F_GETFD) != -1;
}

TestSocket* Add(Selector& selector, int fd, const std::string& tag, Journal& journal, int events) {
    // Made with new because the selector deletes the sockets it holds. The events mask is set
    // before Register reads it.
    auto* sock = new TestSocket(&selector, fd, tag, &journal);
    sock->events = events;
    EXPECT_TRUE(selector.Register(sock));
    return sock;
}

long ElapsedMs(std::chrono::steady_clock::time_point start) {
    return static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                 std::chrono::steady_clock::now() - start)
                                 .count());
}

}  // namespace

TEST(Selector, ReadAndWriteCallbacks) {
    Journal journal;
    Selector selector(1000, 200);
    ASSERT_TRUE(selector.Init());
    Pair pair;
    TestSocket* sock = Add(selector, pair.a, "s", journal, SOCK_EVENT_READ);
    std::string received;
    sock->onRead = [&] {
        char buf[16];
        ssize_t n = read(sock->GetHandle(), buf, sizeof(buf));
        if (n > 0) {
            received.append(buf, static_cast<size_t>(n));
        }
        return 0;
    };
    ASSERT_EQ(write(pair.b, "ping", 4), 4);
    // One Process call is one select pass, and "ping" is already pending, so OnRead runs once.
    ASSERT_TRUE(selector.Process());
    EXPECT_EQ(received, "ping");
    EXPECT_EQ(journal.calls, std::vector<std::string>{"s:read"});

    // Ask for write readiness: the next cycle writes.
    sock->events = SOCK_EVENT_READ | SOCK_EVENT_WRITE;
    // ChangeEvent makes the selector take up the new mask.
    selector.ChangeEvent(sock);
    sock->onWrite = [&] {
        EXPECT_EQ(write(sock->GetHandle(), "pong", 4), 4);
        // Write interest is dropped from inside the handler. A socket pair is writable nearly all
        // the time, so leaving it on would fire OnWrite on every pass.
        sock->events = SOCK_EVENT_READ;
        selector.ChangeEvent(sock);
        return 0;
    };
    journal.calls.clear();
    ASSERT_TRUE(selector.Process());
    EXPECT_EQ(journal.calls, std::vector<std::string>{"s:write"});
    char buf[8] = {};
    EXPECT_EQ(read(pair.b, buf, sizeof(buf)), 4);
    EXPECT_EQ(std::string(buf), "pong");
    EXPECT_EQ(selector.FindSocketServer(pair.a), sock);
    // An unknown descriptor gives nullptr.
    EXPECT_EQ(selector.FindSocketServer(pair.a + 100), nullptr);
}

// Exceptional conditions: urgent data on a loopback TCP connection.
TEST(Selector, ErrorCallbackOnUrgentData) {
    int listener = socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(listener, 0);
    sockaddr_in addr = {};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Binding port 0 lets the system pick a free port, which getsockname reads back for connect.
    ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
    ASSERT_EQ(listen(listener, 1), 0);
    socklen_t len = sizeof(addr);
    ASSERT_EQ(getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len), 0);
    int client = socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_EQ(connect(client, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
    int server = accept(listener, nullptr, nullptr);
    ASSERT_GE(server, 0);
    // The listener is not needed after the one accept.
    close(listener);

    Journal journal;
    Selector selector(1000, 2000);
    selector.Init();
    // Only error interest is asked for, so the out-of-band byte has to reach OnError through
    // select's exceptional set.
    TestSocket* sock = Add(selector, server, "tcp", journal, SOCK_EVENT_ERROR);
    ASSERT_TRUE(sock->SetSocketBlock(false));
    EXPECT_NE(fcntl(server, F_GETFL) & O_NONBLOCK, 0);
    ASSERT_EQ(send(client, "!", 1, MSG_OOB), 1);
    ASSERT_TRUE(selector.Process());
    EXPECT_EQ(journal.calls, std::vector<std::string>{"tcp:error"});
    // The default handler result of the derived class keeps it.
    EXPECT_TRUE(journal.deleted.empty());
    // SetSocketBlock switches O_NONBLOCK both ways, as the fcntl checks confirm.
    ASSERT_TRUE(sock->SetSocketBlock(true));
    EXPECT_EQ(fcntl(server, F_GETFL) & O_NONBLOCK, 0);
    close(client);
}

// -1 from OnRead removes the socket after the pass; its OnWrite still runs.
TEST(Selector, RemovalAskedByAHandlerWaitsForTheEndOfThePass) {
    Journal journal;
    Selector selector(1000, 200);
    selector.Init();
    Pair first;
    Pair second;
    TestSocket* a = Add(selector, first.a, "a", journal, SOCK_EVENT_READ | SOCK_EVENT_WRITE);
    TestSocket* b = Add(selector, second.a, "b", journal, SOCK_EVENT_READ);
    ASSERT_EQ(write(first.b, "x", 1), 1);
    ASSERT_EQ(write(second.b, "y", 1), 1);
    a->onRead = [&] {
        EXPECT_TRUE(journal.deleted.empty());
        return -1;
    };
    // b also asks for a's removal from inside its own handler: removed once.
    b->onRead = [&] {
        EXPECT_TRUE(journal.deleted.empty());
        // Unregister is called from inside a pass. The socket stays alive until the pass ends, so
        // a's OnWrite still runs.
        selector.Unregister(a);
        return 0;
    };
    const int fdA = first.a;
    ASSERT_TRUE(selector.Process());
    std::vector<std::string> expected = {"a:read", "a:write", "b:read"};
    // The test expects sockets to be served in ascending descriptor order, so the expected order
    // flips when b has the lower number.
    if (first.a > second.a) {
        expected = {"b:read", "a:read", "a:write"};
    }
    EXPECT_EQ(journal.calls, expected);
    EXPECT_EQ(journal.deleted, std::set<std::string>{"a"});
    EXPECT_EQ(selector.FindSocketServer(fdA), nullptr);
    // The deleted socket's descriptor was closed with it.
    EXPECT_FALSE(IsOpen(fdA));
    EXPECT_EQ(selector.FindSocketServer(second.a), b);
}

// A handler that closes its own socket and returns -1 has it removed too.
TEST(Selector, HandlerThatClosesItsSocketIsRemoved) {
    Journal journal;
    Selector selector(1000, 200);
    selector.Init();
    Pair pair;
    TestSocket* sock = Add(selector, pair.a, "c", journal, SOCK_EVENT_READ);
    sock->onRead = [&] {
        sock->Close();
        return -1;
    };
    ASSERT_EQ(write(pair.b, "x", 1), 1);
    ASSERT_TRUE(selector.Process());
    EXPECT_EQ(journal.deleted, std::set<std::string>{"c"});
    // With the last socket gone, the highest descriptor falls back to -1.
    EXPECT_EQ(selector.GetMaxFd(), -1);
    // Nothing stale is left: the next cycle times out quietly.
    testsupport::LogCapture log;
    // A stale closed descriptor left in the set would make select fail and log "select failed".
    EXPECT_TRUE(selector.Process());
    EXPECT_FALSE(log.Contains("select failed"));
}

TEST(Selector, HighestDescriptorBookkeeping) {
    Journal journal;
    Selector selector(1000, 10);
    selector.Init();
    EXPECT_EQ(selector.GetMaxFd(), -1);
    Pair p1, p2, p3;
    std::vector<int> fds = {p1.a, p2.a, p3.a};
    std::sort(fds.begin(), fds.end());
    std::vector<TestSocket*> socks;
    for (int fd : fds) {
        socks.push_back(Add(selector, fd, std::to_string(fd), journal, SOCK_EVENT_READ));
    }
    EXPECT_EQ(selector.GetMaxFd(), fds[2]);
    selector.Unregister(socks[1]);  // not the highest: unchanged
    EXPECT_EQ(selector.GetMaxFd(), fds[2]);
    selector.Unregister(socks[2]);  // the highest: lowered to the next registered one
    EXPECT_EQ(selector.GetMaxFd(), fds[0]);
    // Still served after the change.
    ASSERT_EQ(write(fds[0] == p1.a ? p1.b : (fds[0] == p2.a ? p2.b : p3.b), "x", 1), 1);
    journal.calls.clear();
    ASSERT_TRUE(selector.Process());
    EXPECT_EQ(journal.calls, std::vector<std::string>{std::to_string(fds[0]) + ":read"});
    selector.Unregister(socks[0]);
    EXPECT_EQ(selector.GetMaxFd(), -1);
    EXPECT_EQ(journal.deleted.size(), 3u);
}

TEST(Selector, NotRunningReturnsAtOnce) {
    Selector selector(1000, 2000);
    // Process returns false before Init and after Uninit without waiting. The check against 1000
    // ms holds even though the timeout is 2000.
    auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(selector.Process());
    Journal journal;
    selector.Init();
    Pair pair;
    TestSocket* sock = Add(selector, pair.a, "u", journal, SOCK_EVENT_READ);
    selector.Uninit();
    EXPECT_FALSE(selector.Process());
    EXPECT_LT(ElapsedMs(start), 1000);
    // Uninit closed the socket but left it registered.
    EXPECT_EQ(sock->GetHandle(), -1);
    EXPECT_FALSE(IsOpen(pair.a));
    EXPECT_TRUE(journal.deleted.empty());
    // Clear deletes the sockets that Uninit left registered.
    selector.Clear();
    EXPECT_EQ(journal.deleted, std::set<std::string>{"u"});
}

TEST(Selector, EachCycleWaitsTheTimeOut) {
    Journal journal;
    Selector selector(1000, 100);
    selector.Init();
    Pair pair;
    Add(selector, pair.a, "idle", journal, SOCK_EVENT_READ);
    for (int i = 0; i < 2; ++i) {
        auto start = std::chrono::steady_clock::now();
        EXPECT_TRUE(selector.Process());
        long elapsed = ElapsedMs(start);
        // 80 ms gives slack below the 100 ms timeout for clock rounding. The 2000 ms bound catches
        // a pass that blocks far longer.
        EXPECT_GE(elapsed, 80);
        EXPECT_LT(elapsed, 2000);
    }
    EXPECT_TRUE(journal.calls.empty());
}

TEST(Selector, FindsSocketsByName) {
    Journal journal;
    Selector selector(1000, 10);
    selector.Init();
    Pair p1, p2;
    TestSocket* agent = Add(selector, p1.a, "agent", journal, SOCK_EVENT_READ);
    // name is a fixed char array, so snprintf bounds and terminates it.
    snprintf(agent->name, sizeof(agent->name), "%s", "CSAGENTSOCKET");
    TestSocket* other = Add(selector, p2.a, "other", journal, SOCK_EVENT_READ);
    snprintf(other->name, sizeof(other->name), "%s", "client-1");
    // Lookup by name ignores letter case and needs the whole name. A prefix, an empty string or
    // null finds nothing.
    EXPECT_EQ(selector.GetSocketByName("csagentsocket"), agent);
    EXPECT_EQ(selector.GetSocketByName("CLIENT-1"), other);
    EXPECT_EQ(selector.GetSocketByName("CSAGENT"), nullptr);
    EXPECT_EQ(selector.GetSocketByName(""), nullptr);
    EXPECT_EQ(selector.GetSocketByName(nullptr), nullptr);
    // CheckCmsExist gives the same answer by name, ignoring case.
    EXPECT_TRUE(selector.CheckCmsExist("CsAgentSocket"));
    EXPECT_FALSE(selector.CheckCmsExist("CSAGENT"));
    EXPECT_FALSE(selector.CheckCmsExist(""));
}

// A socket registered under a descriptor already in use replaces the old one.
TEST(Selector, RegisterReplacesAndReRegisterKeeps) {
    Journal journal;
    Selector selector(1000, 10);
    selector.Init();
    Pair pair;
    TestSocket* first = Add(selector, pair.a, "first", journal, SOCK_EVENT_READ);
    // The same object again: kept, not deleted.
    first->events = SOCK_EVENT_READ | SOCK_EVENT_WRITE;
    // Registering the same object again updates it and deletes nothing.
    EXPECT_TRUE(selector.Register(first));
    EXPECT_TRUE(journal.deleted.empty());
    TestSocket* second = Add(selector, pair.a, "second", journal, SOCK_EVENT_READ);
    EXPECT_EQ(journal.deleted, std::set<std::string>{"first"});
    EXPECT_EQ(selector.FindSocketServer(pair.a), second);
    // The descriptor went over to the new socket and stays open.
    EXPECT_TRUE(IsOpen(pair.a));
    ASSERT_EQ(write(pair.b, "x", 1), 1);
    journal.calls.clear();
    selector.Process();
    EXPECT_EQ(journal.calls, std::vector<std::string>{"second:read"});
    // Register refuses a null socket.
    EXPECT_FALSE(selector.Register(nullptr));
}

// A socket registered from a handler takes part from the next cycle on, even
// when it reuses the descriptor of a socket removed in the same pass.
TEST(Selector, SocketsRegisteredDuringAPass) {
    Journal journal;
    Selector selector(1000, 200);
    selector.Init();
    // The old socket gets the lower descriptor, so that it is served first.
    Pair old;
    Pair listener;
    TestSocket* oldSock = Add(selector, old.a, "old", journal, SOCK_EVENT_READ);
    TestSocket* accept = Add(selector, listener.a, "accept", journal, SOCK_EVENT_READ);
    ASSERT_EQ(write(listener.b, "x", 1), 1);
    ASSERT_EQ(write(old.b, "x", 1), 1);
    // The peer end is kept so it can be written to before the fresh socket exists.
    Pair fresh;  // its a end goes to the selector
    int freshPeer = fresh.b;
    bool reused = false;
    oldSock->onRead = [&] {
        oldSock->Close();
        return -1;
    };
    accept->onRead = [&] {
        char c;
        (void)read(accept->GetHandle(), &c, 1);
        // The old socket has the lower descriptor, so it is served first in this pass, closes
        // itself and shows -1 here.
        if (!reused && oldSock->GetHandle() == -1) {
            // Give the freed number to the new connection, as accept() would.
            reused = true;
            // dup2 moves the new connection onto the number the old socket just freed, as accept
            // would reuse the lowest free descriptor. fresh.a then names that number.
            EXPECT_EQ(dup2(fresh.a, old.a), old.a);
            close(fresh.a);
            fresh.a = old.a;
        }
        // This registers in the middle of a pass. The first Process must not serve it, and the
        // second must.
        Add(selector, fresh.a, "fresh", journal, SOCK_EVENT_READ);
        return 0;
    };
    ASSERT_EQ(write(freshPeer, "y", 1), 1);
    ASSERT_TRUE(selector.Process());
    // The peer wrote before the pass, yet the socket registered during that pass is not served in
    // it and not deleted with the old one.
    EXPECT_EQ(std::count(journal.calls.begin(), journal.calls.end(), "fresh:read"), 0);
    EXPECT_EQ(journal.deleted.count("fresh"), 0u);
    journal.calls.clear();
    ASSERT_TRUE(selector.Process());
    EXPECT_EQ(std::count(journal.calls.begin(), journal.calls.end(), "fresh:read"), 1);
    ASSERT_TRUE(reused);
    EXPECT_EQ(journal.deleted.count("old"), 1u);
    EXPECT_TRUE(IsOpen(fresh.a));
    // The entry for the reused number is the fresh socket, not the removed one.
    EXPECT_EQ(selector.FindSocketServer(fresh.a)->GetHandle(), fresh.a);
}

// A descriptor closed behind the selector's back makes select fail; the
// socket is dropped and the loop goes on.
TEST(Selector, InvalidDescriptorsAreCleared) {
    testsupport::LogCapture log;
    Journal journal;
    Selector selector(1000, 10);
    selector.Init();
    Pair bad;
    Pair good;
    TestSocket* gone = Add(selector, bad.a, "gone", journal, SOCK_EVENT_READ);
    Add(selector, good.a, "good", journal, SOCK_EVENT_READ);
    // The descriptor is closed behind the selector, so select fails with errno 9.
    close(bad.a);
    EXPECT_TRUE(selector.Process());
    EXPECT_TRUE(log.Contains("[cms] selector select failed, errno:9."));
    // Only the socket with the bad descriptor is dropped, and the good one is served on the next
    // pass.
    EXPECT_EQ(journal.deleted, std::set<std::string>{"gone"});
    (void)gone;
    ASSERT_EQ(write(good.b, "x", 1), 1);
    EXPECT_TRUE(selector.Process());
    EXPECT_EQ(journal.calls, std::vector<std::string>{"good:read"});
}

// Another thread asks for write readiness while the loop runs.
TEST(Selector, ChangeEventFromAnotherThread) {
    Journal journal;
    Selector selector(1000, 20);
    selector.Init();
    Pair pair;
    TestSocket* sock = Add(selector, pair.a, "w", journal, SOCK_EVENT_READ);
    // Atomic because onWrite runs on the loop thread while the main thread polls it.
    std::atomic<int> writes{0};
    sock->onWrite = [&] {
        ++writes;
        return 0;
    };
    std::atomic<bool> stop{false};
    // The loop thread calls Process over and over with a 20 ms timeout, so a mask change from the
    // main thread is seen within a pass or two.
    std::thread loop([&] {
        while (!stop) {
            selector.Process();
        }
    });
    std::mutex ownerLock;  // the owner's own lock around the mask
    {
        std::lock_guard<std::mutex> lock(ownerLock);
        sock->events = SOCK_EVENT_READ | SOCK_EVENT_WRITE;
        selector.ChangeEvent(sock);
    }
    // WaitUntil polls the condition for up to 5000 ms.
    EXPECT_TRUE(testsupport::WaitUntil([&] { return writes > 0; }, 5000));
    // The flag stops the loop after its current pass, and join waits for it.
    stop = true;
    loop.join();
}

TEST(Selector, DestructionDeletesAndClosesEverySocket) {
    Journal journal;
    Pair p1, p2;
    int fd1 = p1.a, fd2 = p2.a;
    {
        // The selector's scope ends here, and its destructor deletes both sockets and closes their
        // descriptors.
        Selector selector(1000, 10);
        selector.Init();
        Add(selector, fd1, "one", journal, SOCK_EVENT_READ);
        Add(selector, fd2, "two", journal, SOCK_EVENT_WRITE);
    }
    EXPECT_EQ(journal.deleted, (std::set<std::string>{"one", "two"}));
    EXPECT_FALSE(IsOpen(fd1));
    EXPECT_FALSE(IsOpen(fd2));
}

TEST(Selector, DescriptorsBeyondTheSelectRangeAreRefused) {
    rlimit limit;
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &limit), 0);
    // If the soft limit leaves no room above FD_SETSIZE + 10, it is raised to at most FD_SETSIZE +
    // 64 within the hard limit. Otherwise the test is skipped.
    if (limit.rlim_cur <= FD_SETSIZE + 10) {
        rlimit raised = limit;
        raised.rlim_cur = std::min<rlim_t>(limit.rlim_max, FD_SETSIZE + 64);
        if (raised.rlim_cur <= FD_SETSIZE + 10 || setrlimit(RLIMIT_NOFILE, &raised) != 0) {
            GTEST_SKIP() << "cannot open a descriptor above FD_SETSIZE";
        }
    }
    testsupport::LogCapture log;
    Pair pair;
    // F_DUPFD gives the lowest free descriptor at or above FD_SETSIZE + 5, which an fd_set cannot
    // hold.
    int high = fcntl(pair.a, F_DUPFD, FD_SETSIZE + 5);
    ASSERT_GE(high, FD_SETSIZE);
    Journal journal;
    Selector selector(1000, 10);
    selector.Init();
    // A stack object, because Register refuses it and so does not take it over.
    TestSocket sock(&selector, high, "high", &journal);
    sock.events = SOCK_EVENT_READ;
    EXPECT_FALSE(selector.Register(&sock));
    EXPECT_TRUE(log.Contains("out of the select range"));
    EXPECT_EQ(selector.GetMaxFd(), -1);
    close(pair.a);
}

TEST(SelectorDeathTest, RegisteringWithoutDescriptorIsFatal) {
    // The threadsafe style runs the death test in a freshly started copy of the test binary.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    Journal journal;
    Selector selector(1000, 10);
    TestSocket sock(&selector, -1, "none", &journal);
    // Registering a socket whose descriptor is -1 ends the process. The empty pattern accepts any
    // message.
    EXPECT_DEATH(selector.Register(&sock), "");
}
