// The Chinese interface: under "zh_CN" quorin's translation reaches the texts
// of its pages and those its parsers build at run time from tables (in the
// generic "QObject" context); every other language setting keeps them English.
#include <gtest/gtest.h>

#include <QCoreApplication>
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
#include "StartUp.h"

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
    std::vector<std::string> TextsUnder(const std::string& lang) {
        qttest::UseLanguage(lang);
        isChineseLanguage = true;
        Unload();
        translator_ = std::make_unique<QTranslator>();
        quorin::InitLanguage(*translator_);
        QCoreApplication::installTranslator(translator_.get());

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

}  // namespace
