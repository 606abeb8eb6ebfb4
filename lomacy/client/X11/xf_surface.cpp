/*
 * Connects the graphics pipeline and video presentation channels to X11 drawing. Each
 * server-created surface owns a 16-aligned GDI buffer that the library's decoders write into, an
 * optional stage buffer in the GDI's destination format, and an XImage that borrows whichever of
 * the two is shown. On each update pass, every surface's invalid region is clipped, scaled to its
 * output target, converted into the stage when there is one, put into the primary pixmap and
 * painted into the application windows. Freeing a surface and running an update pass both hold the
 * pipeline context's mux, so a pass never walks a surface that is being freed.
 */
#include "xf_surface.h"

#include <freerdp/codec/color.h>
#include <freerdp/codec/h264.h>
#include <freerdp/codec/progressive.h>
#include <freerdp/codec/region.h>
#include <freerdp/codecs.h>
#include <freerdp/gdi/gdi.h>
#include <winpr/crt.h>
#include <winpr/wlog.h>

// The stock header declares these without C linkage.
extern "C" {
#include <freerdp/gdi/video.h>
}

#include <algorithm>
#include <cstdint>
#include <cstdlib>

#include "Torvin/Number.h"
#include "xf_client.h"
#include "xf_window.h"

#define TAG "com.freerdp.client.x11"

namespace {

constexpr UINT kStatusOk = CHANNEL_RC_OK;
constexpr UINT kStatusNoMemory = CHANNEL_RC_NO_MEMORY;
constexpr UINT kStatusInternal = ERROR_INTERNAL_ERROR;

// The pipeline context's custom pointer holds the rdpGdi, and its context is taken as the
// xf_context. The result is null while no GDI is attached, and callers then return an internal
// error.
xf_context* XfcOf(RdpgfxClientContext* context) {
    auto* gdi = static_cast<rdpGdi*>(context->custom);
    return gdi == nullptr ? nullptr : reinterpret_cast<xf_context*>(gdi->context);
}

// True when the two formats differ at most in bit 0x8000. CreateSurface then lets the XImage read
// the surface data directly, with no stage.
bool SameFormatButAlpha(UINT32 a, UINT32 b) {
    return (a & ~0x8000u) == (b & ~0x8000u);
}

// A multiple of 0 leaves the value unchanged. For example, RoundUp(100, 16) is (100 + 15) / 16 *
// 16 = 112.
UINT RoundUp(UINT32 value, UINT32 multiple) {
    return multiple == 0 ? value : (value + multiple - 1) / multiple * multiple;
}

// Where a surface rectangle lands on the output: its corner and its scaled
// size.
struct OutputRect {
    INT32 x = 0;
    INT32 y = 0;
    UINT32 width = 0;
    UINT32 height = 0;
};

// The output rectangle of r under the scale (sx, sy) from the origin. The
// scale and the origin come from the server: false when the rectangle, its
// far edges included, does not fit the signed coordinates the drawing takes.
bool ScaleToOutput(const RECTANGLE_16& r, UINT32 originX, UINT32 originY, double sx, double sy,
                   OutputRect& out) {
    // Each bound is checked while still a double. Width is capped at INT32_MAX - x so that x +
    // width, which is later passed to xf_rail_paint_area, stays in range. For example, origin 10,
    // left 20, right 100 and sx 1.5 give x = 40 and width = 120.
    long long x = 0;
    long long y = 0;
    long long width = 0;
    long long height = 0;
    if (!torvin::IntegerOfDouble(originX + r.left * sx, 0, INT32_MAX, x) ||
        !torvin::IntegerOfDouble(originY + r.top * sy, 0, INT32_MAX, y) ||
        !torvin::IntegerOfDouble((r.right - r.left) * sx, 0, INT32_MAX - x, width) ||
        !torvin::IntegerOfDouble((r.bottom - r.top) * sy, 0, INT32_MAX - y, height)) {
        return false;
    }
    out.x = static_cast<INT32>(x);
    out.y = static_cast<INT32>(y);
    out.width = static_cast<UINT32>(width);
    out.height = static_cast<UINT32>(height);
    return true;
}

// Partly built surfaces come here too, which works because calloc zeroed every pointer. The
// image's data is set to null first because it borrows gdi.data or the stage. Those buffers are
// released with _aligned_free, and XDestroyImage would otherwise free them a second time.
void ReleaseSurface(xfGfxSurface* surface) {
    if (surface->image != nullptr) {
        surface->image->data = nullptr;
        XDestroyImage(surface->image);
    }
    _aligned_free(surface->gdi.data);
    _aligned_free(surface->stage);
    region16_uninit(&surface->gdi.invalidRegion);
    free(surface);
}

// Puts the surface's invalid rectangles, scaled to its output target, into
// the primary pixmap and paints them into the application windows.
UINT OutputUpdate(xf_context* xfc, xfGfxSurface* surface) {
    rdpGdi* gdi = xfc->common.context.gdi;
    gdiGfxSurface& s = surface->gdi;
    UINT status = kStatusOk;
    XSetClipMask(xfc->display, xfc->gc, None);
    XSetFunction(xfc->display, xfc->gc, GXcopy);
    XSetFillStyle(xfc->display, xfc->gc, FillSolid);
    const RECTANGLE_16 whole = {0, 0, static_cast<UINT16>(s.width), static_cast<UINT16>(s.height)};
    // Clipping to the surface's bounds keeps every rectangle inside its buffer.
    region16_intersect_rect(&s.invalidRegion, &s.invalidRegion, &whole);
    // A zero-size surface gets a scale of 1 rather than a division by zero. For example, an
    // 800-wide surface with a 1600-wide target gives sx = 2.
    const double sx = s.width == 0 ? 1.0 : static_cast<double>(s.outputTargetWidth) / s.width;
    const double sy = s.height == 0 ? 1.0 : static_cast<double>(s.outputTargetHeight) / s.height;
    UINT32 count = 0;
    const RECTANGLE_16* rects = region16_rects(&s.invalidRegion, &count);
    for (UINT32 i = 0; i < count; i++) {
        const RECTANGLE_16& r = rects[i];
        const UINT32 sw = static_cast<UINT32>(r.right - r.left);
        const UINT32 sh = static_cast<UINT32>(r.bottom - r.top);
        OutputRect out;
        // A rectangle that does not fit ends the pass with an internal error, and the rectangles
        // after it are not drawn.
        if (!ScaleToOutput(r, s.outputOriginX, s.outputOriginY, sx, sy, out)) {
            WLog_ERR(TAG, "%s: surface %u: output at (%u, %u) scaled to %ux%u does not fit",
                     __func__, static_cast<unsigned>(s.surfaceId),
                     static_cast<unsigned>(s.outputOriginX), static_cast<unsigned>(s.outputOriginY),
                     static_cast<unsigned>(s.outputTargetWidth),
                     static_cast<unsigned>(s.outputTargetHeight));
            status = kStatusInternal;
            break;
        }
        const INT32 x = out.x;
        const INT32 y = out.y;
        UINT32 dw = out.width;
        UINT32 dh = out.height;
        // Without a stage, the image reads s.data directly, so no conversion is done.
        if (surface->stage != nullptr) {
            // A scale-up must stay inside the stage buffer.
            dw = std::min(dw, s.mappedWidth - r.left);
            // For example, mappedHeight 768, r.top 700 and a scaled dh of 136 clamp dh to 68.
            dh = std::min(dh, s.mappedHeight - r.top);
            // The converted pixels are written at the rectangle's own position in the stage, which
            // is where XPutImage reads them from.
            if (!freerdp_image_scale(surface->stage, gdi->dstFormat, surface->stageScanline, r.left,
                                     r.top, dw, dh, s.data, s.format, s.scanline, r.left, r.top, sw,
                                     sh)) {
                status = kStatusInternal;
                break;
            }
        }
        XPutImage(xfc->display, xfc->primaryPixmap, xfc->gc, surface->image, r.left, r.top, x, y,
                  dw, dh);
        // The X lock is held only around the window painting.
        xf_x11_lock(xfc, __func__);
        xf_rail_paint_area(xfc, x, y, x + static_cast<INT32>(dw), y + static_cast<INT32>(dh));
        xf_x11_unlock(xfc, __func__);
    }
    // The region is cleared even after a failure, so the next pass starts empty.
    region16_clear(&s.invalidRegion);
    XSetClipMask(xfc->display, xfc->gc, None);
    // The XSync ensures X has processed the requests before the caller goes on.
    XSync(xfc->display, False);
    return status;
}

}  // namespace

// For example, width 1366 at 4 bytes gives 5464. A 32-bit pad rounds to 4 bytes, which leaves
// 5464, and rounding to 16 then gives 5472. A pad of zero or less applies only the 16-byte
// rounding.
UINT32 xf_gfx_scanline(UINT32 width, UINT32 bytesPerPixel, int scanlinePadBits) {
    UINT32 scanline = width * bytesPerPixel;
    const UINT32 pad = scanlinePadBits > 0 ? static_cast<UINT32>(scanlinePadBits) / 8 : 0;
    scanline = RoundUp(scanline, pad);
    return RoundUp(scanline, 16);
}

UINT xf_CreateSurface(RdpgfxClientContext* context,
                      const RDPGFX_CREATE_SURFACE_PDU* createSurface) {
    xf_context* xfc = XfcOf(context);
    if (xfc == nullptr) {
        return kStatusInternal;
    }
    rdpGdi* gdi = xfc->common.context.gdi;
    auto* surface = static_cast<xfGfxSurface*>(calloc(1, sizeof(xfGfxSurface)));
    if (surface == nullptr) {
        return kStatusNoMemory;
    }
    // The region is initialised before any failure path, because every failure calls
    // ReleaseSurface, which uninitialises it.
    region16_init(&surface->gdi.invalidRegion);
    gdiGfxSurface& s = surface->gdi;
    s.codecs = xfc->common.context.codecs;
    if (s.codecs == nullptr) {
        WLog_ERR(TAG, "%s: global GDI codecs aren't set", __func__);
        ReleaseSurface(surface);
        return kStatusNoMemory;
    }
    s.surfaceId = createSurface->surfaceId;
    s.width = createSurface->width;
    s.height = createSurface->height;
    // For example, a 1366x768 surface maps to 1376x768. The buffers use the mapped size, but the
    // XImage uses the real size.
    s.mappedWidth = RoundUp(s.width, 16);
    s.mappedHeight = RoundUp(s.height, 16);
    // The output target starts equal to the surface size, so the scale stays 1 until it is
    // changed.
    s.outputTargetWidth = s.width;
    s.outputTargetHeight = s.height;
    // Only these two 32-bit formats are accepted, which is why the scanline below uses 4 bytes per
    // pixel.
    switch (createSurface->pixelFormat) {
        case GFX_PIXEL_FORMAT_XRGB_8888:
            s.format = PIXEL_FORMAT_BGRX32;
            break;
        case GFX_PIXEL_FORMAT_ARGB_8888:
            s.format = PIXEL_FORMAT_BGRA32;
            break;
        default:
            WLog_ERR(TAG, "%s: unknown pixelFormat 0x%x", __func__,
                     static_cast<unsigned>(createSurface->pixelFormat));
            ReleaseSurface(surface);
            return kStatusInternal;
    }
    s.scanline = xf_gfx_scanline(s.mappedWidth, 4, xfc->scanlinePad);
    const size_t size = static_cast<size_t>(s.scanline) * s.mappedHeight;
    // A zero size still allocates 16 bytes, so the aligned allocation gets a nonzero request.
    s.data = static_cast<BYTE*>(_aligned_malloc(size == 0 ? 16 : size, 16));
    if (s.data == nullptr) {
        WLog_ERR(TAG, "%s: unable to allocate GDI data", __func__);
        ReleaseSurface(surface);
        return kStatusNoMemory;
    }
    memset(s.data, 0, size);
    char* imageData = reinterpret_cast<char*>(s.data);
    UINT32 imageScanline = s.scanline;
    // A stage is needed when the GDI's format differs beyond the alpha bit. The XImage then shows
    // the stage with its own scanline, and OutputUpdate fills it by converting from s.data.
    if (!SameFormatButAlpha(gdi->dstFormat, s.format)) {
        surface->stageScanline =
            xf_gfx_scanline(s.mappedWidth, GetBytesPerPixel(gdi->dstFormat), xfc->scanlinePad);
        const size_t stageSize = static_cast<size_t>(surface->stageScanline) * s.mappedHeight;
        surface->stage = static_cast<BYTE*>(_aligned_malloc(stageSize == 0 ? 16 : stageSize, 16));
        if (surface->stage == nullptr) {
            WLog_ERR(TAG, "%s: unable to allocate stage buffer", __func__);
            ReleaseSurface(surface);
            return kStatusNoMemory;
        }
        memset(surface->stage, 0, stageSize);
        imageData = reinterpret_cast<char*>(surface->stage);
        imageScanline = surface->stageScanline;
    }
    surface->image =
        XCreateImage(xfc->display, xfc->visual, xfc->depth, ZPixmap, 0, imageData, s.width,
                     s.height, xfc->scanlinePad, static_cast<int>(imageScanline));
    if (surface->image == nullptr) {
        WLog_ERR(TAG, "%s: an error occurred when creating the XImage", __func__);
        ReleaseSurface(surface);
        return kStatusNoMemory;
    }
    // The byte and bit order are fixed to LSBFirst, so X reads the buffer in the client's order
    // whatever the display's own order is.
    surface->image->byte_order = LSBFirst;
    surface->image->bitmap_bit_order = LSBFirst;
    // Until outputMapped is set, every update pass fails with an internal error when it reaches
    // this surface.
    s.outputMapped = FALSE;
    // Any failure to register the surface is reported as no memory, whatever status was returned.
    const UINT status = context->SetSurfaceData(context, s.surfaceId, surface);
    if (status != kStatusOk) {
        WLog_ERR(TAG, "%s: an error occurred during SetSurfaceData", __func__);
        ReleaseSurface(surface);
        return kStatusNoMemory;
    }
    return status;
}

UINT xf_FreeSurface(RdpgfxClientContext* context, const RDPGFX_DELETE_SURFACE_PDU* deleteSurface) {
    // The mux keeps an update pass from walking this surface while it is being freed.
    EnterCriticalSection(&context->mux);
    auto* surface =
        static_cast<xfGfxSurface*>(context->GetSurfaceData(context, deleteSurface->surfaceId));
    rdpCodecs* codecs = nullptr;
    if (surface != nullptr) {
        if (surface->gdi.windowId != 0 && context->UnmapWindowForSurface != nullptr) {
            context->UnmapWindowForSurface(context, surface->gdi.windowId);
        }
        // The codecs pointer is saved because the surface is freed before the progressive context
        // is deleted.
        codecs = surface->gdi.codecs;
        h264_context_free(surface->gdi.h264);
        surface->gdi.h264 = nullptr;
        ReleaseSurface(surface);
    }
    // The id is cleared even when no surface was registered under it.
    const UINT status = context->SetSurfaceData(context, deleteSurface->surfaceId, nullptr);
    if (codecs != nullptr && codecs->progressive != nullptr) {
        progressive_delete_surface_context(codecs->progressive, deleteSurface->surfaceId);
    }
    LeaveCriticalSection(&context->mux);
    return status;
}

UINT xf_UpdateSurfaceOutputs(RdpgfxClientContext* context) {
    xf_context* xfc = XfcOf(context);
    if (xfc == nullptr) {
        return kStatusInternal;
    }
    // Suppressed output returns success without taking the mux or drawing.
    if (xfc->common.context.gdi->suppressOutput) {
        return kStatusOk;
    }
    EnterCriticalSection(&context->mux);
    UINT16* ids = nullptr;
    UINT16 count = 0;
    UINT status = context->GetSurfaceIds(context, &ids, &count);
    for (UINT16 i = 0; status == kStatusOk && i < count; i++) {
        auto* surface = static_cast<xfGfxSurface*>(context->GetSurfaceData(context, ids[i]));
        if (surface == nullptr) {
            continue;
        }
        // Surfaces mapped to a window are skipped when the library provides UpdateSurfaceArea.
        if (context->UpdateSurfaceArea != nullptr && surface->gdi.windowId != 0) {
            continue;
        }
        // One unmapped surface ends the whole pass, and later surfaces are not drawn.
        if (!surface->gdi.outputMapped) {
            status = kStatusInternal;
            break;
        }
        status = OutputUpdate(xfc, surface);
    }
    free(ids);
    LeaveCriticalSection(&context->mux);
    return status;
}

void xf_gfx_pipeline_init(xf_context* xfc, RdpgfxClientContext* gfx) {
    rdpContext* context = &xfc->common.context;
    gdi_graphics_pipeline_init(context->gdi, gfx);
    // The GDI defaults are installed first, so these assignments replace them. In the software GDI
    // mode, the library's own callbacks stay in place.
    if (!context->settings->SoftwareGdi) {
        gfx->UpdateSurfaces = xf_UpdateSurfaceOutputs;
        gfx->CreateSurface = xf_CreateSurface;
        gfx->DeleteSurface = xf_FreeSurface;
    }
}

void xf_gfx_pipeline_uninit(xf_context* xfc, RdpgfxClientContext* gfx) {
    gdi_graphics_pipeline_uninit(xfc->common.context.gdi, gfx);
}

// The XImage borrows the channel's buffer, with a scanline of width * 4 and an 8-bit pad. The
// buffer's 32-bit pixel layout is therefore assumed.
VideoSurface* xfVideoCreateSurface(VideoClientContext* video, BYTE* data, UINT32 x, UINT32 y,
                                   UINT32 width, UINT32 height) {
    auto* xfc = static_cast<xf_context*>(video->custom);
    auto* surface = static_cast<xfVideoSurface*>(calloc(1, sizeof(xfVideoSurface)));
    if (surface == nullptr) {
        return nullptr;
    }
    surface->base.x = x;
    surface->base.y = y;
    surface->base.w = width;
    surface->base.h = height;
    surface->base.data = data;
    surface->image =
        XCreateImage(xfc->display, xfc->visual, xfc->depth, ZPixmap, 0,
                     reinterpret_cast<char*>(data), width, height, 8, static_cast<int>(width * 4));
    if (surface->image == nullptr) {
        WLog_ERR("com.freerdp.client.video", "unable to create surface image");
        free(surface);
        return nullptr;
    }
    return &surface->base;
}

BOOL xfVideoShowSurface(VideoClientContext* video, VideoSurface* surface) {
    auto* xfc = static_cast<xf_context*>(video->custom);
    auto* s = reinterpret_cast<xfVideoSurface*>(surface);
    rdpSettings* settings = xfc->common.context.settings;
    // Without scaling the frames stay in the hidden drawing window: they never
    // reach the application windows.
    const Drawable target =
        settings->SmartSizing || settings->MultiTouchGestures ? xfc->primaryPixmap : xfc->drawable;
    XPutImage(xfc->display, target, xfc->gc, s->image, 0, 0, static_cast<int>(surface->x),
              static_cast<int>(surface->y), surface->w, surface->h);
    return TRUE;
}

// XFree releases only the XImage structure, so the pixel data borrowed from the channel is left
// untouched.
BOOL xfVideoDeleteSurface(VideoClientContext*, VideoSurface* surface) {
    auto* s = reinterpret_cast<xfVideoSurface*>(surface);
    if (s != nullptr) {
        XFree(s->image);
        free(s);
    }
    return TRUE;
}

// The GDI's video control is set up first and then overridden. custom is set to xfc because the
// three callbacks read it from there.
void xf_video_presentation_init(xf_context* xfc, VideoClientContext* video) {
    gdi_video_control_init(xfc->common.context.gdi, video);
    video->custom = xfc;
    video->createSurface = xfVideoCreateSurface;
    video->showSurface = xfVideoShowSurface;
    video->deleteSurface = xfVideoDeleteSurface;
}

void xf_video_presentation_uninit(xf_context* xfc, VideoClientContext* video) {
    gdi_video_control_uninit(xfc->common.context.gdi, video);
}
