// The library's one log sink: records go to the callback the host installs
// with vorn_transport_log_set, unformatted, and nowhere else.
#pragma once

#include <cstdint>

namespace vorn {

enum LogLevel : int32_t { kLogDebug = 0, kLogInfo = 1, kLogWarn = 2, kLogError = 3 };

constexpr const char* BaseName(const char* path) {
    const char* name = path;
    for (const char* p = path; *p != '\0'; ++p) {
        if (*p == '/') {
            name = p + 1;
        }
    }
    return name;
}

void Log(int32_t level, const char* format, ...) __attribute__((format(printf, 2, 3)));

}  // namespace vorn

#define VORN_LOG(level, format, ...)                                                        \
    ::vorn::Log(level, "[transport] [%s:%d] " format, ::vorn::BaseName(__FILE__), __LINE__, \
                ##__VA_ARGS__)
#define VORN_LOGI(format, ...) VORN_LOG(::vorn::kLogInfo, format, ##__VA_ARGS__)
#define VORN_LOGW(format, ...) VORN_LOG(::vorn::kLogWarn, format, ##__VA_ARGS__)
#define VORN_LOGE(format, ...) VORN_LOG(::vorn::kLogError, format, ##__VA_ARGS__)
