/*
 * Builds a password-change dialog from layouts with an optional current-password row, an error
 * line and OK/Cancel buttons. setupUI must run before the others touch the widgets, and the
 * setters check for null so they can be called earlier. OK checks that the two new entries match,
 * disables the change inputs and emits changePsw. enableChangeInputs, run by showWidget, turns
 * them on again, and showWidget also clears every field.
 */
#include "PasswdChangeForm.h"

#include <QFormLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QVBoxLayout>

#include <new>

#include "Torvin/LogFile.h"

PendingPasswdForm::PendingPasswdForm(QWidget* parent) : PasswdChangeForm(parent) {}

int PendingPasswdForm::setupUI() {
    setWindowTitle(tr("Change Password"));
    setFixedSize(480, 300);
    // The top layout and every widget are parented to the form, so Qt deletes them with it.
    auto* layout = new (std::nothrow) QVBoxLayout(this);
    auto* form = new (std::nothrow) QFormLayout();
    auto* buttons = new (std::nothrow) QHBoxLayout();
    mHeader = new (std::nothrow) QLabel(this);
    mNote = new (std::nothrow) QLabel(this);
    mError = new (std::nothrow) QLabel(this);
    mCurrent = new (std::nothrow) QLineEdit(this);
    mNew = new (std::nothrow) QLineEdit(this);
    mConfirm = new (std::nothrow) QLineEdit(this);
    mOk = new (std::nothrow) QPushButton(tr("OK"), this);
    mCancel = new (std::nothrow) QPushButton(tr("Cancel"), this);
    if (layout == nullptr || form == nullptr || buttons == nullptr || mHeader == nullptr ||
        mNote == nullptr || mError == nullptr || mCurrent == nullptr || mNew == nullptr ||
        mConfirm == nullptr || mOk == nullptr || mCancel == nullptr) {
        MV_LOGE("new QWidget failed.");
        // Only the two inner layouts have no parent yet, so only they are deleted here. Widgets
        // already made stay as children of the form.
        delete form;
        delete buttons;
        return -1;
    }
    for (QLabel* label : {mHeader, mNote, mError}) {
        label->setTextFormat(Qt::PlainText);
        label->setWordWrap(true);
    }
    mError->setStyleSheet("color:red;");
    for (QLineEdit* input : {mCurrent, mNew, mConfirm}) {
        input->setEchoMode(QLineEdit::Password);
    }
    mOk->setFocusPolicy(Qt::NoFocus);
    mCancel->setFocusPolicy(Qt::NoFocus);
    // mOldValid is read only here and when emitting. It must be set before setupUI, since setupUI
    // decides whether the current-password row exists.
    if (mOldValid) {
        form->addRow(tr("Current Password:"), mCurrent);
    } else {
        mCurrent->hide();
    }
    form->addRow(tr("New Password:"), mNew);
    form->addRow(tr("Confirm Password:"), mConfirm);
    layout->addWidget(mHeader);
    layout->addWidget(mNote);
    layout->addLayout(form);
    layout->addWidget(mError);
    buttons->addStretch(1);
    buttons->addWidget(mOk);
    buttons->addWidget(mCancel);
    layout->addLayout(buttons);
    connect(mOk, &QPushButton::clicked, this, &PendingPasswdForm::handleChangePswBtnClick);
    connect(mCancel, &QPushButton::clicked, this, &PendingPasswdForm::handleBackBtnClick);
    return 0;
}

void PendingPasswdForm::setNoteInfo(QString& note) {
    if (mNote != nullptr) {
        mNote->setText(note);
    }
}

void PendingPasswdForm::setNotifyLableText(QString text) {
    if (mHeader != nullptr) {
        mHeader->setText(text);
    }
}

void PendingPasswdForm::enableChangeInputs() {
    // mCurrent is left out because handleChangePswBtnClick never disables it.
    for (QWidget* widget : std::initializer_list<QWidget*>{mOk, mCancel, mNew, mConfirm}) {
        if (widget != nullptr) {
            widget->setEnabled(true);
        }
    }
}

void PendingPasswdForm::showWidget() {
    enableChangeInputs();
    if (mCurrent != nullptr) {
        mCurrent->clear();
        mNew->clear();
        mConfirm->clear();
        mError->clear();
    }
    TupalWidget::showWidget();
}

void PendingPasswdForm::handleChangePswBtnClick() {
    if (mNew == nullptr) {
        return;
    }
    mError->clear();
    // A mismatch shows the error and leaves all inputs enabled for another try.
    if (mNew->text() != mConfirm->text()) {
        MV_LOGI("passwd input is not equal");
        mError->setText(tr("Passwords do not match."));
        return;
    }
    // The inputs stay disabled until enableChangeInputs runs, through showWidget or a direct call.
    mOk->setEnabled(false);
    mCancel->setEnabled(false);
    mNew->setEnabled(false);
    mConfirm->setEnabled(false);
    // The new password goes first, then the current one and whether the current password was asked
    // for.
    emit changePsw(mNew->text(), mCurrent->text(), mOldValid);
}
