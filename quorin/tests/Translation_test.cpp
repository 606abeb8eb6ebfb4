// The Chinese interface: under "zh_CN" quorin's translation reaches the texts
// of its pages and those its parsers build at run time from tables (in the
// generic "QObject" context); every other language setting keeps them English.
#include <gtest/gtest.h>

#include <QComboBox>
#include <QCoreApplication>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTranslator>

#include <memory>
#include <string>
#include <vector>

#include "ConfigData.h"
#include "Language.h"
#include "LoginDialog.h"
#include "PreLoginDialog.h"
#include "QtFixture.h"
#include "RetrievePasswdDialog.h"
#include "SMSAuthDialog.h"
#include "StartUp.h"
#include "WeakPasswdDialog.h"
#include "WindowTexts.h"

namespace {

class QuorinLanguageTest : public qttest::QtFixture {
protected:
    void TearDown() override {
        Unload();
        isChineseLanguage = false;
    }
    void Unload() {
        if (translator_) {
            QCoreApplication::removeTranslator(translator_.get());
            translator_.reset();
        }
    }
    // What start-up does with the language setting, then the texts of a
    // handful of classes as the user would see them.
    void Load(const std::string& lang) {
        qttest::UseLanguage(lang);
        isChineseLanguage = true;
        Unload();
        translator_ = std::make_unique<QTranslator>();
        quorin::InitLanguage(*translator_);
        QCoreApplication::installTranslator(translator_.get());
    }
    std::vector<std::string> TextsUnder(const std::string& lang) {
        Load(lang);

        std::vector<std::string> texts;
        PreLoginDialog address;
        EXPECT_EQ(address.setupUI(), 0);
        texts.push_back(address.connectButton()->text().toStdString());
        LoginDialog login;
        EXPECT_EQ(login.setupUI(), 0);
        texts.push_back(login.loginButton()->text().toStdString());

        ConfigData* data = ConfigData::getInstance();
        data->Reset();
        std::string text;
        // A password change refused with code 4: an entry of the result list.
        EXPECT_EQ(data->GetPwdPolicyNote("4", text, true), -1);
        texts.push_back(text);
        EXPECT_EQ(data->ParsPhoneNumUpdateContent("5", text), 0);
        texts.push_back(text);
        EXPECT_EQ(data->ParserVDCAddress("http://vdc.example", text), -1);
        texts.push_back(text);
        return texts;
    }
    std::unique_ptr<QTranslator> translator_;
};

TEST_F(QuorinLanguageTest, ChineseOnlyUnderZhCn) {
    const std::vector<std::string> english = {
        "Connect", "Log In", "Password is incorrect. Please enter again.",
        "The mobile number is incorrect.", "Not supported by the current clienthttpProtocol."};
    const std::vector<std::string> chinese = {"连接", "登录", "密码错误，请重新输入。",
                                              "手机号码不正确。", "当前客户端不支持http协议。"};
    const struct {
        const char* lang;
        const std::vector<std::string>& texts;
        bool chineseFlag;
    } cases[] = {
        {"zh_CN", chinese, true},
        {"en_US", english, false},
        {"zh_cn", english, false},
        {"", english, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.lang);
        EXPECT_EQ(TextsUnder(c.lang), c.texts);
        EXPECT_EQ(isChineseLanguage.load(), c.chineseFlag);
    }
}

// The last step of the forgotten-password wizard with a refusal shown: the
// red note stands clear of the policy panel, the inputs and the buttons, and
// holds its whole text, in either language.
TEST_F(QuorinLanguageTest, TheNewPasswordNoteStandsClearOfThePolicyPanel) {
    for (const char* lang : {"en_US", "zh_CN"}) {
        SCOPED_TRACE(lang);
        Load(lang);
        RetrievePasswdDialog wizard;
        ASSERT_EQ(wizard.setupUI(), 0);
        wizard.showWidget();
        wizard.retrieveBegunSlot(0);
        wizard.randCodeVerifiedSlot(0, "139****0000");
        wizard.smsCodeVerifiedSlot(0, 456, 8);
        ASSERT_EQ(wizard.step(), 2);
        wizard.pwdResetSlot(13);  // the password breaks the policy
        QLabel* note = wizard.noteLabel();
        QLabel* panel = wizard.passwdFrame()->policyTip();
        ASSERT_FALSE(note->text().isEmpty());
        ASSERT_FALSE(panel->text().isEmpty());
        // The frame's layout has placed the panel.
        ASSERT_TRUE(qttest::WaitFor([&] { return panel->isVisible() && panel->width() > 0; }));
        const auto inWizard = [&](QWidget* part) {
            return QRect(part->mapTo(&wizard, QPoint(0, 0)), part->size());
        };
        const QRect noteRect = inWizard(note);
        std::vector<std::pair<const char*, QWidget*>> others = {
            {"policy panel", panel},
            {"password", wizard.passwdFrame()->passwordInput()},
            {"confirmation", wizard.passwdFrame()->confirmInput()},
            {"back", wizard.backButton()},
            {"OK", wizard.confirmButton()},
            {"cancel", wizard.cancelButton()},
        };
        for (const auto& other : others) {
            EXPECT_FALSE(noteRect.intersects(inWizard(other.second)))
                << other.first << ": note (" << noteRect.x() << "," << noteRect.y() << " "
                << noteRect.width() << "x" << noteRect.height() << ")";
        }
        EXPECT_TRUE(wizard.rect().contains(noteRect));
        EXPECT_GE(note->height(), note->heightForWidth(note->width()));
        Unload();
    }
}

// A page as its set-up leaves it, shown and looked at.
template <typename Page>
void CheckPage(qttest::WindowTextCheck& check, const char* name) {
    Page page;
    ASSERT_EQ(page.setupUI(), 0) << name;
    page.showWidget();
    check.Check(&page, name);
}

// The pages grow to their texts in either language: each text whole (the
// forgotten-password link, the picture's stand-in text, the countdown, the
// new password's hint, the captions), the login page's captions in one line
// on the left and each field after its caption.
TEST_F(QuorinLanguageTest, PagesGrowToTheirTextsInEitherLanguage) {
    for (const char* lang : {"en_US", "zh_CN"}) {
        SCOPED_TRACE(lang);
        Load(lang);
        qttest::WindowTextRules rules;
        rules.chinese = std::string(lang) == "zh_CN";
        rules.allowedWords = qttest::CommonAllowedWords();
        rules.sampleTexts = QStringList{"https://vdc.example:443", "corp.example", "139****0000"};
        qttest::WindowTextCheck check(rules);

        CheckPage<PreLoginDialog>(check, "server address");
        CheckPage<TOKENAuthDialog>(check, "dynamic token");
        CheckPage<WeakPasswdDialog>(check, "change password");

        LoginDialog login;
        ASSERT_EQ(login.setupUI(), 0);
        PreLoginConfig every;
        every.RndImg = every.daasEnabled = every.allowresetpwd = true;
        every.enablesavepwd = every.enableautologin = true;
        every.adAuthsvrs = {{3, "corp.example", true}};
        login.setPreLoginConfig(every);
        login.setVdcLabel("https://vdc.example:443");
        login.setAdAuthsvr(3, true);
        login.showWidget();
        check.Check(&login, "login");
        for (QLabel* caption : login.findChildren<QLabel*>("NoteLable")) {
            SCOPED_TRACE(caption->text().toStdString());
            EXPECT_EQ(caption->x(), 40);
            QWidget* field = caption->text() == LoginDialog::tr("Domain:")
                                 ? static_cast<QWidget*>(login.adBox())
                                 : login.userEdit();
            EXPECT_LT(caption->geometry().right(), field->x());
        }
        EXPECT_GE(login.forgetButton()->geometry().left(), login.passwordEdit()->x());
        EXPECT_LE(login.forgetButton()->geometry().right(),
                  login.passwordEdit()->geometry().right());

        RetrievePasswdDialog wizard;
        ASSERT_EQ(wizard.setupUI(), 0);
        wizard.showWidget();
        wizard.retrieveBegunSlot(-1);
        check.Check(&wizard, "retrieve: user");
        wizard.randCodeVerifiedSlot(0, "139****0000");
        wizard.smsCodeUpdatedSlot(0, 60);
        wizard.smsFrame()->onRetrieveTimerTimeout();
        check.Check(&wizard, "retrieve: SMS");
        wizard.smsCodeVerifiedSlot(0, 456, 8);
        check.Check(&wizard, "retrieve: new password");

        // The SMS page's resend button a second into its countdown, for the
        // usual interval and a long one, with the known phone and binding one.
        for (int interval : {60, 1200}) {
            SMSAuthDialog sms;
            ASSERT_EQ(sms.setupUI(), 0);
            sms.setWorkMode(0);
            sms.setSmsInterval(interval);
            sms.showWidget();
            ASSERT_TRUE(QMetaObject::invokeMethod(&sms, "onRetrieveTimerTimeout"));
            check.Check(&sms, "SMS countdown");
            EXPECT_GE(sms.codeInput()->width(), 100);
            sms.setWorkMode(1);
            sms.showWidget();
            sms.onPhoneBindResponse(0, QString(), interval);
            ASSERT_TRUE(QMetaObject::invokeMethod(&sms, "onRetrieveTimerTimeout"));
            check.Check(&sms, "SMS binding countdown");
            EXPECT_EQ(sms.retrieveButton()->geometry().right(), 399);
            EXPECT_EQ(sms.codeInput()->geometry().right() + 1, sms.retrieveButton()->x());
        }
        EXPECT_EQ(check.Report(), "");
        Unload();
    }
}

}  // namespace
