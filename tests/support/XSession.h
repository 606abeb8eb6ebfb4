// The one X harness of the tests: a private Xvfb (with Composite, RandR, GLX)
// on a free display number, a window manager (openbox) and a compositing
// manager (picom), each waited for until it is ready, all ended with the
// object. Programs started for a test get DISPLAY from Environment().
#pragma once

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "TestSupport.h"

namespace testsupport {

class XSession {
public:
    struct Options {
        int width = 1280;
        int height = 800;
        bool windowManager = true;
        bool compositor = true;
        int readyTimeoutMs = 30000;  // per program
    };

    XSession() = default;
    ~XSession() { Stop(); }
    XSession(const XSession&) = delete;
    XSession& operator=(const XSession&) = delete;

    // Starts the X server, then the window manager and the compositor; false
    // (with everything started so far ended) when one is not ready in time.
    bool Start(const Options& options);
    // A bare server of the given size: no window manager, no compositor.
    static Options Bare(int width, int height);
    bool Start() { return Start(Options()); }
    void Stop();

    // ":N", or "" before a successful start.
    const std::string& display() const { return display_; }
    // The X server's process, or -1 when none runs.
    pid_t serverPid() const { return server_.pid(); }
    // DISPLAY for a child program, to hand to SpawnOptions::environment.
    std::vector<std::pair<std::string, std::string>> Environment() const;
    // Runs a program (xdotool, xprop, ...) on this display; its exit code and
    // standard output.
    std::pair<int, std::string> Run(const std::vector<std::string>& argv) const;
    // Starts a lasting program on this display (a tray host, a notification
    // daemon); it is ended with the session. False when it could not start.
    bool StartClient(const std::vector<std::string>& argv);
    // Whether the running window manager announces itself on the root window,
    // and whether a compositing manager owns the screen's _NET_WM_CM_S0.
    bool WindowManagerReady() const;
    bool CompositorReady() const;

private:
    bool StartServer(const Options& options);

    ChildProcess server_;
    ChildProcess windowManager_;
    ChildProcess compositor_;
    std::vector<std::unique_ptr<ChildProcess>> clients_;
    std::string display_;
};

}  // namespace testsupport
