/*
 * Implements the X11 side of the pointer, bitmap and glyph callbacks that xf_register_pointer and
 * xf_register_graphics install on the graphics interface. A pointer's masks are decoded once into
 * cursor-format pixels; XRender ARGB cursors are then made from them and cached for each scaled
 * size. A bitmap becomes a server pixmap, filled from an X image that wraps its converted pixels.
 * A glyph becomes a 1-bit pixmap that is used as a stipple. Most X calls run under the X lock, and
 * drawing that lands in the primary pixmap marks its rectangle invalid in the GDI drawing context,
 * so the end of the update repaints it.
 */
#include "xf_graphics.h"

#include <X11/extensions/Xrender.h>
#include <freerdp/codec/color.h>
#include <freerdp/gdi/gdi.h>
#include <freerdp/gdi/region.h>
#include <winpr/crt.h>
#include <winpr/wlog.h>

#include <atomic>
#include <cstdlib>
#include <cstring>

#include "xf_border.h"
#include "xf_client.h"
#include "xf_config.h"
#include "xf_window.h"

#define TAG "com.freerdp.client.x11"

namespace {

// Counts the cursors that XRender actually created; LoadArgbCursor adds one for each, and
// xf_cursors_made reads the total.
std::atomic<UINT32> g_cursorsMade{0};

// The invisible cursor, made once and kept; remade only for another display.
Display* g_nullCursorDisplay = nullptr;
Cursor g_nullCursor = None;

// The cast holds only when the rdpContext given to a callback is the one that begins an xf_context
// (xfc->common.context).
xf_context* Xfc(rdpContext* context) {
    return reinterpret_cast<xf_context*>(context);
}

// Gates the "[cursor]" info logs on the lomacy configuration flag.
bool TraceCursor() {
    return g_lomacy_conf.enable_trace_cursor != 0;
}

// An ARGB cursor (32-bit pixels 0xAARRGGBB in host order, alpha
// premultiplied) through XRender, as the cursor library would make it.
Cursor LoadArgbCursor(Display* display, const UINT32* pixels, UINT32 width, UINT32 height,
                      UINT32 xhot, UINT32 yhot) {
    // Returns None when the server has no standard ARGB32 picture format, or for a 0-wide or
    // 0-high cursor.
    XRenderPictFormat* format = XRenderFindStandardFormat(display, PictStandardARGB32);
    if (format == nullptr || width == 0 || height == 0) {
        return None;
    }
    Window root = DefaultRootWindow(display);
    // A depth-32 pixmap, so an ARGB32 picture can be made on it.
    Pixmap pixmap = XCreatePixmap(display, root, width, height, 32);
    // The image wraps the caller's pixels without copying them. A bytes-per-line of 0 lets Xlib
    // compute width * 4. data is reset to null before XDestroyImage so that the caller's buffer is
    // not freed.
    XImage* image =
        XCreateImage(display, nullptr, 32, ZPixmap, 0,
                     reinterpret_cast<char*>(const_cast<UINT32*>(pixels)), width, height, 32, 0);
    if (image == nullptr) {
        XFreePixmap(display, pixmap);
        return None;
    }
    // Sets the image's byte order to the host's: the first byte of the value 1 is 1 only on a
    // little-endian host, giving LSBFirst. Each 32-bit pixel then reaches the server as the value
    // it holds in memory.
    const UINT32 probe = 1;
    image->byte_order = *reinterpret_cast<const BYTE*>(&probe) == 1 ? LSBFirst : MSBFirst;
    GC gc = XCreateGC(display, pixmap, 0, nullptr);
    XPutImage(display, pixmap, gc, image, 0, 0, 0, 0, width, height);
    XFreeGC(display, gc);
    image->data = nullptr;
    XDestroyImage(image);
    // The picture and pixmap are only needed to create the cursor, and both are freed right after
    // it.
    Picture picture = XRenderCreatePicture(display, pixmap, format, 0, nullptr);
    Cursor cursor = XRenderCreateCursor(display, picture, xhot, yhot);
    XRenderFreePicture(display, picture);
    XFreePixmap(display, pixmap);
    if (cursor != None) {
        g_cursorsMade++;
    }
    return cursor;
}

// Zeroes the handle after freeing it, so a second call on the same field does nothing.
void FreePixmapLocked(xf_context* xfc, Pixmap* pixmap) {
    xf_x11_lock(xfc, __func__);
    if (*pixmap != 0) {
        XFreePixmap(xfc->display, *pixmap);
        *pixmap = 0;
    }
    xf_x11_unlock(xfc, __func__);
}

// Doubles the capacity of the three parallel arrays, 0 to 1 to 2 to 4 and so on. mCursors rises
// only after all three reallocs succeed. On a failure the old capacity stays in force over blocks
// that are at least that large.
bool GrowCursorCache(xfPointer* p) {
    const UINT32 capacity = p->mCursors == 0 ? 1 : p->mCursors * 2;
    auto* widths = static_cast<UINT32*>(realloc(p->cursorWidths, capacity * sizeof(UINT32)));
    if (widths == nullptr) {
        return false;
    }
    p->cursorWidths = widths;
    auto* heights = static_cast<UINT32*>(realloc(p->cursorHeights, capacity * sizeof(UINT32)));
    if (heights == nullptr) {
        return false;
    }
    p->cursorHeights = heights;
    auto* cursors = static_cast<Cursor*>(realloc(p->cursors, capacity * sizeof(Cursor)));
    if (cursors == nullptr) {
        return false;
    }
    p->cursors = cursors;
    p->mCursors = capacity;
    return true;
}

// The cursor of the pointer at the session's current scale, made once per
// size.
Cursor GetCursorForCurrentScale(xf_context* xfc, xfPointer* p) {
    rdpSettings* settings = xfc->common.context.settings;
    double xscale = 1.0;
    double yscale = 1.0;
    if (settings->SmartSizing && settings->DesktopWidth > 0 && settings->DesktopHeight > 0) {
        xscale = static_cast<double>(xfc->scaledWidth) / settings->DesktopWidth;
        yscale = static_cast<double>(xfc->scaledHeight) / settings->DesktopHeight;
    }
    const UINT32 width = static_cast<UINT32>(p->pointer.width * xscale);
    const UINT32 height = static_cast<UINT32>(p->pointer.height * yscale);
    Cursor found = None;
    // A linear search over the cached sizes. A size is added only when no entry matches, so at
    // most one entry fits.
    for (UINT32 i = 0; i < p->nCursors; i++) {
        if (p->cursorWidths[i] == width && p->cursorHeights[i] == height) {
            found = p->cursors[i];
        }
    }
    if (found != None) {
        return found;
    }
    // The X lock is taken only on the creation path; a cache hit makes no X call.
    xf_x11_lock(xfc, __func__);
    Cursor cursor = None;
    // When the cache is full and cannot grow, the result is None and nothing is cached.
    if (p->nCursors < p->mCursors || GrowCursorCache(p)) {
        const UINT32 xhot = static_cast<UINT32>(p->pointer.xPos * xscale);
        const UINT32 yhot = static_cast<UINT32>(p->pointer.yPos * yscale);
        UINT32* scaled = nullptr;
        const UINT32* pixels = p->cursorPixels;
        bool ok = true;
        // Pixels are rescaled only when a scale differs from 1. The scaling runs from the
        // pointer's own size into width x height, in the same cursor format that xf_Pointer_New
        // decoded into.
        if (xscale != 1.0 || yscale != 1.0) {
            const UINT32 format = xf_cursor_format(xfc->invert, xfc->bigEndian);
            scaled =
                static_cast<UINT32*>(_aligned_malloc(static_cast<size_t>(width) * height * 4, 16));
            ok = scaled != nullptr &&
                 freerdp_image_scale(reinterpret_cast<BYTE*>(scaled), format, 0, 0, 0, width,
                                     height, reinterpret_cast<const BYTE*>(p->cursorPixels), format,
                                     0, 0, 0, p->pointer.width, p->pointer.height);
            pixels = scaled;
        }
        if (ok) {
            // A scale that truncates a side to 0 gets None here from LoadArgbCursor.
            cursor = LoadArgbCursor(xfc->display, pixels, width, height, xhot, yhot);
        }
        // Only a cursor that was made is cached, so a failed size is tried again on the next call.
        if (cursor != None) {
            p->cursorWidths[p->nCursors] = width;
            p->cursorHeights[p->nCursors] = height;
            p->cursors[p->nCursors] = cursor;
            p->nCursors++;
        }
        // XPutImage has already copied the pixels into the server pixmap, so the scaled buffer is
        // no longer needed.
        _aligned_free(scaled);
    }
    xf_x11_unlock(xfc, __func__);
    return cursor;
}

}  // namespace

// Maps the X visual's depth to a GDI pixel format, with invert choosing BGR order. Depth 24 gives
// a padded 32-bit format when aligned and a packed 24-bit one otherwise. Depths 16 and 15 ignore
// invert, and any other depth falls back to 32-bit with an unused byte. A null context gives 0.
UINT32 xf_get_local_color_format(xf_context* xfc, BOOL aligned) {
    if (xfc == nullptr) {
        return 0;
    }
    const bool invert = xfc->invert != 0;
    switch (xfc->depth) {
        case 32:
            return invert ? PIXEL_FORMAT_BGRA32 : PIXEL_FORMAT_RGBA32;
        case 24:
            if (aligned) {
                return invert ? PIXEL_FORMAT_BGRX32 : PIXEL_FORMAT_RGBX32;
            }
            return invert ? PIXEL_FORMAT_BGR24 : PIXEL_FORMAT_RGB24;
        case 16:
            return PIXEL_FORMAT_RGB16;
        case 15:
            return PIXEL_FORMAT_RGB15;
        default:
            return invert ? PIXEL_FORMAT_BGRX32 : PIXEL_FORMAT_RGBX32;
    }
}

// Both pointer decoding and cursor scaling use this format, so the pixels keep one layout from
// decoding to LoadArgbCursor.
UINT32 xf_cursor_format(BOOL invert, BOOL bigEndian) {
    if (invert) {
        return bigEndian ? PIXEL_FORMAT_ARGB32 : PIXEL_FORMAT_BGRA32;
    }
    return bigEndian ? PIXEL_FORMAT_ABGR32 : PIXEL_FORMAT_RGBA32;
}

// Reads an RDP colour in the format implied by the session's colour depth: 32 and 24 are both read
// as BGR24, and 8 goes through the GDI palette. Each 8-bit component is widened to X's 16 bits by
// a shift, so 0xFF becomes 0xFF00. Returns false for any other depth, with no display, or when
// XAllocColor fails. On success the usable value is xcolor->pixel.
bool xf_convert_color(xf_context* xfc, UINT32 color, XColor* xcolor) {
    if (xfc == nullptr || xcolor == nullptr) {
        return false;
    }
    rdpGdi* gdi = xfc->common.context.gdi;
    rdpSettings* settings = xfc->common.context.settings;
    if (gdi == nullptr || settings == nullptr) {
        return false;
    }
    UINT32 format = 0;
    switch (settings->ColorDepth) {
        case 32:
        case 24:
            format = PIXEL_FORMAT_BGR24;
            break;
        case 16:
            format = PIXEL_FORMAT_RGB16;
            break;
        case 15:
            format = PIXEL_FORMAT_RGB15;
            break;
        case 8:
            format = PIXEL_FORMAT_RGB8;
            break;
        default:
            return false;
    }
    BYTE r = 0;
    BYTE g = 0;
    BYTE b = 0;
    SplitColor(color, format, &r, &g, &b, nullptr, &gdi->palette);
    *xcolor = XColor{};
    xcolor->red = static_cast<unsigned short>(r << 8);
    xcolor->green = static_cast<unsigned short>(g << 8);
    xcolor->blue = static_cast<unsigned short>(b << 8);
    xcolor->flags = DoRed | DoGreen | DoBlue;
    return xfc->display != nullptr && XAllocColor(xfc->display, xfc->colormap, xcolor) != 0;
}

// The && short-circuits, so the background colour is not converted when the foreground colour
// fails.
bool xf_convert_colors(xf_context* xfc, UINT32 fore, UINT32 back, XColor* xfore, XColor* xback) {
    return xf_convert_color(xfc, fore, xfore) && xf_convert_color(xfc, back, xback);
}

// Falls back to the border window's application window, read under the border-window lock. Returns
// 0 when neither window exists.
Window xf_Pointer_get_window(xf_context* xfc) {
    // The shell thread frees windows under the X lock; the pointer callbacks
    // run on the client thread.
    xf_x11_lock(xfc, __func__);
    const Window current = xfc->appWindow != nullptr ? xfc->appWindow->handle : 0;
    xf_x11_unlock(xfc, __func__);
    if (current != 0) {
        return current;
    }
    if (TraceCursor()) {
        WLog_INFO(TAG, "[cursor] invalid xfc->appWindow NULL");
    }
    Window window = 0;
    xf_bw_lock(xfc);
    if (xfc->borderWindow != nullptr && xfc->borderWindow->appWindow != nullptr) {
        window = xfc->borderWindow->appWindow->handle;
    }
    xf_bw_unlock(xfc);
    WLog_DBG(TAG, "xf_Pointer: Invalid appWindow");
    return window;
}

// Decodes the XOR and AND masks once, through the GDI palette, into cursorPixels in cursor format;
// every scaled cursor is later made from this buffer. An empty pointer still gets a 4-byte
// allocation. Returns false when no cursor can be made at the current scale, which includes a 0x0
// pointer.
BOOL xf_Pointer_New(rdpContext* context, rdpPointer* pointer) {
    xf_context* xfc = Xfc(context);
    auto* p = reinterpret_cast<xfPointer*>(pointer);
    if (xfc == nullptr || p == nullptr || context->gdi == nullptr) {
        return FALSE;
    }
    p->nCursors = 0;
    p->mCursors = 0;
    const size_t size = static_cast<size_t>(pointer->width) * pointer->height * 4;
    p->cursorPixels = static_cast<UINT32*>(_aligned_malloc(size == 0 ? 4 : size, 16));
    if (p->cursorPixels == nullptr) {
        return FALSE;
    }
    if (!freerdp_image_copy_from_pointer_data(
            reinterpret_cast<BYTE*>(p->cursorPixels), xf_cursor_format(xfc->invert, xfc->bigEndian),
            0, 0, 0, pointer->width, pointer->height, pointer->xorMaskData, pointer->lengthXorMask,
            pointer->andMaskData, pointer->lengthAndMask, pointer->xorBpp,
            &context->gdi->palette)) {
        _aligned_free(p->cursorPixels);
        p->cursorPixels = nullptr;
        return FALSE;
    }
    p->cursor = GetCursorForCurrentScale(xfc, p);
    return p->cursor != None;
}

// Frees every cached cursor under the X lock, then the size arrays and the pixels. When this
// pointer is the current one, xfc->pointer is cleared so that it is not used after this.
void xf_Pointer_Free(rdpContext* context, rdpPointer* pointer) {
    xf_context* xfc = Xfc(context);
    auto* p = reinterpret_cast<xfPointer*>(pointer);
    if (xfc == nullptr || p == nullptr) {
        return;
    }
    xf_x11_lock(xfc, __func__);
    for (UINT32 i = 0; i < p->nCursors; i++) {
        XFreeCursor(xfc->display, p->cursors[i]);
    }
    xf_x11_unlock(xfc, __func__);
    free(p->cursorWidths);
    free(p->cursorHeights);
    free(p->cursors);
    p->cursorWidths = nullptr;
    p->cursorHeights = nullptr;
    p->cursors = nullptr;
    p->nCursors = 0;
    p->mCursors = 0;
    p->cursor = None;
    _aligned_free(p->cursorPixels);
    p->cursorPixels = nullptr;
    if (xfc->pointer == p) {
        xfc->pointer = nullptr;
    }
}

// xfc->pointer is set even when no window exists yet, and the call still succeeds. The cursor is
// looked up again for the current scale, so a scale change since xf_Pointer_New yields a new
// cached size.
BOOL xf_Pointer_Set(rdpContext* context, const rdpPointer* pointer) {
    xf_context* xfc = Xfc(context);
    auto* p = reinterpret_cast<xfPointer*>(const_cast<rdpPointer*>(pointer));
    if (xfc == nullptr || p == nullptr) {
        return FALSE;
    }
    Window window = xf_Pointer_get_window(xfc);
    xfc->pointer = p;
    if (window == 0) {
        if (TraceCursor()) {
            WLog_INFO(TAG, "[cursor] xf_Pointer_get_window fail");
        }
        return TRUE;
    }
    if (TraceCursor()) {
        WLog_INFO(TAG, "[cursor] xf_Pointer_get_window ok, handle 0x%x",
                  static_cast<unsigned>(window));
    }
    p->cursor = GetCursorForCurrentScale(xfc, p);
    if (p->cursor == None) {
        return FALSE;
    }
    xf_x11_lock(xfc, __func__);
    XDefineCursor(xfc->display, window, p->cursor);
    xf_x11_unlock(xfc, __func__);
    if (TraceCursor()) {
        WLog_INFO(TAG, "[cursor] xf_Pointer_get_window ok, XDefineCursor, handle 0x%x",
                  static_cast<unsigned>(window));
    }
    return TRUE;
}

// The hidden cursor is one fully transparent 1x1 pixel. It is made on first use and made again
// when the display changes. It is defined on the window only when both the window and the cursor
// exist.
BOOL xf_Pointer_SetNull(rdpContext* context) {
    xf_context* xfc = Xfc(context);
    if (xfc == nullptr) {
        return FALSE;
    }
    Window window = xf_Pointer_get_window(xfc);
    xf_x11_lock(xfc, __func__);
    if (g_nullCursor == None || g_nullCursorDisplay != xfc->display) {
        const UINT32 transparent = 0;
        g_nullCursor = LoadArgbCursor(xfc->display, &transparent, 1, 1, 0, 0);
        g_nullCursorDisplay = xfc->display;
    }
    xfc->pointer = nullptr;
    if (window != 0 && g_nullCursor != None) {
        XDefineCursor(xfc->display, window, g_nullCursor);
    }
    xf_x11_unlock(xfc, __func__);
    return TRUE;
}

// XUndefineCursor makes the window show its parent's cursor; xfc->pointer is cleared so that no
// RDP pointer stays current.
BOOL xf_Pointer_SetDefault(rdpContext* context) {
    xf_context* xfc = Xfc(context);
    if (xfc == nullptr) {
        return FALSE;
    }
    Window window = xf_Pointer_get_window(xfc);
    xf_x11_lock(xfc, __func__);
    xfc->pointer = nullptr;
    if (window != 0) {
        XUndefineCursor(xfc->display, window);
    }
    xf_x11_unlock(xfc, __func__);
    return TRUE;
}

// The server's pointer-position requests are acknowledged and not acted on.
BOOL xf_Pointer_SetPosition(rdpContext*, UINT32, UINT32) {
    WLog_DBG(TAG, "Ignore server pointer set position message!");
    return TRUE;
}

// size is sizeof(xfPointer), so each pointer record has room for the X fields this file uses.
BOOL xf_register_pointer(rdpGraphics* graphics) {
    if (graphics == nullptr) {
        return FALSE;
    }
    auto* pointer = static_cast<rdpPointer*>(calloc(1, sizeof(rdpPointer)));
    if (pointer == nullptr) {
        return FALSE;
    }
    pointer->size = sizeof(xfPointer);
    pointer->New = xf_Pointer_New;
    pointer->Free = xf_Pointer_Free;
    pointer->Set = xf_Pointer_Set;
    pointer->SetNull = xf_Pointer_SetNull;
    pointer->SetDefault = xf_Pointer_SetDefault;
    pointer->SetPosition = xf_Pointer_SetPosition;
    graphics_register_pointer(graphics, pointer);
    free(pointer);
    return TRUE;
}

// Makes a pixmap of the bitmap's size at the window's depth and fails for an empty size. With no
// pixel data, the pixmap is left unfilled and the call succeeds.
BOOL xf_Bitmap_New(rdpContext* context, rdpBitmap* bitmap) {
    xf_context* xfc = Xfc(context);
    auto* b = reinterpret_cast<xfBitmap*>(bitmap);
    if (xfc == nullptr || bitmap == nullptr || context->gdi == nullptr) {
        return FALSE;
    }
    rdpGdi* gdi = context->gdi;
    if (bitmap->width == 0 || bitmap->height == 0) {
        return FALSE;
    }
    BOOL ok = TRUE;
    xf_x11_lock(xfc, __func__);
    b->pixmap =
        XCreatePixmap(xfc->display, xfc->drawable, bitmap->width, bitmap->height, xfc->depth);
    if (b->pixmap == 0) {
        ok = FALSE;
    } else if (bitmap->data != nullptr) {
        XSetFunction(xfc->display, xfc->gc, GXcopy);
        // The X image reads pixels in the GDI's layout: any other one is
        // converted too, not only another depth.
        if (GetBitsPerPixel(bitmap->format) != static_cast<UINT32>(xfc->depth) ||
            bitmap->format != gdi->dstFormat) {
            // On success the converted buffer replaces bitmap->data and bitmap->format, so the X
            // image and any later reader see the GDI's layout. On failure the original data is
            // kept and the call fails.
            const size_t size = static_cast<size_t>(bitmap->width) * bitmap->height * 4;
            BYTE* data = static_cast<BYTE*>(_aligned_malloc(size, 16));
            if (data == nullptr || !freerdp_image_copy(data, gdi->dstFormat, 0, 0, 0, bitmap->width,
                                                       bitmap->height, bitmap->data, bitmap->format,
                                                       0, 0, 0, &gdi->palette, FREERDP_FLIP_NONE)) {
                _aligned_free(data);
                ok = FALSE;
            } else {
                _aligned_free(bitmap->data);
                bitmap->data = data;
                bitmap->format = gdi->dstFormat;
            }
        }
        if (ok) {
            // The image wraps bitmap->data without a copy, and b->image keeps pointing at it. That
            // is why xf_Bitmap_Free clears image->data before destroying the image.
            b->image = XCreateImage(xfc->display, xfc->visual, xfc->depth, ZPixmap, 0,
                                    reinterpret_cast<char*>(bitmap->data), bitmap->width,
                                    bitmap->height, xfc->scanlinePad, 0);
            if (b->image == nullptr) {
                ok = FALSE;
            } else {
                b->image->byte_order = LSBFirst;
                b->image->bitmap_bit_order = LSBFirst;
                XPutImage(xfc->display, b->pixmap, xfc->gc, b->image, 0, 0, 0, 0, bitmap->width,
                          bitmap->height);
            }
        }
    }
    xf_x11_unlock(xfc, __func__);
    return ok;
}

void xf_Bitmap_Free(rdpContext* context, rdpBitmap* bitmap) {
    xf_context* xfc = Xfc(context);
    auto* b = reinterpret_cast<xfBitmap*>(bitmap);
    if (xfc == nullptr || b == nullptr) {
        return;
    }
    // The pixmap is freed under the X lock; the image and pixels need no server call.
    FreePixmapLocked(xfc, &b->pixmap);
    if (b->image != nullptr) {
        b->image->data = nullptr;  // the record's pixels, freed below
        XDestroyImage(b->image);
        b->image = nullptr;
    }
    _aligned_free(bitmap->data);
    bitmap->data = nullptr;
    free(bitmap);
}

// The bitmap's bounds are inclusive: left 10 and right 19 give a width of 10. The image is drawn
// from its origin into the primary pixmap, never into drawTarget, and the same rectangle is marked
// invalid in hdc.
BOOL xf_Bitmap_Paint(rdpContext* context, rdpBitmap* bitmap) {
    xf_context* xfc = Xfc(context);
    auto* b = reinterpret_cast<xfBitmap*>(bitmap);
    if (xfc == nullptr || b == nullptr || b->image == nullptr) {
        return FALSE;
    }
    const INT32 width = static_cast<INT32>(bitmap->right - bitmap->left + 1);
    const INT32 height = static_cast<INT32>(bitmap->bottom - bitmap->top + 1);
    xf_x11_lock(xfc, __func__);
    XSetFunction(xfc->display, xfc->gc, GXcopy);
    XPutImage(xfc->display, xfc->primaryPixmap, xfc->gc, b->image, 0, 0,
              static_cast<int>(bitmap->left), static_cast<int>(bitmap->top),
              static_cast<unsigned>(width), static_cast<unsigned>(height));
    const BOOL ok = gdi_InvalidateRegion(xfc->hdc, static_cast<INT32>(bitmap->left),
                                         static_cast<INT32>(bitmap->top), width, height);
    xf_x11_unlock(xfc, __func__);
    return ok;
}

// When primary is set, bitmap is ignored and later glyph drawing goes to the primary pixmap;
// otherwise it goes to the bitmap's pixmap.
BOOL xf_Bitmap_SetSurface(rdpContext* context, rdpBitmap* bitmap, BOOL primary) {
    xf_context* xfc = Xfc(context);
    if (xfc == nullptr || (!primary && bitmap == nullptr)) {
        return FALSE;
    }
    xf_x11_lock(xfc, __func__);
    xfc->drawTarget = primary ? xfc->primaryPixmap : reinterpret_cast<xfBitmap*>(bitmap)->pixmap;
    xf_x11_unlock(xfc, __func__);
    return TRUE;
}

// Glyph rows are padded to whole bytes: cx 10 gives 2 bytes a row, so cy 12 needs at least 24
// bytes in aj. Smaller masks are logged and refused.
BOOL xf_Glyph_New(rdpContext* context, const rdpGlyph* glyph) {
    xf_context* xfc = Xfc(context);
    auto* g = reinterpret_cast<xfGlyph*>(const_cast<rdpGlyph*>(glyph));
    if (xfc == nullptr || g == nullptr || glyph->cx == 0 || glyph->cy == 0) {
        return FALSE;
    }
    const UINT32 scanline = (glyph->cx + 7) / 8;
    if (glyph->aj == nullptr || glyph->cb < scanline * glyph->cy) {
        WLog_ERR(TAG, "glyph %" PRIu32 "x%" PRIu32 " with %" PRIu32 " mask bytes", glyph->cx,
                 glyph->cy, glyph->cb);
        return FALSE;
    }
    xf_x11_lock(xfc, __func__);
    g->pixmap = XCreatePixmap(xfc->display, xfc->drawTarget, glyph->cx, glyph->cy, 1);
    XImage* image =
        XCreateImage(xfc->display, xfc->visual, 1, ZPixmap, 0, reinterpret_cast<char*>(glyph->aj),
                     glyph->cx, glyph->cy, 8, static_cast<int>(scanline));
    BOOL ok = image != nullptr && g->pixmap != 0;
    if (ok) {
        image->byte_order = MSBFirst;
        image->bitmap_bit_order = MSBFirst;
        XInitImage(image);
        XPutImage(xfc->display, g->pixmap, xfc->monoGc, image, 0, 0, 0, 0, glyph->cx, glyph->cy);
    }
    if (image != nullptr) {
        image->data = nullptr;
        XDestroyImage(image);
    }
    xf_x11_unlock(xfc, __func__);
    return ok;
}

// Frees the glyph's pixmap under the X lock, then its mask and the record itself.
void xf_Glyph_Free(rdpContext* context, rdpGlyph* glyph) {
    xf_context* xfc = Xfc(context);
    auto* g = reinterpret_cast<xfGlyph*>(glyph);
    if (xfc == nullptr || g == nullptr) {
        return;
    }
    FreePixmapLocked(xfc, &g->pixmap);
    free(glyph->aj);
    glyph->aj = nullptr;
    free(glyph);
}

// When the background fill is not redundant, the cell is first filled opaque-stippled. Then the
// glyph's pixmap becomes the stipple, with its origin at (x,y) so that mask bit (0,0) lands on
// x,y. FillStippled paints the foreground only where a mask bit is set.
BOOL xf_Glyph_Draw(rdpContext* context, const rdpGlyph* glyph, INT32 x, INT32 y, INT32 w, INT32 h,
                   INT32 sx, INT32 sy, BOOL fOpRedundant) {
    xf_context* xfc = Xfc(context);
    const auto* g = reinterpret_cast<const xfGlyph*>(glyph);
    if (xfc == nullptr || g == nullptr || w <= 0 || h <= 0) {
        return FALSE;
    }
    xf_x11_lock(xfc, __func__);
    if (!fOpRedundant) {
        XSetFillStyle(xfc->display, xfc->gc, FillOpaqueStippled);
        XFillRectangle(xfc->display, xfc->drawable, xfc->gc, x, y, static_cast<unsigned>(w),
                       static_cast<unsigned>(h));
    }
    XSetFillStyle(xfc->display, xfc->gc, FillStippled);
    XSetStipple(xfc->display, xfc->gc, g->pixmap);
    if (sx != 0 || sy != 0) {
        WLog_ERR(TAG, "");
    }
    XSetTSOrigin(xfc->display, xfc->gc, x, y);
    XFillRectangle(xfc->display, xfc->drawTarget, xfc->gc, x, y, static_cast<unsigned>(w),
                   static_cast<unsigned>(h));
    xf_x11_unlock(xfc, __func__);
    return TRUE;
}

// Both colours are converted before the lock is taken; failure of either ends the call. For the
// box fill, foreground and background are the same pixel, so the opaque-stippled fill comes out
// solid whatever stipple the GC holds. The GC is then left with bg as foreground and fg as
// background for the glyph draws that follow.
BOOL xf_Glyph_BeginDraw(rdpContext* context, INT32 x, INT32 y, INT32 width, INT32 height,
                        UINT32 bgcolor, UINT32 fgcolor, BOOL fOpRedundant) {
    xf_context* xfc = Xfc(context);
    XColor fg{};
    XColor bg{};
    if (!xf_convert_colors(xfc, fgcolor, bgcolor, &fg, &bg)) {
        return FALSE;
    }
    xf_x11_lock(xfc, __func__);
    if (!fOpRedundant && width > 0 && height > 0) {
        XSetForeground(xfc->display, xfc->gc, fg.pixel);
        XSetBackground(xfc->display, xfc->gc, fg.pixel);
        XSetFillStyle(xfc->display, xfc->gc, FillOpaqueStippled);
        XFillRectangle(xfc->display, xfc->drawable, xfc->gc, x, y, static_cast<unsigned>(width),
                       static_cast<unsigned>(height));
    }
    XSetForeground(xfc->display, xfc->gc, bg.pixel);
    XSetBackground(xfc->display, xfc->gc, fg.pixel);
    xf_x11_unlock(xfc, __func__);
    return TRUE;
}

// Invalidates the text box in hdc only when drawing went to the primary pixmap. This path takes no
// X lock.
BOOL xf_Glyph_EndDraw(rdpContext* context, INT32 x, INT32 y, INT32 width, INT32 height,
                      UINT32 bgcolor, UINT32 fgcolor) {
    xf_context* xfc = Xfc(context);
    XColor fg{};
    XColor bg{};
    if (!xf_convert_colors(xfc, fgcolor, bgcolor, &fg, &bg)) {
        return FALSE;
    }
    if (xfc->drawTarget == xfc->primaryPixmap) {
        return gdi_InvalidateRegion(xfc->hdc, x, y, width, height);
    }
    return TRUE;
}

// Starts from the library's prototypes, so callbacks not set here keep the library's versions. The
// sizes are set to the X records so each object has room for its pixmap fields. Both prototypes
// must exist.
BOOL xf_register_graphics(rdpGraphics* graphics) {
    if (graphics == nullptr || graphics->Bitmap_Prototype == nullptr ||
        graphics->Glyph_Prototype == nullptr) {
        return FALSE;
    }
    rdpBitmap bitmap = *graphics->Bitmap_Prototype;
    bitmap.size = sizeof(xfBitmap);
    bitmap.New = xf_Bitmap_New;
    bitmap.Free = xf_Bitmap_Free;
    bitmap.Paint = xf_Bitmap_Paint;
    bitmap.SetSurface = xf_Bitmap_SetSurface;
    graphics_register_bitmap(graphics, &bitmap);
    rdpGlyph glyph = *graphics->Glyph_Prototype;
    glyph.size = sizeof(xfGlyph);
    glyph.New = xf_Glyph_New;
    glyph.Free = xf_Glyph_Free;
    glyph.Draw = xf_Glyph_Draw;
    glyph.BeginDraw = xf_Glyph_BeginDraw;
    glyph.EndDraw = xf_Glyph_EndDraw;
    graphics_register_glyph(graphics, &glyph);
    return TRUE;
}

// The number of ARGB cursors that XRender has made so far.
UINT32 xf_cursors_made() {
    return g_cursorsMade;
}
