// Query strings of the local agent's control endpoint.
#include <cstddef>
#include <cstdint>
#include <string>

#include "Torvin/Params.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string query(reinterpret_cast<const char*>(data), size);
    Params params;
    int result = params.ParseQuery(query);
    // The result says whether an operation name was found.
    if ((result == 0) == params.op.empty()) {
        __builtin_trap();
    }
    for (char c : params.token) {
        if (c >= 'a' && c <= 'z') {
            __builtin_trap();
        }
    }
    return 0;
}
