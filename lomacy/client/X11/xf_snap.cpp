/*
 * Computes, with integer arithmetic only, the outline rectangle of a border window while a window
 * is moved or sized. xf_bw_motion_rect takes one pointer position plus a layout fixed at the
 * drag's start. It sends each move-size type to the edge rules below, or to get_move_window_rect,
 * which tests the snap zones before falling back to a plain move. xf_bw_fit_rect clips that
 * outline to the work area and reports which sides remain to draw. xf_bw_initial_rect builds the
 * start rectangle, and xf_bw_final_rect turns the last outline into the rectangle kept at the end.
 * No state survives between calls.
 */
#include "xf_snap.h"

#include <winpr/wlog.h>

#include <algorithm>
#include <cstdlib>

#define TAG "com.freerdp.client.x11.borderwin"

namespace {

// How close to an edge the pointer snaps, and how far along a corner reaches.
constexpr INT32 kEdge = 6;
// A corner zone reaches kCorner pixels from a work-area corner along each edge. The top edge
// therefore splits into a left corner, a middle (full screen) and a right corner, and each side
// edge splits the same way.
constexpr INT32 kCorner = 120;
// A window's top never comes closer than this to the work area's bottom, so
// that its title bar can still be taken.
constexpr INT32 kBottomKeep = 20;
// How much of a window stays on the work area across.
constexpr INT32 kVisibleKeep = 20;

// Inclusive at both ends, so neighbouring zones share their boundary values; the zone table's
// order decides which one such a point falls in.
bool Between(INT32 v, INT32 low, INT32 high) {
    return v >= low && v <= high;
}

// One entry of the snap-zone table: whether the pointer is in the zone, and the snap type it
// gives.
struct Zone {
    bool hit;
    UINT32 type;
};

// Halves use integer division, so an odd size loses a pixel. With a work area at (0,0) of
// 1921x1080, hw is 960, and the right-top quarter is (960,0) 960x540, leaving x 1920 uncovered.
// kSnapFullScreen, kSnapFullHeight and any unknown type return the whole work area.
xf_bw_rect SnapRect(UINT32 type, const xf_bw_rect& wa) {
    const INT32 hw = wa.width / 2;
    const INT32 hh = wa.height / 2;
    switch (type) {
        case kSnapLeftTop:
            return {wa.x, wa.y, hw, hh};
        case kSnapRightTop:
            return {wa.x + hw, wa.y, hw, hh};
        case kSnapLeftBottom:
            return {wa.x, wa.y + hh, hw, hh};
        case kSnapRightBottom:
            return {wa.x + hw, wa.y + hh, hw, hh};
        case kSnapLeftHalf:
            return {wa.x, wa.y, hw, wa.height};
        case kSnapRightHalf:
            return {wa.x + hw, wa.y, hw, wa.height};
        default:
            return wa;
    }
}

// Only log text; the default branch covers kSnapRightBottom and every other value.
const char* SnapTarget(UINT32 type) {
    switch (type) {
        case kSnapLeftTop:
            return "move window to the left-top quarter of desktop";
        case kSnapRightTop:
            return "move window to the right-top quarter of desktop";
        case kSnapFullScreen:
            return "move window to full desktop";
        case kSnapLeftHalf:
            return "move window to the left half of desktop";
        case kSnapLeftBottom:
            return "move window to the left-bottom quarter of desktop";
        case kSnapRightHalf:
            return "move window to the right half of desktop";
        default:
            return "move window to the right-bottom quarter of desktop";
    }
}

// The horizontal rule of the left and right edges.
void LeftEdge(const xf_bw_layout& l, INT32 dx, xf_bw_rect* r) {
    const xf_bw_rect& i = l.initRect;
    // d is the pointer's travel to the right, capped so the width never goes under minWidth. With
    // width 400, minWidth 100 and dx 350, d is 300: x moves right 300 and the width becomes 100.
    // Travel to the left (negative dx) is not capped.
    const INT32 d = std::min(dx, i.width - l.minWidth);
    r->x = i.x + d;
    r->width = i.width - d;
}

void RightEdge(const xf_bw_layout& l, INT32 dx, xf_bw_rect* r) {
    const xf_bw_rect& i = l.initRect;
    r->x = i.x;
    // The width follows the pointer unless shrinking would pass minWidth. With width 400, minWidth
    // 100 and dx -350, 300 < 350, so the width is 100. x stays at the start rectangle's.
    r->width = i.width - l.minWidth < -dx ? l.minWidth : i.width + dx;
}

void TopEdge(const xf_bw_layout& l, INT32 dy, INT32 py, xf_bw_rect* r, UINT32* snap) {
    const xf_bw_rect& i = l.initRect;
    // This caps the travel the same way LeftEdge does, vertically. With snap enabled, a pointer
    // within kEdge of the work area's top overrides the dragged result: the outline takes the work
    // area's full height and reports kSnapFullHeight.
    const INT32 d = std::min(dy, i.height - l.minHeight);
    r->y = i.y + d;
    r->height = i.height - d;
    if (l.enableSnap && py <= l.workarea.y + kEdge) {
        r->y = l.workarea.y;
        r->height = l.workarea.height;
        *snap = kSnapFullHeight;
    }
}

void BottomEdge(const xf_bw_layout& l, INT32 dy, INT32 py, xf_bw_rect* r, UINT32* snap) {
    const xf_bw_rect& i = l.initRect;
    r->y = i.y;
    // The height follows the pointer down to minHeight. With snap enabled, a pointer within 5
    // pixels of the work area's bottom stretches the outline to the full work-area height.
    r->height = i.height - l.minHeight < -dy ? l.minHeight : i.height + dy;
    if (l.enableSnap && py >= l.workarea.y + l.workarea.height - 5) {
        r->y = l.workarea.y;
        r->height = l.workarea.height;
        *snap = kSnapFullHeight;
    }
}

}  // namespace

const char* xf_movesize_type_name(UINT32 type) {
    static const char* const names[] = {
        "RAIL_WMSZ_LEFT",     "RAIL_WMSZ_RIGHT",  "RAIL_WMSZ_TOP",        "RAIL_WMSZ_TOPLEFT",
        "RAIL_WMSZ_TOPRIGHT", "RAIL_WMSZ_BOTTOM", "RAIL_WMSZ_BOTTOMLEFT", "RAIL_WMSZ_BOTTOMRIGHT",
        "RAIL_WMSZ_MOVE",     "RAIL_WMSZ_MOVE",   "RAIL_WMSZ_KEYSIZE"};
    // Indexed by type - 1. Types 9 and 10 both name RAIL_WMSZ_MOVE; 0 and anything over 11 give
    // "invalid movesize".
    return type >= 1 && type <= 11 ? names[type - 1] : "invalid movesize";
}

xf_bw_rect get_move_window_rect(const xf_bw_layout& l, INT32 px, INT32 py, UINT32* snapType) {
    const xf_bw_rect& wa = l.workarea;
    if (l.enableSnap) {
        const INT32 right = wa.x + wa.width;
        const INT32 bottom = wa.y + wa.height;
        // The edge tests start at 0 and run to the screen size rather than to the work area. A
        // pointer outside the work area, such as over a panel, still counts as being at that edge.
        const bool top = Between(py, 0, wa.y + kEdge);
        const bool left = Between(px, 0, wa.x + kEdge);
        const bool rightEdge = Between(px, right - kEdge, l.screenWidth);
        // The zones are tried in order and the first hit wins. A pointer at x = wa.x + kCorner on
        // the top edge is in both the first and third ranges, so it snaps left-top. The left-top
        // corner is listed twice, once along the top and once along the left edge. There is no
        // bottom-edge zone.
        const Zone zones[] = {
            {top && Between(px, 0, wa.x + kCorner), kSnapLeftTop},
            {left && Between(py, 0, wa.y + kCorner), kSnapLeftTop},
            {top && Between(px, wa.x + kCorner, right - kCorner), kSnapFullScreen},
            {top && Between(px, right - kCorner, l.screenWidth), kSnapRightTop},
            {rightEdge && Between(py, 0, wa.y + kCorner), kSnapRightTop},
            {left && Between(py, wa.y + kCorner, bottom - kCorner), kSnapLeftHalf},
            {left && Between(py, bottom - kCorner, l.screenHeight), kSnapLeftBottom},
            {rightEdge && Between(py, wa.y + kCorner, bottom - kCorner), kSnapRightHalf},
            {rightEdge && Between(py, bottom - kCorner, l.screenHeight), kSnapRightBottom},
        };
        for (const Zone& zone : zones) {
            if (zone.hit) {
                WLog_DBG(TAG, "%s", SnapTarget(zone.type));
                *snapType = zone.type;
                return SnapRect(zone.type, wa);
            }
        }
    }
    const xf_bw_rect& i = l.initRect;
    // A plain move shifts the start rectangle by the pointer's travel since the drag began. Only
    // the top is limited: with limit (0,0) height 1040, y is capped at 1020 so the title bar stays
    // reachable. x is free.
    xf_bw_rect r{i.x + px - l.initMouse.x, i.y + py - l.initMouse.y, i.width, i.height};
    r.y = std::min(r.y, l.limit.y + l.limit.height - kBottomKeep);
    *snapType = kSnapNone;
    return r;
}

bool xf_bw_motion_rect(const xf_bw_layout& l, INT32 px, INT32 py, xf_bw_rect* rect,
                       UINT32* snapType) {
    const INT32 dx = px - l.initMouse.x;
    const INT32 dy = py - l.initMouse.y;
    xf_bw_rect r = l.initRect;
    UINT32 snap = kSnapNone;
    // A corner type applies one horizontal and one vertical rule to the same r. Horizontal rules
    // touch only x and width, and vertical rules only y and height, so their order does not
    // matter. Only the top and bottom rules and the move rule can set a snap type.
    switch (l.movesizeType) {
        case kMoveSizeLeft:
            LeftEdge(l, dx, &r);
            break;
        case kMoveSizeRight:
            RightEdge(l, dx, &r);
            break;
        case kMoveSizeTop:
            TopEdge(l, dy, py, &r, &snap);
            break;
        case kMoveSizeTopLeft:
            LeftEdge(l, dx, &r);
            TopEdge(l, dy, py, &r, &snap);
            break;
        case kMoveSizeTopRight:
            RightEdge(l, dx, &r);
            TopEdge(l, dy, py, &r, &snap);
            break;
        case kMoveSizeBottom:
            BottomEdge(l, dy, py, &r, &snap);
            break;
        case kMoveSizeBottomLeft:
            LeftEdge(l, dx, &r);
            BottomEdge(l, dy, py, &r, &snap);
            break;
        case kMoveSizeBottomRight:
            RightEdge(l, dx, &r);
            BottomEdge(l, dy, py, &r, &snap);
            break;
        case kMoveSizeMove:
            r = get_move_window_rect(l, px, py, &snap);
            break;
        default:
            WLog_ERR(TAG, "invalid motion null, movesize_type %u", l.movesizeType);
            // rect and snapType are left untouched when false is returned.
            return false;
    }
    *rect = r;
    *snapType = snap;
    return true;
}

xf_bw_fit xf_bw_fit_rect(const xf_bw_layout& l, const xf_bw_rect& rect, xf_bw_rect* draw,
                         UINT32* mask) {
    // The checks run in order: the minimum size first, then the closeness to the bottom, then the
    // clipping. Only kDraw writes draw and mask.
    if (rect.width < l.minWidth || rect.height < l.minHeight) {
        WLog_INFO(TAG, "too small windows size, rect size %dx%d, min size %dx%d", rect.width,
                  rect.height, l.minWidth, l.minHeight);
        return xf_bw_fit::kTooSmall;
    }
    // This triggers when the top lies 19 pixels or less above the limit's bottom. A plain move's
    // outline never reaches this case, because get_move_window_rect caps y 20 pixels above that
    // bottom.
    if (l.limit.y + l.limit.height - rect.y <= kBottomKeep - 1) {
        WLog_DBG(TAG, "rect too close work area bottom");
        return xf_bw_fit::kTooCloseBottom;
    }
    const xf_bw_rect& wa = l.workarea;
    xf_bw_rect d = rect;
    // Every side starts drawn, and each side cut by clipping loses its bit. With the work area at
    // x 0 and a rectangle at x -50 of width 300, d becomes x 0, width 250, and mask 0xF & ~1 =
    // 0xE.
    UINT32 m = kSidesAll;
    if (d.x < wa.x) {
        d.width -= wa.x - d.x;
        d.x = wa.x;
        m &= ~kSideLeft;
    } else if (d.x + d.width > wa.x + wa.width) {
        d.width = wa.x + wa.width - d.x;
        m &= ~kSideRight;
    }
    if (d.y < wa.y) {
        d.height -= wa.y - d.y;
        d.y = wa.y;
        m &= ~kSideTop;
    } else if (d.y + d.height > wa.y + wa.height) {
        d.height = wa.y + wa.height - d.y;
        m &= ~kSideBottom;
    }
    WLog_DBG(TAG, "org rect (%d,%d) %dx%d, draw_win_rect (%d,%d) %dx%d, draw_border_mask 0x%x",
             rect.x, rect.y, rect.width, rect.height, d.x, d.y, d.width, d.height, m);
    // An outline lying entirely past a work-area edge clips to a width or height of zero or less.
    if (d.width <= 0 || d.height <= 0) {
        WLog_ERR(TAG, "invalid draw_win_rect, width %d, height %d", d.width, d.height);
        return xf_bw_fit::kEmpty;
    }
    *draw = d;
    *mask = m;
    return xf_bw_fit::kDraw;
}

xf_bw_rect xf_bw_final_rect(xf_bw_rect* last, UINT32 movesizeType, INT32 borderLeft,
                            INT32 borderTop, INT32 borderRight, INT32 borderBottom,
                            const xf_bw_rect& wa) {
    // A resize outline is the client area, so the invisible borders are added back into *last,
    // which the caller sees changed. A move outline is used as it is.
    if (movesizeType != kMoveSizeMove) {
        last->x -= borderLeft;
        last->y -= borderTop;
        last->width += borderLeft + borderRight;
        last->height += borderTop + borderBottom;
    }
    xf_bw_rect r = *last;
    // Three clamps apply in turn: the top to the work area's top, then at least kVisibleKeep
    // pixels left of the right edge, then at least kVisibleKeep past the left edge. With a work
    // area at x 0, width 1920: x 1910 becomes 1900, and x -500 with width 400 becomes 20 - 400 =
    // -380.
    if (r.y < wa.y) {
        WLog_INFO(TAG, "window too top, change last win rect.y from %d to %d", r.y, wa.y);
        r.y = wa.y;
    }
    if (wa.x + wa.width - r.x < kVisibleKeep) {
        const INT32 x = wa.x + wa.width - kVisibleKeep;
        WLog_INFO(TAG, "window too right, change last win rect.x from %d to %d", r.x, x);
        r.x = x;
    }
    if (r.x + r.width - wa.x < kVisibleKeep) {
        const INT32 x = wa.x + kVisibleKeep - r.width;
        WLog_INFO(TAG, "window too left, change last win rect.x from %d to %d", r.x, x);
        r.x = x;
    }
    return r;
}

INT32 xf_bw_place_x(INT32 w, INT32 p, INT32 ax, INT32 aw, INT32 wx, INT32 ww) {
    // c centres the rectangle under the pointer. If c starts left of the work area, the rectangle
    // aligns with the window's left. If it overruns the work area's right, it aligns with the
    // window's right. When the pointer would then fall outside the chosen span, the centred
    // position returns. The result is never left of wx. Example: w 400, p 1900, window and work
    // area both at 0 with width 1920. c is 1700, and 2100 > 1920, so base is 1520; 1900 lies
    // inside, so the result is 1520.
    const INT32 c = p - w / 2;
    INT32 base = c;
    if (c < wx) {
        base = ax;
    } else if (c + w > wx + ww) {
        base = ax + aw - w;
    }
    if (p <= base || p >= base + w) {
        base = c;
    }
    return std::max(base, wx);
}

xf_bw_rect xf_bw_initial_rect(const xf_bw_start& s) {
    const xf_bw_rect& a = s.window;
    // For a resize, the start rectangle is the window minus its invisible borders, the reverse of
    // xf_bw_final_rect.
    if (s.movesizeType != kMoveSizeMove) {
        const xf_bw_rect r{a.x + s.borderLeft, a.y + s.borderTop,
                           a.width - s.borderLeft - s.borderRight,
                           a.height - s.borderTop - s.borderBottom};
        WLog_INFO(TAG, "movesize_type %u(%s) not move, use app rect, init_win_rect (%d,%d) %dx%d",
                  s.movesizeType, xf_movesize_type_name(s.movesizeType), r.x, r.y, r.width,
                  r.height);
        return r;
    }
    xf_bw_rect r{a.x, a.y, a.width, a.height};
    // A snapped window is dragged at its normal size and re-placed across under the pointer.
    if (s.snapType != kSnapNone) {
        r.width = s.normalWidth;
        r.height = s.normalHeight;
    }
    const auto place = [&]() {
        return xf_bw_place_x(r.width, s.mouse.x, a.x, a.width, s.workarea.x, s.workarea.width);
    };
    if (s.fixedSubtab) {
        r.x = place();
        // The top sits 20 pixels above the pointer, so the pointer lands in the title-bar height.
        r.y = s.mouse.y - 20;
        WLog_INFO(TAG, "fixed subtab, fix init_win_rect (%d,%d) %dx%d", r.x, r.y, r.width,
                  r.height);
        return r;
    }
    if (s.snapType != kSnapNone) {
        r.x = place();
        WLog_INFO(TAG, "snap window, adjust init_win_rect (%d,%d) %dx%d", r.x, r.y, r.width,
                  r.height);
    } else {
        WLog_INFO(TAG, "normal window, init_win_rect (%d,%d) %dx%d", r.x, r.y, r.width, r.height);
    }
    // If the pointer is not inside the rectangle, the rectangle is moved under it. Without this,
    // the outline would not follow the grab point.
    if (!Between(s.mouse.x, r.x, r.x + r.width) || !Between(s.mouse.y, r.y, r.y + r.height)) {
        WLog_WARN(TAG, "init_mouse_point (%d, %d), not in init_win_rect (%d,%d) %dx%d", s.mouse.x,
                  s.mouse.y, r.x, r.y, r.width, r.height);
        r.x = place();
        r.y = s.mouse.y - 20;
        WLog_WARN(TAG, "not in init_win_rect, fix init_win_rect (%d,%d) %dx%d", r.x, r.y, r.width,
                  r.height);
    }
    return r;
}

bool is_half_workarea(INT32 rx, INT32 ry, INT32 w, INT32 h, const xf_bw_rect& wa) {
    const INT32 half = wa.width / 2;
    // Every value may be off by up to 2 pixels. x may match either the left half (wa.x) or the
    // right half (wa.x + half). With a work area width of 1920, half is 960, so a 960-wide,
    // full-height window at x 958 to 962 or 0 to 2 qualifies.
    const auto near = [](INT32 a, INT32 b) { return std::abs(a - b) <= 2; };
    const bool is = (near(rx, wa.x + half) || near(rx, wa.x)) && near(ry, wa.y) && near(w, half) &&
                    near(h, wa.height);
    WLog_DBG(TAG, "notify: (%d, %d, %d, %d), half-workarea: (%d, %d, %d, %d), Is: %d", rx, ry, w, h,
             wa.x + half, wa.y, half, wa.height, is ? 1 : 0);
    return is;
}
