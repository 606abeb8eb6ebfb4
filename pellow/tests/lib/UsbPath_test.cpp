/*
 * Checks the busid text made from a packed device id, whose low byte is the bus and each next byte
 * a port until a zero byte.
 */
#include <gtest/gtest.h>

#include <string>

#include "UsbPath.h"

namespace {

TEST(UsbPath, BusIdTextsOfDeviceIds) {
    struct Case {
        uint64_t id;
        const char* text;
    } cases[] = {
        {0x020301, "1-3.2"}, {0x0002, "2"},
        {0x0300, ""},         // no bus
        {0x05000401, "1-4"},  // ports after a zero byte are ignored
        {0x0201, "1-2"},     {0xffffffffffffffffull, "255-255.255.255.255.255.255.255"},
    };
    // 0x020301 gives bus 0x01, then ports 0x03 and 0x02, hence "1-3.2".
    for (const auto& item : cases) {
        SCOPED_TRACE(item.text);
        char* text = pellow::usbpath_to_text(item.id);
        ASSERT_NE(nullptr, text);
        EXPECT_EQ(std::string(item.text), text);
        pellow::usbpath_free_text(text);
    }
}

}  // namespace
