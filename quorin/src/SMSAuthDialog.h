// The SMS second factor: the six-digit code the VDC sent, with a resend
// countdown; in its binding mode the page first takes a mobile number that
// the VDC binds to the account and sends the code to.
#pragma once

#include <QRegExp>
#include <QString>

#include "TupalWidget.h"

class QLabel;
class QLineEdit;
class QPushButton;
class QTimer;

class SMSAuthDialog : public TupalWidget {
    Q_OBJECT
public:
    explicit SMSAuthDialog(QWidget* parent = nullptr);
    ~SMSAuthDialog() override;

    int setupUI();
    int pageType() override { return 5; }
    int setWorkMode(int mode);
    void setSmsInterval(int seconds) { mInterval = seconds; }
    int setPhoneNumber(const QString& phone);
    int setStateNote(const QString& text);
    int startRetrieveTimer();
    int stopRetrieveTimer();
    void doKeyEnterResponse() override;
    void showWidget() override;

    int workMode() const { return mWorkMode; }
    QLabel* note() const { return mNote; }
    QLabel* stateNote() const { return mStateNote; }
    QLineEdit* phoneInput() const { return mPhoneInput; }
    QLineEdit* codeInput() const { return mCodeInput; }
    QPushButton* retrieveButton() const { return mRetrieveButton; }
    QPushButton* confirmButton() const { return mConfirmButton; }
    QPushButton* cancelButton() const { return mCancelButton; }
    QTimer* retrieveTimer() const { return mTimer; }
    MorvaneSimpleTittleBar* tittleBar() const { return mTittleBar; }
    MorvaneMessageDialog* messageBox() const { return mMessageBox; }

signals:
    void confirmButtonClicked(QString verificationCode);
    void retrieveButtonClicked(QString phoneNum);
    void cancelButtonClicked(bool logoutSession);
    void retrieveTimerTimeout();

public slots:
    void onPhoneBindResponse(int result, QString note, int Intervel);

private slots:
    void onConfirmButtonClicked();
    void onRetrieveButtonClicked();
    void onTittlebarCloseButtonClicked();
    void onCancleButtonClicked();
    void onRetrieveTimerTimeout();

private:
    void setControlsEnabled(bool on);
    void warn(const QString& text);
    void release();
    // Sizes the resend button to the longest of its texts, the countdown
    // from longestCount included, in the interface language.
    void fitRetrieveButton(int longestCount);

    MorvaneSimpleTittleBar* mTittleBar = nullptr;
    QLabel* mPicture = nullptr;
    QLabel* mNote = nullptr;
    QLabel* mStateNote = nullptr;
    QLabel* mPhoneCaption = nullptr;
    QLineEdit* mPhoneInput = nullptr;
    QLabel* mCodeCaption = nullptr;
    QLineEdit* mCodeInput = nullptr;
    QPushButton* mRetrieveButton = nullptr;
    QPushButton* mConfirmButton = nullptr;
    QPushButton* mCancelButton = nullptr;
    QTimer* mTimer = nullptr;
    MorvaneMessageDialog* mMessageBox = nullptr;
    int mRemaining = 0;
    int mInterval = 0;
    int mFittedCount = 0;
    int mWorkMode = 0;
    QString mPhoneNumber;
    QRegExp mPhonePattern;
};

// The dynamic-token second factor: one masked input sent as typed.
class TOKENAuthDialog : public TupalWidget {
    Q_OBJECT
public:
    explicit TOKENAuthDialog(QWidget* parent = nullptr);
    ~TOKENAuthDialog() override;

    int setupUI();
    int pageType() override { return 6; }
    void doKeyEnterResponse() override;
    void showWidget() override;

    QLineEdit* codeInput() const { return mCodeInput; }
    QPushButton* confirmButton() const { return mConfirmButton; }
    QPushButton* cancelButton() const { return mCancelButton; }
    MorvaneSimpleTittleBar* tittleBar() const { return mTittleBar; }

signals:
    void confirmButtonClicked(QString verificationCode);
    void cancelButtonClicked(bool logoutSession);

private slots:
    void onConfirmButtonClicked();
    void onTittlebarCloseButtonClicked();
    void onCancleButtonClicked();

private:
    void setControlsEnabled(bool on);
    void release();

    MorvaneSimpleTittleBar* mTittleBar = nullptr;
    QLabel* mNote = nullptr;
    QLineEdit* mCodeInput = nullptr;
    QPushButton* mConfirmButton = nullptr;
    QPushButton* mCancelButton = nullptr;
};
