/*
 * Gives renderer tests a private Xvfb display with GLX, and top-level windows whose drawing can be
 * waited for and read back. XServer starts a bare session, points DISPLAY at it and checks GLX
 * through glxinfo, then restores DISPLAY when destroyed. Each XHostWindow opens its own connection
 * to whatever DISPLAY names, picks a GLX visual, maps a window and attaches an XDamage record. A
 * test then calls ResetDamage, lets the renderer draw, calls WaitDamage and reads the result with
 * Capture. PinDriModules keeps loaded DRI driver modules in memory after the last GLX connection
 * closes.
 */
#include "XHarness.h"

#include <GL/glx.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/Xdamage.h>
#include <dlfcn.h>
#include <link.h>
#include <poll.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

namespace testsupport {

// dl_iterate_phdr visits every loaded object. For each path containing "_dri.so", RTLD_NOLOAD
// loads nothing new but finds the module already in memory, and RTLD_NODELETE marks it so that no
// later dlclose unloads it. The handle is not kept, because the flag alone pins the module.
// Returning 0 continues the walk.
void PinDriModules() {
    dl_iterate_phdr(
        [](dl_phdr_info* info, size_t, void*) {
            const char* name = info->dlpi_name;
            if (name != nullptr && strstr(name, "_dri.so") != nullptr) {
                dlopen(name, RTLD_NOW | RTLD_NOLOAD | RTLD_NODELETE);
            }
            return 0;
        },
        nullptr);
}

XServer::XServer() {
    // The old DISPLAY is saved before the session replaces it, and an unset variable is told apart
    // from an empty one, so the destructor can restore exactly the earlier state.
    const char* old = getenv("DISPLAY");
    hadDisplay_ = old != nullptr;
    oldDisplay_ = old != nullptr ? old : "";
    // The renderer's windows need no window manager; one would only move them.
    XSession::Options options;
    options.width = 1280;
    options.height = 1024;
    options.windowManager = false;
    options.compositor = false;
    // On failure display_ stays empty and DISPLAY is left untouched.
    if (!session_.Start(options)) {
        error_ = "no Xvfb display could be started (package xvfb)";
        return;
    }
    display_ = session_.display();
    // This changes DISPLAY for the whole process, so any later XOpenDisplay(nullptr), including
    // XHostWindow's, reaches this server.
    setenv("DISPLAY", display_.c_str(), 1);
    // Only standard output is kept. The exit code is ignored, and the presence of the renderer
    // line is the only GLX check.
    glxinfo_ = session_.Run({"/usr/bin/glxinfo", "-B"}).second;
    if (glxinfo_.find("OpenGL renderer string") == std::string::npos) {
        error_ = "Xvfb has no usable GLX: " + glxinfo_;
    }
}

// The session is stopped before DISPLAY is restored, so DISPLAY never names the private server
// after it is gone.
XServer::~XServer() {
    session_.Stop();
    if (hadDisplay_) {
        setenv("DISPLAY", oldDisplay_.c_str(), 1);
    } else {
        unsetenv("DISPLAY");
    }
}

struct XHostWindow::State {
    Display* dpy = nullptr;
    Colormap colormap = 0;
    Damage damage = 0;
    int damageEvent = 0;
};

// Any early return leaves window_ at 0, so ok() is false. The destructor releases only what State
// already holds.
XHostWindow::XHostWindow(int width, int height)
    : state_(new State), width_(width), height_(height) {
    Display* dpy = XOpenDisplay(nullptr);
    if (dpy == nullptr) {
        return;
    }
    state_->dpy = dpy;
    // The visual the renderer asks for, so that its context fits the window.
    int doubleAttributes[] = {GLX_RGBA, GLX_RED_SIZE,   8,  GLX_GREEN_SIZE,   8,   GLX_BLUE_SIZE,
                              8,        GLX_DEPTH_SIZE, 12, GLX_DOUBLEBUFFER, None};
    // This is the fallback: an RGBA visual with at least one bit per channel and a 12-bit depth
    // buffer, without double buffering. doubleBuffered_ records which of the two was found.
    int singleAttributes[] = {
        GLX_RGBA, GLX_RED_SIZE, 1, GLX_GREEN_SIZE, 1, GLX_BLUE_SIZE, 1, GLX_DEPTH_SIZE, 12, None};
    XVisualInfo* visual = glXChooseVisual(dpy, DefaultScreen(dpy), doubleAttributes);
    doubleBuffered_ = visual != nullptr;
    if (visual == nullptr) {
        visual = glXChooseVisual(dpy, DefaultScreen(dpy), singleAttributes);
    }
    int errorBase = 0;
    // errorBase is not used afterwards. damageEvent is the extension's event base, which
    // WaitDamage adds to XDamageNotify.
    if (visual == nullptr || !XDamageQueryExtension(dpy, &state_->damageEvent, &errorBase)) {
        if (visual != nullptr) {
            XFree(visual);
        }
        return;
    }
    // This pins any DRI driver module loaded so far by this process's GLX calls.
    PinDriModules();
    Window root = RootWindow(dpy, visual->screen);
    state_->colormap = XCreateColormap(dpy, root, visual->visual, AllocNone);
    XSetWindowAttributes attributes = {};
    attributes.colormap = state_->colormap;
    attributes.border_pixel = 0;
    attributes.background_pixel = 0;
    attributes.event_mask = StructureNotifyMask | ExposureMask;
    // Side by side, in columns of 256 pixels (room for a window to grow): a
    // window covered by another one, or off the screen, is not read back.
    static int column = 0;
    const int columns = DisplayWidth(dpy, visual->screen) / 256;
    const int x = (column++ % columns) * 256;
    Window window =
        XCreateWindow(dpy, root, x, 0, static_cast<unsigned>(width), static_cast<unsigned>(height),
                      0, visual->depth, InputOutput, visual->visual,
                      CWColormap | CWBorderPixel | CWBackPixel | CWEventMask, &attributes);
    XFree(visual);
    XMapWindow(dpy, window);
    XEvent event;
    bool mapped = false;
    // This blocks without a timeout until the server reports this window mapped. Other events,
    // such as Expose or ConfigureNotify, are discarded.
    while (!mapped) {
        XNextEvent(dpy, &event);
        mapped = event.type == MapNotify && event.xmap.window == window;
    }
    // XDamageReportNonEmpty sends one event when the damage region goes from empty to non-empty.
    // No further event comes until the region is subtracted, which ResetDamage and WaitDamage do.
    state_->damage = XDamageCreate(dpy, window, XDamageReportNonEmpty);
    XSync(dpy, False);
    window_ = window;
}

// Resources go in reverse order of creation: damage, window and colormap, and the connection last.
XHostWindow::~XHostWindow() {
    if (state_->dpy != nullptr) {
        if (state_->damage != 0) {
            XDamageDestroy(state_->dpy, state_->damage);
        }
        if (window_ != 0) {
            XDestroyWindow(state_->dpy, window_);
        }
        if (state_->colormap != 0) {
            XFreeColormap(state_->dpy, state_->colormap);
        }
        XCloseDisplay(state_->dpy);
    }
}

// This expects ok() to be true. It polls the server for up to 30 s. The stored size is updated
// even on timeout, so Capture then asks for the requested size.
bool XHostWindow::Resize(int width, int height) {
    Display* dpy = state_->dpy;
    XResizeWindow(dpy, window_, static_cast<unsigned>(width), static_cast<unsigned>(height));
    XSync(dpy, False);
    bool resized = WaitUntil(
        [&] {
            XWindowAttributes attributes;
            return XGetWindowAttributes(dpy, window_, &attributes) != 0 &&
                   attributes.width == width && attributes.height == height;
        },
        30000);
    width_ = width;
    height_ = height;
    return resized;
}

void XHostWindow::ResetDamage() {
    // Subtracting with None for both regions empties the damage and re-arms reporting. XSync
    // brings every event generated before this point into the queue, and the loop drops them.
    XDamageSubtract(state_->dpy, state_->damage, None, None);
    XSync(state_->dpy, False);
    XEvent event;
    while (XPending(state_->dpy) > 0) {
        XNextEvent(state_->dpy, &event);
    }
}

bool XHostWindow::WaitDamage(int timeoutMs) {
    Display* dpy = state_->dpy;
    // Damage events arrive as the extension's event base plus XDamageNotify.
    const int wanted = state_->damageEvent + XDamageNotify;
    return WaitUntil(
        [&] {
            // XSync flushes requests and collects events. On a match the region is emptied, so the
            // next drawing raises a fresh event.
            XSync(dpy, False);
            while (XPending(dpy) > 0) {
                XEvent event;
                XNextEvent(dpy, &event);
                if (event.type == wanted) {
                    XDamageSubtract(dpy, state_->damage, None, None);
                    return true;
                }
            }
            // This waits at most 20 ms for traffic on the connection before WaitUntil checks
            // again.
            pollfd pfd = {ConnectionNumber(dpy), POLLIN, 0};
            poll(&pfd, 1, 20);
            return false;
        },
        timeoutMs);
}

// The result is empty when XGetImage fails. Otherwise it holds width_ * height_ entries.
std::vector<uint32_t> XHostWindow::Capture() {
    std::vector<uint32_t> pixels;
    XImage* image = XGetImage(state_->dpy, window_, 0, 0, static_cast<unsigned>(width_),
                              static_cast<unsigned>(height_), AllPlanes, ZPixmap);
    if (image == nullptr) {
        return pixels;
    }
    pixels.reserve(static_cast<size_t>(width_) * height_);
    for (int y = 0; y < height_; ++y) {
        for (int x = 0; x < width_; ++x) {
            const unsigned long p = XGetPixel(image, x, y);
            // Each channel is masked and then shifted down by its mask's lowest set bit. For
            // example, with masks 0xff0000, 0xff00 and 0xff, pixel 0x123456 gives r 0x12, g 0x34
            // and b 0x56, which are repacked as 0x123456.
            const uint32_t r = (p & image->red_mask) >> __builtin_ctzl(image->red_mask);
            const uint32_t g = (p & image->green_mask) >> __builtin_ctzl(image->green_mask);
            const uint32_t b = (p & image->blue_mask) >> __builtin_ctzl(image->blue_mask);
            pixels.push_back((r << 16) | (g << 8) | b);
        }
    }
    XDestroyImage(image);
    return pixels;
}

}  // namespace testsupport
