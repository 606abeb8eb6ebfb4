// The plug-in's fatal check: a broken invariant is logged as fatal and ends
// the host process with status -1, as the host expects of its plug-ins.
#pragma once

#include <cstdlib>

#include "qiro_log.h"

#define QIRO_CHECK_TEXT(condition, text)                             \
    do {                                                             \
        if (!(condition)) {                                          \
            QIRO_LOG(QIRO_LOG_FATAL, "assertion `%s' failed", text); \
            exit(-1);                                                \
        }                                                            \
    } while (0)
#define QIRO_CHECK(pointer) QIRO_CHECK_TEXT((pointer) != nullptr, #pointer)
