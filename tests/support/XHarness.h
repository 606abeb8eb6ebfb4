// The one X harness of the tests: Xvfb on a free display with a window
// manager, for what needs a real X server (the tray, windows, screenshots).
// DISPLAY names it while the object lives; everything it started is ended
// when it goes.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "TestSupport.h"

namespace testsupport {

class XHarness {
public:
    XHarness();
    ~XHarness();
    XHarness(const XHarness&) = delete;
    XHarness& operator=(const XHarness&) = delete;

    // Whether Xvfb runs and DISPLAY names it.
    bool ok() const { return !display_.empty(); }
    const std::string& display() const { return display_; }
    // Starts a program on the display (a tray host, a notification daemon);
    // ended with the harness. False when it could not be started.
    bool StartClient(const std::vector<std::string>& argv);

private:
    std::string display_;
    std::string oldDisplay_;
    bool hadDisplay_ = false;
    ChildProcess server_;
    std::vector<std::unique_ptr<ChildProcess>> clients_;
};

}  // namespace testsupport
