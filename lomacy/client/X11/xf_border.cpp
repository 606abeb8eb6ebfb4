/*
 * Shows a move/resize outline for a remote application window in its own 32-bit X window laid over
 * the work area, driven by shell messages that come as init, start, end, then pos-ok. Init records
 * the window's timing in xfc->bwInitInfo; start creates the outline through xf_bw_create, which
 * then follows the pointer via xf_bw_motion; end sends the final rectangle back; pos-ok destroys
 * the outline. The per-window flags is_handle_bwinit and is_handle_bwstart keep that order, and an
 * order error abandons the drag through xf_bw_finish. Left-button press and release times on xfc
 * decide where the drag starts, which messages are ignored and the release time-out.
 */
#include "xf_border.h"

#include <X11/Xatom.h>
#include <poll.h>
#include <winpr/ini.h>
#include <winpr/wlog.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <thread>
#include <vector>

#include "Torvin/CommandRunner.h"
#include "Torvin/Paths.h"
#include "xf_client.h"
#include "xf_config.h"
#include "xf_event.h"
#include "xf_moves.h"
#include "xf_rail.h"
#include "xf_shell_msg.h"
#include "xf_shell_session.h"
#include "xf_window.h"

#define TAG "com.freerdp.client.x11.borderwin"

namespace {

// Selected when the window is created, before it is mapped. ShowOverWorkArea replaces it with
// kInputMask, so pointer, key and focus events reach the window only from just before it is shown.
constexpr long kCreateMask =
    ExposureMask | VisibilityChangeMask | StructureNotifyMask | PropertyChangeMask;  // 0x00438000
// Adds key, button, crossing, motion and focus events to the creation mask. xf_bw_event acts on
// button, motion and expose events and lets every other type fall through.
constexpr long kInputMask = KeyPressMask | KeyReleaseMask | ButtonPressMask | ButtonReleaseMask |
                            EnterWindowMask | LeaveWindowMask | PointerMotionMask | ExposureMask |
                            VisibilityChangeMask | StructureNotifyMask | FocusChangeMask |
                            PropertyChangeMask;  // 0x0063807F
// How long a map or unmap of the border window is waited for; a window
// manager that never answers must not hold the X lock for ever.
constexpr int kMapWaitMs = 5000;
// Show commands sent with the client-window-move message: kShowMaximized when the last outline
// snapped to kSnapFullScreen, and kShowNormal otherwise.
constexpr UINT32 kShowNormal = 1;
constexpr UINT32 kShowMaximized = 3;
// System command that xf_configure_snap_test sends when the local window manager has tiled a
// window to half the work area.
constexpr UINT16 kScMaximize = 0xF030;
// The value of xfc->osType that turns on the bus and kwinrc compositing probes and the half-screen
// snap test.
constexpr int kDistributionDeepin = 1;

// Converts the difference of two xf_bw_now_ns readings to whole milliseconds, truncating. A `then`
// at or after `now` gives 0 instead of wrapping. Example: then 1,000,000,000 and now 3,499,999,999
// give 2499 ms.
UINT64 MsSince(UINT64 then, UINT64 now) {
    return now > then ? (now - then) / 1000000ull : 0;
}

// Reads back the outline that xf_bw_create stored on the application window.
xfBorderWindow* BorderOf(xfAppWindow* w) {
    return static_cast<xfBorderWindow*>(w->borderWindow);
}

// Copies the client's work area into the xf_bw_rect form used by the outline geometry. It is read
// again on each call, so a change to the work area is seen by the next outline or snap test.
xf_bw_rect WorkArea(xf_context* xfc) {
    return {xfc->workArea.x, xfc->workArea.y, xfc->workArea.width, xfc->workArea.height};
}

// Gathers in one value what xf_bw_fit_rect and xf_bw_motion_rect need: the work and limit areas,
// the default screen's size, the minimum size, the drag kind, the snap switch, and the starting
// rectangle and pointer point. It is rebuilt for each motion.
xf_bw_layout Layout(const xfBorderWindow* bw) {
    Display* d = bw->xfc->display;
    Screen* s = DefaultScreenOfDisplay(d);
    return {bw->local_workarea, bw->limit_area,      WidthOfScreen(s),  HeightOfScreen(s),
            bw->min_width,      bw->min_height,      bw->movesize_type, bw->enable_snap != 0,
            bw->init_win_rect,  bw->init_mouse_point};
}

// Takes the border window's events off the queue until one of `type`
// arrives; false when it did not within kMapWaitMs.
bool WaitWindowEvent(Display* display, Window window, int type) {
    // The deadline is fixed once, so a steady stream of other events cannot stretch the wait past
    // kMapWaitMs.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kMapWaitMs);
    // Predicate for XCheckIfEvent. It matches any event of the outline window and leaves events of
    // other windows queued.
    const auto ofWindow = [](Display*, XEvent* e, XPointer arg) -> Bool {
        return e->xany.window == *reinterpret_cast<Window*>(arg) ? True : False;
    };
    for (;;) {
        XEvent event;
        // XCheckIfEvent does not block. Events of this window that are not of `type` are removed
        // from the queue here and are only logged.
        while (XCheckIfEvent(display, &event, ofWindow, reinterpret_cast<XPointer>(&window))) {
            if (event.type == type) {
                return true;
            }
            WLog_DBG(TAG, "get x11 event type %d", event.type);
        }
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            WLog_ERR(TAG, "no %s of window 0x%lx in %d ms", type == MapNotify ? "map" : "unmap",
                     window, kMapWaitMs);
            return false;
        }
        // Pending requests, such as the map or unmap, are sent out before sleeping, so the server
        // can answer them with a notify.
        XFlush(display);
        pollfd pfd{ConnectionNumber(display), POLLIN, 0};
        // Sleeps on the connection's socket for at most 50 ms, or less when the deadline is
        // closer, then checks the queue again. Example: with 120 ms left, the wait is 50 ms; with
        // 20 ms left, it is 20 ms.
        poll(&pfd, 1, static_cast<int>(std::min<long long>(left.count(), 50)));
    }
}

// Returns a window to its state before any init message and forgets its recorded left-button
// press. StartPoint then falls back to the client-wide press for this window's next drag.
void ClearWindowMarks(xfAppWindow* w) {
    w->is_handle_bwinit = 0;
    w->is_handle_bwstart = 0;
    w->lb_press_time = 0;
    w->lb_press_pos[0] = w->lb_press_pos[1] = 0;
}

// Asks the server for the positions of every window. Each caller in this file first sets
// bw_update_all_area to 1; handle_borderwin_pos_ok is where the flag goes back to 0.
void RequestAllPositions(xf_context* xfc) {
    xf_rail_send_get_all_poschange_msg(xfc);
}

// Handles a message that breaks the init, start, end order. The message is dropped and the drag is
// abandoned through xf_bw_finish, which destroys the current outline and clears both flags of `w`.
void InvalidOrder(xf_context* xfc, xfAppWindow* w) {
    WLog_ERR(TAG, "invalid order, ignore msg, is_handle_bwinit %u, is_handle_bwstart %u",
             w->is_handle_bwinit, w->is_handle_bwstart);
    xf_bw_finish(xfc, w);
}

// Common gate of the four message handlers. A null context, or a client with useBorderWin off,
// makes the handler return at once without touching the lock or any state.
bool CheckHandler(xf_context* xfc) {
    if (xfc == nullptr) {
        WLog_ERR(TAG, "invalid params, xfc %p, pChannelMsg %p", static_cast<void*>(xfc), nullptr);
        return false;
    }
    if (!xfc->useBorderWin) {
        WLog_ERR(TAG, "client donot support border window, ignore it");
        return false;
    }
    return true;
}

}  // namespace

// Decodes the start message body: eight 32-bit fields at offsets 0 to 28, each copied with memcpy
// in host byte order so the body need not be aligned. A null body, or one shorter than
// kBorderStartSize, leaves `start` untouched and returns false. Extra bytes are ignored.
bool xf_bw_read_start(const BYTE* body, UINT32 length, xf_bw_start_msg* start) {
    if (body == nullptr || length < kBorderStartSize) {
        WLog_ERR(TAG, "movesize start message of %u bytes, %u needed", length, kBorderStartSize);
        return false;
    }
    const auto get = [body](size_t at) {
        UINT32 v = 0;
        std::memcpy(&v, body + at, sizeof v);
        return v;
    };
    start->moveSizeType = get(0);
    // left, top, right and bottom are the window's edges. The start handler widens them to 64 bits
    // before taking differences, so extreme values cannot overflow in its log.
    start->left = static_cast<INT32>(get(4));
    start->top = static_cast<INT32>(get(8));
    start->right = static_cast<INT32>(get(12));
    start->bottom = static_cast<INT32>(get(16));
    start->uWinPlacement = get(20);
    // The server's pointer point. StartPoint uses it only when the local pointer cannot be
    // queried.
    start->x = static_cast<INT32>(get(24));
    start->y = static_cast<INT32>(get(28));
    return true;
}

namespace {

// Used only for logging; any value other than kShowMaximized is named as normal.
const char* ShowCommandName(UINT32 command) {
    return command == kShowMaximized ? "SW_SHOWMAXIMIZED" : "SW_SHOWNORMAL";
}

// The timing rule of a window whose operation is recorded.
bool PicturesSettled(xf_context* xfc, UINT64 now) {
    // The record filled by xf_bw_set_init_info; its times are xf_bw_now_ns nanoseconds.
    const xf_bw_init_info& info = xfc->bwInitInfo;
    const bool trace = g_lomacy_conf.enable_trace_borderwin != 0;
    // Milliseconds since the application window was created. Example: with create_wait_time 300, a
    // window created 120 ms ago returns false, and the log reports it as possibly still waiting
    // for its image.
    const UINT64 createPass = MsSince(info.createTime, now);
    if (createPass < g_lomacy_conf.create_wait_time) {
        if (trace) {
            WLog_INFO(TAG,
                      "[borderwin] window create, may wait image, no need lock, create_pass_time "
                      "%llu ms, create_wait_time %u ms",
                      static_cast<unsigned long long>(createPass), g_lomacy_conf.create_wait_time);
        }
        return false;
    }
    // A window that never changed position counts as changed long ago.
    const UINT64 posPass =
        info.posChangeTime == 0 ? UINT64(-1) / 1000000ull : MsSince(info.posChangeTime, now);
    if (posPass < g_lomacy_conf.poschange_wait_time) {
        if (trace) {
            WLog_INFO(TAG,
                      "[borderwin] window poschange, may wait image, no need lock, "
                      "poschange_pass_time %llu ms, poschange_wait_time %u ms",
                      static_cast<unsigned long long>(posPass), g_lomacy_conf.poschange_wait_time);
        }
        return false;
    }
    if (trace) {
        WLog_INFO(TAG,
                  "[borderwin] window poschange ok, need lock, poschange_pass_time %llu ms, "
                  "create_pass_time %llu ms",
                  static_cast<unsigned long long>(posPass),
                  static_cast<unsigned long long>(createPass));
    }
    return true;
}

// Removes an outline whose button release is older than lbrelease_wait_time. The event that
// noticed this is only logged. The cleanup matches xf_bw_finish, but the window pointer is taken
// from the outline before the outline is freed.
void ReleaseTimeout(xf_context* xfc, const XEvent* event) {
    xfBorderWindow* bw = xfc->borderWindow;
    // Read before xf_bw_destroy frees bw; bw is not touched after that call.
    xfAppWindow* w = bw->appWindow;
    WLog_ERR(TAG,
             "border window recv event %d(%s) , but lb_release_pass_time %llu ms, destroy border "
             "window",
             event->type, xf_x11_event_name(event->type),
             static_cast<unsigned long long>(MsSince(bw->lb_release_time, xf_bw_now_ns())));
    xf_bw_destroy(bw);
    if (w != nullptr) {
        ClearWindowMarks(w);
    }
    xf_bw_reset_init_info(xfc);
    xfc->bw_update_all_area = 1;
    RequestAllPositions(xfc);
}

}  // namespace

// Monotonic time in nanoseconds, so only differences are meaningful. In this file, 0 means "not
// recorded" for press, release, init, start and create times.
UINT64 xf_bw_now_ns() {
    return static_cast<UINT64>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                   std::chrono::steady_clock::now().time_since_epoch())
                                   .count());
}

// ---- Whether this desktop can show a border window.

XVisualInfo* get_alpha_xvinfo(Display* display, int screen) {
    // Asks for any 32-bit TrueColor visual on the screen. CreateOutlineWindow builds the outline
    // window on such a visual.
    XVisualInfo wanted{};
    wanted.screen = screen;
    wanted.depth = 32;
    wanted.c_class = TrueColor;
    int count = 0;
    XVisualInfo* found = XGetVisualInfo(
        display, VisualScreenMask | VisualDepthMask | VisualClassMask, &wanted, &count);
    // A non-null but empty list is freed and null is returned, so callers need only test for null.
    // A non-null result must be released with XFree, and callers use only its first entry.
    if (found != nullptr && count == 0) {
        XFree(found);
        return nullptr;
    }
    return found;
}

// Scans a dbus-send reply line by line for "variant", then "boolean" later on the same line, then
// "false" or "true". It returns 0, 1, or 2 when no line decides. Example: "   variant
// boolean true" gives 1. "false" is checked first, so a line holding both words after "boolean"
// gives 0.
int xf_compositing_from_reply(const std::string& output) {
    std::istringstream lines(output);
    std::string line;
    while (std::getline(lines, line)) {
        // Long lines are cut to 1023 characters before logging and matching, so a word beyond that
        // point is not found.
        if (line.size() > 1023) {
            line.resize(1023);
        }
        WLog_INFO(TAG, "buffer: %s", line.c_str());
        const size_t variant = line.find("variant");
        if (variant == std::string::npos) {
            continue;
        }
        const size_t boolean = line.find("boolean", variant);
        if (boolean == std::string::npos) {
            continue;
        }
        if (line.find("false", boolean) != std::string::npos) {
            return 0;
        }
        if (line.find("true", boolean) != std::string::npos) {
            return 1;
        }
    }
    return 2;
}

// Asks the window manager over the session bus whether compositing is on, with the reply decoded
// by xf_compositing_from_reply: 0 off, 1 on, 2 unknown.
int get_compositing_type_by_cmd() {
    // Run without a shell, argument by argument, as every command here.
    const std::vector<std::string> argv = {"dbus-send",
                                           "--session",
                                           "--dest=com.deepin.wm",
                                           "--print-reply",
                                           "/com/deepin/wm",
                                           "org.freedesktop.DBus.Properties.Get",
                                           "string:com.deepin.wm",
                                           "string:compositingEnabled"};
    const torvin::CommandResult result = torvin::Runner().Run(argv, true);
    // Only a command that could not be started is treated as unknown here. A started command's
    // output is parsed whatever it holds, and a reply with no deciding line also gives 2.
    if (!result.started) {
        // Joins the arguments with single spaces, only for the log message.
        std::string cmd;
        for (const std::string& a : argv) {
            cmd += (cmd.empty() ? "" : " ") + a;
        }
        WLog_ERR(TAG, "popen fail, cmd: %s, error %d(%s)", cmd.c_str(), errno, strerror(errno));
        return 2;
    }
    return xf_compositing_from_reply(result.output);
}

// Fallback probe: reads the Compositing/Enabled key of ~/.config/kwinrc with the WinPR ini parser.
// It returns 1 when the value is "true" in any letter case, 0 when the key is missing or holds
// anything else, and 2 when the home directory, path or file cannot be used.
int get_compositing_type_by_conf() {
    const std::string home = torvin::paths::HomeDir();
    if (home.empty()) {
        WLog_WARN(TAG, "get home dir fail, suppose support composit");
        return 2;
    }
    char path[256];
    // A path that does not fit in 256 bytes is treated like an unreadable file rather than read
    // truncated.
    if (snprintf(path, sizeof path, "%s/.config/kwinrc", home.c_str()) >=
        static_cast<int>(sizeof path)) {
        WLog_WARN(TAG, "IniFile_ReadFile fail, confpath %s, suppose support composit", path);
        return 2;
    }
    wIniFile* ini = IniFile_New();
    if (ini == nullptr) {
        WLog_WARN(TAG, "IniFile_New() failed, suppose support composit");
        return 2;
    }
    if (IniFile_ReadFile(ini, path) < 0) {
        WLog_WARN(TAG, "IniFile_ReadFile fail, confpath %s, suppose support composit", path);
        IniFile_Free(ini);
        return 2;
    }
    WLog_INFO(TAG, "IniFile_ReadFile ok, confpath %s", path);
    const char* value = IniFile_GetKeyValueString(ini, "Compositing", "Enabled");
    int type = 0;
    if (value == nullptr) {
        WLog_WARN(TAG, "get key fail, section Compositing, key Enabled, suppose disable composit");
    } else if (strcasecmp(value, "true") == 0) {
        WLog_INFO(TAG, "system Compositing enable");
        type = 1;
    } else {
        WLog_WARN(TAG, "system Compositing disable, value %s", value);
    }
    IniFile_Free(ini);
    return type;
}

// Decides whether outlines can be used. A 32-bit TrueColor visual is required. Any osType other
// than kDistributionDeepin then passes. For that one the bus answer decides, then the kwinrc file,
// and if both are unknown the answer is yes.
bool xf_is_support_border_window(xf_context* xfc) {
    if (xfc == nullptr || xfc->display == nullptr) {
        WLog_ERR(TAG, "invalid xfc NULL");
        return false;
    }
    // Only the visual query runs under the X lock; the command and file probes run without it.
    xf_x11_lock(xfc, __func__);
    const int screen = DefaultScreen(xfc->display);
    XVisualInfo* info = get_alpha_xvinfo(xfc->display, screen);
    xf_x11_unlock(xfc, __func__);
    if (info == nullptr) {
        WLog_WARN(TAG, "get_alpha_xvinfo fail, screen %d", screen);
        WLog_WARN(TAG, "system not support alpha visualinfo, so not support border window");
        return false;
    }
    XFree(info);
    WLog_INFO(TAG, "get_alpha_xvinfo ok, screen %d", screen);
    if (xfc->osType != kDistributionDeepin) {
        WLog_ERR(TAG, "system os type %d, not uos, so support border window", xfc->osType);
        return true;
    }
    WLog_INFO(TAG, "system is UOS, try get compositing type");
    int type = get_compositing_type_by_cmd();
    WLog_INFO(TAG, "get_compositing_type_by_cmd ok, type %d", type);
    // Example: a bus reply saying false gives type 0 and returns false without reading kwinrc.
    // Only type 2 moves on to the file.
    if (type != 2) {
        return type == 1;
    }
    type = get_compositing_type_by_conf();
    WLog_INFO(TAG, "get_compositing_type_by_conf ok, type %d", type);
    if (type != 2) {
        return type == 1;
    }
    WLog_WARN(TAG, "default support compositing, default support border window");
    return true;
}

// Zeroes the whole record, so initTime, createTime and startTime read 0 afterward.
// xf_need_lock_window then returns false and xf_need_send_motion returns true. A null context does
// nothing.
void xf_bw_reset_init_info(xf_context* xfc) {
    if (xfc != nullptr) {
        xfc->bwInitInfo = xf_bw_init_info{};
    }
}

// ---- The shell messages.

bool xf_bw_handle_message(xf_context* xfc, UINT16 type, UINT32 hwnd, const BYTE* body,
                          UINT32 length) {
    // Dispatches the four outline messages. True means the type was one of them, even when a short
    // start body caused the message to be dropped; false leaves the message to the caller.
    switch (type) {
        case CMT_BORDERWIN_MOVESIZE_INIT:
            handle_borderwin_movesize_init(xfc, hwnd);
            return true;
        case CMT_BORDERWIN_MOVESIZE_START: {
            // Zero-initialised, so a rejected body leaves no stale fields, though it is then not
            // used anyway.
            xf_bw_start_msg start{};
            if (xf_bw_read_start(body, length, &start)) {
                handle_borderwin_movesize_start(xfc, hwnd, start);
            }
            return true;
        }
        case CMT_BORDERWIN_MOVESIZE_END:
            handle_borderwin_movesize_end(xfc, hwnd);
            return true;
        case CMT_BORDERWIN_POS_OK:
            handle_borderwin_pos_ok(xfc, hwnd);
            return true;
        default:
            return false;
    }
}

// First step of a drag. If the last left-button release is newer than the last press, the button
// is already up: ignore_bw_msg is set, and the start and end handlers skip their messages until
// the next init clears it. Otherwise, for a window with neither flag set, its timing is recorded
// in bwInitInfo.
void handle_borderwin_movesize_init(xf_context* xfc, UINT32 hwnd) {
    if (!CheckHandler(xfc)) {
        return;
    }
    xf_bw_lock(xfc);
    // Example: a press at 5,000,000 ns and a release at 7,000,000 ns mean the drag already ended
    // locally, so this init is ignored.
    if (xfc->lb_release_time > xfc->lb_press_time) {
        WLog_INFO(TAG, "lb release, set ignore_bw_msg true, ignore init msg");
        xfc->ignore_bw_msg = 1;
        xf_bw_unlock(xfc);
        return;
    }
    xfc->ignore_bw_msg = 0;
    xfAppWindow* w = xf_rail_get_window(xfc, hwnd);
    if (w == nullptr) {
        WLog_WARN(TAG, "xf_rail_get_window fail, hwnd 0x%x", hwnd);
        xf_bw_unlock(xfc);
        return;
    }
    WLog_INFO(TAG, "appwin handle 0x%lx, hwnd 0x%x, recv borderwin movesize init", w->handle, hwnd);
    // A second init while one is pending, or an init after start, is an order error and abandons
    // the drag.
    if (w->is_handle_bwinit == 0 && w->is_handle_bwstart == 0) {
        xf_bw_set_init_info(xfc, w);
        w->is_handle_bwinit = 1;
    } else {
        InvalidOrder(xfc, w);
    }
    xf_bw_unlock(xfc);
}

// Second step: creates the outline for the window, replacing any current one. A start with no
// preceding init performs the init itself. A second start for the same window abandons the drag.
// Nothing happens while ignore_bw_msg is set.
void handle_borderwin_movesize_start(xf_context* xfc, UINT32 hwnd, const xf_bw_start_msg& start) {
    if (!CheckHandler(xfc)) {
        return;
    }
    if (xfc->ignore_bw_msg) {
        WLog_INFO(TAG, "ignore_bw_msg true, ignore start msg");
        return;
    }
    xf_bw_lock(xfc);
    xfAppWindow* w = xf_rail_get_window(xfc, hwnd);
    if (w == nullptr) {
        WLog_ERR(TAG, "xf_rail_get_window fail, hwnd 0x%x", hwnd);
        xf_bw_unlock(xfc);
        return;
    }
    if (w->is_handle_bwinit == 0) {
        WLog_WARN(TAG, "no deal init msg, may be before create windows");
        xf_bw_set_init_info(xfc, w);
        w->is_handle_bwinit = 1;
    }
    if (w->is_handle_bwstart != 0) {
        InvalidOrder(xfc, w);
        xf_bw_unlock(xfc);
        return;
    }
    w->is_handle_bwstart = 1;
    // A non-zero startTime is what makes xf_need_send_motion begin holding back motion events.
    xfc->bwInitInfo.startTime = xf_bw_now_ns();
    WLog_INFO(TAG, "appwin handle 0x%lx, hwnd 0x%x, recv borderwin movesize start msg", w->handle,
              hwnd);
    WLog_INFO(TAG,
              "pstart: moveSizeType %u(%s), rectWindow (%d, %d) %dx%d, uWinPlacement %u, point "
              "(%d, %d)",
              start.moveSizeType, xf_movesize_type_name(start.moveSizeType), start.left, start.top,
              static_cast<int>(static_cast<INT64>(start.right) - start.left),
              static_cast<int>(static_cast<INT64>(start.bottom) - start.top), start.uWinPlacement,
              start.x, start.y);
    // Only one outline exists per client, so any outline still up is destroyed before the new one
    // is created.
    if (xfc->borderWindow != nullptr) {
        WLog_WARN(TAG, "exist borderwindow %p, destroy it fisrt",
                  static_cast<void*>(xfc->borderWindow));
        xf_bw_destroy(xfc->borderWindow);
    }
    // The result is not checked. If creation fails, w keeps both flags set, so the end message
    // still finds a valid order and only logs that no outline exists.
    xf_bw_create(xfc, w, start, hwnd);
    xf_bw_unlock(xfc);
}

// Third step: clears both flags of the window and, when it still has an outline, reports the
// outline's final rectangle to the server. Order errors abandon the drag. The outline itself stays
// up until pos-ok.
void handle_borderwin_movesize_end(xf_context* xfc, UINT32 hwnd) {
    if (!CheckHandler(xfc)) {
        return;
    }
    if (xfc->ignore_bw_msg) {
        WLog_INFO(TAG, "ignore_bw_msg true, ignore end msg");
        return;
    }
    // With this debug switch on, the end message is dropped. The outline then goes only through
    // the release time-out in xf_bw_event, once an event reaches it lbrelease_wait_time after the
    // release.
    if (g_lomacy_conf.enable_debug_ignore_end) {
        WLog_WARN(TAG, "ignore end msg, the outline stays until the release time-out");
        return;
    }
    xf_bw_lock(xfc);
    xfAppWindow* w = xf_rail_get_window(xfc, hwnd);
    if (w == nullptr) {
        WLog_WARN(TAG, "xf_rail_get_window fail, hwnd 0x%x", hwnd);
        xf_bw_unlock(xfc);
        return;
    }
    if (w->is_handle_bwinit == 0 || w->is_handle_bwstart == 0) {
        InvalidOrder(xfc, w);
    } else {
        w->is_handle_bwinit = 0;
        w->is_handle_bwstart = 0;
        if (w->borderWindow == nullptr) {
            WLog_WARN(TAG, "borderWindow is NULL, appWindow handle 0x%lx", w->handle);
        } else {
            WLog_INFO(TAG, "appwin handle 0x%lx, hwnd 0x%x, recv borderwin movesize end msg",
                      w->handle, hwnd);
            // send_borderwin_pos_msg reads xfc->borderWindow, which is this window's outline while
            // it is the current one.
            send_borderwin_pos_msg(xfc);
        }
    }
    xf_bw_unlock(xfc);
}

// Last step, on the server's pos-ok message: the outline is destroyed and every window area is
// refreshed at once. bw_update_all_area, which xf_bw_finish has just set to 1, is then cleared
// again.
void handle_borderwin_pos_ok(xf_context* xfc, UINT32 hwnd) {
    if (!CheckHandler(xfc)) {
        return;
    }
    xfAppWindow* w = xf_rail_get_window(xfc, hwnd);
    if (w == nullptr) {
        WLog_ERR(TAG, "xf_rail_get_window fail, hwnd 0x%x", hwnd);
        return;
    }
    WLog_INFO(TAG, "appwin handle 0x%lx, hwnd 0x%x, pos change ok", w->handle, hwnd);
    xf_bw_lock(xfc);
    xf_bw_finish(xfc, w);
    xf_UpdateAllWindowsArea(xfc);
    xfc->bw_update_all_area = 0;
    WLog_INFO(TAG, "update all windows area, then set bw_update_all_area false");
    xf_bw_unlock(xfc);
}

// Builds the client-window-move values from the current outline: the final window rectangle, the
// server's window id and the show command. It returns false, with the outputs untouched, when
// there is no outline or the outline has no window.
bool xf_bw_window_move(xf_context* xfc, UINT32* hwnd, xf_bw_rect* rect, UINT32* showCommand) {
    if (xfc == nullptr) {
        WLog_WARN(TAG, "invalid xfc NULL");
        return false;
    }
    xfBorderWindow* bw = xfc->borderWindow;
    if (bw == nullptr) {
        WLog_WARN(TAG, "invalid borderWindow NULL");
        return false;
    }
    if (bw->appWindow == nullptr) {
        WLog_WARN(TAG, "invalid appWindow NULL");
        return false;
    }
    *rect = xf_bw_get_last_win_rect(bw);
    *hwnd = bw->hwnd;
    *showCommand = bw->last_snap_type == kSnapFullScreen ? kShowMaximized : kShowNormal;
    WLog_INFO(TAG, "last_win_rect: (%d,%d) %dx%d, last_snap_type %u(%s), uWinPlacement %u(%s)",
              rect->x, rect->y, rect->width, rect->height, bw->last_snap_type,
              xf_snap_type_name(static_cast<int>(bw->last_snap_type)), *showCommand,
              ShowCommandName(*showCommand));
    return true;
}

// Sends the client-window-move message, with the rectangle as edges. Example: a result of (100,
// 50) 800x600 goes out as left 100, top 50, right 900, bottom 650. It returns false when there is
// no outline, no shell session, or the send fails.
bool send_borderwin_pos_msg(xf_context* xfc) {
    UINT32 hwnd = 0;
    xf_bw_rect r{};
    UINT32 show = 0;
    if (!xf_bw_window_move(xfc, &hwnd, &r, &show)) {
        return false;
    }
    // Used for logging only; xf_bw_window_move has already checked that both pointers are
    // non-null.
    const Window handle = xfc->borderWindow->appWindow->handle;
    XfShellSession* shell = xf_shell_session(xfc);
    if (shell == nullptr ||
        !shell->send_client_window_move(hwnd, r.x, r.y, r.x + r.width, r.y + r.height, show)) {
        WLog_ERR(TAG, "send CMT_CLIENT_WINDOW_MOVE failed, iRet %d, appwin handle 0x%lx, hwnd 0x%x",
                 -1, handle, hwnd);
        return false;
    }
    WLog_INFO(TAG, "send CMT_CLIENT_WINDOW_MOVE ok, appwin handle 0x%lx, hwnd 0x%x", handle, hwnd);
    return true;
}

// ---- The record's life.

void xf_bw_set_init_info(xf_context* xfc, xfAppWindow* w) {
    // Snapshot of the window at init time. Later changes to the window's createTime or
    // posChangeTime are not seen by PicturesSettled during this drag.
    xfc->bwInitInfo.appwinHandle = w->handle;
    // xf_need_lock_window_at applies the timing rule only when both initTime and createTime are
    // non-zero.
    xfc->bwInitInfo.initTime = xf_bw_now_ns();
    xfc->bwInitInfo.createTime = w->createTime;
    xfc->bwInitInfo.posChangeTime = w->posChangeTime;
}

// Common end of a drag: destroys the current outline, if any, clears the window's flags and press,
// resets bwInitInfo, marks all areas for update and asks the server for every position. A null w
// skips only the flag clearing.
void xf_bw_finish(xf_context* xfc, xfAppWindow* w) {
    xf_bw_destroy(xfc->borderWindow);
    if (w != nullptr) {
        ClearWindowMarks(w);
    }
    xf_bw_reset_init_info(xfc);
    xfc->bw_update_all_area = 1;
    RequestAllPositions(xfc);
}

// Builds a solid-line GC with projecting caps and mitred joins, so the outline's corners stay
// square at widths above one. XSync waits until the server has processed the creation before the
// GC is returned.
GC create_gc(Display* display, Window window, unsigned long colour, int width) {
    XGCValues values{};
    values.foreground = colour;
    values.line_width = width;
    values.line_style = LineSolid;
    values.cap_style = CapProjecting;
    values.join_style = JoinMiter;
    values.fill_style = FillSolid;
    GC gc = XCreateGC(
        display, window,
        GCForeground | GCLineWidth | GCLineStyle | GCCapStyle | GCJoinStyle | GCFillStyle, &values);
    XSync(display, False);
    if (gc == nullptr) {
        WLog_ERR(TAG, "create gc fail, win %lu", window);
    }
    return gc;
}

// Reads the pointer in root-window coordinates of the default screen. It returns -1, leaving
// `point` untouched, when XQueryPointer reports that the pointer is on another screen.
int get_pointer_pos(Display* display, xf_bw_point* point) {
    Window root = 0;
    Window child = 0;
    int rx = 0;
    int ry = 0;
    int wx = 0;
    int wy = 0;
    unsigned mask = 0;
    if (!XQueryPointer(display, DefaultRootWindow(display), &root, &child, &rx, &ry, &wx, &wy,
                       &mask)) {
        WLog_WARN(TAG, "XQueryPointer fail");
        return -1;
    }
    point->x = rx;
    point->y = ry;
    return 0;
}

namespace {

// The X side of the record: the window on the 32-bit visual, its colormap
// and both contexts; false (with what was made freed) on failure.
bool CreateOutlineWindow(xfBorderWindow* bw) {
    Display* d = bw->xfc->display;
    const int screen = DefaultScreen(d);
    const Window root = RootWindow(d, screen);
    // The record comes from calloc, so handle, colormap and draw_gc stay zero until made, and this
    // lambda frees only those that are set. clear_gc is made last, so its failure is the only one
    // that finds draw_gc set.
    const auto fail = [&](const char* what) {
        WLog_ERR(TAG, "%s", what);
        if (bw->draw_gc != nullptr) {
            XFreeGC(d, bw->draw_gc);
        }
        if (bw->handle != 0) {
            XDestroyWindow(d, bw->handle);
        }
        if (bw->colormap != 0) {
            XFreeColormap(d, bw->colormap);
        }
        return false;
    };
    XVisualInfo* visual = get_alpha_xvinfo(d, screen);
    if (visual == nullptr) {
        WLog_ERR(TAG, "get_alpha_xvinfo fail, screen %d", screen);
        return fail("create alpha window fail");
    }
    // A window on a visual other than its parent's needs a colormap for that visual, or
    // XCreateWindow fails with BadMatch.
    bw->colormap = XCreateColormap(d, root, visual->visual, AllocNone);
    if (bw->colormap == 0) {
        XFree(visual);
        return fail("create colormap fail");
    }
    XSetWindowAttributes attributes{};
    attributes.background_pixel = 0;
    attributes.border_pixel = 0;
    attributes.event_mask = kCreateMask;
    attributes.colormap = bw->colormap;
    // Created at 2x2 at the origin. ShowOverWorkArea later moves and resizes it over the work area
    // before mapping it.
    bw->handle = XCreateWindow(d, root, 0, 0, 2, 2, 0, visual->depth, InputOutput, visual->visual,
                               CWBackPixel | CWBorderPixel | CWEventMask | CWColormap, &attributes);
    XFree(visual);
    if (bw->handle == 0) {
        return fail("create alpha window fail");
    }
    // Window-manager hints: no decorations, no pager or taskbar entry, and stacking above other
    // windows.
    xf_SetMotifDecorations(bw->xfc, bw->handle, false);
    const Atom states[] = {XInternAtom(d, "_NET_WM_STATE_SKIP_PAGER", False),
                           XInternAtom(d, "_NET_WM_STATE_SKIP_TASKBAR", False),
                           XInternAtom(d, "_NET_WM_STATE_ABOVE", False)};
    XChangeProperty(d, bw->handle, XInternAtom(d, "_NET_WM_STATE", False), XA_ATOM, 32,
                    PropModeReplace, reinterpret_cast<const unsigned char*>(states), 3);
    const int width = static_cast<int>(g_lomacy_conf.border_width);
    bw->draw_gc = create_gc(d, bw->handle, g_lomacy_conf.border_color, width);
    if (bw->draw_gc == nullptr) {
        return fail("create draw_gc fail");
    }
    // The clearing context draws pixel 0, the same value as the window background, so drawing an
    // old outline with it erases that outline.
    bw->clear_gc = create_gc(d, bw->handle, 0, width);
    if (bw->clear_gc == nullptr) {
        return fail("create clear_gc fail");
    }
    return true;
}

// Where the drag started: the press on the window, or for a window the
// drag itself opened the pointer now.
xf_bw_point StartPoint(xf_context* xfc, xfAppWindow* w, const xf_bw_start_msg& start) {
    xf_bw_point p{};
    // Example: a press at 10 s and a window created at 12 s choose the live pointer; a press at 15
    // s on this window chooses its lb_press_pos.
    if (xfc->lb_press_time < w->createTime) {
        if (get_pointer_pos(xfc->display, &p) == 0) {
            WLog_INFO(TAG, "get_pointer_pos ok, use current pointer pos, init_mouse_point (%d, %d)",
                      p.x, p.y);
        } else {
            // The server's point, kept to what a screen coordinate can be.
            p = {std::clamp(start.x, -0x8000, 0x7FFF), std::clamp(start.y, -0x8000, 0x7FFF)};
            // Example of the clamp above: a start point of (70000, -40000) becomes (32767,
            // -32768), while the log prints the unclamped values.
            WLog_WARN(TAG, "get_pointer_pos fail, use start message pos, init_mouse_point (%d, %d)",
                      start.x, start.y);
        }
    } else if (w->lb_press_time != 0) {
        p = {w->lb_press_pos[0], w->lb_press_pos[1]};
        WLog_INFO(TAG, "use appwin lb_press_pos, init_mouse_point (%d, %d), lb_press_time %llu",
                  p.x, p.y, static_cast<unsigned long long>(w->lb_press_time));
    } else {
        p = {xfc->lb_press_pos[0], xfc->lb_press_pos[1]};
        WLog_INFO(TAG, "use xfc lb_press_pos, init_mouse_point (%d, %d), lb_press_time %llu", p.x,
                  p.y, static_cast<unsigned long long>(xfc->lb_press_time));
    }
    return p;
}

// Builds the starting outline with xf_bw_initial_rect from the window's position, size, border and
// normal sizes, the pointer point and the work area. Snap state is examined only for a move. A
// move from a snapped or maximized window passes its snap type on, and the log reports a change to
// the normal size.
xf_bw_rect StartRect(const xfBorderWindow* bw) {
    const xf_context* xfc = bw->xfc;
    const xfAppWindow* w = bw->appWindow;
    const xf_bw_rect& wa = bw->local_workarea;
    UINT32 snap = kSnapNone;
    if (bw->movesize_type == kMoveSizeMove) {
        snap = static_cast<UINT32>(xf_snap_type_of(w->x, w->y, w->width, w->height, wa.x, wa.y,
                                                   wa.width, wa.height,
                                                   w->rail_state == kRailMaximized));
        WLog_INFO(TAG, "app_local_pos: (%d,%d) %dx%d, snap_type %u(%s)", w->x, w->y, w->width,
                  w->height, snap, xf_snap_type_name(static_cast<int>(snap)));
        if (snap != kSnapNone) {
            WLog_INFO(TAG,
                      "appwin handle 0x%lx, snap_type %u(%s), change border win to normal "
                      "size %ux%u",
                      w->handle, snap, xf_snap_type_name(static_cast<int>(snap)), w->normalWidth,
                      w->normalHeight);
        }
    }
    xf_bw_start s{};
    s.movesizeType = bw->movesize_type;
    s.window = {w->x, w->y, w->width, w->height};
    s.borderLeft = static_cast<INT32>(w->iBorderLeft);
    s.borderTop = static_cast<INT32>(w->iBorderTop);
    s.borderRight = static_cast<INT32>(w->iBorderRight);
    s.borderBottom = static_cast<INT32>(w->iBorderBottom);
    s.snapType = snap;
    s.normalWidth = static_cast<INT32>(w->normalWidth);
    s.normalHeight = static_cast<INT32>(w->normalHeight);
    // Uses the same press-versus-create test that makes StartPoint pick the live pointer, gated by
    // the enable_fixed_subtab switch.
    s.fixedSubtab = g_lomacy_conf.enable_fixed_subtab != 0 && w->createTime > xfc->lb_press_time;
    s.mouse = bw->init_mouse_point;
    s.workarea = wa;
    return xf_bw_initial_rect(s);
}

// Maps the window over the work area and waits until it shows.
void ShowOverWorkArea(xfBorderWindow* bw) {
    Display* d = bw->xfc->display;
    const xf_bw_rect& wa = bw->local_workarea;
    // X rejects a zero width or height, so an empty work area still gives a 1x1 window.
    XMoveResizeWindow(d, bw->handle, wa.x, wa.y, static_cast<unsigned>(std::max(wa.width, 1)),
                      static_cast<unsigned>(std::max(wa.height, 1)));
    // The event mask widens to kInputMask only now, before mapping, so the outline receives
    // pointer input while it is shown.
    XSelectInput(d, bw->handle, kInputMask);
    XMapWindow(d, bw->handle);
    WLog_INFO(TAG, "wait for map ...");
    // A map not confirmed within kMapWaitMs is logged by WaitWindowEvent, and the outline is still
    // raised and used.
    if (WaitWindowEvent(d, bw->handle, MapNotify)) {
        WLog_INFO(TAG, "window map ok");
    }
    XRaiseWindow(d, bw->handle);
    // XSync waits until the server has handled the move, map and raise, before the optional sleep
    // and the first drawing.
    XSync(d, False);
    if (g_lomacy_conf.x11_create_wait_time > 0) {
        WLog_INFO(TAG, "sleep %u ms after create window", g_lomacy_conf.x11_create_wait_time);
        std::this_thread::sleep_for(std::chrono::milliseconds(g_lomacy_conf.x11_create_wait_time));
    }
}

// Draws the first outline and catches up with the pointer, or with the
// release that came before the window.
void CatchUpWithThePointer(xfBorderWindow* bw) {
    xf_context* xfc = bw->xfc;
    WLog_INFO(TAG, "motion border window, init_mouse_point (%d, %d)", bw->init_mouse_point.x,
              bw->init_mouse_point.y);
    // First drawing, at the drag's starting point. last_draw_rect is still all zero, so
    // draw_border's size check skips the erase in move_resize_window.
    xf_bw_motion(bw, bw->init_mouse_point.x, bw->init_mouse_point.y);
    // The button went up after the press but before the outline existed. The release is copied
    // into the outline, which starts xf_bw_event's time-out, and the outline ends at the release
    // point without querying the pointer.
    if (xfc->lb_release_time > xfc->lb_press_time) {
        bw->lb_release_time = xfc->lb_release_time;
        bw->lb_release_pos = {xfc->lb_release_pos[0], xfc->lb_release_pos[1]};
        WLog_INFO(TAG, "lb release when create border window, motion pos (%d, %d)",
                  bw->lb_release_pos.x, bw->lb_release_pos.y);
        xf_bw_motion(bw, bw->lb_release_pos.x, bw->lb_release_pos.y);
        return;
    }
    xf_bw_point now{};
    // Otherwise one more motion to where the pointer is now, skipped when the pointer has not
    // moved or cannot be read.
    if (get_pointer_pos(xfc->display, &now) != 0) {
        WLog_WARN(TAG, "get_pointer_pos curpos fail, no need motion again");
    } else if (now.x == bw->init_mouse_point.x && now.y == bw->init_mouse_point.y) {
        WLog_INFO(TAG, "current mouse pos is equal init_mouse_point, no need motion again");
    } else {
        WLog_INFO(TAG, "motion border window, curpos (%d, %d)", now.x, now.y);
        xf_bw_motion(bw, now.x, now.y);
    }
}

}  // namespace

// Creates the outline for a drag of `w`. It returns null, changing nothing, when the drag kind
// lies outside kMoveSizeLeft..kMoveSizeMove or an X resource fails. On success, xfc->borderWindow
// and w->borderWindow both point at the record until xf_bw_destroy frees it.
xfBorderWindow* xf_bw_create(xf_context* xfc, xfAppWindow* w, const xf_bw_start_msg& start,
                             UINT32 hwnd) {
    if (start.moveSizeType < kMoveSizeLeft || start.moveSizeType > kMoveSizeMove) {
        WLog_ERR(TAG, "invalid uMoveSizeType %u", start.moveSizeType);
        return nullptr;
    }
    WLog_INFO(TAG, "appwin: handle 0x%lx", w->handle);
    // calloc zeroes the record. CreateOutlineWindow's cleanup and the zero-means-unset checks on
    // lb_release_time and last_draw_rect depend on this.
    auto* bw = static_cast<xfBorderWindow*>(calloc(1, sizeof(xfBorderWindow)));
    if (bw == nullptr) {
        WLog_ERR(TAG, "calloc xfBorderWindow fail");
        return nullptr;
    }
    bw->xfc = xfc;
    bw->appWindow = w;
    bw->hwnd = hwnd;
    if (!CreateOutlineWindow(bw)) {
        WLog_ERR(TAG, "create alpha window fail");
        free(bw);
        return nullptr;
    }
    // Snapping is on only when every bit of the 0x00070000 mask is set in the window style. The
    // geometry helpers receive it through Layout.
    bw->enable_snap = (w->dwStyle & 0x00070000u) == 0x00070000u ? 1 : 0;
    WLog_INFO(TAG,
              bw->enable_snap ? "appwin dwStyle 0x%x, enable snap window"
                              : "appwin dwStyle 0x%x, disalbe snap window",
              w->dwStyle);
    bw->movesize_type = start.moveSizeType;
    bw->local_workarea = bw->limit_area = WorkArea(xfc);
    // The order matters: StartRect reads init_mouse_point, so the point is set first. The minimum
    // sizes are set afterward and take effect from the first motion.
    bw->init_mouse_point = StartPoint(xfc, w, start);
    bw->init_win_rect = StartRect(bw);
    bw->min_width = static_cast<INT32>(w->MinSizeWidth);
    bw->min_height = static_cast<INT32>(w->MinSizeHeight);
    WLog_INFO(TAG, "min size: %dx%d, max size %ux%u", bw->min_width, bw->min_height, w->MaxWidth,
              w->MaxHeight);
    const xf_bw_rect& wa = bw->local_workarea;
    const xf_bw_rect& ir = bw->init_win_rect;
    WLog_INFO(TAG,
              "create border window ok, movesize_type %u(%s), local_workarea (%d,%d) %dx%d, "
              "init_win_rect (%d,%d) %dx%d, handle 0x%lx, appwin handle 0x%lx",
              bw->movesize_type, xf_movesize_type_name(bw->movesize_type), wa.x, wa.y, wa.width,
              wa.height, ir.x, ir.y, ir.width, ir.height, bw->handle, w->handle);
    // Both links are set before the outline is shown and first drawn; xf_bw_destroy clears them
    // again.
    xfc->borderWindow = bw;
    w->borderWindow = bw;
    ShowOverWorkArea(bw);
    CatchUpWithThePointer(bw);
    return bw;
}

// Frees the outline's X resources and the record. The GCs and colormap go first; the window is
// then unmapped and, after up to kMapWaitMs waiting for UnmapNotify, destroyed. Then the window's
// link and flags are cleared and bwInitInfo is reset. xfc->borderWindow is cleared only when it
// points at this record. A record with no context or window is left as it is.
void xf_bw_destroy(xfBorderWindow* bw) {
    if (bw == nullptr) {
        return;
    }
    xf_context* xfc = bw->xfc;
    xfAppWindow* w = bw->appWindow;
    if (xfc == nullptr || w == nullptr) {
        WLog_WARN(TAG, "invalid params, xfc %p, appwin %p", static_cast<void*>(xfc),
                  static_cast<void*>(w));
        return;
    }
    WLog_INFO(TAG, "destroy border window, borderWindow handle 0x%lx, appwin handle 0x%lx",
              bw->handle, w->handle);
    Display* d = xfc->display;
    XFreeGC(d, bw->draw_gc);
    XFreeGC(d, bw->clear_gc);
    XFreeColormap(d, bw->colormap);
    // XFlush sends the unmap at once, so its UnmapNotify can arrive while WaitWindowEvent polls.
    XUnmapWindow(d, bw->handle);
    XFlush(d);
    WLog_INFO(TAG, "wait for unmap ...");
    if (WaitWindowEvent(d, bw->handle, UnmapNotify)) {
        WLog_INFO(TAG, "window unmap ok");
    }
    XDestroyWindow(d, bw->handle);
    XSync(d, False);
    if (xfc->borderWindow == bw) {
        xfc->borderWindow = nullptr;
    }
    w->borderWindow = nullptr;
    ClearWindowMarks(w);
    xf_bw_reset_init_info(xfc);
    free(bw);
}

// Called for an application window. If the window owns the init record, the record is reset and
// the window's outline destroyed; when the window counted as locked at that moment, every position
// is requested again. Otherwise only the window's own outline, if any, is removed.
void xf_bw_destroy_by_appwin(xf_context* xfc, xfAppWindow* w) {
    if (xfc == nullptr || w == nullptr) {
        WLog_WARN(TAG, "invalid params, xfc %p, appwin %p", static_cast<void*>(xfc),
                  static_cast<void*>(w));
        return;
    }
    // A zero handle never counts as the owner, even when a reset has also left the record's handle
    // at zero.
    if (xfc->bwInitInfo.appwinHandle != w->handle || w->handle == 0) {
        // An init of another window may have taken the record over while this
        // window's outline is up: the outline still goes with its window.
        if (w->borderWindow != nullptr) {
            xf_bw_destroy(BorderOf(w));
        }
        return;
    }
    // Asked before the reset, because the reset zeroes initTime and would make xf_need_lock_window
    // report false.
    const bool frozen = xf_need_lock_window(xfc);
    WLog_INFO(TAG, "destroy app window which recv movesize init msg, need reset init info");
    xf_bw_reset_init_info(xfc);
    if (w->borderWindow != nullptr) {
        xf_bw_destroy(BorderOf(w));
    }
    if (frozen) {
        xfc->bw_update_all_area = 1;
        RequestAllPositions(xfc);
        WLog_INFO(TAG, "destroy border window, need update all windows");
    }
}

// Removes the outline under the lock. There is nothing to do without a context, an outline or a
// display.
void xf_bw_shutdown(xf_context* xfc) {
    if (xfc == nullptr || xfc->borderWindow == nullptr || xfc->display == nullptr) {
        return;
    }
    xf_bw_lock(xfc);
    xf_bw_destroy(xfc->borderWindow);
    xf_bw_unlock(xfc);
}

// ---- The outline.

void draw_border(xfBorderWindow* bw, const xf_bw_rect& r, UINT32 mask, GC gc) {
    // Draws the sides of `r` selected by `mask` with `gc`, then flushes. A rectangle with no area
    // draws nothing, which is also how the all-zero last_draw_rect of a new outline is skipped.
    if (r.width <= 0 || r.height <= 0) {
        WLog_INFO(TAG, "invalid win_rect, (%d, %d) %dx%d, gc %p", r.x, r.y, r.width, r.height,
                  static_cast<void*>(gc));
        return;
    }
    Display* d = bw->xfc->display;
    // Coordinates become relative to the outline window, whose origin is the work area's. Example:
    // r (300, 200) 400x300 with the work area at (0, 40) gives corners (300, 160) and (700, 460).
    const int x0 = r.x - bw->local_workarea.x;
    const int y0 = r.y - bw->local_workarea.y;
    const int x1 = x0 + r.width;
    const int y1 = y0 + r.height;
    // One bit per side, with its two end points. The right and bottom lines lie on x1 and y1, one
    // pixel past the rectangle's last column and row.
    struct Side {
        UINT32 bit;
        int ax, ay, bx, by;
    } const sides[] = {
        {kSideLeft, x0, y0, x0, y1},
        {kSideTop, x0, y0, x1, y0},
        {kSideRight, x1, y0, x1, y1},
        {kSideBottom, x0, y1, x1, y1},
    };
    const UINT32 type = g_lomacy_conf.draw_border_type;
    // Type 2 sends the chosen sides as one XDrawSegments request. Any other non-zero type draws a
    // closed five-point path when all four sides are wanted, so the corners become mitred joins.
    // Type 0, or fewer sides, draws one line per side.
    if (type == 2) {
        XSegment segments[4];
        int n = 0;
        for (const Side& s : sides) {
            if ((mask & s.bit) != 0) {
                // X protocol coordinates are 16-bit, so each end point is narrowed to short.
                segments[n++] = {static_cast<short>(s.ax), static_cast<short>(s.ay),
                                 static_cast<short>(s.bx), static_cast<short>(s.by)};
            }
        }
        XDrawSegments(d, bw->handle, gc, segments, n);
    } else if (type != 0 && mask == kSidesAll) {
        XPoint points[] = {{static_cast<short>(x0), static_cast<short>(y0)},
                           {static_cast<short>(x1), static_cast<short>(y0)},
                           {static_cast<short>(x1), static_cast<short>(y1)},
                           {static_cast<short>(x0), static_cast<short>(y1)},
                           {static_cast<short>(x0), static_cast<short>(y0)}};
        XDrawLines(d, bw->handle, gc, points, 5, CoordModeOrigin);
    } else {
        for (const Side& s : sides) {
            if ((mask & s.bit) != 0) {
                XDrawLine(d, bw->handle, gc, s.ax, s.ay, s.bx, s.by);
            }
        }
    }
    XFlush(d);
    WLog_DBG(TAG, "draw border: (%d, %d) %dx%d, draw_border_mask 0x%x", r.x, r.y, r.width, r.height,
             mask);
}

// Draws the outline for a new window rectangle. xf_bw_fit_rect maps it to the rectangle and sides
// to draw; any result other than kDraw leaves the outline and last_win_rect unchanged. When the
// result matches the last drawing, only last_win_rect changes, so the end message still reports
// the newest rectangle.
void move_resize_window(xfBorderWindow* bw, const xf_bw_rect& rect, UINT32 snapType) {
    xf_bw_rect draw{};
    UINT32 mask = 0;
    if (xf_bw_fit_rect(Layout(bw), rect, &draw, &mask) != xf_bw_fit::kDraw) {
        return;
    }
    bw->last_win_rect = rect;
    if (draw == bw->last_draw_rect && mask == bw->last_draw_mask) {
        WLog_DBG(TAG, "same to last draw rect, no need draw and move");
        return;
    }
    // The new outline is drawn before the old one is erased, so some outline is on screen at every
    // moment.
    draw_border(bw, draw, mask, bw->draw_gc);
    const xf_bw_rect& old = bw->last_draw_rect;
    draw_border(bw, old, bw->last_draw_mask, bw->clear_gc);
    XFlush(bw->xfc->display);
    WLog_DBG(TAG, "clear border: (%d, %d) %dx%d, draw_border_mask 0x%x", old.x, old.y, old.width,
             old.height, bw->last_draw_mask);
    // Erasing the old outline may have cut into the new one where they meet.
    draw_border(bw, draw, mask, bw->draw_gc);
    // The recorded rectangle and mask are the drawn ones, not `rect`. Expose redraws exactly
    // these, and the next call erases them.
    bw->last_draw_mask = mask;
    bw->last_draw_rect = draw;
    // last_snap_type changes only when something was drawn. It decides the show command in
    // xf_bw_window_move.
    bw->last_snap_type = snapType;
}

// Follows the pointer. xf_bw_motion_rect turns the root-coordinate point into a window rectangle
// and snap type, and move_resize_window draws them; a false result leaves the outline unchanged.
// Optional logs time each call and trace the resulting state.
void xf_bw_motion(xfBorderWindow* bw, INT32 x, INT32 y) {
    if (bw == nullptr) {
        return;
    }
    if (bw->xfc == nullptr) {
        WLog_ERR(TAG, "invalid xfc NULL");
        return;
    }
    const auto begin = std::chrono::steady_clock::now();
    xf_bw_rect rect{};
    UINT32 snap = kSnapNone;
    if (xf_bw_motion_rect(Layout(bw), x, y, &rect, &snap)) {
        move_resize_window(bw, rect, snap);
    }
    if (g_lomacy_conf.enable_cost_borderwin) {
        // Example: a motion taking 1.2 ms is logged as 1200 us.
        const auto cost = std::chrono::duration_cast<std::chrono::microseconds>(
            std::chrono::steady_clock::now() - begin);
        WLog_INFO(TAG, "motion cost %u us, movesize_type %u(%s), mouse pos(%d, %d)",
                  static_cast<unsigned>(cost.count()), bw->movesize_type,
                  xf_movesize_type_name(bw->movesize_type), x, y);
    }
    if (g_lomacy_conf.enable_trace_borderwin) {
        const xf_bw_rect& l = bw->last_win_rect;
        const xf_bw_rect& r = bw->last_draw_rect;
        WLog_INFO(TAG,
                  "[borderwin] motion (%d, %d), last_win_rect (%d,%d) %dx%d, last_snap_type %u, "
                  "last_draw_rect (%d,%d) %dx%d, last_draw_mask 0x%x",
                  x, y, l.x, l.y, l.width, l.height, bw->last_snap_type, r.x, r.y, r.width,
                  r.height, bw->last_draw_mask);
    }
}

// Final window rectangle for the end message. xf_bw_final_rect converts last_win_rect using the
// drag kind, the window's four border sizes and the work area. The record must have a live
// appWindow.
xf_bw_rect xf_bw_get_last_win_rect(xfBorderWindow* bw) {
    const xfAppWindow* w = bw->appWindow;
    return xf_bw_final_rect(&bw->last_win_rect, bw->movesize_type,
                            static_cast<INT32>(w->iBorderLeft), static_cast<INT32>(w->iBorderTop),
                            static_cast<INT32>(w->iBorderRight),
                            static_cast<INT32>(w->iBorderBottom), bw->local_workarea);
}

// ---- Pointer and events.

void xf_bw_lb_press(xf_context* xfc, const XEvent* event) {
    const XButtonEvent& e = event->xbutton;
    // Only the left button matters. A press while an outline exists is ignored, so it cannot
    // change where the current drag began.
    if (e.button != Button1) {
        return;
    }
    if (xfc->borderWindow != nullptr) {
        WLog_WARN(TAG,
                  "exist border window, ignore lb press (%d, %d), window 0x%lx, border window "
                  "handle 0x%lx",
                  e.x_root, e.y_root, e.window, xfc->borderWindow->handle);
        return;
    }
    xfAppWindow* w = xf_rail_get_window_by_xwindow(xfc, e.window);
    if (w == nullptr) {
        WLog_ERR(TAG, "get appWindow failed, ignore lb press (%d, %d), window 0x%lx", e.x_root,
                 e.y_root, e.window);
        return;
    }
    // The same time and root position go to the client and to the window. The init handler and
    // StartPoint read the client copy; StartPoint also reads the window copy.
    const UINT64 now = xf_bw_now_ns();
    xfc->lb_press_time = w->lb_press_time = now;
    xfc->lb_press_pos[0] = w->lb_press_pos[0] = e.x_root;
    xfc->lb_press_pos[1] = w->lb_press_pos[1] = e.y_root;
    WLog_INFO(TAG, "lb press (%d, %d), appwin handle 0x%lx, title %s", e.x_root, e.y_root,
              w->handle, w->title != nullptr ? w->title : "");
}

// Records each left-button release on the client, so the next init is ignored unless a newer press
// comes first. For an outline with no release yet, the outline moves to the release point and the
// time-out in xf_bw_event starts; later releases do not move it.
void xf_bw_lb_release(xf_context* xfc, const XEvent* event) {
    const XButtonEvent& e = event->xbutton;
    if (e.button != Button1) {
        return;
    }
    const UINT64 now = xf_bw_now_ns();
    xfc->lb_release_time = now;
    xfc->lb_release_pos[0] = e.x_root;
    xfc->lb_release_pos[1] = e.y_root;
    xfBorderWindow* bw = xfc->borderWindow;
    WLog_INFO(TAG, "lb release (%d, %d), window 0x%lx, border window %p", e.x_root, e.y_root,
              e.window, static_cast<void*>(bw));
    if (bw != nullptr && bw->lb_release_time == 0) {
        WLog_INFO(TAG, "lb release first, motion border window to release pos (%d, %d)", e.x_root,
                  e.y_root);
        xf_bw_motion(bw, e.x_root, e.y_root);
        bw->lb_release_pos = {e.x_root, e.y_root};
        bw->lb_release_time = now;
    }
}

// True only when `window` is the current outline's X window; a zero window never matches.
bool xf_bw_is_border_window(xf_context* xfc, Window window) {
    return xfc != nullptr && xfc->borderWindow != nullptr && window != 0 &&
           xfc->borderWindow->handle == window;
}

// The same test under the lock. It returns false, without locking, when outlines are off.
bool xf_bw_is_border_window_locked(xf_context* xfc, Window window) {
    if (!xfc->useBorderWin) {
        return false;
    }
    xf_bw_lock(xfc);
    const bool is = xf_bw_is_border_window(xfc, window);
    xf_bw_unlock(xfc);
    return is;
}

// Called from xf_bw_process_event with the lock held, for events of the outline window.
void xf_bw_event(xf_context* xfc, const XEvent* event) {
    xfBorderWindow* bw = xfc->borderWindow;
    if (bw == nullptr) {
        WLog_ERR(TAG, "invalid border window NULL");
        return;
    }
    if (g_lomacy_conf.enable_trace_x11event &&
        (event->type != MotionNotify || g_lomacy_conf.enable_trace_x11event_motion)) {
        WLog_INFO(TAG, "[x11event] event : %d(%s), window 0x%lx", event->type,
                  xf_x11_event_name(event->type), event->xany.window);
    }
    // Once a release is recorded, the first event at least lbrelease_wait_time ms later removes
    // the outline instead of being handled. Example: with a wait of 500 ms, an event 600 ms after
    // the release ends the drag, while events before 500 ms are handled.
    if (bw->lb_release_time != 0 &&
        MsSince(bw->lb_release_time, xf_bw_now_ns()) >= g_lomacy_conf.lbrelease_wait_time) {
        ReleaseTimeout(xfc, event);
        return;
    }
    switch (event->type) {
        case ButtonPress:
            // A left press on the outline is dropped; presses of other buttons go to the server.
            if (event->xbutton.button == Button1) {
                WLog_WARN(TAG, "border window recv ButtonPress event, left button, ignore it");
            } else {
                xf_generic_ButtonEvent(xfc, event->xbutton.x, event->xbutton.y,
                                       event->xbutton.button, event->xbutton.window, true, true);
            }
            break;
        // Each release goes to the server, then xf_bw_lb_release records it for the outline if it
        // is the first.
        case ButtonRelease:
            xf_generic_ButtonEvent(xfc, event->xbutton.x, event->xbutton.y, event->xbutton.button,
                                   event->xbutton.window, true, false);
            xf_bw_lb_release(xfc, event);
            break;
        case MotionNotify:
            // Motion here moves the outline even after a release, unlike xf_bw_motion_event. The
            // server receives the motion only when xf_need_send_motion allows it.
            xf_bw_motion(bw, event->xmotion.x_root, event->xmotion.y_root);
            if (xf_need_send_motion(xfc)) {
                xf_generic_MotionNotify(xfc, event->xmotion.x, event->xmotion.y,
                                        event->xmotion.state, event->xmotion.window, true);
            }
            break;
        case Expose: {
            // An exposed outline window is redrawn with the last drawn rectangle and mask. An
            // outline that has drawn nothing yet has a zero rectangle and draws nothing.
            const xf_bw_rect& r = bw->last_draw_rect;
            WLog_INFO(TAG,
                      "border window recv Expose event, draw border again, last_draw_rect "
                      "(%d,%d) %dx%d, last_draw_mask 0x%x",
                      r.x, r.y, r.width, r.height, bw->last_draw_mask);
            draw_border(bw, r, bw->last_draw_mask, bw->draw_gc);
            break;
        }
        default:
            break;
    }
}

// Whether the window under drag counts as locked at `now`. Without outlines, this follows
// serverMoveSizeMoving. With them, it needs non-zero init and create times from an init message,
// and PicturesSettled must pass.
bool xf_need_lock_window_at(xf_context* xfc, UINT64 now) {
    if (!xfc->useBorderWin) {
        return xfc->serverMoveSizeMoving;
    }
    if (xfc->bwInitInfo.initTime == 0 || xfc->bwInitInfo.createTime == 0) {
        return false;
    }
    return PicturesSettled(xfc, now);
}

bool xf_need_lock_window(xf_context* xfc) {
    return xf_need_lock_window_at(xfc, xf_bw_now_ns());
}

// Whether pointer motion goes to the server. It does unless outlines are on and both init and
// start have been received; in that case it goes only when the timing rule would lock the window.
bool xf_need_send_motion(xf_context* xfc) {
    if (!xfc->useBorderWin || xfc->bwInitInfo.initTime == 0 || xfc->bwInitInfo.startTime == 0) {
        return true;
    }
    const bool trace = g_lomacy_conf.enable_trace_borderwin != 0;
    // Example: with create_wait_time 300 ms and a window created 100 ms ago, this test fails, so
    // motion is not sent and only the outline moves.
    if (xfc->bwInitInfo.createTime != 0 && PicturesSettled(xfc, xf_bw_now_ns())) {
        if (trace) {
            WLog_INFO(TAG,
                      "[borderwin] recv movesize_init and movesize_start, but need lock "
                      "window, so send motiion");
        }
        return true;
    }
    if (trace) {
        WLog_INFO(TAG,
                  "[borderwin] recv movesize_init and movesize_start, but no need lock "
                  "window, so no send motiion");
    }
    return false;
}

// Passes an event to xf_bw_event under the lock when it belongs to the outline window; the result
// says whether it did. It returns false, without locking, when outlines are off.
bool xf_bw_process_event(xf_context* xfc, const XEvent* event) {
    if (!xfc->useBorderWin) {
        return false;
    }
    xf_bw_lock(xfc);
    const bool mine = xf_bw_is_border_window(xfc, event->xany.window);
    if (mine) {
        xf_bw_event(xfc, event);
    }
    xf_bw_unlock(xfc);
    return mine;
}

// Motion on the client's other windows goes to the server when xf_need_send_motion allows it.
// While an outline exists and no release has been recorded, it also moves the outline. The lock is
// taken even when outlines are off.
void xf_bw_motion_event(xf_context* xfc, const XEvent* event) {
    const XMotionEvent& e = event->xmotion;
    xf_bw_lock(xfc);
    if (xf_need_send_motion(xfc)) {
        xf_generic_MotionNotify(xfc, e.x, e.y, e.state, e.window, true);
    }
    if (xfc->useBorderWin && xfc->borderWindow != nullptr &&
        xfc->borderWindow->lb_release_time == 0) {
        xf_bw_motion(xfc->borderWindow, e.x_root, e.y_root);
    }
    xf_bw_unlock(xfc);
}

// Any event other than ButtonPress is treated as a release. Both handlers act only on Button1.
void xf_bw_button_event(xf_context* xfc, const XEvent* event) {
    if (!xfc->useBorderWin) {
        return;
    }
    xf_bw_lock(xfc);
    if (event->type == ButtonPress) {
        xf_bw_lb_press(xfc, event);
    } else {
        xf_bw_lb_release(xfc, event);
    }
    xf_bw_unlock(xfc);
}

// ---- The window manager's half-screen snap.

bool xf_configure_snap_test(xf_context* xfc, xfAppWindow* w, const XConfigureEvent& e) {
    // Reacts to a configure event of an application window when osType is kDistributionDeepin. If
    // the window's root position and the event's size form half of the work area, as judged by
    // is_half_workarea, and differ from the window's own clipped rectangle, kScMaximize is sent
    // for the window and true is returned.
    WLog_DBG(TAG, "appwindow x,y(%d, %d), w,h(%d, %d), movestate=%u", e.x, e.y, e.width, e.height,
             w->local_move.state);
    WLog_DBG(TAG, "send_event %d, rail_ignore_configure %u, focused %d", e.send_event,
             w->rail_ignore_configure, xfc->focused);
    // Skipped while configure events are ignored for the window, during a server move, and for any
    // other osType.
    if (w->rail_ignore_configure || w->serverMoveActive || xfc->osType != kDistributionDeepin) {
        return false;
    }
    int rx = 0;
    int ry = 0;
    Window child = 0;
    // The window's origin in root coordinates; the event's own x and y are not used in the test.
    if (!XTranslateCoordinates(xfc->display, w->handle, DefaultRootWindow(xfc->display), 0, 0, &rx,
                               &ry, &child)) {
        return false;
    }
    if (!is_half_workarea(rx, ry, e.width, e.height, WorkArea(xfc))) {
        return false;
    }
    // Narrowed to INT16 for xf_rail_clip_to_workarea. The clipped rectangle is where the client
    // itself placed the window.
    INT16 x = static_cast<INT16>(w->x);
    INT16 y = static_cast<INT16>(w->y);
    INT16 width = static_cast<INT16>(w->width);
    INT16 height = static_cast<INT16>(w->height);
    xf_rail_clip_to_workarea(xfc, w, &x, &y, &width, &height);
    // Equal rectangles mean the window already sits where the client put it, so nothing is sent.
    // Example: a clipped (0, 0) 960x1040 and a configure at (0, 0) 960x1040 give no command.
    const bool fixed = rx == x && ry == y && e.width == width && e.height == height;
    WLog_DBG(TAG, "is_fixed_local_wnd_loc: (%d, %d, %d, %d), local: (%d, %d, %d, %d), Is: %d", rx,
             ry, e.width, e.height, x, y, width, height, fixed ? 1 : 0);
    if (fixed) {
        return false;
    }
    xf_rail_send_client_system_command(xfc, static_cast<UINT32>(w->windowId), kScMaximize);
    return true;
}
