/*
 * Draws the server's primary drawing orders and surface commands on the client's X pixmaps and
 * reports what was drawn to the GDI invalid region. Each order handler takes the X lock through
 * OrderScope, sets the shared GC's raster function from the order's ROP3 or ROP2 along with fill
 * style, brush and colours, draws into drawTarget, and invalidates the drawn rectangle only when
 * drawTarget is the primary pixmap. Surface-bits commands are decoded into the GDI frame buffer
 * and then put rectangle by rectangle into the primary pixmap. xf_gdi_register_orders installs the
 * handlers, and xf_paint_invalid_area later pushes the gathered invalid area to the application
 * windows.
 */
#include "xf_gdi.h"

#include <X11/Xlib.h>
#include <freerdp/codec/color.h>
#include <freerdp/codec/nsc.h>
#include <freerdp/codec/region.h>
#include <freerdp/codec/rfx.h>
#include <freerdp/gdi/gdi.h>
#include <freerdp/gdi/region.h>
#include <winpr/crt.h>
#include <winpr/wlog.h>

#include <algorithm>
#include <cstdlib>
#include <vector>

#include "xf_client.h"
#include "xf_graphics.h"
#include "xf_window.h"

#define TAG "com.freerdp.client.x11"

namespace {

// A ternary raster code paired with the X GC function that the handlers use for it.
struct Rop3 {
    UINT32 code;
    int function;
};

// Searched linearly by xf_rop3_function; a code not listed here is unsupported and its order is
// not drawn.
const Rop3 kRop3[] = {
    {0x00000042, GXclear},         // BLACKNESS
    {0x000500A9, GXnor},           // DPon
    {0x000A0329, GXandInverted},   // DPna
    {0x000F0001, GXcopyInverted},  // Pn
    {0x001100A6, GXnor},           // NOTSRCERASE
    {0x00220326, GXandInverted},   // DSna
    {0x00330008, GXcopyInverted},  // NOTSRCCOPY
    {0x00440328, GXandReverse},    // SRCERASE
    {0x00500325, GXandReverse},    // PDna
    {0x00550009, GXinvert},        // DSTINVERT
    {0x005A0049, GXxor},           // PATINVERT
    {0x005F00E9, GXnand},          // DPan
    {0x00660046, GXxor},           // SRCINVERT
    {0x007700E6, GXnand},          // DSan
    {0x008800C6, GXand},           // SRCAND
    {0x00990066, GXequiv},         // DSxn
    {0x00A000C9, GXand},           // DPa
    {0x00A50065, GXequiv},         // PDxn
    {0x00AA0029, GXnoop},          // D
    {0x00AF0229, GXorInverted},    // DPno
    {0x00B8074A, GXand},           // PSDPxax
    {0x00BB0226, GXorInverted},    // MERGEPAINT
    {0x00CC0020, GXcopy},          // SRCCOPY
    {0x00DD0228, GXorReverse},     // SDno
    {0x00EE0086, GXor},            // SRCPAINT
    {0x00F00021, GXcopy},          // PATCOPY
    {0x00F50225, GXorReverse},     // PDno
    {0x00FA0089, GXor},            // DPo
    {0x00FF0062, GXset},           // WHITENESS
};

// Indexed directly by the ROP2 value 1..16; entry 0 is never read because xf_rop2_function rejects
// 0.
const BYTE kRop2[17] = {
    0,     GXclear, GXnor,  GXandInverted, GXcopyInverted, GXandReverse, GXinvert, GXxor, GXnand,
    GXand, GXequiv, GXnoop, GXorInverted,  GXcopy,         GXorReverse,  GXor,     GXset};

// One entry per hatch style, indexed by xf_hatch_pattern; each of the eight bytes is one row of an
// 8x8 one-bit brush, bit 0 leftmost.
const BYTE kHatch[6][8] = {
    {0xFF, 0xFF, 0xFF, 0x00, 0xFF, 0xFF, 0xFF, 0xFF},  // horizontal
    {0xF7, 0xF7, 0xF7, 0xF7, 0xF7, 0xF7, 0xF7, 0xF7},  // vertical
    {0xFE, 0xFD, 0xFB, 0xF7, 0xEF, 0xDF, 0xBF, 0x7F},  // forward diagonal
    {0x7F, 0xBF, 0xDF, 0xEF, 0xF7, 0xFB, 0xFD, 0xFE},  // backward diagonal
    {0xF7, 0xF7, 0xF7, 0x00, 0xF7, 0xF7, 0xF7, 0xF7},  // cross
    {0x7E, 0xBD, 0xDB, 0xE7, 0xE7, 0xDB, 0xBD, 0x7E},  // diagonal cross
};

}  // namespace

// On a miss the function is still written, as GXclear, and the false result tells the caller the
// code is unsupported.
bool xf_rop3_function(UINT32 rop3, int* function) {
    for (const Rop3& r : kRop3) {
        if (r.code == rop3) {
            *function = r.function;
            return true;
        }
    }
    *function = GXclear;
    return false;
}

// An out-of-range value leaves *function as the caller set it.
bool xf_rop2_function(int rop2, int* function) {
    if (rop2 < 1 || rop2 > 16) {
        return false;
    }
    *function = kRop2[rop2];
    return true;
}

// The GC function is set even for an unsupported code, to GXclear; callers use the false result to
// skip drawing, and OrderScope puts GXcopy back afterwards.
bool xf_set_rop3(xf_context* xfc, UINT32 rop3) {
    int function = GXclear;
    const bool supported = xf_rop3_function(rop3, &function);
    if (!supported) {
        WLog_ERR(TAG, "Unsupported ROP3: 0x%08" PRIX32, rop3);
    }
    XSetFunction(xfc->display, xfc->gc, function);
    return supported;
}

// An unknown ROP2 is logged and leaves the GC with the function the previous order's OrderScope
// reset, GXcopy; the result is true either way.
bool xf_set_rop2(xf_context* xfc, int rop2) {
    int function = GXcopy;
    if (!xf_rop2_function(rop2, &function)) {
        WLog_ERR(TAG, "Unsupported ROP2: %d", rop2);
        return true;
    }
    XSetFunction(xfc->display, xfc->gc, function);
    return true;
}

// Styles 0..5 only; any other value gives null, which PatBlt treats as nothing to draw.
const BYTE* xf_hatch_pattern(UINT32 hatch) {
    return hatch < 6 ? kHatch[hatch] : nullptr;
}

namespace {

constexpr UINT32 kBrushSolid = 0;
constexpr UINT32 kBrushHatched = 2;
constexpr UINT32 kBrushPattern = 3;

// Every handler in this file gets its client context through this cast of the callback's context.
xf_context* Xfc(rdpContext* context) {
    return reinterpret_cast<xf_context*>(context);
}

// The X lock around one drawing order; the function is back at GXcopy for
// the next order however this one ended.
class OrderScope {
public:
    // Locking here and resetting then unlocking in the destructor means every return path of a
    // handler, early ones included, releases the lock with the GC back at GXcopy.
    OrderScope(xf_context* xfc, const char* name) : xfc_(xfc), name_(name) {
        xf_x11_lock(xfc_, name_);
    }
    ~OrderScope() {
        // The GC is reset while the lock is still held, before it is released.
        XSetFunction(xfc_->display, xfc_->gc, GXcopy);
        xf_x11_unlock(xfc_, name_);
    }
    OrderScope(const OrderScope&) = delete;
    OrderScope& operator=(const OrderScope&) = delete;

private:
    xf_context* xfc_;
    const char* name_;
};

// Drawn into the session surface: the rectangle goes to the invalid region.
// Off-screen bitmaps are not shown, so drawing there reports nothing.
BOOL Invalidate(xf_context* xfc, INT32 x, INT32 y, INT32 w, INT32 h) {
    // Only the primary pixmap feeds the windows; a draw into any other target succeeds without
    // invalidating.
    if (xfc->drawTarget != xfc->primaryPixmap) {
        return TRUE;
    }
    return gdi_InvalidateRegion(xfc->hdc, x, y, w, h);
}

// The 8x8 one-bit pixmap of eight rows of brush bits (bit 0 leftmost).
Pixmap MonoBrushPixmap(xf_context* xfc, const BYTE* rows) {
    Pixmap pixmap = XCreatePixmap(xfc->display, xfc->drawable, 8, 8, 1);
    BYTE bits[8];
    memcpy(bits, rows, sizeof bits);
    // Depth 1, 8x8 pixels, 8-bit padding and one byte a row, over the local copy of the rows.
    XImage* image = XCreateImage(xfc->display, xfc->visual, 1, ZPixmap, 0,
                                 reinterpret_cast<char*>(bits), 8, 8, 8, 1);
    if (image != nullptr) {
        // LSBFirst bit order makes bit 0 of each row the leftmost pixel.
        image->byte_order = LSBFirst;
        image->bitmap_bit_order = LSBFirst;
        XPutImage(xfc->display, pixmap, xfc->monoGc, image, 0, 0, 0, 0, 8, 8);
        // The bits live on the stack, so the data pointer is cleared before XDestroyImage, which
        // would otherwise free it.
        image->data = nullptr;
        XDestroyImage(image);
    }
    return pixmap;
}

}  // namespace

// The 8x8 colour pixmap of a pattern brush of `bpp` bits a pixel.
Pixmap xf_brush_pixmap_new(xf_context* xfc, UINT32 bpp, const BYTE* data) {
    rdpGdi* gdi = xfc->common.context.gdi;
    // A 16 bpp brush in a 15-bit session is read as 15 bpp, so the pixel format matches the
    // session's colours.
    if (bpp == 16 && xfc->common.context.settings->ColorDepth == 15) {
        bpp = 15;
    }
    const UINT32 format = gdi_get_pixel_format(bpp);
    // An unknown depth or missing bits give 0, which callers treat as no pattern.
    if (format == 0 || data == nullptr) {
        return 0;
    }
    // 8x8 pixels at up to 4 bytes each, enough for any destination format.
    BYTE* pixels = static_cast<BYTE*>(_aligned_malloc(8 * 8 * 4, 16));
    if (pixels == nullptr) {
        return 0;
    }
    Pixmap pixmap = 0;
    if (freerdp_image_copy(pixels, gdi->dstFormat, 0, 0, 0, 8, 8, data, format, 0, 0, 0,
                           &gdi->palette, FREERDP_FLIP_NONE)) {
        // The image borrows pixels and its data pointer is cleared before XDestroyImage, so the
        // buffer is freed once, by _aligned_free below; a failed copy or image returns 0.
        XImage* image = XCreateImage(xfc->display, xfc->visual, xfc->depth, ZPixmap, 0,
                                     reinterpret_cast<char*>(pixels), 8, 8, xfc->scanlinePad, 0);
        if (image != nullptr) {
            image->byte_order = LSBFirst;
            image->bitmap_bit_order = LSBFirst;
            pixmap = XCreatePixmap(xfc->display, xfc->drawable, 8, 8, xfc->depth);
            // A temporary GC of the pixmap's own depth does the put, since the shared GC belongs
            // to the drawable's depth.
            GC gc = XCreateGC(xfc->display, pixmap, 0, nullptr);
            XPutImage(xfc->display, pixmap, gc, image, 0, 0, 0, 0, 8, 8);
            XFreeGC(xfc->display, gc);
            image->data = nullptr;
            XDestroyImage(image);
        }
    }
    _aligned_free(pixels);
    return pixmap;
}

bool xf_clip_to_frame(INT64 x, INT64 y, INT64 width, INT64 height, INT32 frameWidth,
                      INT32 frameHeight, xf_clip_rect* out) {
    // Works in 64 bits so x + width cannot overflow. Example: x -10, width 50, frame 30 wide gives
    // left 0, right 30, so a clipped width of 30. Non-positive sizes or an empty intersection
    // return false and leave *out untouched.
    const INT64 left = std::max<INT64>(x, 0);
    const INT64 top = std::max<INT64>(y, 0);
    const INT64 right = std::min<INT64>(x + width, frameWidth);
    const INT64 bottom = std::min<INT64>(y + height, frameHeight);
    if (width <= 0 || height <= 0 || left >= right || top >= bottom) {
        return false;
    }
    *out = {static_cast<INT32>(left), static_cast<INT32>(top), static_cast<INT32>(right - left),
            static_cast<INT32>(bottom - top)};
    return true;
}

BOOL xf_gdi_set_bounds(rdpContext* context, const rdpBounds* bounds) {
    xf_context* xfc = Xfc(context);
    xf_x11_lock(xfc, __func__);
    if (bounds != nullptr) {
        XRectangle clip;
        clip.x = static_cast<short>(bounds->left);
        clip.y = static_cast<short>(bounds->top);
        // Bounds are inclusive, hence the +1: left 10, right 19 gives width 10. Null bounds remove
        // the clip altogether.
        clip.width = static_cast<unsigned short>(bounds->right - bounds->left + 1);
        clip.height = static_cast<unsigned short>(bounds->bottom - bounds->top + 1);
        XSetClipRectangles(xfc->display, xfc->gc, 0, 0, &clip, 1, YXBanded);
    } else {
        XSetClipMask(xfc->display, xfc->gc, None);
    }
    xf_x11_unlock(xfc, __func__);
    return TRUE;
}

BOOL xf_gdi_dstblt(rdpContext* context, const DSTBLT_ORDER* dstblt) {
    xf_context* xfc = Xfc(context);
    BOOL ret = FALSE;
    OrderScope scope(xfc, __func__);
    // Only the raster function acts here; the fill colour is whatever the GC last held. An
    // unsupported code returns FALSE without drawing.
    if (xf_set_rop3(xfc, gdi_rop3_code(static_cast<BYTE>(dstblt->bRop)))) {
        XSetFillStyle(xfc->display, xfc->gc, FillSolid);
        XFillRectangle(xfc->display, xfc->drawTarget, xfc->gc, dstblt->nLeftRect, dstblt->nTopRect,
                       static_cast<unsigned>(dstblt->nWidth),
                       static_cast<unsigned>(dstblt->nHeight));
        ret = Invalidate(xfc, dstblt->nLeftRect, dstblt->nTopRect, dstblt->nWidth, dstblt->nHeight);
    }
    return ret;
}

BOOL xf_gdi_patblt(rdpContext* context, PATBLT_ORDER* patblt) {
    xf_context* xfc = Xfc(context);
    const rdpBrush* brush = &patblt->brush;
    XColor fore{};
    XColor back{};
    // Colours are converted before the lock is taken, so a failed conversion returns FALSE with
    // the GC untouched.
    if (!xf_convert_colors(xfc, patblt->foreColor, patblt->backColor, &fore, &back)) {
        return FALSE;
    }
    const int x = patblt->nLeftRect;
    const int y = patblt->nTopRect;
    const auto w = static_cast<unsigned>(patblt->nWidth);
    const auto h = static_cast<unsigned>(patblt->nHeight);
    BOOL ret = FALSE;
    OrderScope scope(xfc, __func__);
    if (xf_set_rop3(xfc, gdi_rop3_code(static_cast<BYTE>(patblt->bRop)))) {
        // The brush origin becomes the tile and stipple origin, so patterns line up across
        // adjacent orders.
        const int ox = static_cast<int>(brush->x);
        const int oy = static_cast<int>(brush->y);
        bool drawn = true;
        switch (brush->style) {
            case kBrushSolid:
                XSetFillStyle(xfc->display, xfc->gc, FillSolid);
                XSetBackground(xfc->display, xfc->gc, back.pixel);
                XSetForeground(xfc->display, xfc->gc, fore.pixel);
                XFillRectangle(xfc->display, xfc->drawTarget, xfc->gc, x, y, w, h);
                break;
            case kBrushHatched: {
                const BYTE* rows = xf_hatch_pattern(brush->hatch);
                if (rows == nullptr) {
                    // Nothing sensible to draw with an unknown hatch.
                    WLog_ERR(TAG, "unknown hatch:%" PRIu32, brush->hatch);
                    drawn = false;
                    break;
                }
                Pixmap pattern = MonoBrushPixmap(xfc, rows);
                XSetBackground(xfc->display, xfc->gc, back.pixel);
                XSetForeground(xfc->display, xfc->gc, fore.pixel);
                // An opaque stipple paints set bits in the fore colour and clear bits in the back
                // colour.
                XSetFillStyle(xfc->display, xfc->gc, FillOpaqueStippled);
                XSetStipple(xfc->display, xfc->gc, pattern);
                XSetTSOrigin(xfc->display, xfc->gc, ox, oy);
                XFillRectangle(xfc->display, xfc->drawTarget, xfc->gc, x, y, w, h);
                XFreePixmap(xfc->display, pattern);
                break;
            }
            case kBrushPattern:
                if (brush->data == nullptr) {
                    WLog_ERR(TAG, "pattern brush without bits");
                    drawn = false;
                } else if (brush->bpp > 1) {
                    Pixmap pattern = xf_brush_pixmap_new(xfc, brush->bpp, brush->data);
                    if (pattern == 0) {
                        drawn = false;
                        break;
                    }
                    XSetTile(xfc->display, xfc->gc, pattern);
                    XSetFillStyle(xfc->display, xfc->gc, FillTiled);
                    XSetTSOrigin(xfc->display, xfc->gc, ox, oy);
                    XFillRectangle(xfc->display, xfc->drawTarget, xfc->gc, x, y, w, h);
                    // The GC's tile is pointed back at the primary pixmap before the pattern is
                    // freed, so it never refers to a freed pixmap.
                    XSetTile(xfc->display, xfc->gc, xfc->primaryPixmap);
                    XFreePixmap(xfc->display, pattern);
                } else {
                    Pixmap pattern = MonoBrushPixmap(xfc, brush->data);
                    // For a one-bit pattern brush the colours are swapped against the hatched
                    // case: set bits take the order's back colour and clear bits its fore colour.
                    XSetBackground(xfc->display, xfc->gc, fore.pixel);
                    XSetForeground(xfc->display, xfc->gc, back.pixel);
                    XSetFillStyle(xfc->display, xfc->gc, FillOpaqueStippled);
                    XSetStipple(xfc->display, xfc->gc, pattern);
                    XSetTSOrigin(xfc->display, xfc->gc, ox, oy);
                    XFillRectangle(xfc->display, xfc->drawTarget, xfc->gc, x, y, w, h);
                    XFreePixmap(xfc->display, pattern);
                }
                break;
            default:
                WLog_ERR(TAG, "unimplemented brush style:%" PRIu32, brush->style);
                drawn = false;
                break;
        }
        // Any style that was not drawn leaves ret FALSE, as does an unsupported ROP.
        if (drawn) {
            ret = Invalidate(xfc, x, y, patblt->nWidth, patblt->nHeight);
        }
    }
    // Fill style and origin are reset here, while OrderScope still holds the lock, so the next
    // order starts solid at origin 0,0.
    XSetFillStyle(xfc->display, xfc->gc, FillSolid);
    XSetTSOrigin(xfc->display, xfc->gc, 0, 0);
    return ret;
}

BOOL xf_gdi_scrblt(rdpContext* context, const SCRBLT_ORDER* scrblt) {
    xf_context* xfc = Xfc(context);
    // A missing display or target fails before the lock is taken.
    if (xfc->display == nullptr || xfc->drawTarget == 0) {
        return FALSE;
    }
    BOOL ret = FALSE;
    OrderScope scope(xfc, __func__);
    if (xf_set_rop3(xfc, gdi_rop3_code(static_cast<BYTE>(scrblt->bRop)))) {
        // The source is always the primary pixmap, even when drawTarget is an off-screen bitmap.
        XCopyArea(xfc->display, xfc->primaryPixmap, xfc->drawTarget, xfc->gc, scrblt->nXSrc,
                  scrblt->nYSrc, static_cast<unsigned>(scrblt->nWidth),
                  static_cast<unsigned>(scrblt->nHeight), scrblt->nLeftRect, scrblt->nTopRect);
        ret = Invalidate(xfc, scrblt->nLeftRect, scrblt->nTopRect, scrblt->nWidth, scrblt->nHeight);
    }
    return ret;
}

BOOL xf_gdi_opaque_rect(rdpContext* context, const OPAQUE_RECT_ORDER* opaque_rect) {
    xf_context* xfc = Xfc(context);
    XColor color{};
    if (!xf_convert_color(xfc, opaque_rect->color, &color)) {
        return FALSE;
    }
    OrderScope scope(xfc, __func__);
    // This order is drawn with GXcopy regardless of what the previous order set.
    XSetFunction(xfc->display, xfc->gc, GXcopy);
    XSetFillStyle(xfc->display, xfc->gc, FillSolid);
    XSetForeground(xfc->display, xfc->gc, color.pixel);
    XFillRectangle(xfc->display, xfc->drawTarget, xfc->gc, opaque_rect->nLeftRect,
                   opaque_rect->nTopRect, static_cast<unsigned>(opaque_rect->nWidth),
                   static_cast<unsigned>(opaque_rect->nHeight));
    const BOOL ret = Invalidate(xfc, opaque_rect->nLeftRect, opaque_rect->nTopRect,
                                opaque_rect->nWidth, opaque_rect->nHeight);
    return ret;
}

BOOL xf_gdi_multi_opaque_rect(rdpContext* context,
                              const MULTI_OPAQUE_RECT_ORDER* multi_opaque_rect) {
    xf_context* xfc = Xfc(context);
    XColor color{};
    if (!xf_convert_color(xfc, multi_opaque_rect->color, &color)) {
        return FALSE;
    }
    // The order holds at most as many rectangles as its array.
    const UINT32 count = std::min<UINT32>(
        multi_opaque_rect->numRectangles,
        sizeof multi_opaque_rect->rectangles / sizeof multi_opaque_rect->rectangles[0]);
    BOOL ret = TRUE;
    OrderScope scope(xfc, __func__);
    XSetFunction(xfc->display, xfc->gc, GXcopy);
    XSetFillStyle(xfc->display, xfc->gc, FillSolid);
    XSetForeground(xfc->display, xfc->gc, color.pixel);
    // Stops at the first rectangle whose invalidation fails; the rectangles already drawn stay
    // drawn and FALSE is returned.
    for (UINT32 i = 0; i < count && ret; i++) {
        const DELTA_RECT& r = multi_opaque_rect->rectangles[i];
        XFillRectangle(xfc->display, xfc->drawTarget, xfc->gc, r.left, r.top,
                       static_cast<unsigned>(r.width), static_cast<unsigned>(r.height));
        ret = Invalidate(xfc, r.left, r.top, r.width, r.height);
    }
    return ret;
}

BOOL xf_gdi_line_to(rdpContext* context, const LINE_TO_ORDER* line_to) {
    xf_context* xfc = Xfc(context);
    XColor pen{};
    if (!xf_convert_color(xfc, line_to->penColor, &pen)) {
        return FALSE;
    }
    OrderScope scope(xfc, __func__);
    // The result is not checked: an unknown ROP2 still draws, with GXcopy.
    xf_set_rop2(xfc, static_cast<int>(line_to->bRop2));
    XSetFillStyle(xfc->display, xfc->gc, FillSolid);
    XSetForeground(xfc->display, xfc->gc, pen.pixel);
    XDrawLine(xfc->display, xfc->drawTarget, xfc->gc, line_to->nXStart, line_to->nYStart,
              line_to->nXEnd, line_to->nYEnd);
    // The invalid box covers both endpoints inclusively: from (5,9) to (2,3) gives x 2, y 3, w 4,
    // h 7.
    const INT32 x = std::min(line_to->nXStart, line_to->nXEnd);
    const INT32 y = std::min(line_to->nYStart, line_to->nYEnd);
    const INT32 w = std::abs(line_to->nXEnd - line_to->nXStart) + 1;
    const INT32 h = std::abs(line_to->nYEnd - line_to->nYStart) + 1;
    const BOOL ret = Invalidate(xfc, x, y, w, h);
    return ret;
}

namespace {

// The start point and the delta points as X points in previous-point mode,
// and the bounding box of the absolute points.
struct PolyPoints {
    std::vector<XPoint> points;
    INT32 x = 0, y = 0, w = 0, h = 0;
};

// Point 0 is the absolute start and the rest are the deltas unchanged, matching CoordModePrevious,
// while the bounding box follows the running absolute position in 64 bits. Example: start (10,10)
// with deltas (5,0), (0,-4) passes (15,10) and (15,6), giving box x 10, y 6, w 6, h 5. Zero deltas
// give one point and a 1x1 box; a null list with deltas fails.
bool BuildPolyPoints(INT32 xStart, INT32 yStart, const DELTA_POINT* deltas, UINT32 count,
                     PolyPoints* out) {
    if (count > 0 && deltas == nullptr) {
        return false;
    }
    // A count too large to allocate fails the order rather than letting the exception leave the
    // callback.
    try {
        out->points.resize(static_cast<size_t>(count) + 1);
    } catch (const std::bad_alloc&) {
        return false;
    }
    out->points[0].x = static_cast<short>(xStart);
    out->points[0].y = static_cast<short>(yStart);
    INT64 x = xStart;
    INT64 y = yStart;
    INT64 minX = x, maxX = x, minY = y, maxY = y;
    for (UINT32 i = 0; i < count; i++) {
        out->points[i + 1].x = static_cast<short>(deltas[i].x);
        out->points[i + 1].y = static_cast<short>(deltas[i].y);
        x += deltas[i].x;
        y += deltas[i].y;
        minX = std::min(minX, x);
        maxX = std::max(maxX, x);
        minY = std::min(minY, y);
        maxY = std::max(maxY, y);
    }
    out->x = static_cast<INT32>(minX);
    out->y = static_cast<INT32>(minY);
    out->w = static_cast<INT32>(maxX + 1 - minX);
    out->h = static_cast<INT32>(maxY + 1 - minY);
    return true;
}

void SetFillRule(xf_context* xfc, UINT32 fillMode, const char* name) {
    // Mode 1 selects the even-odd rule and 2 the winding rule; any other value is logged and the
    // GC keeps its previous rule.
    switch (fillMode) {
        case 1:
            XSetFillRule(xfc->display, xfc->gc, EvenOddRule);
            break;
        case 2:
            XSetFillRule(xfc->display, xfc->gc, WindingRule);
            break;
        default:
            WLog_ERR(TAG, "%s unknown fillMode: %" PRIu32, name, fillMode);
            break;
    }
}

// The colour and points of a one-colour line or polygon; false before any X
// call when either cannot be had.
bool SolidPoly(xf_context* xfc, UINT32 color, INT32 xStart, INT32 yStart, const DELTA_POINT* deltas,
               UINT32 count, XColor* xcolor, PolyPoints* poly) {
    return xf_convert_color(xfc, color, xcolor) &&
           BuildPolyPoints(xStart, yStart, deltas, count, poly);
}

}  // namespace

BOOL xf_gdi_polyline(rdpContext* context, const POLYLINE_ORDER* polyline) {
    xf_context* xfc = Xfc(context);
    XColor pen{};
    PolyPoints poly;
    if (!SolidPoly(xfc, polyline->penColor, polyline->xStart, polyline->yStart, polyline->points,
                   polyline->numDeltaEntries, &pen, &poly)) {
        return FALSE;
    }
    OrderScope scope(xfc, __func__);
    xf_set_rop2(xfc, static_cast<int>(polyline->bRop2));
    XSetFillStyle(xfc->display, xfc->gc, FillSolid);
    XSetForeground(xfc->display, xfc->gc, pen.pixel);
    XDrawLines(xfc->display, xfc->drawTarget, xfc->gc, poly.points.data(),
               static_cast<int>(poly.points.size()), CoordModePrevious);
    BOOL ret = TRUE;
    // Invalidation happens only on the primary pixmap; a polyline with no deltas returns FALSE
    // there even though XDrawLines ran, while any other target returns TRUE.
    if (xfc->drawTarget == xfc->primaryPixmap) {
        ret = polyline->numDeltaEntries > 0 &&
              gdi_InvalidateRegion(xfc->hdc, poly.x, poly.y, poly.w, poly.h);
    }
    return ret;
}

BOOL xf_gdi_memblt(rdpContext* context, MEMBLT_ORDER* memblt) {
    xf_context* xfc = Xfc(context);
    if (memblt == nullptr || memblt->bitmap == nullptr || xfc->display == nullptr ||
        xfc->drawTarget == 0) {
        return FALSE;
    }
    // The order's bitmap is read as the client's xfBitmap and its pixmap is the copy source.
    const auto* bitmap = reinterpret_cast<const xfBitmap*>(memblt->bitmap);
    BOOL ret = TRUE;
    OrderScope scope(xfc, __func__);
    // An unsupported ROP skips the copy, but ret starts TRUE, so the order still reports success.
    if (xf_set_rop3(xfc, gdi_rop3_code(static_cast<BYTE>(memblt->bRop)))) {
        XCopyArea(xfc->display, bitmap->pixmap, xfc->drawTarget, xfc->gc, memblt->nXSrc,
                  memblt->nYSrc, static_cast<unsigned>(memblt->nWidth),
                  static_cast<unsigned>(memblt->nHeight), memblt->nLeftRect, memblt->nTopRect);
        ret = Invalidate(xfc, memblt->nLeftRect, memblt->nTopRect, memblt->nWidth, memblt->nHeight);
    }
    return ret;
}

BOOL xf_gdi_mem3blt(rdpContext* context, MEM3BLT_ORDER* mem3blt) {
    xf_context* xfc = Xfc(context);
    if (mem3blt == nullptr || xfc->display == nullptr || xfc->drawTarget == 0) {
        return FALSE;
    }
    const rdpBrush* brush = &mem3blt->brush;
    XColor fore{};
    XColor back{};
    if (!xf_convert_colors(xfc, mem3blt->foreColor, mem3blt->backColor, &fore, &back)) {
        return FALSE;
    }
    if (mem3blt->bitmap == nullptr) {
        return FALSE;
    }
    const auto* bitmap = reinterpret_cast<const xfBitmap*>(mem3blt->bitmap);
    BOOL ret = FALSE;
    // Declared before OrderScope so the pattern can be freed after the GC is reset, still under
    // the lock.
    Pixmap pattern = 0;
    OrderScope scope(xfc, __func__);
    if (xf_set_rop3(xfc, gdi_rop3_code(static_cast<BYTE>(mem3blt->bRop)))) {
        bool ready = true;
        if (brush->style == kBrushSolid) {
            XSetFillStyle(xfc->display, xfc->gc, FillSolid);
            XSetBackground(xfc->display, xfc->gc, back.pixel);
            XSetForeground(xfc->display, xfc->gc, fore.pixel);
        } else if (brush->style == kBrushPattern && brush->data != nullptr) {
            if (brush->bpp > 1) {
                pattern = xf_brush_pixmap_new(xfc, brush->bpp, brush->data);
                ready = pattern != 0;
                if (ready) {
                    XSetFillStyle(xfc->display, xfc->gc, FillTiled);
                    XSetTile(xfc->display, xfc->gc, pattern);
                }
            } else {
                // Unlike PatBlt's one-bit brush, set bits take the fore colour and clear bits the
                // back colour.
                pattern = MonoBrushPixmap(xfc, brush->data);
                XSetBackground(xfc->display, xfc->gc, back.pixel);
                XSetForeground(xfc->display, xfc->gc, fore.pixel);
                XSetFillStyle(xfc->display, xfc->gc, FillOpaqueStippled);
                XSetStipple(xfc->display, xfc->gc, pattern);
            }
        } else {
            WLog_ERR(TAG, "Mem3Blt unimplemented brush style:%" PRIu32, brush->style);
            ready = false;
        }
        if (ready) {
            // The brush origin aligns the tile or stipple with the destination before the copy.
            XSetTSOrigin(xfc->display, xfc->gc, static_cast<int>(brush->x),
                         static_cast<int>(brush->y));
            XCopyArea(xfc->display, bitmap->pixmap, xfc->drawTarget, xfc->gc, mem3blt->nXSrc,
                      mem3blt->nYSrc, static_cast<unsigned>(mem3blt->nWidth),
                      static_cast<unsigned>(mem3blt->nHeight), mem3blt->nLeftRect,
                      mem3blt->nTopRect);
            ret = Invalidate(xfc, mem3blt->nLeftRect, mem3blt->nTopRect, mem3blt->nWidth,
                             mem3blt->nHeight);
        }
    }
    // Reset on every path, including an unsupported ROP or a brush that could not be made.
    XSetFillStyle(xfc->display, xfc->gc, FillSolid);
    XSetTSOrigin(xfc->display, xfc->gc, 0, 0);
    if (pattern != 0) {
        XFreePixmap(xfc->display, pattern);
    }
    return ret;
}

BOOL xf_gdi_polygon_sc(rdpContext* context, const POLYGON_SC_ORDER* polygon_sc) {
    xf_context* xfc = Xfc(context);
    XColor brush{};
    PolyPoints poly;
    if (!SolidPoly(xfc, polygon_sc->brushColor, polygon_sc->xStart, polygon_sc->yStart,
                   polygon_sc->points, polygon_sc->numPoints, &brush, &poly)) {
        return FALSE;
    }
    OrderScope scope(xfc, __func__);
    xf_set_rop2(xfc, static_cast<int>(polygon_sc->bRop2));
    SetFillRule(xfc, polygon_sc->fillMode, "PolygonSC");
    XSetFillStyle(xfc->display, xfc->gc, FillSolid);
    XSetForeground(xfc->display, xfc->gc, brush.pixel);
    // The Complex shape hint lets the outline self-intersect, as the fill rule above expects.
    XFillPolygon(xfc->display, xfc->drawTarget, xfc->gc, poly.points.data(),
                 static_cast<int>(poly.points.size()), Complex, CoordModePrevious);
    const BOOL ret = Invalidate(xfc, poly.x, poly.y, poly.w, poly.h);
    return ret;
}

BOOL xf_gdi_polygon_cb(rdpContext* context, POLYGON_CB_ORDER* polygon_cb) {
    xf_context* xfc = Xfc(context);
    const rdpBrush* brush = &polygon_cb->brush;
    XColor fore{};
    XColor back{};
    if (!xf_convert_colors(xfc, polygon_cb->foreColor, polygon_cb->backColor, &fore, &back)) {
        return FALSE;
    }
    PolyPoints poly;
    if (!BuildPolyPoints(polygon_cb->xStart, polygon_cb->yStart, polygon_cb->points,
                         polygon_cb->numPoints, &poly)) {
        return FALSE;
    }
    BOOL ret = TRUE;
    OrderScope scope(xfc, __func__);
    xf_set_rop2(xfc, static_cast<int>(polygon_cb->bRop2));
    SetFillRule(xfc, polygon_cb->fillMode, "PolygonCB");
    // Only pattern brushes with bits are drawn; any other style is logged and returns TRUE without
    // drawing.
    if (brush->style == kBrushPattern && brush->data != nullptr) {
        Pixmap pattern = 0;
        if (brush->bpp > 1) {
            // Bits of a depth no pixmap can be made of: nothing for the X server.
            pattern = xf_brush_pixmap_new(xfc, brush->bpp, brush->data);
            if (pattern != 0) {
                XSetTile(xfc->display, xfc->gc, pattern);
                XSetFillStyle(xfc->display, xfc->gc, FillTiled);
            }
        } else {
            pattern = MonoBrushPixmap(xfc, brush->data);
            XSetForeground(xfc->display, xfc->gc, back.pixel);
            XSetBackground(xfc->display, xfc->gc, fore.pixel);
            // Back mode 1 leaves clear bits untouched and 2 paints them in the fore colour; any
            // other value keeps the fill style from before.
            if (polygon_cb->backMode == 1) {
                XSetFillStyle(xfc->display, xfc->gc, FillStippled);
            } else if (polygon_cb->backMode == 2) {
                XSetFillStyle(xfc->display, xfc->gc, FillOpaqueStippled);
            }
            XSetStipple(xfc->display, xfc->gc, pattern);
        }
        if (pattern != 0) {
            XSetTSOrigin(xfc->display, xfc->gc, static_cast<int>(brush->x),
                         static_cast<int>(brush->y));
            XFillPolygon(xfc->display, xfc->drawTarget, xfc->gc, poly.points.data(),
                         static_cast<int>(poly.points.size()), Complex, CoordModePrevious);
            XSetFillStyle(xfc->display, xfc->gc, FillSolid);
            XSetTSOrigin(xfc->display, xfc->gc, 0, 0);
            XFreePixmap(xfc->display, pattern);
            ret = Invalidate(xfc, poly.x, poly.y, poly.w, poly.h);
        } else {
            XSetFillStyle(xfc->display, xfc->gc, FillSolid);
            ret = FALSE;
        }
    } else {
        WLog_ERR(TAG, "PolygonCB unimplemented brush style:%" PRIu32, brush->style);
    }
    return ret;
}

// Decodes one surface-bits command into the GDI frame buffer and adds what was drawn to region. A
// destination wholly outside the frame still has its size and codec checked but draws nothing and
// succeeds.
bool xf_decode_surface_bits(rdpContext* context, const SURFACE_BITS_COMMAND* cmd,
                            REGION16* region) {
    rdpGdi* gdi = context->gdi;
    const TS_BITMAP_DATA_EX& bmp = cmd->bmp;
    xf_clip_rect clip{};
    const bool inside = xf_clip_to_frame(cmd->destLeft, cmd->destTop, bmp.width, bmp.height,
                                         gdi->width, gdi->height, &clip);
    switch (bmp.codecID) {
        case RDP_CODEC_ID_NONE: {
            const UINT32 format = gdi_get_pixel_format(bmp.bpp);
            const size_t bpp = GetBytesPerPixel(format);
            const size_t size = static_cast<size_t>(bmp.width) * bmp.height * bpp;
            if (format == 0 || bpp == 0) {
                WLog_ERR(TAG, "Unsupported bpp %" PRIu32, static_cast<UINT32>(bmp.bpp));
                return false;
            }
            // Example: a 64x64 bitmap at 4 bytes a pixel needs 16384 bytes; any fewer fails the
            // command.
            if (size > bmp.bitmapDataLength) {
                WLog_ERR(TAG, "Short nocodec message: got %" PRIu32 " bytes, require %zu",
                         bmp.bitmapDataLength, size);
                return false;
            }
            if (!inside) {
                return true;
            }
            // Rows arrive bottom-up: the clipped rows are taken from the far
            // end of the source.
            const size_t stride = static_cast<size_t>(bmp.width) * bpp;
            // Example: height 100 at destTop 50 on a frame 120 high clips to clip.y 50, height 70,
            // so firstRow is 100 - 0 - 70 = 30 and source rows 30..99 are flipped into frame rows
            // 50..119.
            const size_t firstRow = static_cast<size_t>(bmp.height) -
                                    static_cast<size_t>(clip.y - cmd->destTop) - clip.height;
            const BYTE* src = bmp.bitmapData + firstRow * stride +
                              static_cast<size_t>(clip.x - cmd->destLeft) * bpp;
            if (!freerdp_image_copy(
                    gdi->primary_buffer, gdi->dstFormat, gdi->stride, static_cast<UINT32>(clip.x),
                    static_cast<UINT32>(clip.y), static_cast<UINT32>(clip.width),
                    static_cast<UINT32>(clip.height), src, format, static_cast<UINT32>(stride), 0,
                    0, &gdi->palette, FREERDP_FLIP_VERTICAL)) {
                return false;
            }
            break;
        }
        case RDP_CODEC_ID_NSCODEC: {
            if (context->codecs == nullptr || context->codecs->nsc == nullptr) {
                return false;
            }
            if (!inside) {
                return true;
            }
            // Wholly inside, the decoder writes straight into the frame buffer at the destination.
            const bool whole = clip.x == static_cast<INT32>(cmd->destLeft) &&
                               clip.y == static_cast<INT32>(cmd->destTop) &&
                               clip.width == bmp.width && clip.height == bmp.height;
            if (whole) {
                if (!nsc_process_message(context->codecs->nsc, bmp.bpp, bmp.width, bmp.height,
                                         bmp.bitmapData, bmp.bitmapDataLength, gdi->primary_buffer,
                                         gdi->dstFormat, gdi->stride, cmd->destLeft, cmd->destTop,
                                         static_cast<UINT32>(gdi->width),
                                         static_cast<UINT32>(gdi->height), FREERDP_FLIP_VERTICAL)) {
                    return false;
                }
                break;
            }
            // Partly outside: decoded aside, then only the part inside copied.
            const UINT32 bpp = GetBytesPerPixel(gdi->dstFormat);
            // Sized for the whole bitmap in the frame's format, with a tight stride of width times
            // bytes a pixel.
            std::vector<BYTE> aside(static_cast<size_t>(bmp.width) * bmp.height * bpp);
            if (!nsc_process_message(context->codecs->nsc, bmp.bpp, bmp.width, bmp.height,
                                     bmp.bitmapData, bmp.bitmapDataLength, aside.data(),
                                     gdi->dstFormat, bmp.width * bpp, 0, 0, bmp.width, bmp.height,
                                     FREERDP_FLIP_VERTICAL) ||
                !freerdp_image_copy(
                    gdi->primary_buffer, gdi->dstFormat, gdi->stride, static_cast<UINT32>(clip.x),
                    static_cast<UINT32>(clip.y), static_cast<UINT32>(clip.width),
                    static_cast<UINT32>(clip.height), aside.data(), gdi->dstFormat, bmp.width * bpp,
                    static_cast<UINT32>(clip.x - cmd->destLeft),
                    static_cast<UINT32>(clip.y - cmd->destTop), &gdi->palette, FREERDP_FLIP_NONE)) {
                return false;
            }
            break;
        }
        case RDP_CODEC_ID_REMOTEFX: {
            if (context->codecs == nullptr || context->codecs->rfx == nullptr) {
                return false;
            }
            // The decoder clips to the frame height and reports what it drew;
            // the rectangles are cut to the frame below.
            return rfx_process_message(context->codecs->rfx, bmp.bitmapData, bmp.bitmapDataLength,
                                       cmd->destLeft, cmd->destTop, gdi->primary_buffer,
                                       gdi->dstFormat, gdi->stride,
                                       static_cast<UINT32>(gdi->height), region);
        }
        default:
            WLog_ERR(TAG, "Unsupported codecID %" PRIu32, static_cast<UINT32>(bmp.codecID));
            return false;
    }
    // Both remaining paths report exactly the clipped rectangle; the REMOTEFX path returned with
    // its own region.
    const RECTANGLE_16 drawn = {static_cast<UINT16>(clip.x), static_cast<UINT16>(clip.y),
                                static_cast<UINT16>(clip.x + clip.width),
                                static_cast<UINT16>(clip.y + clip.height)};
    return region16_union_rect(region, region, &drawn);
}

BOOL xf_gdi_surface_bits(rdpContext* context, const SURFACE_BITS_COMMAND* cmd) {
    xf_context* xfc = Xfc(context);
    if (xfc == nullptr || cmd == nullptr || context->gdi == nullptr) {
        return FALSE;
    }
    rdpGdi* gdi = context->gdi;
    REGION16 region;
    region16_init(&region);
    xf_x11_lock(xfc, __func__);
    // The decoders write into the frame buffer: none, nothing to decode into.
    BOOL ret = gdi->primary_buffer != nullptr && xf_decode_surface_bits(context, cmd, &region);
    if (ret) {
        // Never past the frame buffer, whatever a decoder reports.
        const RECTANGLE_16 frame = {0, 0, static_cast<UINT16>(gdi->width),
                                    static_cast<UINT16>(gdi->height)};
        region16_intersect_rect(&region, &region, &frame);
        const UINT32 depth = static_cast<UINT32>(xfc->depth);
        // Bytes a pixel derived from the X depth: above 16 gives 4, 9 to 16 gives 2, else 1.
        const UINT32 bpp = depth > 16 ? 4 : depth > 8 ? 2 : 1;
        XSetFunction(xfc->display, xfc->gc, GXcopy);
        XSetFillStyle(xfc->display, xfc->gc, FillSolid);
        UINT32 count = 0;
        const RECTANGLE_16* rects = region16_rects(&region, &count);
        for (UINT32 i = 0; i < count; i++) {
            const RECTANGLE_16& r = rects[i];
            const UINT32 w = static_cast<UINT32>(r.right - r.left);
            const UINT32 h = static_cast<UINT32>(r.bottom - r.top);
            BYTE* data = gdi->primary_buffer + static_cast<size_t>(r.top) * gdi->stride +
                         static_cast<size_t>(r.left) * bpp;
            // The image points into the frame buffer at the rectangle's corner with the buffer's
            // stride, so nothing is copied; its data pointer is cleared before XDestroyImage so
            // the frame buffer is not freed.
            XImage* image = XCreateImage(xfc->display, xfc->visual, xfc->depth, ZPixmap, 0,
                                         reinterpret_cast<char*>(data), w, h, xfc->scanlinePad,
                                         static_cast<int>(gdi->stride));
            if (image == nullptr) {
                // An image that cannot be made ends the loop, keeping the rectangles already put
                // and the last invalidation result.
                break;
            }
            image->byte_order = LSBFirst;
            image->bitmap_bit_order = LSBFirst;
            XPutImage(xfc->display, xfc->primaryPixmap, xfc->gc, image, 0, 0, r.left, r.top, w, h);
            image->data = nullptr;
            XDestroyImage(image);
            ret = gdi_InvalidateRegion(xfc->hdc, r.left, r.top, static_cast<INT32>(w),
                                       static_cast<INT32>(h));
        }
    }
    // Removes any clip rectangles set by SetBounds, so later orders start unclipped until bounds
    // are set again.
    XSetClipMask(xfc->display, xfc->gc, None);
    region16_uninit(&region);
    xf_x11_unlock(xfc, __func__);
    return ret;
}

BOOL xf_gdi_surface_frame_marker(rdpContext* context,
                                 const SURFACE_FRAME_MARKER* surface_frame_marker) {
    xf_context* xfc = Xfc(context);
    rdpSettings* settings = context->settings;
    BOOL ret = TRUE;
    xf_x11_lock(xfc, __func__);
    // Only BEGIN and END act; BEGIN empties frameRect and END invalidates it when it is non-empty,
    // then acknowledges the frame id when FrameAcknowledge is on and the callback is set.
    switch (surface_frame_marker->frameAction) {
        case SURFACECMD_FRAMEACTION_BEGIN:
            xfc->frameBegin = TRUE;
            xfc->frameRect = xf_area16{};
            break;
        case SURFACECMD_FRAMEACTION_END: {
            xfc->frameBegin = FALSE;
            const xf_area16& r = xfc->frameRect;
            if (r.right > r.left && r.bottom > r.top) {
                ret = gdi_InvalidateRegion(xfc->hdc, r.left, r.top, r.right - r.left,
                                           r.bottom - r.top);
            }
            if (settings->FrameAcknowledge > 0 &&
                context->update->SurfaceFrameAcknowledge != nullptr) {
                IFCALL(context->update->SurfaceFrameAcknowledge, context,
                       surface_frame_marker->frameId);
            }
            break;
        }
        default:
            break;
    }
    xf_x11_unlock(xfc, __func__);
    return ret;
}

// SetBounds and the two surface callbacks go on the update itself, the drawing orders on its
// primary table.
void xf_gdi_register_orders(rdpUpdate* update) {
    rdpPrimaryUpdate* primary = update->primary;
    update->SetBounds = xf_gdi_set_bounds;
    primary->DstBlt = xf_gdi_dstblt;
    primary->PatBlt = xf_gdi_patblt;
    primary->ScrBlt = xf_gdi_scrblt;
    primary->OpaqueRect = xf_gdi_opaque_rect;
    primary->LineTo = xf_gdi_line_to;
    primary->Polyline = xf_gdi_polyline;
    primary->MultiOpaqueRect = xf_gdi_multi_opaque_rect;
    primary->MemBlt = xf_gdi_memblt;
    primary->Mem3Blt = xf_gdi_mem3blt;
    primary->PolygonSC = xf_gdi_polygon_sc;
    primary->PolygonCB = xf_gdi_polygon_cb;
    update->SurfaceBits = xf_gdi_surface_bits;
    update->SurfaceFrameMarker = xf_gdi_surface_frame_marker;
}

BOOL xf_paint_invalid_area(xf_context* xfc, HGDI_WND hwnd) {
    // An empty region paints nothing and keeps its count.
    if (hwnd->invalid->null) {
        return TRUE;
    }
    const INT32 x = hwnd->invalid->x;
    const INT32 y = hwnd->invalid->y;
    xf_x11_lock(xfc, __func__);
    // The invalid rectangle is passed as left, top, right, bottom: x 10, w 20 gives right 30.
    xf_rail_paint_area(xfc, x, y, x + hwnd->invalid->w, y + hwnd->invalid->h);
    xf_x11_unlock(xfc, __func__);
    // Marking the region empty and zeroing the count makes the next paint start from nothing.
    hwnd->invalid->null = TRUE;
    hwnd->ninvalid = 0;
    return TRUE;
}

BOOL xf_hw_end_paint(rdpContext* context) {
    // With output suppressed the invalid region is left as it is, to be painted by a later call.
    if (context->gdi->suppressOutput) {
        return TRUE;
    }
    auto* xfc = reinterpret_cast<xf_context*>(context);
    return xf_paint_invalid_area(xfc, xfc->hdc->hwnd);
}
