// What the tests of a redirection client share, here and in lomacy's: a
// client that finds the test's one device in place of the machine's bus, and
// the map information a map-control client last reported.
#pragma once

#include <cstdint>
#include <cstdio>
#include <memory>
#include <mutex>
#include <string>

#include "FakeUsbip.h"
#include "LibeventUtil.h"
#include "PellowLog.h"
#include "RedirClient.h"
#include "TestSupport.h"
#include "UsbDevice.h"

namespace pellowtest {

constexpr uint64_t kDeviceId = 0x020301;  // 1-3.2

class TestRedirClient : public pellow::RedirClient {
public:
    using RedirClient::RedirClient;
    // The machine's bus has no devices: the client finds the test's one.
    std::shared_ptr<pellow::UsbDevice> find_device(uint64_t id) override {
        if (id != kDeviceId) {
            return nullptr;
        }
        libusb_device_descriptor desc{};
        desc.idVendor = 0x0781;
        desc.idProduct = 0x5567;
        return std::make_shared<pellow::UsbDevice>(id, 3, desc);
    }
};

// The client's log and event library, and the test's device (1-3.2) on the
// USB/IP stand-in, which takes the place of the kernel's until the end of
// the test.
inline void SetUpRedirTest(const testsupport::TempRoot& root, FakeUsbip& fake) {
    root.MakeDir("/var/log/morvane/hastor");
    root.MakeDir("/run/morvane/hastor");
    pellow::log_init("redir");
    pellow::libevent_setup();
    usbip_device_info info{};
    snprintf(info.udev.busid, sizeof(info.udev.busid), "1-3.2");
    info.udev.busnum = 1;
    info.udev.devnum = 7;
    fake.AddDevice("1-3.2", info);
    pellow::usbip::use_backend(&fake);
}

struct MapInfos {
    std::mutex mutex;
    std::string last;
    static void Report(void* ctx, const char* json, size_t len) {
        auto* self = static_cast<MapInfos*>(ctx);
        std::lock_guard<std::mutex> lock(self->mutex);
        self->last.assign(json, len);
    }
    bool Shows(const std::string& text) {
        std::lock_guard<std::mutex> lock(mutex);
        return last.find(text) != std::string::npos;
    }
};

}  // namespace pellowtest
