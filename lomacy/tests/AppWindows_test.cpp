// The application windows' arithmetic that needs no display: where a
// window's rectangle sits on the work area (snap types), how a creation
// rectangle is fitted into the virtual screen, the window icon read from
// its block and turned into _NET_WM_ICON values, and the event names; and on
// a bare X server the window types chosen from the remote styles and the
// state waits without a window manager.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "XSession.h"
#include "lomacy/ClientContext.h"
#include "xf_client.h"
#include "xf_event.h"
#include "xf_rail.h"
#include "xf_window.h"

// After gtest, whose names Xlib's macros would take.
#include <X11/Xatom.h>
#include <X11/Xlib.h>

namespace {

TEST(SnapTypes, ClassifyTheRectangleOnTheWorkArea) {
    struct Case {
        int x, y, w, h;
        int ww;  // work-area width; the area is (0, 0, ww, 1040)
        bool maximized;
        int type;
    } const cases[] = {
        {0, 0, 1920, 1040, 1920, false, 7},
        {0, 0, 960, 520, 1920, false, 1},
        {960, 0, 960, 520, 1920, false, 2},
        {0, 520, 960, 520, 1920, false, 3},
        {960, 520, 960, 520, 1920, false, 4},
        {0, 0, 960, 1040, 1920, false, 5},
        {960, 0, 960, 1040, 1920, false, 6},
        {300, 0, 500, 1040, 1920, false, 8},
        // On an odd width the half is 959: 960 is no half, only full height.
        {0, 0, 960, 1040, 1919, false, 8},
        {10, 10, 300, 200, 1920, false, 0},
        {10, 10, 300, 200, 1920, true, 7},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(xf_snap_type_of(c.x, c.y, c.w, c.h, 0, 0, c.ww, 1040, c.maximized), c.type)
            << c.x << "," << c.y << " " << c.w << "x" << c.h << " on " << c.ww;
    }
    EXPECT_STREQ(xf_snap_type_name(5), "left-half screen");
    EXPECT_STREQ(xf_snap_type_name(8), "full-hight");
    EXPECT_STREQ(xf_snap_type_name(9), "unknow");
    EXPECT_STREQ(xf_rail_state_name(2), "minimized");
    EXPECT_STREQ(xf_rail_state_name(4), "unknow state");
}

TEST(VirtualScreen, ACreationRectangleIsFittedIntoIt) {
    struct Case {
        INT32 x, y, w, h;
        INT32 ex, ey, ew, eh;
    } const cases[] = {
        {-50, 10, 300, 0, 0, 10, 250, 1},      // left of the screen, no height
        {10, -20, 100, 50, 10, 0, 100, 30},    // above it
        {0, 0, 5000, 3000, 0, 0, 1920, 1080},  // larger than the screen
        {-400, 0, 300, 100, 0, 0, 1, 100},     // wholly left of it
        {100, 100, 300, 200, 100, 100, 300, 200},
    };
    for (const Case& c : cases) {
        INT32 x = c.x, y = c.y, w = c.w, h = c.h;
        xf_fit_to_virtual_screen(0, 0, 1919, 1079, &x, &y, &w, &h);
        EXPECT_EQ((std::vector<INT32>{x, y, w, h}), (std::vector<INT32>{c.ex, c.ey, c.ew, c.eh}))
            << c.x << "," << c.y << " " << c.w << "x" << c.h;
    }
}

void Le32(std::vector<BYTE>* out, uint32_t v) {
    for (int i = 0; i < 4; i++) {
        out->push_back(static_cast<BYTE>(v >> (8 * i)));
    }
}

std::vector<BYTE> IconBlock(uint32_t bpp, uint32_t width, uint32_t height, uint32_t maskBytes,
                            const std::vector<uint32_t>& pixels, uint32_t colorBytes) {
    std::vector<BYTE> block;
    for (uint32_t v : {bpp, width, height, maskBytes, colorBytes}) {
        Le32(&block, v);
    }
    // The mask as far as the block carries it (at most 4 bytes here).
    block.insert(block.end(), std::min<uint32_t>(maskBytes, 4), 0xEE);
    for (uint32_t p : pixels) {
        Le32(&block, p);
    }
    return block;
}

TEST(WindowIcon, RowsAreTurnedTopRowFirst) {
    // Stored bottom row [c d] first, then the top row [a b].
    const std::vector<BYTE> block =
        IconBlock(32, 2, 2, 4, {0xFF0000CC, 0xFF0000DD, 0xFF0000AA, 0xFF0000BB}, 16);
    xf_icon_block icon{};
    ASSERT_TRUE(xf_parse_icon_block(block.data(), block.size(), &icon));
    EXPECT_EQ(icon.mask, block.data() + 20);
    EXPECT_EQ(icon.color, block.data() + 24);
    EXPECT_EQ(xf_icon_property(icon),
              (std::vector<long>{2, 2, 0xFF0000AA, 0xFF0000BB, 0xFF0000CC, 0xFF0000DD}));
}

TEST(WindowIcon, BlocksWhoseSizesDoNotAddUpAreRefused) {
    struct Case {
        const char* what;
        std::vector<BYTE> block;
    } const cases[] = {
        {"header cut short", std::vector<BYTE>(19, 0)},
        {"colour bytes fewer than the pixels", IconBlock(32, 2, 2, 0, {1, 2, 3}, 12)},
        {"pixels past the block", IconBlock(32, 2, 2, 0, {1, 2, 3}, 16)},
        {"mask past the block", IconBlock(32, 1, 1, 0xFFFFFFF0u, {1}, 4)},
        // 0x40000000 x 4 x 4 wraps to 0 in 32 bits.
        {"a size whose product overflows", IconBlock(32, 0x40000000u, 4, 0, {1}, 4)},
        {"an empty picture", IconBlock(32, 0, 4, 0, {}, 0)},
        {"not 32 bits a pixel", IconBlock(24, 1, 1, 0, {1}, 4)},
    };
    for (const Case& c : cases) {
        xf_icon_block icon{};
        EXPECT_FALSE(xf_parse_icon_block(c.block.data(), c.block.size(), &icon)) << c.what;
    }
}

TEST(EventNames, ComeFromTheProtocolTable) {
    EXPECT_STREQ(xf_x11_event_name(2), "KeyPress");
    EXPECT_STREQ(xf_x11_event_name(33), "ClientMessage");
    EXPECT_STREQ(xf_x11_event_name(35), "GenericEvent");
    EXPECT_STREQ(xf_x11_event_name(1), "UNKNOWN");
    EXPECT_STREQ(xf_x11_event_name(36), "UNKNOWN");
}

class WindowStyleTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(x_.Start(testsupport::XSession::Bare(320, 240)));
        ASSERT_TRUE(client_.OpenDisplay(x_.display()));
        xf_atoms& a = xfc_->atoms;
        a.NET_WM_STATE = None;  // no window manager lists it
        a.NET_WM_WINDOW_TYPE = Intern("_NET_WM_WINDOW_TYPE");
        a.NET_WM_WINDOW_TYPE_NORMAL = Intern("_NET_WM_WINDOW_TYPE_NORMAL");
        a.NET_WM_WINDOW_TYPE_DIALOG = Intern("_NET_WM_WINDOW_TYPE_DIALOG");
        a.NET_WM_WINDOW_TYPE_DROPDOWN_MENU = Intern("_NET_WM_WINDOW_TYPE_DROPDOWN_MENU");
        window_.xfc = xfc_;
        window_.handle = XCreateSimpleWindow(xfc_->display, DefaultRootWindow(xfc_->display), 0, 0,
                                             10, 10, 0, 0, 0);
    }
    Atom Intern(const char* name) { return client_.Intern(name); }
    Atom WindowType() {
        Atom type = None;
        int format = 0;
        unsigned long count = 0, after = 0;
        unsigned char* data = nullptr;
        Atom value = None;
        if (XGetWindowProperty(xfc_->display, window_.handle, xfc_->atoms.NET_WM_WINDOW_TYPE, 0, 1,
                               False, XA_ATOM, &type, &format, &count, &after, &data) == Success &&
            data != nullptr) {
            value = count == 1 ? *reinterpret_cast<Atom*>(data) : None;
            XFree(data);
        }
        return value;
    }
    bool OverrideRedirect() {
        XWindowAttributes attributes{};
        XGetWindowAttributes(xfc_->display, window_.handle, &attributes);
        return attributes.override_redirect;
    }

    testsupport::XSession x_;
    testsupport::LomacyClientContext client_;
    xf_context* xfc_ = client_.get();
    xfAppWindow window_{};
};

TEST_F(WindowStyleTest, TheRemoteStylesChooseTypeListingAndOverrideRedirect) {
    char appName[] = "editor";
    struct Case {
        const char* what;
        UINT32 style, exStyle;
        bool hasAppName;
        const char* type;
        bool unlisted, overrideRedirect;
    } const cases[] = {
        {"a plain window", 0x14CF0000, 0, true, "_NET_WM_WINDOW_TYPE_NORMAL", false, false},
        {"a topmost pop-up", 0x80000000, 0x8, false, "_NET_WM_WINDOW_TYPE_NORMAL", false, false},
        {"a pop-up of an application", 0x80000000, 0, true, "_NET_WM_WINDOW_TYPE_DIALOG", false,
         false},
        {"a simple pop-up", 0x80000000, 0, false, "_NET_WM_WINDOW_TYPE_DIALOG", true, false},
        {"a tool window", 0, 0x80, true, "_NET_WM_WINDOW_TYPE_DROPDOWN_MENU", true, true},
        {"a window that takes no focus", 0, 0x08000000, true, "_NET_WM_WINDOW_TYPE_DROPDOWN_MENU",
         true, true},
    };
    for (const Case& c : cases) {
        window_.is_transient = 0;
        window_.appName = c.hasAppName ? appName : nullptr;
        xf_ApplyWindowStyle(xfc_, &window_, c.style, c.exStyle);
        EXPECT_EQ(WindowType(), Intern(c.type)) << c.what;
        EXPECT_EQ(window_.is_transient != 0, c.unlisted) << c.what;
        EXPECT_EQ(OverrideRedirect(), c.overrideRedirect) << c.what;
    }
    window_.appName = nullptr;
}

TEST_F(WindowStyleTest, WithoutTheWindowManagersStateTheWaitsEndAtOnce) {
    // Normal at the first try; never maximised, after exactly the tries given
    // (none or fewer count as one).
    EXPECT_TRUE(xf_window_wait_normal(xfc_, window_.handle, 500));
    EXPECT_FALSE(xf_window_wait_maximized(xfc_, window_.handle, 3));
    EXPECT_FALSE(xf_window_wait_maximized(xfc_, window_.handle, 0));
    EXPECT_FALSE(is_window_maxstate(xfc_, window_.handle));
    EXPECT_FALSE(xf_window_wait_normal(nullptr, window_.handle, 1));
}

}  // namespace
