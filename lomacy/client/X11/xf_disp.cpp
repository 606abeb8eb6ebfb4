/*
 * Keeps the server's display layout in step with the local window and monitors through the
 * display-control channel. xf_disp_new makes a per-session record and subscribes to activation,
 * graphics-reset and timer events. xf_disp_init links it with the channel both ways, and the
 * channel's caps callback marks it activated. Only after activation do the event handlers send
 * resizes. xf_disp_send_resize throttles and deduplicates a single-monitor layout. RandR screen
 * changes in fullscreen send the full detected monitor list. The file also builds the frame images
 * over the GDI buffer on a desktop resize.
 */
#include "xf_disp.h"

#include <X11/Xutil.h>
#include <X11/extensions/Xrandr.h>
#include <freerdp/event.h>
#include <freerdp/gdi/gdi.h>
#include <winpr/sysinfo.h>
#include <winpr/wlog.h>

#include <algorithm>
#include <cstdlib>
#include <vector>

#include "xf_client.h"
#include "xf_monitor.h"

#define TAG "com.freerdp.client.x11.disp"

// Any function can be assigned here, so the clock that xf_disp_send_resize throttles against can
// be replaced.
UINT64 (*xf_disp_tick_count)() = winpr_GetTickCount64;

namespace {

// Returns null when there is no context, so each event handler can bail out with one check.
xfDispContext* DispOf(void* context) {
    auto* xfc = static_cast<xf_context*>(context);
    return xfc != nullptr ? xfc->dispContext : nullptr;
}

// Only a desktop window could be made resizable, and remote applications
// have none.
bool SetWindowResizable(xfDispContext* xfDisp) {
    xf_context* xfc = xfDisp->xfc;
    // With no desktop window there is nothing to hint, and this counts as success.
    if (xfc->window == 0) {
        return true;
    }
    XSizeHints* hints = XAllocSizeHints();
    if (hints == nullptr) {
        return false;
    }
    // Limits the window to between 320x320 and 8192x8192 and anchors it at the top-left while it
    // is resized.
    hints->flags = PMinSize | PMaxSize | PWinGravity;
    hints->win_gravity = NorthWestGravity;
    hints->min_width = 320;
    hints->min_height = 320;
    hints->max_width = 8192;
    hints->max_height = 8192;
    xf_x11_lock(xfc, __func__);
    XSetWMNormalHints(xfc->display, xfc->window, hints);
    xf_x11_unlock(xfc, __func__);
    XFree(hints);
    return true;
}

bool FullscreenSettings(const xfDispContext* xfDisp) {
    return xfDisp->xfc->common.context.settings->Fullscreen != FALSE;
}

void OnActivated(void* context, ActivatedEventArgs* e) {
    xfDispContext* xfDisp = DispOf(context);
    if (xfDisp == nullptr || !xfDisp->activated || xfDisp->xfc->fullscreen) {
        return;
    }
    SetWindowResizable(xfDisp);
    // On the first activation only the hints are set. Later activations also send the current
    // target size.
    if (e != nullptr && e->firstActivation) {
        return;
    }
    xf_disp_send_resize(xfDisp);
}

void OnGraphicsReset(void* context, GraphicsResetEventArgs*) {
    xfDispContext* xfDisp = DispOf(context);
    if (xfDisp == nullptr || !xfDisp->activated || FullscreenSettings(xfDisp)) {
        return;
    }
    SetWindowResizable(xfDisp);
    xf_disp_send_resize(xfDisp);
}

// Runs on every timer event. Throttling and change checks in xf_disp_send_resize decide whether
// anything is sent.
void OnTimer(void* context, TimerEventArgs*) {
    xfDispContext* xfDisp = DispOf(context);
    if (xfDisp == nullptr || !xfDisp->activated || FullscreenSettings(xfDisp)) {
        return;
    }
    xf_disp_send_resize(xfDisp);
}

// Unknown or out-of-range values fall back to landscape, so the server gets one of the four
// orientations.
UINT32 Orientation(UINT32 value) {
    switch (value) {
        case ORIENTATION_PORTRAIT:
        case ORIENTATION_LANDSCAPE_FLIPPED:
        case ORIENTATION_PORTRAIT_FLIPPED:
            return value;
        default:
            return ORIENTATION_LANDSCAPE;
    }
}

// The image kind the session draws with, over the given pixels.
XImage* CreateImage(xf_context* xfc, char* pixels, UINT32 width, UINT32 height, int stride) {
    // The image does not copy pixels; it reads from the given buffer. Both bit and byte order are
    // forced to LSBFirst to match that buffer.
    XImage* image = XCreateImage(xfc->display, xfc->visual, static_cast<unsigned>(xfc->depth),
                                 ZPixmap, 0, pixels, width, height, xfc->scanlinePad, stride);
    if (image != nullptr) {
        image->byte_order = LSBFirst;
        image->bitmap_bit_order = LSBFirst;
    }
    return image;
}

}  // namespace

xfDispContext* xf_disp_new(xf_context* xfc) {
    if (xfc == nullptr) {
        return nullptr;
    }
    rdpContext* context = &xfc->common.context;
    rdpSettings* settings = context->settings;
    if (settings == nullptr || context->pubSub == nullptr) {
        return nullptr;
    }
    // calloc zeroes every field: activated, the last-sent scale factors and orientation, and
    // lastSentDate all start at zero.
    auto* xfDisp = static_cast<xfDispContext*>(calloc(1, sizeof(xfDispContext)));
    if (xfDisp == nullptr) {
        return nullptr;
    }
    xfDisp->xfc = xfc;
    if (xfc->display != nullptr &&
        XRRQueryExtension(xfc->display, &xfDisp->eventBase, &xfDisp->errorBase)) {
        xfDisp->haveXRandr = TRUE;
    }
    // Target and last-sent start equal at the desktop size. A first send therefore needs the size
    // to change, or orientation, scale or fullscreen to differ from these zeroed values.
    xfDisp->lastSentWidth = xfDisp->targetWidth = static_cast<int>(settings->DesktopWidth);
    xfDisp->lastSentHeight = xfDisp->targetHeight = static_cast<int>(settings->DesktopHeight);
    PubSub_SubscribeActivated(context->pubSub, OnActivated);
    PubSub_SubscribeGraphicsReset(context->pubSub, OnGraphicsReset);
    PubSub_SubscribeTimer(context->pubSub, OnTimer);
    return xfDisp;
}

// Unsubscribes before freeing, so no later event reaches a freed record through DispOf.
void xf_disp_free(xfDispContext* xfDisp) {
    if (xfDisp == nullptr) {
        return;
    }
    wPubSub* pubSub = xfDisp->xfc->common.context.pubSub;
    if (pubSub != nullptr) {
        PubSub_UnsubscribeActivated(pubSub, OnActivated);
        PubSub_UnsubscribeGraphicsReset(pubSub, OnGraphicsReset);
        PubSub_UnsubscribeTimer(pubSub, OnTimer);
    }
    // A channel still linked must not call back into the freed record.
    if (xfDisp->disp != nullptr && xfDisp->disp->custom == xfDisp) {
        xfDisp->disp->custom = nullptr;
    }
    free(xfDisp);
}

// Links the record and the channel both ways; xf_DisplayControlCaps and xf_disp_send_layout rely
// on disp->custom.
BOOL xf_disp_init(xfDispContext* xfDisp, DispClientContext* disp) {
    if (xfDisp == nullptr || disp == nullptr) {
        return FALSE;
    }
    rdpSettings* settings = xfDisp->xfc->common.context.settings;
    if (settings == nullptr) {
        return FALSE;
    }
    xfDisp->disp = disp;
    disp->custom = xfDisp;
    // Without DynamicResolutionUpdate the caps callback is not set, and activated stays false.
    if (settings->DynamicResolutionUpdate) {
        disp->DisplayControlCaps = xf_DisplayControlCaps;
        // Asks for RandR screen-change events on the root window. xf_disp_handle_xevent turns
        // these into a full monitor layout.
        if (settings->Fullscreen) {
            xf_context* xfc = xfDisp->xfc;
            xf_x11_lock(xfc, __func__);
            XRRSelectInput(xfc->display, RootWindowOfScreen(xfc->screen), RRScreenChangeNotifyMask);
            xf_x11_unlock(xfc, __func__);
        }
    }
    return TRUE;
}

BOOL xf_disp_uninit(xfDispContext* xfDisp, DispClientContext* disp) {
    if (xfDisp == nullptr || disp == nullptr) {
        return FALSE;
    }
    if (disp->custom == xfDisp) {
        disp->custom = nullptr;
    }
    xfDisp->disp = nullptr;
    return TRUE;
}

UINT xf_DisplayControlCaps(DispClientContext* disp, UINT32 maxNumMonitors,
                           UINT32 maxMonitorAreaFactorA, UINT32 maxMonitorAreaFactorB) {
    auto* xfDisp = disp != nullptr ? static_cast<xfDispContext*>(disp->custom) : nullptr;
    if (xfDisp == nullptr) {
        return ERROR_INVALID_PARAMETER;
    }
    WLog_DBG(TAG,
             "DisplayControlCapsPdu: MaxNumMonitors: %" PRIu32 " MaxMonitorAreaFactorA: %" PRIu32
             " MaxMonitorAreaFactorB: %" PRIu32,
             maxNumMonitors, maxMonitorAreaFactorA, maxMonitorAreaFactorB);
    // Until this caps reply arrives, xf_disp_send_resize and every event handler do nothing.
    xfDisp->activated = TRUE;
    if (FullscreenSettings(xfDisp)) {
        return CHANNEL_RC_OK;
    }
    WLog_DBG(TAG, "DisplayControlCapsPdu: setting the window as resizable");
    return SetWindowResizable(xfDisp) ? CHANNEL_RC_OK : CHANNEL_RC_NO_MEMORY;
}

// Returns TRUE whenever nothing needs sending, whether inactive, throttled or unchanged. FALSE
// means only that the channel has no send function or the send failed.
BOOL xf_disp_send_resize(xfDispContext* xfDisp) {
    if (xfDisp == nullptr || !xfDisp->activated || xfDisp->disp == nullptr) {
        return TRUE;
    }
    xf_context* xfc = xfDisp->xfc;
    rdpSettings* settings = xfc->common.context.settings;
    const UINT64 now = xf_disp_tick_count();
    // Unsigned difference of tick counts, so a call within kDispResizeInterval of the last attempt
    // is skipped and left to a later timer event.
    if (now - xfDisp->lastSentDate < kDispResizeInterval) {
        return TRUE;
    }
    // Skips the send when every value the layout carries, plus the fullscreen flag, matches the
    // last successful send.
    if (xfDisp->lastSentWidth == xfDisp->targetWidth &&
        xfDisp->lastSentHeight == xfDisp->targetHeight &&
        xfDisp->lastSentDesktopOrientation == settings->DesktopOrientation &&
        xfDisp->lastSentDesktopScaleFactor == settings->DesktopScaleFactor &&
        xfDisp->lastSentDeviceScaleFactor == settings->DeviceScaleFactor &&
        xfDisp->fullscreen == xfc->fullscreen) {
        return TRUE;
    }
    // Set before sending, so a failed send also starts a new throttle interval.
    xfDisp->lastSentDate = now;
    if (xfDisp->disp->SendMonitorLayout == nullptr) {
        return FALSE;
    }
    DISPLAY_CONTROL_MONITOR_LAYOUT layout = {};
    layout.Flags = DISPLAY_CONTROL_MONITOR_PRIMARY;
    layout.Left = 0;
    layout.Top = 0;
    layout.Width = static_cast<UINT32>(xfDisp->targetWidth);
    layout.Height = static_cast<UINT32>(xfDisp->targetHeight);
    // Millimetres at 75 dots per inch, reckoned in single precision.
    layout.PhysicalWidth =
        static_cast<UINT32>(static_cast<float>(xfDisp->targetWidth / 75) * 25.4f);
    // Worked example: width 1920 gives 1920 / 75 = 25 in integers, times 25.4 is 635; height 1080
    // gives 14 × 25.4 = 355.6, cut to 355.
    layout.PhysicalHeight =
        static_cast<UINT32>(static_cast<float>(xfDisp->targetHeight / 75) * 25.4f);
    layout.Orientation = settings->DesktopOrientation;
    layout.DesktopScaleFactor = settings->DesktopScaleFactor;
    layout.DeviceScaleFactor = settings->DeviceScaleFactor;
    if (xfDisp->disp->SendMonitorLayout(xfDisp->disp, 1, &layout) != CHANNEL_RC_OK) {
        return FALSE;
    }
    // Recorded only after a successful send, so after a failure the change check sees a difference
    // and the next call tries again.
    xfDisp->lastSentWidth = xfDisp->targetWidth;
    xfDisp->lastSentHeight = xfDisp->targetHeight;
    xfDisp->lastSentDesktopOrientation = settings->DesktopOrientation;
    xfDisp->lastSentDesktopScaleFactor = settings->DesktopScaleFactor;
    xfDisp->lastSentDeviceScaleFactor = settings->DeviceScaleFactor;
    xfDisp->fullscreen = xfc->fullscreen;
    return TRUE;
}

// The caller supplies the monitors, which are converted one to one into channel layouts in a
// temporary array.
UINT xf_disp_send_layout(DispClientContext* disp, const rdpMonitor* monitors, UINT32 count) {
    if (disp == nullptr || monitors == nullptr || count == 0) {
        // An empty layout is no request the server could follow.
        WLog_ERR(TAG, "no monitor to send in the layout");
        return ERROR_INVALID_PARAMETER;
    }
    auto* layouts = static_cast<DISPLAY_CONTROL_MONITOR_LAYOUT*>(
        calloc(count, sizeof(DISPLAY_CONTROL_MONITOR_LAYOUT)));
    if (layouts == nullptr) {
        return CHANNEL_RC_NO_MEMORY;
    }
    // With no linked record, both scale factors stay zero from calloc.
    rdpSettings* settings = nullptr;
    if (auto* xfDisp = static_cast<xfDispContext*>(disp->custom)) {
        settings = xfDisp->xfc->common.context.settings;
    }
    for (UINT32 i = 0; i < count; i++) {
        const rdpMonitor& monitor = monitors[i];
        DISPLAY_CONTROL_MONITOR_LAYOUT& layout = layouts[i];
        layout.Flags = monitor.is_primary ? DISPLAY_CONTROL_MONITOR_PRIMARY : 0;
        layout.Left = monitor.x;
        layout.Top = monitor.y;
        layout.Width = static_cast<UINT32>(monitor.width);
        layout.Height = static_cast<UINT32>(monitor.height);
        layout.PhysicalWidth = monitor.attributes.physicalWidth;
        layout.PhysicalHeight = monitor.attributes.physicalHeight;
        layout.Orientation = Orientation(monitor.attributes.orientation);
        if (settings != nullptr) {
            layout.DesktopScaleFactor = settings->DesktopScaleFactor;
            layout.DeviceScaleFactor = settings->DeviceScaleFactor;
        }
    }
    UINT ret = CHANNEL_RC_OK;
    // A channel without a send function counts as success.
    if (disp->SendMonitorLayout != nullptr) {
        ret = disp->SendMonitorLayout(disp, count, layouts);
    }
    free(layouts);
    return ret;
}

// Returns TRUE for events this module does not handle. FALSE means bad arguments or a layout send
// that failed.
BOOL xf_disp_handle_xevent(xf_context* xfc, const XEvent* event) {
    if (xfc == nullptr || event == nullptr || xfc->dispContext == nullptr) {
        return FALSE;
    }
    xfDispContext* xfDisp = xfc->dispContext;
    if (!xfDisp->haveXRandr || xfDisp->disp == nullptr ||
        event->type != xfDisp->eventBase + RRScreenChangeNotify) {
        return TRUE;
    }
    rdpSettings* settings = xfc->common.context.settings;
    UINT32 maxWidth = 0;
    UINT32 maxHeight = 0;
    xf_detect_monitors(xfc, &maxWidth, &maxHeight);
    // Clamped to the array size, so a monitor count larger than the allocated definitions is never
    // read past the end.
    const UINT32 count = std::min(settings->MonitorCount, settings->MonitorDefArraySize);
    return xf_disp_send_layout(xfDisp->disp, settings->MonitorDefArray, count) == CHANNEL_RC_OK;
}

// Safe to call when either image is missing. Each pointer is cleared after it is destroyed.
void xf_destroy_frame_images(xf_context* xfc) {
    if (xfc->image != nullptr) {
        xfc->image->data = nullptr;  // the pixels belong to the GDI surface
        XDestroyImage(xfc->image);
        xfc->image = nullptr;
    }
    if (xfc->transBgImage != nullptr) {
        XDestroyImage(xfc->transBgImage);  // with its own buffer
        xfc->transBgImage = nullptr;
    }
}

// Replaces both images. The frame image wraps the GDI primary buffer; the staging image owns a
// zeroed buffer. Either both exist on return or neither does.
bool xf_create_frame_images(xf_context* xfc, UINT32 width, UINT32 height) {
    xf_destroy_frame_images(xfc);
    rdpGdi* gdi = xfc->common.context.gdi;
    const int stride = static_cast<int>(gdi->stride);
    xfc->image =
        CreateImage(xfc, reinterpret_cast<char*>(gdi->primary_buffer), width, height, stride);
    if (xfc->image != nullptr) {
        // Rounds bits up to whole bytes: 32 bpp gives 4, 24 bpp gives 3.
        const size_t pixelBytes = (static_cast<size_t>(xfc->image->bits_per_pixel) + 7) / 8;
        // The staging image shares the frame's stride, so its buffer holds
        // whole strides even where they are wider than the pixels.
        const size_t row =
            std::max(static_cast<size_t>(width) * pixelBytes, static_cast<size_t>(gdi->stride));
        // Worked example: width 1000 at 4 bytes is 4000, and a GDI stride of 4096 makes each row
        // 4096, so the buffer is height × 4096 bytes.
        char* buffer = static_cast<char*>(calloc(height, row));
        if (buffer != nullptr) {
            xfc->transBgImage = CreateImage(xfc, buffer, width, height, static_cast<int>(row));
            if (xfc->transBgImage == nullptr) {
                free(buffer);
            }
        }
    }
    if (xfc->image == nullptr || xfc->transBgImage == nullptr) {
        WLog_ERR(TAG, "the frame images of %" PRIu32 "x%" PRIu32 " could not be made", width,
                 height);
        xf_destroy_frame_images(xfc);
        return false;
    }
    return true;
}

// The frame images point into the GDI buffer, so they are rebuilt after gdi_resize. The X11 lock
// is held throughout so other locked X11 work never sees them half rebuilt.
BOOL xf_sw_desktop_resize(rdpContext* context) {
    auto* xfc = reinterpret_cast<xf_context*>(context);
    rdpSettings* settings = context->settings;
    rdpGdi* gdi = context->gdi;
    const UINT32 width = settings->DesktopWidth;
    const UINT32 height = settings->DesktopHeight;
    xf_x11_lock(xfc, __func__);
    if (!gdi_resize(gdi, width, height)) {
        xf_x11_unlock(xfc, __func__);
        return FALSE;
    }
    const bool ok = xf_create_frame_images(xfc, width, height) && xf_resize_primary(xfc);
    xf_x11_unlock(xfc, __func__);
    return ok ? TRUE : FALSE;
}
