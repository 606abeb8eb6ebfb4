// The accelerated desktop stream end to end: the corvel test host loads
// libvorn and libqiro, starts the plug-in with its configuration record and
// attaches displays onto windows of the tests' X server; the stream peer
// plays the server's side with H.264 clips made here, and the windows are
// read back against the same clips decoded on their own.
#include <gtest/gtest.h>
#include <rapidjson/document.h>

#include <cstdio>
#include <string>
#include <vector>

#include "EventFile.h"
#include "StreamPeer.h"
#include "StreamTestUtil.h"
#include "TestSupport.h"
#include "Torvin/LocalSocket.h"
#include "qiro_conf_file.h"

using namespace qirogl;

namespace {

constexpr int kWaitMs = 60000;

// An Annex B clip: the access units one after another.
std::string WriteClip(const testsupport::TempRoot& root, const std::string& name,
                      const std::vector<std::string>& units) {
    std::string all;
    for (const std::string& unit : units) {
        all += unit;
    }
    root.WriteFile("/" + name, all);
    return root.path() + "/" + name;
}

// The corvel test host with libqiro, driven over its control socket.
class Host {
public:
    explicit Host(const testsupport::TempRoot& root)
        : control_(root.path() + "/corvel.sock"), events_(root.path() + "/events.jsonl") {
        ok_ = child_.Start({CORVEL_HOST, "--control", control_, "--events", events_.path(),
                            "--vorn", VORN_LIBRARY, "--qiro", QIRO_LIBRARY}) &&
              events_.WaitFor("ready", 1, kWaitMs);
        if (ok_) {
            connection_ = torvin::LocalConnection::Connect(control_);
            ok_ = connection_.IsOpen();
        }
    }
    ~Host() {
        if (connection_.IsOpen()) {
            Call("{\"call\":\"quit\"}");
            connection_.Close();
            EXPECT_EQ(child_.WaitExit(kWaitMs), 0);
        }
    }
    bool ok() const { return ok_; }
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
    // The records that hold text.
    int Count(const std::string& text) const {
        return static_cast<int>(events_.LinesWith(text).size());
    }
    // The host callbacks of a display, by name, in the order called; one
    // without a display id goes with the display of the next call.
    std::vector<std::string> Callbacks(int display) const {
        std::vector<std::string> names;
        std::vector<std::string> pending;
        for (const rapidjson::Document& event : events_.Events("callback")) {
            const auto& args = event["args"];
            const std::string name = event["name"].GetString();
            if (args.Size() == 0 || name == "notify_ReinitGuestDisplay") {
                pending.push_back(name);
                continue;
            }
            if (args[0].GetInt() == display) {
                names.insert(names.end(), pending.begin(), pending.end());
                names.push_back(name);
            }
            pending.clear();
        }
        return names;
    }
    std::string Events() const { return events_.Text(); }
    // The events without the library's log records, for failure messages.
    std::string Calls() const {
        std::string out;
        for (const std::string& line : events_.LinesWhere([](const rapidjson::Document& event) {
                 return !event.HasMember("event") || event["event"] != "log" ||
                        (event.HasMember("level") && event["level"] == 3);
             })) {
            out += line + "\n";
        }
        return out;
    }

private:
    std::string control_;
    testsupport::EventFile events_;
    testsupport::ChildProcess child_;
    torvin::LocalConnection connection_;
    bool ok_ = false;
};

std::string Init(const std::string& address, int code_format, int screens = 1) {
    return "{\"call\":\"qiro_plugin_init\",\"host\":\"" + address +
           "\",\"code_format\":" + std::to_string(code_format) +
           ",\"frame_rate\":30,\"screen_num\":" + std::to_string(screens) +
           ",\"client_identity\":4660}";
}

std::string Attach(int display, uint64_t window, int screens = 1) {
    return "{\"call\":\"qiro_plugin_attach_display\",\"display\":" + std::to_string(display) +
           ",\"window\":" + std::to_string(window) + ",\"width\":" + std::to_string(kWidth) +
           ",\"height\":" + std::to_string(kHeight) + ",\"screen_num\":" + std::to_string(screens) +
           "}";
}

// The server's side of one display up to its stream setup.
std::string Handshake(int display) {
    const std::string d = std::to_string(display);
    return "{\"wait_function\": {\"function\": 1, \"display\": " + d + "}}, {\"roger\": " + d +
           "}, {\"capabilities\": " + d +
           "}, {\"wait_function\": {\"function\": 3, \"display\": " + d +
           "}}, {\"setup\": {\"display\": " + d + ", \"width\": " + std::to_string(kWidth) +
           ", \"height\": " + std::to_string(kHeight) +
           "}}, {\"wait_function\": {\"function\": 5, \"display\": " + d + "}}";
}

std::string Clip(const std::string& path, int display, int quality) {
    return "{\"clip\": {\"path\": \"" + path + "\", \"display\": " + std::to_string(display) +
           ", \"quality_mode\": " + std::to_string(quality) + "}}";
}

bool Shows(int display, const AVFrame* expected, bool chroma_half, std::string* where) {
    return testsupport::WaitUntil(
        [&] {
            HostWindow(display)->WaitDamage(200);
            // Half chroma's linear filter may round one step away, at most 3 in RGB.
            return CountFrameMismatches(HostWindow(display)->Capture(), expected, chroma_half,
                                        kWidth, kHeight, chroma_half ? 3 : 1, where) == 0;
        },
        kWaitMs);
}

class HostStream : public XSuite {
protected:
    void SetUp() override {
        XSuite::SetUp();
        root_.MakeDir("/var/log/morvane/hastor");
        for (int d = 0; d < 2; ++d) {
            HostWindow(d) = new testsupport::XHostWindow(kWidth, kHeight);
            ASSERT_TRUE(HostWindow(d)->ok());
        }
    }
    // The plug-in's flag file under the test's root.
    void WriteFlags(const std::string& text) {
        const std::string flags = qiro_flag_file_path().substr(root_.path().size());
        root_.MakeDir(flags.substr(0, flags.rfind('/')));
        root_.WriteFile(flags, text);
    }
    testsupport::TempRoot root_;
};

// Both displays in one layout: code format 1 (4:2:0) or 2 (4:4:4).
class HostStreamLayouts : public HostStream, public ::testing::WithParamInterface<int> {};

TEST_P(HostStreamLayouts, BothDisplaysShowTheirClipsWithTheCallbacksInOrder) {
    const int format = GetParam();
    const Layout layout = format == 2 ? Layout::kFull444 : Layout::kPlanar420;
    // One decoding thread each, so that the last picture sent is the last shown.
    WriteFlags(
        "[qiro_multi_threads_soft_decode]\nmulti_frame_or_slice0=1\n"
        "multi_frame_or_slice1=1\n");
    std::vector<std::string> clips[2];
    std::vector<AVFrame*> frames[2];
    std::string paths[2];
    for (int d = 0; d < 2; ++d) {
        clips[d] = Encode(layout, d * 3);
        ASSERT_EQ(clips[d].size(), static_cast<size_t>(kFrames));
        paths[d] = WriteClip(root_, "clip" + std::to_string(d) + ".h264", clips[d]);
        frames[d] = Reference(clips[d]);
    }
    qirotest::StreamPeer peer(root_, "127.38.1." + std::to_string(format),
                              "[" + Handshake(0) + ", " + Clip(paths[0], 0, format) + ", " +
                                  Handshake(1) + ", " + Clip(paths[1], 1, format) +
                                  ", {\"wait_file\": \"" + root_.path() + "/done\"}]");
    ASSERT_TRUE(peer.started());
    Host host(root_);
    ASSERT_TRUE(host.ok()) << host.Events();
    ASSERT_EQ(host.Call(Init("127.38.1." + std::to_string(format), format, 2)), 0) << host.Events();
    ASSERT_EQ(host.Call(Attach(0, HostWindow(0)->id(), 2)), 0);
    ASSERT_EQ(host.Call(Attach(1, HostWindow(1)->id(), 2)), 0);

    std::string where;
    for (int d = 0; d < 2; ++d) {
        EXPECT_TRUE(Shows(d, frames[d].back(), format == 1, &where))
            << "display " << d << ": " << where << host.Calls();
    }
    // Display 1's answers carry its bit; the client registered each display once.
    int registers[2] = {0, 0};
    for (const std::string& line : peer.Record()) {
        if (line.find("\"function_id\": 1,") != std::string::npos) {
            ++registers[0];
        }
        if (line.find("\"function_id\": 1073741825,") != std::string::npos) {
            ++registers[1];
        }
    }
    EXPECT_EQ(registers[0], 1);
    EXPECT_EQ(registers[1], 1);
    // The stream setup's calls, then the renderer's set-up between the surface
    // and the cursor.
    const std::vector<std::string> expected = {
        "set_3d_vm_confirmed",  "get_support_max_w_h", "update_screen", "create_primary_surface",
        "get_monitor_w_h",      "get_win_id",          "get_win_id",    "get_monitor_w_h",
        "attach_cursor_surface"};
    EXPECT_EQ(host.Callbacks(0), expected) << host.Calls();
    EXPECT_EQ(host.Callbacks(1), expected) << host.Calls();

    peer.Signal("done");
    EXPECT_EQ(host.Call("{\"call\":\"qiro_plugin_deattach_display\",\"display\":1}"), 0);
    EXPECT_EQ(host.Call("{\"call\":\"qiro_plugin_deattach_display\",\"display\":0}"), 0);
    EXPECT_EQ(host.Call("{\"call\":\"qiro_plugin_uninit\"}"), 0);
    EXPECT_EQ(host.Count("\"error\""), 0) << host.Events();
    EXPECT_GE(host.Count("sizeof(QIRO_PLUGIN_CFG)[664]"), 1);
    for (auto& list : frames) {
        for (AVFrame* frame : list) {
            av_frame_free(&frame);
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Layouts, HostStreamLayouts, ::testing::Values(1, 2),
                         [](const ::testing::TestParamInfo<int>& info) {
                             return std::string(info.param == 2 ? "Full444" : "Planar420");
                         });

// A sample whose part runs beyond its body, as hex.
std::string ShortSampleHex() {
    return testsupport::HexText(Words({1, 0, 16 + 100, 0, 2, 0, 100}));
}

TEST_F(HostStream, FailedSamplesAskForIFramesAndReportOneErrorAndHostileInputIsRefused) {
    std::string faults;
    for (int i = 0; i < 11; ++i) {
        faults += ", {\"send\": {\"function\": 9, \"hex\": \"" + ShortSampleHex() + "\"}}";
    }
    // Then a remove of display 1, never set up nor attached, and last an
    // unknown function, which ends the link.
    faults += ", {\"remove\": {\"display\": 1, \"stream_identity\": 5}}";
    faults += ", {\"wait_function\": {\"function\": 23, \"count\": 3}}";
    faults += ", {\"send\": {\"function\": 77, \"hex\": \"00\"}}";
    qirotest::StreamPeer peer(
        root_, "127.38.2.1",
        "[" + Handshake(0) + faults + ", {\"wait_file\": \"" + root_.path() + "/done\"}]");
    ASSERT_TRUE(peer.started());
    Host host(root_);
    ASSERT_TRUE(host.ok()) << host.Events();
    // Before the start there is nothing to attach to or detach.
    EXPECT_EQ(host.Call(Attach(0, HostWindow(0)->id())), -1);
    EXPECT_EQ(host.Call("{\"call\":\"qiro_plugin_deattach_display\",\"display\":0}"), -1);
    EXPECT_EQ(host.Call("{\"call\":\"qiro_plugin_uninit\"}"), -1);
    ASSERT_EQ(host.Call(Init("127.38.2.1", 2)), 0) << host.Events();
    EXPECT_EQ(host.Call(Init("127.38.2.1", 2)), -1);
    ASSERT_EQ(host.Call(Attach(0, HostWindow(0)->id())), 0);
    EXPECT_EQ(host.Call(Attach(0, HostWindow(0)->id())), -1);
    EXPECT_EQ(host.Call("{\"call\":\"qiro_plugin_deattach_display\",\"display\":1}"), -1);

    // Eleven failures report once; the unknown function then ends the link
    // and reports again.
    ASSERT_TRUE(testsupport::WaitUntil(
        [&] {
            return host.Count("qiro_error_packget[11]") == 1 &&
                   host.Count("\"event\":\"error\",\"code\":1") == 2;
        },
        kWaitMs))
        << host.Calls();
    int iframes = 0;
    for (const std::string& line : peer.Record()) {
        iframes += line.find("\"function_id\": 23,") != std::string::npos ? 1 : 0;
    }
    EXPECT_EQ(iframes, 3);
    EXPECT_EQ(host.Count("qiro_error_packget[11]"), 1);
    peer.Signal("done");
    EXPECT_EQ(host.Call("{\"call\":\"qiro_plugin_deattach_display\",\"display\":0}"), 0);
    EXPECT_EQ(host.Call("{\"call\":\"qiro_plugin_uninit\"}"), 0);
}

// With reconnect optimisation the host stops and starts the link around a
// reconnect and attaches again without a detach: the display registers anew
// with the new server and shows its stream.
TEST_F(HostStream, AReconnectKeepsThePresentationAndRegistersAgain) {
    WriteFlags("[qiro_optimize]\nis_reconnect_optimize=1\n");
    const std::vector<std::string> full = Encode(Layout::kFull444);
    const std::string clip = WriteClip(root_, "full.h264", full);
    std::vector<AVFrame*> frames = Reference(full);

    qirotest::StreamPeer first(root_, "127.38.3.1",
                               "[{\"wait_function\": {\"function\": 1}}, {\"close\": true}]");
    ASSERT_TRUE(first.started());
    Host host(root_);
    ASSERT_TRUE(host.ok()) << host.Events();
    ASSERT_EQ(host.Call(Init("127.38.3.1", 2)), 0) << host.Events();
    ASSERT_EQ(host.Call(Attach(0, HostWindow(0)->id())), 0);
    // The first server closes: the link ends with an error report to the host.
    ASSERT_TRUE(testsupport::WaitUntil(
        [&] { return host.Count("\"event\":\"error\",\"code\":1") == 1; }, kWaitMs))
        << host.Events();
    EXPECT_EQ(host.Call("{\"call\":\"qiro_plugin_uninit\"}"), 0);

    qirotest::StreamPeer second(root_, "127.38.3.2",
                                "[" + Handshake(0) + ", " + Clip(clip, 0, 2) +
                                    ", {\"wait_file\": \"" + root_.path() + "/done\"}]");
    ASSERT_TRUE(second.started());
    ASSERT_EQ(host.Call(Init("127.38.3.2", 2)), 0) << host.Events();
    ASSERT_EQ(host.Call(Attach(0, HostWindow(0)->id())), 0);
    // With the default frame threads the last picture may wait for a later sample.
    std::string where;
    EXPECT_TRUE(testsupport::WaitUntil(
        [&] {
            HostWindow(0)->WaitDamage(200);
            const std::vector<uint32_t> shown = HostWindow(0)->Capture();
            return CountFrameMismatches(shown, frames[kFrames - 1], false, kWidth, kHeight, 1,
                                        &where) == 0 ||
                   CountFrameMismatches(shown, frames[kFrames - 2], false, kWidth, kHeight, 1,
                                        &where) == 0;
        },
        kWaitMs))
        << where << host.Calls();
    second.Signal("done");
    // Detach only marks the display; stop only stops the link.
    EXPECT_EQ(host.Call("{\"call\":\"qiro_plugin_deattach_display\",\"display\":0}"), 0);
    EXPECT_EQ(host.Call("{\"call\":\"qiro_plugin_uninit\"}"), 0);
    for (AVFrame* frame : frames) {
        av_frame_free(&frame);
    }
}

// A stream larger than the host can show: the setup is still answered, the
// host is asked once to resize the guest's display, and samples are dropped
// until a setup that fits; then the stream shows.
TEST_F(HostStream, AnOversizedSetupAsksForAReinitAndDropsSamplesUntilOneFits) {
    WriteFlags("[qiro_multi_threads_soft_decode]\nmulti_frame_or_slice0=1\n");
    const std::vector<std::string> full = Encode(Layout::kFull444, 2);
    const std::string clip = WriteClip(root_, "full.h264", full);
    std::vector<AVFrame*> frames = Reference(full);
    const std::string fits = "{\"setup\": {\"display\": 0, \"width\": " + std::to_string(kWidth) +
                             ", \"height\": " + std::to_string(kHeight) + "}}";
    qirotest::StreamPeer peer(
        root_, "127.38.4.1",
        "[{\"wait_function\": {\"function\": 1}}, {\"roger\": 0}, {\"capabilities\": 0}, "
        "{\"wait_function\": {\"function\": 3}}, "
        "{\"setup\": {\"display\": 0, \"width\": 5000, \"height\": 96}}, "
        "{\"wait_function\": {\"function\": 5}}, " +
            Clip(clip, 0, 2) + ", " + fits +
            ", {\"wait_function\": {\"function\": 5, \"count\": 2}}, " + Clip(clip, 0, 2) +
            ", {\"wait_file\": \"" + root_.path() + "/done\"}]");
    ASSERT_TRUE(peer.started());
    Host host(root_);
    ASSERT_TRUE(host.ok()) << host.Events();
    ASSERT_EQ(host.Call(Init("127.38.4.1", 2)), 0) << host.Events();
    ASSERT_EQ(host.Call(Attach(0, HostWindow(0)->id())), 0);
    std::string where;
    EXPECT_TRUE(Shows(0, frames.back(), false, &where)) << where << host.Calls();
    EXPECT_EQ(host.Count("wait_correct_res[1] drop h264!"), kFrames) << host.Calls();
    EXPECT_EQ(host.Count("\"name\":\"notify_ReinitGuestDisplay\",\"args\":[0,1]"), 1)
        << host.Calls();
    EXPECT_EQ(host.Count("notify_ReinitGuestDisplay"), 1);
    peer.Signal("done");
    EXPECT_EQ(host.Call("{\"call\":\"qiro_plugin_deattach_display\",\"display\":0}"), 0);
    EXPECT_EQ(host.Call("{\"call\":\"qiro_plugin_uninit\"}"), 0);
    for (AVFrame* frame : frames) {
        av_frame_free(&frame);
    }
}

// The host's own H.264 data goes to display 0's 4:4:4 decoder and is shown
// there (drawn on the render thread, as the host's thread has no GL).
TEST_F(HostStream, DataTheHostSendsIsDecodedAndShownOnDisplayZero) {
    WriteFlags(
        "[qiro_is_queue_render]\nis_queue_render=1\nis_queue_render0=1\n"
        "[qiro_multi_threads_soft_decode]\nmulti_frame_or_slice0=1\n");
    const std::vector<std::string> full = Encode(Layout::kFull444, 4);
    std::vector<AVFrame*> frames = Reference(full);
    qirotest::StreamPeer peer(
        root_, "127.38.5.1",
        "[" + Handshake(0) + ", {\"wait_file\": \"" + root_.path() + "/done\"}]");
    ASSERT_TRUE(peer.started());
    Host host(root_);
    ASSERT_TRUE(host.ok()) << host.Events();
    const std::string send = "{\"call\":\"qiro_plugin_send_data\",\"hex\":\"";
    // Without a started plug-in there is no decoder to give it to.
    EXPECT_EQ(host.Call(send + testsupport::HexText(full[0]) + "\"}"), -1);
    ASSERT_EQ(host.Call(Init("127.38.5.1", 2)), 0) << host.Events();
    ASSERT_EQ(host.Call(Attach(0, HostWindow(0)->id())), 0);
    ASSERT_TRUE(testsupport::WaitUntil(
        [&] { return host.Count("\"name\":\"attach_cursor_surface\"") == 1; }, kWaitMs))
        << host.Calls();
    for (const std::string& unit : full) {
        ASSERT_EQ(host.Call(send + testsupport::HexText(unit) + "\"}"), 0) << host.Calls();
    }
    std::string where;
    EXPECT_TRUE(Shows(0, frames.back(), false, &where)) << where << host.Calls();
    peer.Signal("done");
    EXPECT_EQ(host.Call("{\"call\":\"qiro_plugin_deattach_display\",\"display\":0}"), 0);
    EXPECT_EQ(host.Call("{\"call\":\"qiro_plugin_uninit\"}"), 0);
    for (AVFrame* frame : frames) {
        av_frame_free(&frame);
    }
}

}  // namespace
