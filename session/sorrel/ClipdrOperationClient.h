// The engine as the library makes it: the copy policy decides what may go to
// the desktop.
#pragma once

#include "ClipdrOperation.h"

namespace CLIPDR {

class CClipdrOperationClient : public CClipdrOperation {
public:
    CClipdrOperationClient() = default;
    ~CClipdrOperationClient() override;

    // 1 when a host type may be offered to (and read by) the desktop.
    uint32_t CheckRule(uint32_t hostType) override;
    // 1 with *words set when text to the desktop is limited to that many
    // units; 0 when no limit applies or the policy cannot be read.
    uint32_t AllowFewStr(uint32_t* words) override;
};

}  // namespace CLIPDR
