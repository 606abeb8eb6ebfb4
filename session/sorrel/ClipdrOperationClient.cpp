#include "ClipdrOperationClient.h"

#include "ClipdrCommon/SorrelLog.h"

namespace CLIPDR {

namespace {

bool AskStrategy(IOperationStrategy* strategy, uint32_t key, uint32_t* value) {
    if (strategy->GetStrategyValue(key, value) != SORREL_OK) {
        SORREL_LOG(SORREL_LOG_ERROR, "can not get clip strategy not allow clipboard default");
        return false;
    }
    return true;
}

}  // namespace

CClipdrOperationClient::~CClipdrOperationClient() = default;

uint32_t CClipdrOperationClient::CheckRule(uint32_t hostType) {
    IOperationStrategy* strategy = m_pStrategy.load();
    if (strategy == nullptr) {
        SORREL_LOG(SORREL_LOG_ERROR, "m_pStrategy is NULL");
        return 0;
    }
    uint32_t toDesktop = 0;
    uint32_t revcpySize = 0;
    if (!AskStrategy(strategy, STRATEGY_TO_DESKTOP, &toDesktop) ||
        !AskStrategy(strategy, STRATEGY_REVCPY_SIZE, &revcpySize)) {
        return 0;
    }
    if (hostType == MV_CLIP_FORMAT_TEXT) {
        uint32_t text = 0;
        if (!AskStrategy(strategy, STRATEGY_TEXT, &text)) {
            return 0;
        }
        if (text == 0) {
            SORREL_LOG(SORREL_LOG_ERROR, "not allow clipboard default");
            return 0;
        }
        return toDesktop != 0 || revcpySize != 0 ? 1 : 0;
    }
    return toDesktop != 0 ? 1 : 0;
}

uint32_t CClipdrOperationClient::AllowFewStr(uint32_t* words) {
    IOperationStrategy* strategy = m_pStrategy.load();
    if (strategy == nullptr) {
        SORREL_LOG(SORREL_LOG_ERROR, "m_pStrategy is NULL");
        return 0;
    }
    uint32_t toDesktop = 0;
    if (!AskStrategy(strategy, STRATEGY_TO_DESKTOP, &toDesktop) || toDesktop != 0) {
        return 0;
    }
    uint32_t revcpySize = 0;
    if (!AskStrategy(strategy, STRATEGY_REVCPY_SIZE, &revcpySize)) {
        return 0;
    }
    if (words != nullptr) {
        *words = revcpySize;
    }
    return 1;
}

}  // namespace CLIPDR
