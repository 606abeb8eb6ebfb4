// The arithmetic of the border window that outlines a window being moved or
// sized: the outline's rectangle for each pointer position (the edge being
// dragged, or a move with its snap zones near the work-area edges), its
// clipping to the work area, the start rectangle, the final rectangle sent to
// the server, and the half-screen test of a window the window manager placed.
// Nothing here touches the display.
#pragma once

#include <winpr/wtypes.h>

struct xf_bw_rect {
    INT32 x;
    INT32 y;
    INT32 width;
    INT32 height;
    bool operator==(const xf_bw_rect& o) const {
        return x == o.x && y == o.y && width == o.width && height == o.height;
    }
};

struct xf_bw_point {
    INT32 x;
    INT32 y;
};

// The move-size types the server's move or size loop reports.
enum : UINT32 {
    kMoveSizeLeft = 1,
    kMoveSizeRight = 2,
    kMoveSizeTop = 3,
    kMoveSizeTopLeft = 4,
    kMoveSizeTopRight = 5,
    kMoveSizeBottom = 6,
    kMoveSizeBottomLeft = 7,
    kMoveSizeBottomRight = 8,
    kMoveSizeMove = 9,
};

// Snap types (as the application windows name them).
enum : UINT32 {
    kSnapNone = 0,
    kSnapLeftTop = 1,
    kSnapRightTop = 2,
    kSnapLeftBottom = 3,
    kSnapRightBottom = 4,
    kSnapLeftHalf = 5,
    kSnapRightHalf = 6,
    kSnapFullScreen = 7,
    kSnapFullHeight = 8,
};

// Sides of the outline.
enum : UINT32 {
    kSideLeft = 1,
    kSideTop = 2,
    kSideRight = 4,
    kSideBottom = 8,
    kSidesAll = 0xF,
};

// "RAIL_WMSZ_LEFT" ... for 1 to 11, "invalid movesize" otherwise.
const char* xf_movesize_type_name(UINT32 type);

// What one drag knows from its start on.
struct xf_bw_layout {
    xf_bw_rect workarea;  // the outline never leaves it
    xf_bw_rect limit;     // its bottom keeps a window's top reachable
    INT32 screenWidth;
    INT32 screenHeight;
    INT32 minWidth;
    INT32 minHeight;
    UINT32 movesizeType;
    bool enableSnap;
    xf_bw_rect initRect;
    xf_bw_point initMouse;
};

// The outline for the pointer at (px, py) and its snap type; false for a
// move-size type without rule.
bool xf_bw_motion_rect(const xf_bw_layout& layout, INT32 px, INT32 py, xf_bw_rect* rect,
                       UINT32* snapType);
// The move rule alone: a snap zone's rectangle, else the plain move.
xf_bw_rect get_move_window_rect(const xf_bw_layout& layout, INT32 px, INT32 py, UINT32* snapType);

enum class xf_bw_fit {
    kDraw,            // draw the clipped rectangle with its sides
    kTooSmall,        // under the window's minimum size
    kTooCloseBottom,  // top within 19 pixels of the work area's bottom
    kEmpty,           // nothing left after clipping
};
// Clips a rectangle to the work area; the sides cut off are not drawn.
xf_bw_fit xf_bw_fit_rect(const xf_bw_layout& layout, const xf_bw_rect& rect, xf_bw_rect* draw,
                         UINT32* mask);

// The final rectangle of a drag: a resize's `last` is first enlarged by the
// window's invisible borders (in place); the copy returned keeps its top on
// the work area and at least 20 pixels of it across.
xf_bw_rect xf_bw_final_rect(xf_bw_rect* last, UINT32 movesizeType, INT32 borderLeft,
                            INT32 borderTop, INT32 borderRight, INT32 borderBottom,
                            const xf_bw_rect& workarea);

// Where a rectangle of width w goes across for the pointer x p, the window
// at (ax, aw) and the work area (wx, ww): centred under the pointer where it
// stays under it, else kept on the work area's left.
INT32 xf_bw_place_x(INT32 w, INT32 p, INT32 ax, INT32 aw, INT32 wx, INT32 ww);

// What the start rectangle of a drag is made from.
struct xf_bw_start {
    UINT32 movesizeType;
    xf_bw_rect window;  // the application window's rectangle
    INT32 borderLeft, borderTop, borderRight, borderBottom;
    UINT32 snapType;  // of the window's rectangle on the work area
    INT32 normalWidth, normalHeight;
    bool fixedSubtab;  // enable_fixed_subtab and the window opened by this drag
    xf_bw_point mouse;
    xf_bw_rect workarea;
};
xf_bw_rect xf_bw_initial_rect(const xf_bw_start& start);

// Whether a window at root (rx, ry) of size w x h covers a half of the work
// area, within 2 pixels.
bool is_half_workarea(INT32 rx, INT32 ry, INT32 w, INT32 h, const xf_bw_rect& workarea);
