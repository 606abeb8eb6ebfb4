// hastor.sock's whole method table over the real socket: every method with
// valid params, without params, without a member and with a member of the
// wrong type, answered with the exact reply (or none) and the logged reason;
// the reports and settings of the terminal-manager link; and the methods that
// reach the VDC test server, corvel, lomacy, kimbal and the tray stand-ins.
#include <gtest/gtest.h>
#include <rapidjson/document.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "AgentService.h"
#include "DesktopTestSupport.h"
#include "EventFile.h"
#include "HastorSockServer.h"
#include "HastorSockSession.h"
#include "HastorSockTray.h"
#include "RcParser.h"
#include "ServiceManager.h"
#include "TestSupport.h"
#include "TimeQryService.h"
#include "Torvin/BigEndian.h"
#include "Torvin/Paths.h"
#include "TupalClient.h"
#include "VdcFixture.h"
#include "nadrel/RingBufferInterface.h"
#include "Torvin/ProcessSignal.h"

using testsupport::RecordingListener;
using testsupport::WaitUntil;

namespace {

// The text the socket helper gives back when hastor.sock closes the connection without answering;
// rows use it as the expected reply of a request that earns no answer.
constexpr const char* kNoReply = "<closed>";

// Builds a JSON-RPC 2.0 request with the fixed id 3. The params are spliced in as raw text, so
// they must already be JSON; empty params leave the member out entirely, e.g. Request("x") gives
// {"jsonrpc":"2.0","id":3,"method":"x"}, while Request("x", "{}") adds ,"params":{}.
std::string Request(const std::string& method, const std::string& params = "") {
    return "{\"jsonrpc\":\"2.0\",\"id\":3,\"method\":\"" + method + "\"" +
           (params.empty() ? "" : ",\"params\":" + params) + "}";
}

// One row of a method table: the request, the reply and what is logged.
struct Row {
    // Sent as the method name verbatim, so a name outside the method table can be tried as well.
    std::string method;
    std::string params;  // empty: no params at all
    // Compared byte for byte with what the socket returns; kNoReply when the handler answers
    // nothing.
    std::string reply;
    std::string logged;  // empty: nothing asserted
};

// The process-wide session object behind a running hastor.sock, with a
// resource list, a configuration and a desktop that runs as resource 11 on
// VM 4242; the VDC is the test server a test starts, or a port that refuses.
class Methods : public vdctest::VdcTest {
protected:
    // The services are process-wide singletons that outlive a single test, so each one touched
    // here is put back into a known state after the base fixture has prepared the temporary root
    // and the VDC settings.
    void SetUp() override {
        vdctest::VdcTest::SetUp();
        // With no terminal-manager worker, every method that needs that link fails; LinkMethods
        // creates one again after this.
        TimeQryService::GetInstance()->DestroyTcmgrdWorker();
        TimeQryService::GetInstance()->SetVdcTimeWanted(false);
        // Clears any remote-application state left behind by an earlier test, since
        // lomacy_get_rcinfo and the lomacy methods read it.
        TupalClient::GetInstance()->ResetRappStateForTesting();
        // -1 means no session bar is recorded, so switch_vdesktop has no killsignal to relay
        // unless get_all_rclist records one.
        TupalClient::GetInstance()->SetSessionBarPid(-1);
        // The resource list supplies resource 11 (the running desktop), 12 ("Desk B") and 13 (the
        // pool application) that the rows below name.
        ASSERT_TRUE(RcParser::GetInstance()->ParseRcList(desktoptest::RcListXml(), false));
        AgentService* agent = AgentService::GetInstance();
        agent->SetSN("SN-0042");
        // Resource 11 on VM 4242: query_vdesktop compares its vmid with 4242 and the VDC orders
        // carry resid 11.
        agent->SetCurrentRc(11, 4242, 0);
        // Until a test starts its own VDC server, every VDC request goes to a port that refuses,
        // so VDC orders fail quickly instead of hanging.
        PointAt("127.0.0.1", refusing_.port());
        home_ = root_.MakeDir("/home/user");
        // The runner's run hook is built for the home folder made just above; start_up_remote_app
        // checks files against that folder.
        runner_->onRun = desktoptest::HomeDirRuns(home_);
        SetServiceRunning(true);
        // The server must be listening before path_ is asked, hence the wait that follows; it is
        // stopped first in TearDown so no handler runs while the singletons are reset.
        ASSERT_TRUE(server_.Start(0));
        path_ = runDir_ + "/hastor.sock";
        ASSERT_TRUE(WaitUntil([&] { return server_.IsListening(); }, 20000));
    }
    void TearDown() override {
        server_.Stop();
        TimeQryService::GetInstance()->DestroyTcmgrdWorker();
        TimeQryService::GetInstance()->SetVdcTimeWanted(false);
        TupalClient::GetInstance()->ResetRappStateForTesting();
        TupalClient::GetInstance()->SetSessionBarPid(-1);
        // An empty SN keeps the value set here from reaching the next test's get_client_sn.
        AgentService::GetInstance()->SetSN("");
        vdctest::VdcTest::TearDown();
    }

    std::string Ask(const std::string& request) {
        return testsupport::AskUnixSocket(path_, request);
    }

    // Each row gets its own LogCapture, so the logged text is matched only against what that
    // single request produced; the reply is always compared, the log only when the row names
    // something.
    void Check(const std::vector<Row>& rows) {
        for (const Row& row : rows) {
            testsupport::LogCapture log;
            const std::string request = Request(row.method, row.params);
            EXPECT_EQ(Ask(request), row.reply) << request;
            if (!row.logged.empty()) {
                EXPECT_TRUE(log.Contains(row.logged)) << request << "\n" << log.All();
            }
        }
    }

    // Only calls made through Spawn count as programs started; the runner also records calls that
    // do not spawn.
    std::vector<testsupport::ScriptedRunner::Call> Spawns() {
        std::vector<testsupport::ScriptedRunner::Call> spawns;
        for (const auto& call : runner_->Calls()) {
            if (call.spawn) {
                spawns.push_back(call);
            }
        }
        return spawns;
    }

    // Declared before server_, so the refusing port and the scripted runner already exist when the
    // server starts and are destroyed only after it.
    testsupport::RefusingPort refusing_;
    testsupport::ScopedRunner runner_;
    // The server hands every request to the TupalClient singleton, the same object the tests call
    // ProcessMsg and the setters on.
    HastorSockServer server_{*TupalClient::GetInstance()};
    std::string path_;
    std::string home_;
};

// Logged texts shared by many handlers: params that are not an object, a required member missing,
// and a member of the wrong type.
const char kNotObject[] = "local message params type is not object";
const char kMemberMissing[] = "local message member is error";
const char kNotInt[] = "local message params type is not int64";
const char kNotString[] = "local message params type is not string";
// Logged by the methods that need the terminal-manager link when no worker exists.
const char kNoWorker[] = "GetTcmgrdWorker failed!";

}  // namespace

TEST_F(Methods, AllThirtyFourAreInTheTable) {
    // Every name the method table is expected to hold, spelled exactly as the handlers register
    // them, misspellings included.
    const char* const methods[] = {"query_vdesktop",           "get_client_sn",
                                   "get_session_params",       "corvel_get_rc_conf",
                                   "corvel_get_conf_xml",      "report_exception",
                                   "netdetect_parm_sync",      "open_timequery_vdc_time",
                                   "close_timequery_vdc_time", "vdi_ukey_app_add",
                                   "vdi_ukey_app_del",         "lomacy_get_conf",
                                   "lomacy_get_rcinfo",        "vdi_close_all_rapps_window",
                                   "lomacy_get_vdcinfo",       "snatshot_getlist",
                                   "snatshot_recover",         "snatshot_query_status",
                                   "get_all_rclist",           "reset_vdesktop",
                                   "poweroff_vdesktop",        "switch_vdesktop",
                                   "start_vdesktop",           "switch_rc",
                                   "start_up_remote_app",      "clear_spicec",
                                   "update_client_name",       "has_started_tray",
                                   "reset_shortcuts",          "sbc_reconnect",
                                   "get_used_reses_info",      "clear_lomacy",
                                   "vdi_start_session",        "vdi_cancel_upgrade"};
    // Keeps the list complete: adding or dropping a name without updating the count fails here
    // first.
    ASSERT_EQ(sizeof(methods) / sizeof(methods[0]), 34u);
    // A method in the table is never refused as unknown; one outside it is.
    for (const char* method : methods) {
        std::string reply;
        testsupport::LogCapture log;
        // Checked without params, which every handler refuses or answers
        // without reaching for another program.
        if (std::string(method) == "switch_rc" || std::string(method) == "sbc_reconnect" ||
            std::string(method) == "has_started_tray" || std::string(method) == "clear_lomacy" ||
            std::string(method) == "vdi_cancel_upgrade") {
            continue;  // each starts or asks something; they have their own tests
        }
        // Goes straight through ProcessMsg rather than the socket, so no reply is awaited and a
        // handler that answers nothing does not cost a time-out.
        TupalClient::GetInstance()->ProcessMsg(Request(method), reply);
        EXPECT_FALSE(log.Contains("can not find handle")) << method;
    }
    // A method outside the table gets no reply at all, only the logged refusal naming it.
    Check(
        {{"get_vdc_everything", "", kNoReply, "can not find handle for the [get_vdc_everything]"}});
}

TEST_F(Methods, SessionAndConfigurationQuestions) {
    // lomacy_get_rcinfo answers with this stored text unchanged.
    TupalClient::GetInstance()->SetRappRcInfo("{\"AppName\":\"Word\"}");
    // corvel_get_rc_conf finds no resource configuration in this fixture, so it answers nothing
    // and logs the failure.
    Check({
        {"get_client_sn", "", "SN-0042", ""},
        {"corvel_get_rc_conf", "", kNoReply, "get resouce config failed"},
        {"corvel_get_conf_xml", "", vdctest::DefaultConf(), ""},
        {"lomacy_get_conf", "", vdctest::DefaultConf(), ""},
        {"lomacy_get_rcinfo", "", "{\"AppName\":\"Word\"}", ""},
        {"lomacy_get_vdcinfo", "",
         "{\"vdc_ip\": \"127.0.0.1\", \"vdc_port\": \"" + std::to_string(refusing_.port()) + "\"}",
         ""},
    });
    // After the reset no remote-application information is stored, so lomacy_get_rcinfo fails.
    TupalClient::GetInstance()->ResetRappStateForTesting();
    // An empty configuration parses without error but leaves nothing for the two configuration-XML
    // methods to return.
    ASSERT_TRUE(RcParser::GetInstance()->ParseConfXml(""));
    Check({
        {"lomacy_get_rcinfo", "", kNoReply, "get rapp rc failed"},
        {"corvel_get_conf_xml", "", kNoReply, "get  config xml failed"},
        {"lomacy_get_conf", "", kNoReply, "get rapp config xml failed"},
    });
    // An IPv6 VDC is named in brackets.
    PointAt("::1", 8443);
    // The port is sent as a string in both cases, while the IPv6 address gains brackets and the
    // IPv4 one does not.
    Check({{"lomacy_get_vdcinfo", "", "{\"vdc_ip\": \"[::1]\", \"vdc_port\": \"8443\"}", ""}});
}

TEST_F(Methods, WithoutTheTerminalManagerLinkItsMethodsFail) {
    // A well-formed report, so the only failure left is the missing worker and not the params.
    const std::string report =
        "{\"delay-jitter\":[{\"event_time\":1,\"server_ip\":2,\"delay\":3,\"jitter\":4,"
        "\"link_proto\":5,\"vm_tag\":6,\"user_name\":\"u\"}]}";
    Check({
        {"report_exception", report, kNoReply, kNoWorker},
        {"netdetect_parm_sync", "", kNoReply, kNoWorker},
        {"open_timequery_vdc_time", "", kNoReply, kNoWorker},
        {"close_timequery_vdc_time", "", kNoReply, kNoWorker},
        {"update_client_name", "", kNoReply, kNoWorker},
    });
    // open_timequery_vdc_time failed before setting anything, so the VDC time stays unwanted.
    EXPECT_FALSE(TimeQryService::GetInstance()->IsVdcTimeWanted());
    // Rows with the link (its connection, the client name sent again, the
    // VDC-connected flag) come with the terminal-manager link.
}

TEST_F(Methods, ParamsAreCheckedBeforeAnythingIsDone) {
    // For most methods the rows go from params that are not an object, to a missing member, to a
    // member of the wrong type; a negative vmid or rcid is refused the same way as a value of the
    // wrong type.
    Check({
        // query_vdesktop
        {"query_vdesktop", "", kNoReply, kNotObject},
        {"query_vdesktop", "{\"vm\":4242}", kNoReply, kMemberMissing},
        {"query_vdesktop", "{\"vmid\":\"4242\"}", kNoReply, kNotInt},
        {"query_vdesktop", "{\"vmid\":-1}", kNoReply, kNotInt},
        {"query_vdesktop", "{\"vmid\":99}",
         "{\"error\":{\"code\":-1002, \"message\":\"Invalide VM ID\"}}",
         "receive vmid[ 99 ]  and current vmid [ 4242 ] are inconsistent"},
        // start_vdesktop and switch_vdesktop
        {"start_vdesktop", "", kNoReply, kNotObject},
        {"start_vdesktop", "{}", kNoReply, kMemberMissing},
        {"start_vdesktop", "{\"vmid\":1.5}", kNoReply, kNotInt},
        {"switch_vdesktop", "", kNoReply, kNotObject},
        {"switch_vdesktop", "{\"id\":12}", kNoReply, kMemberMissing},
        {"switch_vdesktop", "{\"rcid\":\"12\"}", kNoReply, kNotInt},
        // snatshot_recover
        {"snatshot_recover", "", kNoReply, kNotObject},
        {"snatshot_recover", "{\"snatid\":\"1\",\"cmd\":\"2\"}", kNoReply, kMemberMissing},
        {"snatshot_recover", "{\"snatid\":\"1\",\"cmd\":2,\"name\":\"n\"}", kNoReply, kNotString},
        {"snatshot_recover", "{\"snatid\":\"1\",\"cmd\":\"2\",\"name\":7}", kNoReply, kNotString},
        // get_all_rclist
        {"get_all_rclist", "", kNoReply, "Local message don't have member pid"},
        {"get_all_rclist", "{\"pid\":\"5\"}", kNoReply, "Local message params type is error"},
        // get_used_reses_info
        {"get_used_reses_info", "", kNoReply, kNotObject},
        {"get_used_reses_info", "{\"path\":\"x\"}", kNoReply, kMemberMissing},
        {"get_used_reses_info", "{\"file_path\":7}", kNoReply, kNotString},
        // start_up_remote_app
        {"start_up_remote_app", "", kNoReply, "Local message don't have member rcid"},
        {"start_up_remote_app", "{\"file_path\":\"/x\"}", kNoReply,
         "Local message don't have member rcid"},
        {"start_up_remote_app", "{\"rcid\":-1}", kNoReply,
         "Local message params rcid type is error"},
        {"start_up_remote_app", "{\"rcid\":\"12\"}", kNoReply,
         "Local message params rcid type is error"},
        {"start_up_remote_app", "{\"rcid\":12,\"file_path\":5}", kNoReply,
         "Local message params file_path type is error"},
        // vdi_start_session
        {"vdi_start_session", "", kNoReply, "Handler start session has no rcId"},
        {"vdi_start_session", "{\"event_id\":1}", kNoReply, "Handler start session has no rcId"},
        {"vdi_start_session", "{\"rcid\":\"11\"}", kNoReply, kNotInt},
        {"vdi_start_session", "{\"rcid\":11,\"vdi_access_key\":5}", kNoReply, kNotString},
        // vdi_ukey_app_add / del
        {"vdi_ukey_app_add", "", kNoReply, "json obj in Local message is invalid!"},
        {"vdi_ukey_app_add", "{\"res_id\":\"13\"}", kNoReply,
         "json obj in Local message is invalid!"},
        {"vdi_ukey_app_add", "{\"res_id\":13,\"uks_id\":\"k\"}", kNoReply, kNotString},
        {"vdi_ukey_app_del", "", kNoReply, "json obj in Local message is invalid!"},
        {"vdi_ukey_app_del", "{\"uks_id\":\"k\"}", kNoReply,
         "json obj in Local message is invalid!"},
        {"vdi_ukey_app_del", "{\"res_id\":\"13\",\"uks_id\":[]}", kNoReply, kNotString},
        // vdi_close_all_rapps_window
        {"vdi_close_all_rapps_window", "", kNoReply, "msg params not have sequence"},
        {"vdi_close_all_rapps_window", "{\"seq\":1}", kNoReply, "msg params not have sequence"},
        {"vdi_close_all_rapps_window", "{\"vdi_msg_rapp_sequence\":\"1\"}", kNoReply, kNotInt},
        // vdi_cancel_upgrade
        {"vdi_cancel_upgrade", "{\"event_id\":\"9\"}", kNoReply, kNotInt},
        // report_exception with the link: checked in its own test
    });
    // Nothing was started and nothing asked of the VDC on the way.
    EXPECT_TRUE(Spawns().empty());
    // -1 here means no desktop session was started by any of the refused requests.
    EXPECT_EQ(AgentService::GetInstance()->GetSessionPid(), -1);
}

TEST_F(Methods, OrdersWithoutAReachableVdcOrSession) {
    // The VDC port refuses in this fixture, so every order that needs it logs its failure and
    // answers nothing; query_vdesktop with the matching vmid instead answers error -1001 and logs
    // state -1.
    Check({
        {"reset_vdesktop", "", kNoReply, "reset virtual desktop [ 11 ] failed"},
        {"poweroff_vdesktop", "", kNoReply, "poweroff virtual desktop[11] failed"},
        {"snatshot_getlist", "", kNoReply, "SnatshotQuery get list failed"},
        {"snatshot_query_status", "", kNoReply, "SnatshotQuery get status failed"},
        {"snatshot_recover", "{\"snatid\":\"1\",\"cmd\":\"2\",\"name\":\"n\"}", kNoReply,
         "SnatshotQuery status failed"},
        {"query_vdesktop", "{\"vmid\":4242}",
         "{\"error\":{\"code\":-1001, \"message\":\"Other Error\"}}",
         "query current vdesktop [ 11 ] success, state: [ -1 ]"},
        {"clear_lomacy", "", kNoReply, "clear currentServer id=0"},
        {"reset_shortcuts", "", kNoReply, "get reset shortcuts msg !"},
    });
    // clear_spicec with no corvel running only raises the cancel flag.
    TupalClient::GetInstance()->SetQueryCancel(0);
    // With no corvel running, clear_spicec does nothing beyond raising the cancel flag checked
    // next.
    Check({{"clear_spicec", "", kNoReply, "[UDM] clear spicec"}});
    EXPECT_EQ(TupalClient::GetInstance()->GetQueryCancel(), 1);
    // The cancel flag is process-wide, so it is put back before the next test.
    TupalClient::GetInstance()->SetQueryCancel(0);
}

// ---- the terminal-manager link's settings and the exception ring ---------------

namespace {

// A hello reply of the terminal manager: flags and six thresholds.
std::string HelloReply(bool netdet, bool exceptions, const std::vector<uint16_t>& thresholds) {
    // A 62-byte reply, all zero except for the fields written here: two big-endian 32-bit flags at
    // offsets 34 and 38 (2 for on, 0 for off) and up to six big-endian 16-bit thresholds from
    // offset 50 on, e.g. a threshold of 120 at index 0 puts bytes 0x00 0x78 at offsets 50 and 51.
    std::string reply(62, '\0');
    auto* p = reinterpret_cast<unsigned char*>(&reply[0]);
    torvin::PutBe32(p + 34, netdet ? 2 : 0);
    torvin::PutBe32(p + 38, exceptions ? 2 : 0);
    for (size_t i = 0; i < thresholds.size(); ++i) {
        torvin::PutBe16(p + 50 + 2 * i, thresholds[i]);
    }
    return reply;
}

// An element whose numbers exercise the cuts: event_time 1000+n tells records apart, a delay of
// 70000+n does not fit in 16 bits, link_proto 258 does not fit in 8 bits, and vm_tag has a
// fraction; extra is appended raw before the closing brace.
std::string Element(int n, const std::string& user = "alice", const std::string& extra = "") {
    return "{\"event_time\":" + std::to_string(1000 + n) + ",\"server_ip\":3232235777" +
           ",\"delay\":" + std::to_string(70000 + n) + ",\"jitter\":5,\"link_proto\":258" +
           ",\"vm_tag\":4242.9,\"user_name\":\"" + user + "\"" + extra + "}";
}

// Everything in the ring, record by record.
std::vector<std::string> TakeRing() {
    // Drains the ring one record at a time, so the order of the result is the order in which
    // records were pushed.
    std::vector<std::string> records;
    for (;;) {
        void* pointer = nullptr;
        uint64_t count = 1;
        // A non-zero return means no record is left, which ends the loop; an empty ring gives an
        // empty vector.
        if (RingBufferGet(&pointer, &count) != 0) {
            return records;
        }
        // Each record is copied at the fixed record size, including any trailing bytes left unset.
        records.emplace_back(static_cast<const char*>(pointer), kExceptionRecordSize);
        // Releases the record just read; without it the ring would stay full and the next get
        // would return the same one.
        RingBufferSync(pointer, count);
    }
}

// Reads four bytes from offset as a little-endian unsigned number, highest byte first in the loop,
// e.g. bytes E9 03 00 00 give 0x3E9, which is 1001.
uint32_t Le32(const std::string& r, size_t offset) {
    uint32_t v = 0;
    for (int i = 3; i >= 0; --i) {
        v = (v << 8) | static_cast<unsigned char>(r[offset + i]);
    }
    return v;
}

class LinkMethods : public Methods {
protected:
    void SetUp() override {
        Methods::SetUp();
        // Drops any ring a previous test left behind, so creation starts empty.
        RingBufferDestroy();
        // Room for 100 records; the hundred-and-first report in the full-ring test depends on this
        // capacity.
        ASSERT_EQ(RingBufferCreate(100, kExceptionRecordSize), 0);
        // With a worker present, the link methods pass the check that fails in
        // WithoutTheTerminalManagerLinkItsMethodsFail.
        worker_ = TimeQryService::GetInstance()->CreateTcmgrdWorker();
    }
    void TearDown() override {
        // The worker goes before the ring it may push into.
        worker_.reset();
        RingBufferDestroy();
        Methods::TearDown();
    }
    // Feeds a hello reply straight to the worker instead of through a socket; the assertion stops
    // the test if the reply is refused.
    void Hello(bool netdet, bool exceptions, const std::vector<uint16_t>& thresholds) {
        std::string reply = HelloReply(netdet, exceptions, thresholds);
        ASSERT_TRUE(
            worker_->ReadHelloReply(reinterpret_cast<const uint8_t*>(reply.data()), reply.size()));
    }
    std::shared_ptr<CLongConnTcmgrdWorker> worker_;
};

// The exact text netdetect_parm_sync answers, newline included: the detection flag,
// is_vdc_connected always false here, and the six thresholds in the order latency then jitter for
// vorn, hedc and 3d.
std::string NetdetText(const char* netdet, const std::vector<int>& n) {
    return std::string("{\"jsonrpc\":\"2.0\",\"method\":\"netdetect_parm_sync\",\"result\":{") +
           "\"is_support_netdetect\":" + netdet + ",\"is_vdc_connected\":false" +
           ",\"latency_threshold_vorn\":" + std::to_string(n[0]) +
           ",\"jitter_threshold_vorn\":" + std::to_string(n[1]) +
           ",\"latency_threshold_hedc\":" + std::to_string(n[2]) +
           ",\"jitter_threshold_hedc\":" + std::to_string(n[3]) +
           ",\"latency_threshold_3d\":" + std::to_string(n[4]) +
           ",\"jitter_threshold_3d\":" + std::to_string(n[5]) + "}}\n";
}

}  // namespace

TEST_F(LinkMethods, NetdetectSettingsBeforeAndAfterTheHelloReply) {
    // Before any hello reply: the defaults and false flags.
    Check({{"netdetect_parm_sync", "", NetdetText("false", {40, 40, 70, 30, 50, 40}), ""}});
    // Only values strictly inside their ranges replace the defaults.
    Hello(true, false, {120, 25, 31, 21, 10, 119});
    // Of the hello values 120 and 10 are refused and their defaults 40 and 50 stay; 25, 31, 21 and
    // 119 replace their defaults.
    Check({{"netdetect_parm_sync", "", NetdetText("true", {40, 25, 31, 21, 50, 119}), ""}});
    // Without network detection the thresholds stay at their defaults.
    Hello(false, true, {100, 100, 100, 100, 100, 100});
    // Turning detection off restores the defaults even though accepted values were stored by the
    // previous reply.
    Check({{"netdetect_parm_sync", "", NetdetText("false", {40, 40, 70, 30, 50, 40}), ""}});
    // A reply too long for a hello reply is refused and leaves the defaults.
    std::string tooLong = HelloReply(true, true, {100, 100, 100, 100, 100, 100}) + "xx";
    // Two bytes over the 62-byte hello length are enough for the reply to be refused.
    EXPECT_FALSE(
        worker_->ReadHelloReply(reinterpret_cast<const uint8_t*>(tooLong.data()), tooLong.size()));
    // After the refused reply the worker reports that no exceptions are wanted.
    EXPECT_FALSE(worker_->IsNeedToReportException());
}

TEST_F(LinkMethods, VdcTimeAndClientNameOrders) {
    TimeQryService* service = TimeQryService::GetInstance();
    // A non-zero last query time, so that resetting it to 0 can be seen.
    service->SetLastVdcTimeQuery(12345);
    Check({{"open_timequery_vdc_time", "", kNoReply, ""}});
    EXPECT_TRUE(service->IsVdcTimeWanted());
    // Opening the VDC time query clears the time of the last query; closing it does the same with
    // 777 below.
    EXPECT_EQ(service->GetLastVdcTimeQuery(), 0);
    service->SetLastVdcTimeQuery(777);
    Check({{"close_timequery_vdc_time", "", kNoReply, ""}});
    EXPECT_FALSE(service->IsVdcTimeWanted());
    EXPECT_EQ(service->GetLastVdcTimeQuery(), 0);
    Check({{"update_client_name", "", kNoReply, "set m_isNeedUpdateClientName TRUE"}});
    // The client-name flag is taken once: the first take returns true and clears it, so the second
    // returns false.
    EXPECT_TRUE(worker_->TakeChangeClientName());
    EXPECT_FALSE(worker_->TakeChangeClientName());
}

TEST_F(LinkMethods, ExceptionReportsGoIntoTheRingInOrder) {
    const std::string two = "{\"delay-jitter\":[" + Element(1) + "," + Element(2) + "]}";
    // Not wanted by the terminal manager: accepted and dropped.
    Check({{"report_exception", two, kNoReply, ""}});
    EXPECT_TRUE(TakeRing().empty());

    Hello(false, true, {});
    Check({{"report_exception", two, kNoReply, ""}});
    auto records = TakeRing();
    ASSERT_EQ(records.size(), 2u);
    for (int n = 0; n < 2; ++n) {
        const std::string& r = records[n];
        // Record layout read below: event_time as little-endian 32 bits at offset 0, server_ip at
        // 4, delay as 16 bits at 8, jitter at 10, link_proto at 12, vm_tag as 32 bits at 13 and
        // the user name from 17.
        EXPECT_EQ(Le32(r, 0), 1001u + n);
        EXPECT_EQ(Le32(r, 4), 3232235777u);
        // 70001 does not fit in 16 bits: 70001 - 65536 = 4465 is what the record keeps.
        EXPECT_EQ(static_cast<unsigned char>(r[8]) | static_cast<unsigned char>(r[9]) << 8,
                  (70001 + n) & 0xFFFF);  // cut to 16 bits
        EXPECT_EQ(r[10], 5);
        EXPECT_EQ(r[12], 2);            // 258 cut to 8 bits
        EXPECT_EQ(Le32(r, 13), 4242u);  // the number truncated
        // The name is stored with its terminating zero byte.
        EXPECT_EQ(r.substr(17, 6), std::string("alice\0", 6));
    }

    // A bad element after good ones: the good ones stay queued.
    const std::string noJitter =
        "{\"event_time\":1,\"server_ip\":2,\"delay\":3,\"link_proto\":5,"
        "\"vm_tag\":6,\"user_name\":\"u\"}";
    const std::string textDelay =
        "{\"event_time\":1,\"server_ip\":2,\"delay\":\"3\",\"jitter\":4,\"link_proto\":5,"
        "\"vm_tag\":6,\"user_name\":\"u\"}";
    // The first report queues Element(1) and stops at noJitter, so Element(3) is never queued; the
    // third queues Element(5) before the array [1] stops it. The other rows are refused before any
    // element is read.
    Check({
        {"report_exception",
         "{\"delay-jitter\":[" + Element(1) + "," + noJitter + "," + Element(3) + "]}", kNoReply,
         "json array has error!"},
        {"report_exception", "{\"delay-jitter\":[" + textDelay + "]}", kNoReply,
         "json array has error!"},
        {"report_exception", "{\"delay-jitter\":[" + Element(5) + ",[1]]}", kNoReply,
         "json array has error!"},
        {"report_exception", "", kNoReply, kNotObject},
        {"report_exception", "{\"jitter\":[]}", kNoReply, kMemberMissing},
        {"report_exception", "{\"delay-jitter\":{}}", kNoReply, "local message member type error"},
    });
    records = TakeRing();
    ASSERT_EQ(records.size(), 2u);
    // Only the elements read before each failure remain: 1001 from the first report and 1005 from
    // the third.
    EXPECT_EQ(Le32(records[0], 0), 1001u);
    EXPECT_EQ(Le32(records[1], 0), 1005u);
}

TEST_F(LinkMethods, TheHundredAndFirstRecordFindsTheRingFullAndLongNamesAreCut) {
    Hello(false, true, {});
    std::string list;
    for (int n = 0; n < 101; ++n) {
        // 101 elements, one more than the ring holds, each with a 200-character name.
        list += (n == 0 ? "" : ",") + Element(n, std::string(200, 'n'));
    }
    // The first 100 are pushed; the last finds the ring full and is dropped with this log line.
    Check({{"report_exception", "{\"delay-jitter\":[" + list + "]}", kNoReply,
            "RingBufferPushOne buffer is full!"}});
    auto records = TakeRing();
    ASSERT_EQ(records.size(), 100u);
    // The hundredth record comes from n = 99, so its event_time is 1000 + 99 = 1099.
    EXPECT_EQ(Le32(records[99], 0), 1099u);
    // 97 bytes of the name, no terminator: the record ends with the name.
    EXPECT_EQ(records[0].substr(17), std::string(97, 'n'));
    // With room again the next report is taken.
    Check({{"report_exception", "{\"delay-jitter\":[" + Element(7) + "]}", kNoReply, ""}});
    // Once TakeRing has freed the ring, the single new element is stored.
    EXPECT_EQ(TakeRing().size(), 1u);
}

// ---- the methods that reach the VDC test server -------------------------------

namespace {

// A VDC test-server script with the default reply XML and "[3]"; extra is spliced in raw and so
// must start with a comma when it adds members.
std::string VdcScript(const std::string& extra) {
    return vdctest::PeerScript(vdctest::ReplyXml(vdctest::kRootAttributes, vdctest::kChildren),
                               "[3]", extra);
}

}  // namespace

TEST_F(Methods, PowerAndSnapshotsThroughTheSocket) {
    // The server answers the snapshot list, gives res 7 to every restore and reports status 2 with
    // text "50%".
    ASSERT_TRUE(
        StartPeer(VdcScript(",\"snapshot_list\":{\"res\":0,\"text\":\"[{\\\"id\\\":\\\"s1\\\"}]\"}"
                            ",\"snapshot_restore\":{\"res\":7}"
                            ",\"restore_status\":{\"res\":0,\"status\":2,\"text\":\"50%\"}")));
    // Reset and poweroff only log; the snapshot methods answer with their own JSON built from the
    // server's reply.
    Check({
        {"reset_vdesktop", "", kNoReply, "reset vdesktop [ 11 ] success"},
        {"poweroff_vdesktop", "", kNoReply, "poweroff vdesktop [ 11 ]  success"},
        {"snatshot_getlist", "", "{\"res\":0,\"data\":[{\"id\":\"s1\"}]}", ""},
        // A command that does not start with digits is the all-ones value.
        {"snatshot_recover", "{\"snatid\":\"s1\",\"cmd\":\"abc\",\"name\":\"before\"}",
         "{\"res\":7,\"msg\":\"\"}", ""},
        {"snatshot_recover", "{\"snatid\":\"s2\",\"cmd\":\"12x\",\"name\":\"n\"}",
         "{\"res\":7,\"msg\":\"\"}", ""},
        {"snatshot_recover", "{\"snatid\":\"s3\",\"cmd\":\" -1\",\"name\":\"n\"}",
         "{\"res\":7,\"msg\":\"\"}", ""},
        {"snatshot_recover", "{\"snatid\":\"s4\",\"cmd\":\"+4294967295\",\"name\":\"n\"}",
         "{\"res\":7,\"msg\":\"\"}", ""},
        // Beyond 32 bits: refused before anything is sent.
        {"snatshot_recover", "{\"snatid\":\"s5\",\"cmd\":\"4294967296\",\"name\":\"n\"}", kNoReply,
         "snapshot recover command out of range"},
        {"snatshot_recover",
         "{\"snatid\":\"s6\",\"cmd\":\"99999999999999999999999\",\"name\":\"n\"}", kNoReply,
         "snapshot recover command out of range"},
        {"snatshot_query_status", "", "{\"res\":0,\"status\":2,\"msg\":\"50%\"}", ""},
    });
    auto requests = peer_->Events("request");
    // Eight requests: reset, poweroff, list, the four recovers that passed the range check, and
    // status; the two refused commands never reached the server.
    ASSERT_EQ(requests.size(), 8u);
    const int types[] = {0xF103, 0xF103, 0xF105, 0xF106, 0xF106, 0xF106, 0xF106, 0xF107};
    for (size_t i = 0; i < requests.size(); ++i) {
        EXPECT_EQ(requests[i]["msg_type"].GetInt(), types[i]);
        EXPECT_EQ(requests[i]["resid"].GetInt(), 11);
        EXPECT_TRUE(requests[i]["problems"].Empty());
    }
    // Reset is sent as operation 4, poweroff as operation 2.
    EXPECT_EQ(requests[0]["operation"].GetInt(), 4);
    EXPECT_EQ(requests[1]["operation"].GetInt(), 2);
    // "abc", " -1" and "+4294967295" all reach the server as 0xFFFF, while "12x" keeps its leading
    // digits and is sent as 12.
    EXPECT_EQ(requests[3]["cmd"].GetInt(), 0xFFFF);
    EXPECT_STREQ(requests[3]["snapshot_id"].GetString(), "s1");
    EXPECT_STREQ(requests[3]["name"].GetString(), "before");
    EXPECT_EQ(requests[4]["cmd"].GetInt(), 12);
    EXPECT_EQ(requests[5]["cmd"].GetInt(), 0xFFFF);
    EXPECT_STREQ(requests[5]["snapshot_id"].GetString(), "s3");
    EXPECT_EQ(requests[6]["cmd"].GetInt(), 0xFFFF);
    EXPECT_STREQ(requests[6]["snapshot_id"].GetString(), "s4");
}

TEST_F(Methods, QueryVdesktopAnswersWithTheQueryOrItsError) {
    // The second connection is held after its request is read, so the second query below waits for
    // an answer that never comes.
    ASSERT_TRUE(StartPeer(VdcScript(",\"connections\":[{},{\"hold\":\"after_request\"}]")));
    const std::string answer = Ask(Request("query_vdesktop", "{\"vmid\":4242}"));
    // The socket's answer is the same text the client keeps as its last desktop query result.
    EXPECT_EQ(answer, TupalClient::GetInstance()->GetVDesktopQueryResult());
    rapidjson::Document d = vdctest::Parsed(answer);
    ASSERT_TRUE(d.IsObject()) << answer;
    EXPECT_EQ(d["result"]["vmid"].GetUint64(), 4242u);
    // A query only asks for the desktop's state; need_start 0 means it does not ask for a start.
    EXPECT_EQ(peer_->Events("request")[0]["need_start"].GetInt(), 0);
    // A VDC that does not answer within the link's time-out.
    TupalClient::GetInstance()->SetVdcIoTimeout(1);
    // A time-out is answered with error -1000 and logged as state -2, where the refused VDC gave
    // -1001 and -1.
    Check({{"query_vdesktop", "{\"vmid\":4242}",
            "{\"error\":{\"code\":-1000, \"message\":\"Time Out\"}}",
            "query current vdesktop [ 11 ] success, state: [ -2 ]"}});
}

TEST_F(Methods, StartSwitchAndReconnectOpenTheirResources) {
    RecordingListener tray(TrayPath(), vdctest::TrayAnswer("success"));
    RecordingListener wardeck(runDir_ + "/wardeck.sock");
    ASSERT_TRUE(StartPeer(VdcScript("")));
    int nextPid = 6000000;
    // Each spawn reports its session parameters fetched under the pid it returns, so each start
    // looks finished, and the pid increases per start.
    runner_->onSpawn = [&nextPid](const std::vector<std::string>&) {
        AgentService::GetInstance()->NoteSessionParamsFetched(nextPid);
        return nextPid;
    };
    AgentService* agent = AgentService::GetInstance();
    // start_vdesktop starts the current resource, whatever vmid it names.
    Check({{"start_vdesktop", "{\"vmid\":1}", kNoReply, ""}});
    EXPECT_EQ(agent->GetSessionPid(), 6000000);
    // switch_rc goes to the resource recorded for the switch.
    nextPid = 6000001;
    // Resource 12 is recorded as the target of the next switch; switch_rc starts it and makes it
    // current.
    agent->SetFutureRc(12, 0);
    Check({{"switch_rc", "", kNoReply, "Handle SwitchRc"}});
    EXPECT_EQ(agent->GetCurRcId(), 12);
    EXPECT_EQ(agent->GetSessionPid(), 6000001);
    // sbc_reconnect starts the current one again.
    nextPid = 6000002;
    Check({{"sbc_reconnect", "", kNoReply, "handle sbc reconnect"}});
    EXPECT_EQ(agent->GetSessionPid(), 6000002);
    std::vector<int> resids;
    for (const auto& r : peer_->Events("request")) {
        resids.push_back(r["resid"].GetInt());
        EXPECT_EQ(r["need_start"].GetInt(), 1);
    }
    // One start request per order, each with need_start 1: 11 for start_vdesktop, then 12 for both
    // switch_rc and sbc_reconnect, since the switch made 12 current.
    EXPECT_EQ(resids, (std::vector<int>{11, 12, 12}));
    EXPECT_EQ(Spawns().size(), 3u);
    // No session bar was recorded: wardeck heard no killsignal.
    for (const std::string& m : wardeck.Messages()) {
        EXPECT_EQ(m.find("killsignal"), std::string::npos) << m;
    }
}

// A corvel of our own (the sleep program under that name) with a child that
// stands for the session bar it started. The test takes in the bar when its
// corvel ends, so that it can end it: left alone, the bar would hold the
// test's output open for its whole sleep.
class SwitchVdesktop : public Methods {
protected:
    void SetUp() override {
        Methods::SetUp();
        // As subreaper, the test inherits the bar when its corvel ends, so the bar can still be
        // killed and reaped in TearDown.
        ASSERT_EQ(prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
        const std::string link = root_.path() + "/corvel";
        // A link named corvel to the sleep program, so the exec'd process shows corvel as its
        // command name.
        ASSERT_EQ(symlink("/bin/sleep", link.c_str()), 0);
        // The shell starts a background sleep that stands for the session bar, then execs the link
        // with $0 set to it, so the same pid becomes corvel with the bar as its child.
        corvel_ = torvin::SystemCommandRunner().Spawn(
            {"/bin/sh", "-c", "/bin/sleep 30 & exec \"$0\" 30", link}, {});
        ASSERT_GT(corvel_, 0);
        const std::string children =
            "/proc/" + std::to_string(corvel_) + "/task/" + std::to_string(corvel_) + "/children";
        ASSERT_TRUE(WaitUntil(
            [&] {
                // The children file lists child pids separated by spaces; atoi keeps the first,
                // which is the only one.
                bar_ = atoi(testsupport::ReadFile(children).c_str());
                // Both the exec (command name corvel) and the child must have happened before the
                // test goes on.
                return testsupport::ReadFile("/proc/" + std::to_string(corvel_) + "/comm") ==
                           "corvel\n" &&
                       bar_ > 0;
            },
            10000));
        // Recorded as the running session, so switch_vdesktop ends this process.
        AgentService::GetInstance()->SetSessionPid(corvel_);
        // Each new desktop reports as pid 6100000 with its parameters fetched.
        runner_->onSpawn = [](const std::vector<std::string>&) {
            AgentService::GetInstance()->NoteSessionParamsFetched(6100000);
            return 6100000;
        };
    }
    void TearDown() override {
        // The corvel first: once it has ended, the bar is our child.
        for (pid_t* pid : {&corvel_, &bar_}) {
            if (*pid > 0 && torvin::SignalChild(*pid, SIGKILL)) {
                waitpid(*pid, nullptr, 0);
            }
        }
        // Turns the subreaper off again so later tests do not inherit orphans.
        prctl(PR_SET_CHILD_SUBREAPER, 0);
        Methods::TearDown();
    }
    pid_t corvel_ = -1;
    pid_t bar_ = -1;
};

TEST_F(SwitchVdesktop, TheSessionBarOfOurDesktopIsEndedThroughWardeck) {
    RecordingListener tray(TrayPath(), vdctest::TrayAnswer("success"));
    RecordingListener wardeck(runDir_ + "/wardeck.sock");
    ASSERT_TRUE(wardeck.ok());
    ASSERT_TRUE(StartPeer(VdcScript("")));
    // The pid sent with get_all_rclist is recorded as the session bar, as the next check shows;
    // the reply holds the resource list.
    const std::string list =
        Ask(Request("get_all_rclist", "{\"pid\":" + std::to_string(bar_) + "}"));
    EXPECT_NE(list.find("\"Desk B\""), std::string::npos) << list;
    EXPECT_EQ(TupalClient::GetInstance()->GetSessionBarPid(), bar_);

    // The switch relays a SIGTERM for the bar through wardeck, ends the old corvel and starts
    // resource 12.
    Check({{"switch_vdesktop", "{\"rcid\":12}", kNoReply, "switch vdesktop [ 12 ] success"}});
    ASSERT_TRUE(wardeck.WaitFor(1));
    EXPECT_EQ(wardeck.Messages()[0],
              "{\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"killsignal\","
              "\"params\":{\"signal\":15,\"pid\":" +
                  std::to_string(bar_) + "}}");
    // Our corvel was ended; the new desktop runs.
    int status = 0;
    // The old corvel was ended by the switch; the test reaps it and clears corvel_ so TearDown
    // does not signal a reused pid.
    EXPECT_EQ(waitpid(corvel_, &status, 0), corvel_);
    corvel_ = -1;
    EXPECT_EQ(AgentService::GetInstance()->GetSessionPid(), 6100000);
    EXPECT_EQ(AgentService::GetInstance()->GetCurRcId(), 12);
    ASSERT_EQ(peer_->Events("request").size(), 1u);
    EXPECT_EQ(peer_->Events("request")[0]["resid"].GetInt(), 12);
    std::string title;
    // The title of the desktop map comes from resource 12's name in the list.
    ASSERT_TRUE(TupalClient::GetInstance()->GetVdMapValue("title", title));
    EXPECT_EQ(title, "Desk B");
}

TEST_F(SwitchVdesktop, APidOutsideOurDesktopIsNeverRelayed) {
    RecordingListener tray(TrayPath(), vdctest::TrayAnswer("success"));
    RecordingListener wardeck(runDir_ + "/wardeck.sock");
    ASSERT_TRUE(StartPeer(VdcScript("")));
    // The caller names a process of its own choosing (here: the test itself).
    Ask(Request("get_all_rclist", "{\"pid\":" + std::to_string(getpid()) + "}"));
    // The test's own pid is not a process of the desktop session, so it is not relayed; the switch
    // still goes on and resource 12 becomes current.
    Check({{"switch_vdesktop", "{\"rcid\":12}", kNoReply, "is no process of the desktop session"}});
    // 300 ms of silence on wardeck is taken as nothing sent.
    EXPECT_FALSE(wardeck.WaitFor(1, 300));
    EXPECT_EQ(AgentService::GetInstance()->GetCurRcId(), 12);
}

TEST_F(Methods, UsedResourcesGoOnlyToTheSuitesOwnSockets) {
    RecordingListener kimbal(runDir_ + "/kimbal.sock");
    RecordingListener fennig(TrayPath());
    RecordingListener stranger(runDir_ + "/other.sock");
    AgentService* agent = AgentService::GetInstance();
    // Asked before any used resource is added, so kimbal receives an empty result.
    Check({{"get_used_reses_info", "{\"file_path\":\"" + runDir_ + "/kimbal.sock\"}", kNoReply,
            "peer unix sock add:"}});
    // Two used resources whose rcid, type and pid show up in the tray's message below.
    agent->AddUsedResInfo(11, 0, 4321);
    agent->AddUsedResInfo(20, 2, 777);
    // A bare "fennig.sock" is sent to the tray's socket; another socket in the run folder is
    // refused, and so is a path that leaves the run folder through "..".
    Check({
        {"get_used_reses_info", "{\"file_path\":\"fennig.sock\"}", kNoReply, ""},
        {"get_used_reses_info", "{\"file_path\":\"" + runDir_ + "/other.sock\"}", kNoReply,
         "not " + runDir_ + "/other.sock"},
        {"get_used_reses_info", "{\"file_path\":\"" + runDir_ + "/../hastor/kimbal.sock\"}",
         kNoReply, "used resources are sent only to"},
    });
    ASSERT_TRUE(kimbal.WaitFor(1));
    EXPECT_EQ(kimbal.Messages()[0],
              "{\"jsonrpc\":\"2.0\",\"id\":0,\"method\":\"usb_manage_used_res_info\","
              "\"params\":{\"result\":[]}}");
    ASSERT_TRUE(fennig.WaitFor(1));
    EXPECT_EQ(fennig.Messages()[0],
              "{\"jsonrpc\":\"2.0\",\"id\":0,\"method\":\"usb_manage_used_res_info\","
              "\"params\":{\"result\":[{\"rcid\":11,\"rc_type\":0,\"pid\":4321},"
              "{\"rcid\":20,\"rc_type\":2,\"pid\":777}]}}");
    // Nothing reaches a socket outside the suite's own, even one in the same run folder.
    EXPECT_FALSE(stranger.WaitFor(1, 300));
}

TEST_F(Methods, UkeyNoticesReachTheTray) {
    RecordingListener fennig(TrayPath());
    // Resource 13 is the pool application whose name and icon the notices carry; resource 99 is
    // not in the list, so its add fails and sends nothing.
    Check({
        {"vdi_ukey_app_add", "{\"res_id\":\"13\",\"uks_id\":\"key-1\"}", kNoReply, "jsonString:"},
        {"vdi_ukey_app_del", "{\"res_id\":\"13\",\"uks_id\":\"key-1\"}", kNoReply, ""},
        {"vdi_ukey_app_add", "{\"res_id\":\"99\",\"uks_id\":\"key-1\"}", kNoReply,
         "handler [vdi_ukey_app_add] failed"},
    });
    ASSERT_TRUE(fennig.WaitFor(2));
    EXPECT_EQ(fennig.Messages()[0],
              "{\"jsonrpc\":\"2.0\",\"id\":0,\"method\":\"vdi_ukey_app_add\",\"params\":{"
              "\"uks_id\":\"key-1\",\"uks_name\":\"remoteApp\",\"app_name\":\"Pool App\","
              "\"app_icon\":\"c.png\"}}");
    // The delete notice carries the same fields as the add but no icon.
    EXPECT_EQ(fennig.Messages()[1],
              "{\"jsonrpc\":\"2.0\",\"id\":0,\"method\":\"vdi_ukey_app_del\",\"params\":{"
              "\"uks_id\":\"key-1\",\"uks_name\":\"remoteApp\",\"app_name\":\"Pool App\"}}");
    // Only the two notices for resource 13 were sent.
    EXPECT_FALSE(fennig.WaitFor(3, 300));
}

TEST_F(Methods, StartsInTheRunningDesktopAndFilesOutsideTheHome) {
    // The corvel socket is named after VM 4242 of the running desktop.
    RecordingListener corvel(runDir_ + "/spicec/socket.[4242]");
    ASSERT_TRUE(corvel.ok());
    AgentService* agent = AgentService::GetInstance();
    // A running session, so vdi_start_session for resource 11 only asks corvel to show it again.
    agent->SetSessionPid(4321);
    const std::string file = root_.WriteFile("/home/user/docs/report.txt", "x");
    // The first row sends external_show_session; the second sends start_up_remote_fileapp for the
    // file, giving corvel three messages in all.
    Check({
        // The running desktop is shown again.
        {"vdi_start_session", "{\"rcid\":11,\"event_id\":5}", kNoReply,
         "handler start session message"},
        // A file below the home folder opens with the pool application.
        {"start_up_remote_app", "{\"rcid\":13,\"file_path\":\"" + file + "\"}", kNoReply,
         "get file_path is " + file},
    });
    ASSERT_TRUE(corvel.WaitFor(3));
    auto messages = corvel.Messages();
    EXPECT_EQ(messages[0], "{\"jsonrpc\":\"2.0\",\"method\":\"external_show_session\"}");
    rapidjson::Document open = vdctest::Parsed(messages[1]);
    ASSERT_TRUE(open.IsObject());
    EXPECT_STREQ(open["method"].GetString(), "start_up_remote_fileapp");
    // The file path is made relative to the home folder and written with backslashes.
    EXPECT_STREQ(open["params"]["szRelateFilePath"].GetString(), "docs\\report.txt");

    // Outside the home folder, the home itself, or a sibling named alike:
    // error 4 and nothing started.
    for (const std::string& path :
         {std::string("/tmp/a.doc"), home_, home_ + "/", home_ + "2/a.doc"}) {
        // Each refused path starts pelgrim with -e 4 once, so the spawn count grows by exactly one
        // per path.
        size_t before = Spawns().size();
        Check({{"start_up_remote_app", "{\"rcid\":13,\"file_path\":\"" + path + "\"}", kNoReply,
                ""}});
        auto spawns = Spawns();
        ASSERT_EQ(spawns.size(), before + 1) << path;
        EXPECT_EQ(spawns.back().argv,
                  (std::vector<std::string>{torvin::paths::Bin("pelgrim"), "-e", "4"}))
            << path;
    }
    // None of the refused paths sent anything more to corvel.
    EXPECT_FALSE(corvel.WaitFor(4, 300));
}

TEST(HomeFolder, OnlyPathsBelowItCount) {
    // A trailing slash on the home folder makes no difference.
    EXPECT_TRUE(IsBelowHomeFolder("/home/u/a.doc", "/home/u"));
    EXPECT_TRUE(IsBelowHomeFolder("/home/u/a.doc", "/home/u/"));
    // The home folder itself, with or without a slash, is not below it.
    EXPECT_FALSE(IsBelowHomeFolder("/home/u/", "/home/u"));
    EXPECT_FALSE(IsBelowHomeFolder("/home/u", "/home/u"));
    // A sibling whose name only begins like the home folder is not below it.
    EXPECT_FALSE(IsBelowHomeFolder("/home/u2/a.doc", "/home/u"));
    EXPECT_FALSE(IsBelowHomeFolder("/tmp/a.doc", "/home/u"));
    // With an empty home folder no path counts as below it.
    EXPECT_FALSE(IsBelowHomeFolder("/home/u/a.doc", ""));
}

// ---- remote applications: lomacy --------------------------------------------------

namespace {

// A resource list with only remote application 21, so the lomacy tests start it alone.
const char kAppList[] =
    "<Resource><Rcs>"
    "<Rc id=\"21\" name=\"Editor\" rc_logo=\"ed.png\" rapps_path=\"C:\\ed.exe\" attr=\"0\" "
    "svc=\"REMOTEAPP\" rapps_type=\"1\"/>"
    "</Rcs><Other defaultRcId=\"0\"/></Resource>";

}  // namespace

class LomacyMethods : public Methods {
protected:
    void SetUp() override {
        Methods::SetUp();
        // Lomacy state is process-wide and is cleared both before and after each test.
        AgentService::GetInstance()->ResetLomacyForTesting();
        // The stub script is copied into place as the lomacy program and made executable, so a
        // real process runs it.
        std::string stub = root_.MakeDir("/usr/local/morvane/hastor/bin") + "/lomacy";
        std::ifstream in(std::string(MORVANE_PEERS_DIR) + "/lomacy_stub.py");
        std::ofstream(stub) << in.rdbuf();
        chmod(stub.c_str(), 0755);
        ASSERT_TRUE(RcParser::GetInstance()->ParseRcList(kAppList, false));
        const std::string conf =
            "<Conf><Other login_name=\"alice\"/><SpiceConf "
            "NoInputTimeout=\"0\"/><RemoteApp MapDisk=\"1\"/></Conf>";
        // The configuration goes in as an agent message whose length counts the terminating zero
        // byte.
        AgentService::GetInstance()->ProcessMessage(torvin::AGT_MSG_CONF_XML, conf.c_str(),
                                                    static_cast<uint32_t>(conf.size() + 1));
        // Unlike the other fixtures, spawns really run here; the pid is kept so TearDown can kill
        // and reap the stub.
        runner_->onSpawn = [this](const std::vector<std::string>& argv) {
            pid_t pid = torvin::SystemCommandRunner().Spawn(argv, {});
            lomacy_ = pid;
            return pid;
        };
    }
    void TearDown() override {
        if (lomacy_ > 0) {
            torvin::SignalChild(lomacy_, SIGKILL);
            waitpid(lomacy_, nullptr, 0);
        }
        AgentService::GetInstance()->ResetLomacyForTesting();
        Methods::TearDown();
    }
    // Lines of the stub's event file for one kind of event, e.g. "start" or "message".
    std::vector<std::string> StubEvents(const std::string& name) const {
        return testsupport::EventFile(root_.path() + "/lomacy-stub/events.jsonl").Lines(name);
    }
    pid_t lomacy_ = -1;
};

TEST_F(LomacyMethods, ARemoteApplicationStartsInLomacyAndAnIdleOneIsLoggedOff) {
    RecordingListener tray(TrayPath(), vdctest::TrayAnswer("success"));
    // The VDC answers resource 21 with ServerId 101; lomacy's session for that server gets
    // sequence 0.
    ASSERT_TRUE(StartPeer("{\"sslvpn\":{\"by_resid\":{\"21\":{\"ServerId\":101}}}}"));
    // The stub reads its idle answer from this file, which the test rewrites below to change the
    // answer.
    root_.WriteFile("/lomacy-stub/script.json", "{\"default\":{\"idle_state\":\"busy\"}}");
    Check({{"start_up_remote_app", "{\"rcid\":21}", kNoReply, "get rcid is 21"}});
    ASSERT_GT(lomacy_, 0);
    ASSERT_TRUE(WaitUntil([&] { return !StubEvents("start").empty(); }, 30000));
    // The lomacy socket for sequence 0 appears once the stub is serving.
    ASSERT_TRUE(WaitUntil(
        [&] { return access(TupalClient::LomacySocketPath(0).c_str(), F_OK) == 0; }, 30000));
    EXPECT_EQ(AgentService::GetInstance()->GetLomacySeq(101), 0);
    EXPECT_EQ(TupalClient::GetInstance()->GetRappServerId(), 101u);

    // Busy: left running.
    TupalClient::GetInstance()->SetQueryCancel(0);
    // A busy lomacy is left running: the query fails, the cancel flag stays 0 and the process is
    // still alive.
    Check({{"clear_lomacy", "", kNoReply, "QueryIdleState failed"}});
    EXPECT_EQ(TupalClient::GetInstance()->GetQueryCancel(), 0);
    EXPECT_EQ(waitpid(lomacy_, nullptr, WNOHANG), 0);
    // Idle: logged off, and a running query is cancelled.
    root_.WriteFile("/lomacy-stub/script.json", "{\"default\":{\"idle_state\":\"success\"}}");
    // An idle lomacy is logged off: the query succeeds, the cancel flag is raised and the process
    // exits.
    Check({{"clear_lomacy", "", kNoReply, "QueryIdleState success !"}});
    EXPECT_EQ(TupalClient::GetInstance()->GetQueryCancel(), 1);
    int status = 0;
    // Reaped with WNOHANG in a loop so a lomacy that does not exit fails after 30 s instead of
    // hanging; lomacy_ is then cleared so TearDown skips it.
    ASSERT_TRUE(WaitUntil([&] { return waitpid(lomacy_, &status, WNOHANG) == lomacy_; }, 30000));
    lomacy_ = -1;
    EXPECT_TRUE(WIFEXITED(status));
    bool loggedOff = false;
    for (const std::string& line : StubEvents("message")) {
        loggedOff = loggedOff || line.find("rapp_log_off") != std::string::npos;
    }
    EXPECT_TRUE(loggedOff);
    // vdi_close_all_rapps_window marks that session's windows closed.
    AgentService::GetInstance()->SetHasRappRunning(0, true);
    Check({{"vdi_close_all_rapps_window", "{\"vdi_msg_rapp_sequence\":0}", kNoReply, ""}});
    EXPECT_FALSE(AgentService::GetInstance()->AnyRappRunning());
    // The cancel flag raised by clear_lomacy is put back for later tests.
    TupalClient::GetInstance()->SetQueryCancel(0);
}

TEST(QueryAnswers, IdleStateAnswersAreCheckedWhole) {
    // A reply is accepted (0) only with jsonrpc "2.0", an id equal to 1 or absent, a result object
    // and no error member, and rapp_query_idle_state equal to "success"; any other reply gives -1
    // and logs its reason.
    struct Case {
        const char* answer;
        int result;
        const char* logged;
    } cases[] = {
        {R"({"jsonrpc":"2.0","id":1,"result":{"rapp_query_idle_state":"success"}})", 0, ""},
        {R"({"jsonrpc":"2.0","result":{"rapp_query_idle_state":"success"}})", 0, ""},
        {R"({"jsonrpc":"2.0","id":1,"result":{"rapp_query_idle_state":"busy"}})", -1,
         "progress state failed!"},
        {R"({"jsonrpc":"2.0","id":2,"result":{"rapp_query_idle_state":"success"}})", -1,
         "recv json id[2] is not match"},
        {R"({"jsonrpc":"2.0","id":"1","result":{"rapp_query_idle_state":"success"}})", -1,
         "json id obj is not string"},
        {R"({"jsonrpc":"1.0","id":1,"result":{"rapp_query_idle_state":"success"}})", -1,
         "json Version is not match"},
        {R"({"jsonrpc":2,"id":1,"result":{}})", -1, "json jsonrpcVersion obj is not string"},
        {R"({"id":1,"result":{}})", -1, "json get jsonrpc object failed"},
        {R"({"jsonrpc":"2.0","id":1})", -1, "json get result object failed"},
        {R"({"jsonrpc":"2.0","id":1,"result":{},"error":{}})", -1, "json get result object failed"},
        {R"({"jsonrpc":"2.0","id":1,"error":{"code":1,"message":"x"}})", -1,
         "local message params not have rapp_query_idle_state params"},
        {R"({"jsonrpc":"2.0","id":1,"result":"success"})", -1,
         "local message params not have rapp_query_idle_state params"},
        {R"({"jsonrpc":"2.0","id":1,"result":{"rapp_query_idle_state":1}})", -1,
         "progress state failed!"},
        {R"({"jsonrpc":"2.0","id":1,"error":"busy"})", -1,
         "json reply error is not an object with code and message"},
        {"[1]", -1, "json object error."},
        {"", -1, "json object error."},
    };
    for (const auto& c : cases) {
        testsupport::LogCapture log;
        EXPECT_EQ(TupalClient::parse_query_rep("rapp_query_idle_state", 1, c.answer), c.result)
            << c.answer;
        // An empty logged text asserts nothing about the log.
        if (*c.logged != '\0') {
            EXPECT_TRUE(log.Contains(c.logged)) << c.answer << "\n" << log.All();
        }
    }
    // Without a key name the answer is refused even when it parses.
    EXPECT_EQ(TupalClient::parse_query_rep(nullptr, 1, "{}"), -1);
}
