/*
 * Turns the suite's fixed absolute paths into paths under a root prefix, which is read once from
 * the environment on first use or set by tests. From that prefix it composes the shared, per-uid
 * and per-user folders and named files. The per-user configuration and data folders come instead
 * from the home directory and the XDG variables, without the prefix.
 */
#include "Torvin/Paths.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <mutex>

#include "Morvane/PathRule.h"
#include "Torvin/DesktopEntry.h"

namespace torvin {
namespace paths {
namespace {

// The mutex guards g_loaded and g_root together, so concurrent first callers of Root() read the
// environment only once.
std::mutex g_mutex;
bool g_loaded = false;
std::string g_root;

using morvane::pathrule::kBinDir;
using morvane::pathrule::kEtcDir;
using morvane::pathrule::kLibexecDir;
using morvane::pathrule::kLogDir;
using morvane::pathrule::kRunDir;

// Each of the four names is placed in folder under the Etc directory, so all of them follow the
// root prefix.
KeyFiles KeyFilesIn(const char* folder, const char* part1, const char* part2, const char* part3,
                    const char* workKey) {
    const std::string dir = std::string(folder) + "/";
    return KeyFiles{Etc(dir + part1), Etc(dir + part2), Etc(dir + part3), Etc(dir + workKey)};
}

}  // namespace

// The environment is read only on the first call; later changes to it are not seen.
const std::string& Root() {
    std::lock_guard<std::mutex> lock(g_mutex);
    if (!g_loaded) {
        g_root = morvane::pathrule::RootFromEnvironment();
        g_loaded = true;
    }
    return g_root;
}

// Setting g_loaded also means the environment is never read afterwards, even if Root() was not yet
// called.
void SetRootForTesting(const std::string& root) {
    std::lock_guard<std::mutex> lock(g_mutex);
    g_root = morvane::pathrule::NormaliseRoot(root);
    g_loaded = true;
}

std::string Resolve(const std::string& absolute) {
    // This is plain concatenation: with root "/sandbox", "/var/lib/dpkg" becomes
    // "/sandbox/var/lib/dpkg", and an empty root leaves the path unchanged.
    return Root() + absolute;
}

std::string EtcDir() {
    return Resolve(kEtcDir);
}
std::string RunDir() {
    return Resolve(kRunDir);
}
std::string LogDir() {
    return Resolve(kLogDir);
}
std::string RootLogDir() {
    return Resolve(morvane::pathrule::kRootLogDir);
}
std::string BinDir() {
    return Resolve(kBinDir);
}
std::string LibexecDir() {
    return Resolve(kLibexecDir);
}

std::string Etc(const std::string& name) {
    return EtcDir() + "/" + name;
}
std::string Run(const std::string& name) {
    return RunDir() + "/" + name;
}
std::string Bin(const std::string& name) {
    return BinDir() + "/" + name;
}
std::string Libexec(const std::string& name) {
    return LibexecDir() + "/" + name;
}
std::string Tmp(const std::string& name) {
    return Resolve("/tmp/" + name);
}
std::string System(const std::string& absolute) {
    return Resolve(absolute);
}

std::string SharedDir(morvane::shared::Folder folder) {
    return morvane::shared::FolderPath(Root(), folder);
}
std::string Shared(const morvane::shared::Name& name, unsigned long long number) {
    return SharedDir(name.folder) + "/" + name.With(number);
}
std::string Shared(const morvane::shared::Name& name, const std::string& number) {
    // The full entry name is composed first and the name's own Matches judges it. A mismatch, or a
    // name without a number, gives an empty path that the caller must test.
    const std::string text = std::string(name.name) + number + (name.after ? name.after : "");
    return name.numbered() && name.Matches(text) ? SharedDir(name.folder) + "/" + text
                                                 : std::string();
}

std::string UserRunDir(uid_t uid) {
    // The folder is named by the decimal uid, so uid 1000 gives RunDir() + "/1000".
    return RunDir() + "/" + std::to_string(uid);
}
std::string UserLogDir(uid_t uid) {
    return morvane::pathrule::UserLogDir(Root(), uid);
}
std::string UserRun(const std::string& name) {
    return UserRunDir(geteuid()) + "/" + name;
}
std::string UserLog(const std::string& name) {
    return UserLogDir(geteuid()) + "/" + name;
}

std::string VersionFile() {
    return Etc("version");
}
std::string NetStatusDir() {
    return UserLog("NetStatus/");
}
std::string RootRunDir() {
    return Resolve(morvane::pathrule::kRootRunDir);
}
std::string UpdateMarkFile() {
    return RootRunDir() + "/update_installing";
}
std::string RootWorkDir() {
    return Resolve("/var/lib/morvane/wardeck");
}
std::string DpkgAdminDir() {
    return Resolve("/var/lib/dpkg");
}
std::string NetRecordLockFile() {
    return UserRun("nr.lock");
}

// HOME wins when set and non-empty. Otherwise the password entry of the real uid (getuid, not
// geteuid) is looked up, and "/" is returned when that fails.
std::string HomeDir() {
    const char* home = getenv("HOME");
    if (home != nullptr && *home != '\0') {
        return home;
    }
    struct passwd pw;
    struct passwd* result = nullptr;
    char buffer[4096];
    if (getpwuid_r(getuid(), &pw, buffer, sizeof(buffer), &result) == 0 && result != nullptr) {
        return result->pw_dir;
    }
    return "/";
}

std::string UserConfigDir() {
    const char* xdg = getenv("XDG_CONFIG_HOME");
    // A relative or empty XDG_CONFIG_HOME is ignored, as the XDG base-directory rules require, and
    // HOME's ".config" is used instead.
    std::string base = (xdg != nullptr && *xdg == '/') ? xdg : HomeDir() + "/.config";
    return base + "/morvane/hastor";
}

namespace {
std::string UserDataHome() {
    const char* xdg = getenv("XDG_DATA_HOME");
    return (xdg != nullptr && *xdg == '/') ? xdg : HomeDir() + "/.local/share";
}
}  // namespace

std::string UserDataDir() {
    return UserDataHome() + "/morvane/hastor";
}

std::string ShortcutIconDir() {
    return UserDataDir() + "/shortcut";
}

std::string ResIconDir() {
    return UserDataDir() + "/resicons";
}

std::string ResIconFile(const std::string& iconName) {
    const std::string file = desktop::SafeFileName(iconName);
    // The result is empty when SafeFileName rejects the icon name, so test it before using it as a
    // path.
    return file.empty() ? std::string() : ResIconDir() + "/" + file;
}

std::string TaskbarIconDir() {
    return UserDataDir() + "/taskbar";
}

std::string ShortcutProcessingMarker() {
    return UserDataDir() + "/proccessing_shortcut";
}

// The folder and file names are fixed strings used as they stand; only their place under Etc
// changes with the root.
KeyFiles LocalKeyStoreFiles() {
    return KeyFilesIn("d82c0fa1m6b3927e4c5p08fb1e7hq63d", "6e0b93c1a7f45d28e91c3b07f6a4d215",
                      "c39f71e08b2d56a4f0e7c19b3a85d642", "8a14e6d2f95c07b3e4a1d8c6092f7b5e",
                      "f2d6b0a8c41e97350bd2e8f4a6c9173d");
}

KeyFiles AgentKeyFiles() {
    return KeyFilesIn("7c1be3f0k92ad6w14e8b5c0f3ad27m5e", "9f2d64b1e8c05a37d9e1f6b2c04a83d5",
                      "c7a0f53e82d16b49f0c3a7e25d18b64f", "5b8e2d07c4f19a63e2b07d5c81f4a96e",
                      "e03f6a1c9b27d8540fa3c6e18b29d7f4");
}

std::string AuthKeepFile() {
    return UserConfigDir() + "/r6k2te93b0m5c8wq7d1a4x0f3n9e2b6j";
}

std::string AgentCertFile() {
    return UserConfigDir() + "/cert.crt";
}

std::string LogoutFlagFile() {
    return UserConfigDir() + "/user_active_logout_flag";
}

}  // namespace paths
}  // namespace torvin
