// The AD proxy's answer to the client's handshake: whatever arrives, a reply
// shorter than 16 bytes is no reply, and every status has a text.
#include <cstdint>
#include <cstdlib>

#include "vorn_ad_proxy.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    int32_t status = 0x5A5A5A5A;
    const uint32_t length = size > 64 ? 64 : static_cast<uint32_t>(size);
    const bool whole = vorn::AdReplyStatus(data, length, &status);
    if (whole != (length >= vorn::kAdReplyLen) || (!whole && status != 0x5A5A5A5A)) {
        abort();
    }
    if (whole && ad_handshake_status_text(status) == nullptr) {
        abort();
    }
    return 0;
}
