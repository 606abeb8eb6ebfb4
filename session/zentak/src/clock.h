// Deadlines of libzentak's waits: all on the monotonic clock, so that a
// change of the wall clock neither ends nor stretches a wait.
#pragma once

#include <time.h>

#include <cstdint>

namespace tos {
namespace detail {

// Now plus ms, with the nanoseconds kept below one second.
inline struct timespec monotonic_deadline(uint32_t ms) {
    struct timespec deadline;
    clock_gettime(CLOCK_MONOTONIC, &deadline);
    deadline.tv_sec += ms / 1000;
    deadline.tv_nsec += static_cast<long>(ms % 1000) * 1000000L;
    if (deadline.tv_nsec >= 1000000000L) {
        deadline.tv_sec += 1;
        deadline.tv_nsec -= 1000000000L;
    }
    return deadline;
}

inline int64_t monotonic_ms() {
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<int64_t>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

}  // namespace detail
}  // namespace tos
