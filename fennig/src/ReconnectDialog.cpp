/*
 * Builds the fixed-size reconnect dialog, which registers itself in its owner's map under the pid
 * and is freed by Qt when it closes. Either button runs QuitLomacy. QuitLomacy drops the map entry
 * only if it still points to this dialog, ends the process through TerminateOwnProgram and closes
 * the dialog.
 */
#include "ReconnectDialog.h"

#include <QCoreApplication>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QScreen>
#include <QVBoxLayout>

#include "OwnProcess.h"
#include "Torvin/LogFile.h"
#include "WindowPlace.h"

namespace fennig {

TupalTrayDialog::TupalTrayDialog(int pid, ReconnectDialogMap* owner)
    : QDialog(nullptr, Qt::X11BypassWindowManagerHint), mPid(pid), mOwner(owner) {
    setAttribute(Qt::WA_DeleteOnClose);
    (*mOwner)[pid] = this;
    MV_LOGI("[reconnect]setting pid pointer list for dialog map --> %d", pid);
    setWindowTitle(QCoreApplication::translate("SystemTray", "Reconnect"));
    setObjectName("rcDlg");
    setMinimumSize(400, 135);
    setMaximumSize(400, 135);
    setStyleSheet("QDialog#rcDlg { background-image: url(:/Resources/off_box.png) }");
    CentreOnScreen(this);
    mClose = new QPushButton(" X ", this);
    mClose->setFlat(true);
    mClose->setStyleSheet("QPushButton { background-color: transparent }");
    mClose->setMaximumSize(15, 15);
    mIcon = new QLabel(this);
    mIcon->setStyleSheet("background-image: url(:/Resources/reconnecting.ico)");
    mIcon->setMaximumSize(49, 49);
    mText = new QLabel(
        QCoreApplication::translate("SystemTray", "Network disconnected, try to reconnect ..."),
        this);
    mCancel = new QPushButton(QCoreApplication::translate("SystemTray", "Cancel"), this);
    auto* layout = new QVBoxLayout(this);
    auto* top = new QHBoxLayout();
    top->addStretch(4);
    top->addWidget(mClose);
    auto* middle = new QHBoxLayout();
    middle->addWidget(mIcon);
    middle->addWidget(mText);
    auto* bottom = new QHBoxLayout();
    bottom->addStretch(3);
    bottom->addWidget(mCancel);
    layout->addLayout(top);
    layout->addLayout(middle);
    layout->addLayout(bottom);
    show();
    BindQuitFunc(mClose);
    BindQuitFunc(mCancel);
}

void TupalTrayDialog::BindQuitFunc(QPushButton* button) {
    if (button == nullptr) {
        MV_LOGE("[reconnect] invalid button! ");
        return;
    }
    connect(button, &QPushButton::clicked, this, &TupalTrayDialog::QuitLomacy);
}

void TupalTrayDialog::QuitLomacy() {
    MV_LOGW("[reconnect]button was clicked, killing rapp process:%d", mPid);
    // A later dialog of the same process keeps its entry.
    auto found = mOwner->find(mPid);
    if (found != mOwner->end() && found.value() == this) {
        mOwner->erase(found);
    }
    // The id came from a peer: only our own lomacy is ended.
    TerminateOwnProgram(mPid, "lomacy");
    // With WA_DeleteOnClose set, closing also deletes the dialog.
    close();
}

}  // namespace fennig
