// Every window of the session bar as the picture tool shows it, in English
// and in Chinese, on the tests' X harness: whole texts, nothing left hidden,
// and the Chinese interface in Chinese.
#include <gtest/gtest.h>

#include <QTranslator>

#include "BarLanguage.h"
#include "KimbalWindows.h"
#include "TupalPopDialog.h"
#include "WindowTexts.h"

namespace {

::testing::Environment* const kX = ::testing::AddGlobalTestEnvironment(
    new qttest::XDisplay(testsupport::XSession::Bare(1600, 1000)));

using KimbalWindows = qttest::WindowTextTest;

TEST_P(KimbalWindows, ShowTheirWholeTextsInTheInterfaceLanguage) {
    CheckEachWindow(
        [](QTranslator& translator) {
            kimbal::LoadInterfaceLanguage(translator);
            qtstart::StartLook(kimbal::kInterface);
        },
        kimbal::screens::ShowEachWindow, kimbal::screens::SampleTexts(),
        kimbal::screens::WindowNames());
}

INSTANTIATE_TEST_SUITE_P(Languages, KimbalWindows, ::testing::Values("en_US", "zh_CN"));

}  // namespace

namespace {

using KimbalDialogs = qttest::QtFixture;

// Each dialog kind is opened the way a user meets it: one that holds a
// message shows it, the texts the bar makes at run time included.
TEST_F(KimbalDialogs, EveryDialogShowsItsMessage) {
    int dialogs = 0;
    EXPECT_TRUE(
        kimbal::screens::ShowEachWindow([&](QWidget& window, const QString& name, const QRect&) {
            auto* dialog = qobject_cast<kimbal::TupalPopDialog*>(&window);
            if (dialog != nullptr && dialog->messageLabel() != nullptr) {
                ++dialogs;
                EXPECT_FALSE(dialog->messageLabel()->text().isEmpty()) << name.toStdString();
            }
            return true;
        }));
    EXPECT_EQ(dialogs, 18);
}

}  // namespace
