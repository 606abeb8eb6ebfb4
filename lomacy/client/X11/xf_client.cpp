/*
 * The X11 front end of the RDP session. RdpClientEntry hands FreeRDP the context size and the
 * functions for global set-up, context construction and destruction, start and stop. Construction
 * opens the display, locks, wake-up events, visual, colormap, font set, input method and shell
 * session objects step by step, and xf_context_destroy frees whatever of these was made. Start
 * runs xf_client_thread, which connects and then waits on the terminate event, a periodic timer,
 * the X connection and FreeRDP's handles, pumping X events and channel data until disconnect. The
 * connect hooks fill settings and build drawing surfaces, and after-disconnect tears them down; X
 * access goes through xf_x11_lock, and border-window state through xf_bw_lock, which takes the X
 * lock and then border_mutex.
 */
#include "xf_client.h"

#include <X11/XKBlib.h>
#include <X11/Xatom.h>
#include <X11/extensions/Xrender.h>
#include <freerdp/client/cmdline.h>
#include <freerdp/event.h>
#include <freerdp/gdi/dc.h>
#include <freerdp/gdi/gdi.h>
#include <freerdp/log.h>
#include <sys/prctl.h>
#include <unistd.h>
#include <winpr/synch.h>
#include <winpr/sysinfo.h>
#include <winpr/thread.h>
#include <winpr/wlog.h>

#include <atomic>
#include <clocale>
#include <cstring>
#include <memory>
#include <vector>

#include "xf_border.h"
#include "xf_channels.h"
#include "xf_cliprdr.h"
#include "xf_disp.h"
#include "xf_event.h"
#include "xf_gdi.h"
#include "xf_graphics.h"
#include "xf_idle.h"
#include "xf_keyboard.h"
#include "xf_monitor.h"
#include "xf_printer.h"
#include "xf_rail.h"
#include "xf_shell_channel.h"
#include "xf_shell_session.h"
#include "xf_startup.h"

#define TAG "com.freerdp.client.x11"

// The shell session's state. The write channel is atomic because the send lambda reads it while
// xf_shell_link_writer may replace it. The session is owned here, so deleting this record ends it.
struct xf_session_objects {
    xf_shell_settings shellSettings;
    std::atomic<ShellWriteContext*> write{nullptr};
    std::unique_ptr<XfShellSession> shell;
};

namespace {

// Room for the loop's wait: three handles are the client's own, and the remaining 61 are offered
// to freerdp_get_event_handles.
constexpr DWORD kMaxHandles = 64;

// The locale comes from the environment; if Xlib cannot handle it, global set-up fails before any
// connection is tried.
BOOL xfreerdp_client_global_init() {
    setlocale(LC_ALL, "");
    if (!XSupportsLocale()) {
        WLog_ERR(TAG, "does not support locale %s.", setlocale(LC_ALL, nullptr));
        return FALSE;
    }
    // SIGTERM goes to a thread of its own, which hands it to the terminate
    // handler; this runs on the first thread before any other starts.
    return xf_ext_handle_signals() == 0;
}

void xfreerdp_client_global_uninit() {}

// Replaces Xlib's default handler, which ends the process, so an X error is only logged and the
// session goes on.
int my_xf_error_handler(Display* display, XErrorEvent* event) {
    char text[256] = {};
    XGetErrorText(display, event->error_code, text, sizeof text - 1);
    WLog_ERR(TAG, "%s", text);
    return 0;
}

// Aborting the connection makes the client thread's freerdp_shall_disconnect or handle check fail,
// which ends its loop.
void xf_on_terminate_event(void* context, TerminateEventArgs*) {
    freerdp_abort_connect(static_cast<rdpContext*>(context)->instance);
}

BOOL xf_logon_error_info(freerdp*, UINT32 data, UINT32 type) {
    WLog_INFO(TAG, "Logon Error Info %s [%s]", freerdp_get_logon_error_info_data(data),
              freerdp_get_logon_error_info_type(type));
    return TRUE;
}

// Each update starts with nothing invalid in the drawing surface.
BOOL xf_begin_paint(rdpContext* context) {
    HGDI_WND hwnd = context->gdi->primary->hdc->hwnd;
    // The invalid region is marked empty and the rectangle count reset, so EndPaint sees only what
    // this update drew.
    hwnd->invalid->null = TRUE;
    hwnd->ninvalid = 0;
    return TRUE;
}

// The bounding rectangle of what the update changed goes to the application
// windows once.
BOOL xf_sw_end_paint(rdpContext* context) {
    rdpGdi* gdi = context->gdi;
    // While the server has suppressed output nothing is painted, yet TRUE is returned so the
    // update does not count as failed.
    if (gdi->suppressOutput) {
        return TRUE;
    }
    return xf_paint_invalid_area(reinterpret_cast<xf_context*>(context), gdi->primary->hdc->hwnd);
}

BOOL xf_ring_bell(rdpContext* context, const PLAY_SOUND_UPDATE*) {
    auto* xfc = reinterpret_cast<xf_context*>(context);
    xf_x11_lock(xfc, __func__);
    XkbBell(xfc->display, None, 100, None);
    xf_x11_unlock(xfc, __func__);
    return TRUE;
}

void xf_set_use_border_win(xf_context* xfc) {
    // Configuration value 0 asks the desktop whether border windows work, 1 forces them on, 2
    // forces them off, and any other value turns them off. The choice is made before the visual,
    // depth and colormap are picked, because it decides all three.
    switch (g_lomacy_conf.border_window_type) {
        case 0:
            xfc->useBorderWin = xf_is_support_border_window(xfc);
            if (xfc->useBorderWin) {
                WLog_INFO(TAG,
                          "auto borderwin and system support border window, set useBorderWin "
                          "true");
            } else {
                WLog_WARN(TAG,
                          "auto borderwin but system donot support border window, set "
                          "useBorderWin false");
            }
            break;
        case 1:
            xfc->useBorderWin = TRUE;
            WLog_WARN(TAG, "force borderwin, set useBorderWin true");
            break;
        case 2:
            xfc->useBorderWin = FALSE;
            WLog_WARN(TAG, "force no borderwin, set useBorderWin false");
            break;
        default:
            xfc->useBorderWin = FALSE;
            WLog_WARN(TAG, "unknow borderwin type %d, set useBorderWin false",
                      static_cast<int>(g_lomacy_conf.border_window_type));
            break;
    }
}

// The root window's TrueColor visual and the scanline pad of the depth.
bool xf_get_pixmap_info(xf_context* xfc) {
    int count = 0;
    XPixmapFormatValues* formats = XListPixmapFormats(xfc->display, &count);
    if (formats == nullptr) {
        WLog_ERR(TAG, "XListPixmapFormats failed");
        return false;
    }
    // The scanline pad of the first format with the context's depth is taken. If no format
    // matches, scanlinePad keeps its earlier value, and the final check fails when that value is
    // 0.
    for (int i = 0; i < count; i++) {
        if (formats[i].depth == xfc->depth) {
            xfc->scanlinePad = formats[i].scanline_pad;
            break;
        }
    }
    XFree(formats);
    XWindowAttributes attributes;
    if (XGetWindowAttributes(xfc->display, RootWindowOfScreen(xfc->screen), &attributes) == 0) {
        WLog_ERR(TAG, "XGetWindowAttributes failed");
        return false;
    }
    XVisualInfo wanted = {};
    wanted.c_class = TrueColor;
    wanted.screen = xfc->screenNumber;
    XVisualInfo* visuals =
        XGetVisualInfo(xfc->display, VisualClassMask | VisualScreenMask, &wanted, &count);
    if (visuals == nullptr) {
        WLog_ERR(TAG, "XGetVisualInfo failed");
        return false;
    }
    xfc->visual = nullptr;
    for (int i = 0; i < count; i++) {
        if (visuals[i].visual == attributes.visual) {
            xfc->visual = visuals[i].visual;
            // invert is set when the red mask misses the low byte: red_mask 0xFF0000 gives TRUE,
            // and 0x0000FF gives FALSE.
            xfc->invert = (visuals[i].red_mask & 0xFF) == 0;
            break;
        }
    }
    XFree(visuals);
    // Both the root window's visual and a pad must have been found; a visual alone still fails.
    return xfc->visual != nullptr && xfc->scanlinePad != 0;
}

void xf_intern_atoms(xf_context* xfc) {
    Display* d = xfc->display;
    xf_atoms& a = xfc->atoms;
    // Passing True returns None for an atom nobody has created, so without a window manager that
    // publishes these the supported list is not read.
    a.NET_SUPPORTED = XInternAtom(d, "_NET_SUPPORTED", True);
    a.NET_SUPPORTING_WM_CHECK = XInternAtom(d, "_NET_SUPPORTING_WM_CHECK", True);
    if (a.NET_SUPPORTED != None && a.NET_SUPPORTING_WM_CHECK != None) {
        Atom type = None;
        int format = 0;
        unsigned long count = 0;
        unsigned long after = 0;
        unsigned char* data = nullptr;
        // Up to 1024 atoms of the root window's supported list are read, and a copy is kept so
        // later support checks need no server round trip.
        if (XGetWindowProperty(d, RootWindowOfScreen(xfc->screen), a.NET_SUPPORTED, 0, 1024, False,
                               XA_ATOM, &type, &format, &count, &after, &data) == Success &&
            type == XA_ATOM && format == 32 && count > 0) {
            xfc->wmSupportedAtoms = static_cast<Atom*>(calloc(count, sizeof(Atom)));
            if (xfc->wmSupportedAtoms != nullptr) {
                memcpy(xfc->wmSupportedAtoms, data, count * sizeof(Atom));
                xfc->wmSupportedAtomCount = count;
            }
        }
        if (data != nullptr) {
            XFree(data);
        }
    }
    // atom() creates an atom when missing. listed() returns the atom only when the window
    // manager's list contains it, and None otherwise, so callers test support by comparing with
    // None.
    auto atom = [d](const char* name) { return XInternAtom(d, name, False); };
    auto listed = [xfc, &atom](const char* name) {
        Atom wanted = atom(name);
        for (unsigned long i = 0; i < xfc->wmSupportedAtomCount; i++) {
            if (xfc->wmSupportedAtoms[i] == wanted) {
                return wanted;
            }
        }
        return static_cast<Atom>(None);
    };
    a.XWAYLAND_MAY_GRAB_KEYBOARD = atom("_XWAYLAND_MAY_GRAB_KEYBOARD");
    a.NET_WM_ICON = atom("_NET_WM_ICON");
    a.MOTIF_WM_HINTS = atom("_MOTIF_WM_HINTS");
    a.NET_CURRENT_DESKTOP = atom("_NET_CURRENT_DESKTOP");
    a.NET_WORKAREA = atom("_NET_WORKAREA");
    // These three depend on the list: with no supported list copied, all three are None.
    a.NET_WM_STATE = listed("_NET_WM_STATE");
    a.NET_WM_STATE_FULLSCREEN = listed("_NET_WM_STATE_FULLSCREEN");
    a.NET_WM_STATE_MAXIMIZED_HORZ = atom("_NET_WM_STATE_MAXIMIZED_HORZ");
    a.NET_WM_STATE_MAXIMIZED_VERT = atom("_NET_WM_STATE_MAXIMIZED_VERT");
    a.NET_WM_STATE_ABOVE = atom("_NET_WM_STATE_ABOVE");
    a.NET_WM_FULLSCREEN_MONITORS = listed("_NET_WM_FULLSCREEN_MONITORS");
    a.NET_WM_NAME = atom("_NET_WM_NAME");
    a.NET_WM_PID = atom("_NET_WM_PID");
    a.NET_WM_WINDOW_TYPE = atom("_NET_WM_WINDOW_TYPE");
    a.NET_WM_WINDOW_TYPE_NORMAL = atom("_NET_WM_WINDOW_TYPE_NORMAL");
    a.NET_WM_WINDOW_TYPE_DIALOG = atom("_NET_WM_WINDOW_TYPE_DIALOG");
    a.NET_WM_WINDOW_TYPE_POPUP = atom("_NET_WM_WINDOW_TYPE_POPUP");
    a.NET_WM_WINDOW_TYPE_POPUP_MENU = atom("_NET_WM_WINDOW_TYPE_POPUP_MENU");
    a.NET_WM_WINDOW_TYPE_UTILITY = atom("_NET_WM_WINDOW_TYPE_UTILITY");
    a.NET_WM_WINDOW_TYPE_DROPDOWN_MENU = atom("_NET_WM_WINDOW_TYPE_DROPDOWN_MENU");
    a.NET_WM_STATE_SKIP_TASKBAR = atom("_NET_WM_STATE_SKIP_TASKBAR");
    a.NET_WM_STATE_SKIP_PAGER = atom("_NET_WM_STATE_SKIP_PAGER");
    a.NET_WM_MOVERESIZE = atom("_NET_WM_MOVERESIZE");
    a.NET_MOVERESIZE_WINDOW = atom("_NET_MOVERESIZE_WINDOW");
    a.UTF8_STRING = atom("UTF8_STRING");
    a.WM_PROTOCOLS = atom("WM_PROTOCOLS");
    a.WM_DELETE_WINDOW = atom("WM_DELETE_WINDOW");
    a.WM_STATE = atom("WM_STATE");
}

// Turns a physical button number, the position in a mapping plus one, into the flag value sent to
// the server. Buttons 8 and 97 share one value, 9 and 112 another, and any other number gives 0.
UINT16 xf_button_flags(int physical) {
    switch (physical) {
        case 1:
            return 0x1000;
        case 2:
            return 0x4000;
        case 3:
            return 0x2000;
        case 4:
            return 0x0278;
        case 5:
            return 0x0388;
        case 6:
            return 0x0588;
        case 7:
            return 0x0478;
        case 8:
        case 97:
            return 0x0001;
        case 9:
        case 112:
            return 0x0002;
        default:
            return 0;
    }
}

void xf_button_map_init(xf_context* xfc) {
    // Identity for buttons 1 to 9 and for 97 and 112 at indices 96 and 111; every other entry
    // stays 0, which xf_button_map_from skips.
    unsigned char mapping[112] = {};
    for (int p = 1; p <= 9; p++) {
        mapping[p - 1] = static_cast<unsigned char>(p);
    }
    mapping[96] = 97;
    mapping[111] = 112;
    // The pointer device's own mapping (UnmapButtons, never set here) waits
    // for the pointer input.
    xf_button_map_from(xfc, mapping, 112);
}

void xf_release_x(xf_context* xfc) {
    // Each part is checked and then nulled, so this runs on a partly made context and is harmless
    // when run again. The input method and font set go before XCloseDisplay because both need the
    // open connection.
    if (xfc->xim != nullptr) {
        XCloseIM(xfc->xim);
        xfc->xim = nullptr;
    }
    if (xfc->fontSet != nullptr) {
        XFreeFontSet(xfc->display, xfc->fontSet);
        xfc->fontSet = nullptr;
    }
    free(xfc->wmSupportedAtoms);
    xfc->wmSupportedAtoms = nullptr;
    xfc->wmSupportedAtomCount = 0;
    if (xfc->x11event != nullptr) {
        CloseHandle(xfc->x11event);
        xfc->x11event = nullptr;
    }
    if (xfc->display != nullptr) {
        XCloseDisplay(xfc->display);
        xfc->display = nullptr;
    }
    // The locks and the terminate event are closed last; the X lock functions must no longer be
    // called once this runs.
    for (HANDLE* handle : {&xfc->mutex, &xfc->border_mutex, &xfc->termEvent}) {
        if (*handle != nullptr) {
            CloseHandle(*handle);
            *handle = nullptr;
        }
    }
    free(xfc->visualInfo);
    xfc->visualInfo = nullptr;
}

// The step at which a test makes the construction fail; -1 for none.
std::atomic<int> g_failConstructionAt{-1};

// The X connection, the locks and events the session waits with, the visual
// and what windows are drawn with, then the session's objects. False at the
// first step that fails; what was made until then stays in the context for
// its one clean-up.
bool xf_client_make(xf_context* xfc) {
    // Whether the step at hand made its part; a test may fail any step, even
    // one whose part was made, which the clean-up must then free.
    int step = 0;
    // Counts every step, whether or not it succeeded. It reports failure when the step failed or
    // is the one a test picked. With g_failConstructionAt at 2, the border_mutex step fails even
    // though the mutex exists, and xf_context_destroy later closes it. Step numbers depend on
    // useBorderWin, because some steps are only counted on one branch.
    auto made = [&step](bool ok) { return step++ != g_failConstructionAt.load() && ok; };

    // The result decides whether xf_x11_lock uses Xlib's display lock or xfc->mutex; a failure is
    // only logged.
    xfc->useXThreads = XInitThreads();
    if (!xfc->useXThreads) {
        WLog_WARN(TAG, "XInitThreads() failure");
    }
    xfc->display = XOpenDisplay(nullptr);
    if (!made(xfc->display != nullptr)) {
        WLog_ERR(TAG, "failed to open display: %s", XDisplayName(nullptr));
        WLog_ERR(TAG, "Please check that the $DISPLAY environment variable is properly set.");
        return false;
    }
    xfc->mutex = CreateMutex(nullptr, FALSE, nullptr);
    if (!made(xfc->mutex != nullptr)) {
        WLog_ERR(TAG, "Could not create mutex!");
        return false;
    }
    xfc->border_mutex = CreateMutex(nullptr, FALSE, nullptr);
    if (!made(xfc->border_mutex != nullptr)) {
        WLog_ERR(TAG, "Could not create border_mutex!");
        return false;
    }
    xfc->osType = get_os_type();
    xf_set_use_border_win(xfc);

    xfc->xfds = ConnectionNumber(xfc->display);
    xfc->screenNumber = DefaultScreen(xfc->display);
    xfc->screen = ScreenOfDisplay(xfc->display, xfc->screenNumber);
    // With border windows, a 32-bit TrueColor visual and a colormap of its own are used, the pad
    // is fixed at 32, and xf_get_pixmap_info is skipped. Without them, the default depth and
    // colormap and the root window's visual are used.
    if (xfc->useBorderWin) {
        xfc->visualInfo = static_cast<XVisualInfo*>(calloc(1, sizeof(XVisualInfo)));
        if (!made(xfc->visualInfo != nullptr)) {
            WLog_ERR(TAG, "Calloc XVisualInfo failed!");
            return false;
        }
        if (!made(XMatchVisualInfo(xfc->display, xfc->screenNumber, 32, TrueColor,
                                   xfc->visualInfo) != 0)) {
            WLog_ERR(TAG, "XMatchVisualInfo failed!");
            return false;
        }
        xfc->depth = xfc->visualInfo->depth;
        xfc->visual = xfc->visualInfo->visual;
        xfc->scanlinePad = 32;
    } else {
        xfc->depth = DefaultDepthOfScreen(xfc->screen);
    }
    xfc->bigEndian = ImageByteOrder(xfc->display) == MSBFirst;
    // On the path without border windows, xf_get_pixmap_info below overwrites this from the
    // visual's red mask.
    xfc->invert = TRUE;
    xfc->complexRegions = TRUE;
    xf_intern_atoms(xfc);
    // Signalled when the X connection's descriptor is readable, so the client thread wakes for
    // incoming X events.
    xfc->x11event = CreateFileDescriptorEvent(nullptr, FALSE, FALSE, xfc->xfds, WINPR_FD_READ);
    if (!made(xfc->x11event != nullptr)) {
        WLog_ERR(TAG, "Could not create xfds event");
        return false;
    }
    if (xfc->useBorderWin) {
        xfc->colormap =
            XCreateColormap(xfc->display, RootWindowOfScreen(xfc->screen), xfc->visual, AllocNone);
        if (!made(xfc->colormap != 0)) {
            WLog_ERR(TAG, "Create colormap failed!");
            return false;
        }
    } else {
        xfc->colormap = DefaultColormap(xfc->display, xfc->screenNumber);
    }
    XSetErrorHandler(my_xf_error_handler);
    int major = XkbMajorVersion;
    int minor = XkbMinorVersion;
    xfc->xkbAvailable = XkbLibraryVersion(&major, &minor) &&
                        XkbQueryExtension(xfc->display, nullptr, nullptr, nullptr, &major, &minor);
    int eventBase = 0;
    int errorBase = 0;
    xfc->xrenderAvailable = XRenderQueryExtension(xfc->display, &eventBase, &errorBase);
    // When border windows are on, short-circuiting skips made(), so this step is not counted on
    // that path.
    if (!xfc->useBorderWin && !made(xf_get_pixmap_info(xfc))) {
        WLog_ERR(TAG, "Failed to get pixmap info");
        return false;
    }
    char** missing = nullptr;
    int missingCount = 0;
    char* fallback = nullptr;
    xfc->fontSet = XCreateFontSet(xfc->display, "-*-*-medium-r-normal-*-*-120-*-*-*-*", &missing,
                                  &missingCount, &fallback);
    // Missing charsets are tolerated and their list freed; only a null font set fails
    // construction.
    if (missing != nullptr) {
        XFreeStringList(missing);
    }
    if (!made(xfc->fontSet != nullptr)) {
        WLog_ERR(TAG, "Failed to Create fontset");
        return false;
    }
    // Tries the input methods now. A failed attempt re-registers this callback, so an input method
    // started later is still picked up.
    xf_im_instantiate_Callback(xfc->display, reinterpret_cast<XPointer>(xfc), nullptr);
    // Manual reset: once set it stays signalled, so every later check in the client thread sees
    // it.
    xfc->termEvent = CreateEvent(nullptr, TRUE, FALSE, nullptr);
    if (!made(xfc->termEvent != nullptr)) {
        WLog_ERR(TAG, "Failed to Create termEvent");
        return false;
    }
    // These are made after the counted steps; new throws instead of returning null, so they need
    // no check.
    xfc->railWindows = new xf_rail_table();
    xfc->objects = new xf_session_objects();
    xf_session_objects* objects = xfc->objects;
    // The send function writes through whichever channel is linked at the moment of sending, and
    // fails while none is. The copy keeps the caller's buffer unchanged.
    objects->shell = std::make_unique<XfShellSession>(
        xfc, &objects->shellSettings, [objects](const BYTE* message, size_t size) {
            ShellWriteContext* write = objects->write.load();
            if (write == nullptr) {
                WLog_ERR(TAG, "shell write channel is not connected");
                return false;
            }
            // Converted to network order in place as it is sent.
            std::vector<BYTE> copy(message, message + size);
            return shell_virtual_channel_write(write, copy.data()) == 0;
        });
    objects->shell->set_window_handler(
        [xfc](UINT16 type, UINT32 hwnd, const BYTE* body, UINT32 length) {
            return xf_rail_handle_message(xfc, type, hwnd, body, length);
        });
    return true;
}

BOOL xfreerdp_client_new(freerdp* instance, rdpContext* context) {
    auto* xfc = reinterpret_cast<xf_context*>(context);
    instance->PreConnect = xf_pre_connect;
    instance->PostConnect = xf_post_connect;
    instance->PostDisconnect = xf_after_disconnect;
    instance->LogonErrorInfo = xf_logon_error_info;
    instance->Authenticate = client_cli_authenticate;
    instance->GatewayAuthenticate = client_cli_gw_authenticate;
    instance->PresentGatewayMessage = client_cli_present_gateway_message;
    instance->VerifyCertificateEx = xf_verify_certificate;
    instance->VerifyChangedCertificateEx = xf_verify_changed_certificate;
    // Subscribed before construction, so the unsubscribe in xf_context_destroy always has a match,
    // even after a failed construction.
    PubSub_SubscribeTerminate(context->pubSub, xf_on_terminate_event);

    // On a failure FreeRDP frees the context through its free function,
    // xf_context_destroy, the one clean-up of what was made so far.
    if (!xf_client_make(xfc)) {
        return FALSE;
    }
    WLog_INFO(TAG, "init x11 client ok");
    return TRUE;
}

// Also frees a context whose construction stopped part way: each part is
// freed only when it was made.
void xf_context_destroy(freerdp*, rdpContext* context) {
    auto* xfc = reinterpret_cast<xf_context*>(context);
    if (xfc == nullptr) {
        return;
    }
    PubSub_UnsubscribeTerminate(context->pubSub, xf_on_terminate_event);
    // The border window goes before the shell objects and rail windows, and all of these go before
    // xf_release_x closes the display they use.
    xf_bw_shutdown(xfc);
    xf_bw_reset_init_info(xfc);
    delete xfc->objects;  // ends a start still waiting for its result
    xfc->objects = nullptr;
    // Clearing the table needs the display, so it is skipped when the connection was never opened;
    // the table itself is deleted either way.
    if (xfc->railWindows != nullptr && xfc->display != nullptr) {
        xf_rail_table_clear(xfc);
    }
    delete xfc->railWindows;
    xfc->railWindows = nullptr;
    xf_release_x(xfc);
    free(xfc->appPolcies);
    xfc->appPolcies = nullptr;
}

DWORD WINAPI xf_client_thread(LPVOID param);

int xfreerdp_client_start(rdpContext* context) {
    auto* xfc = reinterpret_cast<xf_context*>(context);
    // Nothing is started without a server name, and the thread receives the instance rather than
    // the context.
    if (context->settings->ServerHostname == nullptr) {
        WLog_ERR(TAG, "error: server hostname was not specified with /v:<server>[:port]");
        return -1;
    }
    xfc->common.thread = CreateThread(nullptr, 0, xf_client_thread, context->instance, 0, nullptr);
    if (xfc->common.thread == nullptr) {
        WLog_ERR(TAG, "failed to create client thread");
        return -1;
    }
    return 0;
}

int xf_client_stop_thread(rdpContext* context) {
    auto* xfc = reinterpret_cast<xf_context*>(context);
    // Aborting first lets the thread's waits and loop end, so the join below does not block
    // indefinitely.
    freerdp_abort_connect(context->instance);
    if (xfc->common.thread != nullptr) {
        WaitForSingleObject(xfc->common.thread, INFINITE);
        CloseHandle(xfc->common.thread);
        xfc->common.thread = nullptr;
    }
    return 0;
}

// Each surface is freed only when made, then zeroed so xf_create_window makes it again. drawTarget
// is cleared because it may name a freed pixmap.
void xf_destroy_drawing(xf_context* xfc) {
    xf_destroy_frame_images(xfc);
    for (Pixmap* pixmap :
         {&xfc->monoBitmap, &xfc->primaryPixmap, &xfc->texturePixmap, &xfc->movingPixmap}) {
        if (*pixmap != 0) {
            XFreePixmap(xfc->display, *pixmap);
            *pixmap = 0;
        }
    }
    xfc->drawTarget = 0;
    for (GC* gc : {&xfc->monoGc, &xfc->gc}) {
        if (*gc != nullptr) {
            XFreeGC(xfc->display, *gc);
            *gc = nullptr;
        }
    }
    if (xfc->drawable != 0) {
        XDestroyWindow(xfc->display, xfc->drawable);
        xfc->drawable = 0;
    }
    if (xfc->modifierMap != nullptr) {
        XFreeModifiermap(xfc->modifierMap);
        xfc->modifierMap = nullptr;
    }
}

// The hidden drawing window and the off-screen surfaces of the session.
bool xf_create_window(xf_context* xfc) {
    rdpGdi* gdi = xfc->common.context.gdi;
    // The drawing context survives between calls and is made only on the first one.
    if (xfc->hdc == nullptr) {
        xfc->hdc = gdi_CreateDC(gdi->dstFormat);
        if (xfc->hdc == nullptr) {
            return false;
        }
    }
    const UINT32 width = xfc->common.context.settings->DesktopWidth;
    const UINT32 height = xfc->common.context.settings->DesktopHeight;
    xf_x11_lock(xfc, __func__);
    Window root = RootWindowOfScreen(xfc->screen);
    if (xfc->drawable == 0) {
        // Of the windows' depth, so that the context and pixmaps made from it
        // fit the 32-bit windows the border windows need.
        XSetWindowAttributes attributes = {};
        attributes.colormap = xfc->colormap;
        xfc->drawable =
            XCreateWindow(xfc->display, root, 0, 0, 2, 2, 0, xfc->depth, InputOutput, xfc->visual,
                          CWBackPixel | CWBorderPixel | CWColormap, &attributes);
    }
    if (xfc->modifierMap != nullptr) {
        XFreeModifiermap(xfc->modifierMap);
    }
    // The modifier map is fetched afresh on each call, and the previous one freed.
    xfc->modifierMap = XGetModifierMapping(xfc->display);
    if (xfc->gc == nullptr) {
        XGCValues values = {};
        values.graphics_exposures = False;
        xfc->gc = XCreateGC(xfc->display, xfc->drawable, GCGraphicsExposures, &values);
    }
    // Each desktop-sized pixmap is made only when absent, at the depth chosen during construction.
    for (Pixmap* pixmap : {&xfc->primaryPixmap, &xfc->texturePixmap, &xfc->movingPixmap}) {
        if (*pixmap == 0) {
            *pixmap = XCreatePixmap(xfc->display, xfc->drawable, width, height, xfc->depth);
        }
    }
    xfc->drawTarget = xfc->primaryPixmap;
    if (xfc->monoBitmap == 0) {
        xfc->monoBitmap = XCreatePixmap(xfc->display, xfc->drawable, 8, 8, 1);
    }
    if (xfc->monoGc == nullptr) {
        xfc->monoGc = XCreateGC(xfc->display, xfc->monoBitmap, 0, nullptr);
    }
    XSetFunction(xfc->display, xfc->gc, GXcopy);
    XSetFillStyle(xfc->display, xfc->gc, FillSolid);
    XSetForeground(xfc->display, xfc->gc, BlackPixelOfScreen(xfc->screen));
    // The primary surface starts black, and drawing goes to it.
    XFillRectangle(xfc->display, xfc->primaryPixmap, xfc->gc, 0, 0, width, height);
    XFlush(xfc->display);
    const bool ok = xf_create_frame_images(xfc, width, height);
    // On failure everything made here is freed, so the next call starts from nothing.
    if (!ok) {
        xf_destroy_drawing(xfc);
    }
    xf_x11_unlock(xfc, __func__);
    return ok;
}

// The client library of this build publishes no timer event of its own, and
// what waits for one (the display-control layout) would never run: the loop's
// periodic timer stands in for it.
void xf_publish_timer(rdpContext* context) {
    TimerEventArgs e;
    EventArgsInit(&e, "xfreerdp");
    // The tick count lets subscribers measure time between these events.
    e.now = winpr_GetTickCount64();
    PubSub_OnTimer(context->pubSub, context, &e);
}

DWORD WINAPI xf_client_thread(LPVOID param) {
    auto* instance = static_cast<freerdp*>(param);
    rdpContext* context = instance->context;
    auto* xfc = reinterpret_cast<xf_context*>(context);
    prctl(PR_SET_NAME, "xf_client", 0, 0, 0);
    DWORD exitCode = 0;
    bool exitCodeSet = false;

    if (!freerdp_connect(instance)) {
        // A failed connection ends the thread with an exit code derived from FreeRDP's last error.
        exitCode =
            static_cast<DWORD>(xf_exit_code_from_last_error(freerdp_get_last_error(context)));
        WLog_INFO(TAG, "ExitThread %" PRIu32, exitCode);
        ExitThread(exitCode);
        return exitCode;
    }
    // AsyncInput, which this program never sets, would pump X events on an
    // input thread of its own; the pump stays on this thread.
    HANDLE timer = CreateWaitableTimerA(nullptr, FALSE, "mainloop-periodic-timer");
    if (timer == nullptr) {
        WLog_ERR(TAG, "failed to create timer");
        freerdp_disconnect(instance);
        ExitThread(0);
        return 0;
    }
    LARGE_INTEGER due = {};
    // A zero due time fires at once, then every 20 ms. The timer is auto-reset, so each period
    // wakes the wait once.
    if (!SetWaitableTimer(timer, &due, 20, nullptr, nullptr, FALSE)) {
        CloseHandle(timer);
        freerdp_disconnect(instance);
        ExitThread(0);
        return 0;
    }
    while (!freerdp_shall_disconnect(instance)) {
        HANDLE handles[kMaxHandles] = {};
        DWORD count = 0;
        // The fixed order makes WAIT_OBJECT_0 the terminate event and WAIT_OBJECT_0 + 1 the timer,
        // which the timer test below relies on.
        handles[count++] = xfc->termEvent;
        handles[count++] = timer;
        handles[count++] = xfc->x11event;
        if (freerdp_focus_required(instance)) {
            xf_keyboard_focus_in(xfc);
            xf_keyboard_focus_in(xfc);
        }
        // FreeRDP returning no handles is a failure that ends the loop.
        DWORD more = freerdp_get_event_handles(context, &handles[count], kMaxHandles - count);
        if (more == 0) {
            WLog_ERR(TAG, "freerdp_get_event_handles failed");
            break;
        }
        count += more;
        DWORD status = WaitForMultipleObjects(count, handles, FALSE, INFINITE);
        if (status == WAIT_FAILED) {
            WLog_ERR(TAG, "WaitForMultipleObjects failed");
            break;
        }
        // The terminate event is tested whatever woke the wait, because the wait reports only the
        // lowest signalled index.
        if (WaitForSingleObject(xfc->termEvent, 0) == WAIT_OBJECT_0) {
            WLog_INFO(TAG, "recv terminate Event");
            break;
        }
        if (!freerdp_check_event_handles(context)) {
            // A terminate request aborts the connection, and may land between
            // the check above and this one: that is no dropped connection.
            if (WaitForSingleObject(xfc->termEvent, 0) == WAIT_OBJECT_0) {
                WLog_INFO(TAG, "recv terminate Event");
                break;
            }
            // Auto-reconnect pumps X events through handle_window_events while it retries; a
            // success resumes the loop with the new connection.
            if (client_auto_reconnect_ex(instance, handle_window_events)) {
                continue;
            }
            // With no error info from the server, the exit code is fixed at 131 and
            // xf_exit_code_after_loop is skipped.
            if (freerdp_error_info(instance) == 0) {
                exitCode = 131;
                exitCodeSet = true;
            }
            if (freerdp_get_last_error(context) == FREERDP_ERROR_SUCCESS) {
                WLog_ERR(TAG, "Failed to check FreeRDP file descriptor");
            }
            break;
        }
        if (!handle_window_events(instance)) {
            break;
        }
        // Timer events are published only when the timer was the handle reported, so a wake-up
        // caused by X or channel data publishes none.
        if (status == WAIT_OBJECT_0 + 1) {
            xf_publish_timer(context);
        }
    }
    if (!exitCodeSet) {
        exitCode = static_cast<DWORD>(xf_exit_code_after_loop(
            freerdp_error_info(instance),
            static_cast<UINT32>(freerdp_get_disconnect_ultimatum(context))));
    }
    CloseHandle(timer);
    freerdp_disconnect(instance);
    WLog_INFO(TAG, "ExitThread %" PRIu32, exitCode);
    ExitThread(exitCode);
    return exitCode;
}

}  // namespace

extern "C" int RdpClientEntry(RDP_CLIENT_ENTRY_POINTS* entryPoints) {
    // Version 1 tables use the V1 structure's size.
    entryPoints->Version = 1;
    entryPoints->Size = sizeof(RDP_CLIENT_ENTRY_POINTS_V1);
    entryPoints->GlobalInit = xfreerdp_client_global_init;
    entryPoints->GlobalUninit = xfreerdp_client_global_uninit;
    entryPoints->ContextSize = sizeof(xf_context);
    entryPoints->ClientNew = xfreerdp_client_new;
    entryPoints->ClientFree = xf_context_destroy;
    entryPoints->ClientStart = xfreerdp_client_start;
    entryPoints->ClientStop = xf_client_stop_thread;
    return 0;
}

void xf_client_new_fail_at(int step) {
    // A test hook: construction fails at this step number, and -1 turns the hook off.
    g_failConstructionAt = step;
}

// Position p-1 of the mapping holds the logical button of physical button p. An entry is kept only
// for a logical button 1 to 9, 97 or 112, and its flags come from the physical number. For
// example, mapping {3,2,1} gives button 3 the flags of physical 1, and button 1 those of physical
// 3. Entries beyond kButtonMapSize are logged and dropped.
void xf_button_map_from(xf_context* xfc, const unsigned char* mapping, int count) {
    memset(xfc->buttonMap, 0, sizeof xfc->buttonMap);
    size_t used = 0;
    for (int p = 1; p <= 112 && p <= count; p++) {
        const int v = mapping[p - 1];
        if (!((v >= 1 && v <= 9) || v == 97 || v == 112)) {
            continue;
        }
        if (used == kButtonMapSize) {
            WLog_ERR(TAG, "Failed to map mouse button to RDP button, no space");
            continue;
        }
        xfc->buttonMap[used].button = static_cast<UINT32>(v);
        xfc->buttonMap[used].flags = xf_button_flags(p);
        used++;
    }
}

bool xf_request_control_toggle(xf_context* xfc) {
    EncomspClientContext* encomsp = xfc->encomsp;
    if (encomsp == nullptr) {
        return false;
    }
    ENCOMSP_CHANGE_PARTICIPANT_CONTROL_LEVEL_PDU pdu = {};
    pdu.ParticipantId = 0;
    // With control already requested, only viewing is asked for; otherwise viewing and
    // interaction. The flag flips after each request, so calls alternate.
    pdu.Flags = xfc->controlRequested ? ENCOMSP_REQUEST_VIEW
                                      : (ENCOMSP_REQUEST_VIEW | ENCOMSP_REQUEST_INTERACT);
    encomsp->ChangeParticipantControlLevel(encomsp, &pdu);
    xfc->controlRequested = !xfc->controlRequested;
    return true;
}

UINT xf_participant_created_cb(EncomspClientContext* context,
                               const ENCOMSP_PARTICIPANT_CREATED_PDU* participant) {
    if (context == nullptr || context->custom == nullptr || participant == nullptr) {
        return ERROR_INVALID_PARAMETER;
    }
    auto* xfc = static_cast<xf_context*>(context->custom);
    rdpSettings* settings = xfc->common.context.settings;
    if (settings == nullptr) {
        return ERROR_INVALID_PARAMETER;
    }
    // When the settings ask for control and the new participant may view but not interact, control
    // is requested once through the toggle.
    if (settings->RemoteAssistanceRequestControl && (participant->Flags & ENCOMSP_MAY_VIEW) &&
        !(participant->Flags & ENCOMSP_MAY_INTERACT)) {
        xf_request_control_toggle(xfc);
    }
    return 0;
}

void xf_multiparty_link(xf_context* xfc, EncomspClientContext* encomsp) {
    if (encomsp == nullptr) {
        return;
    }
    xfc->encomsp = encomsp;
    // custom lets the participant callback find the client context, which it checks for null
    // before use.
    encomsp->custom = xfc;
    encomsp->ParticipantCreated = xf_participant_created_cb;
}

void xf_multiparty_unlink(xf_context* xfc, EncomspClientContext*) {
    xfc->encomsp = nullptr;
}

void xf_im_instantiate_Callback(Display* display, XPointer client_data, XPointer) {
    auto* xfc = reinterpret_cast<xf_context*>(client_data);
    WLog_INFO(TAG, "%s thread tid = %u", __func__, static_cast<unsigned>(GetCurrentThreadId()));
    auto registerAgain = [display, client_data] {
        if (!XRegisterIMInstantiateCallback(display, nullptr, nullptr, nullptr,
                                            xf_im_instantiate_Callback, client_data)) {
            WLog_ERR(TAG, "XRegisterIMInstantiateCallback failed");
        }
    };
    // Tries fcitx, ibus and scim in that order. The first one that opens, supports exactly
    // XIMPreeditPosition|XIMStatusNothing and accepts the destroy callback is kept. When none
    // does, xim stays null.
    for (const char* modifier : {"@im=fcitx", "@im=ibus", "@im=scim"}) {
        if (XSetLocaleModifiers(modifier) == nullptr) {
            WLog_ERR(TAG, "XSetLocaleModifiers %s error", modifier);
            continue;
        }
        xfc->xim = XOpenIM(display, nullptr, nullptr, nullptr);
        if (xfc->xim == nullptr) {
            WLog_ERR(TAG, "Couldn't open input method");
            registerAgain();
            WLog_ERR(TAG, "%s get xim failed", modifier);
            continue;
        }
        xfc->ximStyle = XIMPreeditPosition | XIMStatusNothing;
        XIMStyles* styles = nullptr;
        bool common = false;
        if (XGetIMValues(xfc->xim, XNQueryInputStyle, &styles, nullptr) != nullptr) {
            WLog_ERR(TAG, "%s XGetIMValues get %s failed", __func__, XNQueryInputStyle);
        } else if (styles == nullptr || styles->count_styles == 0) {
            WLog_ERR(TAG, "input method server have no supported imstyle");
        } else {
            for (unsigned short i = 0; i < styles->count_styles; i++) {
                WLog_INFO(TAG, "input method server support input style %d",
                          static_cast<int>(styles->supported_styles[i]));
                // Only an exact match of the whole style value counts; a style that merely
                // contains these bits does not.
                common = common || styles->supported_styles[i] == xfc->ximStyle;
            }
        }
        if (styles != nullptr) {
            XFree(styles);
        }
        if (!common) {
            WLog_ERR(TAG,
                     "input method server and client have no common input style. client input "
                     "style is %d",
                     static_cast<int>(xfc->ximStyle));
            registerAgain();
            XCloseIM(xfc->xim);
            xfc->xim = nullptr;
            WLog_ERR(TAG, "%s get xim failed", modifier);
            continue;
        }
        XIMCallback destroy;
        destroy.client_data = client_data;
        destroy.callback = xf_im_destroy_callback;
        if (XSetIMValues(xfc->xim, XNDestroyCallback, &destroy, nullptr) != nullptr) {
            WLog_ERR(TAG, "XSetIMValues set %s failed", XNDestroyCallback);
            XCloseIM(xfc->xim);
            xfc->xim = nullptr;
            WLog_ERR(TAG, "%s get xim failed", modifier);
            continue;
        }
        WLog_INFO(TAG, "XSetLocaleModifiers set %s successed", modifier);
        return;
    }
}

void xf_im_destroy_callback(XIM, XPointer client_data, XPointer) {
    // The windows' input contexts died with the input method.
    auto* xfc = reinterpret_cast<xf_context*>(client_data);
    if (xfc == nullptr || xfc->railWindows == nullptr) {
        WLog_ERR(TAG, "%s invalid railWindows", __func__);
        return;
    }
    // Rail windows keep their entries; only their input contexts are forgotten, so later code sees
    // null instead of the dead ones.
    for (UINT64 id : xf_rail_window_ids(xfc)) {
        if (xfAppWindow* w = xf_rail_get_window(xfc, id)) {
            w->xic = nullptr;
        }
    }
}

void xf_x11_lock(xf_context* xfc, const char*) {
    // Xlib's display lock when XInitThreads succeeded, else the client's own mutex; the name
    // argument is unused.
    if (xfc->useXThreads) {
        XLockDisplay(xfc->display);
    } else {
        WaitForSingleObject(xfc->mutex, INFINITE);
    }
}

void xf_x11_unlock(xf_context* xfc, const char*) {
    if (xfc->useXThreads) {
        XUnlockDisplay(xfc->display);
    } else {
        ReleaseMutex(xfc->mutex);
    }
}

void xf_bw_lock(xf_context* xfc) {
    // Without border windows, both functions do nothing. The lock order is the X lock first, then
    // border_mutex.
    if (!xfc->useBorderWin) {
        return;
    }
    xf_x11_lock(xfc, __func__);
    WaitForSingleObject(xfc->border_mutex, INFINITE);
}

void xf_bw_unlock(xf_context* xfc) {
    if (!xfc->useBorderWin) {
        return;
    }
    xf_x11_unlock(xfc, __func__);
    ReleaseMutex(xfc->border_mutex);
}

BOOL handle_window_events(freerdp* instance) {
    auto* xfc = reinterpret_cast<xf_context*>(instance->context);
    // Drains the X queue. The lock is taken per event, so other threads may use X between events.
    // The function returns TRUE once the queue is empty.
    for (;;) {
        xf_x11_lock(xfc, __func__);
        if (XPending(xfc->display) == 0) {
            xf_x11_unlock(xfc, __func__);
            return TRUE;
        }
        XEvent event;
        XNextEvent(xfc->display, &event);
        xf_event_process(instance, &event);
        xf_x11_unlock(xfc, __func__);
    }
}

bool xf_resize_primary(xf_context* xfc) {
    rdpSettings* settings = xfc->common.context.settings;
    if (xfc->primaryPixmap != 0) {
        // The primary pixmap is remade at the new desktop size, and drawTarget moves to it only if
        // it pointed at the old one.
        const bool followed = xfc->drawTarget == xfc->primaryPixmap;
        XFreePixmap(xfc->display, xfc->primaryPixmap);
        xfc->primaryPixmap = XCreatePixmap(xfc->display, xfc->drawable, settings->DesktopWidth,
                                           settings->DesktopHeight, xfc->depth);
        if (xfc->primaryPixmap == 0) {
            return false;
        }
        if (followed) {
            xfc->drawTarget = xfc->primaryPixmap;
        }
    }
    // With smart sizing, the scaled size is left alone; without it, the scaled size follows the
    // desktop.
    if (!settings->SmartSizing) {
        xfc->scaledWidth = settings->DesktopWidth;
        xfc->scaledHeight = settings->DesktopHeight;
    }
    return true;
}

BOOL xf_resize_desktop_hw(rdpContext* context) {
    auto* xfc = reinterpret_cast<xf_context*>(context);
    xf_x11_lock(xfc, __func__);
    // The GDI is resized first; the pixmap is remade only if that succeeded, all under the X lock.
    BOOL ok = gdi_resize(context->gdi, context->settings->DesktopWidth,
                         context->settings->DesktopHeight) &&
              xf_resize_primary(xfc);
    xf_x11_unlock(xfc, __func__);
    return ok;
}

BOOL xf_pre_connect(freerdp* instance) {
    rdpContext* context = instance->context;
    rdpSettings* settings = context->settings;
    auto* xfc = reinterpret_cast<xf_context*>(context);
    settings->OsMajorType = OSMAJORTYPE_UNIX;
    settings->OsMinorType = OSMINORTYPE_NATIVE_XSERVER;
    settings->Workarea = TRUE;
    // Subscribed before the add-ins load, so the connect events of the channels loaded below reach
    // the client.
    PubSub_SubscribeChannelConnected(context->pubSub, xf_OnChannelConnectedEventHandler);
    PubSub_SubscribeChannelDisconnected(context->pubSub, xf_OnChannelDisconnectedEventHandler);

    std::string drives;
    // When disk mapping is on, the mount paths filled into a 2048-byte buffer are redirected; an
    // empty list is still passed on, with the read-only choice.
    if (is_diskmap_enabled(xfc->MapDisk)) {
        std::vector<char> paths(2048, '\0');
        get_udisk_mount_paths(paths.data(), static_cast<int>(paths.size()));
        drives = paths.data();
        if (!drives.empty()) {
            WLog_INFO(TAG, "DrivesToRedirect: %s", drives.c_str());
        }
    }
    if (!xf_ext_redirect_drives(settings, &xfc->ext, drives.c_str(),
                                is_diskmap_read_only(xfc->MapDisk))) {
        return FALSE;
    }
    if (!freerdp_client_load_addins(context->channels, settings)) {
        return FALSE;
    }
    if (!xf_client_add_private_channels(context->channels, settings)) {
        return FALSE;
    }
    // The login name fills a missing user name unless credentials come from stdin or a smartcard
    // is used.
    if (settings->Username == nullptr && !settings->CredentialsFromStdin &&
        !settings->SmartcardLogon) {
        char login[261] = {};
        if (getlogin_r(login, sizeof login - 1) == 0) {
            settings->Username = _strdup(login);
            WLog_INFO(TAG, "No user name set. - Using login name: %s", login);
        }
    }
    if (settings->AuthenticationOnly) {
        if (settings->Password == nullptr) {
            WLog_ERR(TAG, "auth-only, but no password set. Please provide one.");
            return FALSE;
        }
        WLog_INFO(TAG, "Authentication only. Don't connect to X.");
    }
    if (!xf_keyboard_init(xfc)) {
        return FALSE;
    }
    UINT32 maxWidth = 0;
    UINT32 maxHeight = 0;
    xf_detect_monitors(xfc, &maxWidth, &maxHeight);
    WLog_INFO(TAG, "Workarea Width:%d, Workarea Height:%d", xfc->workArea.width,
              xfc->workArea.height);
    const int width = WidthOfScreen(xfc->screen);
    const int height = HeightOfScreen(xfc->screen);
    // The desktop spans the whole X screen; the work area from monitor detection goes to the shell
    // settings instead.
    settings->DesktopWidth = static_cast<UINT32>(width);
    settings->DesktopHeight = static_cast<UINT32>(height);
    WLog_INFO(TAG, "DesktopWidth:%d, DesktopHeight:%d", width, height);
    if (xfc->objects != nullptr) {
        xfc->objects->shellSettings.workX = xfc->workArea.x;
        xfc->objects->shellSettings.workY = xfc->workArea.y;
        xfc->objects->shellSettings.workWidth = xfc->workArea.width;
        xfc->objects->shellSettings.workHeight = xfc->workArea.height;
    }
    xfc->fullscreen = settings->Fullscreen;
    xfc->decorations = settings->Decorations;
    xfc->grabKeyboard = settings->GrabKeyboard;
    xfc->fullscreenHotkey = settings->ToggleFullscreen;
    // The button map is built only after keyboard set-up and monitor detection have succeeded.
    xf_button_map_init(xfc);
    return TRUE;
}

BOOL xf_post_connect(freerdp* instance) {
    rdpContext* context = instance->context;
    rdpSettings* settings = context->settings;
    auto* xfc = reinterpret_cast<xf_context*>(context);
    // The GDI is initialised with the local colour format; the pointer is always registered, while
    // Xlib drawing of graphics and orders needs SoftwareGdi off.
    if (!gdi_init(instance, xf_get_local_color_format(xfc, TRUE))) {
        return FALSE;
    }
    // The library's own renderer stays unless the settings turn it off; then
    // lomacy draws the orders and bitmaps with Xlib.
    if (!xf_register_pointer(context->graphics)) {
        return FALSE;
    }
    if (!settings->SoftwareGdi) {
        xf_register_graphics(context->graphics);
        xf_gdi_register_orders(context->update);
    }
    xfc->scaledWidth = settings->DesktopWidth;
    xfc->scaledHeight = settings->DesktopHeight;
    xfc->offsetX = 0;
    xfc->offsetY = 0;
    // Without XRender, smart sizing and local multi-touch gestures are turned off in the settings.
    if (!xfc->xrenderAvailable) {
        if (settings->SmartSizing) {
            WLog_ERR(TAG, "XRender not available: disabling smart-sizing");
            settings->SmartSizing = FALSE;
        }
        if (settings->MultiTouchGestures) {
            WLog_ERR(TAG, "XRender not available: disabling local multi-touch gestures");
            settings->MultiTouchGestures = FALSE;
        }
    }
    xfc->remoteApp = TRUE;
    if (!xf_create_window(xfc)) {
        WLog_ERR(TAG, "xf_create_window failed");
        return FALSE;
    }
    context->update->BeginPaint = xf_begin_paint;
    // The software and Xlib paths each have their own end-of-paint and desktop-resize functions.
    context->update->EndPaint = settings->SoftwareGdi ? xf_sw_end_paint : xf_hw_end_paint;
    context->update->DesktopResize =
        settings->SoftwareGdi ? xf_sw_desktop_resize : xf_resize_desktop_hw;
    context->update->PlaySound = xf_ring_bell;
    context->update->SetKeyboardIndicators = xf_keyboard_set_leds;
    context->update->SetKeyboardImeStatus = xf_keyboard_set_ime_status;
    // The display-control record is made only when absent; after-disconnect frees it, so a
    // reconnection makes a new one.
    if (xfc->dispContext == nullptr) {
        xfc->dispContext = xf_disp_new(xfc);
        if (xfc->dispContext == nullptr) {
            WLog_ERR(TAG, "failed to create the display-control record");
            return FALSE;
        }
    }
    xf_clipboard_free(xfc->clipboard);  // the record of a connection before a reconnection
    xfc->clipboard = xf_clipboard_new(xfc);
    if (xfc->clipboard == nullptr) {
        return FALSE;
    }
    ResizeWindowEventArgs e;
    EventArgsInit(&e, "xfreerdp");
    e.width = static_cast<int>(settings->DesktopWidth);
    e.height = static_cast<int>(settings->DesktopHeight);
    // Subscribers such as display control learn the desktop size once the window and surfaces
    // exist.
    PubSub_OnResizeWindow(context->pubSub, xfc, &e);
    return TRUE;
}

void xf_after_disconnect(freerdp* instance) {
    if (instance == nullptr || instance->context == nullptr) {
        return;
    }
    rdpContext* context = instance->context;
    auto* xfc = reinterpret_cast<xf_context*>(context);
    // Unsubscribing first stops channel events from reaching the parts freed below.
    PubSub_UnsubscribeChannelConnected(context->pubSub, xf_OnChannelConnectedEventHandler);
    PubSub_UnsubscribeChannelDisconnected(context->pubSub, xf_OnChannelDisconnectedEventHandler);
    // The GDI goes before the drawing surfaces; the image keeps no pointer into its pixels.
    gdi_free(instance);
    xf_disp_free(xfc->dispContext);
    xfc->dispContext = nullptr;
    xf_x11_lock(xfc, __func__);
    xf_clipboard_free(xfc->clipboard);
    xfc->clipboard = nullptr;
    if (xfc->image != nullptr) {
        xfc->image->data = nullptr;  // its pixels went with the GDI
    }
    xf_destroy_drawing(xfc);
    xf_keyboard_free(xfc);
    xf_x11_unlock(xfc, __func__);
    if (xfc->hdc != nullptr) {
        gdi_DeleteDC(xfc->hdc);
        xfc->hdc = nullptr;
    }
}

DWORD xf_verify_certificate(freerdp*, const char* host, UINT16 port, const char*, const char*,
                            const char*, const char* fingerprint, DWORD) {
    WLog_INFO(TAG, "certificate of %s:%u seen for the first time (%s), remembered", host,
              static_cast<unsigned>(port), fingerprint != nullptr ? fingerprint : "");
    // Returning 1 accepts the certificate and keeps it in the store.
    return 1;  // accepted and kept in FreeRDP's store
}

DWORD xf_verify_changed_certificate(freerdp*, const char* host, UINT16 port, const char*,
                                    const char*, const char*, const char* new_fingerprint,
                                    const char*, const char*, const char* old_fingerprint, DWORD) {
    WLog_ERR(TAG,
             "certificate of %s:%u changed (was %s, now %s): refused; remove the old one from "
             "FreeRDP's certificate store if the change is expected",
             host, static_cast<unsigned>(port), old_fingerprint != nullptr ? old_fingerprint : "",
             new_fingerprint != nullptr ? new_fingerprint : "");
    // Returning 0 refuses the changed certificate, so the connection fails.
    return 0;
}

int xf_exit_code_after_loop(UINT32 errorInfo, UINT32 ultimatum) {
    // Error info 1 with ultimatum 3 gives exit code 2; any other pair returns the error info
    // itself, so (5, 3) gives 5.
    if (errorInfo == 1 && ultimatum == 3) {
        WLog_INFO(TAG,
                  "Error info says user did not initiate but disconnect ultimatum says they did; "
                  "treat this as a user logoff");
        return 2;
    }
    return static_cast<int>(errorInfo);
}

void xf_shell_dispatch(void* custom, const BYTE* message, size_t size) {
    auto* xfc = static_cast<xf_context*>(custom);
    // Messages arriving before the shell objects exist, or after they are gone, are dropped.
    if (xfc == nullptr || xfc->objects == nullptr || !xfc->objects->shell) {
        return;
    }
    // The printer's own messages need no X lock.
    if (xf_printer_shell_message(xfc, message, size)) {
        return;
    }
    xf_x11_lock(xfc, __func__);
    xfc->objects->shell->handle_message(message, size);
    xf_x11_unlock(xfc, __func__);
}

void xf_shell_link_writer(xf_context* xfc, ShellWriteContext* write) {
    // When the channel goes away, the old writer's link back to the client is cut before the
    // pointer is replaced.
    if (xfc->shellWrite != nullptr && write == nullptr) {
        xf_shell_write_link(xfc->shellWrite, nullptr);
    }
    xfc->shellWrite = write;
    if (xfc->objects != nullptr) {
        xfc->objects->write = write;
        // A newly linked writer points back at the client, and the app-info recorder starts empty
        // for the new channel.
        if (write != nullptr) {
            xf_shell_write_link(write, xfc);
            xfc->objects->shell->clear_app_info_recorder();
        }
    }
}

XfShellSession* xf_shell_session(xf_context* xfc) {
    return xfc != nullptr && xfc->objects != nullptr ? xfc->objects->shell.get() : nullptr;
}

void xf_shell_take_configuration(xf_context* xfc) {
    // xfc->objects must already exist; the connection's configuration is copied into the shell
    // settings.
    xf_shell_settings& s = xfc->objects->shellSettings;
    s.SvpnId = xfc->SvpnId;
    memcpy(s.Twfid, xfc->Twfid, sizeof s.Twfid);
    s.ImeMode = xfc->ImeMode;
    s.account_policy = xfc->account_policy;
    s.session_keeptime = xfc->session_keeptime;
    s.uksId = xfc->uksId;
    s.useBorderWin = xfc->useBorderWin != FALSE;
    s.logCallback = Extern_BaseLog;
}

void xf_shell_send_work_area(xf_context* xfc) {
    XfShellSession* shell = xf_shell_session(xfc);
    if (shell == nullptr) {
        return;
    }
    xf_shell_settings& s = xfc->objects->shellSettings;
    s.workX = xfc->workArea.x;
    s.workY = xfc->workArea.y;
    s.workWidth = xfc->workArea.width;
    s.workHeight = xfc->workArea.height;
    // The settings hold the current work area before the shell session sends it.
    shell->set_work_area();
}

int xf_terminate_session(void* context) {
    // The context is handed to the session's terminate handler, whose result is returned as is.
    return xf_session_term_handler(static_cast<xf_context*>(context));
}
