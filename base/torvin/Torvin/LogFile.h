// Log facility of the suite: one process log, written in the common line
// format, rotated into a single ".bak" backup at 5 MiB.
#pragma once

#include <pthread.h>
#include <sys/types.h>

#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "Morvane/LogRotation.h"

#define MV_PRINTF(fmt, args) __attribute__((format(printf, fmt, args)))

// Levels.
enum { LOG_LEVEL_DEBUG = 0, LOG_LEVEL_INFO = 1, LOG_LEVEL_WARN = 2, LOG_LEVEL_ERROR = 3 };

// The size at which a log file is rotated.
constexpr int64_t kLogFileLimit = morvane::logrotation::kLogFileLimit;

class LogFile {
public:
    LogFile();
    virtual ~LogFile();
    LogFile(const LogFile&) = delete;
    LogFile& operator=(const LogFile&) = delete;

    bool Init(const std::string& path);
    // Writes with the mutex already held.
    bool Log(const void* data, size_t len);
    void Log(const char* text);
    void Log(const std::string& text);

    bool IsFileFull();
    bool BackupLogFile();
    bool InitWriteFilePtr(bool forceBackup);

    // The backup name: ".bak" before the last "." of the path, or appended.
    static std::string BackupName(const std::string& path);

private:
    std::string path_;
    int fd_ = -1;
    int64_t size_ = 0;
    pthread_mutex_t mutex_;
    bool mutexInited_ = false;
};

class ECLog {
public:
    explicit ECLog(const std::string& path);
    virtual ~ECLog();

    void Log(const std::string& line);
    void Log(int level, const char* format, ...) MV_PRINTF(3, 4);

    static std::string GetLocalTimeString();

private:
    LogFile file_;
};

std::string GetLocalTimeStringV();

class ECLogHandler {
public:
    ECLogHandler();
    virtual ~ECLogHandler();
    ECLogHandler(const ECLogHandler&) = delete;
    ECLogHandler& operator=(const ECLogHandler&) = delete;

    bool ECLogInit(const char* path);
    void ECLogUnInit();
    void setLogLevel(int level);
    int getLogLevel() const { return level_; }

    static void LOG(int level, const char* format, ...) MV_PRINTF(2, 3);
    static void LOGV(int level, const char* format, va_list args);
    static const char* GetFN(const char* path);

private:
    int level_ = 0;
    ECLog* log_ = nullptr;
};

typedef void (*ECLogCallback)(int level, const char* text);

extern "C" {
void ECGlobalSetLogCallback(ECLogCallback callback, int level);
void SetLogLevel(int level);
}
void LogV(int level, const char* format, va_list args);
void LogWrite(int level, const char* format, ...) MV_PRINTF(2, 3);

// Call-site form of every record: "[file:line]:function:" + text + newline.
#define MV_LOG(level, fmt, ...)                                                                 \
    ECLogHandler::LOG((level), "[%s:%d]:%s:" fmt "\n", ECLogHandler::GetFN(__FILE__), __LINE__, \
                      __func__, ##__VA_ARGS__)
#define MV_LOGD(fmt, ...) MV_LOG(LOG_LEVEL_DEBUG, fmt, ##__VA_ARGS__)
#define MV_LOGI(fmt, ...) MV_LOG(LOG_LEVEL_INFO, fmt, ##__VA_ARGS__)
#define MV_LOGW(fmt, ...) MV_LOG(LOG_LEVEL_WARN, fmt, ##__VA_ARGS__)
#define MV_LOGE(fmt, ...) MV_LOG(LOG_LEVEL_ERROR, fmt, ##__VA_ARGS__)
// A broken precondition of the caller: logged, then the process ends.
#define MV_FATAL(fmt, ...)           \
    do {                             \
        MV_LOGE(fmt, ##__VA_ARGS__); \
        abort();                     \
    } while (0)
