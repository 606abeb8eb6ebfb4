/*
 * Supplies the pieces shared by redirection tests: a client whose device lookup answers only the
 * test's one id, a setup step that makes the log and run folders, starts logging and the event
 * library, and installs the fake USB/IP backend with device 1-3.2, and a sink that keeps the last
 * JSON a map-control client reported. The sink guards its text with a mutex, so reports may arrive
 * on another thread while the test polls Shows.
 */
#include "pellow/RedirTestSupport.h"

#include <cstdio>

#include "LibeventUtil.h"
#include "PellowLog.h"

namespace pellowtest {

std::shared_ptr<pellow::UsbDevice> TestRedirClient::find_device(uint64_t id) {
    // Any other id yields null, as an absent device would, so the client only ever reaches the
    // test's device.
    if (id != kDeviceId) {
        return nullptr;
    }
    libusb_device_descriptor desc{};
    desc.idVendor = 0x0781;
    desc.idProduct = 0x5567;
    // Each call builds a new UsbDevice from a fresh descriptor rather than handing out a shared
    // one.
    return std::make_shared<pellow::UsbDevice>(id, 3, desc);
}

void SetUpRedirTest(const testsupport::TempRoot& root, FakeUsbip& fake) {
    root.MakeDir("/var/log/morvane/hastor");
    root.MakeDir("/run/morvane/hastor");
    pellow::log_init("redir");
    pellow::libevent_setup();
    usbip_device_info info{};
    // snprintf cuts the busid to the field's size and always terminates it.
    snprintf(info.udev.busid, sizeof(info.udev.busid), "1-3.2");
    info.udev.busnum = 1;
    info.udev.devnum = 7;
    fake.AddDevice("1-3.2", info);
    pellow::usbip::use_backend(&fake);
}

void MapInfos::Report(void* ctx, const char* json, size_t len) {
    // ctx must be the MapInfos this callback was registered with; the cast is unchecked.
    auto* self = static_cast<MapInfos*>(ctx);
    std::lock_guard<std::mutex> lock(self->mutex);
    // Each report replaces the previous text, so Shows only searches the latest one.
    self->last.assign(json, len);
}

bool MapInfos::Shows(const std::string& text) {
    std::lock_guard<std::mutex> lock(mutex);
    return last.find(text) != std::string::npos;
}

}  // namespace pellowtest
