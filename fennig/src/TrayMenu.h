// What the tray menu's actions work from: the storage paths of the
// configuration document, the web-page addresses, the client-name rule and
// its file, the browser allowed to open pages, and the menu's placement.
#pragma once

#include <QPoint>
#include <QSize>
#include <QString>
#include <cstdint>
#include <string>
#include <vector>

namespace fennig {

enum class MenuItem {
    kMessages,
    kPersonalSettings,
    kCreateShortcut,
    kClientName,
    kResetShortcut,
    kUsbManage,
    kReboot,
    kDisplayResources,
    kExportLogs,
    kPrivatePath,
    kLogOut,
};

struct RemoteAppPath {
    bool present = false;
    int32_t storageId = 0;
    std::string name;  // at most kMaxPathName bytes
};

constexpr size_t kMaxPathName = 259;
constexpr size_t kMaxPublicPaths = 10;

struct StoragePaths {
    RemoteAppPath privatePath;
    std::vector<RemoteAppPath> publicPaths;  // at most kMaxPublicPaths
};

// Reads the storage paths from the child elements of <RemoteApp> (each its
// XML text): PublicPath* and PrivatePath* elements, names compared without
// regard to case.
StoragePaths ParseStoragePaths(const std::vector<std::string>& elements);

// The resource and personal-settings pages of the VDC.
std::string ResourceUrl(const std::string& host, const std::string& port,
                        const std::string& sessionId);
std::string UserSettingUrl(const std::string& host, const std::string& port,
                           const std::string& sessionId);
// The web page of a storage path.
std::string StoragePathUrl(const std::string& host, const std::string& port, int32_t id,
                           const std::string& sessionId, const std::string& language);

// Whether the browser command names one of the browsers fennig starts.
bool IsAllowedBrowser(const std::string& browser);

// The client-name rule: letters, digits, "-", "_" count 1, CJK ideographs 2,
// at most 48 in all; anything else refuses the name.
bool CheckName(const QString& name);

// clientname.conf's hastor/clientname ("" when absent).
std::string GetClientName();
bool SetClientName(const std::string& name);
// hastor.conf's fennig/ischeckedsetphonehint = "1".
bool SaveIscheckedsetphonehintConf();

// The empty file that tells hastor the user logged out, in the user's own
// private folder.
std::string LogoutFlagPath();

// The language of lang_config.ini, "zh_CN" when none is set.
std::string UiLanguage();

// Where the menu opens on a Kylin system on a Kirin 9006C processor (the tray
// there places it off screen); false elsewhere.
bool NeedsMenuPlacement(const std::string& cpuinfo, const std::string& osRelease);
QPoint MenuPosition(QSize menu, QPoint cursor, QSize available);

}  // namespace fennig
