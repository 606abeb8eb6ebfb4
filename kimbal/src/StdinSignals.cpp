/*
 * Classifies each standard-input line by exact comparison against two tables, with a substring
 * test between them. Lines that are JSON objects are read with rapidjson. ParseValueWithKey and
 * ParseDataSignal both parse through ParseObject. ParseDataSignal dispatches on the "signal"
 * member to ReadMembers, which fills a DataSignal through TakeNumber and TakeText and counts each
 * member taken. Failures are reported through the optional SignalLog callback.
 */
#include "StdinSignals.h"

#include <cstdint>
#include <cstdio>

#include <rapidjson/document.h>

#include "Torvin/Number.h"

namespace kimbal {

namespace {

// Pairs an exact line text with the classification it gets.
struct Row {
    const char* text;
    StdinLine line;
};

// Compared in this order, before the snapshot restore test.
const Row kFirstRows[] = {
    {"{\"signal\": \"connection2svr_break\"}", StdinLine::kLinkBreak},
    {"{\"signal\": \"connection2svr_restore\"}", StdinLine::kLinkRestore},
    {"{\"signal\": \"connection2svr_rebooting\"}", StdinLine::kLinkRebooting},
    {"{\"signal\": \"connection2svr_shortcutout\"}", StdinLine::kShortcutOut},
    {"{\"signal\": \"connection2svr_ipconflict\"}", StdinLine::kIpConflict},
    {"{\"signal\": \"connection2svr_showsnatshotlist\"}", StdinLine::kShowSnapshotList},
    {"{\"signal\": \"connection2svr_recover\"}", StdinLine::kRecover},
    {"{\"signal\": \"connection2svr_getsnatshotlist\"}", StdinLine::kGetSnapshotList},
};

// Compared in this order, after it.
const Row kLaterRows[] = {
    {"{\"signal\": \"tupal_all_usb_devices\"}", StdinLine::kAllUsbDevices},
    {"{\"signal\": \"connection2svr_locktupalbar\"}", StdinLine::kLockBar},
    {"{\"signal\": \"print_Network_Status\"}", StdinLine::kPrintNetworkStatus},
    {"{\"signal\": \"notify_network_link_status_no\"}", StdinLine::kLinkStatusNo},
    {"{\"signal\": \"notify_network_link_status_ok\"}", StdinLine::kLinkStatusOk},
    {"{\"signal\": \"can_start_ping\"}", StdinLine::kStartPing},
    {"{\"signal\": \"can_stop_ping\"}", StdinLine::kStopPing},
    {"{\"signal\":\"windows_full_screen\"}", StdinLine::kFullScreen},
    {"{\"method\": \"show_tupalbar\"}", StdinLine::kShowBar},
    {"{\"method\": \"vdi_spice_minimize\"}", StdinLine::kMinimize},
};

// With an empty callback nothing is recorded.
void Log(const SignalLog& log, bool error, const std::string& text) {
    if (log) {
        log(error, text);
    }
}

std::string Pointer(const void* p) {
    char text[32];
    snprintf(text, sizeof(text), "%p", p);
    return text;
}

// Parses the text; the document when it is a JSON object, else null with the
// bar's record of the failure.
bool ParseObject(const std::string& text, rapidjson::Document* doc, const SignalLog& log) {
    // Iterative: however deep a line nests, the stack does not grow with it.
    doc->Parse<rapidjson::kParseIterativeFlag>(text.c_str(), text.size());
    if (doc->HasParseError() || !doc->IsObject()) {
        // The logged root is null when the text did not parse at all. It is the document's address
        // when it parsed but is not an object, for example "[1]".
        const void* root = doc->HasParseError() ? nullptr : static_cast<const void*>(doc);
        Log(log, false, "parse json failed! jsonRoot = " + Pointer(root) + "\n");
        return false;
    }
    return true;
}

// Returns false so callers can return its result directly as a failure.
bool MissingKey(const char* key, const SignalLog& log) {
    Log(log, false, std::string("get key[") + key + "] failed!\n");
    return false;
}

// An integer that fits int64 is taken as is. Any other number goes through its double value to
// torvin::IntegerOfDouble with the int64 bounds, and a rejection fails with an out-of-range
// record.
bool TakeNumber(const rapidjson::Value& object, const char* key, int64_t* out, int* read,
                const SignalLog& log) {
    auto it = object.FindMember(key);
    if (it == object.MemberEnd() || !it->value.IsNumber()) {
        return MissingKey(key, log);
    }
    if (it->value.IsInt64()) {
        *out = it->value.GetInt64();
    } else {
        long long whole = 0;
        if (!torvin::IntegerOfDouble(it->value.GetDouble(), INT64_MIN, INT64_MAX, whole)) {
            Log(log, false, std::string("value of key[") + key + "] out of range!\n");
            return false;
        }
        *out = whole;
    }
    // The counter grows only on success, so membersRead counts the members taken before the first
    // missing one.
    ++*read;
    return true;
}

bool TakeText(const rapidjson::Value& object, const char* key, std::string* out, int* read,
              const SignalLog& log) {
    auto it = object.FindMember(key);
    if (it == object.MemberEnd() || !it->value.IsString()) {
        return MissingKey(key, log);
    }
    out->assign(it->value.GetString(), it->value.GetStringLength());
    ++*read;
    return true;
}

// The && chains stop at the first missing member, leaving earlier fields filled. Example: a
// usb_device_info with name and vid but no pid gives membersRead 2 and -1. net_detect_sended needs
// no members. An unknown name returns 0 and leaves kind kUnknown.
int ReadMembers(const rapidjson::Value& root, const std::string& name, DataSignal* s,
                const SignalLog& log) {
    int* n = &s->membersRead;
    if (name == "net_network_state") {
        s->kind = DataSignalKind::kNetworkState;
        return TakeNumber(root, "distance", &s->distance, n, log) &&
                       TakeNumber(root, "link_proto", &s->linkProto, n, log)
                   ? 0
                   : -1;
    }
    if (name == "usb_device_info") {
        s->kind = DataSignalKind::kUsbDeviceInfo;
        return TakeText(root, "name", &s->name, n, log) && TakeText(root, "vid", &s->vid, n, log) &&
                       TakeText(root, "pid", &s->pid, n, log) &&
                       TakeText(root, "bus_port", &s->busPort, n, log) &&
                       TakeNumber(root, "state", &s->state, n, log)
                   ? 0
                   : -1;
    }
    if (name == "net_detect_sended") {
        s->kind = DataSignalKind::kDetectSent;
        return 0;
    }
    if (name == "update_bar_location") {
        s->kind = DataSignalKind::kBarLocation;
        return TakeNumber(root, "screestatus", &s->screenStatus, n, log) &&
                       TakeNumber(root, "is_support_dual_screen", &s->supportDualScreen, n, log) &&
                       TakeNumber(root, "screenid", &s->screenId, n, log) &&
                       TakeNumber(root, "logical_screenid", &s->logicalScreenId, n, log) &&
                       TakeNumber(root, "extend_direction", &s->extendDirection, n, log)
                   ? 0
                   : -1;
    }
    return 0;
}

}  // namespace

// Comparisons are exact byte matches, so spacing matters. "{\"signal\": \"windows_full_screen\"}",
// with a space after the colon, matches no row and becomes kDataSignal. A line holding
// tupal_recover_snatshot anywhere, even inside a value, is a restore request.
StdinLine ClassifyStdinLine(const std::string& line) {
    if (line.empty()) {
        return StdinLine::kQuit;
    }
    for (const Row& row : kFirstRows) {
        if (line == row.text) {
            return row.line;
        }
    }
    if (line.find("tupal_recover_snatshot") != std::string::npos) {
        return StdinLine::kRecoverSnapshot;
    }
    for (const Row& row : kLaterRows) {
        if (line == row.text) {
            return row.line;
        }
    }
    return StdinLine::kDataSignal;
}

bool ParseValueWithKey(const std::string& text, const std::string& key, std::string* value,
                       const SignalLog& log) {
    if (text.empty() || key.empty()) {
        // Only this bad-argument case is logged at error level. Every other failure here is logged
        // at information level.
        Log(log, true, "invalid params\n");
        return false;
    }
    rapidjson::Document doc;
    if (!ParseObject(text, &doc, log)) {
        return false;
    }
    auto it = doc.FindMember(key.c_str());
    if (it == doc.MemberEnd()) {
        Log(log, false, "get " + key + " key failed! data = " + text + "\n");
        return false;
    }
    // A number or an object still counts as found: value becomes empty and the result is true.
    if (it->value.IsString()) {
        value->assign(it->value.GetString(), it->value.GetStringLength());
    } else {
        value->clear();
    }
    return true;
}

bool ParseSnapshotRestore(const std::string& line, std::string* snapshotId, const SignalLog& log) {
    std::string method;
    // method must equal tupal_recover_snatshot exactly. A line that merely contains it, and so was
    // classified as a restore, fails here.
    if (!ParseValueWithKey(line, "method", &method, log) || method != "tupal_recover_snatshot") {
        return false;
    }
    return ParseValueWithKey(line, "snapt_id", snapshotId, log);
}

int ParseDataSignal(const std::string& line, DataSignal* out, const SignalLog& log) {
    *out = DataSignal();
    rapidjson::Document doc;
    int result = -1;
    if (ParseObject(line, &doc, log)) {
        auto it = doc.FindMember("signal");
        if (it == doc.MemberEnd()) {
            MissingKey("signal", log);
        } else {
            // A non-string signal gives the name "", which ReadMembers treats as unknown: 0 with
            // kind kUnknown.
            std::string name = it->value.IsString() ? it->value.GetString() : "";
            result = ReadMembers(doc, name, out, log);
        }
    }
    if (result != 0) {
        // Every failure also logs the whole line, after the specific record.
        Log(log, false, "parse json failed! result = " + line + "\n");
    }
    return result;
}

}  // namespace kimbal
