// A scripted USB bus for the tests: devices present at start, and arrivals
// and departures delivered on the hot-plug thread like libusb's callbacks.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "UsbSource.h"

namespace pellowtest {

struct FakeDevice {
    uint8_t bus = 1;
    std::vector<uint8_t> ports;
    uint8_t address = 2;
    uint16_t vid = 0;
    uint16_t pid = 0;
    int speed = 3;
    bool has_product = true;
    std::string product;
    uint64_t id() const;
};

// "bus ports vid pid speed product": 1 2.3 0x1234 0x5678 3 Flash Disk
// ("-" as ports for a root-hub device, "-" as product for none).
bool ParseFakeDevice(const std::string& line, FakeDevice& device);

class FakeUsbSource : public pellow::UsbSource {
public:
    void Plug(const FakeDevice& device);
    void Unplug(uint64_t id);
    int init_result = 0;

    int init() override { return init_result; }
    void exit() override {}
    int register_hotplug(HotplugFn fn, void* arg) override;
    void deregister_hotplug() override;
    int handle_events(int timeout_ms) override;
    void interrupt() override;

    uint8_t bus_number(pellow::UsbDeviceRef device) override;
    int port_numbers(pellow::UsbDeviceRef device, uint8_t* ports, int len) override;
    uint8_t device_address(pellow::UsbDeviceRef device) override;
    int device_descriptor(pellow::UsbDeviceRef device, libusb_device_descriptor* d) override;
    int device_speed(pellow::UsbDeviceRef device) override;
    int product_attribute(pellow::UsbDeviceRef device, char* value, int len) override;

private:
    struct Event {
        std::shared_ptr<FakeDevice> device;
        int kind;
    };
    std::mutex m_mutex;
    std::condition_variable m_wake;
    std::list<std::shared_ptr<FakeDevice>> m_present;
    std::deque<Event> m_events;
    bool m_interrupted = false;
    HotplugFn m_fn = nullptr;
    void* m_arg = nullptr;
};

}  // namespace pellowtest
