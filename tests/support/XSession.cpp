/*
 * Runs a private X session for tests: an Xvfb server that picks its own display number and reports
 * it through a pipe, an optional window manager and compositor, and any extra long-running
 * clients. Start first stops whatever ran before, launches the server, then each optional program.
 * It polls the display for each program until that program announces itself, and any failure stops
 * everything. Stop ends clients, compositor, window manager and server in that order and clears
 * display_, which StartClient checks before launching anything.
 */
#include "XSession.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>

#include "Torvin/CommandRunner.h"

namespace testsupport {

namespace {

// Reads the display number Xvfb writes once it takes connections.
int ReadDisplayNumber(int fd, int timeoutMs) {
    // Reads accumulate until a newline, and atoi parses the leading digits, so "7\n" gives 7. Poll
    // timeouts and errors just loop until the deadline, so -1 means either a timeout or end of
    // file.
    std::string text;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (std::chrono::steady_clock::now() < deadline) {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, 100) <= 0) {
            continue;
        }
        char buffer[32];
        ssize_t n = read(fd, buffer, sizeof buffer);
        if (n <= 0) {
            return -1;  // the server ended before it was ready
        }
        text.append(buffer, static_cast<size_t>(n));
        if (text.find('\n') != std::string::npos) {
            return std::atoi(text.c_str());
        }
    }
    return -1;
}

}  // namespace

bool XSession::StartServer(const Options& options) {
    int fds[2];
    // The write end must reach the server, so it is not close-on-exec here.
    if (pipe(fds) != 0) {
        return false;
    }
    // Only the read end is close-on-exec, so no child inherits it.
    fcntl(fds[0], F_SETFD, FD_CLOEXEC);
    const std::string geometry =
        std::to_string(options.width) + "x" + std::to_string(options.height) + "x24";
    // -displayfd makes Xvfb choose a free display and write its number to the given descriptor.
    // -noreset keeps the server from resetting when its last client disconnects.
    bool started = server_.Start({"Xvfb", "-displayfd", std::to_string(fds[1]), "-screen", "0",
                                  geometry, "+extension", "Composite", "+extension", "RANDR",
                                  "+extension", "GLX", "-nolisten", "tcp", "-noreset"});
    // The parent's write end is closed, so the read in ReadDisplayNumber sees end of file once the
    // server exits.
    close(fds[1]);
    int number = started ? ReadDisplayNumber(fds[0], options.readyTimeoutMs) : -1;
    close(fds[0]);
    // This kills the server whether it failed to start or never reported a number.
    if (number < 0) {
        server_.Kill();
        return false;
    }
    display_ = ":" + std::to_string(number);
    return true;
}

XSession::Options XSession::Bare(int width, int height) {
    Options bare;
    bare.windowManager = false;
    bare.compositor = false;
    bare.width = width;
    bare.height = height;
    return bare;
}

bool XSession::Start(const Options& options) {
    // Stopping first makes a second Start replace the earlier session rather than leak it.
    Stop();
    if (!StartServer(options)) {
        return false;
    }
    bool ok = true;
    if (options.windowManager) {
        // Each program gets its own readyTimeoutMs, so a full start can take up to three times
        // that value.
        ok = windowManager_.Start({"openbox", "--sm-disable"}, Environment()) &&
             WaitUntil([this] { return WindowManagerReady(); }, options.readyTimeoutMs);
    }
    if (ok && options.compositor) {
        ok = compositor_.Start({"picom", "--backend", "xrender", "--config", "/dev/null"},
                               Environment()) &&
             WaitUntil([this] { return CompositorReady(); }, options.readyTimeoutMs);
    }
    if (!ok) {
        Stop();
    }
    return ok;
}

void XSession::Stop() {
    clients_.clear();  // each ends its program
    // No client outlives the session. The server goes last, after every program that used its
    // display.
    compositor_.Kill();
    windowManager_.Kill();
    server_.Kill();
    display_.clear();
}

std::vector<std::pair<std::string, std::string>> XSession::Environment() const {
    return {{"DISPLAY", display_}};
}

bool XSession::StartClient(const std::vector<std::string>& argv) {
    auto client = std::make_unique<ChildProcess>();
    if (display_.empty() || !client->Start(argv, Environment())) {
        return false;
    }
    clients_.push_back(std::move(client));
    return true;
}

std::pair<int, std::string> XSession::Run(const std::vector<std::string>& argv) const {
    // The child gets this DISPLAY through env, which leaves the process's own environment
    // unchanged.
    std::vector<std::string> full = {"env", "DISPLAY=" + display_};
    full.insert(full.end(), argv.begin(), argv.end());
    torvin::CommandResult result = torvin::SystemCommandRunner().Run(full, true);
    return {result.exitCode, result.output};
}

// Each probe opens a fresh connection. The window manager counts as ready when the root window's
// _NET_SUPPORTING_WM_CHECK property holds exactly one WINDOW value.
bool XSession::WindowManagerReady() const {
    Display* dpy = XOpenDisplay(display_.c_str());
    if (dpy == nullptr) {
        return false;
    }
    Atom check = XInternAtom(dpy, "_NET_SUPPORTING_WM_CHECK", False);
    Atom type = None;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    bool ready = XGetWindowProperty(dpy, DefaultRootWindow(dpy), check, 0, 1, False, XA_WINDOW,
                                    &type, &format, &count, &after, &data) == Success &&
                 count == 1;
    if (data != nullptr) {
        XFree(data);
    }
    XCloseDisplay(dpy);
    return ready;
}

bool XSession::CompositorReady() const {
    Display* dpy = XOpenDisplay(display_.c_str());
    if (dpy == nullptr) {
        return false;
    }
    // The selection name carries the screen number, for example _NET_WM_CM_S0 for screen 0. It has
    // an owner only while a compositing manager runs on that screen.
    std::string name = "_NET_WM_CM_S" + std::to_string(DefaultScreen(dpy));
    bool ready = XGetSelectionOwner(dpy, XInternAtom(dpy, name.c_str(), False)) != None;
    XCloseDisplay(dpy);
    return ready;
}

}  // namespace testsupport
