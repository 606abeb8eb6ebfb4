// The USB device mapping model: mapping texts with their bad elements, the
// used-resources check, the user's choices turned into map orders, the
// applications of each session and the plug-in balloons.
#include <gtest/gtest.h>

#include <tuple>

#include "FennigTestUtil.h"
#include "TupalDialog.h"
#include "UsbDeviceManager.h"
#include "UsbMapping.h"

using fennig::USBDeviceData;
using fennig::USBManagerEvent;
using fennig::UsbMappingModel;
using fenniguitest::TrayTest;
using testsupport::LogCapture;

namespace {

// Builds one device as JSON text. vid 4660 is 0x1234 and pid 1 is 0x0001, which is why the
// balloons show 1234:0001. extra is pasted after the name and must start with a comma.
std::string Device(int64_t id, const std::string& extra, const std::string& name = "Disk") {
    return R"({"id":)" + std::to_string(id) + R"(,"vid":4660,"pid":1,"map_status":0,"name":")" +
           name + "\"" + extra + "}";
}

// Joins raw session objects and device texts into one mapping document; sessions may be empty.
std::string Mapping(const std::string& sessions, const std::vector<std::string>& devices) {
    std::string text = R"({"sessions":[)" + sessions + R"(],"devices":[)";
    for (size_t i = 0; i < devices.size(); ++i) {
        text += (i ? "," : "") + devices[i];
    }
    return text + "]}";
}

// Reduces parsed devices to their id strings, so the rows can compare them as plain lists.
std::vector<std::string> Ids(const std::vector<USBDeviceData>& devices) {
    std::vector<std::string> ids;
    for (const USBDeviceData& device : devices) {
        ids.push_back(device.id);
    }
    return ids;
}

// A bad element inside a list is skipped and the result stays 0. A malformed list or document
// returns -1, and what was parsed before it is kept: device 1 survives the non-array list of
// device 2, while device 3 after it is lost.
TEST(MappingText, BadElementsAreSkippedAndBadListsEndTheParse) {
    const std::string allowed = R"(,"map_allowed_session_ids":["s1"])";
    struct Case {
        const char* name;
        std::string text;
        int result;
        std::vector<std::string> sessions;
        std::vector<std::string> devices;
    };
    // In the bad sessions row only the first object survives: 3 is not a string, "s2" is not an
    // object, the next object has no id, and the last id holds a control character. Among the
    // hostile names, 300 characters are too long and "a\\nb" decodes to a newline in JSON, yet the
    // name with angle brackets is kept. The wrong types row skips a string id, a vid of -1, a
    // numeric name and a bare number.
    const Case cases[] = {
        {"plain", Mapping(R"({"id":"s1"})", {Device(1, allowed)}), 0, {"s1"}, {"1"}},
        {"bad sessions skipped",
         Mapping(R"({"id":"s1"},{"id":3},"s2",{"x":"s3"},{"id":"s\u0001"})", {}),
         0,
         {"s1"},
         {}},
        {"mapped without a session id is left out",
         Mapping(
             "",
             {R"({"id":1,"vid":1,"pid":1,"map_status":1,"name":"n","map_allowed_session_ids":[]})",
              Device(2, allowed)}),
         0,
         {},
         {"2"}},
        {"no allowed list is left out",
         Mapping("", {Device(1, ""), Device(2, allowed)}),
         0,
         {},
         {"2"}},
        {"an allowed list that is no array ends the parse",
         Mapping("", {Device(1, allowed), Device(2, R"(,"map_allowed_session_ids":"s1")"),
                      Device(3, allowed)}),
         -1,
         {},
         {"1"}},
        {"wrong types are skipped",
         Mapping(
             "",
             {R"({"id":"1","vid":1,"pid":1,"map_status":0,"name":"n","map_allowed_session_ids":[]})",
              R"({"id":1,"vid":-1,"pid":1,"map_status":0,"name":"n","map_allowed_session_ids":[]})",
              R"({"id":1,"vid":1,"pid":1,"map_status":0,"name":2,"map_allowed_session_ids":[]})",
              "7", Device(4, allowed)}),
         0,
         {},
         {"4"}},
        {"hostile names are refused",
         Mapping("", {Device(1, allowed, std::string(300, 'x')), Device(2, allowed, "a\\nb"),
                      Device(3, allowed, "USB Disk <b>3</b>")}),
         0,
         {},
         {"3"}},
        {"not an object", "[1,2]", -1, {}, {}},
        {"no devices", R"({"sessions":[]})", -1, {}, {}},
        {"devices not an array", R"({"sessions":[],"devices":{}})", -1, {}, {}},
        {"cut short", R"({"sessions":[],"devices":[)", -1, {}, {}},
    };
    // sessions and devices are fresh for each row, so the -1 rows show exactly what was filled
    // before the parse stopped.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> sessions;
        std::vector<USBDeviceData> devices;
        EXPECT_EQ(fennig::ParseUSBDeviceMappingInfo(c.text, &sessions, &devices), c.result);
        EXPECT_EQ(sessions, c.sessions);
        EXPECT_EQ(Ids(devices), c.devices);
    }
}

// The padding alone is kMaxMappingText bytes, so the whole text is over the limit. It is refused
// and no device is kept, though the device inside is well formed.
TEST(MappingText, AnOversizedTextIsRefusedWhole) {
    std::vector<std::string> sessions;
    std::vector<USBDeviceData> devices;
    std::string big = Mapping("", {Device(1, R"(,"map_allowed_session_ids":[])")});
    // Inserted at position 1, right after the opening brace, so the text stays valid JSON and only
    // its size is wrong.
    big.insert(1, R"("pad":")" + std::string(fennig::kMaxMappingText, 'x') + "\",");
    EXPECT_EQ(fennig::ParseUSBDeviceMappingInfo(big, &sessions, &devices), -1);
    EXPECT_TRUE(devices.empty());
}

// Update puts localpc first, named "Local PC" with one app, "computer". A device with map_status 0
// is mapped to localpc, and localpc is appended after the device's allowed sessions.
TEST(MappingModel, LocalPcLeadsEveryModel) {
    UsbMappingModel model;
    model.Update(Mapping("", {Device(5, R"(,"map_allowed_session_ids":["s1"])")}));
    ASSERT_EQ(model.groups().size(), 1u);
    EXPECT_EQ(model.groups()[0].sessionId, "localpc");
    EXPECT_EQ(model.groups()[0].name, "Local PC");
    ASSERT_EQ(model.groups()[0].apps.size(), 1u);
    EXPECT_EQ(model.groups()[0].apps[0].name, "computer");
    ASSERT_EQ(model.devices().size(), 1u);
    EXPECT_EQ(model.devices()[0].mappedSession, "localpc");
    EXPECT_EQ(model.devices()[0].allowedSessions, (std::vector<std::string>{"s1", "localpc"}));
    EXPECT_EQ(model.devices()[0].vid, "4660");
}

// Applications are kept per session id. An Update that still lists s1 keeps them, one that drops
// s1 clears them, and the session's name is still known afterwards.
TEST(MappingModel, AGoneSessionForgetsItsApplications) {
    UsbMappingModel model;
    model.Update(Mapping(R"({"id":"s1"})", {}));
    model.UpdateSessionApp("s1", "Session one", {"Word", "/icons/word.png"}, "add");
    // groups() is read only after RebuildGroups, which brings the added app into s1's group.
    model.RebuildGroups();
    ASSERT_EQ(model.groups().size(), 2u);
    EXPECT_EQ(model.groups()[1].name, "Session one");
    EXPECT_EQ(model.groups()[1].apps.size(), 1u);
    model.Update(Mapping(R"({"id":"s1"})", {}));
    EXPECT_EQ(model.AppCount("s1"), 1u);
    model.Update(Mapping("", {}));
    EXPECT_EQ(model.AppCount("s1"), 0u);
    EXPECT_EQ(model.SessionName("s1"), "Session one");
}

// Each add also takes the name it is given. A del of an unknown app logs and still returns true.
// An unknown action returns false and changes nothing.
TEST(MappingModel, ApplicationsAreAddedAndTakenOutByName) {
    UsbMappingModel model;
    EXPECT_TRUE(model.UpdateSessionApp("s1", "One", {"Word", "a"}, "add"));
    EXPECT_TRUE(model.UpdateSessionApp("s1", "One renamed", {"Excel", "b"}, "add"));
    EXPECT_EQ(model.SessionName("s1"), "One renamed");
    LogCapture log;
    EXPECT_TRUE(model.UpdateSessionApp("s1", "One", {"Paint", ""}, "del"));
    EXPECT_TRUE(log.Contains("s1 -> Paint not found"));
    EXPECT_TRUE(model.UpdateSessionApp("s1", "One", {"Word", ""}, "del"));
    EXPECT_EQ(model.AppCount("s1"), 1u);
    EXPECT_FALSE(model.UpdateSessionApp("s1", "One", {"Excel", ""}, "move"));
    EXPECT_EQ(model.AppCount("s1"), 1u);
}

// Builds a mappingaction in the shape of the events that ManagerWindow's radio clicks fire.
USBManagerEvent Pick(const std::string& device, const std::string& checked,
                     const std::string& current) {
    USBManagerEvent event;
    event.type = "mappingaction";
    event.info["deviceid"] = QString::fromStdString(device);
    event.info["checkedsession"] = QString::fromStdString(checked);
    event.info["currentsession"] = QString::fromStdString(current);
    return event;
}

USBManagerEvent Control(const char* action) {
    USBManagerEvent event;
    event.type = "controlaction";
    event.info["action"] = action;
    return event;
}

// Picks are held until apply, and the last pick for a device wins (513 ends at s2). Picking
// localpc unmaps from the current session, so 1025 is ordered against s3 with mapped 0. After
// apply the pending choices are empty even though the order for 9 failed.
TEST(MappingModel, ApplyingTurnsTheLastPickOfEachDeviceIntoOneOrder) {
    UsbMappingModel model;
    std::vector<std::tuple<uint64_t, std::string, int>> orders;
    // Records each order and fails only for id 9, with -1000.
    auto map = [&](uint64_t id, const std::string& session, int mapped) {
        orders.emplace_back(id, session, mapped);
        return id == 9 ? -1000 : 0;
    };
    // ProcessEvent returns false for a pick, true for apply or cancel, and false for an unknown
    // action or event type.
    EXPECT_FALSE(model.ProcessEvent(Pick("513", "s1", "localpc"), map));
    EXPECT_FALSE(model.ProcessEvent(Pick("513", "s2", "localpc"), map));
    EXPECT_FALSE(model.ProcessEvent(Pick("1025", "localpc", "s3"), map));
    EXPECT_FALSE(model.ProcessEvent(Pick("9", "s1", "localpc"), map));
    EXPECT_TRUE(orders.empty());
    LogCapture log;
    EXPECT_TRUE(model.ProcessEvent(Control("apply"), map));
    // In ascending byte order of the id text; localpc unmaps from where it was.
    using Order = std::tuple<uint64_t, std::string, int>;
    // The ids sort as text: "1025" before "513" before "9", the reverse of their numeric order.
    EXPECT_EQ(orders,
              (std::vector<Order>{Order{1025, "s3", 0}, Order{513, "s2", 1}, Order{9, "s1", 1}}));
    EXPECT_TRUE(log.Contains("libpellow_map_device failed, ret:-1000"));
    EXPECT_TRUE(model.pendingChoices().empty());
    // Nothing is left to apply; a cancel drops picks unsent.
    orders.clear();
    EXPECT_FALSE(model.ProcessEvent(Pick("513", "s1", "localpc"), map));
    // Cancel drops the pending pick, so the apply after it sends no order.
    EXPECT_TRUE(model.ProcessEvent(Control("cancel"), map));
    EXPECT_TRUE(model.ProcessEvent(Control("apply"), map));
    EXPECT_TRUE(orders.empty());
    EXPECT_FALSE(model.ProcessEvent(Control("other"), map));
    USBManagerEvent unknown;
    unknown.type = "other";
    EXPECT_FALSE(model.ProcessEvent(unknown, map));
}

class UsbTray : public TrayTest {
protected:
    std::string Handle(const std::string& text) { return tray_->HandleRequest(text); }
    // Wraps a list of rc_type objects in a usb_manage_used_res_info request; list may be empty.
    std::string Used(const std::string& list) {
        return R"({"jsonrpc":"2.0","method":"usb_manage_used_res_info","params":{"result":[)" +
               list + "]}}";
    }
};

// rc_type 0 alongside 2 shows the conflict dialog and not the manager. 1 alone sends usb_manage to
// the kimbal listener. 2 alone shows the manager. Params that are not an object fail the check
// with -1.
TEST_F(UsbTray, TheUsedResourcesDecideWhoShowsTheManager) {
    // Listens at kimbal.sock in the run directory and records what the tray sends there.
    testsupport::RecordingListener kimbal(runDir_ + "/kimbal.sock");
    Handle(Used(R"({"rc_type":0},{"rc_type":2})"));
    EXPECT_FALSE(tray_->usbManager()->IsShown());
    ASSERT_NE(tray_->tupalDialog(), nullptr);
    EXPECT_TRUE(tray_->tupalDialog()->isVisible());
    EXPECT_EQ(tray_->tupalDialog()->messageBox()->text()->text().toStdString().substr(0, 34),
              "It is not supported to open and us");
    Handle(Used(R"({"rc_type":1})"));
    ASSERT_TRUE(kimbal.WaitFor(1));
    EXPECT_EQ(kimbal.Messages()[0], R"({"jsonrpc":"2.0","method":"usb_manage"})");
    EXPECT_FALSE(tray_->usbManagerShown());
    Handle(Used(R"({"rc_type":2})"));
    EXPECT_TRUE(tray_->usbManagerShown());
    EXPECT_TRUE(tray_->usbManager()->IsShown());
    // Without the daemon's view the window opens with its empty state.
    EXPECT_TRUE(tray_->usbManager()->noDevices());
    LogCapture log;
    EXPECT_EQ(Request(R"({"jsonrpc":"2.0","method":"usb_manage_used_res_info","params":[1]})"),
              "<closed>");
    EXPECT_TRUE(log.Contains("check usb management conflict failed, ret = -1")) << log.All();
}

// Mapping texts arrive through the static callback, which refuses a null tray. Each accepted text
// updates the model and the open manager, and a balloon is shown only for a device not seen
// before.
TEST_F(UsbTray, MappingNoticesRefreshTheOpenManagerAndBalloonNewDevices) {
    const std::string allowed = R"(,"map_allowed_session_ids":["s1"])";
    Handle(Used(""));
    fennig::SystemTray::usb_mapping_info_cb(nullptr, "x", 1);  // refused, logged
    std::string first = Mapping(R"({"id":"s1"})", {Device(513, allowed)});
    fennig::SystemTray::usb_mapping_info_cb(tray_.get(), first.c_str(), first.size());
    // The callback's update reaches the model only through the event loop, so the test pumps until
    // the count changes.
    ASSERT_TRUE(fenniguitest::PumpUntil([&] { return tray_->usbModel().devices().size() == 1; }));
    ASSERT_EQ(balloons_.size(), 1u);
    EXPECT_NE(balloons_[0].find("(VID:PID 1234:0001)"), std::string::npos);
    EXPECT_EQ(tray_->usbManager()->rows().size(), 1);
    // Two groups: localpc and s1.
    EXPECT_EQ(tray_->usbManager()->appGroups().size(), 2u);
    std::string second =
        Mapping(R"({"id":"s1"})", {Device(513, allowed), Device(1025, allowed, "Key")});
    fennig::SystemTray::usb_mapping_info_cb(tray_.get(), second.c_str(), second.size());
    ASSERT_TRUE(fenniguitest::PumpUntil([&] { return tray_->usbModel().devices().size() == 2; }));
    ASSERT_EQ(balloons_.size(), 2u);  // only the new device
    EXPECT_EQ(tray_->usbManager()->rows().size(), 2);
}

// vdi_ukey_app_add returns an empty reply. It adds the app under s1, resolves the icon name inside
// the user's resicons directory under the test root, and renames the group. A del of an unlisted
// app still renames it.
TEST_F(UsbTray, SessionApplicationsReachTheOpenManager) {
    Handle(Used(""));
    std::string text = Mapping(R"({"id":"s1"})", {});
    fennig::SystemTray::usb_mapping_info_cb(tray_.get(), text.c_str(), text.size());
    ASSERT_TRUE(fenniguitest::PumpUntil([&] { return tray_->usbModel().groups().size() == 2; }));
    EXPECT_EQ(
        Handle(
            R"({"jsonrpc":"2.0","method":"vdi_ukey_app_add","params":{"uks_id":"s1","uks_name":"Office","app_name":"Word","app_icon":"word.png"}})"),
        "");
    ASSERT_EQ(tray_->usbManager()->appGroups().size(), 2u);
    ASSERT_EQ(tray_->usbManager()->appGroups()[1].apps.size(), 1u);
    EXPECT_EQ(tray_->usbManager()->appGroups()[1].apps[0].icon,
              root_.path() + "/home/user/.local/share/morvane/hastor/resicons/word.png");
    EXPECT_EQ(tray_->usbManager()->appGroups()[1].name, "Office");
    // A del of an application that is not listed still refreshes.
    LogCapture log;
    Handle(
        R"({"jsonrpc":"2.0","method":"vdi_ukey_app_del","params":{"uks_id":"s1","uks_name":"Office 2","app_name":"Paint"}})");
    EXPECT_TRUE(log.Contains("s1 -> Paint not found"));
    EXPECT_EQ(tray_->usbManager()->appGroups()[1].name, "Office 2");
}

// ProcessMessage returns -1 with an empty reply and logs the reason for each bad params. An icon
// of ".." or one that climbs out of the directory is refused like a missing field.
TEST_F(UsbTray, BadApplicationRequestsAreRefused) {
    const std::pair<std::string, std::string> cases[] = {
        {R"({"uks_name":"n","app_name":"a","app_icon":"i"})", "no uks_id"},
        {R"({"uks_id":1,"uks_name":"n","app_name":"a","app_icon":"i"})",
         "invaild uks_id type, expect string"},
        {R"({"uks_id":"s","uks_name":"n","app_name":"a"})", "no app_icon"},
        {R"({"uks_id":"s","uks_name":"n","app_name":"a","app_icon":"../../../etc/passwd"})",
         "app_icon refused"},
        {R"({"uks_id":"s","uks_name":"n","app_name":"a","app_icon":".."})", "app_icon refused"},
        {R"([1])", "params type is not object"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.first);
        LogCapture log;
        std::string reply;
        EXPECT_EQ(
            tray_->ProcessMessage(
                R"({"jsonrpc":"2.0","method":"vdi_ukey_app_add","params":)" + c.first + "}", reply),
            -1);
        EXPECT_EQ(reply, "");
        EXPECT_TRUE(log.Contains(c.second)) << log.All();
    }
    // No row added an app for session "s", not even the rows refused only for their icon.
    EXPECT_EQ(tray_->usbModel().AppCount("s"), 0u);
}

}  // namespace
