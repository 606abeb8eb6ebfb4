// The hardware drawing mode over a real connection: lomacy's client context,
// with the library's renderer turned off, against the test RDP server, whose
// coordinate-coded screen arrives as uncompressed surface bits, then a drawing
// order and a bitmap update, all to land in the session pixmap where the server drew.
#include <freerdp/client.h>
#include <freerdp/freerdp.h>
#include <freerdp/settings.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "RdpTestClient.h"
#include "TestSupport.h"
#include "XSession.h"
#include "xf_client.h"

// After gtest, whose names Xlib's macros would take.
#include <X11/Xlib.h>

namespace {

// The colour the server paints at (x, y), as 0xRRGGBB.
uint32_t CodedRgb(uint32_t x, uint32_t y) {
    const uint32_t red = ((x >> 8) & 0x0F) | (((y >> 8) & 0x0F) << 4);
    return (red << 16) | ((y & 0xFF) << 8) | (x & 0xFF);
}

class HardwareDrawingOverRdp : public ::testing::Test {
protected:
    void TearDown() override {
        if (context_ != nullptr) {
            freerdp_client_stop(context_);
            freerdp_client_context_free(context_);
        }
        if (display_ != nullptr) {
            XCloseDisplay(display_);
        }
    }

    uint32_t Pixel(Drawable drawable, int x, int y) {
        XImage* image = XGetImage(display_, drawable, x, y, 1, 1, AllPlanes, ZPixmap);
        if (image == nullptr) {
            return 0xDEADBEEF;
        }
        const uint32_t pixel = XGetPixel(image, 0, 0) & 0xFFFFFF;
        XDestroyImage(image);
        return pixel;
    }

    testsupport::TempRoot root_;
    testsupport::XSession x_;
    lomacytest::RdpPeerProcess peer_;
    rdpContext* context_ = nullptr;
    Display* display_ = nullptr;
};

TEST_F(HardwareDrawingOverRdp, SurfaceBitsOrdersAndBitmapsLandInTheSessionPixmap) {
    ASSERT_TRUE(x_.Start(testsupport::XSession::Bare(300, 270)));
    setenv("DISPLAY", x_.display().c_str(), 1);
    ASSERT_TRUE(peer_.Start(root_.MakeDir("/peer"),
                            "opaque 40 30 20 10 0x0000FF\nbitmap 120 60 16 8 0x00FF00\n"));

    RDP_CLIENT_ENTRY_POINTS entryPoints{};
    entryPoints.Version = RDP_CLIENT_INTERFACE_VERSION;
    entryPoints.Size = sizeof entryPoints;
    RdpClientEntry(&entryPoints);
    context_ = freerdp_client_context_new(&entryPoints);
    ASSERT_NE(context_, nullptr);
    rdpSettings* settings = context_->settings;
    ASSERT_TRUE(freerdp_settings_set_string(settings, FreeRDP_ServerHostname, "127.0.0.1"));
    settings->ServerPort = static_cast<UINT32>(peer_.port());
    ASSERT_TRUE(freerdp_settings_set_string(settings, FreeRDP_Username, "tester"));
    ASSERT_TRUE(freerdp_settings_set_string(settings, FreeRDP_Password, "secret"));
    settings->ColorDepth = 32;
    settings->SoftwareGdi = FALSE;
    settings->RedirectClipboard = FALSE;  // the clipboard is not linked in here
    ASSERT_EQ(freerdp_client_start(context_), 0);

    ASSERT_TRUE(peer_.WaitFor("\"event\":\"screen\""));
    auto* xfc = reinterpret_cast<xf_context*>(context_);
    display_ = XOpenDisplay(x_.display().c_str());
    ASSERT_NE(display_, nullptr);
    // The pixmap is made at post-connect, which may run after the server has
    // sent the screen: the updates wait in the connection until then.
    Pixmap pixmap = 0;
    ASSERT_TRUE(testsupport::WaitUntil(
        [&] { return (pixmap = __atomic_load_n(&xfc->primaryPixmap, __ATOMIC_ACQUIRE)) != 0; },
        30000));
    // The last tile drawn is the bottom-right one.
    ASSERT_TRUE(testsupport::WaitUntil(
        [&] { return Pixel(pixmap, 299, 269) == CodedRgb(299, 269); }, 30000));
    const std::pair<int, int> points[] = {{0, 0},   {299, 0}, {0, 269},   {299, 269},
                                          {63, 64}, {64, 63}, {257, 258}, {150, 100}};
    for (const auto& p : points) {
        EXPECT_EQ(Pixel(pixmap, p.first, p.second), CodedRgb(p.first, p.second))
            << p.first << "," << p.second;
    }
    // Then the drawing order: a red rectangle over the coded screen.
    ASSERT_TRUE(peer_.WaitFor("\"kind\":\"opaque\",\"ok\":true"));
    ASSERT_TRUE(testsupport::WaitUntil([&] { return Pixel(pixmap, 59, 39) == 0xFF0000u; }, 30000));
    EXPECT_EQ(Pixel(pixmap, 40, 30), 0xFF0000u);
    EXPECT_EQ(Pixel(pixmap, 60, 40), CodedRgb(60, 40));
    EXPECT_EQ(Pixel(pixmap, 39, 29), CodedRgb(39, 29));
    // And the bitmap update, through lomacy's bitmap objects.
    ASSERT_TRUE(peer_.WaitFor("\"event\":\"bitmap\",\"ok\":true"));
    ASSERT_TRUE(testsupport::WaitUntil([&] { return Pixel(pixmap, 135, 67) == 0x00FF00u; }, 30000));
    EXPECT_EQ(Pixel(pixmap, 120, 60), 0x00FF00u);
    EXPECT_EQ(Pixel(pixmap, 136, 68), CodedRgb(136, 68));
}

}  // namespace
