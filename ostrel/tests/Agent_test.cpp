// The agent's session state: addresses, the hardware identity from wardeck,
// the portal documents from the test VDC, the automatic-update setting, the
// client report, the notices to quorin, the installed state and children.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <pwd.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "Agent.h"
#include "OstrelProcess.h"
#include "OstrelTestUtil.h"
#include "TestSupport.h"
#include "Torvin/CommandRunner.h"
#include "rapidjson/document.h"
#include "Torvin/ProcessSignal.h"

namespace {

using testsupport::ReadFile;

// A JSON-RPC 2.0 answer carrying all five hardware members as text. WithId fills in %ID%, so one
// text serves any expected id.
const char* const kHwResult =
    R"({"jsonrpc":"2.0","id":%ID%,"result":{"sn":"SN1","mac":"52:54:00:01:02:03","hardid":"HID1","allhardid":"HID1,HID2","clientip":"10.1.1.1"}})";

// Replaces only the first %ID%, four characters long, with the number. WithId(kHwResult, 7) gives
// "id":7, and a text without the marker comes back unchanged.
std::string WithId(std::string text, int id) {
    size_t at = text.find("%ID%");
    if (at != std::string::npos) {
        text.replace(at, 4, std::to_string(id));
    }
    return text;
}

// One request the portal recorded.
struct PortalRequest {
    std::string method;
    std::string path;
    // target is the path with its raw query as sent, such as "/por/conf.csp?clientver=5.2.1".
    // params holds the decoded query pairs in order.
    std::string target;
    std::string cookie;  // "" when none was sent
    // Tells a cookie sent empty apart from no cookie at all.
    bool hasCookie = false;
    std::vector<std::pair<std::string, std::string>> params;

    // Returns the first value for the key. "<absent>" lets a test tell a missing key from one sent
    // with an empty value.
    std::string Param(const std::string& key) const {
        for (const auto& p : params) {
            if (p.first == key) {
                return p.second;
            }
        }
        return "<absent>";
    }
};

// Each line is one JSON object the portal peer wrote for a request. Lines that do not parse to an
// object are skipped, and a cookie that is not a string counts as none sent.
std::vector<PortalRequest> Parse(const std::vector<std::string>& lines) {
    std::vector<PortalRequest> out;
    for (const std::string& line : lines) {
        rapidjson::Document d;
        d.Parse(line.c_str());
        if (!d.IsObject()) {
            continue;
        }
        PortalRequest r;
        r.method = d["method"].GetString();
        r.path = d["path"].GetString();
        r.target = d["target"].GetString();
        if (d["cookie"].IsString()) {
            r.cookie = d["cookie"].GetString();
            r.hasCookie = true;
        }
        // Each param is a two-element array of key and value.
        for (const auto& p : d["params"].GetArray()) {
            r.params.emplace_back(p[0].GetString(), p[1].GetString());
        }
        out.push_back(r);
    }
    return out;
}

class AgentTest : public ::testing::Test {
protected:
    // Installs the agent's files with version 5.2.1. LoadCurrentVersion later reads it, and the
    // portal queries carry it as clientver and csver.
    void SetUp() override { ostreltest::InstallAgentFiles(root_, "5.2.1"); }

    // Points the agent at the portal peer with a session.
    void UsePortal(Agent& agent, const ostreltest::PortalPeer& portal) {
        ASSERT_TRUE(portal.ok());
        ASSERT_TRUE(agent.SetVDCAddress("127.0.0.1 " + std::to_string(portal.port())));
        // The characters / + = & ; let tests check that the id goes out verbatim in the TWFID
        // cookie and percent-encoded in query values.
        agent.SetSessionId("sid/+=&;x");
        ASSERT_TRUE(agent.LoadCurrentVersion());
        agent.SetPortalTimeouts(10, 10);
    }

    // Files written through root_ under absolute paths such as /etc/morvane/hastor/version are the
    // ones the agent reads.
    testsupport::TempRoot root_;
};

TEST_F(AgentTest, VdcAddressRules) {
    // One agent serves every case, so a refused text keeps the host and port of the last accepted
    // one. That is why each failing row repeats the values of the row before it.
    Agent agent;
    // SetVDCAddress splits "host port" on blanks and ignores further words. SetServiceAddress
    // takes "host:port" and ignores anything after a second colon. Ports must be digits from 1 to
    // 65535. Hosts may not hold /, ? or #, nor start with '-'. An IPv6 host is stored in brackets,
    // so "2001:db8::1 443" gives "[2001:db8::1]".
    struct Case {
        bool service;  // SetServiceAddress, else SetVDCAddress
        std::string text;
        bool ok;
        std::string host;
        std::string port;
    } cases[] = {
        {false, "vdc.example 443", true, "vdc.example", "443"},
        {false, "  10.2.3.4   8443  more ", true, "10.2.3.4", "8443"},
        {false, "one-word", false, "10.2.3.4", "8443"},
        {false, "", false, "10.2.3.4", "8443"},
        {false, "vdc.example 0", false, "10.2.3.4", "8443"},
        {false, "vdc.example 99999", false, "10.2.3.4", "8443"},
        {false, "vdc.example 44x", false, "10.2.3.4", "8443"},
        {false, "vdc.example/x 443", false, "10.2.3.4", "8443"},
        {false, "vdc.example?a 443", false, "10.2.3.4", "8443"},
        {false, "vdc.example#a 443", false, "10.2.3.4", "8443"},
        {false, "-h 443", false, "10.2.3.4", "8443"},
        {false, "2001:db8::1 443", true, "[2001:db8::1]", "443"},
        {false, "[2001:db8::2] 444", true, "[2001:db8::2]", "444"},
        {false, "[2001:db8::zz] 444", false, "[2001:db8::2]", "444"},
        {true, "192.168.0.10:443", true, "192.168.0.10", "443"},
        {true, "vdc.test:8443:extra", true, "vdc.test", "8443"},
        {true, "vdc.test", false, "vdc.test", "8443"},
        {true, "vdc.test:", false, "vdc.test", "8443"},
        {true, "vdc.test:0", false, "vdc.test", "8443"},
        {true, "[::1]:4443", true, "[::1]", "4443"},
        {true, "[fe80::1]:443", true, "[fe80::1]", "443"},
        {true, "[]:443", false, "[fe80::1]", "443"},
        {true, "x[::1]:443", false, "[fe80::1]", "443"},
        {true, "[::1", false, "[fe80::1]", "443"},
        {true, "[::1]", false, "[fe80::1]", "443"},
        {true, "[::1]443", false, "[fe80::1]", "443"},
        {true, "[not-v6]:443", false, "[fe80::1]", "443"},
    };
    for (const Case& c : cases) {
        bool ok = c.service ? agent.SetServiceAddress(c.text) : agent.SetVDCAddress(c.text);
        EXPECT_EQ(ok, c.ok) << c.text;
        EXPECT_EQ(agent.GetVdcHost(), c.host) << c.text;
        EXPECT_EQ(agent.GetVdcPort(), c.port) << c.text;
    }
}

TEST_F(AgentTest, HardwareReplyChecks) {
    // Each case uses a fresh agent expecting id 7. A result or an error returns true. A wrong or
    // textual id, both or neither member, a jsonrpc other than "2.0", a result that is not an
    // object, or a reply that is not an object returns false.
    struct Case {
        const char* name;
        std::string reply;
        bool ok;
        std::string mac;  // after the reply, from an agent that had none
        // Null leaves the log unchecked for that case.
        const char* logged = nullptr;
    } cases[] = {
        {"result", WithId(kHwResult, 7), true, "52:54:00:01:02:03"},
        {"result without id",
         R"({"jsonrpc":"2.0","result":{"sn":"a","mac":"m","hardid":"h","allhardid":"x","clientip":"c"}})",
         true, "m"},
        {"error", R"({"jsonrpc":"2.0","id":7,"error":{"code":-3,"message":"no hw"}})", true, "",
         "Get hardware info failed, code[-3]:msg[no hw]"},
        // An error of a shape JSON-RPC does not allow is an error answer all
        // the same: named, logged without a code or message, nothing stored.
        {"error as text", R"({"jsonrpc":"2.0","id":7,"error":"no hw"})", true, "",
         "json reply error is not an object with code and message"},
        {"error without code", R"({"jsonrpc":"2.0","id":7,"error":{"message":"no hw"}})", true, "",
         "Get hardware info failed, code[0]:msg[]"},
        {"other id", WithId(kHwResult, 8), false, "", "recv json id[8] is not match"},
        {"id as text", R"({"jsonrpc":"2.0","id":"7","result":{}})", false, ""},
        {"both members", R"({"jsonrpc":"2.0","id":7,"result":{},"error":{"code":1,"message":"m"}})",
         false, ""},
        {"neither member", R"({"jsonrpc":"2.0","id":7})", false, ""},
        {"version 1.0", R"({"jsonrpc":"1.0","id":7,"result":{}})", false, ""},
        {"version missing", R"({"id":7,"result":{}})", false, ""},
        {"array", R"([1,2])", false, ""},
        {"not json", "garbage", false, ""},
        {"empty", "", false, ""},
        {"result not object", R"({"jsonrpc":"2.0","id":7,"result":"x"})", false, ""},
        {"mac not text",
         R"({"jsonrpc":"2.0","id":7,"result":{"sn":"a","mac":5,"hardid":"h","allhardid":"x","clientip":"c"}})",
         false, ""},
        // Members before the first missing one stay stored.
        {"no clientip",
         R"({"jsonrpc":"2.0","id":7,"result":{"sn":"a","mac":"m2","hardid":"h","allhardid":"x"}})",
         false, "m2"},
    };
    for (const Case& c : cases) {
        // Capture starts before the agent is made, so only this case's lines are seen.
        testsupport::LogCapture log;
        Agent agent;
        EXPECT_EQ(agent.HandleHWFeatureMsg(c.reply, 7), c.ok) << c.name;
        EXPECT_EQ(agent.GetMac(), c.mac) << c.name;
        if (c.logged != nullptr) {
            EXPECT_TRUE(log.Contains(c.logged)) << c.name << "\n" << log.All();
        }
    }
    // A full result stores all five members, not just the MAC.
    Agent agent;
    ASSERT_TRUE(agent.HandleHWFeatureMsg(WithId(kHwResult, 3), 3));
    EXPECT_EQ(agent.GetSN(), "SN1");
    EXPECT_EQ(agent.GetHardId(), "HID1");
    EXPECT_EQ(agent.GetAllHardId(), "HID1,HID2");
    EXPECT_EQ(agent.GetClientIp(), "10.1.1.1");
}

TEST_F(AgentTest, HardwareIdentityComesFromWardeck) {
    ostreltest::WardeckPeer wardeck(root_);
    ASSERT_TRUE(wardeck.ok());
    Agent agent;
    // Initialize asks wardeck for the hardware once and LocalCurrentHWFeature asks again, so two
    // requests are recorded with ids one apart.
    ASSERT_EQ(agent.Initialize(), 0);
    EXPECT_EQ(agent.GetMac(), "52:54:00:12:34:56");
    EXPECT_EQ(agent.GetSN(), "SN-TEST-0001");
    EXPECT_EQ(agent.GetClientVersion(), "5.2.1");
    ASSERT_TRUE(agent.LocalCurrentHWFeature());
    std::vector<std::string> requests = wardeck.Requests();
    ASSERT_EQ(requests.size(), 2u);
    rapidjson::Document first;
    first.Parse(requests[0].c_str());
    rapidjson::Document second;
    second.Parse(requests[1].c_str());
    std::string text = first["request"].GetString();
    int id = first["parsed"]["id"].GetInt();
    // The request is sent compact, with method hwfeature and no params member.
    EXPECT_EQ(text, R"({"jsonrpc":"2.0","id":)" + std::to_string(id) + R"(,"method":"hwfeature"})");
    EXPECT_EQ(second["parsed"]["id"].GetInt(), id + 1);

    // An error answer keeps what was known; a stale id is refused.
    wardeck.SetScript(R"({"answers":[{"error":{"code":2,"message":"busy"}}]})");
    EXPECT_TRUE(agent.LocalCurrentHWFeature());
    EXPECT_EQ(agent.GetMac(), "52:54:00:12:34:56");
    wardeck.SetScript(R"({"answers":[{"id":1}]})");
    EXPECT_FALSE(agent.LocalCurrentHWFeature());
}

TEST_F(AgentTest, VersionFileFirstLineWithoutTrailingBlanks) {
    // Only the first line counts, with trailing blanks, tabs and CR removed. An empty first line
    // or empty file is refused and leaves the version empty, so "\n5.0\n" gives false and "".
    struct Case {
        std::string content;
        bool ok;
        std::string version;
    } cases[] = {
        {"5.2.1   \t\n", true, "5.2.1"},
        {"5.3.0\r\nsecond line\n", true, "5.3.0"},
        {"6.0", true, "6.0"},
        {"\n5.0\n", false, ""},
        {"", false, ""},
    };
    for (const Case& c : cases) {
        // Each case rewrites the file and reads it with a new agent, so no earlier value carries
        // over.
        root_.WriteFile("/etc/morvane/hastor/version", c.content);
        Agent agent;
        EXPECT_EQ(agent.LoadCurrentVersion(), c.ok) << c.content;
        EXPECT_EQ(agent.GetClientVersion(), c.version) << c.content;
    }
    // With the file gone, LoadCurrentVersion fails as well.
    unlink((root_.path() + "/etc/morvane/hastor/version").c_str());
    Agent agent;
    EXPECT_FALSE(agent.LoadCurrentVersion());
}

TEST_F(AgentTest, DocumentsFromTheVdcWithTheirIntegrityMarks) {
    std::string conf = "<?xml version=\"1.0\" encoding=\"utf-8\"?><Conf><Item>value</Item></Conf>";
    std::string rc =
        "<?xml version=\"1.0\" encoding=\"utf-8\"?><Resource><Rc id=\"1\"/></Resource>";
    // Marked takes a kind: 1 here for the configuration and 0 for the resource list, each with its
    // own salt.
    std::string goodConf = ostreltest::Marked(1, conf);
    std::string goodRc = ostreltest::Marked(0, rc);
    std::string badConf = goodConf;
    badConf[20] = 'X';                              // the text no longer matches its mark
    std::string badRc = ostreltest::Marked(1, rc);  // marked with the other kind's salt

    ostreltest::PortalPeer portal(root_);
    Agent agent;
    UsePortal(agent, portal);
    // Replaces the peer's script so only this path answers, with status 200 unless another is
    // given and the body escaped as a JSON string.
    auto serve = [&](const std::string& path, const std::string& body, int status = 200) {
        portal.SetScript(R"({"paths":{")" + path + R"(":{"status":)" + std::to_string(status) +
                         R"(,"body":)" + ostreltest::JsonString(body) + "}}}");
    };

    // Configuration: right mark.
    serve("/por/conf.csp", goodConf);
    EXPECT_TRUE(agent.GetConfig(XML_CONFIG));
    agent.LockXml();
    EXPECT_EQ(agent.GetConfXml(), goodConf);
    // A good document is stored both as fetched and as checked.
    EXPECT_EQ(agent.GetCheckedConfXml(), goodConf);
    agent.UnlockXml();
    // Wrong mark: refused, but the fetched text is still what is sent on.
    serve("/por/conf.csp", badConf);
    EXPECT_FALSE(agent.GetConfig(XML_CONFIG));
    agent.LockXml();
    EXPECT_EQ(agent.GetConfXml(), badConf);
    EXPECT_EQ(agent.GetCheckedConfXml(), goodConf);
    agent.UnlockXml();
    // No mark: taken.
    serve("/por/conf.csp", conf);
    EXPECT_TRUE(agent.GetConfig(XML_CONFIG));
    agent.LockXml();
    // The unmarked text replaces the checked copy too.
    EXPECT_EQ(agent.GetCheckedConfXml(), conf);
    agent.UnlockXml();

    // Resource list: right, wrong, absent.
    serve("/por/rclist.csp", goodRc);
    EXPECT_TRUE(agent.GetConfig(XML_RESOURCE));
    serve("/por/rclist.csp", badRc);
    EXPECT_FALSE(agent.GetConfig(XML_RESOURCE));
    agent.LockXml();
    EXPECT_EQ(agent.GetRcXml(), goodRc);  // the last good one stays
    agent.UnlockXml();
    serve("/por/rclist.csp", rc);
    EXPECT_TRUE(agent.GetConfig(XML_RESOURCE));
    // The UDM list is taken without a check.
    serve("/por/udm_rclist.csp", badRc);
    EXPECT_TRUE(agent.GetConfig(XML_UDM_RESOURCE));
    agent.LockXml();
    // The UDM list goes to the same place GetRcXml reads.
    EXPECT_EQ(agent.GetRcXml(), badRc);
    agent.UnlockXml();
    // Not 200: refused, nothing stored.
    serve("/por/rclist.csp", goodRc, 404);
    EXPECT_FALSE(agent.GetConfig(XML_RESOURCE));
    agent.LockXml();
    // The text stored by the UDM fetch stays after the 404.
    EXPECT_EQ(agent.GetRcXml(), badRc);
    agent.UnlockXml();
    // A kind without a path is nothing to do.
    EXPECT_TRUE(agent.GetConfig(7));

    std::vector<PortalRequest> requests = Parse(portal.Requests());
    // Three configuration fetches, three resource-list fetches, one UDM fetch and the refused 404
    // fetch; kind 7 sent nothing. So indices 0, 3 and 6 are the first request of each kind.
    ASSERT_EQ(requests.size(), 8u);
    EXPECT_EQ(requests[0].target, "/por/conf.csp?clientver=5.2.1");
    EXPECT_EQ(requests[3].target, "/por/rclist.csp?rnd=1234");
    EXPECT_EQ(requests[6].target, "/por/udm_rclist.csp?rnd=1234");
    // Every request is a GET carrying the session id verbatim as the TWFID cookie.
    for (const PortalRequest& r : requests) {
        EXPECT_EQ(r.method, "GET");
        EXPECT_EQ(r.cookie, "TWFID=sid/+=&;x") << r.target;
    }
}

TEST_F(AgentTest, ValuesInPortalUrlsArePercentEncoded) {
    // A blank, &, = and # in the version force each to be percent-encoded.
    root_.WriteFile("/etc/morvane/hastor/version", "5.2 beta&x=1#f\n");
    ostreltest::WardeckPeer wardeck(
        root_,
        R"({"answers":[{"result":{"sn":"S N&1","mac":"52:54:00:aa:bb:cc","hardid":"h","allhardid":"a","clientip":"c"}}]})");
    ASSERT_TRUE(wardeck.ok());
    ostreltest::PortalPeer portal(
        root_,
        R"({"paths":{"/por/conf.csp":{"body":"<?xml version=\"1.0\"?><Conf><Item>an unmarked configuration</Item></Conf>"}}})");
    Agent agent;
    // The hardware is fetched first, so sn and mac are known when the report is sent.
    ASSERT_TRUE(agent.LocalCurrentHWFeature());
    UsePortal(agent, portal);
    EXPECT_TRUE(agent.GetConfig(XML_CONFIG));
    EXPECT_FALSE(agent.GetAutoUpdateSetting());  // the default answer is "0"
    agent.update_session();

    std::vector<PortalRequest> requests = Parse(portal.Requests());
    ASSERT_EQ(requests.size(), 3u);
    // Blank becomes %20, & %26, = %3D and # %23. Param decodes the value back to the original
    // text.
    EXPECT_EQ(requests[0].target, "/por/conf.csp?clientver=5.2%20beta%26x%3D1%23f");
    EXPECT_EQ(requests[0].Param("clientver"), "5.2 beta&x=1#f");
    EXPECT_EQ(requests[1].path, "/por/client_update_msg.csp");
    EXPECT_EQ(requests[1].Param("csver"), "5.2 beta&x=1#f");

    const PortalRequest& report = requests[2];
    EXPECT_EQ(report.path, "/por/update_session.csp");
    // The report goes without a cookie; the session id travels as the twfid parameter instead.
    EXPECT_FALSE(report.hasCookie);
    std::vector<std::string> keys;
    for (const auto& p : report.params) {
        keys.push_back(p.first);
    }
    // The parameters are checked in their exact order, not just their presence.
    EXPECT_EQ(keys, (std::vector<std::string>{"action", "twfid", "sn", "mac", "version", "real_ip",
                                              "real_ipv6"}));
    EXPECT_EQ(report.Param("action"), "updateClientInfo");
    EXPECT_EQ(report.Param("twfid"), "sid/+=&;x");
    EXPECT_EQ(report.Param("sn"), "S N&1");
    EXPECT_EQ(report.Param("mac"), "52:54:00:aa:bb:cc");
    EXPECT_EQ(report.Param("version"), "5.2 beta&x=1#f");
    EXPECT_EQ(report.Param("real_ip"), "127.0.0.1");
    EXPECT_EQ(agent.GetRealIp(), "127.0.0.1");
    EXPECT_EQ(report.Param("real_ipv6"), agent.GetRealIpv6());
    EXPECT_EQ(agent.GetVdcHost(), "127.0.0.1");
}

TEST_F(AgentTest, SessionIdsDoNotReachTheLog) {
    testsupport::LogCapture log(0);
    ostreltest::PortalPeer portal(root_, R"({"default":{"status":500,"body":""}})");
    Agent agent;
    UsePortal(agent, portal);
    // Replaces the id UsePortal set, so the search below looks for this one.
    agent.SetSessionId("SECRETSESSION0123456789");
    EXPECT_FALSE(agent.GetConfig(XML_RESOURCE));
    agent.update_session();
    EXPECT_TRUE(log.Contains("http response is error,status(500)")) << log.All();
    // A tail of the id is searched, so a log showing only part of the id would fail too.
    EXPECT_FALSE(log.Contains("SESSION0123456789")) << log.All();
}

// Updates are allowed only for status 200 with a JSON object whose result member is the string
// "1". "11", the number 1, another member name, an array, cut-off JSON, an empty body and status
// 500 all give false.
TEST_F(AgentTest, AutomaticUpdateSetting) {
    ostreltest::PortalPeer portal(root_);
    Agent agent;
    UsePortal(agent, portal);
    struct Case {
        int status;
        std::string body;
        bool allowed;
    } cases[] = {
        {200, R"({"result":"1"})", true},
        {200, R"({"other":0,"result":"1"})", true},
        {200, R"({"result":"0"})", false},
        {200, R"({"result":"11"})", false},
        {200, R"({"result":1})", false},
        {200, R"({"res":"1"})", false},
        {200, R"(["1"])", false},
        {200, R"({"result":"1")", false},
        {200, "", false},
        {500, R"({"result":"1"})", false},
    };
    for (const Case& c : cases) {
        portal.SetScript(R"({"paths":{"/por/client_update_msg.csp":{"status":)" +
                         std::to_string(c.status) + R"(,"body":)" + ostreltest::JsonString(c.body) +
                         "}}}");
        EXPECT_EQ(agent.GetAutoUpdateSetting(), c.allowed) << c.status << " " << c.body;
    }
    // No VDC at all.
    agent.SetVDCAddress("127.0.0.1 1");
    EXPECT_FALSE(agent.GetAutoUpdateSetting());
}

TEST_F(AgentTest, PortalRequestsTimeOut) {
    ostreltest::PortalPeer portal(
        root_,
        R"({"paths":{"/por/client_update_msg.csp":{"body":"{\"result\":\"1\"}","delay":120}}})");
    Agent agent;
    UsePortal(agent, portal);
    // The peer holds its answer back by its delay while the agent's time-outs are lowered to 1.
    // The check passes only if the request ends on its own time-out.
    agent.SetPortalTimeouts(1, 1);
    auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(agent.GetAutoUpdateSetting());
    // Ended by the time-out, long before the answer would have come.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(60));
}

TEST_F(AgentTest, ChangedVdcCertificateIsRefused) {
    ostreltest::PortalPeer portal(root_);
    Agent agent;
    UsePortal(agent, portal);
    EXPECT_TRUE(agent.GetConfig(XML_RESOURCE));  // pinned on first use
    std::string cert = root_.path() + "/other-cert.pem";
    std::string key = root_.path() + "/other-key.pem";
    // RunCachedMaker runs the peer script to make a second certificate and key, naming both as its
    // outputs.
    ASSERT_TRUE(
        testsupport::RunCachedMaker({"python3", std::string(MORVANE_PEERS_DIR) + "/vdc_portal.py",
                                     "make-cert", "--cert", cert, "--key", key},
                                    {cert, key}));
    portal.SetScript(R"({"tls":{"cert":")" + cert + R"(","key":")" + key + R"("}})");
    // Same host and port, different certificate: the fetch is refused.
    EXPECT_FALSE(agent.GetConfig(XML_RESOURCE));
}

TEST_F(AgentTest, ClientAddressTowardsTheVdc) {
    // OccupyPort(0, true) listens on a port the system picks, and getsockname reads which one.
    int listener = testsupport::OccupyPort(0, true);
    ASSERT_GE(listener, 0);
    sockaddr_in address{};
    socklen_t length = sizeof(address);
    getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length);
    uint16_t port = ntohs(address.sin_port);
    Agent agent;
    std::string ipv4;
    std::string ipv6;
    // Connects to the host and port and returns 0 with the local address used. It also stores the
    // host it reached as the VDC host.
    EXPECT_EQ(agent.GetClientIpAddr("127.0.0.1", port, ipv4, ipv6), 0);
    EXPECT_EQ(ipv4, "127.0.0.1");
    EXPECT_EQ(agent.GetVdcHost(), "127.0.0.1");
    // An empty host, port 0 and a name that does not resolve each give -1.
    EXPECT_EQ(agent.GetClientIpAddr("", port, ipv4, ipv6), -1);
    EXPECT_EQ(agent.GetClientIpAddr("127.0.0.1", 0, ipv4, ipv6), -1);
    EXPECT_EQ(agent.GetClientIpAddr("no-such-host.invalid", port, ipv4, ipv6), -1);

    // A name with two addresses, the first unreachable: the host becomes the
    // text of the second.
    addrinfo hints{};
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* list = nullptr;
    bool bothFamilies = false;
    // Resolves localhost to see the order of its addresses. The part below runs only where IPv6
    // comes first and IPv4 second.
    if (getaddrinfo("localhost", "1", &hints, &list) == 0) {
        bothFamilies = list->ai_family == AF_INET6 && list->ai_next != nullptr &&
                       list->ai_next->ai_family == AF_INET;
        freeaddrinfo(list);
    }
    if (bothFamilies) {
        agent.SetVdcHost("localhost");
        EXPECT_EQ(agent.GetClientIpAddr("localhost", port, ipv4, ipv6), 0);
        // The stored host becomes the numeric text of the address that connected, not the name.
        EXPECT_EQ(agent.GetVdcHost(), "127.0.0.1");
        EXPECT_EQ(ipv4, "127.0.0.1");
    }
    close(listener);
    // Nothing listens any more: refused.
    EXPECT_EQ(agent.GetClientIpAddr("127.0.0.1", port, ipv4, ipv6), -1);
    // fe80::/10 is link-local, so second bytes from 0x80 through 0xbf pass while fec0 and loopback
    // do not. The initializer sets only the first two bytes and leaves the rest zero.
    EXPECT_TRUE(Agent::IsLinkLocalV6(in6_addr{{{0xfe, 0x80}}}));
    EXPECT_TRUE(Agent::IsLinkLocalV6(in6_addr{{{0xfe, 0xbf}}}));
    EXPECT_FALSE(Agent::IsLinkLocalV6(in6_addr{{{0xfe, 0xc0}}}));
    EXPECT_FALSE(Agent::IsLinkLocalV6(in6addr_loopback));
}

// Stand-ins take the place of the network: the portal's GET, the name
// look-up and the connect see every request, and nothing else is reached.
TEST_F(AgentTest, NetworkStandInsCarryEveryOutsideRequest) {
    Agent agent;
    ASSERT_TRUE(agent.SetVDCAddress("vdc.invalid 8443"));
    agent.SetSessionId("SID");
    ASSERT_TRUE(agent.LoadCurrentVersion());
    std::vector<std::string> urls;
    std::vector<std::string> looked;
    int connects = 0;
    Agent::Network network;
    network.get = [&](const std::string& url, const std::map<std::string, std::string>& cookies,
                      int, std::string& out, long& status, std::string&) {
        urls.push_back(url + (cookies.count("TWFID") ? " TWFID=" + cookies.at("TWFID") : ""));
        status = 200;
        out = R"({"result":"1"})";
        return 0;
    };
    network.resolve = [&](const char* host, const char* service, const addrinfo* hints,
                          addrinfo** list) {
        looked.push_back(std::string(host) + ":" + service);
        addrinfo numeric = *hints;
        numeric.ai_flags |= AI_NUMERICHOST;
        return getaddrinfo("127.0.0.1", service, &numeric, list);
    };
    network.connect = [&](const addrinfo*, long) {
        ++connects;
        int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in local{};
        local.sin_family = AF_INET;
        local.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        EXPECT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof(local)), 0);
        return fd;
    };
    agent.SetNetworkForTesting(network);

    // The update check goes through get alone and does no look-up, since only two look-ups are
    // recorded in all.
    EXPECT_TRUE(agent.GetAutoUpdateSetting());
    std::string ipv4;
    std::string ipv6;
    EXPECT_EQ(agent.GetClientIpAddr("vdc.invalid", 8443, ipv4, ipv6), 0);
    EXPECT_EQ(ipv4, "127.0.0.1");
    agent.update_session();
    EXPECT_EQ(connects, 2);
    EXPECT_EQ(looked, (std::vector<std::string>{"vdc.invalid:8443", "127.0.0.1:8443"}));
    ASSERT_EQ(urls.size(), 2u);
    EXPECT_EQ(urls[0], "https://vdc.invalid:8443/por/client_update_msg.csp?csver=5.2.1 TWFID=SID");
    const std::string report = "https://127.0.0.1:8443/por/update_session.csp?";
    EXPECT_EQ(urls[1].compare(0, report.size(), report), 0) << urls[1];
}

TEST_F(AgentTest, LogoutTellsQuorinAndResetsTheSession) {
    // Listens at the socket path under the temp root where the agent sends its notices to quorin.
    testsupport::RecordingListener quorin(root_.path() + "/run/morvane/hastor/quorin.sock");
    ASSERT_TRUE(quorin.ok());
    Agent agent;
    agent.SetVDCAddress("vdc.test 443");
    agent.SetSessionId("sid");
    agent.SetUdmMode(true);
    agent.SetUdmAccessKey("key");
    agent.SetStartType("pendra");
    agent.SetLanguage("en_US");
    agent.SetRcXml("<rc/>");
    EXPECT_EQ(agent.Logout(), 0);
    agent.PendraForceLogout();
    EXPECT_TRUE(agent.NotifyLocalClientQuit());
    // Waits for three messages: the first a LOGOUT, the second a QUITCLIENT.
    ASSERT_TRUE(quorin.WaitFor(3));
    std::vector<std::string> messages = quorin.Messages();
    auto idOf = [](const std::string& text) {
        rapidjson::Document d;
        d.Parse(text.c_str());
        return d["id"].GetInt();
    };
    int first = idOf(messages[0]);
    EXPECT_EQ(messages[0], R"({"jsonrpc":"2.0","id":)" + std::to_string(first) +
                               R"(,"method":"LOGOUT","params":{}})");
    EXPECT_EQ(messages[1], R"({"jsonrpc":"2.0","id":)" + std::to_string(idOf(messages[1])) +
                               R"(,"method":"QUITCLIENT","params":{}})");
    EXPECT_EQ(idOf(messages[2]), first + 1);  // each method counts on its own
    // Logout clears the session id and access key, turns UDM mode off and sets the start type back
    // to "browser".
    EXPECT_EQ(agent.GetSessionId(), "");
    EXPECT_EQ(agent.GetUdmAccessKey(), "");
    EXPECT_FALSE(agent.IsUdmMode());
    EXPECT_EQ(agent.GetStartType(), "browser");
    // The address, the documents and the language stay.
    EXPECT_EQ(agent.GetVdcHost(), "vdc.test");
    EXPECT_EQ(agent.GetLanguage(), "en_US");
    agent.LockXml();
    EXPECT_EQ(agent.GetRcXml(), "<rc/>");
    agent.UnlockXml();
}

TEST_F(AgentTest, LogoutWithoutQuorinStillResets) {
    testsupport::LogCapture log;
    Agent agent;
    agent.SetSessionId("sid");
    // With no listener the notice fails; Logout still resets the session and returns 0.
    EXPECT_FALSE(agent.NotifyLocalClientForceQuit());
    EXPECT_EQ(agent.Logout(), 0);
    EXPECT_EQ(agent.GetSessionId(), "");
    EXPECT_TRUE(log.Contains("Send message to local client failed"));
    EXPECT_TRUE(log.Contains("[Agent] logout success, reset session"));
}

TEST_F(AgentTest, BrowserTypeIsKeptInHastorConf) {
    std::string conf = root_.path() + "/etc/morvane/hastor/hastor.conf";
    {
        Agent agent;
        // With no configuration the type is 0, while GetBrowserTypeFromConf gives -1.
        EXPECT_EQ(agent.GetBrowserType(), 0);
        EXPECT_EQ(agent.GetBrowserTypeFromConf(), -1);
        // Another section is written first, so the test can check that setting the type keeps it.
        root_.WriteFile("/etc/morvane/hastor/hastor.conf", "[other]\nkey=value\n");
        agent.SetBrowserType(3);
        EXPECT_EQ(agent.GetBrowserType(), 3);
    }
    std::string text = ReadFile(conf);
    EXPECT_NE(text.find("[other]\nkey=value\n"), std::string::npos) << text;
    EXPECT_NE(text.find("[web_browser]\nbrowser_type=3\n"), std::string::npos) << text;
    // A new agent reads the type back from the file.
    EXPECT_EQ(Agent().GetBrowserType(), 3);
    // Each of these stored values reads back as 0.
    for (const char* value : {"-2", "abc", "123456789"}) {
        root_.WriteFile("/etc/morvane/hastor/hastor.conf",
                        std::string("[web_browser]\nbrowser_type=") + value + "\n");
        EXPECT_EQ(Agent().GetBrowserType(), 0) << value;
    }
}

TEST_F(AgentTest, DesktopUserFromSystemdUserFiles) {
    struct passwd* me = getpwuid(getuid());
    ASSERT_NE(me, nullptr);
    std::string self = me->pw_name;
    // root is never taken as the desktop user.
    bool notRoot = self != "root";
    struct Case {
        const char* name;
        std::vector<std::pair<std::string, std::string>> files;
        bool same;
    } cases[] = {
        {"active self", {{"1000", "NAME=" + self + "\nSTATE=active\n"}}, notRoot},
        {"self online only", {{"1000", "NAME=" + self + "\nSTATE=online\n"}}, false},
        {"other user active", {{"1001", "NAME=someone\nSTATE=active\n"}}, false},
        {"root ignored",
         {{"0", "NAME=root\nSTATE=active\n"}, {"1000", "STATE=active\nNAME=" + self + "\n"}},
         notRoot},
        {"no files", {}, false},
    };
    for (const Case& c : cases) {
        // A fresh root for each case, so files from one case never reach the next.
        testsupport::TempRoot root;
        root.MakeDir("/run/systemd/users");
        for (const auto& f : c.files) {
            root.WriteFile("/run/systemd/users/" + f.first, f.second);
        }
        Agent agent;
        EXPECT_EQ(agent.CheckIsSameUser(), c.same) << c.name;
    }
    // A root without /run/systemd/users gives false.
    testsupport::TempRoot empty;
    EXPECT_FALSE(Agent().CheckIsSameUser());
    std::vector<std::string> pieces;
    // Empty pieces between separators are dropped, so "a==b=c" gives a, b, c.
    Agent::SplitText("a==b=c", "=", pieces);
    EXPECT_EQ(pieces, (std::vector<std::string>{"a", "b", "c"}));
}

// Children that end together: one wake-up reaps them all.
TEST_F(AgentTest, EveryEndedChildIsReapedAndHastorForgotten) {
    Agent agent;
    std::vector<pid_t> children;
    // Each child runs true and ends at once.
    for (int i = 0; i < 4; ++i) {
        pid_t pid = torvin::SystemCommandRunner().Spawn({"true"}, {});
        ASSERT_GT(pid, 0);
        children.push_back(pid);
    }
    agent.SetHastorPid(children[2]);
    for (pid_t pid : children) {
        siginfo_t info{};
        // WNOWAIT waits until each child has ended but leaves it unreaped, so all four are pending
        // before the single ReapChildren call.
        ASSERT_EQ(waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT), 0);
    }
    // One call reaps all four. Because one of them was hastor, the pid becomes -1, and a second
    // call finds none.
    EXPECT_EQ(ReapChildren(agent), 4);
    EXPECT_EQ(agent.GetHastorPid(), -1);
    EXPECT_EQ(ReapChildren(agent), 0);

    agent.SetHastorPid(12345);
    // An unrelated pid leaves the hastor pid untouched.
    agent.OnChildExit(54321);
    EXPECT_EQ(agent.GetHastorPid(), 12345);
}

TEST_F(AgentTest, ReaperThreadTakesMergedSignals) {
    Agent agent;
    ChildReaper reaper(agent);
    // The reaper thread takes child-exit signals. Five children killed together let several
    // signals merge into one.
    ASSERT_TRUE(reaper.Start());
    std::vector<pid_t> children;
    for (int i = 0; i < 5; ++i) {
        children.push_back(torvin::SystemCommandRunner().Spawn({"sleep", "30"}, {}));
        ASSERT_GT(children.back(), 0);
    }
    agent.SetHastorPid(children[4]);
    // All end at once, so that their signals merge.
    for (pid_t pid : children) {
        torvin::SignalChild(pid, SIGKILL);
    }
    EXPECT_TRUE(testsupport::WaitUntil(
        [&] {
            for (pid_t pid : children) {
                // Fails once the process has ended and been reaped.
                if (kill(pid, 0) == 0) {
                    return false;  // not yet ended, or ended and not yet reaped
                }
            }
            return true;
        },
        10000));
    EXPECT_EQ(agent.GetHastorPid(), -1);
    // A command run while the reaper takes children still learns its status.
    torvin::CommandResult result = torvin::SystemCommandRunner().Run({"sh", "-c", "exit 7"}, false);
    // The exit code 7 comes through unchanged.
    EXPECT_EQ(result.exitCode, 7);
    reaper.Stop();
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGCHLD);
    // SIGCHLD is unblocked for this thread after Stop, so tests that follow get it as usual.
    pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
}

}  // namespace
