// The display-control channel's client side and the software desktop
// resize: asking the server for a desktop of the session's size once it
// announces display control, following the local screen's changes in full
// screen, and rebuilding the frame images when the server changes the
// desktop size.
#pragma once

#include <X11/Xlib.h>
#include <freerdp/client/disp.h>
#include <freerdp/freerdp.h>
#include <freerdp/settings.h>
#include <winpr/wtypes.h>

struct xf_context;

// Owned by the client context from post-connect to post-disconnect; no lock
// of its own (the channel's and the event hub's threads share it).
struct xfDispContext {
    xf_context* xfc;
    DispClientContext* disp;  // null while the channel is not connected
    BOOL haveXRandr;
    int eventBase;
    int errorBase;
    int lastSentWidth;
    int lastSentHeight;
    UINT64 lastSentDate;  // milliseconds of the system tick count
    int targetWidth;
    int targetHeight;
    BOOL activated;  // the server's capabilities arrived
    BOOL fullscreen;
    UINT16 lastSentDesktopOrientation;
    UINT32 lastSentDesktopScaleFactor;
    UINT32 lastSentDeviceScaleFactor;
};

// Sends wait at least this long after the previous one, in milliseconds of
// the tick count below (the system's; tests set their own).
constexpr UINT64 kDispResizeInterval = 200;
extern UINT64 (*xf_disp_tick_count)();

// Null when the context, its settings or its event hub is missing.
xfDispContext* xf_disp_new(xf_context* xfc);
void xf_disp_free(xfDispContext* disp);
BOOL xf_disp_init(xfDispContext* xfDisp, DispClientContext* disp);
BOOL xf_disp_uninit(xfDispContext* xfDisp, DispClientContext* disp);
UINT xf_DisplayControlCaps(DispClientContext* disp, UINT32 maxNumMonitors,
                           UINT32 maxMonitorAreaFactorA, UINT32 maxMonitorAreaFactorB);
// Acts on the XRandR screen change alone; false on a missing context or
// record, or when the layout could not be sent.
BOOL xf_disp_handle_xevent(xf_context* xfc, const XEvent* event);

// One layout of the target size, when anything differs from the last one
// sent and the previous send is old enough; false when the send failed.
BOOL xf_disp_send_resize(xfDispContext* xfDisp);
// One layout entry per monitor; a channel result code.
UINT xf_disp_send_layout(DispClientContext* disp, const rdpMonitor* monitors, UINT32 count);

// The frame image over the GDI surface and the staging image of the
// application windows (a zeroed buffer of its own, the frame's stride), both
// of the given size, in place of any before; false, with both gone, when
// either cannot be made.
bool xf_create_frame_images(xf_context* xfc, UINT32 width, UINT32 height);
void xf_destroy_frame_images(xf_context* xfc);

// The RDP library's DesktopResize with the software renderer.
BOOL xf_sw_desktop_resize(rdpContext* context);
