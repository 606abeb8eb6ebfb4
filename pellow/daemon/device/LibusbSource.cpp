/*
 * Maps UsbSource onto libusb. There is one context, made by init and ended by exit, and one
 * hotplug registration whose events reach a single stored function. The per-device queries cast
 * the opaque reference back to a libusb_device. Every call uses m_context, so init must come
 * before register_hotplug and handle_events, and exit comes last.
 */
#include <sys/time.h>

#include "SysfsAttribute.h"
#include "UsbSource.h"

namespace pellow {
namespace {

class LibusbSource : public UsbSource {
public:
    int init() override { return libusb_init(&m_context); }
    void exit() override {
        if (m_context != nullptr) {
            libusb_exit(m_context);
            m_context = nullptr;
        }
    }
    int register_hotplug(HotplugFn fn, void* arg) override {
        // Function and argument are stored before registering, because LIBUSB_HOTPLUG_ENUMERATE
        // reports devices already attached during the register call itself.
        m_fn = fn;
        m_arg = arg;
        int ret = libusb_hotplug_register_callback(
            m_context,
            static_cast<libusb_hotplug_event>(LIBUSB_HOTPLUG_EVENT_DEVICE_ARRIVED |
                                              LIBUSB_HOTPLUG_EVENT_DEVICE_LEFT),
            LIBUSB_HOTPLUG_ENUMERATE, LIBUSB_HOTPLUG_MATCH_ANY, LIBUSB_HOTPLUG_MATCH_ANY,
            LIBUSB_HOTPLUG_MATCH_ANY, &LibusbSource::callback, this, &m_handle);
        if (ret == LIBUSB_SUCCESS) {
            // The flag lets deregister_hotplug be called without a prior successful registration,
            // or twice.
            m_registered = true;
        }
        return ret;
    }
    void deregister_hotplug() override {
        if (m_registered) {
            libusb_hotplug_deregister_callback(m_context, m_handle);
            m_registered = false;
        }
    }
    int handle_events(int timeout_ms) override {
        // For example, 1500 ms becomes {1 s, 500000 us}.
        timeval tv{timeout_ms / 1000, (timeout_ms % 1000) * 1000};
        return libusb_handle_events_timeout_completed(m_context, &tv, nullptr);
    }
    void interrupt() override {
        if (m_context != nullptr) {
            // This wakes a thread blocked in handle_events before its timeout.
            libusb_interrupt_event_handler(m_context);
        }
    }
    uint8_t bus_number(UsbDeviceRef device) override { return libusb_get_bus_number(dev(device)); }
    int port_numbers(UsbDeviceRef device, uint8_t* ports, int len) override {
        return libusb_get_port_numbers(dev(device), ports, len);
    }
    uint8_t device_address(UsbDeviceRef device) override {
        return libusb_get_device_address(dev(device));
    }
    int device_descriptor(UsbDeviceRef device, libusb_device_descriptor* descriptor) override {
        return libusb_get_device_descriptor(dev(device), descriptor);
    }
    int device_speed(UsbDeviceRef device) override { return libusb_get_device_speed(dev(device)); }
    int product_attribute(UsbDeviceRef device, char* value, int len) override {
        // The product text is read from sysfs, located by bus number and device address.
        return get_sysfs_attribute(bus_number(device), device_address(device), "product", value,
                                   len);
    }

private:
    static libusb_device* dev(UsbDeviceRef device) { return static_cast<libusb_device*>(device); }
    static int LIBUSB_CALL callback(libusb_context*, libusb_device* device,
                                    libusb_hotplug_event event, void* self) {
        auto* source = static_cast<LibusbSource*>(self);
        // Any other event reaches the function as 0.
        int kind = event == LIBUSB_HOTPLUG_EVENT_DEVICE_ARRIVED ? kUsbDeviceArrived
                   : event == LIBUSB_HOTPLUG_EVENT_DEVICE_LEFT  ? kUsbDeviceLeft
                                                                : 0;
        source->m_fn(device, kind, source->m_arg);
        // Returning 0 keeps the callback registered with libusb.
        return 0;
    }

    libusb_context* m_context = nullptr;
    libusb_hotplug_callback_handle m_handle = 0;
    bool m_registered = false;
    HotplugFn m_fn = nullptr;
    void* m_arg = nullptr;
};

}  // namespace

// Outside this file, this is the only way to get the source; the caller owns it.
std::unique_ptr<UsbSource> make_libusb_source() {
    return std::make_unique<LibusbSource>();
}

}  // namespace pellow
