// The forgotten-password wizard, offscreen: the (step, status) pair as a
// table of clicks and results, the input limits, the SMS countdown, the
// policy tip, and a whole reset through the real worker and the portal.
#include <gtest/gtest.h>

#include <QLabel>
#include <QLineEdit>
#include <QPixmap>
#include <QPushButton>
#include <QSignalSpy>
#include <QTest>
#include <QTimer>

#include <string>
#include <vector>

#include "ClientController.h"
#include "ConfigData.h"
#include "EventLog.h"
#include "Language.h"
#include "LocalWebRequester.h"
#include "LoginDialog.h"
#include "PortalScript.h"
#include "QtFixture.h"
#include "RetrievePasswdDialog.h"
#include "RetrievePwdWorker.h"

namespace {

// Every request and the end of the wizard, in order, as a short text.
struct Requests : EventLog {
    // Logs each signal the dialog emits as a short entry. Take() returns the entries since the
    // last Take, joined with "|", as the cancel test's "close 0|close 0" shows.
    explicit Requests(RetrievePasswdDialog& d) {
        auto add = [this](const std::string& e) { Add(e); };
        QObject::connect(&d, &RetrievePasswdDialog::startRetrieve, [add] { add("start"); });
        QObject::connect(&d, &RetrievePasswdDialog::retrieveRandCode, [add] { add("picture"); });
        // The user name and the picture word follow "verify", separated by spaces.
        QObject::connect(&d, &RetrievePasswdDialog::verifyRandCode, [add](QString u, QString w) {
            add("verify " + u.toStdString() + " " + w.toStdString());
        });
        QObject::connect(&d, &RetrievePasswdDialog::retrieveSMSCode, [add] { add("sms"); });
        QObject::connect(&d, &RetrievePasswdDialog::verifySmsCode,
                         [add](QString c) { add("smsverify " + c.toStdString()); });
        QObject::connect(&d, &RetrievePasswdDialog::resetPwd,
                         [add](QString p) { add("reset " + p.toStdString()); });
        // The flag is logged as 1 or 0; every ending in these tests expects 0.
        QObject::connect(&d, &RetrievePasswdDialog::cancelButtonClicked,
                         [add](bool b) { add(std::string("close ") + (b ? "1" : "0")); });
    }
};

class RetrievePasswdDialogTest : public qttest::QtFixture {
protected:
    void SetUp() override {
        isChineseLanguage = false;
        ASSERT_EQ(page_.setupUI(), 0);
    }
    // The wizard shown and its session begun, in step 0 with status 0.
    void ShowBegun() {
        page_.showWidget();
        page_.retrieveBegunSlot(0);
        requests_.Take();
    }
    // The wizard brought to a step with the status of its last result.
    void Reach(int step, int status) {
        ShowBegun();
        if (step >= 1) {
            // A verified word with a masked phone number moves step 0 to step 1.
            page_.randCodeVerifiedSlot(0, "139****0000");
        }
        if (step >= 2) {
            // A verified SMS code with zero policy values moves step 1 to step 2.
            page_.smsCodeVerifiedSlot(0, 0, 0);
        }
        if (status != 0) {
            // A result that changes nothing but the status.
            page_.retrieveBegunSlot(status);
        }
        ASSERT_EQ(page_.step(), step);
        ASSERT_EQ(page_.status(), status);
    }
    bool ButtonsEnabled() const {
        return page_.confirmButton()->isEnabled() && page_.cancelButton()->isEnabled() &&
               page_.backButton()->isEnabled() && page_.userFrame()->pictureButton()->isEnabled();
    }
    std::string Note() const { return page_.noteLabel()->text().toStdString(); }

    RetrievePasswdDialog page_;
    // Declared after page_, so it is constructed after the dialog exists and can connect to its
    // signals.
    Requests requests_{page_};
};

// The object name, size and title are fixed. Showing emits start and keeps confirm disabled until
// the session reply, with only the user frame visible. Showing again from step 2 returns to step 0
// with a new session, keeps the user name and clears the picture word.
TEST_F(RetrievePasswdDialogTest, EveryShowingStartsStepZeroWithANewSession) {
    EXPECT_EQ(page_.objectName(), "retrievepasswddialog");
    EXPECT_EQ(page_.size(), QSize(548, 389));
    EXPECT_EQ(page_.tittleBar()->tittleLabel()->text(), "Forgot Password");
    page_.showWidget();
    EXPECT_EQ(requests_.Take(), "start");
    EXPECT_FALSE(page_.confirmButton()->isEnabled());
    EXPECT_TRUE(page_.userFrame()->isVisible());
    EXPECT_FALSE(page_.smsFrame()->isVisible());
    EXPECT_FALSE(page_.passwdFrame()->isVisible());
    EXPECT_FALSE(page_.backButton()->isVisible());
    page_.retrieveBegunSlot(0);
    EXPECT_TRUE(ButtonsEnabled());

    // Walk on, then show again: step 0, a new session, the user name kept and
    // the picture word cleared.
    QTest::keyClicks(page_.userFrame()->userNameInput(), "alice");
    page_.randCodeVerifiedSlot(0, "1");
    page_.smsCodeVerifiedSlot(0, 0, 0);
    ASSERT_EQ(page_.step(), 2);
    page_.userFrame()->randCodeInput()->setText("abcd");
    page_.showWidget();
    EXPECT_EQ(page_.step(), 0);
    EXPECT_EQ(requests_.Take(), "start");
    EXPECT_EQ(page_.userFrame()->getUserName(), "alice");
    EXPECT_EQ(page_.userFrame()->getRandCode(), "");
    EXPECT_TRUE(page_.userFrame()->isVisible());
    EXPECT_FALSE(page_.passwdFrame()->isVisible());
}

// Each row reaches a step and status, fills the inputs and presses Next. Step 0 needs a user name
// and a four-letter word; status -1 or 17 starts a new session instead of verifying, and status 1
// verifies but also shows the refreshing note. Step 1 needs six digits, and status 1 or -1 sends
// nothing and asks to go back. Step 2 needs both passwords, equal and with no full-width
// characters; "pässword" passes. A request disables confirm, while a refusal keeps it enabled. No
// answer arrives, so the step never changes.
TEST_F(RetrievePasswdDialogTest, NextByStepStatusAndInputAsATable) {
    const struct {
        int step;
        int status;
        const char* first;   // user name, SMS code or new password
        const char* second;  // picture word or confirmation
        const char* requests;
        const char* note;
        bool enabledAfter;
    } rows[] = {
        {0, 0, "", "abcd", "", "Username is required.", true},
        {0, 0, "alice", "abc", "", "The entered word for verification is incorrect.", true},
        {0, 0, "alice", "abcd", "verify alice abcd", "", false},
        {0, -1, "alice", "abcd", "start", "Refreshing the word for verification......", false},
        {0, 17, "alice", "abcd", "start", "Refreshing the word for verification......", false},
        {0, 1, "alice", "abcd", "verify alice abcd", "Refreshing the word for verification......",
         false},
        {0, 6, "alice", "abcd", "verify alice abcd", "", false},
        {1, 0, "12345", "", "", "The entered SMS verification code is incorrect.", true},
        {1, 0, "123456", "", "smsverify 123456", "", false},
        {1, 1, "123456", "", "",
         "The session has expired. Please go back to the previous step and try again.", true},
        {1, -1, "123456", "", "", "Failed. Please go back to the previous step and try again.",
         true},
        {1, 9, "123456", "", "smsverify 123456", "", false},
        {2, 0, "", "", "", "The new password is required.", true},
        {2, 0, "pass-1", "", "", "The new password is required.", true},
        {2, 0, "pass-1", "pass-2", "", "Passwords do not match. Please enter again.", true},
        {2, 0, "pässword", "pässword", "reset pässword", "", false},
        {2, 0, "密码密码", "密码密码", "", "The password cannot contain any full-width characters.",
         true},
        {2, 0, "pass-1", "pass-1", "reset pass-1", "", false},
        {2, 1, "pass-1", "pass-1", "",
         "The session has expired. Please go back to the previous step and try again.", true},
        {2, -1, "pass-1", "pass-1", "",
         "Failed. Please go back to the previous step and try again.", true},
        {2, 13, "pass-1", "pass-1", "reset pass-1", "", false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(std::to_string(row.step) + " " + std::to_string(row.status) + " " + row.first +
                     " " + row.second);
        Reach(row.step, row.status);
        switch (row.step) {
            case 0:
                page_.userFrame()->userNameInput()->setText(QString::fromUtf8(row.first));
                page_.userFrame()->randCodeInput()->setText(QString::fromUtf8(row.second));
                break;
            case 1:
                // Only digits go in here, so no UTF-8 conversion is needed.
                page_.smsFrame()->codeInput()->setText(row.first);
                break;
            default:
                page_.passwdFrame()->passwordInput()->setText(QString::fromUtf8(row.first));
                page_.passwdFrame()->confirmInput()->setText(QString::fromUtf8(row.second));
                break;
        }
        // The same path as pressing Enter, used here as the Next action.
        page_.doKeyEnterResponse();
        EXPECT_EQ(requests_.Take(), row.requests);
        EXPECT_EQ(Note(), row.note);
        EXPECT_EQ(page_.confirmButton()->isEnabled(), row.enabledAfter);
        EXPECT_EQ(page_.step(), row.step);
    }
}

// Each result sets the status to its code and re-enables confirm. The step moves only when a word
// check (0 to 1) or an SMS check (1 to 2) returns 0. The rows run in order on one session, so the
// step carries from row to row. A reset with 0 emits close 0 and leaves the previous note in
// place. The masked number and the policy tip shown at the end come from earlier rows.
TEST_F(RetrievePasswdDialogTest, ResultsMoveTheStepOnlyOnZero) {
    const struct {
        int slot;  // 0 begun, 1 picture, 2 word, 3 sms sent, 4 sms checked, 5 reset
        int code;
        int step;
        const char* note;
        const char* requests;
    } rows[] = {
        {0, -1, 0,
         "Failed to update the word for verification. Please click the word to refresh it.", ""},
        {0, 3, 0,
         "Failed to update the word for verification. Please click the word to refresh it.", ""},
        {1, -1, 0,
         "Failed to update the word for verification. Please click the word to refresh it.", ""},
        {1, 1, 0,
         "The password retrieval session has expired. Please start a new session and try again.",
         ""},
        {2, -1, 0, "Word verification failed. Please click the word to refresh and try again.", ""},
        {2, 6, 0, "The verification code is incorrect.", ""},
        {2, 17, 0, "Password retrieval failed. Please try again.", ""},
        {2, 0, 1, "", ""},
        {3, -1, 1, "Failed to send the SMS verification code. Please send again.", ""},
        {3, 8, 1, "Failed to send the SMS message.", ""},
        {3, 0, 1, "", ""},
        {4, -1, 1, "SMS verification failed. Please try again.", ""},
        {4, 9, 1, "The SMS verification code is incorrect. Please enter again.", ""},
        {4, 0, 2, "", ""},
        {5, -1, 2, "Password reset failed. Please try again.", ""},
        {5, 13, 2, "The current password does not comply with the password policies.", ""},
        {5, 0, 2, "The current password does not comply with the password policies.", "close 0"},
    };
    ShowBegun();
    for (const auto& row : rows) {
        SCOPED_TRACE(std::to_string(row.slot) + " " + std::to_string(row.code));
        // Disabled first, so the final check in each row proves that this result re-enabled it.
        page_.confirmButton()->setEnabled(false);
        switch (row.slot) {
            case 0:
                page_.retrieveBegunSlot(row.code);
                break;
            case 1:
                page_.randCodeUpdatedSlot(row.code);
                break;
            case 2:
                page_.randCodeVerifiedSlot(row.code, "139****0000");
                break;
            case 3:
                page_.smsCodeUpdatedSlot(row.code, 60);
                break;
            case 4:
                page_.smsCodeVerifiedSlot(row.code, 456, 8);
                break;
            default:
                page_.pwdResetSlot(row.code);
                break;
        }
        EXPECT_EQ(page_.status(), row.code);
        EXPECT_EQ(page_.step(), row.step);
        EXPECT_EQ(Note(), row.note);
        EXPECT_EQ(requests_.Take(), row.requests);
        EXPECT_TRUE(page_.confirmButton()->isEnabled());
    }
    EXPECT_EQ(page_.smsFrame()->noteLabel()->text(),
              "Please confirm the mobile number to receive the verification code: 139****0000");
    EXPECT_EQ(page_.passwdFrame()->policyTip()->text(), NewPasswdFrame::PolicyText(456, 8));
}

// Back from step 2 sends nothing, while back from step 1 starts a new session and hides the back
// button. The picture button asks for a new picture in the same session after a successful result,
// and starts a new session after a failed one. Send emits sms, disables its button and clears the
// typed code. Cancel and the title bar's close both end the wizard with close 0.
TEST_F(RetrievePasswdDialogTest, BackPictureSendAndCancel) {
    // Back from step 2 goes to step 1 without a request, from step 1 to step 0
    // with a new session.
    Reach(2, 0);
    QTest::mouseClick(page_.backButton(), Qt::LeftButton);
    EXPECT_EQ(page_.step(), 1);
    EXPECT_EQ(requests_.Take(), "");
    EXPECT_TRUE(page_.smsFrame()->isVisible());
    QTest::mouseClick(page_.backButton(), Qt::LeftButton);
    EXPECT_EQ(page_.step(), 0);
    EXPECT_EQ(requests_.Take(), "start");
    EXPECT_FALSE(page_.backButton()->isVisible());

    // The picture: a new one in the same session after a success, a new
    // session after anything else, without any input check.
    page_.retrieveBegunSlot(0);
    QTest::mouseClick(page_.userFrame()->pictureButton(), Qt::LeftButton);
    EXPECT_EQ(requests_.Take(), "picture");
    EXPECT_FALSE(page_.confirmButton()->isEnabled());
    page_.randCodeUpdatedSlot(-1);
    QTest::mouseClick(page_.userFrame()->pictureButton(), Qt::LeftButton);
    EXPECT_EQ(requests_.Take(), "start");
    EXPECT_EQ(Note(),
              "Failed to update the word for verification. Please click the word to refresh it.");

    // Send: the button and the input wait, the request goes out.
    Reach(1, 0);
    page_.smsFrame()->codeInput()->setText("12");
    QTest::mouseClick(page_.smsFrame()->sendButton(), Qt::LeftButton);
    EXPECT_EQ(requests_.Take(), "sms");
    EXPECT_FALSE(page_.smsFrame()->sendButton()->isEnabled());
    EXPECT_EQ(page_.smsFrame()->getSmsCode(), "");

    // Cancel and the title bar's close both end the wizard without logout.
    page_.retrieveBegunSlot(0);
    QTest::mouseClick(page_.cancelButton(), Qt::LeftButton);
    QTest::mouseClick(page_.tittleBar()->closeButton(), Qt::LeftButton);
    EXPECT_EQ(requests_.Take(), "close 0|close 0");
}

// Typed input is cut to its limits: 4 characters for the word, 48 for the user name, 6 digits for
// the SMS code (the letter is dropped, then the rest is cut), and 48 for each password. The
// password field echoes as password.
TEST_F(RetrievePasswdDialogTest, InputLimits) {
    Reach(0, 0);
    QTest::keyClicks(page_.userFrame()->randCodeInput(), "abcde");
    EXPECT_EQ(page_.userFrame()->getRandCode(), "abcd");
    QTest::keyClicks(page_.userFrame()->userNameInput(), QString(50, 'u'));
    EXPECT_EQ(page_.userFrame()->getUserName().size(), 48);
    Reach(1, 0);
    QTest::keyClicks(page_.smsFrame()->codeInput(), "12a3456789");
    EXPECT_EQ(page_.smsFrame()->getSmsCode(), "123456");
    Reach(2, 0);
    QTest::keyClicks(page_.passwdFrame()->passwordInput(), QString(49, 'p'));
    QTest::keyClicks(page_.passwdFrame()->confirmInput(), QString(49, 'p'));
    EXPECT_EQ(page_.passwdFrame()->getPassword().size(), 48);
    EXPECT_EQ(page_.passwdFrame()->getConfirmPassword().size(), 48);
    EXPECT_EQ(page_.passwdFrame()->passwordInput()->echoMode(), QLineEdit::Password);
}

// Ticks are driven by direct calls instead of waiting on the 1000 ms timer. With an interval of 2,
// the button is gray "Send" at first, reads "1 second(s) later" after the first tick, and is
// enabled again with the timer stopped after the second. With an interval of 0, one tick
// re-enables it. A later result of 15 re-enables it during a running countdown and shows the
// still-valid note.
TEST_F(RetrievePasswdDialogTest, TheResendCountdownTickByTick) {
    Reach(1, 0);
    QPushButton* send = page_.smsFrame()->sendButton();
    page_.smsCodeUpdatedSlot(0, 2);
    EXPECT_FALSE(send->isEnabled());
    EXPECT_EQ(send->text(), "Send");
    EXPECT_EQ(send->styleSheet(), "color: gray;");
    EXPECT_TRUE(page_.smsFrame()->timer()->isActive());
    EXPECT_EQ(page_.smsFrame()->timer()->interval(), 1000);
    page_.smsFrame()->onRetrieveTimerTimeout();
    EXPECT_EQ(send->text(), "1 second(s) later");
    EXPECT_FALSE(send->isEnabled());
    page_.smsFrame()->onRetrieveTimerTimeout();
    EXPECT_TRUE(send->isEnabled());
    EXPECT_EQ(send->text(), "Send");
    EXPECT_FALSE(page_.smsFrame()->timer()->isActive());
    // No interval from the VDC: usable again after the first tick.
    page_.smsCodeUpdatedSlot(0, 0);
    EXPECT_FALSE(send->isEnabled());
    page_.smsFrame()->onRetrieveTimerTimeout();
    EXPECT_TRUE(send->isEnabled());
    // A refusal stops a running countdown.
    page_.smsCodeUpdatedSlot(0, 60);
    page_.smsCodeUpdatedSlot(15, 60);
    EXPECT_TRUE(send->isEnabled());
    EXPECT_EQ(Note(), "The SMS verification code is still valid.");
}

// QPixmap needs a GUI application, hence App() first. Steps 0 to 2 have a loadable picture in both
// languages, any other step falls back to step 0's, and step 1 differs between the languages.
TEST(RetrievePasswdStepTip, EachStepHasItsPictureInBothLanguages) {
    qttest::App();
    for (bool chinese : {false, true}) {
        for (int step : {0, 1, 2}) {
            SCOPED_TRACE(ProgressTip::PicturePath(step, chinese).toStdString());
            EXPECT_FALSE(QPixmap(ProgressTip::PicturePath(step, chinese)).isNull());
        }
        // Any other step shows the first one.
        EXPECT_EQ(ProgressTip::PicturePath(7, chinese), ProgressTip::PicturePath(0, chinese));
    }
    EXPECT_NE(ProgressTip::PicturePath(1, true), ProgressTip::PicturePath(1, false));
}

// Each line one sentence with its figures and kinds in it, spaced as words.
TEST(RetrievePasswdPolicyTip, LinesInOrder) {
    // With 0 and 0 only the closing line remains, and with a length of -1 no length line appears.
    EXPECT_EQ(NewPasswdFrame::PolicyText(456, 8).toStdString(),
              "Password Policy:\n"
              "  The password cannot contain the username.\n"
              "  The minimum length of the password is 8 characters are required.\n"
              "  The password must contain digits, letters, special characters (Shift + number "
              "key)\n"
              "  Strings, such as morvane, tolvek, zepavot,\nzenpavot, tupal, vdi, vdc, and kzo, "
              "are not allowed.\n");
    EXPECT_EQ(NewPasswdFrame::PolicyText(0, 0).toStdString(),
              "Password Policy:\n"
              "  Strings, such as morvane, tolvek, zepavot,\nzenpavot, tupal, vdi, vdc, and kzo, "
              "are not allowed.\n");
    EXPECT_EQ(NewPasswdFrame::PolicyText(128, -1).toStdString(),
              "Password Policy:\n  The password must contain letters\n"
              "  Strings, such as morvane, tolvek, zepavot,\nzenpavot, tupal, vdi, vdc, and kzo, "
              "are not allowed.\n");
}

// The wizard wired to the real worker (on this thread) and the portal,
// walked by clicks from the first picture to the reset that closes it.
TEST_F(RetrievePasswdDialogTest, AWholeResetAgainstThePortal) {
    RetrievePwdWorker worker;
    ASSERT_EQ(worker.init(), 0);
    // The loopback portal on a busy machine may need longer than the user's 6 s.
    worker.SetTimeoutSeconds(60);
    root().MakeDir("/etc/morvane/hastor/sourceicon");
    QObject::connect(&page_, &RetrievePasswdDialog::startRetrieve, &worker,
                     &RetrievePwdWorker::startRetrievePwd);
    QObject::connect(&page_, &RetrievePasswdDialog::retrieveRandCode, &worker,
                     &RetrievePwdWorker::retrieveRandCodeSlot);
    QObject::connect(&page_, &RetrievePasswdDialog::verifyRandCode, &worker,
                     &RetrievePwdWorker::verifyRandCodeSlot);
    QObject::connect(&page_, &RetrievePasswdDialog::retrieveSMSCode, &worker,
                     &RetrievePwdWorker::retrieveSMSCodeSlot);
    QObject::connect(&page_, &RetrievePasswdDialog::verifySmsCode, &worker,
                     &RetrievePwdWorker::verifySmsCodeSlot);
    QObject::connect(&page_, &RetrievePasswdDialog::resetPwd, &worker,
                     &RetrievePwdWorker::resetPwdSlot);
    QObject::connect(&worker, &RetrievePwdWorker::retrieveBegunSignal, &page_,
                     &RetrievePasswdDialog::retrieveBegunSlot);
    QObject::connect(&worker, &RetrievePwdWorker::randCodeUpdatedSignal, &page_,
                     &RetrievePasswdDialog::randCodeUpdatedSlot);
    QObject::connect(&worker, &RetrievePwdWorker::randCodeVerifiedSignal, &page_,
                     &RetrievePasswdDialog::randCodeVerifiedSlot);
    QObject::connect(&worker, &RetrievePwdWorker::smsCodeUpdatedSignal, &page_,
                     &RetrievePasswdDialog::smsCodeUpdatedSlot);
    QObject::connect(&worker, &RetrievePwdWorker::smsCodeVerifiedSignal, &page_,
                     &RetrievePasswdDialog::smsCodeVerifiedSlot);
    QObject::connect(&worker, &RetrievePwdWorker::pwdResetSignal, &page_,
                     &RetrievePasswdDialog::pwdResetSlot);
    // The portal's default answers for the five steps (a key it cannot
    // decrypt: the reset itself is not judged here).
    ASSERT_NE(StartPortal(), nullptr);
    std::string err;
    // Points the configuration at the loopback portal given as host:port; 0 means the address was
    // accepted.
    ASSERT_EQ(ConfigData::getInstance()->ParserVDCAddress(
                  "127.0.0.1:" + std::to_string(portal()->port()), err),
              0);

    // Showing starts the session through the worker, whose answer enables the buttons before the
    // next line.
    page_.showWidget();
    ASSERT_TRUE(ButtonsEnabled()) << Note();
    EXPECT_EQ(page_.userFrame()->pictureLabel()->movie() != nullptr, true);
    QTest::keyClicks(page_.userFrame()->userNameInput(), "demo.user");
    QTest::keyClicks(page_.userFrame()->randCodeInput(), "ab12");
    QTest::mouseClick(page_.confirmButton(), Qt::LeftButton);
    ASSERT_EQ(page_.step(), 1) << Note();
    EXPECT_EQ(page_.smsFrame()->noteLabel()->text(),
              "Please confirm the mobile number to receive the verification code: 139****0000");
    QTest::mouseClick(page_.smsFrame()->sendButton(), Qt::LeftButton);
    EXPECT_EQ(Note(), "");
    EXPECT_FALSE(page_.smsFrame()->sendButton()->isEnabled());
    QTest::keyClicks(page_.smsFrame()->codeInput(), "654321");
    QTest::mouseClick(page_.confirmButton(), Qt::LeftButton);
    ASSERT_EQ(page_.step(), 2) << Note();
    EXPECT_EQ(page_.passwdFrame()->policyTip()->text(), NewPasswdFrame::PolicyText(456, 8));
    QTest::keyClicks(page_.passwdFrame()->passwordInput(), "Fresh-2468");
    QTest::keyClicks(page_.passwdFrame()->confirmInput(), "Fresh-2468");
    QTest::mouseClick(page_.confirmButton(), Qt::LeftButton);
    // The signal log holds no "picture" entry, yet the portal sees a POST and then a GET to
    // rand_code.csp before the word check. The whole sequence ends with close 0.
    EXPECT_EQ(requests_.Take(),
              "start|verify demo.user ab12|sms|smsverify 654321|reset Fresh-2468|close 0");
    std::vector<std::string> paths;
    for (const auto& r : portal()->Requests()) {
        paths.push_back(r.method + " " + r.path);
    }
    EXPECT_EQ(paths, (std::vector<std::string>{
                         "POST /por/rand_code.csp", "GET /por/rand_code.csp",
                         "POST /por/verify_randcode.csp", "POST /por/sendmessage.csp",
                         "POST /por/smsverify.csp", "POST /por/resetpwd.csp"}));
}

// Through the controller: the login page's link opens the wizard, whose
// requests run on the worker thread; a successful reset brings the login
// page back.
class RetrievePasswdFromLogin : public qttest::QtFixture {};

// The controller runs the worker on its own thread, so the failed session start is waited for. The
// scope ends the controller before the agent endpoint is set back to kAgentPort for later tests.
TEST_F(RetrievePasswdFromLogin, TheControllerOpensAndClosesTheWizard) {
    root().MakeDir("/etc/morvane/hastor/sourceicon");
    ConfigData::getInstance()->Reset();
    LocalWebRequester::getInstance()->SetAgentEndpoint(1, "");
    {
        ClientController controller;
        controller.setPages(ClientController::MakePages());
        ASSERT_EQ(controller.init(), 0);
        ASSERT_NE(controller.retrieveWorker(), nullptr);
        // The login page must be on top of the page stack before the forgotten-password link is
        // used.
        controller.showDialog("");
        controller.StartLoginPage();
        RetrievePasswdDialog* wizard = controller.pages().retrievePasswd;
        ASSERT_EQ(controller.pageStack().back(), controller.pages().login);

        // No portal listens: the session start fails on the worker thread and
        // the wizard says so.
        std::string err;
        // Nothing answers at this address, so the start fails with -1 and the wizard shows the
        // picture failure note.
        ASSERT_EQ(ConfigData::getInstance()->ParserVDCAddress("127.0.0.1:1", err), 0);
        controller.pages().login->handleForgetPswBtnClick();
        ASSERT_EQ(controller.pageStack().back(), wizard);
        EXPECT_TRUE(wizard->isVisible());
        EXPECT_FALSE(controller.pages().login->isVisible());
        ASSERT_TRUE(qttest::WaitFor([&] { return wizard->confirmButton()->isEnabled(); }));
        EXPECT_EQ(wizard->status(), -1);
        EXPECT_EQ(wizard->noteLabel()->text().toStdString(),
                  "Failed to update the word for verification. Please click the word to refresh "
                  "it.");

        // A reset taken closes it; the login page is back on top.
        wizard->pwdResetSlot(0);
        EXPECT_EQ(controller.pageStack().back(), controller.pages().login);
        EXPECT_FALSE(wizard->isVisible());
        EXPECT_TRUE(controller.pages().login->isVisible());
    }
    LocalWebRequester::getInstance()->SetAgentEndpoint(LocalWebRequester::kAgentPort, "");
}

}  // namespace
