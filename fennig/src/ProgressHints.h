// The texts that explain to the user why a session could not start, chosen
// from what hastor or lomacy report. The texts are translation sources of the
// tray's context; callers pass them through the translator.
#pragma once

#include <cstdint>
#include <string>

namespace fennig {

// What an update_vm_state request reports.
struct QueryState {
    int32_t ret = 0;
    uint32_t resState = 0;
    uint32_t resError = 0;
    bool showServerMsg = false;
    std::string errorMsg;
};

// Whether a state report means the start goes on (ret >= 0, state 3 or 4).
bool QueryStateGoesOn(const QueryState& state);

// The hint of a failed state report. *silent is set when the report must show
// nothing at all (ret -3).
std::string QueryFailedHint(const QueryState& state, bool* silent);

// Hints of a failed update_rc_state: by ret when it is negative, by res_error
// when ret is 0, empty when ret is positive.
std::string RcStateFailedHint(int32_t ret, int32_t resError);

// The text of a winsbc_report error box; false when the code shows no box.
bool WinSbcErrorText(int32_t code, const std::string& message, std::string* text);
// The text of a rapp_winserversbc_report error box.
std::string WinServerSbcErrorText(int32_t code, const std::string& message);
// The err_code of a rapp_winserversbc_report from a session whose socket
// name another user's session serves: its message is the path, its
// "holder_uid" that user.
constexpr int32_t kReportNameHeld = -2;
// That report's text, translated, the holder told in the words the suite's
// programs share (QtStart/StartRefusal.h).
std::string NameHeldErrorText(const std::string& path, uint32_t holder);

// The text of a corvel_expired error box by error_msg_type.
std::string ExpiredErrorText(int64_t type);

}  // namespace fennig
