/*
 * Builds the first window, where the user types or picks a VDC address and asks the controller to
 * connect. setupUI fixes the size and calls initDialog, which makes the header and widgets, styles
 * and places them, and wires the buttons. clickLink locks the controls and emits the address with
 * the screen the window is on, and showWidget unlocks them again. mScreenId is refreshed on every
 * show and move, and Release drops the widgets when set-up fails or the dialog is destroyed.
 */
#include "PreLoginDialog.h"

#include <algorithm>

#include <QComboBox>
#include <QFrame>
#include <QGuiApplication>
#include <QIcon>
#include <QLabel>
#include <QListView>
#include <QPalette>
#include <QPushButton>
#include <QScreen>

#include <new>

#include "Torvin/LogFile.h"

namespace {

// Rules are keyed by the object names set in initDialog: the two labels, the address box, and the
// Connect and Cancel buttons.
const char kStyle[] =
    "QFrame#SpiceColorBackground{background-color:rgb(32,53,118);}"
    "QLabel#TitleStyle{color:#FFFFFF;font-family:'PingFang SC';font-size:17px;font-weight:600;}"
    "QLabel#NoteLable{color:rgb(51,51,51);font-family:'PingFang SC';font-size:15px;}"
    "QPushButton#SpiceColorBackground{background-color:rgb(21,106,217);"
    "border:1px solid rgb(23,112,230);border-radius:2px;color:#FFFFFF;font-size:15px;}"
    "QPushButton#NormalBackGround{background-color:#FFFFFF;color:rgb(51,51,51);font-size:15px;}"
    "QPushButton#NoBackGround{background:transparent;border:none;}"
    "QComboBox#addrcombobox, QComboBox#addrcombobox QListView{background-color:#FFFFFF;"
    "font-size:15px;border:1px solid #CCCFD9;border-radius:2px;}";

}  // namespace

PreLoginDialog::PreLoginDialog(QWidget* parent) : TupalWidget(parent) {}

PreLoginDialog::~PreLoginDialog() {
    Release();
}

// Schedules every widget made so far for deletion and nulls the pointers, so it can run after a
// partial set-up and again from the destructor.
void PreLoginDialog::Release() {
    for (QObject* object :
         {static_cast<QObject*>(mCancelButton), static_cast<QObject*>(mConnectButton),
          static_cast<QObject*>(mAddressLabel), static_cast<QObject*>(mAddressBox),
          static_cast<QObject*>(mNoteLabel)}) {
        if (object != nullptr) {
            object->deleteLater();
        }
    }
    mCancelButton = mConnectButton = nullptr;
    mAddressLabel = mNoteLabel = nullptr;
    mAddressBox = nullptr;
    mHeader.Release();
}

int PreLoginDialog::setupUI() {
    setWindowFlags(windowFlags() | Qt::WindowCloseButtonHint);
    setWindowIcon(QIcon(":/Resources/images/Hastor.png"));
    setWindowTitle("Morvane tUpal VDI");
    mFixedWidth = 480;
    mFixedHeight = 212;
    setFixedSize(mFixedWidth, mFixedHeight);
    const int rc = initDialog();
    if (rc != 0) {
        MV_LOGE("init dialog failed, ret = %d", rc);
        return -1;
    }
    return 0;
}

int PreLoginDialog::initDialog() {
    // The header comes first, and its failure returns before any other widget is made.
    if (!mHeader.Build(this)) {
        return -1;
    }
    mAddressLabel = new (std::nothrow) QLabel(this);
    // The second label is made only when the first was, so one null check covers both; the two
    // buttons below follow the same pattern.
    mNoteLabel = mAddressLabel != nullptr ? new (std::nothrow) QLabel(this) : nullptr;
    if (mNoteLabel == nullptr) {
        MV_LOGE("new QLabel failed.");
        Release();
        return -1;
    }
    mAddressBox = new (std::nothrow) QComboBox(this);
    if (mAddressBox == nullptr) {
        MV_LOGE("new QComboBox failed.");
        Release();
        return -1;
    }
    mCancelButton = new (std::nothrow) QPushButton(this);
    mConnectButton = mCancelButton != nullptr ? new (std::nothrow) QPushButton(this) : nullptr;
    if (mConnectButton == nullptr) {
        MV_LOGE("new QPushButton failed.");
        Release();
        return -1;
    }
    mAddressLabel->setObjectName("NoteLable");
    mNoteLabel->setObjectName("NoteLable");
    mAddressBox->setObjectName("addrcombobox");
    mConnectButton->setObjectName("SpiceColorBackground");
    mCancelButton->setObjectName("NormalBackGround");
    layoutDialog();
    connect(mConnectButton, &QPushButton::clicked, this, &PreLoginDialog::clickLink);
    connect(mCancelButton, &QPushButton::clicked, this, &PreLoginDialog::exit);
    connect(mHeader.closeButton, &QPushButton::clicked, this, &PreLoginDialog::exit);
    connect(mHeader.minButton, &QPushButton::clicked, this, &PreLoginDialog::minWindow);
    return 0;
}

void PreLoginDialog::layoutDialog() {
    setMinimumSize(480, 212);
    setMaximumSize(480, 212);
    setStyleSheet(kStyle);
    moveToCenter(480, 212);
    QPalette colours = palette();
    colours.setColor(QPalette::Window, QColor("#F7F8FA"));
    setPalette(colours);
    setAutoFillBackground(true);

    // The caption grows to its text in the interface language; the box
    // follows it and keeps its right edge.
    mAddressLabel->setText(tr("Server IP:"));
    // Worked example: a caption 70 pixels wide gives a label 84 wide and puts the box at x 125
    // with width 315. At 100 pixels the label is 100 wide, and the box starts at 148 with width
    // 292, so its right edge stays at 440 either way.
    const int textW = TextWidth(mAddressLabel, 0);
    mAddressLabel->setGeometry(40, 96, std::max(84, textW), 20);
    const int boxX = std::max(125, 40 + textW + 8);
    mAddressBox->setEditable(true);
    mAddressBox->setView(new QListView(mAddressBox));
    mAddressBox->setGeometry(boxX, 90, 440 - boxX, 32);
    mNoteLabel->setGeometry(boxX + 4, 124, 350, 21);
    mNoteLabel->setTextFormat(Qt::PlainText);
    // Hidden until clickLink shows progress or the missing-address message.
    mNoteLabel->hide();
    mConnectButton->setGeometry(272, 164, 80, 32);
    mConnectButton->setText(tr("Connect"));
    mConnectButton->setFocusPolicy(Qt::NoFocus);
    mCancelButton->setGeometry(360, 164, 80, 32);
    mCancelButton->setText(tr("Cancel"));
    mCancelButton->setFocusPolicy(Qt::NoFocus);
}

void PreLoginDialog::setAddressList(const std::vector<std::string>& addresses) {
    if (mAddressBox == nullptr) {
        return;
    }
    for (const std::string& address : addresses) {
        mAddressBox->addItem(QString::fromStdString(address));
    }
}

// True only before the first connect that carried an address, and only while at least one saved
// address is in the box.
bool PreLoginDialog::canAutoConnect() const {
    return mFirstConnect && mAddressBox != nullptr && mAddressBox->count() > 0;
}

void PreLoginDialog::setControlsDisabled(bool disabled) {
    for (QWidget* widget :
         {static_cast<QWidget*>(mConnectButton), static_cast<QWidget*>(mCancelButton),
          static_cast<QWidget*>(mAddressBox)}) {
        if (widget != nullptr) {
            widget->setDisabled(disabled);
        }
    }
}

void PreLoginDialog::clickLink() {
    if (mAddressBox == nullptr) {
        return;
    }
    // The controls stay disabled after the emit; showWidget is what enables them again.
    setControlsDisabled(true);
    const QString address = mAddressBox->currentText();
    mNoteLabel->setText(tr("Connecting......"));
    mNoteLabel->show();
    // mFirstConnect is cleared only when an address is actually sent, so canAutoConnect turns
    // false after the first real attempt.
    if (!address.isEmpty()) {
        mFirstConnect = false;
        emit clickPreloginLink(address, mScreenId);
        return;
    }
    // An empty box replaces the progress text with the required-address message and unlocks the
    // controls at once.
    mNoteLabel->setText(tr("VDC address is required."));
    setControlsDisabled(false);
}

void PreLoginDialog::doKeyEnterResponse() {
    clickLink();
}

void PreLoginDialog::minWindow() {
    showMinimized();
}

// Both the Cancel button and the header's close button land here: the window is minimised and
// quitClient(false) is emitted.
void PreLoginDialog::exit() {
    showMinimized();
    emit quitClient(false);
}

void PreLoginDialog::showWidget() {
    if (mNoteLabel != nullptr) {
        mNoteLabel->hide();
    }
    setControlsDisabled(false);
    updateScreenId();
    TupalWidget::showWidget();
}

void PreLoginDialog::moveEvent(QMoveEvent* event) {
    updateScreenId();
    TupalWidget::moveEvent(event);
}

void PreLoginDialog::updateScreenId() {
    QScreen* primary = QGuiApplication::primaryScreen();
    // 0 when the window overlaps the primary screen, 1 otherwise, including when there is no
    // primary screen.
    mScreenId = primary != nullptr && geometry().intersects(primary->geometry()) ? 0 : 1;
}
