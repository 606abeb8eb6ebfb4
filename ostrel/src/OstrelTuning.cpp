#include "OstrelTuning.h"

#include <cerrno>
#include <cstdlib>

#include "Torvin/LogFile.h"
#include "Torvin/Number.h"

namespace ostrel {

int64_t MillisecondsFromEnv(const char* name, int64_t fallback) {
    const char* text = getenv(name);
    if (text == nullptr || *text == '\0') {
        return fallback;
    }
    long long value = 0;
    if (!torvin::ParseWholeDecimal(text, 1, LLONG_MAX, value)) {
        MV_LOGW("ignored %s=%s", name, text);
        return fallback;
    }
    return static_cast<int64_t>(value);
}

int64_t RemoteSessionWaitMs() {
    int64_t limit = MillisecondsFromEnv(kDesktopStartLimitEnv, kDesktopStartLimitMs);
    return MillisecondsFromEnv(kRemoteSessionWaitEnv, limit + kRemoteSessionWaitMarginMs);
}

}  // namespace ostrel
