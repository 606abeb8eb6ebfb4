#include "RetrievePasswdDialog.h"

#include <algorithm>

#include <QGridLayout>
#include <QIcon>
#include <QLabel>
#include <QLineEdit>
#include <QMovie>
#include <QPixmap>
#include <QPushButton>
#include <QRect>
#include <QRegExp>
#include <QRegExpValidator>
#include <QTimer>
#include <QVBoxLayout>

#include <functional>
#include <new>

#include "Language.h"
#include "RetrievePwdWorker.h"
#include "Torvin/LogFile.h"

namespace {

constexpr int kPageWidth = 548;
constexpr int kPageHeight = 389;
// Where the red note of a refusal stands: centred under the frame of the
// first two steps; on the last one the policy panel fills the right of the
// frame down to the buttons, so the note goes under the inputs, left of it.
const QRect kNoteRect(90, 260, 306, 64);
const QRect kNewPasswdNoteRect(40, 282, 196, 56);

// Allocates one widget without throwing; on failure logs the class and
// marks the set-up failed.
template <typename T, typename... Args>
T* Make(bool& ok, const char* name, Args&&... args) {
    if (!ok) {
        return nullptr;
    }
    T* made = new (std::nothrow) T(std::forward<Args>(args)...);
    if (made == nullptr) {
        MV_LOGE("new %s failed.", name);
        ok = false;
    }
    return made;
}

void Release(std::initializer_list<QObject*> objects) {
    for (QObject* object : objects) {
        if (object != nullptr) {
            object->deleteLater();
        }
    }
}

QLabel* PlainLabel(QLabel* label) {
    // Numbers and notes here may come from the server: never rich text.
    if (label != nullptr) {
        label->setTextFormat(Qt::PlainText);
    }
    return label;
}

}  // namespace

// --- ProgressTip -------------------------------------------------------------------

ProgressTip::ProgressTip(QWidget* parent) : QFrame(parent) {}

QString ProgressTip::PicturePath(int step, bool chinese) {
    const char* name = "retrievepwdfirststep";
    if (step == 1) {
        name = "retrievepwdsecondstep";
    } else if (step == 2) {
        name = "retrievepwdthirdstep";
    }
    return QString("://Resources/images/%1%2.png").arg(name).arg(chinese ? "" : "_en_US");
}

int ProgressTip::setupUI() {
    resize(415, 59);
    mPicture = new (std::nothrow) QLabel(this);
    if (mPicture == nullptr) {
        MV_LOGE("new QLabel failed.");
        return -1;
    }
    mPicture->setObjectName("progresstippicture");
    mPicture->setGeometry(0, 0, 415, 59);
    setStep(0);
    return 0;
}

void ProgressTip::setStep(int step) {
    if (mPicture == nullptr) {
        return;
    }
    const QPixmap picture(PicturePath(step, isChineseLanguage));
    mPicture->setPixmap(picture.scaled(415, 59, Qt::KeepAspectRatio, Qt::SmoothTransformation));
}

// --- UserNameInputFrame --------------------------------------------------------------

UserNameInputFrame::UserNameInputFrame(QWidget* parent) : QFrame(parent) {}

UserNameInputFrame::~UserNameInputFrame() {
    Release({mLayout, mUserNameInput, mRandCodeInput, mPictureButton, mPictureLabel, mMovie});
}

int UserNameInputFrame::setupUI() {
    bool ok = true;
    mLayout = Make<QGridLayout>(ok, "QGridLayout", this);
    mUserNameInput = Make<QLineEdit>(ok, "QLineEdit", this);
    mRandCodeInput = Make<QLineEdit>(ok, "QLineEdit", this);
    mPictureButton = Make<QPushButton>(ok, "QPushButton", this);
    auto* buttonLayout = Make<QVBoxLayout>(ok, "QVBoxLayout");
    mPictureLabel = Make<QLabel>(ok, "QLabel", tr("Refresh Verification Code"));
    mMovie = Make<QMovie>(ok, "QMovie", this);
    if (!ok) {
        delete buttonLayout;
        Release({mLayout, mUserNameInput, mRandCodeInput, mPictureButton, mPictureLabel, mMovie});
        mLayout = nullptr;
        mUserNameInput = mRandCodeInput = nullptr;
        mPictureButton = nullptr;
        mPictureLabel = nullptr;
        mMovie = nullptr;
        return -1;
    }
    mLayout->setContentsMargins(100, 11, 120, 11);
    mUserNameInput->setObjectName("usernameinput");
    mUserNameInput->setMaxLength(48);
    mUserNameInput->setPlaceholderText(tr("Please enter the username."));
    mRandCodeInput->setObjectName("captchainput");
    mRandCodeInput->setMaxLength(4);
    mRandCodeInput->setPlaceholderText(tr("Enter the characters"));
    mPictureButton->setObjectName("captchapicture");
    mPictureButton->setFocusPolicy(Qt::NoFocus);
    mPictureButton->setLayout(buttonLayout);
    buttonLayout->setAlignment(Qt::AlignCenter);
    buttonLayout->setContentsMargins(0, 0, 0, 0);
    mPictureLabel->setObjectName("captchalabel");
    mPictureLabel->setAlignment(Qt::AlignCenter);
    buttonLayout->addWidget(mPictureLabel);
    mMovie->setScaledSize(QSize(76, 32));
    mMovie->setFileName(QString::fromStdString(RetrievePwdWorker::RandCodeFile()));
    mLayout->addWidget(mUserNameInput, 0, 0, 1, 2);
    mLayout->addWidget(mRandCodeInput, 1, 0);
    mLayout->addWidget(mPictureButton, 1, 1);
    connect(mPictureButton, &QPushButton::clicked, this,
            &UserNameInputFrame::retrieveButtonClicked);
    resize(546, 150);
    setStyleSheet(
        "QFrame{background-color:#FFFFFF;border:none;}"
        "QLineEdit{font-family:\"PingFangSC-Regular\";font-size:14px;color:#3D3D3D;"
        "border:1px solid rgb(204,207,217);}"
        "QLineEdit#usernameinput{min-width:280px;max-width:280px;min-height:32px;max-height:32px;}"
        "QLineEdit#captchainput{min-width:181px;max-width:181px;min-height:32px;max-height:32px;}"
        "QLabel#captchalabel{font-size:14px;color:rgb(54,98,236);}"
        "QPushButton#captchapicture{margin-left:1px;background-color:#FFFFFF;border:none;}");
    // The picture's place, or the text that stands for it on two lines at
    // most: 78 x 36 at least, in a button 3 wider and at least 40 high.
    mPictureLabel->setWordWrap(true);
    const QSize text = WrappedTextSize(mPictureLabel, {78, 36}, 2);
    mPictureLabel->setFixedSize(text);
    mPictureButton->setFixedSize(text.width() + 3, std::max(40, text.height() + 4));
    return 0;
}

void UserNameInputFrame::retrieveButtonClicked() {
    emit retrieveRandCode();
}

void UserNameInputFrame::refreshRandCode() {
    if (mMovie == nullptr || mPictureLabel == nullptr) {
        return;
    }
    mRandCodeInput->clear();
    mMovie->stop();
    mPictureLabel->setMovie(mMovie);
    // Setting the same name again makes the movie read the new file.
    mMovie->setFileName(QString());
    mMovie->setFileName(QString::fromStdString(RetrievePwdWorker::RandCodeFile()));
    mMovie->start();
}

void UserNameInputFrame::showFrame() {
    if (mRandCodeInput != nullptr) {
        mRandCodeInput->clear();
    }
    show();
}

void UserNameInputFrame::setRetrieveButtonDisabled(bool disabled) {
    if (mPictureButton != nullptr) {
        mPictureButton->setDisabled(disabled);
    }
}

QString UserNameInputFrame::getUserName() const {
    return mUserNameInput != nullptr ? mUserNameInput->text() : QString();
}

QString UserNameInputFrame::getRandCode() const {
    return mRandCodeInput != nullptr ? mRandCodeInput->text() : QString();
}

// --- SMSCodeFrame ----------------------------------------------------------------------

SMSCodeFrame::SMSCodeFrame(QWidget* parent) : QFrame(parent) {}

SMSCodeFrame::~SMSCodeFrame() {
    Release({mLayout, mNoteLabel, mCodeInput, mSendButton, mTimer});
}

int SMSCodeFrame::setupUI() {
    resize(546, 150);
    bool ok = true;
    mLayout = Make<QGridLayout>(ok, "QGridLayout", this);
    mNoteLabel = PlainLabel(Make<QLabel>(ok, "QLabel", this));
    mCodeInput = Make<QLineEdit>(ok, "QLineEdit", this);
    mSendButton = Make<QPushButton>(ok, "QPushButton", tr("Send"), this);
    mTimer = Make<QTimer>(ok, "QTimer", this);
    auto* validator = Make<QRegExpValidator>(ok, "QRegExpValidator",
                                             QRegExp("[0-9]{6}", Qt::CaseSensitive), mCodeInput);
    if (!ok) {
        Release({mLayout, mNoteLabel, mCodeInput, mSendButton, mTimer});
        mLayout = nullptr;
        mNoteLabel = nullptr;
        mCodeInput = nullptr;
        mSendButton = nullptr;
        mTimer = nullptr;
        return -1;
    }
    mNoteLabel->setObjectName("notelabel");
    mNoteLabel->setWordWrap(true);
    mCodeInput->setObjectName("codeinput");
    mCodeInput->setValidator(validator);
    mCodeInput->setPlaceholderText(tr("Code"));
    mSendButton->setObjectName("retrievebutton");
    mLayout->addWidget(mNoteLabel, 0, 0, 2, 2);
    mLayout->addWidget(mCodeInput, 2, 0);
    mLayout->addWidget(mSendButton, 2, 1);
    connect(mSendButton, &QPushButton::clicked, this, &SMSCodeFrame::retrieveButtonClicked);
    connect(mTimer, &QTimer::timeout, this, &SMSCodeFrame::onRetrieveTimerTimeout);
    setStyleSheet(
        "QFrame{background-color:#FFFFFF;border:none;}"
        "QLabel#notelabel{min-width:284px;max-width:312px;min-height:40px;max-height:40px;"
        "font-family:\"PingFangSC-Regular\";font-size:14px;color:#3D3D3D;}"
        "QLineEdit#codeinput{min-width:181px;max-width:181px;min-height:32px;max-height:32px;"
        "font-family:\"PingFangSC-Regular\";font-size:14px;border:1px solid rgb(204,207,217);}"
        "QPushButton#retrievebutton{min-height:32px;"
        "max-height:32px;margin-right:1px;color:#333333;background-color:#FFFFFF;"
        "font-family:\"PingFang SC\";font-size:14px;border:1px solid rgb(204,207,217);}");
    // The button holds the longest of its texts, the countdown of a long
    // interval; the row stays in the middle of the frame.
    int sendW = 122;
    for (const QString& text : {tr("%1 second(s) later").arg(999), tr("Send")}) {
        mSendButton->setText(text);
        sendW = TextWidth(mSendButton, sendW);
    }
    mSendButton->setFixedWidth(sendW);
    const int side = std::max(11, std::min(110, (width() - 181 - mLayout->spacing() - sendW) / 2));
    mLayout->setContentsMargins(side, 11, side, 11);
    return 0;
}

void SMSCodeFrame::retrieveButtonClicked() {
    if (mSendButton != nullptr) {
        mSendButton->setDisabled(true);
    }
    if (mCodeInput != nullptr) {
        mCodeInput->clear();
    }
    emit retrieveSmsCode();
}

int SMSCodeFrame::startRetrieveTimer(int seconds) {
    if (mTimer == nullptr) {
        MV_LOGE("invaild internal state");
        return -1;
    }
    mRemaining = seconds;
    mTimer->start(1000);
    if (mSendButton != nullptr) {
        mSendButton->setStyleSheet("color: gray;");
        mSendButton->setDisabled(true);
    }
    return 0;
}

int SMSCodeFrame::stopRetrieveTimer() {
    if (mTimer == nullptr || mSendButton == nullptr) {
        MV_LOGE("invaild internal state");
        return -1;
    }
    mTimer->stop();
    mSendButton->setStyleSheet("color: #333333;");
    mSendButton->setDisabled(false);
    mSendButton->setText(tr("Send"));
    return 0;
}

void SMSCodeFrame::onRetrieveTimerTimeout() {
    --mRemaining;
    if (mRemaining <= 0) {
        mRemaining = 0;
        stopRetrieveTimer();
        return;
    }
    if (mSendButton != nullptr) {
        mSendButton->setText(tr("%1 second(s) later").arg(mRemaining));
    }
}

void SMSCodeFrame::setPhoneNumber(const QString& phone) {
    if (mNoteLabel != nullptr) {
        mNoteLabel->setText(
            tr("Please confirm the mobile number to receive the verification code: %1").arg(phone));
    }
}

void SMSCodeFrame::showFrame() {
    if (mCodeInput != nullptr) {
        mCodeInput->clear();
    }
    show();
}

QString SMSCodeFrame::getSmsCode() const {
    return mCodeInput != nullptr ? mCodeInput->text() : QString();
}

// --- NewPasswdFrame ---------------------------------------------------------------------

NewPasswdFrame::NewPasswdFrame(QWidget* parent) : QFrame(parent) {}

NewPasswdFrame::~NewPasswdFrame() {
    Release({mLayout, mPwdLabel, mPwdInput, mConfirmLabel, mConfirmInput, mPolicyTip});
}

int NewPasswdFrame::setupUI() {
    resize(546, isChineseLanguage ? 150 : 200);
    bool ok = true;
    mLayout = Make<QGridLayout>(ok, "QGridLayout", this);
    mPwdLabel = Make<QLabel>(ok, "QLabel", tr("New Password:"), this);
    mPwdInput = Make<QLineEdit>(ok, "QLineEdit", this);
    mConfirmLabel = Make<QLabel>(ok, "QLabel", tr("Confirm Password:"), this);
    mConfirmInput = Make<QLineEdit>(ok, "QLineEdit", this);
    mPolicyTip = PlainLabel(Make<QLabel>(ok, "QLabel", this));
    if (!ok) {
        Release({mLayout, mPwdLabel, mPwdInput, mConfirmLabel, mConfirmInput, mPolicyTip});
        mLayout = nullptr;
        mPwdLabel = mConfirmLabel = mPolicyTip = nullptr;
        mPwdInput = mConfirmInput = nullptr;
        return -1;
    }
    mLayout->setContentsMargins(40, 11, 11, 11);
    mPwdLabel->setObjectName("pwdlabel");
    mPwdLabel->hide();
    mConfirmLabel->setObjectName("confirmpwdlabel");
    mConfirmLabel->hide();
    for (QLineEdit* input : {mPwdInput, mConfirmInput}) {
        input->setEchoMode(QLineEdit::Password);
        input->setMaxLength(48);
    }
    mPwdInput->setObjectName("pwdinput");
    mPwdInput->setPlaceholderText(tr("Please enter the new password."));
    mConfirmInput->setObjectName("confirmpwdinput");
    mConfirmInput->setPlaceholderText(tr("Confirm Password"));
    mPolicyTip->setObjectName("policytiplabel");
    mPolicyTip->setWordWrap(true);
    mLayout->addWidget(mPwdInput, 1, 0, 1, 2);
    mLayout->addWidget(mConfirmInput, 3, 0, 1, 2);
    mLayout->addWidget(mPolicyTip, 0, 2, 6, 3);
    setStyleSheet(
        "QFrame{min-width:546px;max-width:546px;min-height:200px;max-height:200px;"
        "background-color:#FFFFFF;border:none;}"
        "QLabel#pwdlabel,QLabel#confirmpwdlabel{min-width:70px;max-width:70px;min-height:20px;"
        "max-height:20px;font-family:\"PingFangSC-Regular\";font-size:14px;color:#3D3D3D;}"
        "QLineEdit{min-height:32px;max-height:32px;"
        "font-family:\"PingFangSC-Regular\";font-size:14px;color:#3D3D3D;"
        "border:1px solid rgb(204,207,217);}"
        "QLabel#policytiplabel{min-width:240px;max-width:240px;min-height:200px;"
        "max-height:200px;font-family:\"PingFangSC-Regular\";font-size:12px;color:#3D3D3D;"
        "border:none;border-left:1px solid gray;}");
    // Both fields hold their hints whole: 192 wide at least.
    int fieldW = 192;
    for (QLineEdit* input : {mPwdInput, mConfirmInput}) {
        input->ensurePolished();
        // A field keeps its frame and 2 pixels either side of its text.
        fieldW =
            std::max(fieldW, input->fontMetrics().horizontalAdvance(input->placeholderText()) + 8);
    }
    for (QLineEdit* input : {mPwdInput, mConfirmInput}) {
        input->setFixedWidth(fieldW);
    }
    return 0;
}

QString NewPasswdFrame::PolicyText(int policyMask, int minPwdLen) {
    QString text = tr("Password Policy:\n");
    if ((policyMask & 8) != 0) {
        text += tr("  The password cannot contain the username.\n");
    }
    if (minPwdLen > 0) {
        text += tr("  The minimum length of the password is %1 characters are required.\n")
                    .arg(minPwdLen);
    }
    QStringList kinds;
    if ((policyMask & 64) != 0) {
        kinds << tr("digits");
    }
    if ((policyMask & 128) != 0) {
        kinds << tr("letters");
    }
    if ((policyMask & 256) != 0) {
        kinds << tr("special characters (Shift + number key)");
    }
    if (!kinds.isEmpty()) {
        text += tr("  The password must contain %1\n").arg(kinds.join(tr(", ")));
    }
    text += tr(
        "  Strings, such as morvane, tolvek, zepavot,\nzenpavot, tupal, vdi, vdc, and kzo, are not "
        "allowed.\n");
    return text;
}

void NewPasswdFrame::setPolicyTip(int policyMask, int minPwdLen) {
    if (mPolicyTip != nullptr) {
        mPolicyTip->setText(PolicyText(policyMask, minPwdLen));
    }
}

void NewPasswdFrame::showFrame() {
    if (mPwdInput != nullptr) {
        mPwdInput->clear();
        mConfirmInput->clear();
    }
    show();
}

QString NewPasswdFrame::getPassword() const {
    return mPwdInput != nullptr ? mPwdInput->text() : QString();
}

QString NewPasswdFrame::getConfirmPassword() const {
    return mConfirmInput != nullptr ? mConfirmInput->text() : QString();
}

// --- RetrievePasswdDialog ----------------------------------------------------------------

RetrievePasswdDialog::RetrievePasswdDialog(QWidget* parent) : TupalWidget(parent) {}

int RetrievePasswdDialog::setupUI() {
    setWindowIcon(QIcon(":/Resources/images/Hastor.png"));
    setWindowTitle(tr("Morvane tUpal VDI"));
    setWindowFlags(Qt::FramelessWindowHint);
    setObjectName("retrievepasswddialog");
    resize(kPageWidth, kPageHeight);
    moveToCenter(kPageWidth, kPageHeight);
    bool ok = true;
    mTittleBar = Make<MorvaneSimpleTittleBar>(ok, "MorvaneSimpleTittleBar", this);
    mStepTip = Make<ProgressTip>(ok, "ProgressTip", this);
    mUserFrame = Make<UserNameInputFrame>(ok, "UserNameInputFrame", this);
    mSmsFrame = Make<SMSCodeFrame>(ok, "SMSCodeFrame", this);
    mPasswdFrame = Make<NewPasswdFrame>(ok, "NewPasswdFrame", this);
    mNoteLabel = PlainLabel(Make<QLabel>(ok, "QLabel", this));
    mBackButton = Make<QPushButton>(ok, "QPushButton", tr("Back"), this);
    mConfirmButton = Make<QPushButton>(ok, "QPushButton", tr("Next"), this);
    mCancelButton = Make<QPushButton>(ok, "QPushButton", tr("Cancel"), this);
    if (ok && (mStepTip->setupUI() != 0 || mUserFrame->setupUI() != 0 ||
               mSmsFrame->setupUI() != 0 || mPasswdFrame->setupUI() != 0)) {
        MV_LOGE("setup retrieve password frames failed.");
        ok = false;
    }
    if (!ok) {
        Release({mTittleBar, mStepTip, mUserFrame, mSmsFrame, mPasswdFrame, mNoteLabel, mBackButton,
                 mConfirmButton, mCancelButton});
        mTittleBar = nullptr;
        mStepTip = nullptr;
        mUserFrame = nullptr;
        mSmsFrame = nullptr;
        mPasswdFrame = nullptr;
        mNoteLabel = nullptr;
        mBackButton = mConfirmButton = mCancelButton = nullptr;
        return -1;
    }
    mTittleBar->setGeometry(1, 1, 546, 46);
    mTittleBar->setTittle(tr("Forgot Password"));
    mStepTip->setGeometry(71, 65, 415, 59);
    mUserFrame->setObjectName("usernameinputframe");
    mUserFrame->setGeometry(1, 140, 546, 150);
    mUserFrame->show();
    mSmsFrame->setObjectName("smscodeframe");
    mSmsFrame->setGeometry(1, 140, 546, 150);
    mSmsFrame->hide();
    mPasswdFrame->setObjectName("newpasswdframe");
    mPasswdFrame->setGeometry(1, 140, 546, isChineseLanguage ? 150 : 200);
    mPasswdFrame->hide();
    mNoteLabel->setObjectName("notelabel");
    mNoteLabel->setGeometry(kNoteRect);
    mNoteLabel->setAlignment(Qt::AlignCenter);
    mNoteLabel->setWordWrap(true);
    const struct {
        QPushButton* button;
        const char* name;
        int x;
    } buttons[] = {{mBackButton, "backbutton", 40},
                   {mConfirmButton, "confirmbutton", 318},
                   {mCancelButton, "cancelbutton", 414}};
    for (const auto& b : buttons) {
        b.button->setObjectName(b.name);
        b.button->setGeometry(b.x, 341, 80, 32);
        b.button->setFocusPolicy(Qt::NoFocus);
    }
    setStyleSheet(
        "RetrievePasswdDialog#retrievepasswddialog{border:1px solid gray;"
        "background-color:#FFFFFF;}"
        "QLabel#notelabel{font-size:14px;color:red;}"
        "QPushButton#confirmbutton{color:rgb(255,255,255);background-color:#1770E6;"
        "font-size:14px;border:none;}"
        "QPushButton#cancelbutton,QPushButton#backbutton{font-size:14px;"
        "background-color:#FFFFFF;border:1px solid rgb(204,207,217);}");
    mTittleBar->setStyleSheet(
        "QFrame{background-color:#FFFFFF;}"
        "QLabel#tittlelabel{font-family:\"PingFang SC\";font-size:16px;font-weight:400;"
        "color:black;border:none;}"
        "QPushButton#closebutton{image:url(://Resources/images/tittlebarclosebutton.png);"
        "background-position:center;background-repeat:no-repeat;background-color:#FFFFFF;"
        "margin:0px;selection-background-color:transparent;border:none;}");
    bool connected = true;
    connected = connect(mTittleBar, &MorvaneSimpleTittleBar::closeButtonClicked, this,
                        &RetrievePasswdDialog::onTittlebarCloseButtonClicked) &&
                connected;
    connected = connect(mBackButton, &QPushButton::clicked, this,
                        &RetrievePasswdDialog::onBackButtonClicked) &&
                connected;
    connected = connect(mConfirmButton, &QPushButton::clicked, this,
                        &RetrievePasswdDialog::onConfirmButtonClicked) &&
                connected;
    connected = connect(mCancelButton, &QPushButton::clicked, this,
                        &RetrievePasswdDialog::onCancleButtonClicked) &&
                connected;
    connected = connect(mUserFrame, &UserNameInputFrame::retrieveRandCode, this,
                        &RetrievePasswdDialog::handleInternalRetrieveRandCode) &&
                connected;
    connected = connect(mSmsFrame, &SMSCodeFrame::retrieveSmsCode, this,
                        &RetrievePasswdDialog::handleInternalRetrieveSmsCode) &&
                connected;
    if (!connected) {
        MV_LOGW("connect failed");
    }
    return 0;
}

void RetrievePasswdDialog::showWidget() {
    setButtonsDisabled(true);
    mStep = 0;
    updateStepView();
    TupalWidget::showWidget();
    // Every showing opens a new retrieval session with a new picture.
    emit startRetrieve();
}

void RetrievePasswdDialog::doKeyEnterResponse() {
    onConfirmButtonClicked();
}

void RetrievePasswdDialog::setButtonsDisabled(bool disabled) {
    if (mUserFrame == nullptr) {
        return;
    }
    mUserFrame->setRetrieveButtonDisabled(disabled);
    mBackButton->setDisabled(disabled);
    mConfirmButton->setDisabled(disabled);
    mCancelButton->setDisabled(disabled);
}

void RetrievePasswdDialog::updateStepView() {
    if (mStepTip == nullptr) {
        return;
    }
    mStepTip->setStep(mStep);
    mNoteLabel->clear();
    const bool lastStep = mStep == 2;
    mNoteLabel->setGeometry(lastStep ? kNewPasswdNoteRect : kNoteRect);
    mNoteLabel->setAlignment(lastStep ? Qt::AlignLeft | Qt::AlignTop : Qt::AlignCenter);
    switch (mStep) {
        case 0:
            mUserFrame->showFrame();
            mSmsFrame->hideFrame();
            mPasswdFrame->hideFrame();
            mConfirmButton->setText(tr("Next"));
            mBackButton->hide();
            break;
        case 1:
            mUserFrame->hideFrame();
            mSmsFrame->showFrame();
            mPasswdFrame->hideFrame();
            mConfirmButton->setText(tr("Next"));
            mBackButton->show();
            break;
        case 2:
            mUserFrame->hideFrame();
            mSmsFrame->hideFrame();
            mPasswdFrame->showFrame();
            mConfirmButton->setText(tr("OK"));
            mBackButton->show();
            break;
        default:
            break;
    }
}

void RetrievePasswdDialog::Fail(const QString& note) {
    mNoteLabel->setText(note);
    setButtonsDisabled(false);
}

void RetrievePasswdDialog::onConfirmButtonClicked() {
    if (mUserFrame == nullptr) {
        return;
    }
    setButtonsDisabled(true);
    switch (mStep) {
        case 0:
            processFirstStep();
            break;
        case 1:
            processSecondStep();
            break;
        case 2:
            processThirdStep();
            break;
        default:
            setButtonsDisabled(false);
            break;
    }
}

void RetrievePasswdDialog::processFirstStep() {
    if (!isChineseLanguage) {
        mNoteLabel->setGeometry(90, 280, 306, 64);
    }
    const QString user = mUserFrame->getUserName();
    const QString word = mUserFrame->getRandCode();
    if (user.isEmpty()) {
        Fail(tr("Username is required."));
        return;
    }
    if (word.length() != 4) {
        Fail(tr("The entered word for verification is incorrect."));
        return;
    }
    switch (mStatus) {
        case -1:
        case 17:
            mNoteLabel->setText(tr("Refreshing the word for verification......"));
            emit startRetrieve();
            return;
        case 1:
            mNoteLabel->setText(tr("Refreshing the word for verification......"));
            emit verifyRandCode(user, word);
            return;
        case 0:
            emit verifyRandCode(user, word);
            return;
        default:
            MV_LOGI("status:%d, try to verify rand code.", mStatus);
            emit verifyRandCode(user, word);
            return;
    }
}

void RetrievePasswdDialog::processSecondStep() {
    if (!isChineseLanguage) {
        mNoteLabel->setGeometry(90, 280, 306, 64);
    }
    const QString code = mSmsFrame->getSmsCode();
    if (code.length() != 6) {
        Fail(tr("The entered SMS verification code is incorrect."));
        return;
    }
    SendInSession("verify sms code", [&] { emit verifySmsCode(code); });
}

void RetrievePasswdDialog::processThirdStep() {
    if (!isChineseLanguage) {
        mNoteLabel->setGeometry(10, 265, 245, 80);
    }
    const QString pwd = mPasswdFrame->getPassword();
    const QString confirm = mPasswdFrame->getConfirmPassword();
    if (pwd.isEmpty() || confirm.isEmpty()) {
        Fail(tr("The new password is required."));
        return;
    }
    if (pwd != confirm) {
        Fail(tr("Passwords do not match. Please enter again."));
        return;
    }
    const QRegExp wide("[^\\x00-\\xff]");
    if (pwd.contains(wide) || confirm.contains(wide)) {
        Fail(tr("The password cannot contain any full-width characters."));
        return;
    }
    SendInSession("reset pwd", [&] { emit resetPwd(pwd); });
}

void RetrievePasswdDialog::SendInSession(const char* what, const std::function<void()>& send) {
    switch (mStatus) {
        case 0:
            send();
            return;
        case 1:
            Fail(tr("The session has expired. Please go back to the previous step and try again."));
            return;
        case -1:
            Fail(tr("Failed. Please go back to the previous step and try again."));
            return;
        default:
            MV_LOGI("status:%d, try to %s.", mStatus, what);
            send();
            return;
    }
}

void RetrievePasswdDialog::onBackButtonClicked() {
    setButtonsDisabled(true);
    if (mStep == 1) {
        mStep = 0;
        emit startRetrieve();
    } else if (mStep == 2) {
        mStep = 1;
    }
    updateStepView();
    setButtonsDisabled(false);
}

void RetrievePasswdDialog::onTittlebarCloseButtonClicked() {
    emit cancelButtonClicked(false);
}

void RetrievePasswdDialog::onCancleButtonClicked() {
    emit cancelButtonClicked(false);
}

void RetrievePasswdDialog::handleInternalRetrieveRandCode() {
    setButtonsDisabled(true);
    if (mStatus != 0) {
        emit startRetrieve();
    } else {
        emit retrieveRandCode();
    }
}

void RetrievePasswdDialog::handleInternalRetrieveSmsCode() {
    setButtonsDisabled(true);
    emit retrieveSMSCode();
}

// --- results -------------------------------------------------------------------------------

void RetrievePasswdDialog::retrieveBegunSlot(int errCode) {
    PictureResult(errCode, false);
}

void RetrievePasswdDialog::randCodeUpdatedSlot(int errCode) {
    PictureResult(errCode, true);
}

void RetrievePasswdDialog::PictureResult(int errCode, bool showVdcCode) {
    mStatus = errCode;
    if (errCode == -1) {
        mNoteLabel->setText(
            tr("Failed to update the word for verification. Please click the word to refresh it."));
    } else if (errCode == 0) {
        mUserFrame->refreshRandCode();
        mNoteLabel->clear();
    } else if (showVdcCode) {
        mNoteLabel->setText(getErrorMessage(errCode));
    }
    setButtonsDisabled(false);
}

void RetrievePasswdDialog::randCodeVerifiedSlot(int errCode, QString telPhone) {
    mStatus = errCode;
    if (errCode == -1) {
        mNoteLabel->setText(
            tr("Word verification failed. Please click the word to refresh and try again."));
    } else if (errCode == 0) {
        mStep = 1;
        mSmsFrame->setPhoneNumber(telPhone);
        mSmsFrame->stopRetrieveTimer();
        updateStepView();
        mNoteLabel->clear();
    } else {
        mNoteLabel->setText(getErrorMessage(errCode));
    }
    setButtonsDisabled(false);
}

void RetrievePasswdDialog::smsCodeUpdatedSlot(int errCode, int interval) {
    mStatus = errCode;
    if (errCode == -1) {
        mSmsFrame->stopRetrieveTimer();
        mNoteLabel->setText(tr("Failed to send the SMS verification code. Please send again."));
    } else if (errCode == 0) {
        mSmsFrame->startRetrieveTimer(interval);
        mNoteLabel->clear();
    } else {
        mSmsFrame->stopRetrieveTimer();
        mNoteLabel->setText(getErrorMessage(errCode));
    }
    setButtonsDisabled(false);
}

void RetrievePasswdDialog::smsCodeVerifiedSlot(int errCode, int policyMask, int minPwdLen) {
    mStatus = errCode;
    if (errCode == -1) {
        mNoteLabel->setText(tr("SMS verification failed. Please try again."));
    } else if (errCode == 0) {
        mPasswdFrame->setPolicyTip(policyMask, minPwdLen);
        mStep = 2;
        updateStepView();
        mNoteLabel->clear();
    } else {
        mNoteLabel->setText(getErrorMessage(errCode));
    }
    setButtonsDisabled(false);
}

void RetrievePasswdDialog::pwdResetSlot(int errCode) {
    mStatus = errCode;
    if (errCode == -1) {
        mNoteLabel->setText(tr("Password reset failed. Please try again."));
    } else if (errCode == 0) {
        emit cancelButtonClicked(false);
    } else {
        mNoteLabel->setText(getErrorMessage(errCode));
    }
    setButtonsDisabled(false);
}

QString RetrievePasswdDialog::getErrorMessage(int code) {
    static const char* const kMessages[] = {
        QT_TR_NOOP("Succeeded."),
        QT_TR_NOOP("The password retrieval session has expired. Please start a new session and "
                   "try again."),
        QT_TR_NOOP("The password cannot be retrieved because this account is not bound to any "
                   "mobile number."),
        QT_TR_NOOP("This account does not exist or does not support password retrieval by the "
                   "user."),
        QT_TR_NOOP("Information verification failed. Please go back to the first step and try "
                   "again."),
        QT_TR_NOOP("The user does not exist."),
        QT_TR_NOOP("The verification code is incorrect."),
        QT_TR_NOOP("Failed to update the user information. The server may be busy."),
        QT_TR_NOOP("Failed to send the SMS message."),
        QT_TR_NOOP("The SMS verification code is incorrect. Please enter again."),
        QT_TR_NOOP("The SMS verification code has expired."),
        QT_TR_NOOP("Password reset failed."),
        QT_TR_NOOP("The password reset feature is not enabled. Please contact the administrator."),
        QT_TR_NOOP("The current password does not comply with the password policies."),
        QT_TR_NOOP("The SMS verification code settings or SMS server settings are not enabled."),
        QT_TR_NOOP("The SMS verification code is still valid."),
        QT_TR_NOOP("The user is locked by the system due to a brute-force login attempt."),
    };
    if (code >= 0 && code < static_cast<int>(sizeof(kMessages) / sizeof(kMessages[0]))) {
        return tr(kMessages[code]);
    }
    return tr("Password retrieval failed. Please try again.");
}
