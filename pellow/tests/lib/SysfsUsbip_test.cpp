// The USB/IP layer over the kernel's sysfs files, on a sysfs tree of the
// test's own, and once on the real kernel where its USB/IP modules are loaded.
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

#include "SysfsUsbip.h"
#include "TestSupport.h"

namespace {

// Builds a sysfs tree of the test's own under the temporary root, with one device, 1-3.2, the
// usbip-host driver's files and drivers_probe, and points the backend at its "/sys", so no call
// touches the machine's real sysfs.
class SysfsUsbipTest : public ::testing::Test {
protected:
    void SetUp() override {
        const std::string dev = "/sys/bus/usb/devices/1-3.2/";
        // Each value is written as sysfs shows it, with a trailing newline; bNumInterfaces carries
        // a leading space, and the first test still expects 2, so the reader must allow it.
        const struct {
            const char* name;
            const char* value;
        } files[] = {
            {"busnum", "1\n"},
            {"devnum", "7\n"},
            {"speed", "480\n"},
            {"idVendor", "0781\n"},
            {"idProduct", "5567\n"},
            {"bcdDevice", "0126\n"},
            {"bDeviceClass", "00\n"},
            {"bDeviceSubClass", "00\n"},
            {"bDeviceProtocol", "00\n"},
            {"bConfigurationValue", "1\n"},
            {"bNumConfigurations", "1\n"},
            {"bNumInterfaces", " 2\n"},
            {"usbip_status", "1\n"},
            {"usbip_sockfd", ""},
            {"1-3.2:1.0/bInterfaceClass", "08\n"},
            {"1-3.2:1.0/bInterfaceSubClass", "06\n"},
            {"1-3.2:1.0/bInterfaceProtocol", "50\n"},
            {"1-3.2:1.1/bInterfaceClass", "03\n"},
            {"driver/unbind", ""},
        };
        for (const auto& f : files) {
            root.WriteFile(dev + f.name, f.value);
        }
        // The driver files start empty, so that Read shows exactly what bind and unbind wrote into
        // them.
        for (const char* name : {"match_busid", "bind", "unbind"}) {
            root.WriteFile(std::string("/sys/bus/usb/drivers/usbip-host/") + name, "");
        }
        root.WriteFile("/sys/bus/usb/drivers_probe", "");
    }
    std::string Read(const std::string& relative) {
        return testsupport::ReadFile(root.path() + relative);
    }
    testsupport::TempRoot root;
    // Declared after root, so root is already built when its path is taken here; swapping the two
    // members would pass the path of an unbuilt object.
    pellow::usbip::SysfsBackend backend{root.path() + "/sys"};
};

// Speed 480 becomes 3, and a busid with no files under devices, such as 1-4, gives a negative
// result.
TEST_F(SysfsUsbipTest, TheDeviceInformationIsReadFromTheDevicesFiles) {
    usbip_device_info info;
    ASSERT_EQ(0, backend.get_device_info("1-3.2", &info));
    EXPECT_EQ(root.path() + "/sys/bus/usb/devices/1-3.2", std::string(info.udev.path));
    EXPECT_STREQ("1-3.2", info.udev.busid);
    EXPECT_EQ(1u, info.udev.busnum);
    EXPECT_EQ(7u, info.udev.devnum);
    EXPECT_EQ(3u, info.udev.speed);  // 480 Mbit/s: high speed
    EXPECT_EQ(0x0781, info.udev.idVendor);
    EXPECT_EQ(0x5567, info.udev.idProduct);
    EXPECT_EQ(0x0126, info.udev.bcdDevice);
    EXPECT_EQ(2, info.udev.bNumInterfaces);
    EXPECT_EQ(0x08, info.uinf[0].bInterfaceClass);
    EXPECT_EQ(0x06, info.uinf[0].bInterfaceSubClass);
    EXPECT_EQ(0x50, info.uinf[0].bInterfaceProtocol);
    EXPECT_EQ(0x03, info.uinf[1].bInterfaceClass);
    EXPECT_GT(0, backend.get_device_info("1-4", &info));
}

// A bind writes "add" to match_busid, the busid to the device's driver/unbind, then the busid to
// usbip-host's bind; an unbind writes usbip-host's unbind, then "del" to match_busid, then
// drivers_probe; match_busid holds only "del" at the end, so each write replaces the file's
// content.
TEST_F(SysfsUsbipTest, BindAndUnbindGoThroughTheStubsFiles) {
    ASSERT_EQ(0, backend.bind_device("1-3.2"));
    EXPECT_EQ("add 1-3.2", Read("/sys/bus/usb/drivers/usbip-host/match_busid"));
    EXPECT_EQ("1-3.2", Read("/sys/bus/usb/devices/1-3.2/driver/unbind"));
    EXPECT_EQ("1-3.2", Read("/sys/bus/usb/drivers/usbip-host/bind"));
    ASSERT_EQ(0, backend.unbind_device("1-3.2"));
    EXPECT_EQ("1-3.2", Read("/sys/bus/usb/drivers/usbip-host/unbind"));
    EXPECT_EQ("del 1-3.2", Read("/sys/bus/usb/drivers/usbip-host/match_busid"));
    EXPECT_EQ("1-3.2", Read("/sys/bus/usb/drivers_probe"));
}

// Empty, climbing, space-padded, lettered or overlong busids are refused by all four calls, and
// match_busid staying empty shows none of them wrote anything.
TEST_F(SysfsUsbipTest, OnlyBusIdsReachAPath) {
    usbip_device_info info;
    for (const char* busid :
         {"", "../../../etc", "1-3/../..", "1-3.2 ", "a-1", "1-1.1.1.1.1.1.1.1.1.1.1.1.1.1.1.1"}) {
        SCOPED_TRACE(busid);
        EXPECT_GT(0, backend.get_device_info(busid, &info));
        EXPECT_GT(0, backend.bind_device(busid));
        EXPECT_GT(0, backend.attach_device(busid));
        EXPECT_GT(0, backend.unbind_device(busid));
    }
    EXPECT_EQ("", Read("/sys/bus/usb/drivers/usbip-host/match_busid"));
}

TEST_F(SysfsUsbipTest, AnAttachTheStubDoesNotTakeIsRefused) {
    // The stub of this tree never reports the connection as used.
    EXPECT_GT(0, backend.attach_device("1-3.2"));
    // A refused attach has still written to usbip_sockfd, so the check that the stub took the
    // connection comes after that write.
    EXPECT_NE("", Read("/sys/bus/usb/devices/1-3.2/usbip_sockfd"));
    root.WriteFile("/sys/bus/usb/devices/1-3.2/usbip_status", "2\n");
    EXPECT_GT(0, backend.attach_device("1-3.2"));  // already in use
    // A detach of 42, which nothing attached, fails.
    EXPECT_GT(0, backend.detach_device(42));
}

// Runs only with usbip-host loaded and as root; 99-99.99 is a well-formed busid that names no
// device.
TEST(SysfsUsbipKernel, TheRealLayerRefusesADeviceThatIsNotThere) {
    if (access("/sys/bus/usb/drivers/usbip-host", F_OK) != 0) {
        GTEST_SKIP() << "the kernel's usbip-host module is not loaded";
    }
    if (geteuid() != 0) {
        GTEST_SKIP() << "binding through sysfs needs root";
    }
    pellow::usbip::SysfsBackend real;
    usbip_device_info info;
    EXPECT_GT(0, real.get_device_info("99-99.99", &info));
    EXPECT_GT(0, real.bind_device("99-99.99"));
    EXPECT_GT(0, real.attach_device("99-99.99"));
}

}  // namespace
