// Failed checks of libzentak: reported on standard error, never fatal. A
// check guards against misuse by the caller; the call is then refused.
#pragma once

namespace tos {
namespace detail {

// "\n[E][source]expression", then a backtrace of at most 20 frames.
void report_check(const char* source, const char* expression);

inline bool check(bool condition, const char* source, const char* expression) {
    if (!condition) {
        report_check(source, expression);
    }
    return condition;
}

}  // namespace detail
}  // namespace tos
