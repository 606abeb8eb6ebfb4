/*
 * Implements the password change form: a warning header, a policy note, up to three password rows
 * and OK, Cancel and close buttons. setupUI builds and wires it, and setNoteInfo sets the policy
 * text, recomputes the height and lays everything out again. OK emits changePsw only when the new
 * password matches its confirmation, and it locks the inputs until enableChangeInputs or
 * showWidget unlocks them. Cancel and close emit backupPreWin(true). mOldValid must be set before
 * setupUI and setNoteInfo, since both read it.
 */
#include "WeakPasswdDialog.h"

#include <QIcon>
#include <QImage>
#include <QLabel>
#include <QLineEdit>
#include <QPixmap>
#include <QPushButton>

#include <algorithm>
#include <new>

#include "PortalResources.h"
#include "Torvin/LogFile.h"

namespace {

// Loaded into mWarningImage on every layout pass.
const char* const kWarningPicture = ":/Resources/images/warning.png";

}  // namespace

// Runs before setupUI uses the ':/Resources' images.
WeakPasswdDialog::WeakPasswdDialog(QWidget* parent) : PasswdChangeForm(parent) {
    quorin::InitPortalPageResources();
}

// mWarningImage has no Qt parent, so it is freed here. release nulls it, so a failed setup
// followed by destruction deletes it once.
WeakPasswdDialog::~WeakPasswdDialog() {
    delete mWarningImage;
    mWarningImage = nullptr;
}

// Used only by InitDialog's failure paths, where some pointers may still be null.
void WeakPasswdDialog::release() {
    quorin::DropLater(mCloseButton, mOkButton, mCancelButton, mConfirmInput, mNewInput, mOldInput,
                      mErrorNote, mPolicyNote, mConfirmCaption, mNewCaption, mOldCaption,
                      mHeaderNote, mTitle, mWarningPicture);
    delete mWarningImage;
    mWarningImage = nullptr;
}

// Connect failures are logged but do not fail setup. Only InitDialog's result decides the return
// value.
int WeakPasswdDialog::setupUI() {
    if (InitDialog() != 0) {
        MV_LOGE("init dialog failed.");
        return -1;
    }
    bool ok = bool(connect(mOkButton, &QPushButton::clicked, this,
                           &WeakPasswdDialog::handleChangePswBtnClick));
    // Each connect is evaluated before "&& ok", so a failed earlier connect never skips a later
    // one.
    ok = bool(connect(mCancelButton, &QPushButton::clicked, this,
                      &WeakPasswdDialog::handleBackBtnClick)) &&
         ok;
    ok = bool(connect(mCloseButton, &QPushButton::clicked, this,
                      &WeakPasswdDialog::handleBackBtnClick)) &&
         ok;
    if (!ok) {
        MV_LOGW("connect failed");
    }
    return 0;
}

int WeakPasswdDialog::InitDialog() {
    // Three batches are tried in order. The first false skips the rest and releases whatever was
    // made.
    if (!quorin::NewWidgets<QLabel>(this,
                                    {&mWarningPicture, &mTitle, &mHeaderNote, &mOldCaption,
                                     &mNewCaption, &mConfirmCaption, &mPolicyNote, &mErrorNote},
                                    "QLabel") ||
        !quorin::NewWidgets<QLineEdit>(this, {&mOldInput, &mNewInput, &mConfirmInput},
                                       "QLineEdit") ||
        !quorin::NewWidgets<QPushButton>(this, {&mCancelButton, &mOkButton, &mCloseButton},
                                         "QPushButton", true)) {
        release();
        return -1;
    }
    // All three fields mask their text.
    for (QLineEdit* input : {mOldInput, mNewInput, mConfirmInput}) {
        input->setEchoMode(QLineEdit::Password);
        input->setObjectName("NormalBackGround");
        input->setFocusPolicy(Qt::WheelFocus);
    }
    // Made after the widgets, so its failure also releases them.
    mWarningImage = new (std::nothrow) QImage();
    if (mWarningImage == nullptr) {
        MV_LOGE("new QImage failed.");
        release();
        return -1;
    }
    mTitle->setObjectName("TitleStyle");
    mTitle->setText(tr("Change Password"));
    mHeaderNote->setObjectName("StyleOfNote");
    mHeaderNote->setWordWrap(true);
    mHeaderNote->setTextFormat(Qt::PlainText);
    mHeaderNote->setText(tr("Your password does not comply with the following password policies:"));
    mOldCaption->setObjectName("NoteLable");
    mOldCaption->setText(tr("Current Password:"));
    mNewCaption->setObjectName("NoteLable");
    mNewCaption->setText(tr("New Password:"));
    mConfirmCaption->setObjectName("NoteLable");
    mConfirmCaption->setText(tr("Confirm Password:"));
    // The policy note is built from the VDC's answer.
    mPolicyNote->setObjectName("PasswdRole");
    mPolicyNote->setTextFormat(Qt::PlainText);
    mPolicyNote->setWordWrap(true);
    // Matches the width setNoteInfo measures with heightForWidth(309), so the computed height fits
    // the drawn note.
    mPolicyNote->setFixedWidth(309);
    mErrorNote->setObjectName("StyleOfErrorNote");
    mErrorNote->setTextFormat(Qt::PlainText);
    mCancelButton->setObjectName("NormalBackGround");
    mCancelButton->setText(tr("Cancel"));
    mOkButton->setObjectName("SpiceColorBackground");
    mOkButton->setText(tr("OK"));
    mCloseButton->setObjectName("NoBackGround");
    mCloseButton->setIcon(QIcon(":/Resources/images/tittlebarclosebutton.png"));
    setStyleSheet(
        "WeakPasswdDialog{background-color:#F7F8FA;}"
        "QLabel#TitleStyle{color:#000000;font-size:17px;font-weight:bold;}"
        "QLabel#StyleOfErrorNote{color:red;font-size:15px;}"
        "QPushButton#SpiceColorBackground{color:#FFFFFF;background-color:rgb(21,106,217);"
        "border:none;}"
        "QPushButton#NormalBackGround{background-color:#FFFFFF;border:1px solid #C0C4CC;}"
        "QPushButton#NoBackGround{border:none;background:transparent;}");
    // Done last, because the layout uses every widget and mWarningImage.
    SetDialogComponetAttribute();
    return 0;
}

// Runs from both InitDialog and setNoteInfo. Every position is derived from the current mHeight
// and mPolicyHeight, counted from the bottom, so a taller note pushes the rows down.
void WeakPasswdDialog::SetDialogComponetAttribute() {
    const int h = mHeight;
    // Equal minimum and maximum fix the window at kWidth by h.
    setMinimumSize(kWidth, h);
    setMaximumSize(kWidth, h);
    moveToCenter(kWidth, h);
    MV_LOGI("wiht is %d, hegiht is %d", kWidth, h);
    // If the image cannot be loaded, the label is left empty rather than showing a stale picture.
    if (!mWarningImage->load(kWarningPicture)) {
        MV_LOGE("load pictur failed %s", kWarningPicture);
        mWarningPicture->clear();
    } else {
        mWarningPicture->setPixmap(QPixmap::fromImage(*mWarningImage).scaled(40, 40));
    }
    mTitle->setGeometry(24, 16, 300, 24);
    mCloseButton->setGeometry(kWidth - 26, 16, 10, 10);
    mWarningPicture->setGeometry(40, 56, 40, 40);
    mHeaderNote->setGeometry(87, 56, 360, 48);
    mPolicyNote->setGeometry(87, 112, 309, mPolicyHeight);
    // Without mOldValid the current-password row stays hidden, and handleChangePswBtnClick sends
    // an empty old password.
    mOldCaption->setVisible(mOldValid);
    mOldInput->setVisible(mOldValid);
    // Offsets from the bottom edge, 40 pixels apart. With h = 375 the rows land at y 182, 222 and
    // 262.
    const struct {
        QLabel* caption;
        QLineEdit* input;
        int fromBottom;
    } rows[] = {{mOldCaption, mOldInput, 193},
                {mNewCaption, mNewInput, 153},
                {mConfirmCaption, mConfirmInput, 113}};
    // The captions grow to their texts; the fields follow the widest and
    // keep their right edge.
    int captionW = 120;
    // captionW starts at 120, and each caption's TextWidth result is carried into the next call.
    for (const auto& row : rows) {
        captionW = TextWidth(row.caption, captionW);
    }
    // At least 163 (40 + 120 + 3). If captionW ends at 150, inputX is 193 and each field is 395 -
    // 193 = 202 wide, so every field ends at x 395.
    const int inputX = std::max(163, 40 + captionW + 3);
    for (const auto& row : rows) {
        row.caption->setGeometry(40, h - row.fromBottom, captionW, 32);
        row.input->setGeometry(inputX, h - row.fromBottom, 395 - inputX, 32);
    }
    // Below the confirmation row and aligned with the fields.
    mErrorNote->setGeometry(inputX, h - 73, 280, 24);
    // Both buttons sit 48 pixels above the bottom, and Cancel ends at x 395 like the fields.
    mOkButton->setGeometry(227, h - 48, 80, 32);
    mCancelButton->setGeometry(315, h - 48, 80, 32);
}

// heightForWidth returns -1 when the label gives no width-dependent height; sizeHint's height is
// the fallback.
void WeakPasswdDialog::setNoteInfo(QString& note) {
    mPolicyNote->setText(note);
    mPolicyHeight = mPolicyNote->heightForWidth(309);
    if (mPolicyHeight < 0) {
        mPolicyHeight = mPolicyNote->sizeHint().height();
    }
    // For example, a 40-pixel note gives 375 with the current-password row and 315 without.
    mHeight = mPolicyHeight + (mOldValid ? 335 : 275);
    SetDialogComponetAttribute();
}

// Overrides the header text set in InitDialog.
void WeakPasswdDialog::setNotifyLableText(QString text) {
    mHeaderNote->setText(text);
}

// Also clears the error note, so a reopened form shows no old message.
void WeakPasswdDialog::clearInputText() {
    mOldInput->clear();
    mNewInput->clear();
    mConfirmInput->clear();
    mErrorNote->clear();
}

// Checks only equality. Two empty fields pass, and anything else is left to whoever receives
// changePsw.
bool WeakPasswdDialog::CheckInputPasswd(const QString& newPasswd, const QString& confirm) {
    if (newPasswd != confirm) {
        MV_LOGI("passwd input is not equal");
        mErrorNote->setText(tr("Passwords do not match."));
        return false;
    }
    return true;
}

void WeakPasswdDialog::handleChangePswBtnClick() {
    // The old password is sent as an empty string when its row is hidden.
    const QString oldPasswd = mOldValid ? mOldInput->text() : QString();
    const QString newPasswd = mNewInput->text();
    const QString confirm = mConfirmInput->text();
    // Cleared before the check, so only the current attempt's error remains.
    mErrorNote->clear();
    if (!CheckInputPasswd(newPasswd, confirm)) {
        MV_LOGI("passwd check error");
        return;
    }
    // Locks OK, Cancel and the new-password fields until enableChangeInputs. The current-password
    // field and the close button stay usable.
    mOkButton->setEnabled(false);
    mCancelButton->setEnabled(false);
    mNewInput->setEnabled(false);
    mConfirmInput->setEnabled(false);
    emit changePsw(newPasswd, oldPasswd, mOldValid);
}

void WeakPasswdDialog::handleBackBtnClick() {
    emit backupPreWin(true);
}

// The Enter key takes the same path as OK, including the match check and the lock.
void WeakPasswdDialog::doKeyEnterResponse() {
    handleChangePswBtnClick();
}

// The null checks let this run before setupUI or after a failed one.
void WeakPasswdDialog::enableChangeInputs() {
    for (QWidget* widget :
         {static_cast<QWidget*>(mOkButton), static_cast<QWidget*>(mCancelButton),
          static_cast<QWidget*>(mNewInput), static_cast<QWidget*>(mConfirmInput)}) {
        if (widget != nullptr) {
            widget->setEnabled(true);
        }
    }
}

// Unlocks first, then clears, so each showing starts with an empty, editable form.
void WeakPasswdDialog::showWidget() {
    enableChangeInputs();
    clearInputText();
    TupalWidget::showWidget();
}
