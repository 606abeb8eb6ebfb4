// The reports to the tray while a resource opens, with a recording stand-in
// of the tray's socket: what each report carries, and which answers let the
// start go on.
#include <memory>
#include <string>
#include <vector>

#include "VdcFixture.h"

using testsupport::RecordingListener;

namespace {

// The fixture listens on fennig.sock under a temporary run directory. By default it answers each
// message with a "success" progress state.
class TrayReportsTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::string dir = root_.MakeDir("/run/morvane/hastor");
        tray_ = std::make_unique<RecordingListener>(dir + "/fennig.sock",
                                                    vdctest::TrayAnswer("success"));
        ASSERT_TRUE(tray_->ok());
    }

    // The one message the tray received since the last call.
    rapidjson::Document Next() {
        // Waits for one message past those already seen. If none arrives, it returns a document
        // that is not an object, which the tests' IsObject checks catch.
        EXPECT_TRUE(tray_->WaitFor(seen_ + 1));
        auto messages = tray_->Messages();
        rapidjson::Document document;
        if (messages.size() > seen_) {
            document = vdctest::Parsed(messages[seen_]);
            // seen_ jumps to the full count, so any extra messages are skipped rather than
            // returned later.
            seen_ = messages.size();
        }
        return document;
    }

    // Declared before tray_, so it is destroyed after it, and the socket's directory outlives the
    // listener.
    testsupport::TempRoot root_;
    std::unique_ptr<RecordingListener> tray_;
    size_t seen_ = 0;
};

// A reply with an ex code and an error message.
std::string ReplyWithExCode(const std::string& exCode) {
    // A fixed resource reply with State 5, ErrorCode 9 and a quoted error message. Only ExCode
    // varies.
    return vdctest::ReplyXml(
        "State=\"5\" ErrorCode=\"9\" ExCode=\"" + exCode +
            "\" VmId=\"1\" vm_tag=\"1\" SafePwd=\"s\" SpiceIp=\"h\" SpicePort=\"1\" "
            "Graphic=\"1\" OS=\"1\" LoginMode=\"0\" rc_mode=\"0\"",
        "<DomainUserAuth IsAddToUserGroup=\"0\"><AuthDomain/></DomainUserAuth>"
        "<BindDomainUser is_bind_vm_user=\"0\"><username/><bind_domain/></BindDomainUser>"
        "<User>u</User><Domain>d</Domain><Pwd/>"
        "<optErrorMessage>VDC says \"no\"</optErrorMessage>");
}

}  // namespace

TEST_F(TrayReportsTest, VmStateCarriesTheQueryResultAndTheServerMessageFlag) {
    struct Case {
        const char* exCode;
        int showServerMsg;
    } cases[] = {{"61439", 0}, {"61440", 1}, {"65535", 1}, {"65536", 0}, {"0", 0}};
    for (const auto& c : cases) {
        TupalClient client;
        ASSERT_TRUE(client.ParseResourceInfo(ReplyWithExCode(c.exCode).c_str()));
        // The -2 passed in comes back as params.ret.
        EXPECT_EQ(client.SendVMState2Tray(-2), 0) << c.exCode;
        rapidjson::Document message = Next();
        ASSERT_TRUE(message.IsObject()) << c.exCode;
        EXPECT_STREQ(message["jsonrpc"].GetString(), "2.0");
        EXPECT_EQ(message["id"].GetInt(), 1);
        EXPECT_STREQ(message["method"].GetString(), "update_vm_state");
        const auto& params = message["params"];
        EXPECT_EQ(params["ret"].GetInt(), -2);
        EXPECT_EQ(params["res_state"].GetInt(), 5);
        EXPECT_EQ(params["res_error"].GetInt(), 9);
        EXPECT_EQ(params["show_server_msg"].GetInt(), c.showServerMsg) << c.exCode;
        EXPECT_STREQ(params["error_msg"].GetString(), "VDC says \"no\"");
        // In the order the tray reads them.
        const char* order[] = {"ret", "res_state", "res_error", "show_server_msg", "error_msg"};
        int n = 0;
        // Walks the params members in the order they were sent and compares each name with order.
        for (auto m = params.MemberBegin(); m != params.MemberEnd(); ++m, ++n) {
            EXPECT_STREQ(m->name.GetString(), order[n]);
        }
    }
}

TEST_F(TrayReportsTest, TheTraysAnswerDecidesWhetherTheStartGoesOn) {
    struct Case {
        const char* name;
        std::string answer;
        int result;
        const char* log;
    } cases[] = {
        {"success", vdctest::TrayAnswer("success"), 0, nullptr},
        {"success without an id",
         R"({"jsonrpc":"2.0","result":{"update_progress_state":"success"}})", 0, nullptr},
        {"failed", vdctest::TrayAnswer("failed"), -1, "progress update state failed!"},
        {"another id", R"({"jsonrpc":"2.0","id":2,"result":{"update_progress_state":"success"}})",
         -1, "recv json id[2] is not match"},
        {"id as text", R"({"jsonrpc":"2.0","id":"1","result":{"update_progress_state":"success"}})",
         -1, "json id obj is not string"},
        {"result and error",
         R"({"jsonrpc":"2.0","id":1,"result":{"update_progress_state":"success"},)"
         R"("error":{"code":1,"message":"x"}})",
         -1, "json get result object failed"},
        {"neither result nor error", R"({"jsonrpc":"2.0","id":1})", -1,
         "json get result object failed"},
        {"not JSON", "success", -1, "json object error."},
        {"a JSON array", "[1,2]", -1, "json object error."},
        {"no version", R"({"id":1,"result":{"update_progress_state":"success"}})", -1,
         "json get jsonrpc object failed"},
        {"version as number", R"({"jsonrpc":2,"result":{"update_progress_state":"success"}})", -1,
         "json jsonrpcVersion obj is not string"},
        {"old version", R"({"jsonrpc":"1.0","result":{"update_progress_state":"success"}})", -1,
         "json Version is not match"},
        {"result not an object", R"({"jsonrpc":"2.0","result":"success"})", -1,
         "Json param is not a object in progress json context from tray"},
        {"result without the state", R"({"jsonrpc":"2.0","result":{}})", -1,
         "Don't have object in progress json context from tray"},
        {"state not a text", R"({"jsonrpc":"2.0","result":{"update_progress_state":1}})", -1,
         "progressState params is not string"},
        {"state in other case", vdctest::TrayAnswer("SUCCESS"), -1,
         "progress update state failed!"},
        // An error answer is logged and the start goes on.
        {"error", R"({"jsonrpc":"2.0","id":1,"error":{"code":-32601,"message":"no method"}})", 0,
         "Get ErrorMsg info failed, code[-32601]:msg[no method]"},
        // So does an error of a shape JSON-RPC does not allow: it is named,
        // logged without a code or message, and the start goes on.
        {"error as text", R"({"jsonrpc":"2.0","id":1,"error":"no method"})", 0,
         "Get ErrorMsg info failed, code[0]:msg[]"},
        {"error without message", R"({"jsonrpc":"2.0","id":1,"error":{"code":-32601}})", 0,
         "json reply error is not an object with code and message"},
        {"neither, and an old version", R"({"jsonrpc":"1.0","id":1})", -1,
         "json get result object failed"},
    };
    // Each answer is tried for both the VM report and the RC report, which must agree. An absent
    // id is accepted, but id 2 or "1" is not. "SUCCESS" fails. An error answer returns 0.
    for (const auto& c : cases) {
        tray_->SetAnswer(c.answer);
        for (bool vmState : {true, false}) {
            testsupport::LogCapture capture;
            TupalClient client;
            // SendRCState2Tray is static, so it needs no client.
            int result = vmState ? client.SendVMState2Tray(0) : TupalClient::SendRCState2Tray(0, 0);
            EXPECT_EQ(result, c.result) << c.name;
            if (c.log != nullptr) {
                EXPECT_TRUE(capture.Contains(c.log)) << c.name << ": " << capture.All();
            }
            // Every failing answer also logs the line that ends the start.
            if (c.result != 0) {
                EXPECT_TRUE(capture.Contains(vmState ? "rcv error vm state, end start session"
                                                     : "rcv error rc state, end start session"))
                    << c.name;
            }
        }
    }
}

TEST_F(TrayReportsTest, SilentOrMissingTrayEndsTheStart) {
    // A tray that closes without an answer.
    tray_->SetAnswer("");
    TupalClient client;
    testsupport::LogCapture capture;
    EXPECT_EQ(client.SendVMState2Tray(0), -1);
    EXPECT_EQ(TupalClient::SendRCState2Tray(0, 0), -1);

    // No tray at all.
    tray_.reset();
    EXPECT_EQ(client.SendVMState2Tray(0), -1);
    // The missing tray leaves this text in the log.
    EXPECT_TRUE(capture.Contains("progress no response Result"));
}

TEST_F(TrayReportsTest, RemoteApplicationState) {
    // The -7 passed in comes back as params.ret.
    EXPECT_EQ(TupalClient::SendRCState2Tray(-7, 0), 0);
    rapidjson::Document message = Next();
    ASSERT_TRUE(message.IsObject());
    EXPECT_STREQ(message["method"].GetString(), "update_rc_state");
    EXPECT_EQ(message["id"].GetInt(), 1);
    EXPECT_EQ(message["params"]["ret"].GetInt(), -7);
    EXPECT_EQ(message["params"]["res_error"].GetInt(), 0);
    // The RC report has only two params: ret and res_error.
    EXPECT_EQ(message["params"].MemberCount(), 2u);
}

TEST_F(TrayReportsTest, ErrorAndUpdateReports) {
    struct Case {
        std::string text;
        int type;
        bool exit;
        std::string params;
    } cases[] = {
        {"", -1, false, "{}"},
        {"", -1, true, R"({"vdi_show_error_msg_exit":1})"},
        {"", 258, false, R"({"error_msg_type":258})"},
        {"refused \"x\"", 256, true,
         R"({"error_msg":"refused \"x\"","vdi_show_error_msg_exit":1})"},
    };
    for (const auto& c : cases) {
        TupalClient::SendErrorMsg2Tray(c.text, c.type, c.exit);
        rapidjson::Document message = Next();
        ASSERT_TRUE(message.IsObject());
        EXPECT_STREQ(message["method"].GetString(), "corvel_expired");
        EXPECT_EQ(message["id"].GetInt(), 1);
        rapidjson::Document expected = vdctest::Parsed(c.params);
        // The whole params object is compared, so any extra member fails the case.
        EXPECT_TRUE(message["params"] == expected) << c.params;
    }

    // Every argument appears under its own params key; the host is an IPv6 address, taken as
    // given.
    TupalClient::SendUpgradeMsg2Tray("fd00::1", 443, 0, 12, "k9");
    rapidjson::Document message = Next();
    ASSERT_TRUE(message.IsObject());
    EXPECT_STREQ(message["method"].GetString(), "vdi_need_update");
    rapidjson::Document expected = vdctest::Parsed(
        R"({"vdc_ip":"fd00::1","vdc_port":443,"event_id":0,"rcid":12,"vdi_access_key":"k9"})");
    EXPECT_TRUE(message["params"] == expected);

    // Neither waits for a tray that is not there.
    tray_.reset();
    // These calls have no assertions. The test only passes if both return with no tray listening.
    TupalClient::SendErrorMsg2Tray("x", -1, false);
    TupalClient::SendUpgradeMsg2Tray("h", 1, 0, 1, "k");
}
