// Every window of pelgrim as the picture tool shows it, in English and in
// Chinese, on the tests' X harness: whole texts, nothing left hidden, and
// each interface in its own language.
#include <gtest/gtest.h>

#include <QTranslator>

#include "PelgrimMain.h"
#include "PelgrimWindows.h"
#include "WindowTexts.h"

namespace {

::testing::Environment* const kX = ::testing::AddGlobalTestEnvironment(
    new qttest::XDisplay(testsupport::XSession::Bare(1600, 1000)));

using PelgrimWindows = qttest::WindowTextTest;

TEST_P(PelgrimWindows, ShowTheirWholeTextsInTheInterfaceLanguage) {
    bool chinese = false;
    CheckEachWindow(
        [&](QTranslator& translator) {
            chinese = pelgrim::InitLanguage(translator);
            pelgrim::InitStyleAndCodec();
        },
        [&](const qttest::WindowLook& look) {
            return pelgrim::screens::ShowEachWindow(look, chinese);
        },
        pelgrim::screens::SampleTexts(), pelgrim::screens::WindowNames());
}

INSTANTIATE_TEST_SUITE_P(Languages, PelgrimWindows, ::testing::Values("en_US", "zh_CN"));

}  // namespace
