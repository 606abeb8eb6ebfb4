// VM power and snapshots against the loopback VDC test server: the records
// sent, the results and texts kept from the replies, and malformed replies.
#include <rapidjson/document.h>

#include <cctype>
#include <cstdio>
#include <string>
#include <vector>

#include "VdcFixture.h"
#include "VmPowerReplies.h"

using vdctest::VdcTest;

namespace {

// Lower-case hexadecimal, as the test server records bytes.
std::string Hex(const std::string& bytes) {
    std::string hex = testsupport::HexText(bytes);
    for (char& c : hex) {
        c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
    }
    return hex;
}

// A zero-padded field as hexadecimal text.
std::string PaddedHex(const std::string& text, size_t size) {
    // The text is cut to the field size and padded with NUL bytes: "snap-1" with size 64 becomes 6
    // bytes plus 58 zeros.
    std::string field = text.substr(0, size);
    field.resize(size, '\0');
    return Hex(field);
}

// A VDC script with the replies of the four request kinds.
std::string Script(const std::string& replies) {
    // Replies must be empty or begin with a comma, since they are placed right after the sslctx
    // member.
    return "{\"sslctx\":\"" + vdctest::kSslCtx + "\"" + replies + "}";
}

}  // namespace

TEST_F(VdcTest, PowerActionsSendTheirOperationAndOnlyLogTheResult) {
    struct Case {
        const char* name;
        // A pointer to a member function, so reset and power off run through the same loop.
        int (TupalClient::*action)(int);
        int operation;
        int vdcResult;  // as the reply carries it, 16 bits
        const char* logged;
    } cases[] = {
        {"reset", &TupalClient::VDesktopReset, 4, 0, "res (host order): 0"},
        {"power off", &TupalClient::VDesktopPowerOff, 2, 0xFFFF, "res (host order): -1"},
        {"refused reset", &TupalClient::VDesktopReset, 4, 13, "res (host order): 13"},
    };
    for (const Case& c : cases) {
        // A new server for each case, so exactly one request is recorded per case.
        ASSERT_TRUE(
            StartPeer(Script(",\"vm_power\":{\"res\":" + std::to_string(c.vdcResult) + "}")));
        testsupport::LogCapture log;
        // The action returns 0 even when the VDC refuses with 13; the VDC's result is only logged.
        EXPECT_EQ((client_.*c.action)(77), 0) << c.name;
        EXPECT_TRUE(log.Contains("vdesktop_do_vm_power")) << c.name;
        EXPECT_TRUE(log.Contains(c.logged)) << c.name << "\n" << log.All();
        auto requests = peer_->Events("request");
        ASSERT_EQ(requests.size(), 1u) << c.name;
        const auto& r = requests[0];
        EXPECT_EQ(r["msg_type"].GetInt(), 0xF103);
        // The record length without its 5-byte head: 46 - 5 = 41.
        EXPECT_EQ(r["ssl_dlen"].GetInt(), 41);  // a 46-byte record
        EXPECT_EQ(r["resid"].GetInt(), 77);
        EXPECT_STREQ(r["twfid"].GetString(), vdctest::kTwfid);
        EXPECT_EQ(r["operation"].GetInt(), c.operation) << c.name;
        EXPECT_TRUE(r["problems"].Empty()) << c.name;
    }
}

TEST_F(VdcTest, SnapshotRequestsKeepTheVdcsAnswerAsJson) {
    TupalClient& c = client_;
    // A list as the VDC writes it, and messages that need escaping.
    ASSERT_TRUE(StartPeer(
        Script(",\"snapshot_list\":{\"res\":0,\"text\":\"[{\\\"id\\\":\\\"s1\\\",\\\"name\\\":"
               "\\\"a\\\"}]\"}"
               ",\"snapshot_restore\":{\"res\":7}"
               ",\"restore_status\":{\"res\":0,\"status\":2,\"text\":\"50% \\\"done\\\"\\\\\"}")));
    ASSERT_EQ(c.SnatshotQuery(11), 0);
    // The list text is parsed and placed as the data member, not kept as a string.
    EXPECT_EQ(c.GetSnapshotList(), "{\"res\":0,\"data\":[{\"id\":\"s1\",\"name\":\"a\"}]}");
    ASSERT_EQ(c.SnatshotRecover(11, "snap-1", 3, std::string(100, 'n').c_str()), 0);
    // A restore reply without text gives an empty msg.
    EXPECT_EQ(c.GetSnapshotRecoverResult(), "{\"res\":7,\"msg\":\"\"}");
    ASSERT_EQ(c.SnatshotQueryStatus(11), 0);
    // Quotes and the backslash in the status text come back escaped, so the result is still valid
    // JSON.
    EXPECT_EQ(c.GetSnapshotProgress(), "{\"res\":0,\"status\":2,\"msg\":\"50% \\\"done\\\"\\\\\"}");

    auto requests = peer_->Events("request");
    ASSERT_EQ(requests.size(), 3u);
    const auto& list = requests[0];
    EXPECT_EQ(list["msg_type"].GetInt(), 0xF105);
    EXPECT_EQ(list["ssl_dlen"].GetInt(), 76);  // 81 bytes
    EXPECT_EQ(list["resid"].GetInt(), 11);
    EXPECT_EQ(list["word"].GetInt(), 1);
    EXPECT_TRUE(list["tail_zero"].GetBool());
    const auto& restore = requests[1];
    EXPECT_EQ(restore["msg_type"].GetInt(), 0xF106);
    EXPECT_EQ(restore["ssl_dlen"].GetInt(), 200);  // 205 bytes
    EXPECT_EQ(restore["cmd"].GetInt(), 3);
    EXPECT_STREQ(restore["twfid"].GetString(), vdctest::kTwfid);
    EXPECT_EQ(restore["snapshot_id_hex"].GetString(), PaddedHex("snap-1", 64));
    // A 100-character name: its first 90 bytes, no terminator.
    EXPECT_EQ(restore["name_hex"].GetString(), Hex(std::string(90, 'n')));
    EXPECT_TRUE(restore["tail_zero"].GetBool());
    const auto& status = requests[2];
    EXPECT_EQ(status["msg_type"].GetInt(), 0xF107);
    EXPECT_EQ(status["ssl_dlen"].GetInt(), 40);  // 45 bytes
    for (const auto& r : requests) {
        EXPECT_TRUE(r["problems"].Empty());
    }
}

TEST_F(VdcTest, SnapshotListWithoutTextAndWithTextThatIsNoJson) {
    ASSERT_TRUE(StartPeer(Script("")));
    ASSERT_EQ(client_.SnatshotQuery(11), 0);
    // With no list text in the reply, data is an empty string.
    EXPECT_EQ(client_.GetSnapshotList(), "{\"res\":0,\"data\":\"\"}");
    // The first server is stopped before the second one starts.
    peer_.reset();
    // A text that is no JSON is handed on as a string, never pasted in.
    ASSERT_TRUE(StartPeer(
        Script(",\"snapshot_list\":{\"res\":1,\"text\":\"x\\\"}],\\\"injected\\\":[{\\\"\"}")));
    testsupport::LogCapture log;
    ASSERT_EQ(client_.SnatshotQuery(11), 0);
    rapidjson::Document d;
    d.Parse(client_.GetSnapshotList().c_str());
    ASSERT_TRUE(d.IsObject()) << client_.GetSnapshotList();
    // Exactly two members shows that the "injected" key in the text did not become a member of the
    // result.
    EXPECT_EQ(d.MemberCount(), 2u);
    EXPECT_STREQ(d["data"].GetString(), "x\"}],\"injected\":[{\"");
    EXPECT_TRUE(log.Contains("snapshot list data is no JSON"));
}

TEST_F(VdcTest, MalformedPowerAndSnapshotRepliesFailCleanly) {
    enum Kind { kPower, kList, kRestore, kStatus };
    struct Case {
        const char* name;
        Kind kind;
        std::string connection;  // the test server's directions
        int result;
        const char* logged;
    } cases[] = {
        {"power reply without its result", kPower, "\"reply_payload_hex\":\"01\"", -1,
         "vm power reply of 1 bytes is shorter"},
        {"list longer than the reply", kList, "\"reply_payload_hex\":\"0000000003e8616263\"", -1,
         "snapshot list text of 1000 bytes is longer than the 9 bytes"},
        {"list length at the end of the reply", kList,
         "\"reply_payload_hex\":\"000000000004616263\"", -1, "text of 4 bytes is longer"},
        {"list head cut", kList, "\"reply_payload_hex\":\"00000000\"", -1,
         "snapshot list reply of 4 bytes is shorter"},
        {"restore text longer than the reply", kRestore, "\"reply_payload_hex\":\"0007ffff41\"", -1,
         "snapshot restore text of 65535 bytes"},
        {"status head cut", kStatus, "\"reply_payload_hex\":\"00000002\"", -1,
         "restore status reply of 4 bytes is shorter"},
        {"body shorter than a message head", kList, "\"reply_body_hex\":\"5644490001\"", -1,
         "has no message head"},
        {"reply cut off", kStatus, "\"reply_truncate\":10", -1, "recv fail, pdata"},
        {"no reply", kRestore, "\"drop\":\"after_request\"", -1, "recv_head failed!"},
        {"bad record head", kPower, "\"reply_head_hex\":\"1603010010\"", -1, "invalid ssl_header"},
    };
    for (const Case& c : cases) {
        // Every case gets a fresh server with its own directions and cleared client state, so
        // texts kept from an earlier case cannot pass as this case's result.
        peer_.reset();
        ASSERT_TRUE(StartPeer(Script(",\"connections\":[{" + c.connection + "}]")));
        client_.ResetVdcStateForTesting();
        testsupport::LogCapture log;
        int result = 0;
        // The text starts as "unchanged" so a getter that returned nothing new would not pass.
        // Power has no text, so its value is set to the expected one.
        std::string text = "unchanged";
        switch (c.kind) {
            case kPower:
                result = client_.VDesktopPowerOff(11);
                text = "\"\"";
                break;
            case kList:
                result = client_.SnatshotQuery(11);
                text = client_.GetSnapshotList();
                break;
            case kRestore:
                result = client_.SnatshotRecover(11, "s", 1, "n");
                text = client_.GetSnapshotRecoverResult();
                break;
            case kStatus:
                result = client_.SnatshotQueryStatus(11);
                text = client_.GetSnapshotProgress();
                break;
        }
        EXPECT_EQ(result, c.result) << c.name;
        EXPECT_EQ(text, "\"\"") << c.name;
        EXPECT_TRUE(log.Contains(c.logged)) << c.name << "\n" << log.All();
    }
}

TEST_F(VdcTest, ASessionIdOfFifteenCharactersSendsNothing) {
    ASSERT_TRUE(StartPeer(Script("")));
    // A 15-character session id makes every request fail before anything is sent, and the list
    // keeps its empty value.
    ASSERT_TRUE(ServiceManager::GetInstance()->SetSessionId("0123456789abcde"));
    testsupport::LogCapture log;
    EXPECT_EQ(client_.VDesktopReset(11), -1);
    EXPECT_EQ(client_.SnatshotQuery(11), -1);
    EXPECT_EQ(client_.GetSnapshotList(), "\"\"");
    EXPECT_TRUE(log.Contains("vd_open fail"));
    EXPECT_TRUE(peer_->Events("request").empty());
}

// A 16-bit result read as signed; the stored strings are limited to 511 characters.
TEST(VmPowerReplies, LongMessagesAreCutToTheirBuffer) {
    SnapshotReply reply;
    reply.result = 1;
    reply.status = 9;
    reply.hasText = true;
    // Escaping doubles the quotes; the text still ends within 511 characters
    // and parses, without half a character at the end.
    reply.text = std::string(300, '"') + std::string(200, 'x') + "\xC3\xA9\xC3\xA9";
    for (const std::string& text : {FormatSnapshotRestore(reply), FormatRestoreStatus(reply)}) {
        EXPECT_LE(text.size(), 511u);
        rapidjson::Document d;
        d.Parse(text.c_str());
        ASSERT_TRUE(d.IsObject()) << text;
        EXPECT_EQ(d["res"].GetInt(), 1);
        EXPECT_EQ(std::string(d["msg"].GetString()).substr(0, 5), "\"\"\"\"\"");
    }
    // A reply with default fields gives zero res and status and an empty msg.
    EXPECT_EQ(FormatRestoreStatus(SnapshotReply{}), "{\"res\":0,\"status\":0,\"msg\":\"\"}");
    // A message that fits is kept whole, bytes that are no UTF-8 replaced.
    reply.text = "ok\xff";
    rapidjson::Document d;
    d.Parse(FormatSnapshotRestore(reply).c_str());
    ASSERT_TRUE(d.IsObject());
    EXPECT_EQ(std::string(d["msg"].GetString()).substr(0, 2), "ok");
}
