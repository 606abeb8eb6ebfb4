// The map-control client against the real daemon: the poll, one callback per
// change of the table, map orders, and the poll across a daemon restart.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <mutex>
#include <vector>

#include "MapControlClient.h"
#include "PellowLog.h"
#include "PellowTestSupport.h"

using namespace pellowtest;

namespace {

// Bus 1, port 2: device id 513.
FakeDevice DiskA() {
    // The vid 0x1234 appears as 4660 in the JSON reports below.
    FakeDevice a;
    a.ports = {2};
    a.vid = 0x1234;
    a.pid = 1;
    a.product = "Disk A";
    return a;
}

// Collects the JSON texts handed to the map-info callback. The mutex is needed because the
// callback runs on the client's loop thread while the test reads from its own thread.
struct Reports {
    std::mutex mutex;
    std::vector<std::string> texts;
    static void Take(void* ctx, const char* json, size_t len) {
        auto* self = static_cast<Reports*>(ctx);
        std::lock_guard<std::mutex> lock(self->mutex);
        self->texts.emplace_back(json, len);
        // The callback must pass a text terminated at json[len]. If it does not, the entry becomes
        // a marker, so a later comparison fails.
        if (json[len] != '\0') {
            self->texts.back() = "<not terminated>";
        }
    }
    size_t Count() {
        std::lock_guard<std::mutex> lock(mutex);
        return texts.size();
    }
    std::string Last() {
        std::lock_guard<std::mutex> lock(mutex);
        return texts.empty() ? "" : texts.back();
    }
};

class MapControlTest : public ::testing::Test {
protected:
    // DiskA is plugged before the daemon starts, so the first poll already lists it. The 100 ms
    // intervals are set before start, so the poll and the reconnect fit well inside the waits.
    void SetUp() override {
        pellow::log_init("map_control");
        pellow::libevent_setup();
        MakeFolders(root);
        source.Plug(DiskA());
        daemon.reset(new RunningDaemon(source));
        ASSERT_TRUE(daemon->started());
        client.set_query_interval_ms(100);
        client.set_guard_interval_ms(100);
    }
    testsupport::TempRoot root;
    FakeUsbSource source;
    std::unique_ptr<RunningDaemon> daemon;
    pellow::MapControlClient client{"fennig_mapping_controller"};
    Reports reports;
};

TEST_F(MapControlTest, ReportsEachChangeOnceAndSendsOrders) {
    // A null callback is refused and leaves none registered.
    EXPECT_FALSE(client.set_map_info_cb(&reports, nullptr));
    ASSERT_TRUE(client.set_map_info_cb(&reports, Reports::Take));
    ASSERT_EQ(0, client.start());
    EXPECT_EQ(PELLOW_ERR_STATE, client.start());
    // Once the client is running, the callback cannot be replaced.
    EXPECT_FALSE(client.set_map_info_cb(nullptr, Reports::Take));  // running: unchanged
    // The first poll gives the first report; later polls of the same table add none.
    ASSERT_TRUE(testsupport::WaitUntil([&] { return reports.Count() == 1; }, 20000));
    EXPECT_TRUE(client.is_session_connected());
    EXPECT_EQ(
        "{\"sessions\":[],\"devices\":[{\"id\":513,\"vid\":4660,\"pid\":1,\"map_status\":0,"
        "\"name\":\"Disk A\"}]}",
        reports.Last());
    // Identical tables are not reported again; a new session is.
    PeerClient s1;
    // Declaring session s1 changes the table, which gives exactly one more report.
    ASSERT_TRUE(Declare(s1, SocketPath(root), RedirConnectBody("s1", {{1, 30}}, {{0x1234, 1}})));
    ASSERT_TRUE(testsupport::WaitUntil([&] { return reports.Count() == 2; }, 20000));
    // A refused order (503) changes nothing; a map order shows as mapping.
    EXPECT_TRUE(client.map_device_control(513, "nobody", true));
    EXPECT_FALSE(client.map_device_control(513, nullptr, true));
    EXPECT_TRUE(client.map_device_control(513, "s1", true));
    Frame frame;
    // The daemon relays the map order to s1 as a control message.
    ASSERT_TRUE(s1.Receive(frame));
    EXPECT_EQ(RedirControl(513, 1, true), frame.body);
    ASSERT_TRUE(testsupport::WaitUntil([&] { return reports.Count() == 3; }, 20000));
    EXPECT_NE(std::string::npos,
              reports.Last().find("\"map_status\":1,\"mapped_session_id\":\"s1\""));
    // After stop, orders are refused and no further reports arrive.
    client.stop();
    size_t count = reports.Count();
    EXPECT_FALSE(client.map_device_control(513, "s1", false));
    EXPECT_EQ(count, reports.Count());
}

TEST_F(MapControlTest, ThePollResumesAfterTheDaemonRestarts) {
    ASSERT_TRUE(client.set_map_info_cb(&reports, Reports::Take));
    ASSERT_EQ(0, client.start());
    ASSERT_TRUE(testsupport::WaitUntil([&] { return reports.Count() == 1; }, 20000));
    daemon.reset();
    // Losing the daemon clears both the connection and the session state.
    ASSERT_TRUE(testsupport::WaitUntil([&] { return !client.is_connected(); }, 20000));
    EXPECT_FALSE(client.is_session_connected());
    daemon.reset(new RunningDaemon(source));
    ASSERT_TRUE(daemon->started());
    // The client reconnects and connects its session again without a new start.
    ASSERT_TRUE(testsupport::WaitUntil([&] { return client.is_session_connected(); }, 20000));
    // The same table after the restart is not reported again; a change is.
    PeerClient s1;
    // Up to this point the count stays at 1, because the table after the restart equals the one
    // already reported.
    ASSERT_TRUE(Declare(s1, SocketPath(root), RedirConnectBody("s1", {{1, 30}}, {})));
    ASSERT_TRUE(testsupport::WaitUntil([&] { return reports.Count() == 2; }, 20000));
    EXPECT_NE(std::string::npos, reports.Last().find("{\"id\":\"s1\"}"));
    client.stop();
}

}  // namespace

namespace {

// A C program built against the library maps DiskA to s1 and exits. The test checks what s1
// receives, the exit code, and the library's log file.
TEST(LibpellowC, AFennigStandInInCMapsADevice) {
    testsupport::TempRoot root;
    MakeFolders(root);
    FakeUsbSource source;
    FakeDevice a = DiskA();
    source.Plug(a);
    RunningDaemon daemon(source);
    ASSERT_TRUE(daemon.started());
    PeerClient s1;
    ASSERT_TRUE(Declare(s1, SocketPath(root), RedirConnectBody("s1", {{1, 30}}, {{0x1234, 1}})));
    testsupport::ChildProcess fennig;
    // The program gets the device id and the session id on its command line.
    ASSERT_TRUE(fennig.Start({PELLOW_MAP_CONTROL_C, std::to_string(a.id()), "s1"}));
    Frame frame;
    ASSERT_TRUE(s1.Receive(frame, 60000));
    EXPECT_EQ(RedirControl(a.id(), 1, true), frame.body);
    EXPECT_EQ(0, fennig.WaitExit(60000));
    // The library's log is the user's own file, readable by that user alone.
    struct stat st {};
    // The log path is made for the map_control log and this process's user, and it must lie under
    // the test root.
    std::string log = pellow::log_file_for("map_control", geteuid());
    ASSERT_EQ(0u, log.find(root.path()));
    ASSERT_EQ(0, stat(log.c_str(), &st));
    EXPECT_EQ(0600u, st.st_mode & 07777);
    EXPECT_NE(std::string::npos, testsupport::ReadFile(log).find("session was connected"));
}

}  // namespace
