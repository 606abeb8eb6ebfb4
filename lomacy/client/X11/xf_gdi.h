// The hardware drawing mode: the RDP drawing orders and surface bits drawn
// with Xlib into the primary pixmap, each drawn rectangle added to the
// invalid region of the session's drawing context; the raster operations as
// X graphics-context functions and the hatch patterns of hatched brushes.
#pragma once

#include <X11/Xlib.h>
#include <freerdp/codec/region.h>
#include <freerdp/freerdp.h>
#include <freerdp/gdi/gdi.h>
#include <freerdp/update.h>
#include <winpr/wtypes.h>

struct xf_context;

// The X function of a three-operand code (as gdi_rop3_code gives it); false
// with GXclear for a code outside the 29 supported ones.
bool xf_rop3_function(UINT32 rop3, int* function);
// The X function of a pen operation 1 to 16; false for any other value.
bool xf_rop2_function(int rop2, int* function);

// Set the function of the context's drawing GC (under the X lock, held by
// the caller). An unsupported ROP3 logs "Unsupported ROP3: 0x%08X", sets
// GXclear and returns false; an unsupported ROP2 logs "Unsupported ROP2: %d"
// and leaves the function as it was (true: the drawing goes ahead).
bool xf_set_rop3(xf_context* xfc, UINT32 rop3);
bool xf_set_rop2(xf_context* xfc, int rop2);

// The eight rows of a hatch pattern 0 to 5, or null for another value.
const BYTE* xf_hatch_pattern(UINT32 hatch);

// Installs the order handlers below on the update interface.
void xf_gdi_register_orders(rdpUpdate* update);
// The end of an update in the hardware mode: the bounding rectangle of what
// the update drew goes to the application windows once.
BOOL xf_hw_end_paint(rdpContext* context);
// Paints the bounding rectangle of a window's invalid area into the
// application windows and empties it; both modes' end of an update.
BOOL xf_paint_invalid_area(xf_context* xfc, HGDI_WND hwnd);

BOOL xf_gdi_set_bounds(rdpContext* context, const rdpBounds* bounds);
BOOL xf_gdi_dstblt(rdpContext* context, const DSTBLT_ORDER* dstblt);
BOOL xf_gdi_patblt(rdpContext* context, PATBLT_ORDER* patblt);
BOOL xf_gdi_scrblt(rdpContext* context, const SCRBLT_ORDER* scrblt);
BOOL xf_gdi_opaque_rect(rdpContext* context, const OPAQUE_RECT_ORDER* opaque_rect);
BOOL xf_gdi_multi_opaque_rect(rdpContext* context,
                              const MULTI_OPAQUE_RECT_ORDER* multi_opaque_rect);
BOOL xf_gdi_line_to(rdpContext* context, const LINE_TO_ORDER* line_to);
BOOL xf_gdi_polyline(rdpContext* context, const POLYLINE_ORDER* polyline);
BOOL xf_gdi_memblt(rdpContext* context, MEMBLT_ORDER* memblt);
BOOL xf_gdi_mem3blt(rdpContext* context, MEM3BLT_ORDER* mem3blt);
BOOL xf_gdi_polygon_sc(rdpContext* context, const POLYGON_SC_ORDER* polygon_sc);
BOOL xf_gdi_polygon_cb(rdpContext* context, POLYGON_CB_ORDER* polygon_cb);
BOOL xf_gdi_surface_bits(rdpContext* context, const SURFACE_BITS_COMMAND* cmd);
BOOL xf_gdi_surface_frame_marker(rdpContext* context,
                                 const SURFACE_FRAME_MARKER* surface_frame_marker);

// Decodes one surface-bits command into the GDI frame buffer, clipped to
// it; the rectangles drawn go to `region`. False (logged) for data shorter
// than the picture, an unknown codec or a decoder failure. No X calls.
bool xf_decode_surface_bits(rdpContext* context, const SURFACE_BITS_COMMAND* cmd, REGION16* region);

// The 8x8 colour pixmap of a pattern brush of `bpp` bits a pixel (0 when
// its bits cannot be read); the caller frees it. Under the X lock.
Pixmap xf_brush_pixmap_new(xf_context* xfc, UINT32 bpp, const BYTE* data);

// The part of a rectangle inside a frame buffer of width x height; false
// when nothing of it is inside.
struct xf_clip_rect {
    INT32 x;
    INT32 y;
    INT32 width;
    INT32 height;
};
bool xf_clip_to_frame(INT64 x, INT64 y, INT64 width, INT64 height, INT32 frameWidth,
                      INT32 frameHeight, xf_clip_rect* out);
