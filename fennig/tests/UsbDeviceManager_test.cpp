// The USB device manager window: rows and their radio entries from the app
// groups and devices it is given, the empty state, folding, and the events
// its radio buttons, OK and Cancel report.
#include <gtest/gtest.h>

#include "FennigTestUtil.h"
#include <QScreen>

#include "UsbDeviceManager.h"

using fennig::AppGroupData;
using fennig::USBDeviceData;
using fennig::USBDeviceManager;
using fennig::USBManagerEvent;

namespace {

// Makes a session's app group holding one app, whose icon path is empty.
AppGroupData Group(const std::string& id, const std::string& name) {
    AppGroupData group;
    group.sessionId = id;
    group.name = name;
    group.apps = {{"App of " + name, ""}};
    return group;
}

// vid and pid are decimal text, and the row label shows them in hex. 4660 is 0x1234; 74565 is
// 0x12345, whose low 16 bits, 9029, are 0x2345.
USBDeviceData Device(const std::string& id, const std::string& mapped,
                     const std::vector<std::string>& allowed) {
    USBDeviceData device;
    device.id = id;
    device.name = "Disk " + id;
    device.vid = "4660";
    device.pid = "74565";  // 0x12345, cut to 16 bits
    device.mappedSession = mapped;
    device.allowedSessions = allowed;
    return device;
}

// Records every event the manager fires and gives it four groups: localpc, s1, s2, and s3 with an
// empty name.
class ManagerWindow : public fenniguitest::TrayTest {
protected:
    void SetUp() override {
        TrayTest::SetUp();
        manager_ = tray_->usbManager();
        // The lambda captures this; TearDown drops the connection before TrayTest's teardown, so
        // no event lands in events_ once the fixture is gone.
        connect_ = QObject::connect(manager_, &USBDeviceManager::UsbDeviceManagerEventFired,
                                    [this](USBManagerEvent event) { events_.push_back(event); });
        manager_->SetAppGroups({Group("localpc", "Local PC"), Group("s1", "One"),
                                Group("s2", "Two"), Group("s3", "")});
    }
    void TearDown() override {
        QObject::disconnect(connect_);
        TrayTest::TearDown();
    }
    // Reads the radio label of one entry in one row without a bounds check, so callers assert the
    // sizes first.
    QString Label(int row, int entry) {
        return manager_->rows()[row]->entries()[entry]->radio->text();
    }

    USBDeviceManager* manager_ = nullptr;
    QMetaObject::Connection connect_;
    std::vector<USBManagerEvent> events_;
};

// Each entry is called by the name the server gave its session; one without
// a name yet by its number in the row.
TEST_F(ManagerWindow, RowsOfferTheAllowedSessionsByTheirNames) {
    // Device 1 lists s1, s2, localpc, yet its entries follow the group order: Local PC, One, Two.
    // Device 2 is mapped to s9, which is outside its allowed list.
    manager_->SetDevices({Device("1", "localpc", {"s1", "s2", "localpc"}),
                          Device("2", "s9", {"s3", "s2", "localpc"})});
    manager_->Show();
    ASSERT_TRUE(manager_->IsShown());
    ASSERT_EQ(manager_->rows().size(), 2);
    EXPECT_FALSE(manager_->noDevices());
    EXPECT_FALSE(manager_->tipsLabel()->isHidden());
    fennig::USBDeviceItem* first = manager_->rows()[0];
    EXPECT_EQ(first->nameButton()->text(), "Disk 1(VID:PID 1234:2345)");
    ASSERT_EQ(first->entries().size(), 3);
    EXPECT_EQ(Label(0, 0), "Local PC");
    EXPECT_EQ(Label(0, 1), "One");
    EXPECT_EQ(Label(0, 2), "Two");
    EXPECT_TRUE(first->entries()[0]->radio->isChecked());
    EXPECT_EQ(first->entries()[1]->list->count(), 1);
    EXPECT_EQ(first->entries()[1]->list->item(0)->text(), "App of One");
    // The application's icon file is not there: a stand-in shows.
    EXPECT_FALSE(first->entries()[1]->list->item(0)->icon().isNull());
    EXPECT_FALSE(first->entries()[1]->list->item(0)->icon().availableSizes().isEmpty());
    // In the manager's order; a session outside the allowed list checks nothing.
    ASSERT_EQ(manager_->rows()[1]->entries().size(), 3);
    EXPECT_EQ(Label(1, 1), "Two");
    // s3 has an empty name and is the third entry of row 1, after Local PC at 0 and Two at 1, so
    // it gets the number 2.
    EXPECT_EQ(Label(1, 2), "remote app group 2");
    EXPECT_EQ(manager_->rows()[1]->entries()[1]->group.sessionId, "s2");
    for (fennig::AppGroup* entry : manager_->rows()[1]->entries()) {
        EXPECT_FALSE(entry->radio->isChecked());
    }
    // The first row opens unfolded, the others folded; a click folds.
    EXPECT_FALSE(first->folded());
    EXPECT_TRUE(manager_->rows()[1]->folded());
    // The click unfolds row 1; the click on nameButton after it folds the row again and hides its
    // body.
    manager_->rows()[1]->foldButton()->click();
    EXPECT_FALSE(manager_->rows()[1]->folded());
    manager_->rows()[1]->nameButton()->click();
    EXPECT_TRUE(manager_->rows()[1]->body()->isHidden());
}

// Clicking the radio that is already checked still fires a mappingaction. Each event carries the
// device id, the clicked session and the currently mapped session.
TEST_F(ManagerWindow, EveryRadioClickReportsAChoiceEvenTheCheckedOne) {
    manager_->SetDevices({Device("7", "s1", {"s1", "localpc"})});
    manager_->Show();
    // Entry 1 is s1, because the manager's groups come in the order localpc, s1.
    fennig::AppGroup* mapped = manager_->rows()[0]->entries()[1];
    ASSERT_TRUE(mapped->radio->isChecked());
    mapped->radio->click();
    manager_->rows()[0]->entries()[0]->radio->click();
    ASSERT_EQ(events_.size(), 2u);
    EXPECT_EQ(events_[0].type, "mappingaction");
    EXPECT_EQ(events_[0].info.value("deviceid"), "7");
    EXPECT_EQ(events_[0].info.value("checkedsession"), "s1");
    EXPECT_EQ(events_[0].info.value("currentsession"), "s1");
    EXPECT_EQ(events_[1].info.value("checkedsession"), "localpc");
}

// An empty device list set after a full one clears the rows on the next Show, hides the tips label
// and shows the empty text.
TEST_F(ManagerWindow, WithoutDevicesThePanelShowsTheEmptyState) {
    manager_->SetDevices({Device("1", "localpc", {"localpc"})});
    manager_->Show();
    manager_->SetDevices({});
    manager_->Show();
    EXPECT_TRUE(manager_->noDevices());
    EXPECT_TRUE(manager_->rows().isEmpty());
    EXPECT_TRUE(manager_->tipsLabel()->isHidden());
    ASSERT_NE(manager_->emptyText(), nullptr);
    EXPECT_EQ(manager_->emptyText()->text(), "no usb device");
}

// Each button fires exactly one controlaction and hides both the panel and the backdrop; Show
// reopens the window before the next button.
TEST_F(ManagerWindow, OkAppliesAndCancelDropsThenBothClose) {
    manager_->SetDevices({});
    const std::pair<QPushButton*, const char*> buttons[] = {
        {manager_->controlArea()->okButton(), "apply"},
        {manager_->controlArea()->cancelButton(), "cancel"}};
    for (const auto& button : buttons) {
        manager_->Show();
        ASSERT_TRUE(manager_->IsShown());
        // Cleared, so the count covers only this button's click.
        events_.clear();
        button.first->click();
        ASSERT_EQ(events_.size(), 1u);
        EXPECT_EQ(events_[0].type, "controlaction");
        EXPECT_EQ(events_[0].info.value("action"), button.second);
        EXPECT_FALSE(manager_->mainWidget()->isVisible());
        EXPECT_FALSE(manager_->backdrop()->isVisible());
    }
}

// The backdrop covers the primary screen and the 574x480 panel is centred with integer division:
// on a 1920x1080 screen it sits at (673, 300).
TEST_F(ManagerWindow, ItFillsTheScreenBehindACentredPanel) {
    manager_->SetDevices({});
    manager_->Show();
    QRect screen = QGuiApplication::primaryScreen()->geometry();
    EXPECT_EQ(manager_->backdrop()->geometry(), screen);
    EXPECT_EQ(manager_->mainWidget()->size(), QSize(574, 480));
    EXPECT_EQ(manager_->mainWidget()->pos(),
              QPoint((screen.width() - 574) / 2, (screen.height() - 480) / 2));
    EXPECT_NE(manager_->mainWidget()->styleSheet().indexOf("#managerMainWidget"), -1);
}

// Every style sheet of the tray's windows parses: Qt warns on stderr of each
// one that does not, and drops it.
class TrayStyleSheets : public fenniguitest::TrayTest {
protected:
    // The message recorder is made before TrayTest::SetUp and dropped after TearDown, so it spans
    // the tray's whole life.
    void SetUp() override {
        messages_ = std::make_unique<qttest::QtMessages>();
        TrayTest::SetUp();
    }
    void TearDown() override {
        TrayTest::TearDown();
        messages_.reset();
    }
    std::unique_ptr<qttest::QtMessages> messages_;
};

TEST_F(TrayStyleSheets, TheManagerWindowAndItsRowsParse) {
    USBDeviceManager* manager = tray_->usbManager();
    manager->SetAppGroups({Group("localpc", "Local PC"), Group("s1", "One")});
    manager->SetDevices({Device("1", "localpc", {"s1", "localpc"})});
    manager->Show();
    ASSERT_TRUE(manager->IsShown());
    for (QWidget* widget : manager->mainWidget()->findChildren<QWidget*>()) {
        // Applies each widget's style sheet now instead of at first paint, so any parse warning
        // comes before the checks.
        widget->ensurePolished();
    }
    // Lets pending events run, so warnings raised through the event loop are emitted before the
    // checks.
    QCoreApplication::processEvents();
    EXPECT_EQ(messages_->Matching("Could not parse stylesheet"), "");
    // A pixmap failure means an image named in a style sheet could not be loaded.
    EXPECT_EQ(messages_->Matching("Could not create pixmap"), "");
}

}  // namespace
