/*
 * Creates and manages the X windows that show remote application windows. Creation sets each
 * window's state, its texture pixmap and the X window. Show, style, title and class-hint calls
 * adjust how the window manager treats it, partly through EWMH client messages and _NET_WM_STATE
 * queries. xf_MoveWindow keeps the unclipped geometry while placing the X window on its part
 * inside the work area, and xf_UpdateWindowArea repaints from the session surface (primaryPixmap)
 * at the matching offset. The windows live in railWindows, a map from id to window guarded by a
 * recursive mutex. Snap types classify a geometry against the work area.
 */
#include "xf_window.h"

#include <X11/Xatom.h>
#include <X11/Xutil.h>
#include <winpr/wlog.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <thread>

#include "xf_border.h"
#include "xf_client.h"
#include "xf_config.h"
#include "xf_moves.h"
#include "xf_texture.h"

#define TAG "com.freerdp.client.x11.window"

namespace {

// One mask serves both the border-window event mask attribute and XSelectInput.
constexpr long kInputMask = 0x01FBFF7F;
// Titles are cut to at most this many bytes.
constexpr size_t kTitleLimit = 260;

// Monotonic nanoseconds, unaffected by changes of the wall clock: 2 s and 5 ns give 2000000005.
UINT64 MonotonicNs() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<UINT64>(now.tv_sec) * 1000000000ull + static_cast<UINT64>(now.tv_nsec);
}

// Stores count atoms as a 32-bit XA_ATOM property, replacing what was there. A property atom of
// None is skipped.
void ReplaceAtoms(xf_context* xfc, Window window, Atom property, const Atom* atoms, int count) {
    if (property == None) {
        return;
    }
    XChangeProperty(xfc->display, window, property, XA_ATOM, 32, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(atoms), count);
}

// Replaces the whole _NET_WM_STATE list with skip-pager and skip-taskbar, so any other state atoms
// set by property are dropped.
void SetUnlisted(xf_context* xfc, xfAppWindow* appWindow) {
    const Atom atoms[] = {xfc->atoms.NET_WM_STATE_SKIP_PAGER, xfc->atoms.NET_WM_STATE_SKIP_TASKBAR};
    ReplaceAtoms(xfc, appWindow->handle, xfc->atoms.NET_WM_STATE, atoms, 2);
}

// Action 0 in an EWMH _NET_WM_STATE message asks the window manager to remove both maximized
// states.
void RemoveMaximized(xf_context* xfc, xfAppWindow* appWindow) {
    if (xfc->atoms.NET_WM_STATE == None) {
        return;
    }
    xf_wm_client_message(xfc, appWindow->handle, xfc->atoms.NET_WM_STATE, 0,
                         static_cast<long>(xfc->atoms.NET_WM_STATE_MAXIMIZED_VERT),
                         static_cast<long>(xfc->atoms.NET_WM_STATE_MAXIMIZED_HORZ), 0);
}

// Property data of format 32 arrives as an array of longs, read here as Atoms; both maximized
// atoms must appear.
bool HasBothMaximized(xf_context* xfc, const unsigned char* data, unsigned long count) {
    const Atom* atoms = reinterpret_cast<const Atom*>(data);
    bool vert = false;
    bool horz = false;
    for (unsigned long i = 0; i < count; i++) {
        vert = vert || atoms[i] == xfc->atoms.NET_WM_STATE_MAXIMIZED_VERT;
        horz = horz || atoms[i] == xfc->atoms.NET_WM_STATE_MAXIMIZED_HORZ;
    }
    return vert && horz;
}

bool HasAnyMaximized(xf_context* xfc, const unsigned char* data, unsigned long count) {
    const Atom* atoms = reinterpret_cast<const Atom*>(data);
    for (unsigned long i = 0; i < count; i++) {
        if (atoms[i] == xfc->atoms.NET_WM_STATE_MAXIMIZED_VERT ||
            atoms[i] == xfc->atoms.NET_WM_STATE_MAXIMIZED_HORZ) {
            return true;
        }
    }
    return false;
}

// Clips (x, y, width, height) to the bound (bx, by, bw, bh) in place; no
// overlap gives an empty rectangle at the origin.
void ClipTo(int bx, int by, int bw, int bh, int* x, int* y, int* width, int* height) {
    // Example: bound (0,0,1920,1040) and rectangle (-20,1000,300,100) give (0,1000,280,40).
    const int right = bx + bw;
    const int bottom = by + bh;
    if (*x + *width <= bx || *x >= right || *y + *height <= by || *y >= bottom) {
        *x = *y = *width = *height = 0;
        return;
    }
    const int nx = std::max(*x, bx);
    const int ny = std::max(*y, by);
    *width = std::min(*x + *width, right) - nx;
    *height = std::min(*y + *height, bottom) - ny;
    *x = nx;
    *y = ny;
}

// Fullscreen windows are bounded by the desktop size, all others by the work area.
void ClipToBound(xf_context* xfc, xfAppWindow* appWindow, int* x, int* y, int* width, int* height) {
    if (appWindow != nullptr && appWindow->fullscreen) {
        const rdpSettings* settings = xfc->common.context.settings;
        ClipTo(0, 0, static_cast<int>(settings->DesktopWidth),
               static_cast<int>(settings->DesktopHeight), x, y, width, height);
    } else {
        ClipTo(xfc->workArea.x, xfc->workArea.y, xfc->workArea.width, xfc->workArea.height, x, y,
               width, height);
    }
}

}  // namespace

const char* xf_rail_state_name(UINT8 state) {
    switch (state) {
        case kRailHide:
            return "hide";
        case kRailMinimized:
            return "minimized";
        case kRailMaximized:
            return "maximized";
        case kRailShow:
            return "show";
        default:
            return "unknow state";
    }
}

// Indexes match the values of xf_snap_type_of; anything outside 0 to 8 gives "unknow".
const char* xf_snap_type_name(int type) {
    static const char* const names[] = {"none",
                                        "left-top quarter",
                                        "right-top quarter",
                                        "left-bottom quarter",
                                        "right-bottom quarter",
                                        "left-half screen",
                                        "right-half screen",
                                        "full-screen",
                                        "full-hight"};
    return type >= 0 && type < 9 ? names[type] : "unknow";
}

// right and bottom are inclusive, so the span is right - left + 1. An origin before the left or
// top edge is moved onto it and the size shrinks by the same amount: left 0, x -10 and width 100
// give x 0 and width 90. Only the size is capped at the far edge, and each size stays at least 1.
void xf_fit_to_virtual_screen(INT32 left, INT32 top, INT32 right, INT32 bottom, INT32* x, INT32* y,
                              INT32* width, INT32* height) {
    if (*x < left) {
        *width += *x - left;
        *x = left;
    }
    if (*y < top) {
        *height += *y - top;
        *y = top;
    }
    *width = std::min(*width, right - left + 1);
    *height = std::min(*height, bottom - top + 1);
    *width = std::max(*width, 1);
    *height = std::max(*height, 1);
}

// Returns 1 on success, -1 when a pointer is missing or XCreateWindow fails. Geometry is first
// fitted to the virtual screen, then every state field is reset. The normal size becomes a fixed
// 800x600 for a snapped geometry and the current size otherwise.
int xf_AppWindowCreate(xf_context* xfc, xfAppWindow* appWindow) {
    if (xfc == nullptr || appWindow == nullptr) {
        WLog_ERR(TAG, "invalid parameter");
        return -1;
    }
    const xf_area16& v = xfc->vscreen.area;
    xf_fit_to_virtual_screen(v.left, v.top, v.right, v.bottom, &appWindow->x, &appWindow->y,
                             &appWindow->width, &appWindow->height);
    appWindow->rail_state = kRailHide;
    appWindow->server_state = kRailUnknown;
    appWindow->TitleBarHeight = 23;
    appWindow->BorderHeight = 8;
    appWindow->BorderWidth = appWindow->BorderBottom = 0;
    appWindow->TopRightHeight = appWindow->TopRightWidth = appWindow->NeedTabMenu = 0;
    appWindow->MinSizeWidth = appWindow->MinSizeHeight = 0;
    appWindow->MaxWidth = appWindow->MaxHeight = 0;
    appWindow->local_move.state = 0;
    appWindow->serverMoveActive = 0;
    appWindow->refLeft = appWindow->refTop = appWindow->refRight = appWindow->refBottom = 0;
    appWindow->fullscreen = FALSE;
    appWindow->is_transient = 0;
    appWindow->press_x = appWindow->press_y = 0;
    appWindow->is_drag = 0;
    appWindow->last_button_flags = 0;
    appWindow->textureHeight = appWindow->textureWidth = appWindow->textureSaved = 0;
    // Differs from 9, the type under which xf_UpdateWindowArea paints the saved texture.
    appWindow->moveSizeType = 0xFFFFFFFF;
    appWindow->first_show_pending = 1;

    Display* display = xfc->display;
    Window root = RootWindowOfScreen(xfc->screen);
    // A texture is made once and kept across calls, only when the desktop size is known, at one
    // and a half times that size: 1920x1080 gives 2880x1620.
    if (appWindow->movingTexture == 0) {
        const UINT32 w = xfc->common.context.settings->DesktopWidth;
        const UINT32 h = xfc->common.context.settings->DesktopHeight;
        if (w > 0 && h > 0) {
            appWindow->movingTexture = XCreatePixmap(display, root, w + w / 2, h + h / 2,
                                                     static_cast<unsigned>(xfc->depth));
        }
    }
    XSetWindowAttributes attributes = {};
    unsigned long mask = 0;
    // Attributes are passed only for the border-window mode; otherwise the window takes the
    // server's defaults.
    if (xfc->useBorderWin) {
        attributes.background_pixel = 0;
        attributes.border_pixel = 0;
        attributes.event_mask = kInputMask;
        attributes.colormap = xfc->colormap;
        mask = CWBackPixel | CWBorderPixel | CWEventMask | CWColormap;
    }
    appWindow->handle = XCreateWindow(
        display, root, appWindow->x, appWindow->y, static_cast<unsigned>(appWindow->width),
        static_cast<unsigned>(appWindow->height), 0, xfc->depth, InputOutput, xfc->visual, mask,
        mask != 0 ? &attributes : nullptr);
    if (appWindow->handle == 0) {
        WLog_ERR(TAG, "XCreateWindow failed");
        return -1;
    }
    XGCValues values = {};
    // Without graphics exposures, the XCopyArea calls drawing into this window produce no
    // GraphicsExpose or NoExpose events.
    values.graphics_exposures = False;
    appWindow->gc = XCreateGC(display, appWindow->handle, GCGraphicsExposures, &values);
    XWMHints* hints = XAllocWMHints();
    if (hints != nullptr) {
        hints->flags = InputHint;
        hints->input = True;
        XSetWMHints(display, appWindow->handle, hints);
        XFree(hints);
    }
    Atom protocols = xfc->atoms.WM_DELETE_WINDOW;
    XSetWMProtocols(display, appWindow->handle, &protocols, 1);
    XSelectInput(display, appWindow->handle, kInputMask);
    // Sent only when the server knows the atom.
    if (xfc->atoms.XWAYLAND_MAY_GRAB_KEYBOARD != None) {
        const long one = 1;
        xf_wm_client_message_n(xfc, appWindow->handle, xfc->atoms.XWAYLAND_MAY_GRAB_KEYBOARD, 1,
                               &one);
    }
    appWindow->borderWindow = nullptr;
    appWindow->createTime = MonotonicNs();
    appWindow->is_handle_bwinit = appWindow->is_handle_bwstart = 0;
    const int snap = xf_get_snap_type(appWindow);
    if (snap != 0) {
        WLog_INFO(TAG,
                  "appwin handle 0x%x, snap type %d(%s), change normal size from %dx%d to fixed "
                  "size 800x600",
                  static_cast<unsigned>(appWindow->handle), snap, xf_snap_type_name(snap),
                  appWindow->normalWidth, appWindow->normalHeight);
        appWindow->normalWidth = 800;
        appWindow->normalHeight = 600;
    } else {
        WLog_INFO(TAG,
                  "appwin handle 0x%x, snap type normal, change normal size from %dx%d to %dx%d",
                  static_cast<unsigned>(appWindow->handle), appWindow->normalWidth,
                  appWindow->normalHeight, appWindow->width, appWindow->height);
        appWindow->normalWidth = static_cast<UINT32>(appWindow->width);
        appWindow->normalHeight = static_cast<UINT32>(appWindow->height);
    }
    appWindow->posChangeTime = 0;
    return 1;
}

// Replaces the whole Motif hints property with five 32-bit values, of which only the third depends
// on on.
void xf_SetMotifDecorations(xf_context* xfc, Window window, bool on) {
    const long hints[5] = {3, 1, on ? 1 : 0, 0, 0};
    XChangeProperty(xfc->display, window, xfc->atoms.MOTIF_WM_HINTS, xfc->atoms.MOTIF_WM_HINTS, 32,
                    PropModeReplace, reinterpret_cast<const unsigned char*>(hints), 5);
}

// Returns 1, or -1 without a window. Decorations and style are set before mapping, since
// override-redirect takes effect when a window is mapped. The window is then mapped, its maximized
// states removed, cleared, mapped again, moved to its stored geometry and titled. The input-method
// position and context are reset at the end.
int xf_AppWindowFirstShow(xf_context* xfc, xfAppWindow* appWindow) {
    if (xfc == nullptr || appWindow == nullptr) {
        WLog_ERR(TAG, "invalid parameter");
        return -1;
    }
    if (appWindow->handle == 0) {
        return -1;
    }
    xf_SetMotifDecorations(xfc, appWindow->handle, false);
    xf_ApplyWindowStyle(xfc, appWindow, appWindow->dwStyle, appWindow->dwExStyle);
    if (appWindow->rail_state == kRailMaximized) {
        appWindow->rail_ignore_configure = 1;
    }
    if (appWindow->is_transient) {
        SetUnlisted(xfc, appWindow);
    }
    XMapWindow(xfc->display, appWindow->handle);
    RemoveMaximized(xfc, appWindow);
    WLog_INFO(TAG, "xf_ShowWindow , change rail_state frome %d(%s) to %d(%s)",
              appWindow->rail_state, xf_rail_state_name(appWindow->rail_state), kRailShow,
              xf_rail_state_name(kRailShow));
    appWindow->rail_state = kRailShow;
    XFlush(xfc->display);
    XClearWindow(xfc->display, appWindow->handle);
    XMapWindow(xfc->display, appWindow->handle);
    xf_MoveWindow(xfc, appWindow, appWindow->x, appWindow->y, appWindow->width, appWindow->height);
    xf_SetWindowTitle(xfc, appWindow, appWindow->title);
    appWindow->ime_x = appWindow->ime_y = 0;
    appWindow->xic = nullptr;
    return 1;
}

// Every state is recorded in rail_state, even one with no X action. Maximize adds both maximized
// states (EWMH action 1) and repaints the whole window from windowWidth and windowHeight, but only
// when the window was already maximized. Show re-applies the unlisted atoms for transient windows
// before mapping.
void xf_ShowWindow(xf_context* xfc, xfAppWindow* appWindow, UINT8 state) {
    if (xfc == nullptr) {
        WLog_ERR(TAG, "invalid parameter");
        return;
    }
    if (appWindow == nullptr) {
        WLog_ERR(TAG, "xf_ShowWindow null appwindow");
        return;
    }
    Display* display = xfc->display;
    switch (state) {
        case kRailHide:
            XWithdrawWindow(display, appWindow->handle, xfc->screenNumber);
            break;
        case kRailMinimized:
            XIconifyWindow(display, appWindow->handle, xfc->screenNumber);
            break;
        case kRailMaximized:
            if (xfc->atoms.NET_WM_STATE != None) {
                xf_wm_client_message(xfc, appWindow->handle, xfc->atoms.NET_WM_STATE, 1,
                                     static_cast<long>(xfc->atoms.NET_WM_STATE_MAXIMIZED_VERT),
                                     static_cast<long>(xfc->atoms.NET_WM_STATE_MAXIMIZED_HORZ), 0);
            }
            if (appWindow->rail_state == kRailMaximized) {
                xf_UpdateWindowArea(xfc, appWindow, 0, 0, static_cast<int>(appWindow->windowWidth),
                                    static_cast<int>(appWindow->windowHeight), 2);
            }
            break;
        case kRailShow:
            if (appWindow->rail_state == kRailMaximized) {
                appWindow->rail_ignore_configure = 1;
            }
            if (appWindow->is_transient) {
                SetUnlisted(xfc, appWindow);
            }
            XMapWindow(display, appWindow->handle);
            RemoveMaximized(xfc, appWindow);
            break;
        default:
            break;
    }
    WLog_INFO(TAG, "xf_ShowWindow , change rail_state frome %d(%s) to %d(%s)",
              appWindow->rail_state, xf_rail_state_name(appWindow->rail_state), state,
              xf_rail_state_name(state));
    appWindow->rail_state = state;
    XFlush(display);
}

// Either of the two high exStyle bits gives a dropdown-menu window that bypasses the window
// manager and is unlisted. Otherwise, the 0x8 exStyle bit or a clear top style bit gives a normal
// window. Anything else is a dialog, unlisted only when it has no app name. is_transient is set
// but never cleared here, and override_redirect is set either way.
void xf_ApplyWindowStyle(xf_context* xfc, xfAppWindow* appWindow, UINT32 style, UINT32 exStyle) {
    if (xfc == nullptr || appWindow == nullptr || appWindow->handle == 0) {
        WLog_ERR(TAG, "invalid parameter");
        return;
    }
    Atom type = xfc->atoms.NET_WM_WINDOW_TYPE_NORMAL;
    bool overrideRedirect = false;
    bool unlisted = false;
    if ((exStyle & 0x08000000u) != 0 || (exStyle & 0x00000080u) != 0) {
        overrideRedirect = true;
        unlisted = true;
        type = xfc->atoms.NET_WM_WINDOW_TYPE_DROPDOWN_MENU;
    } else if ((exStyle & 0x8u) != 0 || (style & 0x80000000u) == 0) {
        type = xfc->atoms.NET_WM_WINDOW_TYPE_NORMAL;
    } else {
        type = xfc->atoms.NET_WM_WINDOW_TYPE_DIALOG;
        unlisted = appWindow->appName == nullptr;
    }
    if (unlisted) {
        appWindow->is_transient = 1;
        SetUnlisted(xfc, appWindow);
    }
    XSetWindowAttributes attributes = {};
    attributes.override_redirect = overrideRedirect ? True : False;
    XChangeWindowAttributes(xfc->display, appWindow->handle, CWOverrideRedirect, &attributes);
    ReplaceAtoms(xfc, appWindow->handle, xfc->atoms.NET_WM_WINDOW_TYPE, &type, 1);
}

void xf_SetWindowClassHint(xf_context* xfc, xfAppWindow* appWindow, const char* name,
                           const char* resClass) {
    if (xfc == nullptr) {
        WLog_ERR(TAG, "invalid parameter");
        return;
    }
    if (appWindow == nullptr) {
        WLog_ERR(TAG, "invalid appWindow");
        return;
    }
    if (appWindow->handle == 0) {
        WLog_ERR(TAG, "window is None");
        return;
    }
    if (name == nullptr) {
        WLog_ERR(TAG, "invalid name for window=0x%08lX ", appWindow->handle);
        return;
    }
    if (resClass == nullptr) {
        WLog_ERR(TAG, "invalid class for window=0x%08lX ", appWindow->handle);
        return;
    }
    // XFree releases only the hint structure; name and resClass stay the caller's, and
    // XSetClassHint stores them in the window's property.
    XClassHint* hint = XAllocClassHint();
    if (hint == nullptr) {
        WLog_ERR(TAG, "XAllocClassHint failed");
        return;
    }
    hint->res_name = const_cast<char*>(name);
    hint->res_class = const_cast<char*>(resClass);
    XLockDisplay(xfc->display);
    XSetClassHint(xfc->display, appWindow->handle, hint);
    XUnlockDisplay(xfc->display);
    XFree(hint);
    WLog_INFO(TAG, "set class hint for window=0x%08lX, name=%s, class=%s ", appWindow->handle, name,
              resClass);
}

// Sets both the legacy WM_NAME and the UTF-8 _NET_WM_NAME from the same truncated text. Null text
// leaves the title unchanged.
void xf_SetWindowTitle(xf_context* xfc, xfAppWindow* appWindow, const char* text) {
    if (xfc == nullptr || appWindow == nullptr || appWindow->handle == 0 || text == nullptr) {
        return;
    }
    const size_t length = strnlen(text, kTitleLimit);
    std::string name(text, length);
    XStoreName(xfc->display, appWindow->handle, name.c_str());
    XChangeProperty(xfc->display, appWindow->handle, xfc->atoms.NET_WM_NAME, xfc->atoms.UTF8_STRING,
                    8, PropModeReplace, reinterpret_cast<const unsigned char*>(name.data()),
                    static_cast<int>(name.size()));
}

// Releases everything the window holds: the context's current-window pointer if it is this one,
// its border windows under the border lock, input context, GC, X window, move tracking, strings
// and texture, then the structure itself. The pointer is dangling afterwards, so the caller must
// drop it from railWindows.
void xf_DestroyWindow(xf_context* xfc, xfAppWindow* appWindow) {
    if (xfc == nullptr) {
        WLog_ERR(TAG, "invalid parameter");
        return;
    }
    if (appWindow == nullptr) {
        WLog_ERR(TAG, "invalid appwindow");
        return;
    }
    WLog_INFO(TAG, "destroy appwin handle 0x%x, title %s", static_cast<unsigned>(appWindow->handle),
              appWindow->title != nullptr ? appWindow->title : "");
    if (xfc->appWindow == appWindow) {
        xfc->appWindow = nullptr;
    }
    xf_bw_lock(xfc);
    xf_bw_destroy_by_appwin(xfc, appWindow);
    xf_bw_unlock(xfc);
    if (appWindow->xic != nullptr) {
        XDestroyIC(appWindow->xic);
    }
    if (appWindow->gc != nullptr) {
        XFreeGC(xfc->display, appWindow->gc);
    }
    if (appWindow->handle != 0) {
        XUnmapWindow(xfc->display, appWindow->handle);
        XDestroyWindow(xfc->display, appWindow->handle);
    }
    XFlush(xfc->display);
    xf_moves_forget_window(xfc, appWindow);
    free(appWindow->title);
    free(appWindow->appName);
    if (appWindow->movingTexture != 0) {
        XFreePixmap(xfc->display, appWindow->movingTexture);
    }
    free(appWindow);
}

void xf_MoveWindow(xf_context* xfc, xfAppWindow* appWindow, int x, int y, int width, int height) {
    if (xfc == nullptr) {
        WLog_ERR(TAG, "invalid parameter");
        return;
    }
    if (appWindow == nullptr) {
        WLog_ERR(TAG, "null appwindow");
        return;
    }
    // The product is taken as long long so that large sizes cannot overflow: 40000 x 40000 still
    // compares correctly.
    if (static_cast<long long>(width) * height < 1) {
        WLog_ERR(TAG, "width %d or height %d is too small", width, height);
        return;
    }
    // The unclipped geometry is stored, while the X window is placed on the part inside the bound;
    // xf_UpdateWindowArea relies on that placement.
    appWindow->x = x;
    appWindow->y = y;
    appWindow->width = width;
    appWindow->height = height;
    INT16 cx = static_cast<INT16>(x);
    INT16 cy = static_cast<INT16>(y);
    INT16 cw = static_cast<INT16>(width);
    INT16 ch = static_cast<INT16>(height);
    xf_rail_clip_to_workarea(xfc, appWindow, &cx, &cy, &cw, &ch);
    if (appWindow->handle != 0 && cw > 0 && ch > 0) {
        XMoveResizeWindow(xfc->display, appWindow->handle, cx, cy, static_cast<unsigned>(cw),
                          static_cast<unsigned>(ch));
    }
    // The whole window, without the transparent borders; a window the server
    // moves shows its saved picture.
    if (appWindow->surfaceId >= 0xFFFF) {
        xf_UpdateWindowArea(xfc, appWindow, 0, 0, width, height, 2);
    }
    // The normal size follows only unsnapped, shown windows, so a snap keeps the size to restore.
    if (xf_get_snap_type(appWindow) == 0 && appWindow->rail_state == kRailShow &&
        (appWindow->normalWidth != static_cast<UINT32>(width) ||
         appWindow->normalHeight != static_cast<UINT32>(height))) {
        WLog_INFO(TAG,
                  "appwin handle 0x%x, snap type normal, change normal size from %dx%d to %dx%d",
                  static_cast<unsigned>(appWindow->handle), appWindow->normalWidth,
                  appWindow->normalHeight, width, height);
        appWindow->normalWidth = static_cast<UINT32>(width);
        appWindow->normalHeight = static_cast<UINT32>(height);
    }
}

// An X client message holds at most five longs, so extra values are dropped. Sent to the root
// window with the substructure masks EWMH requires, then synced so the server has handled it
// before returning.
void xf_wm_client_message_n(xf_context* xfc, Window window, Atom atom, int count,
                            const long* values) {
    XEvent event = {};
    event.xclient.type = ClientMessage;
    event.xclient.display = xfc->display;
    event.xclient.window = window;
    event.xclient.message_type = atom;
    event.xclient.format = 32;
    for (int i = 0; i < count && i < 5; i++) {
        event.xclient.data.l[i] = values[i];
    }
    XSendEvent(xfc->display, RootWindowOfScreen(xfc->screen), False,
               SubstructureRedirectMask | SubstructureNotifyMask, &event);
    XSync(xfc->display, False);
}

// Four values, in EWMH order: action, two properties and the source indication.
void xf_wm_client_message(xf_context* xfc, Window window, Atom atom, long action, long first,
                          long second, long source) {
    const long values[4] = {action, first, second, source};
    xf_wm_client_message_n(xfc, window, atom, 4, values);
}

// length counts 32-bit units. A missing property gives type None, and any data is freed and
// nulled. On true, the caller frees data.
bool xf_GetWindowProperty(xf_context* xfc, Window window, Atom property, int length,
                          unsigned long* count, unsigned long* bytesAfter, unsigned char** data) {
    if (property == None) {
        return false;
    }
    Atom type = None;
    int format = 0;
    if (XGetWindowProperty(xfc->display, window, property, 0, length, False, AnyPropertyType, &type,
                           &format, count, bytesAfter, data) != Success) {
        return false;
    }
    if (type == None) {
        WLog_INFO(TAG, "Property %lu does not exist", property);
        if (*data != nullptr) {
            XFree(*data);
            *data = nullptr;
        }
        return false;
    }
    return true;
}

bool is_window_maxstate(xf_context* xfc, Window window) {
    if (xfc == nullptr) {
        WLog_ERR(TAG, "invalid parameter");
        return false;
    }
    if (window == 0) {
        WLog_INFO(TAG, "is_window_maxstate null window");
        return false;
    }
    unsigned long count = 0;
    unsigned long after = 0;
    unsigned char* data = nullptr;
    // Reads at most 12 atoms of the state list.
    if (!xf_GetWindowProperty(xfc, window, xfc->atoms.NET_WM_STATE, 12, &count, &after, &data)) {
        return false;
    }
    const bool both = HasBothMaximized(xfc, data, count);
    XFree(data);
    return both;
}

namespace {

// Polls _NET_WM_STATE up to tries times, at least once, sleeping 1 ms between tries but not after
// the last. A missing property or an empty list counts as normal. Normal means neither maximized
// atom is present; maximized means both are.
bool WaitState(xf_context* xfc, Window window, int tries, bool maximized) {
    if (xfc == nullptr) {
        WLog_ERR(TAG, "invalid params, xfc is NULL");
        return false;
    }
    tries = std::max(tries, 1);
    const char* what = maximized ? "maximized" : "normal";
    for (int n = 1; n <= tries; n++) {
        unsigned long count = 0;
        unsigned long after = 0;
        unsigned char* data = nullptr;
        bool done = false;
        if (!xf_GetWindowProperty(xfc, window, xfc->atoms.NET_WM_STATE, 12, &count, &after,
                                  &data)) {
            WLog_WARN(TAG, "xf_GetWindowProperty _NET_WM_STATE fail");
            done = !maximized;
        } else {
            done = count == 0 ? !maximized
                              : (maximized ? HasBothMaximized(xfc, data, count)
                                           : !HasAnyMaximized(xfc, data, count));
            XFree(data);
        }
        if (done) {
            WLog_INFO(TAG, "window is %s size, try_count %d, cost %d ms", what, n, n);
            return true;
        }
        if (n < tries) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    }
    WLog_WARN(TAG, "window is not %s size, try count %d, cost %d ms", what, tries, tries);
    return false;
}

}  // namespace

bool xf_window_wait_maximized(xf_context* xfc, Window window, int tries) {
    return WaitState(xfc, window, tries, true);
}

bool xf_window_wait_normal(xf_context* xfc, Window window, int tries) {
    return WaitState(xfc, window, tries, false);
}

// The lock covers only the lookup, so the returned window can be destroyed by another thread after
// it returns.
xfAppWindow* xf_rail_get_window(xf_context* xfc, UINT64 hwnd) {
    if (xfc == nullptr || xfc->railWindows == nullptr) {
        return nullptr;
    }
    std::lock_guard<std::recursive_mutex> lock(xfc->railWindows->mutex);
    auto it = xfc->railWindows->windows.find(hwnd);
    return it != xfc->railWindows->windows.end() ? it->second : nullptr;
}

// A linear scan matching X window handles.
xfAppWindow* xf_rail_get_window_by_xwindow(xf_context* xfc, Window window) {
    if (xfc == nullptr || xfc->railWindows == nullptr || window == 0) {
        return nullptr;
    }
    std::lock_guard<std::recursive_mutex> lock(xfc->railWindows->mutex);
    for (const auto& entry : xfc->railWindows->windows) {
        if (entry.second->handle == window) {
            return entry.second;
        }
    }
    return nullptr;
}

// A snapshot of the ids lets callers work without holding the lock and look each id up again,
// skipping windows removed in between.
std::vector<UINT64> xf_rail_window_ids(xf_context* xfc) {
    std::vector<UINT64> ids;
    if (xfc == nullptr || xfc->railWindows == nullptr) {
        return ids;
    }
    std::lock_guard<std::recursive_mutex> lock(xfc->railWindows->mutex);
    for (const auto& entry : xfc->railWindows->windows) {
        ids.push_back(entry.first);
    }
    return ids;
}

// Each window is destroyed before the map is cleared, so no entry is left pointing to freed
// memory.
void xf_rail_table_clear(xf_context* xfc) {
    if (xfc == nullptr || xfc->railWindows == nullptr) {
        return;
    }
    std::lock_guard<std::recursive_mutex> lock(xfc->railWindows->mutex);
    for (auto& entry : xfc->railWindows->windows) {
        xf_DestroyWindow(xfc, entry.second);
    }
    xfc->railWindows->windows.clear();
}

// right and bottom are exclusive, one past the last pixel.
void xf_rail_set_all_ref_rects(xf_context* xfc) {
    if (xfc == nullptr || xfc->railWindows == nullptr) {
        return;
    }
    std::lock_guard<std::recursive_mutex> lock(xfc->railWindows->mutex);
    for (auto& entry : xfc->railWindows->windows) {
        xfAppWindow* w = entry.second;
        w->refLeft = w->x;
        w->refTop = w->y;
        w->refRight = w->x + w->width;
        w->refBottom = w->y + w->height;
    }
}

// The first match wins, so the full work area gives 7 before any half. Outside the table, a window
// at the work area's top and exactly as tall gives 8. With work area (0,0,1920,1040),
// (960,0,960,1040) gives 6 and (100,0,700,1040) gives 8.
int xf_snap_type_of(int x, int y, int width, int height, int wx, int wy, int ww, int wh,
                    bool maximized) {
    if (maximized) {
        WLog_INFO(TAG, "rail state is maximized, set snap_type to fullscreen");
        return 7;
    }
    const int hw = ww / 2;
    const int hh = wh / 2;
    struct Rect {
        int type, x, y, w, h;
    } const table[] = {
        {7, wx, wy, ww, wh},      {1, wx, wy, hw, hh},           {2, wx + hw, wy, hw, hh},
        {3, wx, wy + hh, hw, hh}, {4, wx + hw, wy + hh, hw, hh}, {5, wx, wy, hw, wh},
        {6, wx + hw, wy, hw, wh},
    };
    for (const Rect& r : table) {
        if (x == r.x && y == r.y && width == r.w && height == r.h) {
            return r.type;
        }
    }
    if (y == wy && height == wh) {
        return 8;
    }
    return 0;
}

// Returns 0 without a window or context.
int xf_get_snap_type(xfAppWindow* appWindow) {
    if (appWindow == nullptr || appWindow->xfc == nullptr) {
        return 0;
    }
    const xf_work_area& w = appWindow->xfc->workArea;
    return xf_snap_type_of(appWindow->x, appWindow->y, appWindow->width, appWindow->height, w.x,
                           w.y, w.width, w.height, appWindow->rail_state == kRailMaximized);
}

// The INT16 values are widened to int for clipping, so edge sums cannot wrap, then narrowed back.
void xf_rail_clip_to_workarea(xf_context* xfc, xfAppWindow* appWindow, INT16* x, INT16* y,
                              INT16* width, INT16* height) {
    int cx = *x;
    int cy = *y;
    int cw = *width;
    int ch = *height;
    ClipToBound(xfc, appWindow, &cx, &cy, &cw, &ch);
    *x = static_cast<INT16>(cx);
    *y = static_cast<INT16>(cy);
    *width = static_cast<INT16>(cw);
    *height = static_cast<INT16>(ch);
}

// The client area is the window rectangle minus the four borders, in screen coordinates. Mode 1
// then repaints with the transparent borders.
void xf_UpdateClientArea(xf_context* xfc, xfAppWindow* w) {
    w->clientArea.x = static_cast<INT16>(w->x + static_cast<INT32>(w->iBorderLeft));
    w->clientArea.y = static_cast<INT16>(w->y + static_cast<INT32>(w->iBorderTop));
    w->clientArea.width = static_cast<UINT16>(w->width - static_cast<INT32>(w->iBorderLeft) -
                                              static_cast<INT32>(w->iBorderRight));
    w->clientArea.height = static_cast<UINT16>(w->height - static_cast<INT32>(w->iBorderTop) -
                                               static_cast<INT32>(w->iBorderBottom));
    xf_UpdateWindowArea(xfc, w, 0, 0, w->width, w->height, 1);
}

// x and y are relative to the window. Only windows with surfaceId 0xFFFF or more are drawn. The
// area is clipped to the bound and to the frame buffer, the frame buffer is pushed into
// primaryPixmap, and the area is copied into the X window. Mode 1 also paints the transparent
// borders.
void xf_UpdateWindowArea(xf_context* xfc, xfAppWindow* appWindow, int x, int y, int width,
                         int height, int mode) {
    if (xfc == nullptr || appWindow == nullptr || appWindow->surfaceId <= 0xFFFE ||
        appWindow->handle == 0) {
        return;
    }
    // While the server moves the window it shows its saved picture.
    if (appWindow->serverMoveActive == 1 && appWindow->moveSizeType == 9) {
        xf_UpdateWindowMovingTexture(xfc, appWindow);
        return;
    }
    // Under the outline window the invisible resize borders stay see-through;
    // a window as large as the work area keeps the server's pixels there.
    const bool bordered = xfc->useBorderWin && xf_window_below_work_area(xfc, appWindow);
    if (mode == 1 && bordered) {
        xf_PaintTransparentBorders(xfc, appWindow);
    }
    int sx = x + appWindow->x;
    int sy = y + appWindow->y;
    int sw = width;
    int sh = height;
    ClipToBound(xfc, appWindow, &sx, &sy, &sw, &sh);
    if (xfc->image != nullptr) {
        // Never past the frame buffer, whatever the work area says.
        ClipTo(0, 0, xfc->image->width, xfc->image->height, &sx, &sy, &sw, &sh);
    }
    if (sw <= 0 || sh <= 0 || xfc->primaryPixmap == 0 || xfc->gc == nullptr) {
        return;
    }
    xf_x11_lock(xfc, __func__);
    // A frozen window still gets the copy from primaryPixmap; only the push of new frame-buffer
    // pixels is held back.
    const bool frozen = xf_need_lock_window(xfc);
    const rdpSettings* settings = xfc->common.context.settings;
    // In the hardware mode the orders draw into the pixmap itself.
    if (xfc->image != nullptr && settings != nullptr && settings->SoftwareGdi && !frozen) {
        XPutImage(xfc->display, xfc->primaryPixmap, xfc->gc, xfc->image, sx, sy, sx, sy,
                  static_cast<unsigned>(sw), static_cast<unsigned>(sh));
    }
    bool copy = true;
    // With borders the copy is cut to the client area, so it cannot paint over the transparent
    // strips; an area wholly on a border copies nothing.
    if (bordered) {
        const xf_rect16 source{static_cast<INT16>(sx), static_cast<INT16>(sy),
                               static_cast<UINT16>(sw), static_cast<UINT16>(sh)};
        const xf_rect16 client{appWindow->clientArea.x, appWindow->clientArea.y,
                               appWindow->clientArea.width, appWindow->clientArea.height};
        const xf_rect16 inside = getLimitRectangle(&source, &client);
        sx = inside.x;
        sy = inside.y;
        sw = inside.width;
        sh = inside.height;
        copy = sw > 0 && sh > 0;
    }
    if (copy) {
        // The X window stands at the window's part inside the bound (as
        // xf_MoveWindow placed it), also where the work area does not start
        // at the screen's origin.
        int ox = appWindow->x;
        int oy = appWindow->y;
        int ow = appWindow->width;
        int oh = appWindow->height;
        ClipToBound(xfc, appWindow, &ox, &oy, &ow, &oh);
        // Example: a window at (100,50) inside a bound at the origin, repainting (10,10), has sx
        // 110 and ox 100, so it lands at 10 in the X window.
        XCopyArea(xfc->display, xfc->primaryPixmap, appWindow->handle, appWindow->gc, sx, sy,
                  static_cast<unsigned>(sw), static_cast<unsigned>(sh), sx - ox, sy - oy);
    }
    if (g_lomacy_conf.enable_dump_bitmap) {
        dump_primary_pixmap(xfc, &appWindow->handle);
    }
    if (g_lomacy_conf.enable_trace_borderwin) {
        WLog_INFO(TAG, "[borderwin] XCopyArea handle 0x%x, size %dx%d, need_lock %d",
                  static_cast<unsigned>(appWindow->handle), sw, sh, frozen ? 1 : 0);
    }
    XFlush(xfc->display);
    xf_x11_unlock(xfc, __func__);
    // Runs after unlocking; xf_SaveMovingTexture takes the X lock itself.
    if (xfc->saveMovingTexture) {
        xf_SaveMovingTexture(xfc, appWindow);
    }
}

// Repaints the part of each window that meets the screen rectangle left, top, right, bottom (right
// and bottom exclusive). Window edges are held at 0, so parts at negative coordinates are never
// repainted. A window at (100,100) sized 400x300 and the area (0,0)-(200,200) repaint
// window-relative (0,0) with size 100x100, without borders.
void xf_rail_paint_area(xf_context* xfc, INT32 left, INT32 top, INT32 right, INT32 bottom) {
    for (UINT64 id : xf_rail_window_ids(xfc)) {
        xfAppWindow* w = xf_rail_get_window(xfc, id);
        if (w == nullptr) {
            continue;
        }
        const INT32 wl = std::max(w->x, 0);
        const INT32 wt = std::max(w->y, 0);
        const INT32 wr = std::max(w->x + w->width, 0);
        const INT32 wb = std::max(w->y + w->height, 0);
        const INT32 il = std::max(left, wl);
        const INT32 it = std::max(top, wt);
        const INT32 ir = std::min(right, wr);
        const INT32 ib = std::min(bottom, wb);
        if (il < ir && it < ib) {
            xf_UpdateWindowArea(xfc, w, il - w->x, it - w->y, ir - il, ib - it, 2);
        }
    }
}

// Repaints every window whole, without the transparent borders.
void xf_UpdateAllWindowsArea(xf_context* xfc) {
    for (UINT64 id : xf_rail_window_ids(xfc)) {
        xfAppWindow* w = xf_rail_get_window(xfc, id);
        if (w != nullptr) {
            xf_UpdateWindowArea(xfc, w, 0, 0, w->width, w->height, 2);
        }
    }
}
