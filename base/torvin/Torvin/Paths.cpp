#include "Torvin/Paths.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <mutex>

#include "Morvane/PathRule.h"

namespace torvin {
namespace paths {
namespace {

std::mutex g_mutex;
bool g_loaded = false;
std::string g_root;

using morvane::pathrule::kBinDir;
using morvane::pathrule::kEtcDir;
using morvane::pathrule::kLogDir;
using morvane::pathrule::kRunDir;

}  // namespace

const std::string& Root() {
    std::lock_guard<std::mutex> lock(g_mutex);
    if (!g_loaded) {
        g_root = morvane::pathrule::RootFromEnvironment();
        g_loaded = true;
    }
    return g_root;
}

void SetRootForTesting(const std::string& root) {
    std::lock_guard<std::mutex> lock(g_mutex);
    g_root = morvane::pathrule::NormaliseRoot(root);
    g_loaded = true;
}

std::string Resolve(const std::string& absolute) {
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
std::string BinDir() {
    return Resolve(kBinDir);
}

std::string Etc(const std::string& name) {
    return EtcDir() + "/" + name;
}
std::string Run(const std::string& name) {
    return RunDir() + "/" + name;
}
std::string Log(const std::string& name) {
    return LogDir() + "/" + name;
}
std::string Bin(const std::string& name) {
    return BinDir() + "/" + name;
}
std::string Tmp(const std::string& name) {
    return Resolve("/tmp/" + name);
}
std::string System(const std::string& absolute) {
    return Resolve(absolute);
}

std::string VersionFile() {
    return Etc("version");
}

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
    std::string base = (xdg != nullptr && *xdg == '/') ? xdg : HomeDir() + "/.config";
    return base + "/morvane/hastor";
}

}  // namespace paths
}  // namespace torvin
