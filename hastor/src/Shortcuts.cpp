/*
 * Keeps the user's desktop and application-menu entries for the resources the VDC lists in step
 * with a per-user record file, and registers those resources as file handlers. A pass runs on its
 * own thread under passMutex_: it skips some sign-ons, finds the home and desktop folders with
 * xdg-user-dir, compares the record with the current list, removes and writes entries, and saves a
 * new record. A marker file exists while a refresh runs, so a pass that stops midway makes the
 * next one rebuild everything. Handler entries go to the applications folder and are made default
 * through xdg-mime. Icons are fetched from the VDC over HTTPS.
 */
#include "Shortcuts.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <map>
#include <thread>

#include "RcParser.h"
#include "ServiceManager.h"
#include "ShellUtil.h"
#include "nadrel/TaskBarIcon.h"
#include "Torvin/AtomicFile.h"
#include "Torvin/DesktopEntry.h"
#include "Torvin/ECHttpRequest.h"
#include "Torvin/LogFile.h"
#include "Torvin/Paths.h"
#include "TupalClient.h"
#include "garvo/conf.h"

namespace desktop = torvin::desktop;

namespace {

// This is the longest folder path accepted from xdg-user-dir. A longer path is refused, not
// shortened.
constexpr size_t kMaxPathChars = 127;
// This is the upper bound in bytes on a generated entry's text. A longer entry is not written.
constexpr size_t kMaxEntryText = 4095;
constexpr int kIconTimeoutSeconds = 5;
// This pattern is handed to TaskbarIcon::ClearDesktopFile with the home folder at the start of
// each pass.
constexpr const char* kTaskbarPattern = "com.morvane.vdi.ws.";
// This suffix goes before ".desktop" when the plain entry name belongs to a file this service did
// not write.
constexpr const char* kClashSuffix = "-morvanerapp";

// The five program rows: program names, declared and default MIME lists.
#define MV_WORD_TYPES                                                          \
    "application/msword;application/msword-template;application/"              \
    "vnd.ms-word.document.macroEnabled.12;application/"                        \
    "vnd.openxmlformats-officedocument.wordprocessingml.template;application/" \
    "vnd.openxmlformats-officedocument.wordprocessingml.document;"
#define MV_WPS_WORD_TYPES "application/wps-office.doc;application/wps-office.docx;"
#define MV_SHEET_TYPES                                                                  \
    "text/csv;application/vnd.ms-excel;application/vnd.ms-excel.sheet.macroEnabled.12;" \
    "application/vnd.ms-excel.template.macroEnabled.12;application/"                    \
    "vnd.openxmlformats-officedocument.spreadsheetml.template;application/"             \
    "vnd.openxmlformats-officedocument.spreadsheetml.sheet;"
#define MV_WPS_SHEET_TYPES "application/wps-office.xls;application/wps-office.xlsx;"
#define MV_SLIDE_TYPES                                                                      \
    "application/vnd.ms-powerpoint;application/vnd.ms-powerpoint.template.macroEnabled.12;" \
    "application/vnd.ms-powerpoint.presentation.macroEnabled.12;application/"               \
    "vnd.ms-powerpoint.slideshow.macroEnabled.12;application/"                              \
    "vnd.openxmlformats-officedocument.presentationml.template;application/"                \
    "vnd.openxmlformats-officedocument.presentationml.presentation;application/"            \
    "vnd.openxmlformats-officedocument.presentationml.slideshow;"
#define MV_WPS_SLIDE_TYPES "application/wps-office.ppt;application/wps-office.pptx;"
#define MV_PDF_TYPES "application/pdf;"

// programs is a null-padded list matched against the lowercased program name. declared holds the
// types a handler entry claims, and defaults holds the types xdg-mime makes it default for. Both
// lists are semicolon-separated, with a ';' after each type.
struct MimeRow {
    const char* programs[8];
    const char* declared;
    const char* defaults;
};

// Each declared list contains its defaults list and may hold more. An entry can therefore open
// types it is never made default for.
const MimeRow kMimeRows[] = {
    {{"winword"}, MV_WORD_TYPES MV_WPS_WORD_TYPES, MV_WORD_TYPES},
    {{"excel"}, MV_SHEET_TYPES MV_WPS_SHEET_TYPES, MV_SHEET_TYPES},
    {{"powerpnt"}, MV_SLIDE_TYPES MV_WPS_SLIDE_TYPES, MV_SLIDE_TYPES},
    {{"foxitpdfreader", "foxitreader", "foxitphantom", "foxitpdfeditor", "foxitreaderplus"},
     MV_PDF_TYPES,
     MV_PDF_TYPES},
    {{"ksolaunch", "wps", "wpsoffice"},
     MV_WORD_TYPES MV_WPS_WORD_TYPES MV_SHEET_TYPES MV_WPS_SHEET_TYPES MV_SLIDE_TYPES
         MV_WPS_SLIDE_TYPES MV_PDF_TYPES,
     MV_WORD_TYPES MV_SHEET_TYPES MV_SLIDE_TYPES MV_PDF_TYPES},
};

// A value kept in the record: no surrounding blanks, no CR or LF inside.
std::string Clean(std::string text) {
    // The text is trimmed first, then inner CR and LF are removed. For example, " a\r\nb " becomes
    // "ab", which keeps every record value on one line.
    TrimBlanks(text);
    ReplaceAll(text, "\r", "");
    ReplaceAll(text, "\n", "");
    return text;
}

std::string Lower(std::string text) {
    for (char& c : text) {
        // The cast to unsigned char keeps tolower defined for bytes above 127.
        c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
    }
    return text;
}

bool Exists(const std::string& path) {
    struct stat st {};
    // lstat is used, so a dangling symlink still counts as existing.
    return lstat(path.c_str(), &st) == 0;
}

std::string RecordFile() {
    return torvin::paths::UserConfigDir() + "/shortcut.conf";
}

// A name from the VDC that can become an entry, else empty with a logged refusal.
std::string EntryFileName(const std::string& name) {
    // An overlong name is refused before SafeFileName sees it.
    if (name.size() > desktop::kMaxNameBytes) {
        MV_LOGE("resource name of %zu bytes refused for a desktop entry", name.size());
        return std::string();
    }
    std::string file = desktop::SafeFileName(name);
    if (file.empty()) {
        MV_LOGE("resource name [%s] refused for a desktop entry", name.c_str());
    }
    return file;
}

struct ConfDeleter {
    // This lets unique_ptr release conf handles with conf_delete on every return path.
    void operator()(void* handle) const { conf_delete(handle); }
};
using ConfHandle = std::unique_ptr<void, ConfDeleter>;

std::string ConfValue(void* conf, const char* section, const char* key, int* length = nullptr) {
    // Values read through this helper are limited by the 128-byte buffer. A count that is not
    // positive yields an empty string. length hands the raw count to callers, which treat a value
    // that is not positive as a failed read.
    char buffer[128] = {0};
    int n = conf_get_ex(conf, section, key, buffer, sizeof(buffer));
    if (length != nullptr) {
        *length = n;
    }
    return n > 0 ? std::string(buffer) : std::string();
}

// This is one shortcut read back from the record. id stays 0 when its text is missing, because
// atoi of an empty string is 0.
struct OldShortcut {
    std::string name;
    int id = 0;
    std::string icon;
};

}  // namespace

class ShortcutService::ShortCutThread : public ECThread {
public:
    ShortCutThread() : ECThread() {}
    // Each thread runs one whole pass on the singleton.
    void Run() override { ShortcutService::GetInstance()->ShortCutManager(); }
};

ShortcutService* ShortcutService::GetInstance() {
    // A function-local static is built on first use, and C++11 makes that initialisation
    // thread-safe.
    static ShortcutService instance;
    return &instance;
}

// ---- threads ---------------------------------------------------------------

void ShortcutService::Start() {
    std::lock_guard<std::mutex> lock(threadMutex_);
    // This only allows passes to be started; no thread begins here.
    running_ = true;
}

void ShortcutService::Stop() {
    // The threads are moved out under the lock and joined after it is released. Running passes are
    // therefore not waited on while threadMutex_ is held, and running_ = false keeps new passes
    // out meanwhile.
    std::vector<std::unique_ptr<ShortCutThread>> threads;
    {
        std::lock_guard<std::mutex> lock(threadMutex_);
        running_ = false;
        threads.swap(threads_);
    }
    for (auto& thread : threads) {
        thread->Join();
    }
}

bool ShortcutService::StartShortCutThread() {
    std::lock_guard<std::mutex> lock(threadMutex_);
    if (!running_) {
        MV_LOGW("services stopped, no shortcut pass started");
        return false;
    }
    // Passes that have ended are joined here, so the list stays short.
    for (auto it = threads_.begin(); it != threads_.end();) {
        if ((*it)->IsExit()) {
            (*it)->Join();
            it = threads_.erase(it);
        } else {
            ++it;
        }
    }
    auto thread = std::make_unique<ShortCutThread>();
    // A thread that fails to start is not stored.
    if (!thread->Start(0)) {
        MV_LOGE("start shortcut thread failed");
        return false;
    }
    threads_.push_back(std::move(thread));
    return true;
}

// ---- paths -----------------------------------------------------------------

std::string ShortcutService::HomePath() const {
    // The path is copied under pathMutex_, so a caller never sees a half-written value while
    // GetEnvPath updates it.
    std::lock_guard<std::mutex> lock(pathMutex_);
    return homePath_;
}

std::string ShortcutService::DesktopPath() const {
    std::lock_guard<std::mutex> lock(pathMutex_);
    return desktopPath_;
}

std::string ShortcutService::AppsPath() const {
    return HomePath() + "/.local/share/applications";
}

// The home folder is looked up first, then the desktop folder. Each target is cleared before its
// lookup, so a failure leaves it empty, which ResetShortcuts relies on. The desktop folder is not
// looked up when the home lookup fails.
bool ShortcutService::GetEnvPath() {
    struct Lookup {
        std::vector<std::string> argv;
        std::string* target;
        const char* failed;
        const char* field;
    } lookups[] = {
        {{"xdg-user-dir"},
         &homePath_,
         "get mHomePath error, end of creating shortcut",
         "mHomePath"},
        {{"xdg-user-dir", "DESKTOP"},
         &desktopPath_,
         "get mDesktopPath error, end of ShortCutManager",
         "mDesktopPath"},
    };
    for (const Lookup& lookup : lookups) {
        {
            std::lock_guard<std::mutex> lock(pathMutex_);
            lookup.target->clear();
        }
        // One byte more than a path may hold, so a longer one is seen, not cut.
        char out[kMaxPathChars + 2] = {0};
        // out has 129 bytes, so ExecShellCmd keeps up to 128 characters. A 128-character path is
        // then seen as longer than 127 and refused.
        if (ExecShellCmd(lookup.argv, out, sizeof(out)) != 0 || out[0] == '\0' ||
            strlen(out) > kMaxPathChars) {
            MV_LOGE("%s", lookup.failed);
            return false;
        }
        // Only an absolute path without "../" is accepted.
        if (!SafePath(out) || out[0] != '/') {
            MV_LOGE("%s [%s] not safe, end of ShortCutManager", lookup.field, out);
            return false;
        }
        std::lock_guard<std::mutex> lock(pathMutex_);
        *lookup.target = out;
    }
    return true;
}

bool ShortcutService::GetShortCutName() {
    // Own desktop entries are only read and logged here. False comes back only when the desktop
    // path is empty.
    const std::string folder = DesktopPath();
    if (folder.empty()) {
        MV_LOGE("format mDesktopPath error: %s", folder.c_str());
        return false;
    }
    for (const std::string& path : desktop::ListEntries(folder)) {
        if (!desktop::IsOwnEntry(path)) {
            continue;
        }
        auto values = desktop::ReadEntry(path);
        MV_LOGI("get desktop shortcut Name [%s]", values["Name"].c_str());
        MV_LOGI("get desktop shortcut Name[zh_CN] [%s]", values["Name[zh_CN]"].c_str());
    }
    return true;
}

bool ShortcutService::IsShortcutProcessing() const {
    // The marker is still present when a refresh started and never reached its end.
    return Exists(torvin::paths::ShortcutProcessingMarker());
}

// ---- the pass --------------------------------------------------------------

// Who signed on where, and the resources the VDC lists: what a pass works from.
struct ShortcutPassInput {
    std::string loginName;
    std::string host;
    int port = 0;
    std::vector<ShortcutRc> list;
};

namespace {

// Sign-ons that get no shortcuts, checked in this order.
struct SkipRule {
    // Captureless lambdas convert to this plain function pointer.
    bool (*applies)(ServiceManager* manager);
    const char* reason;
};

// The rules are tried in order. The first that applies ends the check, and only its reason is
// logged.
const SkipRule kSkipRules[] = {
    {[](ServiceManager* manager) { return manager->GetStartType() == "pendra"; },
     "logon by pendra, skip create ShortCut ..."},
    {[](ServiceManager* manager) { return manager->IsUDMMode(); },
     "[UDM] logon by UDM, skip create ShortCut ..."},
    {[](ServiceManager*) { return ECHttpRequest::GetOsId().find("ubuntu") != std::string::npos; },
     "current sys is ubuntu, not need to create shortcut"},
};

bool SkipsShortcuts() {
    ServiceManager* manager = ServiceManager::GetInstance();
    for (const SkipRule& rule : kSkipRules) {
        if (rule.applies(manager)) {
            MV_LOGI("%s", rule.reason);
            return true;
        }
    }
    return false;
}

ShortcutPassInput CurrentPassInput() {
    ServiceManager* manager = ServiceManager::GetInstance();
    ShortcutPassInput input;
    input.loginName = RcParser::GetInstance()->GetOtherConfValue("login_name");
    input.host = manager->GetHost();
    input.port = manager->GetPort();
    input.list = RcParser::GetInstance()->GetShortcutRcList();
    return input;
}

// Whether the record is of the same user on the same VDC.
bool SameSignOn(void* conf, const ShortcutPassInput& input) {
    // The record stores cleaned values, so the current login and host are cleaned before
    // comparing.
    const std::string oldUser = ConfValue(conf, "user_info", "user_name");
    const std::string oldHost = ConfValue(conf, "user_info", "vdc_ip");
    int length = 0;
    const std::string portText = ConfValue(conf, "user_info", "vdc_port", &length);
    // A missing port stays -1, so the sign-ons differ unless the current port is also -1.
    int oldPort = -1;
    if (length <= 0) {
        MV_LOGW("get vdc_port failed, ret = %d", length);
    } else {
        oldPort = atoi(portText.c_str());
    }
    if (oldUser != Clean(input.loginName) || oldHost != Clean(input.host) ||
        oldPort != input.port) {
        MV_LOGI("change user to [%s:%d/%s] from [%s:%d/%s]", input.host.c_str(), input.port,
                input.loginName.c_str(), oldHost.c_str(), oldPort, oldUser.c_str());
        return false;
    }
    MV_LOGI("login the same user [%s/%s]", input.host.c_str(), input.loginName.c_str());
    return true;
}

// The shortcuts the record holds, up to the first missing one.
std::vector<OldShortcut> RecordedShortcuts(void* conf) {
    // Reading stops at the first missing app_N name. With app_num 3 and app_1 missing, only app_0
    // is returned. A missing id or icon only logs a warning and leaves 0 or an empty string.
    std::vector<OldShortcut> old;
    int length = 0;
    int appNum = 0;
    const std::string numText = ConfValue(conf, "app_info", "app_num", &length);
    if (length <= 0) {
        MV_LOGE("get app_num error , defalut app_num is 0");
    } else {
        appNum = atoi(numText.c_str());
    }
    for (int n = 0; n < appNum; ++n) {
        const std::string key = "app_" + std::to_string(n);
        char name[1024] = {0};
        if (conf_get_ex(conf, "app_info", key.c_str(), name, sizeof(name)) <= 0) {
            break;
        }
        OldShortcut entry;
        entry.name = name;
        const std::string id = ConfValue(conf, key.c_str(), "id", &length);
        if (length <= 0) {
            MV_LOGW("get %s id failed", key.c_str());
        }
        entry.id = atoi(id.c_str());
        entry.icon = ConfValue(conf, key.c_str(), "icon", &length);
        if (length <= 0) {
            MV_LOGW("get %s icon failed", key.c_str());
        }
        MV_LOGI("conf get %s is %s", key.c_str(), entry.name.c_str());
        old.push_back(entry);
    }
    return old;
}

// This is the first exact match. The pointer stays valid only as long as old does.
const OldShortcut* FindOld(const std::vector<OldShortcut>& old, const std::string& name) {
    for (const OldShortcut& entry : old) {
        if (entry.name == name) {
            return &entry;
        }
    }
    return nullptr;
}

bool Listed(const std::vector<ShortcutRc>& list, const std::string& name) {
    for (const ShortcutRc& rc : list) {
        // Listed names are cleaned so they match the cleaned names in the record.
        if (Clean(rc.name) == name) {
            return true;
        }
    }
    return false;
}

// Resources the desktop may show that the record does not hold.
void AddNewShortcuts(const std::vector<ShortcutRc>& list, const std::vector<OldShortcut>& old,
                     std::vector<std::string>& toCreate) {
    for (const ShortcutRc& rc : list) {
        // The raw rc.name is queued, because CreateShortCut looks up toCreate_ by rc.name.
        if (rc.allowCreate && !FindOld(old, Clean(rc.name))) {
            MV_LOGI("%s shortcut to be added, allow_create:%d", rc.name.c_str(), rc.allowCreate);
            toCreate.push_back(rc.name);
        }
    }
}

// Recorded resources the VDC no longer lets the desktop show.
void DropDisallowedShortcuts(const std::vector<ShortcutRc>& list,
                             const std::vector<OldShortcut>& old,
                             std::vector<std::string>& toDelete) {
    for (const ShortcutRc& rc : list) {
        // The raw name is queued here too; CleanShortCut removes entries by this name.
        if (!rc.allowCreate && FindOld(old, Clean(rc.name))) {
            toDelete.push_back(rc.name);
            MV_LOGI("%s disallow create shortcut on desktop by vdc", rc.name.c_str());
        }
    }
}

// Recorded shortcuts whose icon or id changed are written again; true when a
// record without either asks for a full refresh instead.
bool RenewChangedShortcuts(const std::vector<ShortcutRc>& list, const std::vector<OldShortcut>& old,
                           std::vector<std::string>& toCreate, std::vector<std::string>& toDelete) {
    bool full = false;
    for (const ShortcutRc& rc : list) {
        if (!rc.allowCreate) {
            continue;
        }
        for (const OldShortcut& entry : old) {
            if (entry.name != Clean(rc.name)) {
                continue;
            }
            // A record entry with id 0 and no icon, for example one whose keys were both missing,
            // cannot be compared. It turns the pass into a full refresh.
            if (entry.id == 0 && entry.icon.empty()) {
                MV_LOGW("unexpected id and rcLogo, try to completely refresh");
                full = true;
                // This break leaves only the inner loop. Once full is true, the queued names no
                // longer matter, because a full refresh ignores toCreate_ and toDelete_.
                break;
            }
            // A changed resource is queued for both removal and creation, so the incremental clean
            // drops the old entry before it is written again.
            if (entry.icon != Clean(rc.logo) || entry.id != rc.id) {
                MV_LOGI("%s: the icon or id changed", rc.name.c_str());
                toDelete.push_back(rc.name);
                toCreate.push_back(rc.name);
            }
        }
    }
    return full;
}

// The record of the pass, for the next one to compare with.
bool SaveRecord(void* conf, const std::string& record, const ShortcutPassInput& input) {
    // The handle is emptied so the record holds only this pass. count rises only for allowed
    // resources, so app_0 up to app_(count-1) have no gaps, which RecordedShortcuts needs because
    // it stops at the first gap.
    conf_clear(conf);
    conf_set(conf, "user_info", "vdc_ip", Clean(input.host).c_str());
    conf_set(conf, "user_info", "vdc_port", std::to_string(input.port).c_str());
    conf_set(conf, "user_info", "user_name", Clean(input.loginName).c_str());
    int count = 0;
    for (const ShortcutRc& rc : input.list) {
        if (!rc.allowCreate) {
            continue;
        }
        const std::string section = "app_" + std::to_string(count++);
        conf_set(conf, "app_info", section.c_str(), Clean(rc.name).c_str());
        conf_set(conf, section.c_str(), "icon", Clean(rc.logo).c_str());
        conf_set(conf, section.c_str(), "id", std::to_string(rc.id).c_str());
        conf_set(conf, section.c_str(), "app_name", Clean(rc.name).c_str());
    }
    conf_set(conf, "app_info", "app_num", std::to_string(count).c_str());
    // The record is saved only after the entries were processed. A save failure leaves the old
    // file for the next pass to compare with.
    if (!conf_save(conf, record.c_str())) {
        MV_LOGE("conf_save failed");
        return false;
    }
    return true;
}

void* Opened(void* conf) {
    if (conf == nullptr) {
        MV_LOGE("conf_new or conf_new_ex failed");
    }
    return conf;
}

}  // namespace

// Skip rules are checked before passMutex_ is taken. Then, in order, the pass reads its input,
// resolves the folders, clears taskbar entries, makes sure the config folder exists, refreshes,
// and saves the record. A failed MakeFolders is only logged, and the save may fail after it.
void ShortcutService::ShortCutManager() {
    MV_LOGI("start shortcut manager");
    if (SkipsShortcuts()) {
        return;
    }
    // The mutex is recursive because ReFreshShortCut locks it again on this same thread.
    std::lock_guard<std::recursive_mutex> pass(passMutex_);
    const ShortcutPassInput input = CurrentPassInput();
    if (!GetEnvPath()) {
        MV_LOGE("get home or desktop path error , end of shortcut manager");
        return;
    }
    TaskbarIcon::ClearDesktopFile(HomePath(), kTaskbarPattern);
    if (!torvin::MakeFolders(torvin::paths::UserConfigDir(), 0700)) {
        MV_LOGE("mkdir %s error", torvin::paths::UserConfigDir().c_str());
    }
    const std::string record = RecordFile();
    // RefreshFromRecord returns an owned handle or null. A null handle means nothing is saved.
    ConfHandle conf(RefreshFromRecord(record, input));
    if (conf && SaveRecord(conf.get(), record, input)) {
        MV_LOGI("file user.conf [%s] create finished", record.c_str());
        MV_LOGI("end of shortcut manager");
    }
}

// No record: the first sign-on. The marker of a pass that did not finish, or
// another user or VDC: everything is written again. The same user on the
// same VDC: only what changed.
void* ShortcutService::RefreshFromRecord(const std::string& record,
                                         const ShortcutPassInput& input) {
    // On the first sign-on, an empty handle receives the new record.
    if (!Exists(record)) {
        MV_LOGI("file user.conf [%s] not exist, first login", record.c_str());
        ReFreshShortCut(false);
        return Opened(conf_new());
    }
    // After an interrupted refresh, the old record is opened only to be cleared and rewritten by
    // SaveRecord.
    if (IsShortcutProcessing()) {
        MV_LOGI("incompletely proccessed, recreate shortcut.");
        ReFreshShortCut(false);
        return Opened(conf_new_ex(record.c_str()));
    }
    MV_LOGI("file shortcut.conf [%s] exist", record.c_str());
    ConfHandle conf(Opened(conf_new_ex(record.c_str())));
    if (!conf) {
        return nullptr;
    }
    // For another user or VDC, everything is rebuilt and the open handle is reused for the save.
    if (!SameSignOn(conf.get(), input)) {
        ReFreshShortCut(false);
    } else if (!RefreshChanges(conf.get(), input)) {
        return nullptr;
    }
    // Ownership passes to the caller's ConfHandle.
    return conf.release();
}

// Queues are built in this order: new resources, recorded names gone from the list, disallowed
// ones, changed ones. A name may be queued for deletion twice; the second removal finds nothing
// left.
bool ShortcutService::RefreshChanges(void* conf, const ShortcutPassInput& input) {
    if (!GetShortCutName()) {
        MV_LOGE("get shortcut name on desktop error ,end of shortcut manager");
        return false;
    }
    const std::vector<OldShortcut> old = RecordedShortcuts(conf);
    toCreate_.clear();
    toDelete_.clear();
    AddNewShortcuts(input.list, old, toCreate_);
    for (const OldShortcut& entry : old) {
        if (!Listed(input.list, entry.name)) {
            // Start-menu entries of dropped names are removed at once; toDelete_ also takes their
            // desktop entries.
            DeleteStartMenu(entry.name);
            toDelete_.push_back(entry.name);
            MV_LOGI("%s deleted by vdc", entry.name.c_str());
        }
    }
    DropDisallowedShortcuts(input.list, old, toDelete_);
    const bool full = RenewChangedShortcuts(input.list, old, toCreate_, toDelete_);
    // When full is true, the refresh is complete rather than incremental.
    ReFreshShortCut(!full);
    return true;
}

void ShortcutService::ResetShortcuts() {
    std::lock_guard<std::recursive_mutex> pass(passMutex_);
    // A reset before any pass looks the folders up first.
    if ((HomePath().empty() || DesktopPath().empty()) && !GetEnvPath()) {
        MV_LOGE("get home or desktop path error, no shortcut reset");
        return;
    }
    ReFreshShortCut(false);
}

// The marker is created before cleaning and removed after creating. If the process stops between
// the two, the next pass finds it and rebuilds everything. A marker that cannot be created is only
// logged.
void ShortcutService::ReFreshShortCut(bool incremental) {
    std::lock_guard<std::recursive_mutex> pass(passMutex_);
    const std::string marker = torvin::paths::ShortcutProcessingMarker();
    torvin::MakeFolders(torvin::paths::UserDataDir(), 0755);
    // O_NOFOLLOW makes open fail when the marker path is a symlink.
    int fd = open(marker.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0660);
    if (fd < 0) {
        MV_LOGW("create shortcut processing flag file (%s) failed, fd=%d, errno=%d, reason=%s",
                marker.c_str(), fd, errno, strerror(errno));
    } else {
        close(fd);
    }
    CleanShortCut(incremental);
    if (!incremental) {
        // The desktop shows removals and additions made at once out of order.
        MV_LOGW("sleep for 600 * 1000 microseconds to avoid disorder");
        // pauseMs_ is atomic. ResetForTesting puts it back to 600 ms.
        std::this_thread::sleep_for(std::chrono::milliseconds(pauseMs_.load()));
    }
    CreateShortCut(incremental);
    // If unlinking fails, the marker stays, and the next pass rebuilds everything.
    if (unlink(marker.c_str()) != 0) {
        MV_LOGW("shortcut processing flag file (%s) not removed: %s", marker.c_str(),
                strerror(errno));
    } else {
        MV_LOGI("shortcut processing flag file (%s) removed", marker.c_str());
    }
}

// Only entries that IsOwnEntry accepts are touched, matched by name when name is given. mimeOnly
// spares entries without a MimeType key. An unlink failure is logged and the sweep goes on.
void ShortcutService::RemoveOwnEntries(const std::string& folder, const std::string* name,
                                       bool mimeOnly, const std::string& suffix) {
    for (const std::string& path : desktop::ListEntries(folder, suffix)) {
        if (!desktop::IsOwnEntry(path, name)) {
            continue;
        }
        if (mimeOnly) {
            if (desktop::ReadEntry(path).count("MimeType") == 0) {
                continue;
            }
        }
        if (unlink(path.c_str()) != 0) {
            MV_LOGE("rm %s error: %s", path.c_str(), strerror(errno));
        } else {
            MV_LOGI("exec cmd: rm %s", path.c_str());
        }
    }
}

void ShortcutService::UpdateDesktopDatabase() {
    // A home that never had an applications folder holds no database to
    // update: the tool would only fail on the missing folder.
    struct stat st {};
    // stat follows symlinks, so a symlinked applications folder counts as a folder.
    if (stat(AppsPath().c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
        MV_LOGI("no applications folder %s: no desktop database to update", AppsPath().c_str());
        return;
    }
    if (ExecShellCmd({"update-desktop-database", AppsPath() + "/"}, nullptr, 0) != 0) {
        MV_LOGE("update-desktop-database ERROR");
    }
}

void ShortcutService::CleanShortCut(bool incremental) {
    const std::string desktopFolder = DesktopPath();
    const std::string apps = AppsPath();
    if (!incremental) {
        // A full clean removes every own desktop entry. It then sweeps the applications folder
        // twice: handler entries first, then every other own entry.
        RemoveOwnEntries(desktopFolder, nullptr, false);
        RemoveOwnEntries(apps, nullptr, true);
        RemoveOwnEntries(apps, nullptr, false);
    } else {
        // An incremental clean removes only queued names: all own desktop entries of each name,
        // but only the entries carrying MimeType in the applications folder.
        for (const std::string& name : toDelete_) {
            RemoveOwnEntries(desktopFolder, &name, false);
            RemoveOwnEntries(apps, &name, true);
        }
        // This drops handler entries of resources no longer listed and updates the database
        // itself.
        CleanMimeFile();
    }
    // The database update after a full clean sees an applications folder without own entries.
    if (!incremental) {
        UpdateDesktopDatabase();
    }
    MV_LOGI("end of CleanShortCut");
}

void ShortcutService::DeleteStartMenu(const std::string& name) {
    for (const std::string& path : desktop::ListEntries(AppsPath())) {
        if (!desktop::IsOwnEntry(path, &name)) {
            continue;
        }
        // A missing Categories key reads as empty, so such an entry is kept.
        if (desktop::ReadEntry(path)["Categories"].find("Application") == std::string::npos) {
            continue;
        }
        if (unlink(path.c_str()) != 0) {
            MV_LOGE("delete shortcut in start menu error: %s", strerror(errno));
        } else {
            MV_LOGI("exec cmd: rm %s", path.c_str());
        }
    }
}

// An icon name that SafeFileName refuses gives an empty Icon line. Exec runs dunmoor with the id,
// host and port. False comes back on any escaping failure, or when the text exceeds kMaxEntryText,
// although text is still filled in that case.
bool ShortcutService::BuildShortcutText(const std::string& name, int id, const std::string& logo,
                                        std::string& text) const {
    ServiceManager* manager = ServiceManager::GetInstance();
    std::string escapedName, exec, icon;
    const std::string iconFile = desktop::SafeFileName(logo);
    const std::string iconPath =
        iconFile.empty() ? std::string() : torvin::paths::ShortcutIconDir() + "/" + iconFile;
    if (!desktop::EscapeValue(name, escapedName) ||
        !desktop::BuildExec({torvin::paths::Bin("dunmoor"), std::to_string(id), manager->GetHost(),
                             std::to_string(manager->GetPort())},
                            exec) ||
        !desktop::EscapeValue(iconPath, icon)) {
        return false;
    }
    text = "[Desktop Entry]\nEncoding=UTF-8\nName=" + escapedName + "\nExec=" + exec +
           "\nIcon=" + icon + "\nStartupNotify=false\nType=Application\nCategories=Application;\n" +
           desktop::kCompanyLine + "\nName[zh_CN]=" + escapedName + "\n";
    return text.size() <= kMaxEntryText;
}

// With folder D and name Mail, D/Mail.desktop is used if it is absent or already ours. Otherwise
// the suffixed name is used, unless a foreign file holds it too, in which case the result is
// empty. forceSuffix skips the plain name, and suffixed reports which form was chosen.
std::string ShortcutService::EntryTarget(const std::string& folder, const std::string& safeName,
                                         bool forceSuffix, bool& suffixed) const {
    const std::string plain = folder + "/" + safeName + ".desktop";
    suffixed = forceSuffix;
    if (!forceSuffix && (!Exists(plain) || desktop::IsOwnEntry(plain))) {
        return plain;
    }
    if (!forceSuffix) {
        MV_LOGI("Desktop exist same file %s", plain.c_str());
        suffixed = true;
    }
    const std::string other = folder + "/" + safeName + kClashSuffix + ".desktop";
    if (Exists(other) && !desktop::IsOwnEntry(other)) {
        MV_LOGE("%s is taken by a file not ours, no entry written", other.c_str());
        return std::string();
    }
    if (!forceSuffix) {
        MV_LOGI("create new file name [%s]", other.c_str());
    }
    return other;
}

bool ShortcutService::WriteEntry(const std::string& path, const std::string& text,
                                 const std::string& name, int id) {
    // The file is written atomically, then its mode is set to 0755. If chmod fails, the new file
    // is removed.
    if (!torvin::WriteFileAtomic(path, text, 0755)) {
        MV_LOGE("fopen file fail ,file path = %s", path.c_str());
        return false;
    }
    if (chmod(path.c_str(), 0755) != 0) {
        MV_LOGE("CreateShortCut, name:%s path:%s failed, %s", name.c_str(), path.c_str(),
                strerror(errno));
        unlink(path.c_str());
        return false;
    }
    MV_LOGI("CreateShortCut, name:%s id:%d path:%s success", name.c_str(), id, path.c_str());
    return true;
}

void ShortcutService::CreateShortCut(bool incremental) {
    MV_LOGI("start CreateShortCut");
    if (!torvin::MakeFolders(torvin::paths::ShortcutIconDir(), 0755)) {
        MV_LOGE("mkdir %s error", torvin::paths::ShortcutIconDir().c_str());
    }
    const std::string apps = AppsPath();
    const std::string desktopFolder = DesktopPath();
    if (!SafePath(apps.c_str())) {
        MV_LOGE("filePath [%s] not safe, end of create short cut", apps.c_str());
        return;
    }
    if (!torvin::MakeFolders(apps, 0755)) {
        MV_LOGE("mkdir error: %s", apps.c_str());
    }
    // fetched keeps a logo from being downloaded twice in one pass. A failed download is tried
    // again for the next resource with that logo.
    std::set<std::string> fetched;
    for (const ShortcutRc& rc : RcParser::GetInstance()->GetShortcutRcList()) {
        if (fetched.count(rc.logo) == 0 && DownloadLogo(rc.logo)) {
            fetched.insert(rc.logo);
        }
        // Handlers are registered for every resource, including those not allowed on the desktop.
        RegisterFileOpen(rc.name, rc.realName, rc.id, rc.logo);
        if (!rc.allowCreate) {
            MV_LOGI("%s doesn't allow to create shortcut , skip", rc.name.c_str());
            // A disallowed resource loses its start-menu entry on every pass.
            DeleteStartMenu(rc.name);
            continue;
        }
        // An incremental pass writes only the names queued in toCreate_.
        if (incremental &&
            std::find(toCreate_.begin(), toCreate_.end(), rc.name) == toCreate_.end()) {
            MV_LOGI("desktop doesn't exist shortcut %s", rc.name.c_str());
            continue;
        }
        const std::string file = EntryFileName(rc.name);
        std::string text;
        if (file.empty()) {
            continue;
        }
        if (!BuildShortcutText(rc.name, rc.id, rc.logo, text)) {
            MV_LOGE("resource [%s] refused: its entry cannot be written safely", rc.name.c_str());
            continue;
        }
        bool suffixed = false;
        const std::string onDesktop = EntryTarget(desktopFolder, file, false, suffixed);
        if (onDesktop.empty()) {
            continue;
        }
        bool menuSuffixed = false;
        // The menu entry takes the suffix whenever the desktop entry did, so both folders use the
        // same file name.
        const std::string inMenu = EntryTarget(apps, file, suffixed, menuSuffixed);
        // The menu entry is written only after the desktop entry succeeded and a menu name was
        // found.
        if (!WriteEntry(onDesktop, text, rc.name, rc.id) || inMenu.empty()) {
            continue;
        }
        WriteEntry(inMenu, text, rc.name, rc.id);
    }
    MV_LOGI("end of CreateShortCut");
}

bool ShortcutService::DownloadLogo(const std::string& logo) {
    if (logo.empty()) {
        MV_LOGE("empty rc logo");
        return false;
    }
    const std::string file = desktop::SafeFileName(logo);
    if (file.empty()) {
        MV_LOGE("rc logo [%s] refused as a file name", logo.c_str());
        return false;
    }
    ServiceManager* manager = ServiceManager::GetInstance();
    if (manager->GetHost().empty()) {
        MV_LOGE("empty vdc ip");
        return false;
    }
    // Port 0 passes this check; only negative ports are refused.
    if (manager->GetPort() < 0) {
        MV_LOGE("invalid vdc port: %d", manager->GetPort());
        return false;
    }
    const std::string url = "https://" + manager->GetHost() + ":" +
                            std::to_string(manager->GetPort()) + "/por/svpnrcico/" +
                            ECHttpRequest::EscapeUrl(logo);
    std::string body, err;
    long code = 0;
    if (ECHttpRequest::SendSynRequest(url, {}, 0, kIconTimeoutSeconds, body, code, err) != 0 ||
        code != 200) {
        MV_LOGE("download logo ERROR [%s]: %ld %s", url.c_str(), code, err.c_str());
        return false;
    }
    const std::string path = torvin::paths::ShortcutIconDir() + "/" + file;
    if (!torvin::WriteFileAtomic(path, body, 0644)) {
        MV_LOGE("download logo ERROR [%s]: cannot write %s", url.c_str(), path.c_str());
        return false;
    }
    MV_LOGI("download logo SUCCESS [%s]", url.c_str());
    return true;
}

// ---- file associations -----------------------------------------------------

const char* ShortcutService::GetMimeType(const std::string& program, bool defaults) {
    // Rows are scanned in order and null slots are skipped. For example, "wps" matches only the
    // last row.
    for (const MimeRow& row : kMimeRows) {
        for (const char* name : row.programs) {
            if (name != nullptr && program == name) {
                return defaults ? row.defaults : row.declared;
            }
        }
    }
    return nullptr;
}

// realName is lowercased, so "WINWORD" finds the winword row. A file name "My Doc" with program
// winword gives "My_Doc_winword-mime.desktop" in the applications folder. An existing file there
// that is not ours is left alone.
void ShortcutService::RegisterFileOpen(const std::string& name, const std::string& realName, int id,
                                       const std::string& logo) {
    MV_LOGI("start RegisterFileOpen");
    const std::string program = Lower(realName);
    const char* declared = GetMimeType(program, false);
    if (declared == nullptr) {
        MV_LOGE("get mime type failed for filetype %s", program.c_str());
        return;
    }
    std::string file = EntryFileName(name);
    if (file.empty()) {
        return;
    }
    // xdg-mime names the handler by its file name; blanks there confuse its readers.
    ReplaceAll(file, " ", "_");
    const std::string entryFile = file + "_" + program + "-mime.desktop";
    const std::string path = AppsPath() + "/" + entryFile;
    if (!SafePath(path.c_str())) {
        MV_LOGE("filePath [%s] not safe, end of regist fileopen", path.c_str());
        return;
    }
    if (Exists(path) && !desktop::IsOwnEntry(path)) {
        MV_LOGE("%s is taken by a file not ours, no association written", path.c_str());
        return;
    }
    ServiceManager* manager = ServiceManager::GetInstance();
    const std::string iconFile = desktop::SafeFileName(logo);
    std::string escapedName, exec, icon;
    if (!desktop::EscapeValue(name, escapedName) ||
        !desktop::BuildExec({torvin::paths::Bin("dunmoor"), std::to_string(id), manager->GetHost(),
                             std::to_string(manager->GetPort())},
                            exec) ||
        !desktop::EscapeValue(
            iconFile.empty() ? std::string() : torvin::paths::ShortcutIconDir() + "/" + iconFile,
            icon)) {
        MV_LOGE("resource [%s] refused: its association cannot be written safely", name.c_str());
        return;
    }
    // " %F" lets the launcher append the selected files to Exec. NoDisplay keeps the handler out
    // of menus.
    const std::string text = "[Desktop Entry]\nCategories=Utility;TextEditor\nName=" + escapedName +
                             "\nExec=" + exec + " %F\nIcon=" + icon + "\nMimeType=" + declared +
                             "\nStartupNotify=false\nType=Application\nNoDisplay=true\n" +
                             desktop::kCompanyLine + "\n";
    if (text.size() > kMaxEntryText || !torvin::WriteFileAtomic(path, text, 0644)) {
        MV_LOGE("fopen file fail, file path = %s", path.c_str());
        return;
    }
    // The database is updated before xdg-mime sets defaults for this entry.
    if (ExecShellCmd({"update-desktop-database", AppsPath() + "/"}, nullptr, 0) != 0) {
        MV_LOGE("update-desktop-database error: %s", AppsPath().c_str());
    }
    const char* defaults = GetMimeType(program, true);
    if (defaults == nullptr) {
        MV_LOGE("get default mime type failed for filetype %s", program.c_str());
        return;
    }
    SetDefault(entryFile, defaults);
    MV_LOGI("remoteapp filetype:[%s] is regist ok", program.c_str());
}

// The list is split at ';'. For example, "a;b;" runs xdg-mime for "a" and then "b", after which
// start reaches the end. An empty item such as the gap in ";;" stops the walk. A type of 128
// characters or more is skipped and the rest still run.
void ShortcutService::SetDefault(const std::string& entryFile, const char* mimeList) {
    if (mimeList == nullptr) {
        MV_LOGE("mimeType is NULL, return SetDefault");
        return;
    }
    const std::string list = mimeList;
    size_t start = 0;
    while (start < list.size()) {
        size_t end = list.find(';', start);
        const std::string type =
            list.substr(start, end == std::string::npos ? std::string::npos : end - start);
        if (type.empty()) {
            break;
        }
        if (type.size() >= 128) {
            MV_LOGE("mime type too long(%zu): %s", type.size(), type.c_str());
        } else if (ExecShellCmd({"xdg-mime", "default", entryFile, type}, nullptr, 0) != 0) {
            MV_LOGE("register %s ERROR, mime type: %s", entryFile.c_str(), type.c_str());
        }
        if (end == std::string::npos) {
            break;
        }
        start = end + 1;
    }
    MV_LOGI("remoteapp:[%s] default regist finished", entryFile.c_str());
}

void ShortcutService::CleanMimeFile() {
    MV_LOGI("start CleanMimeFile");
    const std::string apps = AppsPath();
    std::vector<std::string> names;
    // The names of own handler entries are collected; several programs can yield the same name.
    for (const std::string& path : desktop::ListEntries(apps, "-mime.desktop")) {
        if (!desktop::IsOwnEntry(path)) {
            continue;
        }
        std::string name = desktop::ReadEntry(path)["Name"];
        MV_LOGI("get mime Name [%s]", name.c_str());
        names.push_back(name);
    }
    // Each listed resource takes one matching occurrence off the list of names to delete.
    for (const ShortcutRc& rc : RcParser::GetInstance()->GetShortcutRcList()) {
        auto found = std::find(names.begin(), names.end(), rc.name);
        if (found != names.end()) {
            MV_LOGI("%s to be remove from mime vector.", rc.name.c_str());
            names.erase(found);
        }
    }
    for (const std::string& name : names) {
        MV_LOGI("mime files to be deleted: %s", name.c_str());
        // Removal is by name and limited to entries with MimeType and the handler suffix.
        RemoveOwnEntries(apps, &name, true, "-mime.desktop");
    }
    UpdateDesktopDatabase();
    MV_LOGI("end of CleanMimeFile");
}

// ---- resource icons --------------------------------------------------------

std::string ResIconName(const ShortcutRc& rc) {
    // The JSON list hands the icon name as received (its logo is the icon's
    // contents); the XML list's logo is the name itself.
    return ServiceManager::GetInstance()->IsUDMMode() ? rc.shellLogo : rc.logo;
}

// The icons are keyed by logo, so each logo is downloaded once, under the name of the last
// resource that used it. A failed download or write skips that icon. True comes back even when
// every download failed.
bool ShortcutService::UpdateCurrentUserAllAppIcon() {
    const std::string folder = torvin::paths::ResIconDir();
    // Only the icons of the present list stay: the folder is emptied first.
    for (const std::string& path : desktop::ListEntries(folder, "")) {
        // Unlink failures are ignored here.
        unlink(path.c_str());
    }
    if (!torvin::MakeFolders(torvin::paths::UserDataDir(), 0755) ||
        (mkdir(folder.c_str(), 0744) != 0 && errno != EEXIST)) {
        MV_LOGE("err:%d[%s]mkdir %s failed!", errno, strerror(errno), folder.c_str());
        return false;
    }
    ServiceManager* manager = ServiceManager::GetInstance();
    std::map<std::string, std::string> icons;
    for (const ShortcutRc& rc : RcParser::GetInstance()->GetShortcutRcList()) {
        icons[rc.logo] = ResIconName(rc);
    }
    for (const auto& icon : icons) {
        const std::string& name = icon.second;
        const std::string file = torvin::paths::ResIconFile(name);
        if (file.empty()) {
            MV_LOGE("icon name [%s] refused as a file name", name.c_str());
            continue;
        }
        const std::string url = "https://" + manager->GetHost() + ":" +
                                std::to_string(manager->GetPort()) + "/por/svpnrcico/" +
                                ECHttpRequest::EscapeUrl(name);
        MV_LOGI("exec cmd: fetch %s", url.c_str());
        std::string body, err;
        long code = 0;
        if (ECHttpRequest::SendSynRequest(url, {}, 0, kIconTimeoutSeconds, body, code, err) != 0 ||
            code != 200) {
            MV_LOGE("download logo ERROR [%s]: %ld %s", url.c_str(), code, err.c_str());
            continue;
        }
        if (!torvin::WriteFileAtomic(file, body, 0644)) {
            MV_LOGE("download logo ERROR [%s]: cannot write it", url.c_str());
        }
    }
    return true;
}

void ShortcutService::ResetForTesting() {
    // The locks are taken in the same order as in a pass, which holds passMutex_ before GetEnvPath
    // takes pathMutex_.
    std::lock_guard<std::recursive_mutex> pass(passMutex_);
    std::lock_guard<std::mutex> lock(pathMutex_);
    homePath_.clear();
    desktopPath_.clear();
    toCreate_.clear();
    toDelete_.clear();
    pauseMs_ = 600;
}

// ---- the configuration's notices ---------------------------------------------

int read_ischeckedsetphonehint_conf(std::string& out) {
    out.clear();
    const std::string path = torvin::paths::Etc("hastor.conf");
    if (!Exists(path)) {
        return 0;
    }
    ConfHandle conf(conf_new_ex(path.c_str()));
    if (!conf) {
        MV_LOGE("conf_new_ex failed");
        return -1;
    }
    std::vector<char> buffer(8192, '\0');
    if (conf_get_ex(conf.get(), "fennig", "ischeckedsetphonehint", buffer.data(),
                    static_cast<int>(buffer.size())) > 0) {
        out = buffer.data();
    }
    return 0;
}

void isShowSetupPhoneHint() {
    RcParser* parser = RcParser::GetInstance();
    const std::string enableResetPwd = parser->GetOtherConfValue("enableresetpwd");
    const std::string chgPhoneEnable = parser->GetOtherConfValue("chg_phone_enable");
    const std::string mobilePhone = parser->GetOtherConfValue("mobilephone");
    MV_LOGI("enableresetpwd:%s, chg_phone_enable:%s, mobilephone:%s", enableResetPwd.c_str(),
            chgPhoneEnable.c_str(), mobilePhone.c_str());
    // No hint is needed when password reset is off, phone change is off, or a phone number is
    // already set.
    if (enableResetPwd == "0" || chgPhoneEnable == "0" || !mobilePhone.empty()) {
        return;
    }
    std::string checked;
    // A failed read leaves checked empty, so the hint is still requested.
    if (read_ischeckedsetphonehint_conf(checked) != 0) {
        MV_LOGE("read ischeckedsetphonehint conf failed");
    }
    if (checked == "1") {
        return;
    }
    TupalClient::SetShowSetPhonePending();
}

void RecordResetShortcutNotice() {
    // The "pendra" start type never gets this notice.
    if (ServiceManager::GetInstance()->GetStartType() == "pendra") {
        return;
    }
    for (const ShortcutRc& rc : RcParser::GetInstance()->GetShortcutRcList()) {
        // One resource allowed on the desktop is enough to set the notice pending, and it is set
        // once.
        if (rc.allowCreate) {
            TupalClient::SetShowResetShortcutPending();
            return;
        }
    }
}
