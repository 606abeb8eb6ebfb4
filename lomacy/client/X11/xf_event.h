// The X events of the application windows: pointer input sent at root
// coordinates, the window manager's close, minimise, maximise and restore
// passed to the server, exposures repainted from the session surface.
#pragma once

#include <X11/Xlib.h>
#include <freerdp/freerdp.h>

struct xf_context;
struct xfAppWindow;

// Handles one event read by the event pump (which holds the X lock); always
// true.
BOOL xf_event_process(freerdp* instance, const XEvent* event);
const char* xf_x11_event_name(int type);
void xf_generic_MotionNotify(xf_context* xfc, int x, int y, unsigned state, Window window,
                             bool app);
void xf_generic_ButtonEvent(xf_context* xfc, int x, int y, unsigned button, Window window, bool app,
                            bool down);
// Sends the system command that brings the remote window to rail_state.
void sync_remote_wnd_show_state(xf_context* xfc, xfAppWindow* appWindow);
