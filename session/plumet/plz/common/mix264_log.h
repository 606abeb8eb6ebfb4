// The decoder's log: one process-wide callback that the host installs and a
// level below which records are dropped. Without a callback nothing is logged.
#pragma once

#include <cstdint>

extern "C" {
typedef int (*mix264_log_fn)(int level, const char* file, int line, const char* function,
                             const char* tag, const char* format, ...);

void mix264_init_log(mix264_log_fn callback, uint32_t level);
void mix264_set_log_level(uint32_t level);
}

namespace plumet {

// The callback when a record of this level is to be passed on, else null.
mix264_log_fn log_target(int level);

}  // namespace plumet

// file: the source unit's name as the host sees it ("cache_manager", "vorn_workqueue");
// function: the operation's name.
#define MIX264_LOG(level, file, function, ...)                                            \
    do {                                                                                  \
        if (mix264_log_fn mix264_target_ = plumet::log_target(level)) {                   \
            mix264_target_((level), (file), __LINE__, (function), "mix264", __VA_ARGS__); \
        }                                                                                 \
    } while (0)
