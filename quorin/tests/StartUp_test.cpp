// quorin's start: the -u option, the language, and a second start that asks
// the first to show its window.
#include <gtest/gtest.h>

#include <unistd.h>
#include <QTranslator>

#include "Torvin/FileLock.h"
#include "Language.h"
#include "QtFixture.h"
#include "StartUp.h"
#include "Torvin/Paths.h"

namespace {

class StartUpTest : public qttest::QtFixture {};

TEST_F(StartUpTest, StartAddressFromTheCommandLine) {
    const struct {
        std::vector<std::string> args;
        const char* address;
    } cases[] = {
        {{}, ""},
        {{"-u"}, ""},
        {{"-u", "https://vdc"}, "https://vdc"},
        {{"-u", "a", "-x", "-u", "b"}, "b"},
        {{"-u", "a", "-u"}, "a"},
        {{"x", "-u", "-u"}, "-u"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(quorin::ParseStartAddress(c.args), c.address);
    }
}

TEST_F(StartUpTest, OnlyExactlyZhCnIsChinese) {
    const struct {
        const char* ini;
        bool chinese;
    } cases[] = {
        {nullptr, false},
        {"[Language]\nlang=zh_CN\n", true},
        {"[Language]\nlang=zh_cn\n", false},
        {"[Language]\nlang=en_US\n", false},
        {"[Other]\nlang=zh_CN\n", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.ini == nullptr ? "no file" : c.ini);
        unlink(torvin::paths::Etc("lang_config.ini").c_str());
        if (c.ini != nullptr) {
            root().WriteFile("/etc/morvane/hastor/lang_config.ini", c.ini);
        }
        isChineseLanguage = true;
        QTranslator translator;
        quorin::InitLanguage(translator);
        EXPECT_EQ(isChineseLanguage.load(), c.chinese);
    }
    isChineseLanguage = false;
}

class SecondStartTest : public qttest::QtFixture {
protected:
    int RunQuorin() {
        testsupport::ChildProcess child;
        if (!child.Start({QUORIN_BINARY})) {
            return -100;
        }
        return child.WaitExit(60000);
    }
};

TEST_F(SecondStartTest, ASecondStartAsksTheFirstToShowItsWindowAndEndsWithZero) {
    torvin::FileLock first(quorin::SingleInstanceLockFile(), false);
    ASSERT_TRUE(first.IsLocked());
    testsupport::RecordingListener running(quorin::QuorinSocketPath());
    ASSERT_TRUE(running.ok());
    EXPECT_EQ(RunQuorin(), 0);
    ASSERT_TRUE(running.WaitFor(1));
    EXPECT_EQ(running.Messages()[0], "{\"jsonrpc\":\"2.0\",\"method\":\"show_current_window\"}");
}

TEST_F(SecondStartTest, ASecondStartWithoutTheSocketEndsWithMinusOne) {
    torvin::FileLock first(quorin::SingleInstanceLockFile(), false);
    ASSERT_TRUE(first.IsLocked());
    EXPECT_EQ(RunQuorin(), 255);
    const std::string log =
        testsupport::ReadFile(torvin::paths::UserLogDir(geteuid()) + "/vdi_login_client.log");
    EXPECT_NE(log.find("there is another vdi login client is running!"), std::string::npos);
    EXPECT_NE(log.find("send socket message failed"), std::string::npos);
}

}  // namespace
