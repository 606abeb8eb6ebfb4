// What the fuzz targets of lomacy share: the client's log (FreeRDP's) goes
// nowhere. Its levels stay as a session has them, so the lines a session
// would write are still formatted from what the input holds.
#pragma once

#include <winpr/wlog.h>

namespace lomacyfuzz {

inline BOOL DropLogLine(const wLogMessage*) {
    return TRUE;
}

// Once per process, before the first line is written.
inline void QuietLog() {
    static const bool quiet = [] {
        wLog* root = WLog_GetRoot();
        wLogCallbacks callbacks{};
        callbacks.message = &DropLogLine;
        return WLog_SetLogAppenderType(root, WLOG_APPENDER_CALLBACK) &&
               WLog_ConfigureAppender(WLog_GetLogAppender(root), "callbacks", &callbacks);
    }();
    if (!quiet) {
        __builtin_trap();
    }
}

}  // namespace lomacyfuzz
