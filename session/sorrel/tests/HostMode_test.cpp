// The library as corvel loads it: the corvel test host's sorrel mode, its
// own listener record, the clipboard peer at the far end of the channel, a
// scripted local clipboard and, under an X server of the test's own, the
// X CLIPBOARD selection read and written with xclip.
#include <gtest/gtest.h>

#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <rapidjson/document.h>

#include "ClipboardPeer.h"
#include "EventFile.h"
#include "TestSupport.h"
#include "XSession.h"
#include "Torvin/LocalSocket.h"
#include "Torvin/ProcessSignal.h"

using namespace sorreltest;

namespace {

// One line of the host's events file. Numeric fields stay -1 when the event lacks that key, so
// absence can be told apart from zero.
struct HostEvent {
    std::string name;
    int64_t type = -1;
    int64_t length = -1;
    int64_t total = -1;
    int64_t size = -1;
    // data holds raw bytes, which makes byte comparisons possible where the event has hex.
    std::string data;  // the bytes of its hex
    std::vector<int64_t> types;
    std::string text;
};

// Collects, in file order, every event called name, taking each member only when it has the
// expected JSON type. The elements of "types" are read as integers without a type check.
std::vector<HostEvent> ReadEvents(const std::string& path, const std::string& name) {
    std::vector<HostEvent> found;
    for (const rapidjson::Document& d : testsupport::EventFile(path).Events(name)) {
        HostEvent e;
        e.name = name;
        auto number = [&](const char* key, int64_t& out) {
            if (d.HasMember(key) && d[key].IsInt64()) {
                out = d[key].GetInt64();
            }
        };
        number("type", e.type);
        number("length", e.length);
        number("total", e.total);
        number("size", e.size);
        if (d.HasMember("hex") && d["hex"].IsString()) {
            e.data = testsupport::BytesOfHex(d["hex"].GetString());
        }
        if (d.HasMember("text") && d["text"].IsString()) {
            e.text = d["text"].GetString();
        }
        if (d.HasMember("types") && d["types"].IsArray()) {
            for (const auto& t : d["types"].GetArray()) {
                e.types.push_back(t.GetInt64());
            }
        }
        found.push_back(e);
    }
    return found;
}

std::string Units(const std::string& hex) {
    return testsupport::BytesOfHex(hex);
}

Bytes AsBytes(const std::string& text) {
    return Bytes(text.begin(), text.end());
}

// A 2 × 2 top-down 32-bit BMP and the bottom-up 24-bit DIB it becomes.
std::string TopDownBmp() {
    std::string bmp = Units("424d4600000000000000360000002800000002000000feffffff01002000");
    bmp.resize(54, '\0');
    return bmp + Units(
                     "010203ff04050600"
                     "0708090a0b0c0dff");
}

// The peer listens on the channel socket before any host starts. StartHost passes that path to the
// host with --sorrel-channel.
class HostMode : public ::testing::Test {
protected:
    void SetUp() override {
        channel_ = root_.path() + "/clip.sock";
        peer_ = std::make_unique<ClipboardPeer>(channel_);
        ASSERT_TRUE(peer_->Ready());
    }
    // The host is asked to quit only if a control connection exists, and must exit with 0 within
    // 60 s. The peer is dropped after the host has gone.
    void TearDown() override {
        if (connection_.IsOpen()) {
            Call("{\"call\":\"quit\"}");
            connection_.Close();
            EXPECT_EQ(host_.WaitExit(60000), 0);
        }
        peer_.reset();
    }
    // Starts the test host with its control socket, event file and the two library paths. The host
    // must log "ready" within 60 s before the control socket is connected.
    void StartHost() {
        control_ = root_.path() + "/corvel.sock";
        events_ = root_.path() + "/events.jsonl";
        ASSERT_TRUE(
            host_.Start({CORVEL_HOST, "--control", control_, "--events", events_, "--vorn",
                         VORN_LIBRARY, "--sorrel", SORREL_LIBRARY, "--sorrel-channel", channel_}));
        ASSERT_TRUE(testsupport::EventFile(events_).WaitFor("ready", 1, 60000))
            << testsupport::ReadFile(events_);
        connection_ = torvin::LocalConnection::Connect(control_);
        ASSERT_TRUE(connection_.IsOpen());
    }
    // Sends one JSON command and returns its "result". It returns -999 when the socket fails and
    // -998 when the reply is not an object with "result".
    int64_t Call(const std::string& command) {
        std::string text;
        if (!connection_.SendAll(command) ||
            connection_.ReadJson(text) != torvin::SocketStatus::kOk) {
            return -999;
        }
        rapidjson::Document reply;
        reply.Parse(text.c_str());
        return reply.IsObject() && reply.HasMember("result") ? reply["result"].GetInt64() : -998;
    }
    // A result of 1 means the library started. The peer must then see the library connect over the
    // channel.
    void Init(uint32_t uMode = 2) {
        ASSERT_EQ(Call("{\"call\":\"initlibSorrel\",\"uMode\":" + std::to_string(uMode) + "}"), 1);
        ASSERT_TRUE(peer_->WaitFor([](const PeerEvent& e) { return e.ev == "connected"; }));
    }
    bool WaitEvents(const std::string& name, size_t count = 1) {
        return testsupport::EventFile(events_).WaitFor(name, count, kWaitMs);
    }
    // The peer asks for a format of the local list it holds; the data answer.
    PeerEvent Ask(uint32_t format) {
        PeerEvent list = peer_->Ops(3).back();
        uint32_t key = nextKey_++;
        peer_->SendDataRequest(static_cast<uint32_t>(list.serial), key, format);
        auto answered = [key](const PeerEvent& e) { return e.ev == "op" && e.key == key; };
        EXPECT_TRUE(peer_->WaitFor(answered)) << "no answer to " << format;
        auto all = peer_->Matching(answered);
        return all.empty() ? PeerEvent() : all.back();
    }

    testsupport::TempRoot root_;
    std::string channel_;
    std::string control_;
    std::string events_;
    std::unique_ptr<ClipboardPeer> peer_;
    testsupport::ChildProcess host_;
    torvin::LocalConnection connection_;
    uint32_t nextKey_ = 500;
};

TEST_F(HostMode, AScriptedClipboardTravelsBothWaysAndItsContentsStayOutOfTheLog) {
    ASSERT_NO_FATAL_FAILURE(StartHost());
    EXPECT_TRUE(ReadEvents(events_, "missing").empty());
    ASSERT_NO_FATAL_FAILURE(Init());
    // While one instance runs, a second initlibSorrel returns 0.
    EXPECT_EQ(Call("{\"call\":\"initlibSorrel\",\"uMode\":2}"), 0) << "one instance at a time";

    // Local text, announced and read by the peer.
    const std::string secret = "Zq7 clip \xF0\x9F\x98\x80";
    // The host's type 1 item reaches the peer as format 13 under serial 1, the host's first list.
    EXPECT_EQ(Call("{\"call\":\"sorrel_copy_local\",\"items\":[{\"type\":1,\"hex\":\"" +
                   Hex(AsBytes(secret)) + "\"}]}"),
              1);
    ASSERT_TRUE(peer_->WaitForOp(3));
    EXPECT_EQ(peer_->Ops(3)[0].serial, 1);
    ASSERT_EQ(peer_->Ops(3)[0].items.size(), 1u);
    EXPECT_EQ(peer_->Ops(3)[0].items[0].id, 13);
    PeerEvent text = Ask(13);
    EXPECT_EQ(text.op, 5);
    EXPECT_EQ(text.hex,
              "5a0071003700200063006c00690070002000"
              "3dd800de0000");

    // Remote text for the host.
    ASSERT_TRUE(peer_->AnswerFormatWith(13, AsBytes(Units("78007900"
                                                          "7a000000"))));
    peer_->SendFormatList(5, {std::make_tuple(13u, 1u, std::string())});
    ASSERT_TRUE(WaitEvents("setClipFormatList"));
    EXPECT_EQ(ReadEvents(events_, "setClipFormatList")[0].types, std::vector<int64_t>{1});
    Call("{\"call\":\"RequestClipDataFormlibSorrel\",\"type\":1}");
    ASSERT_TRUE(WaitEvents("setClipboardData"));
    EXPECT_EQ(ReadEvents(events_, "setClipboardData")[0].data, "xyz");

    // A large answer streams.
    ASSERT_TRUE(peer_->AnswerWithPattern(599976, 3));
    peer_->SendFormatList(6, {std::make_tuple(49383u, 1u, std::string("PNG"))});
    ASSERT_TRUE(WaitEvents("setClipFormatList", 2));
    Call("{\"call\":\"RequestClipDataFormlibSorrel\",\"type\":9}");
    ASSERT_TRUE(WaitEvents("setClipboardSliceEnd"));
    auto start = ReadEvents(events_, "setClipboardSliceStart");
    ASSERT_EQ(start.size(), 1u);
    EXPECT_EQ(start[0].type, 9);
    EXPECT_EQ(start[0].length, 263144);
    EXPECT_EQ(start[0].total, 599976);
    EXPECT_EQ(ReadEvents(events_, "setClipboardSlice").at(0).length, 263168);
    EXPECT_EQ(ReadEvents(events_, "setClipboardSliceEnd").at(0).length, 73664);
    ASSERT_TRUE(WaitEvents("setClipboardData", 2));
    EXPECT_EQ(ReadEvents(events_, "setClipboardData")[1].size, 599976);

    // Torn down and built again, and nothing of the contents in any log line.
    EXPECT_EQ(Call("{\"call\":\"unInitlibSorrel\"}"), 0);
    EXPECT_EQ(Call("{\"call\":\"sendDvcData2libSorrel\",\"hex\":\"000000000100000000000000\"}"), 1);
    EXPECT_EQ(Call("{\"call\":\"initlibSorrel\",\"uMode\":2}"), 1);
    // The scan covers every log line from both instances, and neither test payload may appear in
    // any of them.
    auto logs = ReadEvents(events_, "log");
    EXPECT_FALSE(logs.empty());
    for (const HostEvent& line : logs) {
        EXPECT_EQ(line.text.find("Zq7"), std::string::npos) << line.text;
        EXPECT_EQ(line.text.find("xyz"), std::string::npos) << line.text;
    }
}

// ---- under X -------------------------------------------------------------------

bool OnPath(const std::string& program) {
    for (const char* dir : {"/usr/bin/", "/usr/local/bin/", "/bin/"}) {
        if (access((std::string(dir) + program).c_str(), X_OK) == 0) {
            return true;
        }
    }
    return false;
}

// Runs a program with its output into a file; its exit status.
int RunToFile(const std::vector<std::string>& args, const std::string& out) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    std::vector<char*> argv;
    for (const std::string& arg : args) {
        argv.push_back(const_cast<char*>(arg.c_str()));
    }
    argv.push_back(nullptr);
    pid_t pid;
    int started = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (started != 0) {
        return -1;
    }
    int status = 0;
    if (!testsupport::WaitUntil([&] { return waitpid(pid, &status, WNOHANG) == pid; }, kWaitMs)) {
        torvin::SignalChild(pid, SIGKILL);
        waitpid(pid, &status, 0);
        return -1;
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Adds a private 64 × 64 X server with no window manager or compositor, which gives xclip a
// selection to work on.
class HostModeUnderX : public HostMode {
protected:
    void SetUp() override {
        // Both come from packages of deps/debian-packages.txt: missing, they
        // are a fault of the machine, not a reason to pass.
        ASSERT_TRUE(OnPath("Xvfb")) << "Xvfb is missing (Debian package xvfb)";
        ASSERT_TRUE(OnPath("xclip")) << "xclip is missing (Debian package xclip)";
        HostMode::SetUp();
        testsupport::XSession::Options options;
        options.width = 64;
        options.height = 64;
        options.windowManager = false;
        options.compositor = false;
        ASSERT_TRUE(x_.Start(options));
        display_ = x_.display();
    }
    // The host is shut down first, while its X display still exists, and only then is the server
    // stopped.
    void TearDown() override {
        HostMode::TearDown();
        x_.Stop();
    }
    // Every call targets the test's own display and the CLIPBOARD selection, placed ahead of the
    // caller's arguments.
    int Xclip(std::vector<std::string> args, const std::string& out = "/dev/null") {
        args.insert(args.begin(), {"xclip", "-display", display_, "-selection", "clipboard"});
        return RunToFile(args, out);
    }
    std::string display_;
    testsupport::XSession x_;
};

TEST_F(HostModeUnderX, TextAndImagesCopiedWithXclipTravelBothWays) {
    ASSERT_NO_FATAL_FAILURE(StartHost());
    // The host is pointed at the X display before initialisation, and 0 means it accepted it.
    ASSERT_EQ(Call("{\"call\":\"sorrel_x_clipboard\",\"display\":\"" + display_ + "\"}"), 0);
    ASSERT_NO_FATAL_FAILURE(Init());

    // Local text: xclip owns the selection, the host reads it and announces it.
    const std::string text = root_.WriteFile("/text.txt", "hello from x");
    // xclip -i owns the selection. The host reads it and announces format 13 without being called.
    ASSERT_EQ(Xclip({"-i", text}), 0);
    ASSERT_TRUE(peer_->WaitForOp(3));
    EXPECT_EQ(peer_->Ops(3).back().items.at(0).id, 13);
    EXPECT_EQ(Ask(13).hex, "680065006c006c006f002000660072006f006d00200078000000");

    // A local image.
    const std::string image = root_.WriteFile("/image.bmp", TopDownBmp());
    // The second announcement carries only format 8. Its 56 bytes are a 40-byte header plus two
    // rows of 6 pixel bytes, each padded to 8. substr(80) skips the 40 header bytes as 80 hex
    // characters.
    ASSERT_EQ(Xclip({"-t", "image/bmp", "-i", image}), 0);
    ASSERT_TRUE(peer_->WaitForOp(3, 2));
    ASSERT_EQ(peer_->Ops(3).back().items.size(), 1u);
    EXPECT_EQ(peer_->Ops(3).back().items[0].id, 8);
    PeerEvent dib = Ask(8);
    ASSERT_EQ(dib.dataLen, 56);
    EXPECT_EQ(dib.hex.substr(80), "0708090b0c0d0000010203ffffff0000");

    // The remote's text and image become the local CLIPBOARD.
    const std::string remoteText = "from the desk \xF0\x9F\x98\x80";
    ASSERT_TRUE(peer_->AnswerFormatWith(
        13,
        AsBytes(Units("660072006f006d00200074006800650020006400650073006b0020003dd800de0000"))));
    // A 16-byte header hex is zero-padded to 40 bytes, then 4 pixel bytes follow, 44 bytes in all.
    Bytes remoteDib = AsBytes(Units("28000000010000000100000001001800"));
    remoteDib.resize(40, 0);
    remoteDib.insert(remoteDib.end(), {9, 8, 7, 0});
    ASSERT_TRUE(peer_->AnswerFormatWith(8, remoteDib));
    peer_->SendFormatList(
        20, {std::make_tuple(13u, 1u, std::string()), std::make_tuple(8u, 1u, std::string())});
    // "x_owned" shows that the host has taken the CLIPBOARD for the remote's list, so xclip -o is
    // answered by it.
    ASSERT_TRUE(WaitEvents("x_owned"));
    const std::string out = root_.path() + "/out";
    ASSERT_EQ(Xclip({"-o", "-t", "UTF8_STRING"}, out), 0);
    EXPECT_EQ(testsupport::ReadFile(out), remoteText);
    ASSERT_EQ(Xclip({"-o", "-t", "image/bmp"}, out), 0);
    const std::string bmp = testsupport::ReadFile(out);
    // The image comes back as the DIB behind a 14-byte file header. "BM" starts it, and the pixel
    // offset at byte 10 is 14 + 40 = 54.
    ASSERT_EQ(bmp.size(), remoteDib.size() + 14);
    EXPECT_EQ(bmp.substr(0, 2), "BM");
    EXPECT_EQ(static_cast<uint8_t>(bmp[10]), 54);
    EXPECT_EQ(Bytes(bmp.begin() + 14, bmp.end()), remoteDib);
}

}  // namespace
