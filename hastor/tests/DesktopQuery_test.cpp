// The desktop query end to end against the loopback VDC test server, with a
// recording stand-in of the tray: the polling of the VM state, the tray's
// verdict, cancels, the overall limit, the error results and the replies a
// broken VDC might send.
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "VdcFixture.h"

using testsupport::RecordingListener;
using vdctest::VdcTest;

namespace {

using Clock = std::chrono::steady_clock;

// Measures with the steady clock, so a change of wall-clock time cannot break the elapsed-time
// bounds the tests assert; the result is in fractional seconds.
double SecondsSince(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// The reply most tests share, built from the fixture's default attributes and children; its
// "{state}" placeholder is filled by the peer with the scripted state of each query, which the
// truncation case further down relies on.
const std::string kReply = vdctest::ReplyXml(vdctest::kRootAttributes, vdctest::kChildren);

// The tray messages of one method, parsed.
std::vector<rapidjson::Document> TrayMessages(const RecordingListener& tray,
                                              const std::string& method) {
    std::vector<rapidjson::Document> out;
    for (const std::string& text : tray.Messages()) {
        rapidjson::Document document = vdctest::Parsed(text);
        // Skips anything that is not a JSON object with a string "method", such as the tray's own
        // answers or unparsable text, and keeps the matches in the order the tray received them.
        if (document.IsObject() && document.HasMember("method") && document["method"].IsString() &&
            method == document["method"].GetString()) {
            out.push_back(std::move(document));
        }
    }
    return out;
}

// Each test gets a new tray recorder that answers "success"; tests that need the tray to refuse
// change its answer, and one resets it to leave the client with no tray at all.
class DesktopQueryTest : public VdcTest {
protected:
    void SetUp() override {
        VdcTest::SetUp();
        // Every message the client sends to TrayPath() is recorded and answered with the success
        // answer until a test calls SetAnswer.
        tray_ = std::make_unique<RecordingListener>(TrayPath(), vdctest::TrayAnswer("success"));
        ASSERT_TRUE(tray_->ok());
        // The first argument is the overall limit of the polling in milliseconds, as the later
        // tests that lower it to 4000 and 5000 show; 20 s here leaves ample room for tests that
        // bound themselves at 5 or 10 s.
        client_.SetQueryLoopLimitForTesting(20 * 1000, 5);
    }
    void TearDown() override {
        // The recorder is dropped before the base teardown, the reverse of SetUp's order; a test
        // may have reset it already.
        tray_.reset();
        VdcTest::TearDown();
    }

    // The params of the last update_vm_state the tray received.
    rapidjson::Document LastVmState() {
        // Every call reparses all recorded messages, so the result reflects the most recent query
        // of a test that queries more than once.
        auto messages = TrayMessages(*tray_, "update_vm_state");
        // Stays a Null document when no update was received, so callers check IsObject() before
        // reading members.
        rapidjson::Document params;
        if (!messages.empty()) {
            // A deep copy into the returned document's own allocator is needed because the parsed
            // messages, and the memory they own, are freed when this method returns.
            params.CopyFrom(messages.back()["params"], params.GetAllocator());
        }
        return params;
    }

    std::unique_ptr<RecordingListener> tray_;
};

}  // namespace

TEST_F(DesktopQueryTest, StatesArePolledUntilReadyAndTheTrayConfirms) {
    // The peer gives one scripted state per query; 1, 2, 5 and 8 keep the client polling and 3
    // ends it, so exactly five queries are expected.
    ASSERT_TRUE(StartPeer(vdctest::PeerScript(kReply, "[1, 2, 5, 8, 3]")));
    auto start = Clock::now();
    EXPECT_EQ(client_.QueryVMState(77, 0), 0);
    EXPECT_LT(SecondsSince(start), 10.0);

    // One connection per query, each a well-formed desktop query that asks
    // for the machine to be started.
    auto requests = peer_->Events("request");
    ASSERT_EQ(requests.size(), 5u);
    for (const auto& request : requests) {
        // QueryVMState's requests ask for a start (need_start 1), whereas VDesktopQuery called
        // with false sends 0.
        EXPECT_EQ(request["msg_type"].GetInt(), 0xF101);
        EXPECT_EQ(request["ssl_dlen"].GetInt(), 76);
        EXPECT_EQ(request["resid"].GetInt(), 77);
        EXPECT_STREQ(request["twfid"].GetString(), vdctest::kTwfid);
        EXPECT_EQ(request["need_start"].GetInt(), 1);
        EXPECT_EQ(request["problems"].Size(), 0u);
    }
    // A new connection is accepted for each query; none is reused.
    EXPECT_EQ(peer_->Events("accept").size(), 5u);

    // The tray opened its progress dialog, then got the final state.
    auto progress = TrayMessages(*tray_, "start_progress");
    ASSERT_EQ(progress.size(), 1u);
    // rc_type carries the second argument of QueryVMState: 0 here, 1 in the refusal test.
    EXPECT_EQ(progress[0]["params"]["rc_type"].GetInt(), 0);
    auto states = TrayMessages(*tray_, "update_vm_state");
    ASSERT_EQ(states.size(), 1u);
    // Only the final state reaches the tray, not the four intermediate ones, in a single update
    // with id 1.
    EXPECT_EQ(states[0]["id"].GetInt(), 1);
    const auto& params = states[0]["params"];
    EXPECT_EQ(params["ret"].GetInt(), 0);
    // 3 is the last scripted state, the one that stopped the polling.
    EXPECT_EQ(params["res_state"].GetInt(), 3);
    EXPECT_EQ(params["res_error"].GetInt(), 0);
    EXPECT_EQ(params["show_server_msg"].GetInt(), 0);
    EXPECT_STREQ(params["error_msg"].GetString(), "all fine");

    // The reply filled the login arguments and the session parameters.
    LoginArgs args = client_.GetLoginArgs();
    // These values come from the fixture's default reply attributes; resid and host are kept as
    // text in the session map, resid as "77" from the query's argument.
    EXPECT_EQ(args.res_state, 3u);
    EXPECT_EQ(args.vmid, 4242u);
    EXPECT_EQ(args.port, 5900);
    std::string value;
    ASSERT_TRUE(client_.GetVdMapValue("resid", value));
    EXPECT_EQ(value, "77");
    ASSERT_TRUE(client_.GetVdMapValue("host", value));
    EXPECT_EQ(value, "127.0.0.1");
}

TEST_F(DesktopQueryTest, PlainQueryLeavesTheResultForQueryVdesktop) {
    // An inline template with the largest 64-bit VmId, to check it is not truncated, and a SafePwd
    // holding an XML-escaped quote.
    ASSERT_TRUE(StartPeer(vdctest::PeerScript(
        "<ResourceInfo State=\"{state}\" ErrorCode=\"6\" VmId=\"18446744073709551615\" "
        "vm_tag=\"7\" SafePwd=\"s&quot;afe\" SpiceIp=\"10.0.0.9\" SpicePort=\"5901\" Graphic=\"2\" "
        "OS=\"3\" LoginMode=\"1\" rc_mode=\"4\">" +
            std::string(vdctest::kChildren) + "</ResourceInfo>",
        "[4]")));
    // With false the single query asks for no start and polls no further, even though state 4 is
    // not 3, and the tray hears nothing.
    EXPECT_EQ(client_.VDesktopQuery(9, false), 0);
    auto requests = peer_->Events("request");
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0]["need_start"].GetInt(), 0);
    EXPECT_EQ(requests[0]["resid"].GetInt(), 9);
    EXPECT_TRUE(TrayMessages(*tray_, "update_vm_state").empty());

    rapidjson::Document result = vdctest::Parsed(client_.GetVDesktopQueryResult());
    ASSERT_TRUE(result.IsObject()) << client_.GetVDesktopQueryResult();
    const auto& r = result["result"];
    // The members are compared by position, so the JSON result must list exactly these 19 names in
    // this order.
    const char* order[] = {
        "ip",         "safepwd", "port",        "vmid",      "res_state",         "res_error",
        "user",       "pwd",     "domain",      "loginmode", "opt_error_message", "add_type",
        "add_domain", "bisbind", "bind_domain", "bind_user", "rc_mode",           "os_type",
        "graphic"};
    ASSERT_EQ(r.MemberCount(), 19u);
    int n = 0;
    for (auto member = r.MemberBegin(); member != r.MemberEnd(); ++member, ++n) {
        EXPECT_STREQ(member->name.GetString(), order[n]);
    }
    EXPECT_STREQ(r["ip"].GetString(), "10.0.0.9");
    // The &quot; in the XML comes back as a quote inside the JSON string, escaped on output rather
    // than ending the value early.
    EXPECT_STREQ(r["safepwd"].GetString(), "s\"afe");  // escaped, not cut
    EXPECT_EQ(r["port"].GetUint64(), 5901u);
    // 2^64 - 1 survives the path from the XML attribute to the JSON number.
    EXPECT_EQ(r["vmid"].GetUint64(), 18446744073709551615ull);
    EXPECT_EQ(r["res_state"].GetUint64(), 4u);
    EXPECT_EQ(r["res_error"].GetUint64(), 6u);
    EXPECT_STREQ(r["user"].GetString(), "alice");
    EXPECT_EQ(std::string(r["pwd"].GetString()).size(), 12u);
    EXPECT_STREQ(r["domain"].GetString(), "WORKGROUP");
    EXPECT_EQ(r["loginmode"].GetUint64(), 1u);
    EXPECT_STREQ(r["opt_error_message"].GetString(), "all fine");
    EXPECT_EQ(r["add_type"].GetUint64(), 1u);
    EXPECT_STREQ(r["add_domain"].GetString(), "auth.test");
    EXPECT_EQ(r["bisbind"].GetUint64(), 1u);
    EXPECT_STREQ(r["bind_domain"].GetString(), "bind.test");
    EXPECT_STREQ(r["bind_user"].GetString(), "binder");
    EXPECT_EQ(r["rc_mode"].GetUint64(), 4u);
    EXPECT_EQ(r["os_type"].GetUint64(), 3u);
    EXPECT_EQ(r["graphic"].GetUint64(), 2u);
}

TEST_F(DesktopQueryTest, TrayRefusalEndsTheStart) {
    ASSERT_TRUE(StartPeer(vdctest::PeerScript(kReply, "[3]")));
    // From here the tray answers every update with "failed", which QueryVMState turns into -1 even
    // though the VM reached state 3.
    tray_->SetAnswer(vdctest::TrayAnswer("failed"));
    testsupport::LogCapture capture;
    EXPECT_EQ(client_.QueryVMState(5, 1), -1);
    EXPECT_TRUE(capture.Contains("rcv error vm state, end start session"));
    EXPECT_TRUE(capture.Contains("query vm state of resource [ 5 ] failed"));
    // This query passed 1 as QueryVMState's second argument, and rc_type reflects it.
    EXPECT_EQ(TrayMessages(*tray_, "start_progress")[0]["params"]["rc_type"].GetInt(), 1);

    // No tray at all: the start ends as well.
    tray_.reset();
    EXPECT_EQ(client_.QueryVMState(5, 0), -1);
}

TEST_F(DesktopQueryTest, CancelFromAnotherThreadEndsTheWaitPromptly) {
    // The second query finds a VDC that does not answer.
    ASSERT_TRUE(StartPeer(
        vdctest::PeerScript(kReply, "[1]", ",\"connections\":[{},{\"hold\":\"after_request\"}]")));
    // The tray refuses a failed start, as the real one does.
    tray_->SetAnswer(vdctest::TrayAnswer("failed"));
    // Waiting for the second request makes the cancel arrive while the client is blocked reading a
    // reply that will never come.
    std::thread canceller([this] {
        ASSERT_TRUE(peer_->WaitForEvents("request", 2, 10000));
        client_.SetQueryCancel(1);
    });
    testsupport::LogCapture capture;
    auto start = Clock::now();
    EXPECT_EQ(client_.QueryVMState(3, 0), -1);
    canceller.join();
    // Far below the 20 s overall limit, so the wait ended through the cancel and not through the
    // limit.
    EXPECT_LT(SecondsSince(start), 5.0);
    EXPECT_TRUE(capture.Contains("recv head cancel, quit"));
    rapidjson::Document state = LastVmState();
    ASSERT_TRUE(state.IsObject());
    // -3 is the loop's cancel result; res_state 0 shows the state of the first reply was not
    // carried over, and only two requests mean no query followed the cancel.
    EXPECT_EQ(state["ret"].GetInt(), -3);
    EXPECT_EQ(state["res_state"].GetInt(), 0);
    EXPECT_EQ(peer_->Events("request").size(), 2u);
}

TEST_F(DesktopQueryTest, CancelBetweenQueriesEndsTheLoopAfterItsQuery) {
    ASSERT_TRUE(StartPeer(vdctest::PeerScript(kReply, "[1]")));
    // A long limit so that only the cancel can end the loop; the peer answers every query with
    // state 1, which never ends the polling by itself.
    client_.SetQueryLoopLimitForTesting(20 * 1000, 50);
    // A cancel raised before the loop starts is forgotten when it starts.
    client_.SetQueryCancel(1);
    std::thread canceller([this] {
        // Waiting for the third reply puts the cancel after at least three queries.
        ASSERT_TRUE(peer_->WaitForEvents("reply", 3, 10000));
        client_.SetQueryCancel(1);
    });
    // The cancel ends the pause after the current query, or that query's
    // last wait when it comes while the reply is still being read.
    const int result = client_.LoopQueryVMState(3, true);
    // Either result is accepted, since the thread's timing decides which of the two cases occurs.
    EXPECT_TRUE(result == 0 || result == -3) << result;
    canceller.join();
    // At least the three awaited requests, and at most one more started before the cancel was
    // seen.
    EXPECT_GE(peer_->Events("request").size(), 3u);
    EXPECT_LE(peer_->Events("request").size(), 4u);
}

TEST_F(DesktopQueryTest, OverallLimitEndsAMachineThatNeverGetsReady) {
    ASSERT_TRUE(StartPeer(vdctest::PeerScript(kReply, "[1]")));
    // A limit that leaves the first query of a loaded machine room to end
    // before it, so that a second one is asked.
    client_.SetQueryLoopLimitForTesting(4000, 50);
    auto start = Clock::now();
    // -4 is the loop's result when the overall limit expires while the peer keeps answering state
    // 1.
    EXPECT_EQ(client_.LoopQueryVMState(8, true), -4);
    // The loop runs for the whole limit; the 60 s bound only catches a hang on a slow machine.
    EXPECT_GE(SecondsSince(start), 4.0);
    EXPECT_LT(SecondsSince(start), 60.0);
    EXPECT_GE(peer_->Events("request").size(), 2u);

    tray_->SetAnswer(vdctest::TrayAnswer("failed"));
    // The same endless state through QueryVMState: the tray is told ret -4 with the last state
    // read, 1, refuses it, and the call gives -1.
    EXPECT_EQ(client_.QueryVMState(8, 0), -1);
    rapidjson::Document state = LastVmState();
    ASSERT_TRUE(state.IsObject());
    EXPECT_EQ(state["ret"].GetInt(), -4);
    EXPECT_EQ(state["res_state"].GetInt(), 1);
}

TEST_F(DesktopQueryTest, TimedOutQueriesAreRepeatedUntilTheLimit) {
    // Every connection is held; a query takes its 1 s time-out and what a
    // loaded machine adds, so the limit leaves the first one ample room to
    // end before it, and there are more held connections than queries fit.
    std::string held;
    // Twelve held connections, more than the roughly five one-second queries that fit into the 5 s
    // limit, so no query ever reaches a connection that would answer.
    for (int i = 0; i < 12; ++i) {
        held += std::string(i == 0 ? "" : ",") + "{\"hold\":\"after_request\"}";
    }
    ASSERT_TRUE(StartPeer(vdctest::PeerScript(kReply, "[3]", ",\"connections\":[" + held + "]")));
    // One second per read, so each held query times out quickly.
    client_.SetVdcIoTimeout(1);
    client_.SetQueryLoopLimitForTesting(5000, 5);
    testsupport::LogCapture capture;
    auto start = Clock::now();
    // -2 is the result when the limit expires while queries time out, unlike the -4 of a machine
    // that answers but never gets ready.
    EXPECT_EQ(client_.LoopQueryVMState(4, true), -2);
    EXPECT_GE(SecondsSince(start), 5.0);
    EXPECT_LT(SecondsSince(start), 60.0);
    EXPECT_GE(peer_->Events("request").size(), 2u);
    EXPECT_TRUE(capture.Contains("recv fail, sh,timeout"));
}

TEST_F(DesktopQueryTest, FailuresEndTheLoopAtOnce) {
    struct Case {
        const char* name;
        std::function<void(int port)> arrange;
        const char* log;
        bool reachesServer;
    } cases[] = {
        {"refused connection",
         [](int) {
             // Binds a loopback socket to a port chosen by the kernel and reads that port back;
             // the socket never listens and is closed before the query, so connecting to it is
             // refused.
             int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
             sockaddr_in addr{};
             addr.sin_family = AF_INET;
             addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
             bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
             socklen_t length = sizeof(addr);
             getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &length);
             PointAt("127.0.0.1", ntohs(addr.sin_port));
             close(fd);
         },
         "tcp_connect_host fail", false},
        {"session id of 15 characters",
         [](int) { ServiceManager::GetInstance()->SetSessionId("0123456789abcde"); },
         "invalid twfid or sslctx, strlen(twfid)=15", true},
    };
    ASSERT_TRUE(StartPeer(vdctest::PeerScript(kReply, "[1]")));
    tray_->SetAnswer(vdctest::TrayAnswer("failed"));
    for (const auto& c : cases) {
        // Each case starts from the working address and session id, so one case's arrangement
        // cannot leak into the next.
        PointAt("127.0.0.1", peer_->Port());
        ServiceManager::GetInstance()->SetSessionId(vdctest::kTwfid);
        c.arrange(peer_->Port());
        testsupport::LogCapture capture;
        auto start = Clock::now();
        EXPECT_EQ(client_.QueryVMState(1, 0), -1) << c.name;
        // Three seconds, far below the limit: a failure to open the connection is not retried.
        EXPECT_LT(SecondsSince(start), 3.0) << c.name;
        EXPECT_TRUE(capture.Contains(c.log)) << c.name << ": " << capture.All();
        EXPECT_TRUE(capture.Contains("vd open fail[ -1 ]")) << c.name;
        rapidjson::Document state = LastVmState();
        ASSERT_TRUE(state.IsObject()) << c.name;
        // The tray is told ret -1, the failure result, before it refuses.
        EXPECT_EQ(state["ret"].GetInt(), -1) << c.name;
    }
    // Nothing reached the server beyond the connect.
    EXPECT_TRUE(peer_->Events("client_hello").empty());
}

// Replies a broken or hostile VDC might send: each ends the start with the
// failure result and a logged error, and the polling does not go on.
TEST_F(DesktopQueryTest, MalformedRepliesEndInTheFailureResult) {
    // Twenty bytes written as 40 hex digits, matching the ssl_dlen=20 logged for the case that
    // sends it alone; other cases append bytes to it to reach 23 bytes and more.
    const std::string head20 =
        "56444900"
        "0100"
        "f101"
        "0002"
        "0000"
        "ffffffff"
        "00000004";
    // Each case is one query, matched to one element of the peer's connections array in order.
    struct Case {
        const char* name;
        std::string direction;  // the server's directions for this query's connection
        int loopResult;         // what the polling gives the tray
        int resState;
        const char* log;
    } cases[] = {
        {"record head of another kind", "{\"reply_head_hex\":\"1603010010\"}", -1, 0,
         "invalid ssl_header, 1603010010"},
        {"record of length 0", "{\"reply_head_hex\":\"1703010000\"}", -1, 0, "invalid ssl_dlen, 0"},
        {"closed inside the record head", "{\"reply_head_hex\":\"1703\",\"reply_truncate\":0}", -1,
         0, "recv fail, sh, ret=2"},
        {"length beyond what arrived", "{\"reply_truncate\":100}", -1, 0,
         "recv fail, pdata, ret=100"},
        // The template's "{state}" becomes the one digit "3": the body is
        // 24 + kReply.size() - 6 bytes.
        {"one byte short of the announced length",
         "{\"reply_truncate\":" + std::to_string(24 + kReply.size() - 7) + "}", -1, 0,
         "recv fail, pdata"},
        {"body shorter than the message head and its 4 bytes",
         "{\"reply_body_hex\":\"" + head20 + "\"}", -1, 0,
         "reply too short for the resource information, ssl_dlen=20"},
        {"body of 23 bytes", "{\"reply_body_hex\":\"" + head20 + "000000\"}", -1, 0, "ssl_dlen=23"},
        {"no XML after the head", "{\"reply_body_hex\":\"" + head20 + "00000000\"}", -1, 0,
         "LoadXMLFromMem [vmInfoXml] failed"},
        {"zero byte before the XML",
         "{\"reply_body_hex\":\"" + head20 + "0000000000" + "3c613e3c2f613e\"}", -1, 0,
         "LoadXMLFromMem [vmInfoXml] failed"},
        {"XML cut short", "{\"xml\":\"<ResourceInfo State=\\\"3\\\" ErrorCode=\"}", -1, 0,
         "LoadXMLFromMem [vmInfoXml] failed"},
        {"no root element", "{\"xml\":\"<!-- nothing -->\"}", -1, 0,
         "get ResourceInfo root node fail"},
        {"reply without SpicePort",
         "{\"xml\":\"<ResourceInfo State=\\\"3\\\" ErrorCode=\\\"0\\\" VmId=\\\"1\\\" "
         "vm_tag=\\\"1\\\" SafePwd=\\\"p\\\" SpiceIp=\\\"h\\\"/>\"}",
         -1, 0, "read node attr config <SpicePort> failed"},
        {"reply without User",
         "{\"xml\":\"<ResourceInfo State=\\\"3\\\" ErrorCode=\\\"0\\\" VmId=\\\"1\\\" "
         "vm_tag=\\\"1\\\" SafePwd=\\\"p\\\" SpiceIp=\\\"h\\\" SpicePort=\\\"1\\\" "
         "Graphic=\\\"1\\\" OS=\\\"1\\\" LoginMode=\\\"0\\\" rc_mode=\\\"0\\\">"
         "<DomainUserAuth IsAddToUserGroup=\\\"0\\\"><AuthDomain/></DomainUserAuth>"
         "<BindDomainUser is_bind_vm_user=\\\"0\\\"><username/><bind_domain/>"
         "</BindDomainUser><Domain/><Pwd/></ResourceInfo>\"}",
         -1, 0, "get User node fail"},
        {"unknown state", "{\"state\":42}", 0, 42, "query vm state of resource [ 1 ] failed"},
        {"state that is not a number", "{\"state\":\"ready\"}", 0, 0,
         "query vm state of resource [ 1 ] failed"},
    };
    // The directions are joined in the order of the cases, and each case makes exactly one query,
    // so every case meets its own connection.
    std::string connections;
    for (const auto& c : cases) {
        connections += (connections.empty() ? "" : ",") + c.direction;
    }
    ASSERT_TRUE(
        StartPeer(vdctest::PeerScript(kReply, "[3]", ",\"connections\":[" + connections + "]")));
    // The tray refuses what is not ready, as the real one does.
    tray_->SetAnswer(vdctest::TrayAnswer("failed"));
    // Bounds each read to 5 s, so a case where the reply stops short ends with a failure instead
    // of waiting on the peer indefinitely.
    client_.SetVdcIoTimeout(5);
    size_t queries = 0;
    for (const auto& c : cases) {
        testsupport::LogCapture capture;
        // Every case gives -1, either from a failed reply or from the tray refusing the two
        // unknown states whose loop result is 0.
        EXPECT_EQ(client_.QueryVMState(1, 0), -1) << c.name;
        EXPECT_TRUE(capture.Contains(c.log)) << c.name << ": " << capture.All();
        rapidjson::Document state = LastVmState();
        ASSERT_TRUE(state.IsObject()) << c.name;
        EXPECT_EQ(state["ret"].GetInt(), c.loopResult) << c.name;
        EXPECT_EQ(state["res_state"].GetInt(), c.resState) << c.name;
        // One query, no retry.
        ++queries;
        // The request count grows by exactly one per case, so no case led to a retry.
        EXPECT_EQ(peer_->Events("request").size(), queries) << c.name;
        // A failed reply leaves no login arguments behind.
        if (c.loopResult != 0) {
            // Only checked for cases whose loop failed.
            EXPECT_EQ(client_.GetLoginArgs().vmid, 0u) << c.name;
        }
    }
    // The server survived every case and answers a good query afterwards.
    tray_->SetAnswer(vdctest::TrayAnswer("success"));
    // The scripted directions are used up, so this query meets a normal connection whose reply
    // ends in state 3.
    EXPECT_EQ(client_.QueryVMState(1, 0), 0);
}

TEST_F(DesktopQueryTest, SecretsStayOutOfTheLog) {
    // Distinct values in every secret-bearing field, so that each of them can be searched for in
    // the log.
    const std::string reply = vdctest::ReplyXml(
        "State=\"{state}\" ErrorCode=\"0\" VmId=\"99\" vm_tag=\"7\" SafePwd=\"Sv7qLm2Z\" "
        "SpiceIp=\"127.0.0.1\" SpicePort=\"5900\" Graphic=\"1\" OS=\"2\" LoginMode=\"0\" "
        "rc_mode=\"3\"",
        "<DomainUserAuth IsAddToUserGroup=\"1\"><AuthDomain>a</AuthDomain></DomainUserAuth>"
        "<BindDomainUser is_bind_vm_user=\"1\"><username>b</username>"
        "<bind_domain>c</bind_domain></BindDomainUser>"
        "<User>alice</User><Domain>d</Domain><Pwd>Qx9rTz4Kw</Pwd>");
    ASSERT_TRUE(StartPeer(vdctest::PeerScript(reply, "[3]")));
    testsupport::LogCapture capture(0);
    EXPECT_EQ(client_.QueryVMState(2, 0), 0);
    std::string masked;
    // The session map's password is an 18-character masked form, not the Pwd sent by the peer, and
    // is itself searched for in the log.
    ASSERT_TRUE(client_.GetVdMapValue("password", masked));
    ASSERT_EQ(masked.size(), 18u);
    const std::string all = capture.All();
    // Neither the password, its masked form, SafePwd, the session id nor the handshake's session
    // value may appear anywhere in the captured log.
    for (const std::string& secret :
         {std::string("Qx9rTz4Kw"), masked, std::string("Sv7qLm2Z"), std::string(vdctest::kTwfid),
          std::string(peer_->Events("handshake")[0]["session_value"].GetString())}) {
        EXPECT_EQ(all.find(secret), std::string::npos) << secret;
    }
}
