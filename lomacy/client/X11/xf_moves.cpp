/*
 * Applies the shell channel's position reports and move-size notices to the local application
 * windows, and runs the client's half of a drag that the server synchronises.
 * xf_moves_handle_message sends position messages to change_windows_pos. That function checks the
 * rectangle, asks is_need_change_pos whether a running drag owns the change, turns the placement
 * into a show state, switches full screen and moves the X window. A drag begins when
 * xf_moves_left_button (down) sets lbDown and the pointer origin. The server's move-size start
 * then marks the window serverMoveActive and records it in serverMoveSizeWindow, each pointer
 * motion places the window from its reference rectangle, and the button release or the server's
 * end clears that state. All of these steps compute from the shared refLeft..refBottom rectangle
 * and originX/originY.
 */
#include "xf_moves.h"

#include <freerdp/input.h>
#include <winpr/wlog.h>

#include <algorithm>
#include <cstring>

#include "xf_border.h"
#include "xf_client.h"
#include "xf_config.h"
#include "xf_shell_channel.h"
#include "xf_shell_msg.h"
#include "xf_snap.h"
#include "xf_texture.h"
#include "xf_window.h"

#define TAG "com.freerdp.client.x11.moves"

namespace {

// Show commands are indexed as in xf_show_command_name's table: 1, 2, 3 and 9 are its
// SW_SHOWNORMAL, SW_SHOWMINIMIZED, SW_SHOWMAXIMIZED and SW_RESTORE entries.
constexpr UINT32 kShowNormal = 1;
constexpr UINT32 kShowMinimized = 2;
constexpr UINT32 kShowMaximized = 3;
constexpr UINT32 kRestore = 9;
// Marks a rectangle message too short to carry a placement; it lies outside the names table, so it
// logs as "invalid movesize" and never reaches transform_wnd_state_r2l.
constexpr UINT32 kNoShowCommand = 0xFFFFFFFF;
// A drag type, not a show command: row 9 of the DragEdges table, which moves all four edges.
constexpr UINT32 kMove = 9;
constexpr INT64 kMaxSide = 0x7FFF;  // the window code clips in 16 bits
// A limit the server never sent does not bound the size.
constexpr INT64 kNoLimit = INT64{1} << 32;

// Least body lengths per message. The four INT32 edges sit at offsets 4..19, so 20 bytes is the
// minimum, and 24 adds the placement at offset 20. The region forms demand 24 and 28, so they
// always carry a placement.
constexpr size_t kRectBody = 20;
constexpr size_t kRectPlacement = 24;
constexpr size_t kRegionBody = 24;
constexpr size_t kRegionExBody = 28;

// Reads a possibly unaligned value in host order; the caller must already have checked that offset
// plus sizeof(T) lies within the body.
template <typename T>
T Get(const BYTE* body, size_t offset) {
    T value;
    std::memcpy(&value, body + offset, sizeof value);
    return value;
}

// Gates the verbose "[rapp_msg]" logs on the configuration switch.
bool Trace() {
    return g_lomacy_conf.enable_trace_rapp_msg != 0;
}

// The edges a drag of each type moves.
struct Edges {
    bool left, top, right, bottom;
};

// False for any type outside 1..9. Callers then refuse the server's change, fail the drag step or
// leave the reference rectangle untouched.
bool DragEdges(UINT32 type, Edges* edges) {
    static const Edges table[] = {
        {true, false, false, false},  // 1 left
        {false, false, true, false},  // 2 right
        {false, true, false, false},  // 3 top
        {true, true, false, false},   // 4 top-left
        {false, true, true, false},   // 5 top-right
        {false, false, false, true},  // 6 bottom
        {true, false, false, true},   // 7 bottom-left
        {false, false, true, true},   // 8 bottom-right
        {true, true, true, true},     // 9 move
    };
    if (type < 1 || type > 9) {
        return false;
    }
    *edges = table[type - 1];
    return true;
}

// A zero maximum means unset. 2^32 pushes the bound far outside any 32-bit coordinate, so refR -
// maxW never clamps. For example, with refR 800 the bound is 800 - 4294967296.
INT64 Limit(UINT32 value) {
    return value == 0 ? kNoLimit : static_cast<INT64>(value);
}

// A minimum of at least 1 keeps a resize from collapsing an edge onto or past its opposite.
INT64 Least(UINT32 value) {
    return std::max<INT64>(value, 1);
}

// Asks the window manager to activate the window with a _NET_ACTIVE_WINDOW client message, using
// source indication 2 and timestamp 0 as EWMH lays out. Because of only_if_exists=True, the atom
// is None when nothing has interned it, and then no message is sent.
void ActivateWindow(xf_context* xfc, xfAppWindow* appWindow) {
    const Atom active = XInternAtom(xfc->display, "_NET_ACTIVE_WINDOW", True);
    const unsigned hwnd = static_cast<unsigned>(appWindow->windowId);
    if (active == None) {
        WLog_ERR(TAG, "Get atom _NET_ACTIVE_WINDOW failed hwnd=0x%X!", hwnd);
        return;
    }
    const long values[] = {2, 0};
    xf_wm_client_message_n(xfc, appWindow->handle, active, 2, values);
    WLog_DBG(TAG, "Set hwnd=0x%X active", hwnd);
}

// The hooks' common refusal of a missing context or window.
bool HookArguments(const xf_context* xfc, const xfAppWindow* appWindow, const char* noWindow) {
    if (xfc == nullptr) {
        WLog_ERR(TAG, "invalid parameter");
        return false;
    }
    if (appWindow == nullptr) {
        WLog_ERR(TAG, "%s", noWindow);
        return false;
    }
    return true;
}

// One step of the running drag at the pointer's root position.
void StepAtPointer(xf_context* xfc, xfAppWindow* appWindow) {
    Window root = 0, child = 0;
    int rx = 0, ry = 0, wx = 0, wy = 0;
    unsigned mask = 0;
    if (XQueryPointer(xfc->display, RootWindowOfScreen(xfc->screen), &root, &child, &rx, &ry, &wx,
                      &wy, &mask)) {
        xf_rail_server_sync_move_size(xfc, appWindow, rx, ry);
    }
}

// Maps show command 3 to maximised, and 1 or 9 to shown; every other command is logged and
// ignored. The state becomes server_state before the local window is brought into line with it.
void transform_wnd_state_r2l(xf_context* xfc, xfAppWindow* appWindow, UINT32 command) {
    UINT8 state = kRailUnknown;
    if (command == kShowMaximized) {
        state = kRailMaximized;
    } else if (command == kShowNormal || command == kRestore) {
        state = kRailShow;
    }
    if (state == kRailUnknown) {
        WLog_INFO(TAG, "Unknown uRemoteWndShow: %d", static_cast<int>(command));
        return;
    }
    appWindow->server_state = state;
    sync_local_wnd_show_state(xfc, appWindow);
}

// The handlers of the three position messages; the region forms differ only
// in their logs and in when the drag's reference is re-anchored.
void change_windows_pos(xf_context* xfc, UINT32 hwnd, const BYTE* body, UINT32 length, bool region,
                        size_t least) {
    // The pending full-area refresh and the lock decision are both read under the border-window
    // lock, so one request to refresh is carried out once.
    xf_bw_lock(xfc);
    if (xfc->bw_update_all_area) {
        xf_UpdateAllWindowsArea(xfc);
        xfc->bw_update_all_area = 0;
        WLog_INFO(TAG, "update all windows area, then set bw_update_all_area false");
    }
    // With border windows in use and windows locked, position reports are dropped whole, before
    // any parsing.
    const bool locked = xfc->useBorderWin && xf_need_lock_window(xfc);
    xf_bw_unlock(xfc);
    if (locked) {
        if (Trace()) {
            WLog_INFO(TAG,
                      "[rapp_msg] appwin hwnd 0x%x, lock all window, donot change app pos, "
                      "useBorderWin",
                      hwnd);
        }
        return;
    }
    // The length check comes after the refresh, so a short message still triggers any pending area
    // update.
    if (length < least) {
        WLog_ERR(TAG, "position message of %u bytes for hwnd 0x%x is cut short", length, hwnd);
        return;
    }
    xfAppWindow* w = xf_rail_get_window(xfc, hwnd);
    if (w == nullptr) {
        if (region) {
            WLog_DBG(TAG, "window 0x%x is not exist", hwnd);
        } else {
            WLog_WARN(TAG, "xf_rail_get_window fail, hwnd 0x%x", hwnd);
        }
        return;
    }
    // Offset 0 of the body is not read here; the edges start at offset 4.
    const INT32 left = Get<INT32>(body, 4);
    const INT32 top = Get<INT32>(body, 8);
    const INT32 right = Get<INT32>(body, 12);
    const INT32 bottom = Get<INT32>(body, 16);
    const UINT32 placement = length >= kRectPlacement ? Get<UINT32>(body, 20) : kNoShowCommand;
    // Widths are taken in 64 bits: left INT32_MIN and right INT32_MAX give 4294967295, which the
    // kMaxSide test then rejects instead of wrapping.
    const INT64 width = static_cast<INT64>(right) - left;
    const INT64 height = static_cast<INT64>(bottom) - top;
    if (region) {
        WLog_DBG(TAG, "hwnd=0x%X, window=0x%8X", hwnd, static_cast<unsigned>(w->handle));
    } else if (Trace()) {
        WLog_INFO(TAG,
                  "[rapp_msg] pos_rect: rectWindow (%d,%d) %dx%d, uWinPlacement %d(%s), hwnd 0x%x, "
                  "appwin handle 0x%x, title %s",
                  left, top, static_cast<int>(width), static_cast<int>(height),
                  static_cast<int>(placement), xf_show_command_name(placement), hwnd,
                  static_cast<unsigned>(w->handle), w->title != nullptr ? w->title : "");
    }
    // Asked first, so a change that the running drag already owns is dropped even when its
    // placement or size would be refused.
    if (!is_need_change_pos(xfc, w, left, top, right, bottom)) {
        if (Trace()) {
            WLog_INFO(TAG, "[rapp_msg] not need change pos");
        }
        return;
    }
    if (placement == kShowMinimized) {
        WLog_WARN(TAG, "ignore poschange when placement is minimized");
        return;
    }
    // Example: left 100 and right 100 give width 0 and are rejected, as is any side above 0x7FFF.
    if (width <= 0 || height <= 0 || width > kMaxSide || height > kMaxSide) {
        WLog_ERR(TAG, "invalid position (%d, %d, %d, %d) for hwnd 0x%x", left, top, right, bottom,
                 hwnd);
        return;
    }
    // Stored before the show state is applied, because sync_local_wnd_show_state compares
    // windowWidth/windowHeight with the work area.
    w->windowOffsetX = left;
    w->windowOffsetY = top;
    w->windowWidth = static_cast<UINT32>(width);
    w->windowHeight = static_cast<UINT32>(height);
    if (placement != kNoShowCommand) {
        transform_wnd_state_r2l(xfc, w, placement);
    }
    if (left != w->x || top != w->y || width != w->width || height != w->height) {
        WLog_DBG(TAG, "hwnd=0x%X, window=0x%8X, placement=%s", hwnd,
                 static_cast<unsigned>(w->handle), xf_show_command_name(placement));
        WLog_DBG(TAG, "remote x:%d, y:%d, width:%d, height:%d", left, top, static_cast<int>(width),
                 static_cast<int>(height));
        WLog_DBG(TAG, "local x:%d, y:%d, width:%d, height:%d", w->x, w->y, w->width, w->height);
    }
    // The rectangle form re-anchors the drag before switching full screen, and the region forms
    // after it; both do so before the X window moves.
    if (!region && xfc->lbDown) {
        update_sync_move_rect(xfc, w, left, top, static_cast<INT32>(width),
                              static_cast<INT32>(height));
    }
    const rdpSettings* settings = xfc->common.context.settings;
    const INT64 desktopWidth = settings != nullptr ? settings->DesktopWidth : 0;
    const INT64 desktopHeight = settings != nullptr ? settings->DesktopHeight : 0;
    // Example: desktop 1920x1080 and rectangle (0,0,1920,1080). Left 0<2, top 0<2, right
    // 1920>=1919 and bottom 1080>=1079, so the window goes full screen; (5,0,1920,1080) would not.
    const bool full =
        left < 2 && top < 2 && right >= desktopWidth - 1 && bottom >= desktopHeight - 1;
    set_full_screen(xfc, &w->fullscreen, &w->handle, full);
    if (region && xfc->lbDown) {
        update_sync_move_rect(xfc, w, left, top, static_cast<INT32>(width),
                              static_cast<INT32>(height));
    }
    xf_MoveWindow(xfc, w, left, top, static_cast<int>(width), static_cast<int>(height));
    // The time is also mirrored into bwInitInfo when this window is the border window's initial
    // application window.
    w->posChangeTime = xf_bw_now_ns();
    if (xfc->bwInitInfo.appwinHandle != 0 && xfc->bwInitInfo.appwinHandle == w->handle) {
        xfc->bwInitInfo.posChangeTime = w->posChangeTime;
    }
    xf_UpdateClientArea(xfc, w);
}

// Needs at least two body bytes for the type; an unknown window or a shorter body ends the message
// here.
void move_size_message_start(xf_context* xfc, UINT32 hwnd, const BYTE* body, UINT32 length) {
    xfAppWindow* w = xf_rail_get_window(xfc, hwnd);
    if (w == nullptr) {
        WLog_DBG(TAG, "move_size_message_start hwnd 0x%x is not exist", hwnd);
        return;
    }
    if (length < 2) {
        WLog_ERR(TAG, "move-size start for hwnd 0x%x carries no type", hwnd);
        return;
    }
    // The one field the server sends little-endian.
    const UINT32 type = static_cast<UINT32>(body[0]) | (static_cast<UINT32>(body[1]) << 8);
    WLog_DBG(TAG, "enter move_size_message_start hwnd=0x%x, window=0x%x, moveSizeType %u(%s)", hwnd,
             static_cast<unsigned>(w->handle), type, xf_move_size_type_name(type));
    // The start hook itself ignores the notice unless the left button is down and synchronising is
    // allowed.
    xf_rail_server_sync_move_size_start(xfc, w, type);
}

void move_size_message_end(xf_context* xfc, UINT32 hwnd) {
    xfAppWindow* w = xf_rail_get_window(xfc, hwnd);
    if (w == nullptr) {
        WLog_INFO(TAG, "move_size_message_end hwnd 0x%x is not exist", hwnd);
        return;
    }
    WLog_DBG(TAG, "enter move_size_message_end hwnd=0x%x, window=0x%x", hwnd,
             static_cast<unsigned>(w->handle));
    xf_rail_server_sync_move_size_end(xfc, w);
}

}  // namespace

// Indexed directly by command 0..11; any larger value yields "invalid movesize".
const char* xf_show_command_name(UINT32 command) {
    static const char* const names[] = {"SW_HIDE",           "SW_SHOWNORMAL or SW_NORMAL",
                                        "SW_SHOWMINIMIZED",  "SW_SHOWMAXIMIZED",
                                        "SW_SHOWNOACTIVATE", "SW_SHOW",
                                        "SW_MINIMIZE",       "SW_SHOWMINNOACTIVE",
                                        "SW_SHOWNA",         "SW_RESTORE",
                                        "SW_SHOWDEFAULT",    "SW_FORCEMINIMIZE"};
    return command < 12 ? names[command] : "invalid movesize";
}

const char* xf_move_size_type_name(UINT32 type) {
    return xf_movesize_type_name(type);
}

// True only says the type belongs here, even when the message is dropped; false leaves other types
// to the caller.
bool xf_moves_handle_message(xf_context* xfc, UINT16 type, UINT32 hwnd, const BYTE* body,
                             UINT32 length) {
    if (xfc == nullptr) {
        WLog_ERR(TAG, "invalid parameter");
        return false;
    }
    switch (type) {
        case CMT_WINDOW_POSCHANGE_RECT:
            change_windows_pos(xfc, hwnd, body, length, false, kRectBody);
            return true;
        case CMT_WINDOW_POSCHANGE_RGN:
            change_windows_pos(xfc, hwnd, body, length, true, kRegionBody);
            return true;
        case CMT_WINDOW_POSCHANGE_RGN_EX:
            change_windows_pos(xfc, hwnd, body, length, true, kRegionExBody);
            return true;
        case CMT_TOPWIN_MOVESIZESTART:
            move_size_message_start(xfc, hwnd, body, length);
            return true;
        case CMT_TOPWIN_MOVESIZEEND:
            move_size_message_end(xfc, hwnd);
            return true;
        default:
            return false;
    }
}

// Example: a right-edge drag (type 2) of a window at x 100 with width 700. A report with right 900
// changes only the dragged edge and is ignored, while one that also changes top is applied. For
// type 9 only a size change applies, since the position is the local drag's.
bool is_need_change_pos(xf_context* xfc, const xfAppWindow* appWindow, INT32 left, INT32 top,
                        INT32 right, INT32 bottom) {
    // Under a border window the server's changes all apply.
    if (!xfc->lbDown || (xfc->useBorderWin && xfc->borderWindow != nullptr) ||
        appWindow->serverMoveActive != 1) {
        return true;
    }
    Edges moved{};
    if (!DragEdges(appWindow->moveSizeType, &moved)) {
        return false;
    }
    const INT64 l = appWindow->x;
    const INT64 t = appWindow->y;
    const INT64 r = l + appWindow->width;
    const INT64 b = t + appWindow->height;
    if (appWindow->moveSizeType == kMove) {
        return static_cast<INT64>(right) - left != appWindow->width ||
               static_cast<INT64>(bottom) - top != appWindow->height;
    }
    return (!moved.left && left != l) || (!moved.top && top != t) || (!moved.right && right != r) ||
           (!moved.bottom && bottom != b);
}

// During a resize, the edges that are not dragged follow the server's new rectangle, and the
// dragged edges keep their reference so the pointer arithmetic continues. Any drag type outside
// 1..9 leaves the rectangle as it was.
void update_sync_move_rect(xf_context* xfc, xfAppWindow* appWindow, INT32 left, INT32 top,
                           INT32 width, INT32 height) {
    if (appWindow->serverMoveActive == 1) {
        Edges moved{};
        if (!DragEdges(appWindow->moveSizeType, &moved)) {
            return;
        }
        if (appWindow->moveSizeType != kMove) {
            if (!moved.left) {
                appWindow->refLeft = left;
            }
            if (!moved.top) {
                appWindow->refTop = top;
            }
            if (!moved.right) {
                appWindow->refRight = left + width;
            }
            if (!moved.bottom) {
                appWindow->refBottom = top + height;
            }
            return;
        }
    } else {
        // Outside a server drag, the window's texture is saved here, and clearing textureSaved
        // stops the start hook from saving it a second time.
        xf_SaveWindowMovingTexture(xfc, appWindow);
        appWindow->textureSaved = 0;
    }
    // Keeps the pointer over the same part of a window whose size changed
    // under the drag (a maximised window restored as it is dragged away).
    INT32 h = width / 2;
    INT32 k = appWindow->width - h;
    // When the new width exceeds the current one, both thresholds become half the old reference
    // width.
    if (h > k) {
        h = k = (appWindow->refRight - appWindow->refLeft) / 2;
    }
    const INT32 d = xfc->originX - appWindow->refLeft;
    if (d < h) {
        appWindow->refRight = appWindow->refLeft + width;
    } else if (d >= k) {
        appWindow->refLeft = appWindow->refRight - width;
    } else {
        appWindow->refLeft = xfc->originX - width / 2;
        appWindow->refRight = xfc->originX + width / 2;
    }
    // Vertically the top is always kept and only the bottom follows the new height.
    appWindow->refBottom = appWindow->refTop + height;
}

// Brings the local show state in line with server_state, unless they already match or a maximised
// report is smaller than the work area in either dimension. After xf_ShowWindow it waits up to
// wait_state_time tries for the state that rail_state then holds.
void sync_local_wnd_show_state(xf_context* xfc, xfAppWindow* appWindow) {
    if (appWindow->rail_state == appWindow->server_state) {
        if (Trace()) {
            WLog_INFO(TAG,
                      "[rapp_msg] rail_state is same to remote_wn_state %d(%s), no need change",
                      appWindow->server_state, xf_rail_state_name(appWindow->server_state));
        }
        return;
    }
    if (appWindow->server_state == kRailMaximized &&
        (static_cast<INT64>(appWindow->windowWidth) < xfc->workArea.width ||
         static_cast<INT64>(appWindow->windowHeight) < xfc->workArea.height)) {
        WLog_INFO(TAG, "rail_state is MAXIMIZED, but size is small than workarea %dx%d",
                  xfc->workArea.width, xfc->workArea.height);
        return;
    }
    WLog_INFO(TAG, "sync local window show state: %d(%s)", appWindow->server_state,
              xf_rail_state_name(appWindow->server_state));
    xf_ShowWindow(xfc, appWindow, appWindow->server_state);
    const int tries = static_cast<int>(g_lomacy_conf.wait_state_time);
    if (appWindow->rail_state == kRailShow) {
        xf_window_wait_normal(xfc, appWindow->handle, tries);
    } else if (appWindow->rail_state == kRailMaximized) {
        xf_window_wait_maximized(xfc, appWindow->handle, tries);
    }
}

// Sends a _NET_WM_STATE request (1 adds, 0 removes FULLSCREEN) only when the flag would change,
// then records the new flag.
void set_full_screen(xf_context* xfc, BOOL* fullscreen, const Window* handle, bool full) {
    if ((*fullscreen != FALSE) == full) {
        return;
    }
    WLog_INFO(TAG, "Set FullScreen: %d", full ? 1 : 0);
    const long values[] = {full ? 1 : 0, static_cast<long>(xfc->atoms.NET_WM_STATE_FULLSCREEN), 0,
                           0};
    xf_wm_client_message_n(xfc, *handle, xfc->atoms.NET_WM_STATE, 4, values);
    *fullscreen = full ? TRUE : FALSE;
}

// Returns 0 whenever it declines: synchronising is not allowed, the button is up, or a drag is
// already running. The window is recorded and activated, its texture is saved if the press armed
// textureSaved, and a first step is taken at once from the pointer.
UINT32 xf_rail_server_sync_move_size_start(xf_context* xfc, xfAppWindow* appWindow,
                                           UINT32 moveSizeType) {
    if (!HookArguments(xfc, appWindow, "xf_StartSyncMoveSize null appwindow")) {
        return kMovesInternalError;
    }
    if (!appWindow->syncMoveSizeAllowed || !xfc->lbDown) {
        return 0;
    }
    if (appWindow->serverMoveActive == 1) {
        WLog_DBG(TAG, "move state is %d not ready to start sync move size",
                 appWindow->serverMoveActive);
        return 0;
    }
    WLog_DBG(TAG, "sync movesize type is %s", xf_move_size_type_name(moveSizeType));
    xfc->serverMoveSizeWindow = appWindow;
    appWindow->serverMoveActive = 1;
    appWindow->moveSizeType = moveSizeType;
    ActivateWindow(xfc, appWindow);
    if (appWindow->textureSaved) {
        xf_SaveWindowMovingTexture(xfc, appWindow);
    }
    if (moveSizeType == kMove) {
        xfc->serverMoveSizeMoving = TRUE;
    }
    StepAtPointer(xfc, appWindow);
    return 0;
}

// The pointer is clamped to the work area first. For a move, all edges shift by the pointer's
// distance from the origin. For a resize, each dragged edge keeps its offset from the pointer
// within the size limits. Example: refL 100, refR 500, origin x 110, pointer 60 and MinSizeWidth
// 200 give l=60-10=50; pointer 450 gives 440, capped at 500-200=300.
UINT32 xf_rail_server_sync_move_size(xf_context* xfc, xfAppWindow* appWindow, INT32 x, INT32 y) {
    if (!HookArguments(xfc, appWindow, "xf_EndLocalMoveSize null appwindow")) {
        return kMovesInternalError;
    }
    if (!appWindow->syncMoveSizeAllowed) {
        return 0;
    }
    if (appWindow->serverMoveActive == 0) {
        WLog_DBG(TAG, "local movesize has not started");
        return 0;
    }
    Edges moved{};
    if (!DragEdges(appWindow->moveSizeType, &moved)) {
        return kMovesInternalError;
    }
    const xf_work_area& area = xfc->workArea;
    const INT64 px = std::min<INT64>(std::max(x, area.x), INT64{area.x} + area.width);
    const INT64 py = std::min<INT64>(std::max(y, area.y), INT64{area.y} + area.height);
    const INT64 refL = appWindow->refLeft;
    const INT64 refT = appWindow->refTop;
    const INT64 refR = appWindow->refRight;
    const INT64 refB = appWindow->refBottom;
    const INT64 ox = xfc->originX;
    const INT64 oy = xfc->originY;
    INT64 l = refL, t = refT, r = refR, b = refB;
    if (appWindow->moveSizeType == kMove) {
        l += px - ox;
        r += px - ox;
        t += py - oy;
        b += py - oy;
    } else {
        const INT64 maxW = Limit(appWindow->MaxWidth);
        const INT64 maxH = Limit(appWindow->MaxHeight);
        const INT64 minW = Least(appWindow->MinSizeWidth);
        const INT64 minH = Least(appWindow->MinSizeHeight);
        if (moved.left) {
            l = std::max(refR - maxW, std::min(px - (ox - refL), refR - minW));
        }
        if (moved.right) {
            r = std::min(refL + maxW, std::max(px - (ox - refR), refL + minW));
        }
        if (moved.top) {
            t = std::max(refB - maxH, std::min(py - (oy - refT), refB - minH));
        }
        if (moved.bottom) {
            b = std::min(refT + maxH, std::max(py - (oy - refB), refT + minH));
        }
    }
    WLog_DBG(TAG, "movesize window from [(%d, %d), (%d, %d)] to [(%d, %d), (%d, %d)]",
             static_cast<int>(refL), static_cast<int>(refT), static_cast<int>(refR),
             static_cast<int>(refB), static_cast<int>(l), static_cast<int>(t), static_cast<int>(r),
             static_cast<int>(b));
    // The clamped pointer is also forwarded to the server as a mouse move.
    freerdp_input_send_mouse_event(xfc->common.context.input, PTR_FLAGS_MOVE,
                                   static_cast<UINT16>(px), static_cast<UINT16>(py));
    // Caps each side at 0x7FFF for the window code.
    const INT64 width = std::min(r - l, kMaxSide);
    const INT64 height = std::min(b - t, kMaxSide);
    xf_MoveWindow(xfc, appWindow, static_cast<int>(l), static_cast<int>(t), static_cast<int>(width),
                  static_cast<int>(height));
    return 0;
}

// The running drag ends only on a window that both allows synchronising and is serverMoveActive;
// the end clears the shared window and moving flag and refreshes every window's area.
UINT32 xf_rail_server_sync_move_size_end(xf_context* xfc, xfAppWindow* appWindow) {
    if (!HookArguments(xfc, appWindow, "xf_EndLocalMoveSize null appwindow")) {
        return kMovesInternalError;
    }
    if (!appWindow->syncMoveSizeAllowed) {
        // A window made during a drag follows the next one.
        appWindow->syncMoveSizeAllowed = 1;
        return 0;
    }
    if (appWindow->serverMoveActive != 1) {
        WLog_DBG(TAG, "local movesize has not started");
        return 0;
    }
    WLog_DBG(TAG, "sync movesize end");
    appWindow->serverMoveActive = 0;
    xfc->serverMoveSizeWindow = nullptr;
    xfc->serverMoveSizeMoving = FALSE;
    xf_UpdateAllWindowsArea(xfc);
    return 0;
}

// Snapshots every window's reference rectangle and then records the pointer origin that each later
// step measures from.
UINT32 xf_rail_server_sync_move_size_set_origin(xf_context* xfc, xfAppWindow* appWindow, INT32 x,
                                                INT32 y) {
    if (!HookArguments(xfc, appWindow, "xf_EndLocalMoveSize null appwindow")) {
        return kMovesInternalError;
    }
    xf_rail_set_all_ref_rects(xfc);
    xfc->originX = x;
    xfc->originY = y;
    return 0;
}

// Sends a header-only CMT_CLIENT_GET_ALL_POSCHANGE request on the shell channel; a missing writer
// counts as a failed write.
void xf_rail_send_get_all_poschange_msg(xf_context* xfc) {
    if (xfc == nullptr) {
        WLog_ERR(TAG, "invalid parameter");
        return;
    }
    BYTE message[kShellHeaderSize] = {};
    CMSG_MakeHeader(message, CMT_CLIENT_GET_ALL_POSCHANGE, 0, 0);
    if (xfc->shellWrite == nullptr || shell_virtual_channel_write(xfc->shellWrite, message) != 0) {
        WLog_ERR(TAG, "shell_virtual_channel_write CMT_CLIENT_GET_ALL_POSCHANGE failed");
        return;
    }
    WLog_INFO(TAG, "shell_virtual_channel_write CMT_CLIENT_GET_ALL_POSCHANGE ok");
}

// A press allows synchronising, arms the one-time surface save and fixes the origin. A release
// clears the button state and ends any server drag, whichever window it started on.
void xf_moves_left_button(xf_context* xfc, xfAppWindow* appWindow, INT32 rootX, INT32 rootY,
                          bool down) {
    appWindow->syncMoveSizeAllowed = 1;
    if (down) {
        xfc->saveMovingTexture = TRUE;
        appWindow->textureSaved = 1;
        xfc->lbDown = TRUE;
        xf_rail_server_sync_move_size_set_origin(xfc, appWindow, rootX, rootY);
        WLog_DBG(TAG, "window = 0x%x, x,y(%d, %d), w,h(%d, %d), drag=%d",
                 static_cast<unsigned>(appWindow->handle), appWindow->windowOffsetX,
                 appWindow->windowOffsetY, appWindow->windowWidth, appWindow->windowHeight,
                 appWindow->is_drag);
        return;
    }
    xfc->lbDown = FALSE;
    xfc->saveMovingTexture = FALSE;
    xfc->serverMoveSizeMoving = FALSE;
    if (xfc->serverMoveSizeWindow != nullptr) {
        xf_rail_server_sync_move_size_end(xfc, xfc->serverMoveSizeWindow);
    }
    xf_UpdateAllWindowsArea(xfc);
}

// Steps only while the button is held and a server drag has a window.
void xf_moves_follow_pointer(xf_context* xfc) {
    if (!xfc->lbDown || xfc->serverMoveSizeWindow == nullptr) {
        return;
    }
    StepAtPointer(xfc, xfc->serverMoveSizeWindow);
}

// saveMovingTexture is set on the press and cleared here, so each press saves the surface at most
// once.
void xf_moves_keep_surface(xf_context* xfc, xfAppWindow* appWindow) {
    if (xfc->saveMovingTexture) {
        xf_SaveMovingTexture(xfc, appWindow);
        xfc->saveMovingTexture = FALSE;
    }
}

// Clearing the shared pointer stops later pointer steps from reaching a destroyed window.
void xf_moves_forget_window(xf_context* xfc, const xfAppWindow* appWindow) {
    if (xfc != nullptr && xfc->serverMoveSizeWindow == appWindow) {
        xfc->serverMoveSizeWindow = nullptr;
        xfc->serverMoveSizeMoving = FALSE;
    }
}
