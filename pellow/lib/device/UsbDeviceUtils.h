// Finding a local USB device by its packed id (bus byte, then the port path)
// through libusb.
#pragma once

#include <libusb.h>

#include <cstdint>
#include <memory>

#include "UsbDevice.h"

namespace pellow {

// Whether a device on bus `bus` reached through `ports` (n of them) has the
// packed id: the same bus, the same ports and nothing further in the id, so a
// hub on the way never matches.
bool usb_path_matches(uint8_t bus, const uint8_t* ports, int n, uint64_t id);

class UsbDeviceUtils {
public:
    // Throws std::bad_alloc when libusb cannot start, so that no client is
    // made without it.
    UsbDeviceUtils();
    virtual ~UsbDeviceUtils();
    UsbDeviceUtils(const UsbDeviceUtils&) = delete;
    UsbDeviceUtils& operator=(const UsbDeviceUtils&) = delete;

    std::shared_ptr<UsbDevice> create_device(uint64_t id);
    static bool check_device_id(libusb_device* device, uint64_t id);
    static libusb_device* find_device_by_id(libusb_device** list, ssize_t count, uint64_t id);

protected:
    libusb_context* m_usb_ctx = nullptr;
};

}  // namespace pellow
