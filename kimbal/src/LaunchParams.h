// The bar's command line: option names, each followed by its value, read into
// the launch record, and the bar state that start-up takes from it.
#pragma once

#include <string>
#include <vector>

namespace kimbal {

// The launch record, its seventeen fields in this order.
struct barLaunchParams {
    std::string vmid;
    std::string caption;  // vuname + " - " + title, both decoded
    std::string title;
    std::string vuname;
    std::string hide;
    std::string secondHide = "0";
    std::string rcid;
    std::string rcsLength;
    std::string snapenflag = "0";
    std::string kzoHost = "0.0.0.0";
    std::string selfService;
    std::string vmidInVdc;
    std::string twfid;  // the VDC session cookie: never logged
    std::string vdcIp;
    std::string vdcPort;
    std::string fullScreen;
    std::string rctype;
};

// Scans argv (argument 0 is the program) for the option names: the argument
// after a name is its value and is itself compared with the names in turn;
// a later occurrence replaces an earlier one. A name given as the last
// argument has no value and leaves its field as it was.
barLaunchParams ScanLaunchArguments(const std::vector<std::string>& argv);

// The session id the bar was given: from the environment (the way the suite
// hands it over), else from "--twfid" on the command line. Every "--twfid"
// value is overwritten in argv's own memory, so that the process's command
// line, which every local user can read, no longer shows it; the variable
// is removed from the environment. Call first thing in main().
std::string TakeLaunchSessionId(int argc, char** argv);

// Percent-decoding of a title or user name: each %XX becomes one byte, "+"
// stays, an escape that is not two hexadecimal digits (or would give a zero
// byte) stays as written; bytes that are not UTF-8 become U+FFFD.
std::string DecodeLaunchText(const std::string& text);

// "The value 1": the text read as a decimal integer, 0 when it is not one.
bool ReadsAsOne(const std::string& text);
bool ReadsAsZero(const std::string& text);

// What the bar keeps of the launch record.
struct BarSettings {
    std::string vmid;
    std::string caption, title, vuname;
    bool hide = false;
    bool secondHide = false;
    std::string rcid, rcsLength;
    bool snapshot = false;
    std::string kzoHost;
    bool selfService = false;
    std::string vmidInVdc, twfid, vdcIp, vdcPort;
    bool fullScreen = false;
    bool type1 = false;  // rctype 1: the bar stays hidden at start
};

BarSettings SettingsFromLaunch(const barLaunchParams& params);

// corvel's control socket for the desktop vmid: socket.[vmid] in the run folder.
std::string CorvelSocketPath(const std::string& vmid);

}  // namespace kimbal
