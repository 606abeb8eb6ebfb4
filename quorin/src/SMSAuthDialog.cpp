/*
 * Builds two code-entry pages on TupalWidget: SMSAuthDialog asks for a six-digit SMS code, and in
 * work mode 1 first for the phone number to send it to, while TOKENAuthDialog asks for a dynamic
 * token. Both lay out fixed-geometry children in setupUI, which returns -1 when a child cannot be
 * created, and both disable their controls on confirm until showWidget or a response enables them
 * again. SMSAuthDialog's resend button runs a one-second countdown from mInterval, and
 * fitRetrieveButton sizes that button so the longest countdown text fits while the code field
 * keeps its least width.
 */
#include "SMSAuthDialog.h"

#include <QFontMetrics>
#include <QIcon>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRegExpValidator>
#include <QTimer>

#include <algorithm>
#include <new>

#include "PortalResources.h"
#include "Torvin/LogFile.h"

namespace {

// QT_TRANSLATE_NOOP only marks the text for translation in the SMSAuthDialog context; tr() looks
// it up each time a warning is shown.
const char* const kPhoneWarning = QT_TRANSLATE_NOOP(
    "SMSAuthDialog",
    "Please input a valid mobile phone number. Format: International area code - mobile phone "
    "number. The international area number is optional and should be between 0-9 characters, "
    "while the mobile phone number should be betwee 8-20 characters.");

// The code row: the field from its caption to the resend button, which
// grows to its longest text leftwards from the page's right margin.
constexpr int kRowTop = 122;
constexpr int kRowHeight = 32;
constexpr int kRowRight = 400;
constexpr int kCodeLeft = 110;
// With kCodeLeft at 110 the button's left edge never goes below 210, which leaves the code field
// at least 100 pixels wide.
constexpr int kCodeLeastWidth = 100;
// The width the resend button starts from before its texts are measured.
constexpr int kRetrieveLeastWidth = 110;
// The countdown the button is sized for before the VDC's interval is known:
// three digits.
constexpr int kLeastFittedCount = 999;

// Shared by both dialogs' title bars.
const char* const kTittleBarStyle =
    "QFrame#morvanesimpletittlebar{background-color:#F7F8FA;}"
    "QLabel#tittlelabel{font-size:17px;color:#000000;border:none;}"
    "QPushButton#closebutton{border:none;background-color:#F7F8FA;"
    "image:url(://Resources/images/tittlebarclosebutton.png);}";

}  // namespace

// --- SMSAuthDialog ---------------------------------------------------------------------

SMSAuthDialog::SMSAuthDialog(QWidget* parent)
    : TupalWidget(parent),
      mPhonePattern("^((\\(\\d{1,9}\\))|(\\+\\d{1,9})|(\\d{1,9}\\-))?\\d{8,20}$", Qt::CaseSensitive,
                    QRegExp::RegExp) {
    quorin::InitPortalPageResources();
}

SMSAuthDialog::~SMSAuthDialog() {
    // The message box was created without a parent, so Qt does not delete it along with the
    // dialog; the destructor does.
    delete mMessageBox;
    mMessageBox = nullptr;
}

void SMSAuthDialog::release() {
    // The timer is stopped first, so no further timeout reaches a dialog whose children are being
    // dropped.
    if (mTimer != nullptr) {
        mTimer->stop();
    }
    quorin::DropLater(mTimer, mMessageBox, mCancelButton, mConfirmButton, mRetrieveButton,
                      mCodeInput, mCodeCaption, mPhoneInput, mPhoneCaption, mStateNote, mNote,
                      mPicture, mTittleBar);
}

int SMSAuthDialog::setupUI() {
    quorin::SetupPageWindow(this, "smsauthdialog", 424, 235);

    mTittleBar = new (std::nothrow) MorvaneSimpleTittleBar(this);
    if (mTittleBar == nullptr) {
        MV_LOGE("new MorvaneSimpleTittleBar failed.");
        // Returns without release because nothing else exists yet.
        return -1;
    }
    if (!quorin::NewWidgets<QLabel>(
            this, {&mPicture, &mNote, &mStateNote, &mPhoneCaption, &mCodeCaption}, "QLabel") ||
        !quorin::NewWidgets<QLineEdit>(this, {&mPhoneInput, &mCodeInput}, "QLineEdit")) {
        release();
        return -1;
    }
    // Each validator is parented to its input, so it goes away together with that input.
    auto* phoneValidator = new (std::nothrow) QRegExpValidator(mPhonePattern, mPhoneInput);
    auto* codeValidator = new (std::nothrow) QRegExpValidator(QRegExp("[0-9]{6}"), mCodeInput);
    if (phoneValidator == nullptr || codeValidator == nullptr) {
        MV_LOGE("new QRegExpValidator failed.");
        // Deleting a null pointer does nothing, so only the validator that was actually created is
        // freed.
        delete phoneValidator;
        delete codeValidator;
        release();
        return -1;
    }
    if (!quorin::NewWidgets<QPushButton>(this, {&mRetrieveButton, &mConfirmButton, &mCancelButton},
                                         "QPushButton", true)) {
        release();
        return -1;
    }
    mTimer = new (std::nothrow) QTimer(this);
    if (mTimer == nullptr) {
        MV_LOGE("new QTimer failed.");
        release();
        return -1;
    }
    // Parentless, and made to follow this page through setFollowedWidget.
    mMessageBox = new (std::nothrow) MorvaneMessageDialog(nullptr, false);
    if (mMessageBox == nullptr) {
        MV_LOGE("new MorvaneMessageDialog failed.");
        release();
        return -1;
    }
    mMessageBox->setFollowedWidget(this);
    mMessageBox->hide();

    mTittleBar->setTittle(tr("SMS Authentication"));
    mTittleBar->setGeometry(0, 0, 424, 40);
    mTittleBar->setStyleSheet(kTittleBarStyle);
    mPicture->setGeometry(24, 56, 48, 48);
    quorin::ShowScaledImage(mPicture, "://Resources/images/smsverificationcode.png", true);
    // The phone number and the notes may carry the server's text.
    mNote->setObjectName("notetext");
    // Plain text format, so any markup in text from the server is shown literally instead of being
    // rendered.
    mNote->setTextFormat(Qt::PlainText);
    mNote->setWordWrap(true);
    mNote->setGeometry(88, 50, 312, 44);
    mNote->setText(tr("The SMS verification code has been sent to your mobile phone: "));
    mStateNote->setObjectName("statenote");
    mStateNote->setTextFormat(Qt::PlainText);
    mStateNote->setWordWrap(true);
    mStateNote->setGeometry(88, 94, 312, 20);
    mPhoneCaption->setObjectName("inputlabel");
    mPhoneCaption->setText(tr("Phone Num"));
    mPhoneCaption->setGeometry(84, 64, 84, 32);
    mPhoneInput->setObjectName("codeinput");
    mPhoneInput->setValidator(phoneValidator);
    mPhoneInput->setGeometry(172, 64, 228, 32);
    mCodeCaption->setObjectName("inputlabel");
    mCodeCaption->setText(tr("SMS Code"));
    mCodeCaption->setGeometry(24, 122, 80, 32);
    mCodeInput->setObjectName("codeinput");
    // The code field gets no geometry here; fitRetrieveButton places it together with the button.
    mCodeInput->setValidator(codeValidator);
    mRetrieveButton->setObjectName("retrievebutton");
    mConfirmButton->setObjectName("confirmbutton");
    mConfirmButton->setText(tr("OK"));
    mConfirmButton->setGeometry(224, 183, 80, 32);
    mCancelButton->setObjectName("cancelbutton");
    mCancelButton->setText(tr("Cancel"));
    mCancelButton->setGeometry(320, 183, 80, 32);
    setStyleSheet(
        "QFrame#smsauthdialog{background-color:#FFFFFF;border:1px solid gray;}"
        "QLabel{font-size:14px;}"
        "QLineEdit#codeinput{border:1px solid #C0C4CC;padding-left:6px;font-size:14px;}"
        "QPushButton#retrievebutton{border:none;color:#1770E6;font-size:14px;"
        "text-align:right;background:transparent;}"
        "QPushButton#confirmbutton{color:#FFFFFF;background-color:#1770E6;border:none;}"
        "QPushButton#cancelbutton{color:#000000;background-color:#FFFFFF;"
        "border:1px solid #C0C4CC;}");
    // Sized for three-digit counts before the first text is set. fitRetrieveButton restores the
    // text that was showing, which is still empty at this point.
    fitRetrieveButton(kLeastFittedCount);
    mRetrieveButton->setText(tr("Send Again"));

    // Each result is AND-ed in, so one failed connection is logged once, and setup still reports
    // success.
    bool ok = bool(connect(mTittleBar, &MorvaneSimpleTittleBar::closeButtonClicked, this,
                           &SMSAuthDialog::onTittlebarCloseButtonClicked));
    ok = bool(connect(mConfirmButton, &QPushButton::clicked, this,
                      &SMSAuthDialog::onConfirmButtonClicked)) &&
         ok;
    ok = bool(connect(mRetrieveButton, &QPushButton::clicked, this,
                      &SMSAuthDialog::onRetrieveButtonClicked)) &&
         ok;
    ok = bool(connect(mCancelButton, &QPushButton::clicked, this,
                      &SMSAuthDialog::onCancleButtonClicked)) &&
         ok;
    ok =
        bool(connect(mTimer, &QTimer::timeout, this, &SMSAuthDialog::onRetrieveTimerTimeout)) && ok;
    if (!ok) {
        MV_LOGW("connect failed");
    }
    // The phone row starts hidden; only setWorkMode(1) shows it.
    mPhoneCaption->hide();
    mPhoneInput->hide();
    MV_LOGI("setup smsauthdialog ui success.");
    return 0;
}

void SMSAuthDialog::setControlsEnabled(bool on) {
    // Null entries are skipped, so this also works after a partial setup.
    for (QWidget* w : std::initializer_list<QWidget*>{mPhoneInput, mCodeInput, mConfirmButton,
                                                      mRetrieveButton, mCancelButton}) {
        if (w != nullptr) {
            w->setEnabled(on);
        }
    }
}

void SMSAuthDialog::warn(const QString& text) {
    if (mMessageBox == nullptr) {
        return;
    }
    mMessageBox->setMessage(1, tr("Message"), text);
    mMessageBox->showWidget();
}

// Clears everything that was typed and any countdown, then shows the phone row in mode 1, or the
// sent-to note in any other mode.
int SMSAuthDialog::setWorkMode(int mode) {
    MV_LOGI("set work mode to: %d", mode);
    mWorkMode = mode;
    mPhoneNumber.clear();
    if (mPhoneInput != nullptr) {
        mPhoneInput->clear();
    }
    if (mCodeInput != nullptr) {
        mCodeInput->clear();
    }
    if (mStateNote != nullptr) {
        mStateNote->clear();
    }
    stopRetrieveTimer();
    // The reset above still happens when these widgets are missing; only the visibility change is
    // skipped.
    if (mNote == nullptr || mPhoneCaption == nullptr || mPhoneInput == nullptr) {
        return 0;
    }
    mNote->setVisible(mode != 1);
    mPhoneCaption->setVisible(mode == 1);
    mPhoneInput->setVisible(mode == 1);
    return 0;
}

int SMSAuthDialog::setPhoneNumber(const QString& phone) {
    if (mNote != nullptr) {
        // The text is rebuilt from the fixed sentence plus the phone number, so repeated calls do
        // not pile up numbers.
        mNote->setText(tr("The SMS verification code has been sent to your mobile phone: ") +
                       phone);
    }
    return 0;
}

int SMSAuthDialog::setStateNote(const QString& text) {
    if (mStateNote != nullptr) {
        mStateNote->setText(text);
    }
    return 0;
}

void SMSAuthDialog::fitRetrieveButton(int longestCount) {
    if (mRetrieveButton == nullptr || mCodeInput == nullptr) {
        return;
    }
    // Every count of as many digits fits: each digit drawn as the widest one.
    mRetrieveButton->ensurePolished();
    const QFontMetrics metrics = mRetrieveButton->fontMetrics();
    // Looks for the widest digit. If '4' is the widest, a count of 60 is measured as "44".
    QChar widest('0');
    for (char digit = '1'; digit <= '9'; ++digit) {
        if (metrics.horizontalAdvance(QChar(digit)) > metrics.horizontalAdvance(widest)) {
            widest = QChar(digit);
        }
    }
    // As many copies of the widest digit as longestCount has digits; 999 gives three.
    const QString count(QString::number(longestCount).size(), widest);
    const QString shown = mRetrieveButton->text();
    int width = kRetrieveLeastWidth;
    // Each text is set in turn and passed to TextWidth together with the width found so far.
    for (const QString& text :
         {tr("%1 second(s) later").arg(count), tr("Send"), tr("Send Again")}) {
        mRetrieveButton->setText(text);
        width = TextWidth(mRetrieveButton, width);
    }
    mRetrieveButton->setText(shown);
    mFittedCount = longestCount;
    // The button keeps its right edge; the code field gives way to it, down
    // to what six digits need.
    const int left = std::max(kRowRight - width, kCodeLeft + kCodeLeastWidth);
    mRetrieveButton->setGeometry(left, kRowTop, kRowRight - left, kRowHeight);
    mCodeInput->setGeometry(kCodeLeft, kRowTop, left - kCodeLeft, kRowHeight);
}

int SMSAuthDialog::startRetrieveTimer() {
    if (mTimer == nullptr || mRetrieveButton == nullptr) {
        MV_LOGE("invaild internal state");
        return -1;
    }
    // The first count shown is one less than the interval.
    if (mInterval - 1 > mFittedCount) {
        fitRetrieveButton(mInterval - 1);
    }
    // The first tick takes the count down to mInterval - 1, which is the first number the button
    // shows.
    mRemaining = mInterval;
    mTimer->start(1000);
    mRetrieveButton->setStyleSheet("color: gray;");
    mRetrieveButton->setEnabled(false);
    return 0;
}

int SMSAuthDialog::stopRetrieveTimer() {
    if (mTimer == nullptr || mRetrieveButton == nullptr) {
        MV_LOGE("invaild internal state");
        return -1;
    }
    mTimer->stop();
    mRetrieveButton->setStyleSheet("color: #1770E6;");
    mRetrieveButton->setEnabled(true);
    mRetrieveButton->setText(tr("Send Again"));
    if (mPhoneInput != nullptr) {
        mPhoneInput->setEnabled(true);
    }
    return 0;
}

void SMSAuthDialog::onRetrieveTimerTimeout() {
    // At zero the countdown stops, the button becomes usable again, and retrieveTimerTimeout is
    // emitted.
    --mRemaining;
    if (mRemaining <= 0) {
        mRemaining = 0;
        stopRetrieveTimer();
        emit retrieveTimerTimeout();
        return;
    }
    // Every tick disables the button and the phone field again, so an enable from elsewhere during
    // the countdown lasts at most until the next second.
    mRetrieveButton->setEnabled(false);
    mPhoneInput->setEnabled(false);
    mRetrieveButton->setText(tr("%1 second(s) later").arg(mRemaining));
}

void SMSAuthDialog::showWidget() {
    setControlsEnabled(true);
    // In mode 0 every show starts a fresh countdown. In mode 1 the button reads Send while no
    // countdown runs, and a running countdown keeps the button and the phone field disabled.
    if (mWorkMode == 0) {
        startRetrieveTimer();
    } else if (mTimer != nullptr && mRetrieveButton != nullptr && mPhoneInput != nullptr) {
        if (!mTimer->isActive()) {
            mRetrieveButton->setText(tr("Send"));
        } else {
            mRetrieveButton->setEnabled(false);
            mPhoneInput->setEnabled(false);
        }
    }
    if (mCodeInput != nullptr) {
        mCodeInput->clear();
    }
    TupalWidget::showWidget();
}

void SMSAuthDialog::onRetrieveButtonClicked() {
    // The phone number is read in every mode but checked against the pattern only in mode 1.
    mPhoneNumber = mPhoneInput->text();
    if (mWorkMode == 1 && !mPhonePattern.exactMatch(mPhoneNumber)) {
        warn(tr(kPhoneWarning));
        return;
    }
    mCodeInput->clear();
    mStateNote->clear();
    // Mode 1 waits for onPhoneBindResponse to start the countdown and enable the controls again.
    // Mode 0 starts the countdown at once and emits an empty string.
    if (mWorkMode == 1) {
        setControlsEnabled(false);
        emit retrieveButtonClicked(mPhoneNumber);
        return;
    }
    startRetrieveTimer();
    emit retrieveButtonClicked(QString());
}

void SMSAuthDialog::onPhoneBindResponse(int result, QString note, int Intervel) {
    (void)note;
    setControlsEnabled(true);
    // Only a result of 0 takes the new interval and starts the countdown; any other result just
    // enables the controls again.
    if (result == 0) {
        mInterval = Intervel;
        startRetrieveTimer();
    }
}

void SMSAuthDialog::onConfirmButtonClicked() {
    // In mode 1 confirming only requires a phone number that is not empty; the pattern is not
    // checked here.
    if (mWorkMode == 1 && mPhoneInput->text().isEmpty()) {
        warn(tr(kPhoneWarning));
        return;
    }
    const QString code = mCodeInput->text();
    // The validator allows at most six digits, so a shorter text is an incomplete code; "12345"
    // raises the warning.
    if (code.size() < 6) {
        warn(
            tr("The verification code contains less than 6 characters. Please enter another "
               "one."));
        return;
    }
    // The controls stay disabled until showWidget enables them again.
    setControlsEnabled(false);
    emit confirmButtonClicked(code);
}

void SMSAuthDialog::doKeyEnterResponse() {
    onConfirmButtonClicked();
}

// Closing from the title bar and pressing Cancel emit the same signal with true.
void SMSAuthDialog::onTittlebarCloseButtonClicked() {
    emit cancelButtonClicked(true);
}

void SMSAuthDialog::onCancleButtonClicked() {
    emit cancelButtonClicked(true);
}

// --- TOKENAuthDialog -------------------------------------------------------------------

TOKENAuthDialog::TOKENAuthDialog(QWidget* parent) : TupalWidget(parent) {
    quorin::InitPortalPageResources();
}

TOKENAuthDialog::~TOKENAuthDialog() = default;

void TOKENAuthDialog::release() {
    quorin::DropLater(mCancelButton, mConfirmButton, mCodeInput, mNote, mTittleBar);
}

int TOKENAuthDialog::setupUI() {
    // A fixed 424 by 185 window, without the SMS page's picture and code row.
    quorin::SetupPageWindow(this, "tokenauthdialog", 424, 185);
    mTittleBar = new (std::nothrow) MorvaneSimpleTittleBar(this);
    if (mTittleBar == nullptr) {
        MV_LOGE("new MorvaneSimpleTittleBar failed.");
        return -1;
    }
    mNote = new (std::nothrow) QLabel(this);
    if (mNote == nullptr) {
        MV_LOGE("new QLabel failed.");
        release();
        return -1;
    }
    mCodeInput = new (std::nothrow) QLineEdit(this);
    if (mCodeInput == nullptr) {
        MV_LOGE("new QLineEdit failed.");
        release();
        return -1;
    }
    if (!quorin::NewWidgets<QPushButton>(this, {&mConfirmButton, &mCancelButton}, "QPushButton",
                                         true)) {
        release();
        return -1;
    }
    mTittleBar->setTittle(tr("Dynamic Token Authentication"));
    mTittleBar->setGeometry(0, 0, 424, 40);
    mTittleBar->setStyleSheet(kTittleBarStyle);
    mNote->setObjectName("notetext");
    mNote->setWordWrap(true);
    mNote->setText(tr("Dynamic Token:"));
    mCodeInput->setObjectName("codeinput");
    // The token is masked as it is typed.
    mCodeInput->setEchoMode(QLineEdit::Password);
    mConfirmButton->setObjectName("confirmbutton");
    mConfirmButton->setText(tr("OK"));
    mConfirmButton->setGeometry(224, 133, 80, 32);
    mCancelButton->setObjectName("cancelbutton");
    mCancelButton->setText(tr("Cancel"));
    mCancelButton->setGeometry(320, 133, 80, 32);
    setStyleSheet(
        "QFrame#tokenauthdialog{background-color:#F7F8FA;border:1px solid gray;}"
        "QLabel{font-size:14px;}"
        "QLineEdit#codeinput{border:1px solid #C0C4CC;padding-left:6px;font-size:14px;}"
        "QPushButton#confirmbutton{color:#FFFFFF;background-color:#1770E6;border:none;}"
        "QPushButton#cancelbutton{color:#000000;background-color:#FFFFFF;"
        "border:1px solid #C0C4CC;}");
    // The caption grows to its text on one line; the field follows it and
    // keeps its right edge.
    const int noteW = TextWidth(mNote, 110);
    mNote->setGeometry(24, 72, noteW, 32);
    const int inputX = std::max(140, 24 + noteW + 6);
    mCodeInput->setGeometry(inputX, 72, 400 - inputX, 32);
    bool ok = bool(connect(mTittleBar, &MorvaneSimpleTittleBar::closeButtonClicked, this,
                           &TOKENAuthDialog::onTittlebarCloseButtonClicked));
    ok = bool(connect(mConfirmButton, &QPushButton::clicked, this,
                      &TOKENAuthDialog::onConfirmButtonClicked)) &&
         ok;
    ok = bool(connect(mCancelButton, &QPushButton::clicked, this,
                      &TOKENAuthDialog::onCancleButtonClicked)) &&
         ok;
    if (!ok) {
        MV_LOGW("connect failed");
    }
    MV_LOGI("setup tokenauthdialog ui success.");
    return 0;
}

void TOKENAuthDialog::setControlsEnabled(bool on) {
    for (QWidget* w : std::initializer_list<QWidget*>{mCodeInput, mConfirmButton, mCancelButton}) {
        if (w != nullptr) {
            w->setEnabled(on);
        }
    }
}

void TOKENAuthDialog::onConfirmButtonClicked() {
    setControlsEnabled(false);
    // Emits an empty string when the input was never created.
    emit confirmButtonClicked(mCodeInput != nullptr ? mCodeInput->text() : QString());
}

void TOKENAuthDialog::doKeyEnterResponse() {
    onConfirmButtonClicked();
}

void TOKENAuthDialog::showWidget() {
    // Each show enables the controls again and clears the token that was typed before.
    setControlsEnabled(true);
    if (mCodeInput != nullptr) {
        mCodeInput->clear();
    }
    TupalWidget::showWidget();
}

void TOKENAuthDialog::onTittlebarCloseButtonClicked() {
    emit cancelButtonClicked(true);
}

void TOKENAuthDialog::onCancleButtonClicked() {
    emit cancelButtonClicked(true);
}
