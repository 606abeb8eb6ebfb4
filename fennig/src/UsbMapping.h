// The tray's side of USB device mapping: the devices and sessions that the
// USB daemon reports through libpellow's map control, the applications that
// run in each session, the used-resources check that decides who shows the
// manager, and the user's choices turned into map orders.
#pragma once

#include <QMap>
#include <QMetaType>
#include <QString>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "UsbConflict.h"

namespace fennig {

// The session id of the local computer: a device there is not redirected.
extern const char kLocalPc[];

struct AppData {
    std::string name;
    std::string icon;  // file path of the icon
};

struct AppGroupData {
    std::string name;
    std::string sessionId;
    std::vector<AppData> apps;
};

struct USBDeviceData {
    std::string name;
    std::string pid;  // decimal texts
    std::string vid;
    std::string id;
    std::string mappedSession;
    std::vector<std::string> allowedSessions;
};

// What the manager window reports: "mappingaction" with "deviceid",
// "checkedsession" and "currentsession", or "controlaction" with "action"
// "apply" or "cancel".
struct USBManagerEvent {
    QString type;
    QMap<QString, QString> info;
};

// Bounds of what a mapping text may hold; beyond them elements are refused.
constexpr size_t kMaxMappingText = 1024 * 1024;
constexpr size_t kMaxMappingEntries = 256;
constexpr size_t kMaxNameBytes = 256;

// Parses a mapping text into session ids and devices. 0, or -1 (logged) when
// the text fails as a whole or a device's allowed list is not an array; what
// was parsed before a failure stays.
int ParseUSBDeviceMappingInfo(const std::string& text, std::vector<std::string>* sessions,
                              std::vector<USBDeviceData>* devices);

// Where the tray writes the records of pellow::CheckUSBManagementConflict.
void LogConflictRecord(pellow::ConflictRecord level, const std::string& text);

// The text of a conflict that forbids the manager (results 5 and up).
QString UsbConflictText(int result);

class UsbMappingModel {
public:
    // Sends one map order: device id, session id, 1 to map or 0 to take back.
    typedef std::function<int(uint64_t id, const std::string& session, int map)> MapFn;

    UsbMappingModel();

    // Replaces devices and app groups by a mapping text. Returns the devices
    // that were not in the model before.
    std::vector<USBDeviceData> Update(const std::string& text);
    // Rebuilds the app groups from the sessions they have now.
    void RebuildGroups();
    // An application that started ("add") or ended ("del") in a session.
    // False for an unknown action (nothing changed).
    bool UpdateSessionApp(const std::string& sessionId, const std::string& sessionName,
                          const AppData& app, const std::string& action);
    // A report of the manager window. Returns true when the window ended
    // (apply or cancel).
    bool ProcessEvent(const USBManagerEvent& event, const MapFn& map);

    const std::vector<USBDeviceData>& devices() const { return mDevices; }
    const std::vector<AppGroupData>& groups() const { return mGroups; }
    const std::map<std::string, std::string>& pendingChoices() const { return mChoices; }
    std::string SessionName(const std::string& id) const;
    size_t AppCount(const std::string& sessionId) const;

private:
    void BuildGroups(const std::vector<std::string>& sessions);

    std::vector<USBDeviceData> mDevices;
    std::vector<AppGroupData> mGroups;
    std::map<std::string, std::string> mNames;
    std::map<std::string, std::vector<AppData>> mApps;
    std::map<std::string, std::string> mChoices;
    std::map<std::string, std::string> mAtChoice;
};

}  // namespace fennig

Q_DECLARE_METATYPE(fennig::USBManagerEvent)
