/*
 * Finds the local monitors and work area and describes a single remote monitor to the session.
 * xf_detect_monitors lists monitors through RandR 1.5 or Xinerama and picks the one under the
 * pointer the first time, keeping it in MonitorIds[0]. It reads the current desktop's work area
 * from the window manager's root properties, falling back to the monitor or the whole screen. It
 * then writes one primary monitor entry moved to the origin, the virtual screen area and the
 * largest desktop size allowed.
 */
#include "xf_monitor.h"

#include <X11/Xatom.h>
#include <X11/extensions/Xinerama.h>
#include <X11/extensions/Xrandr.h>
#include <winpr/wlog.h>

#include <algorithm>
#include <iterator>
#include <vector>

#include "xf_client.h"

#define TAG "com.freerdp.client.x11"

namespace {

// A CARDINAL list property of the root window, at most `count` values.
bool RootCardinals(xf_context* xfc, Atom property, long count, std::vector<long>* values) {
    // Reads up to count values from offset 0. Format-32 data arrives from Xlib as C longs, hence
    // the cast. Fails on a None atom, a failed read, a wrong type or format, or no items; data is
    // freed whenever it was returned.
    Atom type = None;
    int format = 0;
    unsigned long items = 0;
    unsigned long after = 0;
    unsigned char* data = nullptr;
    if (property == None ||
        XGetWindowProperty(xfc->display, RootWindowOfScreen(xfc->screen), property, 0, count, False,
                           XA_CARDINAL, &type, &format, &items, &after, &data) != Success) {
        return false;
    }
    bool ok = type == XA_CARDINAL && format == 32 && items > 0;
    if (ok) {
        const long* longs = reinterpret_cast<const long*>(data);
        values->assign(longs, longs + items);
    }
    if (data != nullptr) {
        XFree(data);
    }
    return ok;
}

int ListMonitors(xf_context* xfc, xf_monitor_info* monitors) {
    Display* display = xfc->display;
    int count = 0;
    int eventBase = 0;
    int errorBase = 0;
    int major = 0;
    int minor = 0;
    if (XRRQueryExtension(display, &eventBase, &errorBase) &&
        XRRQueryVersion(display, &major, &minor) && major * 100 + minor >= 105) {
        XRRMonitorInfo* list =
            XRRGetMonitors(display, RootWindowOfScreen(xfc->screen), True, &count);
        if (list == nullptr) {
            return 0;
        }
        // Reporting more monitors than kMaxMonitors yields no monitors at all, not a partial list.
        if (count > kMaxMonitors) {
            count = 0;
        }
        for (int i = 0; i < count; i++) {
            monitors[i].area.left = static_cast<UINT16>(list[i].x);
            monitors[i].area.top = static_cast<UINT16>(list[i].y);
            // Right and bottom are inclusive: x 1920 with width 1920 gives left 1920 and right
            // 3839, each cut to 16 bits.
            monitors[i].area.right = static_cast<UINT16>(list[i].x + list[i].width - 1);
            monitors[i].area.bottom = static_cast<UINT16>(list[i].y + list[i].height - 1);
            monitors[i].primary = list[i].primary > 0;
        }
        XRRFreeMonitors(list);
        return count;
    }
    if (XineramaQueryExtension(display, &eventBase, &errorBase) && XineramaIsActive(display)) {
        XineramaScreenInfo* screens = XineramaQueryScreens(display, &count);
        if (screens == nullptr) {
            return 0;
        }
        if (count > kMaxMonitors) {
            count = 0;
        }
        for (int i = 0; i < count; i++) {
            monitors[i].area.left = static_cast<UINT16>(screens[i].x_org);
            monitors[i].area.top = static_cast<UINT16>(screens[i].y_org);
            monitors[i].area.right = static_cast<UINT16>(screens[i].x_org + screens[i].width - 1);
            monitors[i].area.bottom = static_cast<UINT16>(screens[i].y_org + screens[i].height - 1);
            // Xinerama marks no primary screen.
            monitors[i].primary = FALSE;
        }
        XFree(screens);
        return count;
    }
    return 0;
}

}  // namespace

// _NET_WORKAREA holds x, y, width and height per desktop, and up to 32 desktops are read. Desktop
// 2 uses entries 8 to 11. A negative desktop or one beyond the entries read fails, and the caller
// falls back.
BOOL xf_GetCurrentWorkArea(xf_context* xfc) {
    std::vector<long> desktop;
    std::vector<long> areas;
    if (!RootCardinals(xfc, xfc->atoms.NET_CURRENT_DESKTOP, 1, &desktop) ||
        !RootCardinals(xfc, xfc->atoms.NET_WORKAREA, 4 * 32, &areas)) {
        return FALSE;
    }
    const size_t current = static_cast<size_t>(desktop[0]);
    if (desktop[0] < 0 || areas.size() < 4 * (current + 1)) {
        return FALSE;
    }
    xfc->workArea.x = static_cast<INT32>(areas[4 * current]);
    xfc->workArea.y = static_cast<INT32>(areas[4 * current + 1]);
    xfc->workArea.width = static_cast<INT32>(areas[4 * current + 2]);
    xfc->workArea.height = static_cast<INT32>(areas[4 * current + 3]);
    return TRUE;
}

BOOL xf_detect_monitors(xf_context* xfc, UINT32* maxWidth, UINT32* maxHeight) {
    if (xfc == nullptr || maxWidth == nullptr || maxHeight == nullptr ||
        xfc->common.context.settings == nullptr) {
        return FALSE;
    }
    rdpSettings* settings = xfc->common.context.settings;
    *maxWidth = settings->DesktopWidth;
    *maxHeight = settings->DesktopHeight;

    int pointerX = 0;
    int pointerY = 0;
    Window root = 0;
    Window child = 0;
    int winX = 0;
    int winY = 0;
    unsigned int mask = 0;
    if (!XQueryPointer(xfc->display, RootWindowOfScreen(xfc->screen), &root, &child, &pointerX,
                       &pointerY, &winX, &winY, &mask)) {
        // If the pointer cannot be read it counts as being at the origin.
        pointerX = 0;
        pointerY = 0;
    }
    xf_virtual_screen& vscreen = xfc->vscreen;
    vscreen.nmonitors = ListMonitors(xfc, vscreen.monitors);
    std::fill(std::begin(xfc->fullscreenMonitors), std::end(xfc->fullscreenMonitors), 0u);

    // When no monitor contains the pointer, monitor 0 is used.
    UINT32 current = 0;
    for (int i = 0; i < vscreen.nmonitors; i++) {
        const xf_area16& a = vscreen.monitors[i].area;
        if (pointerX >= a.left && pointerX <= a.right && pointerY >= a.top &&
            pointerY <= a.bottom) {
            current = static_cast<UINT32>(i);
            break;
        }
    }
    const UINT32 underPointer = current;
    if (settings->NumMonitorIds == 0) {
        // The monitor under the pointer at the first detection stays the
        // session's monitor.
        settings->MonitorIds[0] = current;
        settings->NumMonitorIds = 1;
    }
    // Later calls use the stored id even when the current list no longer has that monitor.
    current = settings->MonitorIds[0];

    // Fallback: the chosen monitor's bounds, or the whole screen when that monitor is gone or
    // several ids are set.
    if (!xf_GetCurrentWorkArea(xfc)) {
        if (settings->NumMonitorIds == 1 && current < static_cast<UINT32>(vscreen.nmonitors)) {
            const xf_area16& a = vscreen.monitors[current].area;
            xfc->workArea = {a.left, a.top, a.right - a.left + 1, a.bottom - a.top + 1};
        } else {
            xfc->workArea = {0, 0, WidthOfScreen(xfc->screen), HeightOfScreen(xfc->screen)};
        }
    }
    // Fullscreen may use the whole X screen; a window is limited to the work area.
    if (settings->Fullscreen) {
        *maxWidth = static_cast<UINT32>(WidthOfScreen(xfc->screen));
        *maxHeight = static_cast<UINT32>(HeightOfScreen(xfc->screen));
    } else {
        *maxWidth = static_cast<UINT32>(xfc->workArea.width);
        *maxHeight = static_cast<UINT32>(xfc->workArea.height);
    }
    // With no monitors, the maxima stay as set above and no monitor entry is sent.
    if (vscreen.nmonitors == 0) {
        settings->MonitorCount = 0;
        return TRUE;
    }
    rdpMonitor& entry = settings->MonitorDefArray[0];
    entry = {};
    if (current < static_cast<UINT32>(vscreen.nmonitors)) {
        const xf_area16& chosen = vscreen.monitors[current].area;
        entry.x = chosen.left;
        entry.y = chosen.top;
        entry.width = chosen.right - chosen.left + 1;
        entry.height = chosen.bottom - chosen.top + 1;
    } else {
        // A screen change took the chosen monitor away: the monitor under
        // the pointer stands in, no larger than the desktop may be.
        current = underPointer;
        const xf_area16& a = vscreen.monitors[current].area;
        entry.x = a.left;
        entry.y = a.top;
        entry.width = static_cast<INT32>(std::min<UINT32>(a.right - a.left + 1, *maxWidth));
        entry.height = static_cast<INT32>(std::min<UINT32>(a.bottom - a.top + 1, *maxHeight));
    }
    entry.orig_screen = current;
    entry.is_primary = TRUE;
    // The shift records the monitor's origin, and the entry is then moved to (0, 0). For example,
    // a monitor at (1920, 0) of 1920x1080 gives a shift of (1920, 0) and the entry (0, 0, 1920,
    // 1080).
    settings->MonitorLocalShiftX = static_cast<UINT32>(entry.x);
    settings->MonitorLocalShiftY = static_cast<UINT32>(entry.y);
    settings->MonitorCount = 1;
    std::fill(std::begin(xfc->fullscreenMonitors), std::end(xfc->fullscreenMonitors), current);

    // The virtual screen spans the entry's width from 0 and the work area's rows. A work area with
    // y 28 and height 1052 gives top 28 and bottom 1079. The maxima are then capped to this area.
    vscreen.area.left = 0;
    vscreen.area.right = static_cast<UINT16>(entry.width - 1);
    vscreen.area.top = static_cast<UINT16>(xfc->workArea.y);
    vscreen.area.bottom = static_cast<UINT16>(xfc->workArea.y + xfc->workArea.height - 1);

    entry.x -= static_cast<INT32>(settings->MonitorLocalShiftX);
    entry.y -= static_cast<INT32>(settings->MonitorLocalShiftY);

    *maxWidth =
        std::min(*maxWidth, static_cast<UINT32>(vscreen.area.right - vscreen.area.left + 1));
    *maxHeight =
        std::min(*maxHeight, static_cast<UINT32>(vscreen.area.bottom - vscreen.area.top + 1));
    settings->SupportMonitorLayoutPdu = TRUE;
    return TRUE;
}
