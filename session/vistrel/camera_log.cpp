#include "camera_log.h"

#include <fcntl.h>
#include <unistd.h>
#include <sys/stat.h>

#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <ctime>
#include <mutex>
#include <string>

#include "Morvane/PathRule.h"

int s_debug_enable = 0;

namespace {

constexpr int kLevelThreshold = CAMERA_LOG_DEBUG;
constexpr unsigned kDumpFiles = 20;

std::atomic<FILE*> g_log_file{nullptr};
std::mutex g_time_lock;
std::atomic<uid_t> g_switch_owner{0};
std::atomic<unsigned> g_dump_counter{0};
std::string g_log_path;
std::string g_dump_dir;

std::string root() {
    return morvane::pathrule::RootFromEnvironment();
}

// A switch file turns on output that anyone able to drop a file could
// otherwise read: only one placed by the trusted owner counts.
bool switch_exists(const char* name) {
    std::string path = root() + "/run/tupal/" + name;
    struct stat st;
    if (lstat(path.c_str(), &st) != 0) {
        return false;
    }
    return st.st_uid == g_switch_owner.load();
}

// Opens (and empties) the log without following a link planted at its name;
// the file is the owner's alone.
FILE* open_log(const std::string& path) {
    int fd = open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
        return nullptr;
    }
    struct stat st;
    if (fstat(fd, &st) != 0 || st.st_uid != geteuid() || fchmod(fd, 0600) != 0) {
        close(fd);
        return nullptr;
    }
    FILE* file = fdopen(fd, "w+");
    if (file == nullptr) {
        close(fd);
    }
    return file;
}

// The dump folder is ours alone: made 0700, and refused when something else
// (a link, another user's folder, an open one) already sits there.
int open_dump_dir() {
    g_dump_dir = morvane::pathrule::UserLogDir(root(), geteuid()) + "/camera_img_dump";
    if (mkdir(g_dump_dir.c_str(), 0700) != 0 && errno != EEXIST) {
        return -1;
    }
    int dir = open(g_dump_dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (dir < 0) {
        return -1;
    }
    struct stat st;
    if (fstat(dir, &st) != 0 || st.st_uid != geteuid() || (st.st_mode & 077) != 0) {
        close(dir);
        return -1;
    }
    return dir;
}

}  // namespace

const char* camera_log_level_name(int level) {
    static const char* const names[] = {"DETAIL", "DEBUG", "INFO", "WARN", "ERROR"};
    if (level < 0 || level > CAMERA_LOG_ERROR) {
        return "INVALID";
    }
    return names[level];
}

void camera_log_init(void) {
    if (g_log_file.load() != nullptr || !switch_exists("debug_camera")) {
        return;
    }
    s_debug_enable = 1;
    g_log_path = morvane::pathrule::UserLogDir(root(), geteuid()) + "/vistrel.log";
    g_log_file.store(open_log(g_log_path));
}

void camera_log_destroy(void) {
    FILE* file = g_log_file.exchange(nullptr);
    if (file != nullptr) {
        fclose(file);
    }
}

bool camera_need_log(int level) {
    return g_log_file.load(std::memory_order_relaxed) != nullptr && level >= kLevelThreshold;
}

void camera_log(const char* format, ...) {
    FILE* file = g_log_file.load();
    if (file == nullptr) {
        return;
    }
    char stamp[32] = "";
    {
        std::lock_guard<std::mutex> lock(g_time_lock);
        time_t now = time(nullptr);
        struct tm local;
        if (localtime_r(&now, &local) != nullptr) {
            strftime(stamp, sizeof(stamp), "%F %T", &local);
        }
    }
    fprintf(file, "%s ", stamp);
    va_list args;
    va_start(args, format);
    vfprintf(file, format, args);
    va_end(args);
    fflush(file);
}

bool camera_dump_enabled() {
    return switch_exists("dump_camera");
}

void debug_dump_frame_data_to_file(const char* suffix, const uint8_t* data, size_t length) {
    if (suffix == nullptr || data == nullptr || length == 0) {
        return;
    }
    int number = static_cast<int>(g_dump_counter.fetch_add(1) % kDumpFiles) + 1;
    int dir = open_dump_dir();
    if (dir < 0) {
        CAM_ERROR("dump folder %s refused", g_dump_dir.c_str());
        return;
    }
    char name[64];
    snprintf(name, sizeof(name), "camera_img_dump_%d%s", number, suffix);
    // Made afresh each time, so an older file of the same name is never
    // written through.
    unlinkat(dir, name, 0);
    int fd = openat(dir, name, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    close(dir);
    if (fd < 0) {
        return;
    }
    size_t done = 0;
    while (done < length) {
        ssize_t n = write(fd, data + done, length - done);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            break;
        }
        done += static_cast<size_t>(n);
    }
    close(fd);
}

void camera_log_set_switch_owner(uid_t owner) {
    g_switch_owner.store(owner);
}

namespace {
// The log follows the library's load and unload.
struct LoadHooks {
    LoadHooks() { camera_log_init(); }
    ~LoadHooks() { camera_log_destroy(); }
} g_load_hooks;
}  // namespace
