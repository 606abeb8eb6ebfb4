// The daemon socket's frames and the refusals of bad input: each refused with
// a logged error while the daemon keeps serving everyone else.
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/stat.h>
#include <unistd.h>
#include <event2/buffer.h>
#include <event2/bufferevent.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <stdexcept>
#include <vector>

#include "FrameIO.h"
#include "MsgReadBuffer.h"
#include "PellowLog.h"
#include "PellowTestSupport.h"

using namespace pellowtest;

namespace {

// The read loop over bytes handed in pieces, with every dispatched frame kept.
class FrameFeed {
public:
    explicit FrameFeed(pellow::OnUnparsable on_unparsable = pellow::OnUnparsable::kDrop)
        : on_unparsable_(on_unparsable),
          base_(event_base_new()),
          bev_(bufferevent_socket_new(base_, -1, 0)) {
        // Without a socket nothing fills the input; the test does.
        evbuffer_unfreeze(bufferevent_get_input(bev_), 0);
    }
    ~FrameFeed() {
        bufferevent_free(bev_);
        event_base_free(base_);
    }
    pellow::FrameReadResult Feed(const std::string& bytes) {
        evbuffer_add(bufferevent_get_input(bev_), bytes.data(), bytes.size());
        return pellow::read_frames(
            bev_, buffer_,
            [this](pellow_json_msg_header* header, rapidjson::Document& doc) {
                frames_.push_back({header->opcode, doc.IsObject() ? doc.MemberCount() : 99});
                return true;
            },
            on_unparsable_);
    }
    size_t unread() const { return evbuffer_get_length(bufferevent_get_input(bev_)); }
    std::vector<std::pair<uint32_t, size_t>> frames_;
    pellow::MsgReadBuffer buffer_;

private:
    pellow::OnUnparsable on_unparsable_;
    event_base* base_;
    bufferevent* bev_;
};

TEST(PellowFrames, TheBodyLimitIsCheckedAtTheHeader) {
    for (uint32_t length : {8388600u, 8388601u, 0xffffffffu}) {
        SCOPED_TRACE(length);
        pellow::MsgReadBuffer buffer;
        uint8_t* where = nullptr;
        uint32_t wanted = 0;
        buffer.get_read_param(&where, &wanted);
        ASSERT_EQ(8u, wanted);
        pellow_json_msg_header header{length, 500};
        memcpy(where, &header, 8);
        buffer.append(8);
        if (length <= PELLOW_HEADER_LENGTH_MAX) {
            EXPECT_FALSE(buffer.is_complete());
            // The announced length alone does not make the buffer grow.
            buffer.get_read_param(&where, &wanted);
            EXPECT_EQ(4096u - 8, wanted);
            EXPECT_EQ(4096u, buffer.capacity());
        } else {
            EXPECT_THROW(buffer.is_complete(), std::out_of_range);
            EXPECT_THROW(buffer.get_read_param(&where, &wanted), std::out_of_range);
        }
    }
}

// A frame announcing the largest body grows the buffer only as its bytes come,
// and the whole body still arrives in order.
TEST(PellowFrames, TheBufferGrowsWithTheBytesThatArrive) {
    const uint32_t length = PELLOW_HEADER_LENGTH_MAX;
    pellow::MsgReadBuffer buffer;
    uint8_t* where = nullptr;
    uint32_t wanted = 0;
    buffer.get_read_param(&where, &wanted);
    pellow_json_msg_header header{length, 500};
    memcpy(where, &header, 8);
    buffer.append(8);
    uint32_t received = 0;
    while (!buffer.is_complete()) {
        buffer.get_read_param(&where, &wanted);
        ASSERT_GT(wanted, 0u);
        ASSERT_LE(wanted, length - received);
        // Never more than twice what has arrived (and the first page).
        ASSERT_LE(buffer.capacity(), std::max<uint32_t>(4096u, 2 * (received + 8)));
        uint32_t n = std::min<uint32_t>(wanted, 100000u);
        for (uint32_t i = 0; i < n; ++i) {
            where[i] = static_cast<uint8_t>('a' + (received + i) % 26);
        }
        buffer.append(n);
        received += n;
    }
    EXPECT_EQ(length, received);
    EXPECT_EQ(length + 8, buffer.capacity());
    const char* body = buffer.body();
    for (uint32_t i : {0u, 4087u, 4088u, length / 2, length - 1}) {
        EXPECT_EQ('a' + i % 26, body[i]) << i;
    }
    EXPECT_EQ(0, body[length]);  // parsed in place
    buffer.reset_for_new_msg();
    // The large frame's memory is given back once it is consumed.
    EXPECT_EQ(pellow::MsgReadBuffer::kSmallCapacity, buffer.capacity());
    // A small frame after the big one is asked for exactly.
    buffer.get_read_param(&where, &wanted);
    ASSERT_EQ(8u, wanted);
    pellow_json_msg_header small{2, 500};
    memcpy(where, &small, 8);
    buffer.append(8);
    buffer.get_read_param(&where, &wanted);
    EXPECT_EQ(2u, wanted);
    memcpy(where, "{}", 2);
    buffer.append(2);
    ASSERT_TRUE(buffer.is_complete());
    EXPECT_STREQ("{}", buffer.body());
}

TEST(PellowFrames, SplitMergedAndEmptyFrames) {
    std::string one = PeerClient::FrameBytes(500, "{}");
    std::string two = PeerClient::FrameBytes(502, "{\"a\":1,\"b\":2}");
    {
        FrameFeed feed;  // two frames in one read
        EXPECT_EQ(pellow::FrameReadResult::kDrained, feed.Feed(one + two));
        ASSERT_EQ(2u, feed.frames_.size());
        EXPECT_EQ(500u, feed.frames_[0].first);
        EXPECT_EQ(2u, feed.frames_[1].second);
    }
    {
        FrameFeed feed;  // one byte at a time: dispatched once, after the last
        for (size_t i = 0; i < two.size(); ++i) {
            feed.Feed(two.substr(i, 1));
            EXPECT_EQ(i + 1 == two.size() ? 1u : 0u, feed.frames_.size());
        }
    }
    {
        FrameFeed feed;  // an empty body and a body that is not JSON are dropped
        feed.Feed(PeerClient::FrameBytes(500, "") + PeerClient::FrameBytes(500, "{") + one);
        ASSERT_EQ(1u, feed.frames_.size());
    }
    for (const char* body : {"", "{"}) {
        SCOPED_TRACE(body);
        // A reader asked to stop there takes nothing after such a body.
        FrameFeed feed(pellow::OnUnparsable::kStop);
        EXPECT_EQ(pellow::FrameReadResult::kDrained, feed.Feed(one));
        EXPECT_EQ(pellow::FrameReadResult::kUnparsable,
                  feed.Feed(PeerClient::FrameBytes(500, body) + one + one));
        EXPECT_EQ(1u, feed.frames_.size());
        EXPECT_EQ(2 * one.size(), feed.unread());
    }
    {
        FrameFeed feed;  // a broken header stops the reader
        EXPECT_EQ(pellow::FrameReadResult::kBrokenHeader,
                  feed.Feed(PeerClient::FrameBytes(500, "", 8388601u) + one));
        EXPECT_TRUE(feed.frames_.empty());
    }
    {
        FrameFeed feed;  // nesting deeper than any stack is parsed without recursion
        std::string deep = "{\"x\":" + std::string(200000, '[') + std::string(200000, ']') + "}";
        feed.Feed(PeerClient::FrameBytes(500, deep));
        EXPECT_EQ(1u, feed.frames_.size());
    }
}

// A frame too large for the buffer grows it only while it is read: once it is
// consumed the buffer is back to its small size (a frame of a size the buffer
// keeps leaves it as it grew), and the frames around it arrive whole and in
// order however the reads cut them.
TEST(PellowFrames, ALargeFrameGivesItsMemoryBackOnceConsumed) {
    const uint32_t small = pellow::MsgReadBuffer::kSmallCapacity;
    const std::string large =
        PeerClient::FrameBytes(500, "{\"pad\":\"" + std::string(200000, 'x') + "\"}");
    const std::string medium =
        PeerClient::FrameBytes(501, "{\"pad\":\"" + std::string(30000, 'y') + "\"}");
    const std::string tiny = PeerClient::FrameBytes(502, "{\"a\":1}");
    ASSERT_GT(large.size(), pellow::MsgReadBuffer::kKeptCapacity);
    ASSERT_LT(medium.size(), pellow::MsgReadBuffer::kKeptCapacity);
    ASSERT_GT(medium.size(), small);
    const struct {
        const char* name;
        std::vector<std::string> reads;
        std::vector<uint32_t> opcodes;
        uint32_t capacity;  // once every read is taken
    } cases[] = {
        {"large alone", {large}, {500}, small},
        {"large then tiny in one read", {large + tiny}, {500, 502}, small},
        {"large cut in its header",
         {large.substr(0, 5), large.substr(5) + tiny},
         {500, 502},
         small},
        {"large cut in its body, its end with tiny's first bytes",
         {large.substr(0, 70000), large.substr(70000) + tiny.substr(0, 3), tiny.substr(3)},
         {500, 502},
         small},
        {"tiny, large, tiny in pieces across the frames",
         {tiny + large.substr(0, 100), large.substr(100, 150000),
          large.substr(150100) + tiny.substr(0, 9), tiny.substr(9)},
         {502, 500, 502},
         small},
        {"medium keeps what it grew",
         {medium + tiny.substr(0, 9), tiny.substr(9)},
         {501, 502},
         static_cast<uint32_t>(medium.size())},
        {"large after medium", {medium, large}, {501, 500}, small},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FrameFeed feed;
        for (const std::string& read : c.reads) {
            EXPECT_EQ(pellow::FrameReadResult::kDrained, feed.Feed(read));
        }
        std::vector<uint32_t> opcodes;
        for (const auto& frame : feed.frames_) {
            opcodes.push_back(frame.first);
            EXPECT_EQ(1u, frame.second);  // each body parsed whole
        }
        EXPECT_EQ(c.opcodes, opcodes);
        EXPECT_EQ(0u, feed.unread());
        EXPECT_EQ(c.capacity, feed.buffer_.capacity());
    }
}

class PellowdInputTest : public ::testing::Test {
protected:
    void SetUp() override {
        MakeFolders(root);
        FakeDevice a;
        a.ports = {2};
        a.vid = 0x1234;
        a.pid = 1;
        a.product = "A";
        source.Plug(a);
    }
    void Start(pellow::DaemonOptions options = {}) {
        daemon.reset(new RunningDaemon(source, options));
        ASSERT_TRUE(daemon->started());
        path = SocketPath(root);
        ASSERT_TRUE(Declare(map, path, "{\"id\":\"m\",\"type\":1}"));
    }
    // The daemon still answers its map-control client.
    bool StillServing() { return MapInfo(map).find("\"devices\":[{") != std::string::npos; }

    testsupport::TempRoot root;
    FakeUsbSource source;
    std::unique_ptr<RunningDaemon> daemon;
    std::string path;
    PeerClient map;
};

TEST_F(PellowdInputTest, FramesOverTheRealSocket) {
    Start();
    PeerClient peer;
    // The largest body is taken whole.
    std::string pad(8388600 - std::string("{\"id\":\"big\",\"type\":1,\"pad\":\"\"}").size(), 'p');
    std::string body = "{\"id\":\"big\",\"type\":1,\"pad\":\"" + pad + "\"}";
    ASSERT_EQ(8388600u, body.size());
    ASSERT_TRUE(Declare(peer, path, body));
    // Two frames in one write are both answered, in order.
    ASSERT_TRUE(
        peer.SendRaw(PeerClient::FrameBytes(500, "{}") + PeerClient::FrameBytes(500, "{}")));
    Frame frame;
    ASSERT_TRUE(peer.Receive(frame));
    EXPECT_EQ(501u, frame.opcode);
    ASSERT_TRUE(peer.Receive(frame));
    EXPECT_EQ(501u, frame.opcode);
    // One more byte than the limit: the connection is closed.
    ASSERT_TRUE(peer.SendRaw(PeerClient::FrameBytes(500, "", 8388601u)));
    EXPECT_TRUE(peer.WaitClosed());
    EXPECT_TRUE(StillServing());
    EXPECT_NE(std::string::npos,
              DaemonLog(root).find("receive invlaid msg header, hdr->length out of range"));
}

TEST_F(PellowdInputTest, RefusedFirstMessagesCloseTheConnection) {
    Start();
    const std::string channel = "{\"id\":1,\"redir_protocol_type\":1,\"usb_speed_support\":30}";
    struct Case {
        const char* name;
        uint32_t opcode;
        std::string body;
        const char* logged;
    } cases[] = {
        {"not a connect first", 500, "{}", "unkown msg, fd="},
        {"no id", 0, "{\"type\":1}", "the field(id) was not found"},
        {"id not a string", 0, "{\"id\":3,\"type\":1}", "the field(id) is not string type"},
        {"type not an int", 0, "{\"id\":\"x\",\"type\":\"0\"}", "the field(type) is not int type"},
        {"unknown type", 0, "{\"id\":\"x\",\"type\":7}", "unkown session type=7"},
        {"no channels", 0, "{\"id\":\"x\",\"type\":0,\"policies\":{}}",
         "the field(channels) was not found"},
        {"channels not an array", 0, "{\"id\":\"x\",\"type\":0,\"channels\":{},\"policies\":{}}",
         "this field(channels) was not array type"},
        {"channel not an object", 0, "{\"id\":\"x\",\"type\":0,\"channels\":[1],\"policies\":{}}",
         "channels should be object type, index=0"},
        {"channel id missing", 0,
         "{\"id\":\"x\",\"type\":0,\"channels\":[{\"redir_protocol_type\":1,\"usb_speed_support\":"
         "1}],"
         "\"policies\":{}}",
         "the field(id) was not found, at channels[0]"},
        {"speed negative", 0,
         "{\"id\":\"x\",\"type\":0,\"channels\":[{\"id\":1,\"redir_protocol_type\":1,"
         "\"usb_speed_support\":-1}],\"policies\":{}}",
         "the field(usb_speed_support) is not uint64 type, at channels[0]"},
        {"mapped device mistyped", 0,
         "{\"id\":\"x\",\"type\":0,\"channels\":[{\"id\":1,\"redir_protocol_type\":1,"
         "\"usb_speed_support\":1,\"mapped_device_id\":\"1\"}],\"policies\":{}}",
         "mapped_device_id type is invalid, at channels[0]"},
        {"no policies", 0, "{\"id\":\"x\",\"type\":0,\"channels\":[]}",
         "the field(policies) was not found"},
        {"policies not an object", 0, "{\"id\":\"x\",\"type\":0,\"channels\":[],\"policies\":[]}",
         "the field(policies) is not obecjt type"},
        {"a huge channel list", 0, "", "too many channels, count=300"},
        {"a body that is an array", 0, "[1,2]", "the field(id) was not found"},
        {"an id too long to log", 0,
         "{\"id\":\"" + std::string(pellow::kMaxSessionIdLength + 1, 'i') + "\",\"type\":1}",
         "the field(id) is longer than 1024 bytes, length=1025"},
    };
    for (auto& item : cases) {
        if (item.body.empty()) {
            item.body = "{\"id\":\"x\",\"type\":0,\"channels\":[" + channel;
            for (int i = 1; i < 300; ++i) {
                item.body += "," + channel;
            }
            item.body += "],\"policies\":{}}";
        }
    }
    for (const auto& item : cases) {
        SCOPED_TRACE(item.name);
        PeerClient peer;
        ASSERT_TRUE(peer.Connect(path));
        ASSERT_TRUE(peer.Send(item.opcode, item.body));
        Frame frame;
        EXPECT_FALSE(peer.Receive(frame));
        EXPECT_TRUE(peer.closed());
        EXPECT_NE(std::string::npos, DaemonLog(root).find(item.logged));
        EXPECT_TRUE(StillServing());
    }
    // A connected session's unknown or second-connect messages are ignored,
    // and its connection stays.
    PeerClient redir;
    ASSERT_TRUE(Declare(redir, path, RedirConnectBody("r", {{1, 30}}, {})));
    for (uint32_t opcode : {0u, 500u, 502u, 9999u}) {
        redir.Send(opcode, "{}");
    }
    redir.Send(1001, "{\"device_id\":\"1\",\"status\":0}");
    redir.Send(1001, "{\"device_id\":513,\"status\":0}");  // a device it does not hold
    map.Send(1001, "{}");
    EXPECT_TRUE(redir.Silent(100));
    EXPECT_TRUE(StillServing());
    std::string log = DaemonLog(root);
    EXPECT_NE(std::string::npos, log.find("unkown msg, fd="));
    EXPECT_NE(std::string::npos,
              log.find("the field(device_id) is not uint64 type, redir control result"));
    EXPECT_NE(std::string::npos, log.find("this device is not mapped on this session"));
}

TEST_F(PellowdInputTest, IdleConnectionsAndTheConnectionCap) {
    pellow::DaemonOptions options;
    options.server.limits.idle_timeout_ms = 300;
    options.server.limits.max_connections = 4;
    Start(options);
    PeerClient idle;
    ASSERT_TRUE(idle.Connect(path));
    EXPECT_TRUE(idle.WaitClosed());
    EXPECT_NE(std::string::npos, DaemonLog(root).find("declared no session in time"));
    // The declared map-control client stays; with it and two more the cap is
    // reached, and the next connection is closed at once.
    std::vector<std::unique_ptr<PeerClient>> held;
    for (int i = 0; i < 3; ++i) {
        held.emplace_back(new PeerClient);
        ASSERT_TRUE(
            Declare(*held.back(), path, "{\"id\":\"h" + std::to_string(i) + "\",\"type\":1}"));
    }
    PeerClient extra;
    ASSERT_TRUE(extra.Connect(path));
    EXPECT_TRUE(extra.WaitClosed());
    EXPECT_TRUE(StillServing());
}

using HostilePellowdInput = PellowdInputTest;

// A connection of uid's to the daemon at path that declared itself the
// tray's mapping controller and was answered; null when refused.
std::unique_ptr<PeerClient> DeclareTrayAs(uid_t uid, const std::string& path) {
    auto peer = ConnectAsUser(uid, path);
    Frame frame;
    if (!peer || !peer->Send(0, "{\"id\":\"fennig_mapping_controller\",\"type\":1}") ||
        !peer->Receive(frame)) {
        return nullptr;
    }
    return peer;
}

// One user opens every connection it can; another user is served all the same.
TEST_F(HostilePellowdInput, OneUserCannotTakeTheOtherUsersConnections) {
    if (geteuid() != 0) {
        GTEST_SKIP() << "needs root to connect as other users";
    }
    chmod(root.path().c_str(), 0755);
    pellow::DaemonOptions options;
    options.server.limits.max_connections = 8;
    options.server.limits.max_connections_per_uid = 3;
    Start(options);
    auto declare_as = [&](uid_t uid) { return DeclareTrayAs(uid, path); };
    // As many connections as the daemon takes in all: the user's share of
    // them is served, and each one after it is closed at once.
    std::vector<std::unique_ptr<PeerClient>> held;
    for (unsigned i = 0; i < options.server.limits.max_connections; ++i) {
        SCOPED_TRACE(i);
        auto peer = declare_as(testsupport::kOtherUser);
        if (i < options.server.limits.max_connections_per_uid) {
            ASSERT_TRUE(peer);
            held.push_back(std::move(peer));
        } else {
            EXPECT_FALSE(peer);
        }
    }
    EXPECT_NE(std::string::npos, DaemonLog(root).find("too many connections of one user"));
    // Another user, and root, are still served.
    auto other = declare_as(testsupport::kOtherUser - 1);
    ASSERT_TRUE(other);
    EXPECT_NE(std::string::npos, MapInfo(*other).find("\"devices\":[{"));
    EXPECT_TRUE(StillServing());
    // A connection that ends gives its place back to its user.
    held.pop_back();
    EXPECT_TRUE(testsupport::WaitUntil(
        [&] {
            held.push_back(declare_as(testsupport::kOtherUser));
            bool taken = held.back() != nullptr;
            if (!taken) {
                held.pop_back();
            }
            return taken;
        },
        20000));
}

// Four users each hold as many connections as one user may: the daemon is
// full for users that already have one, and still serves each user that has
// none, one connection each.
TEST_F(HostilePellowdInput, UsersFullOfConnectionsLeaveRoomForAnotherUser) {
    if (geteuid() != 0) {
        GTEST_SKIP() << "needs root to connect as other users";
    }
    chmod(root.path().c_str(), 0755);
    const pellow::ServerLimits limits;
    ASSERT_EQ(64u, limits.max_connections);
    ASSERT_EQ(16u, limits.max_connections_per_uid);
    Start();
    map.Close();  // root's own, so that the users below fill the daemon alone
    auto declare_as = [&](uid_t uid) { return DeclareTrayAs(uid, path); };
    const uid_t first = testsupport::kOtherUser;
    std::vector<std::unique_ptr<PeerClient>> held;
    for (uid_t uid = first; uid > first - 4; --uid) {
        for (unsigned i = 0; i < limits.max_connections_per_uid; ++i) {
            SCOPED_TRACE(std::to_string(uid) + " " + std::to_string(i));
            held.push_back(declare_as(uid));
            ASSERT_TRUE(held.back());
        }
    }
    // Neither those users nor root, which has a connection now, get one more.
    EXPECT_FALSE(declare_as(first));
    ASSERT_TRUE(Declare(map, path, "{\"id\":\"m\",\"type\":1}"));
    PeerClient second_of_root;
    EXPECT_FALSE(Declare(second_of_root, path, "{\"id\":\"m2\",\"type\":1}"));
    EXPECT_NE(std::string::npos, DaemonLog(root).find("the rest is kept for users without one"));
    // A fifth and a sixth user are served, one connection each.
    for (uid_t uid : {first - 4, first - 5}) {
        SCOPED_TRACE(uid);
        auto newcomer = declare_as(uid);
        ASSERT_TRUE(newcomer);
        EXPECT_NE(std::string::npos, MapInfo(*newcomer).find("\"devices\":[{"));
        EXPECT_FALSE(declare_as(uid));
        held.push_back(std::move(newcomer));
    }
    EXPECT_TRUE(StillServing());
}

// A session that sends frames of opcodes its type does not take, however
// many and however long or deep, gets the first logged once, shortened, and
// the rest counted; it is still served.
TEST_F(HostilePellowdInput, FramesOfOpcodesASessionDoesNotTakeAreLoggedOnce) {
    Start();
    auto lines_with = [&](const std::string& text) {
        std::vector<std::string> lines;
        std::string log = DaemonLog(root);
        for (size_t at = 0; (at = log.find(text, at)) != std::string::npos; ++at) {
            size_t begin = log.rfind('\n', at);
            begin = begin == std::string::npos ? 0 : begin + 1;
            lines.push_back(log.substr(begin, log.find('\n', at) - begin));
        }
        return lines;
    };
    const std::string deep = std::string(200000, '[') + std::string(200000, ']');
    // A name of a control and a non-ASCII character, and a long value.
    const std::string wide = "{\"\\u0001\\u00e9\":\"" + std::string(100000, 'p') + "\"}";
    const std::string longest_id(pellow::kMaxSessionIdLength, 'i');
    struct Case {
        const char* name;
        std::string connect;
        std::vector<uint32_t> opcodes;
        std::string first;
    } cases[] = {
        {"a redirection session", RedirConnectBody("r", {{1, 30}}, {}), {500, 502, 9999, 0}, deep},
        {"a map-control session with the longest id",
         "{\"id\":\"" + longest_id + "\",\"type\":1}",
         {1001, 1000, 0, 7},
         wide},
    };
    for (const auto& item : cases) {
        SCOPED_TRACE(item.name);
        const size_t before = lines_with("unkown msg, fd=").size();
        const size_t counted = lines_with("1999 more msgs of unkown opcodes were ignored").size();
        PeerClient peer;
        ASSERT_TRUE(Declare(peer, path, item.connect));
        std::string flood = PeerClient::FrameBytes(item.opcodes[0], item.first);
        for (int i = 1; i < 2000; ++i) {
            flood += PeerClient::FrameBytes(item.opcodes[i % item.opcodes.size()], "{}");
        }
        ASSERT_TRUE(peer.SendRaw(flood));
        if (item.connect.find("\"type\":1") != std::string::npos) {
            EXPECT_NE(std::string::npos, MapInfo(peer).find("\"devices\":[{"));
        } else {
            EXPECT_TRUE(peer.Silent(100));
        }
        EXPECT_TRUE(StillServing());
        peer.Close();
        ASSERT_TRUE(testsupport::WaitUntil(
            [&] {
                return lines_with("1999 more msgs of unkown opcodes were ignored").size() ==
                       counted + 1;
            },
            20000));
        auto logged = lines_with("unkown msg, fd=");
        ASSERT_EQ(before + 1, logged.size());
        EXPECT_LT(logged.back().size(), 400u) << logged.back();
        EXPECT_NE(std::string::npos, logged.back().find("..."));
        for (char c : logged.back()) {
            ASSERT_TRUE(c >= 0x20 && c < 0x7f) << logged.back();
        }
    }
}

// What another user's frames make pellowd log is bounded per uid: a first
// line of each kind, the rest counted; a second user's first is still logged.
TEST_F(HostilePellowdInput, BadFramesOfOneUserGrowRootsLogByAFewLines) {
    chmod(root.path().c_str(), 0755);
    Start();
    auto count = [&](const std::string& text) {
        const std::string log = DaemonLog(root);
        size_t found = 0;
        for (size_t at = 0; (at = log.find(text, at)) != std::string::npos; ++at) {
            ++found;
        }
        return found;
    };
    const size_t before = count("\n");
    // Prepared before the fork: the child only makes system calls.
    const std::string frame = PeerClient::FrameBytes(1001, "{}");
    struct sockaddr_un address = {};
    address.sun_family = AF_UNIX;
    snprintf(address.sun_path, sizeof(address.sun_path), "%s", path.c_str());
    // Connections that send an opcode before any session, each closed by the
    // daemon; 0 when every one was.
    auto send_bad_frames = [&](int connections) {
        return testsupport::RunAsUser(
            65534 - (connections == 1 ? 1 : 0),
            [&] {
                for (int i = 0; i < connections; ++i) {
                    int fd = socket(AF_UNIX, SOCK_STREAM, 0);
                    if (fd < 0 ||
                        connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 ||
                        write(fd, frame.data(), frame.size()) !=
                            static_cast<ssize_t>(frame.size())) {
                        return 1;
                    }
                    char byte;
                    while (read(fd, &byte, 1) > 0) {
                    }
                    close(fd);
                }
                return 0;
            },
            180000);
    };
    const auto began = std::chrono::steady_clock::now();
    ASSERT_EQ(0, send_bad_frames(300));
    // A few lines for each minute of the bound the flood took (a busy machine
    // may take more than one), never one for each frame.
    const size_t minutes = static_cast<size_t>(
        std::chrono::duration_cast<std::chrono::minutes>(std::chrono::steady_clock::now() - began)
            .count());
    const size_t refusals = count("opcode=1001");
    EXPECT_GE(refusals, 1u) << DaemonLog(root);
    EXPECT_LE(refusals, minutes + 1) << DaemonLog(root);
    EXPECT_LE(count("\n") - before, 8u * (minutes + 1)) << DaemonLog(root);
    ASSERT_EQ(0, send_bad_frames(1));
    EXPECT_TRUE(testsupport::WaitUntil([&] { return count("opcode=1001") == refusals + 1; }, 20000))
        << DaemonLog(root);
    EXPECT_TRUE(StillServing());
}

// A peer that sends what does not parse, whether declared or not, and however
// much of it, is closed at its first such frame with one log line; the log
// itself rotates before it passes its limit.
TEST_F(HostilePellowdInput, FramesThatDoNotParseCloseTheConnectionAndTheLogStaysBounded) {
    const std::string log_path = root.path() + "/var/log/morvane/root/pellowd.log";
    const std::string backup_path = root.path() + "/var/log/morvane/root/pellowd.bak.log";
    const int64_t limit = 5 * 1024 * 1024;
    // A log already close to its limit: what the daemon writes now passes it.
    root.WriteFile("/var/log/morvane/root/pellowd.log", std::string(limit - 4096, '.'), 0640);
    Start();
    auto parse_failures = [&] {
        std::string text = testsupport::ReadFile(backup_path) + DaemonLog(root);
        size_t count = 0;
        for (size_t at = 0; (at = text.find("parse msg failed", at)) != std::string::npos; ++at) {
            ++count;
        }
        return count;
    };
    struct Case {
        const char* name;
        std::string body;
        bool declared;
    } cases[] = {
        {"empty bodies", "", false},         {"empty bodies of a session", "", true},
        {"an unfinished object", "{", true}, {"two values", "{}{}", true},
        {"not JSON at all", "nul", false},
    };
    for (const auto& item : cases) {
        SCOPED_TRACE(item.name);
        PeerClient peer;
        if (item.declared) {
            ASSERT_TRUE(Declare(peer, path, "{\"id\":\"flood\",\"type\":1}"));
        } else {
            ASSERT_TRUE(peer.Connect(path));
        }
        size_t before = parse_failures();
        std::string frame = PeerClient::FrameBytes(500, item.body);
        std::string flood;
        for (size_t size = 0; size < 800000; size += frame.size()) {
            flood += frame;
        }
        // The sending ends with an error once the daemon has closed.
        peer.SendRaw(flood);
        EXPECT_TRUE(peer.WaitClosed());
        EXPECT_EQ(before + 1, parse_failures());
        EXPECT_TRUE(StillServing());
    }
    struct stat log {
    }, backup{};
    ASSERT_EQ(0, stat(log_path.c_str(), &log));
    ASSERT_EQ(0, stat(backup_path.c_str(), &backup));
    EXPECT_LT(log.st_size, 64 * 1024);
    EXPECT_LE(backup.st_size, limit);
    EXPECT_GE(backup.st_size, limit - 4096);
    EXPECT_EQ(0640u, log.st_mode & 07777);
}

// Where a folder stands at the backup's name, a full log is begun anew in
// place rather than left to grow.
TEST_F(HostilePellowdInput, AFolderAtTheBackupsNameDoesNotUnboundTheLog) {
    const int64_t limit = 5 * 1024 * 1024;
    root.MakeDir("/var/log/morvane/root/pellowd.bak.log/planted");
    std::string log_path =
        root.WriteFile("/var/log/morvane/root/pellowd.log", std::string(limit - 100, '.'), 0640);
    Start();
    PeerClient peer;
    ASSERT_TRUE(peer.Connect(path));
    peer.Send(500, "{");
    EXPECT_TRUE(peer.WaitClosed());
    struct stat log {};
    ASSERT_EQ(0, stat(log_path.c_str(), &log));
    EXPECT_LT(log.st_size, 64 * 1024);
    EXPECT_NE(std::string::npos, DaemonLog(root).find("parse msg failed"));
}

}  // namespace
