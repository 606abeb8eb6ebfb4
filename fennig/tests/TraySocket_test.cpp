// fennig.sock over the real socket: every method's good and bad params, the
// request checks and malformed requests, each with its exact reply or none.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include "FennigTestUtil.h"

using fenniguitest::TrayTest;
using testsupport::LogCapture;

namespace {

// One table row: the raw text written to the socket, the exact reply expected back, and a fragment
// the log must contain. A reply of "<closed>" means the connection ends with nothing sent back.
struct RequestCase {
    const char* name;
    std::string request;
    std::string reply;   // "<closed>": no reply
    std::string logged;  // a line that must be logged ("" for none)
};

// gtest builds a new fixture for each TEST_F, so every test below starts from TrayTest's own
// setup; this class only gives the tests their shared name.
class TraySocket : public TrayTest {};

// Only the two end_progress rows get a reply: the request's integer id is echoed back, and a
// request without an id gets a result without one. Every other row ends the connection and logs
// why.
TEST_F(TraySocket, EveryRequestGetsItsExactReplyOrNone) {
    // 4294967297 is 2^32 + 1: it is an integer, so it passes the int64 check, but the range check
    // refuses it with its own log line, unlike the string id "7". "End_Progress" differs from
    // end_progress only in case, and no handler is found for it.
    const std::vector<RequestCase> cases = {
        {"end progress with id", R"({"jsonrpc":"2.0","id":12,"method":"end_progress"})",
         R"({"jsonrpc":"2.0","id":12,"result":{"end_progress":"success"}})", ""},
        {"end progress without id", R"({"jsonrpc":"2.0","method":"end_progress"})",
         R"({"jsonrpc":"2.0","result":{"end_progress":"success"}})", ""},
        {"string id", R"({"jsonrpc":"2.0","id":"7","method":"end_progress"})", "<closed>",
         "json id is not int64"},
        {"id beyond 32 bits", R"({"jsonrpc":"2.0","id":4294967297,"method":"end_progress"})",
         "<closed>", "json id is out of range"},
        {"old version", R"({"jsonrpc":"1.0","method":"end_progress"})", "<closed>",
         "json version is not match,recv:[1.0]"},
        {"version as number", R"({"jsonrpc":2.0,"method":"end_progress"})", "<closed>",
         "json jsonrpcValue is not string"},
        {"method as number", R"({"jsonrpc":"2.0","method":5})", "<closed>",
         "json method is not string"},
        {"no method", R"({"jsonrpc":"2.0","id":1})", "<closed>", "json get object failed"},
        {"array", R"([{"jsonrpc":"2.0","method":"end_progress"}])", "<closed>",
         "json object error."},
        {"not json", "hello tray", "<closed>", "json object error."},
        {"cut off", R"({"jsonrpc":"2.0","method":"end_pro)", "<closed>",
         "closed in the middle of a request"},
        {"empty", "", "<closed>", "read json message is null"},
        {"unknown method", R"({"jsonrpc":"2.0","id":3,"method":"End_Progress"})", "<closed>",
         "can not find handle for the [End_Progress]"},
        {"autotest", R"({"method":"autotest","autotest_method":"open_resource"})", "<closed>",
         "goto autotest"},
        {"autotest unknown", R"({"method":"autotest","autotest_method":"dance"})", "<closed>",
         "goto autotest"},
        {"start progress rc_type string",
         R"({"jsonrpc":"2.0","id":1,"method":"start_progress","params":{"rc_type":"0"}})",
         "<closed>", "local message member is error"},
        {"start progress rc_type negative",
         R"({"jsonrpc":"2.0","id":1,"method":"start_progress","params":{"rc_type":-1}})",
         "<closed>", "local message member is error"},
        {"start progress params array",
         R"({"jsonrpc":"2.0","id":1,"method":"start_progress","params":[0]})", "<closed>",
         "local message params type is not object"},
        {"vm state without error_msg",
         R"({"jsonrpc":"2.0","id":1,"method":"update_vm_state","params":{"ret":0,"res_state":3,"res_error":0,"show_server_msg":0}})",
         "<closed>", "local message member is error"},
        {"vm state ret as text",
         R"({"jsonrpc":"2.0","id":1,"method":"update_vm_state","params":{"ret":"0","res_state":3,"res_error":0,"show_server_msg":0,"error_msg":""}})",
         "<closed>", "local message params type is not int64"},
        {"vm state error_msg number",
         R"({"jsonrpc":"2.0","id":1,"method":"update_vm_state","params":{"ret":0,"res_state":3,"res_error":0,"show_server_msg":0,"error_msg":1}})",
         "<closed>", "local message params type is not string"},
        {"rc state without res_error",
         R"({"jsonrpc":"2.0","id":1,"method":"update_rc_state","params":{"ret":0}})", "<closed>",
         "local message member is error"},
        {"winsbc report err_code text",
         R"({"jsonrpc":"2.0","id":1,"method":"winsbc_report","params":{"err_code":"1","message":""}})",
         "<closed>", "local err_code params type is not int"},
        {"winserver report without message",
         R"({"jsonrpc":"2.0","id":1,"method":"rapp_winserversbc_report","params":{"err_code":1}})",
         "<closed>", "local message member is error"},
        {"file transport without vmid",
         R"({"jsonrpc":"2.0","method":"start_file_transport","params":{}})", "<closed>",
         "json no vmid"},
        {"file transport update without remaincnt",
         R"({"jsonrpc":"2.0","method":"update_file_transport","params":{"percentage":5}})",
         "<closed>", "json no remaincnt"},
        {"clip_err without additionalData",
         R"({"jsonrpc":"2.0","method":"clip_err","params":{"errcode":1}})", "<closed>",
         "json no additionalData"},
        {"broadcast without text",
         R"({"jsonrpc":"2.0","method":"display_broadcast_msg","params":{"broadcast":3}})",
         "<closed>", "handler [display_broadcast_msg] failed"},
        {"browser_type params not object",
         R"({"jsonrpc":"2.0","method":"browser_type","params":"firefox"})", "<closed>",
         "handler [browser_type] failed"},
        {"sync_session_id without id",
         R"({"jsonrpc":"2.0","method":"sync_session_id","params":{"session":"x"}})", "<closed>",
         "json no session_id"},
        {"screen info params not object",
         R"({"jsonrpc":"2.0","method":"move_window_screen_info","params":[1]})", "<closed>",
         "local message params type is not object"},
        {"screen info without screenid",
         R"({"jsonrpc":"2.0","method":"send_screenid","params":{"screen":1}})", "<closed>",
         "there are no objects in the local message"},
        {"reconnect dialog without rapp_pid",
         R"({"jsonrpc":"2.0","method":"vdi_send_dialog_msg","params":{"msg_type":1}})", "<closed>",
         "json no rapp_pid"},
        {"bubble without msg_type",
         R"({"jsonrpc":"2.0","method":"vdi_send_bubble_msg","params":{"type":1}})", "<closed>",
         "json no msg_type"},
        {"nested too deep", std::string(100000, '[') + std::string(100000, ']'), "<closed>",
         "too deeply nested"},
        {"expired without a message",
         R"({"jsonrpc":"2.0","method":"corvel_expired","params":{"error_msg":5}})", "<closed>",
         "no error message to show"},
    };
    // All rows are sent to the one tray of this test, one request each, in table order.
    for (const RequestCase& c : cases) {
        // All rows share one test body, so the trace tags any failure with the row's name.
        SCOPED_TRACE(c.name);
        // A new capture is made for each row before its request is sent, so the logged check
        // applies to this row's request.
        LogCapture log;
        // The comparison is exact, byte for byte, so the field order and the lack of spaces in the
        // reply both matter.
        EXPECT_EQ(Request(c.request), c.reply);
        // An empty logged field makes no claim about the log; only the two successful rows use it.
        if (!c.logged.empty()) {
            // The whole log is streamed into the failure message, so a mismatch shows what was
            // logged instead.
            EXPECT_TRUE(log.Contains(c.logged)) << log.All();
        }
    }
}

// These requests have no id: each ends without a reply, and the tray's getters then show the new
// value.
TEST_F(TraySocket, SettingsMethodsChangeTheTrayState) {
    EXPECT_EQ(Request(R"({"jsonrpc":"2.0","method":"is_3d_VM"})"), "<closed>");
    EXPECT_TRUE(tray_->is3dVM());
    EXPECT_EQ(Request(R"({"jsonrpc":"2.0","method":"sbc_resources_configured"})"), "<closed>");
    EXPECT_TRUE(tray_->sbcConfigured());
    // browser_type reads the name from params.result; a string in place of the params object is
    // refused in the table above.
    Request(R"({"jsonrpc":"2.0","method":"browser_type","params":{"result":"firefox"}})");
    EXPECT_EQ(tray_->browser(), "firefox");
    Request(R"({"jsonrpc":"2.0","method":"move_window_screen_info","params":{"screenid":2}})");
    EXPECT_EQ(tray_->screenId(), 2);
    // Params that are not an object leave the screen as it was.
    Request(R"({"jsonrpc":"2.0","method":"move_window_screen_info","params":5})");
    EXPECT_EQ(tray_->screenId(), 2);
    // send_screenid sets sessionScreenId, a getter separate from the screenId that
    // move_window_screen_info set above.
    Request(R"({"jsonrpc":"2.0","method":"send_screenid","params":{"screenid":1}})");
    EXPECT_EQ(tray_->sessionScreenId(), 1);
}

// Session ids and access keys sent in requests must not appear anywhere in the log, while the
// method name itself is logged.
TEST_F(TraySocket, SecretsOfRequestsStayOutOfTheLog) {
    LogCapture log;
    // Long, distinctive values, so a search over the whole log cannot match them by chance.
    const std::string id = "SESSIONIDSECRET0123456789ABCDEF";
    const std::string key = "ACCESSKEYSECRET0123456789ABCDEF";
    Request(R"({"jsonrpc":"2.0","method":"sync_session_id","params":{"session_id":")" + id +
            R"("}})");
    // The session id still reaches the tray; it is only left out of the log.
    EXPECT_EQ(tray_->sessionId(), id);
    Request(
        R"({"jsonrpc":"2.0","method":"vdi_need_update","params":{"rcid":1,"event_id":2,"vdc_port":443,"vdc_ip":"10.0.0.1","vdi_access_key":")" +
        key + R"("}})");
    // Shows that logging was active for this request, so the two checks below do not pass merely
    // because the log is empty.
    EXPECT_TRUE(log.Contains("vdi_need_update")) << log.All();
    EXPECT_EQ(log.All().find(id), std::string::npos) << log.All();
    EXPECT_EQ(log.All().find(key), std::string::npos) << log.All();
}

// The reader must join a request sent in small writes and read one longer than its first read. It
// must refuse a request over its size limit without stopping the server.
TEST_F(TraySocket, RequestsAreReadWholeWhateverTheirSplitAndSize) {
    const std::string request = R"({"jsonrpc":"2.0","id":5,"method":"end_progress"})";
    const std::string reply = R"({"jsonrpc":"2.0","id":5,"result":{"end_progress":"success"}})";
    // The request is 48 bytes, so pieces of 1, 3 and 16 bytes send it in 48, 16 and 3 writes.
    for (size_t piece : {1u, 3u, 16u}) {
        SCOPED_TRACE(piece);
        EXPECT_EQ(Request(request, piece), reply);
    }
    // A long request beyond the first read: a padded error_msg of 20 kB.
    std::string padded =
        R"({"jsonrpc":"2.0","id":6,"method":"update_rc_state","params":{"ret":0,"res_error":0,"pad":")" +
        std::string(20000, 'x') + R"("}})";
    // update_rc_state needs ret and res_error (see the table); the extra pad field of 20000 bytes
    // is not refused. The result key is update_progress_state, not the method's name.
    EXPECT_EQ(Request(padded),
              R"({"jsonrpc":"2.0","id":6,"result":{"update_progress_state":"success"}})");

    LogCapture log;
    // 47 bytes of JSON before the padding, 2097152 bytes of padding and 2 bytes after it make
    // 2097201 bytes. In 65536-byte pieces that is 32 full writes plus 49 bytes.
    std::string huge = R"({"jsonrpc":"2.0","method":"is_3d_VM","params":")" +
                       std::string(2 * 1024 * 1024, 'a') + R"("})";
    EXPECT_EQ(Request(huge, 65536), "<closed>");
    EXPECT_TRUE(log.Contains("request longer than")) << log.All();
    // The flag is still false, so the is_3d_VM inside the oversized request was never dispatched.
    EXPECT_FALSE(tray_->is3dVM());
    // The server goes on serving.
    EXPECT_EQ(Request(request), reply);
}

// An autotest text has no jsonrpc field, yet it goes to the automation path before the version and
// method checks that would refuse it. The second half checks that a reply is also written to the
// log.
TEST_F(TraySocket, AutomationTextsAreTakenBeforeTheJsonRpcChecks) {
    LogCapture log;
    EXPECT_EQ(Request(R"({"method":"autotest","autotest_method":"open_resource"})"), "<closed>");
    EXPECT_TRUE(log.Contains("goto autotest")) << log.All();
    // Not a JSON-RPC request, yet neither refused nor looked up as a method.
    for (const char* refusal : {"json version", "jsonrpcValue", "can not find handle"}) {
        EXPECT_FALSE(log.Contains(refusal)) << refusal << "\n" << log.All();
    }
    // A method's reply is recorded.
    EXPECT_EQ(Request(R"({"jsonrpc":"2.0","id":4,"method":"end_progress"})"),
              R"({"jsonrpc":"2.0","id":4,"result":{"end_progress":"success"}})");
    // Only the start of the logged reply is matched, up to its id.
    EXPECT_TRUE(log.Contains(R"(reply: {"jsonrpc":"2.0","id":4,)")) << log.All();
}

// The socket file belongs to the running user with mode 0600, and destroying the tray removes it.
TEST_F(TraySocket, TheSocketIsOurUsersAloneAndGoesWithTheTray) {
    struct stat info;
    ASSERT_EQ(stat(SocketPath().c_str(), &info), 0);
    // Masking st_mode with 0777 drops the file-type bits and keeps the permission bits; 0600 is
    // read and write for the owner alone.
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    EXPECT_EQ(info.st_uid, getuid());
    // Resetting tray_ destroys the tray, so the stat after it must fail for lack of the file.
    tray_.reset();
    EXPECT_NE(stat(SocketPath().c_str(), &info), 0);
}

TEST_F(TraySocket, ItTellsHastorThatTheTrayRuns) {
    // The test waits for the first message to arrive at hastor_ instead of reading the list at
    // once.
    ASSERT_TRUE(hastor_->WaitFor(1));
    EXPECT_EQ(hastor_->Messages()[0], R"({"jsonrpc":"2.0","method":"has_started_tray"})");
}

}  // namespace
