// Writes the plug-in's log to one file in the user's log folder, and opens the other own files
// there. Every line passes through qiro_log_vprint, which stamps it with local time, process id
// and thread id and writes it under g_stream_mutex. Until init_logger opens the stream, and after
// log_cleanup closes it, lines are dropped. qiro_default_debug filters by level and builds the
// prefix, and qiro_ffmpeg_log_callback routes FFmpeg's messages the same way. A file is opened by
// first opening the folder with qiro_open_log_folder, then opening the name relative to that
// folder's descriptor.
#define QIRO_LOG_MODULE "qiro_log"
#include "qiro_log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>
#include <string>

#include "Morvane/OwnFolderRule.h"
#include "Morvane/PathRule.h"
#include "zentak/os_thread.h"

std::atomic<int> g_log_level_flag{0};
std::atomic<qiro_log_callback_t> g_qiro_host_log_callback{nullptr};

namespace {

// Guards the stream itself, so that a line never meets a closed file, and
// keeps each line whole.
std::mutex g_stream_mutex;
FILE* g_log_stream = nullptr;

const char* const kLevelNames[] = {
    "QIRO_LOG_TRACE", "QIRO_LOG_DEBUG", "QIRO_LOG_INFO",
    "QIRO_LOG_WARN",  "QIRO_LOG_ERROR", "QIRO_LOG_FATAL",
};

constexpr char kLogName[] = "qiro_log";

// The format attribute lets the compiler check the arguments given to this entry to
// qiro_log_vprint.
void print_line(const char* prefix, const char* format, ...) __attribute__((format(printf, 2, 3)));

void print_line(const char* prefix, const char* format, ...) {
    va_list args;
    va_start(args, format);
    qiro_log_vprint(prefix, format, args);
    va_end(args);
}

void write_refusal(int line, const char* what, int level) {
    char prefix[128];
    // The prefix has the shape of an ERROR line from qiro_default_debug, carrying the line that
    // refused.
    snprintf(prefix, sizeof(prefix), "[%s][%s:%s:%d]", kLevelNames[QIRO_LOG_ERROR], "qiro_log",
             "qiro_default_debug", line);
    print_line(prefix, "refused a log line (%s, level %d)", what, level);
}

}  // namespace

int qiro_open_log_folder(std::string* dir, std::string* why) {
    const std::string root = morvane::pathrule::RootFromEnvironment();
    *dir = morvane::pathrule::UserLogDir(root, geteuid());
    morvane::ownfolder::Refusal refusal;
    const int fd = morvane::ownfolder::OpenUserLogFolder(root, &refusal);
    if (fd < 0) {
        *why = morvane::ownfolder::RefusalText(*dir, refusal);
    }
    return fd;
}

// The files may hold session details: only their owner reads them, and
// nothing another user put at their names or their folder's is written.
int qiro_open_own_file(const char* name, std::string* path, std::string* why) {
    std::string dir;
    const int folder = qiro_open_log_folder(&dir, why);
    *path = dir + "/" + name;
    if (folder < 0) {
        return -1;
    }
    morvane::ownfolder::Refusal refusal;
    // The name is opened relative to the folder's descriptor, with O_APPEND, so every write goes
    // to the file's end.
    const int fd = morvane::ownfolder::OpenOwnFileAt(folder, name, O_WRONLY | O_APPEND, &refusal);
    // errno from the open is saved and restored below, so close(folder) cannot change what the
    // caller reads.
    const int error = errno;
    close(folder);
    if (fd < 0) {
        *why = morvane::ownfolder::RefusalText(*path, refusal);
    }
    errno = error;
    return fd;
}

FILE* qiro_open_own_log(const char* name, std::string* path, std::string* why) {
    const int fd = qiro_open_own_file(name, path, why);
    if (fd < 0) {
        return nullptr;
    }
    // "a" matches the descriptor's O_APPEND. If fdopen fails, the descriptor is closed here, since
    // the caller only gets null.
    FILE* stream = fdopen(fd, "a");
    if (stream == nullptr) {
        *why = *path + ": " + strerror(errno);
        close(fd);
    }
    return stream;
}

void qiro_log_vprint(const char* prefix, const char* format, va_list args) {
    time_t now = time(nullptr);
    struct tm local;
    char stamp[32] = "";
    // If local time can't be had, the line still goes out with an empty stamp.
    if (localtime_r(&now, &local) != nullptr) {
        strftime(stamp, sizeof(stamp), "%Y-%m-%d %H:%M:%S", &local);
    }
    // The stamp is made before the lock is taken, keeping the time the mutex is held short.
    std::lock_guard<std::mutex> lock(g_stream_mutex);
    if (g_log_stream == nullptr) {
        return;
    }
    fprintf(g_log_stream, "%s (%d:%ld)%s: ", stamp, static_cast<int>(getpid()),
            static_cast<long>(tos::gettid()), prefix != nullptr ? prefix : "");
    if (format != nullptr) {
        vfprintf(g_log_stream, format, args);
    }
    fputc('\n', g_log_stream);
    // Each line is flushed, so it reaches the file at once, even when FATAL exits right after.
    fflush(g_log_stream);
}

void qiro_default_debug(int level, const char* file, const char* function, int line,
                        const char* format, ...) {
    // A flag above the line's level drops it; e.g. flag 3 drops levels 0 to 2. This check comes
    // first, so a bad statement is only reported when its level is enabled.
    if (g_log_level_flag.load() > level) {
        return;
    }
    // A bad statement is the plug-in's own fault; it must not take the host
    // process down with it.
    if (function == nullptr || format == nullptr) {
        write_refusal(__LINE__, function == nullptr ? "function" : "format", level);
        return;
    }
    if (level < QIRO_LOG_TRACE || level > QIRO_LOG_FATAL) {
        write_refusal(__LINE__, "level", level);
        return;
    }
    char prefix[1024];
    // A prefix longer than 1024 bytes is cut short by snprintf.
    snprintf(prefix, sizeof(prefix), "[%s][%s:%s:%d]", kLevelNames[level],
             file != nullptr ? file : "", function, line);
    va_list args;
    va_start(args, format);
    qiro_log_vprint(prefix, format, args);
    va_end(args);
    if (level == QIRO_LOG_FATAL) {
        exit(-1);
    }
}

void init_logger(int reopen) {
    std::unique_lock<std::mutex> lock(g_stream_mutex);
    if (reopen == 0 && g_log_stream != nullptr) {
        // Released before logging, because qiro_log_vprint locks the same non-recursive mutex.
        lock.unlock();
        QIRO_LOG(QIRO_LOG_INFO, "already opened!");
        return;
    }
    std::string path;
    std::string why;
    // The new stream is opened before the old one is closed, so a failed reopen keeps the old
    // stream. Other lines wait on the lock meanwhile.
    FILE* stream = qiro_open_own_log(kLogName, &path, &why);
    if (stream == nullptr) {
        // Goes to stderr, since the log file itself is not available.
        fprintf(stderr, "Failed to open log file %s\n%s\n", path.c_str(), why.c_str());
        return;
    }
    if (g_log_stream != nullptr) {
        fclose(g_log_stream);
    }
    g_log_stream = stream;
}

void log_cleanup() {
    FILE* stream;
    {
        std::lock_guard<std::mutex> lock(g_stream_mutex);
        stream = g_log_stream;
    }
    // The stream pointer is read under the lock, which is then released before logging; the line
    // is still written to the file about to be closed.
    QIRO_LOG(QIRO_LOG_INFO, "fd[%p], s_is_change_file_id[%d]", static_cast<void*>(stream), 0);
    std::lock_guard<std::mutex> lock(g_stream_mutex);
    if (g_log_stream != nullptr) {
        fclose(g_log_stream);
        g_log_stream = nullptr;
    }
}

void qiro_ffmpeg_log_callback(void* context, int level, const char* format, va_list args) {
    (void)context;
    // 48 is FFmpeg's debug level: debug and trace messages are dropped.
    if (level >= 48) {
        return;
    }
    char prefix[64];
    snprintf(prefix, sizeof(prefix), "[%d] %s", level, "[qiro_ffmpeg]");
    // A null format is handled in qiro_log_vprint, which writes the prefix alone.
    qiro_log_vprint(prefix, format, args);
}
