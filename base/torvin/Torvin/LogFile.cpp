/*
 * Keeps a size-capped log file that rotates into one backup, adds time-stamped lines to it through
 * ECLog, and sends formatted messages from ECLogHandler either to a process-wide callback or to
 * one process-wide ECLog. Three atomics are shared by every handler: g_processLevel, the threshold
 * that LOGV checks; g_callback, which takes precedence over the file; and g_processLog, the log
 * that LOGV and LogV write to. LogFile::Init must succeed before Log writes anything. Each public
 * Log takes the mutex, then calls the unlocked byte-writing overload, which rotates the file when
 * needed.
 */
#include "Torvin/LogFile.h"
#include "Torvin/LogStart.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <sstream>

namespace {

// Indexed by ClampLevel's result, so out-of-range levels get the empty tag at index 5.
const char* const kLevelTags[6] = {"[D]", "[I]", "[W]", "[E]", "[UNKNOWN]", ""};

std::atomic<int> g_processLevel{0};
std::atomic<ECLogCallback> g_callback{nullptr};
std::atomic<ECLog*> g_processLog{nullptr};

// For example, -1 or 9 become 5, while 0 to 5 are kept.
int ClampLevel(int level) {
    return (level < 0 || level > 5) ? 5 : level;
}

long ThreadId() {
    return static_cast<long>(syscall(SYS_gettid));
}

// Formats into a 1024-byte buffer: at most 1022 characters survive.
std::string FormatMessage(const char* format, va_list args) {
    char buffer[1024] = {0};
    vsnprintf(buffer, 1023, format, args);
    return buffer;
}

std::string BuildLine(const std::string& stamp, int level, char open, char close,
                      const std::string& message) {
    std::ostringstream line;
    // Layout is stamp, tag, open, pid:tid, close, then the message, for example
    // "...[W](1234:1240)text". No newline is added, so the message must supply its own.
    line << stamp << kLevelTags[level] << open << getpid() << ':' << ThreadId() << close << message;
    return line.str();
}

}  // namespace

// ---- LogFile ---------------------------------------------------------------

LogFile::LogFile() {}

LogFile::~LogFile() {
    if (mutexInited_) {
        pthread_mutex_destroy(&mutex_);
    }
    if (fd_ >= 0) {
        close(fd_);
    }
}

bool LogFile::Init(const std::string& path) {
    if (path.empty()) {
        return false;
    }
    path_ = path;
    if (pthread_mutex_init(&mutex_, nullptr) != 0) {
        return false;
    }
    mutexInited_ = true;
    return InitWriteFilePtr(false);
}

std::string LogFile::BackupName(const std::string& path) {
    return morvane::logrotation::BackupName(path);
}

// As a side effect, this also refreshes size_ from the file on disk.
bool LogFile::IsFileFull() {
    struct stat st;
    if (stat(path_.c_str(), &st) != 0) {
        // A file that does not exist yet is empty, not full: its backup stays.
        size_ = 0;
        return false;
    }
    size_ = st.st_size;
    return st.st_size >= kLogFileLimit;
}

// Only one backup is kept: the old one is unlinked and then the current file is renamed over it. A
// failed unlink or rename is ignored, and the result is still true.
bool LogFile::BackupLogFile() {
    std::string backup = BackupName(path_);
    if (fd_ >= 0) {
        close(fd_);
        fd_ = -1;
    }
    unlink(backup.c_str());
    rename(path_.c_str(), backup.c_str());
    return true;
}

bool LogFile::InitWriteFilePtr(bool forceBackup) {
    if (fd_ >= 0) {
        close(fd_);
        fd_ = -1;
    }
    // Rotating before reopening lets a restart that finds an already full file begin a fresh one.
    if (forceBackup || IsFileFull()) {
        BackupLogFile();
    }
    fd_ = torvin::OpenLogFile(path_);
    if (fd_ < 0) {
        printf("open file failed %s", strerror(errno));
        return false;
    }
    // size_ starts at the end offset, so appends after a restart continue the count toward
    // kLogFileLimit.
    off_t end = lseek(fd_, 0, SEEK_END);
    size_ = end < 0 ? 0 : end;
    return true;
}

bool LogFile::Log(const void* data, size_t len) {
    // The check runs before the write: if size_ is 10 bytes under the limit, a 20-byte write first
    // rotates, then lands in the fresh file.
    if (size_ + static_cast<int64_t>(len) > kLogFileLimit) {
        InitWriteFilePtr(true);
        size_ = 0;
    }
    ssize_t written = fd_ >= 0 ? write(fd_, data, len) : -1;
    // len is counted even when the write fails or is short.
    size_ += static_cast<int64_t>(len);
    return written >= 0;
}

void LogFile::Log(const char* text) {
    // Before Init succeeds the mutex does not exist, so every line is dropped.
    if (text == nullptr || !mutexInited_) {
        return;
    }
    pthread_mutex_lock(&mutex_);
    Log(text, strlen(text));
    pthread_mutex_unlock(&mutex_);
}

void LogFile::Log(const std::string& text) {
    if (text.empty() || !mutexInited_) {
        return;
    }
    pthread_mutex_lock(&mutex_);
    Log(text.data(), text.size());
    pthread_mutex_unlock(&mutex_);
}

// ---- ECLog -----------------------------------------------------------------

ECLog::ECLog(const std::string& path) {
    // The result of Init is not checked; after a failed Init, file_ drops every line.
    file_.Init(path);
}

ECLog::~ECLog() {}

void ECLog::Log(const std::string& line) {
    file_.Log(line);
}

void ECLog::Log(int level, const char* format, ...) {
    va_list args;
    va_start(args, format);
    std::string message = FormatMessage(format, args);
    va_end(args);
    file_.Log(BuildLine(GetLocalTimeString(), ClampLevel(level), '(', ')', message));
}

std::string ECLog::GetLocalTimeString() {
    struct timespec now;
    clock_gettime(CLOCK_REALTIME, &now);
    struct tm local;
    localtime_r(&now.tv_sec, &local);
    char buffer[32] = {0};
    strftime(buffer, sizeof(buffer), "%Y-%m-%d %H:%M:%S", &local);
    char millis[16];
    // Nanoseconds become milliseconds, for example 123456789 ns gives ".123".
    snprintf(millis, sizeof(millis), ".%03ld", now.tv_nsec / 1000000);
    return std::string(buffer) + millis;
}

std::string GetLocalTimeStringV() {
    time_t now = time(nullptr);
    struct tm local;
    // Returns an empty stamp when the local time cannot be computed.
    if (localtime_r(&now, &local) == nullptr) {
        return std::string();
    }
    char buffer[64] = {0};
    snprintf(buffer, sizeof(buffer), "[%04d-%02d-%02d %02d:%02d:%02d]", local.tm_year + 1900,
             local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec);
    return buffer;
}

// ---- ECLogHandler ----------------------------------------------------------

ECLogHandler::ECLogHandler() {
    // Constructing any handler resets the shared threshold to 0.
    g_processLevel = 0;
}

ECLogHandler::~ECLogHandler() {
    ECLogUnInit();
}

bool ECLogHandler::ECLogInit(const char* path) {
    // Each handler owns at most one log, so a second init is refused.
    if (path == nullptr || *path == '\0' || log_ != nullptr) {
        return false;
    }
    log_ = new (std::nothrow) ECLog(path);
    if (log_ == nullptr) {
        return false;
    }
    ECLog* none = nullptr;
    // Only the first log installed becomes the process log; a later handler's log is created but
    // LOGV never writes to it.
    g_processLog.compare_exchange_strong(none, log_);
    return true;
}

void ECLogHandler::ECLogUnInit() {
    if (log_ == nullptr) {
        return;
    }
    ECLog* mine = log_;
    // Clears the process log only when it is this handler's own, before deleting it.
    g_processLog.compare_exchange_strong(mine, nullptr);
    delete log_;
    log_ = nullptr;
}

void ECLogHandler::setLogLevel(int level) {
    level_ = level;
    // Only the handler that owns the process log moves the shared threshold.
    if (log_ == g_processLog.load()) {
        g_processLevel = level;
    }
}

void ECLogHandler::LOGV(int level, const char* format, va_list args) {
    // The level is compared before clamping: with threshold 0, a level of -1 is dropped, while 9
    // passes and becomes 5.
    if (level < g_processLevel.load()) {
        return;
    }
    level = ClampLevel(level);
    std::string message = FormatMessage(format, args);
    ECLogCallback callback = g_callback.load();
    // While a callback is set, the file receives nothing.
    if (callback != nullptr) {
        callback(level, message.c_str());
        return;
    }
    ECLog* log = g_processLog.load();
    if (log != nullptr) {
        log->Log(BuildLine(ECLog::GetLocalTimeString(), level, '[', ']', message));
    }
}

void ECLogHandler::LOG(int level, const char* format, ...) {
    va_list args;
    va_start(args, format);
    LOGV(level, format, args);
    va_end(args);
}

const char* ECLogHandler::GetFN(const char* path) {
    if (path == nullptr) {
        return nullptr;
    }
    const char* name = path;
    for (const char* p = path; *p != '\0'; ++p) {
        // A slash that ends the string is not a separator: "a/b/c.cpp" gives "c.cpp", but "a/b/"
        // gives "b/".
        if (*p == '/' && p[1] != '\0') {
            name = p + 1;
        }
    }
    return name;
}

void ECGlobalSetLogCallback(ECLogCallback callback, int level) {
    g_callback = callback;
    // Sets any threshold unconditionally, unlike SetLogLevel.
    g_processLevel = level;
}

void SetLogLevel(int level) {
    // Only levels 3 to 5 are accepted; other values are ignored.
    if (level >= 3 && level <= 5) {
        g_processLevel = level;
    }
}

void LogV(int level, const char* format, va_list args) {
    // No threshold is applied here; lines go straight to the process log with a seconds-only
    // stamp.
    ECLog* log = g_processLog.load();
    if (log == nullptr) {
        return;
    }
    std::string message = FormatMessage(format, args);
    log->Log(BuildLine(GetLocalTimeStringV(), ClampLevel(level), '(', ')', message));
}

void LogWrite(int level, const char* format, ...) {
    va_list args;
    va_start(args, format);
    LogV(level, format, args);
    va_end(args);
}
