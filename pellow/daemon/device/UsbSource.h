// The device manager reaches the USB bus through this seam: libusb on a real
// machine, a scripted bus in tests (which have no USB devices).
#pragma once

#include <libusb.h>

#include <cstdint>
#include <memory>

namespace pellow {

// The source's own handle of one device, valid during a hot-plug callback.
using UsbDeviceRef = void*;

enum UsbHotplugEvent { kUsbDeviceArrived = 1, kUsbDeviceLeft = 2 };

class UsbSource {
public:
    using HotplugFn = void (*)(UsbDeviceRef device, int event, void* arg);
    virtual ~UsbSource() = default;
    // libusb's codes: 0 or negative.
    virtual int init() = 0;
    virtual void exit() = 0;
    // Reports every device already present as arrived before it returns.
    virtual int register_hotplug(HotplugFn fn, void* arg) = 0;
    virtual void deregister_hotplug() = 0;
    // Waits up to timeout_ms for bus events and runs their callbacks.
    virtual int handle_events(int timeout_ms) = 0;
    // Makes a waiting handle_events return at once.
    virtual void interrupt() = 0;
    virtual const char* error_name(int code) { return libusb_error_name(code); }

    virtual uint8_t bus_number(UsbDeviceRef device) = 0;
    virtual int port_numbers(UsbDeviceRef device, uint8_t* ports, int len) = 0;
    virtual uint8_t device_address(UsbDeviceRef device) = 0;
    virtual int device_descriptor(UsbDeviceRef device, libusb_device_descriptor* descriptor) = 0;
    virtual int device_speed(UsbDeviceRef device) = 0;
    // The "product" attribute's bytes (at most len, no terminating zero), or -1.
    virtual int product_attribute(UsbDeviceRef device, char* value, int len) = 0;
};

std::unique_ptr<UsbSource> make_libusb_source();

}  // namespace pellow
