/*
 * Keeps network-status records in one file per local day, inside a folder opened once as folderFd_
 * and reached by openat. A day file is a packed array of kRecordSize-byte records, each starting
 * with a big-endian 32-bit time. Writing goes OpenFile, then WriteBinFile, then CloseFile; fileFd_
 * and openPath_ hold the open day file in between. GetHistoryNetStatus reads the file for the
 * window's first day, sends the matching slice of records to an output descriptor, then calls
 * itself for the following day. RemoveFileOfBeforeTimer prunes day files outside a week, and
 * NetRecordGetHistoryNetStatus wraps a two-hour query for C callers.
 */
#include "nadrel/NetRecord.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <time.h>
#include <unistd.h>

#include <cstring>
#include <new>
#include <vector>

#include "Morvane/OwnFolderRule.h"
#include "Torvin/AtomicFile.h"
#include "Torvin/FileLock.h"
#include "Torvin/LocalSocket.h"
#include "Torvin/LogFile.h"
#include "Torvin/Paths.h"

namespace {

namespace ownfolder = morvane::ownfolder;

// Length of the window, in seconds, that the C entry point queries from its start time.
constexpr uint32_t kHistorySeconds = 7200;
// Length of a "%Y-%m-%d" name, used to tell day files from other entries when pruning.
constexpr size_t kDateLength = 10;
constexpr char kFolderName[] = "NetStatus";

bool LocalTime(uint32_t time, struct tm& out) {
    time_t t = static_cast<time_t>(time);
    return localtime_r(&t, &out) != nullptr;
}

std::string WithoutSlash(const std::string& folder) {
    // Drops one trailing slash but leaves a lone "/" as it is: "a/b/" becomes "a/b".
    return folder.size() > 1 && folder.back() == '/' ? folder.substr(0, folder.size() - 1) : folder;
}

// The records' folder: the installed one inside the user's own log folder, or
// another one that is itself the user's own. Records another user could have
// put there would reach the VDC as this user's history, so nothing else is
// taken.
int OpenRecordFolder(const std::string& folder) {
    ownfolder::Refusal why;
    std::string refused = WithoutSlash(folder);
    int fd = -1;
    if (folder == torvin::paths::NetStatusDir()) {
        const int log = ownfolder::OpenUserLogFolder(torvin::paths::Root(), &why);
        // When the user's log folder itself cannot be opened, the refusal names that folder rather
        // than the records' folder.
        if (log < 0) {
            refused = torvin::paths::UserLogDir(geteuid());
        } else {
            fd = ownfolder::OpenOwnFolderAt(log, kFolderName, 0700, &why);
            close(log);
        }
    } else {
        fd = ownfolder::OpenOwnFolderAt(AT_FDCWD, refused.c_str(), 0700, &why);
    }
    if (fd < 0) {
        MV_LOGE("net status folder refused: %s",
                ownfolder::RefusalText(refused, why, &torvin::OwnerText).c_str());
    }
    return fd;
}

// A day file opened for reading (without blocking): read whole when it is a
// regular file of ours of a valid size. Takes fd.
std::unique_ptr<uint8_t[]> ReadOpenDayFile(int fd, const std::string& path, uint32_t& count) {
    count = 0;
    struct stat st;
    // The file was opened with O_NONBLOCK, so a FIFO placed under the day's name cannot stall the
    // open; the S_ISREG test then refuses it.
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != geteuid()) {
        MV_LOGE("%s is not a file of uid %u, not read.", path.c_str(),
                static_cast<unsigned>(geteuid()));
        close(fd);
        return nullptr;
    }
    const uint64_t size = static_cast<uint64_t>(st.st_size);
    if (size == 0 || size >= NetRecord::kMaxFileSize) {
        MV_LOGE("file size is more %u,reject read this file %s.",
                static_cast<unsigned>(NetRecord::kMaxFileSize), path.c_str());
        close(fd);
        return nullptr;
    }
    if (size % NetRecord::kRecordSize != 0) {
        MV_LOGE("net status data is invalid,delete read buffter. file size: %lu, unit: %lu",
                static_cast<unsigned long>(size),
                static_cast<unsigned long>(NetRecord::kRecordSize));
        close(fd);
        return nullptr;
    }
    std::unique_ptr<uint8_t[]> data(new (std::nothrow) uint8_t[size]);
    if (!data) {
        close(fd);
        return nullptr;
    }
    size_t done = 0;
    while (done < size) {
        ssize_t n = read(fd, data.get() + done, size - done);
        // A read interrupted by a signal is retried; end of file or an error ends the loop, and
        // the size test below decides.
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            break;
        }
        done += static_cast<size_t>(n);
    }
    close(fd);
    // A file that changed size under the reader is not taken.
    if (done != size) {
        MV_LOGE("read %s failed.", path.c_str());
        return nullptr;
    }
    count = static_cast<uint32_t>(size / NetRecord::kRecordSize);
    return data;
}

constexpr int kReadFlags = O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK;

}  // namespace

// Out-of-class definitions of the static constexpr members, needed before C++17 wherever they are
// bound to a reference.
constexpr size_t NetRecord::kRecordSize;
constexpr uint64_t NetRecord::kMaxFileSize;
constexpr uint32_t NetRecord::kOneWeek;

NetRecord::NetRecord() : NetRecord(torvin::paths::NetStatusDir()) {}

NetRecord::NetRecord(const std::string& folder) : folder_(folder) {
    // A trailing slash lets folder_ + name form a path; an empty folder stays empty.
    if (!folder_.empty() && folder_.back() != '/') {
        folder_ += '/';
    }
    // Failure is only logged; DayFileName tries to open the folder again on later calls.
    if (!InitNetLogFilePath()) {
        MV_LOGE("create net detect log dir failure");
    }
}

NetRecord::~NetRecord() {
    CloseFile();
    if (folderFd_ >= 0) {
        close(folderFd_);
    }
}

bool NetRecord::InitNetLogFilePath() {
    if (folderFd_ < 0) {
        folderFd_ = OpenRecordFolder(folder_);
    }
    return folderFd_ >= 0;
}

uint32_t NetRecord::RecordTime(const uint8_t* record) {
    // The first four bytes, most significant first: 00 00 01 02 gives 258.
    return (static_cast<uint32_t>(record[0]) << 24) | (static_cast<uint32_t>(record[1]) << 16) |
           (static_cast<uint32_t>(record[2]) << 8) | record[3];
}

bool NetRecord::IsValidDayFileSize(uint64_t size) {
    return size > 0 && size < kMaxFileSize && size % kRecordSize == 0;
}

std::string NetRecord::TimeToDateString(uint32_t time, bool withClock) {
    struct tm local;
    if (!LocalTime(time, local)) {
        MV_LOGE("get localtime failed.");
        return std::string();
    }
    char text[32];
    if (strftime(text, sizeof(text), withClock ? "%Y-%m-%d %H:%M:%S" : "%Y-%m-%d", &local) == 0) {
        return std::string();
    }
    return text;
}

// Returns only the local date ("%Y-%m-%d"), a name relative to folderFd_; the folder is reopened
// here first when it is not open yet.
std::string NetRecord::DayFileName(uint32_t time) {
    if (folderFd_ < 0) {
        MV_LOGE("net status log path is not init,try init again.");
        if (!InitNetLogFilePath()) {
            return std::string();
        }
    }
    std::string date = TimeToDateString(time, false);
    if (date.empty()) {
        MV_LOGE("get time date string failed.");
    }
    return date;
}

std::string NetRecord::GetFileFullPathOfTimer(uint32_t time) {
    const std::string name = DayFileName(time);
    return name.empty() ? std::string() : folder_ + name;
}

std::unique_ptr<uint8_t[]> NetRecord::ReadBinFile(const std::string& path, uint32_t& count) {
    count = 0;
    const int fd = open(path.c_str(), kReadFlags);
    if (fd < 0) {
        return nullptr;
    }
    return ReadOpenDayFile(fd, path, count);
}

std::unique_ptr<uint8_t[]> NetRecord::ReadDayFile(const std::string& name, uint32_t& count) {
    count = 0;
    // Without an open folder nothing is opened, so no path is resolved against the current
    // directory.
    const int fd = folderFd_ < 0 ? -1 : openat(folderFd_, name.c_str(), kReadFlags);
    if (fd < 0) {
        return nullptr;
    }
    return ReadOpenDayFile(fd, folder_ + name, count);
}

bool NetRecord::FilterLogData(int outFd, const uint8_t* data, uint32_t count,
                              const _NetStatusFilter& window) {
    // Bad input counts as "nothing to send" and returns true, so the caller goes on to the next
    // day.
    if (data == nullptr || count == 0 || window.end < window.start) {
        MV_LOGE("filter log date invalid param.");
        MV_LOGE("data=%p,count=%d,start_time=%d,end_time=%d", static_cast<const void*>(data), count,
                window.start, window.end);
        return true;
    }
    auto timeAt = [data](uint32_t index) { return RecordTime(data + index * kRecordSize); };
    // Records are taken to be in time order, so the first and last times bound the file; a window
    // wholly outside them sends nothing.
    if (timeAt(count - 1) < window.start || timeAt(0) > window.end) {
        MV_LOGI("no time begin from %u to %u history log.", window.start, window.end);
        return true;
    }
    // The search may land one record before the start; that record is sent too.
    uint32_t lo = 0;
    uint32_t hi = count - 1;
    uint32_t mid = hi / 2;
    // Example: times 10, 20, 30, 40, 50 with start 40 and end 45. mid 2 holds 30, so lo becomes 3
    // and mid 3. Time 40 equals start and the loop stops. The scan below then passes 40 and stops
    // at 50, so one record is written.
    while (lo < hi && mid > 0) {
        const uint32_t t = timeAt(mid);
        if (t == window.start) {
            break;
        }
        if (window.start < t) {
            hi = mid - 1;
        } else {
            lo = mid + 1;
        }
        mid = (lo + hi) / 2;
    }
    uint32_t last = mid;
    while (last < count && timeAt(last) <= window.end) {
        ++last;
    }
    if (last > mid) {
        return torvin::WriteAll(outFd, data + static_cast<size_t>(mid) * kRecordSize,
                                static_cast<size_t>(last - mid) * kRecordSize);
    }
    return true;
}

void NetRecord::GetHistoryNetStatus(int outFd, const _NetStatusFilter& window,
                                    uint32_t startOverride) {
    if (window.end < window.start || window.end - window.start >= kOneWeek) {
        MV_LOGE("history net status filter time is invalid:start:%d,end:%d", window.start,
                window.end);
        return;
    }
    // Any day file open for writing is closed before reading.
    CloseFile();
    uint32_t lastTime = 0;
    const std::string name = DayFileName(window.start);
    if (name.empty()) {
        return;
    }
    uint32_t count = 0;
    std::unique_ptr<uint8_t[]> data = ReadDayFile(name, count);
    if (data && count > 0) {
        _NetStatusFilter day = window;
        // Later days get the time just after the previous file's last record as their start, so
        // records up to that time are not sent twice.
        if (startOverride != 0) {
            day.start = startOverride;
        }
        if (!FilterLogData(outFd, data.get(), count, day)) {
            MV_LOGE("write history net status failed.");
            return;
        }
        lastTime = RecordTime(data.get() + static_cast<size_t>(count - 1) * kRecordSize);
    }
    const std::string startDate = TimeToDateString(window.start, false);
    const std::string endDate = TimeToDateString(window.end, false);
    if (startDate.empty() || endDate.empty()) {
        MV_LOGE("get time date string failed.");
        return;
    }
    if (startDate == endDate) {
        return;
    }
    struct tm local;
    if (!LocalTime(window.start, local)) {
        MV_LOGE("get localtime failed.");
        return;
    }
    // Seconds left until local midnight. Example: a start at 22:30:00 gives 86400 - 81000 = 5400,
    // so rest begins at the next day's midnight.
    const uint32_t toMidnight =
        86400 - static_cast<uint32_t>(local.tm_hour * 3600 + local.tm_min * 60 + local.tm_sec);
    _NetStatusFilter rest{window.start + toMidnight, window.end};
    // The window shrinks by at least a second a day, so the calls end.
    if (rest.start <= window.start || rest.start > rest.end) {
        return;
    }
    // A day without a readable file leaves lastTime at 0, so the next day keeps its own start.
    GetHistoryNetStatus(outFd, rest, lastTime == 0 ? 0 : lastTime + 1);
}

bool NetRecord::CheckLogFileDataValid(uint32_t time) {
    const std::string name = DayFileName(time);
    if (name.empty()) {
        return false;
    }
    uint32_t count = 0;
    std::unique_ptr<uint8_t[]> data = ReadDayFile(name, count);
    if (!data || count == 0) {
        return false;
    }
    const uint32_t first = RecordTime(data.get());
    const uint32_t last = RecordTime(data.get() + static_cast<size_t>(count - 1) * kRecordSize);
    // True when the day's file holds records and time is not before its first or its last record;
    // OpenFile then appends, and otherwise truncates the file.
    return time >= first && time >= last;
}

bool NetRecord::CheckCurrentDiskFreeSpaceIsOK() {
    struct statfs fs;
    const int got = folderFd_ >= 0 ? fstatfs(folderFd_, &fs) : statfs(folder_.c_str(), &fs);
    if (got != 0) {
        MV_LOGE("get current disk free space failed,err:%d", errno);
        return false;
    }
    // Counts only blocks available to unprivileged users. The product is computed in 64 bits, so
    // large filesystems do not overflow it.
    return static_cast<uint64_t>(fs.f_bavail) * static_cast<uint64_t>(fs.f_bsize) > kMaxFileSize;
}

bool NetRecord::OpenFile(uint32_t time) {
    if (!CheckCurrentDiskFreeSpaceIsOK()) {
        // Logs once per spell of low space; the flag is reset as soon as space is sufficient
        // again.
        if (!lowDiskLogged_) {
            MV_LOGE("current disk free is little 50M,net status logs will not save to file!!!");
            lowDiskLogged_ = true;
        }
        CloseFile();
        return false;
    }
    lowDiskLogged_ = false;
    CloseFile();
    const std::string name = DayFileName(time);
    if (name.empty()) {
        MV_LOGE("open file name is invalid.");
        return false;
    }
    const std::string path = folder_ + name;
    const bool append = CheckLogFileDataValid(time);
    ownfolder::Refusal why;
    const int fd = ownfolder::OpenOwnFileAt(folderFd_, name.c_str(),
                                            O_WRONLY | O_APPEND | (append ? 0 : O_TRUNC), &why);
    if (fd < 0) {
        MV_LOGE("open file %s failed.", path.c_str());
        MV_LOGE("%s", ownfolder::RefusalText(path, why, &torvin::OwnerText).c_str());
        return false;
    }
    if (!append) {
        MV_LOGI("new create file %s.", path.c_str());
    }
    openPath_ = path;
    fileFd_ = fd;
    return true;
}

bool NetRecord::WriteBinFile(const void* data, size_t length) {
    if (fileFd_ < 0 || data == nullptr || length == 0) {
        MV_LOGE("parameter error");
        return false;
    }
    struct stat st;
    // The size is checked before writing, so one write can still carry the file past kMaxFileSize.
    // If fstat fails, the write goes ahead.
    if (fstat(fileFd_, &st) == 0 && static_cast<uint64_t>(st.st_size) >= kMaxFileSize) {
        MV_LOGE("current log file size is more %d bytes.", static_cast<int>(kMaxFileSize));
        return false;
    }
    return torvin::WriteAll(fileFd_, data, length);
}

void NetRecord::CloseFile() {
    if (fileFd_ >= 0) {
        close(fileFd_);
        fileFd_ = -1;
    }
    openPath_.clear();
}

bool NetRecord::RemoveFileOfBeforeTimer(uint32_t time) {
    const std::string installed = torvin::paths::NetStatusDir();
    // Pruning runs only on the installed folder, never on one given to the constructor.
    if (folder_ != installed) {
        MV_LOGE("remove file dir is not in %s ,ingnore remove file.", installed.c_str());
        return false;
    }
    // A description of its own, so that listing the folder leaves folderFd_
    // as it was.
    const int listing =
        InitNetLogFilePath() ? openat(folderFd_, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC) : -1;
    DIR* dir = listing < 0 ? nullptr : fdopendir(listing);
    if (dir == nullptr) {
        if (listing >= 0) {
            close(listing);
        }
        MV_LOGE("log path %s find failed.", folder_.c_str());
        return false;
    }
    const std::string first = TimeToDateString(time, false);
    const std::string last = TimeToDateString(time + kOneWeek, false);
    bool removed = false;
    bool failed = false;
    std::vector<std::string> names;
    // All names are collected before any unlink, so the folder is not changed while readdir walks
    // it.
    while (struct dirent* entry = readdir(dir)) {
        names.emplace_back(entry->d_name);
    }
    closedir(dir);
    for (const std::string& name : names) {
        if (name.size() != kDateLength || first.empty() || last.empty()) {
            continue;
        }
        // "%Y-%m-%d" names sort like dates. A file is removed when it is named for time's own day
        // or earlier, or for a day after time + kOneWeek. The first failed unlink stops pruning.
        if (name <= first || name > last) {
            const std::string path = folder_ + name;
            if (unlinkat(folderFd_, name.c_str(), 0) != 0) {
                MV_LOGE("remove file %s err:%d", path.c_str(), errno);
                failed = true;
                break;
            }
            MV_LOGI("remove one week before file %s success.", path.c_str());
            removed = true;
        }
    }
    // True only when at least one file was removed and no unlink failed.
    return removed && !failed;
}

extern "C" int NetRecordGetHistoryNetStatus(const char* path, uint32_t start) {
    if (path == nullptr) {
        MV_LOGE("path is null!");
        return -1;
    }
    _NetStatusFilter window{start, start + kHistorySeconds};
    // Keeps an end that wrapped past UINT32_MAX ordered after the start. Example: start =
    // UINT32_MAX - 100 gives an end of 7099, which becomes UINT32_MAX.
    if (window.end < window.start) {
        window.end = UINT32_MAX;
    }
    std::unique_ptr<NetRecord> record(new (std::nothrow) NetRecord());
    if (!record) {
        MV_LOGE("make_shared<NetRecord>() failed!");
        return -1;
    }
    // The lock only keeps the query from a day file the writer is changing,
    // which the reader refuses by its size anyway; the reply is due while the
    // VDC waits. So a lock that cannot be had within its short wait costs at
    // most that day's records, never the reply.
    const std::string lockPath = torvin::paths::NetRecordLockFile();
    torvin::FileLock lock(lockPath, true);
    if (!lock.IsLocked()) {
        MV_LOGW("read net status without the lock %s: %s", lockPath.c_str(),
                lock.failure().empty() ? "held by another process" : lock.failure().c_str());
    }
    // The output file is truncated first, so an empty history leaves it empty. The function still
    // returns 0 in that case.
    int fd = open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) {
        MV_LOGE("open %s failed!", path);
        return -1;
    }
    record->GetHistoryNetStatus(fd, window, 0);
    close(fd);
    return 0;
}
