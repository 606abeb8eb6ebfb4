// Every window of the tray agent as the picture tool shows it, in English and
// in Chinese, on the tests' X harness: whole texts, nothing left hidden, and
// the Chinese interface in Chinese.
#include <gtest/gtest.h>

#include <QTranslator>

#include "FennigWindows.h"
#include "InterfaceLanguage.h"
#include "WindowTexts.h"

namespace {

::testing::Environment* const kX = ::testing::AddGlobalTestEnvironment(
    new qttest::XDisplay(testsupport::XSession::Bare(1600, 1000)));

using FennigWindows = qttest::WindowTextTest;

TEST_P(FennigWindows, ShowTheirWholeTextsInTheInterfaceLanguage) {
    CheckEachWindow(
        [](QTranslator& translator) {
            fennig::SetLanguage(translator);
            qtstart::StartLook(fennig::kInterface);
        },
        fennig::screens::ShowEachWindow, fennig::screens::SampleTexts());
}

INSTANTIATE_TEST_SUITE_P(Languages, FennigWindows, ::testing::Values("en_US", "zh_CN"));

}  // namespace
