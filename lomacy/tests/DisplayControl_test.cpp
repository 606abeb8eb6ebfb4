// Display control and the desktop size: the one layout of the session's size
// sent once the server announces display control (and never when dynamic
// resolution is off), the pause between sends and a failed send tried
// again, the monitor layout on a screen change, the frame images rebuilt on
// a server desktop resize, the monitor that stands in for a chosen one that
// went away; and the whole path against the RDP test server.
#include <freerdp/addin.h>
#include <freerdp/client.h>
#include <freerdp/client/channels.h>
#include <freerdp/client/cmdline.h>
#include <freerdp/event.h>
#include <freerdp/gdi/gdi.h>
#include <gtest/gtest.h>
#include <winpr/synch.h>
#include <winpr/sysinfo.h>

#include <atomic>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "RdpTestClient.h"
#include "TestSupport.h"
#include "XSession.h"
#include "lomacy/ClientContext.h"
#include "xf_channels.h"
#include "xf_client.h"
#include "xf_disp.h"
#include "xf_monitor.h"

// After gtest, whose names Xlib's macros would take.
#include <X11/Xlib.h>
#include <X11/extensions/Xrandr.h>

namespace {

// What the fake channel was asked to send, and what it answers.
struct SentLayouts {
    // Every call the fake channel gets is recorded under this mutex, and the answer it gives is
    // set under it too, so a test can make later sends fail.
    std::mutex mutex;
    // One entry per call, in call order, each a copy of the monitors passed to that call.
    std::vector<std::vector<DISPLAY_CONTROL_MONITOR_LAYOUT>> calls;
    UINT result = CHANNEL_RC_OK;
};
// Shared by every test in this file, so the fixture and the tests that do not use it clear it
// before they send.
SentLayouts g_sent;

// Stands in for the channel's SendMonitorLayout. It copies `count` layouts from `monitors` so the
// test can read them after the call returns, then returns whatever `g_sent.result` holds at that
// moment.
UINT RecordLayout(DispClientContext*, UINT32 count, DISPLAY_CONTROL_MONITOR_LAYOUT* monitors) {
    std::lock_guard<std::mutex> lock(g_sent.mutex);
    g_sent.calls.emplace_back(monitors, monitors + count);
    return g_sent.result;
}

// The tick count the record measures its pause on.
std::atomic<UINT64> g_now{1000000};
// Installed as xf_disp_tick_count in SetUp. The clock stays at 1000000, so the tests control the
// pause by setting lastSentDate relative to it instead of waiting.
UINT64 FakeTickCount() {
    return g_now.load();
}

// The number of sends so far, read under the same lock the fake channel writes under.
size_t SentCount() {
    std::lock_guard<std::mutex> lock(g_sent.mutex);
    return g_sent.calls.size();
}

// A client context as FreeRDP makes it (settings and event hub), on a
// private X display, with the drawing fields the resize needs.
class DispTest : public ::testing::Test {
protected:
    // Each test starts from an empty record of sends and a channel that succeeds, on its own 640 x
    // 480 X session. The desktop size is 1920 x 1080, larger than that screen, and the
    // first-layout test expects exactly those numbers.
    void SetUp() override {
        {
            std::lock_guard<std::mutex> lock(g_sent.mutex);
            g_sent.calls.clear();
            g_sent.result = CHANNEL_RC_OK;
        }
        ASSERT_TRUE(x_.Start(testsupport::XSession::Bare(640, 480)));
        ASSERT_NE(xfc_, nullptr);
        settings_ = client_.Settings();
        settings_->DesktopWidth = 1920;
        settings_->DesktopHeight = 1080;
        ASSERT_TRUE(client_.OpenDisplay(x_.display()));
        client_.UseDefaultVisual();
        xfc_->scanlinePad = 32;
        client_.CreateLocks();
        xfc_->atoms.NET_CURRENT_DESKTOP = client_.Intern("_NET_CURRENT_DESKTOP");
        xfc_->atoms.NET_WORKAREA = client_.Intern("_NET_WORKAREA");
        // Sends go to RecordLayout instead of a real channel.
        disp_.SendMonitorLayout = RecordLayout;
        // TearDown puts the real tick source back, so later tests and the library see true time
        // again.
        xf_disp_tick_count = FakeTickCount;
    }

    // SetUp's assertions can stop before the context exists; in that case there is nothing to
    // release.
    void TearDown() override {
        if (xfc_ == nullptr) {
            return;
        }
        xf_disp_free(xfc_->dispContext);
        xfc_->dispContext = nullptr;
        // The frame image's data is the GDI primary buffer, which gdi_free releases. Clearing the
        // pointer first keeps XDestroyImage, which frees an image's data, from freeing it as well.
        if (xfc_->image != nullptr) {
            xfc_->image->data = nullptr;
            XDestroyImage(xfc_->image);
        }
        // The background image owns its own pixels, so it is destroyed whole.
        if (xfc_->transBgImage != nullptr) {
            XDestroyImage(xfc_->transBgImage);
        }
        if (xfc_->primaryPixmap != 0) {
            XFreePixmap(xfc_->display, xfc_->primaryPixmap);
        }
        // Only the tests that called gdi_init have a GDI to free.
        if (client_.rdp()->gdi != nullptr) {
            gdi_free(client_.instance());
        }
        xf_disp_tick_count = winpr_GetTickCount64;
    }

    // Makes a record and links it to the fake channel `disp_`. It returns nullptr if either step
    // fails. The record is kept in xfc_->dispContext even then, so TearDown still frees it.
    xfDispContext* NewLinkedRecord() {
        xfc_->dispContext = xf_disp_new(xfc_);
        if (xfc_->dispContext == nullptr || !xf_disp_init(xfc_->dispContext, &disp_)) {
            return nullptr;
        }
        return xfc_->dispContext;
    }

    // Publishes a timer event on the context's event hub, as the library's timer would. In this
    // fixture nothing else publishes one, so each call is one tick for the record.
    void Timer() {
        TimerEventArgs e;
        EventArgsInit(&e, "test");
        e.now = winpr_GetTickCount64();
        PubSub_OnTimer(instance_->context->pubSub, instance_->context, &e);
    }

    // Publishes an activation. The first-layout test shows a first activation sends nothing, while
    // a later one sends the pending change.
    void Activated(bool first) {
        ActivatedEventArgs e;
        EventArgsInit(&e, "test");
        e.firstActivation = first ? TRUE : FALSE;
        PubSub_OnActivated(instance_->context->pubSub, instance_->context, &e);
    }

    testsupport::XSession x_;
    testsupport::LomacyClientContext client_{
        testsupport::LomacyClientContext::Kind::FreeRdpInstance};
    // These two read `client_`, which is declared before them, so it already exists when they are
    // initialised.
    freerdp* instance_ = client_.instance();
    xf_context* xfc_ = client_.get();
    rdpSettings* settings_ = nullptr;
    // A zeroed fake channel context; xf_disp_init fills in `custom` and the capabilities callback.
    DispClientContext disp_ = {};
};

TEST_F(DispTest, OneLayoutOfTheDesktopSizeOnceTheServerAnnouncesDisplayControl) {
    settings_->DynamicResolutionUpdate = TRUE;
    // Scale factors other than the ones last sent (none yet) make the first
    // layout; with the library's defaults of 0 nothing would differ.
    settings_->DesktopScaleFactor = 100;
    settings_->DeviceScaleFactor = 100;
    // The record is made without linking it yet, so the next tick checks the case of no channel.
    xfc_->dispContext = xf_disp_new(xfc_);
    ASSERT_NE(xfc_->dispContext, nullptr);
    xfDispContext* record = xfc_->dispContext;
    Timer();  // no channel yet
    ASSERT_TRUE(xf_disp_init(record, &disp_));
    // Linking stores the record as the channel's `custom` and installs the capabilities callback.
    EXPECT_EQ(disp_.custom, record);
    ASSERT_EQ(disp_.DisplayControlCaps, xf_DisplayControlCaps);
    Timer();  // no capabilities yet
    EXPECT_EQ(SentCount(), 0u);

    // Announcing the capabilities (16 monitors, at most 8192 x 8192) marks the record activated;
    // the next tick may then send.
    EXPECT_EQ(disp_.DisplayControlCaps(&disp_, 16, 8192, 8192), CHANNEL_RC_OK);
    EXPECT_TRUE(record->activated);
    Timer();
    ASSERT_EQ(SentCount(), 1u);
    // at(0) stops the test with an exception rather than reading past an empty call.
    const DISPLAY_CONTROL_MONITOR_LAYOUT layout = g_sent.calls[0].at(0);
    EXPECT_EQ(g_sent.calls[0].size(), 1u);
    EXPECT_EQ(layout.Flags, static_cast<UINT32>(DISPLAY_CONTROL_MONITOR_PRIMARY));
    EXPECT_EQ(layout.Left, 0);
    EXPECT_EQ(layout.Top, 0);
    EXPECT_EQ(layout.Width, 1920u);
    EXPECT_EQ(layout.Height, 1080u);
    // Millimetres at 75 dots per inch: 1920 / 75 = 25 inches, 1080 / 75 = 14.
    EXPECT_EQ(layout.PhysicalWidth, 635u);
    EXPECT_EQ(layout.PhysicalHeight, 355u);
    EXPECT_EQ(layout.Orientation, settings_->DesktopOrientation);
    EXPECT_EQ(layout.DesktopScaleFactor, settings_->DesktopScaleFactor);
    EXPECT_EQ(layout.DeviceScaleFactor, settings_->DeviceScaleFactor);

    // What happens on each later tick or activation; `age` lets the pause
    // between sends pass.
    struct Step {
        const char* what;
        std::function<void()> act;
        bool age;
        UINT answer;
        size_t sends;
        int lastSentWidth;
    };
    auto tick = [this] { Timer(); };
    // Traced: a change of width to 1280 inside the pause sends nothing. Once the pause has passed
    // it is sent, but the error answer leaves lastSentWidth at 1920. The next tick sends it again
    // and then records 1280. A scale change alone sends a fourth time, and a first activation
    // sends nothing.
    const Step steps[] = {
        {"nothing changed", tick, true, CHANNEL_RC_OK, 1, 1920},
        {"a change within the pause",
         [&] {
             record->targetWidth = 1280;
             Timer();
         },
         false, CHANNEL_RC_OK, 1, 1920},
        {"a failed send", tick, true, ERROR_INTERNAL_ERROR, 2, 1920},
        {"the same send tried again", tick, true, CHANNEL_RC_OK, 3, 1280},
        {"a scale change",
         [&] {
             settings_->DesktopScaleFactor = 150;
             Timer();
         },
         true, CHANNEL_RC_OK, 4, 1280},
        {"a first activation",
         [&] {
             record->targetWidth = 1024;
             Activated(true);
         },
         true, CHANNEL_RC_OK, 4, 1280},
    };
    for (const Step& step : steps) {
        // The pause since the last send has passed, or not quite.
        record->lastSentDate = g_now - (step.age ? kDispResizeInterval : kDispResizeInterval - 1);
        {
            std::lock_guard<std::mutex> lock(g_sent.mutex);
            g_sent.result = step.answer;
        }
        step.act();
        EXPECT_EQ(SentCount(), step.sends) << step.what;
        EXPECT_EQ(record->lastSentWidth, step.lastSentWidth) << step.what;
    }
    // A later activation sends the pending change.
    record->lastSentDate = 0;
    Activated(false);
    ASSERT_EQ(SentCount(), 5u);
    EXPECT_EQ(g_sent.calls[4].at(0).Width, 1024u);
    EXPECT_EQ(g_sent.calls[4].at(0).DesktopScaleFactor, 150u);

    // Unlinked, the channel is left alone.
    EXPECT_TRUE(xf_disp_uninit(record, &disp_));
    EXPECT_EQ(disp_.custom, nullptr);
    record->targetWidth = 800;
    record->lastSentDate = 0;
    Timer();
    EXPECT_EQ(SentCount(), 5u);
    EXPECT_FALSE(xf_disp_uninit(record, nullptr));
}

// Dynamic resolution off installs no capabilities callback at all. Full screen installs it but
// sends nothing. A scale of 0 matches what counts as already sent, so there is nothing to send.
// Two ticks show that a send happens at most once.
TEST_F(DispTest, NothingIsSentWithoutDynamicResolutionOrInFullScreen) {
    struct Case {
        BOOL dynamic;
        BOOL fullscreen;
        UINT32 scale;
        bool capsInstalled;
        size_t sends;
    } const cases[] = {
        {FALSE, FALSE, 100, false, 0},
        {TRUE, TRUE, 100, true, 0},
        {TRUE, FALSE, 100, true, 1},
        // Everything already as sent: the desktop size and no scale factors.
        {TRUE, FALSE, 0, true, 0},
    };
    for (const Case& c : cases) {
        g_sent.calls.clear();
        // A fresh channel context for each case, so a callback installed in an earlier case cannot
        // make `capsInstalled` pass.
        disp_ = {};
        disp_.SendMonitorLayout = RecordLayout;
        settings_->DynamicResolutionUpdate = c.dynamic;
        settings_->Fullscreen = c.fullscreen;
        settings_->DesktopScaleFactor = c.scale;
        ASSERT_NE(NewLinkedRecord(), nullptr);
        EXPECT_EQ(disp_.DisplayControlCaps != nullptr, c.capsInstalled) << c.dynamic;
        if (disp_.DisplayControlCaps != nullptr) {
            EXPECT_EQ(disp_.DisplayControlCaps(&disp_, 1, 1, 1), CHANNEL_RC_OK);
        }
        Timer();
        Timer();
        EXPECT_EQ(SentCount(), c.sends) << c.dynamic << c.fullscreen << c.scale;
        // Each case frees its record, so the next one starts a new record with no sends
        // remembered.
        xf_disp_free(xfc_->dispContext);
        xfc_->dispContext = nullptr;
    }
}

TEST_F(DispTest, AScreenChangeSendsTheMonitorLayout) {
    // A 320 x 480 monitor on the right half, with the pointer on it. In full screen the layout
    // follows this monitor, not the whole screen.
    ASSERT_EQ(x_.Run({"xrandr", "--setmonitor", "right", "320/80x480/120+320+0", "none"}).first, 0);
    ASSERT_EQ(x_.Run({"xdotool", "mousemove", "400", "100"}).first, 0);
    settings_->DynamicResolutionUpdate = TRUE;
    settings_->Fullscreen = TRUE;
    xfDispContext* record = NewLinkedRecord();
    ASSERT_NE(record, nullptr);
    // Without RandR there would be no event base from which to build the change event below.
    ASSERT_TRUE(record->haveXRandr);

    XEvent other = {};
    other.type = KeymapNotify;
    // An event that is not a screen change is accepted and sends nothing.
    EXPECT_TRUE(xf_disp_handle_xevent(xfc_, &other));
    EXPECT_EQ(SentCount(), 0u);

    XEvent change = {};
    // RandR event numbers are offsets from the base the extension was given on this display.
    change.type = record->eventBase + RRScreenChangeNotify;
    EXPECT_TRUE(xf_disp_handle_xevent(xfc_, &change));
    ASSERT_EQ(SentCount(), 1u);
    ASSERT_EQ(g_sent.calls[0].size(), 1u);
    const DISPLAY_CONTROL_MONITOR_LAYOUT& layout = g_sent.calls[0][0];
    EXPECT_EQ(layout.Flags, static_cast<UINT32>(DISPLAY_CONTROL_MONITOR_PRIMARY));
    EXPECT_EQ(layout.Left, 0);  // shifted to the origin
    EXPECT_EQ(layout.Width, 320u);
    EXPECT_EQ(layout.Height, 480u);

    {
        std::lock_guard<std::mutex> lock(g_sent.mutex);
        g_sent.result = ERROR_INTERNAL_ERROR;
    }
    // A send that fails makes the handler answer false.
    EXPECT_FALSE(xf_disp_handle_xevent(xfc_, &change));
    xf_disp_uninit(record, &disp_);
    EXPECT_TRUE(xf_disp_handle_xevent(xfc_, &change));  // no channel: nothing to do
    EXPECT_EQ(SentCount(), 2u);

    xf_disp_free(record);
    xfc_->dispContext = nullptr;
    // With no record, or no context, the handler answers false.
    EXPECT_FALSE(xf_disp_handle_xevent(xfc_, &change));
    EXPECT_FALSE(xf_disp_handle_xevent(nullptr, &change));
}

// The pointer on the right of two monitors makes monitor 1 the chosen one.
TEST_F(DispTest, TheStandInForAChosenMonitorThatWentAwayIsCappedAtTheMaximumSize) {
    ASSERT_EQ(x_.Run({"xrandr", "--setmonitor", "left", "320/80x480/120+0+0", "none"}).first, 0);
    ASSERT_EQ(x_.Run({"xrandr", "--setmonitor", "right", "320/80x480/120+320+0", "none"}).first, 0);
    ASSERT_EQ(x_.Run({"xdotool", "mousemove", "400", "100"}).first, 0);
    UINT32 width = 0;
    UINT32 height = 0;
    ASSERT_TRUE(xf_detect_monitors(xfc_, &width, &height));
    ASSERT_EQ(settings_->MonitorIds[0], 1u);

    // Once both hand-made monitors are gone, only the output's own monitor is listed, while the
    // chosen id still says 1.
    for (const char* name : {"left", "right"}) {
        ASSERT_EQ(x_.Run({"xrandr", "--delmonitor", name}).first, 0);
    }
    ASSERT_EQ(x_.Run({"xprop", "-root", "-f", "_NET_CURRENT_DESKTOP", "32c", "-set",
                      "_NET_CURRENT_DESKTOP", "0"})
                  .first,
              0);
    ASSERT_EQ(x_.Run({"xprop", "-root", "-f", "_NET_WORKAREA", "32c", "-set", "_NET_WORKAREA",
                      "0,0,600,400"})
                  .first,
              0);
    // Worked through with the numbers below: the 640 x 480 screen has a work area of 600 x 400, so
    // the single entry that replaces monitor 1 is screen 0 at the origin, primary, and 600 x 400.
    ASSERT_TRUE(xf_detect_monitors(xfc_, &width, &height));
    ASSERT_EQ(xfc_->vscreen.nmonitors, 1);  // the output's own monitor only
    EXPECT_EQ(settings_->MonitorIds[0], 1u);
    ASSERT_EQ(settings_->MonitorCount, 1u);
    const rdpMonitor& entry = settings_->MonitorDefArray[0];
    EXPECT_EQ(entry.orig_screen, 0u);
    EXPECT_TRUE(entry.is_primary);
    EXPECT_EQ(entry.x, 0);
    EXPECT_EQ(entry.width, 600);
    EXPECT_EQ(entry.height, 400);
}

// The first case makes 15 strips 40 pixels wide, plus the output's own monitor, 16 in all, and
// they still give one entry. The second case adds m15, making 17, and nothing is listed; the size
// is then the whole 640 x 480 screen.
TEST_F(DispTest, MoreThanSixteenMonitorsCountAsNone) {
    // Monitors set by hand, then the output's own one, which the X server
    // lists last.
    struct Case {
        int added;
        int listed;
        UINT32 entries;
    } const cases[] = {{15, 16, 1}, {16, 0, 0}};
    // Kept across the cases, so the second case adds only the monitor that is still missing.
    int added = 0;
    for (const Case& c : cases) {
        for (; added < c.added; added++) {
            const std::string geometry = "40/10x480/120+" + std::to_string(added * 40) + "+0";
            ASSERT_EQ(
                x_.Run({"xrandr", "--setmonitor", "m" + std::to_string(added), geometry, "none"})
                    .first,
                0)
                << added;
        }
        UINT32 width = 0;
        UINT32 height = 0;
        ASSERT_TRUE(xf_detect_monitors(xfc_, &width, &height));
        EXPECT_EQ(xfc_->vscreen.nmonitors, c.listed) << c.added;
        EXPECT_EQ(settings_->MonitorCount, c.entries) << c.added;
        if (c.entries == 0) {
            // No monitor: the screen is the work area and the maximum size.
            EXPECT_EQ(width, 640u);
            EXPECT_EQ(height, 480u);
        }
    }
}

// Outside the fixture: a bare channel context and a hand reset of the shared record.
TEST(DispLayout, EachMonitorBecomesOneEntry) {
    struct Case {
        UINT32 orientation;
        UINT32 sent;
    } const orientations[] = {{0, 0}, {90, 90}, {180, 180}, {270, 270}, {45, 0}, {360, 0}};
    std::vector<rdpMonitor> monitors;
    for (size_t i = 0; i < std::size(orientations); i++) {
        rdpMonitor m = {};
        // The first monitor starts at x = -100. This call passes Left through as given, unlike the
        // screen change, which shifts the layout to the origin.
        m.x = static_cast<INT32>(i) * 100 - 100;
        m.y = 5;
        m.width = 100;
        m.height = 50;
        m.is_primary = i == 1;
        m.attributes.physicalWidth = 30;
        m.attributes.physicalHeight = 20;
        m.attributes.orientation = orientations[i].orientation;
        monitors.push_back(m);
    }
    DispClientContext disp = {};
    disp.SendMonitorLayout = RecordLayout;
    g_sent.calls.clear();
    g_sent.result = CHANNEL_RC_OK;
    ASSERT_EQ(xf_disp_send_layout(&disp, monitors.data(), static_cast<UINT32>(monitors.size())),
              CHANNEL_RC_OK);
    ASSERT_EQ(SentCount(), 1u);
    const auto& sent = g_sent.calls[0];
    ASSERT_EQ(sent.size(), monitors.size());
    for (size_t i = 0; i < sent.size(); i++) {
        EXPECT_EQ(sent[i].Orientation, orientations[i].sent) << i;
        EXPECT_EQ(sent[i].Flags, i == 1 ? 1u : 0u) << i;
        EXPECT_EQ(sent[i].Left, monitors[i].x) << i;
        EXPECT_EQ(sent[i].Top, 5);
        EXPECT_EQ(sent[i].Width, 100u);
        EXPECT_EQ(sent[i].PhysicalWidth, 30u);
        EXPECT_EQ(sent[i].PhysicalHeight, 20u);
    }
    // Nothing to send, and a channel that cannot send.
    EXPECT_EQ(xf_disp_send_layout(&disp, monitors.data(), 0), ERROR_INVALID_PARAMETER);
    disp.SendMonitorLayout = nullptr;
    EXPECT_EQ(xf_disp_send_layout(&disp, monitors.data(), 1), CHANNEL_RC_OK);
    EXPECT_EQ(SentCount(), 1u);
}

// The first resize builds the images at 320 x 200 over a GDI and a pixmap of that size. The
// second, at 640 x 400, must rebuild both images, stride and byte order to match the GDI, and the
// pixmap.
TEST_F(DispTest, AServerResizeRebuildsTheFrameImagesAtTheNewSize) {
    settings_->DesktopWidth = 320;
    settings_->DesktopHeight = 200;
    ASSERT_TRUE(gdi_init(instance_, PIXEL_FORMAT_BGRX32));
    xfc_->drawable = RootWindowOfScreen(xfc_->screen);
    xfc_->primaryPixmap =
        XCreatePixmap(xfc_->display, xfc_->drawable, 320, 200, static_cast<unsigned>(xfc_->depth));
    xfc_->drawTarget = xfc_->primaryPixmap;
    ASSERT_TRUE(xf_sw_desktop_resize(instance_->context));
    ASSERT_NE(xfc_->transBgImage, nullptr);
    EXPECT_EQ(xfc_->image->width, 320);

    settings_->DesktopWidth = 640;
    settings_->DesktopHeight = 400;
    ASSERT_TRUE(xf_sw_desktop_resize(instance_->context));
    rdpGdi* gdi = instance_->context->gdi;
    for (XImage* image : {xfc_->image, xfc_->transBgImage}) {
        ASSERT_NE(image, nullptr);
        EXPECT_EQ(image->width, 640);
        EXPECT_EQ(image->height, 400);
        EXPECT_EQ(image->bytes_per_line, static_cast<int>(gdi->stride));
        EXPECT_EQ(image->byte_order, LSBFirst);
    }
    // The frame image shows the GDI's buffer directly, while the background image keeps its own
    // copy.
    EXPECT_EQ(xfc_->image->data, reinterpret_cast<char*>(gdi->primary_buffer));
    EXPECT_NE(xfc_->transBgImage->data, xfc_->image->data);
    EXPECT_EQ(xfc_->drawTarget, xfc_->primaryPixmap);
    Window root = 0;
    int x = 0;
    int y = 0;
    unsigned width = 0;
    unsigned height = 0;
    unsigned border = 0;
    unsigned depth = 0;
    // The session pixmap itself was recreated at the new size, and drawTarget followed it.
    ASSERT_TRUE(XGetGeometry(xfc_->display, xfc_->primaryPixmap, &root, &x, &y, &width, &height,
                             &border, &depth));
    EXPECT_EQ(width, 640u);
    EXPECT_EQ(height, 400u);
    EXPECT_EQ(xfc_->scaledWidth, 640u);
}

// A session on the client context against the RDP test server: lomacy's
// channel handlers link display control, the record sends its layout on
// the library's timer, and the server's desktop resize reaches the
// software resize.
class DispServerTest : public DispTest {
protected:
    // Registers the channels built into the client library and lomacy's connect and disconnect
    // handlers before the add-ins load. This lets the display-control channel be linked to the
    // record once it connects.
    static BOOL PreConnect(freerdp* instance) {
        rdpContext* context = instance->context;
        // The stock channels are built into the client library.
        freerdp_register_addin_provider(freerdp_channels_load_static_addin_entry, 0);
        PubSub_SubscribeChannelConnected(context->pubSub, xf_OnChannelConnectedEventHandler);
        PubSub_SubscribeChannelDisconnected(context->pubSub, xf_OnChannelDisconnectedEventHandler);
        return freerdp_client_load_addins(context->channels, instance->settings);
    }
    static BOOL Paint(rdpContext*) { return TRUE; }
    // The GDI has to exist before any resize. The paint hooks do nothing, and server desktop
    // resizes go to the software resize under test. The record is made here; the channel handler
    // links it later.
    static BOOL PostConnect(freerdp* instance) {
        auto* xfc = reinterpret_cast<xf_context*>(instance->context);
        if (!gdi_init(instance, PIXEL_FORMAT_BGRX32)) {
            return FALSE;
        }
        instance->update->BeginPaint = Paint;
        instance->update->EndPaint = Paint;
        instance->update->DesktopResize = xf_sw_desktop_resize;
        xfc->dispContext = xf_disp_new(xfc);
        return xfc->dispContext != nullptr;
    }
    // Undoes PostConnect: it unsubscribes the handlers, then frees the record before the GDI.
    static void PostDisconnect(freerdp* instance) {
        auto* xfc = reinterpret_cast<xf_context*>(instance->context);
        PubSub_UnsubscribeChannelConnected(instance->context->pubSub,
                                           xf_OnChannelConnectedEventHandler);
        PubSub_UnsubscribeChannelDisconnected(instance->context->pubSub,
                                              xf_OnChannelDisconnectedEventHandler);
        xf_disp_free(xfc->dispContext);
        xfc->dispContext = nullptr;
        gdi_free(instance);
    }

    // `script` tells the test server what to do after connecting, such as a desktop resize.
    bool Connect(const std::string& script) {
        if (!peer_.Start(root_.MakeDir("/peer"), script)) {
            return false;
        }
        freerdp_settings_set_string(settings_, FreeRDP_ServerHostname, "127.0.0.1");
        settings_->ServerPort = static_cast<UINT32>(peer_.port());
        freerdp_settings_set_string(settings_, FreeRDP_Username, "tester");
        freerdp_settings_set_string(settings_, FreeRDP_Password, "secret");
        // TLS only, with the test server's certificate accepted, so no credentials check beyond
        // the fixed user and password.
        settings_->NlaSecurity = FALSE;
        settings_->RdpSecurity = FALSE;
        settings_->TlsSecurity = TRUE;
        settings_->IgnoreCertificate = TRUE;
        settings_->SoftwareGdi = TRUE;
        settings_->SurfaceCommandsEnabled = TRUE;
        settings_->ColorDepth = 32;
        settings_->DesktopWidth = 320;
        settings_->DesktopHeight = 200;
        settings_->TcpConnectTimeout = 30000;
        // Display control alone: channels nobody answers would end the session.
        settings_->RedirectClipboard = FALSE;
        settings_->DeviceRedirection = FALSE;
        settings_->AudioPlayback = FALSE;
        settings_->SupportDisplayControl = TRUE;
        settings_->DynamicResolutionUpdate = TRUE;
        settings_->DesktopScaleFactor = 100;
        settings_->DeviceScaleFactor = 100;
        instance_->PreConnect = PreConnect;
        instance_->PostConnect = PostConnect;
        instance_->PostDisconnect = PostDisconnect;
        // The session pixmap starts at the connection's 320 x 200 desktop size.
        xfc_->drawable = RootWindowOfScreen(xfc_->screen);
        xfc_->primaryPixmap = XCreatePixmap(xfc_->display, xfc_->drawable, 320, 200,
                                            static_cast<unsigned>(xfc_->depth));
        if (!freerdp_connect(instance_)) {
            return false;
        }
        connected_ = true;
        // Runs the connection on its own thread. It waits at most 100 ms on the library's handles
        // and stops when there are none, when a check fails, or when the session is to end. Each
        // pass also ticks the record.
        loop_ = std::thread([this] {
            while (!stop_) {
                HANDLE handles[64];
                DWORD count = freerdp_get_event_handles(instance_->context, handles, 64);
                if (count == 0) {
                    break;
                }
                WaitForMultipleObjects(count, handles, FALSE, 100);
                if (!freerdp_check_event_handles(instance_->context) ||
                    freerdp_shall_disconnect(instance_)) {
                    break;
                }
                // The stock library publishes no timer of its own.
                Timer();
            }
        });
        return true;
    }

    // The loop is stopped and joined before the disconnect, so that thread no longer uses the
    // instance while it is torn down. The base TearDown then frees what remains.
    void TearDown() override {
        stop_ = true;
        if (loop_.joinable()) {
            loop_.join();
        }
        if (connected_) {
            freerdp_disconnect(instance_);
        }
        peer_.Stop();
        DispTest::TearDown();
    }

    // The size of the frame image, read under the X lock the resize holds.
    std::pair<int, int> ImageSize() {
        xf_x11_lock(xfc_, __func__);
        // Before the first resize there is no image, and the size reads as 0 x 0.
        std::pair<int, int> size = xfc_->image != nullptr
                                       ? std::make_pair(xfc_->image->width, xfc_->image->height)
                                       : std::make_pair(0, 0);
        xf_x11_unlock(xfc_, __func__);
        return size;
    }

    testsupport::TempRoot root_;
    lomacytest::RdpPeerProcess peer_;
    std::thread loop_;
    std::atomic<bool> stop_{false};
    bool connected_ = false;
};

TEST_F(DispServerTest, TheLayoutReachesTheServerAndItsResizeReachesTheFrameImages) {
    // The server answers the layout and then resizes the desktop to 400 x 300.
    ASSERT_TRUE(Connect("resize 400 300\n"));
    ASSERT_TRUE(peer_.WaitFor("\"event\":\"disp_layout\""))
        << testing::PrintToString(peer_.Record());
    const std::vector<std::string> layouts = peer_.Lines("\"event\":\"disp_layout\"");
    ASSERT_FALSE(layouts.empty());
    // The desktop size of the connection; 320 / 75 = 4 inches, 200 / 75 = 2.
    for (const char* field :
         {"\"monitors\":1,", "\"flags\":1,", "\"left\":0,", "\"top\":0,", "\"width\":320,",
          "\"height\":200,", "\"pwidth\":101,", "\"pheight\":50,"}) {
        EXPECT_NE(layouts[0].find(field), std::string::npos) << layouts[0] << " " << field;
    }

    ASSERT_TRUE(peer_.WaitFor("\"event\":\"resized\""));
    // The screen again, at the new size: 13 x 10 tiles of 32.
    ASSERT_TRUE(peer_.WaitFor("\"tiles\":130"));
    // The resize runs on the loop thread, so the test waits up to 30 seconds for the frame image
    // to reach the new size.
    EXPECT_TRUE(
        testsupport::WaitUntil([this] { return ImageSize() == std::make_pair(400, 300); }, 30000));
    // The background image is read under the same X lock the resize holds.
    xf_x11_lock(xfc_, __func__);
    ASSERT_NE(xfc_->transBgImage, nullptr);
    EXPECT_EQ(xfc_->transBgImage->width, 400);
    EXPECT_EQ(xfc_->transBgImage->height, 300);
    xf_x11_unlock(xfc_, __func__);
}

}  // namespace

namespace {

// lomacy's own client context and client thread, as the program runs them,
// against the test server: nothing in the test publishes a timer, so what
// reaches the server comes from the client's own loop.
class DispClientThreadTest : public ::testing::Test {
protected:
    // The client thread is stopped before its context is freed.
    void TearDown() override {
        if (context_ != nullptr) {
            freerdp_client_stop(context_);
            freerdp_client_context_free(context_);
        }
        peer_.Stop();
    }

    // DISPLAY points lomacy's client at the test's own X server. The test server gets no script,
    // and Start answers true when freerdp_client_start returns 0.
    bool Start(BOOL fullscreen) {
        setenv("DISPLAY", x_.display().c_str(), 1);
        if (!peer_.Start(root_.MakeDir("/peer"), "")) {
            return false;
        }
        RDP_CLIENT_ENTRY_POINTS entryPoints{};
        entryPoints.Version = RDP_CLIENT_INTERFACE_VERSION;
        entryPoints.Size = sizeof entryPoints;
        RdpClientEntry(&entryPoints);
        context_ = freerdp_client_context_new(&entryPoints);
        if (context_ == nullptr) {
            return false;
        }
        rdpSettings* settings = context_->settings;
        freerdp_settings_set_string(settings, FreeRDP_ServerHostname, "127.0.0.1");
        settings->ServerPort = static_cast<UINT32>(peer_.port());
        freerdp_settings_set_string(settings, FreeRDP_Username, "tester");
        freerdp_settings_set_string(settings, FreeRDP_Password, "secret");
        settings->ColorDepth = 32;
        settings->SoftwareGdi = TRUE;
        // Display control with dynamic resolution, at a scale of 100, so the first layout carries
        // the session's size and that scale.
        settings->RedirectClipboard = FALSE;  // the clipboard is not linked in here
        settings->SupportDisplayControl = TRUE;
        settings->DynamicResolutionUpdate = TRUE;
        settings->Fullscreen = fullscreen;
        settings->DesktopScaleFactor = 100;
        settings->DeviceScaleFactor = 100;
        return freerdp_client_start(context_) == 0;
    }

    testsupport::TempRoot root_;
    testsupport::XSession x_;
    lomacytest::RdpPeerProcess peer_;
    rdpContext* context_ = nullptr;
};

TEST_F(DispClientThreadTest, TheServerHearsTheSessionsSizeOnceItAnnouncesDisplayControl) {
    ASSERT_TRUE(x_.Start(testsupport::XSession::Bare(640, 480)));
    // Two monitors; the pointer on the right one. The desktop is still the
    // whole screen.
    ASSERT_EQ(x_.Run({"xrandr", "--setmonitor", "left", "320/80x480/120+0+0", "none"}).first, 0);
    ASSERT_EQ(x_.Run({"xrandr", "--setmonitor", "right", "320/80x480/120+320+0", "none"}).first, 0);
    ASSERT_EQ(x_.Run({"xdotool", "mousemove", "400", "100"}).first, 0);
    // Not full screen: the layout is the whole 640 x 480 screen, whatever the monitors say.
    ASSERT_TRUE(Start(FALSE));
    ASSERT_TRUE(peer_.WaitFor("\"event\":\"disp_caps\""));
    ASSERT_TRUE(peer_.WaitFor("\"event\":\"disp_layout\""))
        << testing::PrintToString(peer_.Record());
    const std::vector<std::string> layouts = peer_.Lines("\"event\":\"disp_layout\"");
    // 640 / 75 = 8 inches, 480 / 75 = 6.
    for (const char* field :
         {"\"monitors\":1,", "\"flags\":1,", "\"left\":0,", "\"top\":0,", "\"width\":640,",
          "\"height\":480,", "\"pwidth\":203,", "\"pheight\":152,", "\"desktop_scale\":100,"}) {
        EXPECT_NE(layouts[0].find(field), std::string::npos) << layouts[0] << " " << field;
    }
}

}  // namespace

namespace {

// In full screen the session follows the local monitors: the monitor made
// smaller with RandR while the session runs reaches the server as a new
// layout, through lomacy's own X event pump.
TEST_F(DispClientThreadTest, InFullScreenAMonitorChangeReachesTheServer) {
    // In full screen with the pointer on the single 640 x 480 output.
    ASSERT_TRUE(x_.Start(testsupport::XSession::Bare(640, 480)));
    ASSERT_EQ(x_.Run({"xdotool", "mousemove", "100", "100"}).first, 0);
    ASSERT_TRUE(Start(TRUE));
    ASSERT_TRUE(peer_.WaitFor("\"event\":\"disp_caps\""));
    // An xrandr modeline for a 320 x 240 mode at a 10 MHz clock.
    ASSERT_EQ(x_.Run({"xrandr", "--newmode", "small", "10", "320", "330", "340", "350", "240",
                      "250", "260", "270"})
                  .first,
              0);
    // The bare session's output is named "screen". Switching it to the new mode is the monitor
    // change the client must see.
    ASSERT_EQ(x_.Run({"xrandr", "--addmode", "screen", "small"}).first, 0);
    ASSERT_EQ(x_.Run({"xrandr", "--output", "screen", "--mode", "small"}).first, 0);
    // The layout that follows the change is recognised by its new width; it should still be one
    // primary monitor at the origin, 240 high.
    ASSERT_TRUE(peer_.WaitFor("\"width\":320,")) << testing::PrintToString(peer_.Record());
    const std::vector<std::string> layouts = peer_.Lines("\"width\":320,");
    for (const char* field :
         {"\"monitors\":1,", "\"flags\":1,", "\"left\":0,", "\"top\":0,", "\"height\":240,"}) {
        EXPECT_NE(layouts[0].find(field), std::string::npos) << layouts[0] << " " << field;
    }
}

}  // namespace
