// The bus-id text of a packed device id, as the kernel's USB/IP names devices.
#pragma once

#include <cstdint>

namespace pellow {

// A new 32-byte text ("1-3.2"), empty for a bus byte of 0; NULL when it cannot
// be allocated. Freed with usbpath_free_text.
char* usbpath_to_text(uint64_t id);
void usbpath_free_text(char* text);

}  // namespace pellow
