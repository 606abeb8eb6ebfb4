/*
 * Stores the host's log callback and derives the copy strategy's settings from the host's policy
 * record.
 */
#include "SorrelHost.h"

#include "SorrelLog.h"

std::atomic<SorrelLogCallback> g_sorrel_log_callback{nullptr};

void setlibSorrelLog(SorrelLogCallback callback) {
    g_sorrel_log_callback.store(callback);
}

SorrelStrategyInit BuildStrategyInit(const SorrelStrategyIn& in) {
    uint32_t allowMask = 0;
    // Example: uMode 12 has bits 8 and 4; 8 is tested first, giving mask 9.
    if ((in.uMode & 2) != 0) {
        allowMask = 1 | 2 | 4 | 8;
    } else if ((in.uMode & 8) != 0) {
        allowMask = 1 | 8;
    } else if ((in.uMode & 4) != 0) {
        allowMask = 1 | 4;
    }
    return SorrelStrategyInit{allowMask, in.uRevCpySize, in.uflowLimite, 0};
}
