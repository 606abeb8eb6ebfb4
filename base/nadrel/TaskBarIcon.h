// Desktop entries for the windows of remote applications: the dock or
// taskbar shows a window with the application's name and icon only when an
// entry whose name matches the window class exists. One entry and one icon
// file are written the first time a window of an application opens; the
// windows are counted per application, and a cleanup removes the files of
// earlier sessions by a name pattern.
//
// Called from one thread only (no lock of its own).
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>

class TaskbarIcon {
public:
    struct rapp_desktop_info {
        std::string desktopClass;
        int32_t refCount = 0;
    };
    // A window icon as the server sent it: the colour bitmap and its mask are
    // written to the icon file unchanged.
    struct T_XIcon_Info {
        int32_t bpp = 0;
        int32_t width = 0;
        int32_t height = 0;
        uint32_t maskBytes = 0;
        uint32_t colorBytes = 0;
        const uint8_t* mask = nullptr;
        const uint8_t* color = nullptr;
    };

    static TaskbarIcon* GetInstance();
    virtual ~TaskbarIcon() = default;

    void SetHomePath(const std::string& path) { homePath_ = path; }
    void SetDesktopFilePattern(const std::string& prefix) { prefix_ = prefix; }

    // The class recorded for the window name, else prefix + name.
    std::string GetValidDesktopClassByName(const std::string& name) const;
    // One more open window of the name; the first one writes the icon and the
    // entry unless the entry exists already. 0 or -1.
    int DealDesktopFileWhenOpenRapp(const std::string& name, const std::string& desktopClass,
                                    const T_XIcon_Info& icon);
    // One window less; at 0 the record is dropped, the files stay.
    void DealDesktopFileWhenCloseRapp(const std::string& name);
    // Deletes the regular files whose names contain pattern in the user's
    // applications folder and in the taskbar icon folder.
    static void ClearDesktopFile(const std::string& home, const std::string& pattern);
    void DeleteDesktopFile(const std::string& desktopClass);
    void ClearAllDesktopFile() { records_.clear(); }
    // Writes the .ico file at path; 0 or -1.
    static int SaveIcoFileForSBCIcon(const char* path, const T_XIcon_Info& icon);
    // Writes the entry of the class; 0 or -1.
    int CreateDesktopFile(const std::string& desktopClass, const std::string& name,
                          const std::string& iconPath);

    // The files of a class: its entry and its icon (empty for an unsafe class).
    std::string DesktopFilePath(const std::string& desktopClass) const;
    static std::string IconFilePath(const std::string& desktopClass);
    int GetRefCountByDesktopName(const std::string& name) const;

private:
    TaskbarIcon() = default;
    int SetDesktopRefCount(const std::string& name, int32_t count, const std::string& desktopClass);
    std::string GetDesktopClassByName(const std::string& name) const;
    int DeleteDesktopByName(const std::string& name);
    static int DeleteFile(const std::string& path);
    static void ClearDirFile(const std::string& dir, const std::string& pattern);

    std::string homePath_;
    std::string prefix_;
    std::map<std::string, std::shared_ptr<rapp_desktop_info>> records_;
};
