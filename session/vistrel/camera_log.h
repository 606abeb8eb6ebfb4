// libvistrel's own log file and frame dumps. The log is written only when the
// debug switch file existed when the library was loaded.
#pragma once

#include <sys/syscall.h>
#include <sys/types.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>

enum camera_log_level {
    CAMERA_LOG_DETAIL = 0,
    CAMERA_LOG_DEBUG = 1,
    CAMERA_LOG_INFO = 2,
    CAMERA_LOG_WARN = 3,
    CAMERA_LOG_ERROR = 4,
};

extern "C" {
extern int s_debug_enable;

__attribute__((visibility("default"))) void camera_log_init(void);
__attribute__((visibility("default"))) void camera_log_destroy(void);
__attribute__((visibility("default"))) bool camera_need_log(int level);
__attribute__((visibility("default"))) void camera_log(const char* format, ...)
    __attribute__((format(printf, 1, 2)));
}

const char* camera_log_level_name(int level);

// Writes one dump file of a captured frame into the private dump folder.
void debug_dump_frame_data_to_file(const char* suffix, const uint8_t* data, size_t length);
// True while the dump switch file exists (and is trusted).
bool camera_dump_enabled();

// The owner a switch file must have to be honoured: root, unless a test says
// otherwise.
void camera_log_set_switch_owner(uid_t owner);

#define CAMERA_LOG(level, format, ...)                                                       \
    do {                                                                                     \
        if (camera_need_log(level)) {                                                        \
            camera_log("%-6s [%d:%ld] (%s:%d) : " format "\n", camera_log_level_name(level), \
                       static_cast<int>(getpid()), static_cast<long>(syscall(SYS_gettid)),   \
                       __func__, __LINE__, ##__VA_ARGS__);                                   \
        }                                                                                    \
    } while (0)

#define CAM_DETAIL(...) CAMERA_LOG(CAMERA_LOG_DETAIL, __VA_ARGS__)
#define CAM_DEBUG(...) CAMERA_LOG(CAMERA_LOG_DEBUG, __VA_ARGS__)
#define CAM_INFO(...) CAMERA_LOG(CAMERA_LOG_INFO, __VA_ARGS__)
#define CAM_WARN(...) CAMERA_LOG(CAMERA_LOG_WARN, __VA_ARGS__)
#define CAM_ERROR(...) CAMERA_LOG(CAMERA_LOG_ERROR, __VA_ARGS__)
