/*
 * Routes each X event of the application windows into RDP input or remote window commands. Border
 * windows get the event first and may consume it; otherwise the event's window is looked up, and
 * keys, buttons, focus, exposure, mapping, configure and property changes are each handled.
 * Pointer positions are translated to the root window and clamped at zero before they are sent, so
 * the server gets desktop coordinates. Window-manager state changes update each window's
 * rail_state, and sync_remote_wnd_show_state sends the matching system command only when that
 * differs from the server's state. Events not consumed early also reach the clipboard handler,
 * followed by an XSync.
 */
#include "xf_event.h"

#include <X11/Xatom.h>
#include <freerdp/input.h>
#include <winpr/wlog.h>

#include <algorithm>

#include "xf_border.h"
#include "xf_client.h"
#include "xf_cliprdr.h"
#include "xf_disp.h"
#include "xf_keyboard.h"
#include "xf_monitor.h"
#include "xf_moves.h"
#include "xf_rail.h"
#include "xf_window.h"

#define TAG "com.freerdp.client.x11.event"

namespace {

constexpr UINT16 kScMinimize = 0xF020;
constexpr UINT16 kScMaximize = 0xF030;
constexpr UINT16 kScClose = 0xF060;
constexpr UINT16 kScRestore = 0xF120;

// The window's position translated to the root window, negatives as 0.
void ToRoot(xf_context* xfc, Window window, int x, int y, int* rx, int* ry) {
    Window child = 0;
    // When the translation fails, which Xlib reports for windows on different screens, the
    // untranslated coordinates are used as they are.
    if (!XTranslateCoordinates(xfc->display, window, RootWindowOfScreen(xfc->screen), x, y, rx, ry,
                               &child)) {
        *rx = x;
        *ry = y;
    }
    *rx = std::max(*rx, 0);
    *ry = std::max(*ry, 0);
}

// Extended button flags go out as the extended mouse event and all others as the plain one;
// callers pass the clamped root position, since both casts are to UINT16.
void SendButton(rdpInput* input, UINT16 flags, bool extended, int rx, int ry) {
    if (extended) {
        freerdp_input_send_extended_mouse_event(input, flags, static_cast<UINT16>(rx),
                                                static_cast<UINT16>(ry));
    } else {
        freerdp_input_send_mouse_event(input, flags, static_cast<UINT16>(rx),
                                       static_cast<UINT16>(ry));
        WLog_DBG(TAG, "send mouse event flag=%x, mouse postion x=%d, y=%d", flags, rx, ry);
    }
}

// Mirrors the window manager's minimise, maximise and restore of an application window into its
// rail_state. A _NET_WORKAREA change instead refreshes the work area sent to the server. Only
// _NET_WM_STATE and WM_STATE changes of known windows go further, and property deletions are
// ignored.
void Property(xf_context* xfc, const XPropertyEvent& e) {
    const xf_atoms& a = xfc->atoms;
    // Each comparison also requires the atom to be set, so an atom field left None matches
    // nothing.
    if (e.atom == a.NET_WORKAREA && e.atom != None) {
        if (xf_GetCurrentWorkArea(xfc)) {
            xf_shell_send_work_area(xfc);
        }
        return;
    }
    const bool netState = e.atom == a.NET_WM_STATE && e.atom != None;
    const bool wmState = e.atom == a.WM_STATE && e.atom != None;
    if ((!netState && !wmState) || e.state == PropertyDelete) {
        return;
    }
    xfAppWindow* w = xf_rail_get_window_by_xwindow(xfc, e.window);
    if (w == nullptr) {
        return;
    }
    // Read before the WM_STATE branch can clear it, so the first NormalState after a window is
    // shown does not itself count as a restore.
    const UINT32 firstShowPending = w->first_show_pending;
    bool maxVert = false;
    bool maxHorz = false;
    bool stateSeen = false;
    unsigned long count = 0;
    unsigned long after = 0;
    unsigned char* data = nullptr;
    if (netState) {
        // Both maximise atoms must be present for the maximise branch below; exactly one of them
        // leaves the state untouched, since neither branch below matches.
        if (xf_GetWindowProperty(xfc, e.window, a.NET_WM_STATE, 12, &count, &after, &data)) {
            const Atom* atoms = reinterpret_cast<const Atom*>(data);
            for (unsigned long i = 0; i < count; i++) {
                maxVert = maxVert || atoms[i] == a.NET_WM_STATE_MAXIMIZED_VERT;
                maxHorz = maxHorz || atoms[i] == a.NET_WM_STATE_MAXIMIZED_HORZ;
            }
            XFree(data);
        }
        if (maxVert && maxHorz) {
            WLog_INFO(TAG, "maxmized");
        }
    } else {
        // A WM_STATE change counts as a restore even for a window the server does not hold
        // maximised, whereas a _NET_WM_STATE change without maximise atoms restores only a
        // server-maximised window. maxVert and maxHorz stay false here, so this path reaches only
        // the restore branch.
        stateSeen = true;
        if (xf_GetWindowProperty(xfc, e.window, a.WM_STATE, 1, &count, &after, &data)) {
            // Only the first byte is examined; an empty property reads as 0, WithdrawnState, which
            // neither minimises nor clears first_show_pending.
            const BYTE value = count > 0 ? data[0] : 0;
            XFree(data);
            if (value == IconicState) {
                WLog_INFO(TAG, "minimized");
                // A repeated IconicState while rail_state is already minimised sends nothing.
                if (w->rail_state != kRailMinimized) {
                    WLog_INFO(TAG,
                              "send WINDOW_SHOW_MINIMIZED prop, change rail_state frome %d(%s) "
                              "to %d(%s)",
                              w->rail_state, xf_rail_state_name(w->rail_state), kRailMinimized,
                              xf_rail_state_name(kRailMinimized));
                    w->rail_state = kRailMinimized;
                    sync_remote_wnd_show_state(xfc, w);
                }
                return;
            }
            if (value == NormalState) {
                w->first_show_pending = 0;
            }
        }
    }
    if (maxVert && maxHorz) {
        if (w->rail_state == kRailMaximized) {
            return;
        }
        // Maximise atoms on a window whose rail_state is minimised are logged and not sent.
        if (w->rail_state == kRailMinimized) {
            WLog_INFO(TAG, "both min and max state");
            return;
        }
        WLog_INFO(TAG, "send WINDOW_SHOW_MAXIMIZED prop, change rail_state frome %d(%s) to %d(%s)",
                  w->rail_state, xf_rail_state_name(w->rail_state), kRailMaximized,
                  xf_rail_state_name(kRailMaximized));
        w->rail_state = kRailMaximized;
        sync_remote_wnd_show_state(xfc, w);
    } else if (!maxVert && !maxHorz) {
        // Restoring needs a window that is neither shown nor hidden, evidence from WM_STATE or a
        // server-side maximise, and no pending first show.
        if (w->rail_state != kRailShow && w->rail_state != kRailHide &&
            (stateSeen || w->server_state == kRailMaximized) && firstShowPending == 0) {
            WLog_INFO(TAG, "WINDOW_SHOW prop, change rail_state frome %d(%s) to %d(%s)",
                      w->rail_state, xf_rail_state_name(w->rail_state), kRailShow,
                      xf_rail_state_name(kRailShow));
            w->rail_state = kRailShow;
            sync_remote_wnd_show_state(xfc, w);
        }
    }
}

// Focus changes caused by grabs (NotifyGrab on focus in, NotifyUngrab on focus out) are skipped,
// so a keyboard grab does not toggle focus. Every other change first releases all pressed keys, so
// no key held during the switch stays down on the server, then sends the window activation and
// moves the input-method focus.
void Focus(xf_context* xfc, const XFocusChangeEvent& e, bool in) {
    if (in) {
        if (e.mode == NotifyGrab) {
            return;
        }
        WLog_DBG(TAG, "FocusIn window:0x%x", static_cast<unsigned>(e.window));
        xfc->focused = TRUE;
    } else {
        if (e.mode == NotifyUngrab) {
            return;
        }
        WLog_DBG(TAG, "FocusOut window:0x%x", static_cast<unsigned>(e.window));
        xfc->focused = FALSE;
        // Losing focus while grabbed also drops the keyboard grab.
        if (e.mode == NotifyWhileGrabbed) {
            XUngrabKeyboard(xfc->display, CurrentTime);
        }
    }
    xf_keyboard_release_all(xfc);
    xf_rail_send_activate(xfc, e.window, in);
    if (in) {
        xf_xim_focus_in(xfc);
    } else {
        xf_xim_focus_out(xfc);
    }
}

void Key(xf_context* xfc, XKeyEvent e) {
    const bool press = e.type == KeyPress;
    WLog_DBG(TAG, press ? "KeyPress window:0x%x" : "KeyRelease window:0x%x",
             static_cast<unsigned>(e.window));
    char text[256] = {};
    KeySym keysym = NoSymbol;
    // Only the keysym is used; the text XLookupString writes into the buffer is discarded.
    XLookupString(&e, text, sizeof text, &keysym, nullptr);
    WLog_DBG(TAG, press ? "keyPress %s" : "keyRelease %s", xf_keyboard_keysym_name(keysym).c_str());
    if (press) {
        xf_keyboard_key_press(xfc, e.keycode, keysym);
    } else {
        xf_keyboard_key_release(xfc, e.keycode, keysym);
    }
}

}  // namespace

const char* xf_x11_event_name(int type) {
    static const char* const names[] = {
        "KeyPress",         "KeyRelease",       "ButtonPress",    "ButtonRelease",
        "MotionNotify",     "EnterNotify",      "LeaveNotify",    "FocusIn",
        "FocusOut",         "KeymapNotify",     "Expose",         "GraphicsExpose",
        "NoExpose",         "VisibilityNotify", "CreateNotify",   "DestroyNotify",
        "UnmapNotify",      "MapNotify",        "MapRequest",     "ReparentNotify",
        "ConfigureNotify",  "ConfigureRequest", "GravityNotify",  "ResizeRequest",
        "CirculateNotify",  "CirculateRequest", "PropertyNotify", "SelectionClear",
        "SelectionRequest", "SelectionNotify",  "ColormapNotify", "ClientMessage",
        "MappingNotify",    "GenericEvent"};
    // Names start at KeyPress, type 2, hence the index type - 2: MotionNotify, type 6, reads
    // names[4]. Types outside 2..35 give UNKNOWN.
    return type >= 2 && type <= 35 ? names[type - 2] : "UNKNOWN";
}

void sync_remote_wnd_show_state(xf_context* xfc, xfAppWindow* w) {
    // Nothing is sent while the server's state is unknown or already equal to the wanted one.
    if (w->rail_state == w->server_state || w->server_state == kRailUnknown) {
        return;
    }
    const UINT32 hwnd = static_cast<UINT32>(w->windowId);
    switch (w->rail_state) {
        case kRailMaximized:
            WLog_INFO(TAG, "Sync SC_MAXIMIZE to remote window");
            xf_rail_send_client_system_command(xfc, hwnd, kScMaximize);
            break;
        case kRailShow:
            WLog_INFO(TAG, "Sync SC_RESTORE to remote window");
            xf_rail_send_client_system_command(xfc, hwnd, kScRestore);
            break;
        case kRailMinimized:
            WLog_INFO(TAG, "Sync SC_MINIMIZE to remote window");
            xf_rail_send_client_system_command(xfc, hwnd, kScMinimize);
            break;
        // Hide and any other state have no system command and are only logged.
        default:
            WLog_INFO(TAG, "Unknown appWindow rail_state: 0x%x", w->rail_state);
            break;
    }
}

void xf_generic_MotionNotify(xf_context* xfc, int x, int y, unsigned state, Window window, bool) {
    rdpInput* input = xfc->common.context.input;
    // With MouseMotion off, motion is sent only when the state has a bit of 0x700 set.
    if (!xfc->common.context.settings->MouseMotion && (state & 0x700) == 0) {
        return;
    }
    WLog_DBG(TAG, "mouse event flag=%x, org x=%d, org y=%d", PTR_FLAGS_MOVE, x, y);
    xf_moves_follow_pointer(xfc);
    int rx = 0;
    int ry = 0;
    // A locked border window gets the move at its root position without the application-window
    // bookkeeping; motion over windows that are neither is dropped.
    if (xf_bw_is_border_window_locked(xfc, window)) {
        ToRoot(xfc, window, x, y, &rx, &ry);
        freerdp_input_send_mouse_event(input, PTR_FLAGS_MOVE, static_cast<UINT16>(rx),
                                       static_cast<UINT16>(ry));
        return;
    }
    xfAppWindow* w = xf_rail_get_window_by_xwindow(xfc, window);
    if (w == nullptr) {
        return;
    }
    ToRoot(xfc, window, x, y, &rx, &ry);
    xf_moves_keep_surface(xfc, w);
    freerdp_input_send_mouse_event(input, PTR_FLAGS_MOVE, static_cast<UINT16>(rx),
                                   static_cast<UINT16>(ry));
    WLog_DBG(TAG, "mouse event flag=%x, adjust x=%d, adjust y=%d", PTR_FLAGS_MOVE, rx, ry);
}

void xf_generic_ButtonEvent(xf_context* xfc, int x, int y, unsigned button, Window window, bool,
                            bool down) {
    rdpInput* input = xfc->common.context.input;
    const bool borderWindow = xf_bw_is_border_window_locked(xfc, window);
    UINT16 flags = 0;
    // The first buttonMap entry for the X button gives the flags; a button with no entry or zero
    // flags sends nothing.
    for (const xf_button_map& entry : xfc->buttonMap) {
        if (entry.button == button) {
            flags = entry.flags;
            break;
        }
    }
    if (flags == 0) {
        return;
    }
    if ((flags & (PTR_FLAGS_WHEEL | PTR_FLAGS_HWHEEL)) != 0) {
        // Wheel buttons send on press only, at position 0,0, and skip the modifier sync and window
        // lookup.
        if (down) {
            freerdp_input_send_mouse_event(input, flags, 0, 0);
            WLog_DBG(TAG, "send mouse event flag=%x, x=%d, y=%d", flags, 0, 0);
        }
        return;
    }
    // Decided from the mapped flags before the press bit is added, so a press and its release
    // choose the same event kind.
    const bool extended = (flags & 0x0003) != 0;
    if (down) {
        flags = static_cast<UINT16>(flags | 0x8000);
    }
    xf_keyboard_sync_alt_key(xfc, "mouse click");
    int rx = 0;
    int ry = 0;
    if (borderWindow) {
        ToRoot(xfc, window, x, y, &rx, &ry);
        SendButton(input, flags, extended, rx, ry);
        return;
    }
    xfAppWindow* w = xf_rail_get_window_by_xwindow(xfc, window);
    if (w == nullptr) {
        WLog_ERR(TAG, "get appWindow failed for window=0x%x", static_cast<unsigned>(window));
        return;
    }
    ToRoot(xfc, window, x, y, &rx, &ry);
    // The last flags and, for a left press, the press position are kept for the move handling;
    // is_drag is reset by every button event.
    w->last_button_flags = flags;
    w->is_drag = 0;
    if ((flags & PTR_FLAGS_BUTTON1) != 0) {
        xf_moves_left_button(xfc, w, rx, ry, down);
        if (down) {
            w->press_x = x;
            w->press_y = y;
        }
    }
    SendButton(input, flags, extended, rx, ry);
}

BOOL xf_event_process(freerdp* instance, const XEvent* event) {
    auto* xfc = reinterpret_cast<xf_context*>(instance->context);
    if (xf_bw_process_event(xfc, event)) {
        return TRUE;
    }
    // The window is looked up once for all the cases below, and any event on an application window
    // makes it xfc->appWindow.
    xfAppWindow* w = xf_rail_get_window_by_xwindow(xfc, event->xany.window);
    if (w != nullptr) {
        xfc->appWindow = w;
        // A window flagged rail_ignore_configure drops exactly one ConfigureNotify, which clears
        // the flag and also skips the clipboard handler.
        if (event->type == ConfigureNotify && w->rail_ignore_configure) {
            w->rail_ignore_configure = 0;
            return TRUE;
        }
    }
    switch (event->type) {
        case KeyPress:
        case KeyRelease:
            Key(xfc, event->xkey);
            break;
        case ButtonPress:
        case ButtonRelease:
            // The border windows see the button before the generic handler sends it.
            xf_bw_button_event(xfc, event);
            xf_generic_ButtonEvent(xfc, event->xbutton.x, event->xbutton.y, event->xbutton.button,
                                   event->xbutton.window, true, event->type == ButtonPress);
            break;
        case MotionNotify:
            // Motion goes only to the border-window handler here.
            xf_bw_motion_event(xfc, event);
            break;
        case EnterNotify:
            xfc->appWindow = w;
            break;
        case LeaveNotify:
            // Leaving clears the current window only when it is the one being left, so an Enter on
            // another window processed earlier is kept.
            if (xfc->appWindow == w) {
                xfc->appWindow = nullptr;
            }
            break;
        case FocusIn:
        case FocusOut:
            Focus(xfc, event->xfocus, event->type == FocusIn);
            break;
        case Expose:
            if (w != nullptr) {
                xf_UpdateWindowArea(xfc, w, event->xexpose.x, event->xexpose.y,
                                    event->xexpose.width, event->xexpose.height, 2);
            }
            break;
        case VisibilityNotify:
            // Only a fully unobscured window counts; partial obscuring reads as false.
            xfc->unobscured = event->xvisibility.state == VisibilityUnobscured;
            break;
        case UnmapNotify:
        case MapNotify:
            if (w != nullptr) {
                w->is_mapped = event->type == MapNotify ? 1 : 0;
            }
            break;
        case ConfigureNotify:
            if (w != nullptr) {
                xf_configure_snap_test(xfc, w, event->xconfigure);
            }
            break;
        case PropertyNotify:
            Property(xfc, event->xproperty);
            break;
        case ClientMessage:
            // One close: the server's SC_CLOSE ends the window; a synthetic
            // Alt+F4 after it would close whatever window the server
            // activates next.
            if (w != nullptr && event->xclient.message_type == xfc->atoms.WM_PROTOCOLS &&
                static_cast<Atom>(event->xclient.data.l[0]) == xfc->atoms.WM_DELETE_WINDOW) {
                WLog_INFO(TAG, "close window 0x%x, handle 0x%x",
                          static_cast<unsigned>(event->xclient.window),
                          static_cast<unsigned>(w->windowId));
                xf_rail_send_client_system_command(xfc, static_cast<UINT32>(w->windowId), kScClose);
            }
            break;
        case MappingNotify:
            // Only modifier remaps refresh the cached map, freeing the old one before it is
            // replaced.
            if (event->xmapping.request == MappingModifier) {
                if (xfc->modifierMap != nullptr) {
                    XFreeModifiermap(xfc->modifierMap);
                }
                xfc->modifierMap = XGetModifierMapping(xfc->display);
            }
            break;
        default:
            // Unmatched types, XRandR screen changes among them, go to display control only when
            // the session supports it.
            if (xfc->common.context.settings->SupportDisplayControl) {
                xf_disp_handle_xevent(xfc, event);
            }
            break;
    }
    // The clipboard sees every event not consumed above, handled or not, and XSync flushes the
    // requests made for it before returning.
    xf_cliprdr_handle_xevent(xfc, event);
    XSync(xfc->display, False);
    return TRUE;
}
