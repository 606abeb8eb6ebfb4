// What a root daemon of libtorvin logs of another user's input, bounded per
// uid and call site by the suite's one bound (Morvane/UidLogBound.h): the
// first line of a uid from a site in each minute is written, the rest are
// counted, and the count is written once that minute is over. Root's own
// lines are written as MV_LOG writes them.
#pragma once

#include <sys/types.h>

#include "Morvane/UidLogBound.h"
#include "Torvin/LogFile.h"

namespace torvin {

// The process's bound. Made at the first call in memory that the children
// the process forks afterwards share: a server that serves each request in a
// child calls it (or FlushLogBound) before its first fork, so that one count
// per uid holds across its children.
morvane::UidLogBound& LogBound();

// Whether a line of uid from site is written now; the counts that are due
// are written first.
bool LogBoundAdmits(uid_t uid, const char* site);

// Writes the counts whose minute is over (a server's loop calls it now and
// then, so that the count of a uid that went quiet is not held back).
void FlushLogBound();

// Tests: forgets every count, so that a capture of the log starts afresh.
void ForgetLogBound();

}  // namespace torvin

#define MV_BOUND_SITE_TEXT(line) #line
#define MV_BOUND_SITE(line) __FILE__ ":" MV_BOUND_SITE_TEXT(line)

// MV_LOG for a line that another user's input (uid, from SO_PEERCRED) drives.
#define MV_LOG_BOUNDED(uid, level, fmt, ...)                          \
    do {                                                              \
        if (torvin::LogBoundAdmits((uid), MV_BOUND_SITE(__LINE__))) { \
            MV_LOG(level, fmt, ##__VA_ARGS__);                        \
        }                                                             \
    } while (0)
#define MV_LOGI_BOUNDED(uid, fmt, ...) MV_LOG_BOUNDED(uid, LOG_LEVEL_INFO, fmt, ##__VA_ARGS__)
#define MV_LOGW_BOUNDED(uid, fmt, ...) MV_LOG_BOUNDED(uid, LOG_LEVEL_WARN, fmt, ##__VA_ARGS__)
#define MV_LOGE_BOUNDED(uid, fmt, ...) MV_LOG_BOUNDED(uid, LOG_LEVEL_ERROR, fmt, ##__VA_ARGS__)
