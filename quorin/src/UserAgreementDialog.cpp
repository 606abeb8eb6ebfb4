/*
 * Shows the terms of use in a fixed 640 by 650 window. setupUI runs initDialog, which creates the
 * frame, the text browser, the header label and two buttons, then hands off to
 * setDialogComponetAttribute. That method places and styles them, loads the agreement HTML for the
 * interface language and wires both buttons to exit. On any creation failure setupUI returns -1.
 * Closing never hides the window here: exit only emits gobackLogin(false) and leaves the rest to
 * whoever listens.
 */
#include "UserAgreementDialog.h"

#include <QFile>
#include <QFrame>
#include <QIcon>
#include <QLabel>
#include <QPushButton>
#include <QTextBrowser>
#include <QTextStream>

#include <new>

#include "PortalResources.h"
#include "QtStart/InterfaceStart.h"
#include "Torvin/LogFile.h"
#include "Torvin/Paths.h"

// Called in the constructor, so it has already run before setupUI loads any of the ':/Resources'
// images or HTML.
UserAgreementDialog::UserAgreementDialog(QWidget* parent) : TupalWidget(parent) {
    quorin::InitPortalPageResources();
}

UserAgreementDialog::~UserAgreementDialog() = default;

// Used by initDialog's failure paths, where some of the five pointers are still null.
void UserAgreementDialog::release() {
    quorin::DropLater(mCloseButton, mCloseIconButton, mHeader, mTextView, mFrame);
}

// Any nonzero result of initDialog becomes -1. The child widgets exist only after this returns 0.
int UserAgreementDialog::setupUI() {
    const int ret = initDialog();
    if (ret != 0) {
        MV_LOGE("init dialog failed, ret = %d", ret);
        return -1;
    }
    return 0;
}

int UserAgreementDialog::initDialog() {
    // No release() on this first failure, because nothing has been created yet.
    mFrame = new (std::nothrow) QFrame(this);
    if (mFrame == nullptr) {
        MV_LOGE("new QFrame failed.");
        return -1;
    }
    mTextView = new (std::nothrow) QTextBrowser(mFrame);
    if (mTextView == nullptr) {
        MV_LOGE("new QTextBrowser failed.");
        release();
        return -1;
    }
    mHeader = new (std::nothrow) QLabel(mFrame);
    if (mHeader == nullptr) {
        MV_LOGE("new QLabel failed");
        release();
        return -1;
    }
    // Both buttons are made in one call, and a false result is treated like the single allocations
    // above.
    if (!quorin::NewWidgets<QPushButton>(mFrame, {&mCloseIconButton, &mCloseButton}, "QPushButton",
                                         true)) {
        release();
        return -1;
    }
    // Runs last because it dereferences every widget made above.
    setDialogComponetAttribute();
    return 0;
}

void UserAgreementDialog::setDialogComponetAttribute() {
    setWindowFlags(windowFlags() | Qt::WindowCloseButtonHint);
    setWindowIcon(QIcon(":/Resources/images/Hastor.png"));
    // Equal minimum and maximum fix the window at mWidth by mHeight, 640 by 650.
    setMinimumSize(mWidth, mHeight);
    setMaximumSize(mWidth, mHeight);
    moveToCenter(mWidth, mHeight);
    mFrame->setGeometry(0, 0, mWidth, mHeight);
    mHeader->setObjectName("SpiceColorBackground");
    mHeader->setText(tr(" Terms of Use "));
    mHeader->setGeometry(0, 0, 640, 40);
    mCloseIconButton->setObjectName("NoBackGround");
    mCloseIconButton->setIcon(QIcon(":/Resources/images/whiteclosepic.png"));
    mCloseIconButton->setGeometry(612, 12, 16, 16);
    // Sits below the 40-pixel header. It ends at y 610, leaving 614 to 644 for the Close button
    // inside the 650 height.
    mTextView->setGeometry(20, 40, 600, 570);
    mCloseButton->setObjectName("SpiceColorBackground");
    mCloseButton->setText(tr(" Close "));
    mCloseButton->setGeometry(540, 614, 80, 30);
    setStyleSheet(
        "UserAgreementDialog{background-color:#F7F8FA;}"
        "QLabel#SpiceColorBackground{background-color:rgb(32,53,118);color:#FFFFFF;"
        "font-size:17px;font-weight:bold;}"
        "QPushButton#SpiceColorBackground{color:#FFFFFF;background-color:rgb(21,106,217);"
        "border:none;}"
        "QPushButton#NoBackGround{border:none;background:transparent;}");
    // Needs mTextView to exist, which initDialog guarantees before this method runs.
    loadAgreement();
    if (!connect(mCloseIconButton, &QPushButton::clicked, this, &UserAgreementDialog::exit) ||
        !connect(mCloseButton, &QPushButton::clicked, this, &UserAgreementDialog::exit)) {
        MV_LOGW("connect failed");
    }
}

void UserAgreementDialog::loadAgreement() {
    // Only "zh_CN" picks the Chinese file; every other language string, empty included, gets the
    // English one.
    const QString file = qtstart::ReadInterfaceLanguage() == "zh_CN"
                             ? ":/Resources/html/useragreement_ZH.html"
                             : ":/Resources/html/useragreement_EN.html";
    QFile agreement(file);
    // On failure the browser shows the plain title text instead of an empty page.
    if (!agreement.open(QFile::ReadOnly | QFile::Text)) {
        MV_LOGE("Open user agreement file failed");
        mTextView->setPlainText(tr("Terms of Use"));
        return;
    }
    QTextStream stream(&agreement);
    // Forces UTF-8 decoding of the HTML, whatever the locale's default codec is.
    stream.setCodec("UTF-8");
    mTextView->setHtml(stream.readAll());
    agreement.close();
}

// Both close buttons land here. The false passed on is the signal's resetSession argument.
void UserAgreementDialog::exit() {
    emit gobackLogin(false);
}
