/*
 * Holds a device's id, speed, descriptor (non-null), product name and map status.
 */
#include "UsbDevice.h"

namespace pellow {

UsbDevice::UsbDevice(uint64_t id, uint32_t speed, const libusb_device_descriptor* descriptor,
                     const std::string& product)
    : m_id(id), m_speed(speed), m_descriptor(*descriptor), m_product(product) {}

bool UsbDevice::set_map_status(int status) {
    // Out-of-range statuses are refused, keeping the old one.
    if (status < kMapLocal || status > kMapUnmapping) {
        return false;
    }
    m_map_status = status;
    return true;
}

}  // namespace pellow
