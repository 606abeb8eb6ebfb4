// The desktop's proxy settings as the HTTPS client reads them on every
// request: the os-release file, and what gsettings prints for the proxy mode,
// the HTTPS proxy host and port and the list of hosts that bypass the proxy.
// The input holds, one per line, the request's host, the mode, the proxy
// host, the proxy port and the ignore-hosts list; the rest is the os-release
// file. gsettings is a stand-in answering from the input; nothing runs.
#include <sys/stat.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "FuzzSupport.h"
#include "Torvin/ECHttpRequest.h"
#include "Torvin/Paths.h"

namespace {

void Check(bool condition) {
    if (!condition) {
        __builtin_trap();
    }
}

struct Settings {
    std::string mode;
    std::string host;
    std::string port;
    std::string ignoreHosts;
};

Settings& Current() {
    static Settings settings;
    return settings;
}

const std::string& OsRelease() {
    static std::string path = [] {
        unsetenv("https_proxy");
        const std::string& root = fuzzsupport::PrivateRoot("proxy-settings-fuzz");
        mkdir((root + "/etc").c_str(), 0755);
        fuzzsupport::QuietRunner& runner = fuzzsupport::InstallQuietRunner();
        runner.answer = [](const std::vector<std::string>& argv) {
            const Settings& s = Current();
            if (argv.size() != 4 || argv[0] != "gsettings") {
                return std::string();
            }
            if (argv[3] == "mode") {
                return s.mode;
            }
            if (argv[3] == "host") {
                return s.host;
            }
            if (argv[3] == "port") {
                return s.port;
            }
            return argv[3] == "ignore-hosts" ? s.ignoreHosts : std::string();
        };
        return torvin::paths::System("/etc/os-release");
    }();
    return path;
}

// The next line of text from pos on (without its line feed).
std::string NextLine(const std::string& text, size_t& pos) {
    size_t end = text.find('\n', pos);
    std::string line = text.substr(pos, end == std::string::npos ? std::string::npos : end - pos);
    pos = end == std::string::npos ? text.size() : end + 1;
    return line;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string& osRelease = OsRelease();
    const std::string text(reinterpret_cast<const char*>(data), size);
    size_t pos = 0;
    const std::string host = NextLine(text, pos);
    Settings& settings = Current();
    settings.mode = NextLine(text, pos);
    settings.host = NextLine(text, pos);
    settings.port = NextLine(text, pos);
    settings.ignoreHosts = NextLine(text, pos);
    {
        std::ofstream out(osRelease, std::ios::binary | std::ios::trunc);
        out << text.substr(pos);
    }

    const std::string osId = ECHttpRequest::GetOsId();
    std::string proxy;
    ECHttpRequest::SyncSysProxy(proxy);
    bool bypass = ECHttpRequest::IsNeedAddNoProxy(host);
    int listed = ECHttpRequest::checkSysProxy(host, osId);
    if (osId != "uos") {
        Check(proxy.empty() && !bypass && listed == 1);
    }
    if (!proxy.empty()) {
        // "http://" host ":" port, the port all digits.
        size_t colon = proxy.rfind(':');
        Check(proxy.compare(0, 7, "http://") == 0 && colon > 7 &&
              ECHttpRequest::checkNumLeagcy(proxy.substr(colon + 1)));
    }

    std::vector<std::string> entries;
    ECHttpRequest::splitSysProxyCon(settings.ignoreHosts, entries);
    size_t total = 0;
    for (const std::string& entry : entries) {
        total += entry.size();
        // Every host matches an entry that names it exactly.
        Check(ECHttpRequest::IsIpInSegment(entry, entry) == 0);
        unsigned value = ECHttpRequest::convertIpToint(entry);
        if (value != 0) {
            char dotted[16];
            snprintf(dotted, sizeof(dotted), "%u.%u.%u.%u", value >> 24, (value >> 16) & 255,
                     (value >> 8) & 255, value & 255);
            Check(ECHttpRequest::convertIpToint(dotted) == value);
        }
    }
    Check(total <= settings.ignoreHosts.size());
    return 0;
}
