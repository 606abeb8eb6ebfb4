#include "SystemTray.h"

#include <sys/utsname.h>
#include <unistd.h>

#include <QApplication>
#include <QDesktopWidget>
#include <QGuiApplication>
#include <QPainter>
#include <QProgressBar>
#include <QPushButton>
#include <QScreen>
#include <cstring>
#include <limits>

#include "FennigRequest.h"
#include "OwnProcess.h"
#include "PeerRequests.h"
#include "Torvin/LogFile.h"
#include "Torvin/Paths.h"
#include "Torvin/Redact.h"

namespace fennig {

SystemTray* SystemTray::sInstance = nullptr;

namespace {

const char kPrivateDesktopLabel[] = "Requesting private desktop resource...\t\t\t ";
const char kRemoteAppLabel[] = "Requesting remote application resource...\t\t\t ";

// A member of an object params value; null when params is not an object or
// lacks it.
const rapidjson::Value* Member(const rapidjson::Value& params, const char* name) {
    if (!params.IsObject()) {
        return nullptr;
    }
    auto found = params.FindMember(name);
    return found == params.MemberEnd() ? nullptr : &found->value;
}

bool GetString(const rapidjson::Value& params, const char* name, std::string* out) {
    const rapidjson::Value* value = Member(params, name);
    if (value == nullptr || !value->IsString()) {
        return false;
    }
    out->assign(value->GetString(), value->GetStringLength());
    return true;
}

bool GetInt64(const rapidjson::Value& params, const char* name, int64_t* out) {
    const rapidjson::Value* value = Member(params, name);
    if (value == nullptr || !value->IsInt64()) {
        return false;
    }
    *out = value->GetInt64();
    return true;
}

// A handler whose work belongs to a window or client that is not built yet:
// says so and counts as failed, so nothing claims the work was done.
int Waits(const _MvJsonParamsObj& request, const char* what) {
    MV_LOGW("%s: waits for %s, not served yet", request.method.c_str(), what);
    return -1;
}

}  // namespace

int adjustFontSize(int size) {
    double dpi = QApplication::desktop() != nullptr ? QApplication::desktop()->logicalDpiX() : 96;
    MV_LOGD("desktop logical dpi: %f", dpi);
    if (dpi <= 0) {
        return size;
    }
    return static_cast<int>(size / (dpi / 96.0));
}

bool Os_type_is_X86_64() {
    struct utsname name;
    if (uname(&name) != 0) {
        MV_LOGE("uname failed");
        return false;
    }
    return strstr(name.machine, "x86_64") != nullptr;
}

QString SystemTray::Tr(const std::string& text) {
    return QCoreApplication::translate("SystemTray", text.c_str());
}

SystemTray::SystemTray(const TrayOptions& options)
    : QWidget(nullptr,
              Qt::WindowMinimizeButtonHint | Qt::WindowStaysOnTopHint | Qt::WindowCloseButtonHint),
      mOptions(options) {
    if (mOptions.queryConfig) {
        // The storage paths of the menu are read from these elements by the
        // tray menu, which is not built yet.
        mRemoteAppConfig = QueryRemoteAppConfig();
    }
    // The icon files of the tray menu are not installed yet: a drawn icon
    // stands in until the menu brings its own.
    QPixmap pixmap(32, 32);
    pixmap.fill(QColor(0x2d, 0x6c, 0xdf));
    mTrayIcon = new QSystemTrayIcon(QIcon(pixmap), this);
    mTrayIcon->setToolTip("Hastor");

    mProgressDlg = new QProgressDialog();
    QFont font("Microsoft YaHei");
    font.setPointSize(std::max(1, adjustFontSize(12)));
    mProgressDlg->setFont(font);
    // The dialog is shown and hidden by the progress steps alone: Qt's own
    // timed showing would bring it back after a start has finished.
    mProgressDlg->setMinimumDuration(std::numeric_limits<int>::max());
    mProgressDlg->setWindowIcon(mTrayIcon->icon());
    mProgressDlg->setWindowFlags(Qt::WindowMinimizeButtonHint);
    mProgressDlg->setWindowFlags(Qt::WindowStaysOnTopHint);
    mProgressDlg->setWindowFlags(windowFlags() & ~Qt::WindowMaximizeButtonHint);
    mProgressDlg->setFixedSize(360, 80);
    auto* bar = new QProgressBar(mProgressDlg);
    bar->setTextVisible(false);
    mProgressDlg->setBar(bar);
    mProgressDlg->setWindowTitle(Tr("Private Desktop"));
    mProgressDlg->setLabelText(Tr(kPrivateDesktopLabel));
    mProgressDlg->setCancelButton(nullptr);
    mProgressDlg->setRange(0, 100);
    mProgressDlg->setAutoReset(false);
    mProgressDlg->setAutoClose(false);
    mProgressDlg->reset();
    mProgressDlg->hide();

    InitSessionConTimer();
    InitLocalSlot();
    InitHandlerMap();
    StartServer();
    if (mOptions.notifyHastor) {
        SendNotify("has_started_tray", "hastor.sock");
    }
    // The USB device manager and its map-control client wait for the USB
    // redirection library.
    sInstance = this;
    MV_LOGD("fennig tray object ready");
}

SystemTray::~SystemTray() {
    MV_LOGI("~systemtray");
    sInstance = nullptr;
    if (mLocalServer != nullptr) {
        mLocalServer->Close();
    }
    delete mErrorBox;
    delete mReportBox;
    delete mProgressDlg;
}

void SystemTray::SetCommandLine(const std::string& host, const std::string& port,
                                const std::string& sessionId, const std::string& startType) {
    mPort = port;
    mSessionId = sessionId;
    mStartType = startType;
    // The web-page addresses built from the host wait for the tray menu.
    mHost = host;
    MV_LOGD("host %s port %s", mHost.c_str(), mPort.c_str());
}

void SystemTray::ShowTrayIcon() {
    if (!QSystemTrayIcon::isSystemTrayAvailable()) {
        MV_LOGE("current system is not support system tray, please install qt component.");
    }
    mTrayIcon->setVisible(true);
    MV_LOGI("tray icon shown, geometry %d,%d %dx%d", mTrayIcon->geometry().x(),
            mTrayIcon->geometry().y(), mTrayIcon->geometry().width(),
            mTrayIcon->geometry().height());
}

void SystemTray::PrepareTermination() {
    SendNotify("deal_client_quit", "kimbal.sock");
    TerminateLomacyProcesses();
}

void SystemTray::InitSessionConTimer() {
    mLoopShowTimer = new QTimer(this);
    mPrgTimeoutTimer = new QTimer(this);
    mSbcTimeoutTimer = new QTimer(this);
    connect(mLoopShowTimer, &QTimer::timeout, this, &SystemTray::ProgressDlgLoopShowSlot);
    connect(mPrgTimeoutTimer, &QTimer::timeout, this, &SystemTray::PrgDlgTimeoutSlot);
    connect(mSbcTimeoutTimer, &QTimer::timeout, this, &SystemTray::PrgWinSBCTimeoutSlot);
}

void SystemTray::InitLocalSlot() {
    connect(this, &SystemTray::ProgressDlgStart, this, &SystemTray::ProgressDlgStartTimerSlot);
    connect(this, &SystemTray::ProgressDlgStop, this, &SystemTray::ProgressDlgStopSlot);
    connect(this, &SystemTray::ProgressDlgClose, this, &SystemTray::ProgressDlgCloseSlot);
    connect(this, &SystemTray::ProgressDlgEnd, this, &SystemTray::ProgressDlgEndSlot);
    connect(this, &SystemTray::ProgressDlgUpdate, this, &SystemTray::ProgressDlgUpdateSlot);
    connect(this, &SystemTray::ProgressDlgWinSbcOK, this, &SystemTray::ProgressDlgWinSbcOKSlot);
    connect(this, &SystemTray::ProgressDlgWinSbcReport, this,
            &SystemTray::ProgressDlgWinSbcReportSlot);
    connect(this, &SystemTray::ProgressWinSbcError, this, &SystemTray::ProgressWinSbcErrorSlot);
    connect(this, &SystemTray::ProgressDlgUpdateRcState, this,
            &SystemTray::ProgressDlgUpdateRcStateSlot);
    connect(this, &SystemTray::ProgressWinServerSbcError, this,
            &SystemTray::ProgressWinServerSbcErrorSlot);
    connect(this, &SystemTray::ProgressDlgWinServerSbcReport, this,
            &SystemTray::ProgressDlgWinServerSbcReportSlot);
    connect(this, &SystemTray::ShowErrorMsgSignal, this, &SystemTray::ShowErrorMsgSlot);
}

void SystemTray::InitHandlerMap() {
    mHandlerMap = {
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
}

void SystemTray::StartServer() {
    mLocalServer =
        new FennigServer([this](const std::string& text) { return HandleRequest(text); }, this);
    std::string path = torvin::paths::Run("fennig.sock");
    if (!mLocalServer->Listen(path)) {
        MV_LOGE("fennig.sock server not started");
    }
}

std::string SystemTray::HandleRequest(const std::string& text) {
    if (IsAutoTestRequest(text)) {
        MV_LOGI("goto autotest");
        std::string method = AutoTestMethod(text);
        if (method == "open_history_message" || method == "open_resource" ||
            method == "open_personal_setting") {
            MV_LOGW("autotest %s: waits for the tray menu's windows, not opened", method.c_str());
        }
        return "";
    }
    MV_LOGI("%s", torvin::RedactJson(text).c_str());
    std::string reply;
    if (ProcessMessage(text, reply) != 0) {
        MV_LOGE("Parse msg fail");
    }
    MV_LOGI("reply: %s", reply.c_str());
    return reply;
}

int SystemTray::ProcessMessage(const std::string& text, std::string& reply) {
    _MvJsonParamsObj request;
    if (ParseRequest(text, request) != 0) {
        return -1;
    }
    auto found = mHandlerMap.find(request.method);
    if (found == mHandlerMap.end()) {
        MV_LOGE("can not find handle for the [%s]", request.method.c_str());
        return -1;
    }
    int result = found->second(request, reply);
    if (result != 0) {
        MV_LOGE("handler [%s] failed", request.method.c_str());
    }
    return result;
}

std::string SystemTray::Ack(int32_t id, const std::string& key, bool success) {
    MvJsonRpc builder;
    builder.BuildAckObj(id, kMvJsonOpenResult);
    builder.AddKey("result");
    builder.StartObject();
    builder.Add(key, std::string(success ? "success" : "failed"));
    builder.EndObject();
    builder.EndObject();
    std::string text;
    builder.GetBuildString(text);
    return text;
}

// ---- handlers -------------------------------------------------------------

int SystemTray::HandlerStartProgress(_MvJsonParamsObj& request, std::string& reply) {
    emit sInstance->ProgressDlgStart(request, reply);
    return 0;
}

int SystemTray::HandlerUpdateProgress(_MvJsonParamsObj& request, std::string& reply) {
    emit sInstance->ProgressDlgUpdate(request, reply);
    MV_LOGI("after emit progressDlg Update: %s", reply.c_str());
    return 0;
}

int SystemTray::HandlerEndProgress(_MvJsonParamsObj& request, std::string& reply) {
    emit sInstance->ProgressDlgEnd(request, reply);
    return 0;
}

int SystemTray::HandlerCloseProgress(_MvJsonParamsObj& request, std::string& reply) {
    emit sInstance->ProgressDlgClose(request, reply);
    return 0;
}

int SystemTray::HandlerWinSbcOkProgress(_MvJsonParamsObj& request, std::string& reply) {
    emit sInstance->ProgressDlgWinSbcOK(request, reply);
    return 0;
}

int SystemTray::HandlerWinSbcReport(_MvJsonParamsObj& request, std::string& reply) {
    emit sInstance->ProgressDlgWinSbcReport(request, reply);
    return 0;
}

int SystemTray::HandlerStartFileTransport(_MvJsonParamsObj& request, std::string&) {
    const rapidjson::Value* vmid = Member(request.params, "vmid");
    if (vmid == nullptr || !vmid->IsUint64()) {
        MV_LOGE("json no vmid");
        return -1;
    }
    return Waits(request, "the file-transfer progress window");
}

int SystemTray::HandlerUpdateFileTransport(_MvJsonParamsObj& request, std::string&) {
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
    return Waits(request, "the file-transfer progress window");
}

int SystemTray::HandlerEndFileTransport(_MvJsonParamsObj& request, std::string&) {
    return Waits(request, "the file-transfer progress window");
}

int SystemTray::HandlerCloseFileTransport(_MvJsonParamsObj& request, std::string&) {
    return Waits(request, "the file-transfer progress window");
}

int SystemTray::HandlerClipboardError(_MvJsonParamsObj& request, std::string&) {
    int64_t value = 0;
    if (!GetInt64(request.params, "errcode", &value)) {
        MV_LOGE("json no errcode");
        return -1;
    }
    if (!GetInt64(request.params, "additionalData", &value)) {
        MV_LOGE("json no additionalData");
        return -1;
    }
    return Waits(request, "the notices' balloons");
}

int SystemTray::HandlerAdminMsg(_MvJsonParamsObj& request, std::string&) {
    std::string broadcast;
    if (!GetString(request.params, "broadcast", &broadcast)) {
        MV_LOGE("json no broadcast");
        return -1;
    }
    return Waits(request, "the broadcast window");
}

int SystemTray::HandlerShowSetPhone(_MvJsonParamsObj& request, std::string&) {
    return Waits(request, "the phone-binding window of the tray menu");
}

int SystemTray::HandlerBrowserType(_MvJsonParamsObj& request, std::string&) {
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

int SystemTray::HandlerSyncSessionID(_MvJsonParamsObj& request, std::string&) {
    std::string sessionId;
    if (!GetString(request.params, "session_id", &sessionId)) {
        MV_LOGE("json no session_id");
        return -1;
    }
    sInstance->mSessionId = sessionId;
    MV_LOGI("session id now %s", torvin::MaskSecret(sessionId).c_str());
    // The web-page addresses that carry the id wait for the tray menu.
    return 0;
}

int SystemTray::HandlerShowResetShortcut(_MvJsonParamsObj& request, std::string&) {
    return Waits(request, "the tray menu's Reset Remote App Shortcut item");
}

int SystemTray::HandlerShowBrowserResource(_MvJsonParamsObj& request, std::string&) {
    return Waits(request, "the tray menu's resource page");
}

namespace {

// The screenid of a screen request into *screen; every failure is only logged.
void ReadScreenId(const _MvJsonParamsObj& request, int32_t* screen) {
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

int SystemTray::HandlerMoveWindowsScreenInfo(_MvJsonParamsObj& request, std::string&) {
    ReadScreenId(request, &sInstance->mScreenId);
    return 0;
}

int SystemTray::HandlerCorvelScreenInfo(_MvJsonParamsObj& request, std::string&) {
    ReadScreenId(request, &sInstance->mSessionScreenId);
    return 0;
}

int SystemTray::HandlerShowBrowserUserSetting(_MvJsonParamsObj& request, std::string&) {
    return Waits(request, "the tray menu's personal-settings page");
}

int SystemTray::HandlerSbcResourcesConfigured(_MvJsonParamsObj&, std::string&) {
    sInstance->mSbcConfigured = true;
    return 0;
}

int SystemTray::HandlerUpdateRcStateProgress(_MvJsonParamsObj& request, std::string& reply) {
    emit sInstance->ProgressDlgUpdateRcState(request, reply);
    MV_LOGI("after emit progressDlg Update: %s", reply.c_str());
    return 0;
}

int SystemTray::HandlerRappWinServerSbcReport(_MvJsonParamsObj& request, std::string& reply) {
    emit sInstance->ProgressDlgWinServerSbcReport(request, reply);
    return 0;
}

int SystemTray::HandlerBubbleMsg(_MvJsonParamsObj& request, std::string&) {
    return Waits(request, "the notices' balloons");
}

int SystemTray::HandlerUSBManagerSessionAppAdd(_MvJsonParamsObj& request, std::string&) {
    return Waits(request, "the USB device mapping model");
}

int SystemTray::HandlerUSBManagerSessionAppDel(_MvJsonParamsObj& request, std::string&) {
    return Waits(request, "the USB device mapping model");
}

int SystemTray::HandlerDialogMsg(_MvJsonParamsObj& request, std::string&) {
    return Waits(request, "the notices' reconnect dialogs");
}

int SystemTray::HandlerShowTupalMessageDialog(_MvJsonParamsObj& request, std::string&) {
    return Waits(request, "the framed message dialog");
}

int SystemTray::HandlerUSBManagerUsedResConflict(_MvJsonParamsObj& request, std::string&) {
    return Waits(request, "the USB device manager window");
}

int SystemTray::HandlerNeedUpdate(_MvJsonParamsObj& request, std::string&) {
    return Waits(request, "the update prompt");
}

int SystemTray::HandlerIs3dVM(_MvJsonParamsObj&, std::string&) {
    sInstance->mIs3dVM = true;
    return 0;
}

int SystemTray::HandlerSessionExpired(_MvJsonParamsObj& request, std::string& reply) {
    emit sInstance->ShowErrorMsgSignal(request, reply);
    return 0;
}

// ---- session progress -----------------------------------------------------

void SystemTray::ShowProgress() {
    mProgressDlg->show();
    QScreen* screen = QGuiApplication::primaryScreen();
    QList<QScreen*> screens = QGuiApplication::screens();
    if (mScreenId >= 0 && mScreenId < screens.size()) {
        screen = screens[mScreenId];
    }
    if (screen != nullptr) {
        QRect area = screen->geometry();
        mProgressDlg->move(area.left() + (area.width() - mProgressDlg->width()) / 2,
                           area.top() + (area.height() - mProgressDlg->height()) / 2);
    }
    mPrgHidden = false;
    mPrgCancelled = false;
}

void SystemTray::FinishProgress() {
    mLoopShowTimer->stop();
    mProgressDlg->hide();
    mProgressDlg->setValue(100);
    mPrgHidden = true;
}

void SystemTray::ProgressDlgStartTimerSlot(_MvJsonParamsObj& request, std::string& reply) {
    if (!request.params.IsObject()) {
        MV_LOGE("local message params type is not object");
        return;
    }
    const rapidjson::Value* rcType = Member(request.params, "rc_type");
    if (rcType == nullptr || !rcType->IsUint()) {
        MV_LOGE("local message member is error");
        return;
    }
    mRcType = rcType->GetUint();
    reply = Ack(request.id, "status", mPrgHidden);
    if (mPrgHidden) {
        switch (mRcType) {
            case 0:
                mProgressDlg->setWindowTitle(Tr("Private Desktop"));
                mProgressDlg->setLabelText(Tr(kPrivateDesktopLabel));
                mLoopShowTimer->start(mOptions.loopShowMs);
                break;
            case 1:
                mProgressDlg->setWindowTitle(Tr("Remote Application"));
                mProgressDlg->setLabelText(Tr(kRemoteAppLabel));
                mLoopShowTimer->start(mOptions.loopShowMs);
                mAppReady = false;
                mEndReceived = false;
                break;
            case 2:
                mProgressDlg->reset();
                mProgressDlg->setWindowTitle(Tr("Remote Application"));
                mProgressDlg->setLabelText(Tr(kRemoteAppLabel));
                mLoopShowTimer->start(mOptions.loopShowMs);
                break;
            default:
                break;
        }
    }
    // The Reboot and USB Device Manage items shown per rc_type wait for the tray menu.
}

void SystemTray::ProgressDlgLoopShowSlot() {
    if (mPrgHidden) {
        ShowProgress();
    }
    mProgressDlg->setValue(static_cast<int>(mPrgValue));
    mPrgValue = mPrgValue == 60 ? 1 : mPrgValue + 1;
    if (mProgressDlg->wasCanceled()) {
        mLoopShowTimer->stop();
        mProgressDlg->hide();
        mProgressDlg->setValue(100);
        mPrgHidden = true;
        mPrgCancelled = true;
        if (mRcType == 0 || mRcType == 1) {
            SendNotify("clear_spicec", "hastor.sock");
        } else if (mRcType == 2) {
            SendNotify("clear_lomacy", "hastor.sock");
        }
        MV_LOGI("progress was canceled");
    }
}

void SystemTray::ProcessQueryStateSuccess(std::string& reply, int32_t id) {
    reply = Ack(id, "update_progress_state", !mPrgCancelled);
    if (mPrgCancelled) {
        return;
    }
    if (mRcType != 0) {
        mProgressDlg->setLabelText(
            Tr("Obtain remote application resources successfully. It is creating sessions...\t "));
    } else {
        mProgressDlg->setValue(75);
        mProgressDlg->setLabelText(
            Tr("Obtain desktop resources successfully. It is creating sessions...\t "));
    }
}

void SystemTray::ProgressDlgUpdateSlot(_MvJsonParamsObj& request, std::string& reply) {
    const rapidjson::Value& params = request.params;
    const char* ints[] = {"ret", "res_state", "res_error", "show_server_msg"};
    for (const char* name : ints) {
        if (Member(params, name) == nullptr) {
            MV_LOGE("local message member is error");
            return;
        }
    }
    if (Member(params, "error_msg") == nullptr) {
        MV_LOGE("local message member is error");
        return;
    }
    int64_t values[4] = {0, 0, 0, 0};
    for (int i = 0; i < 4; ++i) {
        if (!GetInt64(params, ints[i], &values[i])) {
            MV_LOGE("local message params type is not int64");
            return;
        }
    }
    QueryState state;
    if (!GetString(params, "error_msg", &state.errorMsg)) {
        MV_LOGE("local message params type is not string");
        return;
    }
    state.ret = static_cast<int32_t>(values[0]);
    state.resState = static_cast<uint32_t>(values[1]);
    state.resError = static_cast<uint32_t>(values[2]);
    state.showServerMsg = values[3] != 0;
    if (QueryStateGoesOn(state)) {
        ProcessQueryStateSuccess(reply, request.id);
        mPrgTimeoutTimer->start(mOptions.startTimeoutMs);
        if (mRcType == 1) {
            mSbcTimeoutTimer->start(mOptions.sbcTimeoutMs);
        }
        return;
    }
    reply = Ack(request.id, "update_progress_state", false);
    bool silent = false;
    std::string hint = QueryFailedHint(state, &silent);
    if (!silent && !mPrgCancelled) {
        emit ProgressDlgStop(state.showServerMsg ? QString::fromStdString(hint) : Tr(hint));
    }
}

void SystemTray::ProgressDlgUpdateRcStateSlot(_MvJsonParamsObj& request, std::string& reply) {
    const rapidjson::Value& params = request.params;
    if (Member(params, "ret") == nullptr || Member(params, "res_error") == nullptr) {
        MV_LOGE("local message member is error");
        return;
    }
    int64_t ret = 0;
    int64_t resError = 0;
    if (!GetInt64(params, "ret", &ret) || !GetInt64(params, "res_error", &resError)) {
        MV_LOGE("local message params type is not int64");
        return;
    }
    if (static_cast<int32_t>(ret) == 0 && static_cast<int32_t>(resError) == 0) {
        ProcessQueryStateSuccess(reply, request.id);
        mPrgTimeoutTimer->start(mOptions.startTimeoutMs);
        return;
    }
    reply = Ack(request.id, "update_progress_state", false);
    std::string hint = RcStateFailedHint(static_cast<int32_t>(ret), static_cast<int32_t>(resError));
    mPrgTimeoutTimer->stop();
    if (!mPrgCancelled) {
        emit ProgressDlgStop(Tr(hint));
    }
}

void SystemTray::ProgressDlgEndSlot(_MvJsonParamsObj& request, std::string& reply) {
    mPrgTimeoutTimer->stop();
    mEndReceived = true;
    reply = Ack(request.id, "end_progress", !mPrgCancelled);
    if (mPrgCancelled) {
        return;
    }
    switch (mRcType) {
        case 0:
            mSbcTimeoutTimer->stop();
            mSbcRetry = 0;
            mLoopShowTimer->stop();
            mProgressDlg->setLabelText(
                Tr("Request private desktop resource successfully...\t\t\t "));
            mProgressDlg->setValue(99);
            usleep(30);
            mProgressDlg->setValue(100);
            mProgressDlg->hide();
            mPrgHidden = true;
            break;
        case 1:
            mProgressDlg->setLabelText(
                Tr("Request remote application resource successfully...\t\t\t "));
            if (mAppReady) {
                FinishProgress();
            }
            break;
        case 2:
            mProgressDlg->setLabelText(
                Tr("Request remote application resource successfully...\t\t\t "));
            FinishProgress();
            break;
        default:
            break;
    }
}

void SystemTray::ProgressDlgWinSbcOKSlot(_MvJsonParamsObj& request, std::string& reply) {
    mSbcTimeoutTimer->stop();
    mSbcRetry = 0;
    mAppReady = true;
    reply = Ack(request.id, "winsbc_ok_progress", !mPrgCancelled);
    if (mPrgCancelled) {
        return;
    }
    mProgressDlg->setLabelText(Tr("Remote Application is ready ...\t\t\t "));
    if (mEndReceived) {
        FinishProgress();
    }
}

void SystemTray::ProgressDlgCloseSlot(_MvJsonParamsObj&, std::string&) {
    mLoopShowTimer->stop();
    mProgressDlg->hide();
    mPrgHidden = true;
}

namespace {

// err_code and message of a start report; false (logged) when they do not fit.
bool ReadReport(const rapidjson::Value& params, int32_t* code, std::string* message) {
    const rapidjson::Value* errCode = Member(params, "err_code");
    if (errCode == nullptr) {
        MV_LOGE("local err_code member is error");
        return false;
    }
    if (!errCode->IsInt()) {
        MV_LOGE("local err_code params type is not int");
        return false;
    }
    const rapidjson::Value* text = Member(params, "message");
    if (text == nullptr) {
        MV_LOGE("local message member is error");
        return false;
    }
    if (!text->IsString()) {
        MV_LOGE("local message params type is not string");
        return false;
    }
    *code = errCode->GetInt();
    message->assign(text->GetString(), text->GetStringLength());
    return true;
}

}  // namespace

void SystemTray::ProgressDlgWinSbcReportSlot(_MvJsonParamsObj& request, std::string& reply) {
    mPrgTimeoutTimer->stop();
    mSbcTimeoutTimer->stop();
    mSbcRetry = 0;
    int32_t code = 0;
    std::string message;
    if (!ReadReport(request.params, &code, &message)) {
        return;
    }
    reply = Ack(request.id, "winsbc_report", !mPrgCancelled);
    if (!mPrgCancelled) {
        emit ProgressWinSbcError(QString::fromStdString(message), code);
    }
}

void SystemTray::ProgressDlgWinServerSbcReportSlot(_MvJsonParamsObj& request, std::string& reply) {
    mPrgTimeoutTimer->stop();
    int32_t code = 0;
    std::string message;
    if (!ReadReport(request.params, &code, &message)) {
        return;
    }
    reply = Ack(request.id, "rapp_winserversbc_report", !mPrgCancelled);
    if (!mPrgCancelled) {
        emit ProgressWinServerSbcError(QString::fromStdString(message), code);
    }
}

QMessageBox* SystemTray::MakeMessageBox(const QString& text) {
    // The notices' own styled box is not built yet; a plain box stands in.
    // Texts from a server are shown as plain text, never as markup.
    auto* box = new QMessageBox(QMessageBox::Information, Tr("Prompt"), text, QMessageBox::Ok);
    box->setTextFormat(Qt::PlainText);
    box->setWindowFlags(box->windowFlags() | Qt::WindowStaysOnTopHint);
    return box;
}

void SystemTray::RunModal(QMessageBox* box) {
    if (mOptions.runModal) {
        mOptions.runModal(box);
    } else {
        box->exec();
    }
}

void SystemTray::ProgressWinSbcErrorSlot(const QString& message, int code) {
    delete mReportBox;
    mReportBox = nullptr;
    std::string text;
    if (WinSbcErrorText(code, message.toStdString(), &text)) {
        mReportBox =
            MakeMessageBox((code == -2 || code == 0) ? QString::fromStdString(text) : Tr(text));
    }
    FinishProgress();
    if (mReportBox != nullptr) {
        mReportBox->show();
    }
    if (code == -3 || code == -2 || code == -50) {
        SendNotify("clear_spicec", "hastor.sock");
    }
}

void SystemTray::ProgressWinServerSbcErrorSlot(const QString& message, int code) {
    delete mReportBox;
    mReportBox = nullptr;
    std::string text = WinServerSbcErrorText(code, message.toStdString());
    mReportBox = MakeMessageBox(code == 0 ? QString::fromStdString(text) : Tr(text));
    FinishProgress();
    mReportBox->show();
}

void SystemTray::PrgDlgTimeoutSlot() {
    mPrgTimeoutTimer->stop();
    if (mRcType == 1) {
        mSbcTimeoutTimer->stop();
        mSbcRetry = 0;
    }
    std::string text =
        mRcType == 2 ? "Failed to enter remoteapp due to client component error. Please check "
                       "components or reinstall Hastor."
                     : "Failed to enter virtual desktop due to client component error. Please "
                       "check components or reinstall Hastor.";
    if (mIs3dVM && !Os_type_is_X86_64()) {
        text = "Client connection timed out, temporarily unable to access this resource.";
        mIs3dVM = false;
    }
    if (!mPrgCancelled) {
        emit ProgressDlgStop(Tr(text));
    }
}

void SystemTray::PrgWinSBCTimeoutSlot() {
    mSbcTimeoutTimer->stop();
    if (mPrgCancelled) {
        return;
    }
    if (mSbcRetry != 0) {
        mSbcRetry = 0;
        SendNotify("clear_spicec", "hastor.sock");
        emit ProgressWinSbcError(
            Tr("Failed to start win sbc due to windows component error. please contact "
               "administrator"),
            0);
        return;
    }
    mSbcRetry = 1;
    SendNotify("sbc_reconnect", "hastor.sock");
    FinishProgress();
}

void SystemTray::ProgressDlgStopSlot(const QString& hint) {
    ShowProgress();
    mLoopShowTimer->stop();
    delete mStopBox;
    mStopBox = MakeMessageBox(hint);
    mProgressDlg->hide();
    mProgressDlg->setValue(100);
    mPrgHidden = true;
    QMessageBox* box = mStopBox;
    RunModal(box);
    if (mStopBox == box) {
        mStopBox = nullptr;
    }
    delete box;
    // Hiding the Reboot item waits for the tray menu.
}

void SystemTray::ShowErrorMsgSlot(_MvJsonParamsObj& request, std::string&) {
    std::string message;
    int64_t type = 0;
    QString text;
    if (GetString(request.params, "error_msg", &message)) {
        text = QString::fromStdString(message);
    } else if (GetInt64(request.params, "error_msg_type", &type)) {
        text = Tr(ExpiredErrorText(type));
    } else {
        MV_LOGW("no error message to show");
        return;
    }
    if (mErrorBox != nullptr) {
        mErrorBox->close();
        delete mErrorBox;
        mErrorBox = nullptr;
    }
    mErrorBox = new QMessageBox(QMessageBox::Warning, Tr("Prompt"), text, QMessageBox::Yes, this,
                                Qt::Dialog | Qt::MSWindowsFixedSizeDialogHint);
    mErrorBox->setTextFormat(Qt::PlainText);
    QAbstractButton* button = mErrorBox->button(QMessageBox::Yes);
    button->setText(Tr("OK"));
    if (Member(request.params, "vdi_show_error_msg_exit") != nullptr) {
        connect(button, &QAbstractButton::clicked, qApp, &QCoreApplication::quit);
    }
    mErrorBox->show();
}

}  // namespace fennig
