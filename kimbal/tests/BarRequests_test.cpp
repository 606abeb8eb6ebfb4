// The texts the bar sends to hastor, fennig and corvel, byte for byte, and
// what an inserted value can and cannot do to them.
#include <gtest/gtest.h>

#include <rapidjson/document.h>

#include <string>

#include "BarRequests.h"

namespace {

using namespace kimbal;

// Builds the three vmid requests from "17" and compares each, with every other builder's output,
// to one fixed text, byte for byte. The spacing differs from text to text (for instance after
// "2.0",), so even one changed space fails the test.
TEST(BarRequests, TextsAreByteForByte) {
    std::string reset, poweroff, start;
    ASSERT_TRUE(BuildVmidRequest(VmidRequest::kReset, "17", &reset));
    ASSERT_TRUE(BuildVmidRequest(VmidRequest::kPowerOff, "17", &poweroff));
    ASSERT_TRUE(BuildVmidRequest(VmidRequest::kStart, "17", &start));
    // Each case pairs a built text with the text expected of it. The corvel messages end in a
    // newline and the others do not; UsbDeviceMapMessage is expected to write "map":1 for a last
    // argument of 6 and "map":0 for 7.
    const struct {
        std::string got;
        std::string expect;
    } cases[] = {
        {reset, R"({"jsonrpc": "2.0", "method":"reset_vdesktop", "params":{"vmid":17}})"},
        {poweroff, R"({"jsonrpc": "2.0", "method":"poweroff_vdesktop", "params":{"vmid":17}})"},
        {start, R"({"jsonrpc": "2.0","method":"start_vdesktop", "params":{"vmid":17}})"},
        {ClearSpicecRequest(), R"({"jsonrpc": "2.0","method":"clear_spicec"})"},
        {SwitchRcRequest(), R"({"jsonrpc": "2.0","method":"switch_rc"})"},
        {GetAllRclistRequest(4242),
         R"({"jsonrpc": "2.0","id": 1, "method":"get_all_rclist", "params":{"pid":4242}})"},
        {SwitchVdesktopRequest(9),
         R"({"jsonrpc": "2.0", "method":"switch_vdesktop", "params":{"rcid":9}})"},
        {GetUsedResesInfoRequest("/run/morvane/hastor/kimbal.sock"),
         R"({"jsonrpc":"2.0","id":0,"method":"get_used_reses_info","params":{"file_path":"/run/morvane/hastor/kimbal.sock"}})"},
        {SnatshotGetlistRequest(), R"({"jsonrpc": "2.0", "method":"snatshot_getlist"})"},
        {SnatshotRecoverRequest("42", "1", "before update"),
         R"({"jsonrpc": "2.0", "method":"snatshot_recover", "params":{"snatid":"42", "cmd":"1","name":"before update"}})"},
        {SnatshotQueryStatusRequest(), R"({"jsonrpc": "2.0", "method":"snatshot_query_status"})"},
        {SendScreenidRequest(1),
         R"({"jsonrpc": "2.0","id": 1, "method":"send_screenid", "params":{"screenid":1}})"},
        {ShowMessageDialogRequest(5),
         std::string(R"({"jsonrpc": "2.0","id": 1,)") + "                         " +
             R"("method":"show_tupal_message_dialog", "params":{"type":5}})"},
        {BuildCorvelMessage(CorvelMessage::kMaximize), "{\"method\":\"windows_maximsize\"}\n"},
        {BuildCorvelMessage(CorvelMessage::kMinimize), "{\"method\":\"windows_minimize\"}\n"},
        {BuildCorvelMessage(CorvelMessage::kCtrlAltDel),
         "{\"method\":\"tupal_bar_ctrl_alt_del\"}\n"},
        {BuildCorvelMessage(CorvelMessage::kGetAllUsbDevices),
         "{\"method\":\"tupal_bar_get_all_usb_devices\"}\n"},
        {BuildCorvelMessage(CorvelMessage::kLogoff), "{\"method\":\"vm_logoff\"}\n"},
        {BuildCorvelMessage(CorvelMessage::kSwitchScreen), "{\"method\":\"switch_screen\"}\n"},
        {BuildCorvelMessage(CorvelMessage::kHideDockTopbar), "{\"method\":\"hide_dock_topbar\"}\n"},
        {BuildCorvelMessage(CorvelMessage::kShowDockTopbar), "{\"method\":\"show_dock_topbar\"}\n"},
        {UsbDeviceMapMessage("2-1", "0781", "5567", 6),
         "{\"method\":\"usb_device_map\", "
         "\"bus_port\":\"2-1\",\"map\":1,\"vid\":\"0781\",\"pid\":\"5567\"}\n"},
        {UsbDeviceMapMessage("2-1", "0781", "5567", 7),
         "{\"method\":\"usb_device_map\", "
         "\"bus_port\":\"2-1\",\"map\":0,\"vid\":\"0781\",\"pid\":\"5567\"}\n"},
    };
    // Each case is checked twice: first the exact bytes, then that rapidjson reads them as a
    // single object.
    for (const auto& c : cases) {
        EXPECT_EQ(c.got, c.expect);
        // Every one of them is one valid JSON object.
        rapidjson::Document doc;
        // The parse is given the length, so it covers exactly the bytes of the string. A trailing
        // newline is whitespace after the root, so the corvel texts still parse as one object.
        doc.Parse(c.got.c_str(), c.got.size());
        EXPECT_TRUE(!doc.HasParseError() && doc.IsObject()) << c.got;
    }
}

// A rejected vmid must leave out as it was ("untouched"), so a failed build never hands part of a
// text to the caller. The inputs are empty, letters, a JSON fragment that would add a member, a
// fraction, and a number too large for a 64-bit integer.
TEST(BarRequests, VmidMustBeAnInteger) {
    for (const char* vmid : {"", "abc", "17,\"x\":1", "1.5", "99999999999999999999"}) {
        std::string out = "untouched";
        EXPECT_FALSE(BuildVmidRequest(VmidRequest::kReset, vmid, &out)) << vmid;
        EXPECT_EQ(out, "untouched");
    }
    std::string out;
    // A negative integer is accepted and written unquoted, as a JSON number.
    ASSERT_TRUE(BuildVmidRequest(VmidRequest::kStart, "-3", &out));
    EXPECT_EQ(out, R"({"jsonrpc": "2.0","method":"start_vdesktop", "params":{"vmid":-3}})");
}

TEST(BarRequests, InsertedTextsStayInsideTheirString) {
    // The text closes its string, adds a "map" and a "y" member, and ends with a newline. Only
    // escaping keeps it as string content.
    const std::string evil = "x\",\"map\":1,\"y\":\"\n";
    for (const std::string& text :
         {SnatshotRecoverRequest(evil, evil, evil), UsbDeviceMapMessage(evil, evil, evil, 7)}) {
        std::string body = text;
        // Only the corvel message ends with its own newline. It is dropped, so any newline still
        // found must come from the inserted text, which escaping should have turned into \n.
        if (!body.empty() && body.back() == '\n') {
            body.pop_back();
        }
        ASSERT_EQ(body.find('\n'), std::string::npos) << "one line each";
        rapidjson::Document doc;
        doc.Parse(body.c_str(), body.size());
        ASSERT_FALSE(doc.HasParseError()) << body;
        // No "y" member means the injected member stayed inside a string value.
        EXPECT_FALSE(doc.HasMember("y")) << body;
        // Only the usb message has a top-level "map". It must stay 0, as 7 gives, with vid holding
        // the whole text; the snatshot request keeps it whole in params.name.
        if (doc.HasMember("map")) {
            EXPECT_EQ(doc["map"].GetInt(), 0);
            EXPECT_EQ(std::string(doc["vid"].GetString()), evil);
        } else {
            EXPECT_EQ(std::string(doc["params"]["name"].GetString()), evil);
        }
    }
}

}  // namespace
