// The login page, offscreen: validation order, optional rows and heights,
// the check boxes and the AD server choice.
#include <gtest/gtest.h>

#include <QCheckBox>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QSignalSpy>
#include <QStandardItemModel>
#include <QTest>

#include "ConfigData.h"
#include "Language.h"
#include "LoginDialog.h"
#include "QtFixture.h"

namespace {

// Builds a PreLoginConfig with password reset, saved passwords and automatic login all allowed, so
// that only the verification-image row (rndImg), the corp row (daas) and the AD server list vary
// between tests.
PreLoginConfig Config(bool rndImg, bool daas, std::vector<AdAuthsvr> servers = {}) {
    PreLoginConfig config;
    config.RndImg = rndImg;
    config.allowresetpwd = true;
    config.enablesavepwd = true;
    config.enableautologin = true;
    config.daasEnabled = daas;
    config.adAuthsvrs = std::move(servers);
    return config;
}

class LoginDialogTest : public qttest::QtFixture {
protected:
    // English is forced so the expected messages match as English text, and the ConfigData
    // singleton is reset so that saved login data from an earlier test cannot affect this one;
    // setupUI must succeed before any test runs.
    void SetUp() override {
        isChineseLanguage = false;
        ConfigData::getInstance()->Reset();
        ASSERT_EQ(page.setupUI(), 0);
    }
    // The config is set before showWidget, so the rows it turns on are shown and laid out.
    // setAdAuthsvr(0, false) starts each page with no saved domain server.
    void Show(const PreLoginConfig& config) {
        page.setPreLoginConfig(config);
        page.setVdcLabel("https://vdc:443");
        page.setAdAuthsvr(0, false);
        page.showWidget();
    }
    LoginDialog page;
};

// The base page is 310 high. The verification row adds 30 to the height but moves the login button
// down 35, and the corp row adds 40 to both. With both rows the page is 380 high and the button's
// top is 268 + 40 + 35 = 343.
TEST_F(LoginDialogTest, OptionalRowsAndTheirHeights) {
    const struct {
        bool rndImg;
        bool daas;
        int height;
    } cases[] = {{false, false, 310}, {true, false, 340}, {false, true, 350}, {true, true, 380}};
    for (const auto& c : cases) {
        // Each case has a different height, so the height alone identifies a failing case.
        SCOPED_TRACE(c.height);
        Show(Config(c.rndImg, c.daas));
        EXPECT_EQ(page.height(), c.height);
        EXPECT_EQ(page.width(), 480);
        EXPECT_EQ(page.corpEdit()->isVisible(), c.daas);
        EXPECT_EQ(page.randCodeEdit()->isVisible(), c.rndImg);
        EXPECT_EQ(page.randCodeButton()->isVisible(), c.rndImg);
        EXPECT_EQ(page.loginButton()->geometry(),
                  QRect(272, 268 + (c.daas ? 40 : 0) + (c.rndImg ? 35 : 0), 80, 32));
        EXPECT_EQ(page.backButton()->x(), 360);
        // With no AD servers configured, the domain box stays hidden in every layout.
        EXPECT_FALSE(page.adBox()->isVisible());
    }
    EXPECT_EQ(page.vdcLabel()->text(), "https://vdc:443");
    // The login page reports type 2, the server address page type 1 and the bare base widget type
    // 0.
    EXPECT_EQ(page.pageType(), 2);
    EXPECT_EQ(page.passwordEdit()->echoMode(), QLineEdit::Password);
}

// The verification row is on. Each case repairs the previous failure, so the next check in order
// is the one that reports.
TEST_F(LoginDialogTest, ChecksRunInOrderAndTheFirstFailingOneReports) {
    Show(Config(true, false));
    QSignalSpy errors(&page, &LoginDialog::error);
    QSignalSpy logins(&page, &LoginDialog::passwdLogin);
    const struct {
        bool agreement;
        const char* user;
        const char* code;
        const char* message;
    } cases[] = {
        {false, "", "", "Please read and accept the 《Terms of Use》 first."},
        {true, "", "", "Username is required."},
        {true, "bob", "", "Verification code is required."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.message);
        page.agreementBox()->setChecked(c.agreement);
        page.userEdit()->setText(c.user);
        page.randCodeEdit()->setText(c.code);
        // The error spy is cleared before each click, so a count of exactly one shows that only
        // the first failing check reports.
        errors.clear();
        QTest::mouseClick(page.loginButton(), Qt::LeftButton);
        ASSERT_EQ(errors.count(), 1);
        EXPECT_EQ(errors[0][0].toString(), QString::fromUtf8(c.message));
        // A failed check leaves the page usable and emits no login.
        EXPECT_TRUE(page.loginButton()->isEnabled());
    }
    EXPECT_EQ(logins.count(), 0);

    // Valid: sent as typed, the empty password too; the page locks.
    page.randCodeEdit()->setText("ab12");
    page.passwordEdit()->setText("");
    page.savePasswordBox()->setChecked(false);
    // Return starts the same login as a click. The password is sent empty rather than refused.
    QTest::keyClick(&page, Qt::Key_Return);
    ASSERT_EQ(logins.count(), 1);
    // The arguments checked are user (1), password (2), verification word (3) and server id (4),
    // which is 0 when none is chosen. Argument 5 is false here and true when a domain server is
    // picked. Arguments 0, 6 and 7 are not checked.
    EXPECT_EQ(logins[0][1].toString(), "bob");
    EXPECT_EQ(logins[0][2].toString(), "");
    EXPECT_EQ(logins[0][3].toString(), "ab12");
    EXPECT_EQ(logins[0][4].toInt(), 0);
    EXPECT_FALSE(logins[0][5].toBool());
    EXPECT_TRUE(logins[0][8].toBool());
    // Once the login is sent, the button stays disabled until a result comes back.
    EXPECT_FALSE(page.loginButton()->isEnabled());
    // Enter again while the login runs: nothing more.
    QTest::keyClick(&page, Qt::Key_Enter);
    EXPECT_EQ(logins.count(), 1);
    // A verification image result unlocks the page.
    errors.clear();
    // A verification-image result of 3 unlocks the page and reports its own error.
    page.LoginRandCodeUpdatedSlot(3);
    EXPECT_TRUE(page.loginButton()->isEnabled());
    ASSERT_EQ(errors.count(), 1);
    EXPECT_TRUE(errors[0][0].toString().startsWith("Failed to update the word for verification"));
}

// The fourth argument false leaves the password field empty even though "pw" is passed.
TEST_F(LoginDialogTest, WithoutTheVerificationRowAnEmptyWordIsSentAndThePasswordNotKept) {
    Show(Config(false, false));
    page.setUserLoginInfo("c", "alice", "pw", false, false, true);
    EXPECT_EQ(page.passwordEdit()->text(), "");  // not remembered
    page.passwordEdit()->setText("typed");
    QSignalSpy logins(&page, &LoginDialog::passwdLogin);
    page.handleLoginBtnClick();
    ASSERT_EQ(logins.count(), 1);
    EXPECT_EQ(logins[0][2].toString(), "typed");
    // With no verification row, the word is sent as an empty string.
    EXPECT_EQ(logins[0][3].toString(), "");
    // Because Remember me is unchecked, the typed password is cleared once it is sent.
    EXPECT_EQ(page.passwordEdit()->text(), "");  // Remember me unchecked
    // Showing the page again is what unlocks it after the login is sent.
    page.showWidget();
    EXPECT_TRUE(page.loginButton()->isEnabled());
}

// Checking auto-login also checks Remember me. Unchecking Remember me also clears auto-login.
// Checking Remember me again leaves auto-login off.
TEST_F(LoginDialogTest, RememberAndAutoLoginFollowEachOther) {
    Show(Config(false, false));
    page.setUserLoginInfo("", "u", "pw", false, false, true);
    QTest::mouseClick(page.autoLoginBox(), Qt::LeftButton);
    EXPECT_TRUE(page.autoLoginBox()->isChecked());
    EXPECT_TRUE(page.savePasswordBox()->isChecked());
    QTest::mouseClick(page.savePasswordBox(), Qt::LeftButton);
    EXPECT_FALSE(page.savePasswordBox()->isChecked());
    EXPECT_FALSE(page.autoLoginBox()->isChecked());
    QTest::mouseClick(page.savePasswordBox(), Qt::LeftButton);
    EXPECT_TRUE(page.savePasswordBox()->isChecked());
    EXPECT_FALSE(page.autoLoginBox()->isChecked());
}

// The box lists "Not Specified" and then each server in the given order, so server 7 sits at index
// 3. Disabled server 5 at index 2 gets no item flags and a tooltip.
TEST_F(LoginDialogTest, AdServerChoiceWithDisabledEntries) {
    const std::vector<AdAuthsvr> servers = {{3, "corp", true}, {5, "old", false}, {7, "lab", true}};
    page.setPreLoginConfig(Config(false, false, servers));
    page.setAdAuthsvr(7, true);
    page.showWidget();
    ASSERT_TRUE(page.adBox()->isVisible());
    ASSERT_EQ(page.adBox()->count(), 4);
    EXPECT_EQ(page.adBox()->itemText(0), "Not Specified");
    EXPECT_EQ(page.adBox()->currentIndex(), 3);
    auto* model = static_cast<QStandardItemModel*>(page.adBox()->model());
    EXPECT_EQ(model->item(2)->flags(), Qt::NoItemFlags);
    EXPECT_FALSE(model->item(2)->toolTip().isEmpty());
    EXPECT_TRUE(model->item(1)->isEnabled());

    // A saved server that is disabled leaves "Not Specified".
    page.setAdAuthsvr(5, true);
    EXPECT_EQ(page.adBox()->currentIndex(), 0);
    page.setAdAuthsvr(3, false);
    EXPECT_EQ(page.adBox()->currentIndex(), 0);

    page.setUserLoginInfo("", "u", "", false, false, true);
    // Index 1 is server 3, so argument 4 carries 3 and argument 5 becomes true.
    page.adBox()->setCurrentIndex(1);
    QSignalSpy logins(&page, &LoginDialog::passwdLogin);
    page.handleLoginBtnClick();
    ASSERT_EQ(logins.count(), 1);
    EXPECT_EQ(logins[0][4].toInt(), 3);
    EXPECT_TRUE(logins[0][5].toBool());
}

// The saved login points at disabled server 5 with automatic login on. The automatic attempt
// clears the flag, names the server in an error and sends nothing.
TEST_F(LoginDialogTest, AnAutomaticLoginToADisabledDomainIsStopped) {
    const std::vector<AdAuthsvr> servers = {{5, "old", false}};
    ConfigData::getInstance()->setUserLoginInfo("", "u", "pw", 5, true, true, true, true);
    Show(Config(false, false, servers));
    page.setUserLoginInfo("", "u", "pw", true, true, true);
    QSignalSpy errors(&page, &LoginDialog::error);
    QSignalSpy logins(&page, &LoginDialog::passwdLogin);
    page.setAutoLoginFlag(true);
    page.handleLoginBtnClick();
    EXPECT_FALSE(page.autoLoginFlag());
    ASSERT_EQ(errors.count(), 1);
    EXPECT_EQ(errors[0][0].toString(),
              "Login failed because the domain server (old) has been disabled.");
    EXPECT_EQ(logins.count(), 0);
    // By hand the same login goes out (the domain box shows "Not Specified").
    page.handleLoginBtnClick();
    EXPECT_EQ(logins.count(), 1);
}

// Each control emits one signal per press. Back sends backup(false) and locks the page until
// showWidget. The header's close button sends quitClient(true).
TEST_F(LoginDialogTest, ButtonsAndTheVerificationImage) {
    Show(Config(true, false));
    QSignalSpy quit(&page, &LoginDialog::quitClient);
    QSignalSpy back(&page, &LoginDialog::backup);
    QSignalSpy forget(&page, &LoginDialog::forgetPasswd);
    QSignalSpy agreement(&page, &LoginDialog::showUserAgreement);
    QSignalSpy image(&page, &LoginDialog::LoginRandCode);
    QTest::mouseClick(page.randCodeButton(), Qt::LeftButton);
    EXPECT_EQ(image.count(), 1);  // exactly one request per press
    QTest::mouseClick(page.forgetButton(), Qt::LeftButton);
    EXPECT_EQ(forget.count(), 1);
    page.handleUserAgreementBtnClick();
    EXPECT_EQ(agreement.count(), 1);
    QTest::mouseClick(page.backButton(), Qt::LeftButton);
    ASSERT_EQ(back.count(), 1);
    EXPECT_FALSE(back[0][0].toBool());
    EXPECT_FALSE(page.loginButton()->isEnabled());
    page.showWidget();
    QTest::mouseClick(page.header().closeButton, Qt::LeftButton);
    ASSERT_EQ(quit.count(), 1);
    EXPECT_TRUE(quit[0][0].toBool());
}

}  // namespace
