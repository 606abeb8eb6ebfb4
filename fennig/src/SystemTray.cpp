#include "SystemTray.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <QApplication>
#include <QCursor>
#include <QDateTime>
#include <QDesktopWidget>
#include <QFileDialog>
#include <QFileInfo>
#include <QGuiApplication>
#include <QImageReader>
#include <QProgressBar>
#include <QPushButton>
#include <QScreen>
#include <algorithm>
#include <cstring>
#include <limits>
#include <utility>

#include "FennigRequest.h"
#include "OwnProcess.h"
#include "PeerRequests.h"
#include "Torvin/AtomicFile.h"
#include "Torvin/CommandRunner.h"
#include "Torvin/FileRead.h"
#include "Torvin/LogFile.h"
#include "Torvin/Paths.h"
#include "Torvin/Redact.h"
#include "TupalDialog.h"
#include "UsbDeviceManager.h"
#include "WindowPlace.h"
#include "libpellow.h"
#include "rapidjson/stringbuffer.h"
#include "rapidjson/writer.h"

// The program's resources live in the static core library, so they are
// registered by hand (outside any namespace, as the macro requires).
static void InitFennigResources() {
    static const bool done = [] {
        Q_INIT_RESOURCE(fennig);
        return true;
    }();
    (void)done;
}

namespace fennig {

SystemTray* SystemTray::sInstance = nullptr;

namespace {

// The tray's texts keep the context its translation file names them by.
struct TrayTexts {
    Q_DECLARE_TR_FUNCTIONS(SystemTray)
};

const char kPrivateDesktopLabel[] =
    QT_TRANSLATE_NOOP("SystemTray", "Requesting private desktop resource...\t\t\t ");
const char kRemoteAppLabel[] =
    QT_TRANSLATE_NOOP("SystemTray", "Requesting remote application resource...\t\t\t ");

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

const char kUsbConflictText[] = QT_TRANSLATE_NOOP(
    "QObject",
    "It is not supported to open and use peripherals at the same time for VDI and remote "
    "applications. Please close the corresponding resources and try again.");

const char kFileTransferCancel[] =
    R"({"method":"dvc_msg", "dvc_type":"RVL_DYNVC_SORREL",  "type": "concell_file_tsp"})";

QFont YaHei(int pointSize, int weight = QFont::Normal) {
    QFont font("Microsoft YaHei");
    font.setPointSize(std::max(1, pointSize));
    font.setWeight(weight);
    return font;
}

// The text browsers of the notices: 10 pt, 110 percent letter spacing.
QFont NoticeFont() {
    QFont font = YaHei(10);
    font.setLetterSpacing(QFont::PercentageSpacing, 110);
    return font;
}

// A small window at the bottom-right corner, 40 pixels above the screen's bottom.
void PlaceBottomRight(QWidget* widget) {
    QScreen* screen = QGuiApplication::primaryScreen();
    if (screen != nullptr) {
        QRect area = screen->geometry();
        widget->move(area.right() + 1 - widget->width(), area.bottom() + 1 - 40 - widget->height());
    }
}

// The title strip, close button and text of a system-message window.
QTextBrowser* BuildSystemMessageWindow(QDialog* dialog, QLabel** titleOut, QPushButton** closeOut) {
    dialog->setMaximumSize(280, 200);
    dialog->resize(280, 200);
    auto* text = new QTextBrowser(dialog);
    text->setGeometry(0, 20, 280, 180);
    text->setFont(NoticeFont());
    auto* title = new QLabel(QCoreApplication::translate("SystemTray", "  System Message"), dialog);
    title->setGeometry(0, 0, 280, 20);
    title->setAutoFillBackground(true);
    QPalette palette = title->palette();
    palette.setColor(QPalette::Window, QColor(200, 185, 198, 255));
    title->setPalette(palette);
    auto* close = new QPushButton(" X ", dialog);
    close->setGeometry(250, 0, 30, 20);
    *titleOut = title;
    *closeOut = close;
    return text;
}

std::string Stamped(const std::string& text) {
    return QDateTime::currentDateTime().toString("yyyy-MM-dd hh:mm").toStdString() + "\n    " +
           text;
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
    mRemoteAppConfig = mOptions.queryConfig ? QueryRemoteAppConfig() : mOptions.remoteAppConfig;
    mPathInfo = ParseStoragePaths(mRemoteAppConfig);
    InitFennigResources();
    mIconPath = QImageReader::supportedImageFormats().contains("ico")
                    ? ":/Resources/Hastor.ico"
                    : torvin::paths::Etc("pictures/512_512.png");
    MV_LOGI("ico file path: %s", mIconPath.c_str());
    mTrayIcon = new QSystemTrayIcon(QIcon(QString::fromStdString(mIconPath)), this);
    mTrayIcon->setToolTip("Hastor");
    connect(mTrayIcon, &QSystemTrayIcon::activated, this, &SystemTray::ActiveTray);
    InitMenu();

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
    mProgressDlg->setWindowTitle(TrayTexts::tr("Private Desktop"));
    mProgressDlg->setLabelText(Tr(kPrivateDesktopLabel));
    mProgressDlg->setCancelButton(nullptr);
    mProgressDlg->setRange(0, 100);
    mProgressDlg->setAutoReset(false);
    mProgressDlg->setAutoClose(false);
    mProgressDlg->reset();
    mProgressDlg->hide();

    InitSessionConTimer();
    mFileStpDlgTimer = new QTimer(this);
    connect(mFileStpDlgTimer, &QTimer::timeout, this, &SystemTray::updateFileTspDlgSlot);
    MV_LOGI("finished install mFileStpDlgTimer timer");
    InitLocalSlot();
    InitNoticeWindows();
    InitNameDialog();
    if (!StartServer()) {
        return;  // a tray that cannot be reached starts nothing more
    }
    if (mOptions.notifyHastor) {
        SendNotify("has_started_tray", "hastor.sock");
    }
    InitUsbMapping();
    sInstance = this;
    MV_LOGD("fennig tray object ready");
}

SystemTray::~SystemTray() {
    MV_LOGI("~systemtray");
    sInstance = nullptr;
    if (mLocalServer != nullptr) {
        mLocalServer->Close();
    }
    if (mMapControl != nullptr) {
        // Joins libpellow's thread: no callback runs after this.
        libpellow_map_control_stop(mMapControl);
        libpellow_map_control_close(mMapControl);
        mMapControl = nullptr;
    }
    for (const QPointer<TupalTrayDialog>& dialog : mReconnectDialogs) {
        delete dialog.data();
    }
    delete mUsbDeviceManager;
    delete mTupalPopDialog;
    delete mErrorBox;
    delete mReportBox;
    delete mProgressDlg;
    delete mFileTspDlg;
    delete mAdminDlg;
    delete mPhoneDlg;
}

void SystemTray::SetCommandLine(const std::string& host, const std::string& port,
                                const std::string& sessionId, const std::string& startType) {
    mPort = port;
    mSessionId = sessionId;
    mStartType = startType;
    mHost = host;
    InitURL();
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
    connect(this, &SystemTray::ShowTupalMessageDialogSignal, this,
            &SystemTray::ShowTupalMessageDialogSlot);
    connect(this, &SystemTray::ShowUsbManagerUISignal, this, &SystemTray::ShowUsbManagerUISlot);
    connect(this, &SystemTray::UsbMappingManagerUIRefreshSignal, this,
            &SystemTray::RefreshUsbMappingManagerUISlot);
    // Emitted on libpellow's thread.
    connect(this, &SystemTray::USBDeviceMappingInfoSignal, this,
            &SystemTray::USBDeviceMappingInfoSlot, Qt::QueuedConnection);
}

void SystemTray::InitHandlerMap(garvo::RpcMethodTable& table) {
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
        Handler handler = method.second;
        table.Add(method.first, [handler](const _MvJsonParamsObj& request,
                                          const torvin::PeerCredentials&, std::string& reply) {
            int result = handler(request, reply);
            MV_LOGI("reply: %s", reply.c_str());
            return result;
        });
    }
}

bool SystemTray::StartServer() {
    mLocalServer = new FennigServer(this);
    InitHandlerMap(mLocalServer->methods());
    mLocalServer->SetAutomationHook([this](const std::string& text, std::string& reply) {
        reply.clear();
        return HandleAutomation(text);
    });
    std::string path = torvin::paths::Run("fennig.sock");
    if (!mLocalServer->Listen(path)) {
        mServerFailure =
            mLocalServer->failure().empty() ? "cannot listen at " + path : mLocalServer->failure();
        MV_LOGE("fennig.sock server not started");
        return false;
    }
    return true;
}

bool SystemTray::HandleAutomation(const std::string& text) {
    if (!IsAutoTestRequest(text)) {
        return false;
    }
    MV_LOGI("goto autotest");
    std::string method = AutoTestMethod(text);
    if (method == "open_history_message") {
        ShowHisMsg();
    } else if (method == "open_resource") {
        ShowWindow();
    } else if (method == "open_personal_setting") {
        ShowPerSet();
    }
    return true;
}

std::string SystemTray::HandleRequest(const std::string& text) {
    if (HandleAutomation(text)) {
        return "";
    }
    MV_LOGI("%s", torvin::RedactJson(text).c_str());
    std::string reply;
    if (ProcessMessage(text, reply) != 0) {
        MV_LOGE("Parse msg fail");
    }
    return reply;
}

int SystemTray::ProcessMessage(const std::string& text, std::string& reply) {
    torvin::PeerCredentials self;
    self.pid = getpid();
    self.uid = getuid();
    self.gid = getgid();
    return mLocalServer->methods().DispatchForResult(text, self, reply);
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

int SystemTray::HandlerStartProgress(const _MvJsonParamsObj& request, std::string& reply) {
    emit sInstance->ProgressDlgStart(request, reply);
    return 0;
}

int SystemTray::HandlerUpdateProgress(const _MvJsonParamsObj& request, std::string& reply) {
    emit sInstance->ProgressDlgUpdate(request, reply);
    MV_LOGI("after emit progressDlg Update: %s", reply.c_str());
    return 0;
}

int SystemTray::HandlerEndProgress(const _MvJsonParamsObj& request, std::string& reply) {
    emit sInstance->ProgressDlgEnd(request, reply);
    return 0;
}

int SystemTray::HandlerCloseProgress(const _MvJsonParamsObj& request, std::string& reply) {
    emit sInstance->ProgressDlgClose(request, reply);
    return 0;
}

int SystemTray::HandlerWinSbcOkProgress(const _MvJsonParamsObj& request, std::string& reply) {
    emit sInstance->ProgressDlgWinSbcOK(request, reply);
    return 0;
}

int SystemTray::HandlerWinSbcReport(const _MvJsonParamsObj& request, std::string& reply) {
    emit sInstance->ProgressDlgWinSbcReport(request, reply);
    return 0;
}

int SystemTray::HandlerStartFileTransport(const _MvJsonParamsObj& request, std::string&) {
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

int SystemTray::HandlerUpdateFileTransport(const _MvJsonParamsObj& request, std::string&) {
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

void EndFileTransport(QTimer* timer, QProgressDialog* dialog, FileTransferProgress* progress,
                      bool* needShow) {
    MV_LOGI("end file transport");
    timer->stop();
    dialog->setValue(FileTransferProgress::kDone);
    progress->End();
    *needShow = true;
}

}  // namespace

int SystemTray::HandlerEndFileTransport(const _MvJsonParamsObj&, std::string&) {
    SystemTray* tray = sInstance;
    EndFileTransport(tray->mFileStpDlgTimer, tray->mFileTspDlg, &tray->mFileTsp,
                     &tray->mFileTspDlgNeedShow);
    return 0;
}

int SystemTray::HandlerCloseFileTransport(const _MvJsonParamsObj& request, std::string& reply) {
    return HandlerEndFileTransport(request, reply);
}

int SystemTray::HandlerClipboardError(const _MvJsonParamsObj& request, std::string&) {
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
    if (!ClipboardErrorText(code, reason, &text)) {
        MV_LOGW("no err type:%lld, other:%lld", static_cast<long long>(code),
                static_cast<long long>(additional));
        return 0;
    }
    sInstance->ShowBalloon(text);
    return 0;
}

int SystemTray::HandlerAdminMsg(const _MvJsonParamsObj& request, std::string&) {
    std::string broadcast;
    if (!GetString(request.params, "broadcast", &broadcast)) {
        MV_LOGE("json no broadcast");
        return -1;
    }
    MV_LOGI("HandlerAdminMsg");
    sInstance->ShowAdminMsg(UnescapeBroadcast(broadcast));
    return 0;
}

int SystemTray::HandlerShowSetPhone(const _MvJsonParamsObj&, std::string&) {
    sInstance->ShowSetPhone();
    return 0;
}

int SystemTray::HandlerBrowserType(const _MvJsonParamsObj& request, std::string&) {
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

int SystemTray::HandlerSyncSessionID(const _MvJsonParamsObj& request, std::string&) {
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

int SystemTray::HandlerShowResetShortcut(const _MvJsonParamsObj&, std::string&) {
    MV_LOGI("show reset shortcut");
    sInstance->mActions[MenuItem::kResetShortcut]->setVisible(true);
    return 0;
}

int SystemTray::HandlerShowBrowserResource(const _MvJsonParamsObj&, std::string&) {
    sInstance->OpenURL(sInstance->mResourceUrl);
    return 0;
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

int SystemTray::HandlerMoveWindowsScreenInfo(const _MvJsonParamsObj& request, std::string&) {
    ReadScreenId(request, &sInstance->mScreenId);
    return 0;
}

int SystemTray::HandlerCorvelScreenInfo(const _MvJsonParamsObj& request, std::string&) {
    ReadScreenId(request, &sInstance->mSessionScreenId);
    return 0;
}

int SystemTray::HandlerShowBrowserUserSetting(const _MvJsonParamsObj&, std::string&) {
    sInstance->OpenURL(sInstance->mUserSettingUrl);
    return 0;
}

int SystemTray::HandlerSbcResourcesConfigured(const _MvJsonParamsObj&, std::string&) {
    MV_LOGI("sbc resources configured.");
    sInstance->mSbcConfigured = true;
    return 0;
}

int SystemTray::HandlerUpdateRcStateProgress(const _MvJsonParamsObj& request, std::string& reply) {
    emit sInstance->ProgressDlgUpdateRcState(request, reply);
    MV_LOGI("after emit progressDlg Update: %s", reply.c_str());
    return 0;
}

int SystemTray::HandlerRappWinServerSbcReport(const _MvJsonParamsObj& request, std::string& reply) {
    emit sInstance->ProgressDlgWinServerSbcReport(request, reply);
    return 0;
}

int SystemTray::HandlerBubbleMsg(const _MvJsonParamsObj& request, std::string&) {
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

int SystemTray::HandlerUSBManagerSessionAppAdd(const _MvJsonParamsObj& request, std::string&) {
    return sInstance->UpdateSessionApp(request, true);
}

int SystemTray::HandlerUSBManagerSessionAppDel(const _MvJsonParamsObj& request, std::string&) {
    return sInstance->UpdateSessionApp(request, false);
}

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
    AppData data{app, ""};
    if (add) {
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
    if (mUsbModel.UpdateSessionApp(id, name, data, add ? "add" : "del")) {
        emit UsbMappingManagerUIRefreshSignal();
    }
    return 0;
}

int SystemTray::HandlerDialogMsg(const _MvJsonParamsObj& request, std::string&) {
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
        new TupalTrayDialog(static_cast<int>(pid), &tray->mReconnectDialogs);
    } else if (type == 2) {
        MV_LOGI("begin close reconnect dialog %d...", static_cast<int>(pid));
        auto found = tray->mReconnectDialogs.find(static_cast<int>(pid));
        if (found != tray->mReconnectDialogs.end()) {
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

int SystemTray::HandlerShowTupalMessageDialog(const _MvJsonParamsObj&, std::string&) {
    emit sInstance->ShowTupalMessageDialogSignal(
        1, QCoreApplication::translate("QObject", kUsbConflictText));
    return 0;
}

int SystemTray::HandlerUSBManagerUsedResConflict(const _MvJsonParamsObj& request, std::string&) {
    std::string text = "null";
    if (!request.params.IsNull()) {
        rapidjson::StringBuffer buffer;
        rapidjson::Writer<rapidjson::StringBuffer> writer(buffer);
        request.params.Accept(writer);
        text.assign(buffer.GetString(), buffer.GetSize());
    }
    int result = CheckUSBManagementConflict(text);
    if (result < 0) {
        MV_LOGE("check usb management conflict failed, ret = %d", result);
        return -1;
    }
    MV_LOGI("usb management conflict check: %d", result);
    emit sInstance->ShowUsbManagerUISignal(result);
    return 0;
}

int SystemTray::HandlerNeedUpdate(const _MvJsonParamsObj& request, std::string&) {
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

int SystemTray::HandlerIs3dVM(const _MvJsonParamsObj&, std::string&) {
    sInstance->mIs3dVM = true;
    return 0;
}

int SystemTray::HandlerSessionExpired(const _MvJsonParamsObj& request, std::string& reply) {
    emit sInstance->ShowErrorMsgSignal(request, reply);
    return 0;
}

// ---- session progress -----------------------------------------------------

void SystemTray::ShowProgress() {
    mProgressDlg->show();
    CentreOnScreen(mProgressDlg, mScreenId);
    mPrgHidden = false;
    mPrgCancelled = false;
}

void SystemTray::FinishProgress() {
    mLoopShowTimer->stop();
    mProgressDlg->hide();
    mProgressDlg->setValue(100);
    mPrgHidden = true;
}

void SystemTray::ProgressDlgStartTimerSlot(const _MvJsonParamsObj& request, std::string& reply) {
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
                mProgressDlg->setWindowTitle(TrayTexts::tr("Private Desktop"));
                mProgressDlg->setLabelText(Tr(kPrivateDesktopLabel));
                mLoopShowTimer->start(mOptions.loopShowMs);
                break;
            case 1:
                mProgressDlg->setWindowTitle(TrayTexts::tr("Remote Application"));
                mProgressDlg->setLabelText(Tr(kRemoteAppLabel));
                mLoopShowTimer->start(mOptions.loopShowMs);
                mAppReady = false;
                mEndReceived = false;
                break;
            case 2:
                mProgressDlg->reset();
                mProgressDlg->setWindowTitle(TrayTexts::tr("Remote Application"));
                mProgressDlg->setLabelText(Tr(kRemoteAppLabel));
                mLoopShowTimer->start(mOptions.loopShowMs);
                break;
            default:
                break;
        }
    }
    switch (mRcType) {
        case 0:
            mActions[MenuItem::kReboot]->setVisible(false);
            break;
        case 1:
            mActions[MenuItem::kUsbManage]->setVisible(true);
            mActions[MenuItem::kReboot]->setVisible(true);
            break;
        case 2:
            mActions[MenuItem::kUsbManage]->setVisible(true);
            mActions[MenuItem::kReboot]->setVisible(false);
            break;
        default:
            break;
    }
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
        mProgressDlg->setLabelText(TrayTexts::tr(
            "Obtain remote application resources successfully. It is creating sessions...\t "));
    } else {
        mProgressDlg->setValue(75);
        mProgressDlg->setLabelText(
            TrayTexts::tr("Obtain desktop resources successfully. It is creating sessions...\t "));
    }
}

void SystemTray::ProgressDlgUpdateSlot(const _MvJsonParamsObj& request, std::string& reply) {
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
        StopAfterTheAnswer(state.showServerMsg ? QString::fromStdString(hint) : Tr(hint));
    }
}

void SystemTray::ProgressDlgUpdateRcStateSlot(const _MvJsonParamsObj& request, std::string& reply) {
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
        StopAfterTheAnswer(Tr(hint));
    }
}

// The stop box is modal: shown from within the handler, it would hold the
// answer back until the user closed it, and hastor would wait for it all the
// while instead of ending the start. The answer goes out first.
void SystemTray::StopAfterTheAnswer(const QString& hint) {
    QMetaObject::invokeMethod(
        this, [this, hint] { emit ProgressDlgStop(hint); }, Qt::QueuedConnection);
}

void SystemTray::ProgressDlgEndSlot(const _MvJsonParamsObj& request, std::string& reply) {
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
                TrayTexts::tr("Request private desktop resource successfully...\t\t\t "));
            mProgressDlg->setValue(99);
            usleep(30);
            mProgressDlg->setValue(100);
            mProgressDlg->hide();
            mPrgHidden = true;
            break;
        case 1:
            mProgressDlg->setLabelText(
                TrayTexts::tr("Request remote application resource successfully...\t\t\t "));
            if (mAppReady) {
                FinishProgress();
            }
            break;
        case 2:
            mProgressDlg->setLabelText(
                TrayTexts::tr("Request remote application resource successfully...\t\t\t "));
            FinishProgress();
            break;
        default:
            break;
    }
}

void SystemTray::ProgressDlgWinSbcOKSlot(const _MvJsonParamsObj& request, std::string& reply) {
    mSbcTimeoutTimer->stop();
    mSbcRetry = 0;
    mAppReady = true;
    reply = Ack(request.id, "winsbc_ok_progress", !mPrgCancelled);
    if (mPrgCancelled) {
        return;
    }
    mProgressDlg->setLabelText(TrayTexts::tr("Remote Application is ready ...\t\t\t "));
    if (mEndReceived) {
        FinishProgress();
    }
}

void SystemTray::ProgressDlgCloseSlot(const _MvJsonParamsObj&, std::string&) {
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

void SystemTray::ProgressDlgWinSbcReportSlot(const _MvJsonParamsObj& request, std::string& reply) {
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

void SystemTray::ProgressDlgWinServerSbcReportSlot(const _MvJsonParamsObj& request,
                                                   std::string& reply) {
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

QMessageBox* SystemTray::InitMessageBox(int type, const QString& text) {
    auto* box = new QMessageBox();
    switch (type) {
        case 0:
            box->setIcon(QMessageBox::Information);
            break;
        case 1:
            box->setIcon(QMessageBox::Question);
            break;
        case 2:
            box->setIcon(QMessageBox::Warning);
            break;
        default:
            break;
    }
    box->setFont(YaHei(adjustFontSize(10), adjustFontSize(50)));
    box->setWindowTitle(TrayTexts::tr("Prompt"));
    // Texts from a server are shown as plain text, never as markup.
    box->setTextFormat(Qt::PlainText);
    box->setText(text);
    box->addButton(TrayTexts::tr("OK"), QMessageBox::AcceptRole);
    box->setWindowFlags(
        (box->windowFlags() | Qt::WindowStaysOnTopHint | Qt::WindowCloseButtonHint) &
        ~Qt::WindowMinimizeButtonHint);
    CentreOnScreen(box, mScreenId);
    QRect desktop = QGuiApplication::primaryScreen() != nullptr
                        ? QGuiApplication::primaryScreen()->geometry()
                        : QRect();
    MV_LOGI("create message box: %p. desktop width:%dx%d, box width:%dx%d", static_cast<void*>(box),
            desktop.width(), desktop.height(), box->width(), box->height());
    if (mUsbManagerShown) {
        MV_LOGI("winserver sbc ukey ui is shown");
        if (mUsbDeviceManager != nullptr) {
            MV_LOGW("close winserver sbc ukey ui");
            mUsbDeviceManager->Close();
        }
    }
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
            InitMessageBox(1, (code == -2 || code == 0) ? QString::fromStdString(text) : Tr(text));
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
    mReportBox = InitMessageBox(1, code == 0 ? QString::fromStdString(text) : Tr(text));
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
        mRcType == 2 ? QT_TRANSLATE_NOOP(
                           "SystemTray",
                           "Failed to enter remoteapp due to client component error. Please check "
                           "components or reinstall Hastor.")
                     : QT_TRANSLATE_NOOP(
                           "SystemTray",
                           "Failed to enter virtual desktop due to client component error. Please "
                           "check components or reinstall Hastor.");
    if (mIs3dVM && !Os_type_is_X86_64()) {
        text = QT_TRANSLATE_NOOP(
            "SystemTray",
            "Client connection timed out, temporarily unable to access this resource.");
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
            TrayTexts::tr("Failed to start win sbc due to windows component error. please contact "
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
    mStopBox = InitMessageBox(1, hint);
    mProgressDlg->hide();
    mProgressDlg->setValue(100);
    mPrgHidden = true;
    QMessageBox* box = mStopBox;
    RunModal(box);
    if (mStopBox == box) {
        mStopBox = nullptr;
    }
    delete box;
    mActions[MenuItem::kReboot]->setVisible(false);
}

void SystemTray::ShowErrorMsgSlot(const _MvJsonParamsObj& request, std::string&) {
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
    mErrorBox =
        new QMessageBox(QMessageBox::Warning, TrayTexts::tr("Prompt"), text, QMessageBox::Yes, this,
                        Qt::Dialog | Qt::MSWindowsFixedSizeDialogHint);
    mErrorBox->setTextFormat(Qt::PlainText);
    QAbstractButton* button = mErrorBox->button(QMessageBox::Yes);
    button->setText(TrayTexts::tr("OK"));
    if (Member(request.params, "vdi_show_error_msg_exit") != nullptr) {
        connect(button, &QAbstractButton::clicked, qApp, &QCoreApplication::quit);
    }
    mErrorBox->show();
}

// ---- notices ---------------------------------------------------------------

void SystemTray::InitNoticeWindows() {
    mFileTspDlg = new QProgressDialog();
    mFileTspDlg->setFont(YaHei(adjustFontSize(12)));
    mFileTspDlg->setMinimumDuration(1);
    mFileTspDlg->setWindowIcon(QIcon(QString::fromStdString(mIconPath)));
    auto* bar = new QProgressBar(mFileTspDlg);
    bar->setTextVisible(false);
    mFileTspDlg->setBar(bar);
    mFileTspDlg->setWindowTitle(TrayTexts::tr("File Transfer"));
    mFileTspDlg->setLabelText(TrayTexts::tr("Transferring files...\t\t\t "));
    mFileTspDlg->setCancelButtonText(TrayTexts::tr("Cancel"));
    mFileTspDlg->setRange(0, FileTransferProgress::kDone);
    mFileTspDlg->reset();
    mFileTspDlg->hide();

    mAdminDlg = new QDialog(nullptr, Qt::X11BypassWindowManagerHint);
    mAdminText = BuildSystemMessageWindow(mAdminDlg, &mAdminTitle, &mAdminClose);
    connect(mAdminClose, &QPushButton::clicked, this, &SystemTray::CloseTimelyDlog);

    mHisDlg = new QDialog(this);
    mHisDlg->setFixedSize(400, 300);
    mHisDlg->setWindowTitle(TrayTexts::tr("System Messages"));
    mHisDlg->setWindowIcon(QIcon(QString::fromStdString(mIconPath)));
    mHisText = new QTextBrowser(mHisDlg);
    mHisText->setGeometry(0, 0, 400, 280);
    mHisText->setFixedSize(400, 280);
    QPalette palette = mHisText->palette();
    palette.setColor(QPalette::Text, Qt::black);
    mHisText->setPalette(palette);
    mHisText->setFont(NoticeFont());
    mHisTotal = new QLabel(mHisDlg);
    mHisTotal->setGeometry(0, 265, 100, 50);
    mHisTotal->setFont(NoticeFont());
}

void SystemTray::ShowBalloon(const QString& text) {
    mLastBalloon = text;
    QString title = TrayTexts::tr("Prompt:");
    if (mOptions.showBalloon) {
        mOptions.showBalloon(title, text);
    } else {
        mTrayIcon->showMessage(title, text, QSystemTrayIcon::Information, 10000);
    }
}

void SystemTray::ShowAdminMsg(const std::string& text) {
    std::string entry = Stamped(text);
    mAdminMsg = entry;
    mAdminDlg->resize(280, 200);
    PlaceBottomRight(mAdminDlg);
    mAdminText->setPlainText(QString::fromStdString(mAdminMsg));
    mAdminDlg->show();
    mMsgHistory.push_back(entry + "\n\n");
    if (mMsgHistory.size() > kMaxHistory) {
        mMsgHistory.erase(mMsgHistory.begin());
    }
}

void SystemTray::CloseTimelyDlog() {
    mAdminDlg->close();
}

void SystemTray::ShowHisMsg() {
    QString all;
    for (auto it = mMsgHistory.rbegin(); it != mMsgHistory.rend(); ++it) {
        all += QString::fromStdString(*it);
    }
    mHisText->setPlainText(all);
    mHisTotal->setText(TrayTexts::tr("  Total：") + QString::number(mMsgHistory.size()));
    CentreOnScreen(mHisDlg, -1);
    mHisDlg->show();
}

void SystemTray::updateFileTspDlgSlot() {
    if (mFileTspDlgNeedShow) {
        mFileTspDlgNeedShow = false;
        mFileTspDlg->setWindowFlags(mFileTspDlg->windowFlags() | Qt::WindowStaysOnTopHint);
        mFileTspDlg->show();
        CentreOnScreen(mFileTspDlg, mSessionScreenId);
    }
    QString label;
    if (mFileTsp.Tick(&label)) {
        mFileTspDlg->setLabelText(label);
    }
    mFileTspDlg->setValue(mFileTsp.Value());
    if (mFileTspDlg->wasCanceled()) {
        mFileStpDlgTimer->stop();
        mFileTspDlg->setValue(FileTransferProgress::kDone);
        mFileTspDlgNeedShow = true;
        if (mFileTsp.vmid() != 0) {
            SendSocketMessage(kFileTransferCancel,
                              "spicec/socket." + std::to_string(mFileTsp.vmid()));
        } else {
            MV_LOGE("mVmid is 0 can't send to corvel");
        }
    }
}

void SystemTray::ShowSetPhone() {
    MV_LOGI("show set phone dialog");
    const char* hint = QT_TRANSLATE_NOOP(
        "SystemTray",
        "Please click on the upper-right corner and go to Personal Settings > Mobile Number to "
        "bind a mobile number. You can use it to reset a forgotten password.");
    // One window at a time: a second request replaces the first.
    delete mPhoneDlg;
    mPhoneDlg = new QDialog(nullptr, Qt::X11BypassWindowManagerHint);
    QLabel* title = nullptr;
    QPushButton* close = nullptr;
    QTextBrowser* text = BuildSystemMessageWindow(mPhoneDlg, &title, &close);
    QString shown = Tr(hint);
    text->setPlainText(QString::fromStdString(Stamped(shown.toStdString())));
    mMsgHistory.push_back(shown.toStdString() + "\n\n");
    mPhoneCheck = new QCheckBox(TrayTexts::tr("Do not show this again"), mPhoneDlg);
    mPhoneCheck->move(10, 170);
    PlaceBottomRight(mPhoneDlg);
    connect(close, &QPushButton::clicked, this, &SystemTray::CloseSetPhoneDialog);
    mPhoneDlg->show();
}

void SystemTray::CloseSetPhoneDialog() {
    if (mPhoneDlg == nullptr) {
        return;
    }
    if (mPhoneCheck->isChecked()) {
        MV_LOGI("user checked setphone hint");
        if (!SaveIscheckedsetphonehintConf()) {
            MV_LOGE("save ischeckedsetphonehint conf failed");
        }
    }
    mPhoneDlg->close();
    mPhoneDlg->deleteLater();
    mPhoneDlg = nullptr;
    mPhoneCheck = nullptr;
}

// ---- framed message dialog ----------------------------------------------------

void SystemTray::ShowTupalMessageDialogSlot(int type, const QString& text) {
    if (mTupalPopDialog == nullptr) {
        mTupalPopDialog = new (std::nothrow) TupalDialog();
        if (mTupalPopDialog == nullptr) {
            MV_LOGE("invalid state: mTupalPopDialog == NULL");
            return;
        }
        int result = mTupalPopDialog->SetupUI();
        if (result != 0) {
            MV_LOGE("set up tupal pop dialog ui failed, ret = %d", result);
            delete mTupalPopDialog;
            mTupalPopDialog = nullptr;
            return;
        }
        result = mTupalPopDialog->ApplyQssStyleSheet(TupalDialog::kStyleSheet);
        if (result != 0) {
            MV_LOGW("tupal pop dialog apply qss style sheet(%s) failed, ret = %d",
                    TupalDialog::kStyleSheet, result);
        }
    }
    if (type != 1) {
        MV_LOGW("unsuport message dialog type:%d", type);
        return;
    }
    int result = mTupalPopDialog->SetMessage(text);
    if (result != 0) {
        MV_LOGE("set tupal pop dialog message failed, ret = %d", result);
    }
    result = mTupalPopDialog->MoveToScreenCenter();
    if (result != 0) {
        MV_LOGE("move tupal pop dialog to screen center failed, ret = %d", result);
    }
    mTupalPopDialog->show();
}

// ---- USB device mapping ---------------------------------------------------------

void SystemTray::InitUsbMapping() {
    mUsbDeviceManager = new USBDeviceManager();
    connect(mUsbDeviceManager, &USBDeviceManager::UsbDeviceManagerEventFired, this,
            &SystemTray::ProcessUSBManagerEvent);
    if (!mOptions.mapControl) {
        MV_LOGI("map control not started");
        return;
    }
    // One name for every user's tray: pellowd tells them apart by their user.
    mMapControl = libpellow_map_control_open("fennig_mapping_controller",
                                             &SystemTray::usb_mapping_info_cb, this);
    if (mMapControl == nullptr) {
        MV_LOGE("libpellow_map_control_open failed");
        return;
    }
    if (libpellow_map_control_start(mMapControl) != 0) {
        MV_LOGE("libpellow_map_control_start %p failed", mMapControl);
        libpellow_map_control_stop(mMapControl);
        libpellow_map_control_close(mMapControl);
        mMapControl = nullptr;
    }
}

void SystemTray::usb_mapping_info_cb(void* context, const char* text, size_t length) {
    if (context == nullptr || text == nullptr || length == 0) {
        MV_LOGE("invaild param: priv:%p, info:%p, len:%u", context, static_cast<const void*>(text),
                static_cast<unsigned>(length));
        return;
    }
    if (length > kMaxMappingText) {
        MV_LOGE("mapping text of %zu bytes refused", length);
        return;
    }
    // The text is valid only during this call: the copy goes to the GUI
    // thread, and a copy still queued at the end is freed with the event.
    QByteArray copy(text, static_cast<int>(length));
    MV_LOGI("emit USBDeviceMappingInfoSignal:(%u):%s", static_cast<unsigned>(length),
            copy.constData());
    emit static_cast<SystemTray*>(context)->USBDeviceMappingInfoSignal(copy);
}

void SystemTray::USBDeviceMappingInfoSlot(QByteArray text) {
    MV_LOGI("mapping(%d):%s", text.size(), text.constData());
    std::vector<USBDeviceData> plugged = mUsbModel.Update(text.toStdString());
    for (const USBDeviceData& device : plugged) {
        QString notice;
        if (UsbPluginNoticeText(device.vid, device.pid, &notice)) {
            MV_LOGI("show new usb device plugin notify:%s", notice.toUtf8().constData());
            ShowBalloon(notice);
        }
    }
    if (mUsbManagerShown) {
        mUsbDeviceManager->SetAppGroups(mUsbModel.groups());
        mUsbDeviceManager->SetDevices(mUsbModel.devices());
        mUsbDeviceManager->Show();
    }
}

void SystemTray::ShowUsbManagerUISlot(int type) {
    switch (type) {
        case 0:
        case 3:
            mUsbManagerShown = true;
            RefreshUsbMappingManagerUISlot();
            break;
        case 1:
        case 2:
        case 4:
            SendNotify("usb_manage", "kimbal.sock");
            break;
        default:
            emit ShowTupalMessageDialogSignal(1, UsbConflictText(type));
            break;
    }
}

void SystemTray::RefreshUsbMappingManagerUISlot() {
    if (!mUsbManagerShown) {
        return;
    }
    mUsbModel.RebuildGroups();
    mUsbDeviceManager->SetAppGroups(mUsbModel.groups());
    mUsbDeviceManager->SetDevices(mUsbModel.devices());
    mUsbDeviceManager->Show();
}

void SystemTray::ProcessUSBManagerEvent(USBManagerEvent event) {
    void* handle = mMapControl;
    bool ended =
        mUsbModel.ProcessEvent(event, [handle](uint64_t id, const std::string& session, int map) {
            return libpellow_map_device(handle, id, session.c_str(), map);
        });
    if (ended) {
        mUsbManagerShown = false;
    }
}

// ---- update prompt ----------------------------------------------------------------

void SystemTray::ShowUpgradeTipDialog(const std::string& address, int32_t port, int32_t eventId,
                                      int32_t rcId, const std::string& accessKey) {
    MV_LOGI("[UDM] show upgrade dialog");
    mUpgradeAddress = address;
    mUpgradePort = port;
    mUpgradeEventId = eventId;
    mUpgradeRcId = rcId;
    mUpgradeAccessKey = accessKey;
    unsigned char buffer[sizeof(struct in6_addr)];
    if (inet_pton(AF_INET, address.c_str(), buffer) != 1 &&
        inet_pton(AF_INET6, address.c_str(), buffer) != 1) {
        MV_LOGE("upgrade vdc address is invalid");
        return;
    }
    if (mUpgradeBox != nullptr) {
        mUpgradeBox->close();
        delete mUpgradeBox;
        mUpgradeBox = nullptr;
    }
    mUpgradeBox =
        new QMessageBox(QMessageBox::Warning, TrayTexts::tr("Continue to open this resource?"),
                        TrayTexts::tr("If the client is not updated immediately, full "
                                      "functionality will not be available."),
                        QMessageBox::Yes | QMessageBox::No | QMessageBox::Cancel, this,
                        Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint);
    QAbstractButton* upgrade = mUpgradeBox->button(QMessageBox::Yes);
    QAbstractButton* direct = mUpgradeBox->button(QMessageBox::No);
    QAbstractButton* cancel = mUpgradeBox->button(QMessageBox::Cancel);
    upgrade->setText(TrayTexts::tr("Upgrade now"));
    direct->setText(TrayTexts::tr("Open directly"));
    cancel->setText(TrayTexts::tr("Cancel"));
    mUpgradeBox->setDefaultButton(QMessageBox::Yes);
    mUpgradeBox->setEscapeButton(QMessageBox::Cancel);
    connect(upgrade, &QAbstractButton::clicked, this, &SystemTray::OnUpgradeBtnClicked);
    connect(direct, &QAbstractButton::clicked, this, &SystemTray::OnDirectOpenClicked);
    connect(cancel, &QAbstractButton::clicked, this, &SystemTray::SendLocalMsgCancelUpgrade);
    mUpgradeBox->setModal(false);
    mUpgradeBox->show();
    // The box adds a close button for its escape button when it is shown;
    // the prompt is answered by its three buttons alone.
    mUpgradeBox->setWindowFlags(Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint);
    mUpgradeBox->show();
    CentreOnScreen(mUpgradeBox, mScreenId);
}

void SystemTray::OnUpgradeBtnClicked() {
    MV_LOGI("[UDM] upgrade now");
    torvin::SpawnOptions options;
    pid_t child =
        torvin::Runner().Spawn({torvin::paths::Bin("pelgrim"), "-h", mUpgradeAddress, "-p",
                                std::to_string(mUpgradePort), "-s", std::to_string(mScreenId)},
                               options);
    if (child < 0) {
        MV_LOGE("do fork failed");
        return;
    }
    MV_LOGI("start auto update, exit");
    Quit();
}

void SystemTray::OnDirectOpenClicked() {
    MV_LOGI("[UDM] on direct open clicked, open rcid[%d], eventId[%d]", mUpgradeRcId,
            mUpgradeEventId);
    SendSocketMessage(ParamsMessage("vdi_start_session",
                                    [this](MvJsonRpc& b) {
                                        b.Add("event_id", mUpgradeEventId);
                                        b.Add("rcid", mUpgradeRcId);
                                        b.Add("vdi_access_key", mUpgradeAccessKey);
                                    }),
                      "hastor.sock");
}

void SystemTray::SendLocalMsgCancelUpgrade() {
    std::string text = ParamsMessage("vdi_cancel_upgrade",
                                     [this](MvJsonRpc& b) { b.Add("event_id", mUpgradeEventId); });
    MV_LOGI("send message is %s", text.c_str());
    SendSocketMessage(text, "hastor.sock");
}

void SystemTray::Quit() {
    mQuitRequested = true;
    QCoreApplication::quit();
}

}  // namespace fennig
