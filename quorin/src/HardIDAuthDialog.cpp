/*
 * Builds the hardware-ID page's widgets with fixed geometry and style, and turns its buttons into
 * signals for the page's owner. setupUI has to run once before use. It creates the title bar,
 * picture, note and two buttons, and on a failed allocation it drops whatever exists and returns
 * -1. Submitting disables both buttons and emits confirmButtonClicked with the flag last given to
 * setAuthFlag; showWidget enables them again each time the page is shown. Back and the title bar's
 * close button both emit cancelButtonClicked(false).
 */
#include "HardIDAuthDialog.h"

#include <QIcon>
#include <QLabel>
#include <QPushButton>

#include <new>

#include "PortalResources.h"
#include "Torvin/LogFile.h"

HardIDAuthDialog::HardIDAuthDialog(QWidget* parent) : TupalWidget(parent) {
    quorin::InitPortalPageResources();
}

HardIDAuthDialog::~HardIDAuthDialog() = default;

// Hands every child pointer to quorin::DropLater, whether it was created or is still null; setupUI
// calls this when it fails part way.
void HardIDAuthDialog::release() {
    quorin::DropLater(mCancelButton, mConfirmButton, mNote, mPicture, mTittleBar);
}

int HardIDAuthDialog::setupUI() {
    quorin::SetupPageWindow(this, "hardidauthdialog", 424, 235);
    // With nothrow, new returns null instead of throwing, so the failure can be reported through
    // setupUI's -1.
    mTittleBar = new (std::nothrow) MorvaneSimpleTittleBar(this);
    if (mTittleBar == nullptr) {
        MV_LOGE("new MorvaneSimpleTittleBar failed.");
        return -1;
    }
    if (!quorin::NewWidgets<QLabel>(this, {&mPicture, &mNote}, "QLabel") ||
        !quorin::NewWidgets<QPushButton>(this, {&mConfirmButton, &mCancelButton}, "QPushButton",
                                         true)) {
        release();
        return -1;
    }
    mTittleBar->setTittle(tr("Hardware ID Authentication"));
    mTittleBar->setGeometry(1, 1, 422, 40);
    mTittleBar->setStyleSheet(
        "QFrame#morvanesimpletittlebar{background-color:#FFFFFF;}"
        "QLabel#tittlelabel{font-size:16px;color:#000000;border:none;}"
        "QPushButton#closebutton{border:none;background-color:#FFFFFF;"
        "image:url(://Resources/images/tittlebarclosebutton.png);}");
    mPicture->setGeometry(24, 64, 48, 48);
    quorin::ShowScaledImage(mPicture, "://Resources/images/question.png", true);
    mNote->setObjectName("notetext");
    mNote->setWordWrap(true);
    mNote->setText(
        tr("This account could be used on authorized endpoint only. To use it on this endpoint, "
           "you should turn to the admin to apply for it."));
    mNote->setGeometry(88, 56, 312, 80);
    mConfirmButton->setObjectName("confirmbutton");
    mConfirmButton->setText(tr("Submit Application"));
    mConfirmButton->setGeometry(184, 183, 136, 32);
    mCancelButton->setObjectName("cancelbutton");
    mCancelButton->setText(tr("Back"));
    mCancelButton->setGeometry(328, 183, 72, 32);
    setStyleSheet(
        "QFrame#hardidauthdialog{background-color:#FFFFFF;border:1px solid gray;}"
        "QLabel{font-size:14px;}QPushButton{font-size:14px;}"
        "QPushButton#confirmbutton{color:#FFFFFF;background-color:#1770E6;border:none;}"
        "QPushButton#cancelbutton{color:#000000;background-color:#FFFFFF;"
        "border:1px solid #C0C4CC;}");
    // Each connect runs before its && ok, so a failed one does not skip the rest; ok ends false if
    // any of the three failed, and that is only logged.
    bool ok = bool(connect(mConfirmButton, &QPushButton::clicked, this,
                           &HardIDAuthDialog::onConfirmButtonClicked));
    ok = bool(connect(mTittleBar, &MorvaneSimpleTittleBar::closeButtonClicked, this,
                      &HardIDAuthDialog::onTittlebarCloseButtonClicked)) &&
         ok;
    ok = bool(connect(mCancelButton, &QPushButton::clicked, this,
                      &HardIDAuthDialog::onCancleButtonClicked)) &&
         ok;
    if (!ok) {
        MV_LOGW("connect failed");
    }
    MV_LOGI("setup hardidauthdialog ui success.");
    return 0;
}

void HardIDAuthDialog::onConfirmButtonClicked() {
    // Both buttons stay disabled until showWidget, so a second click or Enter cannot emit the
    // request twice.
    mConfirmButton->setEnabled(false);
    mCancelButton->setEnabled(false);
    emit confirmButtonClicked(mAuthFlag);
}

void HardIDAuthDialog::doKeyEnterResponse() {
    onConfirmButtonClicked();
}

void HardIDAuthDialog::showWidget() {
    // The check lets showWidget run before setupUI has created the buttons.
    if (mConfirmButton != nullptr && mCancelButton != nullptr) {
        mConfirmButton->setEnabled(true);
        mCancelButton->setEnabled(true);
    }
    TupalWidget::showWidget();
}

void HardIDAuthDialog::onTittlebarCloseButtonClicked() {
    emit cancelButtonClicked(false);
}

void HardIDAuthDialog::onCancleButtonClicked() {
    emit cancelButtonClicked(false);
}
