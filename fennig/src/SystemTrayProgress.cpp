// The session progress: its dialog, its timers and the boxes that end a
// start, driven by hastor's progress reports.
#include <unistd.h>

#include <QAbstractButton>
#include <QGuiApplication>
#include <QScreen>

#include "PeerRequests.h"
#include "SystemTray.h"
#include "SystemTrayShared.h"
#include "Torvin/LogFile.h"
#include "UsbDeviceManager.h"
#include "WindowPlace.h"

namespace fennig {

// The three timers are parented to the tray and none is started here. The loop timer animates the
// bar, while the other two end a start that hastor does not finish in time.
void SystemTray::InitSessionConTimer() {
    mLoopShowTimer = new QTimer(this);
    mPrgTimeoutTimer = new QTimer(this);
    mSbcTimeoutTimer = new QTimer(this);
    connect(mLoopShowTimer, &QTimer::timeout, this, &SystemTray::ProgressDlgLoopShowSlot);
    connect(mPrgTimeoutTimer, &QTimer::timeout, this, &SystemTray::PrgDlgTimeoutSlot);
    connect(mSbcTimeoutTimer, &QTimer::timeout, this, &SystemTray::PrgWinSBCTimeoutSlot);
}

void SystemTray::Ack(garvo::RpcAnswer& answer, const std::string& key, bool success) {
    // Writes "success" or "failed" under key in the answer's result.
    answer.ResultMember(key, success ? "success" : "failed");
}

// Clears both flags, so showing the dialog again also ends a previous cancelled state.
void SystemTray::ShowProgress() {
    mProgressDlg->show();
    CentreOnScreen(mProgressDlg, mScreenId);
    mPrgHidden = false;
    mPrgCancelled = false;
}

// Leaves mPrgCancelled untouched and stops only the loop timer; the timeout timers keep whatever
// state they have.
void SystemTray::FinishProgress() {
    mLoopShowTimer->stop();
    mProgressDlg->hide();
    mProgressDlg->setValue(100);
    mPrgHidden = true;
}

// rc_type must be an unsigned integer. It is stored even when the dialog is already visible, which
// changes how later reports are handled. The "status" ack tells hastor whether the progress was
// hidden, that is, whether this start took over the dialog.
void SystemTray::ProgressDlgStartTimerSlot(const _MvJsonParamsObj& request,
                                           garvo::RpcAnswer& answer) {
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
    Ack(answer, "status", mPrgHidden);
    // Only a hidden dialog is retitled and animated: 0 is the private desktop, 1 a remote
    // application that also waits for the winsbc OK, and 2 a remote application whose dialog is
    // reset first. Other values set up nothing.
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
                // Type 1 finishes only after both end_progress and the winsbc OK have arrived, in
                // either order. Clearing both flags here keeps reports from an earlier start from
                // counting.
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
    // Menu entries follow the type even while a start is running: 0 hides reboot and leaves USB as
    // it was, 1 shows both, and 2 shows USB and hides reboot.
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
    // The value runs 1..60 and wraps, for example 59, 60, 1, so the bar never reaches 100 while
    // waiting. The first tick after a start shows the dialog, because it is still marked hidden.
    mProgressDlg->setValue(static_cast<int>(mPrgValue));
    mPrgValue = mPrgValue == 60 ? 1 : mPrgValue + 1;
    if (mProgressDlg->wasCanceled()) {
        mLoopShowTimer->stop();
        mProgressDlg->hide();
        mProgressDlg->setValue(100);
        mPrgHidden = true;
        mPrgCancelled = true;
        // On cancel, hastor is told to clear spicec for types 0 and 1 or lomacy for type 2; for
        // any other type nothing is sent.
        if (mRcType == 0 || mRcType == 1) {
            SendNotify("clear_spicec", morvane::shared::kHastorSocket);
        } else if (mRcType == 2) {
            SendNotify("clear_lomacy", morvane::shared::kHastorSocket);
        }
        MV_LOGI("progress was canceled");
    }
}

void SystemTray::ProcessQueryStateSuccess(garvo::RpcAnswer& answer) {
    // Acks failure once the user has cancelled, and leaves the dialog alone. Only the desktop type
    // jumps to 75; remote applications change only the label.
    Ack(answer, "update_progress_state", !mPrgCancelled);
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

void SystemTray::ProgressDlgUpdateSlot(const _MvJsonParamsObj& request, garvo::RpcAnswer& answer) {
    const rapidjson::Value& params = request.params;
    // All five members must exist before any is read. The four numbers are then read as int64 and
    // narrowed: ret to int32, res_state and res_error to uint32 (so -1 becomes 4294967295), and
    // show_server_msg is true when nonzero.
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
    // A start that goes on arms the start timeout, and for type 1 also the SBC timeout.
    if (QueryStateGoesOn(state)) {
        ProcessQueryStateSuccess(answer);
        mPrgTimeoutTimer->start(mOptions.startTimeoutMs);
        if (mRcType == 1) {
            mSbcTimeoutTimer->start(mOptions.sbcTimeoutMs);
        }
        return;
    }
    // On failure, a silent hint shows no box. Otherwise the server's own text is shown unchanged
    // when show_server_msg is set, and a translated hint is shown when it is not.
    Ack(answer, "update_progress_state", false);
    bool silent = false;
    std::string hint = QueryFailedHint(state, &silent);
    if (!silent && !mPrgCancelled) {
        StopAfterTheAnswer(state.showServerMsg ? QString::fromStdString(hint) : Tr(hint));
    }
}

void SystemTray::ProgressDlgUpdateRcStateSlot(const _MvJsonParamsObj& request,
                                              garvo::RpcAnswer& answer) {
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
    // Success needs both values to be zero after narrowing to int32. Unlike ProgressDlgUpdateSlot,
    // this never arms the SBC timeout.
    if (static_cast<int32_t>(ret) == 0 && static_cast<int32_t>(resError) == 0) {
        ProcessQueryStateSuccess(answer);
        mPrgTimeoutTimer->start(mOptions.startTimeoutMs);
        return;
    }
    Ack(answer, "update_progress_state", false);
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
    // The hint is captured by value, and the queued call runs on a later pass of the event loop,
    // after the handler has returned with its answer.
    QMetaObject::invokeMethod(
        this, [this, hint] { emit ProgressDlgStop(hint); }, Qt::QueuedConnection);
}

void SystemTray::ProgressDlgEndSlot(const _MvJsonParamsObj&, garvo::RpcAnswer& answer) {
    // Stopped before the cancel check, so a cancelled start cannot time out either. mEndReceived
    // is set in every case, for the winsbc OK to test.
    mPrgTimeoutTimer->stop();
    mEndReceived = true;
    Ack(answer, "end_progress", !mPrgCancelled);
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
            // usleep takes microseconds, so this pauses 30 µs between the 99 and 100 steps.
            usleep(30);
            mProgressDlg->setValue(100);
            mProgressDlg->hide();
            mPrgHidden = true;
            break;
        case 1:
            mProgressDlg->setLabelText(
                TrayTexts::tr("Request remote application resource successfully...\t\t\t "));
            // Type 1 finishes here only if the winsbc OK came first; otherwise
            // ProgressDlgWinSbcOKSlot finishes it.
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

void SystemTray::ProgressDlgWinSbcOKSlot(const _MvJsonParamsObj&, garvo::RpcAnswer& answer) {
    // mAppReady is set even when cancelled, and the SBC timeout and retry count are cleared. The
    // dialog finishes only if end_progress has already arrived.
    mSbcTimeoutTimer->stop();
    mSbcRetry = 0;
    mAppReady = true;
    Ack(answer, "winsbc_ok_progress", !mPrgCancelled);
    if (mPrgCancelled) {
        return;
    }
    mProgressDlg->setLabelText(TrayTexts::tr("Remote Application is ready ...\t\t\t "));
    if (mEndReceived) {
        FinishProgress();
    }
}

void SystemTray::ProgressDlgCloseSlot(const _MvJsonParamsObj&, garvo::RpcAnswer&) {
    // Hides the dialog without writing an answer, touching the cancel flag or stopping the timeout
    // timers.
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

void SystemTray::ProgressDlgWinSbcReportSlot(const _MvJsonParamsObj& request,
                                             garvo::RpcAnswer& answer) {
    // Both timeouts stop before the report is parsed, so a malformed report still ends them, but
    // it gets no ack and no error.
    mPrgTimeoutTimer->stop();
    mSbcTimeoutTimer->stop();
    mSbcRetry = 0;
    int32_t code = 0;
    std::string message;
    if (!ReadReport(request.params, &code, &message)) {
        return;
    }
    Ack(answer, "winsbc_report", !mPrgCancelled);
    if (!mPrgCancelled) {
        emit ProgressWinSbcError(QString::fromStdString(message), code);
    }
}

void SystemTray::ProgressDlgWinServerSbcReportSlot(const _MvJsonParamsObj& request,
                                                   garvo::RpcAnswer& answer) {
    mPrgTimeoutTimer->stop();
    int32_t code = 0;
    std::string message;
    if (!ReadReport(request.params, &code, &message)) {
        return;
    }
    Ack(answer, "rapp_winserversbc_report", !mPrgCancelled);
    // A held-name report must carry an unsigned holder_uid; without one it ends here after the
    // ack, and no error is emitted. The code is set to 0 so ProgressWinServerSbcErrorSlot shows
    // the worded text untranslated.
    if (code == kReportNameHeld) {
        const rapidjson::Value* holder = Member(request.params, "holder_uid");
        if (holder == nullptr || !holder->IsUint()) {
            MV_LOGE("local holder_uid member is error");
            return;
        }
        message = NameHeldErrorText(message, holder->GetUint());
        code = 0;  // worded here, shown as it is
    }
    if (!mPrgCancelled) {
        emit ProgressWinServerSbcError(QString::fromStdString(message), code);
    }
}

// Icons by type: 0 Information, 1 Question, 2 Warning, kErrorBox Critical; any other type has
// none. The box has no parent and is not shown here, so the caller owns and shows it. An open USB
// manager window is closed first.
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
        case kErrorBox:
            box->setIcon(QMessageBox::Critical);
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
    // When set, mOptions.runModal replaces exec().
    if (mOptions.runModal) {
        mOptions.runModal(box);
    } else {
        box->exec();
    }
}

void SystemTray::ProgressWinSbcErrorSlot(const QString& message, int code) {
    // Any previous report box is deleted. A new box is built only when WinSbcErrorText yields a
    // text: codes -2 and 0 show it unchanged, and other codes are translated. The progress is
    // finished whether or not a box appears.
    delete mReportBox;
    mReportBox = nullptr;
    std::string text;
    if (WinSbcErrorText(code, message.toStdString(), &text)) {
        mReportBox = InitMessageBox(
            kErrorBox, (code == -2 || code == 0) ? QString::fromStdString(text) : Tr(text));
    }
    FinishProgress();
    if (mReportBox != nullptr) {
        mReportBox->show();
    }
    // Codes -3, -2 and -50 also have hastor clear spicec.
    if (code == -3 || code == -2 || code == -50) {
        SendNotify("clear_spicec", morvane::shared::kHastorSocket);
    }
}

void SystemTray::ProgressWinServerSbcErrorSlot(const QString& message, int code) {
    delete mReportBox;
    mReportBox = nullptr;
    // Unlike the winsbc case, a box is always built; code 0 keeps the text unchanged, and other
    // codes are translated.
    std::string text = WinServerSbcErrorText(code, message.toStdString());
    mReportBox = InitMessageBox(kErrorBox, code == 0 ? QString::fromStdString(text) : Tr(text));
    FinishProgress();
    mReportBox->show();
}

void SystemTray::PrgDlgTimeoutSlot() {
    mPrgTimeoutTimer->stop();
    // Type 2 gets the remote-application text; types 0 and 1 get the virtual-desktop text. A 3D VM
    // on a host that is not x86_64 gets the timeout text instead, once, because mIs3dVM is cleared
    // here.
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
    // The first expiry retries: hastor is asked to reconnect and the dialog is finished. This
    // timer is not restarted here, so a second expiry needs ProgressDlgUpdateSlot to arm it again.
    // That second expiry gives up: spicec is cleared and a code-0 error is raised.
    if (mSbcRetry != 0) {
        mSbcRetry = 0;
        SendNotify("clear_spicec", morvane::shared::kHastorSocket);
        emit ProgressWinSbcError(
            TrayTexts::tr("Failed to start win sbc due to windows component error. please contact "
                          "administrator"),
            0);
        return;
    }
    mSbcRetry = 1;
    SendNotify("sbc_reconnect", morvane::shared::kHastorSocket);
    FinishProgress();
}

void SystemTray::ProgressDlgStopSlot(const QString& hint) {
    // ShowProgress is called first to clear mPrgCancelled and mPrgHidden, and the dialog is then
    // hidden again before the box runs.
    ShowProgress();
    mLoopShowTimer->stop();
    delete mStopBox;
    mStopBox = InitMessageBox(kErrorBox, hint);
    mProgressDlg->hide();
    mProgressDlg->setValue(100);
    mPrgHidden = true;
    QMessageBox* box = mStopBox;
    RunModal(box);
    // The member is cleared only if the box was not replaced while it ran; the box that ran is
    // deleted either way.
    if (mStopBox == box) {
        mStopBox = nullptr;
    }
    delete box;
    mActions[MenuItem::kReboot]->setVisible(false);
}

void SystemTray::ShowErrorMsgSlot(const _MvJsonParamsObj& request, garvo::RpcAnswer&) {
    std::string message;
    int64_t type = 0;
    QString text;
    // A string error_msg wins. Otherwise a numeric error_msg_type is mapped to its expired-account
    // text, and with neither, nothing is shown.
    if (GetString(request.params, "error_msg", &message)) {
        text = QString::fromStdString(message);
    } else if (GetInt64(request.params, "error_msg_type", &type)) {
        text = Tr(ExpiredErrorText(type));
    } else {
        MV_LOGW("no error message to show");
        return;
    }
    // Any previous box is closed and deleted, so one error box is open at a time.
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
    // The mere presence of vdi_show_error_msg_exit, whatever its value, makes OK quit the whole
    // application.
    if (Member(request.params, "vdi_show_error_msg_exit") != nullptr) {
        connect(button, &QAbstractButton::clicked, qApp, &QCoreApplication::quit);
    }
    mErrorBox->show();
}

}  // namespace fennig
