/*
 * Finds a local USB device by its packed id. It walks libusb's device list, compares each device's
 * bus number and port path with the bytes of the id, and then copies the descriptor and speed into
 * a UsbDevice. The context from libusb_init in the constructor serves every listing and is
 * released in the destructor. usb_path_matches holds the matching rule alone, on plain bus and
 * port values.
 */
#include "UsbDeviceUtils.h"

#include <new>

#include "PellowLog.h"

namespace pellow {

// Byte 0 of the id is the bus and byte i+1 is the i-th port. For example, id 0x020301 matches bus
// 1 with ports {3, 2} (n = 2), since id >> 24 is 0. With ports {3} (n = 1) it fails, since id >>
// 16 is 2, so a hub never matches a device below it. The n == 7 test comes first because a shift
// by 64 bits is undefined.
bool usb_path_matches(uint8_t bus, const uint8_t* ports, int n, uint64_t id) {
    if (bus != (id & 0xff) || n < 0 || n > 7) {
        return false;
    }
    for (int i = 0; i < n; ++i) {
        if (ports[i] != ((id >> (8 * (i + 1))) & 0xff)) {
            return false;
        }
    }
    return n == 7 || (id >> (8 * (n + 1))) == 0;
}

UsbDeviceUtils::UsbDeviceUtils() {
    if (libusb_init(&m_usb_ctx) != 0) {
        PELLOW_LOGE("libusb init failed");
        throw std::bad_alloc();
    }
}

UsbDeviceUtils::~UsbDeviceUtils() {
    libusb_exit(m_usb_ctx);
}

// Seven ports fill the rest of the id. libusb returns an error for a deeper path, and any error
// counts as no match.
bool UsbDeviceUtils::check_device_id(libusb_device* device, uint64_t id) {
    uint8_t ports[7];
    int n = libusb_get_port_numbers(device, ports, sizeof(ports));
    if (n < 0) {
        PELLOW_LOGE("libusb get port numbers failed, ret=%d", n);
        return false;
    }
    return usb_path_matches(libusb_get_bus_number(device), ports, n, id);
}

// Returns the first match in list order. The pointer belongs to the list and is valid only while
// that list is held.
libusb_device* UsbDeviceUtils::find_device_by_id(libusb_device** list, ssize_t count, uint64_t id) {
    for (ssize_t i = 0; i < count; ++i) {
        if (check_device_id(list[i], id)) {
            return list[i];
        }
    }
    return nullptr;
}

// Returns null when listing fails, when nothing matches, when the descriptor cannot be read, when
// the speed lies outside low to super speed, or when allocation throws. The UsbDevice holds
// copies, never the libusb_device.
std::shared_ptr<UsbDevice> UsbDeviceUtils::create_device(uint64_t id) {
    libusb_device** list = nullptr;
    ssize_t count = libusb_get_device_list(m_usb_ctx, &list);
    if (count < 0) {
        PELLOW_LOGE("libusb get device list failed, ret=%d", static_cast<int>(count));
        return nullptr;
    }
    std::shared_ptr<UsbDevice> result;
    libusb_device* found = find_device_by_id(list, count, id);
    if (found == nullptr) {
        PELLOW_LOGE("device was not found, device id=%lu", static_cast<unsigned long>(id));
    } else {
        libusb_device_descriptor desc{};
        int speed = libusb_get_device_speed(found);
        if (libusb_get_device_descriptor(found, &desc) != 0) {
            PELLOW_LOGE("device was not found, device id=%lu", static_cast<unsigned long>(id));
        } else if (speed < LIBUSB_SPEED_LOW || speed > LIBUSB_SPEED_SUPER) {
            PELLOW_LOGE("device pvid=%04x:%04x, speed=%d, is not support", desc.idVendor,
                        desc.idProduct, speed);
        } else {
            try {
                result = std::make_shared<UsbDevice>(id, speed, desc);
            } catch (const std::exception& e) {
                PELLOW_LOGE("allocate UsbDevice failed, %s", e.what());
            }
        }
    }
    // Passing 1 also unrefs every listed device, which is why only copies leave this function.
    libusb_free_device_list(list, 1);
    return result;
}

}  // namespace pellow
