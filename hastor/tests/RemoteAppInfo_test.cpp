// The remote-application information request: its record layouts and
// masking, the connection to the VDC's SSL VPN service and the query, against
// the loopback VDC test server.
#include <gtest/gtest.h>
#include <rapidjson/document.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "RcParser.h"
#include "RemoteAppProtocol.h"
#include "ServiceManager.h"
#include "SslVpn.h"
#include "TestSupport.h"
#include "TupalClient.h"
#include "VdcFixture.h"

namespace {

using Clock = std::chrono::steady_clock;

double SecondsSince(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

uint32_t BE32(const unsigned char* p) {
    return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | p[3];
}
uint16_t BE16(const unsigned char* p) {
    return static_cast<uint16_t>((p[0] << 8) | p[1]);
}

void PutBE32(std::vector<unsigned char>& b, size_t at, uint32_t v) {
    b[at] = static_cast<unsigned char>(v >> 24);
    b[at + 1] = static_cast<unsigned char>(v >> 16);
    b[at + 2] = static_cast<unsigned char>(v >> 8);
    b[at + 3] = static_cast<unsigned char>(v);
}
void PutBE16(std::vector<unsigned char>& b, size_t at, uint16_t v) {
    b[at] = static_cast<unsigned char>(v >> 8);
    b[at + 1] = static_cast<unsigned char>(v);
}
void PutText(std::vector<unsigned char>& b, size_t at, const std::string& text) {
    memcpy(b.data() + at, text.data(), text.size());
}

// A plain reply as the VDC lays it out (offsets of the application record
// counted from byte 31), masked for the wire.
struct ReplyFields {
    uint32_t resId = 12;
    uint16_t errorId = 0;
    uint32_t serverId = 101;
    uint8_t ip[4] = {10, 1, 2, 3};
    uint16_t port = 3389;
    std::string user = "appuser";
    std::string pwd = "pw";
    std::string appPath = "C:\\ed.exe";
    std::string appParam = "-x";
    std::string appDir = "C:\\";
    uint16_t ngs2port = 4433;
    uint32_t bodyLength = 1724;
};

std::vector<unsigned char> WireReply(const ReplyFields& f) {
    std::vector<unsigned char> b(1755, 0);
    b[0] = 23;
    b[1] = 3;
    b[2] = 1;
    PutBE16(b, 3, 1750);
    memcpy(b.data() + 5, "_@RemoteApp@", 12);
    PutBE16(b, 17, 0x1002);
    PutBE32(b, 27, f.bodyLength);
    const size_t s = 31;
    PutBE32(b, s + 0, f.resId);
    b[s + 4] = 2;  // Version
    b[s + 5] = 1;  // MvLogonAvailable
    PutBE16(b, s + 6, f.errorId);
    PutBE32(b, s + 8, 77);  // SvpnId
    PutBE32(b, s + 12, f.serverId);
    memcpy(b.data() + s + 16, f.ip, 4);
    PutBE16(b, s + 20, f.port);
    PutText(b, s + 22, f.user);
    PutText(b, s + 385, f.pwd);
    PutText(b, s + 482, f.appPath);
    PutText(b, s + 742, f.appParam);
    PutText(b, s + 1462, f.appDir);
    PutBE16(b, s + 1722, f.ngs2port);
    RAPP_MaskRecord(b.data(), b.size());
    return b;
}

rapidjson::Document ParseJson(const std::string& text) {
    rapidjson::Document doc;
    doc.Parse(text.c_str());
    return doc;
}

}  // namespace

// ---- records and masking -----------------------------------------------------

TEST(RemoteAppRecords, RequestLayoutForListsOfEveryLength) {
    const std::vector<std::vector<int32_t>> lists = {{}, {7}, {12, 13, -1}};
    for (const auto& ids : lists) {
        std::vector<unsigned char> record;
        ASSERT_TRUE(RAPP_BuildRequest(42, vdctest::kTwfid, ids, record));
        const size_t n = ids.size();
        ASSERT_EQ(record.size(), 59 + 4 * n);
        std::vector<unsigned char> wire = record;
        RAPP_MaskRecord(wire.data(), wire.size());
        // The record head stays plain; everything after it is masked.
        EXPECT_EQ(0, memcmp(wire.data(), record.data(), 5));
        EXPECT_NE(0, memcmp(wire.data() + 5, record.data() + 5, 26));
        EXPECT_EQ(record[0], 23);
        EXPECT_EQ(record[1], 3);
        EXPECT_EQ(record[2], 1);
        EXPECT_EQ(BE16(&record[3]), 54 + 4 * n);
        EXPECT_EQ(std::string(reinterpret_cast<char*>(&record[5]), 12), "_@RemoteApp@");
        EXPECT_EQ(BE16(&record[17]), 0x1001);
        EXPECT_EQ(BE16(&record[19]), 1);
        EXPECT_EQ(BE16(&record[21]), 0);
        EXPECT_EQ(BE32(&record[23]), 0u);
        EXPECT_EQ(BE32(&record[27]), 28 + 4 * n);
        const unsigned char* body = &record[31];
        EXPECT_EQ(body[0], 0);
        EXPECT_EQ(body[1], 0);
        EXPECT_EQ(body[2], 3);
        EXPECT_EQ(body[3], 3);
        EXPECT_EQ(BE32(body + 4), 42u);
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(body + 8), 16), vdctest::kTwfid);
        EXPECT_EQ(BE32(body + 24), n);
        for (size_t i = 0; i < n; ++i) {
            EXPECT_EQ(static_cast<int32_t>(BE32(body + 28 + 4 * i)), ids[i]);
        }
    }
}

TEST(RemoteAppRecords, RequestRefusesSessionIdsOfAnotherLength) {
    for (const std::string twfid : {"", "0123456789abcde", "0123456789abcdef0"}) {
        testsupport::LogCapture capture;
        std::vector<unsigned char> record;
        EXPECT_FALSE(RAPP_BuildRequest(1, twfid, {}, record)) << twfid;
        EXPECT_TRUE(capture.Contains("invalid twfid"));
    }
    // A list that would overflow the record's 16-bit length is refused too.
    std::vector<unsigned char> record;
    EXPECT_FALSE(RAPP_BuildRequest(1, vdctest::kTwfid, std::vector<int32_t>(16400, 1), record));
}

TEST(RemoteAppRecords, MaskingTwiceRestoresAndCarriesTheIndexAcrossPieces) {
    std::vector<unsigned char> data(53);
    for (size_t i = 0; i < data.size(); ++i) {
        data[i] = static_cast<unsigned char>(i * 7 + 1);
    }
    std::vector<unsigned char> whole = data;
    int index = 0;
    RAPP_ResetMask(&index);
    RAPP_MaskData(&index, whole.data(), static_cast<int>(whole.size()));
    EXPECT_NE(whole, data);
    // Two pieces masked in a row give what one pass gives.
    std::vector<unsigned char> pieces = data;
    RAPP_ResetMask(&index);
    RAPP_MaskData(&index, pieces.data(), 19);
    RAPP_MaskData(&index, pieces.data() + 19, static_cast<int>(pieces.size() - 19));
    EXPECT_EQ(pieces, whole);
    RAPP_ResetMask(&index);
    RAPP_MaskData(&index, whole.data(), static_cast<int>(whole.size()));
    EXPECT_EQ(whole, data);
}

TEST(RemoteAppRecords, ReplyFieldsAndTheSecondPortByBodyLength) {
    struct Case {
        uint32_t bodyLength;
        bool ngs2port;
    } cases[] = {{1724, true}, {1723, false}, {1725, false}, {0, false}};
    for (const Case& c : cases) {
        ReplyFields fields;
        fields.bodyLength = c.bodyLength;
        fields.errorId = 9;
        std::vector<unsigned char> wire = WireReply(fields);
        WINSBC_REMOTEAPP_INFO info;
        RAPP_ParseReply(wire.data(), wire.size(), &info);
        EXPECT_EQ(info.ResId, 12u);
        EXPECT_EQ(info.Version, 2);
        EXPECT_EQ(info.MvLogonAvailable, 1);
        EXPECT_EQ(info.ErrorId, 9);
        EXPECT_EQ(info.SvpnId, 77u);
        EXPECT_EQ(info.ServerId, 101u);
        EXPECT_EQ(RAPP_DottedIPv4(info.ServerIp), "10.1.2.3");
        EXPECT_EQ(info.Port, 3389);
        EXPECT_EQ(info.User, "appuser");
        EXPECT_EQ(info.Pwd, "pw");
        EXPECT_EQ(info.AppPath, "C:\\ed.exe");
        EXPECT_EQ(info.AppParam, "-x");
        EXPECT_EQ(info.AppDirectory, "C:\\");
        EXPECT_EQ(info.HasNgs2port, c.ngs2port) << c.bodyLength;
        rapidjson::Document json = ParseJson(RAPP_BuildInfoJson(info, vdctest::kTwfid));
        ASSERT_TRUE(json.IsObject());
        EXPECT_EQ(json.HasMember("Ngs2port"), c.ngs2port) << c.bodyLength;
        if (c.ngs2port) {
            EXPECT_EQ(json["Ngs2port"].GetUint(), 4433u);
        }
    }
}

TEST(RemoteAppRecords, ReplyReadsOnlyWhatArrivedAndKeepsTextsInTheirFields) {
    // Texts that fill their whole field have no terminator: each stays in its own field.
    ReplyFields fields;
    fields.user = std::string(363, 'u');
    fields.pwd = std::string(97, 'p');
    fields.appParam = std::string(720, 'a');
    std::vector<unsigned char> wire = WireReply(fields);
    WINSBC_REMOTEAPP_INFO info;
    RAPP_ParseReply(wire.data(), wire.size(), &info);
    EXPECT_EQ(info.User, std::string(363, 'u'));
    EXPECT_EQ(info.Pwd, std::string(97, 'p'));
    EXPECT_EQ(info.AppParam, std::string(720, 'a'));

    // Cut short: fields past the end read as zero, never as the mask.
    struct Case {
        size_t received;
        uint32_t serverId;
        std::string user;
        std::string pwd;
        bool ngs2port;
    } cases[] = {
        {0, 0, "", "", false},
        {4, 0, "", "", false},
        {100, 101, std::string(47, 'u'), "", false},
        {1753, 101, std::string(363, 'u'), std::string(97, 'p'), false},
        {1755, 101, std::string(363, 'u'), std::string(97, 'p'), true},
    };
    for (const Case& c : cases) {
        testsupport::LogCapture capture;
        RAPP_ParseReply(wire.data(), c.received, &info);
        EXPECT_EQ(info.ServerId, c.serverId) << c.received;
        EXPECT_EQ(info.User, c.user) << c.received;
        EXPECT_EQ(info.Pwd, c.pwd) << c.received;
        EXPECT_EQ(info.AppDirectory.empty(), c.received < 1753) << c.received;
        EXPECT_EQ(info.HasNgs2port, c.ngs2port) << c.received;
        EXPECT_EQ(capture.Contains("remote app reply is short"), c.received < 1755);
    }
    RAPP_ParseReply(wire.data(), 0, &info);
    EXPECT_EQ(RAPP_DottedIPv4(info.ServerIp), "0.0.0.0");
    EXPECT_EQ(info.ErrorId, 0);
}

TEST(RemoteAppRecords, JsonMembersInOrderAndEscaped) {
    WINSBC_REMOTEAPP_INFO info;
    info.ResId = 12;
    info.Version = 1;
    info.ErrorId = 3;
    info.ServerId = 101;
    info.SvpnId = 7;
    info.ServerIp[0] = 192;
    info.ServerIp[1] = 168;
    info.ServerIp[3] = 5;
    info.Port = 3389;
    info.User = "dom\\user";
    info.Pwd = "p\"w";
    info.AppPath = "C:\\a.exe";
    info.AppParam = "\"x\"\n";
    info.AppDirectory = "C:\\";
    EXPECT_EQ(RAPP_BuildInfoJson(info, vdctest::kTwfid),
              "{\"ResId\":12,\"Version\":1,\"MvLogonAvailable\":0,\"ErrorId\":3,\"ServerId\":101,"
              "\"SvpnId\":7,\"ServerIp\":\"192.168.0.5\",\"Port\":3389,\"User\":\"dom\\\\user\","
              "\"Pwd\":\"p\\\"w\",\"AppPath\":\"C:\\\\a.exe\",\"AppParam\":\"\\\"x\\\"\\n\","
              "\"AppDirectory\":\"C:\\\\\",\"ResName\":\"\",\"Twfid\":\"0123456789abcdef\"}");
    std::string forLog = RAPP_InfoJsonForLog(RAPP_BuildInfoJson(info, vdctest::kTwfid));
    EXPECT_EQ(forLog.find("dom\\\\user"), std::string::npos) << forLog;
    EXPECT_EQ(forLog.find("p\\\"w"), std::string::npos) << forLog;
    EXPECT_EQ(forLog.find(vdctest::kTwfid), std::string::npos) << forLog;
    EXPECT_NE(forLog.find("\"ServerId\":101"), std::string::npos) << forLog;
    EXPECT_EQ(RAPP_InfoJsonForLog("not json"), "<unreadable>");
}

// ---- the SSL VPN connection and the query --------------------------------------

namespace {

// A test server script with the SSL VPN service's part.
std::string SslVpnScript(const std::string& sslvpn) {
    return "{\"sslvpn\":" + sslvpn + "}";
}

const char kRcList[] =
    "<Resource><Rcs>"
    "<Rc id=\"12\" name=\"Editor\" rc_logo=\"ed.png\" rapps_path=\"C:\\ed.exe\" attr=\"0\" "
    "svc=\"REMOTEAPP\" rapps_type=\"1\"/>"
    "<Rc id=\"5\" name=\"Desk\" rc_logo=\"d.png\" rapps_path=\"\" attr=\"0\" svc=\"VIRTUALDESK\"/>"
    "<Rc id=\"13\" name=\"Viewer\" rc_logo=\"v.png\" rapps_path=\"C:\\v.exe\" attr=\"0\" "
    "svc=\"REMOTEAPP\" rapps_type=\"1\"/>"
    "</Rcs><Other defaultRcId=\"0\"/></Resource>";

class SslVpnTest : public vdctest::VdcTest {
protected:
    void SetUp() override {
        vdctest::VdcTest::SetUp();
        client_.ResetRappStateForTesting();
        ASSERT_TRUE(RcParser::GetInstance()->ParseRcList(kRcList, false));
    }
    void TearDown() override {
        client_.ResetRappStateForTesting();
        vdctest::VdcTest::TearDown();
    }
};

}  // namespace

TEST_F(SslVpnTest, ConnectSendsTheFixedRecordsWithTheSessionId) {
    ASSERT_TRUE(StartPeer(SslVpnScript("{}")));
    size_t n = 0;
    for (bool cancellable : {true, false}) {
        SCOPED_TRACE(cancellable);
        int fd = client_.ConnectSSLVpn(cancellable);
        ASSERT_GE(fd, 0);
        ++n;
        ASSERT_TRUE(peer_->WaitForEvents("sslvpn_finish", n, 5000));
        close(fd);
        auto hellos = peer_->Events("sslvpn_client_hello");
        ASSERT_EQ(hellos.size(), n);
        EXPECT_STREQ(hellos[n - 1]["twfid"].GetString(), vdctest::kTwfid);
        EXPECT_EQ(hellos[n - 1]["problems"].Size(), 0u);
        EXPECT_EQ(hellos[n - 1]["hello_hex"].GetStringLength(), 2 * SSLVPN_HELLO_LEN);
        EXPECT_EQ(peer_->Events("sslvpn_finish")[n - 1]["problems"].Size(), 0u);
    }
    // The VDC link's own hello is another one: the server told them apart.
    EXPECT_TRUE(peer_->Events("client_hello").empty());
}

TEST_F(SslVpnTest, ConnectFailures) {
    struct Case {
        const char* name;
        std::string sslvpn;  // the server's script
        std::string twfid;   // the session id hastor was started with
        bool serverRunning;
        const char* logged;
        bool helloArrives;
    } cases[] = {
        {"session id of 17 characters", "{}", "0123456789abcdef0", true, "invalid twfid", false},
        {"server hello cut after 60 bytes", "{\"connections\":[{\"server_hello_truncate\":60}]}",
         vdctest::kTwfid, true, "recv fail, shello", true},
        {"no server", "{}", vdctest::kTwfid, false, "tcp_connect_host fail", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(StartPeer(SslVpnScript(c.sslvpn)));
        ASSERT_TRUE(ServiceManager::GetInstance()->SetSessionId(c.twfid));
        if (!c.serverRunning) {
            int port = peer_->Port();
            peer_.reset();
            PointAt("127.0.0.1", port);
        }
        testsupport::LogCapture capture;
        EXPECT_EQ(client_.ConnectSSLVpn(true), -1);
        EXPECT_TRUE(capture.Contains(c.logged)) << capture.All();
        if (peer_) {
            // The connection is closed in every case.
            ASSERT_TRUE(peer_->WaitForEvents("closed", 1, 5000));
            EXPECT_EQ(peer_->Events("sslvpn_client_hello").size(), c.helloArrives ? 1u : 0u);
        }
        peer_.reset();
    }
    testsupport::LogCapture capture;
    ServiceManager::GetInstance()->ResetForTesting();  // no VDC address
    EXPECT_EQ(client_.ConnectSSLVpn(false), -1);
    EXPECT_TRUE(capture.Contains("vdc ip is empty"));
}

TEST_F(SslVpnTest, CancelDuringTheServerHelloEndsQuickly) {
    ASSERT_TRUE(StartPeer(SslVpnScript("{\"connections\":[{\"hold\":\"after_client_hello\"}]}")));
    client_.SetQueryCancel(0);
    std::thread canceller([this] {
        peer_->WaitForEvents("sslvpn_client_hello", 1, 20000);
        client_.SetQueryCancel(1);
    });
    testsupport::LogCapture capture;
    Clock::time_point start = Clock::now();
    EXPECT_EQ(client_.ConnectSSLVpn(true), -1);
    EXPECT_LT(SecondsSince(start), 30.0);  // well before the 60 s I/O time-out
    canceller.join();
    EXPECT_TRUE(capture.Contains("recv data cancel, quit"));
    client_.SetQueryCancel(0);
}

TEST_F(SslVpnTest, QuerySendsTheListAndKeepsTheReply) {
    ASSERT_TRUE(StartPeer(
        SslVpnScript("{\"reply\":{\"ServerId\":202,\"AppParam\":\"-open\",\"ErrorId\":0}}")));
    testsupport::LogCapture capture;
    ASSERT_EQ(client_.QueryAppRes(13), 0);
    auto requests = peer_->Events("sslvpn_request");
    ASSERT_EQ(requests.size(), 1u);
    const rapidjson::Document& request = requests[0];
    EXPECT_EQ(request["problems"].Size(), 0u);
    EXPECT_EQ(request["resid"].GetInt(), 13);
    EXPECT_STREQ(request["twfid"].GetString(), vdctest::kTwfid);
    // The remote applications of the list, in list order.
    ASSERT_EQ(request["count"].GetInt(), 2);
    EXPECT_EQ(request["ids"][0].GetInt(), 12);
    EXPECT_EQ(request["ids"][1].GetInt(), 13);
    EXPECT_EQ(request["length"].GetInt(), 59 + 8);

    EXPECT_EQ(client_.GetRappServerId(), 202u);
    EXPECT_EQ(client_.GetAppParam(), "-open");
    EXPECT_EQ(client_.GetAppResError(), 0u);
    rapidjson::Document info = ParseJson(client_.GetRappRcInfo());
    ASSERT_TRUE(info.IsObject());
    EXPECT_EQ(info["ResId"].GetUint(), 13u);
    EXPECT_STREQ(info["ServerIp"].GetString(), "127.0.0.1");
    EXPECT_STREQ(info["User"].GetString(), "appuser");
    EXPECT_STREQ(info["Pwd"].GetString(), "app-secret-pass");
    EXPECT_STREQ(info["Twfid"].GetString(), vdctest::kTwfid);
    EXPECT_EQ(info["Ngs2port"].GetUint(), 4433u);
    // The account and the password stay out of the log.
    EXPECT_TRUE(capture.Contains("ServerId:202"));
    EXPECT_FALSE(capture.Contains("app-secret-pass")) << capture.All();
    EXPECT_FALSE(capture.Contains("appuser")) << capture.All();
}

TEST_F(SslVpnTest, QueryWithAnEmptyListAndAnErrorFromTheServer) {
    ASSERT_TRUE(RcParser::GetInstance()->ParseRcList(
        "<Resource><Rcs><Rc id=\"5\" name=\"Desk\" rc_logo=\"d.png\" rapps_path=\"\" attr=\"0\" "
        "svc=\"VIRTUALDESK\"/></Rcs><Other/></Resource>",
        false));
    ASSERT_TRUE(StartPeer(SslVpnScript("{\"reply\":{\"ErrorId\":17},\"body_length\":1722}")));
    ASSERT_EQ(client_.QueryAppRes(12), 0);
    auto requests = peer_->Events("sslvpn_request");
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0]["count"].GetInt(), 0);
    EXPECT_EQ(requests[0]["body_length"].GetInt(), 28);
    EXPECT_EQ(requests[0]["length"].GetInt(), 59);
    EXPECT_EQ(client_.GetAppResError(), 17u);
    rapidjson::Document info = ParseJson(client_.GetRappRcInfo());
    EXPECT_FALSE(info.HasMember("Ngs2port"));
}

TEST_F(SslVpnTest, FailedQueriesKeepThePreviousReply) {
    ASSERT_TRUE(StartPeer(
        SslVpnScript("{\"reply\":{\"ServerId\":101},\"connections\":[{},"
                     "{\"reply\":{\"ServerId\":999,\"ErrorId\":5},\"reply_truncate\":100},"
                     "{\"drop\":\"after_request\"},"
                     "{\"reply\":{\"ServerId\":999,\"ErrorId\":5},\"reply_truncate\":1752}]}")));
    ASSERT_EQ(client_.QueryAppRes(12), 0);
    const std::string first = client_.GetRappRcInfo();
    for (int n = 0; n < 3; ++n) {
        testsupport::LogCapture capture;
        EXPECT_EQ(client_.QueryAppRes(12), -1) << n;
        EXPECT_TRUE(capture.Contains("recv fail, recvbuf, short reply")) << capture.All();
        EXPECT_EQ(client_.GetRappServerId(), 101u);
        EXPECT_EQ(client_.GetAppResError(), 0u);
        EXPECT_EQ(client_.GetRappRcInfo(), first);
    }
}

TEST_F(SslVpnTest, QueryResultsForTimeOutCancelAndConnectFailure) {
    // A reply that never comes, with a short I/O time-out.
    ASSERT_TRUE(StartPeer(SslVpnScript(
        "{\"connections\":[{\"hold\":\"after_request\"},{\"hold\":\"after_request\"}]}")));
    client_.SetVdcIoTimeout(1);
    Clock::time_point start = Clock::now();
    EXPECT_EQ(client_.QueryAppRes(12), -2);
    EXPECT_LT(SecondsSince(start), 30.0);

    // A cancel raised while the reply is awaited.
    client_.SetVdcIoTimeout(60);
    std::thread canceller([this] {
        peer_->WaitForEvents("sslvpn_request", 2, 20000);
        client_.SetQueryCancel(1);
    });
    start = Clock::now();
    EXPECT_EQ(client_.QueryAppResInternal(12), -3);
    EXPECT_LT(SecondsSince(start), 30.0);  // well before the 60 s I/O time-out
    canceller.join();

    // QueryAppRes clears a cancel left from before.
    peer_.reset();
    ASSERT_TRUE(StartPeer(SslVpnScript("{}")));
    EXPECT_EQ(client_.GetQueryCancel(), 1);
    EXPECT_EQ(client_.QueryAppRes(12), 0);
    EXPECT_EQ(client_.GetQueryCancel(), 0);

    int port = peer_->Port();
    peer_.reset();
    PointAt("127.0.0.1", port);
    testsupport::LogCapture capture;
    EXPECT_EQ(client_.QueryAppRes(12), -1);
    EXPECT_TRUE(capture.Contains("ConnectSSLVpn fail[ -1 ]"));
}

namespace {
std::atomic<int64_t> g_fakeClock{1000};
int64_t FakeClock() {
    // Every look at the clock moves it on by one minute.
    return g_fakeClock.fetch_add(60);
}
int64_t SteadyFakeClock() {
    return g_fakeClock.load();
}
}  // namespace

TEST_F(SslVpnTest, QueryOverTheOverallLimitGivesMinusFour) {
    ASSERT_TRUE(StartPeer(SslVpnScript("{}")));
    client_.SetAppResClockForTesting(SteadyFakeClock);
    EXPECT_EQ(client_.QueryAppRes(12), 0);
    // Started at 1000, ended at 1060: still within the limit.
    client_.SetAppResClockForTesting(FakeClock);
    EXPECT_EQ(client_.QueryAppRes(12), 0);
    // 121 s: over it, although the request itself succeeded.
    g_fakeClock = 1000;
    client_.SetAppResClockForTesting([] { return g_fakeClock.fetch_add(121); });
    EXPECT_EQ(client_.QueryAppRes(12), -4);
    EXPECT_EQ(peer_->Events("sslvpn_reply").size(), 3u);
    client_.SetAppResClockForTesting(nullptr);
}
