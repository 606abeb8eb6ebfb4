/*
 * Turns pelgrim's argument vector into Options and decides from them whether a start without the
 * single-instance lock may go on. Numbers that fail to parse fall back to fixed defaults.
 */
#include "PelgrimOptions.h"

#include <climits>

#include "Torvin/LogFile.h"
#include "Torvin/Number.h"
#include "Torvin/Paths.h"

namespace pelgrim {

namespace {

// A decimal number in int's range; false when the text is not one.
bool Decimal(const std::string& text, int& value) {
    // Bounding the parse to int's range keeps the cast below lossless; value is left untouched on
    // failure.
    long long number = 0;
    if (!torvin::ParseWholeDecimal(text, INT_MIN, INT_MAX, number)) {
        return false;
    }
    value = static_cast<int>(number);
    return true;
}

}  // namespace

Options ParseOptions(const std::vector<std::string>& args) {
    Options options;
    // Starting at 0 compares argv[0] too, and a value is not skipped: for {"p", "-h", "-p", "443"}
    // server becomes "-p" and then -p still sets port to "443".
    for (size_t i = 0; i < args.size(); ++i) {
        const std::string& name = args[i];
        const bool last = i + 1 >= args.size();
        if (name == "-i" && last) {
            options.windowType = kInstallWindow;
            continue;
        }
        if (last) {
            continue;
        }
        const std::string& value = args[i + 1];
        if (name == "-h") {
            options.server = value;
            MV_LOGI("server: %s", value.c_str());
        } else if (name == "-p") {
            options.port = value;
            MV_LOGI("port: %s", value.c_str());
        } else if (name == "-i") {
            // Any in-range number is kept, also one outside the enum such as -i 5, which
            // StartUpdate answers with a progress dialog and no animation.
            if (!Decimal(value, options.windowType)) {
                MV_LOGE("window type [%s] is not a number", value.c_str());
                options.windowType = kUpdateWindow;
            }
        } else if (name == "-e") {
            if (!Decimal(value, options.errorCode)) {
                options.errorCode = 0;
            }
            // -e chooses the error window even with a bad code; a later -i still overrides it, as
            // in "-e 3 -i 1", which opens the installation window.
            options.windowType = kErrorWindow;
        } else if (name == "-t") {
            options.startType = value;
            MV_LOGI("start type: %s", value.c_str());
        } else if (name == "-s") {
            options.screen = value;
            MV_LOGI("screen: %s", value.c_str());
        }
    }
    return options;
}

bool MayRun(bool locked, const Options& options) {
    if (locked) {
        return true;
    }
    if (options.windowType != kErrorWindow) {
        MV_LOGE("another pelgrim runs: window type %d not opened", options.windowType);
        return false;
    }
    if (options.errorCode == 6) {
        MV_LOGE("another pelgrim runs: error window 6 not opened");
        return false;
    }
    return true;
}

std::string InstanceLockPath() {
    return torvin::paths::UserRun("pelgrim_running.lock");
}

int ScreenNumber(const Options& options) {
    int screen = 0;
    // Negative text such as "-1" is kept; InitProgress then falls back to the primary screen.
    return Decimal(options.screen, screen) ? screen : 0;
}

}  // namespace pelgrim
