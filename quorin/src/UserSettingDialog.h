// The user settings page after sign-in: the account panel with the user
// name, the masked password, the mobile number and the personal description,
// each with a Change button that opens its small dialog. A change travels up
// through the panel and the page to the worker; when the worker reports that
// the VDC took it, the page closes the dialog (the controller then refreshes
// the panel through setAccountInfo, the only way its values change).
#pragma once

#include <QFrame>
#include <QString>

#include "TupalWidget.h"

class PasswdChangeForm;
class PersonalDescriptionUpdateDialog;
class PhoneNumUpdateDialog;
class QLabel;
class QListWidget;
class QPushButton;

struct AccountInfoData {
    bool pwdChangeable = false;
    bool descriptionChangeable = false;
    bool phoneChangeable = false;
    QString userName;
    QString phoneNumber;
    QString description;
};

class AccountInfo : public QFrame {
    Q_OBJECT
public:
    explicit AccountInfo(QWidget* parent = nullptr);
    ~AccountInfo() override;
    int setupUI();
    void setAccountInfo(const AccountInfoData& info);
    void hideSubDialogs();

    QLabel* userNameLabel() const { return mUserName; }
    QLabel* passwordValue() const { return mPwdValue; }
    QLabel* phoneValue() const { return mPhoneValue; }
    QLabel* descriptionValue() const { return mDescriptionValue; }
    QPushButton* pwdButton() const { return mPwdButton; }
    QPushButton* phoneButton() const { return mPhoneButton; }
    QPushButton* descriptionButton() const { return mDescriptionButton; }
    PhoneNumUpdateDialog* phoneDialog() const { return mPhoneDialog; }
    PersonalDescriptionUpdateDialog* descriptionDialog() const { return mDescriptionDialog; }
    PasswdChangeForm* pwdDialog() const { return mPwdDialog; }

signals:
    void phoneNumUpdateSignal(QString pwd, QString newNum);
    void personNoteUpdateSignal(QString newNote);
    void changePsw(QString newPsw, QString oldPwd, bool oldValid);

public slots:
    void phoneNumUpdateSlot(QString pwd, QString newNum);
    void personNoteUpdateSlot(QString newNote);
    void pwdUpdateSlot(QString newPwd, QString oldPwd, bool OldValid);

private:
    QLabel* mPicture = nullptr;
    QLabel* mUserName = nullptr;
    QLabel* mPwdCaption = nullptr;
    QLabel* mPwdValue = nullptr;
    QPushButton* mPwdButton = nullptr;
    QLabel* mPhoneCaption = nullptr;
    QLabel* mPhoneValue = nullptr;
    QPushButton* mPhoneButton = nullptr;
    QLabel* mDescriptionCaption = nullptr;
    QLabel* mDescriptionValue = nullptr;
    QPushButton* mDescriptionButton = nullptr;
    PhoneNumUpdateDialog* mPhoneDialog = nullptr;
    PersonalDescriptionUpdateDialog* mDescriptionDialog = nullptr;
    PasswdChangeForm* mPwdDialog = nullptr;
};

class UserSettingDialog : public TupalWidget {
    Q_OBJECT
public:
    explicit UserSettingDialog(QWidget* parent = nullptr);
    int setupUI();
    int setAccountInfo(const AccountInfoData& info);
    void showWidget() override;
    void hideWidget() override;

    AccountInfo* accountInfo() const { return mAccountInfo; }
    QListWidget* settingList() const { return mSettingList; }
    MorvaneSimpleTittleBar* tittleBar() const { return mTittleBar; }

signals:
    void phoneNumUpdateSignal(QString pwd, QString newNum);
    void personNoteUpdateSignal(QString newNote);
    void pwdUpdateSignal(QString newPwd, QString oldPwd, bool oldValid);
    void pageBackRequest(bool logoutSession);

public slots:
    void handleSettingUpdate(int event);

private slots:
    void onTittlebarCloseButtonClicked();
    void phoneNumUpdateSlot(QString pwd, QString newNum);
    void personNoteUpdateSlot(QString newNote);
    void pwdUpdateSlot(QString newPwd, QString oldPwd, bool oldValid);

private:
    MorvaneSimpleTittleBar* mTittleBar = nullptr;
    QFrame* mContent = nullptr;
    QListWidget* mSettingList = nullptr;
    AccountInfo* mAccountInfo = nullptr;
};
