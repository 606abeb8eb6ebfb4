/*
 * Turns the bar's command line into barLaunchParams and then into BarSettings. Option values are
 * matched through a table of member pointers, and title and user name are percent-decoded and
 * joined into the caption. Numeric flags become booleans by whole-text decimal parsing. The
 * session id comes from the environment, or else from --twfid, whose value is wiped from the
 * process's argument strings.
 */
#include "LaunchParams.h"

#include <cstddef>
#include <cstring>

#include "Torvin/CommandRunner.h"
#include "Torvin/Number.h"
#include "Torvin/Paths.h"
#include "Torvin/Util.h"

namespace kimbal {

namespace {

// field points at the barLaunchParams string that receives the value following name.
struct Option {
    const char* name;
    std::string barLaunchParams::*field;  // null: accepted, value unused
};

// Every argument is compared with the names in this order.
const Option kOptions[] = {
    {"--vmid", &barLaunchParams::vmid},
    {"--title", &barLaunchParams::title},
    {"--hide", &barLaunchParams::hide},
    {"--vuname", &barLaunchParams::vuname},
    {"--rcid", &barLaunchParams::rcid},
    {"--rcs_length", &barLaunchParams::rcsLength},
    {"--snapenflag", &barLaunchParams::snapenflag},
    {"--shutdown", nullptr},
    {"--kzo_host", &barLaunchParams::kzoHost},
    {"--self_service", &barLaunchParams::selfService},
    {"--vmid_in_vdc", &barLaunchParams::vmidInVdc},
    {"--twfid", &barLaunchParams::twfid},
    {"--vdc_ip", &barLaunchParams::vdcIp},
    {"--full_screen", &barLaunchParams::fullScreen},
    {"--vdc_port", &barLaunchParams::vdcPort},
    {"--rctype", &barLaunchParams::rctype},
};

// The whole text must parse as a decimal number or the result is 0, so "", "abc" and "1x" all read
// as 0.
long long ReadDecimal(const std::string& text) {
    long long value = 0;
    if (!torvin::ParseWholeDecimal(text, LLONG_MIN, LLONG_MAX, value)) {
        return 0;
    }
    return value;
}

}  // namespace

// Each argument is paired with the one after it, so a final argument on its own is ignored. A
// value may itself be an option name: "--hide --title X" sets hide to "--title", and "--title" is
// then read again with X. When an option repeats, the last one wins. Example caption: vuname
// "user" and title "Desktop" give "user - Desktop".
barLaunchParams ScanLaunchArguments(const std::vector<std::string>& argv) {
    barLaunchParams params;
    for (size_t i = 0; i + 1 < argv.size(); ++i) {
        for (const Option& option : kOptions) {
            if (argv[i] != option.name) {
                continue;
            }
            if (option.field != nullptr) {
                params.*option.field = argv[i + 1];
            }
            break;
        }
    }
    params.title = DecodeLaunchText(params.title);
    params.vuname = DecodeLaunchText(params.vuname);
    params.caption = params.vuname + " - " + params.title;
    return params;
}

// The arguments are copied and scanned before any value is wiped, so fromArguments keeps the id. A
// non-empty environment id takes precedence over the argument.
std::string TakeLaunchSessionId(int argc, char** argv) {
    std::vector<std::string> args(argv, argv + argc);
    std::string fromArguments = ScanLaunchArguments(args).twfid;
    for (int i = 0; i + 1 < argc; ++i) {
        if (args[i] == "--twfid") {
            memset(argv[i + 1], 0, strlen(argv[i + 1]));
        }
    }
    std::string fromEnvironment = torvin::TakeSessionIdFromEnvironment();
    return fromEnvironment.empty() ? fromArguments : fromEnvironment;
}

// Only "%" followed by two hex digits that are not both zero is decoded. "a%20b" becomes "a b",
// while "%00", "%zz" and a trailing "%4" are kept as written, so no NUL byte can be produced. The
// bytes then pass through ValidUtf8.
std::string DecodeLaunchText(const std::string& text) {
    std::string bytes;
    bytes.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '%' && text.size() - i >= 3) {
            int high = ::HexDigitValue(static_cast<unsigned char>(text[i + 1]));
            int low = ::HexDigitValue(static_cast<unsigned char>(text[i + 2]));
            if (high >= 0 && low >= 0 && (high | low) != 0) {
                bytes += static_cast<char>(high * 16 + low);
                i += 2;
                continue;
            }
        }
        bytes += text[i];
    }
    return ::ValidUtf8(bytes);
}

bool ReadsAsOne(const std::string& text) {
    return ReadDecimal(text) == 1;
}
bool ReadsAsZero(const std::string& text) {
    return ReadDecimal(text) == 0;
}

// fullScreen is set when --full_screen reads as 0 or is absent. initWidget's
// updateWindowModeButton then flips it, so "--full_screen 1" ends with fullScreen true and the
// windowed-mode button shown.
BarSettings SettingsFromLaunch(const barLaunchParams& params) {
    BarSettings s;
    s.vmid = params.vmid;
    s.caption = params.caption;
    s.title = params.title;
    s.vuname = params.vuname;
    s.hide = ReadsAsOne(params.hide);
    s.secondHide = ReadsAsOne(params.secondHide);
    s.rcid = params.rcid;
    s.rcsLength = params.rcsLength;
    s.snapshot = ReadsAsOne(params.snapenflag);
    s.kzoHost = params.kzoHost;
    s.selfService = ReadsAsOne(params.selfService);
    s.vmidInVdc = params.vmidInVdc;
    s.twfid = params.twfid;
    s.vdcIp = params.vdcIp;
    s.vdcPort = params.vdcPort;
    s.fullScreen = ReadsAsZero(params.fullScreen);
    s.type1 = ReadsAsOne(params.rctype);
    return s;
}

// The corvel socket path is the shared name kCorvelSocket combined with the vmid, so each virtual
// machine gets its own socket.
std::string CorvelSocketPath(const std::string& vmid) {
    return torvin::paths::Shared(morvane::shared::kCorvelSocket, vmid);
}

}  // namespace kimbal
