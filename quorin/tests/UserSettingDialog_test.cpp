// The user settings page, offscreen: the account panel filled from its
// record, the description limit, the three changes up to the page's signals
// and, wired to the real worker, to the portal and back.
#include <gtest/gtest.h>

#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QSignalSpy>
#include <QTest>

#include <string>
#include <vector>

#include "ClientController.h"
#include "ClientWorker.h"
#include "ConfigData.h"
#include "EventLog.h"
#include "LocalWebRequester.h"
#include "PasswdChangeForm.h"
#include "WeakPasswdDialog.h"
#include "QtFixture.h"
#include "RemoteWebRequester.h"
#include "UserSettingDialog.h"
#include "UserSettingUpdateSubDialog.h"

namespace {

// Every signal of the page, in order, as a short text.
struct Changes : EventLog {
    // Each connection appends one formatted event to the log, so the expectations compare whole
    // sequences; where two events arrive before a Take they are expected joined by "|".
    explicit Changes(UserSettingDialog& page) {
        // The slot lambdas copy this small callable instead of capturing this themselves.
        auto add = [this](const std::string& e) { Add(e); };
        QObject::connect(&page, &UserSettingDialog::phoneNumUpdateSignal,
                         [add](QString p, QString n) {
                             // The first argument goes first: typing "pw 1" into the password
                             // field and "+86 139" into the number field yields "phone pw 1/+86
                             // 139".
                             add("phone " + p.toStdString() + "/" + n.toStdString());
                         });
        QObject::connect(&page, &UserSettingDialog::personNoteUpdateSignal,
                         [add](QString n) { add("note [" + n.toStdString() + "]"); });
        QObject::connect(
            &page, &UserSettingDialog::pwdUpdateSignal, [add](QString n, QString o, bool v) {
                // The boolean ends the text as /1 or /0; a valid change with new "new-1" and old
                // "old-1" reads "pwd new-1/old-1/1".
                add("pwd " + n.toStdString() + "/" + o.toStdString() + (v ? "/1" : "/0"));
            });
    }
};

// The number carries markup so that the panel can be checked to show it literally rather than
// rendered as rich text.
AccountInfoData Record(bool pwd, bool note, bool phone) {
    AccountInfoData info;
    info.pwdChangeable = pwd;
    info.descriptionChangeable = note;
    info.phoneChangeable = phone;
    info.userName = "alice";
    info.phoneNumber = "139<b>0000</b>";
    info.description = "my desk";
    return info;
}

// setupUI must run before setAccountInfo and showWidget, and the page is shown so that the
// isVisible checks on its child widgets can come out true.
class UserSettingDialogTest : public qttest::QtFixture {
protected:
    void SetUp() override {
        // setupUI reports success as 0.
        ASSERT_EQ(page_.setupUI(), 0);
        page_.setAccountInfo(Record(true, true, true));
        page_.showWidget();
    }
    AccountInfo* panel() const { return page_.accountInfo(); }
    // The panel returns the dialog as its base type; the cast gives the tests the password form's
    // own inputs and buttons.
    WeakPasswdDialog* pwdForm() const {
        return static_cast<WeakPasswdDialog*>(panel()->pwdDialog());
    }

    UserSettingDialog page_;
    // Declared after page_, so it is constructed after the page it connects to and destroyed
    // before it.
    Changes changes_{page_};
};

TEST_F(UserSettingDialogTest, ThePanelShowsTheRecordAndItsFlags) {
    EXPECT_EQ(page_.objectName(), "usersettingdialog");
    // The page keeps a fixed size.
    EXPECT_EQ(page_.size(), QSize(548, 389));
    EXPECT_EQ(page_.tittleBar()->tittleLabel()->text(), "Personal Settings");
    ASSERT_EQ(page_.settingList()->count(), 1);
    EXPECT_EQ(page_.settingList()->item(0)->text(), "Account Info");
    EXPECT_TRUE(page_.settingList()->item(0)->isSelected());
    EXPECT_EQ(panel()->passwordValue()->text(), "******");
    const struct {
        bool pwd, note, phone;
    } rows[] = {
        {true, true, true}, {false, false, false}, {true, false, true}, {false, true, false}};
    for (const auto& row : rows) {
        SCOPED_TRACE(std::to_string(row.pwd) + std::to_string(row.note) +
                     std::to_string(row.phone));
        // Each row applies a new record to the same page that is already shown, so one page must
        // react to flags changing in both directions.
        page_.setAccountInfo(Record(row.pwd, row.note, row.phone));
        EXPECT_EQ(panel()->pwdButton()->isVisible(), row.pwd);
        EXPECT_EQ(panel()->descriptionButton()->isVisible(), row.note);
        EXPECT_EQ(panel()->phoneButton()->isVisible(), row.phone);
        // The values are shown whatever the flags, as plain text.
        EXPECT_EQ(panel()->userNameLabel()->text(), "alice");
        // With Qt::PlainText the tags stay as literal characters.
        EXPECT_EQ(panel()->phoneValue()->text(), "139<b>0000</b>");
        EXPECT_EQ(panel()->phoneValue()->textFormat(), Qt::PlainText);
        EXPECT_EQ(panel()->descriptionValue()->text(), "my desk");
    }
}

// The limit is counted in UTF-8 bytes after blanks collapse: 96 ASCII characters pass and 97 fail;
// U+684C takes three bytes, so 32 of them make 96 bytes and pass, while 33 fail. The mixed row of
// 101 characters collapses to 40 + 1 + 50 = 91 and is sent; a blank-only input is sent as empty.
TEST_F(UserSettingDialogTest, TheDescriptionLimitIn96Bytes) {
    const struct {
        QString typed;
        bool sent;
        QString sentText;
    } rows[] = {
        {QString(96, 'a'), true, QString(96, 'a')},
        {QString(97, 'a'), false, ""},
        {QString(32, QChar(0x684C)), true, QString(32, QChar(0x684C))},
        {QString(33, QChar(0x684C)), false, ""},
        // 100 characters whose blanks collapse to 96 or fewer.
        {"  " + QString(40, 'x') + "     \t\n" + QString(50, 'y') + "  ", true,
         QString(40, 'x') + " " + QString(50, 'y')},
        {"   \t  ", true, ""},
    };
    // The dialog object is taken before it is opened; it is the same object whenever the button is
    // clicked.
    PersonalDescriptionUpdateDialog* dialog = panel()->descriptionDialog();
    QTest::mouseClick(panel()->descriptionButton(), Qt::LeftButton);
    ASSERT_TRUE(dialog->isVisible());
    // All rows are typed into the one open dialog, so each row's result also shows that a refusal
    // leaves it usable for the next input.
    for (const auto& row : rows) {
        SCOPED_TRACE(row.typed.toStdString());
        dialog->noteInput()->setPlainText(row.typed);
        QTest::mouseClick(dialog->confirmButton(), Qt::LeftButton);
        if (row.sent) {
            // Take clears the log, so each row sees only its own event.
            EXPECT_EQ(changes_.Take(), "note [" + row.sentText.toStdString() + "]");
            EXPECT_EQ(dialog->notifyLabel()->text(), "");
        } else {
            EXPECT_EQ(changes_.Take(), "");
            EXPECT_EQ(dialog->notifyLabel()->text(),
                      "The description cannot exceed 96 bytes in length, which equal 32 Chinese "
                      "characters or 96 English characters.");
        }
        // Open until the worker reports the change.
        EXPECT_TRUE(dialog->isVisible());
    }
    // Event 2 is the description's, and only it closes this dialog.
    page_.handleSettingUpdate(2);
    EXPECT_FALSE(dialog->isVisible());
    // Opened again: editor and note cleared.
    dialog->notifyLabel()->setText("old");
    QTest::mouseClick(panel()->descriptionButton(), Qt::LeftButton);
    EXPECT_EQ(dialog->noteInput()->toPlainText(), "");
    EXPECT_EQ(dialog->notifyLabel()->text(), "");
}

// The phone dialog sends whatever is typed, while the password form checks its own fields first;
// the numbered update events then close the dialogs one by one.
TEST_F(UserSettingDialogTest, PhoneAndPasswordChangesAndTheirEvents) {
    PhoneNumUpdateDialog* phone = panel()->phoneDialog();
    QTest::mouseClick(panel()->phoneButton(), Qt::LeftButton);
    ASSERT_TRUE(phone->isVisible());
    // Empty inputs are sent as they are; the VDC judges them.
    QTest::mouseClick(phone->confirmButton(), Qt::LeftButton);
    // The first confirm above, with both fields empty, has already emitted "phone /".
    QTest::keyClicks(phone->passwordInput(), "pw 1");
    QTest::keyClicks(phone->numberInput(), "+86 139");
    QTest::mouseClick(phone->confirmButton(), Qt::LeftButton);
    EXPECT_EQ(changes_.Take(), "phone /|phone pw 1/+86 139");
    EXPECT_TRUE(phone->isVisible());
    // The password field is masked in the phone dialog.
    EXPECT_EQ(phone->passwordInput()->echoMode(), QLineEdit::Password);

    WeakPasswdDialog* pwd = pwdForm();
    QTest::mouseClick(panel()->pwdButton(), Qt::LeftButton);
    ASSERT_TRUE(pwd->isVisible());
    QTest::keyClicks(pwd->oldInput(), "old-1");
    QTest::keyClicks(pwd->newInput(), "new-1");
    QTest::keyClicks(pwd->confirmInput(), "new-2");
    // The new and confirm fields differ, so no signal is sent and the form shows its own error.
    QTest::mouseClick(pwd->okButton(), Qt::LeftButton);
    EXPECT_EQ(changes_.Take(), "");
    EXPECT_EQ(pwd->errorNote()->text(), "Passwords do not match.");
    // setText replaces the confirm field's content, so the two fields now match.
    pwd->confirmInput()->setText("new-1");
    QTest::mouseClick(pwd->okButton(), Qt::LeftButton);
    // The signal carries the new password first, then the old one.
    EXPECT_EQ(changes_.Take(), "pwd new-1/old-1/1");
    // The panel makes the dialog usable again for a retry after a refusal.
    EXPECT_TRUE(pwd->okButton()->isEnabled());
    EXPECT_TRUE(pwd->newInput()->isEnabled());
    EXPECT_TRUE(pwd->isVisible());

    // Unknown events change nothing; each known one closes its dialog.
    page_.handleSettingUpdate(3);
    // Neither 3 nor -1 is a known event, so both dialogs stay open.
    page_.handleSettingUpdate(-1);
    EXPECT_TRUE(phone->isVisible());
    EXPECT_TRUE(pwd->isVisible());
    // Event 0 is the password's and closes only the password form; event 1 then closes the phone
    // dialog.
    page_.handleSettingUpdate(0);
    EXPECT_FALSE(pwd->isVisible());
    EXPECT_TRUE(phone->isVisible());
    page_.handleSettingUpdate(1);
    EXPECT_FALSE(phone->isVisible());

    // Cancel closes without a signal.
    QTest::mouseClick(panel()->pwdButton(), Qt::LeftButton);
    // The form is reopened first, so cancel is tested on an open dialog.
    QTest::mouseClick(pwd->cancelButton(), Qt::LeftButton);
    EXPECT_FALSE(pwd->isVisible());
    EXPECT_EQ(changes_.Take(), "");
}

// Closing the page through its title bar hides it and all three of its open dialogs; showing it
// again brings back the panel without reopening the dialogs.
TEST_F(UserSettingDialogTest, ClosingThePageClosesItsDialogs) {
    QTest::mouseClick(panel()->phoneButton(), Qt::LeftButton);
    QTest::mouseClick(panel()->descriptionButton(), Qt::LeftButton);
    QTest::mouseClick(panel()->pwdButton(), Qt::LeftButton);
    QTest::mouseClick(page_.tittleBar()->closeButton(), Qt::LeftButton);
    EXPECT_FALSE(page_.isVisible());
    for (QWidget* dialog : std::initializer_list<QWidget*>{
             panel()->phoneDialog(), panel()->descriptionDialog(), panel()->pwdDialog()}) {
        EXPECT_FALSE(dialog->isVisible());
    }
    page_.showWidget();
    EXPECT_TRUE(page_.isVisible());
    EXPECT_TRUE(panel()->isVisible());
    EXPECT_FALSE(panel()->phoneDialog()->isVisible());
    EXPECT_FALSE(panel()->pwdDialog()->isVisible());
}

// The table shows how the six session flags become the three changeable flags: as a local user
// each flag follows its own switch; as a non-local user with none of the AD flags set nothing is
// changeable; as an AD user only the password is changeable, and only when adenablechgpwd is 1.
TEST_F(UserSettingDialogTest, TheRecordFromTheSessionState) {
    const struct {
        const char* flags;  // chg_pwd, chg_note, chg_phone, isaduser, adenablechgpwd, local
        bool pwd, note, phone;
    } rows[] = {
        {"1 1 1 0 0 1", true, true, true},    {"0 1 0 0 0 1", false, true, false},
        {"1 1 1 0 0 0", false, false, false}, {"0 0 0 1 1 0", true, false, false},
        {"1 1 1 1 0 0", false, false, false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.flags);
        int v[6];
        ASSERT_EQ(
            std::sscanf(row.flags, "%d %d %d %d %d %d", &v[0], &v[1], &v[2], &v[3], &v[4], &v[5]),
            6);
        ConfigData* config = ConfigData::getInstance();
        // The configuration is a shared instance, so it is reset before each row to keep values
        // from the earlier rows from carrying over.
        config->Reset();
        // The user name reaches the record through the login info, not through the XML.
        config->setUserLoginInfo("", "bob", "", 0, false, false, false, false);
        // The six parsed flags are spliced into one Other element; a parse result of 0 is required
        // before the record is read.
        ASSERT_EQ(config->ParseConfXml(
                      "<Conf><Other pwp_remind_msg=\"\" psw_minlen=\"8\" chg_pwd_enable=\"" +
                      std::to_string(v[0]) + "\" chg_note_enable=\"" + std::to_string(v[1]) +
                      "\" chg_phone_enable=\"" + std::to_string(v[2]) +
                      "\" mobilephone=\"13900\" user_note=\"hi\" isaduser=\"" +
                      std::to_string(v[3]) + "\" adenablechgpwd=\"" + std::to_string(v[4]) +
                      "\" is_vdc_local_user=\"" + std::to_string(v[5]) + "\"/></Conf>"),
                  0);
        // The record is built from the shared configuration alone, so it reflects the row parsed
        // just above.
        const AccountInfoData info = ClientController::AccountInfoFromConfig();
        EXPECT_EQ(info.pwdChangeable, row.pwd);
        EXPECT_EQ(info.descriptionChangeable, row.note);
        EXPECT_EQ(info.phoneChangeable, row.phone);
        EXPECT_EQ(info.userName, "bob");
        EXPECT_EQ(info.phoneNumber, "13900");
        EXPECT_EQ(info.description, "hi");
    }
}

// The page wired to the real worker (on this thread) and the portal: each
// change reaches the VDC, and its dialog closes once the VDC took it.
TEST_F(UserSettingDialogTest, ChangesReachThePortalAndCloseTheirDialogs) {
    // The worker lives on this thread, so the connections below are direct: each click runs the
    // worker's slot, and any update event it emits, before the click returns, which lets each
    // check follow its click at once.
    ConfigData::getInstance()->Reset();
    // This timeout and the agent endpoint are changed on shared instances and are set back at the
    // end of the test.
    RemoteWebRequester::getInstance()->SetTimeoutSeconds(20);
    LocalWebRequester::getInstance()->SetAgentEndpoint(1, "");
    ClientWorker worker;
    // The worker must initialise with 0 before its slots are used.
    ASSERT_EQ(worker.init(), 0);
    QObject::connect(&page_, &UserSettingDialog::phoneNumUpdateSignal, &worker,
                     &ClientWorker::PhoneNumUpdateHandleSlot);
    QObject::connect(&page_, &UserSettingDialog::personNoteUpdateSignal, &worker,
                     &ClientWorker::PersonNoteUpdateHandleSlot);
    QObject::connect(&page_, &UserSettingDialog::pwdUpdateSignal, &worker,
                     &ClientWorker::WeakPswChangeHandleSlot);
    // The worker's update event is what closes each dialog, through handleSettingUpdate.
    QObject::connect(&worker, &ClientWorker::userSettingConfUpdated, &page_,
                     &UserSettingDialog::handleSettingUpdate);
    // The stub portal answers both paths with status 200 and the body "0"; a null result means it
    // did not start.
    ASSERT_NE(StartPortal("{\"paths\":{\"/por/changepwd.csp\":{\"status\":200,\"body\":\"0\"},"
                          "\"/por/changetelnum.csp\":{\"status\":200,\"body\":\"0\"}}}"),
              nullptr);
    // The requester is pointed at the stub's local port.
    RemoteWebRequester::getInstance()->SetServerAddress("127.0.0.1",
                                                        std::to_string(portal()->port()));

    QTest::mouseClick(panel()->phoneButton(), Qt::LeftButton);
    QTest::keyClicks(panel()->phoneDialog()->passwordInput(), "Demo-2468");
    QTest::keyClicks(panel()->phoneDialog()->numberInput(), "13900001111");
    QTest::mouseClick(panel()->phoneDialog()->confirmButton(), Qt::LeftButton);
    EXPECT_FALSE(panel()->phoneDialog()->isVisible());
    // A change the portal accepted is also written into the shared configuration.
    EXPECT_EQ(ConfigData::getInstance()->getMobilePhone(), "13900001111");

    QTest::mouseClick(panel()->descriptionButton(), Qt::LeftButton);
    // The extra blanks collapse, so "my desk" is what gets stored.
    panel()->descriptionDialog()->noteInput()->setPlainText("  my   desk  ");
    QTest::mouseClick(panel()->descriptionDialog()->confirmButton(), Qt::LeftButton);
    EXPECT_FALSE(panel()->descriptionDialog()->isVisible());
    EXPECT_EQ(ConfigData::getInstance()->getUserNote(), "my desk");

    QTest::mouseClick(panel()->pwdButton(), Qt::LeftButton);
    QTest::keyClicks(pwdForm()->oldInput(), "Demo-2468");
    QTest::keyClicks(pwdForm()->newInput(), "Fresh-1357");
    QTest::keyClicks(pwdForm()->confirmInput(), "Fresh-1357");
    QTest::mouseClick(pwdForm()->okButton(), Qt::LeftButton);
    EXPECT_FALSE(pwdForm()->isVisible());

    // The stub records each request in order: the phone change, then the description, then the
    // password, with the description also going through /por/changepwd.csp.
    std::vector<std::string> paths;
    for (const auto& r : portal()->Requests()) {
        paths.push_back(r.path);
    }
    EXPECT_EQ(paths, (std::vector<std::string>{"/por/changetelnum.csp", "/por/changepwd.csp",
                                               "/por/changepwd.csp"}));
    // The shared requesters are set back for the tests that run after this one.
    RemoteWebRequester::getInstance()->SetTimeoutSeconds(60);
    LocalWebRequester::getInstance()->SetAgentEndpoint(LocalWebRequester::kAgentPort, "");
}

}  // namespace
