/*
 * Keeps X application windows in step with the remote windows the shell channel reports.
 * xf_rail_handle_message lets the border windows claim a message first, then finds its handler in
 * kRailHandlers by type. Create messages are checked before xf_rail_add_window allocates the
 * window, creates it and stores it under its hwnd in railWindows while holding that table's
 * recursive mutex; destroy and hide messages take it out again. Icon blocks are parsed into an
 * xf_icon_block that points into the message body and become _NET_WM_ICON values. Two functions
 * send focus and system-command messages back through the shell session.
 */
#include "xf_rail.h"

#include <X11/Xatom.h>
#include <winpr/wlog.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <string>

#include "Torvin/Util.h"
#include "nadrel/TaskBarIcon.h"
#include "xf_border.h"
#include "xf_client.h"
#include "xf_moves.h"
#include "xf_shell_msg.h"
#include "xf_shell_session.h"

#define TAG "com.freerdp.client.x11.rail"

namespace {

// The icon header is five little-endian u32 values: bpp, width, height, mask byte count and colour
// byte count.
constexpr size_t kIconHeader = 20;
// Larger than any window icon a desktop shows; keeps width x height x 4 and
// the property's longs far from overflowing.
constexpr UINT32 kIconMaxSide = 1024;
// A width or height up to 32767 still fits the UINT16 client area that xf_rail_add_window builds.
constexpr INT64 kMaxSide = 0x7FFF;  // the window code clips in 16 bits

// Byte offsets in a full create body. The rectangle and styles take bytes 4 to 27, the title 28 to
// 155 and a u32 sits at 156. The path takes 160 to 419, and the icon block runs from 420 to the
// end.
constexpr size_t kCreateTitle = 28;
constexpr size_t kCreateTitleSize = 128;
constexpr size_t kCreateMinimum = 156;
constexpr size_t kCreatePath = 160;
constexpr size_t kCreatePathSize = 260;
constexpr size_t kCreateIcon = 420;
// The short create message's title runs from byte 36 to the end of the body.
constexpr size_t kSimpleTitle = 36;

// Assembles the value byte by byte, so the result is little-endian on any host; Get below reads in
// host order.
UINT32 Le32(const BYTE* p) {
    return static_cast<UINT32>(p[0]) | (static_cast<UINT32>(p[1]) << 8) |
           (static_cast<UINT32>(p[2]) << 16) | (static_cast<UINT32>(p[3]) << 24);
}

// memcpy avoids unaligned reads. The caller must have checked that offset plus sizeof(T) lies
// within the body.
template <typename T>
T Get(const BYTE* body, size_t offset) {
    T value;
    std::memcpy(&value, body + offset, sizeof value);
    return value;
}

// A text field of at most `size` bytes inside the body, cut at its NUL.
std::string Text(const BYTE* body, UINT32 length, size_t offset, size_t size) {
    // An offset at or past the end gives an empty string rather than a read outside the body.
    if (offset >= length) {
        return std::string();
    }
    // The field is clipped to the bytes that remain. For a body of 40 bytes, offset 36 and size
    // 64, only 4 bytes are scanned, and a field with no NUL is taken whole.
    size = std::min(size, static_cast<size_t>(length) - offset);
    const char* start = reinterpret_cast<const char*>(body + offset);
    return std::string(start, strnlen(start, size));
}

// The rectangle of a create message, refused (logged) when it is empty,
// negative or too large for the window code. One that lies off every monitor
// is kept: applications park windows off-screen and move them into view
// later, and the window must exist by then.
bool CheckRectangle(INT32 left, INT32 top, INT32 right, INT32 bottom) {
    // The subtraction is done in 64 bits so extreme values cannot overflow. For example left
    // -2147483648 and right 2147483647 give 4294967295, which the size check refuses. After this
    // check, right minus left also fits INT32.
    const INT64 width = static_cast<INT64>(right) - left;
    const INT64 height = static_cast<INT64>(bottom) - top;
    if (width <= 0 || height <= 0 || width > kMaxSide || height > kMaxSide) {
        WLog_ERR(TAG, "invalid w,h(%lld x %lld)", static_cast<long long>(width),
                 static_cast<long long>(height));
        return false;
    }
    return true;
}

// Records the create rectangle in the ref fields. Move and size sync is allowed unless the left
// button is down when the window appears.
void SetReference(xfAppWindow* w, INT32 left, INT32 top, INT32 right, INT32 bottom) {
    w->refLeft = left;
    w->refTop = top;
    w->refRight = right;
    w->refBottom = bottom;
    w->syncMoveSizeAllowed = 1;
    if (w->xfc != nullptr && w->xfc->lbDown) {
        // It appeared during a drag: it follows the next one.
        WLog_INFO(TAG, "LButtonDown create, no need sync move size");
        w->syncMoveSizeAllowed = 0;
    }
}

void FillWindow(xfAppWindow* w, UINT32 style, UINT32 exStyle, const std::string& title, INT32 left,
                INT32 top, INT32 width, INT32 height) {
    w->dwStyle = style;
    w->dwExStyle = exStyle;
    // The earlier title is freed first. A window fresh from calloc has a null title, which free
    // ignores.
    free(w->title);
    w->title = strdup(title.c_str());
    w->windowOffsetX = left;
    w->windowOffsetY = top;
    // CheckRectangle has already made both sizes positive, so the unsigned casts keep their
    // values.
    w->windowWidth = static_cast<UINT32>(width);
    w->windowHeight = static_cast<UINT32>(height);
}

// The rectangle and styles both create messages carry at the same offsets.
struct CreateHead {
    INT32 left, top, right, bottom;
    UINT32 style, exStyle;
};

// Reads bytes 4 to 27; byte 0 is not part of the head. Both callers first require at least 28
// bytes (160 and 36).
CreateHead ReadCreateHead(const BYTE* body) {
    return {Get<INT32>(body, 4),  Get<INT32>(body, 8),   Get<INT32>(body, 12),
            Get<INT32>(body, 16), Get<UINT32>(body, 20), Get<UINT32>(body, 24)};
}

void create_dummy_window(xf_context* xfc, UINT32 hwnd, const BYTE* body, UINT32 length) {
    // Below 160 bytes the u32 at 156 would lie outside the body, so the message is dropped before
    // any field is read.
    if (length < kCreatePath) {
        WLog_ERR(TAG, "null channel msg");
        return;
    }
    const CreateHead head = ReadCreateHead(body);
    const INT32 left = head.left, top = head.top, right = head.right, bottom = head.bottom;
    const UINT32 style = head.style, exStyle = head.exStyle;
    WLog_INFO(TAG, "lStyle 0x%x, lExStyle 0x%x", style, exStyle);
    // A zero hwnd, or a value below 21 at offset 156, refuses the message.
    if (hwnd == 0 || Get<UINT32>(body, kCreateMinimum) < 21) {
        WLog_ERR(TAG, "invalid  parameter hwnd= 0x%x", hwnd);
        return;
    }
    // Windows with this exStyle bit, which the log names WS_EX_NOREDIRECTIONBITMAP, are never
    // created.
    if ((exStyle & 0x00200000u) != 0) {
        WLog_INFO(TAG, "Don't support WS_EX_NOREDIRECTIONBITMAP,hwnd= 0x%x", hwnd);
        return;
    }
    if (!CheckRectangle(left, top, right, bottom)) {
        return;
    }
    const INT32 width = right - left;
    const INT32 height = bottom - top;
    // A repeated create for a known hwnd is ignored, and the first window stays. This check
    // matters because xf_rail_add_window would replace the table entry.
    if (xf_rail_get_window(xfc, hwnd) != nullptr) {
        WLog_DBG(TAG, "window 0x%x is exist", hwnd);
        return;
    }
    const std::string appid = Text(body, length, kCreatePath, kCreatePathSize);
    const std::string appName = GetFileName(appid.c_str());
    const std::string title = Text(body, length, kCreateTitle, kCreateTitleSize);
    WLog_INFO(TAG, "create_dummy_window hwnd=0x%X, appName=%s, appid=%s", hwnd, appName.c_str(),
              appid.c_str());
    WLog_INFO(TAG, "create_dummy_window width:%d, height:%d", width, height);
    WLog_INFO(TAG, "create_dummy_window left:%d, top:%d, right:%d, bottom:%d", left, top, right,
              bottom);
    xf_icon_block icon{};
    bool hasIcon = false;
    // The icon block gets every byte from offset 420 onward. A shorter message still creates the
    // window, just without an icon.
    if (length >= kCreateIcon) {
        hasIcon = xf_parse_icon_block(body + kCreateIcon, length - kCreateIcon, &icon);
    } else {
        WLog_ERR(TAG, "create message of %u bytes carries no icon block", length);
    }
    xfAppWindow* w = xf_rail_add_window(xfc, hwnd, left, top, width, height, kNoSurface);
    if (w == nullptr) {
        WLog_ERR(TAG, "xf_rail_add_window failed");
        return;
    }
    // Without a shell session the hwnd is simply not recorded there, and the window is still set
    // up.
    if (XfShellSession* shell = xf_shell_session(xfc)) {
        shell->remote_window_push_back(hwnd);
    }
    FillWindow(w, style, exStyle, title, left, top, width, height);
    w->appName = strdup(appName.c_str());
    xf_AppWindowFirstShow(xfc, w);
    // The reference rectangle is set after the first show, from the rectangle of the message.
    SetReference(w, left, top, right, bottom);
    TaskbarIcon* taskbar = TaskbarIcon::GetInstance();
    // The class is looked up by the application name; the same string becomes both parts of the
    // class hint below.
    const std::string desktopClass = taskbar->GetValidDesktopClassByName(appName);
    if (hasIcon) {
        WLog_INFO(TAG, "bpp:%d, width:%d, height:%d, cbBitsMask:%d, cbBitsColor:%d", icon.bpp,
                  icon.width, icon.height, icon.cbBitsMask, icon.cbBitsColor);
    }
    // Only when osType is 1. The mask and colour pointers point into the message body, which must
    // stay alive during the call. A failure here returns with the window already shown but with no
    // class hint or icon.
    if (hasIcon && xfc->osType == 1) {
        TaskbarIcon::T_XIcon_Info info;
        info.bpp = static_cast<int32_t>(icon.bpp);
        info.width = static_cast<int32_t>(icon.width);
        info.height = static_cast<int32_t>(icon.height);
        info.maskBytes = icon.cbBitsMask;
        info.colorBytes = icon.cbBitsColor;
        info.mask = icon.mask;
        info.color = icon.color;
        if (taskbar->DealDesktopFileWhenOpenRapp(appName, desktopClass, info) != 0) {
            WLog_ERR(TAG, "deal desktop file failed for hwnd=0x%x", hwnd);
            return;
        }
    }
    // A refused icon block leaves the window with its class but no icon.
    xf_SetWindowClassHint(xfc, w, desktopClass.c_str(), desktopClass.c_str());
    // When there is no icon, the setter is never called, but the same error is still logged.
    if (!hasIcon ||
        !set_app_window_task_bar_icon(xfc->display, w->handle, xfc->atoms.NET_WM_ICON, &icon)) {
        WLog_ERR(TAG, "set_app_window_task_bar_icon failed!");
    }
}

// Unlike the full create, this checks neither hwnd nor exStyle, carries no icon and is not
// recorded in the shell session. It needs only 36 bytes.
void create_simple_dummy_window(xf_context* xfc, UINT32 hwnd, const BYTE* body, UINT32 length) {
    if (length < kSimpleTitle) {
        WLog_ERR(TAG, "null channel msg");
        return;
    }
    const CreateHead head = ReadCreateHead(body);
    const INT32 left = head.left, top = head.top, right = head.right, bottom = head.bottom;
    const UINT32 style = head.style, exStyle = head.exStyle;
    WLog_INFO(TAG, "enter create_simple_dummy_window hwnd=0x%X", hwnd);
    WLog_INFO(TAG, "lStyle 0x%x, lExStyle 0x%x", style, exStyle);
    if (xf_rail_get_window(xfc, hwnd) != nullptr) {
        WLog_DBG(TAG, "window 0x%x is exist", hwnd);
        return;
    }
    WLog_INFO(TAG, "create_simple_dummy_window width:%d, height:%d", right - left, bottom - top);
    WLog_INFO(TAG, "create_simple_dummy_window left:%d, top:%d, right:%d, bottom:%d", left, top,
              right, bottom);
    if (!CheckRectangle(left, top, right, bottom)) {
        return;
    }
    // right minus left is safe here because CheckRectangle passed.
    xfAppWindow* w =
        xf_rail_add_window(xfc, hwnd, left, top, right - left, bottom - top, kNoSurface);
    if (w == nullptr) {
        WLog_ERR(TAG, "xf_rail_add_window failed");
        return;
    }
    FillWindow(w, style, exStyle, Text(body, length, kSimpleTitle, length - kSimpleTitle), left,
               top, right - left, bottom - top);
    xf_AppWindowFirstShow(xfc, w);
    SetReference(w, left, top, right, bottom);
}

xfAppWindow* Known(xf_context* xfc, UINT32 hwnd) {
    xfAppWindow* w = xf_rail_get_window(xfc, hwnd);
    if (w == nullptr) {
        WLog_DBG(TAG, "window 0x%x is not exist", hwnd);
    }
    return w;
}

// The taskbar is told of the close before removal, because xf_rail_remove_window destroys w and
// w->appName must not be read afterwards.
void local_destroy_dummy_window(xf_context* xfc, UINT32 hwnd) {
    xfAppWindow* w = Known(xfc, hwnd);
    if (w == nullptr) {
        return;
    }
    WLog_INFO(TAG, "destroy appwin hWnd 0x%x, handle 0x%x, title %s", hwnd,
              static_cast<unsigned>(w->handle), w->title != nullptr ? w->title : "");
    if (w->appName != nullptr && xfc->osType == 1) {
        TaskbarIcon::GetInstance()->DealDesktopFileWhenCloseRapp(w->appName);
    }
    if (!xf_rail_remove_window(xfc, hwnd)) {
        WLog_ERR(TAG, "delete hWnd=0x%X failed", hwnd);
        return;
    }
    // The shell session forgets the hwnd only after the window was actually removed.
    if (XfShellSession* shell = xf_shell_session(xfc)) {
        shell->remote_window_remove(hwnd);
    }
}

void SendActiveWindow(xf_context* xfc, xfAppWindow* w, UINT32 hwnd) {
    Atom active = XInternAtom(xfc->display, "_NET_ACTIVE_WINDOW", False);
    if (active == None) {
        WLog_INFO(TAG, "Get atom _NET_ACTIVE_WINDOW failed hwnd=0x%X!", hwnd);
        return;
    }
    WLog_INFO(TAG, "Set hwnd=0x%X active", hwnd);
    // The first value 2 is the EWMH source indication for a pager or direct user action, which
    // window managers honour over application requests.
    const long values[] = {2, 0, 0, 0, 0};
    xf_wm_client_message_n(xfc, w->handle, active, 5, values);
}

}  // namespace

bool xf_parse_icon_block(const BYTE* block, size_t size, xf_icon_block* icon) {
    if (block == nullptr || icon == nullptr || size < kIconHeader) {
        WLog_ERR(TAG, "icon block of %zu bytes has no header", size);
        return false;
    }
    icon->bpp = Le32(block);
    icon->width = Le32(block + 4);
    icon->height = Le32(block + 8);
    icon->cbBitsMask = Le32(block + 12);
    icon->cbBitsColor = Le32(block + 16);
    // A valid 32x32 icon gives 4096 pixel bytes, so cbBitsColor must be at least 4096. With a
    // 128-byte mask, needed is 20 + 128 + 4096 = 4244, which must not exceed size.
    const unsigned long long pixels =
        static_cast<unsigned long long>(icon->width) * icon->height * 4ull;
    // The sum is done in 64 bits, so two byte counts near 4 GiB cannot wrap past the size check.
    const unsigned long long needed =
        kIconHeader + static_cast<unsigned long long>(icon->cbBitsMask) + icon->cbBitsColor;
    if (icon->width == 0 || icon->height == 0 || icon->width > kIconMaxSide ||
        icon->height > kIconMaxSide || icon->bpp != 32 || pixels > icon->cbBitsColor ||
        needed > size) {
        WLog_ERR(TAG, "icon block refused: bpp %u, %ux%u, mask %u and colour %u bytes in %zu bytes",
                 icon->bpp, icon->width, icon->height, icon->cbBitsMask, icon->cbBitsColor, size);
        return false;
    }
    // The mask follows the header and the colour follows the mask. Both point into block, so the
    // block must outlive icon.
    icon->mask = block + kIconHeader;
    icon->color = icon->mask + icon->cbBitsMask;
    return true;
}

std::vector<long> xf_icon_property(const xf_icon_block& icon) {
    std::vector<long> values;
    values.reserve(2 + static_cast<size_t>(icon.width) * icon.height);
    values.push_back(static_cast<long>(icon.width));
    values.push_back(static_cast<long>(icon.height));
    // Rows are visited from the last to the first, which reverses the stored order. A 2x2 icon
    // gives {2, 2, row1col0, row1col1, row0col0, row0col1}.
    for (UINT32 row = icon.height; row-- > 0;) {
        // Each row is width*4 bytes long. The parse check that pixels do not exceed cbBitsColor
        // keeps every row inside the colour data.
        const BYTE* line = icon.color + static_cast<size_t>(row) * icon.width * 4;
        for (UINT32 col = 0; col < icon.width; col++) {
            values.push_back(static_cast<long>(Le32(line + col * 4)));
        }
    }
    return values;
}

bool set_app_window_task_bar_icon(Display* display, Window window, Atom atom,
                                  const xf_icon_block* icon) {
    if (display == nullptr || icon == nullptr) {
        WLog_ERR(TAG, "invalid parameter");
        return false;
    }
    const std::vector<long> values = xf_icon_property(*icon);
    // Xlib takes format-32 property data as an array of long, and the count is in elements.
    // PropModeReplace drops any earlier icon.
    XChangeProperty(display, window, atom, XA_CARDINAL, 32, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(values.data()),
                    static_cast<int>(values.size()));
    XFlush(display);
    // X errors arrive asynchronously, so true only means the request was queued and flushed.
    return true;
}

xfAppWindow* xf_rail_add_window(xf_context* xfc, UINT64 hwnd, INT32 x, INT32 y, INT32 width,
                                INT32 height, UINT32 surfaceId) {
    if (xfc == nullptr || xfc->railWindows == nullptr) {
        return nullptr;
    }
    // calloc leaves every other field zero or null, which FillWindow's free of the title relies
    // on.
    auto* w = static_cast<xfAppWindow*>(calloc(1, sizeof(xfAppWindow)));
    if (w == nullptr) {
        return nullptr;
    }
    w->xfc = xfc;
    w->x = x;
    w->y = y;
    w->width = width;
    w->height = height;
    w->surfaceId = surfaceId;
    w->windowId = hwnd;
    w->clientArea = {static_cast<INT16>(x), static_cast<INT16>(y), static_cast<UINT16>(width),
                     static_cast<UINT16>(height)};
    // The X window is created before the table lock is taken. operator[] below replaces any entry
    // with the same hwnd, so callers check for duplicates first.
    xf_AppWindowCreate(xfc, w);
    std::lock_guard<std::recursive_mutex> lock(xfc->railWindows->mutex);
    xfc->railWindows->windows[hwnd] = w;
    return w;
}

bool xf_rail_remove_window(xf_context* xfc, UINT64 hwnd) {
    if (xfc == nullptr || xfc->railWindows == nullptr) {
        return false;
    }
    std::lock_guard<std::recursive_mutex> lock(xfc->railWindows->mutex);
    auto it = xfc->railWindows->windows.find(hwnd);
    if (it == xfc->railWindows->windows.end()) {
        return false;
    }
    // The entry is erased before the window is destroyed, so no lookup under the lock can return a
    // window being torn down.
    xfAppWindow* w = it->second;
    xfc->railWindows->windows.erase(it);
    xf_DestroyWindow(xfc, w);
    return true;
}

void xf_rail_send_activate(xf_context* xfc, Window xwindow, bool enabled) {
    if (xfc == nullptr) {
        WLog_ERR(TAG, "invalid parameter");
        return;
    }
    xfAppWindow* w = xf_rail_get_window_by_xwindow(xfc, xwindow);
    if (w == nullptr) {
        WLog_DBG(TAG, "get appwindow failed for window=0x%x", static_cast<unsigned>(xwindow));
        return;
    }
    // Activation applies the stored styles; deactivation applies zero styles.
    xf_ApplyWindowStyle(xfc, w, enabled ? w->dwStyle : 0, enabled ? w->dwExStyle : 0);
    WLog_DBG(TAG, "send activate, hwnd:0x%X, enable:%d, rail_state:%s",
             static_cast<unsigned>(w->windowId), enabled ? 1 : 0,
             xf_rail_state_name(w->rail_state));
    // Focus goes to the server only for activation and only when the server does not hold the
    // window minimized, a state that OnMinMax records.
    if (enabled && w->server_state != kRailMinimized) {
        WLog_DBG(TAG, "xf_rail_send_activate send setfocus to server");
        XfShellSession* shell = xf_shell_session(xfc);
        if (shell == nullptr ||
            !shell->send_window_msg(static_cast<UINT32>(w->windowId), 7, 0, 0)) {
            WLog_ERR(TAG, "shell channel write failed");
        }
    }
}

void xf_rail_send_client_system_command(xf_context* xfc, UINT32 hwnd, UINT16 command) {
    if (xfc == nullptr) {
        WLog_ERR(TAG, "invalid parameter");
        return;
    }
    WLog_INFO(TAG, "sys command:0x%x", static_cast<unsigned>(command));
    XfShellSession* shell = xf_shell_session(xfc);
    // The command travels as the first parameter of message 0x112. A missing session and a failed
    // write produce the same log.
    if (shell == nullptr || !shell->send_window_msg(hwnd, 0x112, command, 0)) {
        WLog_ERR(TAG, "shell channel write failed");
    }
}

namespace {

// One window message as the handlers see it.
struct RailMessage {
    UINT16 type;
    UINT32 hwnd;
    const BYTE* body;
    UINT32 length;
};

// Each handler answers whether the message was handled.
using RailHandler = bool (*)(xf_context* xfc, const RailMessage& msg);

bool OnAppWindowCreate(xf_context* xfc, const RailMessage& msg) {
    create_dummy_window(xfc, msg.hwnd, msg.body, msg.length);
    return true;
}

bool OnTopWindowCreate(xf_context* xfc, const RailMessage& msg) {
    create_simple_dummy_window(xfc, msg.hwnd, msg.body, msg.length);
    return true;
}

bool OnSetTitle(xf_context* xfc, const RailMessage& msg) {
    WLog_DBG(TAG, "hwnd=0x%X", msg.hwnd);
    xfAppWindow* w = Known(xfc, msg.hwnd);
    if (w == nullptr) {
        return true;
    }
    // The whole body, cut at its first NUL, is the title; an empty body gives an empty title.
    char* title = strdup(Text(msg.body, msg.length, 0, msg.length).c_str());
    if (title == nullptr) {
        WLog_ERR(TAG, "failed to duplicate window title string");
        return true;
    }
    // The old title is freed only once the copy exists, so a failed strdup keeps the previous
    // title.
    free(w->title);
    w->title = title;
    xf_SetWindowTitle(xfc, w, title);
    return true;
}

bool OnSetIcon(xf_context* xfc, const RailMessage& msg) {
    xfAppWindow* w = Known(xfc, msg.hwnd);
    xf_icon_block icon{};
    // The icon block starts 4 bytes into the body. An unknown window or a body under 4 bytes is
    // ignored without a log.
    if (w != nullptr && msg.length >= 4 &&
        (!xf_parse_icon_block(msg.body + 4, msg.length - 4, &icon) ||
         !set_app_window_task_bar_icon(xfc->display, w->handle, xfc->atoms.NET_WM_ICON, &icon))) {
        WLog_ERR(TAG, "set_app_window_task_bar_icon failed!");
    }
    return true;
}

bool OnDestroy(xf_context* xfc, const RailMessage& msg) {
    local_destroy_dummy_window(xfc, msg.hwnd);
    return true;
}

bool OnHide(xf_context* xfc, const RailMessage& msg) {
    WLog_DBG(TAG, "hide_window hwnd=0x%X", msg.hwnd);
    xfAppWindow* w = Known(xfc, msg.hwnd);
    if (w != nullptr) {
        xf_ShowWindow(xfc, w, kRailHide);
        // Hiding also removes the window, so it can only appear again through a new create
        // message.
        local_destroy_dummy_window(xfc, msg.hwnd);
    }
    return true;
}

// Only minimising is asked of the client; the server maximises and restores
// through the position messages.
bool OnMinMax(xf_context* xfc, const RailMessage& msg) {
    xfAppWindow* w = Known(xfc, msg.hwnd);
    if (w == nullptr || msg.length < 4) {
        return true;
    }
    const UINT32 command = Get<UINT32>(msg.body, 0);
    WLog_INFO(TAG,
              "hwnd=0x%X, window=0x%x, type=0x%x (0xf030->max; 0xf020->min; "
              "0xf120->restore)",
              msg.hwnd, static_cast<unsigned>(w->handle), command);
    if (command != 0xF020) {
        WLog_WARN(TAG, "unknown type %d", static_cast<int>(command));
        return true;
    }
    // The server state is set so that xf_rail_send_activate stops sending focus for this window
    // while it is minimized.
    w->server_state = kRailMinimized;
    XIconifyWindow(xfc->display, w->handle, xfc->screenNumber);
    WLog_INFO(TAG, "xf_ShowWindow , change rail_state frome %d(%s) to %d(%s)", w->rail_state,
              xf_rail_state_name(w->rail_state), kRailMinimized,
              xf_rail_state_name(kRailMinimized));
    w->rail_state = kRailMinimized;
    XFlush(xfc->display);
    return true;
}

bool OnSwitch(xf_context* xfc, const RailMessage& msg) {
    if (xfAppWindow* w = Known(xfc, msg.hwnd)) {
        WLog_INFO(TAG, "enter switch_remote_app_window");
        XRaiseWindow(xfc->display, w->handle);
        SendActiveWindow(xfc, w, msg.hwnd);
    }
    return true;
}

bool OnActivated(xf_context* xfc, const RailMessage& msg) {
    if (xfAppWindow* w = Known(xfc, msg.hwnd)) {
        SendActiveWindow(xfc, w, msg.hwnd);
    }
    return true;
}

bool OnMoveOrResize(xf_context* xfc, const RailMessage& msg) {
    // This is the only handler whose false return reaches the caller.
    return xf_moves_handle_message(xfc, msg.type, msg.hwnd, msg.body, msg.length);
}

// The message's window with the body's leading u32 values read into its
// fields; null when the window is unknown or the body is shorter.
xfAppWindow* ReadIntoWindow(xf_context* xfc, const RailMessage& msg,
                            std::initializer_list<UINT32 xfAppWindow::*> fields) {
    xfAppWindow* w = Known(xfc, msg.hwnd);
    // Each field takes 4 bytes at offsets 0, 4, 8 and so on. Seven fields need 28 bytes; a shorter
    // body writes nothing at all.
    if (w == nullptr || msg.length < fields.size() * 4) {
        return nullptr;
    }
    size_t at = 0;
    for (UINT32 xfAppWindow::*field : fields) {
        w->*field = Get<UINT32>(msg.body, at);
        at += 4;
    }
    return w;
}

bool OnTitleBar(xf_context* xfc, const RailMessage& msg) {
    const xfAppWindow* w = ReadIntoWindow(
        xfc, msg,
        {&xfAppWindow::TitleBarHeight, &xfAppWindow::BorderHeight, &xfAppWindow::BorderWidth,
         &xfAppWindow::BorderBottom, &xfAppWindow::TopRightWidth, &xfAppWindow::TopRightHeight,
         &xfAppWindow::NeedTabMenu});
    if (w != nullptr) {
        WLog_INFO(TAG,
                  "BorderHeight=%d,BorderWidth=%d,BorderBottom=%d,TitleBarHeight=%d,"
                  "TopRightWidth=%d,TopRightHeight=%d,NeedTabMenu=%d, windowId=0x%08X",
                  w->BorderHeight, w->BorderWidth, w->BorderBottom, w->TitleBarHeight,
                  w->TopRightWidth, w->TopRightHeight, w->NeedTabMenu, msg.hwnd);
    }
    return true;
}

bool OnMinMaxSize(xf_context* xfc, const RailMessage& msg) {
    const xfAppWindow* w = ReadIntoWindow(xfc, msg,
                                          {&xfAppWindow::MinSizeWidth, &xfAppWindow::MinSizeHeight,
                                           &xfAppWindow::MaxWidth, &xfAppWindow::MaxHeight});
    if (w != nullptr) {
        WLog_DBG(TAG,
                 "MinSizeWidth = %d, MinSizeHeight = %d, MaxWidth = %d, MaxHeight = %d, "
                 "windowId = 0x%08X",
                 w->MinSizeWidth, w->MinSizeHeight, w->MaxWidth, w->MaxHeight, msg.hwnd);
    }
    return true;
}

bool OnBorderSize(xf_context* xfc, const RailMessage& msg) {
    // A zero hwnd is refused before the table lookup.
    if (msg.hwnd == 0) {
        WLog_ERR(TAG, "invalid  parameter hwnd= 0x%x", msg.hwnd);
        return true;
    }
    xfAppWindow* w = ReadIntoWindow(xfc, msg,
                                    {&xfAppWindow::iBorderLeft, &xfAppWindow::iBorderTop,
                                     &xfAppWindow::iBorderRight, &xfAppWindow::iBorderBottom});
    if (w == nullptr) {
        return true;
    }
    WLog_INFO(TAG,
              "WindowID = 0x%x iBorderLeft = %d, iBorderTop = %d, iBorderRight = %d, "
              "iBorderBottom = %d",
              msg.hwnd, w->iBorderLeft, w->iBorderTop, w->iBorderRight, w->iBorderBottom);
    // The client area is recomputed from the four border values just stored.
    xf_UpdateClientArea(xfc, w);
    return true;
}

// The table is searched linearly and the first entry with a matching type wins; a type that is not
// listed makes xf_rail_handle_message return false.
constexpr struct {
    UINT16 type;
    RailHandler handle;
} kRailHandlers[] = {
    {CMT_APPWINDOW_CREATE, OnAppWindowCreate},  {CMT_TOPWIN_CREATE, OnTopWindowCreate},
    {CMT_APPWINDOW_SET_TITLE, OnSetTitle},      {CMT_APPWINDOW_SET_ICON, OnSetIcon},
    {CMT_APPWINDOW_DESTROY, OnDestroy},         {CMT_WINDOW_HIDE, OnHide},
    {CMT_APPWINDOW_MINMAX, OnMinMax},           {CMT_APPWINDOW_SWITCH, OnSwitch},
    {CMT_TOPWIN_ACTIVATED, OnActivated},        {CMT_WINDOW_POSCHANGE_RECT, OnMoveOrResize},
    {CMT_WINDOW_POSCHANGE_RGN, OnMoveOrResize}, {CMT_WINDOW_POSCHANGE_RGN_EX, OnMoveOrResize},
    {CMT_TOPWIN_MOVESIZESTART, OnMoveOrResize}, {CMT_TOPWIN_MOVESIZEEND, OnMoveOrResize},
    {CMT_WINDOW_TITLEBAR, OnTitleBar},          {CMT_WINDOW_MIN_MAX_SIZE, OnMinMaxSize},
    {CMT_WINDOW_BORDER_SIZE, OnBorderSize},
};

}  // namespace

bool xf_rail_handle_message(xf_context* xfc, UINT16 type, UINT32 hwnd, const BYTE* body,
                            UINT32 length) {
    // A null context is the only case that fails before the border windows are asked.
    if (xfc == nullptr) {
        WLog_ERR(TAG, "invalid parameter");
        return false;
    }
    // The border windows claim their own messages first.
    if (xf_bw_handle_message(xfc, type, hwnd, body, length)) {
        return true;
    }
    for (const auto& entry : kRailHandlers) {
        if (entry.type == type) {
            return entry.handle(xfc, RailMessage{type, hwnd, body, length});
        }
    }
    return false;
}
