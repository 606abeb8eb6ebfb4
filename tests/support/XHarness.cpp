#include "XHarness.h"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>

namespace testsupport {

XHarness::XHarness() {
    const char* old = getenv("DISPLAY");
    hadDisplay_ = old != nullptr;
    oldDisplay_ = old ? old : "";
    // Displays from a spread-out start, so that parallel tests rarely meet;
    // a taken one makes Xvfb end at once and the next is tried.
    for (int attempt = 0; attempt < 20 && display_.empty(); ++attempt) {
        int number = 100 + (getpid() * 7 + attempt * 13) % 800;
        std::string socketPath = "/tmp/.X11-unix/X" + std::to_string(number);
        std::string lockPath = "/tmp/.X" + std::to_string(number) + "-lock";
        struct stat info;
        if (stat(socketPath.c_str(), &info) == 0 || stat(lockPath.c_str(), &info) == 0) {
            continue;
        }
        std::string name = ":" + std::to_string(number);
        if (!server_.Start(
                {"/usr/bin/Xvfb", name, "-screen", "0", "1280x800x24", "-nolisten", "tcp"})) {
            continue;
        }
        pid_t pid = server_.pid();
        bool up = WaitUntil(
            [&] { return stat(socketPath.c_str(), &info) == 0 || kill(pid, 0) != 0; }, 30000);
        if (up && kill(pid, 0) == 0) {
            display_ = name;
        } else {
            server_.Kill();
        }
    }
    if (display_.empty()) {
        return;
    }
    setenv("DISPLAY", display_.c_str(), 1);
    StartClient({"/usr/bin/openbox", "--sm-disable"});
}

XHarness::~XHarness() {
    while (!clients_.empty()) {
        clients_.pop_back();  // each ends its program
    }
    server_.Kill();
    if (hadDisplay_) {
        setenv("DISPLAY", oldDisplay_.c_str(), 1);
    } else {
        unsetenv("DISPLAY");
    }
}

bool XHarness::StartClient(const std::vector<std::string>& argv) {
    auto client = std::make_unique<ChildProcess>();
    if (!client->Start(argv)) {
        return false;
    }
    clients_.push_back(std::move(client));
    return true;
}

}  // namespace testsupport
