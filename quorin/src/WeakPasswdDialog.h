// The page on which the user sets a new password: the forced change after a
// sign-in whose password breaks the VDC's policy, and (with the current
// password asked for) the change from the user settings. The page checks
// only that the new password and its confirmation are equal; the VDC judges
// the rest.
#pragma once

#include <QString>

#include "PasswdChangeForm.h"

class QImage;
class QLabel;
class QLineEdit;
class QPushButton;

class WeakPasswdDialog : public PasswdChangeForm {
    Q_OBJECT
public:
    static constexpr int kWidth = 480;

    explicit WeakPasswdDialog(QWidget* parent = nullptr);
    ~WeakPasswdDialog() override;

    int setupUI() override;
    int pageType() override { return 9; }
    void setOldValid(bool on) override { mOldValid = on; }
    void enableChangeInputs() override;
    void showWidget() override;
    void doKeyEnterResponse() override;

    QLabel* errorNote() const { return mErrorNote; }
    QLabel* policyNote() const { return mPolicyNote; }
    QLabel* headerNote() const { return mHeaderNote; }
    QLineEdit* oldInput() const { return mOldInput; }
    QLineEdit* newInput() const { return mNewInput; }
    QLineEdit* confirmInput() const { return mConfirmInput; }
    QPushButton* okButton() const { return mOkButton; }
    QPushButton* cancelButton() const { return mCancelButton; }
    QPushButton* closeButton() const { return mCloseButton; }

public slots:
    void handleChangePswBtnClick();
    void handleBackBtnClick();
    void clearInputText();
    void setNoteInfo(QString& note) override;
    void setNotifyLableText(QString text) override;

private:
    int InitDialog();
    void SetDialogComponetAttribute();
    bool CheckInputPasswd(const QString& newPasswd, const QString& confirm);
    void release();

    QLabel* mWarningPicture = nullptr;
    QLabel* mTitle = nullptr;
    QLabel* mHeaderNote = nullptr;
    QLabel* mOldCaption = nullptr;
    QLabel* mNewCaption = nullptr;
    QLabel* mConfirmCaption = nullptr;
    QLabel* mPolicyNote = nullptr;
    QLabel* mErrorNote = nullptr;
    QLineEdit* mOldInput = nullptr;
    QLineEdit* mNewInput = nullptr;
    QLineEdit* mConfirmInput = nullptr;
    QPushButton* mCancelButton = nullptr;
    QPushButton* mOkButton = nullptr;
    QPushButton* mCloseButton = nullptr;
    QImage* mWarningImage = nullptr;
    bool mOldValid = false;
    int mHeight = 323;
    int mPolicyHeight = 48;
};
