// The moving textures: while the server moves a window the user drags, the
// window shows a saved picture of itself instead of the live session surface,
// so the drag never shows half-drawn frames. Also the transparent resize
// borders of a window under the outline window, and the rectangle arithmetic
// the window repaint shares with them. Callers may hold the X lock (it nests).
#pragma once

#include <X11/Xlib.h>
#include <winpr/wtypes.h>

struct xf_context;
struct xfAppWindow;

// A rectangle as the repaint keeps it: signed 16-bit origin, unsigned 16-bit
// size.
struct xf_rect16 {
    INT16 x;
    INT16 y;
    UINT16 width;
    UINT16 height;
};

// The intersection of two rectangles; empty (all 0) when they do not
// overlap or one is missing.
xf_rect16 getLimitRectangle(const xf_rect16* a, const xf_rect16* b);

// Copies the whole session surface into the context's moving pixmap.
void xf_SaveMovingTexture(xf_context* xfc, xfAppWindow* appWindow);
// Copies the window's reference rectangle from the moving pixmap into its
// texture and marks the texture saved.
void xf_SaveWindowMovingTexture(xf_context* xfc, xfAppWindow* appWindow);
// Paints the window from its texture, tiled where the window is larger and
// drawn from the window's visible origin.
void xf_UpdateWindowMovingTexture(xf_context* xfc, xfAppWindow* appWindow);
// Puts the transparent background over the window's non-empty border strips.
void xf_PaintTransparentBorders(xf_context* xfc, xfAppWindow* appWindow);
// Whether the window is smaller than the work area in either direction.
bool xf_window_below_work_area(xf_context* xfc, const xfAppWindow* appWindow);
// Writes the whole session surface to a 32-bit top-down bitmap file named
// after the window, in the dump folder (which it does not create); false,
// logged, when it could not.
bool dump_primary_pixmap(xf_context* xfc, const Window* window);
