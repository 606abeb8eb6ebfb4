// The plug-in's log: while the host has given a log callback every line goes
// to it, otherwise (and always for fatal lines) to the plug-in's own file.
// Every statement of the plug-in logs through QIRO_LOG, in a source file that
// names itself first:  #define QIRO_LOG_MODULE "qiro_transport"
#pragma once

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <string>

enum {
    QIRO_LOG_TRACE = 0,
    QIRO_LOG_DEBUG = 1,
    QIRO_LOG_INFO = 2,
    QIRO_LOG_WARN = 3,
    QIRO_LOG_ERROR = 4,
    QIRO_LOG_FATAL = 5,
};

// The host's log callback: (level, source file, function, line, format, ...).
// It receives the plug-in's level minus one: -1 trace, 0 debug, 1 info,
// 2 warning, 3 error; fatal lines never reach it.
typedef void (*qiro_log_callback_t)(int level, const char* file, const char* function, int line,
                                    const char* format, ...);

// The lowest level that is logged; 0 at load (everything).
extern std::atomic<int> g_log_level_flag;
// The host's callback while the plug-in's manager holds one, else null. The
// manager stores it when it starts and clears it before the log is closed
// (waits for the plug-in's start and stop).
extern std::atomic<qiro_log_callback_t> g_qiro_host_log_callback;

// The file sink. Lines below g_log_level_flag are dropped; a line without a
// function name or format, or with a level outside 0 to 5, is refused with
// an error line of its own. A fatal line that passes the filter ends the
// process with status -1 once written.
void qiro_default_debug(int level, const char* file, const char* function, int line,
                        const char* format, ...) __attribute__((format(printf, 5, 6)));
// Opens the log file, unless reopen is 0 and it is already open.
void init_logger(int reopen);
void log_cleanup();
// The user's log folder, where the plug-in's files go: a folder of the
// user's own (made 0700 inside the shared log folder), or for root the shared
// log folder itself. Its descriptor, or -1 with *why when it is refused or
// missing; *dir names it either way.
int qiro_open_log_folder(std::string* dir, std::string* why);
// Opens the file name in the user's log folder for appending: a regular file
// of the user's, created 0600, never through a link and never waiting on a
// FIFO put at its name. The descriptor, or -1 with errno and *why telling the
// reason; *path names the file either way.
int qiro_open_own_file(const char* name, std::string* path, std::string* why);
// The same as a stream; null on failure.
FILE* qiro_open_own_log(const char* name, std::string* path, std::string* why);
// One line: local time, "(pid:tid)", the prefix, ": " and the message.
void qiro_log_vprint(const char* prefix, const char* format, va_list args);
// FFmpeg's messages above its debug level, into the same file.
void qiro_ffmpeg_log_callback(void* context, int level, const char* format, va_list args);

#define QIRO_LOG(level, format, ...)                                                         \
    do {                                                                                     \
        const int qiro_level_ = (level);                                                     \
        qiro_log_callback_t qiro_callback_ = g_qiro_host_log_callback.load();                \
        if (qiro_callback_ != nullptr && qiro_level_ >= QIRO_LOG_TRACE &&                    \
            qiro_level_ < QIRO_LOG_FATAL) {                                                  \
            if (g_log_level_flag.load() <= qiro_level_) {                                    \
                qiro_callback_(qiro_level_ - 1, QIRO_LOG_MODULE, __func__, __LINE__, format, \
                               ##__VA_ARGS__);                                               \
            }                                                                                \
        } else {                                                                             \
            qiro_default_debug(qiro_level_, QIRO_LOG_MODULE, __func__, __LINE__, format,     \
                               ##__VA_ARGS__);                                               \
        }                                                                                    \
    } while (0)
