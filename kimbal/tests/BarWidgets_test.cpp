// The bar's button and scrolling label on the offscreen platform: the hover
// looks and tooltips, the delayed hover of the tab, the resource tile's
// growth, the badge's click and the label's scrolling.
#include <QApplication>
#include <QEnterEvent>
#include <QMouseEvent>
#include <QScreen>
#include <QTest>

#include "QtFixture.h"
#include "TupalButton.h"

namespace {

using kimbal::TupalBarButton;
using kimbal::TupalLabel;

// The constructor makes sure the application exists. The destructor restores the process-wide
// tooltipsEnabled flag, which the tests below change, so later tests start with tooltips on.
class BarWidgets : public qttest::QtFixture {
protected:
    BarWidgets() { qttest::App(); }
    ~BarWidgets() override { kimbal::tooltipsEnabled = true; }

    // The event is sent straight to the widget, so hover handling runs without a real pointer.
    static void Enter(QWidget* w) {
        QEnterEvent event(QPointF(1, 1), QPointF(1, 1), QPointF(1, 1));
        QApplication::sendEvent(w, &event);
    }
    static void Leave(QWidget* w) {
        QEvent event(QEvent::Leave);
        QApplication::sendEvent(w, &event);
    }
};

// A plain button shows its tip only while tooltipsEnabled is set. Menu entries and resource tiles
// show it even with the flag off. Each style gets the fixed background and border suffix appended.
TEST_F(BarWidgets, HoverLookAndTooltipFollowTheKindAndTheProcessWideFlag) {
    const char* suffix = "background-repeat:no-repeat;background-position:center;border: none;";
    struct Case {
        int kind;
        bool tooltips;
        bool tipShown;
    } cases[] = {{TupalBarButton::kPlain, true, true},
                 {TupalBarButton::kPlain, false, false},
                 {TupalBarButton::kMenuEntry, false, true},
                 {TupalBarButton::kResourceTile, false, true}};
    for (const Case& c : cases) {
        QWidget parent;
        parent.move(100, 40);
        auto* button = new TupalBarButton("", &parent);
        button->setButtonKind(c.kind);
        button->move(10, 5);
        button->resize(100, 56);
        button->setNormalStyle("color:red;");
        button->setHoverStyle("color:blue;");
        // The tip is expected at the parent's position plus the button's plus (0, 50): here (100,
        // 40) + (10, 5) + (0, 50) = (110, 95).
        button->setTipText(" Close ", 0, 50);
        kimbal::tooltipsEnabled = c.tooltips;
        EXPECT_EQ(button->styleSheet(), QString("color:red;") + suffix);

        Enter(button);
        EXPECT_EQ(button->styleSheet(), QString("color:blue;") + suffix);
        EXPECT_EQ(button->tipWindow()->isVisible(), c.tipShown) << c.kind << c.tooltips;
        if (c.tipShown) {
            // Placed from the button's place in its top-level parent.
            EXPECT_EQ(button->tipWindow()->pos(), QPoint(100, 40) + button->pos() + QPoint(0, 50));
        }
        if (c.kind == TupalBarButton::kResourceTile) {
            // On hover the tile moves 2 px left and 1 px up and grows 4 px wide and 2 px high,
            // from (10, 5, 100, 56) to (8, 4, 104, 58). Leave restores the original geometry.
            EXPECT_EQ(button->geometry(), QRect(8, 4, 104, 58));
        }
        Leave(button);
        EXPECT_EQ(button->styleSheet(), QString("color:red;") + suffix);
        EXPECT_FALSE(button->tipWindow()->isVisible());
        if (c.kind == TupalBarButton::kResourceTile) {
            EXPECT_EQ(button->geometry(), QRect(10, 5, 100, 56));
        }
    }
}

// In stay mode the hover depends on the watched state. With 1, nothing happens even after 700 ms.
// With 2, the hover style and tip appear after a delay. Placed 20 px from the right edge, the tip
// is pulled left so it ends 5 px inside the screen width.
TEST_F(BarWidgets, StayModeWaitsForTheShownStateAndPullsTheTipOnScreen) {
    QRect screen = QGuiApplication::primaryScreen()->geometry();
    int state = 1;
    TupalBarButton button("", nullptr);
    button.setHoverStyle("color:blue;");
    button.move(screen.right() - 20, 10);
    button.setTipText(" Network connection is good ", 0, 35);
    button.setStayMode(true, &state);

    Enter(&button);
    QTest::qWait(700);
    EXPECT_FALSE(button.tipWindow()->isVisible());
    EXPECT_EQ(button.styleSheet().indexOf("color:blue;"), -1);
    Leave(&button);

    // The button reads the state through the pointer when hovered, so changing the local int
    // changes the outcome.
    state = 2;
    Enter(&button);
    // Nothing at once: the hover waits for the stay timer.
    EXPECT_FALSE(button.tipWindow()->isVisible());
    ASSERT_TRUE(qttest::WaitFor([&] { return button.tipWindow()->isVisible(); }));
    EXPECT_NE(button.styleSheet().indexOf("color:blue;"), -1);
    EXPECT_EQ(button.tipWindow()->x(), screen.width() - button.tipWindow()->width() - 5);
}

// The badge stays hidden until showBadge. With the tile at (30, 40), it is expected at (52, 58)
// and 56 by 20 px. Only a left click emits clicked.
TEST_F(BarWidgets, BadgeClicksOnlyWithTheLeftButton) {
    QWidget parent;
    TupalBarButton tile("", &parent);
    tile.move(30, 40);
    tile.setBadgeText("Win 10", &parent);
    ASSERT_NE(tile.badge(), nullptr);
    EXPECT_FALSE(tile.badge()->isVisibleTo(&parent));
    tile.showBadge();
    EXPECT_EQ(tile.badge()->pos(), QPoint(52, 58));
    EXPECT_EQ(tile.badge()->size(), QSize(56, 20));
    int clicks = 0;
    QObject::connect(tile.badge(), &TupalLabel::clicked, [&] { ++clicks; });
    QTest::mouseClick(tile.badge(), Qt::RightButton);
    EXPECT_EQ(clicks, 0);
    QTest::mouseClick(tile.badge(), Qt::LeftButton);
    EXPECT_EQ(clicks, 1);
    // A replaced badge goes with its successor's setter.
    tile.setBadgeText("Other", &parent);
    // A second setBadgeText replaces the badge, and the new one carries the new text.
    EXPECT_EQ(tile.badge()->text(), "Other");
}

TEST_F(BarWidgets, LabelScrollsCharacterByCharacterAndReElidesOnLeave) {
    TupalLabel label("abcde", nullptr);
    std::vector<QString> shown;
    // Each step drops one more leading character. After the empty text the next step starts over:
    // five characters give "abcde" through "" and then "abcde" again on the seventh call.
    for (int i = 0; i < 7; ++i) {
        label.textScrollSlot();
        shown.push_back(label.text());
    }
    EXPECT_EQ(shown, (std::vector<QString>{"abcde", "bcde", "cde", "de", "e", "", "abcde"}));

    // Only with the scroll flag does a hover start the 300 ms steps.
    TupalLabel still("a long caption for the bar", nullptr);
    // Without the scroll flag a hover starts nothing. With the flag and an elide width of 40, it
    // starts the steps. Leave stops them and re-elides the full caption to 40 px, but keeps the
    // index.
    Enter(&still);
    EXPECT_FALSE(still.scrolling());
    still.setScrollFlag(true);
    still.setElideWidth(40);
    Enter(&still);
    EXPECT_TRUE(still.scrolling());
    ASSERT_TRUE(qttest::WaitFor([&] { return still.scrollIndex() >= 2; }));
    Leave(&still);
    EXPECT_FALSE(still.scrolling());
    EXPECT_EQ(still.text(),
              still.fontMetrics().elidedText("a long caption for the bar", Qt::ElideRight, 40));
    // The next hover goes on from where the last one stopped.
    EXPECT_GE(still.scrollIndex(), 2);
}

}  // namespace
