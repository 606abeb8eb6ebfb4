// What the settings page needs of its password dialog, the one that asks for
// the current password as well: the two signals and the calls the account
// panel makes. The forced password change page (WeakPasswdDialog) serves it
// in that form.
#pragma once

#include <QString>

#include "TupalWidget.h"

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
