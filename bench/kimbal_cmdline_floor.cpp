// The least static program that takes a session id off its command line: the
// same C library start and the same wipe as kimbal's first stage, then it
// waits to be ended. kimbal_cmdline_window_bench sets the first stage beside
// it: what the first stage makes before its wipe beyond this is its own.
#include <unistd.h>

#include "SessionIdHandover.h"

namespace {

char g_entry[kimbal::kSessionIdEntrySize];

}  // namespace

int main(int argc, char** argv) {
    kimbal::TakeSessionIdArgument(argc, argv, g_entry, sizeof(g_entry));
    pause();
    return 0;
}
