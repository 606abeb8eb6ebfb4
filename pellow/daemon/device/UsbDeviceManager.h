// The table of the USB devices on the local bus, kept up to date by hot-plug
// on a thread of its own.
#pragma once

#include <atomic>
#include <cstdint>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "UsbDevice.h"
#include "UsbSource.h"

namespace pellow {

// Abstract: a subclass supplies on_device_arrived and on_device_left. They run on the hot-plug
// thread, or on the thread calling start while register_hotplug reports the devices already
// present.
class UsbDeviceManager {
public:
    explicit UsbDeviceManager(UsbSource& source);
    virtual ~UsbDeviceManager();
    virtual int start();
    virtual void stop();

    std::shared_ptr<UsbDevice> find_device(uint64_t id);
    void get_devices(std::list<std::shared_ptr<UsbDevice>>& list);

    uint64_t device_id_of(UsbDeviceRef device);
    std::shared_ptr<std::string> get_product_string(UsbDeviceRef device);
    std::shared_ptr<UsbDevice> create_devobj(UsbDeviceRef device);
    void device_arrived(UsbDeviceRef device);
    void device_left(UsbDeviceRef device);
    static void hotplug_cb(UsbDeviceRef device, int event, void* manager);

protected:
    virtual void on_device_arrived(std::shared_ptr<UsbDevice> device) = 0;
    virtual void on_device_left(std::shared_ptr<UsbDevice> device) = 0;

private:
    void add_device(const std::shared_ptr<UsbDevice>& device);
    void remove_device(const std::shared_ptr<UsbDevice>& device);
    void run();

    UsbSource& m_source;
    std::atomic<bool> m_running{false};
    std::unique_ptr<std::thread> m_thread;
    // Keyed by the id from device_id_of and guarded by m_devices_mutex, because the hot-plug
    // thread writes it while the event loop reads it.
    std::map<uint64_t, std::shared_ptr<UsbDevice>> m_devices;
    std::mutex m_devices_mutex;
    // Set once init succeeds, so stop also undoes an init whose listener thread never ran.
    bool m_initialised = false;
};

}  // namespace pellow
