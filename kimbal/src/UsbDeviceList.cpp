/*
 * Keeps the bar's list of USB devices, fed by usb_device_info signals, and writes it out as a JSON
 * status file. parseJsonDataForUsbDevice checks a parsed signal and hands it to
 * updateUsbDeviceList. That method merges it into devices_, matching entries on bus_port, vid and
 * pid. UsbListStatusText turns any device vector into one JSON line, and printUSBListToFile writes
 * that line to a path through WriteFileAtomic.
 */
#include "UsbDeviceList.h"

#include <syslog.h>

#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include "BarLog.h"
#include "StdinSignals.h"
#include "Torvin/AtomicFile.h"

namespace kimbal {

void UsbDeviceList::updateUsbDeviceList(const usbDeviceNode& node) {
    bool found = false;
    // The loop stops at the first match, so at most one entry changes, and the erased iterator is
    // never advanced.
    for (auto it = devices_.begin(); it != devices_.end(); ++it) {
        if (it->bus_port == node.bus_port && it->vid == node.vid && it->pid == node.pid) {
            found = true;
            if (node.state == kUsbRemoved) {
                devices_.erase(it);
            } else {
                it->state = node.state;
            }
            break;
        }
    }
    // A removal of an unknown device is dropped. So is a first report with state 1, 6 or 7: bus
    // 1-2 reported with state 1 stays out until a later report brings 0, 2, 4 or 5.
    if (!found && (node.state == kUsbMapped || node.state == kUsbDisabled ||
                   node.state == kUsbLocal || node.state == kUsbConnecting)) {
        devices_.push_back(node);
    }
    KIMBAL_LOG(LOG_INFO, "name:%s, vid:%s,pid:%s, state:%d\n", node.name.c_str(), node.vid.c_str(),
               node.pid.c_str(), node.state);
}

int UsbDeviceList::parseJsonDataForUsbDevice(const DataSignal* signal, int parsed) {
    if (signal == nullptr || signal->kind != DataSignalKind::kUsbDeviceInfo) {
        KIMBAL_LOG(LOG_ERR, "invalid parameter\n");
        return -1;
    }
    // ParseDataSignal logged the missing key.
    if (parsed != 0) {
        return -1;
    }
    // A state outside the int32 range is refused here, so the cast to int below never changes its
    // value.
    if (signal->state < INT32_MIN || signal->state > INT32_MAX) {
        KIMBAL_LOG(LOG_ERR, "invalid parameter\n");
        return -1;
    }
    updateUsbDeviceList(
        {signal->name, signal->vid, signal->pid, signal->busPort, static_cast<int>(signal->state)});
    return 0;
}

std::string UsbListStatusText(const std::vector<usbDeviceNode>& devices) {
    rapidjson::StringBuffer out;
    rapidjson::Writer<rapidjson::StringBuffer> w(out);
    w.StartObject();
    w.Key("data");
    w.StartArray();
    if (devices.empty()) {
        w.StartObject();
        w.EndObject();
    }
    for (const usbDeviceNode& d : devices) {
        w.StartObject();
        w.Key("bus_port");
        // The explicit length makes the writer take exactly size() bytes of each field and escape
        // them.
        w.String(d.bus_port.c_str(), static_cast<rapidjson::SizeType>(d.bus_port.size()));
        w.Key("vid");
        w.String(d.vid.c_str(), static_cast<rapidjson::SizeType>(d.vid.size()));
        w.Key("pid");
        w.String(d.pid.c_str(), static_cast<rapidjson::SizeType>(d.pid.size()));
        w.Key("name");
        w.String(d.name.c_str(), static_cast<rapidjson::SizeType>(d.name.size()));
        w.EndObject();
    }
    w.EndArray();
    w.EndObject();
    // GetSize keeps the whole buffer, and the newline ends the single line.
    return std::string(out.GetString(), out.GetSize()) + "\n";
}

bool printUSBListToFile(const std::string& path, const std::vector<usbDeviceNode>& devices) {
    if (!torvin::WriteFileAtomic(path, UsbListStatusText(devices), 0644)) {
        KIMBAL_LOG(LOG_WARNING, "open file [%s] failed \n", path.c_str());
        return false;
    }
    return true;
}

}  // namespace kimbal
