// The Chinese interface: under "zh_CN" fennig's translation reaches its menu,
// the session hints it picks from tables (in the tray's context), the texts
// it composes (a refused start's holder among them) and those of the generic
// "QObject" context; every other language setting keeps them English.
#include <gtest/gtest.h>

#include <QAction>
#include <QMenu>
#include <QTranslator>

#include <memory>
#include <string>
#include <vector>

#include "FennigTestUtil.h"
#include "InterfaceLanguage.h"
#include "ProgressHints.h"
#include "UsbMapping.h"

namespace {

const std::string kHeldPath = "/run/morvane/hastor/lomacy.sock.1";

std::string Call(const std::string& method, const std::string& params) {
    return R"({"jsonrpc":"2.0","id":1,"method":")" + method + R"(","params":)" + params + "}";
}

class FennigLanguage : public fenniguitest::TrayTest,
                       public ::testing::WithParamInterface<const char*> {
protected:
    // The language is read before the tray exists, as at start-up.
    void Start(const std::string& lang) {
        qttest::UseLanguage(lang);
        translator_ = std::make_unique<QTranslator>();
        EXPECT_EQ(fennig::SetLanguage(*translator_), lang);
        TrayTest::SetUp();
    }
    void SetUp() override { fenniguitest::EnsureApp(); }
    void TearDown() override {
        TrayTest::TearDown();
        QCoreApplication::removeTranslator(translator_.get());
    }
    std::vector<std::string> Texts() {
        std::vector<std::string> texts;
        for (QAction* action : tray_->menu()->actions()) {
            if (!action->isSeparator() && texts.size() < 3) {
                texts.push_back(action->text().toStdString());
            }
        }
        tray_->HandleRequest(Call("start_progress", R"({"rc_type":0})"));
        tray_->HandleRequest(Call("update_vm_state",
                                  R"({"ret":0,"res_state":7,"res_error":0,"show_server_msg":0,)"
                                  R"("error_msg":"Host memory is insufficient."})"));
        // The box shows after the answer has gone out.
        EXPECT_TRUE(fenniguitest::PumpUntil([&] { return !stopTexts_.empty(); }));
        for (const std::string& text : stopTexts_) {
            texts.push_back(text);
        }
        texts.push_back(fennig::WinServerSbcErrorText(42, ""));
        texts.push_back(fennig::UsbConflictText(5).toStdString());
        // A session's socket another user holds: by that user's name, and by
        // a uid without one.
        texts.push_back(fennig::NameHeldErrorText(kHeldPath, 65534));
        texts.push_back(fennig::NameHeldErrorText(kHeldPath, 4000000000u));
        return texts;
    }
    std::unique_ptr<QTranslator> translator_;
};

const std::vector<std::string> kChinese = {
    "消息",
    "个人设置",
    "系统设置",
    "虚拟机当前无法开机。主机内存不足，虚拟机开机失败。",
    "打开远程应用失败，未知错误码42，请联系管理员...",
    "不支持在虚拟桌面和远程应用中同时打开并使用外设，请关闭相应资源后重试。",
    "远程应用现在无法启动：\n" + kHeldPath + " 正被另一位用户 nobody（用户 ID 65534）使用。",
    "远程应用现在无法启动：\n" + kHeldPath + " 正被另一位用户（用户 ID 4000000000）使用。"};
const std::vector<std::string> kEnglish = {
    "Messages",
    "Personal Settings",
    "System Settings",
    "The virtual machine cannot be powered on currently.Failed to power on the virtual machine, "
    "for host memory is insufficient.",
    "open remote app failed due to unknown error code 42, please contact administrator...",
    "It is not supported to open and use peripherals at the same time for VDI and remote "
    "applications. Please close the corresponding resources and try again.",
    "The remote application cannot start now:\n" + kHeldPath +
        " is in use by another user, nobody (user ID 65534).",
    "The remote application cannot start now:\n" + kHeldPath +
        " is in use by another user (user ID 4000000000)."};

TEST_P(FennigLanguage, ChineseOnlyUnderZhCn) {
    const std::string lang = GetParam();
    Start(lang);
    EXPECT_EQ(Texts(), lang == "zh_CN" ? kChinese : kEnglish);
}

INSTANTIATE_TEST_SUITE_P(Languages, FennigLanguage,
                         ::testing::Values("zh_CN", "en_US", "zh_cn", ""));

}  // namespace
