// The tray object's construction, start-up and end, and fennig.sock's entry
// for our own user; its jobs are defined in the other SystemTray*.cpp files.
#include "SystemTray.h"

#include <sys/utsname.h>
#include <unistd.h>

#include <QApplication>
#include <QDesktopWidget>
#include <QImageReader>
#include <QProgressBar>
#include <cstring>
#include <limits>

#include "FennigRequest.h"
#include "OwnProcess.h"
#include "PeerRequests.h"
#include "SystemTrayShared.h"
#include "Torvin/LogFile.h"
#include "Torvin/Paths.h"
#include "Torvin/Redact.h"
#include "TupalDialog.h"
#include "UsbDeviceManager.h"
#include "libpellow.h"

// The program's resources live in the static core library, so they are
// registered by hand (outside any namespace, as the macro requires).
static void InitFennigResources() {
    // The lambda runs once, at the first call, so the resource is registered only once however
    // many trays are built.
    static const bool done = [] {
        Q_INIT_RESOURCE(fennig);
        return true;
    }();
    (void)done;
}

namespace fennig {

// Set only at the end of a constructor whose server is listening, and cleared first in the
// destructor, so it stays null for a tray that could not listen.
SystemTray* SystemTray::sInstance = nullptr;

// Scales a point size by 96 over the logical DPI: 12 at 192 DPI gives 6, and at 96 DPI it stays
// 12. With no desktop the DPI is taken as 96, and a non-positive DPI leaves the size unchanged.
// The caller clamps the result to at least 1, since 12 at 2000 DPI truncates to 0.
int adjustFontSize(int size) {
    double dpi = QApplication::desktop() != nullptr ? QApplication::desktop()->logicalDpiX() : 96;
    MV_LOGD("desktop logical dpi: %f", dpi);
    if (dpi <= 0) {
        return size;
    }
    return static_cast<int>(size / (dpi / 96.0));
}

// Any machine string that contains "x86_64" counts; a failing uname gives false.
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
    // The configuration comes first because the storage paths are parsed from it. With queryConfig
    // set, this asks the agent and may wait up to the 5000 ms default; a failed query leaves an
    // empty list.
    mRemoteAppConfig = mOptions.queryConfig ? QueryRemoteAppConfig() : mOptions.remoteAppConfig;
    mPathInfo = ParseStoragePaths(mRemoteAppConfig);
    InitFennigResources();
    // Uses the ico resource only when Qt can read ico images; otherwise it uses a PNG from the
    // installed etc pictures.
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
    // With no cancel button, and with auto reset and auto close off, reaching 100 neither hides
    // nor resets the dialog; only the progress slots do.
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
    // Everything the requests use is built above, before the socket listens. On failure
    // mServerFailure holds the reason, hastor is not told and sInstance stays null.
    if (!StartServer()) {
        return;  // a tray that cannot be reached starts nothing more
    }
    if (mOptions.notifyHastor) {
        // Sent only once fennig.sock listens, so hastor hears of a tray it can already reach.
        SendNotify("has_started_tray", morvane::shared::kHastorSocket);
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
    // Dialogs that have already closed have deleted themselves, so their QPointer reads null, and
    // delete on null does nothing.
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
    // An unavailable system tray is only logged; the icon is still made visible.
    if (!QSystemTrayIcon::isSystemTrayAvailable()) {
        MV_LOGE("current system is not support system tray, please install qt component.");
    }
    mTrayIcon->setVisible(true);
    MV_LOGI("tray icon shown, geometry %d,%d %dx%d", mTrayIcon->geometry().x(),
            mTrayIcon->geometry().y(), mTrayIcon->geometry().width(),
            mTrayIcon->geometry().height());
}

// kimbal is told of the quit before the lomacy processes are ended; the notice does not wait for
// an answer.
void SystemTray::PrepareTermination() {
    SendNotify("deal_client_quit", morvane::shared::kKimbalSocket);
    TerminateLomacyProcesses();
}

// The flag is set before the event loop is asked to end, so it is already true when exec returns.
void SystemTray::Quit() {
    mQuitRequested = true;
    QCoreApplication::quit();
}

// Routes the tray's own signals to its slots. Each auto connection runs its slot at once when the
// signal is emitted on the GUI thread, and queues it when the signal comes from another thread.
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

bool SystemTray::StartServer() {
    mLocalServer = new FennigServer(this);
    // The methods are registered before Listen, so the first request already finds its handler.
    InitHandlerMap(mLocalServer->methods());
    // The hook clears the reply and reports whether the text was an automation request, which it
    // then consumes.
    mLocalServer->SetAutomationHook([this](const std::string& text, std::string& reply) {
        reply.clear();
        return HandleAutomation(text);
    });
    std::string path = torvin::paths::Shared(morvane::shared::kFennigSocket);
    if (!mLocalServer->Listen(path)) {
        // When the server gives no reason, the path it could not listen at is used as the reason.
        mServerFailure =
            mLocalServer->failure().empty() ? "cannot listen at " + path : mLocalServer->failure();
        MV_LOGE("fennig.sock server not started");
        return false;
    }
    return true;
}

// Any automation request returns true, so it is consumed even when its method is none of the three
// known ones.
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

// Automation requests get an empty reply and are not logged. Other requests are logged through
// RedactJson, and the reply is returned even when dispatch fails.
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
    // The dispatch runs with this process's own pid, uid and gid as the caller, since this is the
    // entry for our own user.
    torvin::PeerCredentials self;
    self.pid = getpid();
    self.uid = getuid();
    self.gid = getgid();
    return mLocalServer->methods().DispatchForResult(text, self, reply);
}

}  // namespace fennig
