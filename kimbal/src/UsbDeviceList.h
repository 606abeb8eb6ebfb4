// The local USB devices corvel reports to the bar, merged into one list by
// (bus_port, vid, pid), and the status file a test asks for.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace kimbal {

struct DataSignal;

struct usbDeviceNode {
    std::string name;
    std::string vid;
    std::string pid;
    std::string bus_port;
    int state = 0;
};

// Device states.
enum {
    kUsbMapped = 0,
    kUsbLocalFirst = 1,
    kUsbDisabled = 2,
    kUsbRemoved = 3,
    kUsbLocal = 4,
    kUsbConnecting = 5,
    kUsbMapRequest = 6,
    kUsbUnmapRequest = 7,
};

class UsbDeviceList {
public:
    // A report changes the state of the device it names, takes it out with
    // state 3, or adds an unknown one with state 0, 2, 4 or 5.
    void updateUsbDeviceList(const usbDeviceNode& node);
    // A usb_device_info signal as ParseDataSignal read it: 0, or -1 (logged)
    // when it was not read whole; nothing is merged then.
    int parseJsonDataForUsbDevice(const DataSignal* signal, int parsed);

    const std::vector<usbDeviceNode>& devices() const { return devices_; }

private:
    std::vector<usbDeviceNode> devices_;
};

// {"data":[{"bus_port":..,"vid":..,"pid":..,"name":..},{...}]} on one line,
// {"data":[{}]} for no device; every value escaped as JSON text.
std::string UsbListStatusText(const std::vector<usbDeviceNode>& devices);
bool printUSBListToFile(const std::string& path, const std::vector<usbDeviceNode>& devices);

}  // namespace kimbal
