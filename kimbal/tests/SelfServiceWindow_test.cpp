// The self-service window without a page (its address does not check out):
// where it starts windowed or maximised, the dock messages to corvel, the
// teardown, and how the bar opens, hides and
// closes it.
#include <gtest/gtest.h>

#include <QApplication>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QTranslator>

#include <algorithm>

#include "BarFixture.h"
#include "BarLanguage.h"
#include "SelfServicePage.h"
#include "Torvin/LocalSocket.h"

namespace {

// The fixture listens where the page sends its dock messages for vm id 17, and keeps runner_,
// whose Calls() later give the argv of each command run.
class SelfServiceWindow : public BarFixture {
protected:
    // The id 17 matches the one every test passes as the page's last argument or as --vmid, so the
    // page's messages reach this listener.
    SelfServiceWindow() { EXPECT_TRUE(corvel_.Listen(kimbal::CorvelSocketPath("17"))); }

    // The messages corvel got since the last call, in order.
    std::vector<std::string> Dock() {
        // Accept with a zero wait ends the loop as soon as no connection is pending, so one call
        // drains what was sent so far; each connection carries one JSON message, read under fixed
        // timeouts so a silent sender cannot stall the test.
        std::vector<std::string> messages;
        torvin::LocalConnection connection;
        while (corvel_.Accept(connection, 0) == torvin::SocketStatus::kOk) {
            connection.SetTimeouts({1000, 5000, 5000});
            std::string text;
            connection.ReadJsonOrClose(text);
            messages.push_back(text);
        }
        return messages;
    }

    torvin::LocalListener corvel_;
    testsupport::ScopedRunner runner_;
};

// Compared as whole strings, so any change in spacing or key order fails the tests.
const std::string kHideDock = R"({"method":"hide_dock_topbar"})";
const std::string kShowDock = R"({"method":"show_dock_topbar"})";

// A screen wider than 1280 and taller than 720 gets a 1295×720 window centred on it: (1281-1295)/2
// = -7 and (721-720)/2 = 0; on a 1920×1080 screen at (100,50), 100 + 312 = 412 and 50 + 180 = 230.
// Otherwise the window covers the screen and one hide-dock message goes out; windowed starts send
// nothing.
TEST_F(SelfServiceWindow, StartsWindowedOnlyOnAScreenLargerThan1280x720) {
    struct Case {
        QRect screen;
        bool maximised;
        QRect window;
        std::vector<std::string> dock;
    } cases[] = {
        {{0, 0, 1280, 1024}, true, {0, 0, 1280, 1024}, {kHideDock}},
        {{0, 0, 1281, 721}, false, {-7, 0, 1295, 720}, {}},
        {{100, 50, 1920, 1080}, false, {412, 230, 1295, 720}, {}},
        {{0, 0, 1024, 768}, true, {0, 0, 1024, 768}, {kHideDock}},
    };
    for (const auto& c : cases) {
        // Each case builds its own dialog on the stack, so the page and close button, both its
        // children, go with it at the end of the iteration.
        QWidget dialog(nullptr, kimbal::kBypassFlags);
        auto* close = new kimbal::TupalBarButton(QString(), &dialog);
        auto* page = new kimbal::SelfServicePage(&dialog, c.screen, close);
        // No address: no page view, the panel says why.
        page->initSelfServiceWebView("", "443", "7", "secret", "17");
        SCOPED_TRACE(c.screen.width());
        EXPECT_EQ(page->maximised(), c.maximised);
        // The window button is enabled only when the page starts windowed, and its normal style
        // shows the windowing picture only while maximised.
        EXPECT_EQ(page->windowButton()->isEnabled(), !c.maximised);
        EXPECT_EQ(dialog.geometry(), c.window);
        // The close button is 32×32 at the top, 5 pixels in from the right edge.
        EXPECT_EQ(close->geometry(), QRect(c.window.width() - 37, 0, 32, 32));
        EXPECT_EQ(page->windowButton()->normalStyle().contains("windowing_webview.png"),
                  c.maximised);
        EXPECT_EQ(page->webView(), nullptr);
        ASSERT_NE(page->errorPanel(), nullptr);
        // The panel fills the window under the 32-pixel top row with a 1-pixel margin left, right
        // and bottom: width - 2 and height - 33.
        EXPECT_EQ(page->errorPanel()->geometry(),
                  QRect(1, 32, c.window.width() - 2, c.window.height() - 33));
        EXPECT_EQ(Dock(), c.dock);
    }
}

// The panel's texts stay inside the window: a sentence wraps at its right
// edge and pushes what follows down, in either language.
TEST_F(SelfServiceWindow, ErrorPanelTextsWrapInsideTheWindow) {
    // For each language and both screen sizes, the panel's parts are sorted top to bottom; each
    // must end inside the panel, start at or below where the one above ends, and a label must be
    // at least as tall as its text needs at its width.
    for (const char* lang : {"en_US", "zh_CN"}) {
        qttest::UseLanguage(lang);
        QTranslator translator;
        kimbal::LoadInterfaceLanguage(translator);
        for (const QRect& screen : {QRect(0, 0, 1024, 768), QRect(0, 0, 1920, 1080)}) {
            SCOPED_TRACE(std::string(lang) + " " + std::to_string(screen.width()));
            QWidget dialog(nullptr, kimbal::kBypassFlags);
            auto* close = new kimbal::TupalBarButton(QString(), &dialog);
            auto* page = new kimbal::SelfServicePage(&dialog, screen, close);
            page->initSelfServiceWebView("", "443", "7", "secret", "17");
            QWidget* panel = page->errorPanel();
            ASSERT_NE(panel, nullptr);
            std::vector<QWidget*> parts;
            for (QWidget* part : panel->findChildren<QWidget*>()) {
                auto* label = qobject_cast<QLabel*>(part);
                if (label == nullptr || !label->text().isEmpty()) {
                    parts.push_back(part);  // the texts and Reload, not the picture
                }
            }
            ASSERT_EQ(parts.size(), 4u);
            std::sort(parts.begin(), parts.end(),
                      [](QWidget* x, QWidget* y) { return x->y() < y->y(); });
            int bottom = 0;
            for (QWidget* part : parts) {
                auto* label = qobject_cast<QLabel*>(part);
                const QString text = label != nullptr ? label->text() : QString("Reload");
                SCOPED_TRACE(text.toStdString());
                EXPECT_LE(part->geometry().right(), panel->width() - 1);
                EXPECT_GE(part->y(), bottom);
                if (label != nullptr) {
                    // A wrapping label needs the height its text takes at its actual width; one
                    // that does not wrap needs its size hint.
                    const int needed = label->wordWrap() ? label->heightForWidth(label->width())
                                                         : label->sizeHint().height();
                    EXPECT_GE(label->height(), needed);
                }
                // geometry().bottom() is the last row a part covers, so the next part may start
                // one pixel lower at the earliest.
                bottom = part->geometry().bottom() + 1;
            }
        }
    }
}

// 1600×900 is above 1280×720, so the page starts windowed and sends nothing until the button is
// clicked.
TEST_F(SelfServiceWindow, WindowButtonAndCloseSendOneDockMessageEach) {
    QWidget dialog(nullptr, kimbal::kBypassFlags);
    auto* close = new kimbal::TupalBarButton(QString(), &dialog);
    auto* page = new kimbal::SelfServicePage(&dialog, QRect(0, 0, 1600, 900), close);
    page->initSelfServiceWebView("", "443", "7", "secret", "17");
    EXPECT_TRUE(Dock().empty());

    // The first click maximises to the whole screen and sends exactly one hide message.
    page->windowButton()->click();
    EXPECT_TRUE(page->maximised());
    EXPECT_EQ(dialog.geometry(), QRect(0, 0, 1600, 900));
    EXPECT_EQ(Dock(), std::vector<std::string>{kHideDock});
    // The panel follows the new size, still one of it.
    EXPECT_EQ(page->errorPanel()->geometry(), QRect(1, 32, 1598, 867));
    EXPECT_EQ(dialog.findChildren<QPushButton*>(QString(), Qt::FindDirectChildrenOnly).size(),
              3);  // close, refresh, window: the panel's Reload is inside the panel

    // Back to windowed: the 1295×720 window is centred again, (1600-1295)/2 = 152 with the half
    // pixel dropped and (900-720)/2 = 90, and one show message goes out.
    page->windowButton()->click();
    EXPECT_FALSE(page->maximised());
    EXPECT_EQ(dialog.geometry(), QRect(152, 90, 1295, 720));
    EXPECT_EQ(Dock(), std::vector<std::string>{kShowDock});

    // Closing sends show-dock once more even though the page is already windowed.
    page->closeSelfServiceWebView();
    EXPECT_EQ(Dock(), std::vector<std::string>{kShowDock});
    // The input methods go back to the plain keyboard; neither tool needs a shell.
    std::vector<std::vector<std::string>> ran;
    // runner_ keeps each command as its argv list, so the comparison checks the programs, their
    // arguments and their order.
    for (const auto& call : runner_->Calls()) {
        ran.push_back(call.argv);
    }
    EXPECT_EQ(ran, (std::vector<std::vector<std::string>>{{"ibus", "engine", "xkb:us::eng"},
                                                          {"fcitx-remote", "-c"}}));
}

TEST_F(SelfServiceWindow, TheBarOpensItOnceHidesItWithItselfAndClosesIt) {
    // An empty --vdc_ip gives the page no address, as in the tests above.
    kimbal::Tupalbar& bar = Make({"--vmid", "17", "--self_service", "1", "--vdc_ip", "",
                                  "--vdc_port", "443", "--twfid", "secret"});
    // Opening hides the dialog's OK and Cancel buttons and moves the bar up by its own height out
    // of sight, in state kHidden.
    bar.selfServiceBtnClickSlot();
    kimbal::TupalPopDialog* dialog = bar.selfServiceDialog();
    ASSERT_NE(dialog, nullptr);
    EXPECT_TRUE(bar.selfServiceShown());
    EXPECT_TRUE(dialog->okButton()->isHidden());
    EXPECT_TRUE(dialog->cancelButton()->isHidden());
    EXPECT_EQ(bar.y(), -bar.height());
    EXPECT_EQ(bar.barState(), kimbal::Tupalbar::kHidden);
    // A second click while it is open opens nothing more.
    bar.selfServiceBtnClickSlot();
    EXPECT_EQ(bar.selfServiceDialog(), dialog);

    // The dialog follows the bar: the minimise line on standard input and the minimise button hide
    // it, and show_tupalbar brings it back.
    bar.receivStdinData(R"({"method": "vdi_spice_minimize"})");
    EXPECT_FALSE(dialog->isVisible());
    bar.receivStdinData(R"({"method": "show_tupalbar"})");
    EXPECT_TRUE(dialog->isVisible());
    bar.minimizeButtonClickSlot();
    EXPECT_FALSE(dialog->isVisible());

    // The bar drops its pointer at once on close, while the dialog itself is deleted only through
    // deferred-delete events, which the loop sends until the QPointer turns null.
    QPointer<kimbal::TupalPopDialog> watch(dialog);
    dialog->closeButton()->click();
    EXPECT_FALSE(bar.selfServiceShown());
    EXPECT_EQ(bar.selfServiceDialog(), nullptr);
    EXPECT_TRUE(qttest::WaitFor([&] {
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        return watch.isNull();
    }));
    // The page's teardown told corvel to show its dock again.
    const std::vector<std::string> dock = Dock();
    // Searched for rather than compared whole, as the list holds everything sent since the bar was
    // made.
    EXPECT_NE(std::find(dock.begin(), dock.end(), kShowDock), dock.end());
}

}  // namespace
