/*
 * Keeps a mutex-guarded table of the local USB devices up to date from hot-plug events. start
 * initialises the source and registers hotplug_cb, which reports the devices already present at
 * once. It then starts run on a thread of its own, where handle_events delivers later events to
 * the same callback. Each arrival becomes a UsbDevice (an id from bus and port chain, the
 * descriptor, the speed and the product name), goes into the table and is passed to
 * on_device_arrived. Each departure is looked up by the same id, passed to on_device_left and then
 * taken out; stop interrupts and joins the thread before the registration and the source are
 * undone.
 */
#include "UsbDeviceManager.h"

#include <cstring>
#include <new>

#include "PellowLog.h"
#include "PellowProtocol.h"

namespace pellow {

namespace {
// The hot-plug wait of an idle daemon: hot-plug events end it, and stop()
// interrupts it, so it need not wake by itself more than once a minute.
constexpr int kEventWaitMs = 60000;
}  // namespace

UsbDeviceManager::UsbDeviceManager(UsbSource& source) : m_source(source) {}

UsbDeviceManager::~UsbDeviceManager() {
    // The subclass has already stopped; this only covers a manager used alone.
    stop();
}

// The id depends only on where the device sits (its bus and at most seven port numbers), so a
// departing device is found again from its handle; 0 is returned when it cannot be worked out.
uint64_t UsbDeviceManager::device_id_of(UsbDeviceRef device) {
    if (device == nullptr) {
        PELLOW_LOGE("parament udev can't be null");
        return 0;
    }
    uint8_t ports[7] = {0};
    int count = m_source.port_numbers(device, ports, 7);
    if (count < 0) {
        PELLOW_LOGE("libusb get port numbers failed, ret=%d", count);
        return 0;
    }
    return pack_device_id(m_source.bus_number(device), ports, count);
}

// A failed attribute read still gives a name, "Unknown"; only a failed allocation gives null. The
// descriptor is read only for the log.
std::shared_ptr<std::string> UsbDeviceManager::get_product_string(UsbDeviceRef device) {
    libusb_device_descriptor descriptor{};
    m_source.device_descriptor(device, &descriptor);
    char buffer[256] = {0};
    int n = m_source.product_attribute(device, buffer, 256);
    std::string text;
    if (n < 0) {
        PELLOW_LOGE("get product attribute failed, pvid=%04x:%04x", descriptor.idVendor,
                    descriptor.idProduct);
        text = "Unknown";
    } else {
        // At most 255 bytes are kept, and only up to the first newline: for the 13 bytes "USB
        // Keyboard\n" the length becomes 12.
        size_t length = static_cast<size_t>(n > 255 ? 255 : n);
        const void* newline = memchr(buffer, '\n', length);
        if (newline != nullptr) {
            length = static_cast<size_t>(static_cast<const char*>(newline) - buffer);
        }
        text.assign(buffer, length);
    }
    try {
        return std::make_shared<std::string>(text);
    } catch (const std::exception& e) {
        PELLOW_LOGE("allocate product string failed, %s, %s", e.what(), text.c_str());
        return nullptr;
    }
}

std::shared_ptr<UsbDevice> UsbDeviceManager::create_devobj(UsbDeviceRef device) {
    uint64_t id = device_id_of(device);
    libusb_device_descriptor descriptor{};
    m_source.device_descriptor(device, &descriptor);
    int speed = m_source.device_speed(device);
    // libusb's speeds run LOW through SUPER here, so an unknown speed (0) or one above SuperSpeed
    // makes no record at all.
    if (speed < LIBUSB_SPEED_LOW || speed > LIBUSB_SPEED_SUPER) {
        PELLOW_LOGE("device(id=0x%lx) pvid=%04x:%04x, speed=%d, is not support, udev=%p",
                    static_cast<unsigned long>(id), descriptor.idVendor, descriptor.idProduct,
                    speed, device);
        return nullptr;
    }
    auto product = get_product_string(device);
    if (!product) {
        PELLOW_LOGE("get product string failed");
        return nullptr;
    }
    try {
        return std::make_shared<UsbDevice>(id, static_cast<uint32_t>(speed), &descriptor, *product);
    } catch (const std::exception& e) {
        PELLOW_LOGE("allocate UsbDevice failed, %s", e.what());
        return nullptr;
    }
}

void UsbDeviceManager::add_device(const std::shared_ptr<UsbDevice>& device) {
    std::lock_guard<std::mutex> lock(m_devices_mutex);
    // emplace leaves an existing entry alone and reports that in inserted.second, so the branch
    // below overwrites it explicitly.
    auto inserted = m_devices.emplace(device->get_id(), device);
    if (!inserted.second) {
        // A port whose earlier device was never reported as left: the new
        // device takes the id over.
        PELLOW_LOGE("[Not expected to happen] device exist in map, id=0x%lx",
                    static_cast<unsigned long>(device->get_id()));
        inserted.first->second = device;
    }
}

void UsbDeviceManager::remove_device(const std::shared_ptr<UsbDevice>& device) {
    std::lock_guard<std::mutex> lock(m_devices_mutex);
    auto it = m_devices.find(device->get_id());
    // Erases only when the entry is this very object, so a stale departure cannot drop a newer
    // device that took the id over in add_device.
    if (it != m_devices.end() && it->second == device) {
        m_devices.erase(it);
    }
}

std::shared_ptr<UsbDevice> UsbDeviceManager::find_device(uint64_t id) {
    std::lock_guard<std::mutex> lock(m_devices_mutex);
    auto it = m_devices.find(id);
    return it == m_devices.end() ? nullptr : it->second;
}

void UsbDeviceManager::get_devices(std::list<std::shared_ptr<UsbDevice>>& list) {
    std::lock_guard<std::mutex> lock(m_devices_mutex);
    for (auto& entry : m_devices) {
        list.push_back(entry.second);
    }
}

void UsbDeviceManager::device_arrived(UsbDeviceRef dev) {
    auto device = create_devobj(dev);
    if (!device) {
        PELLOW_LOGE("create UsbDevice failed, udev=%p", dev);
        return;
    }
    PELLOW_LOGI("[device arrived] id=0x%lx, pvid=%04x:%04x",
                static_cast<unsigned long>(device->get_id()), device->get_dev_desc().idVendor,
                device->get_dev_desc().idProduct);
    // Added before the hook runs, so a subclass reacting to the arrival already finds the device
    // with find_device.
    add_device(device);
    on_device_arrived(device);
    PELLOW_LOGI("device arrived end");
}

void UsbDeviceManager::device_left(UsbDeviceRef dev) {
    uint64_t id = device_id_of(dev);
    auto device = find_device(id);
    if (!device) {
        PELLOW_LOGE("device not found, id=0x%lx", static_cast<unsigned long>(id));
        return;
    }
    PELLOW_LOGI("[device left], id=0x%lx, pvid=%04x:%04x", static_cast<unsigned long>(id),
                device->get_dev_desc().idVendor, device->get_dev_desc().idProduct);
    on_device_left(device);
    remove_device(device);
}

// Runs on the thread calling register_hotplug for devices already present, otherwise inside
// handle_events on the listener thread; manager is the this pointer given at registration, and
// events other than these two are ignored.
void UsbDeviceManager::hotplug_cb(UsbDeviceRef device, int event, void* manager) {
    if (device == nullptr || manager == nullptr) {
        PELLOW_LOGE("libusb hotplug_cb invalid param, device=%p, user_data=%p", device, manager);
        return;
    }
    auto* self = static_cast<UsbDeviceManager*>(manager);
    if (event == kUsbDeviceArrived) {
        self->device_arrived(device);
    } else if (event == kUsbDeviceLeft) {
        self->device_left(device);
    }
}

int UsbDeviceManager::start() {
    if (m_running) {
        PELLOW_LOGE("can't run two instance of usb device manager");
        return PELLOW_ERR_FAILED;
    }
    int ret = m_source.init();
    if (ret < 0) {
        PELLOW_LOGE("libusb init failed, ret=%d, %s", ret, m_source.error_name(ret));
        return PELLOW_ERR_EVENT_BASE;
    }
    m_initialised = true;
    ret = m_source.register_hotplug(&UsbDeviceManager::hotplug_cb, this);
    if (ret < 0) {
        PELLOW_LOGE("libusb hotplug register failed, ret=%d, %s", ret, m_source.error_name(ret));
        m_source.exit();
        m_initialised = false;
        return ret;
    }
    m_running = true;
    try {
        m_thread.reset(new std::thread(&UsbDeviceManager::run, this));
    } catch (const std::exception&) {
        m_running = false;
        m_source.deregister_hotplug();
        m_source.exit();
        m_initialised = false;
        return PELLOW_ERR_THREAD;
    }
    return PELLOW_OK;
}

void UsbDeviceManager::run() {
    PELLOW_LOGI("entry hotplug listener thread");
    while (m_running) {
        // Waits at most a minute. Both 0 and LIBUSB_ERROR_INTERRUPTED continue the loop, which
        // then reads m_running again. Any other code ends the thread with m_running still true,
        // which the exit log shows as 1.
        int ret = m_source.handle_events(kEventWaitMs);
        if (ret != 0 && ret != LIBUSB_ERROR_INTERRUPTED) {
            PELLOW_LOGE("handle libusb event failed, ret=%d, %s", ret, m_source.error_name(ret));
            break;
        }
    }
    PELLOW_LOGI("exit hotplug listener thread %d ", m_running ? 1 : 0);
}

void UsbDeviceManager::stop() {
    // Returns at once when nothing was started, so the destructor and a subclass may both call it.
    if (!m_running && !m_initialised) {
        return;
    }
    // Cleared before the interrupt so the woken loop exits instead of waiting again; the join
    // comes before deregistration, so no callback runs during the teardown.
    m_running = false;
    if (m_thread) {
        m_source.interrupt();
        m_thread->join();
        m_thread.reset();
    }
    m_source.deregister_hotplug();
    m_source.exit();
    m_initialised = false;
}

}  // namespace pellow
