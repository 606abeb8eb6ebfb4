// The border window: while the server's shell agent runs a window's move or
// size loop, a transparent window over the local work area shows only the
// outline of the window's future rectangle, which follows the pointer and
// snaps to screen layouts; the final rectangle goes to the server in one
// message and the outline goes once the server has moved the window. Also
// whether this desktop can show such a window, and when the windows'
// pictures are frozen and pointer motion is kept from the server.
#pragma once

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <winpr/wtypes.h>

#include <string>

#include "xf_snap.h"

struct xf_context;
struct xfAppWindow;

struct xfBorderWindow {
    xf_context* xfc;
    xfAppWindow* appWindow;
    Window handle;
    Colormap colormap;
    GC draw_gc;
    GC clear_gc;
    xf_bw_rect local_workarea;
    xf_bw_rect limit_area;
    INT32 min_width;
    INT32 min_height;
    UINT32 movesize_type;
    xf_bw_rect init_win_rect;
    xf_bw_point init_mouse_point;
    xf_bw_rect last_win_rect;
    UINT32 last_snap_type;
    xf_bw_rect last_draw_rect;
    UINT32 last_draw_mask;
    UINT32 enable_snap;
    UINT64 lb_release_time;
    xf_bw_point lb_release_pos;
    UINT32 hwnd;
};

// The body of CMT_BORDERWIN_MOVESIZE_START (host order).
struct xf_bw_start_msg {
    UINT32 moveSizeType;
    INT32 left, top, right, bottom;
    UINT32 uWinPlacement;
    INT32 x, y;
};
constexpr UINT32 kBorderStartSize = 32;
// Reads the body; false (logged) when it is cut short.
bool xf_bw_read_start(const BYTE* body, UINT32 length, xf_bw_start_msg* start);

// Monotonic nanoseconds, the clock of every time stamp here.
UINT64 xf_bw_now_ns();

// Start-up.
bool xf_is_support_border_window(xf_context* xfc);
void xf_bw_reset_init_info(xf_context* xfc);
// 0 compositing off, 1 on, 2 not determined.
int get_compositing_type_by_cmd();
int get_compositing_type_by_conf();
// The decision read from the message bus tool's reply.
int xf_compositing_from_reply(const std::string& output);
XVisualInfo* get_alpha_xvinfo(Display* display, int screen);

// The shell messages 0xC2 to 0xC5 (host order); false for any other type.
bool xf_bw_handle_message(xf_context* xfc, UINT16 type, UINT32 hwnd, const BYTE* body,
                          UINT32 length);
void handle_borderwin_movesize_init(xf_context* xfc, UINT32 hwnd);
void handle_borderwin_movesize_start(xf_context* xfc, UINT32 hwnd, const xf_bw_start_msg& start);
void handle_borderwin_movesize_end(xf_context* xfc, UINT32 hwnd);
void handle_borderwin_pos_ok(xf_context* xfc, UINT32 hwnd);
// The final rectangle and show command of the current border window; false
// without one.
bool xf_bw_window_move(xf_context* xfc, UINT32* hwnd, xf_bw_rect* rect, UINT32* showCommand);
bool send_borderwin_pos_msg(xf_context* xfc);

// Pointer and X events (the caller holds the border-window lock).
void xf_bw_lb_press(xf_context* xfc, const XEvent* event);
void xf_bw_lb_release(xf_context* xfc, const XEvent* event);
void xf_bw_event(xf_context* xfc, const XEvent* event);
bool xf_bw_is_border_window(xf_context* xfc, Window window);
bool xf_need_send_motion(xf_context* xfc);
void xf_bw_motion(xfBorderWindow* borderWindow, INT32 x, INT32 y);
// Whether the windows' pictures are frozen.
bool xf_need_lock_window(xf_context* xfc);
// The same at a given time (tests).
bool xf_need_lock_window_at(xf_context* xfc, UINT64 now);

// The event pump's part: an event of the border window is taken here (true);
// pointer motion over application windows goes to the server or moves the
// outline; the left button's presses and releases are recorded.
bool xf_bw_process_event(xf_context* xfc, const XEvent* event);
void xf_bw_motion_event(xf_context* xfc, const XEvent* event);
void xf_bw_button_event(xf_context* xfc, const XEvent* event);
// Under the border-window lock: whether the window is the border window.
bool xf_bw_is_border_window_locked(xf_context* xfc, Window window);

// The window is about to be destroyed (the caller holds the lock).
void xf_bw_destroy_by_appwin(xf_context* xfc, xfAppWindow* appWindow);
// The client's shutdown: a remaining border window goes.
void xf_bw_shutdown(xf_context* xfc);

xfBorderWindow* xf_bw_create(xf_context* xfc, xfAppWindow* appWindow, const xf_bw_start_msg& start,
                             UINT32 hwnd);
void xf_bw_destroy(xfBorderWindow* borderWindow);
void xf_bw_set_init_info(xf_context* xfc, xfAppWindow* appWindow);
void xf_bw_finish(xf_context* xfc, xfAppWindow* appWindow);
void move_resize_window(xfBorderWindow* borderWindow, const xf_bw_rect& rect, UINT32 snapType);
void draw_border(xfBorderWindow* borderWindow, const xf_bw_rect& rect, UINT32 mask, GC gc);
xf_bw_rect xf_bw_get_last_win_rect(xfBorderWindow* borderWindow);
GC create_gc(Display* display, Window window, unsigned long colour, int width);
int get_pointer_pos(Display* display, xf_bw_point* point);

// A ConfigureNotify of an application window: on Deepin and UOS a window the
// window manager put on a half of the work area is maximised on the server
// (true when it was asked for).
bool xf_configure_snap_test(xf_context* xfc, xfAppWindow* appWindow, const XConfigureEvent& event);
