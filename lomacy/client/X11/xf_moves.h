// Keeping each application window where the server has its remote window:
// the server's position reports move and resize it (filtered while a drag the
// server carries out is running), its show commands become local show states,
// a window covering the whole desktop is made full screen, and a drag the
// server synchronises is followed locally from the pointer, clamped to the
// work area and to the window's size limits. Handlers run on the shell reader
// thread, the pointer hooks on the X event thread, both under the X lock.
#pragma once

#include <X11/Xlib.h>
#include <winpr/wtypes.h>

struct xf_context;
struct xfAppWindow;

// What the move hooks return for a missing context or window, and the move
// step for a type it cannot follow.
constexpr UINT32 kMovesInternalError = 1359;

const char* xf_show_command_name(UINT32 command);
const char* xf_move_size_type_name(UINT32 type);

// The position and move messages of the shell channel (host order); true
// when the type is one of them.
bool xf_moves_handle_message(xf_context* xfc, UINT16 type, UINT32 hwnd, const BYTE* body,
                             UINT32 length);

// Whether a server position change (edges left, top, right, bottom) must be
// applied to the window: while the left button drives a server move or size,
// only a change of an edge the drag does not move is.
bool is_need_change_pos(xf_context* xfc, const xfAppWindow* appWindow, INT32 left, INT32 top,
                        INT32 right, INT32 bottom);
// Re-anchors the reference rectangle of a running drag to the window's new
// geometry.
void update_sync_move_rect(xf_context* xfc, xfAppWindow* appWindow, INT32 left, INT32 top,
                           INT32 width, INT32 height);
void sync_local_wnd_show_state(xf_context* xfc, xfAppWindow* appWindow);
void set_full_screen(xf_context* xfc, BOOL* fullscreen, const Window* handle, bool full);

UINT32 xf_rail_server_sync_move_size_start(xf_context* xfc, xfAppWindow* appWindow,
                                           UINT32 moveSizeType);
UINT32 xf_rail_server_sync_move_size(xf_context* xfc, xfAppWindow* appWindow, INT32 x, INT32 y);
UINT32 xf_rail_server_sync_move_size_end(xf_context* xfc, xfAppWindow* appWindow);
UINT32 xf_rail_server_sync_move_size_set_origin(xf_context* xfc, xfAppWindow* appWindow, INT32 x,
                                                INT32 y);
void xf_rail_send_get_all_poschange_msg(xf_context* xfc);

// The pointer's part: the left button on a window (root position), a motion
// that lets a running server move follow the pointer, and the first motion of
// a drag that keeps a copy of the session surface.
void xf_moves_left_button(xf_context* xfc, xfAppWindow* appWindow, INT32 rootX, INT32 rootY,
                          bool down);
void xf_moves_follow_pointer(xf_context* xfc);
void xf_moves_keep_surface(xf_context* xfc, xfAppWindow* appWindow);
// A window about to be destroyed stops being the one the server moves.
void xf_moves_forget_window(xf_context* xfc, const xfAppWindow* appWindow);
