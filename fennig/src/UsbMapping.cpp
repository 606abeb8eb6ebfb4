/*
 * Parses the daemon's JSON mapping report into session and device lists, keeps them together with
 * session names and applications in UsbMappingModel, and turns the window's events into map calls.
 * Update parses a report, puts the local PC first, makes it an allowed target of every device, and
 * clears the applications of sessions that disappeared. It then rebuilds the app groups and
 * returns the devices not seen in the previous report. UpdateSessionApp edits one session's name
 * and applications, and RebuildGroups carries that edit into the groups. ProcessEvent records
 * choices per device and applies them through the supplied map function.
 */
#include "UsbMapping.h"

#include <rapidjson/document.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include <QCoreApplication>
#include <algorithm>
#include <set>

#include "Torvin/LogFile.h"
#include "Torvin/Number.h"

namespace fennig {

const char kLocalPc[] = "localpc";

namespace {

// A name from the daemon or a peer as the window may show it: bounded, and
// without control characters that would break a line of the window or log.
bool ShowableName(const std::string& text) {
    // A name of exactly kMaxNameBytes bytes still passes. Bytes 0x00 to 0x1F and 0x7F are refused,
    // while bytes of 0x80 and above, as used by UTF-8, are accepted.
    if (text.size() > kMaxNameBytes) {
        return false;
    }
    return std::none_of(text.begin(), text.end(),
                        [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7f; });
}

// Looks up a member and logs the element index when it is missing. array is used only to name the
// array in the log.
const rapidjson::Value* Find(const rapidjson::Value& object, const char* name, int index,
                             const char* array) {
    auto found = object.FindMember(name);
    if (found == object.MemberEnd()) {
        MV_LOGE("%s not found in the %s[%d]", name, array, index);
        return nullptr;
    }
    return &found->value;
}

// One device element; false (logged) when it is skipped.
bool ParseDevice(const rapidjson::Value& value, int index, USBDeviceData* device, bool* fatal) {
    // The required fields id, pid, vid, name and map_status are all checked before device is
    // written, and a device failing any check is skipped. Only a non-array map_allowed_session_ids
    // also sets fatal, which makes the caller reject the whole report.
    if (!value.IsObject()) {
        MV_LOGE("device value type invalid, expect object.");
        return false;
    }
    const rapidjson::Value* id = Find(value, "id", index, "devicesValue");
    if (id == nullptr) {
        return false;
    }
    if (!id->IsInt64()) {
        MV_LOGE("id value type invalid, expect int64.");
        return false;
    }
    const rapidjson::Value* pid = Find(value, "pid", index, "devicesValue");
    if (pid == nullptr) {
        return false;
    }
    if (!pid->IsUint()) {
        MV_LOGE("pid value type invalid, expect uint.");
        return false;
    }
    const rapidjson::Value* vid = Find(value, "vid", index, "devicesValue");
    if (vid == nullptr) {
        return false;
    }
    if (!vid->IsUint()) {
        MV_LOGE("vid value type invalid, expect uint.");
        return false;
    }
    const rapidjson::Value* name = Find(value, "name", index, "devicesValue");
    if (name == nullptr) {
        return false;
    }
    if (!name->IsString()) {
        MV_LOGE("name value type invalid, expect string.");
        return false;
    }
    std::string nameText(name->GetString(), name->GetStringLength());
    if (!ShowableName(nameText)) {
        MV_LOGE("device name refused: %zu bytes or control characters", nameText.size());
        return false;
    }
    const rapidjson::Value* status = Find(value, "map_status", index, "devicesValue");
    if (status == nullptr) {
        return false;
    }
    if (!status->IsInt()) {
        MV_LOGE("id value type invalid, expect int.");
        return false;
    }
    // The numbers are stored as decimal strings, so a pid of 4660 becomes "4660".
    device->id = std::to_string(id->GetInt64());
    device->pid = std::to_string(pid->GetUint());
    device->vid = std::to_string(vid->GetUint());
    device->name = nameText;
    // An explicit mapped_session_id takes precedence. Without one, a map_status of 0 means the
    // local PC, and any other status rejects the device.
    auto mapped = value.FindMember("mapped_session_id");
    if (mapped != value.MemberEnd()) {
        if (!mapped->value.IsString()) {
            MV_LOGE("mappedID value type invalid, expect string.");
            return false;
        }
        device->mappedSession.assign(mapped->value.GetString(), mapped->value.GetStringLength());
        if (!ShowableName(device->mappedSession)) {
            MV_LOGE("mapped session id refused");
            return false;
        }
    } else if (status->GetInt() == 0) {
        MV_LOGD("not mapped, checked to localpc");
        device->mappedSession = kLocalPc;
    } else {
        MV_LOGE("device %s mapped without a session id", device->id.c_str());
        return false;
    }
    const rapidjson::Value* allowed = Find(value, "map_allowed_session_ids", index, "devicesValue");
    if (allowed == nullptr) {
        return false;
    }
    if (!allowed->IsArray()) {
        MV_LOGE("%s value type invalid, expect array.", "map_allowed_session_ids");
        *fatal = true;
        return false;
    }
    // Bad entries are skipped one at a time. Once kMaxMappingEntries entries have been accepted,
    // the rest are dropped.
    for (const auto& session : allowed->GetArray()) {
        if (!session.IsString() || !ShowableName(session.GetString())) {
            MV_LOGE("allowed session value invalid, skipped");
            continue;
        }
        if (device->allowedSessions.size() >= kMaxMappingEntries) {
            MV_LOGE("too many allowed sessions, the rest is dropped");
            break;
        }
        device->allowedSessions.emplace_back(session.GetString(), session.GetStringLength());
    }
    return true;
}

}  // namespace

// Returns -1 for text over kMaxMappingText bytes, for invalid JSON, or for a root without sessions
// and devices arrays. Results are appended to the output vectors, which are not cleared first.
// Beyond kMaxMappingEntries elements in either array the rest is ignored, and skipped elements
// still count toward that limit. A fatal device returns -1 with the sessions and the devices
// before it already appended.
int ParseUSBDeviceMappingInfo(const std::string& text, std::vector<std::string>* sessions,
                              std::vector<USBDeviceData>* devices) {
    if (text.size() > kMaxMappingText) {
        MV_LOGE("mapping text refused: %zu bytes", text.size());
        return -1;
    }
    rapidjson::Document document;
    document.Parse(text.c_str(), text.size());
    if (document.HasParseError() || !document.IsObject()) {
        MV_LOGE("parse json doc failed:%s", text.c_str());
        return -1;
    }
    auto sessionsMember = document.FindMember("sessions");
    auto devicesMember = document.FindMember("devices");
    if (sessionsMember == document.MemberEnd() || devicesMember == document.MemberEnd()) {
        MV_LOGE("json get object failed, %s", "sessions/devices");
        return -1;
    }
    if (!sessionsMember->value.IsArray()) {
        MV_LOGE("%s value type invalid, expect array.", "sessions");
        return -1;
    }
    if (!devicesMember->value.IsArray()) {
        MV_LOGE("%s value type invalid, expect array.", "devices");
        return -1;
    }
    int index = 0;
    for (const auto& session : sessionsMember->value.GetArray()) {
        if (index >= static_cast<int>(kMaxMappingEntries)) {
            MV_LOGE("more than %zu sessions, the rest is dropped", kMaxMappingEntries);
            break;
        }
        if (!session.IsObject()) {
            MV_LOGE("session value type invalid, expect object.");
        } else if (const rapidjson::Value* id = Find(session, "id", index, "sessionsValue")) {
            if (!id->IsString()) {
                MV_LOGE("id value type invalid, expect string.");
            } else if (!ShowableName(id->GetString())) {
                MV_LOGE("session id refused");
            } else {
                sessions->emplace_back(id->GetString(), id->GetStringLength());
            }
        }
        ++index;
    }
    index = 0;
    for (const auto& value : devicesMember->value.GetArray()) {
        if (index >= static_cast<int>(kMaxMappingEntries)) {
            MV_LOGE("more than %zu devices, the rest is dropped", kMaxMappingEntries);
            break;
        }
        USBDeviceData device;
        bool fatal = false;
        if (ParseDevice(value, index, &device, &fatal)) {
            devices->push_back(device);
        } else if (fatal) {
            return -1;
        }
        ++index;
    }
    return 0;
}

// Logs the text at the matching severity. Other values log nothing.
void LogConflictRecord(pellow::ConflictRecord level, const std::string& text) {
    switch (level) {
        case pellow::ConflictRecord::kError:
            MV_LOGE("%s", text.c_str());
            break;
        case pellow::ConflictRecord::kWarning:
            MV_LOGW("%s", text.c_str());
            break;
        case pellow::ConflictRecord::kInfo:
            MV_LOGI("%s", text.c_str());
            break;
    }
}

// Only results 5 and 6 have their own messages. Any other result gets the generic conflict text.
QString UsbConflictText(int result) {
    if (result == 5) {
        return QObject::tr(
            "It is not supported to open and use peripherals at the same time for VDI and remote "
            "applications. Please close the corresponding resources and try again.");
    }
    if (result == 6) {
        return QObject::tr(
            "You are using multiple modes of remote applications and cannot support peripherals. "
            "Please consult technical support.");
    }
    return QObject::tr("unkown usb management conflict");
}

// Gives the local PC a name and one application, so its group exists before any report arrives.
UsbMappingModel::UsbMappingModel() {
    mNames[kLocalPc] = QObject::tr("Local PC").toStdString();
    mApps[kLocalPc] = {
        AppData{QObject::tr("computer").toStdString(), "://Resources/images/localpc.png"}};
    BuildGroups({kLocalPc});
}

// Returns an empty string for an unknown id.
std::string UsbMappingModel::SessionName(const std::string& id) const {
    auto found = mNames.find(id);
    return found == mNames.end() ? "" : found->second;
}

size_t UsbMappingModel::AppCount(const std::string& sessionId) const {
    auto found = mApps.find(sessionId);
    return found == mApps.end() ? 0 : found->second.size();
}

// operator[] inserts an empty name and an empty app list for an unknown id. A session first seen
// in a report therefore gets an unnamed group, which the window then numbers.
void UsbMappingModel::BuildGroups(const std::vector<std::string>& sessions) {
    mGroups.clear();
    for (const std::string& id : sessions) {
        AppGroupData group;
        group.sessionId = id;
        group.name = mNames[id];
        group.apps = mApps[id];
        MV_LOGI("%s(%s), app num:%u", group.name.c_str(), id.c_str(),
                static_cast<unsigned>(group.apps.size()));
        mGroups.push_back(group);
    }
}

// Previous sessions and device ids are saved before mGroups and mDevices are cleared, so the
// comparisons below still see the old state. For example, if the last ids were {1, 2} and the
// report has {2, 3}, only device 3 is returned.
std::vector<USBDeviceData> UsbMappingModel::Update(const std::string& text) {
    std::vector<std::string> lastSessions;
    for (const AppGroupData& group : mGroups) {
        lastSessions.push_back(group.sessionId);
    }
    std::set<std::string> lastDevices;
    for (const USBDeviceData& device : mDevices) {
        lastDevices.insert(device.id);
    }
    mDevices.clear();
    mGroups.clear();
    std::vector<std::string> sessions;
    // Whatever parsed before a failure is kept: the daemon's view as far as
    // it could be read beats none.
    ParseUSBDeviceMappingInfo(text, &sessions, &mDevices);
    MV_LOGI("last device ids num:%u, current:%u", static_cast<unsigned>(lastDevices.size()),
            static_cast<unsigned>(mDevices.size()));
    std::vector<USBDeviceData> plugged;
    for (const USBDeviceData& device : mDevices) {
        if (lastDevices.count(device.id) == 0) {
            plugged.push_back(device);
        }
    }
    // Puts the local PC first so its group leads, and adds it to each device's allowed list so
    // every row offers it.
    sessions.insert(sessions.begin(), kLocalPc);
    for (USBDeviceData& device : mDevices) {
        device.allowedSessions.push_back(kLocalPc);
    }
    // Clears only the applications of sessions that vanished. Their names stay in mNames.
    for (const std::string& id : lastSessions) {
        if (std::find(sessions.begin(), sessions.end(), id) == sessions.end()) {
            mApps[id].clear();
        }
    }
    BuildGroups(sessions);
    return plugged;
}

// Keeps the current session order. Call it after UpdateSessionApp so the groups pick up new names
// and applications.
void UsbMappingModel::RebuildGroups() {
    std::vector<std::string> sessions;
    for (const AppGroupData& group : mGroups) {
        sessions.push_back(group.sessionId);
    }
    BuildGroups(sessions);
}

// The session name is stored on every call, even one with an unknown action that returns false. An
// add beyond kMaxMappingEntries is logged and ignored but still returns true. A del removes only
// the first application with that name, and a miss only logs a warning.
bool UsbMappingModel::UpdateSessionApp(const std::string& sessionId, const std::string& sessionName,
                                       const AppData& app, const std::string& action) {
    MV_LOGI(
        "app group info update: sessionID:%s, sessionName:%s, appname:%s, appicon:%s, "
        "action:%s",
        sessionId.c_str(), sessionName.c_str(), app.name.c_str(), app.icon.c_str(), action.c_str());
    mNames[sessionId] = sessionName;
    std::vector<AppData>& apps = mApps[sessionId];
    if (action == "add") {
        if (apps.size() >= kMaxMappingEntries) {
            MV_LOGE("session %s has %zu applications, no more are listed", sessionId.c_str(),
                    apps.size());
            return true;
        }
        apps.push_back(app);
    } else if (action == "del") {
        auto found = std::find_if(apps.begin(), apps.end(),
                                  [&](const AppData& entry) { return entry.name == app.name; });
        if (found == apps.end()) {
            MV_LOGW("%s -> %s not found", sessionId.c_str(), app.name.c_str());
        } else {
            apps.erase(found);
        }
    } else {
        MV_LOGE("unkown action");
        return false;
    }
    return true;
}

// Returns true only for a controlaction event whose action is apply or cancel. It returns false
// for mappingaction and for any other event.
bool UsbMappingModel::ProcessEvent(const USBManagerEvent& event, const MapFn& map) {
    MV_LOGI("event received:%s", event.type.toUtf8().constData());
    QString info;
    for (auto it = event.info.begin(); it != event.info.end(); ++it) {
        info += it.key() + ":" + it.value() + "\t";
    }
    MV_LOGI("event info: %s", info.toUtf8().constData());
    if (event.type == "mappingaction") {
        std::string device = event.info.value("deviceid").toStdString();
        // A later click for the same device overwrites the earlier choice, so only the last one is
        // applied. mAtChoice keeps the session that the device's row was built with.
        mChoices[device] = event.info.value("checkedsession").toStdString();
        mAtChoice[device] = event.info.value("currentsession").toStdString();
        MV_LOGI("mapping action");
        return false;
    }
    if (event.type != "controlaction") {
        return false;
    }
    QString action = event.info.value("action");
    if (action == "cancel") {
        mChoices.clear();
        mAtChoice.clear();
        MV_LOGI("cancel action");
        return true;
    }
    if (action != "apply") {
        return false;
    }
    // A choice of the local PC calls map with the session the device was mapped to (empty if
    // unknown) and 0 as the third argument. Any other choice passes the chosen session and 1. A
    // failure is only logged and does not stop the remaining choices.
    for (const auto& choice : mChoices) {
        uint64_t id = torvin::LeadingUnsigned(choice.first);
        MV_LOGI("%s converted to %llu", choice.first.c_str(), static_cast<unsigned long long>(id));
        int result = 0;
        if (choice.second == kLocalPc) {
            auto was = mAtChoice.find(choice.first);
            std::string from = was == mAtChoice.end() ? "" : was->second;
            MV_LOGI("%s checked to localpc, unmap from %s", choice.first.c_str(), from.c_str());
            result = map(id, from, 0);
        } else {
            MV_LOGI("%s checked to  %s", choice.first.c_str(), choice.second.c_str());
            result = map(id, choice.second, 1);
        }
        if (result != 0) {
            MV_LOGE("libpellow_map_device failed, ret:%d", result);
        }
    }
    // Choices are dropped after apply, whatever the map results were.
    mChoices.clear();
    mAtChoice.clear();
    MV_LOGI("apply action");
    return true;
}

}  // namespace fennig
