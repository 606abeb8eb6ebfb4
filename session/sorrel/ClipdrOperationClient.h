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

// What the host's calls do to the engine. Each runs under the global lock,
// finds the engine through the listener and only posts to its loop; the
// host's answer with local data goes straight into the hand-over area.
// Before initialisation or after teardown they do nothing.
uint32_t beginCopyDataToClient(uint32_t type);
uint32_t CopyClipboardDataToGuest(uint32_t type, const void* data, uint32_t size);
uint32_t cancelCopyFileToClient();
uint32_t sendClipFormatlist(const uint32_t* types, uint32_t count, uint64_t serialNum);
uint32_t getClipFormatlist();
uint32_t sendClipRelease();

}  // namespace CLIPDR
