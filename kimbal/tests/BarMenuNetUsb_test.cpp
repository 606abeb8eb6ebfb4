// The bar's menu and its switch window filled from hastor's real answer, the
// network indicator, its dialogs and the link watch, and the USB dialog from
// the devices corvel reports to the map orders its OK sends.
#include <QAbstractButton>
#include <QButtonGroup>
#include <QLabel>
#include <QScrollBar>
#include <QTest>

#include "BarFixture.h"
#include "HastorSockServer.h"
#include "RcParser.h"
#include "ServiceManager.h"
#include "TupalClient.h"

namespace {

using kimbal::Tupalbar;

// Helpers that feed stdin lines straight to the bar, build usb_device_info signals and collect the
// menu's entries.
class BarParts : public BarFixture {
protected:
    void Stdin(Tupalbar& bar, const std::string& line) { bar.receivStdinData(line); }
    // Every device shares vid 0781 and pid 5567, so the list tells these devices apart by bus_port
    // alone; the state goes in as a JSON number.
    static std::string Device(const std::string& bus, int state, const std::string& name = "Key") {
        return "{\"signal\":\"usb_device_info\",\"name\":\"" + name +
               "\",\"vid\":\"0781\",\"pid\":\"5567\",\"bus_port\":\"" + bus +
               "\",\"state\":" + std::to_string(state) + "}";
    }
    // findChildren searches recursively by default, so every TupalBarButton anywhere under the
    // menu is counted.
    std::vector<kimbal::TupalBarButton*> MenuEntries(Tupalbar& bar) {
        auto list = bar.menuList()->findChildren<kimbal::TupalBarButton*>();
        return std::vector<kimbal::TupalBarButton*>(list.begin(), list.end());
    }
};

TEST_F(BarParts, MenuHeightsAndEntries) {
    Tupalbar& plain = Make();
    plain.menuButtonClickSlot();
    ASSERT_NE(plain.menuList(), nullptr);
    EXPECT_EQ(plain.menuList()->height(), 227);
    EXPECT_GE(plain.menuList()->width(), 136);
    EXPECT_EQ(MenuEntries(plain).size(), 6u);
    // Every entry is as wide as the menu and shows its whole text.
    for (auto* e : MenuEntries(plain)) {
        SCOPED_TRACE(e->text().toStdString());
        EXPECT_EQ(e->width(), plain.menuList()->width());
        EXPECT_GE(e->width(), e->fontMetrics().horizontalAdvance(e->text()));
        EXPECT_GE(e->width(), e->sizeHint().width());
    }
    // Opening the menu turns tooltips off, and closing it turns them back on.
    EXPECT_FALSE(kimbal::tooltipsEnabled);
    plain.menuList()->close();
    EXPECT_TRUE(kimbal::tooltipsEnabled);
    bar_.reset();

    Tupalbar& both = Make({"--vmid", "17", "--snapenflag", "1", "--self_service", "1"});
    both.menuButtonClickSlot();
    ASSERT_NE(both.menuList(), nullptr);
    EXPECT_EQ(both.menuList()->height(), 291);
    auto entries = MenuEntries(both);
    ASSERT_EQ(entries.size(), 8u);
    int bottom = 0;
    for (auto* e : entries) {
        bottom = std::max(bottom, e->geometry().bottom());
    }
    // The lowest entry's bottom() is 286, inside the menu's height of 291.
    EXPECT_EQ(bottom, 286);
}

TEST_F(BarParts, SwitchWindowFromHastorsRealAnswer) {
    SetServiceRunning(true);
    TupalClient* client = TupalClient::GetInstance();
    // RcParser is filled from hastor's recorded rclist_groups.xml answer before the server starts,
    // so the window lists real data.
    ASSERT_TRUE(RcParser::GetInstance()->ParseRcList(
        testsupport::ReadFile(std::string(HASTOR_FIXTURES_DIR) + "/rclist_groups.xml"), false));
    HastorSockServer server(*client);
    ASSERT_TRUE(server.Start(0));
    ASSERT_TRUE(testsupport::WaitUntil([&] { return server.IsListening(); }, 20000));

    Tupalbar& bar =
        Make({"--vmid", "17", "--rcid", "101", "--title", "Finance Desktop", "--rcs_length", "4"});
    ASSERT_NE(bar.switchTriangle(), nullptr);
    bar.switchTriangle()->click();
    ASSERT_NE(bar.resourceWidget(), nullptr);
    ASSERT_FALSE(bar.resources().empty());
    // The window shows one tile per resource other than 101, plus a first tile for the current
    // desktop 101. With three other resources, for example, there are four tiles.
    size_t others = 0;
    for (const auto& r : bar.resources()) {
        others += r.id != 101 ? 1 : 0;
    }
    auto& tiles = bar.resourceWidget()->entries();
    ASSERT_EQ(tiles.size(), others + 1);
    EXPECT_EQ(tiles[0]->rcId(), 101);
    // The current desktop's tile cannot be clicked and carries no badge, while every other tile
    // gets a "Disabled" badge.
    EXPECT_FALSE(tiles[0]->isEnabled());
    EXPECT_TRUE(tiles[0]->rcText()->text().startsWith("Finance D"));  // elided to the tile
    EXPECT_EQ(tiles[0]->badge(), nullptr);
    EXPECT_EQ(bar.resourceWidget()->width(), 518);
    for (size_t i = 1; i < tiles.size(); ++i) {
        ASSERT_NE(tiles[i]->badge(), nullptr);
        EXPECT_EQ(tiles[i]->badge()->text(), "Disabled");
    }
    // Opening the switch window left this process's pid as the session bar's pid in TupalClient.
    EXPECT_EQ(client->GetSessionBarPid(), getpid());
    bar.resourceWidget()->close();
    // The pointer clears only once the event loop has run, hence WaitFor.
    EXPECT_TRUE(qttest::WaitFor([&] { return bar.resourceWidget() == nullptr; }));
    server.Stop();
}

TEST_F(BarParts, SevenTilesScrollAndABadgeSwitches) {
    std::string list = "[";
    // Seven resources, ids 1 to 7 named "Desk 1" to "Desk 7", form the JSON-RPC result the
    // listener answers with.
    for (int id = 1; id <= 7; ++id) {
        list += (id > 1 ? "," : "") + std::string("{\"id\":") + std::to_string(id) +
                ",\"name\":\"Desk " + std::to_string(id) + "\"}";
    }
    list += "]";
    testsupport::RecordingListener hastor(torvin::paths::Run("hastor.sock"),
                                          "{\"jsonrpc\":\"2.0\",\"id\":1,\"result\":" + list + "}");
    ASSERT_TRUE(hastor.ok());
    Tupalbar& bar = Make({"--vmid", "17", "--rcid", "1", "--title", "Mine", "--rcs_length", "7"});
    bar.resourceButtonClickSlot();
    ASSERT_NE(bar.resourceWidget(), nullptr);
    auto& tiles = bar.resourceWidget()->entries();
    // Ids 2 to 7 plus the current desktop 1 give seven tiles.
    ASSERT_EQ(tiles.size(), 7u);
    QScrollBar* scroll = bar.resourceWidget()->existingScrollBar();
    ASSERT_NE(scroll, nullptr);
    EXPECT_EQ(scroll->maximum(), 113);
    EXPECT_FALSE(scroll->isHidden());
    // The last tile starts hidden and shows only once the window is scrolled to its maximum of
    // 113.
    EXPECT_TRUE(tiles[6]->isHidden());
    scroll->setValue(113);
    EXPECT_FALSE(tiles[6]->isHidden());
    // Scrolling moves the tile up by the scroll value: 254 - 113 = 141.
    EXPECT_EQ(tiles[6]->y(), 254 - 113);
    EXPECT_EQ(tiles[6]->badge()->pos(), QPoint(tiles[6]->x() + 22, tiles[6]->y() + 18));

    // A bad answer leaves an empty, usable window.
    EXPECT_EQ(bar.parseJsonDataForRcList("{\"jsonrpc\":\"2.0\",\"result\":{}}"), -8);
    // A result that is an object rather than an array gives -8 and empties the list, yet the tiles
    // already built still send orders.
    EXPECT_TRUE(bar.resources().empty());

    const int id = tiles[3]->rcId();
    QTest::mouseClick(tiles[3]->badge(), Qt::LeftButton);
    // Two messages arrive: the list request made when the window opened, then the switch order
    // from the badge click.
    ASSERT_TRUE(hastor.WaitFor(2));
    EXPECT_EQ(hastor.Messages().back(),
              "{\"jsonrpc\": \"2.0\", \"method\":\"switch_vdesktop\", \"params\":{\"rcid\":" +
                  std::to_string(id) + "}}");
}

TEST_F(BarParts, LatencyDrivesIndicatorAndStatusDump) {
    Tupalbar& bar = Make({"--vmid", "17", "--vuname", "demo.user"});
    const struct {
        int distance;
        const char* text;
        int level;
    } cases[] = {{35, "35ms", 3}, {0, "1ms", 5}, {1001, ">1000ms", 1}, {2500, ">1000ms", 0}};
    for (const auto& c : cases) {
        Stdin(bar, "{\"signal\":\"net_network_state\",\"distance\":" + std::to_string(c.distance) +
                       ",\"link_proto\":0}");
        // A ping tick applies the last report to netState and to both buttons.
        bar.pingTimerSlot();
        EXPECT_EQ(bar.netState(), c.level) << c.distance;
        EXPECT_EQ(bar.latencyButton()->text(), c.text);
        EXPECT_TRUE(bar.signalButton()->normalStyle().contains(
            QString("network_signal_%1.png").arg(c.level)));
    }
    // After the last case, 2500ms, the latency text is red.
    EXPECT_TRUE(bar.latencyButton()->normalStyle().contains("#FF2323"));
    // The dump reflects the last case: delay 2500ms, icon 0 and the user given by --vuname.
    Stdin(bar, "{\"signal\": \"print_Network_Status\"}");
    EXPECT_EQ(testsupport::ReadFile(torvin::paths::Run("tupal-bar-networkstatus.txt")),
              "1) link: 0, 2) currentDelay: 2500ms, averageTime: 0ms, lossPacks: 0, icon: 0, 3) "
              "user: demo.user, 4) dialog send: 0, rev: 0\n");
}

// The dialog is on screen before the bar fills its rows: each row it fills,
// and the small level icon, shows with it.
TEST_F(BarParts, StatusDialogShowsEveryRowItFills) {
    Tupalbar& bar = Make({"--vmid", "17", "--vuname", "demo.user"});
    Stdin(bar, "{\"signal\":\"net_network_state\",\"distance\":12,\"link_proto\":1}");
    bar.pingTimerSlot();
    // The dialog opens between two ticks, so the second tick fills rows of a dialog already on
    // screen.
    bar.showNetStatusDialog();
    bar.pingTimerSlot();
    kimbal::TupalPopDialog* dialog = bar.popDialog();
    ASSERT_NE(dialog, nullptr);
    ASSERT_TRUE(dialog->isVisible());
    for (int row : {0, 2, 3, 4, 5, 8, 9, 10, 11, 12, 14, 15, 16, 17, 18}) {
        ASSERT_NE(dialog->netLabel(row), nullptr) << row;
        EXPECT_TRUE(dialog->netLabel(row)->isVisible()) << row;
    }
    // Row 9 holds the user name from --vuname.
    EXPECT_EQ(dialog->netLabel(9)->text(), "demo.user");
    ASSERT_NE(dialog->levelLabel(), nullptr);
    EXPECT_TRUE(dialog->levelLabel()->isVisible());
}

TEST_F(BarParts, StatusDialogRowsAndDisplayModeSaved) {
    Tupalbar& bar = Make();
    // The status dialog opens first. A net_detect_sended signal and a report of 12ms over
    // link_proto 1 then fill its rows on the next tick.
    bar.initPopDialog(kimbal::kPopNetStatus);
    Stdin(bar, "{\"signal\":\"net_detect_sended\"}");
    Stdin(bar, "{\"signal\":\"net_network_state\",\"distance\":12,\"link_proto\":1}");
    bar.pingTimerSlot();
    ASSERT_NE(bar.popDialog(), nullptr);
    EXPECT_EQ(bar.popDialog()->netLabel(5)->text(), "12ms");
    EXPECT_EQ(bar.popDialog()->netLabel(3)->text(), "Good");
    EXPECT_EQ(bar.popDialog()->netLabel(17)->text(), "1");
    EXPECT_EQ(bar.popDialog()->netLabel(18)->text(), "1");
    bar.closePopDialog();

    // The settings dialog starts on choice 0. Picking 2 and pressing OK stores the mode, writes it
    // to netStateSet.conf and closes the dialog.
    bar.settingButtonClickSlot();
    ASSERT_NE(bar.popDialog(), nullptr);
    ASSERT_EQ(bar.popDialog()->getDialogType(), kimbal::kPopNetSetting);
    EXPECT_TRUE(bar.popDialog()->radioGroup()->button(0)->isChecked());
    bar.popDialog()->radioGroup()->button(2)->setChecked(true);
    bar.popDialog()->okButton()->click();
    EXPECT_EQ(bar.displayMode(), 2);
    EXPECT_EQ(testsupport::ReadFile(torvin::paths::Etc("netStateSet.conf")), "2\n");
    EXPECT_EQ(bar.popDialog(), nullptr);
}

// A link source whose cable status the test sets through a shared atomic.
class ScriptedLink : public kimbal::LinkSource {
public:
    explicit ScriptedLink(std::atomic<int>* link) : link_(link) {}
    bool interfaceNames(std::vector<std::string>* names) override {
        *names = {"eth0", "eth0", "eth1"};
        return true;
    }
    int detectLinkStatus(const std::vector<std::string>&) override { return link_->load(); }

private:
    std::atomic<int>* link_;
};

TEST_F(BarParts, UnpluggedCableShowsKind14AndPluggingClosesIt) {
    Tupalbar& bar = Make();
    std::atomic<int> link{1};
    // The watch owns the source, and link starts at 1 so the cable begins plugged in.
    ASSERT_TRUE(bar.startEthWatch(std::make_unique<ScriptedLink>(&link), 5));
    link = 0;
    ASSERT_TRUE(qttest::WaitFor(
        [&] { return bar.popDialog() != nullptr && bar.popDialogKind() == kimbal::kPopLinkDown; }));
    // While the link is down the bar is waiting, and a ping tick reports level 0.
    EXPECT_TRUE(bar.waiting());
    bar.pingTimerSlot();
    EXPECT_EQ(bar.netState(), 0);
    // Plugging back in closes the link-down dialog and ends the waiting.
    link = 1;
    ASSERT_TRUE(qttest::WaitFor([&] { return bar.popDialog() == nullptr; }));
    EXPECT_FALSE(bar.waiting());
}

TEST_F(BarParts, UsbDialogFromReportsToMapOrders) {
    // Listens on corvel's socket path for vmid 17, the id Make passes by default, and records what
    // the bar sends there.
    testsupport::RecordingListener corvel(torvin::paths::Run("spicec/socket.[17]"));
    ASSERT_TRUE(corvel.ok());
    Tupalbar& bar = Make();
    Stdin(bar, Device("1-1", 0, "Mapped Key"));
    Stdin(bar, Device("1-2", 1));  // not listed until reported otherwise
    Stdin(bar, Device("1-3", 4, "Local Key"));
    Stdin(bar, Device("1-4", 2, "Locked"));
    // This signal lacks vid, pid, bus_port and state, so parsing fails and nothing is merged. Only
    // 1-1, 1-3 and 1-4 are listed, since 1-2 came with state 1.
    Stdin(bar, "{\"signal\":\"usb_device_info\",\"name\":\"x\"}");
    ASSERT_EQ(bar.usbDevices().size(), 3u);

    bar.showUsbManagerUISlot(4);
    ASSERT_NE(bar.popDialog(), nullptr);
    ASSERT_NE(bar.usbTable(), nullptr);
    auto* model = qobject_cast<QStandardItemModel*>(bar.usbTable()->model());
    // Rows follow the list's order 1-1, 1-3, 1-4, so row 2 is the admin-disabled device, and its
    // check box is off.
    ASSERT_EQ(model->rowCount(), 3);
    EXPECT_EQ(model->item(0, 7)->text(), "Virtual Desktop-");
    EXPECT_EQ(model->item(2, 7)->text(), "Disabled by admin");
    EXPECT_FALSE(model->item(2, 1)->isEnabled());

    // A report while the dialog is open refreshes its table.
    Stdin(bar, Device("1-5", 5, "Coming"));
    // State 5 adds 1-5 as a fourth row.
    ASSERT_EQ(model->rowCount(), 4);
    EXPECT_EQ(model->item(3, 7)->text(), "Connecting...");

    // Unchecking the mapped 1-1 and checking the local 1-3 make the two changes OK sends. The
    // disabled and connecting rows are left alone.
    model->item(0, 1)->setCheckState(Qt::Unchecked);
    model->item(1, 1)->setCheckState(Qt::Checked);
    bar.popDialog()->okButton()->click();
    ASSERT_TRUE(corvel.WaitFor(3));  // the request for all devices at start, then two orders
    auto messages = corvel.Messages();
    // The unmap for row 0 arrives before the map for row 1.
    EXPECT_EQ(messages[messages.size() - 2],
              kimbal::UsbDeviceMapMessage("1-1", "0781", "5567", kimbal::kUsbUnmapRequest));
    EXPECT_EQ(messages.back(),
              kimbal::UsbDeviceMapMessage("1-3", "0781", "5567", kimbal::kUsbMapRequest));
    EXPECT_EQ(bar.popDialog(), nullptr);

    Stdin(bar, "{\"signal\": \"tupal_all_usb_devices\"}");
    const std::string text = testsupport::ReadFile(torvin::paths::Run("tupal-bar-usblist.txt"));
    // The status file still begins with 1-1: the orders sent to corvel do not by themselves change
    // the list.
    EXPECT_EQ(text.rfind("{\"data\":[{\"bus_port\":\"1-1\"", 0), 0u) << text;
}

}  // namespace
