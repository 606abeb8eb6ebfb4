// pelgrim's command line: the option table and the window it chooses.
#pragma once

#include <string>
#include <vector>

namespace pelgrim {

// The windows of pelgrim, by the number the callers pass.
enum WindowType { kUpdateWindow = 0, kInstallWindow = 1, kErrorWindow = 2, kKeySignInWindow = 3 };

struct Options {
    std::string server;              // -h
    std::string port;                // -p
    int windowType = kUpdateWindow;  // -i, or kErrorWindow through -e
    int errorCode = 0;               // -e
    std::string startType;           // -t
    std::string screen = "0";        // -s
};

// Reads the arguments (argv[0] included). Every argument is compared with
// the option names and the next one taken as its value; an option that is
// the last argument has no value and is ignored, except -i, which then
// chooses the installation window. Later options overwrite earlier ones.
Options ParseOptions(const std::vector<std::string>& args);

// Whether this instance may go on after its single-instance lock was (not)
// taken: without the lock only an error window opens, and not the one of
// error code 6.
bool MayRun(bool locked, const Options& options);

// The single-instance lock file, tried once without waiting; held until the
// process ends.
std::string InstanceLockPath();

// The screen number of -s: its decimal value, 0 when it is not one.
int ScreenNumber(const Options& options);

}  // namespace pelgrim
