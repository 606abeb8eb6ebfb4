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

#include "Morvane/OwnFolderRule.h"
#include "Morvane/PathRule.h"
#include "Morvane/WriteAll.h"

int s_debug_enable = 0;

namespace {

constexpr int kLevelThreshold = CAMERA_LOG_DEBUG;
constexpr unsigned kDumpFiles = 20;
constexpr char kDumpFolder[] = "camera_img_dump";

std::atomic<FILE*> g_log_file{nullptr};
std::mutex g_time_lock;
std::atomic<uid_t> g_switch_owner{0};
std::atomic<unsigned> g_dump_counter{0};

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

// The user's log folder: the user's own (made 0700), or for root the shared
// one; -1 when it is refused or missing.
int open_log_folder() {
    return morvane::ownfolder::OpenUserLogFolder(root(), nullptr);
}

// Opens and empties the log: a file of the user's alone, never another
// user's file, a link or a FIFO that stands at its name or its folder's.
FILE* open_log() {
    const int folder = open_log_folder();
    if (folder < 0) {
        return nullptr;
    }
    const int fd =
        morvane::ownfolder::OpenOwnFileAt(folder, "vistrel.log", O_RDWR | O_TRUNC, nullptr);
    close(folder);
    if (fd < 0) {
        return nullptr;
    }
    if (fchmod(fd, 0600) != 0) {
        close(fd);
        return nullptr;
    }
    FILE* file = fdopen(fd, "w+");
    if (file == nullptr) {
        close(fd);
    }
    return file;
}

// The dump folder is ours alone, inside the user's log folder: made 0700, a
// folder of ours left open closed again, anything else there refused.
int open_dump_dir() {
    const int folder = open_log_folder();
    if (folder < 0) {
        return -1;
    }
    const int dir = morvane::ownfolder::OpenOwnFolderAt(folder, kDumpFolder, 0700, nullptr);
    close(folder);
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
    g_log_file.store(open_log());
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
        CAM_ERROR("dump folder %s/%s refused",
                  morvane::pathrule::UserLogDir(root(), geteuid()).c_str(), kDumpFolder);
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
    if (!morvane::WriteAll(fd, data, length)) {
        CAM_ERROR("dump %s not written whole, errno=%d", name, errno);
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
