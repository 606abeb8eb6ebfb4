// The first step of every program: its log file under the log folder, its
// level, and the libraries that log through a callback handed this log.
#pragma once

#include <cstdarg>
#include <functional>

#include "Torvin/LogFile.h"

namespace torvin {

// How a library (the JSON builder's JsonGlobalSetLogCallback, say) is handed
// the program's log.
typedef void (*LogSink)(int level, const char* format, va_list args);
typedef void (*LogSinkSetter)(LogSink sink);

// Opens fileName in the log folder on the program's one log handler, runs
// opened (a program's first lines, written before the level applies), sets
// level and hands LogV to handTo when given. The handler lives as long as the
// process.
ECLogHandler& StartLog(const char* fileName, int level, LogSinkSetter handTo = nullptr,
                       const std::function<void()>& opened = {});

}  // namespace torvin
