// The update prompt: shown for a VDC given by a numeric address, it starts
// pelgrim and ends the tray, opens the resource anyway or gives up, each
// answer sent to hastor with the pending request's event id.
#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QKeyEvent>

#include "FennigTestUtil.h"
#include "Torvin/Paths.h"

using fenniguitest::TrayTest;
using testsupport::LogCapture;

namespace {

// Wraps params in a vdi_need_update request without an id; params is pasted in as raw JSON text.
std::string NeedUpdate(const std::string& params) {
    return R"({"jsonrpc":"2.0","method":"vdi_need_update","params":)" + params + "}";
}

class UpdatePrompt : public TrayTest {
protected:
    // Calls the tray's request handler directly, without the socket that Request goes through.
    std::string Handle(const std::string& text) { return tray_->HandleRequest(text); }
    QAbstractButton* Button(QMessageBox::StandardButton which) {
        return tray_->upgradeBox()->button(which);
    }
};

// Only an IPv4 or IPv6 literal shows the prompt. A host name, a literal followed by more text, and
// an empty address each log the refusal instead.
TEST_F(UpdatePrompt, OnlyANumericAddressShowsThePrompt) {
    const std::pair<std::string, bool> cases[] = {
        {"192.0.2.7", true},          {"2001:db8::1", true}, {"vdc.example", false},
        {"192.0.2.7; reboot", false}, {"", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.first);
        // The box from an earlier row is hidden first, so the visibility check reflects only this
        // row.
        if (tray_->upgradeBox() != nullptr) {
            tray_->upgradeBox()->hide();
        }
        LogCapture log;
        EXPECT_EQ(Request(NeedUpdate(R"({"vdc_ip":")" + c.first + R"(","event_id":4})")),
                  "<closed>");
        // upgradeBox stays null until some row has made it, hence the null check before isVisible.
        EXPECT_EQ(tray_->upgradeBox() != nullptr && tray_->upgradeBox()->isVisible(), c.second);
        EXPECT_EQ(log.Contains("upgrade vdc address is invalid"), !c.second);
        // The request is kept even when nothing is shown.
        EXPECT_EQ(tray_->upgradeAddress(), c.first);
    }
}

TEST_F(UpdatePrompt, UpgradeNowStartsPelgrimAndEndsTheTray) {
    testsupport::ScopedRunner runner;
    runner->onSpawn = [](const std::vector<std::string>&) { return 4242; };
    // Sets screen id 1, which pelgrim later receives as its -s argument.
    Handle(R"({"jsonrpc":"2.0","method":"move_window_screen_info","params":{"screenid":1}})");
    Handle(NeedUpdate(R"({"vdc_ip":"192.0.2.7","event_id":4,"rcid":9})"));
    QMessageBox* box = tray_->upgradeBox();
    ASSERT_NE(box, nullptr);
    EXPECT_TRUE(box->isVisible());
    EXPECT_FALSE(box->isModal());
    EXPECT_EQ(box->windowTitle(), "Continue to open this resource?");
    EXPECT_EQ(Button(QMessageBox::Yes)->text(), "Upgrade now");
    EXPECT_EQ(box->defaultButton(), Button(QMessageBox::Yes));
    EXPECT_EQ(Button(QMessageBox::No)->text(), "Open directly");
    EXPECT_FALSE(box->windowFlags() & Qt::WindowCloseButtonHint);
    Button(QMessageBox::Yes)->click();
    ASSERT_EQ(runner->Calls().size(), 1u);
    EXPECT_TRUE(runner->Calls()[0].spawn);
    // The request carries no vdc_port, so the port argument is 443; the last test also gets 443
    // after a non-numeric port.
    EXPECT_EQ(runner->Calls()[0].argv,
              (std::vector<std::string>{torvin::paths::Bin("pelgrim"), "-h", "192.0.2.7", "-p",
                                        "443", "-s", "1"}));
    EXPECT_TRUE(tray_->quitRequested());
}

// When the spawn fails the tray logs it and keeps running. argv[4], the value after "-p", comes
// from the request's vdc_port.
TEST_F(UpdatePrompt, AFailedStartKeepsTheTrayRunning) {
    testsupport::ScopedRunner runner;  // Spawn answers -1
    Handle(NeedUpdate(R"({"vdc_ip":"2001:db8::1","vdc_port":8443})"));
    LogCapture log;
    Button(QMessageBox::Yes)->click();
    EXPECT_EQ(runner->Calls()[0].argv[4], "8443");
    EXPECT_TRUE(log.Contains("do fork failed"));
    EXPECT_FALSE(tray_->quitRequested());
}

// Open directly sends vdi_start_session with the event id and access key. rcid is -1 because the
// request gave none. The message is at index 1 because index 0 is has_started_tray.
TEST_F(UpdatePrompt, OpenDirectlyCarriesTheRequestToHastor) {
    Handle(NeedUpdate(R"({"vdc_ip":"192.0.2.7","event_id":4,"vdi_access_key":"k1"})"));
    Button(QMessageBox::No)->click();
    ASSERT_TRUE(hastor_->WaitFor(2));
    EXPECT_EQ(
        hastor_->Messages()[1],
        R"({"jsonrpc":"2.0","method":"vdi_start_session","params":{"event_id":4,"rcid":-1,"vdi_access_key":"k1"}})");
}

// A second request reuses the single box, takes the newer address and event id, and falls back to
// port 443 for "x". Escape then cancels with event_id 5, not 4.
TEST_F(UpdatePrompt, TheSecondRequestReplacesTheFirstAndEscapeGivesUp) {
    Handle(NeedUpdate(R"({"vdc_ip":"192.0.2.7","event_id":4})"));
    Handle(NeedUpdate(R"({"vdc_ip":"192.0.2.8","event_id":5,"vdc_port":"x"})"));
    EXPECT_EQ(tray_->findChildren<QMessageBox*>().size(), 1);
    EXPECT_EQ(tray_->upgradeAddress(), "192.0.2.8");
    EXPECT_EQ(tray_->upgradePort(), 443);
    QKeyEvent escape(QEvent::KeyPress, Qt::Key_Escape, Qt::NoModifier);
    QApplication::sendEvent(tray_->upgradeBox(), &escape);
    ASSERT_TRUE(hastor_->WaitFor(2));
    EXPECT_EQ(hastor_->Messages()[1],
              R"({"jsonrpc":"2.0","method":"vdi_cancel_upgrade","params":{"event_id":5}})");
    EXPECT_FALSE(tray_->upgradeBox()->isVisible());
}

}  // namespace
