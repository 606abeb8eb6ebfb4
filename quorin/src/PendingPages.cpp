/*
 * Builds a fixed-size window with the page title, a note label that takes the spare height and a
 * right-aligned Cancel button. setupUI must run before setNote can show anything, and Cancel
 * reports the cancelLogout value given at construction.
 */
#include "PendingPages.h"

#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

#include <new>

#include "Torvin/LogFile.h"

PendingPage::PendingPage(int kind, const QString& title, bool cancelLogout, QWidget* parent)
    : TupalWidget(parent), mKind(kind), mTitle(title), mCancelLogout(cancelLogout) {}

int PendingPage::setupUI() {
    setWindowTitle(mTitle);
    setFixedSize(480, 240);
    auto* layout = new (std::nothrow) QVBoxLayout(this);
    mTitleLabel = new (std::nothrow) QLabel(mTitle, this);
    mNoteLabel = new (std::nothrow) QLabel(this);
    mCancelButton = new (std::nothrow) QPushButton(tr("Cancel"), this);
    // Any failed allocation ends set-up with -1, and the widgets made before it stay children of
    // the page.
    if (layout == nullptr || mTitleLabel == nullptr || mNoteLabel == nullptr ||
        mCancelButton == nullptr) {
        MV_LOGE("new QWidget failed.");
        return -1;
    }
    // Server texts are never read as rich text.
    mNoteLabel->setTextFormat(Qt::PlainText);
    mNoteLabel->setWordWrap(true);
    layout->addWidget(mTitleLabel);
    layout->addWidget(mNoteLabel, 1);
    layout->addWidget(mCancelButton, 0, Qt::AlignRight);
    if (!connect(mCancelButton, &QPushButton::clicked, this,
                 [this] { emit cancelButtonClicked(mCancelLogout); })) {
        MV_LOGE("connect failed");
    }
    return 0;
}

// Does nothing until setupUI has made the label.
void PendingPage::setNote(const QString& text) {
    if (mNoteLabel != nullptr) {
        mNoteLabel->setText(text);
    }
}
