// Latency levels with their table and thresholds file, the display-mode and
// status files, and the interface watch on a link source the test drives.
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <vector>

#include "NetQuality.h"
#include "TestSupport.h"

namespace {

using kimbal::NetLevelTable;

// The cases sit on each edge of the default table. For protocol 0, level 5 runs to 10 ms, 4 from
// 11 to 30, 3 from 31 to 40, 2 from 41 to 120, and 1 from 121 to 1999; 2000 and above is level 0.
// Protocols 1 and 2 differ only where level 3 turns to 2: 70/71 and 50/51. Protocols 3 and 255
// give level 1 at both 5 and 5000.
TEST(NetLevel, DefaultTableBoundaries) {
    NetLevelTable table;
    const struct {
        uint32_t proto;
        uint64_t latency;
        int level;
    } cases[] = {
        {0, 0, 5},   {0, 10, 5},     {0, 11, 4},   {0, 30, 4},
        {0, 31, 3},  {0, 40, 3},     {0, 41, 2},   {1, 70, 3},
        {1, 71, 2},  {2, 50, 3},     {2, 51, 2},   {0, 120, 2},
        {0, 121, 1}, {0, 1999, 1},   {0, 2000, 0}, {2, kimbal::kLatencyMax, 0},
        {3, 5, 1},   {255, 5000, 1},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(table.caculateLevel(c.proto, c.latency), c.level)
            << "proto " << c.proto << " latency " << c.latency;
    }
    // Waiting for the link is level 0 whatever the latency.
    EXPECT_EQ(table.caculateLevel(0, 5, true), 0);
    // Level 0, reached here at 2000 ms, is the one shown as "Disconnected".
    EXPECT_STREQ(kimbal::NetLevelText(table.caculateLevel(0, 2000)), "Disconnected");
}

// A first argument of 0 gives ">1000ms" even for 5 ms. Otherwise the value is printed as it is up
// to 1000, and anything above 1000 becomes ">1000ms".
TEST(NetLevel, LatencyTextAndColours) {
    EXPECT_EQ(kimbal::LatencyText(1, 1000), "1000ms");
    EXPECT_EQ(kimbal::LatencyText(1, 1001), ">1000ms");
    EXPECT_EQ(kimbal::LatencyText(0, 5), ">1000ms");
    EXPECT_EQ(kimbal::LatencyText(5, 7), "7ms");
    // EXPECT_STREQ compares the colour strings by content; each level checked here has its own
    // string.
    EXPECT_STREQ(kimbal::NetLevelColour(3), "#FFCD00");
    EXPECT_STREQ(kimbal::NetLevelColour(2), "#FF2323");
    EXPECT_STREQ(kimbal::NetLevelColour(4), "#26C320");
}

// The table lives as long as the test, so each Sync sees what earlier Syncs in that test left
// behind. Sync writes the text to t.conf in the temporary root and returns the status of the
// parse.
class ThresholdFile : public ::testing::Test {
protected:
    int Sync(const std::string& text) {
        return table.TupalbarSyncNetDetectParms(root.WriteFile("t.conf", text));
    }
    testsupport::TempRoot root;
    NetLevelTable table;
};

TEST_F(ThresholdFile, PatchesEveryProtocol) {
    // The key "latency_threshold_vorn" sets protocol 0, "hedc" sets 1 and "3d" sets 2. The unknown
    // key "other" does not stop the sync.
    ASSERT_EQ(Sync("{\"jsonrpc\":\"2.0\",\"method\":\"netdetect_parm_sync\",\"result\":{"
                   "\"latency_threshold_vorn\":60,\"latency_threshold_hedc\":80,"
                   "\"latency_threshold_3d\":90,\"other\":1}}"),
              0);
    // With a threshold of 60, 55 ms stays at level 3 for protocol 0 where the default would give
    // 2, and 65 ms drops to 2.
    EXPECT_EQ(table.caculateLevel(0, 55), 3);
    EXPECT_EQ(table.caculateLevel(0, 65), 2);
    // Each threshold is inclusive: 80 is still level 3 for protocol 1, and 81 is level 2.
    EXPECT_EQ(table.caculateLevel(1, 80), 3);
    EXPECT_EQ(table.caculateLevel(1, 81), 2);
    EXPECT_EQ(table.caculateLevel(2, 90), 3);
    EXPECT_EQ(table.caculateLevel(2, 91), 2);
}

TEST_F(ThresholdFile, BadDocumentsLeaveDefaultsOrWhatCameBefore) {
    // A blank inside the document ends the word that is read.
    EXPECT_EQ(Sync("{\"jsonrpc\": \"2.0\",\"method\":\"netdetect_parm_sync\",\"result\":{"
                   "\"latency_threshold_vorn\":60}}"),
              -1);
    // The refused document changed nothing: 41 ms is still level 2 under the default limit of 40.
    EXPECT_EQ(table.caculateLevel(0, 41), 2);
    // A wrong method, a top-level array and an empty file are each refused.
    EXPECT_EQ(Sync("{\"jsonrpc\":\"2.0\",\"method\":\"other\",\"result\":{}}"), -1);
    EXPECT_EQ(Sync("[1,2]"), -1);
    EXPECT_EQ(Sync(""), -1);
    // The first threshold stays when the second is missing.
    EXPECT_EQ(Sync("{\"jsonrpc\":\"2.0\",\"method\":\"netdetect_parm_sync\",\"result\":{"
                   "\"latency_threshold_vorn\":60,\"latency_threshold_3d\":90}}"),
              -1);
    // The keys are taken in order and a missing "hedc" stops the sync. So "vorn" 60 still holds
    // for protocol 0, while "3d" 90 never reaches protocol 2, which keeps its 50/51 split.
    EXPECT_EQ(table.caculateLevel(0, 55), 3);
    EXPECT_EQ(table.caculateLevel(2, 55), 2);
    // No file keeps the defaults silently.
    NetLevelTable fresh;
    // A missing file returns 0, unlike a bad one, and the table keeps its defaults.
    EXPECT_EQ(fresh.TupalbarSyncNetDetectParms(root.path() + "/missing"), 0);
    EXPECT_EQ(fresh.caculateLevel(0, 41), 2);
}

TEST_F(ThresholdFile, DeepNestingIsRefusedBeforeItIsParsed) {
    // Deep enough to overflow the stack of a parse that recurses.
    const std::string deep = std::string(200000, '[') + std::string(200000, ']');
    for (const std::string& text :
         {"{\"jsonrpc\":\"2.0\",\"method\":\"netdetect_parm_sync\",\"result\":{"
          "\"latency_threshold_vorn\":60,\"x\":" +
              deep + "}}",
          deep}) {
        // The deep value is refused inside an otherwise good document and also on its own. In the
        // first case the "vorn" 60 beside it is not applied either: 41 ms stays at level 2.
        EXPECT_EQ(Sync(text), -1);
        EXPECT_EQ(table.caculateLevel(0, 41), 2);
    }
}

TEST_F(ThresholdFile, NegativeAndAbsurdThresholdsAreRefused) {
    // All three values are dropped, yet the sync still returns 0. The values -5 and 5000 are out
    // of range, and 30 would leave level 3 of protocol 2 with no room.
    ASSERT_EQ(Sync("{\"jsonrpc\":\"2.0\",\"method\":\"netdetect_parm_sync\",\"result\":{"
                   "\"latency_threshold_vorn\":-5,\"latency_threshold_hedc\":5000,"
                   "\"latency_threshold_3d\":30}}"),
              0);
    for (uint32_t proto = 0; proto < 3; ++proto) {
        // Every level keeps its place: the defaults stand.
        for (int level = 0; level < kimbal::kNetLevels; ++level) {
            const auto& row = table.row(static_cast<int>(proto), level);
            EXPECT_LT(row.lower, row.upper) << proto << "/" << level;
        }
    }
    EXPECT_EQ(table.caculateLevel(0, 41), 2);
    // If the "hedc" value 5000 had been applied, 500 ms would read as level 3; it reads as 1.
    EXPECT_EQ(table.caculateLevel(1, 500), 1);
    EXPECT_EQ(table.caculateLevel(2, 51), 2);
    // For protocol 0, 120 is refused because level 2 would have no latency left. Both 119 and 31
    // are accepted.
    EXPECT_FALSE(table.setThreshold(0, 120));
    EXPECT_TRUE(table.setThreshold(0, 119));
    EXPECT_TRUE(table.setThreshold(0, 31));
}

TEST(NetFiles, DisplayModeAndStatusDump) {
    testsupport::TempRoot root;
    const std::string mode = root.path() + "/netStateSet.conf";
    // Both a null path and a missing file read as -1.
    EXPECT_EQ(kimbal::readConf(nullptr), -1);
    EXPECT_EQ(kimbal::readConf(mode.c_str()), -1);
    ASSERT_TRUE(kimbal::writeConf(mode.c_str(), 2));
    // The mode is stored as its number followed by a newline.
    EXPECT_EQ(testsupport::ReadFile(mode), "2\n");
    EXPECT_EQ(kimbal::readConf(mode.c_str()), 2);
    root.WriteFile("junk.conf", "mode\n");
    // Text that is not a number reads as -1, the same as no file.
    EXPECT_EQ(kimbal::readConf((root.path() + "/junk.conf").c_str()), -1);
    // writeConf does not create missing directories; it returns false.
    EXPECT_FALSE(kimbal::writeConf((root.path() + "/no/such/dir/x").c_str(), 1));

    kimbal::NetworkStatus status;
    status.level = 3;
    status.currentDelay = 35;
    status.user = "demo.user";
    const std::string dump = root.path() + "/tupal-bar-networkstatus.txt";
    ASSERT_TRUE(kimbal::printNetworkStatusToFile(dump, status));
    // The fields that were not set print as 0.
    EXPECT_EQ(testsupport::ReadFile(dump),
              "1) link: 3, 2) currentDelay: 35ms, averageTime: 0ms, lossPacks: 0, icon: 3, "
              "3) user: demo.user, 4) dialog send: 0, rev: 0\n");
}

// A link the test plugs and unplugs.
class FakeLinks : public kimbal::LinkSource {
public:
    // The test keeps the pointer and changes the value while the watch thread reads it, which is
    // why it is atomic.
    FakeLinks(std::vector<std::string> names, std::atomic<int>* link)
        : names_(std::move(names)), link_(link) {}
    // The list is handed back exactly as given, duplicates and "lo" included, and the call always
    // succeeds.
    bool interfaceNames(std::vector<std::string>* names) override {
        *names = names_;
        return true;
    }
    // The names are ignored; the result is whatever the test last stored.
    int detectLinkStatus(const std::vector<std::string>&) override { return link_->load(); }

private:
    std::vector<std::string> names_;
    std::atomic<int>* link_;
};

// The watch reports from its own thread, so every read and write of seen goes under the lock. last
// returns -1 until the first report.
struct Reports {
    std::mutex lock;
    std::vector<int> seen;
    kimbal::EthWatchThread::Report sink() {
        return [this](int s) {
            std::lock_guard<std::mutex> hold(lock);
            seen.push_back(s);
        };
    }
    int last() {
        std::lock_guard<std::mutex> hold(lock);
        return seen.empty() ? -1 : seen.back();
    }
};

TEST(EthWatch, ReportsUnplugAndReplugThenStops) {
    std::atomic<int> link{1};
    Reports reports;
    kimbal::EthWatchThread watch(
        std::make_unique<FakeLinks>(std::vector<std::string>{"eth0"}, &link), reports.sink(), 5);
    ASSERT_TRUE(watch.start());
    // The link values map to reports inverted: 1 is reported as 0, 0 as 1, and -1 as 2.
    EXPECT_TRUE(testsupport::WaitUntil([&] { return reports.last() == 0; }, 20000));
    link = 0;
    EXPECT_TRUE(testsupport::WaitUntil([&] { return reports.last() == 1; }, 20000));
    link = 1;
    EXPECT_TRUE(testsupport::WaitUntil([&] { return reports.last() == 0; }, 20000));
    link = -1;
    EXPECT_TRUE(testsupport::WaitUntil([&] { return reports.last() == 2; }, 20000));
    watch.stop();
    EXPECT_FALSE(watch.running());
}

TEST(EthWatch, NamesOncePerInterfaceLoopbackLeftOut) {
    std::atomic<int> link{1};
    Reports reports;
    // eth0 with an IPv4 and two IPv6 addresses, as getifaddrs lists it.
    std::vector<std::string> listed = {"lo", "eth0", "eth0", "eth0", "wlan0", "lo"};
    for (int i = 0; i < 10; ++i) {
        listed.push_back("veth" + std::to_string(i));
    }
    kimbal::EthWatchThread watch(std::make_unique<FakeLinks>(listed, &link), reports.sink(), 5);
    ASSERT_TRUE(watch.start());
    const std::vector<std::string> expect = {"eth0",  "wlan0", "veth0", "veth1",
                                             "veth2", "veth3", "veth4", "veth5"};
    // Duplicates are dropped in first-seen order and "lo" is left out. The list stops at eight
    // names, so veth6 to veth9 never appear.
    EXPECT_EQ(watch.names(), expect);
    watch.stop();

    kimbal::EthWatchThread onlyLoopback(
        std::make_unique<FakeLinks>(std::vector<std::string>{"lo", "lo"}, &link), reports.sink(),
        5);
    // With only loopback there is nothing to watch, so start fails and no thread runs.
    EXPECT_FALSE(onlyLoopback.start());
    EXPECT_FALSE(onlyLoopback.running());
}

TEST(EthWatch, SystemSourceReadsCarrierFiles) {
    testsupport::TempRoot root;
    root.WriteFile("net/dummy9/carrier", "0\n");
    auto source = kimbal::SystemLinkSource(root.path() + "/net");
    // No real interface of that name answers the link test: taken as up.
    EXPECT_EQ(source->detectLinkStatus({"dummy9"}), 1);
    // An empty name list reads as -1.
    EXPECT_EQ(source->detectLinkStatus({}), -1);
    std::vector<std::string> names;
    EXPECT_TRUE(source->interfaceNames(&names));
    // The real interface list leaves out every name that starts with "lo".
    for (const std::string& n : names) {
        EXPECT_NE(n.compare(0, 2, "lo"), 0);
    }
}

}  // namespace
