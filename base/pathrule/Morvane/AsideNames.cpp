/*
 * Builds random names beside a given name for aside entries and for root's cells, and recognises
 * names of either shape. Both shapes are ".", the name, ".", 16 lowercase hex digits from
 * RandomHex, then kAsideEnd or kCellEnd.
 */
#include "Morvane/AsideNames.h"

#include <sys/random.h>

#include <cstring>

namespace morvane {
namespace shared {

std::string RandomHex() {
    unsigned char bytes[8];
    // A short read or an error gives "", which AsideName and CellName pass on as their failure.
    if (getrandom(bytes, sizeof(bytes), 0) != static_cast<ssize_t>(sizeof(bytes))) {
        return std::string();
    }
    static const char kHex[] = "0123456789abcdef";
    std::string hex;
    for (unsigned char b : bytes) {
        // High nibble first: the byte 0xa7 gives "a7".
        hex += kHex[b >> 4];
        hex += kHex[b & 15];
    }
    return hex;
}

std::string AsideName(const std::string& name) {
    const std::string hex = RandomHex();
    return hex.empty() ? std::string() : "." + name + "." + hex + kAsideEnd;
}

std::string CellName(const std::string& name) {
    const std::string hex = RandomHex();
    return hex.empty() ? std::string() : "." + name + "." + hex + kCellEnd;
}

bool IsCellName(const char* name, bool* earlier) {
    const size_t size = strlen(name);
    // The cell ending is tried first; *earlier is set only by whichever ending matches with valid
    // hex.
    for (const char* end : {kCellEnd, kAsideEnd}) {
        const size_t tail = strlen(end);
        // The minimum is a dot, one name character, a dot, 16 digits and the ending.
        // ".x.0123456789abcdef.cell" has 24 bytes, and its separating dot sits at 24 − 5 − 17 = 2.
        if (name[0] != '.' || size < 1 + 1 + 1 + 16 + tail ||
            strcmp(name + size - tail, end) != 0 || name[size - tail - 17] != '.') {
            continue;
        }
        bool hex = true;
        for (size_t i = size - tail - 16; i < size - tail; ++i) {
            // Only lowercase hex passes, as RandomHex makes.
            hex = hex && ((name[i] >= '0' && name[i] <= '9') || (name[i] >= 'a' && name[i] <= 'f'));
        }
        if (hex) {
            if (earlier != nullptr) {
                *earlier = end != kCellEnd;
            }
            return true;
        }
    }
    return false;
}

}  // namespace shared
}  // namespace morvane
