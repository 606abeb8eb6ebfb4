// The forgotten-password wizard: three steps (user name with the word of a
// verification picture, the SMS code, the new password twice) on one page,
// one frame per step. Every server step is a request signal to the
// retrieval worker and exactly one result slot back; the page keeps the pair
// (step, status), where status is the last result the worker reported and
// steers what Next and the picture do.
#pragma once

#include <QFrame>
#include <QString>

#include <functional>

#include "TupalWidget.h"

// Declares the page and the four frames it is built from: a progress picture, a frame for each of
// the three steps, and the wizard page that owns all of them together with one note label and the
// Back, confirm and Cancel buttons. The page moves between frames by mStep, and mStatus, the last
// code a result slot received, decides what the buttons do. The frames only collect input. Two of
// them raise request signals of their own for a new picture or a new SMS code. The page's public
// accessors return every child widget, so callers can inspect or drive each control.
class QGridLayout;
class QLabel;
class QLineEdit;
class QMovie;
class QPushButton;
class QTimer;

// A strip that shows one picture for each wizard step; setStep switches the picture shown.
class ProgressTip : public QFrame {
    Q_OBJECT
public:
    explicit ProgressTip(QWidget* parent = nullptr);
    int setupUI();
    void setStep(int step);
    void showFrame() { show(); }
    void hideFrame() { hide(); }
    // The picture of the step in the interface language.
    static QString PicturePath(int step, bool chinese);

private:
    QLabel* mPicture = nullptr;
};

// The first step's inputs: the user name, the word read from the verification picture, and a
// button and label that carry the picture.
class UserNameInputFrame : public QFrame {
    Q_OBJECT
public:
    explicit UserNameInputFrame(QWidget* parent = nullptr);
    ~UserNameInputFrame() override;
    int setupUI();
    void refreshRandCode();
    void showFrame();
    void hideFrame() { hide(); }
    void setRetrieveButtonDisabled(bool disabled);
    QString getUserName() const;
    QString getRandCode() const;
    QLineEdit* userNameInput() const { return mUserNameInput; }
    QLineEdit* randCodeInput() const { return mRandCodeInput; }
    QPushButton* pictureButton() const { return mPictureButton; }
    QLabel* pictureLabel() const { return mPictureLabel; }

signals:
    // Raised by this frame when a new verification picture is wanted.
    void retrieveRandCode();

public slots:
    void retrieveButtonClicked();

private:
    QGridLayout* mLayout = nullptr;
    QLineEdit* mUserNameInput = nullptr;
    QLineEdit* mRandCodeInput = nullptr;
    QPushButton* mPictureButton = nullptr;
    QLabel* mPictureLabel = nullptr;
    QMovie* mMovie = nullptr;
};

// The second step's inputs: the SMS code field, a send button and a note for the phone number,
// with a timer-driven countdown.
class SMSCodeFrame : public QFrame {
    Q_OBJECT
public:
    explicit SMSCodeFrame(QWidget* parent = nullptr);
    ~SMSCodeFrame() override;
    int setupUI();
    // Takes the countdown length in seconds; the page learns this interval from
    // smsCodeUpdatedSlot.
    int startRetrieveTimer(int seconds);
    int stopRetrieveTimer();
    void setPhoneNumber(const QString& phone);
    void showFrame();
    void hideFrame() { hide(); }
    QString getSmsCode() const;
    QLineEdit* codeInput() const { return mCodeInput; }
    QPushButton* sendButton() const { return mSendButton; }
    QLabel* noteLabel() const { return mNoteLabel; }
    QTimer* timer() const { return mTimer; }

signals:
    void retrieveSmsCode();

public slots:
    void retrieveButtonClicked();
    void onRetrieveTimerTimeout();

private:
    QGridLayout* mLayout = nullptr;
    QLabel* mNoteLabel = nullptr;
    QLineEdit* mCodeInput = nullptr;
    QPushButton* mSendButton = nullptr;
    QTimer* mTimer = nullptr;
    // Countdown state kept next to mTimer.
    int mRemaining = 0;
};

// The third step's inputs: the new password, its confirmation and a tip stating the password
// policy.
class NewPasswdFrame : public QFrame {
    Q_OBJECT
public:
    explicit NewPasswdFrame(QWidget* parent = nullptr);
    ~NewPasswdFrame() override;
    int setupUI();
    // Takes the same policy mask and minimum length that smsCodeVerifiedSlot receives.
    void setPolicyTip(int policyMask, int minPwdLen);
    void showFrame();
    void hideFrame() { hide(); }
    QString getPassword() const;
    QString getConfirmPassword() const;
    QLineEdit* passwordInput() const { return mPwdInput; }
    QLineEdit* confirmInput() const { return mConfirmInput; }
    QLabel* policyTip() const { return mPolicyTip; }
    // The tip's text for a policy mask and minimum length.
    static QString PolicyText(int policyMask, int minPwdLen);

private:
    QGridLayout* mLayout = nullptr;
    QLabel* mPwdLabel = nullptr;
    QLineEdit* mPwdInput = nullptr;
    QLabel* mConfirmLabel = nullptr;
    QLineEdit* mConfirmInput = nullptr;
    QLabel* mPolicyTip = nullptr;
};

// The wizard page itself. It overrides showWidget and doKeyEnterResponse from TupalWidget, so the
// Enter key goes through this page's own handling.
class RetrievePasswdDialog : public TupalWidget {
    Q_OBJECT
public:
    explicit RetrievePasswdDialog(QWidget* parent = nullptr);
    int setupUI();
    void showWidget() override;
    void doKeyEnterResponse() override;

    int step() const { return mStep; }
    int status() const { return mStatus; }
    MorvaneSimpleTittleBar* tittleBar() const { return mTittleBar; }
    UserNameInputFrame* userFrame() const { return mUserFrame; }
    SMSCodeFrame* smsFrame() const { return mSmsFrame; }
    NewPasswdFrame* passwdFrame() const { return mPasswdFrame; }
    QLabel* noteLabel() const { return mNoteLabel; }
    QPushButton* backButton() const { return mBackButton; }
    QPushButton* confirmButton() const { return mConfirmButton; }
    QPushButton* cancelButton() const { return mCancelButton; }
    // Turns a result code from the worker into text for the user.
    static QString getErrorMessage(int code);

signals:
    // One outgoing signal per server step. Those that need input carry it: the user name and
    // picture word, the SMS code, or the new password.
    void startRetrieve();
    void retrieveRandCode();
    void verifyRandCode(QString userName, QString randCode);
    void retrieveSMSCode();
    void verifySmsCode(QString smsCode);
    void resetPwd(QString pwd);
    // Carries whether the login session is to be logged out along with the cancel.
    void cancelButtonClicked(bool logoutSession);

public slots:
    // One slot per worker result signal, with the same parameters. errCode is -1 for a failure on
    // the worker's side; any other value is the server's code.
    void retrieveBegunSlot(int errCode);
    void randCodeUpdatedSlot(int errCode);
    void randCodeVerifiedSlot(int errCode, QString telPhone);
    void smsCodeUpdatedSlot(int errCode, int interval);
    void smsCodeVerifiedSlot(int errCode, int policyMask, int minPwdLen);
    void pwdResetSlot(int errCode);

private slots:
    void onBackButtonClicked();
    void onConfirmButtonClicked();
    void onTittlebarCloseButtonClicked();
    void onCancleButtonClicked();
    void handleInternalRetrieveRandCode();
    void handleInternalRetrieveSmsCode();

private:
    // Each handles the confirm button for its step by reading that frame's input.
    void processFirstStep();
    void processSecondStep();
    void processThirdStep();
    void updateStepView();
    void setButtonsDisabled(bool disabled);
    void Fail(const QString& note);
    // Steps 2 and 3 send only while the session has not failed or expired.
    void SendInSession(const char* what, const std::function<void()>& send);
    // The picture's result, from a new session or a new picture.
    void PictureResult(int errCode, bool showVdcCode);

    MorvaneSimpleTittleBar* mTittleBar = nullptr;
    ProgressTip* mStepTip = nullptr;
    UserNameInputFrame* mUserFrame = nullptr;
    SMSCodeFrame* mSmsFrame = nullptr;
    NewPasswdFrame* mPasswdFrame = nullptr;
    QLabel* mNoteLabel = nullptr;
    QPushButton* mBackButton = nullptr;
    QPushButton* mConfirmButton = nullptr;
    QPushButton* mCancelButton = nullptr;
    // Index of the step currently shown; starts at 0.
    int mStep = 0;
    // Starts at -1, the value the worker uses for a failure on its own side.
    int mStatus = -1;
};
