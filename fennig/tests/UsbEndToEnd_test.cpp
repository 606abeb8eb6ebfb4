// A device mapped from the tray's USB device manager through the real USB
// daemon (pellowd on a scripted bus) reaches the session it was given to; the
// session is played by a scripted client of the daemon.
#include <gtest/gtest.h>

#include "FennigTestUtil.h"
#include "pellow/PellowPeer.h"
#include "UsbDeviceManager.h"

using fenniguitest::PumpUntil;

namespace {

class UsbEndToEnd : public fenniguitest::TrayTest {
protected:
    void SetUp() override {
        root_.MakeDir("/run/morvane/hastor");
        root_.MakeDir("/var/log/morvane/hastor");
        root_.MakeDir("/etc/morvane/hastor");
        // Bus 1, port 2: device id 513.
        std::string devices = root_.WriteFile("/devices", "1 2 1234 0001 3 Disk A\n");
        socket_ = root_.path() + "/run/morvane/hastor/vdi_pellowd.sock";
        ASSERT_TRUE(pellowd_.Start({PELLOWD_FAKE_BINARY}, {{"PELLOWD_FAKE_DEVICES", devices}}));
        ASSERT_TRUE(testsupport::WaitForUnixServer(socket_, 60000));
        ASSERT_TRUE(pellowtest::Declare(
            session_, socket_, pellowtest::RedirConnectBody("s1", {{1, 30}}, {{0x1234, 1}})));
        mapControl_ = true;
        TrayTest::SetUp();
    }
    void TearDown() override {
        TrayTest::TearDown();  // stops the map-control client first
        pellowd_.Kill();
    }

    std::string socket_;
    testsupport::ChildProcess pellowd_;
    pellowtest::PeerClient session_;
};

TEST_F(UsbEndToEnd, ADeviceMappedInTheManagerReachesItsSession) {
    ASSERT_NE(tray_->mapControl(), nullptr);
    tray_->HandleRequest(
        R"({"jsonrpc":"2.0","method":"usb_manage_used_res_info","params":{"result":[{"rc_type":2}]}})");
    ASSERT_TRUE(tray_->usbManagerShown());
    fennig::USBDeviceManager* manager = tray_->usbManager();
    ASSERT_TRUE(PumpUntil(
        [&] { return manager->rows().size() == 1 && manager->appGroups().size() == 2; }, 60000));
    ASSERT_EQ(balloons_.size(), 1u);
    EXPECT_NE(balloons_[0].find("(VID:PID 1234:0001)"), std::string::npos);
    fennig::USBDeviceItem* row = manager->rows()[0];
    EXPECT_EQ(row->nameButton()->text(), "Disk A(VID:PID 1234:0001)");
    ASSERT_EQ(row->entries().size(), 2);
    EXPECT_TRUE(row->entries()[0]->radio->isChecked());  // on the local computer
    ASSERT_EQ(row->entries()[1]->group.sessionId, "s1");
    row->entries()[1]->radio->click();
    manager->controlArea()->okButton()->click();
    EXPECT_FALSE(tray_->usbManagerShown());

    pellowtest::Frame frame;
    ASSERT_TRUE(session_.Receive(frame, 60000));
    EXPECT_EQ(frame.body, pellowtest::RedirControl(513, 1, true));
    // The daemon's next report shows the device with its session.
    ASSERT_TRUE(PumpUntil(
        [&] {
            return tray_->usbModel().devices().size() == 1 &&
                   tray_->usbModel().devices()[0].mappedSession == "s1";
        },
        60000));
}

}  // namespace
