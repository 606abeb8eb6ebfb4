// What the settings page needs of its password dialog, the one that asks for
// the current password as well: the two signals and the calls the account
// panel makes. The forced password change page serves it in that form; until
// it derives from this class, PendingPasswdForm stands in its place.
#pragma once

#include <QString>

#include "TupalWidget.h"

class QLabel;
class QLineEdit;
class QPushButton;

class PasswdChangeForm : public TupalWidget {
    Q_OBJECT
public:
    explicit PasswdChangeForm(QWidget* parent = nullptr) : TupalWidget(parent) {}
    // Ask for the current password too (before setupUI).
    virtual void setOldValid(bool on) = 0;
    virtual int setupUI() = 0;
    virtual void setNoteInfo(QString& note) = 0;
    virtual void setNotifyLableText(QString text) = 0;
    // OK, Cancel and the new-password and confirmation inputs usable again.
    virtual void enableChangeInputs() = 0;

signals:
    void changePsw(QString newPsw, QString oldPwd, bool oldValid);
    void backupPreWin(bool logoutSession);
};

// Waits for the forced password change page's settings form: the three
// inputs, the match check, OK and Cancel, without its layout and policy note.
class PendingPasswdForm : public PasswdChangeForm {
    Q_OBJECT
public:
    explicit PendingPasswdForm(QWidget* parent = nullptr);
    void setOldValid(bool on) override { mOldValid = on; }
    int setupUI() override;
    void setNoteInfo(QString& note) override;
    void setNotifyLableText(QString text) override;
    void enableChangeInputs() override;
    void showWidget() override;
    void doKeyEnterResponse() override { handleChangePswBtnClick(); }

    QLineEdit* currentInput() const { return mCurrent; }
    QLineEdit* newInput() const { return mNew; }
    QLineEdit* confirmInput() const { return mConfirm; }
    QLabel* errorNote() const { return mError; }
    QPushButton* okButton() const { return mOk; }
    QPushButton* cancelButton() const { return mCancel; }

public slots:
    void handleChangePswBtnClick();
    void handleBackBtnClick() { emit backupPreWin(true); }

private:
    bool mOldValid = false;
    QLabel* mHeader = nullptr;
    QLabel* mNote = nullptr;
    QLabel* mError = nullptr;
    QLineEdit* mCurrent = nullptr;
    QLineEdit* mNew = nullptr;
    QLineEdit* mConfirm = nullptr;
    QPushButton* mOk = nullptr;
    QPushButton* mCancel = nullptr;
};
