// The copy policy of one desktop connection: in which directions the
// clipboard may be copied, and how much text may still go to the desktop
// when that direction is closed.
#pragma once

#include <cstdint>

#include "ClipdrCommon/SorrelHost.h"

// Keys of GetStrategyValue: a key that is a mask bit answers whether the bit
// is set; the reverse-copy key answers the size.
enum StrategyKey : uint32_t {
    STRATEGY_TEXT = 1,
    STRATEGY_TO_DESKTOP = 8,
    STRATEGY_REVCPY_SIZE = 16,
};

namespace CLIPDR {

class IOperationStrategy {
public:
    virtual uint32_t Init(const SorrelStrategyInit* record) = 0;
    virtual uint32_t GetStrategyValue(uint32_t key, uint32_t* out) = 0;
    virtual uint32_t GetTextCopyLimit() = 0;
    virtual ~IOperationStrategy() = default;
};

class COperationStrategy : public IOperationStrategy {
public:
    uint32_t Init(const SorrelStrategyInit* record) override;
    // Always 0; out is left alone when null.
    uint32_t GetStrategyValue(uint32_t key, uint32_t* out) override;
    uint32_t GetTextCopyLimit() override { return m_TextCopyLimit; }
    void printStatus();

private:
    uint32_t m_mode = 0;
    uint32_t m_revcpySize = 0;
    uint32_t m_flowLimit = 0;
    uint32_t m_reserved = 0;
    uint32_t m_TextCopyLimit = 0;
};

}  // namespace CLIPDR
