// The merge rules of the reported USB devices and the status file.
#include <gtest/gtest.h>

#include <rapidjson/document.h>

#include "StdinSignals.h"
#include "TestSupport.h"
#include "UsbDeviceList.h"

namespace {

using kimbal::UsbDeviceList;
using kimbal::usbDeviceNode;

// Every device made here shares vid 0781 and pid 5567, so bus port and state are what tell them
// apart; name defaults to "Key".
usbDeviceNode Dev(const std::string& bus, int state, const std::string& name = "Key") {
    return {name, "0781", "5567", bus, state};
}

TEST(UsbList, MergeRules) {
    UsbDeviceList list;
    // First reported as state 1 (or 3, 6, 7): not listed.
    for (int state : {1, 3, 6, 7, 9}) {
        list.updateUsbDeviceList(Dev("1-1", state));
    }
    EXPECT_TRUE(list.devices().empty());
    // Adds ports 1-2, 1-4, 1-6 and 1-7, in that order, for states 0, 2, 4 and 5.
    for (int state : {0, 2, 4, 5}) {
        list.updateUsbDeviceList(Dev("1-" + std::to_string(state + 2), state));
    }
    ASSERT_EQ(list.devices().size(), 4u);
    // A known device reported with state 1 keeps its place.
    list.updateUsbDeviceList(Dev("1-2", 1));
    EXPECT_EQ(list.devices()[0].state, 1);
    EXPECT_EQ(list.devices()[0].bus_port, "1-2");
    // Same triple, other name: the first's name stays.
    list.updateUsbDeviceList(Dev("1-4", 0, "Renamed"));
    EXPECT_EQ(list.devices()[1].name, "Key");
    EXPECT_EQ(list.devices()[1].state, 0);
    // Another vid is another device.
    list.updateUsbDeviceList({"Mouse", "046d", "5567", "1-4", 4});
    EXPECT_EQ(list.devices().size(), 5u);
    // Removal; an unknown device removed changes nothing.
    list.updateUsbDeviceList(Dev("1-4", 3));
    list.updateUsbDeviceList(Dev("9-9", 3));
    ASSERT_EQ(list.devices().size(), 4u);
    EXPECT_EQ(list.devices()[1].bus_port, "1-6");
}

TEST(UsbList, SignalsReadWholeOrNotAtAll) {
    UsbDeviceList list;
    // Each line goes through ParseDataSignal and its result is passed on, as the caller would.
    // Only the complete first line adds a device. A missing state, a name that is a number, a
    // state beyond 32-bit int range and text that is not JSON each return -1 and leave the one
    // device.
    const struct {
        const char* line;
        int result;
        size_t size;
    } cases[] = {
        {"{\"signal\":\"usb_device_info\",\"name\":\"Key\",\"vid\":\"0781\",\"pid\":\"5567\","
         "\"bus_port\":\"1-2\",\"state\":4}",
         0, 1},
        {"{\"signal\":\"usb_device_info\",\"name\":\"Key\",\"vid\":\"0781\",\"pid\":\"5567\","
         "\"bus_port\":\"1-3\"}",
         -1, 1},
        {"{\"signal\":\"usb_device_info\",\"name\":7,\"vid\":\"0781\",\"pid\":\"5567\","
         "\"bus_port\":\"1-3\",\"state\":4}",
         -1, 1},
        {"{\"signal\":\"usb_device_info\",\"name\":\"K\",\"vid\":\"1\",\"pid\":\"2\","
         "\"bus_port\":\"1-5\",\"state\":99999999999}",
         -1, 1},
        {"not json", -1, 1},
    };
    for (const auto& c : cases) {
        kimbal::DataSignal signal;
        int parsed = kimbal::ParseDataSignal(c.line, &signal, nullptr);
        EXPECT_EQ(list.parseJsonDataForUsbDevice(&signal, parsed), c.result) << c.line;
        EXPECT_EQ(list.devices().size(), c.size) << c.line;
    }
    // A null signal returns -1.
    EXPECT_EQ(list.parseJsonDataForUsbDevice(nullptr, 0), -1);
}

TEST(UsbList, StatusFileIsJsonWrittenWhole) {
    testsupport::TempRoot root;
    const std::string path = root.path() + "/tupal-bar-usblist.txt";
    // An empty list still writes one empty object inside "data".
    ASSERT_TRUE(kimbal::printUSBListToFile(path, {}));
    EXPECT_EQ(testsupport::ReadFile(path), "{\"data\":[{}]}\n");

    // Each entry writes bus_port, vid, pid and name in that order; the state is not written.
    ASSERT_TRUE(kimbal::printUSBListToFile(path, {Dev("1-2", 0)}));
    EXPECT_EQ(testsupport::ReadFile(path),
              "{\"data\":[{\"bus_port\":\"1-2\",\"vid\":\"0781\",\"pid\":\"5567\",\"name\":"
              "\"Key\"}]}\n");

    // Names from the device cannot break the document.
    ASSERT_TRUE(
        kimbal::printUSBListToFile(path, {Dev("1-2", 0, "A \"quoted\"\\ name"), Dev("1-3", 4)}));
    rapidjson::Document doc;
    const std::string text = testsupport::ReadFile(path);
    doc.Parse(text.c_str());
    ASSERT_FALSE(doc.HasParseError()) << text;
    ASSERT_EQ(doc["data"].Size(), 2u);
    EXPECT_STREQ(doc["data"][0]["name"].GetString(), "A \"quoted\"\\ name");
    EXPECT_STREQ(doc["data"][1]["bus_port"].GetString(), "1-3");

    // A path in a missing directory makes the write fail and return false.
    EXPECT_FALSE(kimbal::printUSBListToFile(root.path() + "/no/dir/f", {}));
}

}  // namespace
