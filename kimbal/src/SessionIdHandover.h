// The first stage of the bar's start. corvel gives the session id on the
// command line ("--twfid <id>"), which every local user can read in /proc; the
// first stage takes it off at once and hands it to the bar in the bar's
// environment, which only the bar's own user and root can read. libc alone:
// the first stage links nothing else, so that nothing is loaded before the
// value is gone.
#pragma once

#include <cstddef>

namespace kimbal {

// Room for one environment entry "MORVANE_SESSION_ID=<value>": the name, a
// value as long as the kernel takes one argument to be (32 pages of 4 KiB),
// and the end.
constexpr size_t kSessionIdEntrySize = 64 + 32 * 4096;

// Overwrites with zero bytes, in argv's own memory, every value that follows
// a "--twfid" (argv[0] is the program; a "--twfid" given last has no value).
// The value the bar's own scan takes, the one after the last such name, is
// first copied into entry as "MORVANE_SESSION_ID=<value>"; entry is "" when
// the command line gives none. No allocation, no system call: the first stage
// runs it before anything else. False when the value does not fit in entry
// (entry is then "", and the values are wiped all the same).
bool TakeSessionIdArgument(int argc, char** argv, char* entry, size_t entrySize);

// The bar's environment: the strings of `environment`, with `entry` in place
// of any entry of the same variable, or as they are when `entry` is "" or
// the environment already hands a session id over (the bar takes that one
// first, as it always has). A new array (malloc); null when out of memory.
char** BarEnvironment(char* const* environment, char* entry);

// The installed bar that the first stage starts, under the root that
// MORVANE_ROOT gives, written into buffer; false when it does not fit.
bool BarProgramPath(char* buffer, size_t size);

}  // namespace kimbal
