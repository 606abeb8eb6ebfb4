// Logging of libpellow and pellowd through log4cplus: one logger per process
// kind ("pellowd", "redir", "map_control"), each record with its source file,
// line and function.
#pragma once

#include <log4cplus/logger.h>
#include <log4cplus/loggingmacros.h>

#include <string>

namespace pellow {

// The logger behind every log line; the root logger until log_init names one.
log4cplus::Logger& log_logger();
// Sets up log4cplus for the process under `name`. Never throws.
void log_init(const char* name);
// The log file a process kind writes: pellowd's, and the library's in root's
// programs, lie in root's daemons' log folder, which only root changes; the
// library's in every other user's program in that user's own log folder.
std::string log_file_for(const std::string& name, unsigned uid);

// The installed folders, under the root of MORVANE_ROOT.
std::string etc_path(const std::string& name);
// Root's own run folder, which only root writes (pellowd's abort marker).
std::string root_run_dir();

// Whether a line that uid's input drives may be written now from site, by
// the suite's one bound of what root logs of another user's input
// (Morvane/UidLogBound.h): the first of each uid and site in a minute is
// written, the rest counted, and the count written once the minute is over,
// before this line. Root's own lines are always written.
bool log_bound_admits(unsigned uid, const char* site);

}  // namespace pellow

#define PELLOW_LOGT(...) LOG4CPLUS_TRACE_FMT(::pellow::log_logger(), __VA_ARGS__)
#define PELLOW_LOGD(...) LOG4CPLUS_DEBUG_FMT(::pellow::log_logger(), __VA_ARGS__)
#define PELLOW_LOGI(...) LOG4CPLUS_INFO_FMT(::pellow::log_logger(), __VA_ARGS__)
#define PELLOW_LOGW(...) LOG4CPLUS_WARN_FMT(::pellow::log_logger(), __VA_ARGS__)
#define PELLOW_LOGE(...) LOG4CPLUS_ERROR_FMT(::pellow::log_logger(), __VA_ARGS__)

#define PELLOW_BOUND_SITE_TEXT(line) #line
#define PELLOW_BOUND_SITE(line) __FILE__ ":" PELLOW_BOUND_SITE_TEXT(line)
// The lines of a peer's input (uid: the peer's, from SO_PEERCRED).
#define PELLOW_LOG_BOUNDED(uid, LOG, ...)                                     \
    do {                                                                      \
        if (::pellow::log_bound_admits((uid), PELLOW_BOUND_SITE(__LINE__))) { \
            LOG(__VA_ARGS__);                                                 \
        }                                                                     \
    } while (0)
#define PELLOW_LOGT_BOUNDED(uid, ...) PELLOW_LOG_BOUNDED(uid, PELLOW_LOGT, __VA_ARGS__)
#define PELLOW_LOGI_BOUNDED(uid, ...) PELLOW_LOG_BOUNDED(uid, PELLOW_LOGI, __VA_ARGS__)
#define PELLOW_LOGW_BOUNDED(uid, ...) PELLOW_LOG_BOUNDED(uid, PELLOW_LOGW, __VA_ARGS__)
#define PELLOW_LOGE_BOUNDED(uid, ...) PELLOW_LOG_BOUNDED(uid, PELLOW_LOGE, __VA_ARGS__)
