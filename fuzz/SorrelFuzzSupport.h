// What the clipboard library's fuzz targets share: a check that stops the
// run, a little-endian read, and a log callback that formats every line, so
// that a statement whose arguments do not fit its format shows up under the
// sanitizers.
#pragma once

#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstring>

namespace sorrelfuzz {

inline void Check(bool condition) {
    if (!condition) {
        __builtin_trap();
    }
}

inline uint32_t Get32(const uint8_t* bytes) {
    uint32_t value;
    memcpy(&value, bytes, 4);
    return value;
}

inline void FormatLine(uint32_t level, const char*, const char*, uint32_t, const char* format,
                       ...) {
    Check(level <= 5 && level != 4);
    char text[1024];
    va_list args;
    va_start(args, format);
    vsnprintf(text, sizeof(text), format, args);
    va_end(args);
}

}  // namespace sorrelfuzz
