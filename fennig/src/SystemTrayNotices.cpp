// The notices: balloons, the broadcast window and the message history, the
// file-transfer progress, the phone-binding hint and the framed message dialog.
#include <QDateTime>
#include <QGuiApplication>
#include <QProgressBar>
#include <QScreen>
#include <new>

#include "PeerRequests.h"
#include "SystemTray.h"
#include "SystemTrayShared.h"
#include "Torvin/LogFile.h"
#include "TupalDialog.h"
#include "WindowPlace.h"

namespace fennig {

namespace {

// A fixed JSON text sent to corvel when the user cancels a file transfer.
const char kFileTransferCancel[] =
    R"({"method":"dvc_msg", "dvc_type":"RVL_DYNVC_SORREL",  "type": "concell_file_tsp"})";

// The text browsers of the notices: 10 pt, 110 percent letter spacing.
QFont NoticeFont() {
    QFont font = YaHei(10);
    font.setLetterSpacing(QFont::PercentageSpacing, 110);
    return font;
}

// A small window at the bottom-right corner, 40 pixels above the screen's bottom.
void PlaceBottomRight(QWidget* widget) {
    // Uses the full screen geometry, not the available one, with a fixed 40-pixel bottom margin.
    // For example, a 280x200 widget on a 1920x1080 screen goes to x = 1919 + 1 - 280 = 1640 and y
    // = 1079 + 1 - 40 - 200 = 840. Without a primary screen the widget is not moved.
    QScreen* screen = QGuiApplication::primaryScreen();
    if (screen != nullptr) {
        QRect area = screen->geometry();
        widget->move(area.right() + 1 - widget->width(), area.bottom() + 1 - 40 - widget->height());
    }
}

// The title strip, close button and text of a system-message window.
QTextBrowser* BuildSystemMessageWindow(QDialog* dialog, QLabel** titleOut, QPushButton** closeOut) {
    // The 20-pixel title strip sits above the 180-pixel text area, and the X button covers the
    // strip's right 30 pixels. The caller connects the button, so the title and button are handed
    // back through the out-parameters.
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
    // Prefixes the local time to the minute, then puts the text on the next line indented by four
    // spaces: "yyyy-MM-dd hh:mm\n    text".
    return QDateTime::currentDateTime().toString("yyyy-MM-dd hh:mm").toStdString() + "\n    " +
           text;
}

}  // namespace

void SystemTray::InitNoticeWindows() {
    // The transfer dialog's range is 0..FileTransferProgress::kDone. reset and hide leave it idle
    // and hidden until updateFileTspDlgSlot shows it.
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

    // Has no parent and bypasses the X11 window manager, so there is no frame; the title strip and
    // X button from BuildSystemMessageWindow stand in for it.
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

// The text is kept in mLastBalloon before it is shown. When set, mOptions.showBalloon replaces the
// tray balloon, which otherwise asks for 10000 ms (10 s).
void SystemTray::ShowBalloon(const QString& text) {
    mLastBalloon = text;
    QString title = TrayTexts::tr("Prompt:");
    if (mOptions.showBalloon) {
        mOptions.showBalloon(title, text);
    } else {
        mTrayIcon->showMessage(title, text, QSystemTrayIcon::Information, 10000);
    }
}

// The window shows only the latest admin message, while every message also goes into the history.
// The size is restored before PlaceBottomRight because the placement is computed from it.
void SystemTray::ShowAdminMsg(const std::string& text) {
    std::string entry = Stamped(text);
    mAdminMsg = entry;
    mAdminDlg->resize(280, 200);
    PlaceBottomRight(mAdminDlg);
    mAdminText->setPlainText(QString::fromStdString(mAdminMsg));
    mAdminDlg->show();
    AddToHistory(entry);
}

// Entries are separated by a blank line. Past kMaxHistory the oldest entry, at the front, is
// dropped, one per call.
void SystemTray::AddToHistory(const std::string& entry) {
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
    // Walked in reverse so the newest entry is shown first. The total counts only stored entries,
    // at most kMaxHistory.
    for (auto it = mMsgHistory.rbegin(); it != mMsgHistory.rend(); ++it) {
        all += QString::fromStdString(*it);
    }
    mHisText->setPlainText(all);
    mHisTotal->setText(TrayTexts::tr("  Total：") + QString::number(mMsgHistory.size()));
    CentreOnScreen(mHisDlg, -1);
    mHisDlg->show();
}

// Runs on each tick of the transfer timer. The first tick after mFileTspDlgNeedShow was set raises
// the dialog above other windows on the session screen. The label changes only when Tick reports
// new text.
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
    // On cancel the timer stops, the bar is forced to kDone and the show flag is set again, so the
    // next transfer shows the dialog anew. The cancel message reaches corvel only with a nonzero
    // vmid.
    if (mFileTspDlg->wasCanceled()) {
        mFileStpDlgTimer->stop();
        mFileTspDlg->setValue(FileTransferProgress::kDone);
        mFileTspDlgNeedShow = true;
        if (mFileTsp.vmid() != 0) {
            SendSocketMessage(kFileTransferCancel, morvane::shared::kCorvelSocket, mFileTsp.vmid());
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
    // The hint is translated when shown, and the same stamped text goes into the message history.
    const std::string entry = Stamped(Tr(hint).toStdString());
    text->setPlainText(QString::fromStdString(entry));
    AddToHistory(entry);
    mPhoneCheck = new QCheckBox(TrayTexts::tr("Do not show this again"), mPhoneDlg);
    mPhoneCheck->move(10, 170);
    PlaceBottomRight(mPhoneDlg);
    connect(close, &QPushButton::clicked, this, &SystemTray::CloseSetPhoneDialog);
    mPhoneDlg->show();
}

void SystemTray::CloseSetPhoneDialog() {
    // The null check makes a second click after closing harmless. The preference is saved only
    // when the box is checked. deleteLater is used because this runs from the close button's
    // clicked signal, which belongs to the dialog being destroyed.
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
    // The dialog is built once, on first use. If building or SetupUI fails, the pointer is left
    // null so the next call tries again. A style-sheet failure is only warned about.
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
    // Only type 1 is shown; other types return after the dialog exists. Failures to set the text
    // or to centre the dialog are logged, but the dialog is still shown.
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

}  // namespace fennig
