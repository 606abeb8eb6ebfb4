// The application windows: one undecorated X window per top-level window of
// a remote application, placed, stacked and minimised by the local window
// manager, showing its part of the session surface. Callers hold the X lock.
#pragma once

#include <X11/Xlib.h>
#include <winpr/wtypes.h>

#include <map>
#include <mutex>
#include <vector>

struct xf_context;

constexpr UINT32 kNoSurface = 0xFFFFFFFF;

// Show states, as the server names them.
enum : UINT8 {
    kRailHide = 0,
    kRailMinimized = 2,
    kRailMaximized = 3,
    kRailShow = 5,
    kRailUnknown = 0xFF,
};

struct xf_local_move {
    UINT32 state;  // never started here: always 0
};

struct xfAppWindow {
    xf_context* xfc;
    INT32 ime_x;
    INT32 ime_y;
    INT32 x;
    INT32 y;
    INT32 width;
    INT32 height;
    char* title;
    char* appName;
    UINT32 surfaceId;
    UINT64 windowId;
    UINT32 dwStyle;
    UINT32 dwExStyle;
    UINT32 TitleBarHeight;
    UINT32 BorderHeight;
    UINT32 BorderWidth;
    UINT32 BorderBottom;
    UINT32 TopRightHeight;
    UINT32 TopRightWidth;
    UINT32 NeedTabMenu;
    Pixmap movingTexture;
    UINT32 MinSizeWidth;
    UINT32 MinSizeHeight;
    UINT32 MaxWidth;
    UINT32 MaxHeight;
    UINT32 textureHeight;
    UINT32 textureWidth;
    UINT32 textureSaved;
    INT32 windowOffsetX;
    INT32 windowOffsetY;
    UINT32 windowWidth;
    UINT32 windowHeight;
    BOOL fullscreen;
    UINT32 first_show_pending;
    GC gc;
    Window handle;
    UINT32 is_mapped;
    UINT32 is_transient;
    xf_local_move local_move;
    INT32 refLeft;
    INT32 refTop;
    INT32 refRight;
    INT32 refBottom;
    UINT32 serverMoveActive;
    UINT32 moveSizeType;
    UINT8 rail_state;
    UINT8 server_state;
    UINT32 rail_ignore_configure;
    INT32 press_x;
    INT32 press_y;
    UINT32 is_drag;
    UINT16 last_button_flags;
    UINT32 syncMoveSizeAllowed;
    XIC xic;
    void* borderWindow;
    UINT64 createTime;
    UINT32 is_handle_bwinit;
    UINT32 is_handle_bwstart;
    UINT32 normalWidth;
    UINT32 normalHeight;
    UINT64 posChangeTime;
    UINT64 lb_press_time;
    INT32 lb_press_pos[2];
    UINT32 iBorderLeft;
    UINT32 iBorderTop;
    UINT32 iBorderRight;
    UINT32 iBorderBottom;
    struct {
        INT16 x;
        INT16 y;
        UINT16 width;
        UINT16 height;
    } clientArea;
};

// The table of application windows by remote handle; removing an entry
// destroys its window.
struct xf_rail_table {
    std::recursive_mutex mutex;
    std::map<UINT64, xfAppWindow*> windows;
};

void xf_rail_table_clear(xf_context* xfc);
std::vector<UINT64> xf_rail_window_ids(xf_context* xfc);

const char* xf_rail_state_name(UINT8 state);
const char* xf_snap_type_name(int type);

int xf_AppWindowCreate(xf_context* xfc, xfAppWindow* appWindow);
int xf_AppWindowFirstShow(xf_context* xfc, xfAppWindow* appWindow);
void xf_ShowWindow(xf_context* xfc, xfAppWindow* appWindow, UINT8 state);
void xf_DestroyWindow(xf_context* xfc, xfAppWindow* appWindow);
void xf_MoveWindow(xf_context* xfc, xfAppWindow* appWindow, int x, int y, int width, int height);
void xf_ApplyWindowStyle(xf_context* xfc, xfAppWindow* appWindow, UINT32 style, UINT32 exStyle);
void xf_SetWindowClassHint(xf_context* xfc, xfAppWindow* appWindow, const char* name,
                           const char* resClass);
void xf_SetWindowTitle(xf_context* xfc, xfAppWindow* appWindow, const char* text);
void xf_SetMotifDecorations(xf_context* xfc, Window window, bool on);

// Client messages to the window manager, sent to the root window; values
// beyond the ones given are 0.
void xf_wm_client_message_n(xf_context* xfc, Window window, Atom atom, int count,
                            const long* values);
void xf_wm_client_message(xf_context* xfc, Window window, Atom atom, long action, long first,
                          long second, long source);
bool xf_GetWindowProperty(xf_context* xfc, Window window, Atom property, int length,
                          unsigned long* count, unsigned long* bytesAfter, unsigned char** data);
bool is_window_maxstate(xf_context* xfc, Window window);
bool xf_window_wait_maximized(xf_context* xfc, Window window, int tries);
bool xf_window_wait_normal(xf_context* xfc, Window window, int tries);

xfAppWindow* xf_rail_get_window(xf_context* xfc, UINT64 hwnd);
xfAppWindow* xf_rail_get_window_by_xwindow(xf_context* xfc, Window window);
void xf_rail_set_all_ref_rects(xf_context* xfc);
// The snap type of a window rectangle on a work area (0 none ... 8 full
// height); maximised counts as full screen.
int xf_snap_type_of(int x, int y, int width, int height, int wx, int wy, int ww, int wh,
                    bool maximized);
int xf_get_snap_type(xfAppWindow* appWindow);
void xf_rail_clip_to_workarea(xf_context* xfc, xfAppWindow* appWindow, INT16* x, INT16* y,
                              INT16* width, INT16* height);
// Fits a creation rectangle into the virtual screen (inclusive edges).
void xf_fit_to_virtual_screen(INT32 left, INT32 top, INT32 right, INT32 bottom, INT32* x, INT32* y,
                              INT32* width, INT32* height);

// The client area from the window's rectangle less its borders, then the
// whole window repainted.
void xf_UpdateClientArea(xf_context* xfc, xfAppWindow* appWindow);
// Repaints an area of the window (window coordinates) from the session
// surface; mode 1 after a geometry change, 2 for a partial repaint.
void xf_UpdateWindowArea(xf_context* xfc, xfAppWindow* appWindow, int x, int y, int width,
                         int height, int mode);
// Repaints a session rectangle into every window it touches.
void xf_rail_paint_area(xf_context* xfc, INT32 left, INT32 top, INT32 right, INT32 bottom);
void xf_UpdateAllWindowsArea(xf_context* xfc);
