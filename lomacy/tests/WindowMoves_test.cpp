// Application windows kept where the server has them, on a bare X server:
// the server's position reports and their filter during a drag, the drag the
// server carries out followed from the pointer (work area, size limits), its
// start and end, full screen; and the repaint from the session surface with
// its transparent borders and the moving textures.
#include <freerdp/input.h>
#include <freerdp/settings.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <tuple>
#include <vector>

#include "TestSupport.h"
#include "Torvin/Paths.h"
#include "XSession.h"
#include "lomacy/ClientContext.h"
#include "xf_client.h"
#include "xf_moves.h"
#include "xf_rail.h"
#include "xf_shell_msg.h"
#include "xf_texture.h"
#include "xf_window.h"

// After gtest, whose names Xlib's macros would take.
#include <X11/Xlib.h>
#include <X11/Xutil.h>

namespace {

constexpr int kDesktopWidth = 640;
constexpr int kDesktopHeight = 480;

struct Rect {
    int x, y, w, h;
    bool operator==(const Rect& o) const { return x == o.x && y == o.y && w == o.w && h == o.h; }
};

std::ostream& operator<<(std::ostream& out, const Rect& r) {
    return out << "(" << r.x << ", " << r.y << ") " << r.w << "x" << r.h;
}

Rect Of(const xfAppWindow* w) {
    return {w->x, w->y, w->width, w->height};
}

// The session surface: no pixel is 0, so a copied picture stands out from
// the transparent background.
uint32_t Surface(int x, int y) {
    return 0x800000u | (static_cast<uint32_t>(x & 0xFF) << 8) | static_cast<uint32_t>(y & 0xFF) |
           (static_cast<uint32_t>((x >> 8) & 0x7) << 16);
}

// Another picture of the surface, drawn after the moving texture was saved.
uint32_t Later(int x, int y) {
    return 0x400000u | (static_cast<uint32_t>(y & 0xFF) << 8) | static_cast<uint32_t>(x & 0xFF);
}

std::vector<std::tuple<UINT16, UINT16, UINT16>>* g_mouse = nullptr;

BOOL RecordMouse(rdpInput*, UINT16 flags, UINT16 x, UINT16 y) {
    g_mouse->emplace_back(flags, x, y);
    return TRUE;
}

class WindowMovesTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(x_.Start(testsupport::XSession::Bare(kDesktopWidth, kDesktopHeight)));
        g_mouse = &mouse_;
        settings_ = client_.Settings();
        ASSERT_NE(settings_, nullptr);
        settings_->DesktopWidth = kDesktopWidth;
        settings_->DesktopHeight = kDesktopHeight;
        settings_->SoftwareGdi = TRUE;
        input_.context = client_.rdp();
        input_.MouseEvent = RecordMouse;
        xfc_->common.context.input = &input_;
        ASSERT_TRUE(client_.OpenDisplay(x_.display()));
        client_.UseDefaultVisual();
        Display* d = xfc_->display;
        xfc_->useXThreads = TRUE;
        xfc_->vscreen.area = {0, 0, kDesktopWidth - 1, kDesktopHeight - 1};
        xfc_->workArea = {0, 0, kDesktopWidth, kDesktopHeight};
        xf_atoms& a = xfc_->atoms;
        a.NET_WM_STATE = XInternAtom(d, "_NET_WM_STATE", False);
        a.NET_WM_STATE_FULLSCREEN = XInternAtom(d, "_NET_WM_STATE_FULLSCREEN", False);
        a.NET_WM_STATE_MAXIMIZED_HORZ = XInternAtom(d, "_NET_WM_STATE_MAXIMIZED_HORZ", False);
        a.NET_WM_STATE_MAXIMIZED_VERT = XInternAtom(d, "_NET_WM_STATE_MAXIMIZED_VERT", False);
        client_.CreateWindowTable();
        // The client messages meant for a window manager, as one would see them.
        watcher_ = XOpenDisplay(x_.display().c_str());
        ASSERT_NE(watcher_, nullptr);
        XSelectInput(watcher_, DefaultRootWindow(watcher_), SubstructureNotifyMask);
        XSync(watcher_, False);
    }

    void TearDown() override {
        if (xfc_->display != nullptr) {
            xf_rail_table_clear(xfc_);
            if (xfc_->image != nullptr) {
                xfc_->image->data = nullptr;
                XDestroyImage(xfc_->image);
            }
            if (xfc_->transBgImage != nullptr) {
                XDestroyImage(xfc_->transBgImage);
            }
            if (xfc_->gc != nullptr) {
                XFreeGC(xfc_->display, xfc_->gc);
            }
        }
        if (watcher_ != nullptr) {
            XCloseDisplay(watcher_);
        }
        g_mouse = nullptr;
    }

    xfAppWindow* Add(UINT32 hwnd, Rect r) {
        xfAppWindow* w = xf_rail_add_window(xfc_, hwnd, r.x, r.y, r.w, r.h, kNoSurface);
        if (w != nullptr) {
            w->syncMoveSizeAllowed = 1;
            w->rail_state = kRailShow;
            XMapWindow(xfc_->display, w->handle);
            XSync(xfc_->display, False);
        }
        return w;
    }

    // A position message as the shell reader hands it over (host order).
    bool Position(UINT16 type, UINT32 hwnd, INT32 left, INT32 top, INT32 right, INT32 bottom,
                  UINT32 placement, UINT32 length = 24) {
        BYTE body[28] = {};
        const INT32 edges[] = {left, top, right, bottom};
        std::memcpy(body + 4, edges, sizeof edges);
        std::memcpy(body + 20, &placement, sizeof placement);
        return xf_moves_handle_message(xfc_, type, hwnd, body, length);
    }

    // The _NET_WM_STATE full-screen requests sent so far: 1 add, 0 remove.
    std::vector<long> FullScreenRequests() {
        XSync(xfc_->display, False);
        while (XPending(watcher_) > 0) {
            XEvent e;
            XNextEvent(watcher_, &e);
            if (e.type == ClientMessage && e.xclient.message_type == xfc_->atoms.NET_WM_STATE &&
                static_cast<Atom>(e.xclient.data.l[1]) == xfc_->atoms.NET_WM_STATE_FULLSCREEN) {
                requests_.push_back(e.xclient.data.l[0]);
            }
        }
        return requests_;
    }

    // The session surface behind a frame image of `picture`, and the pixmaps
    // the repaint and the textures copy through.
    void DrawSurface(uint32_t (*picture)(int, int)) {
        Display* d = xfc_->display;
        if (xfc_->primaryPixmap == 0) {
            Window root = DefaultRootWindow(d);
            const unsigned depth = static_cast<unsigned>(xfc_->depth);
            xfc_->primaryPixmap = XCreatePixmap(d, root, kDesktopWidth, kDesktopHeight, depth);
            xfc_->movingPixmap = XCreatePixmap(d, root, kDesktopWidth, kDesktopHeight, depth);
            xfc_->gc = XCreateGC(d, root, 0, nullptr);
            frame_.assign(static_cast<size_t>(kDesktopWidth) * kDesktopHeight, 0);
            xfc_->image = XCreateImage(d, xfc_->visual, xfc_->depth, ZPixmap, 0,
                                       reinterpret_cast<char*>(frame_.data()), kDesktopWidth,
                                       kDesktopHeight, 32, 0);
            char* zero = static_cast<char*>(calloc(frame_.size(), 4));
            xfc_->transBgImage = XCreateImage(d, xfc_->visual, xfc_->depth, ZPixmap, 0, zero,
                                              kDesktopWidth, kDesktopHeight, 32, 0);
        }
        for (int y = 0; y < kDesktopHeight; y++) {
            for (int x = 0; x < kDesktopWidth; x++) {
                frame_[static_cast<size_t>(y) * kDesktopWidth + x] = picture(x, y);
            }
        }
        // What the surface pixmap held before the first repaint.
        XPutImage(d, xfc_->primaryPixmap, xfc_->gc, xfc_->image, 0, 0, 0, 0, kDesktopWidth,
                  kDesktopHeight);
    }

    void Fill(xfAppWindow* w, uint32_t pixel) {
        XSetForeground(xfc_->display, xfc_->gc, pixel);
        XFillRectangle(xfc_->display, w->handle, xfc_->gc, 0, 0, 2000, 2000);
        XSync(xfc_->display, False);
    }

    uint32_t Pixel(const xfAppWindow* w, int x, int y) {
        XSync(xfc_->display, False);
        XImage* image = XGetImage(xfc_->display, w->handle, x, y, 1, 1, AllPlanes, ZPixmap);
        if (image == nullptr) {
            return 0xDEADBEEF;
        }
        const uint32_t value = static_cast<uint32_t>(XGetPixel(image, 0, 0)) & 0xFFFFFF;
        XDestroyImage(image);
        return value;
    }

    testsupport::XSession x_;
    testsupport::LomacyClientContext client_;
    xf_context* xfc_ = client_.get();
    rdpSettings* settings_ = nullptr;
    rdpInput input_{};
    Display* watcher_ = nullptr;
    std::vector<std::tuple<UINT16, UINT16, UINT16>> mouse_;
    std::vector<long> requests_;
    std::vector<uint32_t> frame_;
};

TEST_F(WindowMovesTest, ADragTheServerCarriesOutFollowsThePointerInsideTheLimits) {
    // The reference (100, 100)-(400, 300); the work area (0, 40) 640x400.
    struct Point {
        int x, y;
    };
    struct Limits {
        UINT32 minW, minH, maxW, maxH;
    };
    struct Case {
        const char* what;
        UINT32 type;
        Point origin, pointer;
        Limits limits;
        Rect expected;
        Point sent;  // x -1: nothing sent
        UINT32 result;
    } const cases[] = {
        {"a move", 9, {150, 120}, {250, 220}, {}, {200, 200, 300, 200}, {250, 220}, 0},
        {"a move past the work area follows its edge",
         9,
         {150, 120},
         {700, 10},
         {},
         {590, 20, 300, 200},
         {640, 40},
         0},
        {"the left edge",
         1,
         {101, 200},
         {300, 200},
         {200, 100, 350, 400},
         {200, 100, 200, 200},
         {300, 200},
         0},
        {"the left edge stops at the largest width",
         1,
         {101, 200},
         {0, 200},
         {200, 100, 350, 400},
         {50, 100, 350, 200},
         {0, 200},
         0},
        {"the left edge without limits from the server",
         1,
         {101, 200},
         {0, 200},
         {},
         {-1, 100, 401, 200},
         {0, 200},
         0},
        {"the bottom-right corner stops at the smallest size",
         8,
         {399, 299},
         {120, 130},
         {50, 60, 0, 0},
         {100, 100, 50, 60},
         {120, 130},
         0},
        {"the top edge", 3, {200, 101}, {200, 50}, {}, {100, 49, 300, 251}, {200, 50}, 0},
        {"the right edge", 2, {399, 200}, {500, 200}, {}, {100, 100, 401, 200}, {500, 200}, 0},
        {"the bottom edge stops at the largest height",
         6,
         {200, 299},
         {200, 439},
         {0, 0, 0, 250},
         {100, 100, 300, 250},
         {200, 439},
         0},
        {"a keyboard move",
         10,
         {150, 120},
         {250, 220},
         {},
         {100, 100, 300, 200},
         {-1, -1},
         kMovesInternalError},
        {"a keyboard size",
         11,
         {150, 120},
         {250, 220},
         {},
         {100, 100, 300, 200},
         {-1, -1},
         kMovesInternalError},
        {"no type",
         0,
         {150, 120},
         {250, 220},
         {},
         {100, 100, 300, 200},
         {-1, -1},
         kMovesInternalError},
    };
    xfc_->workArea = {0, 40, 640, 400};
    xfAppWindow* w = Add(0x10, {100, 100, 300, 200});
    ASSERT_NE(w, nullptr);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        mouse_.clear();
        xf_MoveWindow(xfc_, w, 100, 100, 300, 200);
        ASSERT_EQ(xf_rail_server_sync_move_size_set_origin(xfc_, w, c.origin.x, c.origin.y), 0u);
        w->serverMoveActive = 1;
        w->moveSizeType = c.type;
        w->MinSizeWidth = c.limits.minW;
        w->MinSizeHeight = c.limits.minH;
        w->MaxWidth = c.limits.maxW;
        w->MaxHeight = c.limits.maxH;
        EXPECT_EQ(xf_rail_server_sync_move_size(xfc_, w, c.pointer.x, c.pointer.y), c.result);
        EXPECT_EQ(Of(w), c.expected);
        if (c.sent.x < 0) {
            EXPECT_TRUE(mouse_.empty());
        } else {
            const std::tuple<UINT16, UINT16, UINT16> sent{
                PTR_FLAGS_MOVE, static_cast<UINT16>(c.sent.x), static_cast<UINT16>(c.sent.y)};
            EXPECT_EQ(mouse_, (std::vector<std::tuple<UINT16, UINT16, UINT16>>{sent}));
        }
    }
    // The X window stands at the window's part inside the work area.
    xf_MoveWindow(xfc_, w, 100, 100, 300, 200);
    xf_rail_server_sync_move_size_set_origin(xfc_, w, 150, 120);
    w->moveSizeType = 9;
    xf_rail_server_sync_move_size(xfc_, w, 600, 120);
    XSync(xfc_->display, False);
    Window root = 0;
    int gx = 0, gy = 0;
    unsigned gw = 0, gh = 0, border = 0, depth = 0;
    ASSERT_TRUE(XGetGeometry(xfc_->display, w->handle, &root, &gx, &gy, &gw, &gh, &border, &depth));
    EXPECT_EQ((Rect{gx, gy, static_cast<int>(gw), static_cast<int>(gh)}),
              (Rect{550, 100, 90, 200}));

    // Nothing moves without a running drag or for a window that may not follow.
    mouse_.clear();
    w->serverMoveActive = 0;
    EXPECT_EQ(xf_rail_server_sync_move_size(xfc_, w, 10, 50), 0u);
    w->serverMoveActive = 1;
    w->syncMoveSizeAllowed = 0;
    EXPECT_EQ(xf_rail_server_sync_move_size(xfc_, w, 10, 50), 0u);
    EXPECT_TRUE(mouse_.empty());
    EXPECT_EQ(xf_rail_server_sync_move_size(xfc_, nullptr, 10, 50), kMovesInternalError);
    EXPECT_EQ(xf_rail_server_sync_move_size(nullptr, w, 10, 50), kMovesInternalError);
}

TEST_F(WindowMovesTest, DuringADragOnlyChangesOfEdgesItDoesNotMoveAreApplied) {
    // The window (100, 100)-(400, 300) is being dragged by the left button.
    xfAppWindow* w = Add(0x11, {100, 100, 300, 200});
    ASSERT_NE(w, nullptr);
    struct Case {
        UINT32 type;
        Rect kept;   // moves only what the drag moves: dropped
        Rect other;  // moves an edge the drag leaves: applied
    } const cases[] = {
        {1, {90, 100, 310, 200}, {90, 100, 310, 210}},
        {2, {100, 100, 320, 200}, {101, 100, 320, 200}},
        {3, {100, 90, 300, 210}, {100, 90, 301, 210}},
        {4, {90, 90, 310, 210}, {90, 90, 311, 210}},
        {5, {100, 90, 320, 210}, {100, 90, 320, 211}},
        {6, {100, 100, 300, 250}, {100, 100, 299, 250}},
        {7, {90, 100, 310, 250}, {90, 101, 310, 250}},
        {8, {100, 100, 350, 250}, {100, 99, 350, 250}},
        {9, {150, 150, 300, 200}, {150, 150, 300, 201}},
    };
    xfc_->lbDown = TRUE;
    w->serverMoveActive = 1;
    for (const Case& c : cases) {
        SCOPED_TRACE(xf_move_size_type_name(c.type));
        w->moveSizeType = c.type;
        EXPECT_FALSE(is_need_change_pos(xfc_, w, c.kept.x, c.kept.y, c.kept.x + c.kept.w,
                                        c.kept.y + c.kept.h));
        EXPECT_TRUE(is_need_change_pos(xfc_, w, c.other.x, c.other.y, c.other.x + c.other.w,
                                       c.other.y + c.other.h));
    }
    w->moveSizeType = 10;
    EXPECT_FALSE(is_need_change_pos(xfc_, w, 0, 0, 300, 200));
    w->serverMoveActive = 0;
    EXPECT_TRUE(is_need_change_pos(xfc_, w, 100, 100, 400, 300));
    w->serverMoveActive = 1;
    xfc_->lbDown = FALSE;
    EXPECT_TRUE(is_need_change_pos(xfc_, w, 100, 100, 400, 300));

    // Through the message: a left-edge resize drops a change that keeps the
    // right, top and bottom edges and applies one that moves the bottom.
    xfc_->lbDown = TRUE;
    w->moveSizeType = 1;
    ASSERT_TRUE(Position(CMT_WINDOW_POSCHANGE_RECT, 0x11, 80, 100, 400, 300, 1));
    EXPECT_EQ(Of(w), (Rect{100, 100, 300, 200}));
    ASSERT_TRUE(Position(CMT_WINDOW_POSCHANGE_RECT, 0x11, 80, 100, 400, 320, 1));
    EXPECT_EQ(Of(w), (Rect{80, 100, 320, 220}));
    // The edges the drag leaves follow the applied change.
    EXPECT_EQ(w->refTop, 100);
    EXPECT_EQ(w->refRight, 400);
    EXPECT_EQ(w->refBottom, 320);
}

TEST_F(WindowMovesTest, ServerPositionReportsMoveTheWindowAndSetItsStates) {
    xfAppWindow* w = Add(0x12, {100, 100, 300, 200});
    ASSERT_NE(w, nullptr);
    w->iBorderLeft = w->iBorderRight = w->iBorderBottom = 4;
    w->iBorderTop = 20;

    // Minimised on the server: nothing changes.
    ASSERT_TRUE(Position(CMT_WINDOW_POSCHANGE_RECT, 0x12, 10, 10, 110, 110, 2));
    EXPECT_EQ(Of(w), (Rect{100, 100, 300, 200}));
    EXPECT_EQ(w->server_state, kRailUnknown);

    ASSERT_TRUE(Position(CMT_WINDOW_POSCHANGE_RECT, 0x12, 50, 60, 350, 260, 1));
    EXPECT_EQ(Of(w), (Rect{50, 60, 300, 200}));
    EXPECT_EQ((Rect{w->windowOffsetX, w->windowOffsetY, static_cast<int>(w->windowWidth),
                    static_cast<int>(w->windowHeight)}),
              (Rect{50, 60, 300, 200}));
    EXPECT_EQ((Rect{w->clientArea.x, w->clientArea.y, w->clientArea.width, w->clientArea.height}),
              (Rect{54, 80, 292, 176}));
    EXPECT_EQ(w->server_state, kRailShow);
    EXPECT_NE(w->posChangeTime, 0u);

    // Maximised on the server at less than the work area: the local state
    // stays.
    ASSERT_TRUE(Position(CMT_WINDOW_POSCHANGE_RECT, 0x12, 50, 60, 350, 260, 3));
    EXPECT_EQ(w->server_state, kRailMaximized);
    EXPECT_EQ(w->rail_state, kRailShow);

    // The whole desktop turns full screen on once; a smaller rectangle off.
    ASSERT_TRUE(Position(CMT_WINDOW_POSCHANGE_RECT, 0x12, 0, 0, kDesktopWidth, kDesktopHeight, 1));
    EXPECT_TRUE(w->fullscreen);
    ASSERT_TRUE(Position(CMT_WINDOW_POSCHANGE_RGN, 0x12, 1, 1, kDesktopWidth, kDesktopHeight, 1));
    EXPECT_EQ(FullScreenRequests(), (std::vector<long>{1}));
    ASSERT_TRUE(Position(CMT_WINDOW_POSCHANGE_RGN_EX, 0x12, 20, 30, 220, 230, 1, 28));
    EXPECT_FALSE(w->fullscreen);
    EXPECT_EQ(Of(w), (Rect{20, 30, 200, 200}));
    EXPECT_EQ(FullScreenRequests(), (std::vector<long>{1, 0}));

    // Bad reports are dropped: unknown windows, bodies cut short, sizes
    // negative or beyond the window code's 16 bits.
    struct Bad {
        const char* what;
        UINT16 type;
        UINT32 hwnd;
        INT32 left, top, right, bottom;
        UINT32 length;
    } const bad[] = {
        {"unknown window", CMT_WINDOW_POSCHANGE_RECT, 0x99, 0, 0, 10, 10, 24},
        {"rectangle cut short", CMT_WINDOW_POSCHANGE_RECT, 0x12, 0, 0, 10, 10, 16},
        {"region cut short", CMT_WINDOW_POSCHANGE_RGN, 0x12, 0, 0, 10, 10, 20},
        {"extended region cut short", CMT_WINDOW_POSCHANGE_RGN_EX, 0x12, 0, 0, 10, 10, 24},
        {"negative width", CMT_WINDOW_POSCHANGE_RECT, 0x12, 300, 0, 10, 10, 24},
        {"huge height", CMT_WINDOW_POSCHANGE_RECT, 0x12, 0, -40000, 10, 40000, 24},
    };
    for (const Bad& b : bad) {
        EXPECT_TRUE(Position(b.type, b.hwnd, b.left, b.top, b.right, b.bottom, 1, b.length))
            << b.what;
        EXPECT_EQ(Of(w), (Rect{20, 30, 200, 200})) << b.what;
    }
    // A report without a show command moves the window and keeps its states.
    w->server_state = kRailMaximized;
    ASSERT_TRUE(Position(CMT_WINDOW_POSCHANGE_RECT, 0x12, 25, 35, 225, 235, 0, 20));
    EXPECT_EQ(Of(w), (Rect{25, 35, 200, 200}));
    EXPECT_EQ(w->server_state, kRailMaximized);
    EXPECT_FALSE(xf_moves_handle_message(xfc_, CMT_WINDOW_HIDE, 0x12, nullptr, 0));
}

TEST_F(WindowMovesTest, ADragStartsOnlyWithTheButtonHeldAndEndsWithItsRelease) {
    xfAppWindow* w = Add(0x13, {100, 100, 300, 200});
    xfAppWindow* late = nullptr;
    ASSERT_NE(w, nullptr);
    const BYTE move[] = {0x09, 0x00};  // little-endian, as the server sends it
    const BYTE left[] = {0x01, 0x00};

    // The button is up: nothing starts.
    EXPECT_TRUE(xf_moves_handle_message(xfc_, CMT_TOPWIN_MOVESIZESTART, 0x13, move, 2));
    EXPECT_EQ(w->serverMoveActive, 0u);

    xf_moves_left_button(xfc_, w, 150, 120, true);
    EXPECT_TRUE(xfc_->lbDown);
    EXPECT_EQ(w->refLeft, 100);
    EXPECT_EQ(w->refBottom, 300);
    // A window that appears during the drag takes no part in it.
    late = Add(0x14, {10, 10, 50, 50});
    ASSERT_NE(late, nullptr);
    late->syncMoveSizeAllowed = 0;
    EXPECT_TRUE(xf_moves_handle_message(xfc_, CMT_TOPWIN_MOVESIZESTART, 0x14, left, 2));
    EXPECT_EQ(late->serverMoveActive, 0u);

    EXPECT_TRUE(xf_moves_handle_message(xfc_, CMT_TOPWIN_MOVESIZESTART, 0x13, move, 2));
    EXPECT_EQ(w->serverMoveActive, 1u);
    EXPECT_EQ(w->moveSizeType, 9u);
    EXPECT_EQ(xfc_->serverMoveSizeWindow, w);
    EXPECT_TRUE(xfc_->serverMoveSizeMoving);
    // A second start while one runs changes nothing.
    EXPECT_TRUE(xf_moves_handle_message(xfc_, CMT_TOPWIN_MOVESIZESTART, 0x13, left, 2));
    EXPECT_EQ(w->moveSizeType, 9u);

    // The server's end for the late window lets it follow the next drag.
    EXPECT_TRUE(xf_moves_handle_message(xfc_, CMT_TOPWIN_MOVESIZEEND, 0x14, nullptr, 0));
    EXPECT_EQ(late->syncMoveSizeAllowed, 1u);
    EXPECT_EQ(w->serverMoveActive, 1u);

    xf_moves_left_button(xfc_, w, 150, 120, false);
    EXPECT_FALSE(xfc_->lbDown);
    EXPECT_EQ(w->serverMoveActive, 0u);
    EXPECT_EQ(xfc_->serverMoveSizeWindow, nullptr);
    EXPECT_FALSE(xfc_->serverMoveSizeMoving);

    // A window destroyed while the server moves it leaves no dangling record.
    xf_moves_left_button(xfc_, w, 150, 120, true);
    EXPECT_TRUE(xf_moves_handle_message(xfc_, CMT_TOPWIN_MOVESIZESTART, 0x13, left, 2));
    ASSERT_EQ(xfc_->serverMoveSizeWindow, w);
    ASSERT_TRUE(xf_rail_remove_window(xfc_, 0x13));
    EXPECT_EQ(xfc_->serverMoveSizeWindow, nullptr);
    xf_moves_follow_pointer(xfc_);
    EXPECT_TRUE(xf_moves_handle_message(xfc_, CMT_TOPWIN_MOVESIZESTART, 0x13, nullptr, 0));
    EXPECT_TRUE(xf_moves_handle_message(xfc_, CMT_TOPWIN_MOVESIZESTART, 0x14, nullptr, 0));
    EXPECT_EQ(late->serverMoveActive, 0u);
    EXPECT_EQ(xf_rail_server_sync_move_size_start(xfc_, nullptr, 9), kMovesInternalError);
    EXPECT_EQ(xf_rail_server_sync_move_size_end(xfc_, nullptr), kMovesInternalError);
}

TEST_F(WindowMovesTest, ARepaintCopiesTheWindowsVisiblePartOfTheSurface) {
    DrawSurface(Surface);
    xfAppWindow* w = Add(0x20, {100, 100, 200, 100});
    ASSERT_NE(w, nullptr);
    // 200 x 100 at (-50, 0): the X window shows the surface's (0, 0, 150, 100).
    xf_MoveWindow(xfc_, w, -50, 0, 200, 100);
    XSync(xfc_->display, False);
    Fill(w, 0x123456);
    xf_UpdateWindowArea(xfc_, w, 0, 0, 200, 100, 2);
    for (auto [x, y] : {std::pair{0, 0}, std::pair{149, 99}, std::pair{75, 40}}) {
        EXPECT_EQ(Pixel(w, x, y), Surface(x, y)) << x << "," << y;
    }

    // Above a work area that starts at y 40 the X window begins at the
    // area's edge, and shows the surface from there.
    xfc_->workArea = {0, 40, kDesktopWidth, kDesktopHeight - 40};
    xf_MoveWindow(xfc_, w, 100, 10, 200, 100);
    XSync(xfc_->display, False);
    Fill(w, 0x123456);
    xf_UpdateWindowArea(xfc_, w, 0, 0, 200, 100, 2);
    EXPECT_EQ(Pixel(w, 0, 0), Surface(100, 40));
    EXPECT_EQ(Pixel(w, 199, 69), Surface(299, 109));

    // A window of the graphics pipeline is painted elsewhere.
    w->surfaceId = 0x1234;
    Fill(w, 0x123456);
    xf_UpdateWindowArea(xfc_, w, 0, 0, 200, 100, 2);
    EXPECT_EQ(Pixel(w, 10, 10), 0x123456u);
}

TEST_F(WindowMovesTest, UnderTheOutlineWindowOnlyAFullRepaintClearsTheBorders) {
    DrawSurface(Surface);
    xfAppWindow* w = Add(0x21, {100, 100, 300, 200});
    ASSERT_NE(w, nullptr);
    w->iBorderLeft = w->iBorderRight = w->iBorderBottom = 4;
    w->iBorderTop = 20;
    w->clientArea = {104, 120, 292, 176};
    xfc_->useBorderWin = TRUE;
    struct Point {
        int x, y;
        bool border;
    } const points[] = {{2, 100, true},   {150, 10, true},   {297, 100, true},
                        {150, 198, true}, {150, 100, false}, {10, 30, false}};
    auto expect = [&](bool cleared, const char* what) {
        for (const Point& p : points) {
            const uint32_t surface = Surface(100 + p.x, 100 + p.y);
            EXPECT_EQ(Pixel(w, p.x, p.y), p.border && cleared ? 0u : surface)
                << what << " at " << p.x << "," << p.y;
        }
    };
    // Painted whole before the outline window was in use.
    xfc_->useBorderWin = FALSE;
    xf_UpdateWindowArea(xfc_, w, 0, 0, 300, 200, 2);
    xfc_->useBorderWin = TRUE;
    xf_UpdateWindowArea(xfc_, w, 0, 0, 300, 200, 2);
    expect(false, "a partial repaint");
    xf_UpdateWindowArea(xfc_, w, 0, 0, 300, 200, 1);
    expect(true, "a full repaint");

    // Nothing inside the borders: nothing is copied.
    Fill(w, 0x123456);
    w->clientArea.width = 0;
    xf_UpdateWindowArea(xfc_, w, 0, 0, 300, 200, 2);
    EXPECT_EQ(Pixel(w, 150, 100), 0x123456u);

    // A window as large as the work area keeps the server's pixels there.
    xf_MoveWindow(xfc_, w, 0, 0, kDesktopWidth, kDesktopHeight);
    xf_UpdateWindowArea(xfc_, w, 0, 0, kDesktopWidth, kDesktopHeight, 1);
    EXPECT_EQ(Pixel(w, 2, 100), Surface(2, 100));
}

TEST_F(WindowMovesTest, AWindowTheServerMovesShowsItsSavedPictureTiled) {
    DrawSurface(Surface);
    xfAppWindow* w = Add(0x22, {0, 0, 150, 100});
    ASSERT_NE(w, nullptr);
    xf_SaveMovingTexture(xfc_, w);
    xf_rail_server_sync_move_size_set_origin(xfc_, w, 10, 10);
    xf_SaveWindowMovingTexture(xfc_, w);
    EXPECT_EQ(w->textureSaved, 1u);
    EXPECT_EQ(w->textureWidth, 150u);
    EXPECT_EQ(w->textureHeight, 100u);

    // The surface changes, the window grows to 350 x 150 while the server
    // moves it: 3 columns and 2 rows of the saved 150 x 100 picture.
    DrawSurface(Later);
    w->serverMoveActive = 1;
    w->moveSizeType = 9;
    xf_MoveWindow(xfc_, w, 0, 0, 350, 150);
    for (auto [x, y] : {std::pair{5, 5}, std::pair{155, 5}, std::pair{305, 20}, std::pair{5, 105},
                        std::pair{160, 140}, std::pair{349, 149}}) {
        EXPECT_EQ(Pixel(w, x, y), Surface(x % 150, y % 100)) << x << "," << y;
    }

    // Past the work area's left edge the picture is drawn from the visible
    // part on.
    Fill(w, 0x123456);
    xf_MoveWindow(xfc_, w, -50, 0, 150, 100);
    EXPECT_EQ(Pixel(w, 0, 0), Surface(50, 0));
    EXPECT_EQ(Pixel(w, 99, 50), Surface(149, 50));

    // Not a move (a resize): the live surface.
    w->moveSizeType = 1;
    xf_MoveWindow(xfc_, w, 0, 0, 150, 100);
    EXPECT_EQ(Pixel(w, 5, 5), Later(5, 5));

    // No picture size at all: nothing is painted.
    w->moveSizeType = 9;
    w->textureWidth = w->textureHeight = 0;
    w->refRight = w->refLeft;
    Fill(w, 0x123456);
    xf_UpdateWindowMovingTexture(xfc_, w);
    EXPECT_EQ(Pixel(w, 5, 5), 0x123456u);
}

// The dump lands in the user's own log folder (made 0700 when missing),
// never in a folder of the machine's that every user writes.
TEST_F(WindowMovesTest, TheSurfaceIsDumpedAsATopDownBitmapNamedAfterTheWindow) {
    DrawSurface(Surface);
    const std::string before = torvin::paths::Root();
    testsupport::TempRoot root;
    torvin::paths::SetRootForTesting(root.path());
    const Window window = 0x4a0001;
    // The shared log folder, which the installation makes, is not made here.
    EXPECT_FALSE(dump_primary_pixmap(xfc_, &window));
    root.MakeDir("/var/log/morvane/hastor");
    ASSERT_TRUE(dump_primary_pixmap(xfc_, &window));
    const std::string own = torvin::paths::UserLogDir(geteuid());
    torvin::paths::SetRootForTesting(before);
    EXPECT_EQ(own, root.path() + "/var/log/morvane/hastor/" + std::to_string(geteuid()));
    struct stat st;
    ASSERT_EQ(lstat(own.c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(st.st_uid, geteuid());
    EXPECT_EQ(st.st_mode & 07777, 0700u);
    const std::string file = testsupport::ReadFile(own + "/appwin-0x4a0001-640x480-2560.bmp");
    ASSERT_EQ(file.size(), 54u + 2560u * 480u);
    auto le32 = [&](size_t at) {
        uint32_t v = 0;
        std::memcpy(&v, file.data() + at, 4);
        return v;
    };
    EXPECT_EQ(file.substr(0, 2), "BM");
    EXPECT_EQ(le32(2), 54u + 2560u * 480u);
    EXPECT_EQ(le32(10), 54u);
    EXPECT_EQ(le32(14), 40u);
    EXPECT_EQ(le32(18), 640u);
    EXPECT_EQ(static_cast<int32_t>(le32(22)), -480);
    EXPECT_EQ(le32(26), 1u | (32u << 16));
    // The rows run top-down as the surface holds them.
    EXPECT_EQ(le32(54 + 2560 * 7 + 4 * 300) & 0xFFFFFF, Surface(300, 7));
    EXPECT_FALSE(dump_primary_pixmap(xfc_, nullptr));
}

TEST(LimitRectangle, IsTheIntersection) {
    struct Case {
        xf_rect16 a, b, expected;
    } const cases[] = {
        {{0, 0, 100, 100}, {50, 20, 100, 100}, {50, 20, 50, 80}},
        {{-50, -10, 100, 100}, {0, 0, 30, 30}, {0, 0, 30, 30}},
        {{0, 0, 100, 100}, {100, 0, 10, 10}, {0, 0, 0, 0}},  // touching edges
        {{0, 0, 100, 100}, {0, 0, 0, 50}, {0, 0, 0, 0}},     // empty
        {{200, 200, 10, 10}, {0, 0, 100, 100}, {0, 0, 0, 0}},
    };
    for (const Case& c : cases) {
        const xf_rect16 r = getLimitRectangle(&c.a, &c.b);
        EXPECT_EQ((Rect{r.x, r.y, r.width, r.height}),
                  (Rect{c.expected.x, c.expected.y, c.expected.width, c.expected.height}));
    }
    const xf_rect16 some{0, 0, 10, 10};
    const xf_rect16 none = getLimitRectangle(nullptr, &some);
    EXPECT_EQ(none.width, 0);
}

TEST(MoveNames, ShowCommandsAndDragTypes) {
    struct Case {
        const char* (*name)(UINT32);
        UINT32 value;
        const char* expected;
    } const cases[] = {
        {xf_show_command_name, 1, "SW_SHOWNORMAL or SW_NORMAL"},
        {xf_show_command_name, 11, "SW_FORCEMINIMIZE"},
        {xf_show_command_name, 12, "invalid movesize"},
        {xf_move_size_type_name, 9, "RAIL_WMSZ_MOVE"},
        {xf_move_size_type_name, 10, "RAIL_WMSZ_MOVE"},
        {xf_move_size_type_name, 11, "RAIL_WMSZ_KEYSIZE"},
        {xf_move_size_type_name, 0, "invalid movesize"},
    };
    for (const Case& c : cases) {
        EXPECT_STREQ(c.name(c.value), c.expected) << c.value;
    }
}

}  // namespace
