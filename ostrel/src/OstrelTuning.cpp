#include "OstrelTuning.h"

#include <cerrno>
#include <cstdlib>

#include "Torvin/LogFile.h"

namespace ostrel {

int64_t MillisecondsFromEnv(const char* name, int64_t fallback) {
    const char* text = getenv(name);
    if (text == nullptr || *text == '\0') {
        return fallback;
    }
    char* end = nullptr;
    errno = 0;
    long long value = strtoll(text, &end, 10);
    if (errno != 0 || end == text || *end != '\0' || value <= 0) {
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
