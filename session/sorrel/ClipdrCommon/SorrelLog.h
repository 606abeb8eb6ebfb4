// The library logs only through the host's callback; without one, nothing is
// written. Clipboard contents never go into a line: sizes, types and masks do.
#pragma once

#include <atomic>
#include <cstdlib>

#include "SorrelHost.h"

enum SorrelLogLevel : uint32_t {
    SORREL_LOG_DEBUG = 0,
    SORREL_LOG_INFO = 1,
    SORREL_LOG_WARN = 2,
    SORREL_LOG_ERROR = 3,
    SORREL_LOG_TRACE = 5,
};

extern std::atomic<SorrelLogCallback> g_sorrel_log_callback;

// Never called: lets the compiler check every log statement's format.
inline void SorrelLogFormatCheck(const char*, ...) __attribute__((format(printf, 1, 2)));
inline void SorrelLogFormatCheck(const char*, ...) {}

#define SORREL_LOG(level, format, ...)                                                      \
    do {                                                                                    \
        if (false) {                                                                        \
            SorrelLogFormatCheck(format, ##__VA_ARGS__);                                    \
        }                                                                                   \
        SorrelLogCallback sorrel_callback_ = g_sorrel_log_callback.load();                  \
        if (sorrel_callback_ != nullptr) {                                                  \
            sorrel_callback_((level), __FILE__, __func__, __LINE__, format, ##__VA_ARGS__); \
        }                                                                                   \
    } while (0)

// A trace line that only marks a function's entry (an empty format).
#define SORREL_LOG_ENTRY()                                                        \
    do {                                                                          \
        SorrelLogCallback sorrel_callback_ = g_sorrel_log_callback.load();        \
        if (sorrel_callback_ != nullptr) {                                        \
            sorrel_callback_(SORREL_LOG_TRACE, __FILE__, __func__, __LINE__, ""); \
        }                                                                         \
    } while (0)

// A check that only a host calling out of order, or a broken invariant of
// the library itself, can fail. Nothing the remote side sends, and no failed
// allocation, reaches one.
#define SORREL_CHECK(condition)                                                         \
    do {                                                                                \
        if (!(condition)) {                                                             \
            SORREL_LOG(SORREL_LOG_ERROR, "%s: ASSERT %s failed", __func__, #condition); \
            exit(-1);                                                                   \
        }                                                                               \
    } while (0)
