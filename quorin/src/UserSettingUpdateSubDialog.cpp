/*
 * Implements the two small settings dialogs on a shared frame. Each subclass's setupUI first calls
 * MakeFrame for the title bar, OK and Cancel, then adds its own inputs at fixed positions.
 * showWidget clears the inputs before showing. OK dispatches through the pure virtual
 * onConfirmButtonClicked, whose signal leaves the dialog open, while Cancel and close just hide.
 * The description dialog checks the simplified text's UTF-8 length before emitting anything.
 */
#include "UserSettingUpdateSubDialog.h"

#include <QIcon>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>

#include <new>

#include "Torvin/LogFile.h"

namespace {

// With this size the buttons sit at y 187 (235 - 48). OK is at x 228 and Cancel at x 324: 80
// pixels each, 16 apart, and Cancel ends 20 pixels from the right edge.
constexpr int kWidth = 424;
constexpr int kHeight = 235;

// The TupalWidget selector matches both dialogs through inheritance and draws their border.
const char kSubDialogStyle[] =
    "TupalWidget{border:1px solid gray;background-color:#FFFFFF;}"
    "QLabel{font-size:14px;color:#3D3D3D;}"
    "QLabel#notifylabel{font-size:12px;color:red;}"
    "QLineEdit,QPlainTextEdit{font-size:14px;color:#3D3D3D;border:1px solid rgb(204,207,217);}"
    "QPushButton#confirmbutton{color:#FFFFFF;background-color:#1770E6;font-size:14px;"
    "border:none;}"
    "QPushButton#cancelbutton{font-size:14px;background-color:#FFFFFF;"
    "border:1px solid rgb(204,207,217);}";

}  // namespace

// Returns false without freeing anything already made. All of it is parented to this, so it goes
// with the dialog.
bool SettingSubDialog::MakeFrame(const char* objectName, const QString& caption) {
    setWindowFlags(Qt::FramelessWindowHint);
    setWindowIcon(QIcon(":/Resources/images/Hastor.png"));
    setWindowTitle(tr("Morvane tUpal VDI"));
    setObjectName(objectName);
    setFixedSize(kWidth, kHeight);
    mTittleBar = new (std::nothrow) MorvaneSimpleTittleBar(this);
    mConfirmButton = new (std::nothrow) QPushButton(tr("OK"), this);
    mCancelButton = new (std::nothrow) QPushButton(tr("Cancel"), this);
    if (mTittleBar == nullptr || mConfirmButton == nullptr || mCancelButton == nullptr) {
        MV_LOGE("new QWidget failed.");
        MV_LOGE("setupUI failed.");
        return false;
    }
    mTittleBar->setGeometry(1, 1, kWidth - 2, 46);
    mTittleBar->setTittle(caption);
    mConfirmButton->setObjectName("confirmbutton");
    // Without focus, a click leaves the keyboard focus in the input being edited.
    mConfirmButton->setFocusPolicy(Qt::NoFocus);
    mConfirmButton->setGeometry(kWidth - 196, kHeight - 48, 80, 32);
    mCancelButton->setObjectName("cancelbutton");
    mCancelButton->setFocusPolicy(Qt::NoFocus);
    mCancelButton->setGeometry(kWidth - 100, kHeight - 48, 80, 32);
    setStyleSheet(kSubDialogStyle);
    if (!connect(mTittleBar, &MorvaneSimpleTittleBar::closeButtonClicked, this,
                 &SettingSubDialog::onTittlebarCloseButtonClicked)) {
        MV_LOGW("connect failed");
    }
    // onConfirmButtonClicked is pure virtual, so the click reaches the subclass's own handler.
    connect(mConfirmButton, &QPushButton::clicked, this, &SettingSubDialog::onConfirmButtonClicked);
    connect(mCancelButton, &QPushButton::clicked, this, &SettingSubDialog::onCancleButtonClicked);
    return true;
}

// --- PhoneNumUpdateDialog -------------------------------------------------------------

PhoneNumUpdateDialog::PhoneNumUpdateDialog(QWidget* parent) : SettingSubDialog(parent) {}

// Returns -1 when the frame or any of its own four widgets cannot be made.
int PhoneNumUpdateDialog::setupUI() {
    if (!MakeFrame("phonenumupdatedialog", tr("Change Mobile Number"))) {
        return -1;
    }
    mPwdLabel = new (std::nothrow) QLabel(tr("Password:"), this);
    mPwdInput = new (std::nothrow) QLineEdit(this);
    mNumLabel = new (std::nothrow) QLabel(tr("Mobile Number:"), this);
    mNumInput = new (std::nothrow) QLineEdit(this);
    if (mPwdLabel == nullptr || mPwdInput == nullptr || mNumLabel == nullptr ||
        mNumInput == nullptr) {
        MV_LOGE("new QWidget failed.");
        MV_LOGE("setupUI failed.");
        return -1;
    }
    mPwdLabel->setObjectName("pwdlabel");
    mPwdLabel->setGeometry(30, 70, 120, 32);
    mPwdInput->setObjectName("pwdinput");
    mPwdInput->setEchoMode(QLineEdit::Password);
    mPwdInput->setGeometry(150, 70, 240, 32);
    mNumLabel->setObjectName("numlabel");
    mNumLabel->setGeometry(30, 120, 120, 32);
    mNumInput->setObjectName("numinput");
    mNumInput->setGeometry(150, 120, 240, 32);
    return 0;
}

// The guard skips clearing when setupUI has not made the inputs. Either way the dialog opens with
// empty fields rather than the last attempt.
void PhoneNumUpdateDialog::showWidget() {
    if (mPwdInput != nullptr) {
        mPwdInput->clear();
        mNumInput->clear();
    }
    TupalWidget::showWidget();
}

void PhoneNumUpdateDialog::onConfirmButtonClicked() {
    // The VDC checks both; the dialog stays open until it has taken them.
    emit phoneNumUpdateSignal(mPwdInput->text(), mNumInput->text());
}

// --- PersonalDescriptionUpdateDialog ------------------------------------------------------

PersonalDescriptionUpdateDialog::PersonalDescriptionUpdateDialog(QWidget* parent)
    : SettingSubDialog(parent) {}

int PersonalDescriptionUpdateDialog::setupUI() {
    if (!MakeFrame("personaldescriptiondialog", tr("Edit Description"))) {
        return -1;
    }
    mNoteLabel = new (std::nothrow) QLabel(tr("Description"), this);
    mNoteInput = new (std::nothrow) QPlainTextEdit(this);
    mNotifyLabel = new (std::nothrow) QLabel(this);
    if (mNoteLabel == nullptr || mNoteInput == nullptr || mNotifyLabel == nullptr) {
        MV_LOGE("new QWidget failed.");
        MV_LOGE("setupUI failed.");
        return -1;
    }
    mNoteLabel->setObjectName("notelabel");
    mNoteLabel->setGeometry(30, 58, 300, 22);
    mNoteInput->setObjectName("noteinput");
    mNoteInput->setGeometry(30, 82, 364, 72);
    mNotifyLabel->setObjectName("notifylabel");
    mNotifyLabel->setTextFormat(Qt::PlainText);
    mNotifyLabel->setWordWrap(true);
    mNotifyLabel->setGeometry(30, 154, 364, 32);
    return 0;
}

void PersonalDescriptionUpdateDialog::showWidget() {
    if (mNoteInput != nullptr) {
        mNoteInput->clear();
        mNotifyLabel->clear();
    }
    TupalWidget::showWidget();
}

void PersonalDescriptionUpdateDialog::onConfirmButtonClicked() {
    // simplified() trims both ends and collapses inner whitespace runs, newlines included, to one
    // space, so "  a \n b " is measured and sent as "a b".
    const QString text = mNoteInput->toPlainText().simplified();
    // Counted in UTF-8 bytes, not characters. With the limit of 96, 32 Chinese characters at three
    // bytes each (96 bytes) pass, but 33 (99 bytes) fail.
    if (text.toUtf8().size() <= kMaxDescriptionBytes) {
        mNotifyLabel->clear();
        emit personNoteUpdateSignal(text);
        return;
    }
    // Reads 96, 32 and 96 with the current limit. The note stays until a valid OK or the next
    // showWidget clears it.
    mNotifyLabel->setText(tr("The description cannot exceed %1 bytes in length, which equal %2 "
                             "Chinese characters or %3 English characters.")
                              .arg(kMaxDescriptionBytes)
                              .arg(kMaxDescriptionBytes / 3)  // three bytes a Chinese character
                              .arg(kMaxDescriptionBytes));
}
