// Graphics-pipeline surfaces backed by X images in the hardware drawing
// mode, and the video presentation surfaces of optimised video remoting.
#pragma once

#include <X11/Xlib.h>
#include <freerdp/client/rdpgfx.h>
#include <freerdp/client/video.h>
#include <freerdp/gdi/gfx.h>
#include <winpr/wtypes.h>

struct xf_context;

struct xfGfxSurface {
    gdiGfxSurface gdi;  // first: the library's pipeline code reads this part
    BYTE* stage;        // in the GDI's format, only when it differs from the surface's
    UINT32 stageScanline;
    XImage* image;
};

struct xfVideoSurface {
    VideoSurface base;  // first: the video channel hands this part around
    XImage* image;
};

// The bytes of a surface row of `width` pixels of `bytesPerPixel`: rounded up
// to the X scanline pad (bits), then to 16.
UINT32 xf_gfx_scanline(UINT32 width, UINT32 bytesPerPixel, int scanlinePadBits);

void xf_gfx_pipeline_init(xf_context* xfc, RdpgfxClientContext* gfx);
void xf_gfx_pipeline_uninit(xf_context* xfc, RdpgfxClientContext* gfx);
UINT xf_CreateSurface(RdpgfxClientContext* context, const RDPGFX_CREATE_SURFACE_PDU* createSurface);
UINT xf_FreeSurface(RdpgfxClientContext* context, const RDPGFX_DELETE_SURFACE_PDU* deleteSurface);
UINT xf_UpdateSurfaceOutputs(RdpgfxClientContext* context);

void xf_video_presentation_init(xf_context* xfc, VideoClientContext* video);
void xf_video_presentation_uninit(xf_context* xfc, VideoClientContext* video);
VideoSurface* xfVideoCreateSurface(VideoClientContext* video, BYTE* data, UINT32 x, UINT32 y,
                                   UINT32 width, UINT32 height);
BOOL xfVideoShowSurface(VideoClientContext* video, VideoSurface* surface);
BOOL xfVideoDeleteSurface(VideoClientContext* video, VideoSurface* surface);
