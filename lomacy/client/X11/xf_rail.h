// The remote windows the shell agent announces, shown as application
// windows: the handlers of the window messages, the window table's
// additions and removals, the taskbar entries (class hint and window icon)
// and the two window messages the client sends about focus and system
// commands.
#pragma once

#include <X11/Xlib.h>
#include <winpr/wtypes.h>

#include <cstddef>
#include <vector>

#include "xf_window.h"

struct xf_context;

// The icon block of a window: its header (little-endian) and where its mask
// and colour pixels lie inside the message.
struct xf_icon_block {
    UINT32 bpp;
    UINT32 width;
    UINT32 height;
    UINT32 cbBitsMask;
    UINT32 cbBitsColor;
    const BYTE* mask;
    const BYTE* color;
};

// Reads the icon block of `size` bytes; false (logged) when its header is cut
// short, its sizes overflow or its pixels reach past the block.
bool xf_parse_icon_block(const BYTE* block, size_t size, xf_icon_block* icon);
// The _NET_WM_ICON values of an icon: width, height, then the rows top row
// first (the block stores the bottom row first).
std::vector<long> xf_icon_property(const xf_icon_block& icon);
bool set_app_window_task_bar_icon(Display* display, Window window, Atom atom,
                                  const xf_icon_block* icon);

xfAppWindow* xf_rail_add_window(xf_context* xfc, UINT64 hwnd, INT32 x, INT32 y, INT32 width,
                                INT32 height, UINT32 surfaceId);
bool xf_rail_remove_window(xf_context* xfc, UINT64 hwnd);

void xf_rail_send_activate(xf_context* xfc, Window xwindow, bool enabled);
void xf_rail_send_client_system_command(xf_context* xfc, UINT32 hwnd, UINT16 command);

// The window messages of the shell channel (host order); true when handled.
bool xf_rail_handle_message(xf_context* xfc, UINT16 type, UINT32 hwnd, const BYTE* body,
                            UINT32 length);
