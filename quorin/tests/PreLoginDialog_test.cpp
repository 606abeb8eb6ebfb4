// The server address page, offscreen.
#include <gtest/gtest.h>

#include <QComboBox>
#include <QGuiApplication>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QScreen>
#include <QSignalSpy>
#include <QTest>

#include "PreLoginDialog.h"
#include "QtFixture.h"

namespace {

// Each test starts on a page that has been set up and shown.
class PreLoginDialogTest : public qttest::QtFixture {
protected:
    void SetUp() override {
        ASSERT_EQ(page.setupUI(), 0);
        page.showWidget();
    }
    PreLoginDialog page;
};

TEST_F(PreLoginDialogTest, LaidOutAsTheServerAddressPage) {
    EXPECT_EQ(page.pageType(), 1);
    EXPECT_EQ(page.size(), QSize(480, 212));
    EXPECT_EQ(page.windowTitle(), "Morvane tUpal VDI");
    EXPECT_EQ(page.addressBox()->geometry(), QRect(125, 90, 315, 32));
    EXPECT_TRUE(page.addressBox()->isEditable());
    // The connect and cancel buttons use the same x positions as the login page: 272 and 360.
    EXPECT_EQ(page.connectButton()->geometry(), QRect(272, 164, 80, 32));
    EXPECT_EQ(page.cancelButton()->geometry(), QRect(360, 164, 80, 32));
    EXPECT_EQ(page.header().frame->geometry(), QRect(0, 0, 480, 48));
    EXPECT_FALSE(page.header().logoImage->isNull());
    EXPECT_TRUE(page.noteLabel()->isHidden());
    EXPECT_EQ(page.connectButton()->focusPolicy(), Qt::NoFocus);
}

// An empty address only shows a note. Whitespace is passed on as typed, with 0 as the second
// argument, and the page then locks, so a further click adds nothing.
TEST_F(PreLoginDialogTest, ConnectHandsTheAddressOverUnchangedAndLocksThePage) {
    QSignalSpy link(&page, &PreLoginDialog::clickPreloginLink);
    // Empty: a note, no signal, the page usable at once.
    QTest::mouseClick(page.connectButton(), Qt::LeftButton);
    EXPECT_EQ(link.count(), 0);
    EXPECT_EQ(page.noteLabel()->text(), "VDC address is required.");
    EXPECT_TRUE(page.connectButton()->isEnabled());

    page.addressBox()->setEditText("  ");
    QTest::keyClick(&page, Qt::Key_Enter);
    ASSERT_EQ(link.count(), 1);
    EXPECT_EQ(link[0][0].toString(), "  ");  // judged by the worker
    EXPECT_EQ(link[0][1].toInt(), 0);
    EXPECT_EQ(page.noteLabel()->text(), "Connecting......");
    EXPECT_FALSE(page.connectButton()->isEnabled());
    EXPECT_FALSE(page.addressBox()->isEnabled());
    QTest::mouseClick(page.connectButton(), Qt::LeftButton);  // locked
    EXPECT_EQ(link.count(), 1);

    // showWidget makes the page usable again and hides the note.
    page.showWidget();  // the controller brings it back
    EXPECT_TRUE(page.connectButton()->isEnabled());
    EXPECT_TRUE(page.noteLabel()->isHidden());
}

TEST_F(PreLoginDialogTest, SavedAddressesAndAutomaticConnect) {
    // Automatic connect needs at least one saved address. The first address in the list is
    // selected and sent.
    EXPECT_FALSE(page.canAutoConnect());
    page.setAddressList({});
    EXPECT_FALSE(page.canAutoConnect());
    page.setAddressList({"https://a:443", "https://b:443", "https://c:8443"});
    EXPECT_EQ(page.addressBox()->count(), 3);
    EXPECT_EQ(page.addressBox()->currentText(), "https://a:443");
    EXPECT_TRUE(page.canAutoConnect());
    QSignalSpy link(&page, &PreLoginDialog::clickPreloginLink);
    page.clickLink();
    ASSERT_EQ(link.count(), 1);
    EXPECT_EQ(link[0][0].toString(), "https://a:443");
    // After one connect, automatic connect is off, so it can happen only once.
    EXPECT_FALSE(page.canAutoConnect());
}

// Cancel and the close button both quit with false. The page is restored before minimising, and
// minimising does not quit.
TEST_F(PreLoginDialogTest, CancelAndCloseQuitWithoutAgentLogout) {
    QSignalSpy quit(&page, &PreLoginDialog::quitClient);
    QTest::mouseClick(page.cancelButton(), Qt::LeftButton);
    QTest::mouseClick(page.header().closeButton, Qt::LeftButton);
    ASSERT_EQ(quit.count(), 2);
    EXPECT_FALSE(quit[0][0].toBool());
    EXPECT_FALSE(quit[1][0].toBool());
    page.showNormal();
    QTest::mouseClick(page.header().minButton, Qt::LeftButton);
    EXPECT_EQ(quit.count(), 2);
}

// The page counts as on the primary screen while its left edge is inside it, even though most of
// its 480 px width lies beyond. It counts as screen 1 once it starts past the right edge.
TEST_F(PreLoginDialogTest, ScreenIdFollowsThePrimaryScreen) {
    const QRect primary = QGuiApplication::primaryScreen()->geometry();
    page.move(primary.right() + 50, primary.top());
    EXPECT_EQ(page.screenId(), 1);
    page.move(primary.right() - 10, primary.top());  // straddling the edge
    EXPECT_EQ(page.screenId(), 0);
}

}  // namespace
