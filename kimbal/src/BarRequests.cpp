/*
 * Builds every text the bar sends as a string. Fixed JSON fragments are joined with the variable
 * values, and each value comes from a rapidjson Writer, so strings are quoted and escaped and
 * integers are printed in decimal. BuildVmidRequest is the one builder that can fail: it parses
 * the vmid first and leaves out untouched on a bad id. GetUsedResesInfoRequest alone is built
 * through JsonRpcRequestText rather than a literal. The hastor and fennig requests end at their
 * closing brace, while the corvel messages end with a line feed.
 */
#include "BarRequests.h"

#include <climits>

#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include "Torvin/Number.h"
#include "garvo/MvJsonRpc.h"

namespace kimbal {

namespace {

// A JSON string value, quotes included.
std::string Quoted(const std::string& text) {
    // Writer::String writes the surrounding quotes and escapes quotes, backslashes and control
    // characters; for example, the text a"b becomes "a\"b". The explicit length keeps any bytes
    // after an embedded NUL.
    rapidjson::StringBuffer buffer;
    rapidjson::Writer<rapidjson::StringBuffer> writer(buffer);
    writer.String(text.c_str(), static_cast<rapidjson::SizeType>(text.size()));
    return std::string(buffer.GetString(), buffer.GetSize());
}

// Prints a signed 64-bit integer as a bare JSON number; for example, -42 becomes -42 with no
// quotes.
std::string Number(int64_t value) {
    rapidjson::StringBuffer buffer;
    rapidjson::Writer<rapidjson::StringBuffer> writer(buffer);
    writer.Int64(value);
    return std::string(buffer.GetString(), buffer.GetSize());
}

}  // namespace

// The vmid must parse as a whole decimal number in the long long range and is then printed again
// through Number. For example, kind kReset with "123" gives {"jsonrpc": "2.0",
// "method":"reset_vdesktop", "params":{"vmid":123}}. The spacing after "2.0" differs between the
// kinds and is sent exactly as written.
bool BuildVmidRequest(VmidRequest kind, const std::string& vmid, std::string* out) {
    long long value = 0;
    if (!torvin::ParseWholeDecimal(vmid, LLONG_MIN, LLONG_MAX, value)) {
        return false;
    }
    const char* head = nullptr;
    switch (kind) {
        case VmidRequest::kReset:
            head = "{\"jsonrpc\": \"2.0\", \"method\":\"reset_vdesktop\", \"params\":{\"vmid\":";
            break;
        case VmidRequest::kPowerOff:
            head = "{\"jsonrpc\": \"2.0\", \"method\":\"poweroff_vdesktop\", \"params\":{\"vmid\":";
            break;
        case VmidRequest::kStart:
            head = "{\"jsonrpc\": \"2.0\",\"method\":\"start_vdesktop\", \"params\":{\"vmid\":";
            break;
    }
    *out = head + Number(value) + "}}";
    return true;
}

std::string ClearSpicecRequest() {
    return "{\"jsonrpc\": \"2.0\",\"method\":\"clear_spicec\"}";
}

std::string SwitchRcRequest() {
    return "{\"jsonrpc\": \"2.0\",\"method\":\"switch_rc\"}";
}

// With pid 7 this gives {"jsonrpc": "2.0","id": 1, "method":"get_all_rclist", "params":{"pid":7}},
// and it is the only one of these hastor requests that carries an id.
std::string GetAllRclistRequest(int64_t pid) {
    return "{\"jsonrpc\": \"2.0\",\"id\": 1, \"method\":\"get_all_rclist\", \"params\":{\"pid\":" +
           Number(pid) + "}}";
}

std::string SwitchVdesktopRequest(int64_t rcid) {
    return "{\"jsonrpc\": \"2.0\", \"method\":\"switch_vdesktop\", \"params\":{\"rcid\":" +
           Number(rcid) + "}}";
}

// The socket path goes in as the string member file_path, added by the callback that
// JsonRpcRequestText calls on its builder.
std::string GetUsedResesInfoRequest(const std::string& barSocketPath) {
    return JsonRpcRequestText("get_used_reses_info", 0,
                              [&](MvJsonRpc& b) { b.Add("file_path", barSocketPath); });
}

std::string SnatshotGetlistRequest() {
    return "{\"jsonrpc\": \"2.0\", \"method\":\"snatshot_getlist\"}";
}

// All three values are sent as JSON strings, so an id such as 12 goes out as "12", not as a
// number.
std::string SnatshotRecoverRequest(const std::string& snatid, const std::string& cmd,
                                   const std::string& name) {
    return "{\"jsonrpc\": \"2.0\", \"method\":\"snatshot_recover\", \"params\":{\"snatid\":" +
           Quoted(snatid) + ", \"cmd\":" + Quoted(cmd) + ",\"name\":" + Quoted(name) + "}}";
}

std::string SnatshotQueryStatusRequest() {
    return "{\"jsonrpc\": \"2.0\", \"method\":\"snatshot_query_status\"}";
}

std::string SendScreenidRequest(int64_t screenId) {
    return "{\"jsonrpc\": \"2.0\",\"id\": 1, \"method\":\"send_screenid\", "
           "\"params\":{\"screenid\":" +
           Number(screenId) + "}}";
}

std::string ShowMessageDialogRequest(int64_t type) {
    // The run of 25 spaces after the id member is part of the bytes sent and is read as JSON
    // whitespace. With type 3 the request ends with "params":{"type":3}}.
    return "{\"jsonrpc\": \"2.0\",\"id\": 1," + std::string(25, ' ') +
           "\"method\":\"show_tupal_message_dialog\", \"params\":{\"type\":" + Number(type) + "}}";
}

// Each enumerator maps to exactly one method name. The result has the form
// {"method":"switch_screen"} followed by a line feed, with no jsonrpc or id member.
std::string BuildCorvelMessage(CorvelMessage message) {
    const char* method = "";
    switch (message) {
        case CorvelMessage::kMaximize:
            method = "windows_maximsize";
            break;
        case CorvelMessage::kMinimize:
            method = "windows_minimize";
            break;
        case CorvelMessage::kCtrlAltDel:
            method = "tupal_bar_ctrl_alt_del";
            break;
        case CorvelMessage::kGetAllUsbDevices:
            method = "tupal_bar_get_all_usb_devices";
            break;
        case CorvelMessage::kLogoff:
            method = "vm_logoff";
            break;
        case CorvelMessage::kSwitchScreen:
            method = "switch_screen";
            break;
        case CorvelMessage::kHideDockTopbar:
            method = "hide_dock_topbar";
            break;
        case CorvelMessage::kShowDockTopbar:
            method = "show_dock_topbar";
            break;
    }
    return std::string("{\"method\":\"") + method + "\"}\n";
}

// Only state 6 produces "map":1; every other state, such as 5 or 0, produces "map":0. The bus
// port, vid and pid are sent as quoted strings in that order.
std::string UsbDeviceMapMessage(const std::string& busPort, const std::string& vid,
                                const std::string& pid, int64_t state) {
    return "{\"method\":\"usb_device_map\", \"bus_port\":" + Quoted(busPort) +
           ",\"map\":" + (state == 6 ? "1" : "0") + ",\"vid\":" + Quoted(vid) +
           ",\"pid\":" + Quoted(pid) + "}\n";
}

}  // namespace kimbal
