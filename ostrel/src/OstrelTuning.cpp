/*
 * Reads the agent's tunable times from the environment; the remote session wait is built on the
 * desktop start limit, which can be overridden on its own.
 */
#include "OstrelTuning.h"

#include <cerrno>
#include <cstdlib>

#include "Torvin/LogFile.h"
#include "Torvin/Number.h"

namespace ostrel {

int64_t MillisecondsFromEnv(const char* name, int64_t fallback) {
    return static_cast<int64_t>(torvin::MillisecondsFromEnv(name, fallback));
}

int64_t RemoteSessionWaitMs() {
    int64_t limit = MillisecondsFromEnv(kDesktopStartLimitEnv, kDesktopStartLimitMs);
    // For example, a limit variable of 60000 gives 75000, unless the wait variable is set.
    return MillisecondsFromEnv(kRemoteSessionWaitEnv, limit + kRemoteSessionWaitMarginMs);
}

}  // namespace ostrel
