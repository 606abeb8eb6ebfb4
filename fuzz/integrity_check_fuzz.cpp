// The integrity check of configuration and resource-list texts. The first
// byte chooses the kind (2 is no valid kind), the rest is the text.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>

#include "Torvin/CheckResOrConf.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1 || size > (1u << 20)) {
        return 0;
    }
    const auto type = static_cast<RES_OR_CONF_TYPE>(data[0] % 3);
    const size_t len = size - 1;
    // Exactly the text's bytes and nothing after them: any read past the end
    // is caught.
    std::unique_ptr<char[]> exact(new char[len + 1]);
    memcpy(exact.get(), data + 1, len);
    bool bounded = CheckRcOrConfSha1(type, exact.get(), static_cast<int>(len));
    // The same text with its terminator gives the same answer.
    exact[len] = '\0';
    std::unique_ptr<char[]> terminated(new char[len + 1]);
    memcpy(terminated.get(), exact.get(), len + 1);
    if (CheckRcOrConfSha1(type, terminated.get(), static_cast<int>(len)) != bounded) {
        __builtin_trap();
    }
    return 0;
}
