// pellowd's record of one local USB device.
#pragma once

#include <libusb.h>

#include <cstdint>
#include <string>

namespace pellow {

// A device goes from kMapLocal to kMapMapping when an attach order is sent, to kMapMapped on
// success, to kMapUnmapping when a release is sent, and back to kMapLocal; clients receive these
// values as numbers.
enum UsbMapStatus { kMapLocal = 0, kMapMapping = 1, kMapMapped = 2, kMapUnmapping = 3 };

class UsbDevice {
public:
    UsbDevice(uint64_t id, uint32_t speed, const libusb_device_descriptor* descriptor,
              const std::string& product);
    uint64_t get_id() const { return m_id; }
    uint32_t get_speed() const { return m_speed; }
    const libusb_device_descriptor& get_dev_desc() const { return m_descriptor; }
    const std::string& get_product_name() const { return m_product; }
    // Read and written on the event-loop thread only.
    int get_map_status() const { return m_map_status; }
    bool set_map_status(int status);

private:
    const uint64_t m_id;
    const uint32_t m_speed;
    libusb_device_descriptor m_descriptor;
    const std::string m_product;
    // Every device starts local.
    int m_map_status = kMapLocal;
};

}  // namespace pellow
