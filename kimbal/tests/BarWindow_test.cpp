// The bar's window on the offscreen platform with the cursor in the test's
// hands: where it stands, the auto-hide machine, the lock, dragging, the
// window-mode button, "update_bar_location" and the parent watch's pauses.
#include <QMouseEvent>
#include <QLabel>
#include <QTest>
#include <QTextDocumentFragment>

#include "BarFixture.h"

namespace {

using kimbal::Tupalbar;

// Helpers on top of BarFixture: Rested waits the bar into its hidden state, Tab gives a screen
// point over the tab, and Press feeds a mouse event straight to the bar widget.
class BarWindow : public BarFixture {
protected:
    // The bar comes to rest after start with the cursor away from it.
    Tupalbar& Rested(std::vector<std::string> args = {"--vmid", "17"}) {
        // EXPECT rather than ASSERT, so the bar is still returned when the wait fails and the test
        // body's own checks report what went wrong.
        Tupalbar& bar = Make(std::move(args));
        EXPECT_TRUE(WaitState(Tupalbar::kHidden));
        return bar;
    }
    // The offset 250 falls inside the tab strip, which runs from x+219 to x+298, and row 0 is the
    // strip's top row.
    QPoint Tab() const { return QPoint(bar_->recordedPos().x() + 250, 0); }
    void Press(Qt::MouseButton button, QEvent::Type type, QPoint global) {
        // The event carries both the mapped local point and the global point. A press or move
        // reports the button as held, which dragging needs. A release reports no buttons held.
        QMouseEvent event(type, bar_->mapFromGlobal(global), global, button,
                          type == QEvent::MouseButtonRelease ? Qt::NoButton : button,
                          Qt::NoModifier);
        // sendEvent delivers the event synchronously, so the check after each Press already sees
        // the bar's response.
        QApplication::sendEvent(bar_.get(), &event);
    }
};

TEST_F(BarWindow, StartsAtTheTopCentreAndRestsWithOnlyItsTabShowing) {
    Tupalbar& bar = Make();
    const QRect screen = bar.screenRect();
    // Centring example: on a screen 1920 wide with left 0, (1920 - 518) >> 1 = 701, so the bar
    // starts at x 701.
    const int x = screen.left() + ((screen.width() - 518) >> 1);
    EXPECT_EQ(bar.pos(), QPoint(x, screen.top()));
    EXPECT_EQ(bar.size(), QSize(518, 59));
    EXPECT_EQ(bar.barState(), Tupalbar::kInitial);
    // The three strips are rows 0 to 2 and split the top edge between them. With x = 701, the left
    // strip ends at 919, the tab covers 920 to 999 (80 pixels), and the right strip runs from 1000
    // to the screen's right edge.
    EXPECT_EQ(bar.leftStrip(), QRect(QPoint(screen.left(), 0), QPoint(x + 218, 2)));
    EXPECT_EQ(bar.tabStrip(), QRect(QPoint(x + 219, 0), QPoint(x + 298, 2)));
    EXPECT_EQ(bar.rightStrip(), QRect(QPoint(x + 299, 0), QPoint(screen.right(), 2)));
    // The transparent corners below the body are no part of the bar.
    EXPECT_FALSE(bar.mask().contains(QPoint(10, 50)));
    EXPECT_TRUE(bar.mask().contains(QPoint(250, 50)));
    ASSERT_TRUE(WaitState(Tupalbar::kHidden));
    // Resting at -44 leaves the bottom 15 of the 59 rows on screen, which is the tab.
    EXPECT_EQ(bar.y(), screen.top() - 44);
}

TEST_F(BarWindow, InHideModeTheBarRestsFullyAboveAndTheCursorDoesNotBringItBack) {
    Tupalbar& bar = Rested({"--vmid", "17", "--hide", "1"});
    // In hide mode the bar rests at -59, its full height, so no row shows.
    EXPECT_EQ(bar.y(), -59);
    cursor_ = Tab();
    // The wait lets the bar's timers run with the cursor on the tab; the bar must stay where it
    // is.
    QTest::qWait(600);
    EXPECT_EQ(bar.y(), -59);
}

TEST_F(BarWindow, TheTabBringsTheBarDownAndLeavingSendsItBackUp) {
    Tupalbar& bar = Rested();
    cursor_ = Tab();
    ASSERT_TRUE(
        qttest::WaitFor([&] { return bar.barState() == Tupalbar::kShown && bar.y() == 0; }));
    EXPECT_TRUE(bar.shownOnce());
    // On the body, the bar stays.
    cursor_ = QPoint(bar.x() + 100, 20);
    QTest::qWait(700);
    EXPECT_EQ(bar.barState(), Tupalbar::kShown);
    // A point far below the top strips and away from the bar body.
    cursor_ = QPoint(5, 500);
    ASSERT_TRUE(WaitState(Tupalbar::kHidden));
    EXPECT_EQ(bar.y(), -44);
    // A top strip beside the tab brings only the peek.
    cursor_ = QPoint(bar.x() - 10 < 0 ? 0 : bar.x() - 10, 1);
    ASSERT_TRUE(WaitState(Tupalbar::kPeek));
}

TEST_F(BarWindow, ALockedBarNeverHidesNorMovesOnMaximise) {
    Tupalbar& bar = Rested();
    // Before the bar was ever shown the lock does nothing.
    bar.lockButtonClickSlot();
    EXPECT_FALSE(bar.locked());
    cursor_ = Tab();
    ASSERT_TRUE(
        qttest::WaitFor([&] { return bar.barState() == Tupalbar::kShown && bar.y() == 0; }));
    bar.lockButtonClickSlot();
    ASSERT_TRUE(bar.locked());
    // The style names the lock image, and the tip offers the opposite action.
    EXPECT_NE(bar.lockButton()->normalStyle().indexOf("lock.png"), -1);
    EXPECT_EQ(bar.lockButton()->tipWindow()->text(), " Unlock ");
    cursor_ = QPoint(5, 500);
    // While locked, neither the cursor leaving nor maximising may move or hide the bar.
    bar.maximizeButtonClickSlot();
    QTest::qWait(700);
    EXPECT_EQ(bar.y(), 0);
    EXPECT_EQ(bar.barState(), Tupalbar::kShown);
    bar.lockButtonClickSlot();
    EXPECT_EQ(bar.lockButton()->tipWindow()->text(), " Lock ");
    // Once unlocked, with the cursor already away, the bar hides again.
    ASSERT_TRUE(WaitState(Tupalbar::kHidden));
}

TEST_F(BarWindow, DraggingKeepsYClampsXAndMovesTheStrips) {
    Tupalbar& bar = Rested();
    cursor_ = Tab();
    ASSERT_TRUE(
        qttest::WaitFor([&] { return bar.barState() == Tupalbar::kShown && bar.y() == 0; }));
    const QPoint start(bar.x() + 100, 20);
    cursor_ = start;
    // The press only starts a drag once the bar sees the cursor over its body.
    ASSERT_TRUE(qttest::WaitFor([&] { return bar.mouseArea() == Tupalbar::kAreaBar; }));
    Press(Qt::LeftButton, QEvent::MouseButtonPress, start);
    // x is clamped to the screen's left edge. The +300 in y is ignored and y stays 0.
    Press(Qt::LeftButton, QEvent::MouseMove, start + QPoint(-5000, 300));
    EXPECT_EQ(bar.pos(), QPoint(bar.screenRect().left(), 0));
    Press(Qt::LeftButton, QEvent::MouseMove, start + QPoint(5000, 0));
    // Right clamp example: a screen 1920 wide gives 1919 + 1 - 518 = 1402.
    EXPECT_EQ(bar.x(), bar.screenRect().right() + 1 - 518);
    Press(Qt::LeftButton, QEvent::MouseButtonRelease, start + QPoint(5000, 0));
    // The release records the new x, and the strips move with it at the same offsets as at start.
    EXPECT_EQ(bar.recordedPos().x(), bar.x());
    EXPECT_EQ(bar.tabStrip().left(), bar.x() + 219);
    EXPECT_EQ(bar.rightStrip().left(), bar.x() + 299);
}

TEST_F(BarWindow, AScreenLockerThatStillRunsKeepsTheBarResting) {
    Tupalbar& bar = Rested();
    const std::string lockFile = torvin::paths::Run("screen_locked");
    // The locker pid is written as raw 4 bytes in host byte order. The parent's pid names a
    // process that is running.
    int32_t alive = parent_.pid();
    root().WriteFile("/run/morvane/hastor/screen_locked",
                     std::string(reinterpret_cast<const char*>(&alive), sizeof alive));
    cursor_ = Tab();
    QTest::qWait(600);
    // While that process lives, the tab does not bring the bar down.
    EXPECT_EQ(bar.barState(), Tupalbar::kHidden);
    // A locker that is gone: its file is removed and the bar behaves as usual.
    int32_t gone = 0x7ffffff0;
    root().WriteFile("/run/morvane/hastor/screen_locked",
                     std::string(reinterpret_cast<const char*>(&gone), sizeof gone));
    ASSERT_TRUE(qttest::WaitFor([&] { return bar.barState() == Tupalbar::kShown; }));
    // The bar removed the lock file once its pid no longer named a process.
    EXPECT_NE(access(lockFile.c_str(), F_OK), 0);
}

TEST_F(BarWindow, TheWindowModeButtonOffersTheOtherMode) {
    struct Case {
        const char* fullScreen;
        bool flag;
        const char* tip;
    } cases[] = {
        {"1", true, " Windowed Mode "}, {"0", false, " Maximize "}, {"x", false, " Maximize "}};
    // Any --full_screen value other than "1", "x" included, reads as false, and the tip then
    // offers maximising.
    for (const Case& c : cases) {
        Tupalbar& bar = Make({"--vmid", "17", "--full_screen", c.fullScreen});
        EXPECT_EQ(bar.fullScreen(), c.flag) << c.fullScreen;
        EXPECT_EQ(bar.maximizeButton()->tipWindow()->text(), c.tip);
    }
    // The listener records each line the bar sends to the session's socket for vmid 17.
    testsupport::RecordingListener corvel(torvin::paths::Run("spicec/socket.[17]"));
    ASSERT_TRUE(corvel.ok());
    Tupalbar& bar = Make({"--vmid", "17", "--full_screen", "0"});
    // The bar's first message at start is the USB device request, so the maximise request is the
    // second message.
    ASSERT_TRUE(corvel.WaitFor(1));  // the request for the USB devices
    bar.maximizeButtonClickSlot();
    // Switching to full screen puts the bar fully above the screen at -59.
    EXPECT_EQ(bar.y(), -59);
    EXPECT_TRUE(bar.fullScreen());
    ASSERT_TRUE(corvel.WaitFor(2));
    EXPECT_EQ(corvel.Messages()[1], "{\"method\":\"windows_maximsize\"}\n");
}

TEST_F(BarWindow, BarLocationTakesItsKeysInOrder) {
    testsupport::RecordingListener fennig(torvin::paths::Run("fennig.sock"));
    ASSERT_TRUE(fennig.ok());
    Tupalbar& bar = Make();
    struct Case {
        const char* line;
        int result;
        int screen;
    } cases[] = {
        {R"({"signal":"update_bar_location","screestatus":3,"is_support_dual_screen":1,"screenid":2,"logical_screenid":1,"extend_direction":0})",
         0, 0},
        {R"({"signal":"update_bar_location","screestatus":3,"is_support_dual_screen":1,"screenid":2,"logical_screenid":1,"extend_direction":2})",
         0, 1},
        {R"({"signal":"update_bar_location","screestatus":3,"is_support_dual_screen":1,"screenid":0})",
         -1, 0},
    };
    for (const Case& c : cases) {
        // The first two lines differ only in extend_direction, which gives screen 0 or 1 even
        // though both carry screenid 2. The third line lacks logical_screenid and returns -1.
        EXPECT_EQ(bar.parseJsonDataForUpdateLocation(c.line), c.result) << c.line;
        EXPECT_EQ(bar.screenId(), c.screen) << c.line;
    }
    // The third line's screen id was taken before the missing key and reported.
    ASSERT_TRUE(fennig.WaitFor(1));
    EXPECT_EQ(fennig.Messages()[0],
              R"({"jsonrpc": "2.0","id": 1, "method":"send_screenid", "params":{"screenid":0}})");
}

// The restart and power-off questions name the whole desktop, and their
// buttons stay below the question however many lines it takes.
TEST_F(BarWindow, QuestionsNameTheWholeDesktop) {
    // The title arrives percent-encoded, and the question shows it decoded and joined to the user
    // name with " - ".
    Tupalbar& bar = Make({"--vmid", "17", "--vuname", "alice", "--title",
                          "Engineering%20desktop%20of%20the%20second%20floor%20design%20team"});
    for (int kind : {kimbal::kPopReset, kimbal::kPopShutdown}) {
        SCOPED_TRACE(kind);
        bar.initPopDialog(kind);
        kimbal::TupalPopDialog* dialog = bar.popDialog();
        ASSERT_NE(dialog, nullptr);
        QLabel* message = dialog->messageLabel();
        ASSERT_NE(message, nullptr);
        // The label holds HTML. Converting it to plain text drops markup and entities before the
        // search.
        EXPECT_TRUE(QTextDocumentFragment::fromHtml(message->text())
                        .toPlainText()
                        .contains("\"alice - Engineering desktop of the second floor design "
                                  "team\""))
            << message->text().toStdString();
        // The label must be at least as tall as its wrapped text needs at its current width.
        EXPECT_GE(message->height(), message->heightForWidth(message->width()));
        EXPECT_GT(dialog->okButton()->y(), message->geometry().bottom());
        // The OK button lies below the message and inside the dialog's face.
        EXPECT_LE(dialog->okButton()->geometry().bottom(),
                  dialog->faceOrigin().y() + dialog->faceSize().height());
        // Closed before the next kind, so popDialog returns the new dialog.
        bar.closePopDialog();
    }
}

TEST_F(BarWindow, TheParentWatchWaitsWhileADialogIsUp) {
    Tupalbar& bar = Make();
    bar.initPopDialog(kimbal::kPopReset);
    // Pointing the parent watch at pid 1 makes the original parent look gone. The open dialog must
    // hold the bar for the whole 400 ms wait.
    fakeParent_ = 1;
    QTest::qWait(400);
    EXPECT_FALSE(bar.quitting());
    bar.closePopDialog();
    // Closing the dialog lets the paused watch resume, and the bar then quits.
    ASSERT_TRUE(qttest::WaitFor([&] { return bar.quitting(); }));
    // The old parent was not signalled: it is no longer ours.
    EXPECT_EQ(kill(parent_.pid(), 0), 0);
}

}  // namespace
