// lomacy's client context and the connection's life: the entry points
// FreeRDP creates the context through, pre- and post-connect, the client
// thread with its wait loop and exit code, the pump of X events and the X
// lock every thread takes around its X calls. lomacy always runs remote
// applications: the session is drawn into an off-screen surface behind a
// hidden 2x2 window, never into a desktop window.
#pragma once

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <freerdp/client.h>
#include <freerdp/client/encomsp.h>
#include <freerdp/client/rdpei.h>
#include <freerdp/freerdp.h>
#include <freerdp/gdi/gdi.h>
#include <winpr/collections.h>
#include <winpr/wtypes.h>

#include "xf_config.h"
#include "xf_rdp_ext.h"

struct xfPointer;
struct ShellReadContext;
struct ShellWriteContext;
struct xf_session_objects;
struct xf_rail_table;
struct xfAppWindow;
struct xfBorderWindow;
struct xfDispContext;
struct xfClipboard;
typedef struct _cliprdr_client_context CliprdrClientContext;

// The atoms the context interns; None where the window manager does not list
// the atom (marked) or the atom does not exist yet (the first two).
struct xf_atoms {
    Atom NET_SUPPORTED;
    Atom NET_SUPPORTING_WM_CHECK;
    Atom XWAYLAND_MAY_GRAB_KEYBOARD;
    Atom NET_WM_ICON;
    Atom MOTIF_WM_HINTS;
    Atom NET_CURRENT_DESKTOP;
    Atom NET_WORKAREA;
    Atom NET_WM_STATE;             // listed only
    Atom NET_WM_STATE_FULLSCREEN;  // listed only
    Atom NET_WM_STATE_MAXIMIZED_HORZ;
    Atom NET_WM_STATE_MAXIMIZED_VERT;
    Atom NET_WM_STATE_ABOVE;
    Atom NET_WM_FULLSCREEN_MONITORS;  // listed only
    Atom NET_WM_NAME;
    Atom NET_WM_PID;
    Atom NET_WM_WINDOW_TYPE;
    Atom NET_WM_WINDOW_TYPE_NORMAL;
    Atom NET_WM_WINDOW_TYPE_DIALOG;
    Atom NET_WM_WINDOW_TYPE_POPUP;
    Atom NET_WM_WINDOW_TYPE_POPUP_MENU;
    Atom NET_WM_WINDOW_TYPE_UTILITY;
    Atom NET_WM_WINDOW_TYPE_DROPDOWN_MENU;
    Atom NET_WM_STATE_SKIP_TASKBAR;
    Atom NET_WM_STATE_SKIP_PAGER;
    Atom NET_WM_MOVERESIZE;
    Atom NET_MOVERESIZE_WINDOW;
    Atom UTF8_STRING;
    Atom WM_PROTOCOLS;
    Atom WM_DELETE_WINDOW;
    Atom WM_STATE;
};

// A rectangle with inclusive edges.
struct xf_area16 {
    UINT16 left;
    UINT16 top;
    UINT16 right;
    UINT16 bottom;
};

struct xf_monitor_info {
    xf_area16 area;
    BOOL primary;
};

constexpr int kMaxMonitors = 16;

struct xf_virtual_screen {
    int nmonitors;
    xf_area16 area;
    xf_monitor_info monitors[kMaxMonitors];
};

struct xf_work_area {
    INT32 x;
    INT32 y;
    INT32 width;
    INT32 height;
};

// One X button and the RDP pointer flags it sends.
struct xf_button_map {
    UINT32 button;
    UINT16 flags;
};
constexpr size_t kButtonMapSize = 11;

// The window whose border-window move or resize is under way; all zero
// when none is.
struct xf_bw_init_info {
    Window appwinHandle;
    UINT64 initTime;  // monotonic ns
    UINT64 startTime;
    UINT64 createTime;
    UINT64 posChangeTime;
};

// Allocated zero-filled by FreeRDP with the size the entry points announce,
// so it holds plain data only; the C++ objects of the session live behind
// `objects`.
struct xf_context {
    rdpClientContext common;

    // X drawing state.
    GC gc;
    int xfds;
    int depth;
    GC monoGc;
    BOOL invert;
    Screen* screen;
    XImage* image;
    Pixmap primaryPixmap;
    Pixmap texturePixmap;
    Pixmap movingPixmap;
    XImage* transBgImage;
    XVisualInfo* visualInfo;
    Drawable drawTarget;
    Visual* visual;
    Display* display;
    Drawable drawable;
    Pixmap monoBitmap;
    Colormap colormap;
    int screenNumber;
    int scanlinePad;
    BOOL bigEndian;
    // The hardware drawing mode's surface frame, and the pointer shape last set.
    UINT32 frameBegin;
    xf_area16 frameRect;  // left, top, right, bottom
    xfPointer* pointer;

    // Window and session flags.
    BOOL fullscreen;
    BOOL decorations;
    BOOL grabKeyboard;
    HANDLE x11event;
    Window window;  // the desktop window: always none in this program
    BOOL remoteApp;
    HANDLE mutex;
    BOOL useXThreads;
    HGDI_DC hdc;
    UINT32 scaledWidth;
    UINT32 scaledHeight;
    INT32 offsetX;
    INT32 offsetY;
    BOOL fullscreenHotkey;
    XModifierKeymap* modifierMap;
    BOOL complexRegions;
    BOOL controlRequested;
    xf_work_area workArea;
    xf_virtual_screen vscreen;
    UINT32 fullscreenMonitors[4];  // top, bottom, left, right
    Atom* wmSupportedAtoms;
    unsigned long wmSupportedAtomCount;
    xf_atoms atoms;

    // Channel links.
    ShellReadContext* shellRead;
    ShellWriteContext* shellWrite;
    RdpeiClientContext* rdpei;
    EncomspClientContext* encomsp;
    xfDispContext* dispContext;
    BOOL xkbAvailable;
    BOOL xrenderAvailable;

    // The session's configuration, from hastor. Fixed-width texts keep room
    // for their terminator.
    UINT32 SvpnId;
    char Twfid[32];
    UINT32 Port;
    char ServerIp[266];
    char User[266];
    char Pwd[100];
    UINT16 Ngs2port;
    UINT32 MapDisk;
    UINT32 MapClipboard;
    UINT32 VirtualPrinter;
    UINT32 ImeMode;
    UINT32 account_policy;
    UINT32 session_keeptime;
    char* appPolcies;
    char szVdiUser[101];
    char sslctx[257];
    char szVdcHost[17];
    UINT32 nVdcPort;
    UINT32 nLinkMode;
    char uksId[128];

    xf_button_map buttonMap[kButtonMapSize];

    // Input method.
    XIM xim;
    XIMStyle ximStyle;
    XFontSet fontSet;

    // Keyboard: keys held locally by X keycode, the Alt keys the server was
    // told of, how Pause went, the Right-Ctrl rule and the action script's
    // lists.
    BOOL keyboardState[256];
    DWORD keyboardLayout;
    BOOL serverAltL;
    BOOL serverAltR;
    BOOL rightCtrlReleased;
    BOOL ungrabOnRightCtrl;
    BOOL pauseSentAsBreak;
    BOOL mouseActive;
    BOOL actionScriptExists;
    wArrayList* keyCombinations;
    wArrayList* xeventNames;

    int osType;
    HANDLE termEvent;
    HANDLE border_mutex;
    BOOL useBorderWin;
    // The border window of a move or resize and the left button's last
    // press and release on an application window (monotonic ns, root
    // position).
    xfBorderWindow* borderWindow;
    xf_bw_init_info bwInitInfo;
    UINT64 lb_press_time;
    INT32 lb_press_pos[2];
    UINT64 lb_release_time;
    INT32 lb_release_pos[2];
    UINT32 ignore_bw_msg;
    UINT32 bw_update_all_area;

    // The settings the stock library has no index for.
    xf_rdp_ext_settings ext;
    xf_session_objects* objects;

    // The application windows by remote handle, the one under the pointer,
    // and the focus and visibility of the last events.
    xf_rail_table* railWindows;
    xfAppWindow* appWindow;
    BOOL focused;
    BOOL unobscured;

    // The clipboard record (post-connect to post-disconnect) and its channel
    // while connected.
    xfClipboard* clipboard;
    CliprdrClientContext* cliprdr;
    // The left button held on an application window, and the window the
    // server moves or sizes with the pointer meanwhile (xf_moves.h).
    BOOL lbDown;
    BOOL saveMovingTexture;
    xfAppWindow* serverMoveSizeWindow;
    BOOL serverMoveSizeMoving;
    INT32 originX;
    INT32 originY;
};

extern "C" int RdpClientEntry(RDP_CLIENT_ENTRY_POINTS* entryPoints);
// For tests: the context's construction fails at its step `step` (0 for the
// first) as if that step's call had failed, even when it made its part; -1
// for none.
void xf_client_new_fail_at(int step);

void xf_x11_lock(xf_context* xfc, const char* caller);
void xf_x11_unlock(xf_context* xfc, const char* caller);
void xf_bw_lock(xf_context* xfc);
void xf_bw_unlock(xf_context* xfc);

bool xf_request_control_toggle(xf_context* xfc);
void xf_multiparty_link(xf_context* xfc, EncomspClientContext* encomsp);
void xf_multiparty_unlink(xf_context* xfc, EncomspClientContext* encomsp);
UINT xf_participant_created_cb(EncomspClientContext* context,
                               const ENCOMSP_PARTICIPANT_CREATED_PDU* participant);
void xf_im_instantiate_Callback(Display* display, XPointer client_data, XPointer call_data);
void xf_im_destroy_callback(XIM xim, XPointer client_data, XPointer call_data);
// The button map from the physical buttons' mapping (entry n holds the
// logical button of physical button n + 1).
void xf_button_map_from(xf_context* xfc, const unsigned char* mapping, int count);

BOOL xf_pre_connect(freerdp* instance);
BOOL xf_post_connect(freerdp* instance);
void xf_after_disconnect(freerdp* instance);
BOOL handle_window_events(freerdp* instance);
bool xf_resize_primary(xf_context* xfc);
BOOL xf_resize_desktop_hw(rdpContext* context);

// The certificate of the RDP server, checked against FreeRDP's own store:
// an unknown one is accepted and remembered, a changed one refused, and
// nobody is asked.
DWORD xf_verify_certificate(freerdp* instance, const char* host, UINT16 port,
                            const char* common_name, const char* subject, const char* issuer,
                            const char* fingerprint, DWORD flags);
DWORD xf_verify_changed_certificate(freerdp* instance, const char* host, UINT16 port,
                                    const char* common_name, const char* subject,
                                    const char* issuer, const char* new_fingerprint,
                                    const char* old_subject, const char* old_issuer,
                                    const char* old_fingerprint, DWORD flags);

// The shell channel pair's links into the context: the reader's handler of
// whole messages, and the writer the shell session sends through (null
// unlinks it). A (re)connected writer starts with the session's records of
// running applications and remote windows cleared.
void xf_shell_dispatch(void* custom, const BYTE* message, size_t size);
void xf_shell_link_writer(xf_context* xfc, ShellWriteContext* write);
class XfShellSession;
XfShellSession* xf_shell_session(xf_context* xfc);
// Hands the session's configuration, once main has fetched it, to the shell
// session.
void xf_shell_take_configuration(xf_context* xfc);
// Hands the context's work area to the shell session and sends it.
void xf_shell_send_work_area(xf_context* xfc);
// The session's terminate handler (SIGTERM): arms the exit watchdog and ends
// the connection with automatic reconnection off.
int xf_terminate_session(void* context);

// The exit code of the client thread once the event loop has ended, from
// the server's error info and disconnect ultimatum.
int xf_exit_code_after_loop(UINT32 errorInfo, UINT32 ultimatum);
