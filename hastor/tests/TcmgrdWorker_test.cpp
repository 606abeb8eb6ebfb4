// The terminal manager's long connection against the VDC test server's
// terminal manager (vdc_tcmgr.py): hello, logon, client name, heartbeats and
// the link reopened when they go unanswered, exception records in batches,
// the diagnostic files, the link state told to corvel, and malformed
// messages that end in a reconnect.
#include <gtest/gtest.h>
#include <rapidjson/document.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <ctime>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "AgentService.h"
#include "HastorSockSession.h"
#include "ServiceManager.h"
#include "TcmgrdProtocol.h"
#include "TcmgrdTestSupport.h"
#include "TcmgrdWorker.h"
#include "TestSupport.h"
#include "Torvin/AgentProtocol.h"
#include "Torvin/Paths.h"
#include "TupalClient.h"
#include "VdcFixture.h"
#include "nadrel/RingBufferInterface.h"

using testsupport::WaitUntil;

namespace {

using tcmgrdtest::kMac;

class TcmgrdLink : public tcmgrdtest::LinkTest {
protected:
    void SetUp() override {
        tcmgrdtest::LinkTest::SetUp();
        CLongConnTcmgrdWorker::ResetFirstHelloForTesting();
    }
    void TearDown() override {
        if (worker_) {
            worker_->Stop();
            worker_.reset();
        }
        tcmgrdtest::LinkTest::TearDown();
    }

    // Starts the test server with a terminal manager scripted by tcmgr (a
    // JSON object) and a worker on it with short waits. A test that is not
    // about a lost link passes waits a loaded machine cannot outlast, so that
    // a slow peer never reopens the link and replays its script.
    void StartLink(const std::string& tcmgr, int heartbeatMs = 200, int ioSeconds = 2) {
        ASSERT_TRUE(StartPeer("{\"tcmgr\":" + tcmgr + "}"));
        worker_ = std::make_unique<CLongConnTcmgrdWorker>();
        CLongConnTcmgrdWorker::Timing timing;
        timing.heartbeatMs = heartbeatMs;
        timing.reconnectMs = 50;
        timing.headWaitMs = 50;
        timing.ioSeconds = ioSeconds;
        worker_->SetTimingForTesting(timing);
        worker_->SetTimeQueryHooks(
            [this] {
                ++timeQueryStarts_;
                return true;
            },
            [this] { ++timeQueryStops_; });
        ASSERT_TRUE(worker_->Start(0));
    }

    // The messages of code cmd the client sent on every connection so far.
    std::vector<rapidjson::Document> Sent(int cmd, int conn = -1) {
        std::vector<rapidjson::Document> out;
        for (auto& event : peer_->Events("tcm")) {
            if (event["cmd"].GetInt() == cmd && (conn < 0 || event["conn"].GetInt() == conn)) {
                out.push_back(std::move(event));
            }
        }
        return out;
    }
    bool WaitSent(int cmd, size_t count, int conn = -1) {
        return WaitUntil([&] { return Sent(cmd, conn).size() >= count; }, 20000);
    }

    std::unique_ptr<CLongConnTcmgrdWorker> worker_;
    std::atomic<int> timeQueryStarts_{0};
    std::atomic<int> timeQueryStops_{0};
};

TEST_F(TcmgrdLink, HelloLogonClientNameAndHeartbeats) {
    root_.MakeDir("/run/morvane/hastor/spicec");
    testsupport::RecordingListener corvelNow(runDir_ + "/spicec/socket.[0]");
    StartLink(
        "{\"hello_reply\":{\"netdet\":true,\"exceptions\":true,"
        "\"thresholds\":[120,25,31,21,10,119]},\"logon_reply\":{\"packages\":2}}");
    ASSERT_TRUE(WaitSent(tccm::kHeartbeat, 3));

    auto hellos = Sent(tccm::kHello);
    ASSERT_EQ(hellos.size(), 1u);
    EXPECT_EQ(hellos[0]["length"].GetInt(), 109);
    EXPECT_EQ(hellos[0]["first"].GetInt(), 1);
    EXPECT_TRUE(hellos[0]["zero16"].GetBool());
    EXPECT_STREQ(hellos[0]["serial"].GetString(), "SN-0042");
    EXPECT_STREQ(hellos[0]["mac"].GetString(), kMac);
    EXPECT_EQ(hellos[0]["blank"].GetInt(), 0x20);
    EXPECT_EQ(hellos[0]["version"].GetUint(), 0x45900028u);  // 5.9.0.40 with the hello flag
    auto logons = Sent(tccm::kLogon);
    ASSERT_EQ(logons.size(), 1u);
    EXPECT_EQ(logons[0]["length"].GetInt(), 116);
    EXPECT_STREQ(logons[0]["local_ip"].GetString(), "127.0.0.1");
    EXPECT_EQ(logons[0]["version"].GetUint(), 0x05900028u);
    auto names = Sent(tccm::kClientName);
    ASSERT_GE(names.size(), 1u);
    EXPECT_EQ(names[0]["kind"].GetInt(), 0);
    EXPECT_STREQ(names[0]["name"].GetString(), "SN-0042");
    // Without clientname.conf the serial number became the client name.
    EXPECT_NE(
        testsupport::ReadFile(root_.path() + "/etc/morvane/hastor/clientname.conf").find("SN-0042"),
        std::string::npos);
    auto beats = Sent(tccm::kHeartbeat);
    for (size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(beats[i]["msgid"].GetUint(), i);
        EXPECT_EQ(beats[i]["length"].GetInt(), 24);
    }

    EXPECT_TRUE(worker_->IsVdcConnected());
    EXPECT_TRUE(worker_->IsSupportNetdet());
    EXPECT_TRUE(worker_->IsNeedToReportException());
    const uint16_t expected[] = {40, 25, 31, 21, 50, 119};
    for (size_t i = 0; i < 6; ++i) {
        EXPECT_EQ(worker_->GetThreshold(i), expected[i]) << i;
    }
    EXPECT_EQ(timeQueryStarts_.load(), 1);
    ASSERT_TRUE(corvelNow.WaitFor(1));
    EXPECT_EQ(corvelNow.Messages()[0], "{\"method\":\"vdc_connected\"}\n");

    // A changed client name goes out again, and the stop message ends the link.
    worker_->SetChangeClientName();
    ASSERT_TRUE(WaitUntil(
        [&] {
            for (auto& n : Sent(tccm::kClientName)) {
                if (n["kind"].GetInt() == 1) {
                    return true;
                }
            }
            return false;
        },
        20000));
    worker_->Stop();
    ASSERT_TRUE(WaitSent(tccm::kStop, 1));
    EXPECT_EQ(Sent(tccm::kStop)[0]["length"].GetInt(), 20);
}

TEST_F(TcmgrdLink, UnansweredOrMisnumberedHeartbeatsReopenTheLink) {
    struct Case {
        const char* mode;
        size_t leastBeforeDrop;  // heartbeats on the first connection
        size_t mostBeforeDrop;
    } cases[] = {{"silent", 2, 2}, {"next_id", 1, 2}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.mode);
        testsupport::LogCapture log;
        StartLink(std::string("{\"connections\":[{\"heartbeats\":\"") + c.mode + "\"}]}", 100);
        // The second connection is a reconnection: its hello is not the first.
        ASSERT_TRUE(WaitSent(tccm::kHello, 2));
        auto hellos = Sent(tccm::kHello);
        EXPECT_EQ(hellos[1]["first"].GetInt(), 0);
        const int firstConn = hellos[0]["conn"].GetInt();
        const size_t beats = Sent(tccm::kHeartbeat, firstConn).size();
        EXPECT_GE(beats, c.leastBeforeDrop);
        EXPECT_LE(beats, c.mostBeforeDrop);
        if (std::string(c.mode) == "silent") {
            // Two heartbeats go out unanswered; the link drops at the sixth
            // turn that finds both still outstanding.
            int missed = 0;
            bool dropped = false;
            for (const std::string& line : log.Lines()) {
                if (line.find("Heartbeat timeout exceeded") != std::string::npos) {
                    dropped = true;
                    break;
                }
                missed += line.find("without a reply") != std::string::npos;
            }
            EXPECT_TRUE(dropped);
            EXPECT_EQ(missed, 6);
        }
        // The time query was stopped before the reconnection and started after it.
        ASSERT_TRUE(WaitUntil([&] { return timeQueryStarts_.load() >= 2; }, 20000));
        EXPECT_GE(timeQueryStops_.load(), 1);
        // The new link answers heartbeats and stays.
        ASSERT_TRUE(WaitSent(tccm::kHeartbeat, 3, hellos[1]["conn"].GetInt()));
        EXPECT_TRUE(worker_->IsVdcConnected());
        worker_->Stop();
        worker_.reset();
        peer_.reset();
        timeQueryStarts_ = 0;
        timeQueryStops_ = 0;
    }
}

TEST_F(TcmgrdLink, ExceptionRecordsGoOutInBatchesOfThirty) {
    for (int i = 0; i < 31; ++i) {
        uint8_t record[tccm::kExceptionRecordLength] = {};
        record[0] = static_cast<uint8_t>(i);
        ASSERT_EQ(RingBufferPushOne(record), 0);
    }
    StartLink("{\"hello_reply\":{\"exceptions\":true}}");
    ASSERT_TRUE(WaitSent(tccm::kException, 2));
    auto batches = Sent(tccm::kException);
    ASSERT_EQ(batches.size(), 2u);
    EXPECT_EQ(batches[0]["count"].GetInt(), 30);
    EXPECT_EQ(batches[0]["length"].GetInt(), 20 + 30 * 114);
    EXPECT_EQ(batches[1]["count"].GetInt(), 1);
    const std::string last = testsupport::BytesOfHex(batches[1]["records_hex"].GetString());
    ASSERT_EQ(last.size(), 114u);
    EXPECT_EQ(last[0], 30);
    void* pointer = nullptr;
    uint64_t count = 1;
    EXPECT_NE(RingBufferGet(&pointer, &count), 0);  // nothing left
}

TEST_F(TcmgrdLink, FileRequestsAreAnsweredInChunksOrNotAtAll) {
    testsupport::ScopedRunner runner;
    std::vector<std::string> packedPaths;
    std::mutex pathsMutex;
    // The log packer: a 7000-byte archive, an empty one, one over 100 MiB.
    std::atomic<int> packs{0};
    runner->onRun = [&](const std::vector<std::string>& argv) {
        torvin::CommandResult result;
        result.started = true;
        result.exitCode = 0;
        if (argv.size() != 2) {
            return result;
        }
        {
            std::lock_guard<std::mutex> lock(pathsMutex);
            packedPaths.push_back(argv[1]);
        }
        const int n = packs++;
        std::ofstream out(argv[1], std::ios::binary);
        if (n == 0) {
            std::string data(7000, '\0');
            for (size_t i = 0; i < data.size(); ++i) {
                data[i] = static_cast<char>(i * 7);
            }
            out << data;
        } else if (n == 2) {
            out.close();
            EXPECT_EQ(truncate(argv[1].c_str(), 104857601), 0);
        }
        return result;
    };
    // Two network-status records of today, two hours from the first.
    const uint32_t now = static_cast<uint32_t>(time(nullptr));
    std::string records;
    for (uint32_t t : {now, now + 60}) {
        std::string r(115, 'n');
        r[0] = static_cast<char>(t >> 24);
        r[1] = static_cast<char>(t >> 16);
        r[2] = static_cast<char>(t >> 8);
        r[3] = static_cast<char>(t);
        records += r;
    }
    char date[16];
    time_t nowT = now;
    struct tm local;
    localtime_r(&nowT, &local);
    strftime(date, sizeof(date), "%Y-%m-%d", &local);
    // The records are the user's own, in the user's log folder.
    const std::string netStatus = torvin::paths::NetStatusDir();
    root_.WriteFile(netStatus.substr(root_.path().size()) + date, records);

    testsupport::LogCapture log;
    StartLink(
        "{\"actions\":["
        "{\"file_request\":{\"index\":2,\"msgid\":501}},"
        "{\"file_request\":{\"index\":3,\"msgid\":502}},"
        "{\"file_request\":{\"index\":10,\"msgid\":503,\"start\":" +
            std::to_string(now) +
            "}},"
            "{\"file_request\":{\"index\":2,\"msgid\":504}},"
            "{\"file_request\":{\"index\":2,\"msgid\":505}},"
            "{\"file_request\":{\"index\":2,\"type\":1,\"msgid\":506}},"
            "{\"file_request\":{\"index\":10,\"msgid\":507,\"start\":" +
            std::to_string(now) + "}}]}",
        2000, 30);
    ASSERT_TRUE(peer_->WaitForEvents("tcm_file", 4, 20000));
    auto files = peer_->Events("tcm_file");
    ASSERT_EQ(files.size(), 4u);
    // index 2: 7000 bytes as 3072 + 3072 + 856, the last with the end flag.
    EXPECT_EQ(files[0]["index"].GetInt(), 2);
    EXPECT_EQ(files[0]["size"].GetInt(), 7000);
    ASSERT_EQ(files[0]["chunks"].Size(), 3u);
    EXPECT_EQ(files[0]["chunks"][0].GetInt(), 3072);
    EXPECT_EQ(files[0]["chunks"][1].GetInt(), 3072);
    EXPECT_EQ(files[0]["chunks"][2].GetInt(), 856);
    const std::string got = testsupport::BytesOfHex(files[0]["data_hex"].GetString());
    ASSERT_EQ(got.size(), 7000u);
    EXPECT_EQ(got[6999], static_cast<char>(6999 * 7));
    // index 10: the two records.
    EXPECT_EQ(files[1]["index"].GetInt(), 10);
    EXPECT_EQ(testsupport::BytesOfHex(files[1]["data_hex"].GetString()), records);
    // An empty archive: one data message with n = 0 and the end flag.
    EXPECT_EQ(files[2]["size"].GetInt(), 0);
    ASSERT_EQ(files[2]["chunks"].Size(), 1u);
    EXPECT_EQ(files[2]["chunks"][0].GetInt(), 0);
    EXPECT_EQ(files[3]["index"].GetInt(), 10);

    // Index 3, the file over 100 MiB and a wrong request type got nothing.
    std::vector<uint32_t> answered;
    for (auto& m : Sent(0x8008)) {
        answered.push_back(m["msgid"].GetUint());
    }
    for (uint32_t refused : {502u, 505u, 506u}) {
        EXPECT_EQ(std::count(answered.begin(), answered.end(), refused), 0) << refused;
    }
    EXPECT_TRUE(log.Contains("recv file request fail bad request type,type=1."));
    EXPECT_TRUE(log.Contains("send logs compression fail"));
    EXPECT_TRUE(worker_->IsVdcConnected());
    // The packer ran as a program with the private output path, and every
    // file and folder made for the server is gone.
    for (const auto& call : runner->Calls()) {
        ASSERT_EQ(call.argv.size(), 2u);
        EXPECT_EQ(call.argv[0], torvin::paths::Bin("brastel.sh"));
    }
    std::lock_guard<std::mutex> lock(pathsMutex);
    ASSERT_EQ(packedPaths.size(), 3u);
    for (const std::string& path : packedPaths) {
        const std::string folder = path.substr(0, path.rfind('/'));
        EXPECT_NE(access(path.c_str(), F_OK), 0) << path;
        EXPECT_NE(access(folder.c_str(), F_OK), 0) << folder;
    }
}

// Without an output path the packer writes the archive to its standard
// output, as wardeck reads it for the tray's log export.
TEST_F(TcmgrdLink, TheLogPackerWritesToStandardOutputWithoutAPath) {
    root_.WriteFile("/var/log/morvane/hastor/" + std::to_string(geteuid()) + "/hastor.log",
                    "a line of the log\n");
    const torvin::CommandResult packed =
        torvin::SystemCommandRunner().Run({HASTOR_SCRIPTS_DIR "/brastel.sh"}, true);
    ASSERT_EQ(packed.exitCode, 0);
    EXPECT_EQ(packed.output.substr(0, 2), "PK");
    EXPECT_NE(packed.output.find("hastor.log"), std::string::npos);
    EXPECT_EQ(
        torvin::SystemCommandRunner().Run({HASTOR_SCRIPTS_DIR "/brastel.sh", ""}, true).exitCode,
        2);
}

TEST_F(TcmgrdLink, TheLogPackerPacksHastorsLogFolder) {
    // The installed packer, run as a program under the private root.
    const std::string bin = root_.MakeDir("/usr/local/morvane/hastor/bin");
    ASSERT_EQ(symlink(HASTOR_SCRIPTS_DIR "/brastel.sh", (bin + "/brastel.sh").c_str()), 0);
    root_.WriteFile("/var/log/morvane/hastor/" + std::to_string(geteuid()) + "/hastor.log",
                    "a line of the log\n");
    StartLink("{\"actions\":[{\"file_request\":{\"index\":2,\"msgid\":9}}]}");
    ASSERT_TRUE(peer_->WaitForEvents("tcm_file", 1, 20000));
    const std::string zip =
        testsupport::BytesOfHex(peer_->Events("tcm_file")[0]["data_hex"].GetString());
    EXPECT_EQ(zip.substr(0, 2), "PK");
    EXPECT_NE(zip.find("hastor.log"), std::string::npos);
}

TEST_F(TcmgrdLink, TheClientNameComesFromItsFileAndTheServerMayAssignOne) {
    root_.WriteFile("/etc/morvane/hastor/clientname.conf", "[hastor]\nclientname=desk-7\n");
    StartLink("{\"client_name_reply\":{\"code\":0,\"name\":\"given-by-vdc\"}}");
    ASSERT_TRUE(WaitSent(tccm::kClientName, 1));
    EXPECT_STREQ(Sent(tccm::kClientName)[0]["name"].GetString(), "desk-7");
    ASSERT_TRUE(WaitUntil(
        [&] {
            return testsupport::ReadFile(root_.path() + "/etc/morvane/hastor/clientname.conf")
                       .find("given-by-vdc") != std::string::npos;
        },
        20000));
    EXPECT_EQ(CLongConnTcmgrdWorker::GetClientName("SN"), "given-by-vdc");
}

TEST_F(TcmgrdLink, MalformedMessagesEndInALoggedErrorAndAReconnect) {
    struct Case {
        const char* name;
        const char* message;  // the "message" action sent after the client name
        const char* logged;
    } cases[] = {
        {"bad version", "{\"cmd\":32774,\"version\":512}", "recv err request head."},
        {"bad status", "{\"cmd\":32774,\"msgid\":0,\"status\":1}", "ekam heart beat fail."},
        {"size over the cap", "{\"cmd\":32774,\"size\":4097}", "recv err package."},
        {"cut-off body", "{\"cmd\":32787,\"size\":100,\"body_hex\":\"0102\"}", "recv data timeout"},
    };
    std::string connections;
    for (const auto& c : cases) {
        connections += std::string(connections.empty() ? "" : ",") +
                       "{\"heartbeats\":\"silent\",\"actions\":[{\"message\":" + c.message + "}]}";
    }
    testsupport::LogCapture log;
    StartLink("{\"connections\":[" + connections + "]}", 60000);
    // Every case drops its connection; the last connection is a good one.
    ASSERT_TRUE(WaitSent(tccm::kHello, sizeof(cases) / sizeof(cases[0]) + 1));
    for (const auto& c : cases) {
        EXPECT_TRUE(log.Contains(c.logged)) << c.name << "\n" << log.All();
    }
    ASSERT_TRUE(WaitUntil([&] { return worker_->IsVdcConnected(); }, 20000));

    // An unknown request is logged and left alone; the link stays.
    worker_->Stop();
    worker_.reset();
    peer_.reset();
    testsupport::LogCapture unknown;
    StartLink("{\"actions\":[{\"message\":{\"cmd\":77}}]}");
    ASSERT_TRUE(WaitUntil([&] { return unknown.Contains("unknown request 77"); }, 20000));
    ASSERT_TRUE(WaitSent(tccm::kHeartbeat, 2));
    EXPECT_EQ(Sent(tccm::kHello).size(), 1u);
}

TEST_F(TcmgrdLink, AFailedFirstConnectionEndsTheWorker) {
    testsupport::LogCapture log;
    // A hello reply longer than 46 bytes is refused.
    StartLink("{\"hello_reply\":{\"size\":47}}");
    ASSERT_TRUE(WaitUntil([&] { return worker_->IsExit(); }, 20000));
    EXPECT_TRUE(log.Contains("Connect Server failed"));
    EXPECT_FALSE(worker_->IsVdcConnected());
    EXPECT_EQ(Sent(tccm::kLogon).size(), 0u);
}

// The message builders and readers on their own: the version number, the
// heads and the bounds of the replies.
TEST(TcmgrdProtocol, VersionsHeadsAndRepliesWithinTheirBounds) {
    struct VersionCase {
        const char* text;
        uint32_t value;
    } versions[] = {{"5.9.0.40", 0x05900028u},
                    {"64.1.2.3", 0},
                    {"5.9.0", 0},
                    {"", 0},
                    {"1.2.3.4.5", 0},
                    {"a.b.c.d", 0},
                    {"63.0.0.0", 0x3F000000u}};
    for (const auto& v : versions) {
        EXPECT_EQ(tccm::ClientVersionFromText(v.text), v.value) << v.text;
    }
    uint8_t mac[6];
    EXPECT_TRUE(tccm::ParseMac("0a:1b:2c:3d:4e:5f", mac));
    EXPECT_EQ(mac[5], 0x5f);
    EXPECT_FALSE(tccm::ParseMac("0a:1b:2c:3d:4e", mac));
    EXPECT_FALSE(tccm::ParseMac("0a:1b:2c:3d:4e:5f:00", mac));

    uint8_t h[16];
    tccm::MakeRepHeader(h, 40, tccm::kHeartbeat, 9);
    tccm::Head head = tccm::ReadHead(h);
    EXPECT_EQ(head.cmd, 0x8006);
    EXPECT_EQ(head.size, 24u);
    EXPECT_TRUE(tccm::EkamRepHeader(h, tccm::kHeartbeat, 9));
    EXPECT_FALSE(tccm::EkamRepHeader(h, tccm::kHeartbeat, 8));
    EXPECT_FALSE(tccm::EkamRepHeader(h, tccm::kHello, 9));

    // A client-name reply whose name runs past its body keeps no name.
    uint8_t body[14] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 9, 'a', 'b', 'c', 'd'};
    uint32_t code = 1;
    std::string name;
    EXPECT_FALSE(tccm::ReadClientNameReply(body, sizeof(body), code, name));
    EXPECT_TRUE(name.empty());
    body[9] = 4;
    EXPECT_TRUE(tccm::ReadClientNameReply(body, sizeof(body), code, name));
    EXPECT_EQ(name, "abcd");
    // A logon reply with more than 99 packages is refused.
    uint8_t logon[41] = {};
    logon[8] = 100;
    uint32_t version = 0;
    uint32_t packages = 0;
    EXPECT_FALSE(tccm::ReadLogonReply(logon, sizeof(logon), version, packages));
    logon[8] = 99;
    EXPECT_TRUE(tccm::ReadLogonReply(logon, sizeof(logon), version, packages));
    EXPECT_FALSE(tccm::ReadLogonReply(logon, 40, version, packages));
}

}  // namespace
