#include "Torvin/BoundedLog.h"

#include <cerrno>

namespace torvin {

namespace {

void WriteCount(const morvane::UidLogBound::Unwritten& unwritten) {
    char text[256];
    morvane::UidLogBound::Describe(unwritten, text, sizeof(text));
    MV_LOGW("%s", text);
}

}  // namespace

morvane::UidLogBound& LogBound() {
    // Private memory when shared memory cannot be had: each child then
    // counts alone, which bounds each request's lines still.
    static morvane::UidLogBound* const bound = [] {
        morvane::UidLogBound* shared = morvane::UidLogBound::CreateShared();
        return shared != nullptr ? shared : new morvane::UidLogBound();
    }();
    return *bound;
}

bool LogBoundAdmits(uid_t uid, const char* site) {
    // The line may yet show errno.
    const int saved = errno;
    const bool admitted = LogBound().Admit(uid, site, morvane::UidLogBound::Now(), WriteCount);
    errno = saved;
    return admitted;
}

void FlushLogBound() {
    LogBound().Flush(morvane::UidLogBound::Now(), WriteCount);
}

void ForgetLogBound() {
    LogBound().Forget();
}

}  // namespace torvin
