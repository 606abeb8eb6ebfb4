// The portal logouts against the VDC test server's portal side: the session
// of the command line when hastor ends, the current UDM VDC's on ostrel's
// order, and the record of that VDC (address, cookies, session id).
#include <gtest/gtest.h>
#include <rapidjson/document.h>

#include <fstream>
#include <string>
#include <vector>

#include "AgentService.h"
#include "EventFile.h"
#include "ServiceManager.h"
#include "TestSupport.h"
#include "Torvin/AgentProtocol.h"
#include "TupalClient.h"
#include "VdcFixture.h"

namespace {

// The portal's record: one parsed request a line.
std::vector<rapidjson::Document> PortalRequests(const std::string& log) {
    // Each call rereads the whole file, so the result holds every request the portal has logged
    // since SetUp started it, not only the latest one.
    return testsupport::EventFile(log).Records();
}

// A query that is not a string gives an empty text, so the comparison reports a mismatch instead
// of calling GetString on the wrong type.
std::string Query(const rapidjson::Document& request) {
    return request["query"].IsString() ? request["query"].GetString() : "";
}

class PortalLogout : public vdctest::VdcTest {
protected:
    // The base SetUp runs first. The singleton's current VDC is cleared before the portal starts,
    // so a record left by an earlier test cannot send its logout to this test's portal. The portal
    // writes each request it receives to requests.jsonl, which Log() names.
    void SetUp() override {
        vdctest::VdcTest::SetUp();
        TupalClient::GetInstance()->ResetCurVdc();
        ASSERT_TRUE(MakePortalFolder(dir_));
        // The portal gets an empty script object.
        std::ofstream(dir_ + "/script.json") << "{}";
        ASSERT_TRUE(
            StartPeer(vdctest::PeerScript("<x/>"), Portal(dir_, "script.json", "requests.jsonl")));
        // This serial number is what the cookie test later expects back as devSN.
        AgentService::GetInstance()->SetSN("SN-0042");
    }
    // This undoes what SetUp changed on the singletons, so later tests start with no current VDC
    // and an empty serial number.
    void TearDown() override {
        TupalClient::GetInstance()->ResetCurVdc();
        AgentService::GetInstance()->SetSN("");
        vdctest::VdcTest::TearDown();
    }
    std::string Log() const { return dir_ + "/requests.jsonl"; }
    // Signs the current UDM VDC on as the sign-on would leave it.
    void SignOnAt(const std::string& address, const std::string& twfid) {
        // An ASSERT here returns only from this helper, so the caller's test goes on after a
        // failure. The cookie line has seven tab-separated fields, and TWFID is the cookie name in
        // the sixth.
        TupalClient* client = TupalClient::GetInstance();
        ASSERT_TRUE(client->SetVdcIPPort(address));
        ASSERT_EQ(client->UpdateTwfID({"127.0.0.1\tFALSE\t/\tTRUE\t0\tTWFID\t" + twfid}), 0);
        // Id 3 and "key-3" are the values the logout tests expect to see reset to -1 and an empty
        // text.
        client->SetCurVdc(3, "key-3");
    }
    // Given to MakePortalFolder in SetUp; Log() builds the request log's path from it.
    std::string dir_;
};

}  // namespace

TEST_F(PortalLogout, TheCommandLinesSessionIsLoggedOutWhenHastorEnds) {
    ServiceManager* manager = ServiceManager::GetInstance();
    struct Case {
        bool active;
        std::string query;
    } cases[] = {
        {true, std::string("twfid=") + vdctest::kTwfid + "&active_logout=1"},
        {false, std::string("twfid=") + vdctest::kTwfid},
    };
    // PortalRequests returns the whole log, so the expected size grows by one with each logout.
    size_t count = 0;
    for (const Case& c : cases) {
        // An active logout adds "&active_logout=1" after the session id in the query.
        manager->SetActiveLogout(c.active);
        testsupport::LogCapture log;
        manager->LogoutSession();
        ++count;
        auto requests = PortalRequests(Log());
        ASSERT_EQ(requests.size(), count);
        EXPECT_STREQ(requests.back()["path"].GetString(), "/por/logout.csp");
        EXPECT_EQ(Query(requests.back()), c.query);
        // Sending clears the flag, so the second case's false is also what the first case leaves
        // behind.
        EXPECT_FALSE(manager->GetActiveLogout());  // cleared once sent
        // Only the log line's prefix is checked. The line after it requires that the session id
        // itself never reaches the log.
        EXPECT_TRUE(log.Contains("LogoutSession end, url:"));
        EXPECT_FALSE(log.Contains(vdctest::kTwfid)) << log.All();
    }
    // Without a session id nothing is sent; an unreachable portal is logged.
    ServiceManager::GetInstance()->ResetForTesting();
    // After ResetForTesting the manager has no session id, so nothing is sent and the count stays
    // the same.
    manager->LogoutSession();
    EXPECT_EQ(PortalRequests(Log()).size(), count);
    // The port refuses connections, so the request fails and the "[main]" failure line is expected
    // rather than a new log entry.
    testsupport::RefusingPort refusing;
    PointAt("127.0.0.1", refusing.port());
    // Without a session id the failing request would not be attempted at all.
    ASSERT_TRUE(manager->SetSessionId(vdctest::kTwfid));
    testsupport::LogCapture log;
    manager->LogoutSession();
    EXPECT_TRUE(log.Contains("[main] Logout failed,url")) << log.All();
}

TEST_F(PortalLogout, VdcRecordFromAnAddressAndItsCookies) {
    TupalClient* client = TupalClient::GetInstance();
    // Later tests in this fixture also turn on UDM mode before they use the VDC record.
    ServiceManager::GetInstance()->SetUDMMode(true);
    struct Case {
        std::string address;
        bool accepted;
        std::string host;
        int port;
    } cases[] = {
        {"127.0.0.1", true, "127.0.0.1", 443},
        {"localhost:8443", true, "127.0.0.1", 8443},
        {"[::1]:9443", true, "[::1]", 9443},
        {"[::1]", true, "[::1]", 443},
        {"127.0.0.1:https", false, "", 0},
        {"127.0.0.1:0", false, "", 0},
        {"[::1]x", false, "", 0},
        {"[::1", false, "", 0},
        {"", false, "", 0},
    };
    // Each case starts from a reset record, so a refused address shows the reset values: empty
    // origin host, empty host and port 443.
    for (const Case& c : cases) {
        client->ResetCurVdc();
        EXPECT_EQ(client->SetVdcIPPort(c.address), c.accepted) << c.address;
        EXPECT_EQ(client->GetVdcOriginHost(), c.accepted ? c.address : "") << c.address;
        EXPECT_EQ(client->GetVdcHost(), c.host) << c.address;
        // No port means 443; "[::1]" alone also gives 443, with the brackets kept in the host.
        EXPECT_EQ(client->GetVdcPort(), c.accepted ? c.port : 443) << c.address;
    }
    // The session id comes from the cookie line named TWFID only.
    EXPECT_EQ(client->UpdateTwfID({"h\tFALSE\t/\tTRUE\t0\tOTHER\tx", "no tabs"}), -1);
    // The call above returned -1 because no line names TWFID; a line without tabs is skipped
    // rather than failing the call.
    EXPECT_EQ(client->GetVdcSessionId(), "");
    // Two TWFID lines: the first value wins, as the next check shows.
    EXPECT_EQ(client->UpdateTwfID({"h\tFALSE\t/\tTRUE\t0\tTWFID\tfedcba9876543210",
                                   "h\tFALSE\t/\tTRUE\t0\tTWFID\tsecond"}),
              0);
    EXPECT_EQ(client->GetVdcSessionId(), "fedcba9876543210");
    auto cookies = client->MakeVdcCookies();
    EXPECT_EQ(cookies["TWFID"], "fedcba9876543210");
    EXPECT_EQ(cookies["devSN"], "SN-0042");
    // The map holds five cookies; only TWFID and devSN are checked by name.
    EXPECT_EQ(cookies.size(), 5u);
}

TEST_F(PortalLogout, OstrelsOrderLogsTheUdmVdcOutAndResetsTheRecord) {
    ServiceManager::GetInstance()->SetUDMMode(true);
    TupalClient* client = TupalClient::GetInstance();
    // The VDC is signed on at the portal's own port, so the logout request lands in the request
    // log.
    SignOnAt("127.0.0.1:" + std::to_string(peer_->Port()), "udm0123456789abc");
    testsupport::LogCapture log;
    // The logout order carries no payload.
    AgentService::GetInstance()->ProcessMessage(torvin::AGT_MSG_VDC_LOGOUT, nullptr, 0);
    auto requests = PortalRequests(Log());
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_STREQ(requests[0]["path"].GetString(), "/por/logout.csp");
    // The active flag was never set, so no active_logout parameter is added.
    EXPECT_EQ(Query(requests[0]), "twfid=udm0123456789abc");  // not an active logout
    // The VDC's session id also travels as a TWFID cookie.
    EXPECT_NE(std::string(requests[0]["cookie"].GetString()).find("TWFID=udm0123456789abc"),
              std::string::npos);
    // After the order the whole record is reset: id -1, empty key, empty session id and the
    // default port 443.
    EXPECT_EQ(client->GetCurVdcId(), -1);
    EXPECT_EQ(client->GetCurVdcAccessKey(), "");
    EXPECT_EQ(client->GetVdcSessionId(), "");
    EXPECT_EQ(client->GetVdcPort(), 443);
    EXPECT_TRUE(log.Contains("LogoutSession end, active[0]"));
    EXPECT_FALSE(log.Contains("udm0123456789abc")) << log.All();
    // A second order finds no session and sends nothing.
    AgentService::GetInstance()->ProcessMessage(torvin::AGT_MSG_VDC_LOGOUT, nullptr, 0);
    // The reset record has no session id, so the second order adds nothing to the log.
    EXPECT_EQ(PortalRequests(Log()).size(), 1u);
}

TEST_F(PortalLogout, AFailedLogoutStillLeavesACleanRecord) {
    ServiceManager::GetInstance()->SetUDMMode(true);
    TupalClient* client = TupalClient::GetInstance();
    testsupport::RefusingPort refusing;
    SignOnAt("127.0.0.1:" + std::to_string(refusing.port()), "udm0123456789abc");
    testsupport::LogCapture log;
    // The "[UDM]" prefix tells this failure apart from the command line's "[main]" failure.
    TupalClient::LogoutVDC(true, false);
    EXPECT_TRUE(log.Contains("[UDM] Logout failed,url")) << log.All();
    EXPECT_FALSE(log.Contains("udm0123456789abc")) << log.All();
    // The record is cleared even though the request never reached a portal.
    EXPECT_EQ(client->GetCurVdcId(), -1);
    EXPECT_EQ(client->GetVdcSessionId(), "");
    EXPECT_EQ(client->GetVdcOriginHost(), "");
    // The service manager's logout in UDM mode logs out of the VDC first.
    SignOnAt("127.0.0.1:" + std::to_string(peer_->Port()), "udm0123456789abc");
    // With the flag set, both requests below carry active_logout=1.
    ServiceManager::GetInstance()->SetActiveLogout(true);
    ServiceManager::GetInstance()->LogoutSession();
    auto requests = PortalRequests(Log());
    // The earlier request went to the refusing port and never reached this log. So the two entries
    // are the VDC's logout, then the command line's.
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(Query(requests[0]), "twfid=udm0123456789abc&active_logout=1");
    EXPECT_EQ(Query(requests[1]), std::string("twfid=") + vdctest::kTwfid + "&active_logout=1");
    EXPECT_EQ(client->GetCurVdcId(), -1);
}
