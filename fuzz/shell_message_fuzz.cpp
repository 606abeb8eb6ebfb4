// Feeds arbitrary bytes to the shell-message reader as one received message.
// Whatever arrives, the reader touches nothing past the bytes it was given,
// refuses a header whose length reaches beyond them, and a message it
// accepts converts back to exactly the bytes that arrived.
#include <cstdint>
#include <cstring>
#include <vector>

#include "xf_shell_msg.h"

namespace {

void Check(bool condition) {
    if (!condition) {
        __builtin_trap();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) {
        Check(RdpMsg_NetworkToHost(nullptr, 0) == nullptr);
        return 0;
    }
    // An exact-size copy, so that the sanitizer sees any access past it.
    std::vector<BYTE> message(data, data + size);
    BYTE* converted = RdpMsg_NetworkToHost(message.data(), size);
    if (converted == nullptr) {
        Check(std::memcmp(message.data(), data, size) == 0);
        return 0;
    }
    CMSG_HEADER header;
    std::memcpy(&header, converted, sizeof header);
    Check(size >= kShellHeaderSize && header.length <= size - kShellHeaderSize);
    Check(RdpMsg_HostToNetwork(converted, size) == converted);
    Check(std::memcmp(message.data(), data, size) == 0);
    return 0;
}
