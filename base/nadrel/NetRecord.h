// Network-status records of the desktop session: fixed 115-byte records (a
// big-endian time in seconds, then the measurement, carried unchanged), one
// file per local calendar day in the NetStatus folder of the user's own log
// folder (torvin::paths::NetStatusDir). The desktop-session program writes
// them; hastor reads a time window back for the terminal manager. Both run
// as the user, and neither reads nor writes a folder or file that is not the
// user's own.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

// The query window, start then end, seconds since 1970.
struct _NetStatusFilter {
    uint32_t start = 0;
    uint32_t end = 0;
};

class NetRecord {
public:
    static constexpr size_t kRecordSize = 115;
    // A day file must stay below this size; the disk must have more free.
    static constexpr uint64_t kMaxFileSize = 52428800;
    static constexpr uint32_t kOneWeek = 604800;

    // The installed folder, made (0700) when missing inside the user's log
    // folder, which is made too unless it is root's (the shared one).
    NetRecord();
    // Another folder (tests), itself one of the user's own, made 0700 when
    // missing; path ends with "/".
    explicit NetRecord(const std::string& folder);
    ~NetRecord();
    NetRecord(const NetRecord&) = delete;
    NetRecord& operator=(const NetRecord&) = delete;

    // Writing side.
    bool OpenFile(uint32_t time);
    bool WriteBinFile(const void* data, size_t length);
    void CloseFile();
    bool RemoveFileOfBeforeTimer(uint32_t time);
    bool CheckCurrentDiskFreeSpaceIsOK();

    // Reading side: writes the records of the window, across day files, to
    // the descriptor; startOverride (when not 0) replaces the start of the
    // window in the first day file read.
    void GetHistoryNetStatus(int outFd, const _NetStatusFilter& window, uint32_t startOverride);
    bool CheckLogFileDataValid(uint32_t time);
    std::string GetFileFullPathOfTimer(uint32_t time);

    // Local time as "%Y-%m-%d %H:%M:%S" or "%Y-%m-%d"; empty when it cannot be made.
    static std::string TimeToDateString(uint32_t time, bool withClock);
    // A whole valid day file of this process's user, and its number of
    // records; null (count 0) otherwise. Never through a link.
    static std::unique_ptr<uint8_t[]> ReadBinFile(const std::string& path, uint32_t& count);
    // Whether a day file of this many bytes may be read.
    static bool IsValidDayFileSize(uint64_t size);
    // Writes the records of one day buffer that fall in the window; false
    // when a write to the descriptor failed.
    static bool FilterLogData(int outFd, const uint8_t* data, uint32_t count,
                              const _NetStatusFilter& window);
    static uint32_t RecordTime(const uint8_t* record);

private:
    bool InitNetLogFilePath();
    // The date name of time's day file in the folder, opening the folder
    // first when it is not open yet; empty when either fails.
    std::string DayFileName(uint32_t time);
    std::unique_ptr<uint8_t[]> ReadDayFile(const std::string& name, uint32_t& count);

    std::string folder_;
    int folderFd_ = -1;  // the folder, open while it is ready
    std::string openPath_;
    int fileFd_ = -1;  // the day file open for writing
    bool lowDiskLogged_ = false;
};

extern "C" {
// Writes the records of the two hours from start to a new file at path
// (created 0600, never through a symbolic link); 0, or -1 on failure. The
// records' lock (torvin::paths::NetRecordLockFile) is waited for about a
// second; a lock held longer, or one that cannot be opened, is gone without.
int NetRecordGetHistoryNetStatus(const char* path, uint32_t start);
}
