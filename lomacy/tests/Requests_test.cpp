// lomacy's requests to hastor and fennig over their unix sockets: the texts,
// the replies as they are taken, and fennig's answer to end_progress.
#include <gtest/gtest.h>

#include <string>

#include "TestSupport.h"
#include "WLogCapture.h"
#include "xf_config.h"
#include "xf_requests.h"

namespace {

// Makes the folder that RepliesAreTakenAsTheServerGivesThem puts its socket in.
class RequestsTest : public ::testing::Test {
protected:
    RequestsTest() { root_.MakeDir("/run/morvane/hastor"); }
    testsupport::TempRoot root_;
};

TEST_F(RequestsTest, EachMessageReachesItsServerAsItsText) {
    testsupport::RecordingListener hastor(xf_hastor_socket_path());
    testsupport::RecordingListener fennig(xf_fennig_socket_path());
    ASSERT_TRUE(hastor.ok() && fennig.ok());
    // seqence_num is global: the close-all request carries it as vdi_msg_rapp_sequence, and it is
    // set back to -1 at the end so that other tests do not see 4.
    seqence_num = 4;
    handle_all_window_closed();
    // Quotes in the text are escaped inside the JSON string, and an empty text still goes out,
    // with an empty message.
    send_tray_winserversbc_report("the \"app\" failed", 0);
    send_tray_winserversbc_report(nullptr, -1);  // nothing is sent
    send_tray_winserversbc_report("", -1);
    send_tray_bubble_msg(3);
    ASSERT_TRUE(hastor.WaitFor(1));
    ASSERT_TRUE(fennig.WaitFor(3));
    // hastor's request carries id 0, while every request to fennig carries id 1.
    EXPECT_EQ(hastor.Messages()[0],
              "{\"jsonrpc\":\"2.0\",\"id\":0,\"method\":\"vdi_close_all_rapps_window\","
              "\"params\":{\"vdi_msg_rapp_sequence\":4}}");
    auto sent = fennig.Messages();
    ASSERT_EQ(sent.size(), 3u);
    EXPECT_EQ(sent[0],
              "{\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"rapp_winserversbc_report\","
              "\"params\":{\"err_code\":0,\"message\":\"the \\\"app\\\" failed\"}}");
    EXPECT_EQ(sent[1],
              "{\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"rapp_winserversbc_report\","
              "\"params\":{\"err_code\":-1,\"message\":\"\"}}");
    EXPECT_EQ(sent[2],
              "{\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"vdi_send_bubble_msg\","
              "\"params\":{\"msg_type\":3}}");
    seqence_num = -1;
}

// fennig is given the path and the holder apart, to word them in the user's
// language.
TEST_F(RequestsTest, ANameAnotherUserHoldsReachesFennigWithItsPathAndHolder) {
    testsupport::RecordingListener fennig(xf_fennig_socket_path());
    ASSERT_TRUE(fennig.ok());
    // A held name goes out as err_code -2, with the path as the message and the holder's uid in a
    // field of its own.
    send_tray_name_held("/run/morvane/hastor/lomacy.sock.3", 65534);
    ASSERT_TRUE(fennig.WaitFor(1));
    EXPECT_EQ(fennig.Messages()[0],
              "{\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"rapp_winserversbc_report\","
              "\"params\":{\"err_code\":-2,\"message\":\"/run/morvane/hastor/lomacy.sock.3\","
              "\"holder_uid\":65534}}");
}

TEST_F(RequestsTest, RepliesAreTakenAsTheServerGivesThem) {
    const std::string path = root_.path() + "/run/morvane/hastor/peer.sock";
    std::string reply = "unchanged";
    // With nobody listening, the call returns -1 and leaves reply as it was.
    EXPECT_EQ(send_unixsocket_message("{}", path, &reply), -1);  // nobody listens
    EXPECT_EQ(reply, "unchanged");
    {
        testsupport::RecordingListener silent(path);  // closes without a word
        EXPECT_EQ(send_unixsocket_message("{\"a\":1}", path, &reply), 0);
        EXPECT_EQ(reply, "");
        // Outgoing messages must stay under 1024 bytes: 1024 bytes are refused with -1, while 1023
        // go out.
        EXPECT_EQ(send_unixsocket_message(std::string(1024, 'x'), path, nullptr), -1);
        EXPECT_EQ(send_unixsocket_message(std::string(1023, 'x'), path, nullptr), 0);
    }
    {
        testsupport::RecordingListener xml(path, "<conf><RemoteApp MapDisk='1'/></conf>");
        EXPECT_EQ(send_unixsocket_message("{\"a\":1}", path, &reply), 0);
        EXPECT_EQ(reply, "<conf><RemoteApp MapDisk='1'/></conf>");
    }
    {
        // A 9000-byte reply is cut to its first 8191 bytes.
        testsupport::RecordingListener chatty(path, std::string(9000, 'a'));
        EXPECT_EQ(send_unixsocket_message("{\"a\":1}", path, &reply), 0);
        EXPECT_EQ(reply, std::string(8191, 'a'));
    }
}

TEST_F(RequestsTest, EndProgressAsksFennigAndReadsItsAnswer) {
    testsupport::RecordingListener fennig(
        xf_fennig_socket_path(),
        "{\"jsonrpc\":\"2.0\",\"id\":1,\"result\":{\"end_progress\":\"success\"}}");
    ASSERT_TRUE(fennig.ok());
    send_tray_end_progress(nullptr);  // nothing is sent
    // Any non-null context is enough here. The request is the bare end_progress call with id 1 and
    // no params, and the listener answers with a success.
    int someContext = 0;
    send_tray_end_progress(reinterpret_cast<xf_context*>(&someContext));
    ASSERT_TRUE(fennig.WaitFor(1));
    EXPECT_EQ(fennig.Messages().size(), 1u);
    EXPECT_EQ(fennig.Messages()[0], "{\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"end_progress\"}");
}

TEST(TrayProgressReply, OnlyASuccessOfTheRightRequestCounts) {
    // A reply gives 0 only when jsonrpc is the string 2.0, id is the number 1 or missing, result
    // is an object whose end_progress is the string success, and there is no error member; every
    // other shape gives -1.
    const std::pair<const char*, int> cases[] = {
        {R"({"jsonrpc":"2.0","id":1,"result":{"end_progress":"success"}})", 0},
        {R"({"jsonrpc":"2.0","result":{"end_progress":"success"}})", 0},
        {R"({"jsonrpc":"2.0","id":1,"result":{"end_progress":"failed"}})", -1},
        {R"({"jsonrpc":"2.0","id":2,"result":{"end_progress":"success"}})", -1},
        {R"({"jsonrpc":"2.0","id":"1","result":{"end_progress":"success"}})", -1},
        {R"({"jsonrpc":"2.0","id":1,"result":{"end_progress":"success"},"error":{}})", -1},
        {R"({"jsonrpc":"2.0","id":1,"error":{"code":1}})", -1},
        {R"({"jsonrpc":"2.0","id":1,"error":{"code":1,"message":"cancelled"}})", -1},
        {R"({"jsonrpc":"1.0","id":1,"result":{"end_progress":"success"}})", -1},
        {R"({"jsonrpc":2,"id":1,"result":{"end_progress":"success"}})", -1},
        {R"({"id":1,"result":{"end_progress":"success"}})", -1},
        {R"({"jsonrpc":"2.0","id":1,"result":{"other":"success"}})", -1},
        {R"({"jsonrpc":"2.0","id":1,"result":{"end_progress":1}})", -1},
        {R"(["jsonrpc"])", -1},
        {"", -1},
        {"{not json", -1},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(parse_tray_progress_rep("end_progress", 1, c.first), c.second) << c.first;
    }
    // Nesting no reply of fennig's has is refused before it is parsed.
    const std::string deep = R"({"jsonrpc":"2.0","id":1,"result":{"end_progress":"success","x":)" +
                             std::string(100000, '[') + std::string(100000, ']') + "}}";
    EXPECT_EQ(parse_tray_progress_rep("end_progress", 1, deep), -1);
    // A null method name is refused even with a reply that would otherwise pass.
    EXPECT_EQ(parse_tray_progress_rep(nullptr, 1, cases[0].first), -1);
}

}  // namespace

namespace {

// Each refusal names its reason in the session's log; the end of fennig's
// progress is then taken as cancelled.
TEST(TrayProgressReply, ARefusedReplyIsLoggedWithItsReason) {
    // Each case gets its own WLogCapture, so only that case's log lines are checked. A reply
    // carrying only an error member is logged as lacking end_progress params.
    const struct {
        const char* reply;
        const char* logged;
    } cases[] = {
        {"", "json object error."},
        {R"({"id":1,"result":{"end_progress":"success"}})", "json get jsonrpc object failed"},
        {R"({"jsonrpc":"2.0","id":1,"result":{"end_progress":"success"},"error":{}})",
         "json get result object failed"},
        {R"({"jsonrpc":2,"id":1,"result":{"end_progress":"success"}})",
         "json jsonrpcVersion obj is not string"},
        {R"({"jsonrpc":"1.0","id":1,"result":{"end_progress":"success"}})",
         "json Version is not match"},
        {R"({"jsonrpc":"2.0","id":"1","result":{"end_progress":"success"}})",
         "json id obj is not string"},
        {R"({"jsonrpc":"2.0","id":2,"result":{"end_progress":"success"}})",
         "recv json id[2] is not match"},
        {R"({"jsonrpc":"2.0","id":1,"error":{"code":1,"message":"cancelled"}})",
         "local message params not have end_progress params"},
        {R"({"jsonrpc":"2.0","id":1,"result":{"end_progress":"failed"}})",
         "end_progress progress state failed!"},
    };
    for (const auto& c : cases) {
        lomacytest::WLogCapture log;
        EXPECT_EQ(parse_tray_progress_rep("end_progress", 1, c.reply), -1) << c.reply;
        EXPECT_TRUE(log.Contains(c.logged)) << c.reply << "\n" << log.All();
    }
}

}  // namespace
