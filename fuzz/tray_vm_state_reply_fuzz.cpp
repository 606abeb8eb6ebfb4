// The tray agent's answer to a progress report (update_vm_state and
// update_rc_state): whatever fennig.sock sends back is judged, never trusted.
#include <cstddef>
#include <cstdint>
#include <string>

#include "FuzzSupport.h"
#include "TupalClient.h"

// The first 8 bytes: the id the answer must carry; the rest: the answer.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static bool prepared = [] {
        fuzzsupport::PrepareProcess("tray-vm-state-reply-fuzz");
        return true;
    }();
    (void)prepared;
    int64_t id = 0;
    for (size_t i = 0; i < 8 && i < size; ++i) {
        id = static_cast<int64_t>(static_cast<uint64_t>(id) << 8 | data[i]);
    }
    const size_t skip = size < 8 ? size : 8;
    std::string reply(reinterpret_cast<const char*>(data) + skip, size - skip);
    TupalClient::HandleTrayVMStateResponse(reply, id);
    return 0;
}
