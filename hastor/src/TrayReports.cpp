// Reports to the tray agent while a resource opens: the desktop's VM state and
// the remote application's state (whose answer decides whether the start goes
// on), session errors and a required client update.
#include <string>

#include "Torvin/LogFile.h"
#include "Torvin/Redact.h"
#include "TupalClient.h"
#include "garvo/JsonRpcRequest.h"
#include "rapidjson/document.h"

namespace {

// Every report is a request with this id; the state answers must carry it.
constexpr int32_t kReportId = 1;

// An ex code in this range means the VDC's own message is to be shown.
constexpr uint32_t kServerMsgFirst = 0xF000;
// Both ends are inclusive: 0xF000 and 0xFFFF show the server message, and 0xEFFF does not.
constexpr uint32_t kServerMsgLast = 0xFFFF;

// Sends a report to the tray and reads its answer; false when the exchange failed.
bool Exchange(const std::string& message, std::string& answer) {
    // A nonzero return covers connect, send and read failures alike; SendLocalMessage has already
    // logged which one it was.
    if (TupalClient::SendLocalMessage(message, TupalClient::FennigSocketPath(), &answer) != 0) {
        MV_LOGI("progress no response Result");
        return false;
    }
    return true;
}

// The tray's verdict on a state report: 0 success, -1 otherwise.
int StateVerdict(const std::string& message, const char* refusedLog) {
    std::string answer;
    if (!Exchange(message, answer)) {
        return -1;
    }
    // An empty answer counts as a refusal even though the exchange itself succeeded.
    if (answer.empty()) {
        MV_LOGE("recieve update state msg is empty!");
        return -1;
    }
    // The answer must be a reply to request id kReportId; HandleTrayVMStateResponse alone decides
    // the verdict.
    if (!TupalClient::HandleTrayVMStateResponse(answer, kReportId)) {
        MV_LOGE("%s", refusedLog);
        return -1;
    }
    MV_LOGI("tray confirmed the state, the start goes on");
    return 0;
}

}  // namespace

int TupalClient::SendVMState2Tray(int ret) {
    LoginArgs args = GetLoginArgs();
    const bool showServerMsg = args.ex_code >= kServerMsgFirst && args.ex_code <= kServerMsgLast;
    const std::string message = JsonRpcRequestText("update_vm_state", kReportId, [&](MvJsonRpc& b) {
        b.Add("ret", static_cast<int32_t>(ret));
        b.Add("res_state", static_cast<int32_t>(args.res_state));
        b.Add("res_error", static_cast<int32_t>(args.error_mode));
        b.Add("show_server_msg", static_cast<int32_t>(showServerMsg ? 1 : 0));
        b.Add("error_msg", std::string(args.error_message));
    });
    MV_LOGI("send vm state to tray, ret=%d, res_state=%u, res_error=%u", ret, args.res_state,
            args.error_mode);
    // The verdict is 0 when the tray answers with update_progress_state "success", and also when
    // it sends a JSON-RPC error answer, which HandleTrayVMStateResponse accepts. Any other answer,
    // or no answer, gives -1.
    return StateVerdict(message, "rcv error vm state, end start session");
}

int TupalClient::SendRCState2Tray(int ret, int res_error) {
    const std::string message = JsonRpcRequestText("update_rc_state", kReportId, [&](MvJsonRpc& b) {
        b.Add("ret", static_cast<int32_t>(ret));
        b.Add("res_error", static_cast<int32_t>(res_error));
    });
    MV_LOGI("send rc state to tray, ret=%d, res_error=%d", ret, res_error);
    return StateVerdict(message, "rcv error rc state, end start session");
}

void TupalClient::SendErrorMsg2Tray(const std::string& error_msg, int error_msg_type, bool exit) {
    const std::string message = JsonRpcRequestText("corvel_expired", kReportId, [&](MvJsonRpc& b) {
        // Text takes precedence: with both given, only error_msg is sent. An empty text with type
        // -1 sends neither member.
        if (!error_msg.empty()) {
            b.Add("error_msg", error_msg);
        } else if (error_msg_type != -1) {
            b.Add("error_msg_type", static_cast<int32_t>(error_msg_type));
        }
        if (exit) {
            b.Add("vdi_show_error_msg_exit", static_cast<int32_t>(1));
        }
    });
    MV_LOGI("send error message to tray, type=%d, exit=%d", error_msg_type, exit ? 1 : 0);
    std::string answer;
    // The answer is read but not used, and a failed exchange is only logged.
    Exchange(message, answer);
}

void TupalClient::SendUpgradeMsg2Tray(const std::string& vdc_ip, int vdc_port, int event_id,
                                      int rcid, const std::string& vdi_access_key) {
    const std::string message = JsonRpcRequestText("vdi_need_update", kReportId, [&](MvJsonRpc& b) {
        b.Add("vdc_ip", vdc_ip);
        b.Add("vdc_port", static_cast<int32_t>(vdc_port));
        b.Add("event_id", static_cast<int32_t>(event_id));
        b.Add("rcid", static_cast<int32_t>(rcid));
        b.Add("vdi_access_key", vdi_access_key);
    });
    MV_LOGI("send upgrade message to tray, vdc %s:%d, rcid %d", vdc_ip.c_str(), vdc_port, rcid);
    std::string answer;
    Exchange(message, answer);
}

bool TupalClient::HandleTrayVMStateResponse(const std::string& reply, int64_t id) {
    MV_LOGD("recv local tray progress state msg:%s", torvin::RedactJson(reply).c_str());
    JsonRpcReply answer;
    // An error answer counts as handled whatever its error holds.
    if (!ParseJsonRpcReply(reply, id, answer) &&
        answer.fault != JsonRpcReplyFault::kErrorNotAnObject) {
        // Any parse fault other than kErrorNotAnObject refuses the answer.
        return false;
    }
    // Success answers are checked for the progress state. Error answers are only logged and still
    // return true.
    if (!answer.isError) {
        if (CheckProgressUpdate(answer.result) != 0) {
            MV_LOGE("Parse  Progress info json object params failed!");
            return false;
        }
    } else {
        MV_LOGE("Get ErrorMsg info failed, code[%d]:msg[%s]", static_cast<int>(answer.error.code),
                answer.error.message.c_str());
    }
    MV_LOGI("handle tray progress state success!");
    return true;
}

int TupalClient::CheckProgressUpdate(const rapidjson::Value& result) {
    if (!result.IsObject()) {
        MV_LOGE("Json param is not a object in progress json context from tray");
        return -1;
    }
    auto state = result.FindMember("update_progress_state");
    if (state == result.MemberEnd()) {
        MV_LOGE("Don't have object in progress json context from tray");
        return -1;
    }
    if (!state->value.IsString()) {
        MV_LOGE("progressState params is not string");
        return -1;
    }
    // The comparison is exact and case-sensitive, and it uses the stored length, so "Success" or
    // "success " fail.
    if (std::string(state->value.GetString(), state->value.GetStringLength()) != "success") {
        MV_LOGE("progress update state failed!");
        return -1;
    }
    MV_LOGI("check progress update state success!");
    return 0;
}
