// Every window of the tray agent as the picture tool shows it, in English and
// in Chinese, on the tests' X harness: whole texts, nothing left hidden, and
// the Chinese interface in Chinese.
#include <gtest/gtest.h>

#include <QApplication>
#include <QTranslator>
#include <QWidget>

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
        fennig::screens::ShowEachWindow, fennig::screens::SampleTexts(),
        fennig::screens::WindowNames());
}

INSTANTIATE_TEST_SUITE_P(Languages, FennigWindows, ::testing::Values("en_US", "zh_CN"));

}  // namespace

namespace {

using FennigPictures = qttest::QtFixture;

// Each window is alone on the screen while it is looked at: the one before
// it is gone, so that each picture shows one window in its state.
TEST_F(FennigPictures, EachWindowIsAloneOnTheScreen) {
    QStringList names;
    EXPECT_TRUE(
        fennig::screens::ShowEachWindow([&](QWidget& window, const QString& name, const QRect&) {
            names << name;
            for (QWidget* other : QApplication::topLevelWidgets()) {
                EXPECT_TRUE(other == &window || !other->isVisible())
                    << name.toStdString() << " beside " << other->metaObject()->className() << " "
                    << other->windowTitle().toStdString();
            }
            return true;
        }));
    EXPECT_EQ(names, fennig::screens::WindowNames());
}

}  // namespace
