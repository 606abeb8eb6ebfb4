/*
 * Sends the bar's formatted records to syslog, filtered by a process-wide threshold that logs_init
 * lowers to information and logs_close sets to -1.
 */
#include "BarLog.h"

#include <syslog.h>

#include <atomic>
#include <cstdarg>
#include <cstdio>

namespace kimbal {

namespace {
std::atomic<int> gThreshold{LOG_DEBUG};
}

int logs_init(const char* ident) {
    gThreshold = LOG_INFO;
    openlog(ident, LOG_PID | LOG_NDELAY, LOG_USER);
    return 0;
}

void logs_write(int level, const char* file, const char* function, int line, const char* format,
                ...) {
    // A negative level, or one above the threshold, is dropped; after logs_close even level 0
    // exceeds -1.
    if (format == nullptr || level < 0 || level > gThreshold) {
        return;
    }
    char text[8192];
    va_list args;
    va_start(args, format);
    vsnprintf(text, sizeof(text), format, args);
    va_end(args);
    syslog(level, "%s:%s:%d: %s", function, file, line, text);
}

void logs_close() {
    closelog();
    gThreshold = -1;
}

int logs_threshold() {
    return gThreshold;
}

}  // namespace kimbal
