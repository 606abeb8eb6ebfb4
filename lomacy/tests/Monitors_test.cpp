// The session's monitor on a private X display with two monitors set side by
// side: the one under the pointer is chosen, its area (or the window
// manager's work area) sizes the desktop, and the settings' monitor entry
// sits at the origin.
#include <freerdp/settings.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "TestSupport.h"
#include "XSession.h"
#include "lomacy/ClientContext.h"
#include "xf_client.h"
#include "xf_monitor.h"

namespace {

class MonitorsTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(x_.Start(testsupport::XSession::Bare(640, 480)));
        for (const char* monitor : {"left 320/80x480/120+0+0", "right 320/80x480/120+320+0"}) {
            std::vector<std::string> argv = {"xrandr", "--setmonitor"};
            std::string setting(monitor);
            argv.push_back(setting.substr(0, setting.find(' ')));
            argv.push_back(setting.substr(setting.find(' ') + 1));
            argv.push_back("none");
            ASSERT_EQ(x_.Run(argv).first, 0) << monitor;
        }
        ASSERT_TRUE(client_.OpenDisplay(x_.display()));
        xfc_->atoms.NET_CURRENT_DESKTOP = client_.Intern("_NET_CURRENT_DESKTOP");
        xfc_->atoms.NET_WORKAREA = client_.Intern("_NET_WORKAREA");
        settings_ = client_.Settings();
        settings_->DesktopWidth = 1024;
        settings_->DesktopHeight = 768;
    }

    testsupport::XSession x_;
    testsupport::LomacyClientContext client_;
    xf_context* xfc_ = client_.get();
    rdpSettings* settings_ = nullptr;
};

TEST_F(MonitorsTest, TheMonitorUnderThePointerWithoutAWorkArea) {
    ASSERT_EQ(x_.Run({"xdotool", "mousemove", "400", "100"}).first, 0);
    UINT32 width = 0;
    UINT32 height = 0;
    ASSERT_TRUE(xf_detect_monitors(xfc_, &width, &height));
    // The two halves, then the output's own monitor, which the X server
    // lists after the ones set by hand.
    EXPECT_EQ(xfc_->vscreen.nmonitors, 3);
    EXPECT_EQ(settings_->NumMonitorIds, 1u);
    EXPECT_EQ(settings_->MonitorIds[0], 1u);
    EXPECT_EQ(xfc_->workArea.x, 320);
    EXPECT_EQ(xfc_->workArea.y, 0);
    EXPECT_EQ(xfc_->workArea.width, 320);
    EXPECT_EQ(xfc_->workArea.height, 480);
    ASSERT_EQ(settings_->MonitorCount, 1u);
    const rdpMonitor& entry = settings_->MonitorDefArray[0];
    EXPECT_EQ(entry.x, 0);
    EXPECT_EQ(entry.y, 0);
    EXPECT_EQ(entry.width, 320);
    EXPECT_EQ(entry.height, 480);
    EXPECT_TRUE(entry.is_primary);
    EXPECT_EQ(entry.orig_screen, 1u);
    EXPECT_EQ(settings_->MonitorLocalShiftX, 320u);
    EXPECT_EQ(width, 320u);
    EXPECT_EQ(height, 480u);
    EXPECT_TRUE(settings_->SupportMonitorLayoutPdu);

    // The first choice stays, wherever the pointer goes later.
    ASSERT_EQ(x_.Run({"xdotool", "mousemove", "10", "10"}).first, 0);
    ASSERT_TRUE(xf_detect_monitors(xfc_, &width, &height));
    EXPECT_EQ(settings_->MonitorIds[0], 1u);
    EXPECT_EQ(settings_->MonitorLocalShiftX, 320u);
}

TEST_F(MonitorsTest, TheWindowManagersWorkAreaOfTheCurrentDesktop) {
    ASSERT_EQ(x_.Run({"xdotool", "mousemove", "10", "10"}).first, 0);
    ASSERT_EQ(x_.Run({"xprop", "-root", "-f", "_NET_CURRENT_DESKTOP", "32c", "-set",
                      "_NET_CURRENT_DESKTOP", "1"})
                  .first,
              0);
    ASSERT_EQ(x_.Run({"xprop", "-root", "-f", "_NET_WORKAREA", "32c", "-set", "_NET_WORKAREA",
                      "0,0,640,480,0,20,640,440"})
                  .first,
              0);
    UINT32 width = 0;
    UINT32 height = 0;
    ASSERT_TRUE(xf_detect_monitors(xfc_, &width, &height));
    EXPECT_EQ(settings_->MonitorIds[0], 0u);
    EXPECT_EQ(xfc_->workArea.y, 20);
    EXPECT_EQ(xfc_->workArea.width, 640);
    EXPECT_EQ(xfc_->workArea.height, 440);
    // No wider than the chosen monitor, as high as the work area.
    EXPECT_EQ(width, 320u);
    EXPECT_EQ(height, 440u);
    EXPECT_EQ(xfc_->vscreen.area.top, 20);
    EXPECT_EQ(xfc_->vscreen.area.bottom, 459);
}

TEST_F(MonitorsTest, MissingArgumentsFail) {
    UINT32 width = 0;
    EXPECT_FALSE(xf_detect_monitors(nullptr, &width, &width));
    EXPECT_FALSE(xf_detect_monitors(xfc_, nullptr, &width));
}

}  // namespace
