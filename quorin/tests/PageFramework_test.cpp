// The frameless page base, its title bars and the message box, on the
// offscreen platform.
#include <gtest/gtest.h>

#include <QApplication>
#include <QGuiApplication>
#include <QLabel>
#include <QPushButton>
#include <QScreen>
#include <QSignalSpy>
#include <QTest>

#include "QtFixture.h"
#include "TupalWidget.h"

namespace {

// Expected positions are computed from the primary screen's geometry rather than written as fixed
// numbers.
class PageFrameworkTest : public qttest::QtFixture {
protected:
    QRect Screen() const { return QGuiApplication::primaryScreen()->geometry(); }
};

// The base class calls doKeyEnterResponse for key presses; this override only counts the calls.
class EnterCounter : public TupalWidget {
public:
    int enters = 0;
    void doKeyEnterResponse() override { ++enters; }
};

TEST_F(PageFrameworkTest, APageIsFramelessAndCentredOnTheScreen) {
    TupalWidget page;
    EXPECT_EQ(page.windowFlags() & Qt::FramelessWindowHint, Qt::FramelessWindowHint);
    EXPECT_TRUE(page.testAttribute(Qt::WA_MouseTracking));
    EXPECT_EQ(page.pageType(), 0);
    const QRect s = Screen();
    page.resize(200, 100);
    // The page is centred on the screen. For example, on a 1024×768 screen at (0,0) a 200×100 page
    // lands at ((1024−200)/2, (768−100)/2) = (412, 334).
    page.moveToCenter(200, 100);
    EXPECT_EQ(page.pos(),
              QPoint(s.left() + (s.width() - 200) / 2, s.top() + (s.height() - 100) / 2));
    // Wider than the screen: left edge on the screen's edge, width kept.
    page.moveToCenter(s.width() + 500, 100);
    EXPECT_EQ(page.pos().x(), s.left());
    EXPECT_EQ(page.width(), 200);
    // A negative height puts the top edge at the vertical centre.
    page.moveToCenter(200, -40);
    EXPECT_EQ(page.pos().y(), s.top() + s.height() / 2);
}

// The press at (10,10) followed by a move to (40,30) shifts the page by (30,20), from (100,100) to
// (130,120). Both signals fire once, and mouseButtonMove carries the new position.
TEST_F(PageFrameworkTest, ALeftPressDragsThePageAndReportsWhereTo) {
    TupalWidget page;
    page.resize(300, 200);
    page.move(100, 100);
    page.show();
    QSignalSpy moved(&page, &TupalWidget::mouseButtonMove);
    QSignalSpy mainMoved(&page, &TupalWidget::signalMainWindowMove);

    QTest::mousePress(&page, Qt::LeftButton, Qt::NoModifier, QPoint(10, 10));
    // The move event is built by hand so that buttons() reports the left button as held during the
    // move.
    QMouseEvent move(QEvent::MouseMove, QPointF(40, 30), page.mapToGlobal(QPoint(40, 30)),
                     Qt::NoButton, Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(&page, &move);
    EXPECT_EQ(page.pos(), QPoint(130, 120));
    ASSERT_EQ(moved.count(), 1);
    EXPECT_EQ(moved[0][0].toPoint(), QPoint(130, 120));
    EXPECT_EQ(mainMoved.count(), 1);
    QTest::mouseRelease(&page, Qt::LeftButton, Qt::NoModifier, QPoint(40, 30));

    // After the release, and with the right button, nothing moves.
    QMouseEvent after(QEvent::MouseMove, QPointF(80, 80), page.mapToGlobal(QPoint(80, 80)),
                      Qt::NoButton, Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(&page, &after);
    QTest::mousePress(&page, Qt::RightButton, Qt::NoModifier, QPoint(10, 10));
    QMouseEvent right(QEvent::MouseMove, QPointF(90, 90), page.mapToGlobal(QPoint(90, 90)),
                      Qt::NoButton, Qt::RightButton, Qt::NoModifier);
    QApplication::sendEvent(&page, &right);
    EXPECT_EQ(page.pos(), QPoint(130, 120));
    EXPECT_EQ(moved.count(), 1);
}

// Double-click maximising is off by default and only the left button toggles it. While maximised,
// the page does not follow a drag, and a second double-click restores it.
TEST_F(PageFrameworkTest, DoubleClickMaximisesOnlyWhereSwitchedOn) {
    TupalWidget page;
    page.resize(300, 200);
    page.show();
    QTest::mouseDClick(&page, Qt::LeftButton);
    EXPECT_NE(page.windowState(), Qt::WindowMaximized);
    page.setDoubleClickMaximize(true);
    QTest::mouseDClick(&page, Qt::RightButton);
    EXPECT_NE(page.windowState(), Qt::WindowMaximized);
    QTest::mouseDClick(&page, Qt::LeftButton);
    EXPECT_EQ(page.windowState(), Qt::WindowMaximized);
    // A maximised page is not dragged.
    const QPoint at = page.pos();
    QTest::mousePress(&page, Qt::LeftButton, Qt::NoModifier, QPoint(10, 10));
    QMouseEvent move(QEvent::MouseMove, QPointF(60, 60), page.mapToGlobal(QPoint(60, 60)),
                     Qt::NoButton, Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(&page, &move);
    EXPECT_EQ(page.pos(), at);
    QTest::mouseDClick(&page, Qt::LeftButton);
    EXPECT_NE(page.windowState(), Qt::WindowMaximized);
}

// Return and Enter both run the default action; Space does not, which gives a count of 2.
TEST_F(PageFrameworkTest, ReturnAndEnterBothRunTheDefaultAction) {
    EnterCounter page;
    page.show();
    QTest::keyClick(&page, Qt::Key_Return);
    QTest::keyClick(&page, Qt::Key_Enter);
    QTest::keyClick(&page, Qt::Key_Space);
    EXPECT_EQ(page.enters, 2);
}

// The parts are found by object name, and findChild relies on these names. The minimise, maximise
// and close buttons fire simpleEventFired with 0, 1 and 2, in that order.
TEST_F(PageFrameworkTest, TitleBarsNameTheirPartsAndReportClicks) {
    MorvaneSimpleTittleBar bar;
    EXPECT_EQ(bar.objectName(), "morvanesimpletittlebar");
    ASSERT_NE(bar.tittleLabel(), nullptr);
    EXPECT_EQ(bar.tittleLabel()->objectName(), "tittlelabel");
    EXPECT_EQ(bar.closeButton()->objectName(), "closebutton");
    EXPECT_EQ(bar.closeButton()->focusPolicy(), Qt::NoFocus);
    EXPECT_EQ(bar.setTittle("Caption"), 0);
    EXPECT_EQ(bar.tittleLabel()->text(), "Caption");
    QSignalSpy closed(&bar, &MorvaneSimpleTittleBar::closeButtonClicked);
    QTest::mouseClick(bar.closeButton(), Qt::LeftButton);
    EXPECT_EQ(closed.count(), 1);

    TittleButtonBar buttons;
    ASSERT_EQ(buttons.setupUI(), 0);
    EXPECT_EQ(buttons.objectName(), "titlebuttonbar");
    QSignalSpy fired(&buttons, &TittleButtonBar::simpleEventFired);
    for (const char* name : {"minbutton", "maxbutton", "closebutton"}) {
        QPushButton* button = buttons.findChild<QPushButton*>(name);
        ASSERT_NE(button, nullptr) << name;
        QTest::mouseClick(button, Qt::LeftButton);
    }
    ASSERT_EQ(fired.count(), 3);
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(fired[i][0].toInt(), i);
    }
}

// The default box is 396×189. Confirm sits 16 px from the right (396−16−80 = 300) and 48 px from
// the bottom (189−48 = 141).
TEST_F(PageFrameworkTest, MessageBoxSizesFollowTheText) {
    MorvaneMessageDialog box(nullptr, false);
    EXPECT_EQ(box.objectName(), "morvanemessagedialog");
    EXPECT_EQ(box.size(), QSize(396, 189));
    EXPECT_TRUE(box.testAttribute(Qt::WA_ShowModal));
    ASSERT_EQ(box.setMessage(1, "Notice", "Short."), 0);
    EXPECT_EQ(box.size(), QSize(396, 189));
    EXPECT_EQ(box.confirmButton()->geometry(), QRect(300, 141, 80, 32));
    // With type 1 and the second constructor argument false, only the confirm button is shown.
    EXPECT_TRUE(box.cancelButton()->isHidden());
    EXPECT_EQ(box.tittleBar()->tittleLabel()->text(), "Notice");
    EXPECT_FALSE(box.findChildren<QLabel*>().isEmpty());

    // A long text wraps: the box grows by the text's height beyond 60.
    QString text;
    for (int i = 0; i < 30; ++i) {
        text += "A rather long sentence that wraps. ";
    }
    ASSERT_EQ(box.setMessage(1, "Notice", text), 0);
    const int textHeight = box.textLabel()->height();
    ASSERT_GT(textHeight, 60);
    // The default size leaves room for 60 px of text, and 189 − 60 = 129. A 90 px text would give
    // a 219 px box with confirm at y 171.
    EXPECT_EQ(box.height(), textHeight + 129);
    EXPECT_EQ(box.confirmButton()->y(), box.height() - 48);

    MorvaneMessageDialog question(nullptr, true);
    question.setMessage(2, "Log Out", "Sure?");
    // With type 2 and true, cancel takes confirm's usual place at x 300 and confirm moves 100 px
    // left, to 200.
    EXPECT_EQ(question.confirmButton()->geometry(), QRect(200, 141, 80, 32));
    EXPECT_EQ(question.cancelButton()->geometry(), QRect(300, 141, 80, 32));
    EXPECT_FALSE(question.cancelButton()->isHidden());
}

// Return confirms and hides the box. Cancel and the title bar's close button each emit DialogQuit
// once. The box is shown again before each action.
TEST_F(PageFrameworkTest, MessageBoxButtonsAndEnterCloseItOnce) {
    MorvaneMessageDialog box(1, "Notice", "Text", nullptr, true);
    QSignalSpy confirmed(&box, &MorvaneMessageDialog::DialogComfirm);
    QSignalSpy quit(&box, &MorvaneMessageDialog::DialogQuit);
    box.show();
    QTest::keyClick(&box, Qt::Key_Return);
    EXPECT_EQ(confirmed.count(), 1);
    EXPECT_FALSE(box.isVisible());
    box.show();
    QTest::mouseClick(box.cancelButton(), Qt::LeftButton);
    EXPECT_EQ(quit.count(), 1);
    box.show();
    QTest::mouseClick(box.tittleBar()->closeButton(), Qt::LeftButton);
    EXPECT_EQ(quit.count(), 2);
    box.show();
    QTest::mouseClick(box.confirmButton(), Qt::LeftButton);
    EXPECT_EQ(confirmed.count(), 2);
}

// Markup-like strings are shown as plain text, so the text is kept exactly as given and is not
// rendered.
TEST_F(PageFrameworkTest, ServerTextIsShownAsPlainText) {
    MorvaneMessageDialog box(1, "<b>Title</b>", "<img src=x>hello", nullptr, false);
    EXPECT_EQ(box.textLabel()->textFormat(), Qt::PlainText);
    EXPECT_EQ(box.tittleBar()->tittleLabel()->textFormat(), Qt::PlainText);
    EXPECT_EQ(box.textLabel()->text(), "<img src=x>hello");
}

}  // namespace
