/*
 * Keeps a record per window name (its desktop class and how many of its windows are open) in a
 * map. The first open of a name also writes two files: an .ico icon in the taskbar icon folder and
 * a .desktop entry in ~/.local/share/applications, both named by the class after SafeFileName.
 * DealDesktopFileWhenOpenRapp raises the count before it writes any file, and
 * DealDesktopFileWhenCloseRapp lowers it or drops the record. Files go only through
 * DeleteDesktopFile, for one class, or ClearDesktopFile, by a name pattern. SetHomePath must come
 * first, or entry paths stay empty and no entry can be written or deleted.
 */
#include "TaskBarIcon.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "Torvin/AtomicFile.h"
#include "Torvin/DesktopEntry.h"
#include "Torvin/LogFile.h"
#include "Torvin/Paths.h"

namespace {

// Longest entry text written; a longer text is refused whole, never cut.
constexpr size_t kMaxEntryText = 4095;
// In the ICO format, a 6-byte header plus one 16-byte image entry is 22 bytes, so the bitmap
// starts at this offset.
constexpr uint32_t kIcoDirectorySize = 22;
// Size of the bitmap info header that comes before the pixel data.
constexpr uint32_t kBitmapHeaderSize = 40;

// Little-endian: 0x1234 appends 0x34, then 0x12; bits above 16 are dropped.
void PutLe16(std::string& out, uint32_t value) {
    out += static_cast<char>(value & 0xFF);
    out += static_cast<char>((value >> 8) & 0xFF);
}

// Low half first: 0x00010020 becomes the bytes 20 00 01 00.
void PutLe32(std::string& out, uint32_t value) {
    PutLe16(out, value & 0xFFFF);
    PutLe16(out, (value >> 16) & 0xFFFF);
}

std::string ApplicationsDir(const std::string& home) {
    return home + "/.local/share/applications";
}

}  // namespace

TaskbarIcon* TaskbarIcon::GetInstance() {
    static TaskbarIcon instance;
    return &instance;
}

// With no record for "xterm" and prefix_ "rapp-", the result is "rapp-xterm".
std::string TaskbarIcon::GetValidDesktopClassByName(const std::string& name) const {
    std::string desktopClass = GetDesktopClassByName(name);
    return desktopClass.empty() ? prefix_ + name : desktopClass;
}

// Empty when the class has no safe file name or the home path is unset; callers treat empty as
// refusal.
std::string TaskbarIcon::DesktopFilePath(const std::string& desktopClass) const {
    std::string file = torvin::desktop::SafeFileName(desktopClass);
    if (file.empty() || homePath_.empty()) {
        return std::string();
    }
    return ApplicationsDir(homePath_) + "/" + file + ".desktop";
}

// Unlike the entry path, this one does not need the home path.
std::string TaskbarIcon::IconFilePath(const std::string& desktopClass) {
    std::string file = torvin::desktop::SafeFileName(desktopClass);
    if (file.empty()) {
        return std::string();
    }
    return torvin::paths::TaskbarIconDir() + "/" + file + ".ico";
}

// Only the first open of a name (no record yet) reaches the file steps. Later opens only raise the
// count and return 0.
int TaskbarIcon::DealDesktopFileWhenOpenRapp(const std::string& name,
                                             const std::string& desktopClass,
                                             const T_XIcon_Info& icon) {
    // -1 means no record, so counting starts from 0 and the first open records 1.
    int count = GetRefCountByDesktopName(name);
    const bool first = count < 0;
    if (first) {
        count = 0;
    }
    // The class argument is stored only when the record is created; on later opens it is ignored.
    if (SetDesktopRefCount(name, count + 1, desktopClass) != 0) {
        return -1;
    }
    if (!first) {
        return 0;
    }
    // The record was just made, so this is the class passed in.
    const std::string recorded = GetDesktopClassByName(name);
    const std::string entry = DesktopFilePath(recorded);
    const std::string iconPath = IconFilePath(recorded);
    if (entry.empty() || iconPath.empty()) {
        MV_LOGE("desktop class [%s] of %s is not a safe file name", recorded.c_str(), name.c_str());
        return -1;
    }
    // lstat does not follow a link, so only a regular file at the entry path counts as an existing
    // entry.
    struct stat st {};
    if (lstat(entry.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
        MV_LOGI("desktop file %s exist", entry.c_str());
        return 0;
    }
    // The icon folder is the user's own and made on first use.
    torvin::MakeFolders(torvin::paths::TaskbarIconDir(), 0755);
    // The icon is written first, so the entry's Icon= line names a file that already exists.
    if (SaveIcoFileForSBCIcon(iconPath.c_str(), icon) != 0) {
        MV_LOGE("save ico file %s for %s failed", iconPath.c_str(), name.c_str());
        return -1;
    }
    if (CreateDesktopFile(recorded, name, iconPath) != 0) {
        MV_LOGE("create_desktop_file for class %s resName %s failed", recorded.c_str(),
                name.c_str());
        return -1;
    }
    return 0;
}

// Unknown names are ignored. A count of 1 erases the record and a count of 3 becomes 2. The files
// stay in both cases.
void TaskbarIcon::DealDesktopFileWhenCloseRapp(const std::string& name) {
    int count = GetRefCountByDesktopName(name);
    if (count < 0) {
        return;
    }
    if (count - 1 <= 0) {
        DeleteDesktopByName(name);
        return;
    }
    // The record exists, so the empty class is never needed here.
    SetDesktopRefCount(name, count - 1, std::string());
}

// Static: the home path is passed in rather than taken from homePath_.
void TaskbarIcon::ClearDesktopFile(const std::string& home, const std::string& pattern) {
    if (home.empty()) {
        MV_LOGW("home path is empty");
        return;
    }
    ClearDirFile(ApplicationsDir(home), pattern);
    ClearDirFile(torvin::paths::TaskbarIconDir(), pattern);
}

void TaskbarIcon::DeleteDesktopFile(const std::string& desktopClass) {
    if (desktopClass.empty() || homePath_.empty()) {
        return;
    }
    // Each path is skipped when empty; a failed unlink is only logged.
    for (const std::string& path : {DesktopFilePath(desktopClass), IconFilePath(desktopClass)}) {
        if (!path.empty()) {
            DeleteFile(path);
        }
    }
}

// The colour and mask bytes are copied as given; the sizes come only from colorBytes and
// maskBytes.
int TaskbarIcon::SaveIcoFileForSBCIcon(const char* path, const T_XIcon_Info& icon) {
    if (path == nullptr) {
        MV_LOGE("invalid filename");
        return -1;
    }
    if (icon.color == nullptr) {
        MV_LOGE("invalid data");
        return -1;
    }
    if (icon.mask == nullptr) {
        MV_LOGE("invalid mask");
        return -1;
    }
    std::string data;
    data.reserve(kIcoDirectorySize + kBitmapHeaderSize + icon.colorBytes + icon.maskBytes);
    // The icon directory with its one image.
    PutLe16(data, 0);
    PutLe16(data, 1);
    PutLe16(data, 1);
    // One byte each: a width of 256 is stored as 0, which ICO reads as 256.
    data += static_cast<char>(icon.width & 0xFF);
    data += static_cast<char>(icon.height & 0xFF);
    // Colour count and reserved byte, both zero.
    data += '\0';
    data += '\0';
    // One plane, then the bit depth.
    PutLe16(data, 1);
    PutLe16(data, static_cast<uint32_t>(icon.bpp));
    // Header plus pixel data. For example, 32x32 at 32 bpp gives 4096 colour bytes, plus 128 mask
    // bytes, plus 40, for 4264.
    PutLe32(data, icon.colorBytes + icon.maskBytes + kBitmapHeaderSize);
    PutLe32(data, kIcoDirectorySize);
    // The bitmap header: the height counts the colour image and the mask.
    PutLe32(data, kBitmapHeaderSize);
    PutLe32(data, static_cast<uint32_t>(icon.width));
    // A 32-pixel icon is recorded as 64 high.
    PutLe32(data, static_cast<uint32_t>(icon.height) * 2);
    PutLe16(data, 1);
    PutLe16(data, static_cast<uint32_t>(icon.bpp));
    // Six zero fields complete the 40 bytes: 4+4+4+2+2 plus 6*4.
    for (int field = 0; field < 6; ++field) {
        PutLe32(data, 0);
    }
    data.append(reinterpret_cast<const char*>(icon.color), icon.colorBytes);
    data.append(reinterpret_cast<const char*>(icon.mask), icon.maskBytes);
    if (!torvin::WriteFileAtomic(path, data, 0644)) {
        MV_LOGE("open %s failed", path);
        return -1;
    }
    return 0;
}

// The name and the icon path must escape cleanly and Exec must build from the name; otherwise
// nothing is written.
int TaskbarIcon::CreateDesktopFile(const std::string& desktopClass, const std::string& name,
                                   const std::string& iconPath) {
    if (homePath_.empty()) {
        MV_LOGE("home path is empty");
        return -1;
    }
    const std::string path = DesktopFilePath(desktopClass);
    std::string escapedName, exec, escapedIcon;
    if (path.empty() || !torvin::desktop::EscapeValue(name, escapedName) ||
        !torvin::desktop::BuildExec({name}, exec) ||
        !torvin::desktop::EscapeValue(iconPath, escapedIcon)) {
        MV_LOGE("CreateShortCut, desktopClass:%s desktopName:%s refused: not a safe entry",
                desktopClass.c_str(), name.c_str());
        return -1;
    }
    // The escaped name appears twice, also as the Name[zh_CN] line.
    const std::string text = "[Desktop Entry]\nEncoding=UTF-8\nName=" + escapedName +
                             "\nExec=" + exec + "\nIcon=" + escapedIcon +
                             "\nStartupNotify=false\nType=Application\nCategories=Application;"
                             "\nNoDisplay=true\n" +
                             torvin::desktop::kCompanyLine +
                             "\nUsage=dock\nName[zh_CN]=" + escapedName + "\n";
    if (text.size() > kMaxEntryText) {
        MV_LOGE("CreateShortCut, desktopClass:%s: entry too long (%zu)", desktopClass.c_str(),
                text.size());
        return -1;
    }
    torvin::MakeFolders(ApplicationsDir(homePath_), 0755);
    // chmod then sets 0755 exactly, whatever mode the write left. If chmod fails, the new entry is
    // unlinked.
    if (!torvin::WriteFileAtomic(path, text, 0755)) {
        MV_LOGE("fopen file fail ,file path = %s", path.c_str());
        return -1;
    }
    if (chmod(path.c_str(), 0755) != 0) {
        MV_LOGE("CreateShortCut, desktopClass:%s desktopName:%s path:%s failed, %s",
                desktopClass.c_str(), name.c_str(), path.c_str(), strerror(errno));
        unlink(path.c_str());
        return -1;
    }
    MV_LOGI("CreateShortCut, desktopClass:%s desktopName:%s, path:%s success", desktopClass.c_str(),
            name.c_str(), path.c_str());
    return 0;
}

// -1 when the name has no record.
int TaskbarIcon::GetRefCountByDesktopName(const std::string& name) const {
    auto found = records_.find(name);
    return found == records_.end() ? -1 : found->second->refCount;
}

// A new record needs a non-empty class. An existing record keeps its class and only its count
// changes.
int TaskbarIcon::SetDesktopRefCount(const std::string& name, int32_t count,
                                    const std::string& desktopClass) {
    auto found = records_.find(name);
    if (found == records_.end()) {
        if (desktopClass.empty()) {
            MV_LOGE("set desktop class is empty");
            return -1;
        }
        auto info = std::make_shared<rapp_desktop_info>();
        info->desktopClass = desktopClass;
        found = records_.emplace(name, info).first;
    }
    found->second->refCount = count;
    MV_LOGI("set %s ref count %d", name.c_str(), count);
    return 0;
}

std::string TaskbarIcon::GetDesktopClassByName(const std::string& name) const {
    auto found = records_.find(name);
    return found == records_.end() ? std::string() : found->second->desktopClass;
}

// 0 when a record was erased, -1 when there was none.
int TaskbarIcon::DeleteDesktopByName(const std::string& name) {
    return records_.erase(name) > 0 ? 0 : -1;
}

int TaskbarIcon::DeleteFile(const std::string& path) {
    if (unlink(path.c_str()) != 0) {
        MV_LOGE("delete %s failed", path.c_str());
        return -1;
    }
    MV_LOGI("delete %s success", path.c_str());
    return 0;
}

// Matching is by substring: the pattern "rapp" matches "x-rapp.desktop".
void TaskbarIcon::ClearDirFile(const std::string& dir, const std::string& pattern) {
    if (dir.empty() || pattern.empty()) {
        return;
    }
    struct stat st {};
    if (stat(dir.c_str(), &st) != 0) {
        MV_LOGW("stat path failed: %s, error: %s", dir.c_str(), strerror(errno));
        return;
    }
    if (!S_ISDIR(st.st_mode)) {
        MV_LOGW("path is not dir: %s, mode: %o", dir.c_str(), st.st_mode);
        return;
    }
    DIR* folder = opendir(dir.c_str());
    if (folder == nullptr) {
        return;
    }
    std::vector<std::string> matches;
    // Names are collected and the folder closed before any unlink, so nothing is deleted while
    // readdir walks the folder.
    while (struct dirent* entry = readdir(folder)) {
        if (strstr(entry->d_name, pattern.c_str()) != nullptr) {
            matches.push_back(entry->d_name);
        }
    }
    closedir(folder);
    for (const std::string& file : matches) {
        const std::string path = dir + "/" + file;
        struct stat fileStat {};
        // lstat keeps links unfollowed; only regular files are deleted, which also skips "." and
        // "..".
        if (lstat(path.c_str(), &fileStat) != 0) {
            continue;
        }
        if (!S_ISREG(fileStat.st_mode)) {
            MV_LOGW("file is not regular: %s, mode: %o", path.c_str(), fileStat.st_mode);
            continue;
        }
        DeleteFile(path);
    }
}
