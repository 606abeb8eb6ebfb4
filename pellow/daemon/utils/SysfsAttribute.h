#pragma once

namespace pellow {

// Reads a sysfs attribute of the USB device at bus/address into value (at
// most len bytes, no terminating zero): the number of bytes, or -1.
int get_sysfs_attribute(int bus, int address, const char* attribute, char* value, int len);

}  // namespace pellow
