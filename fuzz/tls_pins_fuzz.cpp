// The user's pin file of trusted server certificates: whatever it holds, the
// parser keeps only well-formed pins, and what it keeps survives a rewrite.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "Torvin/TlsTrust.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string text(reinterpret_cast<const char*>(data), size);
    auto pins = torvin::TlsTrust::ParsePins(text);
    for (const auto& pin : pins) {
        if (pin.second.size() != 64 || pin.first.empty() || pin.first.size() > size) {
            abort();
        }
    }
    if (torvin::TlsTrust::ParsePins(torvin::TlsTrust::FormatPins(pins)) != pins) {
        abort();
    }
    return 0;
}
