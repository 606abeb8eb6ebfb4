/*
 * Holds one connection's copy policy taken from a SorrelStrategyInit and answers queries on its
 * mask, reverse-copy size and text limit.
 */
#include "ClipdrStrategy.h"

#include "ClipdrCommon/SorrelLog.h"

namespace CLIPDR {

namespace {

// Cap for m_TextCopyLimit, used whenever the tenfold flow limit is zero or too large.
constexpr uint32_t kMaxTextCopyLimit = 52428800;

}  // namespace

uint32_t COperationStrategy::Init(const SorrelStrategyInit* record) {
    if (record == nullptr) {
        SORREL_LOG(SORREL_LOG_ERROR, "error param");
        return SORREL_NULL_ARGUMENT;
    }
    m_mode = record->allowMask;
    m_revcpySize = record->uRevCpySize;
    m_flowLimit = record->uflowLimite;
    m_reserved = record->reserved;
    // A tenfold beyond the cap is compared before it could wrap to a small
    // limit in 32 bits.
    m_TextCopyLimit = m_flowLimit * 10u;
    // E.g. a flow limit of 1000 gives 10000; 0, or any value above the cap divided by ten, gives
    // the cap.
    if (m_TextCopyLimit == 0 || m_TextCopyLimit > kMaxTextCopyLimit ||
        m_flowLimit > kMaxTextCopyLimit / 10) {
        m_TextCopyLimit = kMaxTextCopyLimit;
    }
    SORREL_LOG(SORREL_LOG_INFO, "init clip strategy mode 0x%x revcpy size %d, m_TextCopyLimit %u",
               m_mode, static_cast<int>(m_revcpySize), m_TextCopyLimit);
    return SORREL_OK;
}

uint32_t COperationStrategy::GetStrategyValue(uint32_t key, uint32_t* out) {
    if (out == nullptr) {
        return SORREL_OK;
    }
    if (key == STRATEGY_REVCPY_SIZE) {
        *out = m_revcpySize;
    } else {
        *out = (m_mode & key) != 0 ? 1 : 0;
    }
    return SORREL_OK;
}

void COperationStrategy::printStatus() {
    SORREL_LOG(SORREL_LOG_INFO,
               "clip strategy mode 0x%x revcpy size %u uflowLimite %u m_TextCopyLimit %u", m_mode,
               m_revcpySize, m_flowLimit, m_TextCopyLimit);
}

}  // namespace CLIPDR
