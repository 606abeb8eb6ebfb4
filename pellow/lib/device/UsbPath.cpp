/*
 * Renders a packed id as bus-id text: the bus, then a dash before the first port and dots before
 * the later ones, stopping at the first zero byte. The calloc'd buffer is released with
 * usbpath_free_text.
 */
#include "UsbPath.h"

#include <cstdio>
#include <cstdlib>

namespace pellow {

char* usbpath_to_text(uint64_t id) {
    constexpr size_t kSize = 32;
    char* text = static_cast<char*>(calloc(kSize, 1));
    if (text == nullptr) {
        return nullptr;
    }
    unsigned bus = static_cast<unsigned>(id & 0xff);
    if (bus == 0) {
        return text;
    }
    // Example: 0x020301 writes "1", then "-3", then ".2", and stops at byte 3, which is zero.
    int used = snprintf(text, kSize, "%u", bus);
    for (int level = 1; level < 8 && used > 0 && static_cast<size_t>(used) < kSize; ++level) {
        unsigned port = static_cast<unsigned>((id >> (8 * level)) & 0xff);
        if (port == 0) {
            break;
        }
        used += snprintf(text + used, kSize - static_cast<size_t>(used), "%c%u",
                         level == 1 ? '-' : '.', port);
    }
    return text;
}

void usbpath_free_text(char* text) {
    free(text);
}

}  // namespace pellow
