// The two sides of a race at a session's fixed name in the shared run
// folder, for tests of root's placement there: the user whose name it is,
// binding a fresh server there whenever it is free, and another user who
// moves a socket of its own on and off the name. Each is the step of a
// RacingUser (TestSupport.h), run as that user.
#pragma once

#include <sys/types.h>

#include <functional>
#include <string>

namespace testsupport {

// A listening socket of this process at path whose file is uid's: a server
// of that user as root judges it, whose queue tells whether anyone connected
// (a failed assertion of the calling test when it cannot be made).
int ListenAs(const std::string& path, uid_t uid);

// Puts a fresh server at path whenever it is free (bound beside it, then
// moved there, as the suite's servers do), keeps it a while and removes it. Root may stand a
// placeholder at the name for a moment while it judges: a server whose name does not come back is
// lost, and the file mark is made (in a folder every user may write).
std::function<void()> FreshServerStep(const std::string& path, const std::string& mark);

// Moves a listening socket of its own (at own, made again when missing) onto
// path when it is free and off it again, off at once when a connection
// reaches it (as a look by connecting would); makes entry, a socket file to
// be placed, again whenever it is gone; and removes whatever of its own
// stands at path, so that the name is free again.
std::function<void()> OnAndOffStep(const std::string& path, const std::string& own,
                                   const std::string& entry);

}  // namespace testsupport
