// The first step of every program: its log file under the log folder, its
// level, and the libraries that log through a callback handed this log.
#pragma once

#include <cstdarg>
#include <functional>
#include <string>

#include "Torvin/LogFile.h"

namespace torvin {

// How a library (the JSON builder's JsonGlobalSetLogCallback, say) is handed
// the program's log.
typedef void (*LogSink)(int level, const char* format, va_list args);
typedef void (*LogSinkSetter)(LogSink sink);

// Opens fileName in the user's log folder (paths::UserLogDir: a folder of the
// user's own in the log folder, root's too) on the program's one log handler,
// runs
// opened (a program's first lines, written before the level applies), sets
// level and hands LogV to handTo when given. The handler lives as long as the
// process.
ECLogHandler& StartLog(const char* fileName, int level, LogSinkSetter handTo = nullptr,
                       const std::function<void()>& opened = {});

// StartLog for a daemon root starts (wardeck): fileName in
// paths::RootLogDir(), a folder only root changes, made 0700 when missing
// and checked on its descriptor as a user's own is, so that no name another
// user took in the shared log folder is ever opened by root.
ECLogHandler& StartDaemonLog(const char* fileName, int level, LogSinkSetter handTo = nullptr);

// The start of a program whose log file another facility writes (the bar's
// syslog, a session's WLog file): libtorvin's records of level and above go
// to record instead of a file of libtorvin's, and LogV is handed to handTo
// when given.
void StartLogThrough(ECLogCallback record, int level, LogSinkSetter handTo = nullptr);

// Opens path for appending as every log file of the suite is opened: the
// file created mode 0600, never through a link, refused when it is not a
// regular file of this process's user, and tightened to its owner when an
// earlier run left it readable by others. In the user's own log folder (or
// root's daemons' folder), that folder is made (0700; a user's inside the
// shared log folder, made sticky when missing) and checked on its descriptor
// first; whatever another user left at its name is put aside by root
// (OpenOwnFolder), or the start is refused naming the holder (told on
// standard error). Any other folder is made shared and sticky when missing.
// The descriptor (close-on-exec), or -1.
int OpenLogFile(const std::string& path);

// The log file fileName in the user's log folder, made as OpenLogFile makes
// it, for a facility that opens it by name itself; its path, or empty when it
// cannot be made.
std::string PrepareLogFile(const std::string& fileName);

}  // namespace torvin
