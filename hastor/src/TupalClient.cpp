/*
 * Implements the singleton TupalClient's local-socket traffic: a JSON-RPC method table that Init
 * fills and ProcessMsg dispatches, blocking and short-timeout senders to other local sockets, tray
 * notices, session control, and the current UDM VDC's identity behind its own mutex. Incoming
 * requests pass through a wrapper from Init that refuses params that are neither null nor an
 * object, then reach the named handler. Outgoing messages are request texts built by
 * JsonRpcRequestText and sent by SendLocalMessage. Some tray notices are only flagged as pending
 * and go out when FlushPendingTrayNotices runs. Each socket path is formed from a shared name in
 * the helpers at the end.
 */
#include "TupalClient.h"

#include <signal.h>

#include <cerrno>
#include <cinttypes>
#include <cstring>
#include <functional>

#include "AgentService.h"
#include "HastorSockResources.h"
#include "HastorSockSession.h"
#include "HastorSockTray.h"
#include "ServiceManager.h"
#include "SessionParams.h"
#include "SpiceSession.h"
#include "Torvin/CommandRunner.h"
#include "Torvin/LocalSocket.h"
#include "Torvin/LogFile.h"
#include "Torvin/Paths.h"
#include "Torvin/Redact.h"
#include "garvo/JsonRpcRequest.h"
#include "rapidjson/document.h"
#include "Torvin/ProcessSignal.h"

namespace {

// Every wait of the blocking sender.
constexpr int kSocketTimeoutMs = 60 * 1000;
// How long the fire-and-forget sender lets the peer take the data.
constexpr int kSendOnlyTimeoutMs = 10;

}  // namespace

TupalClient* TupalClient::GetInstance() {
    // A function-local static: one instance, built on the first call and destroyed at exit.
    static TupalClient instance;
    return &instance;
}

TupalClient::TupalClient() {}

TupalClient::~TupalClient() {}

bool TupalClient::Init() {
    // Maps each method name to its handler; a new method needs only one entry here.
    const std::pair<const char*, RpcHandler> handlers[] = {
        {"query_vdesktop", HandlerVirtualDesktopQuery},
        {"get_client_sn", HandlerGetClientSN},
        {"get_session_params", HandlerGetSessionParams},
        {"corvel_get_rc_conf", HandlerSessionGetRcConf},
        {"corvel_get_conf_xml", HandlerSessionGetConfXml},
        {"report_exception", HandlerExceptionLogParse},
        {"netdetect_parm_sync", HandlerNetDetectParmSync},
        {"open_timequery_vdc_time", HandlerGetVdcTime},
        {"close_timequery_vdc_time", HandlerCloseGetVdcTime},
        {"vdi_ukey_app_add", HandRappAddMesage},
        {"vdi_ukey_app_del", HandRappDelMesage},
        {"lomacy_get_conf", HandlerRappGetConf},
        {"lomacy_get_rcinfo", HandlerRappGetRcInfo},
        {"vdi_close_all_rapps_window", HandlerRappCloseAllWindow},
        {"lomacy_get_vdcinfo", HandRappGetVDCInfo},
        {"snatshot_getlist", HandlerSnapshotGetList},
        {"snatshot_recover", HandlerSnapshotRecover},
        {"snatshot_query_status", HandlerSnapshotQuery},
        {"get_all_rclist", HandlerGetRcList},
        {"reset_vdesktop", HandlerVirtualDesktopReset},
        {"poweroff_vdesktop", HandlerVirtualDesktopPoweroff},
        {"switch_vdesktop", HandlerVirtualDesktopSwitch},
        {"start_vdesktop", HandlerVirtualDesktopStart},
        {"switch_rc", HandlerSwitchRc},
        {"start_up_remote_app", HandlerStartUpRemoteApp},
        {"clear_spicec", HandlerClearSpicec},
        {"update_client_name", HandlerUpdateClientName},
        {"has_started_tray", HandlerHasStartedTray},
        {"reset_shortcuts", HandlerResetShortcuts},
        {"sbc_reconnect", HandlerSbcReconnect},
        {"get_used_reses_info", HandlerGetUsedResesInfo},
        {"clear_lomacy", HandlerClearLomacy},
        {"vdi_start_session", HandlerStartSession},
        {"vdi_cancel_upgrade", HandlerCancelUpgrade},
    };
    // A fresh table replaces any earlier one, so a second Init starts over instead of adding
    // entries to the old table.
    methods_ = garvo::RpcMethodTable();
    for (const auto& entry : handlers) {
        // The handler is copied into the lambda, so the lambda does not refer to the local array,
        // which ends with Init.
        RpcHandler handler = entry.second;
        methods_.Add(entry.first, [handler](const _MvJsonParamsObj& request,
                                            const torvin::PeerCredentials& /*caller*/,
                                            garvo::RpcAnswer& answer) {
            // Every method reads named members: params of another kind is refused
            // here.
            if (!request.params.IsNull() && !request.params.IsObject()) {
                MV_LOGE("json params is not object");
                return -1;
            }
            // The caller's credentials are ignored: every peer reaches the same handlers.
            return handler(request, answer);
        });
    }
    return true;
}

int TupalClient::ProcessMsg(const std::string& text, std::string& reply) {
    int result = 0;
    switch (methods_.Dispatch(text, torvin::PeerCredentials(), reply, &result)) {
        case garvo::RpcOutcome::kHandled:
        case garvo::RpcOutcome::kHandlerFailed:
            // A failing handler still returns its own result code. Refused requests and unknown
            // methods fall through to -1.
            return result;
        case garvo::RpcOutcome::kRefused:
        case garvo::RpcOutcome::kUnknownMethod:
            break;
    }
    return -1;
}

int TupalClient::SendLocalMessage(const std::string& message, const std::string& path,
                                  std::string* answer) {
    switch (torvin::SendLocalRequest(
        path, message, {kSocketTimeoutMs, kSocketTimeoutMs, kSocketTimeoutMs}, answer)) {
        case torvin::LocalRequestStatus::kOk:
            break;
        case torvin::LocalRequestStatus::kNotConnected:
            MV_LOGE("[SendLocalMessage] connect (%s)failed", path.c_str());
            return -1;
        case torvin::LocalRequestStatus::kSendFailed:
            MV_LOGE("write hardinfo msg error");
            return -1;
        case torvin::LocalRequestStatus::kReadFailed:
            MV_LOGE("[SendLocalMessage] read  response err");
            return -1;
    }
    if (answer != nullptr) {
        // The answer is logged only in redacted form.
        MV_LOGI("LocalMessage Recv:%s", torvin::RedactJson(*answer).c_str());
    }
    return 0;
}

int TupalClient::LocalMessageSendOnly(const std::string& message, const std::string& path) {
    // Each timeout is 10 ms and no answer is read, so a slow peer makes this fail instead of
    // blocking the caller.
    if (torvin::SendLocalRequest(path, message,
                                 {kSendOnlyTimeoutMs, kSendOnlyTimeoutMs, kSendOnlyTimeoutMs},
                                 nullptr) != torvin::LocalRequestStatus::kOk) {
        MV_LOGE("err:%d[%s]socket", errno, strerror(errno));
        return -1;
    }
    return 0;
}

int TupalClient::SendLocalMessageNoBlock(const std::string& message, const std::string& path) {
    switch (torvin::SendLocalRequest(path, message, {0, 0, 0}, nullptr)) {
        case torvin::LocalRequestStatus::kNotConnected:
            MV_LOGE("[SendLocalMessageNoBlock] connect (%s)failed", path.c_str());
            return -1;
        case torvin::LocalRequestStatus::kOk:
            return 0;
        // Every status other than these two is reported as a write error.
        default:
            MV_LOGE("write hardinfo msg error");
            return -1;
    }
}

void TupalClient::ShowErrMsg(int number) {
    std::string text = std::to_string(number);
    MV_LOGI("Enter ShowErrMsg, msg_no is %d, change to msg_str is %s", number, text.c_str());
    // The child is not waited for here; a negative pid means the spawn failed.
    pid_t pid = torvin::Runner().Spawn({torvin::paths::Bin("pelgrim"), "-e", text}, {});
    if (pid < 0) {
        MV_LOGE("do fork failed");
        return;
    }
    MV_LOGI("ShowErrMsg success");
}

void TupalClient::BuildKillSignalMsg(int signal, int pid, std::string& out) {
    // The request always carries id 1.
    out = JsonRpcRequestText("killsignal", 1, [signal, pid](MvJsonRpc& b) {
        b.Add("signal", static_cast<int32_t>(signal));
        b.Add("pid", static_cast<int32_t>(pid));
    });
}

int TupalClient::SendKillSignal(int signal, int pid, const std::string& path) {
    // A pid of 0 or below is refused, because with kill such values name a process group or every
    // process, not a single process.
    if (pid < 1) {
        MV_LOGE("refuse to send signal %d to pid %d", signal, pid);
        return -1;
    }
    std::string message;
    BuildKillSignalMsg(signal, pid, message);
    return SendLocalMessage(message, path);
}

int TupalClient::SendClearBar() {
    return SendLocalMessage(JsonRpcRequestText("clear_bar"), WardeckSocketPath());
}

// ---- tray notices ----------------------------------------------------------

namespace {

// Sends one notice to the tray agent, not waiting for an answer; without
// fill it carries no params at all.
void NotifyTray(const char* method, const std::function<void(MvJsonRpc&)>& fill) {
    // kMvJsonNoId sends the message as a notice. The send result is ignored, so a tray that is not
    // running goes unnoticed.
    const std::string message =
        fill ? JsonRpcRequestText(method, kMvJsonNoId, fill) : JsonRpcRequestText(method);
    TupalClient::SendLocalMessage(message, TupalClient::FennigSocketPath());
}

}  // namespace

void TupalClient::SetShowSetPhonePending() {
    // The pending flags are set here and never cleared by flushing, so every flush sends these
    // notices again until ResetPendingTrayNoticesForTesting clears them.
    GetInstance()->showSetPhonePending_ = true;
}
void TupalClient::SetShowResetShortcutPending() {
    GetInstance()->showResetShortcutPending_ = true;
}
void TupalClient::SetSBCConfiguredPending() {
    GetInstance()->sbcConfiguredPending_ = true;
}

void TupalClient::FlushPendingTrayNotices() {
    TupalClient* self = GetInstance();
    if (self->showSetPhonePending_) {
        NotifyShowSetPhoneHint();
    }
    if (self->showResetShortcutPending_) {
        NotifyShowResetShortcut();
    }
    if (self->sbcConfiguredPending_) {
        NotifyTraySBCConfigured();
    }
    // The browser type goes out on every flush, whatever the flags hold.
    NotifyBrowserType();
}

void TupalClient::ResetPendingTrayNoticesForTesting() {
    TupalClient* self = GetInstance();
    self->showSetPhonePending_ = false;
    self->showResetShortcutPending_ = false;
    self->sbcConfiguredPending_ = false;
}

void TupalClient::NotifyStartProgress(int rcType) {
    NotifyTray("start_progress",
               [rcType](MvJsonRpc& b) { b.Add("rc_type", static_cast<int32_t>(rcType)); });
    MV_LOGI("send notify start progress rc type is %d!", rcType);
}

void TupalClient::NotifyCloseProgress(int code) {
    NotifyTray("close_progress", [code](MvJsonRpc& b) {
        // Any other code, for example 0, sends close_progress with no result member.
        if (code == -1) {
            b.Add("result", std::string("bad_network"));
        } else if (code == -2) {
            b.Add("result", std::string("timeout"));
        }
    });
    MV_LOGI("send notify close progress, code is %d!", code);
}

void TupalClient::NotifyShowSetPhoneHint() {
    NotifyTray("show_set_phone", nullptr);
    MV_LOGI("send notify show set phone hint!");
}

void TupalClient::NotifyShowResetShortcut() {
    NotifyTray("show_reset_shortcut", nullptr);
    MV_LOGI("send notify show reset shortcut!");
}

void TupalClient::NotifyTraySBCConfigured() {
    NotifyTray("sbc_resources_configured", nullptr);
    MV_LOGI("send notify sbc resources configured!");
}

void TupalClient::NotifyBrowserType() {
    std::string command = AgentService::GetInstance()->GetBrowserCmd();
    NotifyTray("browser_type", [&command](MvJsonRpc& b) { b.Add("result", command); });
    MV_LOGI("send notify browser type is %s!", command.c_str());
}

int TupalClient::SendTraySBCReport(const std::string& text, int errCode, std::string* reply) {
    // Unlike the notices, this request has id 0 and its answer is written to reply.
    const std::string message = JsonRpcRequestText("winsbc_report", 0, [&](MvJsonRpc& b) {
        b.Add("err_code", static_cast<int32_t>(errCode));
        b.Add("message", text);
    });
    int result = SendLocalMessage(message, FennigSocketPath(), reply);
    MV_LOGI("send winsbc report, err code is %d!", errCode);
    return result;
}

// ---- session control ---------------------------------------------------------

void TupalClient::ClearSpicec() {
    MV_LOGI("[UDM] clear spicec");
    int32_t pid = AgentService::GetInstance()->GetSessionPid();
    // Only the session program hastor started is signalled, and only while it
    // is still our child: a pid reaped meanwhile may name another process.
    if (pid > 0 && IsLiveChild(pid, "corvel")) {
        // A live-child check runs first, so the pid is not one reaped and reused by another
        // process.
        if (torvin::SignalChild(pid, SIGTERM)) {
            MV_LOGI("send sigterm to spicec");
        }
    }
    // Query cancel is set whether or not a signal was sent.
    GetInstance()->SetQueryCancel(1);
}

int TupalClient::QueryIdleState(int sequence) {
    const std::string message = JsonRpcRequestText("rapp_query_idle_state", 1);
    const std::string path = LomacySocketPath(sequence);
    MV_LOGI("path:%s", path.c_str());
    std::string answer;
    // The return value is ignored; a failed exchange leaves the answer empty, and the check below
    // then returns -1.
    SendLocalMessage(message, path, &answer);
    if (answer.empty()) {
        MV_LOGE("recieve update state msg is empty!");
        return -1;
    }
    if (parse_query_rep("rapp_query_idle_state", 1, answer) != 0) {
        MV_LOGE("QueryIdleState failed");
        return -1;
    }
    MV_LOGI("QueryIdleState success !");
    return 0;
}

// For id 1, a result of {"rapp_query_idle_state":"success"} gives 0. A result of "busy", an error
// reply, or a missing member gives -1.
int TupalClient::parse_query_rep(const char* method, int64_t id, const std::string& answer) {
    if (method == nullptr) {
        MV_LOGE("null ptr");
        return -1;
    }
    JsonRpcReply reply;
    if (!ParseJsonRpcReply(answer, id, reply)) {
        return -1;
    }
    const rapidjson::Value& result = reply.result;
    if (reply.isError || !result.IsObject() || !result.HasMember(method)) {
        MV_LOGE("local message params not have %s params", method);
        return -1;
    }
    const rapidjson::Value& state = result[method];
    if (!state.IsString() || std::string(state.GetString(), state.GetStringLength()) != "success") {
        MV_LOGE("progress state failed!");
        return -1;
    }
    return 0;
}

// ---- the current UDM VDC ----------------------------------------------------

std::string TupalClient::GetVdcSessionId() const {
    // Outside UDM mode the session is the one hastor was started with.
    if (!ServiceManager::GetInstance()->IsUDMMode()) {
        return ServiceManager::GetInstance()->GetSessionId();
    }
    // In UDM mode the stored session id is read under vdcMutex_.
    std::lock_guard<std::mutex> lock(vdcMutex_);
    return vdcSessionId_;
}

int TupalClient::GetCurVdcId() const {
    std::lock_guard<std::mutex> lock(vdcMutex_);
    return curVdcId_;
}

std::string TupalClient::GetCurVdcAccessKey() const {
    std::lock_guard<std::mutex> lock(vdcMutex_);
    return curVdcAccessKey_;
}

void TupalClient::SetCurVdc(int id, const std::string& accessKey) {
    std::lock_guard<std::mutex> lock(vdcMutex_);
    // The id and the key are set under one lock. Each getter locks on its own, though, so reading
    // the id and then the key can span a SetCurVdc.
    curVdcId_ = id;
    curVdcAccessKey_ = accessKey;
}

std::string TupalClient::QuorinSocketPath() {
    return torvin::paths::Shared(morvane::shared::kQuorinSocket);
}
std::string TupalClient::FennigSocketPath() {
    return torvin::paths::Shared(morvane::shared::kFennigSocket);
}
std::string TupalClient::KimbalSocketPath() {
    return torvin::paths::Shared(morvane::shared::kKimbalSocket);
}
std::string TupalClient::WardeckSocketPath() {
    return torvin::paths::Shared(morvane::shared::kWardeckSocket);
}

std::string TupalClient::LomacySocketPath(int sequence) {
    return torvin::paths::Shared(morvane::shared::kLomacySocket, sequence);
}

std::string TupalClient::SpiceSocketPath(uint64_t vmid) {
    return torvin::paths::Shared(morvane::shared::kCorvelSocket, vmid);
}
