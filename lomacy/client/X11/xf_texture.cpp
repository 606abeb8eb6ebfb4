/*
 * Keeps the picture a remote window shows while the server moves it, and serves the window repaint
 * with border painting and rectangle arithmetic. xf_SaveMovingTexture copies the whole session
 * surface (primaryPixmap) into the context's movingPixmap. xf_SaveWindowMovingTexture then cuts
 * the window's reference rectangle out of movingPixmap into the window's own movingTexture and
 * records its size, and xf_UpdateWindowMovingTexture tiles that texture over the window, so
 * movingPixmap has to be filled before a window texture is cut from it. Pixmap copies happen only
 * in software drawing and run under xf_x11_lock. dump_primary_pixmap writes the session surface to
 * a bitmap file for inspection.
 */
#include "xf_texture.h"

#include <X11/Xlib.h>
#include <unistd.h>
#include <winpr/wlog.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "Torvin/AtomicFile.h"
#include "Torvin/OwnFolder.h"
#include "Torvin/Paths.h"

#include "xf_client.h"
#include "xf_window.h"

#define TAG "com.freerdp.client.x11.texture"

namespace {

// The session surface and the moving pixmap hold pictures only while the
// client draws in software.
bool SoftwareDrawing(const xf_context* xfc) {
    const rdpSettings* settings = xfc->common.context.settings;
    return settings != nullptr && settings->SoftwareGdi;
}

// Appends the low `bytes` bytes of value, least significant first, as the bitmap header needs:
// 0x36 with 4 bytes gives 36 00 00 00.
void PutLe(std::vector<BYTE>* out, UINT32 value, int bytes) {
    for (int i = 0; i < bytes; i++) {
        out->push_back(static_cast<BYTE>(value >> (8 * i)));
    }
}

// Negative values become 0. The INT64 argument lets callers subtract INT32 coordinates without
// wrapping: refRight 10 minus refLeft 30 gives -20 and so 0.
INT32 Clamp0(INT64 value) {
    return static_cast<INT32>(std::max<INT64>(value, 0));
}

}  // namespace

// Edges are computed as INT32, so x + width cannot wrap at 16 bits. Rectangles that only touch
// share no pixel and give the empty result. Example: a = (0,0,100,100) and b = (50,60,100,100)
// give (50,60,50,40), since the right edges 100 and 150 leave 100 - 50 and the bottoms 100 and 160
// leave 100 - 60.
xf_rect16 getLimitRectangle(const xf_rect16* a, const xf_rect16* b) {
    xf_rect16 out{0, 0, 0, 0};
    if (a == nullptr || b == nullptr) {
        WLog_ERR(TAG, "invalid parameter");
        return out;
    }
    const INT32 aRight = a->x + a->width;
    const INT32 aBottom = a->y + a->height;
    const INT32 bRight = b->x + b->width;
    const INT32 bBottom = b->y + b->height;
    if (aRight <= b->x || a->x >= bRight || aBottom <= b->y || a->y >= bBottom) {
        return out;
    }
    const INT32 x = std::max<INT32>(a->x, b->x);
    const INT32 y = std::max<INT32>(a->y, b->y);
    out.x = static_cast<INT16>(x);
    out.y = static_cast<INT16>(y);
    out.width = static_cast<UINT16>(std::min(aRight, bRight) - x);
    out.height = static_cast<UINT16>(std::min(aBottom, bBottom) - y);
    return out;
}

// Decides whether the transparent border strips apply: a window as tall as the work area but
// narrower still counts. Neither pointer is checked, so both must be valid.
bool xf_window_below_work_area(xf_context* xfc, const xfAppWindow* appWindow) {
    return appWindow->height < xfc->workArea.height || appWindow->width < xfc->workArea.width;
}

// appWindow only chooses the GC (its own when it has one, else the context's) and may be null. The
// copy spans the desktop size from the settings and is skipped silently when either pixmap is
// missing. The flush still runs under the lock even when nothing was copied.
void xf_SaveMovingTexture(xf_context* xfc, xfAppWindow* appWindow) {
    if (xfc == nullptr) {
        WLog_ERR(TAG, "invalid parameter");
        return;
    }
    WLog_DBG(TAG, "xf_SaveMovingTexturer");
    const rdpSettings* settings = xfc->common.context.settings;
    if (settings == nullptr || xfc->primaryPixmap == 0 || xfc->movingPixmap == 0) {
        return;
    }
    GC gc = appWindow != nullptr && appWindow->gc != nullptr ? appWindow->gc : xfc->gc;
    xf_x11_lock(xfc, __func__);
    if (SoftwareDrawing(xfc) && gc != nullptr) {
        XCopyArea(xfc->display, xfc->primaryPixmap, xfc->movingPixmap, gc, 0, 0,
                  settings->DesktopWidth, settings->DesktopHeight, 0, 0);
    }
    XFlush(xfc->display);
    xf_x11_unlock(xfc, __func__);
}

// The texture size and the saved flag are set before the copy is checked, so
// xf_UpdateWindowMovingTexture tiles with this size even when nothing was copied. The clipped
// reference rectangle is read from movingPixmap at its screen position and written at its offset
// from the window's origin. For example, ref (100,50)-(500,350) on a window at (80,40) copies
// 400x300 from (100,50) to (20,10) in the texture.
void xf_SaveWindowMovingTexture(xf_context* xfc, xfAppWindow* appWindow) {
    if (xfc == nullptr) {
        WLog_ERR(TAG, "invalid parameter");
        return;
    }
    if (appWindow == nullptr) {
        WLog_ERR(TAG, "%s, appWindow is NULL!", __func__);
        return;
    }
    // A reference rectangle turned inside out saves an empty texture.
    const INT32 width = Clamp0(static_cast<INT64>(appWindow->refRight) - appWindow->refLeft);
    const INT32 height = Clamp0(static_cast<INT64>(appWindow->refBottom) - appWindow->refTop);
    appWindow->textureWidth = static_cast<UINT32>(width);
    appWindow->textureHeight = static_cast<UINT32>(height);
    appWindow->textureSaved = 1;
    INT16 x = static_cast<INT16>(appWindow->refLeft);
    INT16 y = static_cast<INT16>(appWindow->refTop);
    INT16 w = static_cast<INT16>(width);
    INT16 h = static_cast<INT16>(height);
    xf_rail_clip_to_workarea(xfc, appWindow, &x, &y, &w, &h);
    WLog_DBG(TAG, "%s, (%d, %d, %d, %d) windowid=0x%x", __func__, x, y, w, h,
             static_cast<unsigned>(appWindow->windowId));
    // A reference rectangle wholly outside the bound clips to width 0 and copies nothing.
    if (w <= 0 || h <= 0 || xfc->movingPixmap == 0 || appWindow->movingTexture == 0) {
        return;
    }
    xf_x11_lock(xfc, __func__);
    if (SoftwareDrawing(xfc) && appWindow->gc != nullptr) {
        XCopyArea(xfc->display, xfc->movingPixmap, appWindow->movingTexture, appWindow->gc, x, y,
                  static_cast<unsigned>(w), static_cast<unsigned>(h), x - appWindow->x,
                  y - appWindow->y);
    }
    XFlush(xfc->display);
    xf_x11_unlock(xfc, __func__);
}

// Uses the reference rectangle's size when no texture size was saved, and gives up when either
// size is still not positive.
void xf_UpdateWindowMovingTexture(xf_context* xfc, xfAppWindow* appWindow) {
    if (xfc == nullptr || appWindow == nullptr) {
        WLog_ERR(TAG, "invalid parameter");
        return;
    }
    WLog_DBG(TAG, "%s, windowid=0x%x, movestate=%d, drag=%d", __func__,
             static_cast<unsigned>(appWindow->windowId), appWindow->local_move.state,
             appWindow->is_drag);
    INT64 tw = appWindow->textureWidth;
    INT64 th = appWindow->textureHeight;
    if (tw == 0) {
        tw = static_cast<INT64>(appWindow->refRight) - appWindow->refLeft;
    }
    if (th == 0) {
        th = static_cast<INT64>(appWindow->refBottom) - appWindow->refTop;
    }
    if (tw <= 0 || th <= 0) {
        WLog_ERR(TAG, "moving window size is 0? width: %d, height: %d", static_cast<int>(tw),
                 static_cast<int>(th));
        return;
    }
    // One tile more than fit whole, so that a remainder is covered: a 450-wide window over a
    // 200-wide texture takes 3 columns.
    const INT64 rows = appWindow->height / th + 1;
    const INT64 columns = appWindow->width / tw + 1;
    WLog_DBG(TAG, "iHeightBlockCount = %d, iWidthBlockCount = %d", static_cast<int>(rows),
             static_cast<int>(columns));
    INT16 cx = static_cast<INT16>(appWindow->x);
    INT16 cy = static_cast<INT16>(appWindow->y);
    INT16 cw = static_cast<INT16>(appWindow->width);
    INT16 ch = static_cast<INT16>(appWindow->height);
    xf_rail_clip_to_workarea(xfc, appWindow, &cx, &cy, &cw, &ch);
    // How far the window's visible part starts past its origin. For example, it is 50 when the
    // window begins 50 pixels left of the work area. The X window shows only that part, so drawing
    // starts there.
    const INT64 ox = cx - appWindow->x;
    const INT64 oy = cy - appWindow->y;
    if (appWindow->movingTexture == 0 || appWindow->handle == 0 || appWindow->gc == nullptr) {
        return;
    }
    xf_x11_lock(xfc, __func__);
    for (INT64 r = 0; r < rows; r++) {
        const INT64 sy = std::max<INT64>(std::min(oy - r * th, th), 0);
        for (INT64 c = 0; c < columns; c++) {
            // sx skips the part of tile c that lies before the visible origin, and dx places the
            // rest in the X window. With ox 50 and tw 200, column 0 copies from 50 with width 150
            // to 0, column 1 copies whole to 150, and column 2 copies to 350. A tile wholly before
            // the origin gets sx = tw, width 0, and is skipped.
            const INT64 sx = std::max<INT64>(std::min(ox - c * tw, tw), 0);
            const INT64 w = tw - sx;
            const INT64 h = th - sy;
            if (w <= 0 || h <= 0) {
                continue;
            }
            const INT64 dx = std::max<INT64>(c * tw - ox, 0);
            const INT64 dy = std::max<INT64>(r * th - oy, 0);
            XCopyArea(xfc->display, appWindow->movingTexture, appWindow->handle, appWindow->gc,
                      static_cast<int>(sx), static_cast<int>(sy), static_cast<unsigned>(w),
                      static_cast<unsigned>(h), static_cast<int>(dx), static_cast<int>(dy));
            WLog_DBG(TAG, "(%d, %d), (%d, %d, %d, %d)", static_cast<int>(dx), static_cast<int>(dy),
                     static_cast<int>(sx), static_cast<int>(sy), static_cast<int>(w),
                     static_cast<int>(h));
        }
    }
    XFlush(xfc->display);
    xf_x11_unlock(xfc, __func__);
}

// Draws nothing without a background image, an X window or a GC. Strips with zero width or height
// are not drawn, so a window without borders on a side leaves that side alone.
void xf_PaintTransparentBorders(xf_context* xfc, xfAppWindow* appWindow) {
    if (xfc == nullptr || appWindow == nullptr || xfc->transBgImage == nullptr ||
        appWindow->handle == 0 || appWindow->gc == nullptr) {
        return;
    }
    const INT64 width = appWindow->width;
    const INT64 height = appWindow->height;
    WLog_DBG(TAG, "UPDATE_TRANS_BG(x=%d, y=%d, w=%d, h=%d, workarea_w=%d ,workarea_h=%d)",
             appWindow->x, appWindow->y, appWindow->width, appWindow->height, xfc->workArea.width,
             xfc->workArea.height);
    // Border sizes come from the server: never wider than the window.
    const INT64 left = std::min<INT64>(appWindow->iBorderLeft, width);
    const INT64 top = std::min<INT64>(appWindow->iBorderTop, height);
    const INT64 right = std::min<INT64>(appWindow->iBorderRight, width);
    const INT64 bottom = std::min<INT64>(appWindow->iBorderBottom, height);
    // With x negative the right strip moves left by the same amount: width 500, right border 8 and
    // x -20 place it at 472.
    const INT64 shift = appWindow->x < 0 ? appWindow->x : 0;
    const struct {
        INT64 x, y, w, h;
    } strips[] = {
        {0, 0, width, top},
        {0, height - bottom, width, bottom},
        {0, 0, left, height},
        {width - right + shift, 0, right, height},
    };
    xf_x11_lock(xfc, __func__);
    for (const auto& s : strips) {
        if (s.w > 0 && s.h > 0) {
            XPutImage(xfc->display, appWindow->handle, appWindow->gc, xfc->transBgImage, 0, 0,
                      static_cast<int>(s.x), static_cast<int>(s.y), static_cast<unsigned>(s.w),
                      static_cast<unsigned>(s.h));
        }
    }
    xf_x11_unlock(xfc, __func__);
}

// Returns false, logged, when a parameter is missing, the surface cannot be read or the file
// cannot be written. The name carries the window id, image size and bytes per line, so dumps of
// one window at one size replace each other.
bool dump_primary_pixmap(xf_context* xfc, const Window* window) {
    if (xfc == nullptr || window == nullptr || xfc->common.context.settings == nullptr) {
        WLog_ERR(TAG, "invalid parameter");
        return false;
    }
    const rdpSettings* settings = xfc->common.context.settings;
    const UINT32 width = settings->DesktopWidth;
    const UINT32 height = settings->DesktopHeight;
    XImage* image = xfc->primaryPixmap == 0 ? nullptr
                                            : XGetImage(xfc->display, xfc->primaryPixmap, 0, 0,
                                                        width, height, AllPlanes, ZPixmap);
    if (image == nullptr) {
        WLog_ERR(TAG, "XGetImage fail, size %dx%d", width, height);
        return false;
    }
    const UINT32 stride = static_cast<UINT32>(image->bytes_per_line);
    const UINT32 rows = static_cast<UINT32>(image->height);
    char name[96];
    snprintf(name, sizeof name, "/appwin-0x%lx-%dx%d-%d.bmp", static_cast<unsigned long>(*window),
             image->width, image->height, image->bytes_per_line);
    const std::string path = torvin::paths::UserLogDir(geteuid()) + name;
    std::vector<BYTE> file;
    // A standard 14-byte bitmap file header and a 40-byte info header make the 54 bytes before the
    // pixels.
    file.reserve(54 + static_cast<size_t>(stride) * rows);
    file.push_back('B');
    file.push_back('M');
    PutLe(&file, stride * rows + 54, 4);
    PutLe(&file, 0, 4);   // two reserved u16
    PutLe(&file, 54, 4);  // pixel offset
    PutLe(&file, 40, 4);
    // The width is bytes per line divided by 4, as each pixel takes 32 bits.
    PutLe(&file, stride / 4, 4);
    PutLe(&file, static_cast<UINT32>(-static_cast<INT32>(rows)), 4);  // rows top-down
    PutLe(&file, 1, 2);
    PutLe(&file, 32, 2);
    for (int i = 0; i < 6; i++) {
        PutLe(&file, 0, 4);  // compression, size, resolutions, colours
    }
    // Rows are copied as the server stored them, padding included, which matches a width taken
    // from the stride.
    file.insert(file.end(), image->data, image->data + static_cast<size_t>(stride) * rows);
    XDestroyImage(image);
    // The name is foreseeable: the dump goes only into the user's own log
    // folder, never one another user made in a folder every user writes.
    std::string why;
    const int folder = torvin::OpenOwnFolder(torvin::paths::UserLogDir(geteuid()), &why);
    if (folder < 0) {
        WLog_ERR(TAG, "bitmap_file %s not written: %s", path.c_str(), why.c_str());
        return false;
    }
    // The folder descriptor serves only the ownership check and is closed at once; the write goes
    // by path.
    close(folder);
    // Written with mode 0600. errno is saved first so that the logging cannot change the number
    // reported.
    if (!torvin::WriteFileAtomic(path, file.data(), file.size(), 0600)) {
        const int error = errno;
        WLog_ERR(TAG, "fopen fail, bitmap_file %s, errno %d(%s)", path.c_str(), error,
                 strerror(error));
        return false;
    }
    WLog_INFO(TAG, "dump bitmap file ok, %s", path.c_str());
    return true;
}
