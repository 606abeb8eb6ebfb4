// What the fuzz targets of lomacy share: the client's log (FreeRDP's) is off,
// so that no line is formatted or written while a target runs.
#pragma once

#include <winpr/wlog.h>

namespace lomacyfuzz {

// Once per process; for every input where an input can change the level.
inline void QuietLog() {
    WLog_SetLogLevel(WLog_GetRoot(), WLOG_OFF);
}

}  // namespace lomacyfuzz
