// The SMS, dynamic-token, hardware-id, terms-of-use and password-change
// pages offscreen: what each sends, what it refuses, and its states.
#include <gtest/gtest.h>

#include <QDir>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QSettings>
#include <QSignalSpy>
#include <QTest>
#include <QTextBrowser>
#include <QTimer>

#include <string>

#include "HardIDAuthDialog.h"
#include "QtFixture.h"
#include "SMSAuthDialog.h"
#include "Torvin/Paths.h"
#include "UserAgreementDialog.h"
#include "WeakPasswdDialog.h"

namespace {

const char* const kPhoneWarning =
    "Please input a valid mobile phone number. Format: International area code - mobile phone "
    "number. The international area number is optional and should be between 0-9 characters, "
    "while the mobile phone number should be betwee 8-20 characters.";

// Fixture with one SMS page, built by setupUI before each test; its helpers drive the countdown
// and read the warning box so that no real timer or dialog loop is needed.
class SmsPageTest : public qttest::QtFixture {
protected:
    void SetUp() override { ASSERT_EQ(page.setupUI(), 0); }
    // Calls the page's timer slot by name once per count, so the countdown moves at once; the
    // assertion fails if invokeMethod cannot find a slot of that name.
    void Tick(int times = 1) {
        for (int i = 0; i < times; ++i) {
            ASSERT_TRUE(QMetaObject::invokeMethod(&page, "onRetrieveTimerTimeout"));
        }
    }
    // The warning box's text, or empty when it is hidden.
    QString Warning() const {
        // An empty QString means no warning is showing, so an EXPECT_EQ against "" checks that the
        // page accepted the input.
        return page.messageBox()->isVisible() ? page.messageBox()->textLabel()->text() : QString();
    }
    // The box must be closed before the next click, so that the next Warning() shows only what
    // that click produced.
    void CloseWarning() { page.messageBox()->confirmButton()->click(); }
    // True only when all five controls are enabled: after a refusal, whether by the page or by the
    // VDC, the user must be able to try again.
    bool ControlsEnabled() const {
        return page.phoneInput()->isEnabled() && page.codeInput()->isEnabled() &&
               page.confirmButton()->isEnabled() && page.retrieveButton()->isEnabled() &&
               page.cancelButton()->isEnabled();
    }
    SMSAuthDialog page;
};

// Work mode 0, with the phone already known: the phone input stays hidden and the countdown starts
// when the page is shown.
TEST_F(SmsPageTest, KnownPhoneCountdownAndCode) {
    QSignalSpy sends(&page, &SMSAuthDialog::confirmButtonClicked);
    QSignalSpy resends(&page, &SMSAuthDialog::retrieveButtonClicked);
    QSignalSpy ended(&page, &SMSAuthDialog::retrieveTimerTimeout);
    page.setWorkMode(0);
    page.setStateNote("The SMS verification code is still valid.");
    page.setPhoneNumber("<b>138****8000</b>");
    page.setSmsInterval(60);
    page.showWidget();
    // Plain text, so the markup inside the phone number is shown as written rather than rendered.
    EXPECT_EQ(page.note()->textFormat(), Qt::PlainText);
    EXPECT_EQ(page.note()->text(),
              "The SMS verification code has been sent to your mobile phone: <b>138****8000</b>");
    EXPECT_FALSE(page.phoneInput()->isVisible());
    EXPECT_TRUE(page.retrieveTimer()->isActive());
    EXPECT_FALSE(page.retrieveButton()->isEnabled());
    EXPECT_EQ(page.retrieveButton()->text(), "Send Again");
    Tick();
    // With an interval of 60, the first tick shows 59, and 58 more ticks show 1; the 60th tick
    // then emits retrieveTimerTimeout once, stops the timer and enables Send Again.
    EXPECT_EQ(page.retrieveButton()->text(), "59 second(s) later");
    Tick(58);
    EXPECT_EQ(page.retrieveButton()->text(), "1 second(s) later");
    EXPECT_EQ(ended.count(), 0);
    Tick();
    EXPECT_EQ(ended.count(), 1);
    EXPECT_FALSE(page.retrieveTimer()->isActive());
    EXPECT_TRUE(page.retrieveButton()->isEnabled());
    EXPECT_EQ(page.retrieveButton()->text(), "Send Again");

    // Send Again asks the VDC for a new code to the known phone.
    page.retrieveButton()->click();
    ASSERT_EQ(resends.count(), 1);
    // In known-phone mode the resend carries an empty number, and it restarts the countdown and
    // clears the state note.
    EXPECT_EQ(resends[0][0].toString(), "");
    EXPECT_TRUE(page.retrieveTimer()->isActive());
    EXPECT_TRUE(page.stateNote()->text().isEmpty());

    // Digits only, six at most; five are refused with a warning.
    QTest::keyClicks(page.codeInput(), "12a34");
    // The letter is dropped as it is typed, so "12a34" becomes "1234"; the "5" typed next gives
    // five digits, one short of six.
    EXPECT_EQ(page.codeInput()->text(), "1234");
    QTest::keyClicks(page.codeInput(), "5");
    page.confirmButton()->click();
    EXPECT_EQ(Warning(),
              "The verification code contains less than 6 characters. Please enter another one.");
    CloseWarning();
    EXPECT_EQ(sends.count(), 0);
    QTest::keyClicks(page.codeInput(), "67");
    // "67" after "12345" is cut at six digits, so the "7" never arrives.
    EXPECT_EQ(page.codeInput()->text(), "123456");
    page.doKeyEnterResponse();
    ASSERT_EQ(sends.count(), 1);
    EXPECT_EQ(sends[0][0].toString(), "123456");
    // While the code is with the VDC, the input and Cancel stay disabled until the page is shown
    // again.
    EXPECT_FALSE(page.codeInput()->isEnabled());
    EXPECT_FALSE(page.cancelButton()->isEnabled());

    // Shown again (a refused code): enabled, empty, the countdown from the start.
    Tick(10);
    // Showing the page again in this mode restarts the countdown from the full interval: after 10
    // ticks, the next tick reads 59 rather than 49.
    page.showWidget();
    EXPECT_TRUE(page.codeInput()->isEnabled());
    EXPECT_TRUE(page.codeInput()->text().isEmpty());
    Tick();
    EXPECT_EQ(page.retrieveButton()->text(), "59 second(s) later");
}

TEST_F(SmsPageTest, AnIntervalOfZeroEndsAtTheFirstTick) {
    QSignalSpy ended(&page, &SMSAuthDialog::retrieveTimerTimeout);
    page.setWorkMode(0);
    // With zero there is nothing to count, and the first tick both ends the countdown and enables
    // the button.
    page.setSmsInterval(0);
    page.showWidget();
    Tick();
    EXPECT_EQ(ended.count(), 1);
    EXPECT_TRUE(page.retrieveButton()->isEnabled());
}

TEST_F(SmsPageTest, PhoneNumbersForTheBinding) {
    QSignalSpy binds(&page, &SMSAuthDialog::retrieveButtonClicked);
    page.setWorkMode(1);
    page.showWidget();
    // Binding mode (1): the phone input takes the place of the note, and the button reads Send
    // rather than Send Again.
    EXPECT_TRUE(page.phoneInput()->isVisible());
    EXPECT_FALSE(page.note()->isVisible());
    EXPECT_EQ(page.retrieveButton()->text(), "Send");
    // Blanks and letters are not taken at all.
    QTest::keyClicks(page.phoneInput(), "138 0013a8000");
    // Typed keys are filtered: the blank and the "a" in "138 0013a8000" are dropped.
    EXPECT_EQ(page.phoneInput()->text(), "13800138000");
    // The limits of the number: 20 digits pass while 21 and 7 fail. A country code written as
    // "(86)", "+86" or "86-" passes only when a number follows it.
    const struct {
        const char* number;
        bool accepted;
    } cases[] = {
        {"13800138000", true},
        {"(86)13800138000", true},
        {"+8613800138000", true},
        {"86-13800138000", true},
        {"12345678901234567890", true},
        {"123456789012345678901", false},
        {"1234567", false},
        {"+", false},
        {"+86", false},
        {"(86)", false},
        {"1380013800a", false},
        {"", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.number);
        binds.clear();
        // setText is used rather than typed keys, so the button's own check, not the key filter,
        // decides each case.
        page.phoneInput()->setText(c.number);
        page.retrieveButton()->click();
        if (c.accepted) {
            EXPECT_EQ(Warning(), "");
            ASSERT_EQ(binds.count(), 1);
            EXPECT_EQ(binds[0][0].toString(), c.number);
            EXPECT_FALSE(page.phoneInput()->isEnabled());
            EXPECT_FALSE(page.cancelButton()->isEnabled());
            // Refused by the VDC: usable again at once, no countdown.
            page.onPhoneBindResponse(-1, "<i>refused</i>", 0);
            EXPECT_TRUE(ControlsEnabled());
            EXPECT_FALSE(page.retrieveTimer()->isActive());
        } else {
            EXPECT_EQ(Warning(), kPhoneWarning);
            CloseWarning();
            EXPECT_EQ(binds.count(), 0);
            EXPECT_TRUE(ControlsEnabled());
        }
    }
    // The VDC bound the number and sent the code: the countdown runs, and
    // showing the page again does not restart or stop it.
    page.phoneInput()->setText("13800138000");
    page.retrieveButton()->click();
    // Code 0 with interval 30 starts the countdown, so the first tick reads 29.
    page.onPhoneBindResponse(0, "", 30);
    EXPECT_TRUE(page.retrieveTimer()->isActive());
    Tick();
    EXPECT_EQ(page.retrieveButton()->text(), "29 second(s) later");
    // Unlike work mode 0, showing the page during a binding countdown leaves the timer running and
    // the phone input locked.
    page.showWidget();
    EXPECT_TRUE(page.retrieveTimer()->isActive());
    EXPECT_FALSE(page.retrieveButton()->isEnabled());
    EXPECT_FALSE(page.phoneInput()->isEnabled());
    Tick();
    EXPECT_EQ(page.retrieveButton()->text(), "28 second(s) later");
    // setWorkMode always ends a countdown.
    page.setWorkMode(1);
    EXPECT_FALSE(page.retrieveTimer()->isActive());
    EXPECT_TRUE(page.phoneInput()->text().isEmpty());
}

// In binding mode OK checks the phone field first and refuses even a full six-digit code without
// one. Here "123" is enough to send, though Send refuses a number that short.
TEST_F(SmsPageTest, OkInBindingModeWantsAPhoneNumber) {
    QSignalSpy sends(&page, &SMSAuthDialog::confirmButtonClicked);
    QSignalSpy cancels(&page, &SMSAuthDialog::cancelButtonClicked);
    page.setWorkMode(1);
    page.showWidget();
    page.codeInput()->setText("123456");
    page.confirmButton()->click();
    EXPECT_EQ(Warning(), kPhoneWarning);
    CloseWarning();
    EXPECT_EQ(sends.count(), 0);
    page.phoneInput()->setText("123");
    page.confirmButton()->click();
    ASSERT_EQ(sends.count(), 1);
    EXPECT_EQ(sends[0][0].toString(), "123456");
    page.showWidget();
    page.cancelButton()->click();
    // Cancel and the title bar's close button both emit cancelButtonClicked with true.
    page.tittleBar()->closeButton()->click();
    ASSERT_EQ(cancels.count(), 2);
    EXPECT_TRUE(cancels[0][0].toBool());
    EXPECT_TRUE(cancels[1][0].toBool());
}

using TokenPageTest = qttest::QtFixture;

// The token page checks nothing: the empty text and "ab 12-x" are each sent exactly as typed, and
// the input echoes as a password.
TEST_F(TokenPageTest, SendsWhatWasTypedEvenNothing) {
    TOKENAuthDialog page;
    ASSERT_EQ(page.setupUI(), 0);
    QSignalSpy sends(&page, &TOKENAuthDialog::confirmButtonClicked);
    QSignalSpy cancels(&page, &TOKENAuthDialog::cancelButtonClicked);
    page.showWidget();
    EXPECT_EQ(page.codeInput()->echoMode(), QLineEdit::Password);
    page.confirmButton()->click();
    ASSERT_EQ(sends.count(), 1);
    EXPECT_EQ(sends[0][0].toString(), "");
    EXPECT_FALSE(page.codeInput()->isEnabled());
    EXPECT_FALSE(page.cancelButton()->isEnabled());
    page.showWidget();
    EXPECT_TRUE(page.confirmButton()->isEnabled());
    QTest::keyClicks(page.codeInput(), "ab 12-x");
    page.doKeyEnterResponse();
    ASSERT_EQ(sends.count(), 2);
    EXPECT_EQ(sends[1][0].toString(), "ab 12-x");
    page.showWidget();
    // Showing the page again clears what was typed and enables the controls that sending disabled.
    EXPECT_TRUE(page.codeInput()->text().isEmpty());
    page.tittleBar()->closeButton()->click();
    ASSERT_EQ(cancels.count(), 1);
    EXPECT_TRUE(cancels[0][0].toBool());
}

using HardIdPageTest = qttest::QtFixture;

// Submit sends the flag given to setAuthFlag, here 3. Back and close both send false and never
// emit pageBackRequest.
TEST_F(HardIdPageTest, SubmitCarriesTheFlagAndBackDoesNotLogOut) {
    HardIDAuthDialog page;
    ASSERT_EQ(page.setupUI(), 0);
    QSignalSpy submits(&page, &HardIDAuthDialog::confirmButtonClicked);
    QSignalSpy backs(&page, &HardIDAuthDialog::cancelButtonClicked);
    QSignalSpy requests(&page, &HardIDAuthDialog::pageBackRequest);
    page.setAuthFlag(3);
    page.showWidget();
    page.doKeyEnterResponse();
    ASSERT_EQ(submits.count(), 1);
    EXPECT_EQ(submits[0][0].toInt(), 3);
    EXPECT_FALSE(page.confirmButton()->isEnabled());
    EXPECT_FALSE(page.cancelButton()->isEnabled());
    page.showWidget();
    EXPECT_TRUE(page.confirmButton()->isEnabled());
    page.confirmButton()->click();
    EXPECT_EQ(submits.count(), 2);
    page.showWidget();
    page.cancelButton()->click();
    page.tittleBar()->closeButton()->click();
    ASSERT_EQ(backs.count(), 2);
    EXPECT_FALSE(backs[0][0].toBool());
    EXPECT_FALSE(backs[1][0].toBool());
    EXPECT_EQ(requests.count(), 0);
}

class AgreementPageTest : public qttest::QtFixture {
protected:
    // The terms shown for a language setting; null leaves the file out.
    QString TermsFor(const char* lang) {
        const QString path = QString::fromStdString(torvin::paths::Etc("lang_config.ini"));
        QDir().mkpath(QFileInfo(path).path());
        QFile::remove(path);
        if (lang != nullptr) {
            QSettings settings(path, QSettings::IniFormat);
            settings.setValue("Language/lang", lang);
        }
        UserAgreementDialog page;
        EXPECT_EQ(page.setupUI(), 0);
        return page.textView()->toPlainText();
    }
};

TEST_F(AgreementPageTest, LanguageChoosesTheTermsAndBothButtonsGoBack) {
    const struct {
        const char* lang;
        bool chinese;
    } cases[] = {
        {"zh_CN", true}, {"zh_cn", false}, {"zh_CN ", false}, {"en_US", false}, {nullptr, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.lang == nullptr ? "(no file)" : c.lang);
        const QString terms = TermsFor(c.lang);
        EXPECT_EQ(terms.contains(QString::fromUtf8("使用条款")), c.chinese);
        EXPECT_EQ(terms.contains("Terms of Use"), !c.chinese);
    }
    UserAgreementDialog page;
    ASSERT_EQ(page.setupUI(), 0);
    // The page has a fixed size of 640 by 650.
    EXPECT_EQ(page.size(), QSize(640, 650));
    QSignalSpy backs(&page, &UserAgreementDialog::gobackLogin);
    page.closeButton()->click();
    page.closeIconButton()->click();
    ASSERT_EQ(backs.count(), 2);
    // Both the close button and the close icon go back to login with false.
    EXPECT_FALSE(backs[0][0].toBool());
    EXPECT_FALSE(backs[1][0].toBool());
}

class WeakPasswdPageTest : public qttest::QtFixture {
protected:
    // setText, not typed keys, so any text, including mismatched or empty text, reaches the page.
    void Fill(WeakPasswdDialog& page, const char* fresh, const char* confirm) {
        page.newInput()->setText(fresh);
        page.confirmInput()->setText(confirm);
    }
};

TEST_F(WeakPasswdPageTest, MismatchIsShownAndNothingSent) {
    WeakPasswdDialog page;
    ASSERT_EQ(page.setupUI(), 0);
    QSignalSpy changes(&page, &WeakPasswdDialog::changePsw);
    QSignalSpy backs(&page, &WeakPasswdDialog::backupPreWin);
    QString note = "<b>At least 8 characters</b>";
    page.setNoteInfo(note);
    page.showWidget();
    // Plain text, so the policy note's markup is shown literally.
    EXPECT_EQ(page.policyNote()->textFormat(), Qt::PlainText);
    EXPECT_EQ(page.newInput()->echoMode(), QLineEdit::Password);
    EXPECT_FALSE(page.oldInput()->isVisible());

    Fill(page, "Secret-1234", "Secret-1235");
    page.okButton()->click();
    // A mismatch shows the note and sends nothing, and it leaves every input usable.
    EXPECT_EQ(page.errorNote()->text(), "Passwords do not match.");
    EXPECT_EQ(changes.count(), 0);
    EXPECT_TRUE(page.newInput()->isEnabled());
    EXPECT_TRUE(page.okButton()->isEnabled());

    Fill(page, "Secret-1234", "Secret-1234");
    page.doKeyEnterResponse();
    EXPECT_TRUE(page.errorNote()->text().isEmpty());
    ASSERT_EQ(changes.count(), 1);
    EXPECT_EQ(changes[0][0].toString(), "Secret-1234");
    // With the old-password row hidden, the old password goes empty and the third argument is
    // false.
    EXPECT_EQ(changes[0][1].toString(), "");
    EXPECT_FALSE(changes[0][2].toBool());
    EXPECT_FALSE(page.okButton()->isEnabled());
    EXPECT_FALSE(page.cancelButton()->isEnabled());
    EXPECT_FALSE(page.confirmInput()->isEnabled());
    // While the change is with the VDC only the close button stays enabled.
    EXPECT_TRUE(page.closeButton()->isEnabled());

    // Refused by the VDC and shown again: empty and usable; empty passwords go as they are.
    Fill(page, "x", "y");
    page.okButton()->click();
    page.showWidget();
    EXPECT_TRUE(page.newInput()->text().isEmpty());
    EXPECT_TRUE(page.confirmInput()->text().isEmpty());
    EXPECT_TRUE(page.errorNote()->text().isEmpty());
    page.okButton()->click();
    ASSERT_EQ(changes.count(), 2);
    EXPECT_EQ(changes[1][0].toString(), "");

    // Cancel waits with OK; the close button does not.
    page.closeButton()->click();
    page.showWidget();
    page.cancelButton()->click();
    ASSERT_EQ(backs.count(), 2);
    EXPECT_TRUE(backs[0][0].toBool());
    EXPECT_TRUE(backs[1][0].toBool());
}

// The height is the note's height plus 275, or plus 335 when the old-password row is there (60
// more). The inputs and the OK button keep fixed distances from the bottom, so a longer note moves
// them down rather than overlapping them.
TEST_F(WeakPasswdPageTest, TheNoteSetsTheHeightAndTheRowsKeepToTheBottom) {
    const struct {
        bool oldValid;
        int extra;
    } cases[] = {{false, 275}, {true, 335}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.oldValid);
        WeakPasswdDialog page;
        page.setOldValid(c.oldValid);
        ASSERT_EQ(page.setupUI(), 0);
        QString one = "One rule";
        page.setNoteInfo(one);
        const int shortHeight = page.height();
        EXPECT_EQ(shortHeight, page.policyNote()->height() + c.extra);
        QString ten = "1\n2\n3\n4\n5\n6\n7\n8\n9\n10";
        page.setNoteInfo(ten);
        EXPECT_GT(page.height(), shortHeight);
        EXPECT_EQ(page.height(), page.policyNote()->height() + c.extra);
        EXPECT_EQ(page.width(), 480);
        EXPECT_EQ(page.newInput()->y(), page.height() - 153);
        EXPECT_EQ(page.confirmInput()->y(), page.height() - 113);
        EXPECT_EQ(page.okButton()->geometry(), QRect(227, page.height() - 48, 80, 32));
        page.showWidget();
        EXPECT_EQ(page.oldInput()->isVisible(), c.oldValid);
        if (c.oldValid) {
            // The old input sits 40 above the new one: 193 against 153 from the bottom.
            EXPECT_EQ(page.oldInput()->y(), page.height() - 193);
            QSignalSpy changes(&page, &WeakPasswdDialog::changePsw);
            page.oldInput()->setText("Old-1");
            page.newInput()->setText("New-2");
            page.confirmInput()->setText("New-2");
            page.okButton()->click();
            ASSERT_EQ(changes.count(), 1);
            EXPECT_EQ(changes[0][1].toString(), "Old-1");
            EXPECT_TRUE(changes[0][2].toBool());
        }
    }
}

}  // namespace
