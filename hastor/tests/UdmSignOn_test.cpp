// The UDM sign-on by resource against two VDC test servers with their
// portals: the site that hands out the authorisation code (VDC A) and the
// VDC that owns the resource (VDC B), reached on its WAN address when its LAN
// address refuses; refusals, a client that is too old, and the desktop query
// that then goes to VDC B with its own session id.
#include <gtest/gtest.h>
#include <rapidjson/document.h>

#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "AgentService.h"
#include "DesktopTestSupport.h"
#include "OstrelPeer.h"
#include "RcParser.h"
#include "ServiceManager.h"
#include "StartSession.h"
#include "TestSupport.h"
#include "TupalClient.h"
#include "VdcFixture.h"

using testsupport::RecordingListener;

namespace {

constexpr const char* kTwfidB = "bbbbbbbbbbbbbbbb";

using desktoptest::Param;

std::vector<rapidjson::Document> Requests(const std::string& log, const std::string& path) {
    return desktoptest::PortalRequests(log, path);
}

class UdmSignOn : public vdctest::VdcTest {
protected:
    void SetUp() override {
        vdctest::VdcTest::SetUp();
        TupalClient::GetInstance()->ResetCurVdc();
        ASSERT_TRUE(MakePortalFolder(dir_));
        std::ofstream(dir_ + "/a.json") << "{}";
        ScriptB(SignOnReply("1", ""), "{\"TWFID\":\"" + std::string(kTwfidB) + "\"}", "1.0.0.1");
        // VDC A: the site hastor was started with.
        ASSERT_TRUE(StartPeer(vdctest::PeerScript("<x/>"), Portal(dir_, "a.json", "a.jsonl")));
        vdcB_ = std::make_unique<vdcpeer::VdcPeer>(
            MORVANE_PEERS_DIR,
            vdctest::PeerScript(vdctest::ReplyXml(vdctest::kRootAttributes, vdctest::kChildren)),
            "127.0.0.1", Portal(dir_, "b.json", "b.jsonl"));
        ASSERT_TRUE(vdcB_->Started());
        root_.WriteFile("/etc/morvane/hastor/version", "1.0.0.1\n");
        ServiceManager::GetInstance()->SetUDMMode(true);
        list_ =
            "{\"rc_list\":[{\"vdcid\":1,\"site_name\":\"A\",\"access_key\":\"keyA\","
            "\"lan_addr\":\"127.0.0.1:" +
            std::to_string(peer_->Port()) +
            "\",\"wan_addr\":\"\",\"rc_info\":[{\"rcid\":11,\"name\":\"Desk A\","
            "\"rclogo\":\"a.png\",\"service\":\"VIRTUALDESK\",\"apppath\":\"\"}]},"
            "{\"vdcid\":2,\"site_name\":\"B\",\"access_key\":\"keyB\",\"lan_addr\":\"127.0.0.1:" +
            std::to_string(refusing_.port()) +
            "\",\"wan_addr\":\"127.0.0.1:" + std::to_string(vdcB_->Port()) +
            "\",\"rc_info\":[{\"rcid\":12,\"name\":\"Desk B\",\"rclogo\":\"b.png\","
            "\"service\":\"VIRTUALDESK\",\"apppath\":\"\"}]}]}";
        ASSERT_TRUE(RcParser::GetInstance()->ParseRcList(list_, true));
        AgentService::GetInstance()->SetSN("SN-0042");
    }
    void TearDown() override {
        TupalClient::GetInstance()->ResetCurVdc();
        AgentService::GetInstance()->SetSN("");
        vdcB_.reset();
        vdctest::VdcTest::TearDown();
    }

    static std::string SignOnReply(const std::string& result, const std::string& note) {
        return "<?xml version=\\\"1.0\\\"?><Auth><Result>" + result + "</Result><Note>" + note +
               "</Note></Auth>";
    }
    // VDC B's portal: the sign-on reply and its cookies, its configuration and
    // the client version it requires.
    void ScriptB(const std::string& signOn, const std::string& cookies, const std::string& version,
                 const std::string& confMark = "") {
        std::ofstream(dir_ + "/b.json")
            << "{\"paths\":{\"/por/udm_sso_auth.csp\":{\"status\":200,\"body\":\"" << signOn
            << "\",\"cookies\":" << cookies << "},"
            << "\"/por/conf.csp\":{\"status\":200,\"body\":\"<Conf><Other sslctx='"
            << vdctest::kSslCtx << "' login_name='bob'/></Conf>" << confMark << "\"},"
            << "\"/por/login_auth.csp\":{\"status\":200,\"body\":\"<Auth><VDI_LINUX_CLIENT_VERSION>"
            << version << "</VDI_LINUX_CLIENT_VERSION></Auth>\"}}}";
    }
    std::string LogA() const { return dir_ + "/a.jsonl"; }
    std::string LogB() const { return dir_ + "/b.jsonl"; }

    testsupport::RefusingPort refusing_;
    std::unique_ptr<vdcpeer::VdcPeer> vdcB_;
    std::string dir_;
    std::string list_;  // the UDM resource list of both VDCs
};

}  // namespace

TEST_F(UdmSignOn, AResourceOfAnotherVdcSignsOnThereAndQueriesIt) {
    TupalClient* client = TupalClient::GetInstance();
    // Signed on to VDC A.
    ASSERT_TRUE(client->SetVdcIPPort("127.0.0.1:" + std::to_string(peer_->Port())));
    ASSERT_EQ(client->UpdateTwfID({"h\tFALSE\t/\tTRUE\t0\tTWFID\taaaaaaaaaaaaaaaa"}), 0);
    client->SetCurVdc(1, "keyA");
    RecordingListener tray(TrayPath());
    testsupport::LogCapture log;

    ASSERT_EQ(UDMAuthVDCByRcId(12, "keyB"), 0) << log.All();
    // A was logged out, the code came from the site hastor was started with.
    ASSERT_EQ(Requests(LogA(), "/por/logout.csp").size(), 1u);
    EXPECT_EQ(Param(Requests(LogA(), "/por/logout.csp")[0], "twfid"), "aaaaaaaaaaaaaaaa");
    auto codes = Requests(LogA(), "/por/get_auth_code.csp");
    ASSERT_EQ(codes.size(), 1u);
    EXPECT_NE(
        std::string(codes[0]["cookie"].GetString()).find(std::string("TWFID=") + vdctest::kTwfid),
        std::string::npos);
    // B signed on over its WAN address with the code and its access key.
    auto signOn = Requests(LogB(), "/por/udm_sso_auth.csp");
    ASSERT_EQ(signOn.size(), 1u);
    EXPECT_EQ(Param(signOn[0], "auth_code"), "portal-test-auth-code");
    EXPECT_EQ(Param(signOn[0], "access_key"), "keyB");
    EXPECT_EQ(Param(signOn[0], "dev"), "linux-pc");
    EXPECT_EQ(Param(signOn[0], "dev_sn"), "SN-0042");
    EXPECT_EQ(Requests(LogB(), "/por/conf.csp").size(), 1u);
    auto update = Requests(LogB(), "/por/update_session.csp");
    ASSERT_EQ(update.size(), 1u);
    EXPECT_EQ(Param(update[0], "twfid"), kTwfidB);
    EXPECT_EQ(Param(update[0], "action"), "updateClientInfo");
    EXPECT_EQ(Requests(LogB(), "/por/login_auth.csp").size(), 1u);
    EXPECT_EQ(client->GetCurVdcId(), 2);
    EXPECT_EQ(client->GetCurVdcAccessKey(), "keyB");
    EXPECT_EQ(client->GetVdcSessionId(), kTwfidB);
    EXPECT_EQ(client->GetVdcPort(), vdcB_->Port());
    EXPECT_NE(RcParser::GetInstance()->GetConfXmlText().find("login_name='bob'"),
              std::string::npos);
    // Secrets stay out of the log.
    EXPECT_FALSE(log.Contains(kTwfidB)) << log.All();
    EXPECT_FALSE(log.Contains("portal-test-auth-code")) << log.All();

    // The desktop query goes to VDC B with B's session id (after the logout
    // raised the cancel flag, which a desktop start clears as it begins).
    client->SetQueryCancel(0);
    EXPECT_EQ(client->VDesktopQuery(12, false), 0);
    auto queries = vdcB_->Events("request");
    ASSERT_EQ(queries.size(), 1u);
    EXPECT_STREQ(queries[0]["twfid"].GetString(), kTwfidB);
    EXPECT_TRUE(peer_->Events("request").empty());

    // The same VDC again: already signed on, nothing asked.
    ASSERT_EQ(UDMAuthVDCByRcId(12, "keyB"), 0);
    EXPECT_EQ(Requests(LogB(), "/por/udm_sso_auth.csp").size(), 1u);
}

TEST_F(UdmSignOn, RefusalsAndAnOldClient) {
    TupalClient* client = TupalClient::GetInstance();
    RecordingListener tray(TrayPath(), vdctest::TrayAnswer("success"));
    struct Case {
        const char* name;
        std::string signOn;
        std::string cookies;
        std::string version;
        int code;
        const char* trayText;  // in a message to the tray, or null
    } cases[] = {
        {"refused with a note", SignOnReply("0", "account locked"), "{}", "1.0.0.1", 7,
         "account locked"},
        {"refused without a note", SignOnReply("2", ""), "{}", "1.0.0.1", 7,
         "\"error_msg_type\":256"},
        {"no session id", SignOnReply("1", ""), "{\"OTHER\":\"x\"}", "1.0.0.1", 7, nullptr},
        {"reply that is no XML", "not xml", "{}", "1.0.0.1", 7, "\"error_msg_type\":256"},
        {"client too old", SignOnReply("1", ""), "{\"TWFID\":\"" + std::string(kTwfidB) + "\"}",
         "2.0.0.1", 5, "vdi_need_update"},
    };
    size_t seen = 0;
    for (const Case& c : cases) {
        client->ResetCurVdc();
        ScriptB(c.signOn, c.cookies, c.version);
        EXPECT_EQ(UDMAuthVDCByRcId(12, "keyB"), c.code) << c.name;
        auto messages = tray.Messages();
        if (c.trayText != nullptr) {
            bool found = false;
            for (size_t i = seen; i < messages.size(); ++i) {
                found = found || messages[i].find(c.trayText) != std::string::npos;
            }
            EXPECT_TRUE(found) << c.name;
        }
        seen = messages.size();
        if (c.code != 5) {
            EXPECT_EQ(client->GetVdcSessionId(), "") << c.name;
            EXPECT_EQ(client->GetCurVdcId(), -1) << c.name;
        }
    }
    // A VDC not in the list, and a site that gives no code.
    EXPECT_EQ(UDMAuthVDCByRcId(12, "keyZ"), 3);
    client->ResetCurVdc();
    std::ofstream(dir_ + "/a.json")
        << "{\"paths\":{\"/por/get_auth_code.csp\":{\"status\":200,"
           "\"body\":\"{\\\"code\\\":1,\\\"err_msg\\\":\\\"expired\\\"}\"}}}";
    EXPECT_EQ(UDMAuthVDCByRcId(12, "keyB"), 6);
    ASSERT_FALSE(tray.Messages().empty());
    EXPECT_NE(tray.Messages().back().find("expired"), std::string::npos);
    EXPECT_NE(tray.Messages().back().find("vdi_show_error_msg_exit"), std::string::npos);
}

TEST_F(UdmSignOn, AConfigurationFailingItsMarkIsNotApplied) {
    TupalClient* client = TupalClient::GetInstance();
    RecordingListener tray(TrayPath(), vdctest::TrayAnswer("success"));
    AgentService::GetInstance()->ApplyConfXml(
        "<Conf><Other sslctx='" + std::string(vdctest::kSslCtx) + "' login_name='held'/></Conf>");
    struct Case {
        const char* name;
        std::string mark;
        const char* login;  // the configuration held afterwards
    } cases[] = {
        {"a digest that does not match", "<!--hashmac=" + std::string(40, '0') + "-->", "held"},
        {"a digest cut short", "<!--hashmac=0123", "held"},
        {"no mark", "", "bob"},
    };
    for (const Case& c : cases) {
        client->ResetCurVdc();
        ScriptB(SignOnReply("1", ""), "{\"TWFID\":\"" + std::string(kTwfidB) + "\"}", "1.0.0.1",
                c.mark);
        testsupport::LogCapture log;
        // The sign-on itself stands; only the altered text is left out.
        EXPECT_EQ(UDMAuthVDCByRcId(12, "keyB"), 0) << c.name;
        EXPECT_EQ(client->GetCurVdcId(), 2) << c.name;
        EXPECT_NE(RcParser::GetInstance()->GetConfXmlText().find(std::string("login_name='") +
                                                                 c.login + "'"),
                  std::string::npos)
            << c.name;
        EXPECT_EQ(log.Contains("[UDM] vdc conf integrity check failed"),
                  std::string(c.login) == "held")
            << c.name << log.All();
    }
}

TEST(UdmSignOnXml, AuthResultAndNote) {
    struct Case {
        const char* xml;
        int result;
        const char* note;
    } cases[] = {
        {"<Auth><Result>1</Result><Note>ok</Note></Auth>", 1, "ok"},
        {"<Auth><Result>3</Result></Auth>", 3, "unchanged"},
        {"<Auth><Note>n</Note></Auth>", -9, "unchanged"},
        {"<Other><Result>1</Result></Other>", -9, "unchanged"},
        {"", -9, "unchanged"},
        {"<Auth><Result>1", -9, "unchanged"},
    };
    for (const auto& c : cases) {
        int result = -9;
        std::string note = "unchanged";
        TupalClient::parseLoginXml(c.xml, result, note);
        EXPECT_EQ(result, c.result) << c.xml;
        EXPECT_EQ(note, c.note) << c.xml;
    }
}

// ---- a start order from ostrel in UDM mode ---------------------------------------

namespace {

class UdmStartOrder : public UdmSignOn {
protected:
    void SetUp() override {
        UdmSignOn::SetUp();
        runner_->onSpawn = [](const std::vector<std::string>&) {
            AgentService::GetInstance()->NoteSessionParamsFetched(6200000);
            return 6200000;
        };
    }
    void TearDown() override {
        AgentService::GetInstance()->UninitService();
        SetServiceRunning(true);
        UdmSignOn::TearDown();
    }
    // ostrel's stand-in in UDM mode: the list, then a start order for rc 12
    // of VDC B, then the wait for its result (or for the order to be taken).
    std::unique_ptr<OstrelPeer> StartOstrel(const std::string& lastStep) {
        auto ostrel = std::make_unique<OstrelPeer>(
            root_, std::vector<std::string>{"--udm", "--rc-list", list_},
            "[" + desktoptest::LinkUpSteps() +
                ",{\"send\":{\"type\":\"0xF007\",\"start_session\":{\"rc_id\":12,"
                "\"event_id\":41,\"access_key\":\"keyB\"}}}," +
                lastStep + "]");
        SetServiceRunning(true);
        EXPECT_TRUE(AgentService::GetInstance()->InitService());
        return ostrel;
    }
    testsupport::ScopedRunner runner_;
};

}  // namespace

TEST_F(UdmStartOrder, TheDesktopOfAnotherVdcOpensAfterItsSignOn) {
    RecordingListener tray(TrayPath(), vdctest::TrayAnswer("success"));
    auto ostrel = StartOstrel(desktoptest::WaitResultStep(1));
    ASSERT_TRUE(ostrel->ready());
    ASSERT_TRUE(testsupport::WaitUntil(
        [&] { return !desktoptest::StartResults(ostrel->record()).empty(); }, 60000));
    EXPECT_EQ(desktoptest::StartResults(ostrel->record())[0], std::make_pair(41u, 0));
    // Signed on at B, queried at B with B's session id, corvel started.
    EXPECT_EQ(Requests(LogB(), "/por/udm_sso_auth.csp").size(), 1u);
    auto queries = vdcB_->Events("request");
    ASSERT_GE(queries.size(), 1u);
    EXPECT_STREQ(queries[0]["twfid"].GetString(), kTwfidB);
    EXPECT_EQ(queries[0]["resid"].GetInt(), 12);
    EXPECT_TRUE(peer_->Events("request").empty());
    EXPECT_EQ(AgentService::GetInstance()->GetSessionPid(), 6200000);
    std::string twfid;
    ASSERT_TRUE(TupalClient::GetInstance()->GetVdMapValue("twfid", twfid));
    EXPECT_EQ(twfid, kTwfidB);
}

TEST_F(UdmStartOrder, ARefusedSignOnTellsTheTrayAndAnswersOstrel) {
    RecordingListener tray(TrayPath(), vdctest::TrayAnswer("success"));
    ScriptB(SignOnReply("0", "account locked"), "{}", "1.0.0.1");
    auto ostrel = StartOstrel(desktoptest::WaitResultStep(1));
    ASSERT_TRUE(ostrel->ready());
    ASSERT_TRUE(testsupport::WaitUntil(
        [&] { return !desktoptest::StartResults(ostrel->record()).empty(); }, 60000));
    // Sign-on codes above 4 go to ostrel as 0; the tray shows why.
    EXPECT_EQ(desktoptest::StartResults(ostrel->record())[0], std::make_pair(41u, 0));
    // The progress is closed right after the result went out.
    bool note = false;
    bool closed = false;
    testsupport::WaitUntil(
        [&] {
            for (const std::string& m : tray.Messages()) {
                note = note || m.find("account locked") != std::string::npos;
                closed = closed || (m.find("close_progress") != std::string::npos &&
                                    m.find("bad_network") != std::string::npos);
            }
            return note && closed;
        },
        30000);
    EXPECT_TRUE(note);
    EXPECT_TRUE(closed);
    EXPECT_TRUE(vdcB_->Events("request").empty());
    EXPECT_EQ(AgentService::GetInstance()->GetSessionPid(), -1);
}
