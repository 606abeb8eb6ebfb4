#include "FakeUsbSource.h"

#include <chrono>
#include <cstring>
#include <sstream>

#include "PellowProtocol.h"

namespace pellowtest {

uint64_t FakeDevice::id() const {
    return pellow::pack_device_id(bus, ports.data(), static_cast<int>(ports.size()));
}

// Reads "bus ports vid pid speed product"; for example "1 2 0x1234 0x0001 3 Disk A" gives bus 1,
// ports {2}, vid 0x1234, pid 0x0001, speed 3 and product "Disk A". It returns false only when one
// of the first five fields is missing; a port or hex field that is not a number makes stoul throw.
bool ParseFakeDevice(const std::string& line, FakeDevice& device) {
    std::istringstream in(line);
    unsigned bus = 0;
    std::string ports, vid, pid;
    int speed = 0;
    if (!(in >> bus >> ports >> vid >> pid >> speed)) {
        return false;
    }
    device.bus = static_cast<uint8_t>(bus);
    device.ports.clear();
    // "-" means no ports, and "3.2" gives {3, 2}.
    if (ports != "-") {
        std::istringstream parts(ports);
        std::string part;
        while (std::getline(parts, part, '.')) {
            device.ports.push_back(static_cast<uint8_t>(std::stoul(part)));
        }
    }
    device.vid = static_cast<uint16_t>(std::stoul(vid, nullptr, 16));
    device.pid = static_cast<uint16_t>(std::stoul(pid, nullptr, 16));
    device.speed = speed;
    std::string product;
    std::getline(in, product);
    if (!product.empty() && product[0] == ' ') {
        product.erase(0, 1);
    }
    // A product of "-" makes product_attribute return -1.
    device.has_product = product != "-";
    device.product = product;
    return true;
}

void FakeUsbSource::Plug(const FakeDevice& device) {
    std::lock_guard<std::mutex> lock(m_mutex);
    // A queued event shares ownership, so the device outlives its removal from the present list
    // until the event is delivered.
    auto held = std::make_shared<FakeDevice>(device);
    m_present.push_back(held);
    // Before registration no event is queued, because register_hotplug reports every present
    // device itself.
    if (m_fn != nullptr) {
        m_events.push_back({held, pellow::kUsbDeviceArrived});
        m_wake.notify_all();
    }
}

void FakeUsbSource::Unplug(uint64_t id) {
    std::lock_guard<std::mutex> lock(m_mutex);
    // Only the first device with a matching id goes; an unknown id changes nothing.
    for (auto it = m_present.begin(); it != m_present.end(); ++it) {
        if ((*it)->id() == id) {
            if (m_fn != nullptr) {
                m_events.push_back({*it, pellow::kUsbDeviceLeft});
                m_wake.notify_all();
            }
            m_present.erase(it);
            return;
        }
    }
}

int FakeUsbSource::register_hotplug(HotplugFn fn, void* arg) {
    std::list<std::shared_ptr<FakeDevice>> present;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_fn = fn;
        m_arg = arg;
        // The copy lets callbacks run unlocked, so a callback may call Plug without blocking on
        // the mutex.
        present = m_present;
    }
    for (auto& device : present) {
        fn(device.get(), pellow::kUsbDeviceArrived, arg);
    }
    return 0;
}

void FakeUsbSource::deregister_hotplug() {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_fn = nullptr;
    m_events.clear();
}

int FakeUsbSource::handle_events(int timeout_ms) {
    std::unique_lock<std::mutex> lock(m_mutex);
    m_wake.wait_for(lock, std::chrono::milliseconds(timeout_ms),
                    [this] { return !m_events.empty() || m_interrupted; });
    // The interrupt flag is consumed, so the next call waits again.
    m_interrupted = false;
    while (!m_events.empty() && m_fn != nullptr) {
        Event event = m_events.front();
        m_events.pop_front();
        HotplugFn fn = m_fn;
        void* arg = m_arg;
        // The lock is released around each callback, and m_fn is rechecked after it, so
        // deregistering stops delivery of the rest.
        lock.unlock();
        fn(event.device.get(), event.kind, arg);
        lock.lock();
    }
    return 0;
}

void FakeUsbSource::interrupt() {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_interrupted = true;
    m_wake.notify_all();
}

static FakeDevice* fake(pellow::UsbDeviceRef device) {
    return static_cast<FakeDevice*>(device);
}

uint8_t FakeUsbSource::bus_number(pellow::UsbDeviceRef device) {
    return fake(device)->bus;
}

int FakeUsbSource::port_numbers(pellow::UsbDeviceRef device, uint8_t* ports, int len) {
    auto& own = fake(device)->ports;
    if (static_cast<int>(own.size()) > len) {
        // Nothing is copied when the buffer is too short.
        return LIBUSB_ERROR_OVERFLOW;
    }
    memcpy(ports, own.data(), own.size());
    return static_cast<int>(own.size());
}

uint8_t FakeUsbSource::device_address(pellow::UsbDeviceRef device) {
    return fake(device)->address;
}

int FakeUsbSource::device_descriptor(pellow::UsbDeviceRef device, libusb_device_descriptor* d) {
    memset(d, 0, sizeof(*d));
    d->bLength = 18;
    d->bDescriptorType = 1;
    d->idVendor = fake(device)->vid;
    d->idProduct = fake(device)->pid;
    return 0;
}

int FakeUsbSource::device_speed(pellow::UsbDeviceRef device) {
    return fake(device)->speed;
}

int FakeUsbSource::product_attribute(pellow::UsbDeviceRef device, char* value, int len) {
    if (!fake(device)->has_product) {
        return -1;
    }
    const std::string& text = fake(device)->product;
    // At most len bytes are copied, and no terminating NUL is added.
    int n = static_cast<int>(text.size()) < len ? static_cast<int>(text.size()) : len;
    memcpy(value, text.data(), static_cast<size_t>(n));
    return n;
}

}  // namespace pellowtest
