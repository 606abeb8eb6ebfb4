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

#include "Torvin/LogFile.h"
#include "Torvin/Paths.h"
#include "Torvin/FileLock.h"

namespace {

constexpr uint32_t kHistorySeconds = 7200;
constexpr size_t kDateLength = 10;

// Creates every missing folder of path with mode 0775.
bool MakeFolders(const std::string& path) {
    std::string partial;
    size_t from = 0;
    while (from <= path.size()) {
        size_t slash = path.find('/', from);
        partial = path.substr(0, slash);
        if (!partial.empty() && mkdir(partial.c_str(), 0775) != 0 && errno != EEXIST) {
            return false;
        }
        if (slash == std::string::npos) {
            break;
        }
        from = slash + 1;
    }
    struct stat st;
    return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool WriteAll(int fd, const uint8_t* data, size_t length) {
    while (length > 0) {
        ssize_t n = write(fd, data, length);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            return false;
        }
        data += n;
        length -= static_cast<size_t>(n);
    }
    return true;
}

bool LocalTime(uint32_t time, struct tm& out) {
    time_t t = static_cast<time_t>(time);
    return localtime_r(&t, &out) != nullptr;
}

}  // namespace

constexpr size_t NetRecord::kRecordSize;
constexpr uint64_t NetRecord::kMaxFileSize;
constexpr uint32_t NetRecord::kOneWeek;

NetRecord::NetRecord() : NetRecord(torvin::paths::NetStatusDir()) {}

NetRecord::NetRecord(const std::string& folder) : folder_(folder) {
    if (!folder_.empty() && folder_.back() != '/') {
        folder_ += '/';
    }
    if (!InitNetLogFilePath()) {
        MV_LOGE("create net detect log dir failure");
    }
}

NetRecord::~NetRecord() {
    CloseFile();
}

bool NetRecord::InitNetLogFilePath() {
    folderReady_ = MakeFolders(folder_.substr(0, folder_.size() - 1));
    return folderReady_;
}

uint32_t NetRecord::RecordTime(const uint8_t* record) {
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

std::string NetRecord::GetFileFullPathOfTimer(uint32_t time) {
    if (!folderReady_) {
        MV_LOGE("net status log path is not init,try init again.");
        if (!InitNetLogFilePath()) {
            return std::string();
        }
    }
    std::string date = TimeToDateString(time, false);
    if (date.empty()) {
        MV_LOGE("get time date string failed.");
        return std::string();
    }
    return folder_ + date;
}

std::unique_ptr<uint8_t[]> NetRecord::ReadBinFile(const std::string& path, uint32_t& count) {
    count = 0;
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) {
        return nullptr;
    }
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        close(fd);
        return nullptr;
    }
    const uint64_t size = static_cast<uint64_t>(st.st_size);
    if (size == 0 || size >= kMaxFileSize) {
        MV_LOGE("file size is more %u,reject read this file %s.",
                static_cast<unsigned>(kMaxFileSize), path.c_str());
        close(fd);
        return nullptr;
    }
    if (size % kRecordSize != 0) {
        MV_LOGE("net status data is invalid,delete read buffter. file size: %lu, unit: %lu",
                static_cast<unsigned long>(size), static_cast<unsigned long>(kRecordSize));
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
    count = static_cast<uint32_t>(size / kRecordSize);
    return data;
}

bool NetRecord::FilterLogData(int outFd, const uint8_t* data, uint32_t count,
                              const _NetStatusFilter& window) {
    if (data == nullptr || count == 0 || window.end < window.start) {
        MV_LOGE("filter log date invalid param.");
        MV_LOGE("data=%p,count=%d,start_time=%d,end_time=%d", static_cast<const void*>(data), count,
                window.start, window.end);
        return true;
    }
    auto timeAt = [data](uint32_t index) { return RecordTime(data + index * kRecordSize); };
    if (timeAt(count - 1) < window.start || timeAt(0) > window.end) {
        MV_LOGI("no time begin from %u to %u history log.", window.start, window.end);
        return true;
    }
    // The search may land one record before the start; that record is sent too.
    uint32_t lo = 0;
    uint32_t hi = count - 1;
    uint32_t mid = hi / 2;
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
        return WriteAll(outFd, data + static_cast<size_t>(mid) * kRecordSize,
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
    CloseFile();
    uint32_t lastTime = 0;
    const std::string path = GetFileFullPathOfTimer(window.start);
    if (path.empty()) {
        return;
    }
    uint32_t count = 0;
    std::unique_ptr<uint8_t[]> data = ReadBinFile(path, count);
    if (data && count > 0) {
        _NetStatusFilter day = window;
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
    const uint32_t toMidnight =
        86400 - static_cast<uint32_t>(local.tm_hour * 3600 + local.tm_min * 60 + local.tm_sec);
    _NetStatusFilter rest{window.start + toMidnight, window.end};
    // The window shrinks by at least a second a day, so the calls end.
    if (rest.start <= window.start || rest.start > rest.end) {
        return;
    }
    GetHistoryNetStatus(outFd, rest, lastTime == 0 ? 0 : lastTime + 1);
}

bool NetRecord::CheckLogFileDataValid(uint32_t time) {
    const std::string path = GetFileFullPathOfTimer(time);
    if (path.empty()) {
        return false;
    }
    uint32_t count = 0;
    std::unique_ptr<uint8_t[]> data = ReadBinFile(path, count);
    if (!data || count == 0) {
        return false;
    }
    const uint32_t first = RecordTime(data.get());
    const uint32_t last = RecordTime(data.get() + static_cast<size_t>(count - 1) * kRecordSize);
    return time >= first && time >= last;
}

bool NetRecord::CheckCurrentDiskFreeSpaceIsOK() {
    struct statfs fs;
    if (statfs(folder_.c_str(), &fs) != 0) {
        MV_LOGE("get current disk free space failed,err:%d", errno);
        return false;
    }
    return static_cast<uint64_t>(fs.f_bavail) * static_cast<uint64_t>(fs.f_bsize) > kMaxFileSize;
}

bool NetRecord::OpenFile(uint32_t time) {
    if (!CheckCurrentDiskFreeSpaceIsOK()) {
        if (!lowDiskLogged_) {
            MV_LOGE("current disk free is little 50M,net status logs will not save to file!!!");
            lowDiskLogged_ = true;
        }
        CloseFile();
        return false;
    }
    lowDiskLogged_ = false;
    CloseFile();
    const std::string path = GetFileFullPathOfTimer(time);
    if (path.empty()) {
        MV_LOGE("open file name is invalid.");
        return false;
    }
    if (CheckLogFileDataValid(time)) {
        file_.open(path, std::ios::binary | std::ios::app);
    } else {
        file_.open(path, std::ios::binary | std::ios::trunc);
        MV_LOGI("new create file %s.", path.c_str());
    }
    if (!file_.is_open()) {
        MV_LOGE("open file %s failed.", path.c_str());
        return false;
    }
    openPath_ = path;
    fileOpen_ = true;
    return true;
}

bool NetRecord::WriteBinFile(const void* data, size_t length) {
    if (!fileOpen_ || data == nullptr || length == 0) {
        MV_LOGE("parameter error");
        return false;
    }
    struct stat st;
    if (stat(openPath_.c_str(), &st) == 0 && static_cast<uint64_t>(st.st_size) >= kMaxFileSize) {
        MV_LOGE("current log file size is more %d bytes.", static_cast<int>(kMaxFileSize));
        return false;
    }
    file_.write(static_cast<const char*>(data), static_cast<std::streamsize>(length));
    file_.flush();
    return static_cast<bool>(file_);
}

void NetRecord::CloseFile() {
    if (file_.is_open()) {
        file_.close();
    }
    file_.clear();
    fileOpen_ = false;
    openPath_.clear();
}

bool NetRecord::RemoveFileOfBeforeTimer(uint32_t time) {
    if (folder_.find("/var/log/morvane/hastor/NetStatus/") == std::string::npos) {
        MV_LOGE(
            "remove file dir is not in /var/log/morvane/hastor/NetStatus/ ,ingnore remove "
            "file.");
        return false;
    }
    DIR* dir = opendir(folder_.c_str());
    if (dir == nullptr) {
        MV_LOGE("log path %s find failed.", folder_.c_str());
        return false;
    }
    const std::string first = TimeToDateString(time, false);
    const std::string last = TimeToDateString(time + kOneWeek, false);
    bool removed = false;
    bool failed = false;
    std::vector<std::string> names;
    while (struct dirent* entry = readdir(dir)) {
        names.emplace_back(entry->d_name);
    }
    closedir(dir);
    for (const std::string& name : names) {
        if (name.size() != kDateLength || first.empty() || last.empty()) {
            continue;
        }
        if (name <= first || name > last) {
            const std::string path = folder_ + name;
            if (unlink(path.c_str()) != 0) {
                MV_LOGE("remove file %s err:%d", path.c_str(), errno);
                failed = true;
                break;
            }
            MV_LOGI("remove one week before file %s success.", path.c_str());
            removed = true;
        }
    }
    return removed && !failed;
}

extern "C" int NetRecordGetHistoryNetStatus(const char* path, uint32_t start) {
    if (path == nullptr) {
        MV_LOGE("path is null!");
        return -1;
    }
    _NetStatusFilter window{start, start + kHistorySeconds};
    if (window.end < window.start) {
        window.end = UINT32_MAX;
    }
    std::unique_ptr<NetRecord> record(new (std::nothrow) NetRecord());
    if (!record) {
        MV_LOGE("make_shared<NetRecord>() failed!");
        return -1;
    }
    torvin::FileLock lock;
    if (!lock.Open(torvin::paths::NetRecordLockFile().c_str())) {
        MV_LOGE("make_shared<FileLock>() failed!");
        return -1;
    }
    lock.Lock();
    int fd = open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) {
        MV_LOGE("open %s failed!", path);
        lock.Unlock();
        return -1;
    }
    record->GetHistoryNetStatus(fd, window, 0);
    close(fd);
    lock.Unlock();
    return 0;
}
