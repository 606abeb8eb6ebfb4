#include "plz/common/mix264_log.h"

#include <atomic>

namespace {
// Set by the host before it creates managers and read by every thread, the
// work-queue threads included; atomics keep those reads well defined.
std::atomic<uint32_t> g_level{5};
std::atomic<mix264_log_fn> g_callback{nullptr};
}  // namespace

extern "C" {

void mix264_init_log(mix264_log_fn callback, uint32_t level) {
    g_callback.store(callback, std::memory_order_relaxed);
    g_level.store(level, std::memory_order_relaxed);
}

void mix264_set_log_level(uint32_t level) {
    g_level.store(level, std::memory_order_relaxed);
}
}

namespace plumet {

mix264_log_fn log_target(int level) {
    mix264_log_fn callback = g_callback.load(std::memory_order_relaxed);
    if (callback == nullptr || level < 0 ||
        g_level.load(std::memory_order_relaxed) > static_cast<uint32_t>(level)) {
        return nullptr;
    }
    return callback;
}

}  // namespace plumet
