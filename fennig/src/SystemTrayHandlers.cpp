// fennig.sock's method table and its handlers: each reads its request and
// hands the work to the part of the tray that does it.
#include <QPointer>
#include <utility>

#include "PeerRequests.h"
#include "SystemTray.h"
#include "SystemTrayShared.h"
#include "Torvin/LogFile.h"
#include "Torvin/Paths.h"
#include "Torvin/Redact.h"

namespace fennig {

namespace {

// Only marked for translation here, under the context "QObject"; HandlerShowTupalMessageDialog
// translates it at use with the same context, so both must keep the same context and text for a
// translation to be found.
const char kUsbConflictText[] = QT_TRANSLATE_NOOP(
    "QObject",
    "It is not supported to open and use peripherals at the same time for VDI and remote "
    "applications. Please close the corresponding resources and try again.");

}  // namespace

// Each method name is entered with a wrapper that drops the caller's credentials, runs the static
// handler, logs the reply text and returns the handler's result unchanged, so a handler's 0 or -1
// is what the table sees.
void SystemTray::InitHandlerMap(garvo::RpcMethodTable& table) {
    // Kept in the same order as the handler declarations in SystemTray.h; being function-local and
    // static, the array is built once even if InitHandlerMap runs again.
    static const std::pair<const char*, Handler> kMethods[] = {
        {"start_progress", &SystemTray::HandlerStartProgress},
        {"update_vm_state", &SystemTray::HandlerUpdateProgress},
        {"end_progress", &SystemTray::HandlerEndProgress},
        {"close_progress", &SystemTray::HandlerCloseProgress},
        {"winsbc_ok_progress", &SystemTray::HandlerWinSbcOkProgress},
        {"winsbc_report", &SystemTray::HandlerWinSbcReport},
        {"start_file_transport", &SystemTray::HandlerStartFileTransport},
        {"update_file_transport", &SystemTray::HandlerUpdateFileTransport},
        {"end_file_transport", &SystemTray::HandlerEndFileTransport},
        {"close_file_transport", &SystemTray::HandlerCloseFileTransport},
        {"clip_err", &SystemTray::HandlerClipboardError},
        {"display_broadcast_msg", &SystemTray::HandlerAdminMsg},
        {"show_set_phone", &SystemTray::HandlerShowSetPhone},
        {"browser_type", &SystemTray::HandlerBrowserType},
        {"sync_session_id", &SystemTray::HandlerSyncSessionID},
        {"show_reset_shortcut", &SystemTray::HandlerShowResetShortcut},
        {"show_browser_resource", &SystemTray::HandlerShowBrowserResource},
        {"move_window_screen_info", &SystemTray::HandlerMoveWindowsScreenInfo},
        {"send_screenid", &SystemTray::HandlerCorvelScreenInfo},
        {"show_browser_user_setting", &SystemTray::HandlerShowBrowserUserSetting},
        {"sbc_resources_configured", &SystemTray::HandlerSbcResourcesConfigured},
        {"update_rc_state", &SystemTray::HandlerUpdateRcStateProgress},
        {"rapp_winserversbc_report", &SystemTray::HandlerRappWinServerSbcReport},
        {"vdi_send_bubble_msg", &SystemTray::HandlerBubbleMsg},
        {"vdi_ukey_app_add", &SystemTray::HandlerUSBManagerSessionAppAdd},
        {"vdi_ukey_app_del", &SystemTray::HandlerUSBManagerSessionAppDel},
        {"vdi_send_dialog_msg", &SystemTray::HandlerDialogMsg},
        {"show_tupal_message_dialog", &SystemTray::HandlerShowTupalMessageDialog},
        {"usb_manage_used_res_info", &SystemTray::HandlerUSBManagerUsedResConflict},
        {"vdi_need_update", &SystemTray::HandlerNeedUpdate},
        {"is_3d_VM", &SystemTray::HandlerIs3dVM},
        {"corvel_expired", &SystemTray::HandlerSessionExpired},
    };
    // Only our own user (and root) reach fennig.sock: the methods do not ask
    // who called.
    for (const auto& method : kMethods) {
        // Copied out so the lambda captures the function pointer by value rather than referring to
        // the loop element, which does not outlive the loop.
        Handler handler = method.second;
        table.Add(method.first,
                  [handler](const _MvJsonParamsObj& request, const torvin::PeerCredentials&,
                            garvo::RpcAnswer& answer) {
                      int result = handler(request, answer);
                      // Logged after every handler, including those that never write to the
                      // answer.
                      MV_LOGI("reply: %s", answer.Text().c_str());
                      return result;
                  });
    }
}

// Every progress handler emits a signal carrying the request and answer by reference and returns 0
// whatever the slot does; any reply content comes from the connected slot through answer.
int SystemTray::HandlerStartProgress(const _MvJsonParamsObj& request, garvo::RpcAnswer& answer) {
    emit sInstance->ProgressDlgStart(request, answer);
    return 0;
}

// Logs the answer after the emit so the log shows what the slot left in it.
int SystemTray::HandlerUpdateProgress(const _MvJsonParamsObj& request, garvo::RpcAnswer& answer) {
    emit sInstance->ProgressDlgUpdate(request, answer);
    MV_LOGI("after emit progressDlg Update: %s", answer.Text().c_str());
    return 0;
}

int SystemTray::HandlerEndProgress(const _MvJsonParamsObj& request, garvo::RpcAnswer& answer) {
    emit sInstance->ProgressDlgEnd(request, answer);
    return 0;
}

int SystemTray::HandlerCloseProgress(const _MvJsonParamsObj& request, garvo::RpcAnswer& answer) {
    emit sInstance->ProgressDlgClose(request, answer);
    return 0;
}

int SystemTray::HandlerWinSbcOkProgress(const _MvJsonParamsObj& request, garvo::RpcAnswer& answer) {
    emit sInstance->ProgressDlgWinSbcOK(request, answer);
    return 0;
}

int SystemTray::HandlerWinSbcReport(const _MvJsonParamsObj& request, garvo::RpcAnswer& answer) {
    emit sInstance->ProgressDlgWinSbcReport(request, answer);
    return 0;
}

// A missing vmid or one that is not an unsigned 64-bit integer fails with -1 before the dialog or
// timer is touched; otherwise the texts are reset, the tick timer starts at kTickMs and the
// transfer state starts with that vmid.
int SystemTray::HandlerStartFileTransport(const _MvJsonParamsObj& request, garvo::RpcAnswer&) {
    const rapidjson::Value* vmid = Member(request.params, "vmid");
    if (vmid == nullptr || !vmid->IsUint64()) {
        MV_LOGE("json no vmid");
        return -1;
    }
    SystemTray* tray = sInstance;
    tray->mFileTspDlg->setWindowTitle(TrayTexts::tr("File Transfer"));
    tray->mFileTspDlg->setLabelText(
        TrayTexts::tr("Transferring file(s)...\nTime Remaining: ...\nRemaining Data: ..."));
    tray->mFileStpDlgTimer->start(FileTransferProgress::kTickMs);
    tray->mFileTsp.Start(vmid->GetUint64());
    return 0;
}

// Both members are required: percentage as any int64 and remaincnt as an unsigned 64-bit integer;
// they reach Update exactly as read.
int SystemTray::HandlerUpdateFileTransport(const _MvJsonParamsObj& request, garvo::RpcAnswer&) {
    int64_t percentage = 0;
    if (!GetInt64(request.params, "percentage", &percentage)) {
        MV_LOGE("json no percentage");
        return -1;
    }
    const rapidjson::Value* remain = Member(request.params, "remaincnt");
    if (remain == nullptr || !remain->IsUint64()) {
        MV_LOGE("json no remaincnt");
        return -1;
    }
    sInstance->mFileTsp.Update(percentage, remain->GetUint64());
    return 0;
}

namespace {

// Stops the tick timer first, then pins the dialog at kDone and ends the progress state; needShow
// goes back to its initial value, true.
void EndFileTransport(QTimer* timer, QProgressDialog* dialog, FileTransferProgress* progress,
                      bool* needShow) {
    MV_LOGI("end file transport");
    timer->stop();
    dialog->setValue(FileTransferProgress::kDone);
    progress->End();
    *needShow = true;
}

}  // namespace

int SystemTray::HandlerEndFileTransport(const _MvJsonParamsObj&, garvo::RpcAnswer&) {
    SystemTray* tray = sInstance;
    EndFileTransport(tray->mFileStpDlgTimer, tray->mFileTspDlg, &tray->mFileTsp,
                     &tray->mFileTspDlgNeedShow);
    return 0;
}

// Closing a transfer is handled exactly as ending one.
int SystemTray::HandlerCloseFileTransport(const _MvJsonParamsObj& request,
                                          garvo::RpcAnswer& answer) {
    return HandlerEndFileTransport(request, answer);
}

// errcode and additionalData are both required (-1 without either), but additionalData is only
// used in the warning log; reason is optional and stays empty when absent.
int SystemTray::HandlerClipboardError(const _MvJsonParamsObj& request, garvo::RpcAnswer&) {
    int64_t value = 0;
    if (!GetInt64(request.params, "errcode", &value)) {
        MV_LOGE("json no errcode");
        return -1;
    }
    int64_t code = value;
    int64_t additional = 0;
    if (!GetInt64(request.params, "additionalData", &additional)) {
        MV_LOGE("json no additionalData");
        return -1;
    }
    std::string reason;
    GetString(request.params, "reason", &reason);
    QString text;
    // A code ClipboardErrorText has no text for is logged and still answered 0, with no balloon
    // shown.
    if (!ClipboardErrorText(code, reason, &text)) {
        MV_LOGW("no err type:%lld, other:%lld", static_cast<long long>(code),
                static_cast<long long>(additional));
        return 0;
    }
    sInstance->ShowBalloon(text);
    return 0;
}

// broadcast is required; it is unescaped before ShowAdminMsg sees it.
int SystemTray::HandlerAdminMsg(const _MvJsonParamsObj& request, garvo::RpcAnswer&) {
    std::string broadcast;
    if (!GetString(request.params, "broadcast", &broadcast)) {
        MV_LOGE("json no broadcast");
        return -1;
    }
    MV_LOGI("HandlerAdminMsg");
    sInstance->ShowAdminMsg(UnescapeBroadcast(broadcast));
    return 0;
}

int SystemTray::HandlerShowSetPhone(const _MvJsonParamsObj&, garvo::RpcAnswer&) {
    sInstance->ShowSetPhone();
    return 0;
}

// The result member is stored as the browser name; a params value that is not an object fails with
// -1 before any lookup.
int SystemTray::HandlerBrowserType(const _MvJsonParamsObj& request, garvo::RpcAnswer&) {
    if (!request.params.IsObject()) {
        MV_LOGE("local message params type is not object");
        return -1;
    }
    std::string browser;
    if (!GetString(request.params, "result", &browser)) {
        MV_LOGE("json no result");
        return -1;
    }
    sInstance->mBrowser = browser;
    MV_LOGI("mBrowser = %s", browser.c_str());
    return 0;
}

// The new id is stored before InitURL runs, so the URLs it builds use it; the log shows the id
// only masked.
int SystemTray::HandlerSyncSessionID(const _MvJsonParamsObj& request, garvo::RpcAnswer&) {
    std::string sessionId;
    if (!GetString(request.params, "session_id", &sessionId)) {
        MV_LOGE("json no session_id");
        return -1;
    }
    sInstance->mSessionId = sessionId;
    MV_LOGI("session id now %s", torvin::MaskSecret(sessionId).c_str());
    sInstance->InitURL();
    return 0;
}

int SystemTray::HandlerShowResetShortcut(const _MvJsonParamsObj&, garvo::RpcAnswer&) {
    MV_LOGI("show reset shortcut");
    // Uses the action InitMenu entered under kResetShortcut and makes it visible.
    sInstance->mActions[MenuItem::kResetShortcut]->setVisible(true);
    return 0;
}

// Opens whatever mResourceUrl holds now, so it follows the last InitURL.
int SystemTray::HandlerShowBrowserResource(const _MvJsonParamsObj&, garvo::RpcAnswer&) {
    sInstance->OpenURL(sInstance->mResourceUrl);
    return 0;
}

namespace {

// The screenid of a screen request into *screen; every failure is only logged.
void ReadScreenId(const _MvJsonParamsObj& request, int32_t* screen) {
    // Each failure returns early, leaving *screen as it was.
    if (!request.params.IsObject()) {
        MV_LOGE("local message params type is not object");
        return;
    }
    int64_t value = 0;
    if (!GetInt64(request.params, "screenid", &value)) {
        MV_LOGE("there are no objects in the local message");
        return;
    }
    *screen = static_cast<int32_t>(value);
}

}  // namespace

// move_window_screen_info fills mScreenId, while send_screenid (below) fills mSessionScreenId;
// both answer 0 even when no screenid was read.
int SystemTray::HandlerMoveWindowsScreenInfo(const _MvJsonParamsObj& request, garvo::RpcAnswer&) {
    ReadScreenId(request, &sInstance->mScreenId);
    return 0;
}

int SystemTray::HandlerCorvelScreenInfo(const _MvJsonParamsObj& request, garvo::RpcAnswer&) {
    ReadScreenId(request, &sInstance->mSessionScreenId);
    return 0;
}

int SystemTray::HandlerShowBrowserUserSetting(const _MvJsonParamsObj&, garvo::RpcAnswer&) {
    sInstance->OpenURL(sInstance->mUserSettingUrl);
    return 0;
}

// Only ever set to true here; nothing in this file clears it.
int SystemTray::HandlerSbcResourcesConfigured(const _MvJsonParamsObj&, garvo::RpcAnswer&) {
    MV_LOGI("sbc resources configured.");
    sInstance->mSbcConfigured = true;
    return 0;
}

int SystemTray::HandlerUpdateRcStateProgress(const _MvJsonParamsObj& request,
                                             garvo::RpcAnswer& answer) {
    emit sInstance->ProgressDlgUpdateRcState(request, answer);
    MV_LOGI("after emit progressDlg Update: %s", answer.Text().c_str());
    return 0;
}

int SystemTray::HandlerRappWinServerSbcReport(const _MvJsonParamsObj& request,
                                              garvo::RpcAnswer& answer) {
    emit sInstance->ProgressDlgWinServerSbcReport(request, answer);
    return 0;
}

// Unlike most handlers, a missing or unknown msg_type is logged but answered 0; only type 1 shows
// the printer balloon.
int SystemTray::HandlerBubbleMsg(const _MvJsonParamsObj& request, garvo::RpcAnswer&) {
    int64_t type = 0;
    if (!GetInt64(request.params, "msg_type", &type)) {
        MV_LOGE("json no msg_type");
        return 0;
    }
    if (type != 1) {
        MV_LOGE("invalid msg_type");
        return 0;
    }
    sInstance->ShowBalloon(QCoreApplication::translate(
        "QObject", "No printer or not set the default printer, cannot print"));
    return 0;
}

namespace {

// One string member of an application request; false (logged) when it is
// missing or not a string.
bool AppMember(const rapidjson::Value& params, const char* name, std::string* out) {
    // value->GetString with its length keeps the whole string even if it holds a zero byte, and a
    // string longer than kMaxNameBytes is refused after copying.
    const rapidjson::Value* value = Member(params, name);
    if (value == nullptr) {
        MV_LOGE("no %s", name);
        return false;
    }
    if (!value->IsString()) {
        MV_LOGE("invaild %s type, expect string", name);
        return false;
    }
    out->assign(value->GetString(), value->GetStringLength());
    if (out->size() > kMaxNameBytes) {
        MV_LOGE("%s refused: %zu bytes", name, out->size());
        return false;
    }
    return true;
}

}  // namespace

int SystemTray::HandlerUSBManagerSessionAppAdd(const _MvJsonParamsObj& request, garvo::RpcAnswer&) {
    return sInstance->UpdateSessionApp(request, true);
}

int SystemTray::HandlerUSBManagerSessionAppDel(const _MvJsonParamsObj& request, garvo::RpcAnswer&) {
    return sInstance->UpdateSessionApp(request, false);
}

// The three members are checked in order and the || stops at the first failure, so a request
// missing uks_id logs only that.
int SystemTray::UpdateSessionApp(const _MvJsonParamsObj& request, bool add) {
    if (!request.params.IsObject()) {
        MV_LOGE("local message params type is not object");
        return -1;
    }
    std::string id, name, app, icon;
    if (!AppMember(request.params, "uks_id", &id) ||
        !AppMember(request.params, "uks_name", &name) ||
        !AppMember(request.params, "app_name", &app)) {
        return -1;
    }
    // The icon stays empty for a delete; only an add reads app_icon.
    AppData data{app, ""};
    if (add) {
        // For an add, app_icon must pass AppMember and ResIconFile must accept it as a single name
        // in the icon folder; an empty result refuses the request with -1.
        if (!AppMember(request.params, "app_icon", &icon)) {
            return -1;
        }
        // The file hastor fetched the icon into: one name in the icon folder.
        data.icon = torvin::paths::ResIconFile(icon);
        if (data.icon.empty()) {
            MV_LOGE("app_icon refused: not a file name");
            return -1;
        }
    }
    // The manager window is asked to refresh only when the model reports a change, so a repeated
    // add or a delete of an unknown entry emits nothing.
    if (mUsbModel.UpdateSessionApp(id, name, data, add ? "add" : "del")) {
        emit UsbMappingManagerUIRefreshSignal();
    }
    return 0;
}

// Every failure here answers 0; a pid must lie in 1..INT32_MAX, so the casts to int below keep its
// value.
int SystemTray::HandlerDialogMsg(const _MvJsonParamsObj& request, garvo::RpcAnswer&) {
    int64_t type = 0;
    int64_t pid = 0;
    if (!GetInt64(request.params, "msg_type", &type)) {
        MV_LOGE("json no msg_type");
        return 0;
    }
    if (!GetInt64(request.params, "rapp_pid", &pid)) {
        MV_LOGE("json no rapp_pid");
        return 0;
    }
    if (pid <= 0 || pid > INT32_MAX) {
        MV_LOGE("invalid rapp_pid %lld", static_cast<long long>(pid));
        return 0;
    }
    SystemTray* tray = sInstance;
    if (type == 1) {
        // The new dialog is not kept here; it is handed the map of reconnect dialogs.
        new TupalTrayDialog(static_cast<int>(pid), &tray->mReconnectDialogs);
    } else if (type == 2) {
        MV_LOGI("begin close reconnect dialog %d...", static_cast<int>(pid));
        auto found = tray->mReconnectDialogs.find(static_cast<int>(pid));
        if (found != tray->mReconnectDialogs.end()) {
            // The entry is erased before close runs, so anything close triggers no longer finds it
            // in the map; the QPointer is null when the dialog is already gone, and then close is
            // skipped.
            QPointer<TupalTrayDialog> dialog = found.value();
            tray->mReconnectDialogs.erase(found);
            if (dialog != nullptr) {
                dialog->close();
            }
        }
    } else {
        MV_LOGE("invalid msg_type");
    }
    return 0;
}

// The request is not read; every call shows the same peripheral-conflict text as a type 1 dialog
// through the signal.
int SystemTray::HandlerShowTupalMessageDialog(const _MvJsonParamsObj&, garvo::RpcAnswer&) {
    emit sInstance->ShowTupalMessageDialogSignal(
        1, QCoreApplication::translate("QObject", kUsbConflictText));
    return 0;
}

int SystemTray::HandlerUSBManagerUsedResConflict(const _MvJsonParamsObj& request,
                                                 garvo::RpcAnswer&) {
    // A negative result is a failed check (-1); any other result is passed on as the type for the
    // USB manager window.
    int result = pellow::CheckUSBManagementConflict(request.params, LogConflictRecord);
    if (result < 0) {
        MV_LOGE("check usb management conflict failed, ret = %d", result);
        return -1;
    }
    MV_LOGI("usb management conflict check: %d", result);
    emit sInstance->ShowUsbManagerUISignal(result);
    return 0;
}

// Every member is optional: rcId defaults to -1, eventId to 0, port to 443, address and accessKey
// to empty. IsInt only accepts values that fit an int, so the casts below are exact;
// {"vdc_port":"8443"}, a string, leaves port at 443.
int SystemTray::HandlerNeedUpdate(const _MvJsonParamsObj& request, garvo::RpcAnswer&) {
    const rapidjson::Value& params = request.params;
    int64_t rcId = -1;
    int64_t eventId = 0;
    int64_t port = 443;
    std::string address;
    std::string accessKey;
    const rapidjson::Value* value = Member(params, "rcid");
    if (value != nullptr && value->IsInt()) {
        rcId = value->GetInt();
    }
    value = Member(params, "event_id");
    if (value != nullptr && value->IsInt()) {
        eventId = value->GetInt();
    }
    value = Member(params, "vdc_port");
    if (value != nullptr && value->IsInt()) {
        port = value->GetInt();
    }
    GetString(params, "vdc_ip", &address);
    GetString(params, "vdi_access_key", &accessKey);
    sInstance->ShowUpgradeTipDialog(address, static_cast<int32_t>(port),
                                    static_cast<int32_t>(eventId), static_cast<int32_t>(rcId),
                                    accessKey);
    return 0;
}

// Sets the flag on any call, reading no params; nothing here clears it.
int SystemTray::HandlerIs3dVM(const _MvJsonParamsObj&, garvo::RpcAnswer&) {
    sInstance->mIs3dVM = true;
    return 0;
}

// An expired session is shown through the same error message signal, with the request and answer
// passed on as they came.
int SystemTray::HandlerSessionExpired(const _MvJsonParamsObj& request, garvo::RpcAnswer& answer) {
    emit sInstance->ShowErrorMsgSignal(request, answer);
    return 0;
}

}  // namespace fennig
