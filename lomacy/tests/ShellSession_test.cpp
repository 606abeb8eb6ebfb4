// The shell session: the handshake's messages as they go out on the wire,
// application starts through the controller, the result and process-end
// notices with their notices to hastor and fennig, the two-minute progress
// window and messages cut short.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "TestSupport.h"
#include "xf_controller.h"
#include "xf_requests.h"
#include "xf_shell_msg.h"
#include "xf_shell_session.h"

namespace {

using Bytes = std::vector<BYTE>;

// Reads a big-endian 16-bit value at offset at: the bytes 0x12 then 0x34 give 0x1234. The caller
// must keep at + 1 inside m.
UINT16 Be16(const Bytes& m, size_t at) {
    return static_cast<UINT16>(m[at] << 8 | m[at + 1]);
}
// Reads a big-endian 32-bit value at offset at, most significant byte first, so the bytes 0x00
// 0x00 0x07 0x76 give 1910.
UINT32 Be32(const Bytes& m, size_t at) {
    return static_cast<UINT32>(m[at]) << 24 | static_cast<UINT32>(m[at + 1]) << 16 |
           static_cast<UINT32>(m[at + 2]) << 8 | m[at + 3];
}
// Writes v most significant byte first into m[at] to m[at + 3], so 0x01020304 becomes 01 02 03 04.
// The four bytes must already exist, which is why every caller sizes its vector before writing.
void PutBe32(Bytes& m, size_t at, UINT32 v) {
    m[at] = static_cast<BYTE>(v >> 24);
    m[at + 1] = static_cast<BYTE>(v >> 16);
    m[at + 2] = static_cast<BYTE>(v >> 8);
    m[at + 3] = static_cast<BYTE>(v);
}

// A server message as it arrives: built big-endian, then converted the way
// the shell reader converts it.
Bytes Arrived(UINT16 type, UINT32 hwnd, const Bytes& wireBody) {
    // Sized once for header and body: the body is copied into room the
    // vector already has, with no growth for the optimiser to misjudge.
    Bytes m(kShellHeaderSize + wireBody.size());
    // The header takes ten bytes on the wire: the type at 0 and 1, the window handle at 2 to 5 and
    // the body length at 6 to 9. The body follows at kShellHeaderSize, which is why the tests read
    // body fields from offset 10.
    m[0] = static_cast<BYTE>(type >> 8);
    m[1] = static_cast<BYTE>(type);
    PutBe32(m, 2, hwnd);
    PutBe32(m, 6, static_cast<UINT32>(wireBody.size()));
    std::copy(wireBody.begin(), wireBody.end(), m.begin() + kShellHeaderSize);
    // A null result from the conversion fails the test, but the message is returned either way, so
    // the caller still gets its bytes.
    EXPECT_NE(RdpMsg_NetworkToHost(m.data(), m.size()), nullptr);
    return m;
}

// Builds the 536-byte long result form. The four 32-bit fields resid, key, errorid and single sit
// at body offsets 0 to 15, then come a 260-byte text at 16 and a 260-byte application name at 276
// (16 + 260 + 260 = 536).
Bytes ErrorNotify(UINT32 resid, UINT32 key, UINT32 errorid, UINT32 single = 0,
                  const std::string& text = "", const std::string& app = "") {
    Bytes body(536);
    PutBe32(body, 0, resid);
    PutBe32(body, 4, key);
    PutBe32(body, 8, errorid);
    PutBe32(body, 12, single);
    // Texts are cut to 260 bytes. A shorter text stays terminated because the body starts zeroed,
    // while one of 260 or more fills its field with no terminator.
    std::memcpy(&body[16], text.data(), std::min<size_t>(text.size(), 260));
    std::memcpy(&body[276], app.data(), std::min<size_t>(app.size(), 260));
    return Arrived(CMT_ERROR_NOTIFY, 0, body);
}

// The process-end body is eight bytes: the process id, then the resource id.
Bytes ProcessEnd(UINT32 pid, UINT32 resid) {
    Bytes body(8);
    PutBe32(body, 0, pid);
    PutBe32(body, 4, resid);
    return Arrived(CMT_PROCESS_END, 0, body);
}

// Each test builds its session through Session(), which records every written message in sent_ in
// wire order. Handle feeds messages back in as if they had been read from the server.
class ShellSessionTest : public ::testing::Test {
protected:
    ShellSessionTest() {
        root_.MakeDir("/run/morvane/hastor");
        // With these values the handshake's area message carries 10, 20, 1910 and 1060. The right
        // and bottom edges are 10 + 1900 and 20 + 1040.
        settings_.workX = 10;
        settings_.workY = 20;
        settings_.workWidth = 1900;
        settings_.workHeight = 1040;
        settings_.SvpnId = 0x01020304;
        // The 32 bytes are the 31 characters plus the literal's terminator, so the option
        // message's copy reads back as a C string.
        std::memcpy(settings_.Twfid, "0123456789abcdef0123456789abcde", 32);
        settings_.uksId = "uks-7";
    }

    // Replaces any earlier session, so changes made to settings_ before the call are the ones the
    // new session sees. The writer refuses when failWrites_ is set and records nothing. Otherwise
    // it converts a copy to network order and appends it under mutex_.
    XfShellSession& Session(std::chrono::milliseconds limit = XfShellSession::kStartLimit) {
        session_.reset(new XfShellSession(
            reinterpret_cast<xf_context*>(&fakeContext_), &settings_,
            [this](const BYTE* m, size_t n) {
                std::unique_lock<std::mutex> lock(mutex_);
                if (failWrites_) {
                    return false;
                }
                // On the wire, as the channel writer puts it there.
                Bytes wire(m, m + n);
                // Converting the copy leaves the session's own buffer in host order.
                EXPECT_NE(RdpMsg_HostToNetwork(wire.data(), wire.size()), nullptr);
                sent_.push_back(wire);
                // The lock is released before afterWrite_ runs. If a hook called Sent(), or waited
                // on a thread that writes, while mutex_ was still held, the non-recursive mutex
                // would block forever.
                lock.unlock();
                if (afterWrite_) {
                    afterWrite_();
                }
                // Returning true tells the session the message went out. Returning false is how
                // failWrites_ makes a send fail.
                return true;
            },
            limit));
        return *session_;
    }
    // Returns a copy taken under the lock, so a test can inspect it while the controller's thread
    // may still be writing.
    std::vector<Bytes> Sent() {
        std::lock_guard<std::mutex> lock(mutex_);
        return sent_;
    }
    // Needs Session() first, because session_ is null until then.
    bool Handle(const Bytes& m) { return session_->handle_message(m.data(), m.size()); }

    testsupport::TempRoot root_;
    int fakeContext_ = 0;
    xf_shell_settings settings_;
    std::mutex mutex_;
    // When set, every write fails and nothing is recorded.
    bool failWrites_ = false;
    std::function<void()> afterWrite_;  // runs once a message is on the wire
    // Messages in the order they were written, each in network byte order.
    std::vector<Bytes> sent_;
    std::unique_ptr<XfShellSession> session_;
};

TEST_F(ShellSessionTest, InitReadyAnswersWithTheHandshakeInOrder) {
    Session();
    // The state stays false until an init-ready message has been handled.
    EXPECT_FALSE(session_->get_server_init_state());
    ASSERT_TRUE(Handle(Arrived(CMT_INIT_READY, 0, {})));
    EXPECT_TRUE(session_->get_server_init_state());
    auto sent = Sent();
    ASSERT_EQ(sent.size(), 5u);
    // The expected type codes and body lengths of the five replies, index by index. The header's
    // window handle is zero in every one of them.
    const UINT16 order[] = {0xF003, 0xF001, 0xF041, 0xFFFF, 0xF04F};
    const UINT32 lengths[] = {20, 16, 48, 20, 0};
    for (size_t i = 0; i < 5; i++) {
        SCOPED_TRACE(i);
        EXPECT_EQ(Be16(sent[i], 0), order[i]);
        EXPECT_EQ(Be32(sent[i], 2), 0u);
        EXPECT_EQ(Be32(sent[i], 6), lengths[i]);
        // The size check catches any bytes trailing past the announced length.
        EXPECT_EQ(sent[i].size(), kShellHeaderSize + lengths[i]);
    }
    const Bytes& version = sent[0];
    // The first reply's body holds two 16-bit values, 6 then 1.
    EXPECT_EQ(Be16(version, 10), 6);
    EXPECT_EQ(Be16(version, 12), 1);
    const Bytes& area = sent[1];
    EXPECT_EQ(Be32(area, 10), 10u);
    EXPECT_EQ(Be32(area, 14), 20u);
    EXPECT_EQ(Be32(area, 18), 1910u);
    EXPECT_EQ(Be32(area, 22), 1060u);
    const Bytes& option = sent[2];
    // Body offset 12 holds settings_.SvpnId, and body offset 16 starts the Twfid text, which is
    // read up to its terminator.
    EXPECT_EQ(Be32(option, 22), 0x01020304u);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(&option[26])),
              "0123456789abcdef0123456789abcde");
    Bytes byteOrder(20, 0);
    byteOrder[1] = 0x06;
    byteOrder[18] = 0x02;
    // The fourth reply's body is compared whole, all 20 bytes.
    EXPECT_EQ(Bytes(sent[3].begin() + 10, sent[3].end()), byteOrder);

    // A second init-ready runs the whole handshake again.
    ASSERT_TRUE(Handle(Arrived(CMT_INIT_READY, 0, {})));
    // The five replies are sent again, bringing the total to ten.
    EXPECT_EQ(Sent().size(), 10u);
    // The list holds 12 names after the handshake; only its third and last entries are checked.
    auto names = session_->single_process_names();
    ASSERT_EQ(names.size(), 12u);
    EXPECT_EQ(names[2], "WINWORD.EXE");
    EXPECT_EQ(names[11], "POWERPNT.EXE");
}

TEST_F(ShellSessionTest, OptionFlagsFollowThePolicyAndTheBorderWindow) {
    struct Case {
        UINT32 policy, keep;
        bool border;
        UINT32 flags, bodyKeep, keepAfter;
    };
    // Each case gives the policy, keep time and border choice, then the expected option flags at
    // body offset 0, the keep time at body offset 4 and the keep time left in settings_
    // afterwards. Reading the rows, the border adds 0x40 to 0x18, and policy 1 with a nonzero keep
    // time adds 0x01. Every row except the third sends a keep time of 0 and leaves 0 in settings_.
    const Case cases[] = {
        {0, 600, false, 0x18, 0, 0},
        {0, 600, true, 0x58, 0, 0},
        {1, 600, false, 0x19, 600, 600},
        {1, 0, true, 0x58, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.flags);
        settings_.account_policy = c.policy;
        settings_.session_keeptime = c.keep;
        settings_.useBorderWin = c.border;
        // Cleared without the lock because no session is writing between cases. Each case then
        // counts only its own five replies.
        sent_.clear();
        Session();
        ASSERT_TRUE(Handle(Arrived(CMT_INIT_READY, 0, {})));
        auto sent = Sent();
        ASSERT_EQ(sent.size(), 5u);
        EXPECT_EQ(Be32(sent[2], 10), c.flags);
        EXPECT_EQ(Be32(sent[2], 14), c.bodyKeep);
        EXPECT_EQ(Be32(sent[2], 18), 0u);
        // The session writes the keep time back into settings_, leaving 0 in every row but the
        // third.
        EXPECT_EQ(settings_.session_keeptime, c.keepAfter);
    }
}

TEST_F(ShellSessionTest, ConfigOkLetsTheControllerStartTheQueuedApplication) {
    XfShellSession& session = Session();
    // The hooks let the controller ask whether a start is in progress and hand it queued requests.
    // Both hooks call into this session.
    xf_controller_hooks hooks;
    hooks.isOpenResource = [&] { return session.xf_shell_is_open_resource(); };
    hooks.startRemoteApplication = [&](const std::shared_ptr<rapp_start_req>& r) {
        session.start_remote_application(r);
    };
    ASSERT_TRUE(xf_controller_mgr_start(reinterpret_cast<xf_context*>(&fakeContext_), hooks));
    auto request = std::make_shared<rapp_start_req>();
    request->ResId = 42;
    request->AppPath = std::string(300, 'p');  // longer than its field
    request->AppParam = "/safe";
    request->AppDirectory = "C:\\Work";
    EXPECT_TRUE(xf_controller_mgr_start_rapp(request));
    // The request waits in the controller until the shell has been configured.
    EXPECT_TRUE(Sent().empty());
    ASSERT_TRUE(Handle(Arrived(CMT_SHELL_CONFIG_OK, 0, {})));
    // The controller sends from its own thread, so the test waits for the message instead of
    // checking at once.
    ASSERT_TRUE(testsupport::WaitUntil([&] { return Sent().size() == 1; }, 30000));
    const Bytes start = Sent()[0];
    // The start body is 1252 bytes. It holds resid, the key and a zero at body offsets 0, 4 and 8,
    // then AppPath from 12 (260 bytes), AppParam from 272 (720 bytes) and AppDirectory from 992
    // (260 bytes): 12 + 260 + 720 + 260 = 1252.
    ASSERT_EQ(start.size(), 10u + 1252u);
    EXPECT_EQ(Be16(start, 0), 0xF000);
    EXPECT_EQ(Be32(start, 10), 42u);
    EXPECT_EQ(Be32(start, 14), session.current_start_key());
    EXPECT_EQ(Be32(start, 18), 0u);
    // The 300-character path keeps 259 characters, leaving the last byte of its 260-byte field for
    // the terminator.
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(&start[22])), std::string(259, 'p'));
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(&start[282])), "/safe");
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(&start[1002])), "C:\\Work");
    EXPECT_TRUE(session.xf_shell_is_open_resource());
    EXPECT_FALSE(session.is_idle());
    // While it is in progress a second start is refused.
    EXPECT_FALSE(xf_controller_mgr_start_rapp(request));
    // Stops the controller before the session is destroyed, because the hooks capture session by
    // reference.
    EXPECT_TRUE(xf_controller_mgr_exit());
}

TEST_F(ShellSessionTest, ResultAndProcessEndKeepTheCountsAndTellHastor) {
    // Listeners at the two socket paths record every JSON line the session sends them.
    testsupport::RecordingListener hastor(xf_hastor_socket_path());
    testsupport::RecordingListener fennig(xf_fennig_socket_path());
    ASSERT_TRUE(hastor.ok() && fennig.ok());
    XfShellSession& session = Session();
    auto request = std::make_shared<rapp_start_req>();
    request->ResId = 7;
    session.start_remote_application(request);
    ASSERT_TRUE(session.xf_shell_is_open_resource());
    // The key identifies this start; a result carrying any other key does not end it.
    const UINT32 key = session.current_start_key();

    // Another key leaves the start in progress.
    ASSERT_TRUE(Handle(ErrorNotify(7, key + 1, 0, 0, "", "notepad.exe")));
    EXPECT_TRUE(session.xf_shell_is_open_resource());
    // Even the result with the other key is counted for resid 7 and reported to hastor as an added
    // application.
    ASSERT_TRUE(hastor.WaitFor(1));
    EXPECT_EQ(hastor.Messages()[0],
              "{\"jsonrpc\":\"2.0\",\"id\":0,\"method\":\"vdi_ukey_app_add\","
              "\"params\":{\"uks_id\":\"uks-7\",\"res_id\":\"7\"}}");
    ASSERT_TRUE(Handle(ErrorNotify(7, key, 0, 0, "", "C:\\x\\notepad.exe")));
    // The matching key ends the start, and fennig is told that progress has ended.
    EXPECT_FALSE(session.xf_shell_is_open_resource());
    ASSERT_TRUE(fennig.WaitFor(1));
    EXPECT_NE(fennig.Messages()[0].find("\"end_progress\""), std::string::npos);
    // Both results for resid 7 that named an application have been counted.
    EXPECT_EQ(session.running_count(7), 2);
    // None of the next three adds to the count. The first names WINWORD.EXE, which is in the
    // single-process list; the second sets the single field; the third names no application.
    ASSERT_TRUE(Handle(ErrorNotify(7, 0, 0, 0, "", "C:\\Office\\WINWORD.EXE")));
    ASSERT_TRUE(Handle(ErrorNotify(7, 0, 0, 1, "", "notepad.exe")));
    ASSERT_TRUE(Handle(ErrorNotify(7, 0, 0, 0, "", "")));
    EXPECT_EQ(session.running_count(7), 2);

    ASSERT_TRUE(Handle(ProcessEnd(100, 0)));  // ignored
    ASSERT_TRUE(Handle(ProcessEnd(100, 9)));  // unknown: nothing sent
    // Each end for resid 7 takes one off the count. The second end brings it to -1, the same value
    // a failed start leaves for resid 8 below.
    ASSERT_TRUE(Handle(ProcessEnd(100, 7)));
    EXPECT_EQ(session.running_count(7), 1);
    EXPECT_FALSE(session.is_idle());
    ASSERT_TRUE(Handle(ProcessEnd(101, 7)));
    EXPECT_EQ(session.running_count(7), -1);
    // When the count runs out, hastor is told the application is gone, making two messages in all.
    ASSERT_TRUE(hastor.WaitFor(2));
    auto toHastor = hastor.Messages();
    ASSERT_EQ(toHastor.size(), 2u);
    EXPECT_EQ(toHastor[1],
              "{\"jsonrpc\":\"2.0\",\"id\":0,\"method\":\"vdi_ukey_app_del\","
              "\"params\":{\"uks_id\":\"uks-7\",\"res_id\":\"7\"}}");
    EXPECT_TRUE(session.is_idle());

    // A failed start reports its text, cut to its field, with error code 0.
    ASSERT_TRUE(Handle(ErrorNotify(8, 0, 5, 0, std::string(300, 'e'))));
    ASSERT_TRUE(fennig.WaitFor(2));
    EXPECT_NE(
        fennig.Messages()[1].find("\"err_code\":0,\"message\":\"" + std::string(259, 'e') + "\"}"),
        std::string::npos);
    EXPECT_EQ(session.running_count(8), -1);

    // A remote window keeps the session busy until a reconnection forgets it.
    session.remote_window_push_back(0x1234);
    EXPECT_FALSE(session.is_idle());
    session.clear_app_info_recorder();
    EXPECT_TRUE(session.is_idle());
}

TEST_F(ShellSessionTest, AStartWithoutResultStopsCountingAfterItsLimit) {
    // With a 200 ms limit, the start stops counting as in progress well inside the 30000 ms wait.
    XfShellSession& session = Session(std::chrono::milliseconds(200));
    // A request that never gets a result keeps the session busy until the limit passes.
    session.start_remote_application(std::make_shared<rapp_start_req>());
    EXPECT_FALSE(session.is_idle());
    EXPECT_TRUE(testsupport::WaitUntil([&] { return session.is_idle(); }, 30000));
    // A start that cannot be written is not in progress at all.
    failWrites_ = true;
    session.start_remote_application(std::make_shared<rapp_start_req>());
    EXPECT_FALSE(session.xf_shell_is_open_resource());
    // A null request starts nothing.
    session.start_remote_application(nullptr);
    EXPECT_FALSE(session.xf_shell_is_open_resource());
}

// The server may answer a start before its sender runs again: the answer
// ends the start all the same, rather than the two-minute limit.
TEST_F(ShellSessionTest, AResultThatOvertakesItsStartEndsIt) {
    XfShellSession& session = Session();
    // The hook runs the result on another thread, as the channel reader would, and joins that
    // thread before the writer returns. The result is therefore handled while
    // start_remote_application is still inside its write.
    afterWrite_ = [&] {
        std::thread reader([&] { Handle(ErrorNotify(7, session.current_start_key(), 2)); });
        reader.join();
    };
    auto request = std::make_shared<rapp_start_req>();
    request->ResId = 7;
    session.start_remote_application(request);
    // The start must already be over when the call returns, because the answer ended it even
    // though it arrived before the write had returned.
    EXPECT_FALSE(session.xf_shell_is_open_resource());
    EXPECT_TRUE(session.is_idle());
}

TEST_F(ShellSessionTest, MessagesCutShortAreRefusedOrReadOnlyAsFarAsTheyGo) {
    XfShellSession& session = Session();
    // The short result form carries no application name: a first process.
    Bytes shortForm(12);
    // Twelve bytes with only resid 3 set; key, errorid and single are all zero.
    PutBe32(shortForm, 0, 3);
    ASSERT_TRUE(Handle(Arrived(CMT_ERROR_NOTIFY, 0, shortForm)));
    EXPECT_EQ(session.running_count(3), 1);
    // A repeat of the same short form leaves the count at 1.
    ASSERT_TRUE(Handle(Arrived(CMT_ERROR_NOTIFY, 0, shortForm)));
    EXPECT_EQ(session.running_count(3), 1);
    // Too short to carry its fields: dropped.
    ASSERT_TRUE(Handle(Arrived(CMT_ERROR_NOTIFY, 0, Bytes(8))));
    ASSERT_TRUE(Handle(Arrived(CMT_PROCESS_END, 0, Bytes(4))));
    EXPECT_EQ(session.running_count(3), 1);
    // A header announcing more than arrived, or no header at all.
    Bytes beyond = Arrived(CMT_PROCESS_END, 0, Bytes(8));
    // The header still announces 8 body bytes, but only 4 remain after the 10-byte header.
    beyond.resize(14);
    EXPECT_FALSE(Handle(beyond));
    // Nine bytes are too few for the header itself.
    EXPECT_FALSE(session.handle_message(beyond.data(), 9));
    EXPECT_FALSE(session.handle_message(nullptr, 0));
    // A message of an unknown type is refused.
    EXPECT_FALSE(Handle(Arrived(0x7777, 0, Bytes(4))));
    // Texts without their terminator are read within the message.
    EXPECT_TRUE(Handle(Arrived(CMT_LOG_PRINT, 0, Bytes(6, 'x'))));
    EXPECT_TRUE(Handle(Arrived(CMT_BUBBLE_MSG, 0, Bytes(3, 'x'))));
    EXPECT_TRUE(Handle(Arrived(CMT_BUBBLE_MSG, 0, {})));
    // None of these messages causes a reply.
    EXPECT_TRUE(Sent().empty());
}

TEST_F(ShellSessionTest, SendersRefuseWhatTheyCannotSend) {
    XfShellSession& session = Session();
    // A null string and a negative length are both refused, so only the third call writes.
    session.set_ime_inputstring(nullptr, 3);
    session.set_ime_inputstring("abc", -1);
    session.set_ime_inputstring("abc", 3);
    session.logoff_session();
    auto sent = Sent();
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(Be16(sent[0], 0), 0xF051);
    // The body is the three characters alone, with no terminator.
    EXPECT_EQ(Bytes(sent[0].begin() + 10, sent[0].end()), (Bytes{'a', 'b', 'c'}));
    EXPECT_EQ(Be16(sent[1], 0), 0xF00F);
    // The log-off body is empty.
    EXPECT_EQ(Be32(sent[1], 6), 0u);
    // A session with no context, settings or writer sends nothing and marks no start as in
    // progress.
    XfShellSession noContext(nullptr, nullptr, nullptr);
    noContext.logoff_session();
    noContext.send_vdclient_version(1);
    noContext.start_remote_application(std::make_shared<rapp_start_req>());
    EXPECT_FALSE(noContext.xf_shell_is_open_resource());
}

}  // namespace
