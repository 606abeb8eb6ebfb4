// Every window of quorin as the picture tool shows it, in English and in
// Chinese, on the tests' X harness: whole texts, nothing left hidden, and
// the Chinese interface in Chinese.
#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include <QTranslator>

#include "QuorinWindows.h"
#include "StartUp.h"
#include "WindowTexts.h"

namespace {

::testing::Environment* const kX = ::testing::AddGlobalTestEnvironment(
    new qttest::XDisplay(testsupport::XSession::Bare(1600, 1000)));

using QuorinWindows = qttest::WindowTextTest;

void Start(QTranslator& translator) {
    quorin::InitLanguage(translator);
    quorin::InitLook();
}

TEST_P(QuorinWindows, ShowTheirWholeTextsInTheInterfaceLanguage) {
    CheckEachWindow(Start, quorin::screens::ShowEachWindow, quorin::screens::SampleTexts(),
                    quorin::screens::WindowNames());
}

INSTANTIATE_TEST_SUITE_P(Languages, QuorinWindows, ::testing::Values("en_US", "zh_CN"));

using QuorinWalk = qttest::WindowTextTest;

// The walk is held to the windows it declares: one it loses, or shows under
// another name, fails the check by its name.
TEST_P(QuorinWalk, AWindowLostFromTheWalkFailsTheCheckByItsName) {
    ::testing::TestPartResultArray failures;
    {
        ::testing::ScopedFakeTestPartResultReporter intercept(
            ::testing::ScopedFakeTestPartResultReporter::INTERCEPT_ONLY_CURRENT_THREAD, &failures);
        CheckEachWindow(
            Start,
            [](const qttest::WindowLook& look) {
                return quorin::screens::ShowEachWindow([&](QWidget& window, const QString& name,
                                                           const QRect& area) {
                    if (name == "quorin-login") {
                        return true;
                    }
                    return look(window, name == "quorin-portal" ? "quorin-portal-2" : name, area);
                });
            },
            quorin::screens::SampleTexts(), quorin::screens::WindowNames());
    }
    std::string reported;
    for (int i = 0; i < failures.size(); ++i) {
        reported += failures.GetTestPartResult(i).message();
    }
    for (const char* fault : {"quorin-login: declared by the walk, not shown",
                              "quorin-portal: declared by the walk, not shown",
                              "quorin-portal-2: shown, not declared by the walk"}) {
        EXPECT_NE(reported.find(fault), std::string::npos) << fault << " in:\n" << reported;
    }
    EXPECT_EQ(failures.size(), 1) << reported;
}

INSTANTIATE_TEST_SUITE_P(English, QuorinWalk, ::testing::Values("en_US"));

}  // namespace
