/*
 * Helpers for the tray menu that need no tray object. They parse the RemoteApp storage-path
 * elements, build the web-page URLs on one shared base, check browser commands and client names,
 * read and write the client-name and hastor configuration files, and place the menu. The two
 * configuration writers share LoadConf, which treats a missing file as empty, so the first save
 * creates it. NeedsMenuPlacement reads cpuinfo and os-release text, and MenuPosition computes a
 * point that keeps the menu within the available size.
 */
#include "TrayMenu.h"

#include <strings.h>
#include <unistd.h>

#include <algorithm>
#include <sstream>

#include "Torvin/AtomicFile.h"
#include "QtStart/InterfaceStart.h"
#include "Torvin/LogFile.h"
#include "Torvin/Number.h"
#include "Torvin/Paths.h"
#include "garvo/ConfFile.h"
#include "tinyxml/load_xml.h"

namespace fennig {

namespace {

// One storage path element: its storage_id and its text.
bool GetPathValue(TiXmlElement* element, RemoteAppPath* path) {
    const char* id = element->Attribute("storage_id");
    const char* text = element->GetText();
    // Returns false before touching path, so an element without storage_id or text leaves the
    // caller's value as it was.
    if (id == nullptr || text == nullptr) {
        return false;
    }
    long long value = torvin::LeadingDecimal(id, INT32_MIN, INT32_MAX);
    path->storageId = static_cast<int32_t>(value);
    // Longer names are cut to kMaxPathName bytes; for example, a 300-byte text keeps its first 259
    // bytes.
    path->name.assign(text, std::min(strlen(text), kMaxPathName));
    return true;
}

std::string PageBase(const std::string& host, const std::string& port) {
    return "https://" + host + ":" + port + "/por/shortcut.csp?";
}

bool LoadConf(const std::string& path, pcxx::ConfFile* conf) {
    // A missing file counts as an empty configuration, so the first save creates it. An existing
    // file that fails to load stops the save.
    if (access(path.c_str(), F_OK) != 0) {
        return true;  // an empty configuration
    }
    return conf->loadFromFile(path);
}

}  // namespace

StoragePaths ParseStoragePaths(const std::vector<std::string>& elements) {
    StoragePaths paths;
    for (const std::string& text : elements) {
        // Each element is parsed as its own document and released at the end of each pass,
        // including when it has no root.
        TiXmlDocument* document = LoadXMLFromMem(text.data(), static_cast<long>(text.size()));
        TiXmlElement* element = GetRootNode(document);
        if (element != nullptr) {
            const std::string name = element->ValueStr();
            // This is a prefix comparison over 10 characters, so "publicpath3" matches. Once 10
            // public paths are kept, later ones are logged and dropped. An element that fails
            // GetPathValue takes no slot.
            if (strncasecmp(name.c_str(), "PublicPath", 10) == 0) {
                if (paths.publicPaths.size() < kMaxPublicPaths) {
                    RemoteAppPath path;
                    if (GetPathValue(element, &path)) {
                        path.present = true;
                        paths.publicPaths.push_back(path);
                    }
                } else {
                    MV_LOGW("more than %zu public paths, %s dropped", kMaxPublicPaths,
                            name.c_str());
                }
            } else if (strncasecmp(name.c_str(), "PrivatePath", 11) == 0) {
                // Each valid PrivatePath element overwrites the one before it, so the last valid
                // one wins.
                if (GetPathValue(element, &paths.privatePath)) {
                    paths.privatePath.present = true;
                }
            }
        }
        CloseXMLMem(document);
    }
    return paths;
}

std::string ResourceUrl(const std::string& host, const std::string& port,
                        const std::string& sessionId) {
    return PageBase(host, port) + "destUrl=service.csp&id=" + sessionId + "&UsingDkey=0";
}

std::string UserSettingUrl(const std::string& host, const std::string& port,
                           const std::string& sessionId) {
    return PageBase(host, port) + "destUrl=svpnSetting.csp&id=" + sessionId + "&UsingDkey=0";
}

std::string StoragePathUrl(const std::string& host, const std::string& port, int32_t id,
                           const std::string& sessionId, const std::string& language) {
    return PageBase(host, port) +
           "type=cs&destUrl=webfs.csp&rapp_storage_id=" + std::to_string(id) + "&id=" + sessionId +
           "&language=" + language;
}

bool IsAllowedBrowser(const std::string& browser) {
    static const char* const kBrowsers[] = {
        "xdg-open",         "firefox",       "firefox-esr",         "chromium",
        "chromium-browser", "google-chrome", "google-chrome-stable"};
    // The command must match a name exactly; "/usr/bin/firefox" or "firefox --new-window" is
    // refused.
    return std::any_of(std::begin(kBrowsers), std::end(kBrowsers),
                       [&](const char* name) { return browser == name; });
}

bool CheckName(const QString& name) {
    if (name.isEmpty()) {
        return false;
    }
    int total = 0;
    for (QChar unit : name) {
        ushort code = unit.unicode();
        // Each QChar is one UTF-16 unit, so characters outside the basic plane fall to the
        // refusing branch. For example, "ab中" counts 1+1+2=4. Twenty-four ideographs reach 48 and
        // pass; twenty-five do not.
        if (code >= 0x4E00 && code <= 0x9FCB) {
            total += 2;
        } else if ((code >= 'A' && code <= 'Z') || (code >= 'a' && code <= 'z') ||
                   (code >= '0' && code <= '9') || code == '-' || code == '_') {
            total += 1;
        } else {
            MV_LOGI("unicode len is %d", total);
            return false;
        }
    }
    MV_LOGI("unicode len is %d", total);
    return total <= 48;
}

std::string GetClientName() {
    std::string path = torvin::paths::Etc("clientname.conf");
    // A missing file returns "" with only a debug log. A file that fails to load also returns "".
    if (access(path.c_str(), F_OK) != 0) {
        MV_LOGD("%s does not exist", path.c_str());
        return "";
    }
    pcxx::ConfFile conf;
    if (!conf.loadFromFile(path)) {
        MV_LOGE("conf_new_ex failed");
        return "";
    }
    return conf.getValue("hastor", "clientname");
}

bool SetClientName(const std::string& name) {
    std::string path = torvin::paths::Etc("clientname.conf");
    pcxx::ConfFile conf;
    // The existing file is loaded first so that its other keys survive the save.
    if (!LoadConf(path, &conf)) {
        MV_LOGE("conf_new or conf_new_ex failed");
        return false;
    }
    conf.setValue("hastor", "clientname", name);
    if (!conf.saveToFile(path)) {
        MV_LOGE("conf_save failed");
        return false;
    }
    return true;
}

bool SaveIscheckedsetphonehintConf() {
    std::string path = torvin::paths::Etc("hastor.conf");
    pcxx::ConfFile conf;
    if (!LoadConf(path, &conf)) {
        MV_LOGE("conf_new or conf_new_ex failed");
        return false;
    }
    conf.setValue("fennig", "ischeckedsetphonehint", "1");
    if (!conf.saveToFile(path)) {
        MV_LOGE("conf_save failed");
        return false;
    }
    return true;
}

std::string LogoutFlagPath() {
    return torvin::paths::LogoutFlagFile();
}

std::string UiLanguage() {
    std::string language = qtstart::ReadInterfaceLanguage();
    // The fallback keeps the URL and translation language defined when lang_config.ini has no
    // value.
    if (language.empty()) {
        MV_LOGW("Get default language failed, set language to zh_CN");
        language = "zh_CN";
    }
    return language;
}

bool NeedsMenuPlacement(const std::string& cpuinfo, const std::string& osRelease) {
    std::string hardware;
    std::istringstream cpu(cpuinfo);
    // Only the first line containing "Hardware" is kept.
    for (std::string line; std::getline(cpu, line);) {
        if (line.find("Hardware") != std::string::npos) {
            hardware = line;
            break;
        }
    }
    std::string id;
    std::istringstream os(osRelease);
    for (std::string line; std::getline(os, line);) {
        // Quotes are removed, so ID="kylin" and ID=kylin both give kylin.
        if (line.compare(0, 3, "ID=") == 0) {
            id = line.substr(3);
            id.erase(std::remove(id.begin(), id.end(), '"'), id.end());
            break;
        }
    }
    return hardware.find("9006C") != std::string::npos && id == "kylin";
}

QPoint MenuPosition(QSize menu, QPoint cursor, QSize available) {
    // The menu opens at the cursor if it fits, otherwise it is flipped left or held at the bottom
    // edge. For example, a 200×300 menu at cursor (1800,900) on a 1920×1080 area gives x=1600
    // because 200>120, and y=780 because 300>180.
    int x = menu.width() <= available.width() - cursor.x() ? cursor.x() : cursor.x() - menu.width();
    int y = menu.height() <= available.height() - cursor.y() ? cursor.y()
                                                             : available.height() - menu.height();
    return QPoint(x, y);
}

}  // namespace fennig
