// A local USB device found for redirection: its packed id and what libusb
// reported of it when it was found.
#pragma once

#include <libusb.h>

#include <cstdint>

namespace pellow {

class UsbDevice {
public:
    UsbDevice(uint64_t id, int speed, const libusb_device_descriptor& desc)
        : m_id(id), m_desc(desc), m_speed(speed) {}
    uint64_t get_id() const { return m_id; }
    const libusb_device_descriptor& get_dev_desc() const { return m_desc; }
    int get_speed() const { return m_speed; }

private:
    uint64_t m_id;
    libusb_device_descriptor m_desc;
    int m_speed;
};

}  // namespace pellow
