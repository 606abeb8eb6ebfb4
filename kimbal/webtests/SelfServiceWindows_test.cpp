// The self-service window as the picture tool shows it (the page and its
// error panel), in English and in Chinese: whole texts, nothing left hidden,
// and the Chinese interface in Chinese.
#include <gtest/gtest.h>

#include <QTranslator>

#include "BarLanguage.h"
#include "SelfServiceWindows.h"
#include "WindowTexts.h"

namespace {

// The windows the walk shows: a walk that stops short of them fails.
constexpr int kWindows = 2;

using SelfServiceWindows = qttest::WindowTextTest;

TEST_P(SelfServiceWindows, ShowTheirWholeTextsInTheInterfaceLanguage) {
    CheckEachWindow(
        [](QTranslator& translator) {
            kimbal::LoadInterfaceLanguage(translator);
            qtstart::StartLook(kimbal::kInterface);
        },
        kimbal::screens::ShowEachSelfServiceWindow, {"127.0.0.1"}, kWindows);
}

INSTANTIATE_TEST_SUITE_P(Languages, SelfServiceWindows, ::testing::Values("en_US", "zh_CN"));

}  // namespace
