/*
 * Runs the camera client end to end through ClientHarness, which opens it on a FakeCamera, feeds
 * it typed messages with Send and collects what it emits for Sent, WaitFor, Count and Settle to
 * inspect. Each emitted message has a type, an id and a body, whose 32-bit words the tests read
 * with Get32. Open must come first, and a probe (type 110) must come before data_begin (112) can
 * start a stream. A few tests skip the harness and call the uvc_cli_* functions directly on a
 * FakeCamera context, to check argument handling, the event pipe and the descriptor walk.
 */
#include <gtest/gtest.h>

#include <poll.h>

#include <cstring>

#include "CameraTestUtil.h"

using namespace vistreltest;

namespace {

// Builds an 8-byte control setup: request type, request, then value, index and length each low
// byte first, followed by any data. For example, value 0x0100 becomes the bytes 0x00, 0x01.
std::vector<uint8_t> ControlBody(uint8_t request_type, uint8_t request, uint16_t value,
                                 uint16_t index, uint16_t length,
                                 const std::vector<uint8_t>& data = {}) {
    std::vector<uint8_t> body = {request_type,
                                 request,
                                 static_cast<uint8_t>(value),
                                 static_cast<uint8_t>(value >> 8),
                                 static_cast<uint8_t>(index),
                                 static_cast<uint8_t>(index >> 8),
                                 static_cast<uint8_t>(length),
                                 static_cast<uint8_t>(length >> 8)};
    body.insert(body.end(), data.begin(), data.end());
    return body;
}

TEST(CameraClient, AnnouncesTheCameraAndSaysGoodbyeOnClose) {
    ClientHarness h;
    ASSERT_TRUE(h.Open());
    ASSERT_EQ(h.WaitFor(103), 0);
    // WaitFor returned 0, so the very first message is the type-103 announcement, and it carries
    // no body.
    EXPECT_TRUE(h.Sent()[0].body.empty());
    h.Ready();
    ASSERT_TRUE(h.Settle(1));
    h.Close();
    std::vector<SentMessage> sent = h.Sent();
    ASSERT_FALSE(sent.empty());
    EXPECT_EQ(sent.back().type, 105u);
    EXPECT_EQ(sent.back().id, 0u);
    EXPECT_FALSE(h.camera.open());
}

TEST(CameraClient, UnpluggedCameraFailsToOpenAndSendsNothing) {
    ClientHarness h;
    h.camera.unplugged = true;
    EXPECT_FALSE(h.Open());
    EXPECT_TRUE(h.Sent().empty());
}

TEST(CameraClient, DeviceInformationCarriesTheDescriptorsAndQuirkRecord) {
    // The quirk record is ten 32-bit words starting at flag, and the type-109 reply must copy them
    // unchanged at its tail.
    usb_video_camera_config quirk{0x03, 640, 480, 2, 0, 0, 0, 0, 0, 0};
    ClientHarness h(0, &quirk);
    ASSERT_TRUE(h.Open());
    h.Send(108, 0);
    int at = h.WaitFor(109);
    ASSERT_GE(at, 0);
    const std::vector<uint8_t> body = h.Sent()[at].body;
    const std::vector<uint8_t>& config = h.camera.config_descriptor;
    // Reply layout: a 36-byte header of nine words, the 18-byte device descriptor, the
    // configuration descriptor, then the 40-byte quirk record.
    ASSERT_EQ(body.size(), 36 + 18 + config.size() + 40);
    // Header word 2 is the reported speed, as the USB 3 test shows; words 5, 6 and 8 are the
    // lengths of the three blocks that follow.
    const uint32_t record[9] = {1, 0, 3, 0, 0, 18, static_cast<uint32_t>(config.size()), 0, 40};
    for (int i = 0; i < 9; ++i) {
        EXPECT_EQ(Get32(&body[4 * i]), record[i]) << "field " << i;
    }
    EXPECT_EQ(std::vector<uint8_t>(body.begin() + 36, body.begin() + 54),
              h.camera.device_descriptor);
    EXPECT_EQ(std::vector<uint8_t>(body.begin() + 54, body.begin() + 54 + config.size()), config);
    // Reads the quirk as a flat uint32 array, which works only while its ten fields are
    // consecutive 32-bit members.
    const uint32_t* q = &quirk.flag;
    for (int i = 0; i < 10; ++i) {
        EXPECT_EQ(Get32(&body[54 + config.size() + 4 * i]), q[i]);
    }
}

TEST(CameraClient, UnreadableConfigurationIsSentEmpty) {
    ClientHarness h;
    h.camera.config_unreadable = true;
    ASSERT_TRUE(h.Open());
    h.Send(108, 0);
    int at = h.WaitFor(109);
    ASSERT_GE(at, 0);
    const std::vector<uint8_t> body = h.Sent()[at].body;
    ASSERT_EQ(body.size(), 36u + 18u + 40u);
    // Byte 24 is header word 6, the configuration length, here 0; the body loses that whole block.
    EXPECT_EQ(Get32(&body[24]), 0u);
}

TEST(CameraClient, Usb3CameraIsShownAsUsb21OnlyWhenAsked) {
    struct Case {
        uint32_t flags;
        uint16_t bcd_usb;
        int speed;
        uint16_t sent_bcd;
        uint8_t sent_packet;
        uint32_t sent_speed;
    };
    // Each row gives the policy flags, the camera's bcdUSB and speed, then the speed, bcdUSB and
    // packet size expected. With flag 1, a 0x0320 or 0x0300 camera is reported as 0x0210 with
    // packet 64 and speed 3. Without the flag, 0x0320 passes through with packet 9 and speed 5.
    // Under the flag, a 0x0200 camera keeps its bcdUSB and reports packet 64.
    const Case cases[] = {
        {1, 0x0320, 5, 0x0210, 64, 3},
        {0, 0x0320, 5, 0x0320, 9, 5},
        {1, 0x0200, 3, 0x0200, 64, 3},
        {1, 0x0300, 4, 0x0210, 64, 3},
    };
    for (const Case& c : cases) {
        ClientHarness h(c.flags);
        h.camera.device_descriptor = RecordedDeviceDescriptor(c.bcd_usb);
        h.camera.speed = c.speed;
        ASSERT_TRUE(h.Open());
        h.Send(108, 0);
        int at = h.WaitFor(109);
        ASSERT_GE(at, 0);
        const std::vector<uint8_t> body = h.Sent()[at].body;
        EXPECT_EQ(Get32(&body[8]), c.sent_speed) << std::hex << c.bcd_usb;
        // The device descriptor starts at byte 36 of the reply; its offsets 2–3 hold bcdUSB and
        // offset 7 holds bMaxPacketSize0.
        EXPECT_EQ(body[36 + 2] | body[36 + 3] << 8, c.sent_bcd);
        EXPECT_EQ(body[36 + 7], c.sent_packet);
    }
}

TEST(CameraClient, ProbeCountsFormatsAndFramesInListOrder) {
    ClientHarness h;
    ASSERT_TRUE(h.Open());
    // Format index 2, frame index 3 of the recorded configuration select MJPEG at 640x480.
    h.Send(110, 0, ProbeBody(2, 3));
    ASSERT_TRUE(h.Settle(1));
    EXPECT_EQ(h.camera.PixelFormat(), UVC_CLI_PIX_FMT_MJPEG);
    EXPECT_EQ(h.camera.probe_width(), 640);
    EXPECT_EQ(h.camera.probe_height(), 480);
    // No message answers a probe.
    EXPECT_EQ(h.Count(111), 0u);
}

TEST(CameraClient, StreamsFramesBetweenBeginAndEnd) {
    ScopedPolicy raw(0);
    ClientHarness h;
    ASSERT_TRUE(h.Open());
    h.Send(110, 0, ProbeBody(1, 1));
    h.Send(112, 0);
    int begun = h.WaitFor(113);
    ASSERT_GE(begun, 0);
    // WaitFor's third argument is the index the search starts from, so this finds the first frame
    // after the stream-start message.
    int first = h.WaitFor(107, 0, static_cast<size_t>(begun));
    ASSERT_GE(first, 0);
    // No frame goes out before the server was told the stream runs.
    std::vector<SentMessage> sent = h.Sent();
    for (int i = 0; i < begun; ++i) {
        EXPECT_NE(sent[static_cast<size_t>(i)].type, 107u);
    }
    int second = h.WaitFor(107, 0, static_cast<size_t>(first) + 1);
    ASSERT_GE(second, 0);
    const std::vector<uint8_t> body = h.Sent()[first].body;
    // A 160x120 YUYV frame is 2 bytes per pixel, 38400 bytes, after a 12-byte header whose words 1
    // and 2 both hold that length.
    ASSERT_EQ(body.size(), 12u + 160 * 120 * 2);
    EXPECT_EQ(Get32(&body[0]), 0u);
    EXPECT_EQ(Get32(&body[4]), 160u * 120 * 2);
    EXPECT_EQ(Get32(&body[8]), 160u * 120 * 2);

    h.Send(114, 0);
    ASSERT_TRUE(h.Settle(7));
    EXPECT_FALSE(h.camera.streaming());
    // Counted only after data_end has settled, this is the baseline the second round must exceed.
    size_t frames = h.Count(107);
    // Another round works the same way.
    h.Send(112, 0);
    // Starting the search at begun+1 skips the first round's type-113 message, so again must be a
    // new one.
    int again = h.WaitFor(113, 0, static_cast<size_t>(begun) + 1);
    ASSERT_GT(again, begun);
    ASSERT_GE(h.WaitFor(107, 0, static_cast<size_t>(again)), 0);
    EXPECT_GT(h.Count(107), frames);
    // Closing while streaming stops the stream on the event thread.
    h.Close();
    EXPECT_FALSE(h.camera.streaming());
    // Close stops the running stream first and still sends exactly one type-105 goodbye.
    EXPECT_EQ(h.Count(105), 1u);
}

TEST(CameraClient, ShortYuyvFramesAreDropped) {
    ClientHarness h;
    // The fake camera delivers its first three frames shorter than a full YUYV frame.
    h.camera.short_frames = 3;
    ASSERT_TRUE(h.Open());
    h.Send(110, 0, ProbeBody(1, 1));
    h.Send(112, 0);
    ASSERT_GE(h.WaitFor(107), 0);
    // Three or more deliveries mean the short frames did arrive, yet the loop below finds only
    // full-length frames sent.
    EXPECT_GE(h.camera.frames_delivered(), 3);
    for (const SentMessage& m : h.Sent()) {
        if (m.type == 107) {
            EXPECT_EQ(Get32(&m.body[4]), 160u * 120 * 2);
        }
    }
}

TEST(CameraClient, RequestsOutOfTurnChangeNothing) {
    CameraLogOn log;
    ClientHarness h;
    ASSERT_TRUE(h.Open());
    // data_begin before any resolution.
    h.Send(112, 0);
    // data_end while not streaming.
    h.Send(114, 0);
    ASSERT_TRUE(h.Settle(1));
    EXPECT_EQ(h.Count(113), 0u);
    // Both out-of-order requests produce only a log line and no reply.
    EXPECT_TRUE(log.LogHas("uvc's configure had not inited:-1"));
    EXPECT_TRUE(log.LogHas("get unexpected event:(3)UVC_CLI_STOP"));

    h.Send(110, 0, ProbeBody(1, 2));
    h.Send(112, 0);
    ASSERT_GE(h.WaitFor(113), 0);
    // data_begin while streaming, and a probe with the same indices.
    h.Send(112, 0);
    // Same format and frame indices with a new interval; the repeated-probe test shows such a
    // probe is ignored.
    h.Send(110, 0, ProbeBody(1, 2, 666666));
    ASSERT_TRUE(h.Settle(2));
    // The count stays 1, so the second data_begin did not restart the stream.
    EXPECT_EQ(h.Count(113), 1u);
    EXPECT_TRUE(log.LogHas("get unexpected event:(2)UVC_CLI_START"));
    EXPECT_TRUE(log.LogHas("] (uvc_cli_deal_event:"));
}

TEST(CameraClient, RepeatedProbeWithTheSameIndicesIsKept) {
    CameraLogOn log;
    ClientHarness h;
    ASSERT_TRUE(h.Open());
    h.Send(110, 0, ProbeBody(1, 2));
    h.Send(110, 0, ProbeBody(1, 2, 666666));
    ASSERT_TRUE(h.Settle(1));
    EXPECT_TRUE(log.LogHas("no need to probe again"));
    // Byte 4 of the stored probe is the frame interval; it still holds the first probe's 333333,
    // not 666666.
    EXPECT_EQ(Get32(&h.ctx()->probe[4]), 333333u);
}

TEST(CameraClient, UnsupportedFormatIsRefusedAtProbe) {
    CameraLogOn log;
    ClientHarness h;
    // The second format becomes a frame-based one the client does not take.
    std::vector<uint8_t>& c = h.camera.config_descriptor;
    // Steps through the descriptors by each one's leading length byte; only descriptors whose
    // second and third bytes match are rewritten.
    for (size_t at = 0; at + 2 < c.size(); at += c[at]) {
        if (c[at + 1] == 0x24 && c[at + 2] == 0x06) {
            c[at + 2] = 0x10;
        }
    }
    ASSERT_TRUE(h.Open());
    h.Send(110, 0, ProbeBody(2, 1));
    h.Send(112, 0);
    ASSERT_TRUE(h.Settle(1));
    EXPECT_EQ(h.Count(113), 0u);
    // The backend's probe fails with -2, so the later data_begin finds no configuration and no
    // type-113 message follows.
    EXPECT_TRUE(log.LogHas("fake_backend probe failed, -2"));
}

TEST(CameraClient, ControlRequestsAreFilteredAndAnswered) {
    struct Case {
        const char* what;
        std::vector<uint8_t> body;
        bool answered;
        bool reaches_camera;
        uint32_t status;
        uint32_t error;
        uint32_t moved;
    };
    const std::vector<uint8_t> data26(26, 0x5a);
    // Requests that reach the camera are answered with status 1, error 0 and the moved bytes. A
    // stall from the camera gives status 0, error 9. Requests refused before the camera (vendor,
    // SET_CONFIGURATION, SET_ADDRESS, a wIndex low byte naming interface 5, an endpoint recipient)
    // give status 0, error 12. Malformed setups (wLength 4097, under 8 bytes, or data shorter than
    // wLength) get no reply at all.
    const Case cases[] = {
        {"GET_DESCRIPTOR device", ControlBody(0x80, 0x06, 0x0100, 0, 18), true, true, 1, 0, 18},
        {"GET_STATUS", ControlBody(0x80, 0x00, 0, 0, 2), true, true, 1, 0, 2},
        {"class GET_CUR to video control", ControlBody(0xa1, 0x81, 0x0200, 0x0200, 2), true, true,
         1, 0, 2},
        {"class SET_CUR to video streaming", ControlBody(0x21, 0x01, 0x0100, 0x0001, 26, data26),
         true, true, 1, 0, 26},
        {"stalled selector", ControlBody(0xa1, 0x81, 0x0b00, 0x0200, 1), true, true, 0, 9, 0},
        {"vendor request", ControlBody(0xc0, 0x01, 0, 0, 4), true, false, 0, 12, 0},
        {"vendor write", ControlBody(0x40, 0x01, 0, 0, 0), true, false, 0, 12, 0},
        {"SET_CONFIGURATION", ControlBody(0x00, 0x09, 1, 0, 0), true, false, 0, 12, 0},
        {"SET_ADDRESS", ControlBody(0x00, 0x05, 9, 0, 0), true, false, 0, 12, 0},
        {"class request to another interface", ControlBody(0x21, 0x01, 0x0100, 0x0005, 0), true,
         false, 0, 12, 0},
        {"class request to an endpoint", ControlBody(0x22, 0x01, 0x0100, 0x0081, 0), true, false, 0,
         12, 0},
        {"wLength 4097", ControlBody(0xa1, 0x81, 0x0200, 0x0200, 4097), false, false, 0, 0, 0},
        {"short setup", std::vector<uint8_t>{0xa1, 0x81, 0, 2}, false, false, 0, 0, 0},
        {"write data shorter than wLength", ControlBody(0x21, 0x01, 0x0100, 1, 26, {1, 2}), false,
         false, 0, 0, 0},
    };
    ClientHarness h;
    ASSERT_TRUE(h.Open());
    // Ids start at 0x1001 and grow by one per row, so each reply is matched by id; the first row's
    // reply is checked again after the loop.
    uint32_t id = 0x1000;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        size_t calls = h.camera.controls().size();
        size_t acks = h.Count(117);
        ++id;
        h.Send(116, id, c.body);
        ASSERT_TRUE(h.Settle(id | 0x80000000u));
        // A row reaches the camera exactly when the fake's control log grows by one entry.
        EXPECT_EQ(h.camera.controls().size(), calls + (c.reaches_camera ? 1 : 0));
        if (!c.answered) {
            EXPECT_EQ(h.Count(117), acks);
            continue;
        }
        int at = h.WaitFor(117, id);
        ASSERT_GE(at, 0);
        const std::vector<uint8_t> body = h.Sent()[at].body;
        // Reply body: status, error and moved count as three words, then the moved bytes, so its
        // size is 12 + moved.
        ASSERT_EQ(body.size(), 12u + c.moved);
        EXPECT_EQ(Get32(&body[0]), c.status);
        EXPECT_EQ(Get32(&body[4]), c.error);
        EXPECT_EQ(Get32(&body[8]), c.moved);
    }
    int at = h.WaitFor(117, 0x1001);
    ASSERT_GE(at, 0);
    const std::vector<uint8_t> body = h.Sent()[at].body;
    // The GET_DESCRIPTOR reply (id 0x1001) carries the camera's full 18-byte device descriptor.
    EXPECT_EQ(std::vector<uint8_t>(body.begin() + 12, body.end()), h.camera.device_descriptor);
}

TEST(CameraClient, LivenessCheckEchoesItsId) {
    ClientHarness h;
    ASSERT_TRUE(h.Open());
    h.Send(118, 0xabcdef01);
    ASSERT_GE(h.WaitFor(119, 0xabcdef01), 0);
    // One with a body is refused before it becomes an event.
    h.Send(118, 0x55, {1});
    ASSERT_TRUE(h.Settle(2));
    // No message echoes the refused id 0x55, and only control and liveness replies carry a nonzero
    // id.
    for (const SentMessage& m : h.Sent()) {
        EXPECT_NE(m.id, 0x55u);
        if (m.type != 117 && m.type != 119) {
            EXPECT_EQ(m.id, 0u);
        }
    }
}

TEST(CameraClient, OversizedEventIsRefusedWithoutTouchingThePipe) {
    FakeCamera camera;
    uvc_cli_ctx* ctx = uvc_cli_init_backend(camera.context(), &FakeCamera::kBackend);
    ASSERT_NE(ctx, nullptr);
    std::vector<uint8_t> data(8193);
    // 8193 bytes is over the event limit: the call returns -1 and writes nothing, so the pipe
    // stays unreadable. Exactly 8192 is accepted and makes the read end poll readable.
    EXPECT_EQ(uvc_cli_send_event(ctx, UVC_CLI_CMD, data.data(), 8193), -1);
    pollfd p{ctx->event_rfd, POLLIN, 0};
    EXPECT_EQ(poll(&p, 1, 0), 0);
    EXPECT_EQ(uvc_cli_send_event(ctx, UVC_CLI_CMD, data.data(), 8192), 0);
    EXPECT_EQ(poll(&p, 1, 0), 1);
    uvc_cli_deinit(ctx);
}

TEST(CameraClient, BackendChoiceAndBadArguments) {
    EXPECT_EQ(uvc_cli_init(nullptr, 1), nullptr);
    EXPECT_EQ(uvc_cli_init_backend(nullptr, &FakeCamera::kBackend), nullptr);
    FakeCamera camera;
    uvc_cli_ctx* ctx = uvc_cli_init_backend(camera.context(), &FakeCamera::kBackend);
    ASSERT_NE(ctx, nullptr);
    // Open needs both a context and a device; a null for either gives -1.
    EXPECT_EQ(uvc_cli_open(ctx, nullptr, nullptr, 0), -1);
    EXPECT_EQ(uvc_cli_open(nullptr, camera.device(), nullptr, 0), -1);
    uvc_cli_deinit(ctx);
}

TEST(CameraClient, VideoInterfacesComeFromTheConfiguration) {
    std::vector<uint8_t> config = RecordedConfigDescriptor();
    uint8_t found[8];
    // The recorded configuration holds two video interfaces, numbered 0 and 1, which fit in the
    // 8-slot output.
    ASSERT_EQ(
        uvc_cli_find_video_interfaces(config.data(), static_cast<int>(config.size()), found, 8),
        2u);
    EXPECT_EQ(found[0], 0);
    EXPECT_EQ(found[1], 1);
    // A descriptor whose length runs past the end stops the walk.
    config[9] = 0xff;
    EXPECT_EQ(
        uvc_cli_find_video_interfaces(config.data(), static_cast<int>(config.size()), found, 8),
        0u);
    // A length of 1 is too short for any descriptor, so nothing is found.
    EXPECT_EQ(uvc_cli_find_video_interfaces(config.data(), 1, found, 8), 0u);
}

}  // namespace
