// Network-status records of the desktop session: fixed 115-byte records (a
// big-endian time in seconds, then the measurement, carried unchanged), one
// file per local calendar day in the NetStatus log folder. The desktop-session
// program writes them; hastor reads a time window back for the terminal
// manager.
#pragma once

#include <cstddef>
#include <cstdint>
#include <fstream>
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

    // The installed folder, created (0775) when missing.
    NetRecord();
    // Another folder (tests); path ends with "/".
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
    // A whole valid day file, and its number of records; null (count 0) otherwise.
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

    std::string folder_;
    bool folderReady_ = false;
    std::string openPath_;
    std::ofstream file_;
    bool fileOpen_ = false;
    bool lowDiskLogged_ = false;
};

extern "C" {
// Writes the records of the two hours from start to a new file at path
// (created 0600, never through a symbolic link); 0, or -1 on failure.
int NetRecordGetHistoryNetStatus(const char* path, uint32_t start);
}
