// Finding a local device by its packed id: the path must match exactly, so
// neither a hub on the way nor a device further down is taken for it.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdint>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "PellowLog.h"
#include "TestSupport.h"
#include "UsbDeviceUtils.h"

namespace {

TEST(UsbDeviceLookup, OnlyTheExactPathMatches) {
    const uint64_t id = 0x020101;  // bus 1, ports 1 and 2: 1-1.2
    const struct {
        const char* name;
        uint8_t bus;
        std::vector<uint8_t> ports;
        bool matches;
    } cases[] = {
        {"the device", 1, {1, 2}, true},   {"its hub", 1, {1}, false},
        {"the root hub", 1, {}, false},    {"a device below it", 1, {1, 2, 4}, false},
        {"another bus", 2, {1, 2}, false}, {"another port", 1, {1, 3}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.matches, pellow::usb_path_matches(c.bus, c.ports.data(),
                                                      static_cast<int>(c.ports.size()), id));
    }
    const uint8_t seven[7] = {1, 2, 3, 4, 5, 6, 7};
    EXPECT_TRUE(pellow::usb_path_matches(9, seven, 7, 0x0706050403020109ull));
    EXPECT_FALSE(pellow::usb_path_matches(9, seven, 8, 0x0706050403020109ull));
}

TEST(UsbDeviceLookup, ADeviceThatIsNotThereIsNotMade) {
    testsupport::TempRoot root;
    root.MakeDir("/var/log/morvane/hastor");
    pellow::log_init("redir");
    std::unique_ptr<pellow::UsbDeviceUtils> utils;
    try {
        utils = std::make_unique<pellow::UsbDeviceUtils>();
    } catch (const std::bad_alloc&) {
        GTEST_SKIP() << "libusb cannot start on this machine (no usbfs)";
    }
    // Bus 255 never exists.
    EXPECT_FALSE(utils->create_device(0x0706050403020bffull));
    EXPECT_NE(std::string::npos, testsupport::ReadFile(pellow::log_file_for("redir", geteuid()))
                                     .find("device was not found"));
}

}  // namespace
