// The border window that outlines a window being moved or sized: its snap
// zones and edge rules as tables, the clipping of the outline, the final
// rectangle and its message, the timing rules, the compositing checks, and
// on a bare X server the whole order of shell messages with the outline
// drawn, moved and erased.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "TestSupport.h"
#include "Torvin/Paths.h"
#include "XSession.h"
#include "lomacy/ClientContext.h"
#include "xf_border.h"
#include "xf_client.h"
#include "xf_config.h"
#include "xf_rail.h"
#include "xf_shell_msg.h"
#include "xf_shell_session.h"
#include "xf_snap.h"
#include "xf_window.h"

// After gtest, whose names Xlib's macros would take.
#include <X11/Xlib.h>
#include <X11/Xutil.h>

namespace {

// Renders a rectangle as text so that a failed comparison prints both rectangles readably.
std::string Str(const xf_bw_rect& r) {
    return "(" + std::to_string(r.x) + "," + std::to_string(r.y) + " " + std::to_string(r.width) +
           "x" + std::to_string(r.height) + ")";
}

// Work area (0, 0, 1920, 1040) on a 1920 x 1080 screen.
xf_bw_layout Layout(UINT32 type, bool snap, xf_bw_rect init, xf_bw_point mouse, INT32 minW = 100,
                    INT32 minH = 80) {
    // The same work area fills both area fields; the minimum size defaults to 100 x 80.
    const xf_bw_rect wa{0, 0, 1920, 1040};
    return {wa, wa, 1920, 1080, minW, minH, type, snap, init, mouse};
}

// Press at (600, 310) on a window at (400, 300) 800 x 600. Off the snap zones the window moves by
// the pointer's offset: (700, 500) is 100 right and 190 down, giving (500, 490); with snap off
// even the edges do this, so (3, 500) gives x 400 - 597 = -197.
TEST(BorderSnap, TheMoveSnapsToTheZoneUnderThePointer) {
    const xf_bw_rect init{400, 300, 800, 600};
    const xf_bw_point mouse{600, 310};
    struct Case {
        INT32 px, py;
        bool snap;
        UINT32 type;
        xf_bw_rect rect;
    } const cases[] = {
        {3, 500, true, kSnapLeftHalf, {0, 0, 960, 1040}},
        {3, 1000, true, kSnapLeftBottom, {0, 520, 960, 520}},
        {1000, 2, true, kSnapFullScreen, {0, 0, 1920, 1040}},
        {50, 2, true, kSnapLeftTop, {0, 0, 960, 520}},
        {3, 100, true, kSnapLeftTop, {0, 0, 960, 520}},
        {1850, 2, true, kSnapRightTop, {960, 0, 960, 520}},
        {1917, 100, true, kSnapRightTop, {960, 0, 960, 520}},
        {1917, 500, true, kSnapRightHalf, {960, 0, 960, 1040}},
        {1917, 1000, true, kSnapRightBottom, {960, 520, 960, 520}},
        // Beyond the work area's bottom, on the screen's last rows.
        {1919, 1079, true, kSnapRightBottom, {960, 520, 960, 520}},
        {700, 500, true, kSnapNone, {500, 490, 800, 600}},
        // Without a maximise box every position is the plain move.
        {3, 500, false, kSnapNone, {-197, 490, 800, 600}},
        {1000, 2, false, kSnapNone, {800, -8, 800, 600}},
        {1917, 100, false, kSnapNone, {1717, 90, 800, 600}},
        // The top stays 20 pixels above the work area's bottom.
        {700, 1075, true, kSnapNone, {500, 1020, 800, 600}},
        {700, 1075, false, kSnapNone, {500, 1020, 800, 600}},
    };
    // The trace names the pointer position, and the type starts at 99 so an untouched output never
    // matches a case.
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.px) + "," + std::to_string(c.py) + (c.snap ? " snap" : ""));
        xf_bw_rect rect{};
        UINT32 type = 99;
        ASSERT_TRUE(xf_bw_motion_rect(Layout(kMoveSizeMove, c.snap, init, mouse), c.px, c.py, &rect,
                                      &type));
        EXPECT_EQ(type, c.type);
        EXPECT_EQ(Str(rect), Str(c.rect));
    }
}

// Resizing (400, 300) 500 x 400 with the press at its top-left corner and a minimum of 200 x 150.
// A dragged edge moves by the pointer's offset until the minimum stops it, and the opposite edge
// stays put; with snap on, the top edge at y 6 (and 3 for the top-right corner) snaps to full
// height 0 to 1040 while 7 does not, and the bottom edge at 1035 snaps while 1034 does not.
TEST(BorderSnap, EachEdgeFollowsThePointerWithinTheMinimumSize) {
    const xf_bw_rect init{400, 300, 500, 400};
    const xf_bw_point mouse{400, 300};
    struct Case {
        const char* what;
        UINT32 type;
        bool snap;
        INT32 px, py;
        UINT32 snapType;
        xf_bw_rect rect;
    } const cases[] = {
        {"left, in", kMoveSizeLeft, true, 450, 300, 0, {450, 300, 450, 400}},
        {"left, out", kMoveSizeLeft, true, 300, 999, 0, {300, 300, 600, 400}},
        // iw 500, MinSizeWidth 200, dx 400: width 200 at ix + 300.
        {"left, past the minimum", kMoveSizeLeft, true, 800, 300, 0, {700, 300, 200, 400}},
        {"right, out", kMoveSizeRight, true, 450, 300, 0, {400, 300, 550, 400}},
        {"right, past the minimum", kMoveSizeRight, true, 0, 300, 0, {400, 300, 200, 400}},
        {"top, down", kMoveSizeTop, true, 0, 350, 0, {400, 350, 500, 350}},
        {"top, past the minimum", kMoveSizeTop, true, 0, 900, 0, {400, 550, 500, 150}},
        {"top at the work area's top",
         kMoveSizeTop,
         true,
         0,
         6,
         kSnapFullHeight,
         {400, 0, 500, 1040}},
        {"top there without snap", kMoveSizeTop, false, 0, 6, 0, {400, 6, 500, 694}},
        {"top just below", kMoveSizeTop, true, 0, 7, 0, {400, 7, 500, 693}},
        {"bottom, down", kMoveSizeBottom, true, 0, 400, 0, {400, 300, 500, 500}},
        {"bottom, past the minimum", kMoveSizeBottom, true, 0, 0, 0, {400, 300, 500, 150}},
        {"bottom at the work area's bottom",
         kMoveSizeBottom,
         true,
         0,
         1035,
         kSnapFullHeight,
         {400, 0, 500, 1040}},
        {"bottom just above", kMoveSizeBottom, true, 0, 1034, 0, {400, 300, 500, 1134}},
        {"top-left", kMoveSizeTopLeft, true, 350, 250, 0, {350, 250, 550, 450}},
        {"top-right snapping",
         kMoveSizeTopRight,
         true,
         450,
         3,
         kSnapFullHeight,
         {400, 0, 550, 1040}},
        {"bottom-left", kMoveSizeBottomLeft, true, 450, 350, 0, {450, 300, 450, 450}},
        {"bottom-right", kMoveSizeBottomRight, true, 500, 400, 0, {400, 300, 600, 500}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        xf_bw_rect rect{};
        UINT32 type = 99;
        ASSERT_TRUE(xf_bw_motion_rect(Layout(c.type, c.snap, init, mouse, 200, 150), c.px, c.py,
                                      &rect, &type));
        EXPECT_EQ(type, c.snapType);
        EXPECT_EQ(Str(rect), Str(c.rect));
    }
    xf_bw_rect rect{};
    UINT32 type = 0;
    // Type 10, named a keyboard move further on, gets no rectangle.
    EXPECT_FALSE(xf_bw_motion_rect(Layout(10, true, init, mouse), 0, 0, &rect, &type));
}

// The mask's bits, as the table shows, are 1 left, 2 top, 4 right and 8 bottom, and a side cut off
// by the work area is dropped: (-50, 100) loses the left, giving 0xE and width 400 - 50 = 350;
// (1700, 100) ends at 2100 and keeps 1920 - 1700 = 220 with 0xB; (100, 900) keeps 1040 - 900 = 140
// rows with 0x7.
TEST(BorderSnap, TheOutlineIsClippedToTheWorkAreaAndLosesTheSidesCutOff) {
    const xf_bw_layout l = Layout(kMoveSizeMove, true, {0, 0, 400, 300}, {0, 0}, 100, 80);
    struct Case {
        xf_bw_rect rect;
        xf_bw_fit fit;
        xf_bw_rect draw;
        UINT32 mask;
    } const cases[] = {
        {{100, 100, 400, 300}, xf_bw_fit::kDraw, {100, 100, 400, 300}, kSidesAll},
        {{-50, 100, 400, 300}, xf_bw_fit::kDraw, {0, 100, 350, 300}, 0xE},
        {{1700, 100, 400, 300}, xf_bw_fit::kDraw, {1700, 100, 220, 300}, 0xB},
        {{100, -20, 400, 300}, xf_bw_fit::kDraw, {100, 0, 400, 280}, 0xD},
        {{100, 900, 400, 300}, xf_bw_fit::kDraw, {100, 900, 400, 140}, 0x7},
        {{-10, -10, 400, 300}, xf_bw_fit::kDraw, {0, 0, 390, 290}, 0xC},
        {{100, 100, 99, 300}, xf_bw_fit::kTooSmall, {}, 0},
        {{100, 100, 400, 79}, xf_bw_fit::kTooSmall, {}, 0},
        // The top within 19 pixels of the bottom (1040) is refused, 20 is drawn.
        {{100, 1021, 400, 300}, xf_bw_fit::kTooCloseBottom, {}, 0},
        {{100, 1020, 400, 300}, xf_bw_fit::kDraw, {100, 1020, 400, 20}, 0x7},
        {{-500, 100, 400, 300}, xf_bw_fit::kEmpty, {}, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(Str(c.rect));
        xf_bw_rect draw{};
        UINT32 mask = 0;
        // Only a kDraw result fills draw and mask, so the others are checked by result alone;
        // below the minimum 100 x 80 is kTooSmall, and (-500, 100) 400 wide ends at -100, wholly
        // off the area, so kEmpty.
        EXPECT_EQ(xf_bw_fit_rect(l, c.rect, &draw, &mask), c.fit);
        if (c.fit == xf_bw_fit::kDraw) {
            EXPECT_EQ(Str(draw), Str(c.draw));
            EXPECT_EQ(mask, c.mask);
        }
    }
}

// The border arguments 7, 0, 7, 7 work out as 7 on the left, right and bottom and none at the top.
// A move is sent as drawn unless too little would stay on screen: the sent rectangle keeps 20
// pixels inside horizontally (1910 becomes 1900, a right edge at 10 moves to 20) and no top above
// 0, while the remembered rectangle stays as drawn. A resize grows by the borders, x 100 - 7 = 93,
// width 800 + 14 = 814, height 600 + 7 = 607, and the remembered rectangle takes that too.
TEST(BorderSnap, TheFinalRectangleKeepsTheWindowReachable) {
    const xf_bw_rect wa{0, 0, 1920, 1040};
    struct Case {
        const char* what;
        UINT32 type;
        xf_bw_rect last;
        xf_bw_rect sent;
        xf_bw_rect lastAfter;
    } const cases[] = {
        {"a move is sent as drawn",
         kMoveSizeMove,
         {100, 50, 800, 600},
         {100, 50, 800, 600},
         {100, 50, 800, 600}},
        {"a resize gets the invisible borders",
         kMoveSizeRight,
         {100, 50, 800, 600},
         {93, 50, 814, 607},
         {93, 50, 814, 607}},
        {"left edge at 1910",
         kMoveSizeMove,
         {1910, 50, 800, 600},
         {1900, 50, 800, 600},
         {1910, 50, 800, 600}},
        {"right edge 10 pixels in",
         kMoveSizeMove,
         {-790, 50, 800, 600},
         {-780, 50, 800, 600},
         {-790, 50, 800, 600}},
        {"top above the work area",
         kMoveSizeMove,
         {100, -30, 800, 600},
         {100, 0, 800, 600},
         {100, -30, 800, 600}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        xf_bw_rect last = c.last;
        EXPECT_EQ(Str(xf_bw_final_rect(&last, c.type, 7, 0, 7, 7, wa)), Str(c.sent));
        EXPECT_EQ(Str(last), Str(c.lastAfter));
    }
}

// For a resize the start rectangle is the window less its borders, (100 + 7, 100) 800 - 14 x 600 -
// 7. For a move it is the window itself when the press lies on it; otherwise, for a snapped
// window, which takes the normal 800 x 600, and for one opened by the drag, the expected
// rectangles put the pointer 400 from the left and 20 below the top: (1500, 900) gives (1100,
// 880), (600, 10) gives x 200 with y held at 0, and (100, 10) would give x -300, held at 0.
TEST(BorderSnap, TheStartRectangleComesFromTheWindowAndThePress) {
    const xf_bw_rect wa{0, 0, 1920, 1040};
    struct Case {
        const char* what;
        UINT32 type;
        xf_bw_rect window;
        UINT32 snap;
        bool fixedSubtab;
        xf_bw_point mouse;
        xf_bw_rect rect;
    } const cases[] = {
        {"a resize leaves out the borders",
         kMoveSizeLeft,
         {100, 100, 800, 600},
         0,
         false,
         {100, 300},
         {107, 100, 786, 593}},
        {"a plain window under the pointer",
         kMoveSizeMove,
         {100, 100, 800, 600},
         0,
         false,
         {300, 110},
         {100, 100, 800, 600}},
        {"a plain window away from the pointer",
         kMoveSizeMove,
         {100, 100, 800, 600},
         0,
         false,
         {1500, 900},
         {1100, 880, 800, 600}},
        {"a snapped window takes its normal size",
         kMoveSizeMove,
         {0, 0, 960, 1040},
         kSnapLeftHalf,
         false,
         {600, 10},
         {200, 0, 800, 600}},
        {"a snapped window near the left edge",
         kMoveSizeMove,
         {0, 0, 960, 1040},
         kSnapLeftHalf,
         false,
         {100, 10},
         {0, 0, 800, 600}},
        {"a window opened by the drag",
         kMoveSizeMove,
         {100, 100, 800, 600},
         0,
         true,
         {300, 400},
         {100, 380, 800, 600}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        xf_bw_start s{};
        s.movesizeType = c.type;
        s.window = c.window;
        s.borderLeft = s.borderRight = s.borderBottom = 7;
        s.snapType = c.snap;
        s.normalWidth = 800;
        s.normalHeight = 600;
        s.fixedSubtab = c.fixedSubtab;
        s.mouse = c.mouse;
        s.workarea = wa;
        EXPECT_EQ(Str(xf_bw_initial_rect(s)), Str(c.rect));
    }
}

// A window counts as a half of the 1920 x 1040 work area when x, y, width and height each lie
// within 2 pixels of a half's values: 958 and 962 pass, while 957, a y of 3, a width of 963 and a
// height of 1037 do not.
TEST(BorderSnap, AWindowOnAHalfOfTheWorkAreaIsRecognised) {
    const xf_bw_rect wa{0, 0, 1920, 1040};
    struct Case {
        INT32 rx, ry, w, h;
        bool half;
    } const cases[] = {
        {960, 0, 960, 1040, true},  {0, 0, 960, 1040, true},    {958, 0, 958, 1042, true},
        {962, 2, 962, 1038, true},  {957, 0, 960, 1040, false}, {960, 3, 960, 1040, false},
        {960, 0, 963, 1040, false}, {960, 0, 960, 1037, false}, {400, 0, 960, 1040, false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(is_half_workarea(c.rx, c.ry, c.w, c.h, wa), c.half)
            << c.rx << "," << c.ry << " " << c.w << "x" << c.h;
    }
}

// ~/.config/kwinrc in the temporary root's home; null removes it.
void WriteKwinrc(const testsupport::TempRoot& root, const char* content) {
    // HomeDir is expected to lie inside the temporary root, so its tail after the root's path
    // gives the file's place relative to the root; the old file is removed first so a null content
    // leaves none.
    const std::string relative =
        torvin::paths::HomeDir().substr(root.path().size()) + "/.config/kwinrc";
    std::remove((root.path() + relative).c_str());
    if (content != nullptr) {
        root.WriteFile(relative, content);
    }
}

// A line where variant is followed by boolean true gives 1 and boolean false gives 0; boolean
// before variant, any other value, a string, an error or nothing at all gives 2 unless a later
// line decides.
TEST(BorderCompositing, TheWindowManagersReplyDecides) {
    struct Case {
        const char* output;
        int type;
    } const cases[] = {
        {"method return time=1 sender=:1.2\n   variant       boolean true\n", 1},
        {"method return\n   variant       boolean false\n", 0},
        {"", 2},
        {"Error org.freedesktop.DBus.Error.ServiceUnknown: no such name\n", 2},
        // "boolean" before "variant", or neither value after it, is skipped.
        {"boolean true variant\n   variant boolean maybe\n   variant boolean false\n", 0},
        {"   variant       string \"true\"\n", 2},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(xf_compositing_from_reply(c.output), c.type) << c.output;
    }
    // The runner records the command instead of running it: one dbus-send call of 8 arguments, the
    // last naming compositingEnabled; a result that was never started gives 2.
    testsupport::ScopedRunner runner;
    runner->onRun = [](const std::vector<std::string>&) {
        torvin::CommandResult r;
        r.started = true;
        r.exitCode = 0;
        r.output = "   variant       boolean true\n";
        return r;
    };
    EXPECT_EQ(get_compositing_type_by_cmd(), 1);
    const auto calls = runner->Calls();
    ASSERT_EQ(calls.size(), 1u);
    const std::vector<std::string>& argv = calls[0].argv;
    ASSERT_EQ(argv.size(), 8u);
    EXPECT_EQ(argv[0], "dbus-send");
    EXPECT_EQ(argv[7], "string:compositingEnabled");
    runner->onRun = [](const std::vector<std::string>&) { return torvin::CommandResult{}; };
    EXPECT_EQ(get_compositing_type_by_cmd(), 2);
}

// The kwinrc setting: no file gives 2, upper-case TRUE counts as true and gives 1, false gives 0,
// and a Compositing section without Enabled also gives 0.
TEST(BorderCompositing, TheKdeSettingIsTheFallback) {
    struct Case {
        const char* what;
        const char* kwinrc;  // null: no file
        int type;
    } const cases[] = {
        {"no file", nullptr, 2},
        {"enabled", "[Compositing]\nEnabled=TRUE\n", 1},
        {"disabled", "[Compositing]\nEnabled=false\n", 0},
        {"no key", "[Compositing]\nBackend=OpenGL\n", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        testsupport::TempRoot home;
        WriteKwinrc(home, c.kwinrc);
        EXPECT_EQ(get_compositing_type_by_conf(), c.type);
    }
}

// The times since the window's creation and its last position change
// decide whether the pictures are frozen and the motion is kept back.
TEST(BorderTiming, PicturesFreezeOnlyOnceTheWindowHasSettled) {
    // The waits are set to 1000 ms after creation and 200 ms after a position change; the global
    // configuration is restored at the end, which only EXPECT checks let the test reach.
    const lomacy_conf saved = g_lomacy_conf;
    g_lomacy_conf.create_wait_time = 1000;
    g_lomacy_conf.poschange_wait_time = 200;
    // Nanoseconds per millisecond, the unit of the times in bwInitInfo and of xf_bw_now_ns.
    constexpr UINT64 kMs = 1000000ull;
    struct Case {
        const char* what;
        bool useBorderWin;
        UINT64 initAgo, startAgo, createAgo, posAgo;  // ms; 0: not set
        bool lock;
    } const cases[] = {
        {"no border windows", false, 5, 5, 5000, 5000, false},
        {"no operation", true, 0, 0, 5000, 5000, false},
        {"init without start", true, 5, 0, 5000, 5000, true},
        {"a settled window", true, 5, 5, 5000, 5000, true},
        {"a window never moved", true, 5, 5, 5000, 0, true},
        {"a new window", true, 5, 5, 999, 5000, false},
        {"a window just old enough", true, 5, 5, 1000, 5000, true},
        {"a window moved just now", true, 5, 5, 5000, 199, false},
        {"a window moved long enough ago", true, 5, 5, 5000, 200, true},
    };
    xf_context xfc{};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        xfc.useBorderWin = c.useBorderWin;
        // Exactly at `now` for the lock; against the clock for the motion,
        // which only the rows far from a limit can decide.
        for (bool exact : {true, false}) {
            const UINT64 now = exact ? 100000 * kMs : xf_bw_now_ns();
            // Turns an age into a timestamp before now; 0 stays 0, the unset mark.
            const auto at = [&](UINT64 ago) { return ago == 0 ? 0 : now - ago * kMs; };
            xfc.bwInitInfo = {1, at(c.initAgo), at(c.startAgo), at(c.createAgo), at(c.posAgo)};
            if (exact) {
                // The rows bracket each limit: created 999 ms ago is too new and 1000 old enough,
                // moved 199 ms ago too recent and 200 enough; a never-moved window or an init
                // without a start still locks, while no operation or no border windows does not.
                EXPECT_EQ(xf_need_lock_window_at(&xfc, now), c.lock);
            } else if (c.createAgo != 999 && c.posAgo != 199) {
                // Motion goes to the server unless both messages arrived and
                // the pictures are not frozen.
                const bool both = c.initAgo != 0 && c.startAgo != 0;
                EXPECT_EQ(xf_need_send_motion(&xfc), !c.useBorderWin || !both || c.lock);
            }
        }
    }
    g_lomacy_conf = saved;
}

// Bounds-checked byte read: a short message throws instead of reading past its end.
BYTE Byte(const std::vector<BYTE>& m, size_t at) {
    return m.at(at);
}
// Reads four bytes as a big-endian 32-bit value, the order the message has after
// RdpMsg_HostToNetwork.
UINT32 Be32(const std::vector<BYTE>& m, size_t at) {
    return (static_cast<UINT32>(Byte(m, at)) << 24) | (static_cast<UINT32>(Byte(m, at + 1)) << 16) |
           (static_cast<UINT32>(Byte(m, at + 2)) << 8) | Byte(m, at + 3);
}

// The send callback copies each message in network order before keeping it, so the checks read the
// wire layout: 2 bytes of type 0xF013, 4 of window id, 4 of body length 24, then six 32-bit words,
// the first 0 and then the five arguments, with -780 as its two's complement.
TEST(BorderMessage, TheFinalRectangleTravelsAsOneWindowMove) {
    xf_shell_settings settings;
    std::vector<std::vector<BYTE>> sent;
    int fake = 0;
    XfShellSession session(reinterpret_cast<xf_context*>(&fake), &settings,
                           [&sent](const BYTE* m, size_t n) {
                               std::vector<BYTE> wire(m, m + n);
                               EXPECT_NE(RdpMsg_HostToNetwork(wire.data(), wire.size()), nullptr);
                               sent.push_back(wire);
                               return true;
                           });
    ASSERT_TRUE(session.send_client_window_move(0x10203, -780, 50, 20, 650, 3));
    ASSERT_EQ(sent.size(), 1u);
    const std::vector<BYTE>& m = sent[0];
    ASSERT_EQ(m.size(), kShellHeaderSize + 24);
    EXPECT_EQ((Byte(m, 0) << 8) | Byte(m, 1), 0xF013);
    EXPECT_EQ(Be32(m, 2), 0x10203u);
    EXPECT_EQ(Be32(m, 6), 24u);
    const UINT32 body[] = {0, static_cast<UINT32>(-780), 50, 20, 650, 3};
    for (size_t i = 0; i < 6; i++) {
        EXPECT_EQ(Be32(m, kShellHeaderSize + 4 * i), body[i]) << "word " << i;
    }
}

// ---- On a bare X server.

constexpr UINT32 kHwnd = 0x5001;

// Each test runs on a bare 1920 x 1080 X server with a work area 1040 high and one mapped
// application window at (100, 100) 800 x 600, borders 7 on three sides, minimum 200 x 150,
// registered under kHwnd. The configuration is reset to its defaults by parsing a path that does
// not exist and restored in TearDown.
class BorderWindowTest : public ::testing::Test {
protected:
    void SetUp() override {
        saved_ = g_lomacy_conf;
        parse_lomacy_conf("/nonexistent/lomacy.conf", &g_lomacy_conf);  // the defaults
        ASSERT_TRUE(x_.Start(testsupport::XSession::Bare(1920, 1080)));
        ASSERT_TRUE(client_.OpenDisplay(x_.display()));
        client_.CreateLocks();
        client_.CreateWindowTable();
        xfc_->atoms.MOTIF_WM_HINTS = client_.Intern("_MOTIF_WM_HINTS");
        xfc_->useBorderWin = TRUE;
        xfc_->workArea = {0, 0, 1920, 1040};
        // Zeroed with calloc so every field not set below starts at 0; released with free in
        // TearDown.
        w_ = static_cast<xfAppWindow*>(calloc(1, sizeof(xfAppWindow)));
        w_->xfc = xfc_;
        w_->windowId = kHwnd;
        w_->x = 100;
        w_->y = 100;
        w_->width = 800;
        w_->height = 600;
        w_->dwStyle = 0x14CF0000;  // thick frame, minimise and maximise boxes
        w_->iBorderLeft = w_->iBorderRight = w_->iBorderBottom = 7;
        w_->MinSizeWidth = 200;
        w_->MinSizeHeight = 150;
        w_->rail_state = kRailShow;
        w_->handle = XCreateSimpleWindow(xfc_->display, DefaultRootWindow(xfc_->display), 100, 100,
                                         800, 600, 0, 0, 0);
        XMapWindow(xfc_->display, w_->handle);
        XSync(xfc_->display, False);
        // Opened long before the press.
        w_->createTime = xf_bw_now_ns() - 60000000000ull;
        xfc_->railWindows->windows[kHwnd] = w_;
    }
    // The border window is shut down only when SetUp got as far as opening the display.
    void TearDown() override {
        if (xfc_->display != nullptr) {
            xf_bw_shutdown(xfc_);
        }
        free(w_);
        g_lomacy_conf = saved_;
    }

    // Builds a button event in memory only; nothing is sent to the X server.
    XEvent Button(int type, Window window, int rx, int ry, unsigned button = Button1) {
        XEvent e{};
        e.type = type;
        e.xbutton.window = window;
        e.xbutton.button = button;
        e.xbutton.x_root = rx;
        e.xbutton.y_root = ry;
        return e;
    }
    void Press(int rx, int ry) {
        // The server's pointer is moved to the press position as well, so the pointer and the
        // event agree.
        XWarpPointer(xfc_->display, None, DefaultRootWindow(xfc_->display), 0, 0, 0, 0, rx, ry);
        XSync(xfc_->display, False);
        const XEvent e = Button(ButtonPress, w_->handle, rx, ry);
        xf_bw_button_event(xfc_, &e);
    }
    void Release(int rx, int ry) {
        const XEvent e = Button(ButtonRelease, w_->handle, rx, ry);
        xf_bw_button_event(xfc_, &e);
    }
    // ASSERT_TRUE here only leaves this helper, so the calling test goes on after a refused
    // message and reports the failure.
    void Message(UINT16 type, const std::vector<BYTE>& body = {}) {
        ASSERT_TRUE(
            xf_bw_handle_message(xfc_, type, kHwnd, body.data(), static_cast<UINT32>(body.size())));
    }
    // Words 2 to 5 are the window's edges 100, 100, 900, 700, which give the start rectangle (100,
    // 100) 800 x 600, and the last two match the press at (400, 110); they are copied in host byte
    // order and any rest of the body stays zero.
    void Start(UINT32 moveSizeType) {
        std::vector<BYTE> body(kBorderStartSize);
        const UINT32 words[] = {moveSizeType, 100, 100, 900, 700, 1, 400, 110};
        std::memcpy(body.data(), words, sizeof words);
        Message(CMT_BORDERWIN_MOVESIZE_START, body);
    }
    // Reads one pixel of the border window; 0xDEAD, which no check expects, marks a failed read,
    // and only the low 32 bits are compared.
    unsigned long Pixel(int x, int y) {
        XImage* image =
            XGetImage(xfc_->display, xfc_->borderWindow->handle, x, y, 1, 1, AllPlanes, ZPixmap);
        if (image == nullptr) {
            return 0xDEAD;
        }
        const unsigned long pixel = XGetPixel(image, 0, 0);
        XDestroyImage(image);
        return pixel & 0xFFFFFFFFul;
    }

    lomacy_conf saved_{};
    testsupport::XSession x_;
    testsupport::LomacyClientContext client_;
    xf_context* xfc_ = client_.get();
    xfAppWindow* w_ = nullptr;
};

// The whole order for a move: press, init, start, motion, release, final rectangle, end and
// confirmation. The outline is grey 0xffbebebe on a transparent 32-bit window; moving to (3, 500)
// erases the side at x 100 and draws the left half, whose right side is at 960; the top at (1000,
// 2) gives the whole work area with show 3.
TEST_F(BorderWindowTest, AMoveDrawsTheOutlineSnapsAndEndsWithTheServersConfirmation) {
    Press(400, 110);
    Message(CMT_BORDERWIN_MOVESIZE_INIT);
    EXPECT_EQ(w_->is_handle_bwinit, 1u);
    EXPECT_EQ(xfc_->bwInitInfo.appwinHandle, w_->handle);
    Start(kMoveSizeMove);
    xfBorderWindow* bw = xfc_->borderWindow;
    ASSERT_NE(bw, nullptr);
    EXPECT_EQ(w_->borderWindow, bw);
    EXPECT_EQ(w_->is_handle_bwstart, 1u);
    EXPECT_EQ(Str(bw->init_win_rect), Str({100, 100, 800, 600}));
    EXPECT_EQ(Str(bw->last_draw_rect), Str({100, 100, 800, 600}));

    // The border window covers the work area on a 32-bit visual.
    XWindowAttributes attributes{};
    ASSERT_TRUE(XGetWindowAttributes(xfc_->display, bw->handle, &attributes));
    EXPECT_EQ(attributes.depth, 32);
    EXPECT_EQ(attributes.width, 1920);
    EXPECT_EQ(attributes.height, 1040);
    EXPECT_EQ(attributes.map_state, IsViewable);
    EXPECT_TRUE(xf_bw_is_border_window(xfc_, bw->handle));
    EXPECT_FALSE(xf_bw_is_border_window(xfc_, w_->handle));

    // The outline is drawn in the border colour; inside it stays transparent.
    EXPECT_EQ(Pixel(100, 400), 0xffbebebeul);
    EXPECT_EQ(Pixel(500, 400), 0ul);

    // To the left edge: the left half, and the old outline erased.
    xf_bw_motion(bw, 3, 500);
    EXPECT_EQ(bw->last_snap_type, kSnapLeftHalf);
    EXPECT_EQ(Str(bw->last_win_rect), Str({0, 0, 960, 1040}));
    EXPECT_EQ(bw->last_draw_mask, kSidesAll);
    EXPECT_EQ(Pixel(100, 400), 0ul);
    EXPECT_EQ(Pixel(960, 400), 0xffbebebeul);

    // To the top: the whole work area, sent maximised.
    xf_bw_motion(bw, 1000, 2);
    Release(1000, 2);
    EXPECT_NE(bw->lb_release_time, 0u);
    UINT32 hwnd = 0;
    xf_bw_rect rect{};
    UINT32 show = 0;
    ASSERT_TRUE(xf_bw_window_move(xfc_, &hwnd, &rect, &show));
    EXPECT_EQ(hwnd, kHwnd);
    EXPECT_EQ(Str(rect), Str({0, 0, 1920, 1040}));
    EXPECT_EQ(show, 3u);

    // The end clears the window's marks; the outline stays until the
    // confirmation.
    Message(CMT_BORDERWIN_MOVESIZE_END);
    EXPECT_EQ(w_->is_handle_bwinit, 0u);
    EXPECT_EQ(w_->is_handle_bwstart, 0u);
    EXPECT_EQ(xfc_->borderWindow, bw);
    // Only the confirmation takes the outline down and clears the init's window handle.
    Message(CMT_BORDERWIN_POS_OK);
    EXPECT_EQ(xfc_->borderWindow, nullptr);
    EXPECT_EQ(w_->borderWindow, nullptr);
    EXPECT_EQ(xfc_->bwInitInfo.appwinHandle, 0u);
    EXPECT_EQ(xfc_->bw_update_all_area, 0u);
}

// The start rectangle is the window less its borders, (107, 100) 786 x 593; the full-height snap
// then gives (107, 0) 786 x 1040, which is sent with the borders added back as (100, 0) 800 x 1047
// and show 1.
TEST_F(BorderWindowTest, AResizeIsSentWithTheInvisibleBordersAndNormalShow) {
    Press(107, 300);
    Message(CMT_BORDERWIN_MOVESIZE_INIT);
    Start(kMoveSizeTop);
    xfBorderWindow* bw = xfc_->borderWindow;
    ASSERT_NE(bw, nullptr);
    EXPECT_EQ(Str(bw->init_win_rect), Str({107, 100, 786, 593}));
    // The pointer at the top: full height, still a normal show.
    xf_bw_motion(bw, 300, 4);
    EXPECT_EQ(bw->last_snap_type, kSnapFullHeight);
    UINT32 hwnd = 0;
    xf_bw_rect rect{};
    UINT32 show = 0;
    ASSERT_TRUE(xf_bw_window_move(xfc_, &hwnd, &rect, &show));
    EXPECT_EQ(Str(rect), Str({100, 0, 800, 1047}));
    EXPECT_EQ(show, 1u);
}

// A start with no init is accepted and sets both marks; a second init or start, or an end with no
// start, ends the operation: no outline, marks cleared and bw_update_all_area set. Each row resets
// that flag and finishes with the confirmation and a release so the next row starts clean.
TEST_F(BorderWindowTest, MessagesOutOfOrderEndTheOperation) {
    struct Case {
        const char* what;
        std::vector<UINT16> messages;  // 0xC2 is a move start
        bool borderWindow;
        UINT32 bwinit, bwstart;
        UINT32 updateAll;
    } const cases[] = {
        {"init, start", {CMT_BORDERWIN_MOVESIZE_INIT, CMT_BORDERWIN_MOVESIZE_START}, true, 1, 1, 0},
        {"start without init", {CMT_BORDERWIN_MOVESIZE_START}, true, 1, 1, 0},
        {"a second start",
         {CMT_BORDERWIN_MOVESIZE_INIT, CMT_BORDERWIN_MOVESIZE_START, CMT_BORDERWIN_MOVESIZE_START},
         false,
         0,
         0,
         1},
        {"a second init",
         {CMT_BORDERWIN_MOVESIZE_INIT, CMT_BORDERWIN_MOVESIZE_INIT},
         false,
         0,
         0,
         1},
        {"end without start",
         {CMT_BORDERWIN_MOVESIZE_INIT, CMT_BORDERWIN_MOVESIZE_END},
         false,
         0,
         0,
         1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        xfc_->bw_update_all_area = 0;
        Press(400, 110);
        for (UINT16 type : c.messages) {
            if (type == CMT_BORDERWIN_MOVESIZE_START) {
                Start(kMoveSizeMove);
            } else {
                Message(type);
            }
        }
        EXPECT_EQ(xfc_->borderWindow != nullptr, c.borderWindow);
        EXPECT_EQ(w_->is_handle_bwinit, c.bwinit);
        EXPECT_EQ(w_->is_handle_bwstart, c.bwstart);
        EXPECT_EQ(xfc_->bw_update_all_area, c.updateAll);
        // Clean up as the confirmation would.
        Message(CMT_BORDERWIN_POS_OK);
        ASSERT_EQ(xfc_->borderWindow, nullptr);
        Release(400, 110);
    }
}

// An init arriving after the button is already released sets ignore_bw_msg, and the start and end
// that follow change nothing; a fresh press and init clear the flag.
TEST_F(BorderWindowTest, AnInitAfterTheReleaseIsIgnoredWithWhatFollows) {
    Press(400, 110);
    Release(400, 110);
    Message(CMT_BORDERWIN_MOVESIZE_INIT);
    EXPECT_EQ(xfc_->ignore_bw_msg, 1u);
    EXPECT_EQ(w_->is_handle_bwinit, 0u);
    Start(kMoveSizeMove);
    EXPECT_EQ(xfc_->borderWindow, nullptr);
    Message(CMT_BORDERWIN_MOVESIZE_END);
    EXPECT_EQ(w_->is_handle_bwinit, 0u);
    // The next init during a press clears the ignoring.
    Press(400, 110);
    Message(CMT_BORDERWIN_MOVESIZE_INIT);
    EXPECT_EQ(xfc_->ignore_bw_msg, 0u);
    EXPECT_EQ(w_->is_handle_bwinit, 1u);
}

// With enable_debug_ignore_end set the end message is dropped, so the outline outlives the
// operation; with the release wait at 0 the first border-window event after the release removes
// it, clears the marks and the init's window handle, and sets bw_update_all_area.
TEST_F(BorderWindowTest, WithoutAnEndTheFirstEventAfterTheWaitRemovesTheOutline) {
    g_lomacy_conf.enable_debug_ignore_end = 1;
    g_lomacy_conf.lbrelease_wait_time = 0;
    Press(400, 110);
    Message(CMT_BORDERWIN_MOVESIZE_INIT);
    Start(kMoveSizeMove);
    ASSERT_NE(xfc_->borderWindow, nullptr);
    Message(CMT_BORDERWIN_MOVESIZE_END);  // ignored
    EXPECT_EQ(w_->is_handle_bwstart, 1u);
    // Events before the release keep it.
    XEvent expose{};
    expose.type = Expose;
    expose.xexpose.window = xfc_->borderWindow->handle;
    EXPECT_TRUE(xf_bw_process_event(xfc_, &expose));
    ASSERT_NE(xfc_->borderWindow, nullptr);
    Release(500, 200);
    expose.xexpose.window = xfc_->borderWindow->handle;
    EXPECT_TRUE(xf_bw_process_event(xfc_, &expose));
    EXPECT_EQ(xfc_->borderWindow, nullptr);
    EXPECT_EQ(w_->is_handle_bwinit, 0u);
    EXPECT_EQ(w_->is_handle_bwstart, 0u);
    EXPECT_EQ(xfc_->bw_update_all_area, 1u);
    EXPECT_EQ(xfc_->bwInitInfo.appwinHandle, 0u);
    // Events of other windows are not the border window's.
    expose.xexpose.window = w_->handle;
    EXPECT_FALSE(xf_bw_process_event(xfc_, &expose));
}

// Destroying the window under the border lock removes the outline and clears the init's window
// handle.
TEST_F(BorderWindowTest, DestroyingTheWindowRemovesItsOutline) {
    Press(400, 110);
    Message(CMT_BORDERWIN_MOVESIZE_INIT);
    Start(kMoveSizeMove);
    ASSERT_NE(xfc_->borderWindow, nullptr);
    xf_bw_lock(xfc_);
    xf_bw_destroy_by_appwin(xfc_, w_);
    xf_bw_unlock(xfc_);
    EXPECT_EQ(xfc_->borderWindow, nullptr);
    EXPECT_EQ(w_->borderWindow, nullptr);
    EXPECT_EQ(xfc_->bwInitInfo.appwinHandle, 0u);
}

// The server may name another window in an init while this one's outline is
// up; the outline must not outlive its window all the same.
TEST_F(BorderWindowTest, DestroyingTheWindowRemovesItsOutlineAfterAnotherWindowsInit) {
    Press(400, 110);
    Message(CMT_BORDERWIN_MOVESIZE_INIT);
    Start(kMoveSizeMove);
    ASSERT_NE(xfc_->borderWindow, nullptr);
    xfAppWindow other{};
    other.xfc = xfc_;
    other.windowId = kHwnd + 1;
    other.handle =
        XCreateSimpleWindow(xfc_->display, DefaultRootWindow(xfc_->display), 0, 0, 10, 10, 0, 0, 0);
    xfc_->railWindows->windows[kHwnd + 1] = &other;
    // The init for the other window takes over bwInitInfo, so the removal below happens while
    // bwInitInfo names the other window.
    ASSERT_TRUE(xf_bw_handle_message(xfc_, CMT_BORDERWIN_MOVESIZE_INIT, kHwnd + 1, nullptr, 0));
    ASSERT_EQ(xfc_->bwInitInfo.appwinHandle, other.handle);
    xf_bw_lock(xfc_);
    xf_bw_destroy_by_appwin(xfc_, w_);
    xf_bw_unlock(xfc_);
    // The other window lives on this stack frame, so it leaves the table before the test returns.
    xfc_->railWindows->windows.erase(kHwnd + 1);
    EXPECT_EQ(xfc_->borderWindow, nullptr);
    EXPECT_EQ(w_->borderWindow, nullptr);
}

TEST_F(BorderWindowTest, ThisDesktopCanShowBorderWindows) {
    // Another distribution: the 32-bit visual alone decides.
    xfc_->osType = 0;
    EXPECT_TRUE(xf_is_support_border_window(xfc_));
    // Deepin or UOS: the window manager's answer, then the KDE setting.
    xfc_->osType = 1;
    testsupport::ScopedRunner runner;
    std::string reply;
    runner->onRun = [&reply](const std::vector<std::string>&) {
        torvin::CommandResult r;
        r.started = true;
        r.exitCode = 0;
        r.output = reply;
        return r;
    };
    testsupport::TempRoot home;
    // For these systems a false reply refuses, a true one accepts whatever kwinrc says, and an
    // empty reply falls back to kwinrc, where no file accepts and a disabled setting refuses.
    struct Case {
        const char* reply;
        const char* kwinrc;
        bool supported;
    } const cases[] = {
        {"   variant       boolean false\n", nullptr, false},
        {"   variant       boolean true\n", "[Compositing]\nEnabled=false\n", true},
        {"", nullptr, true},
        {"", "[Compositing]\nEnabled=false\n", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.reply) + (c.kwinrc != nullptr ? c.kwinrc : "no kwinrc"));
        reply = c.reply;
        WriteKwinrc(home, c.kwinrc);
        EXPECT_EQ(xf_is_support_border_window(xfc_), c.supported);
    }
}

// On osType 1 a ConfigureNotify that puts the window on a half of the work area, within the
// 2-pixel tolerance, asks for maximising, unless the window's own rectangle is already there,
// osType is 0, or the configure is marked to be ignored.
TEST_F(BorderWindowTest, AWindowTheWindowManagerPutOnAHalfIsMaximisedOnDeepin) {
    struct Case {
        const char* what;
        int osType;
        int x, y, w, h;  // where the X window stands
        xf_bw_rect own;  // the window's own rectangle
        UINT32 ignore;   // rail_ignore_configure
        bool maximise;
    } const cases[] = {
        {"the right half", 1, 960, 0, 960, 1040, {100, 100, 800, 600}, 0, true},
        {"nearly the left half", 1, 0, 0, 958, 1042, {100, 100, 800, 600}, 0, true},
        {"where it already was", 1, 960, 0, 960, 1040, {960, 0, 960, 1040}, 0, false},
        {"another distribution", 0, 960, 0, 960, 1040, {100, 100, 800, 600}, 0, false},
        {"no half", 1, 300, 0, 960, 1040, {100, 100, 800, 600}, 0, false},
        {"a configure to ignore", 1, 960, 0, 960, 1040, {100, 100, 800, 600}, 1, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        xfc_->osType = c.osType;
        w_->x = c.own.x;
        w_->y = c.own.y;
        w_->width = c.own.width;
        w_->height = c.own.height;
        w_->rail_ignore_configure = c.ignore;
        XMoveResizeWindow(xfc_->display, w_->handle, c.x, c.y, static_cast<unsigned>(c.w),
                          static_cast<unsigned>(c.h));
        XSync(xfc_->display, False);
        XConfigureEvent e{};
        e.type = ConfigureNotify;
        e.window = w_->handle;
        e.x = c.x;
        e.y = c.y;
        e.width = c.w;
        e.height = c.h;
        EXPECT_EQ(xf_configure_snap_test(xfc_, w_, e), c.maximise);
    }
}

// A body one byte short is refused outright; a full body with move-size type 0 or 10 is taken,
// setting the start mark, yet draws nothing; in every case no final rectangle is available.
TEST_F(BorderWindowTest, ABadStartLeavesNoOutlineAndSendsNothing) {
    struct Case {
        const char* what;
        size_t size;
        UINT32 moveSizeType;
        UINT32 bwstart;  // the start was taken
    } const cases[] = {
        {"cut short", kBorderStartSize - 1, kMoveSizeMove, 0},
        {"no move-size type", kBorderStartSize, 0, 1},
        {"a keyboard move", kBorderStartSize, 10, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Press(400, 110);
        Message(CMT_BORDERWIN_MOVESIZE_INIT);
        std::vector<BYTE> body(c.size);
        const UINT32 words[] = {c.moveSizeType, 100, 100, 900, 700, 1, 400};
        // Only as many words as fit are copied, so the short body is not overrun; the eighth word
        // is left out and stays zero.
        std::memcpy(body.data(), words, std::min(sizeof words, body.size()));
        Message(CMT_BORDERWIN_MOVESIZE_START, body);
        EXPECT_EQ(xfc_->borderWindow, nullptr);
        EXPECT_EQ(w_->is_handle_bwstart, c.bwstart);
        UINT32 hwnd = 0;
        xf_bw_rect rect{};
        UINT32 show = 0;
        EXPECT_FALSE(xf_bw_window_move(xfc_, &hwnd, &rect, &show));
        Message(CMT_BORDERWIN_POS_OK);
        Release(400, 110);
    }
}

// Each draw_border_type gives the same pixels. Moving the pointer 200 to the left puts the
// rectangle at (-100, 100) 800 x 600, clipped to (0, 100) 700 x 600 with mask 0xE: the old left
// side at 100 and right side at 900 are erased, no left side is drawn at 0, and the new right side
// is at -100 + 800 = 700.
TEST_F(BorderWindowTest, EachDrawingTypeDrawsTheSidesLeftAndErasesTheOldOnes) {
    constexpr unsigned long kGrey = 0xffbebebeul;
    for (UINT32 type : {0u, 1u, 2u}) {
        SCOPED_TRACE("draw_border_type " + std::to_string(type));
        g_lomacy_conf.draw_border_type = type;
        Press(400, 110);
        Message(CMT_BORDERWIN_MOVESIZE_INIT);
        Start(kMoveSizeMove);
        xfBorderWindow* bw = xfc_->borderWindow;
        ASSERT_NE(bw, nullptr);
        // All four sides of (100, 100) 800 x 600.
        EXPECT_EQ(Pixel(100, 400), kGrey);
        EXPECT_EQ(Pixel(500, 100), kGrey);
        EXPECT_EQ(Pixel(900, 400), kGrey);
        EXPECT_EQ(Pixel(500, 700), kGrey);
        // 200 pixels to the left the rectangle starts off the work area:
        // (0, 100) 700 x 600 without its left side.
        xf_bw_motion(bw, 200, 110);
        EXPECT_EQ(bw->last_draw_mask, 0xEu);
        EXPECT_EQ(Pixel(0, 400), 0ul);
        EXPECT_EQ(Pixel(100, 400), 0ul);
        EXPECT_EQ(Pixel(900, 400), 0ul);
        EXPECT_EQ(Pixel(300, 100), kGrey);
        EXPECT_EQ(Pixel(700, 400), kGrey);
        EXPECT_EQ(Pixel(300, 700), kGrey);
        // The confirmation and release end each round so the next type starts without an outline.
        Message(CMT_BORDERWIN_POS_OK);
        Release(200, 110);
    }
}

}  // namespace
