// The portal offscreen: groups and the grid, the language rule for remote
// applications, tooltips, one open at a time, the log-out question, the
// button bar and the screen index.
#include <gtest/gtest.h>

#include <QFontMetrics>
#include <QLabel>
#include <QListWidget>
#include <QPushButton>
#include <QSignalSpy>
#include <QTest>

#include <string>
#include <vector>

#include "ConfigData.h"
#include "Language.h"
#include "QtFixture.h"
#include "ResourcePage.h"

namespace {

// Builds a resource with only id, type and name set; every other field keeps its default.
RcInfo Rc(int id, int type, const std::string& name) {
    RcInfo rc;
    rc.rcid = id;
    rc.type = type;
    rc.name = name;
    return rc;
}

// The first group mixes types 1, 0, 2, 0 and 1, so the language filter's effect on the grid is
// visible. The second group has a single type-0 item.
std::vector<GroupRcInfo> TwoGroups() {
    return {
        {7,
         "Office",
         {Rc(1, 1, "Editor"), Rc(2, 0, "Desk A"), Rc(3, 2, "Terminal"), Rc(4, 0, "Desk B"),
          Rc(5, 1, "Mail")}},
        {9, "Lab", {Rc(6, 0, "Bench")}},
    };
}

// Item texts in row order.
QStringList Texts(const QListWidget* list) {
    QStringList out;
    for (int i = 0; i < list->count(); ++i) {
        out << list->item(i)->text();
    }
    return out;
}

// TearDown clears the global language flag because a test switches it to Chinese.
class ResourcePageTest : public qttest::QtFixture {
protected:
    void SetUp() override {
        isChineseLanguage = false;
        ASSERT_EQ(page.setupUI(), 0);
    }
    void TearDown() override { isChineseLanguage = false; }
    // Clicks the grid's item at row.
    void ClickResource(int row) {
        QListWidget* grid = page.list();
        QTest::mouseClick(grid->viewport(), Qt::LeftButton, Qt::NoModifier,
                          grid->visualItemRect(grid->item(row)).center());
    }
    ResourcePage page;
};

// groupChangeSignal carries the selected group's id. It fires once when data is filled (7), once
// when the second group is clicked (9) and again on each refill (7), but never when there are no
// groups.
TEST_F(ResourcePageTest, GroupsFillTheSideBarAndTheFirstGroupTheGrid) {
    QSignalSpy groups(&page, &ResourcePage::groupChangeSignal);
    page.setResourceInfoData(TwoGroups());
    page.setLoginUserInfo("alice");
    page.showWidget();
    EXPECT_EQ(page.size(), QSize(1145, 704));
    EXPECT_EQ(page.pageType(), 3);
    EXPECT_EQ(Texts(page.sidebar()->groupList()), QStringList({"Office", "Lab"}));
    EXPECT_EQ(page.sidebar()->groupList()->currentRow(), 0);
    EXPECT_EQ(page.sidebar()->userInfoLine()->nameLabel()->text(), "alice");
    // English: desktops only, in list order.
    EXPECT_EQ(Texts(page.list()), QStringList({"Desk A", "Desk B"}));
    ASSERT_EQ(groups.count(), 1);
    EXPECT_EQ(groups[0][0].toInt(), 7);

    QListWidget* side = page.sidebar()->groupList();
    QTest::mouseClick(side->viewport(), Qt::LeftButton, Qt::NoModifier,
                      side->visualItemRect(side->item(1)).center());
    EXPECT_EQ(Texts(page.list()), QStringList({"Bench"}));
    ASSERT_EQ(groups.count(), 2);
    EXPECT_EQ(groups[1][0].toInt(), 9);

    // Chinese: the remote applications after the desktops; other types never.
    isChineseLanguage = true;
    page.setResourceInfoData(TwoGroups());
    // Desktops come first, then the type-1 items in their list order; the type-2 item never shows.
    EXPECT_EQ(Texts(page.list()), QStringList({"Desk A", "Desk B", "Editor", "Mail"}));
    ASSERT_EQ(groups.count(), 3);
    EXPECT_EQ(groups[2][0].toInt(), 7);
    EXPECT_EQ(side->currentRow(), 0);

    // No group at all: both lists empty and no group change.
    page.setResourceInfoData({});
    EXPECT_EQ(side->count(), 0);
    EXPECT_EQ(page.list()->count(), 0);
    EXPECT_EQ(groups.count(), 3);

    page.setUdmMode(true);
    EXPECT_EQ(page.sidebar()->caption()->text(), "VDC Site Names");
    page.setUdmMode(false);
    EXPECT_EQ(page.sidebar()->caption()->text(), "Resource Groups");
}

// For each width, the name is the longest run of "n" that fits it at 15 px. 200 px gets a tooltip
// and 160 px does not, while the item hint stays 164 by 124 in both cases.
TEST_F(ResourcePageTest, NamesWiderThanAnItemGetATooltip) {
    QFont font;
    font.setPixelSize(15);
    const QFontMetrics metrics(font);
    const struct {
        int width;
        bool tooltip;
    } cases[] = {{200, true}, {160, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.width);
        QString name;
        // The loop stops before the character that would pass the width, so the name's advance is
        // at most c.width.
        while (metrics.horizontalAdvance(name + "n") <= c.width) {
            name += "n";
        }
        page.setResourceInfoData({{1, "G", {Rc(1, 0, name.toStdString())}}});
        ASSERT_EQ(page.list()->count(), 1);
        EXPECT_EQ(page.list()->item(0)->toolTip().isEmpty(), !c.tooltip);
        EXPECT_EQ(page.list()->item(0)->sizeHint(), QSize(164, 124));
    }
}

// The grid shows "Desk A" (id 2) at row 0 and "Desk B" (id 4) at row 1. A click on row 1, a double
// click on row 1 and a click on row 0 give only one openResource, with 4. The page stays in the
// opening state until OnOpenSessionFinished, after which the click on row 0 opens 2.
TEST_F(ResourcePageTest, OneOpenAtATime) {
    QSignalSpy opens(&page, &ResourcePage::openResource);
    page.setResourceInfoData(TwoGroups());
    page.showWidget();
    // A double click is two clicks: only the first opens.
    ClickResource(1);
    QTest::mouseDClick(page.list()->viewport(), Qt::LeftButton, Qt::NoModifier,
                       page.list()->visualItemRect(page.list()->item(1)).center());
    ClickResource(0);
    ASSERT_EQ(opens.count(), 1);
    EXPECT_EQ(opens[0][0].toInt(), 4);
    EXPECT_TRUE(page.opening());
    page.OnOpenSessionFinished();
    ClickResource(0);
    ASSERT_EQ(opens.count(), 2);
    EXPECT_EQ(opens[1][0].toInt(), 2);
}

// The log-out button only shows a question. Cancel hides it without a signal, and confirm emits
// logoutClient once. A click on the user info line emits popupUserSettingDialog.
TEST_F(ResourcePageTest, LogOutAsksFirst) {
    QSignalSpy logouts(&page, &ResourcePage::logoutClient);
    QSignalSpy settings(&page, &ResourcePage::popupUserSettingDialog);
    page.showWidget();
    page.sidebar()->logoutButton()->click();
    MorvaneMessageDialog* question = page.logoutQuestion();
    ASSERT_TRUE(question->isVisible());
    EXPECT_EQ(question->confirmButton()->text(), "Log Out");
    question->cancelButton()->click();
    EXPECT_FALSE(question->isVisible());
    EXPECT_EQ(logouts.count(), 0);
    page.sidebar()->logoutButton()->click();
    question->confirmButton()->click();
    EXPECT_EQ(logouts.count(), 1);
    page.sidebar()->userInfoLine()->click();
    EXPECT_EQ(settings.count(), 1);
}

// A plain close() hides the page without emitting closeResourcePage; only the bar's close button
// emits it. The max button toggles the maximized state.
TEST_F(ResourcePageTest, ButtonBarAndWindowManagerClose) {
    QSignalSpy closes(&page, &ResourcePage::closeResourcePage);
    page.showWidget();
    page.close();
    EXPECT_FALSE(page.isVisible());
    EXPECT_EQ(closes.count(), 0);
    page.showWidget();
    page.buttonBar()->findChild<QPushButton*>("closebutton")->click();
    EXPECT_EQ(closes.count(), 1);
    QPushButton* max = page.buttonBar()->findChild<QPushButton*>("maxbutton");
    max->click();
    EXPECT_EQ(page.windowState(), Qt::WindowMaximized);
    max->click();
    EXPECT_NE(page.windowState(), Qt::WindowMaximized);
}

// Showing reports screen 0. A small move on the same screen reports nothing, the move to
// 20000,20000 reports 1, the further move on that screen reports nothing, and the move back to 0,0
// reports 0. The reports are waited for through the event loop before the exact count of three is
// checked.
TEST_F(ResourcePageTest, MovesBetweenScreensAreReportedOnce) {
    QSignalSpy moves(&page, &ResourcePage::sendMoveScreen);
    page.showWidget();
    ASSERT_EQ(moves.count(), 1);
    EXPECT_EQ(moves[0][0].toInt(), 0);
    page.move(page.pos() + QPoint(10, 10));
    page.move(20000, 20000);
    page.move(20100, 20000);
    page.move(0, 0);
    ASSERT_TRUE(qttest::WaitFor([&] { return moves.count() >= 3; }));
    ASSERT_EQ(moves.count(), 3);
    EXPECT_EQ(moves[1][0].toInt(), 1);
    EXPECT_EQ(moves[2][0].toInt(), 0);
}

}  // namespace
