// The daemon client base against the real daemon: its own loop thread, the
// session connect from on_connected, and the reconnect after a loss.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <condition_variable>
#include <functional>
#include <mutex>

#include "BaseClient.h"
#include "PellowLog.h"
#include "PellowTestSupport.h"

using namespace pellowtest;

namespace {

// Counts connects, disconnects and map-info answers, and records the thread its callbacks run on,
// so the tests can check that every callback comes from the loop thread. The constructor sets up
// logging and libevent before any start.
class CountingClient : public pellow::BaseClient {
public:
    // What the library's open does before it makes a client.
    CountingClient() : BaseClient(PELLOW_SESSION_MAP_CONTROL, "fennig_mapping_controller") {
        pellow::log_init("map_control");
        pellow::libevent_setup();
    }
    // Stopping here ends the loop thread even when a failed ASSERT returns early from a test.
    ~CountingClient() override { stop(); }
    std::atomic<int> connects{0};
    std::atomic<int> disconnects{0};
    std::atomic<int> infos{0};
    // Starts true and is only ever cleared, so one callback off the loop thread leaves it false
    // for the rest of the test.
    std::atomic<bool> on_loop_thread{true};
    // Set in on_connected; until the first connect it holds a default id that matches no thread.
    std::atomic<std::thread::id> loop_thread{};
    // Runs on the loop thread before the session connect is written.
    std::function<void()> before_session_connect;

protected:
    // Records the thread first, so the checks in on_disconnected and on_msg compare against the
    // loop thread. Then it runs the hook, counts, and writes the session connect. For this client
    // the body is {"id":"fennig_mapping_controller","type":1} with opcode 0, as the broken-header
    // test reads it.
    void on_connected() override {
        loop_thread = std::this_thread::get_id();
        if (before_session_connect) {
            before_session_connect();
        }
        ++connects;
        rapidjson::Document connect(rapidjson::kObjectType);
        connect.AddMember("id", rapidjson::StringRef(get_session_id().c_str()),
                          connect.GetAllocator());
        connect.AddMember("type", get_session_type(), connect.GetAllocator());
        write_msg(PELLOW_MSG_SESSION_CONNECT, connect);
    }
    void on_disconnected() override {
        if (std::this_thread::get_id() != loop_thread.load()) {
            on_loop_thread = false;
        }
        ++disconnects;
    }
    void on_msg(pellow_json_msg_header* header, rapidjson::Document&) override {
        if (std::this_thread::get_id() != loop_thread.load()) {
            on_loop_thread = false;
        }
        // Only map-info results are counted; any other message is ignored.
        if (header->opcode == PELLOW_MSG_MAP_INFO_QUERY_RESULT) {
            ++infos;
        }
    }
};

// A plain listener at the daemon's socket; -1 when it cannot listen.
int ListenInPlaceOfTheDaemon(const testsupport::TempRoot& root) {
    // Binding here takes the socket name that BaseClient dials, so the client connects to this
    // listener and no daemon runs.
    const std::string path = SocketPath(root);
    int listener = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // The zeroed address keeps the last byte of sun_path as the terminator, even if a long path is
    // cut short.
    strncpy(address.sun_path, path.c_str(), sizeof(address.sun_path) - 1);
    if (listener < 0 ||
        bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 ||
        listen(listener, 64) != 0) {
        // Closes only a socket that was made, so a failed socket() never closes -1.
        if (listener >= 0) {
            close(listener);
        }
        return -1;
    }
    return listener;
}

// True only when the write was accepted. Inside WaitUntil this sends a fresh query on each try,
// until the connection takes writes.
bool QueryInfo(CountingClient& client) {
    rapidjson::Document query(rapidjson::kObjectType);
    return client.write_msg(PELLOW_MSG_MAP_INFO_QUERY, query) == 0;
}

TEST(PellowClient, StartWithoutTheDaemonFailsAtOnce) {
    testsupport::TempRoot root;
    MakeFolders(root);
    CountingClient client;
    // With nothing listening, start fails at once with PELLOW_ERR_CONNECT and leaves no loop
    // thread running.
    EXPECT_EQ(PELLOW_ERR_CONNECT, client.start());
    EXPECT_FALSE(client.is_running());
    rapidjson::Document query(rapidjson::kObjectType);
    EXPECT_EQ(PELLOW_ERR_NO_CONNECTION, client.write_msg(500, query));
    client.stop();  // only logs
}

TEST(PellowClient, ConnectsServesAndReconnectsAfterTheDaemonRestarts) {
    testsupport::TempRoot root;
    MakeFolders(root);
    FakeUsbSource source;
    auto daemon = std::make_unique<RunningDaemon>(source);
    ASSERT_TRUE(daemon->started());
    CountingClient client;
    // A short guard interval keeps the reconnect after the restart well inside the 20-second
    // waits.
    client.set_guard_interval_ms(200);
    ASSERT_EQ(0, client.start());
    // A second start while running is refused with PELLOW_ERR_STATE and changes nothing.
    EXPECT_EQ(PELLOW_ERR_STATE, client.start());
    ASSERT_TRUE(testsupport::WaitUntil([&] { return client.is_connected(); }, 20000));
    ASSERT_TRUE(
        testsupport::WaitUntil([&] { return QueryInfo(client) && client.infos > 0; }, 20000));
    // Exactly one connect so far: the queries did not cause a reconnect.
    EXPECT_EQ(1, client.connects.load());

    // Destroying the daemon closes its end, which the loop thread reports through on_disconnected.
    daemon.reset();
    ASSERT_TRUE(testsupport::WaitUntil([&] { return client.disconnects > 0; }, 20000));
    rapidjson::Document query(rapidjson::kObjectType);
    EXPECT_EQ(PELLOW_ERR_NO_CONNECTION, client.write_msg(500, query));
    // The client reconnects to the new daemon on its own, without another start.
    daemon = std::make_unique<RunningDaemon>(source);
    ASSERT_TRUE(daemon->started());
    ASSERT_TRUE(testsupport::WaitUntil([&] { return client.connects >= 2; }, 20000));
    // Only answers that arrive on the new connection count past this baseline.
    int before = client.infos;
    ASSERT_TRUE(
        testsupport::WaitUntil([&] { return QueryInfo(client) && client.infos > before; }, 20000));
    EXPECT_TRUE(client.on_loop_thread);
    // The callbacks ran on a thread of the client's own, not on the test thread.
    EXPECT_NE(std::this_thread::get_id(), client.loop_thread.load());

    client.stop();
    EXPECT_FALSE(client.is_running());
    // A second stop on a stopped client is harmless.
    client.stop();
    // A second start works like the first.
    ASSERT_EQ(0, client.start());
    ASSERT_TRUE(testsupport::WaitUntil([&] { return client.connects >= 3; }, 20000));
    client.stop();
}

// pellowd drops a connection whose first message is not the session connect,
// so a message another thread sends while the connection is being opened is
// refused rather than sent ahead of it.
TEST(PellowClient, NothingOvertakesTheSessionConnect) {
    testsupport::TempRoot root;
    MakeFolders(root);
    FakeUsbSource source;
    RunningDaemon daemon(source);
    ASSERT_TRUE(daemon.started());
    std::mutex mutex;
    std::condition_variable changed;
    bool opening = false;
    bool tried = false;
    CountingClient client;
    // Holds the loop thread inside on_connected, before the session connect is written, until the
    // test thread has tried its write.
    client.before_session_connect = [&] {
        std::unique_lock<std::mutex> lock(mutex);
        opening = true;
        changed.notify_all();
        changed.wait(lock, [&] { return tried; });
    };
    ASSERT_EQ(0, client.start());
    {
        std::unique_lock<std::mutex> lock(mutex);
        // wait_for releases the mutex while it waits, so the hook can set opening; the test fails
        // if that takes more than 20 seconds.
        ASSERT_TRUE(changed.wait_for(lock, std::chrono::seconds(20), [&] { return opening; }));
        // The connection counts as connected only after the session connect has been written, so a
        // write here must be refused.
        EXPECT_FALSE(client.is_connected());
        rapidjson::Document query(rapidjson::kObjectType);
        EXPECT_EQ(PELLOW_ERR_NO_CONNECTION, client.write_msg(PELLOW_MSG_MAP_INFO_QUERY, query));
        // Set under the mutex before notify_all, so the hook's predicate cannot miss it.
        tried = true;
        changed.notify_all();
    }
    ASSERT_TRUE(testsupport::WaitUntil([&] { return client.is_connected(); }, 20000));
    ASSERT_TRUE(QueryInfo(client));
    ASSERT_TRUE(testsupport::WaitUntil([&] { return client.infos > 0; }, 20000));
    EXPECT_EQ(1, client.connects.load());
    // No disconnect means the daemon never saw a message ahead of the session connect.
    EXPECT_EQ(0, client.disconnects.load());
    client.stop();
}

// A stop that comes before the loop thread has entered its loop still ends it.
TEST(PellowClient, AStopRightAfterTheStartEndsTheLoopThread) {
    testsupport::TempRoot root;
    MakeFolders(root);
    const int listener = ListenInPlaceOfTheDaemon(root);
    ASSERT_GE(listener, 0);
    CountingClient client;
    // Forty rounds make it likely that some stop lands before the loop thread has entered its
    // loop.
    for (int i = 0; i < 40; ++i) {
        ASSERT_EQ(0, client.start()) << i;
        client.stop();
        EXPECT_FALSE(client.is_running());
        // The non-blocking accept clears any connection the round made, so unaccepted connects do
        // not pile up in the backlog; it gives -1 when the client never connected.
        int accepted = accept4(listener, nullptr, nullptr, SOCK_NONBLOCK);
        if (accepted >= 0) {
            close(accepted);
        }
    }
    close(listener);
}

TEST(PellowClient, ABrokenHeaderFromThePeerDropsTheConnection) {
    testsupport::TempRoot root;
    MakeFolders(root);
    // A stand-in daemon that answers the connect with a header over the limit.
    const int listener = ListenInPlaceOfTheDaemon(root);
    ASSERT_GE(listener, 0);
    CountingClient client;
    client.set_guard_interval_ms(200);
    ASSERT_EQ(0, client.start());
    // accept blocks until the client connects, so the session connect frame is the first thing
    // read.
    PeerClient daemon_side(accept(listener, nullptr, nullptr));
    Frame frame;
    ASSERT_TRUE(daemon_side.Receive(frame));
    EXPECT_EQ(0u, frame.opcode);
    EXPECT_EQ("{\"id\":\"fennig_mapping_controller\",\"type\":1}", frame.body);
    daemon_side.SendRaw(PeerClient::FrameBytes(1, "", 8388601u));
    // The client closes its end when it sees the header, and WaitClosed observes that.
    EXPECT_TRUE(daemon_side.WaitClosed());
    ASSERT_TRUE(testsupport::WaitUntil([&] { return client.disconnects > 0; }, 20000));
    // The guard comes back.
    PeerClient again(accept(listener, nullptr, nullptr));
    ASSERT_TRUE(again.Receive(frame));
    EXPECT_EQ(0u, frame.opcode);
    client.stop();
    close(listener);
}

}  // namespace
