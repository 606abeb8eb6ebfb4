// The X11 side of the RDP library's graphics objects: server pointer shapes
// as X cursors on the application windows, cached bitmaps and glyphs as X
// pixmaps for the drawing orders; and the two conversions the drawing needs,
// the local pixel format of the X visual and an RDP colour as an X pixel.
#pragma once

#include <X11/Xlib.h>
#include <freerdp/graphics.h>
#include <winpr/wtypes.h>

struct xf_context;

struct xfPointer {
    rdpPointer pointer;
    UINT32* cursorPixels;  // width x height, in the cursor format
    UINT32 nCursors;
    UINT32 mCursors;
    UINT32* cursorWidths;
    UINT32* cursorHeights;
    Cursor* cursors;  // one per size made
    Cursor cursor;    // the one of the size in use
};

struct xfBitmap {
    rdpBitmap bitmap;
    Pixmap pixmap;
    XImage* image;
};

struct xfGlyph {
    rdpGlyph glyph;
    Pixmap pixmap;
};

// The pixel format of the X visual; `aligned` keeps 24-bit colour in 32 bits.
// 0 for a null context.
UINT32 xf_get_local_color_format(xf_context* xfc, BOOL aligned);
// The pixel format cursor pixels are kept in, from the invert and byte-order
// flags.
UINT32 xf_cursor_format(BOOL invert, BOOL bigEndian);
// An RDP colour of the session's colour depth as an allocated X pixel; false
// when the context is incomplete, the depth unknown or the allocation fails.
bool xf_convert_color(xf_context* xfc, UINT32 color, XColor* xcolor);
// Both colours of an order or a text run; false when either fails.
bool xf_convert_colors(xf_context* xfc, UINT32 fore, UINT32 back, XColor* xfore, XColor* xback);

// The pointer prototype, always; the bitmap and glyph ones in the hardware
// drawing mode only (the caller decides).
BOOL xf_register_pointer(rdpGraphics* graphics);
BOOL xf_register_graphics(rdpGraphics* graphics);

BOOL xf_Pointer_New(rdpContext* context, rdpPointer* pointer);
void xf_Pointer_Free(rdpContext* context, rdpPointer* pointer);
BOOL xf_Pointer_Set(rdpContext* context, const rdpPointer* pointer);
BOOL xf_Pointer_SetNull(rdpContext* context);
BOOL xf_Pointer_SetDefault(rdpContext* context);
BOOL xf_Pointer_SetPosition(rdpContext* context, UINT32 x, UINT32 y);
// The window a pointer shape goes to, or 0.
Window xf_Pointer_get_window(xf_context* xfc);

BOOL xf_Bitmap_New(rdpContext* context, rdpBitmap* bitmap);
void xf_Bitmap_Free(rdpContext* context, rdpBitmap* bitmap);
BOOL xf_Bitmap_Paint(rdpContext* context, rdpBitmap* bitmap);
BOOL xf_Bitmap_SetSurface(rdpContext* context, rdpBitmap* bitmap, BOOL primary);

BOOL xf_Glyph_New(rdpContext* context, const rdpGlyph* glyph);
void xf_Glyph_Free(rdpContext* context, rdpGlyph* glyph);
BOOL xf_Glyph_Draw(rdpContext* context, const rdpGlyph* glyph, INT32 x, INT32 y, INT32 w, INT32 h,
                   INT32 sx, INT32 sy, BOOL fOpRedundant);
BOOL xf_Glyph_BeginDraw(rdpContext* context, INT32 x, INT32 y, INT32 width, INT32 height,
                        UINT32 bgcolor, UINT32 fgcolor, BOOL fOpRedundant);
BOOL xf_Glyph_EndDraw(rdpContext* context, INT32 x, INT32 y, INT32 width, INT32 height,
                      UINT32 bgcolor, UINT32 fgcolor);

// How many X cursors have been made since the process started (the invisible
// one included), for the tests of the cursor cache.
UINT32 xf_cursors_made();
