#include "HardIDAuthDialog.h"

#include <QIcon>
#include <QLabel>
#include <QPushButton>

#include <new>

#include "PortalResources.h"
#include "Torvin/LogFile.h"

namespace {

template <typename T>
void Drop(T*& widget) {
    if (widget != nullptr) {
        widget->deleteLater();
        widget = nullptr;
    }
}

}  // namespace

HardIDAuthDialog::HardIDAuthDialog(QWidget* parent) : TupalWidget(parent) {
    quorin::InitPortalPageResources();
}

HardIDAuthDialog::~HardIDAuthDialog() = default;

void HardIDAuthDialog::release() {
    Drop(mCancelButton);
    Drop(mConfirmButton);
    Drop(mNote);
    Drop(mPicture);
    Drop(mTittleBar);
}

int HardIDAuthDialog::setupUI() {
    setWindowFlags(Qt::FramelessWindowHint);
    setWindowIcon(QIcon(":/Resources/images/Hastor.png"));
    setWindowTitle("Morvane tUpal VDI");
    setObjectName("hardidauthdialog");
    resize(424, 235);
    moveToCenter(424, 235);
    mTittleBar = new (std::nothrow) MorvaneSimpleTittleBar(this);
    if (mTittleBar == nullptr) {
        MV_LOGE("new MorvaneSimpleTittleBar failed.");
        return -1;
    }
    mPicture = new (std::nothrow) QLabel(this);
    mNote = new (std::nothrow) QLabel(this);
    if (mPicture == nullptr || mNote == nullptr) {
        MV_LOGE("new QLabel failed.");
        release();
        return -1;
    }
    mConfirmButton = new (std::nothrow) QPushButton(this);
    mCancelButton = new (std::nothrow) QPushButton(this);
    if (mConfirmButton == nullptr || mCancelButton == nullptr) {
        MV_LOGE("new QPushButton failed.");
        release();
        return -1;
    }
    mTittleBar->setTittle(tr("Hardware ID Authentication"));
    mTittleBar->setGeometry(1, 1, 422, 40);
    mTittleBar->setStyleSheet(
        "QFrame#morvanesimpletittlebar{background-color:#FFFFFF;}"
        "QLabel#tittlelabel{font-size:16px;color:#000000;border:none;}");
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
    mConfirmButton->setFocusPolicy(Qt::NoFocus);
    mConfirmButton->setGeometry(184, 183, 136, 32);
    mCancelButton->setObjectName("cancelbutton");
    mCancelButton->setText(tr("Back"));
    mCancelButton->setFocusPolicy(Qt::NoFocus);
    mCancelButton->setGeometry(328, 183, 72, 32);
    setStyleSheet(
        "QFrame#hardidauthdialog{background-color:#FFFFFF;border:1px solid gray;}"
        "QLabel{font-size:14px;}QPushButton{font-size:14px;}"
        "QPushButton#confirmbutton{color:#FFFFFF;background-color:#1770E6;border:none;}"
        "QPushButton#cancelbutton{color:#000000;background-color:#FFFFFF;"
        "border:1px solid #C0C4CC;}");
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
    mConfirmButton->setEnabled(false);
    mCancelButton->setEnabled(false);
    emit confirmButtonClicked(mAuthFlag);
}

void HardIDAuthDialog::doKeyEnterResponse() {
    onConfirmButtonClicked();
}

void HardIDAuthDialog::showWidget() {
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
