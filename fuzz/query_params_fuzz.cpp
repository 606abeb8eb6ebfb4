// Query strings of the local agent's control endpoint.
#include <cstddef>
#include <cstdint>
#include <string>

#include "Torvin/Params.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string query(reinterpret_cast<const char*>(data), size);
    Params params;
    int result = params.ParseQuery(query);
    // Success needs an operation name; a value that did not decode refuses
    // the query even when one was found.
    if (result == 0 && params.op.empty()) {
        __builtin_trap();
    }
    if (params.op.empty() && result != -1) {
        __builtin_trap();
    }
    // No decoded value holds a zero byte.
    for (const std::string* text : {&params.op, &params.token, &params.type, &params.callback}) {
        if (text->find('\0') != std::string::npos) {
            __builtin_trap();
        }
    }
    for (const std::string& arg : params.args) {
        if (arg.find('\0') != std::string::npos) {
            __builtin_trap();
        }
    }
    for (char c : params.token) {
        if (c >= 'a' && c <= 'z') {
            __builtin_trap();
        }
    }
    return 0;
}
