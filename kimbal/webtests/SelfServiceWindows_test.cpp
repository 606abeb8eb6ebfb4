// The self-service window as the picture tool shows it (the page and its
// error panel), in English and in Chinese: whole texts, nothing left hidden,
// and the Chinese interface in Chinese.
#include <gtest/gtest.h>

#include <QTranslator>

#include "BarLanguage.h"
#include "SelfServiceWindows.h"
#include "WindowTexts.h"

namespace {

using SelfServiceWindows = qttest::WindowTextTest;

TEST_P(SelfServiceWindows, ShowTheirWholeTextsInTheInterfaceLanguage) {
    CheckEachWindow(
        [](QTranslator& translator) {
            kimbal::LoadInterfaceLanguage(translator);
            qtstart::StartLook(kimbal::kInterface);
        },
        kimbal::screens::ShowEachSelfServiceWindow, {"127.0.0.1"},
        kimbal::screens::SelfServiceWindowNames());
}

INSTANTIATE_TEST_SUITE_P(Languages, SelfServiceWindows, ::testing::Values("en_US", "zh_CN"));

}  // namespace
