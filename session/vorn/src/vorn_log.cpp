#include "vorn_log.h"

#include <atomic>
#include <cstdarg>

#include "vorn/vorn_transport.h"

namespace {

// Process-wide and set from any thread: atomics keep a reader from seeing a
// torn callback pointer while the host swaps it.
std::atomic<int32_t> g_level{vorn::kLogInfo};
std::atomic<vorn_log_callback> g_callback{nullptr};

}  // namespace

namespace vorn {

void Log(int32_t level, const char* format, ...) {
    vorn_log_callback callback = g_callback.load();
    if (format == nullptr || callback == nullptr || level < g_level.load()) {
        return;
    }
    va_list args;
    va_start(args, format);
    callback(level, format, args);
    va_end(args);
}

}  // namespace vorn

extern "C" void vorn_transport_log_set(int32_t level, vorn_log_callback callback) {
    g_level.store(level >= 0 && level <= 4 ? level : vorn::kLogInfo);
    g_callback.store(callback);
}
