// kimbal as corvel starts it: the first stage of the session bar. It takes
// the session id off its command line before anything else, then becomes the
// bar (same process, same parent, same standard input) with the id in the
// bar's environment. libc alone and linked statically: between the exec and
// the wipe no library is looked for, loaded or relocated.
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>

#include "SessionIdHandover.h"

namespace {

// Static: taking the id costs no allocation and no system call.
char g_entry[kimbal::kSessionIdEntrySize];

}  // namespace

int main(int argc, char** argv) {
    if (!kimbal::TakeSessionIdArgument(argc, argv, g_entry, sizeof(g_entry))) {
        fputs("kimbal: the session id is longer than any the bar takes\n", stderr);
        return 127;
    }
    char program[PATH_MAX];
    char** environment = kimbal::BarEnvironment(environ, g_entry);
    if (!kimbal::BarProgramPath(program, sizeof(program)) || environment == nullptr) {
        fputs("kimbal: cannot prepare the bar's start\n", stderr);
        return 127;
    }
    execve(program, argv, environment);
    fprintf(stderr, "kimbal: cannot start %s: %s\n", program, strerror(errno));
    return 127;
}
