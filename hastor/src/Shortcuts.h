// The user's desktop and start menu in step with the resource list: a
// desktop shortcut and a start-menu entry per remote application the VDC
// allows there, file associations for the programs recognised, and the
// resources' icons fetched from the VDC.
//
// A record of the last pass (shortcut.conf in the user's configuration
// folder) lets a later sign-in of the same user to the same VDC change only
// what changed and keeps shortcuts the user deleted away. Entries are written
// and removed in code (no shell); only entries carrying "Company=morvane"
// are ever touched, found by their Name line.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "Torvin/ECThread.h"

struct ShortcutRc;
struct ShortcutPassInput;

// The name under which a resource's icon is fetched into the icon folder and
// by which the tray is told of it (torvin::paths::ResIconFile makes the file).
std::string ResIconName(const ShortcutRc& rc);

class ShortcutService {
public:
    static ShortcutService* GetInstance();

    // The passes belong to the running agent service: Start lets pass
    // threads run, Stop waits for those still running and refuses new ones.
    void Start();
    void Stop();
    // Starts one pass on a thread of its own (after each configuration).
    bool StartShortCutThread();

    // The pass: skipped for pendra starts, UDM mode and Ubuntu.
    void ShortCutManager();
    // fennig's reset: every entry removed and written again; the record stays.
    void ResetShortcuts();

    bool GetEnvPath();
    bool GetShortCutName();
    void ReFreshShortCut(bool incremental);
    void CleanShortCut(bool incremental);
    void CreateShortCut(bool incremental);
    bool DownloadLogo(const std::string& logo);
    void DeleteStartMenu(const std::string& name);
    bool IsShortcutProcessing() const;

    // File associations.
    // The program's default (defaults true) or declared MIME list, or null.
    static const char* GetMimeType(const std::string& program, bool defaults);
    void RegisterFileOpen(const std::string& name, const std::string& realName, int id,
                          const std::string& logo);
    // xdg-mime default of the entry for every type of the list.
    void SetDefault(const std::string& entryFile, const char* mimeList);
    void CleanMimeFile();
    // Fetches every remote application's icon into the resource icon folder.
    bool UpdateCurrentUserAllAppIcon();

    // The folders the last GetEnvPath found.
    std::string HomePath() const;
    std::string DesktopPath() const;
    // The user's applications folder under the home found.
    std::string AppsPath() const;

    // Tests: the pause between a full clean and the writing (600 ms), and a
    // fresh state.
    void SetFullPassPauseForTesting(int ms) { pauseMs_ = ms; }
    void ResetForTesting();

private:
    ShortcutService() = default;
    // Removes the own entries of the folder with that Name (any name when
    // null) and, when mimeOnly, only association entries.
    void RemoveOwnEntries(const std::string& folder, const std::string* name, bool mimeOnly,
                          const std::string& suffix = ".desktop");
    // The path an entry of safeName is written to in folder: the plain name,
    // or "-morvanerapp" when forced or when a file not ours holds it; empty
    // when both are taken by files not ours.
    std::string EntryTarget(const std::string& folder, const std::string& safeName,
                            bool forceSuffix, bool& suffixed) const;
    bool WriteEntry(const std::string& path, const std::string& text, const std::string& name,
                    int id);
    bool BuildShortcutText(const std::string& name, int id, const std::string& logo,
                           std::string& text) const;
    void UpdateDesktopDatabase();
    // The refresh a pass owes to the record of the last one; the open record
    // to rewrite, or null (logged) when the pass ends there.
    void* RefreshFromRecord(const std::string& record, const ShortcutPassInput& input);
    // The same user on the same VDC: only what changed; false (logged) when
    // the pass ends there.
    bool RefreshChanges(void* conf, const ShortcutPassInput& input);

    std::recursive_mutex passMutex_;  // one pass or reset at a time
    mutable std::mutex pathMutex_;
    std::string homePath_;
    std::string desktopPath_;
    std::vector<std::string> toCreate_;
    std::vector<std::string> toDelete_;
    std::atomic<int> pauseMs_{600};

    class ShortCutThread;
    std::mutex threadMutex_;
    bool running_ = false;
    std::vector<std::unique_ptr<ShortCutThread>> threads_;
};

// The configuration's pending tray notices: the phone hint and the
// reset-shortcut notice (outside pendra starts).
void isShowSetupPhoneHint();
// The user's "do not remind me" choice from hastor.conf (empty when the file
// is missing); 0, or -1 when the file cannot be read.
int read_ischeckedsetphonehint_conf(std::string& out);
void RecordResetShortcutNotice();
