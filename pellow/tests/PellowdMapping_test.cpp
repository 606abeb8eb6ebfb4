// pellowd's mapping across sessions, driven by scripted redirection and
// map-control clients over the real socket.
#include <gtest/gtest.h>
#include <rapidjson/document.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <memory>

#include "PellowTestSupport.h"

using namespace pellowtest;

namespace {

// Drives a pellowd daemon over its socket with PeerClient connections that act as redirection
// sessions and map-control clients, and checks replies, frames, map information and the daemon log
// against exact expectations. The fixture plugs four fake devices into a FakeUsbSource and starts
// a RunningDaemon on it; tests then declare clients and send orders, and Start must come before
// any Declare because it sets path. Orders go through Order, which brackets each one with a 500
// request so the reply to it can be told apart from no reply. kNone is 1 because every status the
// tests expect is 0 or negative.
constexpr int kNone = 1;  // no 503 expected

// A null product clears has_product and leaves product empty; map information then names such a
// device "Unknown", as device c shows.
FakeDevice Device(uint8_t bus, std::vector<uint8_t> ports, uint16_t vid, uint16_t pid, int speed,
                  const char* product) {
    FakeDevice d;
    d.bus = bus;
    d.ports = std::move(ports);
    d.vid = vid;
    d.pid = pid;
    d.speed = speed;
    d.has_product = product != nullptr;
    d.product = product ? product : "";
    return d;
}

class PellowdTest : public ::testing::Test {
protected:
    // Runs more than once, because MapStateTable calls it again for every row after dropping the
    // daemon, so folders, source and devices start fresh. Device d has speed 5 and never shows up
    // in map information, and a's trailing newline is dropped from its listed name ("Disk A").
    void SetUp() override {
        MakeFolders(root);
        a = Device(1, {2}, 0x1234, 0x0001, 3, "Disk A\n");
        b = Device(1, {3}, 0x1234, 0x0002, 2, "Mouse B");
        c = Device(2, {1, 4}, 0x9999, 0x0003, 3, nullptr);
        d = Device(3, {1}, 0x1234, 0x0001, 5, "Too fast");
        // A new source replaces any earlier one, so a daemon built on the old source must already
        // be gone, as the table loop ensures with daemon.reset() first.
        source.reset(new FakeUsbSource);
        for (auto* device : {&a, &b, &c, &d}) {
            source->Plug(*device);
        }
    }
    // ASSERT_TRUE only returns from Start itself, so a caller that must stop on failure wraps the
    // call in ASSERT_NO_FATAL_FAILURE; path is set only once the daemon is up.
    void Start(pellow::DaemonOptions options = {}) {
        daemon.reset(new RunningDaemon(*source, options));
        ASSERT_TRUE(daemon->started());
        path = SocketPath(root);
    }
    // Two redirection sessions that both admit A and B, and fennig.
    void DeclareStandard() {
        // s1 offers channel 1 and s2 channel 7, both with speed mask 30, and the state table
        // expects attach orders on exactly these channel ids.
        ASSERT_TRUE(
            Declare(s1, path, RedirConnectBody("s1", {{1, 30}}, {{0x1234, 1}, {0x1234, 2}})));
        ASSERT_TRUE(
            Declare(s2, path, RedirConnectBody("s2", {{7, 30}}, {{0x1234, 1}, {0x1234, 2}})));
        ASSERT_TRUE(Declare(map, path, "{\"id\":\"fennig_mapping_controller\",\"type\":1}"));
    }
    // The standard sessions on a daemon that other users may reach: the
    // opening of every test of what another user can do. Skips the test
    // unless it runs as root (the only user that can act as another).
    void StartWithOtherUsers() {
        // GTEST_SKIP only leaves this helper, so every caller checks IsSkipped() and returns on
        // its own.
        if (geteuid() != 0) {
            GTEST_SKIP() << "needs root to connect as another user";
        }
        // Opens the temporary root to other users so that their clients can reach the socket
        // beneath it.
        chmod(root.path().c_str(), 0755);
        ASSERT_NO_FATAL_FAILURE(Start());
        ASSERT_NO_FATAL_FAILURE(DeclareStandard());
    }
    // A session or map-control client of the user uid, declared with body
    // and accepted; null when the daemon did not accept it.
    std::unique_ptr<PeerClient> DeclareAsUser(uid_t uid, const std::string& body) {
        auto peer = ConnectAsUser(uid, path);
        Frame frame;
        // The declaration goes out as opcode 0 and counts as accepted only when the first reply
        // body is exactly {"status":0}; a failed connect, send or receive also yields null.
        if (!peer || !peer->Send(0, body) || !peer->Receive(frame) ||
            frame.body != "{\"status\":0}") {
            return nullptr;
        }
        return peer;
    }
    std::unique_ptr<PeerClient> DeclareAsOtherUser(const std::string& body) {
        // kOtherUser is the uid these tests treat as the second user; DeclareAsUser can name any
        // other uid.
        return DeclareAsUser(testsupport::kOtherUser, body);
    }
    // Sends an order and collects the 503 that came before the next 501.
    int Order(const std::string& body) {
        // The 500 request acts as a marker: its 501 answer comes after any 503 for the order, so
        // reading up to 501 separates "no reply" (kNone) from a real status.
        map.Send(502, body);
        map.Send(500, "{}");
        Frame frame;
        int reply = kNone;
        // If the connection ends before any 501, the last status seen, or kNone, is returned.
        while (map.Receive(frame)) {
            if (frame.opcode == 503) {
                rapidjson::Document doc;
                doc.Parse(frame.body.c_str());
                reply = doc["status"].GetInt();
            }
            if (frame.opcode == 501) {
                break;
            }
        }
        return reply;
    }

    testsupport::TempRoot root;
    std::unique_ptr<FakeUsbSource> source;
    FakeDevice a, b, c, d;
    std::unique_ptr<RunningDaemon> daemon;
    std::string path;
    PeerClient s1, s2, map;
};

TEST_F(PellowdTest, MapInformationListsDevicesAndSessionsExactly) {
    Start();
    DeclareStandard();
    // The text holds SESSIONS and IDS placeholders that are filled in below once the real session
    // order is known. Device c's 0x9999/3 is in neither white list, so its entry carries no
    // map_allowed_session_ids member; vid 4660 is 0x1234 and 39321 is 0x9999.
    std::string expected =
        "{\"sessions\":[SESSIONS],\"devices\":["
        "{\"id\":" +
        std::to_string(a.id()) +
        ",\"vid\":4660,\"pid\":1,\"map_status\":0,"
        "\"name\":\"Disk A\",\"map_allowed_session_ids\":[IDS]},"
        "{\"id\":" +
        std::to_string(b.id()) +
        ",\"vid\":4660,\"pid\":2,\"map_status\":0,"
        "\"name\":\"Mouse B\",\"map_allowed_session_ids\":[IDS]},"
        "{\"id\":" +
        std::to_string(c.id()) +
        ",\"vid\":39321,\"pid\":3,\"map_status\":0,"
        "\"name\":\"Unknown\"}]}";
    std::string info = MapInfo(map);
    // The two sessions come in the table's order, which is not promised.
    bool s1_first = info.find("\"s1\"") < info.find("\"s2\"");
    std::string sessions =
        s1_first ? "{\"id\":\"s1\"},{\"id\":\"s2\"}" : "{\"id\":\"s2\"},{\"id\":\"s1\"}";
    std::string ids = s1_first ? "\"s1\",\"s2\"" : "\"s2\",\"s1\"";
    // Every occurrence is replaced, since IDS appears twice, once for a and once for b.
    for (auto [from, to] :
         {std::pair<std::string, std::string>{"SESSIONS", sessions}, {"IDS", ids}}) {
        for (size_t at; (at = expected.find(from)) != std::string::npos;) {
            expected.replace(at, from.size(), to);
        }
    }
    EXPECT_EQ(expected, info);
    // Bus 2 behind ports 1 then 4; the speed-5 device is never listed.
    EXPECT_EQ(0x040102u, c.id());
    EXPECT_NE(std::string::npos, DaemonLog(root).find("speed=5, is not support"));
    // A mapped device names its session.
    ASSERT_EQ(kNone, Order(MapControlBody(a.id(), "s1", true)));
    EXPECT_NE(
        std::string::npos,
        MapInfo(map).find("\"map_status\":1,\"mapped_session_id\":\"s1\",\"name\":\"Disk A\""));
}

// One row: the steps that lead a device (A) through its states, each with the
// orders each redirection session must get, the 503 and the new state.
struct Step {
    // kResult sends opcode 1001 with status from the step's session; kUnplug ignores session and
    // removes A from the source.
    enum Kind { kMap, kUnmap, kResult, kDisconnect, kUnplug } kind;
    int session;        // 1 or 2
    int status;         // for kResult
    std::string to_s1;  // the 1000 body s1 must get, "" for none
    std::string to_s2;
    int reply;  // 503 status or kNone
    // Values traced by the rows: a map order takes 0 to 1 and sends an attach, a result of 0 takes
    // 1 to 2, and an unmap or a move order from 2 gives 3 with a detach sent to the holder.
    int state;  // -1: the device is no longer listed
};

struct Row {
    const char* name;
    std::vector<Step> steps;
};

TEST_F(PellowdTest, MapStateTable) {
    // Built with a's bus and ports but zero vid and pid; the table addresses device a through it,
    // so the id depends on bus and ports alone.
    const uint64_t A = Device(1, {2}, 0, 0, 3, "").id();
    auto attach = [&](uint64_t ch) { return RedirControl(A, ch, true); };
    auto detach = [&](uint64_t ch) { return RedirControl(A, ch, false); };
    using S = Step;
    // Trace of "move from s1 to s2": the map into s1 sends attach(1) and gives state 1; s1's
    // result 0 gives 2; the map order for s2 sends detach(1) to s1 and gives 3; s1's result 0 then
    // sends attach(7) to s2 and gives 1; s2's result 0 gives 2. A nonzero result sets the device
    // back: -1000 while mapping gives 0, while -998 during an unmap and -1000 during a move keep
    // 2.
    const std::vector<Row> rows = {
        {"map from local, attached",
         {{S::kMap, 1, 0, attach(1), "", kNone, 1}, {S::kResult, 1, 0, "", "", kNone, 2}}},
        {"map from local, attach failed",
         {{S::kMap, 1, 0, attach(1), "", kNone, 1}, {S::kResult, 1, -1000, "", "", kNone, 0}}},
        {"move from s1 to s2",
         {{S::kMap, 1, 0, attach(1), "", kNone, 1},
          {S::kResult, 1, 0, "", "", kNone, 2},
          {S::kMap, 2, 0, detach(1), "", kNone, 3},
          {S::kResult, 1, 0, "", attach(7), kNone, 1},
          {S::kResult, 2, 0, "", "", kNone, 2}}},
        {"unmap",
         {{S::kMap, 1, 0, attach(1), "", kNone, 1},
          {S::kResult, 1, 0, "", "", kNone, 2},
          {S::kUnmap, 1, 0, detach(1), "", kNone, 3},
          {S::kResult, 1, 0, "", "", kNone, 0}}},
        {"unmap refused by the client",
         {{S::kMap, 1, 0, attach(1), "", kNone, 1},
          {S::kResult, 1, 0, "", "", kNone, 2},
          {S::kUnmap, 1, 0, detach(1), "", kNone, 3},
          {S::kResult, 1, -998, "", "", kNone, 2}}},
        {"move refused by the client keeps the device",
         {{S::kMap, 1, 0, attach(1), "", kNone, 1},
          {S::kResult, 1, 0, "", "", kNone, 2},
          {S::kMap, 2, 0, detach(1), "", kNone, 3},
          {S::kResult, 1, -1000, "", "", kNone, 2}}},
        {"the client lets the device go",
         {{S::kMap, 1, 0, attach(1), "", kNone, 1},
          {S::kResult, 1, 0, "", "", kNone, 2},
          {S::kResult, 1, -1, "", "", kNone, 0}}},
        {"orders while mapping",
         {{S::kMap, 1, 0, attach(1), "", kNone, 1},
          {S::kMap, 2, 0, "", "", -987, 1},
          {S::kUnmap, 1, 0, "", "", -987, 1}}},
        {"unmap of a local device", {{S::kUnmap, 1, 0, "", "", -987, 0}}},
        {"map into its own session without another channel",
         {{S::kMap, 1, 0, attach(1), "", kNone, 1},
          {S::kResult, 1, 0, "", "", kNone, 2},
          {S::kMap, 1, 0, "", "", -998, 2}}},
        {"the session leaves while mapped",
         {{S::kMap, 1, 0, attach(1), "", kNone, 1},
          {S::kResult, 1, 0, "", "", kNone, 2},
          {S::kDisconnect, 1, 0, "", "", kNone, 0}}},
        {"the destination leaves during a move",
         {{S::kMap, 1, 0, attach(1), "", kNone, 1},
          {S::kResult, 1, 0, "", "", kNone, 2},
          {S::kMap, 2, 0, detach(1), "", kNone, 3},
          {S::kDisconnect, 2, 0, "", "", kNone, 3},
          {S::kResult, 1, 0, "", "", kNone, 0}}},
        {"the device leaves the bus while mapped",
         {{S::kMap, 1, 0, attach(1), "", kNone, 1},
          {S::kResult, 1, 0, "", "", kNone, 2},
          {S::kUnplug, 0, 0, detach(1), "", kNone, -1}}},
        {"a result from a session that does not hold the device",
         {{S::kMap, 1, 0, attach(1), "", kNone, 1}, {S::kResult, 2, 0, "", "", kNone, 1}}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // The daemon goes first and SetUp then rebuilds source and devices, so each row starts
        // with A local and freshly declared clients.
        daemon.reset();
        SetUp();
        Start();
        DeclareStandard();
        for (size_t i = 0; i < row.steps.size(); ++i) {
            const Step& step = row.steps[i];
            SCOPED_TRACE("step " + std::to_string(i));
            PeerClient& own = step.session == 2 ? s2 : s1;
            const char* name = step.session == 2 ? "s2" : "s1";
            // Only kMap and kUnmap send orders, so every other kind compares step.reply against
            // kNone.
            int reply = kNone;
            switch (step.kind) {
                case Step::kMap:
                    reply = Order(MapControlBody(A, name, true));
                    break;
                case Step::kUnmap:
                    reply = Order(MapControlBody(A, name, false));
                    break;
                case Step::kResult:
                    own.Send(1001, RedirResultBody(A, step.status));
                    break;
                case Step::kDisconnect:
                    own.Close();
                    break;
                case Step::kUnplug:
                    source->Unplug(A);
                    break;
            }
            EXPECT_EQ(step.reply, reply);
            int expected_state = step.state;
            // State changes follow the daemon's own timing, so the state is polled up to the 20000
            // limit instead of being read once.
            EXPECT_TRUE(
                testsupport::WaitUntil([&] { return MapStatus(map, A) == expected_state; }, 20000))
                << "state " << MapStatus(map, A) << " expected " << expected_state;
            for (auto [peer, body] :
                 {std::pair<PeerClient*, std::string>{&s1, step.to_s1}, {&s2, step.to_s2}}) {
                // A session closed by kDisconnect has a negative fd and is not checked.
                if (peer->fd() < 0) {
                    continue;
                }
                Frame frame;
                // An empty body means the peer must get nothing within 50; otherwise it must get
                // exactly one 1000 frame with that body, for example detach(1) reaching s1 when A
                // is unplugged while mapped.
                if (body.empty()) {
                    EXPECT_TRUE(peer->Silent(50));
                } else {
                    ASSERT_TRUE(peer->Receive(frame));
                    EXPECT_EQ(1000u, frame.opcode);
                    EXPECT_EQ(body, frame.body);
                }
            }
        }
        // The clients close before the daemon is dropped, leaving s1, s2 and map free for the next
        // row's DeclareStandard.
        s1.Close();
        s2.Close();
        map.Close();
        daemon.reset();
    }
}

TEST_F(PellowdTest, RefusedMapOrdersAreAnswered) {
    Start();
    DeclareStandard();
    PeerClient narrow;
    // Only high-speed devices fit this session's one channel.
    ASSERT_TRUE(
        Declare(narrow, path, RedirConnectBody("narrow", {{3, 8}}, {{0x1234, 2}, {0x9999, 3}})));
    struct Case {
        const char* name;
        std::string body;
        int status;
    } cases[] = {
        {"map given as a number",
         "{\"device_id\":" + std::to_string(a.id()) + ",\"session_id\":\"s1\",\"map\":1}", 0},
        {"no device id", "{\"session_id\":\"s1\",\"map\":true}", 0},
        {"session id not a string", "{\"device_id\":1,\"session_id\":5,\"map\":true}", 0},
        {"device id negative", "{\"device_id\":-1,\"session_id\":\"s1\",\"map\":true}", 0},
        {"unknown device", MapControlBody(0x7777, "s1", true), -998},
        {"unknown session", MapControlBody(a.id(), "gone", true), -998},
        {"map-control session as target", MapControlBody(a.id(), "fennig_mapping_controller", true),
         -998},
        {"not in the white list", MapControlBody(c.id(), "s1", true), -988},
        {"no channel of that speed", MapControlBody(b.id(), "narrow", true), -998},
    };
    for (const auto& item : cases) {
        SCOPED_TRACE(item.name);
        EXPECT_EQ(item.status, Order(item.body));
    }
    // After all nine orders, s1 has received no frame and A is still local (0).
    EXPECT_TRUE(s1.Silent(50));
    EXPECT_EQ(0, MapStatus(map, a.id()));
    EXPECT_NE(
        std::string::npos,
        DaemonLog(root).find("invalid msg, the field(map) is not bool type, device map control"));
}

TEST_F(PellowdTest, WhiteListsDecideWhichSessionsMayTakeADevice) {
    Start();
    ASSERT_TRUE(Declare(map, path, "{\"id\":\"m\",\"type\":1}"));
    // "text-vid": a string vid gets the entry ignored, logged with rapidjson's type numbers 5
    // (string) and 6 (number). "cut-to-16-bits": 70196 is 0x11234 and 65537 is 0x10001, whose low
    // 16 bits give 0x1234 and 0x0001, which admit a. "mixed": element 0 is not an object and
    // element 1 lacks pid, so only element 2 counts, and it admits b.
    struct Case {
        const char* id;
        const char* policies;
        bool a_allowed;
        bool b_allowed;
    } cases[] = {
        {"text-vid", "{\"white_list\":[{\"vid\":\"4660\",\"pid\":1}]}", false, false},
        {"cut-to-16-bits", "{\"white_list\":[{\"vid\":70196,\"pid\":65537}]}", true, false},
        {"empty", "{}", false, false},
        {"black-only", "{\"black_list\":[{\"vid\":4660,\"pid\":1}]}", false, false},
        {"mixed", "{\"white_list\":[5,{\"vid\":4660},{\"vid\":4660,\"pid\":2}]}", false, true},
    };
    // Each case keeps its connection open in peers, so all five sessions exist when map
    // information is read once.
    std::vector<std::unique_ptr<PeerClient>> peers;
    for (const auto& item : cases) {
        peers.emplace_back(new PeerClient);
        std::string body = std::string("{\"id\":\"") + item.id +
                           "\",\"type\":0,\"channels\":[{\"id\":1,\"redir_protocol_type\":1,"
                           "\"usb_speed_support\":30}],\"policies\":" +
                           item.policies + "}";
        ASSERT_TRUE(Declare(*peers.back(), path, body)) << item.id;
    }
    rapidjson::Document info;
    info.Parse(MapInfo(map).c_str());
    // Reports whether id appears in the device's map_allowed_session_ids; an entry without that
    // member allows no session.
    auto allowed = [&](uint64_t device, const char* id) {
        for (auto& entry : info["devices"].GetArray()) {
            if (entry["id"].GetUint64() != device || !entry.HasMember("map_allowed_session_ids")) {
                continue;
            }
            for (auto& s : entry["map_allowed_session_ids"].GetArray()) {
                if (std::string(s.GetString()) == id) {
                    return true;
                }
            }
        }
        return false;
    };
    for (const auto& item : cases) {
        SCOPED_TRACE(item.id);
        EXPECT_EQ(item.a_allowed, allowed(a.id(), item.id));
        EXPECT_EQ(item.b_allowed, allowed(b.id(), item.id));
    }
    // The three log lines are the ignored elements of text-vid (index 0) and of mixed (indexes 0
    // and 1).
    std::string log = DaemonLog(root);
    EXPECT_NE(std::string::npos,
              log.find("vid, pid type is incorrect, vid_type=5, pid_type=6, ignored index=0"));
    EXPECT_NE(std::string::npos,
              log.find("the element of white list is not object, ignored index=0"));
    EXPECT_NE(std::string::npos,
              log.find("can't find field vid, pid in white_list array, ignored index=1"));
    // No white list: -988.
    EXPECT_EQ(-988, Order(MapControlBody(a.id(), "empty", true)));
}

TEST_F(PellowdTest, ChannelsOfOneSession) {
    Start();
    ASSERT_TRUE(Declare(map, path, "{\"id\":\"m\",\"type\":1}"));
    // Channel 7 twice: the first (full speed only) stays; a protocol-2
    // channel is skipped; the speed mask keeps its low 32 bits.
    std::string body =
        "{\"id\":\"dup\",\"type\":0,\"channels\":["
        "{\"id\":7,\"redir_protocol_type\":1,\"usb_speed_support\":4},"
        "{\"id\":7,\"redir_protocol_type\":1,\"usb_speed_support\":8},"
        "{\"id\":9,\"redir_protocol_type\":2,\"usb_speed_support\":30},"
        "{\"id\":11,\"redir_protocol_type\":1,\"usb_speed_support\":" +
        std::to_string((uint64_t{1} << 32) | 8) +
        "}],\"policies\":{\"white_list\":[{\"vid\":4660,\"pid\":1},{\"vid\":4660,\"pid\":2}]}}";
    // Channel 7's mask 4 (1<<2) fits b at speed 2, and channel 11's low 32 bits give 8 (1<<3),
    // which fits a at speed 3. Had the second channel 7 (mask 8) replaced the first, a would have
    // gone to 7, not 11.
    ASSERT_TRUE(Declare(s1, path, body));
    EXPECT_EQ(kNone, Order(MapControlBody(a.id(), "dup", true)));
    Frame frame;
    ASSERT_TRUE(s1.Receive(frame));
    EXPECT_EQ(RedirControl(a.id(), 11, true), frame.body);
    EXPECT_EQ(kNone, Order(MapControlBody(b.id(), "dup", true)));
    ASSERT_TRUE(s1.Receive(frame));
    EXPECT_EQ(RedirControl(b.id(), 7, true), frame.body);
    EXPECT_NE(std::string::npos,
              DaemonLog(root).find("ignore unkown redir_protocol_type, value=2, channel_id=9"));

    // Mapped into its own session while another channel fits: ignored.
    PeerClient two;
    // two offers channels 1 and 2, both with mask 30, and admits only a.
    ASSERT_TRUE(Declare(two, path, RedirConnectBody("two", {{1, 30}, {2, 30}}, {{0x1234, 1}})));
    // s1 never answered the attach for a; its result of -1 releases a, which returns to 0 before
    // the order for two.
    s1.Send(1001, RedirResultBody(a.id(), -1));
    ASSERT_TRUE(testsupport::WaitUntil([&] { return MapStatus(map, a.id()) == 0; }, 20000));
    EXPECT_EQ(kNone, Order(MapControlBody(a.id(), "two", true)));
    ASSERT_TRUE(two.Receive(frame));
    two.Send(1001, RedirResultBody(a.id(), 0));
    ASSERT_TRUE(testsupport::WaitUntil([&] { return MapStatus(map, a.id()) == 2; }, 20000));
    // A second map into the session that already holds a gets no 503 and no frame, unlike the
    // table's -998 case where the session has no other channel.
    EXPECT_EQ(kNone, Order(MapControlBody(a.id(), "two", true)));
    EXPECT_TRUE(two.Silent(50));
    EXPECT_EQ(2, MapStatus(map, a.id()));
}

TEST_F(PellowdTest, AReconnectingClientGetsItsDeclaredDeviceBack) {
    Start();
    ASSERT_TRUE(Declare(map, path, "{\"id\":\"m\",\"type\":1}"));
    // The third and fourth fields declare channel 1 as already carrying a, so the daemon records a
    // as mapped into s1 (state 2) without sending s1 anything.
    ChannelSpec carried{1, 30, true, a.id()};
    ASSERT_TRUE(Declare(s1, path, RedirConnectBody("s1", {carried}, {{0x1234, 1}})));
    EXPECT_EQ(2, MapStatus(map, a.id()));
    EXPECT_NE(std::string::npos, MapInfo(map).find("\"mapped_session_id\":\"s1\""));
    EXPECT_TRUE(s1.Silent(50));
    // Another session cannot claim it while s1 holds it, and is told to let it go.
    ChannelSpec claim{5, 30, true, a.id()};
    // s2 claims a on channel 5 while s1 holds it: s2 is sent a detach for channel 5, and the
    // record stays with s1.
    ASSERT_TRUE(Declare(s2, path, RedirConnectBody("s2", {claim}, {{0x1234, 1}})));
    Frame frame;
    ASSERT_TRUE(s2.Receive(frame));
    EXPECT_EQ(1000u, frame.opcode);
    EXPECT_EQ(RedirControl(a.id(), 5, false), frame.body);
    EXPECT_NE(std::string::npos, MapInfo(map).find("\"mapped_session_id\":\"s1\""));
}

// A client that comes back holding a device: either the device is recorded
// with it again, or the client is told to let it go; never is it left with
// the client while pellowd offers it elsewhere.
using HostilePellowdReconnect = PellowdTest;

TEST_F(HostilePellowdReconnect, ADeclaredDeviceIsEitherRecordedOrReleasedNeverLeftFree) {
    // Recording ignores the white list: a carried device is recorded whether it is inside, outside
    // or without one. A channel with mask 2 (1<<1) cannot carry a at speed 3, and a device s2
    // already holds is not taken over; both of these refused cases get a detach on channel 1.
    struct Case {
        const char* name;
        uint64_t speeds;                                   // of the declaring channel
        std::vector<std::pair<unsigned, unsigned>> white;  // of the declaring session
        bool held_elsewhere;                               // s2 holds A already
        bool recorded;
    } cases[] = {
        {"in its white list", 30, {{0x1234, 1}}, false, true},
        {"outside its white list", 30, {{0x1234, 2}}, false, true},
        {"with no white list", 30, {}, false, true},
        {"on a channel too slow for it", 2, {{0x1234, 1}}, false, false},
        {"held by another session", 30, {{0x1234, 1}}, true, false},
    };
    Start();
    ASSERT_TRUE(Declare(map, path, "{\"id\":\"m\",\"type\":1}"));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        PeerClient holder, back;
        if (c.held_elsewhere) {
            // holder declares itself as s2 carrying a on channel 7, so a is mapped (2) before s1
            // comes back.
            ASSERT_TRUE(Declare(holder, path,
                                RedirConnectBody("s2", {{7, 30, true, a.id()}}, {{0x1234, 1}})));
            ASSERT_EQ(2, MapStatus(map, a.id()));
        }
        ASSERT_TRUE(
            Declare(back, path, RedirConnectBody("s1", {{1, c.speeds, true, a.id()}}, c.white)));
        std::string owner = c.held_elsewhere ? "s2" : "s1";
        // In both branches the record names whoever kept a, with state 2.
        if (c.recorded || c.held_elsewhere) {
            EXPECT_EQ(2, MapStatus(map, a.id()));
            EXPECT_NE(std::string::npos,
                      MapInfo(map).find("\"mapped_session_id\":\"" + owner + "\""));
        }
        if (c.recorded) {
            EXPECT_TRUE(back.Silent(50));
            // Offered to another session, it is first taken back from s1.
            ASSERT_TRUE(Declare(s2, path, RedirConnectBody("s2", {{7, 30}}, {{0x1234, 1}})));
            EXPECT_EQ(kNone, Order(MapControlBody(a.id(), "s2", true)));
            Frame frame;
            ASSERT_TRUE(back.Receive(frame));
            EXPECT_EQ(RedirControl(a.id(), 1, false), frame.body);
            EXPECT_TRUE(s2.Silent(50));
            s2.Close();
        } else {
            Frame frame;
            ASSERT_TRUE(back.Receive(frame));
            EXPECT_EQ(1000u, frame.opcode);
            EXPECT_EQ(RedirControl(a.id(), 1, false), frame.body);
            if (!c.held_elsewhere) {
                EXPECT_EQ(0, MapStatus(map, a.id()));
            }
        }
        // Closing both clients must clear the record and return a to 0 before the next case reuses
        // a and the id s1.
        back.Close();
        holder.Close();
        ASSERT_TRUE(testsupport::WaitUntil(
            [&] { return MapInfo(map).find("\"mapped_session_id\"") == std::string::npos; },
            20000));
        ASSERT_TRUE(testsupport::WaitUntil([&] { return MapStatus(map, a.id()) == 0; }, 20000));
    }
}

TEST_F(PellowdTest, TheSameIdTwiceAndItsDisconnect) {
    Start();
    DeclareStandard();
    PeerClient again;
    // A second connection declares the id s1 with channel 4; the order for s1 then reaches it, not
    // the first connection.
    ASSERT_TRUE(Declare(again, path, RedirConnectBody("s1", {{4, 30}}, {{0x1234, 1}})));
    EXPECT_EQ(kNone, Order(MapControlBody(a.id(), "s1", true)));
    Frame frame;
    ASSERT_TRUE(again.Receive(frame));
    EXPECT_EQ(RedirControl(a.id(), 4, true), frame.body);
    // The earlier connection leaves and takes the id entry with it.
    s1.Close();
    // Closing the first s1 removes the id entry even though the second connection stays open, so
    // an order for s1 (here with b) ends in -998; each poll sends a fresh order until that reply
    // comes.
    ASSERT_TRUE(testsupport::WaitUntil(
        [&] { return Order(MapControlBody(b.id(), "s1", true)) == -998; }, 20000));
}

TEST_F(PellowdTest, AClientThatNeverAnswersDoesNotHoldTheDevice) {
    pellow::DaemonOptions options;
    // With a 300 answer timeout, the unanswered attach and detach below expire well inside the
    // 20000 polling limit.
    options.server.answer_timeout_ms = 300;
    Start(options);
    DeclareStandard();
    EXPECT_EQ(kNone, Order(MapControlBody(a.id(), "s1", true)));
    Frame frame;
    ASSERT_TRUE(s1.Receive(frame));
    EXPECT_EQ(RedirControl(a.id(), 1, true), frame.body);
    // No answer: told to let go, and the device is local again.
    ASSERT_TRUE(s1.Receive(frame));
    EXPECT_EQ(RedirControl(a.id(), 1, false), frame.body);
    EXPECT_TRUE(testsupport::WaitUntil([&] { return MapStatus(map, a.id()) == 0; }, 20000));
    // An unmap without an answer leaves it mapped.
    EXPECT_EQ(kNone, Order(MapControlBody(a.id(), "s1", true)));
    ASSERT_TRUE(s1.Receive(frame));
    s1.Send(1001, RedirResultBody(a.id(), 0));
    ASSERT_TRUE(testsupport::WaitUntil([&] { return MapStatus(map, a.id()) == 2; }, 20000));
    EXPECT_EQ(kNone, Order(MapControlBody(a.id(), "s1", false)));
    ASSERT_TRUE(s1.Receive(frame));
    EXPECT_EQ(RedirControl(a.id(), 1, false), frame.body);
    // An unmap that times out keeps state 2 and is logged, whereas a map that times out sends a
    // detach and goes back to 0.
    EXPECT_TRUE(testsupport::WaitUntil([&] { return MapStatus(map, a.id()) == 2; }, 20000));
    EXPECT_NE(std::string::npos, DaemonLog(root).find("no unmap result in time"));
}

TEST_F(PellowdTest, HotPlugFollowsArrivalsAndDepartures) {
    Start();
    ASSERT_TRUE(Declare(map, path, "{\"id\":\"m\",\"type\":1}"));
    EXPECT_EQ(0, MapStatus(map, a.id()));
    // e sits on bus 4 behind three ports at speed 1; only the first line of its product becomes
    // its name.
    FakeDevice e = Device(4, {1, 1, 2}, 0x4444, 0x5555, 1, "Keyboard E\nsecond line");
    source->Plug(e);
    ASSERT_TRUE(testsupport::WaitUntil([&] { return MapStatus(map, e.id()) == 0; }, 20000));
    EXPECT_NE(std::string::npos, MapInfo(map).find("\"name\":\"Keyboard E\""));
    source->Unplug(b.id());
    // An unplugged device is no longer listed, which MapStatus reports as -1.
    ASSERT_TRUE(testsupport::WaitUntil([&] { return MapStatus(map, b.id()) == -1; }, 20000));
    // d was never listed, so its unplug finds no device and is only logged.
    source->Unplug(d.id());  // refused at arrival
    ASSERT_TRUE(testsupport::WaitUntil(
        [&] { return DaemonLog(root).find("device not found, id=0x") != std::string::npos; },
        20000));
}

// Map information is served to every local user: each sees only its own
// user's sessions, and no device that is in another user's session.
using HostilePellowdUsers = PellowdTest;

TEST_F(HostilePellowdUsers, MapInformationShowsAnotherUserNothingOfOurSessions) {
    ASSERT_NO_FATAL_FAILURE(StartWithOtherUsers());
    if (IsSkipped()) {
        return;
    }
    // s1 never answers this attach, so a stays in state 1 with mapped_session_id s1, and the other
    // user's view must still leave it out.
    ASSERT_EQ(kNone, Order(MapControlBody(a.id(), "s1", true)));
    auto their_redir =
        DeclareAsOtherUser(RedirConnectBody("theirs", {{9, 30}}, {{0x1234, 1}, {0x1234, 2}}));
    // theirs admits a and b with mask 30, so the other user sees b and c but no entry for a; c has
    // no allowed list because no white list admits 0x9999/3.
    ASSERT_TRUE(their_redir);
    auto their_map = DeclareAsOtherUser("{\"id\":\"their_map\",\"type\":1}");
    ASSERT_TRUE(their_map);

    // Device A is in our session s1: the other user does not see it at all.
    EXPECT_EQ(
        "{\"sessions\":[{\"id\":\"theirs\"}],\"devices\":["
        "{\"id\":" +
            std::to_string(b.id()) +
            ",\"vid\":4660,\"pid\":2,\"map_status\":0,"
            "\"name\":\"Mouse B\",\"map_allowed_session_ids\":[\"theirs\"]},"
            "{\"id\":" +
            std::to_string(c.id()) +
            ",\"vid\":39321,\"pid\":3,\"map_status\":0,\"name\":\"Unknown\"}]}",
        MapInfo(*their_map));
    // Root sees every session.
    std::string ours = MapInfo(map);
    // Root's map client sees its own sessions and the other user's alike.
    for (const char* id : {"\"s1\"", "\"s2\"", "\"theirs\""}) {
        EXPECT_NE(std::string::npos, ours.find(id)) << id << " in " << ours;
    }
    EXPECT_NE(std::string::npos, ours.find("\"mapped_session_id\":\"s1\""));
}

TEST_F(HostilePellowdUsers, OrdersActOnlyOnTheSendersOwnSessions) {
    ASSERT_NO_FATAL_FAILURE(StartWithOtherUsers());
    if (IsSkipped()) {
        return;
    }
    auto other_map = DeclareAsOtherUser("{\"id\":\"theirs\",\"type\":1}");
    ASSERT_TRUE(other_map);
    Frame frame;
    // A map order of another user into our session is refused as if the
    // session were not there, and nothing reaches it.
    other_map->Send(502, MapControlBody(a.id(), "s1", true));
    ASSERT_TRUE(other_map->Receive(frame));
    EXPECT_EQ(503u, frame.opcode);
    EXPECT_EQ("{\"status\":-998}", frame.body);
    EXPECT_TRUE(s1.Silent(50));
    EXPECT_EQ(0, MapStatus(map, a.id()));
    // Another user declaring our session's id gets a session of its own,
    // and our orders still reach ours alone.
    auto namesake = DeclareAsOtherUser(RedirConnectBody("s1", {{1, 30}}, {{0x1234, 1}}));
    ASSERT_TRUE(namesake);
    EXPECT_EQ(kNone, Order(MapControlBody(a.id(), "s1", true)));
    ASSERT_TRUE(s1.Receive(frame));
    EXPECT_EQ(RedirControl(a.id(), 1, true), frame.body);
    EXPECT_TRUE(namesake->Silent(50));
}

// Users choose their session ids alone, and the tray's is the same for all:
// one user holding an id first, declaring it again or leaving does nothing
// to another user's session of that id.
TEST_F(HostilePellowdUsers, AnotherUserHoldingOurIdsLeavesOurSessionsAlone) {
    ASSERT_NO_FATAL_FAILURE(StartWithOtherUsers());
    if (IsSkipped()) {
        return;
    }
    // kVictim is a third uid, one below kOtherUser, so neither user is root and both declare the
    // same tray and desktop ids.
    constexpr uid_t kVictim = testsupport::kOtherUser - 1;
    const std::string tray = "{\"id\":\"fennig_mapping_controller\",\"type\":1}";
    const std::string desktop = RedirConnectBody("desk", {{1, 30}}, {{0x1234, 1}});
    auto their_tray = DeclareAsOtherUser(tray);
    auto their_desktop = DeclareAsOtherUser(desktop);
    ASSERT_TRUE(their_tray && their_desktop);

    auto victim_tray = DeclareAsUser(kVictim, tray);
    auto victim_desktop = DeclareAsUser(kVictim, desktop);
    ASSERT_TRUE(victim_tray);
    ASSERT_TRUE(victim_desktop);
    // The victim's order reaches its own desktop, not the namesake.
    Frame frame;
    // No 500 marker follows, since success is judged by the attach reaching victim_desktop.
    victim_tray->Send(502, MapControlBody(a.id(), "desk", true));
    ASSERT_TRUE(victim_desktop->Receive(frame));
    EXPECT_EQ(RedirControl(a.id(), 1, true), frame.body);
    // The victim's result 0 maps a into its desk session (state 2), which is checked again after
    // the other user leaves.
    victim_desktop->Send(1001, RedirResultBody(a.id(), 0));
    EXPECT_TRUE(their_desktop->Silent(50));

    // The other user declares both ids again, then leaves altogether.
    auto their_second_tray = DeclareAsOtherUser(tray);
    auto their_second_desktop = DeclareAsOtherUser(desktop);
    ASSERT_TRUE(their_second_tray && their_second_desktop);
    // Dropping the unique_ptrs closes all four of the other user's connections.
    their_tray.reset();
    their_desktop.reset();
    their_second_tray.reset();
    their_second_desktop.reset();
    auto desktops = [&] {
        std::string info = MapInfo(map);
        size_t count = 0;
        // Counts the session entries with id desk in root's map information; at moves one past
        // each match so the search goes on. Root sees both users' sessions, so a count of 1 means
        // only the victim's remains.
        for (size_t at = 0; (at = info.find("{\"id\":\"desk\"}", at)) != std::string::npos; ++at) {
            ++count;
        }
        return count;
    };
    ASSERT_TRUE(testsupport::WaitUntil([&] { return desktops() == 1; }, 20000));

    // The victim's desktop still holds the device, and its tray still
    // reaches it by its id.
    EXPECT_NE(std::string::npos,
              MapInfo(*victim_tray).find("\"map_status\":2,\"mapped_session_id\":\"desk\""));
    // The unmap reaches the victim's desktop as a detach on channel 1, so the victim's tray still
    // resolves desk to its own session.
    victim_tray->Send(502, MapControlBody(a.id(), "desk", false));
    ASSERT_TRUE(victim_desktop->Receive(frame));
    EXPECT_EQ(RedirControl(a.id(), 1, false), frame.body);
}

}  // namespace
