// The X side of the renderer tests: a private Xvfb with GLX (Mesa's software
// rasteriser), and host windows with the visual the renderer chooses, whose
// drawing arrives as XDamage events and is read back with XGetImage.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "TestSupport.h"
#include "XSession.h"

namespace testsupport {

// A private X server without a window manager, checked for GLX, with
// DISPLAY pointed at it while alive.
// Mesa unloads its DRI driver with the last GLX connection; its allocations
// would then look like leaks of an unknown module at the exit check. Kept
// loaded, they stay reachable from the driver's own globals. Call it once a
// GLX context of the process exists.
void PinDriModules();

class XServer {
public:
    XServer();
    ~XServer();
    XServer(const XServer&) = delete;
    XServer& operator=(const XServer&) = delete;
    // Empty when the server runs with GLX; otherwise why it does not.
    const std::string& error() const { return error_; }
    const std::string& display() const { return display_; }
    // What `glxinfo -B` said of the server.
    const std::string& glxinfo() const { return glxinfo_; }

private:
    XSession session_;
    std::string display_;
    std::string error_;
    std::string glxinfo_;
    std::string oldDisplay_;
    bool hadDisplay_ = false;
};

// A mapped top-level window of its own X connection, with a damage record;
// up to 256 pixels wide.
class XHostWindow {
public:
    XHostWindow(int width, int height);
    ~XHostWindow();
    XHostWindow(const XHostWindow&) = delete;
    XHostWindow& operator=(const XHostWindow&) = delete;
    bool ok() const { return window_ != 0; }
    uint64_t id() const { return window_; }
    int width() const { return width_; }
    int height() const { return height_; }
    bool doubleBuffered() const { return doubleBuffered_; }
    // Gives the window a new size and waits until the server has it.
    bool Resize(int width, int height);
    // Forgets the damage so far; the next wait sees only drawing after it.
    void ResetDamage();
    // Waits for drawing into the window; false when none came in time.
    bool WaitDamage(int timeoutMs);
    // The window's pixels as 0xRRGGBB, row by row from the top.
    std::vector<uint32_t> Capture();

private:
    struct State;
    std::unique_ptr<State> state_;
    uint64_t window_ = 0;
    int width_ = 0;
    int height_ = 0;
    bool doubleBuffered_ = false;
};

}  // namespace testsupport
