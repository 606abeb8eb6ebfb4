/*
 * Builds a frameless prompt dialog from three framed strips stacked in a vertical layout: a title
 * bar with a close button, a message box holding an icon and plain text, and a button box with OK
 * and Cancel. TupalDialog::SetupUI creates each strip and then calls that strip's own SetupUI,
 * passing itself. The strips connect their close, OK and Cancel buttons to the dialog's single
 * slot, ActionClicked, which closes the dialog. SetMessage reaches the text label through the
 * message box, so it must be called after SetupUI. Each SetupUI returns 0 on success, or -1 after
 * logging when an allocation fails.
 */
#include "TupalDialog.h"

#include <QApplication>
#include <QDesktopWidget>
#include <QFile>
#include <QScreen>
#include <new>

#include "Torvin/LogFile.h"
#include "WindowPlace.h"

namespace fennig {

// Allocates with nothrow, so a failed allocation shows up as nullptr and a -1 return instead of an
// exception. The widgets are parented to this bar, so Qt deletes them along with it.
int TitleBar::SetupUI(TupalDialog* dialog) {
    setObjectName("titleBarWidget");
    mLayout = new (std::nothrow) QHBoxLayout(this);
    if (mLayout == nullptr) {
        MV_LOGE("new QHBoxLayout failed.");
        return -1;
    }
    mTitle = new (std::nothrow) QLabel(QCoreApplication::translate("TitleBar", "Prompt"), this);
    if (mTitle == nullptr) {
        MV_LOGE("new QLabel failed.");
        return -1;
    }
    mTitle->setObjectName("titleBarTitleLabel");
    mClose = new (std::nothrow) QPushButton(this);
    if (mClose == nullptr) {
        MV_LOGE("new QPushButton failed.");
        return -1;
    }
    mClose->setObjectName("titleBarCloseButton");
    // The close button uses the same slot as OK and Cancel, so it behaves exactly like them.
    connect(mClose, &QPushButton::clicked, dialog, &TupalDialog::ActionClicked);
    mLayout->addWidget(mTitle);
    mLayout->addWidget(mClose);
    return 0;
}

int MessageBox::SetupUI() {
    setObjectName("messageBoxWidget");
    mLayout = new (std::nothrow) QHBoxLayout(this);
    if (mLayout == nullptr) {
        MV_LOGE("new QHBoxLayout failed.");
        return -1;
    }
    mIcon = new (std::nothrow) QLabel(this);
    // mText is only created when mIcon was created, so the single null check on mText covers both
    // labels.
    mText = mIcon == nullptr ? nullptr : new (std::nothrow) QLabel(this);
    if (mText == nullptr) {
        MV_LOGE("new QLabel failed.");
        return -1;
    }
    mIcon->setObjectName("messageBoxIconLabel");
    mText->setObjectName("messageBoxTextLabel");
    mText->setWordWrap(true);
    // The text may come from a peer: never read as markup.
    mText->setTextFormat(Qt::PlainText);
    mLayout->addWidget(mIcon);
    mLayout->addWidget(mText);
    return 0;
}

// SetupUI must have succeeded first, because mText stays null until then. The result is 0 in every
// case.
int MessageBox::SetMessage(const QString& text) {
    MV_LOGI("change message box message to:%s", text.toUtf8().constData());
    mText->setText(text);
    return 0;
}

int ButtonBox::SetupUI(TupalDialog* dialog) {
    setObjectName("buttonBoxWidget");
    mLayout = new (std::nothrow) QHBoxLayout(this);
    if (mLayout == nullptr) {
        MV_LOGE("new QHBoxLayout failed.");
        return -1;
    }
    mLayout->setAlignment(Qt::AlignRight);
    mOk = new (std::nothrow) QPushButton(QCoreApplication::translate("ButtonBox", "OK"), this);
    // Cancel is only created when OK was created, so checking mCancel alone catches a failure of
    // either button.
    mCancel = mOk == nullptr
                  ? nullptr
                  : new (std::nothrow)
                        QPushButton(QCoreApplication::translate("ButtonBox", "Cancel"), this);
    if (mCancel == nullptr) {
        MV_LOGE("new QPushButton failed.");
        return -1;
    }
    mOk->setObjectName("buttonBoxOkButton");
    mCancel->setObjectName("buttonBoxCancelButton");
    connect(mOk, &QPushButton::clicked, dialog, &TupalDialog::ActionClicked);
    connect(mCancel, &QPushButton::clicked, dialog, &TupalDialog::ActionClicked);
    mLayout->addWidget(mOk);
    mLayout->addWidget(mCancel);
    return 0;
}

// Each part is handed to deleteLater rather than deleted at once, so the event loop destroys it
// later. Parts that were never created are still null and are skipped.
TupalDialog::~TupalDialog() {
    for (QObject* part :
         std::initializer_list<QObject*>{mLayout, mTitleBar, mMessageBox, mButtonBox}) {
        if (part != nullptr) {
            part->deleteLater();
        }
    }
}

// Runs the steps in order and stops at the first failure, leaving in place whatever parts were
// already created. Run it once, before SetMessage or showing the dialog.
int TupalDialog::SetupUI() {
    setObjectName("tupalDialogWidget");
    setWindowFlags(Qt::FramelessWindowHint);
    mLayout = new (std::nothrow) QVBoxLayout(this);
    if (mLayout == nullptr) {
        MV_LOGE("new QVBoxLayout failed.");
        return -1;
    }
    mTitleBar = new (std::nothrow) TitleBar(this);
    if (mTitleBar == nullptr) {
        MV_LOGE("new TitleBar failed.");
        return -1;
    }
    if (mTitleBar->SetupUI(this) != 0) {
        MV_LOGE("setup title bar ui failed.");
        return -1;
    }
    mMessageBox = new (std::nothrow) MessageBox(this);
    if (mMessageBox == nullptr) {
        MV_LOGE("new MessageBox failed.");
        return -1;
    }
    if (mMessageBox->SetupUI() != 0) {
        MV_LOGE("setup message box ui failed.");
        return -1;
    }
    mButtonBox = new (std::nothrow) ButtonBox(this);
    if (mButtonBox == nullptr) {
        MV_LOGE("new ButtonBox failed.");
        return -1;
    }
    mButtonBox->SetupUI(this);
    // With zero spacing and zero margins the three strips sit edge to edge. Any gap between them
    // then comes only from the strips' own layouts or from the style sheet.
    mLayout->setSpacing(0);
    mLayout->setContentsMargins(0, 0, 0, 0);
    mLayout->addWidget(mTitleBar);
    mLayout->addWidget(mMessageBox);
    mLayout->addWidget(mButtonBox);
    return 0;
}

// If the file cannot be opened, text stays empty and an empty style sheet is applied. The result
// is 0 either way.
int TupalDialog::ApplyQssStyleSheet(const QString& path) {
    MV_LOGI("apply qss effect:%s", path.toUtf8().constData());
    QFile file(path);
    QByteArray text;
    if (file.open(QFile::ReadOnly)) {
        text = file.readAll();
        file.close();
    }
    // Only the bytes before the first NUL are used. For example, a 40-byte file with a NUL at
    // offset 12 yields a 12-byte sheet.
    int zero = text.indexOf('\0');
    if (zero >= 0) {
        text.truncate(zero);
    }
    setStyleSheet(QString::fromUtf8(text));
    return 0;
}

int TupalDialog::SetMessage(const QString& text) {
    MV_LOGI("change tupal dialog message box message to:%s", text.toUtf8().constData());
    return mMessageBox->SetMessage(text);
}

// Returns -1 when CentreOnScreen reports failure, and 0 otherwise.
int TupalDialog::MoveToScreenCenter() {
    if (!CentreOnScreen(this)) {
        MV_LOGE("move dialog screen center failed.");
        return -1;
    }
    return 0;
}

// Every button of the dialog ends up here, so each one just closes it and the caller is not told
// which button was pressed.
void TupalDialog::ActionClicked() {
    MV_LOGI("clicked");
    close();
}

}  // namespace fennig
