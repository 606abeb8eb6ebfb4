/*
 * Scans the resource list of a usb_manage_used_res_info answer, sets one flag for each known
 * rc_type and folds the three flags into one code. Every message goes through the caller's
 * optional log. A malformed top level returns -1, while bad array elements are logged and skipped
 * so that the other elements still count.
 */
#include "UsbConflict.h"

#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

namespace pellow {

namespace {

const char* YesNo(bool value) {
    return value ? "yes" : "no";
}

}  // namespace

int CheckUSBManagementConflict(const rapidjson::Value& params, const ConflictLog& log) {
    // An empty std::function is allowed: records are then dropped, where calling it would throw
    // std::bad_function_call.
    auto record = [&log](ConflictRecord level, const std::string& text) {
        if (log) {
            log(level, text);
        }
    };
    // The whole value is serialized into the error so the rejected input shows in the log.
    if (!params.IsObject()) {
        rapidjson::StringBuffer text;
        rapidjson::Writer<rapidjson::StringBuffer> writer(text);
        params.Accept(writer);
        record(ConflictRecord::kError, "parse json doc failed:" + std::string(text.GetString()));
        return -1;
    }
    auto result = params.FindMember("result");
    if (result == params.MemberEnd()) {
        record(ConflictRecord::kError, "no result node");
        return -1;
    }
    if (!result->value.IsArray()) {
        record(ConflictRecord::kError, "result value type invalid, expect array.");
        return -1;
    }
    bool desktop = false;
    bool windowsApp = false;
    bool serverApp = false;
    // Counts skipped elements too, so the index in an error is the element's place in the array.
    int index = 0;
    for (const rapidjson::Value& info : result->value.GetArray()) {
        const int at = index++;
        if (!info.IsObject()) {
            record(ConflictRecord::kError, "resInfo value type invalid, expect object.");
            continue;
        }
        auto type = info.FindMember("rc_type");
        if (type == info.MemberEnd()) {
            record(ConflictRecord::kError,
                   "rc_type not found in the resInfo[" + std::to_string(at) + "]");
            continue;
        }
        if (!type->value.IsUint()) {
            record(ConflictRecord::kError, "rc_type value type invalid, expect string.");
            continue;
        }
        // A repeated type sets the same flag again. An unknown number only warns and leaves every
        // flag unchanged.
        switch (type->value.GetUint()) {
            case 0:
                desktop = true;
                break;
            case 1:
                windowsApp = true;
                break;
            case 2:
                serverApp = true;
                break;
            default:
                record(ConflictRecord::kWarning,
                       "unkown rc type: " + std::to_string(type->value.GetUint()));
                break;
        }
    }
    record(ConflictRecord::kInfo, std::string("vdi:") + YesNo(desktop) + ", windows sbc:" +
                                      YesNo(windowsApp) + ", winserver sbc:" + YesNo(serverApp));
    // The codes are not a bit mask. For example, rc_types [2, 0] give 5, [2] alone gives 3, [1, 0]
    // miss this branch and give 4, and [1] gives 2.
    if (serverApp) {
        return windowsApp && desktop ? 7 : windowsApp ? 6 : desktop ? 5 : 3;
    }
    if (desktop && windowsApp) {
        return 4;
    }
    return windowsApp ? 2 : desktop ? 1 : 0;
}

}  // namespace pellow
