// The line signals corvel writes to the bar's standard input: the fixed
// vocabulary, matched whole and exactly, the snapshot restore request and the
// four data signals carried as JSON objects. Reading only: what each line
// does to the bar is the bar's.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

namespace kimbal {

enum class StdinLine {
    kQuit,                // an empty line
    kLinkBreak,           // connection2svr_break
    kLinkRestore,         // connection2svr_restore
    kLinkRebooting,       // connection2svr_rebooting
    kShortcutOut,         // connection2svr_shortcutout
    kIpConflict,          // connection2svr_ipconflict
    kShowSnapshotList,    // connection2svr_showsnatshotlist
    kRecover,             // connection2svr_recover
    kGetSnapshotList,     // connection2svr_getsnatshotlist
    kRecoverSnapshot,     // any line holding tupal_recover_snatshot
    kAllUsbDevices,       // tupal_all_usb_devices
    kLockBar,             // connection2svr_locktupalbar
    kPrintNetworkStatus,  // print_Network_Status
    kLinkStatusNo,        // notify_network_link_status_no
    kLinkStatusOk,        // notify_network_link_status_ok
    kStartPing,           // can_start_ping
    kStopPing,            // can_stop_ping
    kFullScreen,          // windows_full_screen
    kShowBar,             // show_tupalbar
    kMinimize,            // vdi_spice_minimize
    kDataSignal,          // anything else
};

// Where a reading leaves its records: information level unless `error`.
using SignalLog = std::function<void(bool error, const std::string& text)>;

// Which row of the vocabulary a line (without its line end) is.
StdinLine ClassifyStdinLine(const std::string& line);

// The snapshot a restore request names: true with its id when the line's
// "method" is exactly tupal_recover_snatshot and it has a "snapt_id".
bool ParseSnapshotRestore(const std::string& line, std::string* snapshotId, const SignalLog& log);

// The member `key` of the JSON object `text`, as text (a member that is not
// a text gives ""); false (logged) when there is none.
bool ParseValueWithKey(const std::string& text, const std::string& key, std::string* value,
                       const SignalLog& log);

enum class DataSignalKind { kUnknown, kNetworkState, kUsbDeviceInfo, kDetectSent, kBarLocation };

// The members of a data signal; those read before a missing one stay taken.
struct DataSignal {
    DataSignalKind kind = DataSignalKind::kUnknown;
    // net_network_state
    int64_t distance = 0;
    int64_t linkProto = 0;
    // usb_device_info
    std::string name, vid, pid, busPort;
    int64_t state = 0;
    // update_bar_location
    int64_t screenStatus = 0;
    int64_t supportDualScreen = 0;
    int64_t screenId = 0;
    int64_t logicalScreenId = 0;
    int64_t extendDirection = 0;
    // How many members were read, in the order above.
    int membersRead = 0;
};

// Reads a data signal: 0, or -1 when the line is not a JSON object, has no
// "signal" member or lacks a member of a known signal (logged as the bar
// logs them). An unknown signal name gives 0 with kind kUnknown.
int ParseDataSignal(const std::string& line, DataSignal* out, const SignalLog& log);

}  // namespace kimbal
