// The plug-in's fatal check: a broken invariant is logged as fatal, and the
// fatal line ends the host process with status -1 as the host expects of its
// plug-ins, unless the level filter is set above fatal lines.
#pragma once

#include "qiro_log.h"

#define QIRO_CHECK_TEXT(condition, text)                             \
    do {                                                             \
        if (!(condition)) {                                          \
            QIRO_LOG(QIRO_LOG_FATAL, "assertion `%s' failed", text); \
        }                                                            \
    } while (0)
#define QIRO_CHECK(pointer) QIRO_CHECK_TEXT((pointer) != nullptr, #pointer)
// The same check at an entry point, on what the host passed: when the
// filter keeps the process going, the call is refused with result instead of
// running on with what the check refused.
#define QIRO_CHECK_OR_RETURN(condition, text, result)                \
    do {                                                             \
        if (!(condition)) {                                          \
            QIRO_LOG(QIRO_LOG_FATAL, "assertion `%s' failed", text); \
            return result;                                           \
        }                                                            \
    } while (0)
