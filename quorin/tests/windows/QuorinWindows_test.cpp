// Every window of quorin as the picture tool shows it, in English and in
// Chinese, on the tests' X harness: whole texts, nothing left hidden, and
// the Chinese interface in Chinese.
#include <gtest/gtest.h>

#include <QTranslator>

#include "QuorinWindows.h"
#include "StartUp.h"
#include "WindowTexts.h"

namespace {

::testing::Environment* const kX = ::testing::AddGlobalTestEnvironment(
    new qttest::XDisplay(testsupport::XSession::Bare(1600, 1000)));

// The windows the walk shows: a walk that stops short of them fails.
constexpr int kWindows = 25;

using QuorinWindows = qttest::WindowTextTest;

TEST_P(QuorinWindows, ShowTheirWholeTextsInTheInterfaceLanguage) {
    CheckEachWindow(
        [](QTranslator& translator) {
            quorin::InitLanguage(translator);
            quorin::InitLook();
        },
        quorin::screens::ShowEachWindow, quorin::screens::SampleTexts(), kWindows);
}

INSTANTIATE_TEST_SUITE_P(Languages, QuorinWindows, ::testing::Values("en_US", "zh_CN"));

}  // namespace
