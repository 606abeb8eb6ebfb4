// The bar's standard-input vocabulary, its snapshot restore request and the
// data signals, with their log records.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "StdinSignals.h"

namespace {

using kimbal::DataSignal;
using kimbal::DataSignalKind;
using kimbal::StdinLine;

// Each log call is stored as "E " or "I " followed by its text, so checks can tell error records
// from informational ones.
struct Records {
    std::vector<std::string> lines;
    kimbal::SignalLog log() {
        return [this](bool error, const std::string& text) {
            lines.push_back((error ? "E " : "I ") + text);
        };
    }
    // Has matches a substring, so a record only needs to contain the text, not equal it.
    bool Has(const std::string& text) const {
        for (const std::string& line : lines) {
            if (line.find(text) != std::string::npos) {
                return true;
            }
        }
        return false;
    }
};

TEST(StdinVocabulary, EveryLineAsCorvelWritesIt) {
    // Each row pairs an exact input line with the class ClassifyStdinLine must give it. The empty
    // line means quit.
    const struct {
        const char* line;
        StdinLine expect;
    } cases[] = {
        {"", StdinLine::kQuit},
        {"{\"signal\": \"connection2svr_break\"}", StdinLine::kLinkBreak},
        {"{\"signal\": \"connection2svr_restore\"}", StdinLine::kLinkRestore},
        {"{\"signal\": \"connection2svr_rebooting\"}", StdinLine::kLinkRebooting},
        {"{\"signal\": \"connection2svr_shortcutout\"}", StdinLine::kShortcutOut},
        {"{\"signal\": \"connection2svr_ipconflict\"}", StdinLine::kIpConflict},
        {"{\"signal\": \"connection2svr_showsnatshotlist\"}", StdinLine::kShowSnapshotList},
        {"{\"signal\": \"connection2svr_recover\"}", StdinLine::kRecover},
        {"{\"signal\": \"connection2svr_getsnatshotlist\"}", StdinLine::kGetSnapshotList},
        {"{\"method\":\"tupal_recover_snatshot\",\"snapt_id\":\"42\"}",
         StdinLine::kRecoverSnapshot},
        {"{\"signal\": \"tupal_all_usb_devices\"}", StdinLine::kAllUsbDevices},
        {"{\"signal\": \"connection2svr_locktupalbar\"}", StdinLine::kLockBar},
        {"{\"signal\": \"print_Network_Status\"}", StdinLine::kPrintNetworkStatus},
        {"{\"signal\": \"notify_network_link_status_no\"}", StdinLine::kLinkStatusNo},
        {"{\"signal\": \"notify_network_link_status_ok\"}", StdinLine::kLinkStatusOk},
        {"{\"signal\": \"can_start_ping\"}", StdinLine::kStartPing},
        {"{\"signal\": \"can_stop_ping\"}", StdinLine::kStopPing},
        {"{\"signal\":\"windows_full_screen\"}", StdinLine::kFullScreen},
        {"{\"method\": \"show_tupalbar\"}", StdinLine::kShowBar},
        {"{\"method\": \"vdi_spice_minimize\"}", StdinLine::kMinimize},
        // Whole, exact and case-sensitive: anything else is a data signal.
        {"{\"signal\":\"connection2svr_break\"}", StdinLine::kDataSignal},
        {"{\"signal\": \"windows_full_screen\"}", StdinLine::kDataSignal},
        {"{\"signal\": \"Connection2svr_break\"}", StdinLine::kDataSignal},
        {"{\"signal\": \"connection2svr_break\"} ", StdinLine::kDataSignal},
        {" ", StdinLine::kDataSignal},
        // The restore text anywhere takes the line, a device name as well.
        {"{\"signal\":\"usb_device_info\",\"name\":\"tupal_recover_snatshot\"}",
         StdinLine::kRecoverSnapshot},
        // ... but the rows before it are compared first.
        {"{\"signal\": \"connection2svr_recover\"}", StdinLine::kRecover},
    };
    // The failing line is streamed into the message so a broken row can be identified.
    for (const auto& c : cases) {
        EXPECT_EQ(kimbal::ClassifyStdinLine(c.line), c.expect) << c.line;
    }
}

// Restoring needs the method to be exactly tupal_recover_snatshot and a snapt_id member. A string
// id is copied out, while a numeric one still restores but yields an empty id.
TEST(StdinSnapshotRestore, OnlyTheExactMethodWithAnIdRestores) {
    const struct {
        const char* line;
        bool restores;
        const char* id;
    } cases[] = {
        {"{\"method\":\"tupal_recover_snatshot\",\"snapt_id\":\"42\"}", true, "42"},
        {"{\"method\":\"tupal_recover_snatshot\",\"snapt_id\":7}", true, ""},
        {"{\"method\":\"tupal_recover_snatshot\"}", false, ""},
        {"{\"method\":\"tupal_recover_snatshot_x\",\"snapt_id\":\"1\"}", false, ""},
        {"{\"signal\":\"tupal_recover_snatshot\",\"snapt_id\":\"1\"}", false, ""},
        {"tupal_recover_snatshot", false, ""},
    };
    for (const auto& c : cases) {
        // id starts as "unset" so a restore that left it untouched would fail the comparison. id
        // is only checked when a restore is expected.
        std::string id = "unset";
        Records records;
        EXPECT_EQ(kimbal::ParseSnapshotRestore(c.line, &id, records.log()), c.restores) << c.line;
        if (c.restores) {
            EXPECT_EQ(id, c.id) << c.line;
        }
    }
}

// Every failure returns false. An empty input is logged as an error, while a non-object,
// unparsable text or missing key is logged as information. The missing-key record quotes the data.
TEST(StdinValueLookup, RecordsOfEachFailure) {
    Records records;
    std::string value;
    EXPECT_FALSE(kimbal::ParseValueWithKey("", "k", &value, records.log()));
    EXPECT_TRUE(records.Has("E invalid params\n"));
    EXPECT_FALSE(kimbal::ParseValueWithKey("[1]", "k", &value, records.log()));
    EXPECT_FALSE(kimbal::ParseValueWithKey("not json", "k", &value, records.log()));
    EXPECT_TRUE(records.Has("I parse json failed! jsonRoot = "));
    EXPECT_FALSE(kimbal::ParseValueWithKey("{\"a\":\"b\"}", "k", &value, records.log()));
    EXPECT_TRUE(records.Has("I get k key failed! data = {\"a\":\"b\"}\n"));
    // Text after a complete object makes the whole input fail, even though the object alone would
    // parse.
    EXPECT_FALSE(kimbal::ParseValueWithKey("{\"k\":\"v\"} trailing", "k", &value, records.log()));
    EXPECT_TRUE(kimbal::ParseValueWithKey("{\"k\":\"v\"}", "k", &value, records.log()));
    EXPECT_EQ(value, "v");
}

// Each known signal name fills its own members of DataSignal and sets kind. A successful parse
// returns 0.
TEST(StdinDataSignals, MembersOfEachSignal) {
    Records records;
    DataSignal s;
    ASSERT_EQ(kimbal::ParseDataSignal(
                  "{\"signal\":\"net_network_state\",\"distance\":0,\"link_proto\":258}", &s,
                  records.log()),
              0);
    EXPECT_EQ(s.kind, DataSignalKind::kNetworkState);
    EXPECT_EQ(s.distance, 0);
    EXPECT_EQ(s.linkProto, 258);
    // A number written with a fraction or an exponent keeps its whole part.
    ASSERT_EQ(kimbal::ParseDataSignal(
                  "{\"signal\":\"net_network_state\",\"distance\":12.7,\"link_proto\":2.58e2}", &s,
                  records.log()),
              0);
    EXPECT_EQ(s.distance, 12);
    EXPECT_EQ(s.linkProto, 258);

    ASSERT_EQ(kimbal::ParseDataSignal("{\"signal\":\"usb_device_info\",\"name\":\"Key\",\"vid\":"
                                      "\"0781\",\"pid\":\"5567\",\"bus_port\":\"2-1\",\"state\":1}",
                                      &s, records.log()),
              0);
    EXPECT_EQ(s.kind, DataSignalKind::kUsbDeviceInfo);
    // The four string members are checked in one comparison: "Key" + "0781" + "5567" + "2-1".
    EXPECT_EQ(s.name + s.vid + s.pid + s.busPort, "Key078155672-1");
    EXPECT_EQ(s.state, 1);

    ASSERT_EQ(kimbal::ParseDataSignal("{\"signal\":\"net_detect_sended\"}", &s, records.log()), 0);
    EXPECT_EQ(s.kind, DataSignalKind::kDetectSent);

    ASSERT_EQ(kimbal::ParseDataSignal("{\"signal\":\"update_bar_location\",\"screestatus\":1,"
                                      "\"is_support_dual_screen\":1,\"screenid\":2,"
                                      "\"logical_screenid\":3,\"extend_direction\":4}",
                                      &s, records.log()),
              0);
    EXPECT_EQ(s.kind, DataSignalKind::kBarLocation);
    // The five members sum to 1 + 1 + 2 + 3 + 4 = 11, which checks that each key landed in a
    // separate member.
    EXPECT_EQ(
        s.screenStatus + s.supportDualScreen + s.screenId + s.logicalScreenId + s.extendDirection,
        11);
    // None of the successful parses above writes any record.
    EXPECT_TRUE(records.lines.empty());

    // An unknown name, or the vocabulary's own line without its blank, is ignored.
    ASSERT_EQ(kimbal::ParseDataSignal("{\"signal\":\"connection2svr_break\"}", &s, records.log()),
              0);
    // An unrecognised name still returns 0, with kind set to kUnknown and no record written.
    EXPECT_EQ(s.kind, DataSignalKind::kUnknown);
    EXPECT_TRUE(records.lines.empty());
}

TEST(StdinDataSignals, MalformedLinesAreRefusedWithTheirRecords) {
    // Each row gives a line that must be refused, a record it must log, and how many members were
    // stored before parsing stopped.
    const struct {
        const char* line;
        const char* record;
        // For example, a usb_device_info line without state has already stored name, vid, pid and
        // bus_port, which gives 4.
        int membersRead;
    } cases[] = {
        {"not json", "parse json failed! jsonRoot = (nil)", 0},
        {"[\"signal\"]", "parse json failed! jsonRoot = 0x", 0},
        {"{\"distance\":1}", "get key[signal] failed!", 0},
        {"{\"signal\":\"usb_device_info\",\"name\":\"Key\",\"vid\":\"0781\",\"pid\":\"5567\","
         "\"bus_port\":\"2-1\"}",
         "get key[state] failed!", 4},
        {"{\"signal\":\"net_network_state\",\"distance\":\"5\",\"link_proto\":1}",
         "get key[distance] failed!", 0},
        {"{\"signal\":\"update_bar_location\",\"screestatus\":1,\"is_support_dual_screen\":1}",
         "get key[screenid] failed!", 2},
        {"{\"signal\":\"net_network_state\"", "parse json failed! jsonRoot = (nil)", 0},
        // Numbers beyond 64 bits have no integer value to take.
        {"{\"signal\":\"usb_device_info\",\"name\":\"Key\",\"vid\":\"0781\",\"pid\":\"5567\","
         "\"bus_port\":\"2-1\",\"state\":8.9e89}",
         "value of key[state] out of range!", 4},
        {"{\"signal\":\"net_network_state\",\"distance\":-1e19,\"link_proto\":1}",
         "value of key[distance] out of range!", 0},
        {"{\"signal\":\"net_network_state\",\"distance\":1,\"link_proto\":9223372036854775808}",
         "value of key[link_proto] out of range!", 1},
    };
    // A fresh Records and DataSignal per case keeps records and membersRead from carrying over
    // between rows.
    for (const auto& c : cases) {
        Records records;
        DataSignal s;
        EXPECT_EQ(kimbal::ParseDataSignal(c.line, &s, records.log()), -1) << c.line;
        EXPECT_TRUE(records.Has(c.record)) << c.line;
        // Besides its specific record, every refusal also logs the whole input line after "parse
        // json failed! result = ".
        EXPECT_TRUE(records.Has(std::string("parse json failed! result = ") + c.line + "\n"))
            << c.line;
        // A wrongly typed member, such as distance given as the string "5", stops parsing at that
        // member, so members after it are not counted.
        EXPECT_EQ(s.membersRead, c.membersRead) << c.line;
    }
    // Deep nesting is refused without growing the stack.
    Records records;
    DataSignal s;
    // 100000 opening brackets are passed. Only the -1 result is checked, not the records.
    std::string deep(100000, '[');
    EXPECT_EQ(kimbal::ParseDataSignal(deep, &s, records.log()), -1);
}

}  // namespace
