// What corvel calls: camera devices on the played camera, the server's
// configuration, the client-wide policy, the flow file, the camera test; and
// the frame pipeline's choice of encoder, pacing and reports.
#include <gtest/gtest.h>

#include <libusb.h>

#include "CameraTestUtil.h"
#include "camera_device.h"

using namespace vistreltest;

namespace {

// Builds a camera_srv_cfg with configured forced to 1 and every other field taken from the
// arguments; the last three default to 0.
camera_srv_cfg Srv(uint32_t format, uint32_t width, uint32_t height, uint32_t front, uint32_t back,
                   uint32_t fullreset, uint32_t startacc = 0, uint32_t change = 0,
                   uint32_t proxy = 0) {
    camera_srv_cfg cfg{};
    cfg.configured = 1;
    cfg.format = format;
    cfg.width = width;
    cfg.height = height;
    cfg.partrest_front = front;
    cfg.partreset_back = back;
    cfg.fullreset = fullreset;
    cfg.startacc = startacc;
    cfg.change_id = change;
    cfg.reqproxy = proxy;
    return cfg;
}

TEST(ServerConfig, ConvertsIntoTheFlaggedRecordOrRefuses) {
    CameraLogOn log;
    // Each row gives a server config, the expected return and, on success, the flag word. out.flag
    // starts at 0xdead, so a success must overwrite it. An unconfigured or format-3 config
    // converts to flag 0. Width without height, fullreset 4, or a front reset without a back one
    // is refused with -1.
    const struct {
        const char* name;
        camera_srv_cfg in;
        int result;
        uint32_t flag;
    } cases[] = {
        {"not configured", camera_srv_cfg{}, 0, 0},
        {"everything", Srv(2, 640, 480, 5, 6, 3, 7, 8, 9), 0, 0x7f},
        {"format 3 is none", Srv(3, 0, 0, 0, 0, 0), 0, 0},
        {"width alone", Srv(1, 640, 0, 0, 0, 0), -1, 0},
        {"fullreset 4", Srv(1, 0, 0, 0, 0, 4), -1, 0},
        {"front alone", Srv(1, 0, 0, 5, 0, 0), -1, 0},
    };
    for (const auto& c : cases) {
        usb_video_camera_config out{};
        out.flag = 0xdead;
        EXPECT_EQ(camera_srv_cfg_convert(&c.in, &out), c.result) << c.name;
        if (c.result == 0) {
            EXPECT_EQ(out.flag, c.flag) << c.name;
        }
    }
    camera_srv_cfg all = Srv(2, 640, 480, 5, 6, 3, 7, 8, 9);
    usb_video_camera_config out{};
    camera_srv_cfg_convert(&all, &out);
    // Converted record order: flag, width, height, format, fullreset, front, back, startacc,
    // change_id, reqproxy; with every field set, the flag is 0x7f.
    const uint32_t expect[10] = {0x7f, 640, 480, 2, 3, 5, 6, 7, 8, 9};
    // The 40-byte memcmp holds only while the output is exactly these ten 32-bit words in this
    // order.
    EXPECT_EQ(memcmp(&out, expect, sizeof(expect)), 0);
    EXPECT_TRUE(log.LogHas("camera not configed, use default config.")) << log.Log();
    EXPECT_TRUE(log.LogHas("invalid resolution, width:640, height:0")) << log.Log();
    EXPECT_TRUE(log.LogHas("invalid fullreset:4")) << log.Log();
    EXPECT_TRUE(log.LogHas("invalid partreset value, left:5, right:0")) << log.Log();
}

TEST(GlobalPolicy, RefusesOutOfRangeValuesAndKeepsThePreviousPolicy) {
    CameraLogOn log;
    const camera_global_config good{0, 2, 15, 70, 60, 0, 0, 20, 10};
    // Field order as the rows use it: frame format, compress format, send rate, quality,
    // binarization, avc_enable, avc_hw, avc_rate, avc_bitrate. The refusals show send rate 1–30,
    // quality and binarization 1–90, frame format 0 or 1 and compress format up to 6. The pairs
    // frame 1 with compress 1 and frame 0 with compress 4 are also refused.
    const struct {
        const char* name;
        camera_global_config cfg;
    } refused[] = {
        {"send rate 0", {0, 1, 0, 80, 90, 0, 0, 20, 10}},
        {"send rate 31", {0, 1, 31, 80, 90, 0, 0, 20, 10}},
        {"binarization 0", {0, 1, 20, 80, 0, 0, 0, 20, 10}},
        {"binarization 91", {0, 1, 20, 80, 91, 0, 0, 20, 10}},
        {"quality 0", {0, 1, 20, 0, 90, 0, 0, 20, 10}},
        {"quality 91", {0, 1, 20, 91, 90, 0, 0, 20, 10}},
        {"mjpeg frames as jpeg", {1, 1, 20, 80, 90, 0, 0, 20, 10}},
        {"yuyv frames as mjpeg", {0, 4, 20, 80, 90, 0, 0, 20, 10}},
        {"frame format 2", {2, 0, 20, 80, 90, 0, 0, 20, 10}},
        {"frame format 4", {4, 0, 20, 80, 90, 0, 0, 20, 10}},
        {"compress format 7", {0, 7, 20, 80, 90, 0, 0, 20, 10}},
    };
    ScopedPolicy restore(1);
    camera_global_config stored = good;
    // A known-good policy is stored first, so each refusal can be checked against it.
    ASSERT_EQ(camera_set_clnt_global_config(&stored), 0);
    for (const auto& c : refused) {
        camera_global_config cfg = c.cfg;
        EXPECT_EQ(camera_set_clnt_global_config(&cfg), -1) << c.name;
        // A refused config is left unchanged in the caller's struct and is not stored; the policy
        // read back is still good.
        EXPECT_EQ(memcmp(&cfg, &c.cfg, sizeof(cfg)), 0) << c.name;
        camera_global_config now = camera_get_clnt_global_config();
        EXPECT_EQ(memcmp(&now, &good, sizeof(now)), 0) << c.name;
    }
    // A null config is refused with -1.
    EXPECT_EQ(camera_set_clnt_global_config(nullptr), -1);
    EXPECT_TRUE(log.LogHas("image_send_rate 31 invalid, use default config")) << log.Log();
    EXPECT_TRUE(log.LogHas("frame_format:1(FRAME_FMT_IDX_MJPEG), compress_format:1(jpeg)"));
    EXPECT_TRUE(log.LogHas("frame_fmt_idx:4 out of range"));
    EXPECT_TRUE(log.LogHas("compress_fmt:7 out of range"));

    // H.264 with rate or level out of range is stored with their defaults.
    camera_global_config avc{0, 5, 20, 80, 90, 1, 0, 0, 41};
    // Here avc_enable is 1 with rate 0 and bitrate 41, so the caller's struct is rewritten too:
    // rate becomes 20 and bitrate 10.
    ASSERT_EQ(camera_set_clnt_global_config(&avc), 0);
    EXPECT_EQ(avc.avc_rate, 20u);
    EXPECT_EQ(avc.avc_bitrate, 10u);
    EXPECT_EQ(camera_get_clnt_global_config().avc_rate, 20u);
    // Without H.264 they are stored as given.
    camera_global_config plain{1, 4, 20, 80, 90, 0, 0, 0, 41};
    // With avc_enable 0, the bitrate 41 that was replaced above is kept as given.
    ASSERT_EQ(camera_set_clnt_global_config(&plain), 0);
    EXPECT_EQ(camera_get_clnt_global_config().avc_bitrate, 41u);
}

TEST(FlowFile, ReadsKeysOfTheCameraSection) {
    // Lines may end in \n or \r\n, and spaces or tabs may surround a value.
    const std::string text =
        "[046d:0825]\n"
        "camera_mode = 1\r\n"
        "hw_enable=0\n"
        "camera_fps_max = 12 \t\n"
        "camera_clarity=\n"
        " [0000:0001]\n"
        "camera_mode = 7\n"
        "[0000:0002]\n"
        "camera_mode = -1\n"
        "camera_fps = 9x\n"
        "[046d:0825]\n"
        "camera_clarity = 33\n";
    // Values come from their leading digits, so 9x reads as 9. A stored -1 looks the same as a
    // missing key, and a section that is absent also gives -1.
    const struct {
        const char* section;
        const char* key;
        long value;
    } cases[] = {
        {"046d:0825", "camera_mode", 1},
        {"046d:0825", "hw_enable", 0},
        // A longer key that begins with the wanted one matches.
        {"046d:0825", "camera_fps", 12},
        // An empty value counts as missing; the section does not open twice.
        {"046d:0825", "camera_clarity", -1},
        // An indented header is no header: the section before goes on.
        {"046d:0825", "nothing", -1},
        {"0000:0001", "camera_mode", -1},
        {"0000:0002", "camera_mode", -1},
        {"0000:0002", "camera_fps", 9},
        {"0000:0003", "camera_mode", -1},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(camera_config_text_get(text.data(), text.size(), c.section, c.key), c.value)
            << c.section << " " << c.key;
    }
    // The same line cut at 1023 characters: the rest is a line of its own.
    std::string lines = "[a]\n" + std::string(1023, ' ') + "camera_fps=4\n";
    EXPECT_EQ(camera_config_text_get(lines.data(), lines.size(), "a", "camera_fps"), 4);
}

TEST(FlowFile, OverridesThePolicyOnlyWithAllFourValuesInRange) {
    CameraLogOn log;
    // The flow file is written on the fake root filesystem reached through log.root(), at a fixed
    // path.
    log.root().MakeDir("/etc/tupal");
    const std::string path = "/etc/tupal/camera_flow_optimize_cfg.ini";
    FakeCamera camera;
    camera_global_config out{};
    camera_use_backend(&FakeCamera::kBackend);
    // The baseline is whatever the client-wide policy holds at this point.
    const camera_global_config policy = camera_get_clnt_global_config();
    // No file: the policy.
    uvc_get_device_flow_optimize_cfg(camera.device(), &out);
    EXPECT_EQ(memcmp(&out, &policy, sizeof(out)), 0);
    // camera_mode goes to avc_enable, hw_enable to avc_hw, camera_fps to avc_rate and
    // camera_clarity to avc_bitrate. The override applies only with all four keys in the camera's
    // vid:pid section and with fps and clarity in range; otherwise the output equals the policy.
    const struct {
        const char* name;
        const char* body;
        bool applies;
    } cases[] = {
        {"three keys", "[046d:0825]\ncamera_mode=1\nhw_enable=1\ncamera_fps=15\n", false},
        {"four keys", "[046d:0825]\ncamera_mode=1\nhw_enable=1\ncamera_fps=15\ncamera_clarity=30\n",
         true},
        {"other camera",
         "[046d:0826]\ncamera_mode=1\nhw_enable=1\ncamera_fps=15\ncamera_clarity=30\n", false},
        {"fps out of range",
         "[046d:0825]\ncamera_mode=1\nhw_enable=1\ncamera_fps=300\ncamera_clarity=30\n", false},
        {"clarity out of range",
         "[046d:0825]\ncamera_mode=1\nhw_enable=1\ncamera_fps=15\ncamera_clarity=0\n", false},
    };
    for (const auto& c : cases) {
        // Each row rewrites the whole file, so no result depends on an earlier row.
        log.root().WriteFile(path, c.body);
        uvc_get_device_flow_optimize_cfg(camera.device(), &out);
        if (c.applies) {
            EXPECT_EQ(out.avc_enable, 1u) << c.name;
            EXPECT_EQ(out.avc_hw, 1u) << c.name;
            EXPECT_EQ(out.avc_rate, 15u) << c.name;
            EXPECT_EQ(out.avc_bitrate, 30u) << c.name;
            // Fields the file does not name keep their policy values.
            EXPECT_EQ(out.compress_format, policy.compress_format) << c.name;
        } else {
            EXPECT_EQ(memcmp(&out, &policy, sizeof(out)), 0) << c.name;
        }
    }
    EXPECT_TRUE(log.LogHas("camera_fps 300")) << log.Log();
    // Null arguments leave the output alone.
    out.avc_rate = 77;
    uvc_get_device_flow_optimize_cfg(nullptr, &out);
    EXPECT_EQ(out.avc_rate, 77u);
    // Clears the backend chosen at the start of the test.
    camera_use_backend(nullptr);
}

TEST(CameraTest, VideoStreamingInterfacesMakeACamera) {
    // Builds three configurations: control plus streaming interfaces, where only the streaming
    // interface's second alternate setting is class 14 subclass 2; a lone vendor-class interface;
    // and the control interface alone.
    libusb_interface_descriptor control{};
    control.bInterfaceClass = 14;
    control.bInterfaceSubClass = 1;
    libusb_interface_descriptor streaming[2] = {};
    streaming[1].bInterfaceClass = 14;
    streaming[1].bInterfaceSubClass = 2;
    libusb_interface_descriptor vendor{};
    vendor.bInterfaceClass = 0xff;
    vendor.bInterfaceSubClass = 2;
    libusb_interface uvc[2] = {{&control, 1}, {streaming, 2}};
    libusb_interface tis[1] = {{&vendor, 1}};
    libusb_config_descriptor with_video{};
    with_video.bNumInterfaces = 2;
    with_video.interface = uvc;
    libusb_config_descriptor with_vendor{};
    with_vendor.bNumInterfaces = 1;
    with_vendor.interface = tis;
    libusb_config_descriptor only_control{};
    only_control.bNumInterfaces = 1;
    // only_control reuses uvc with a count of 1, so only the control interface is visible.
    only_control.interface = uvc;
    // For 046d:0825, a camera means some alternate setting with class 14 and subclass 2, found
    // even past alternate 0. For the 199e products the answer follows the product: 8101 and 8102
    // count with only the vendor interface, 8103 does not, 8204 does not even with video, and 8209
    // does.
    const struct {
        uint16_t vendor;
        uint16_t product;
        const libusb_config_descriptor* config;
        int camera;
    } cases[] = {
        {0x046d, 0x0825, &with_video, 1},  {0x046d, 0x0825, &only_control, 0},
        {0x046d, 0x0825, &with_vendor, 0}, {0x199e, 0x8204, &with_video, 0},
        {0x199e, 0x8101, &with_vendor, 1}, {0x199e, 0x8102, &with_vendor, 1},
        {0x199e, 0x8103, &with_vendor, 0}, {0x199e, 0x8209, &with_video, 1},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(uvc_cli_is_uvc_config(c.vendor, c.product, c.config), c.camera)
            << std::hex << c.vendor << ":" << c.product;
    }
    // A null device is not a camera.
    EXPECT_EQ(uvc_cli_is_uvc_camera(nullptr), 0);
}

// Messages a camera device sent through the host's write function.
struct Written {
    // Guards sent against Write calls arriving while the test thread reads it.
    std::mutex mutex;
    std::vector<SentMessage> sent;
    // Host write callback. user carries this object's address; the word at offset 0 becomes the
    // type, the word at offset 8 the id, bytes from 12 on the body, and the time is left as 0.
    static void Write(uint64_t user, const uint8_t* msg, uint32_t length) {
        auto* self = reinterpret_cast<Written*>(user);
        std::lock_guard<std::mutex> lock(self->mutex);
        self->sent.push_back(
            {Get32(msg), Get32(msg + 8), std::vector<uint8_t>(msg + 12, msg + length), 0});
    }
    // Returns the index of the first message of that type, or -1.
    int Find(uint32_t type) {
        std::lock_guard<std::mutex> lock(mutex);
        for (size_t i = 0; i < sent.size(); ++i) {
            if (sent[i].type == type) {
                return static_cast<int>(i);
            }
        }
        return -1;
    }
};

TEST(CameraDevice, CreateFeedAndDestroyOnThePlayedCamera) {
    CameraLogOn log;
    camera_use_backend(&FakeCamera::kBackend);
    FakeCamera camera;
    Written written;
    // Width without height is the same refusal the ServerConfig test shows.
    camera_srv_cfg bad = Srv(1, 640, 0, 0, 0, 0);
    camera_write_func write = Written::Write;
    const uint64_t user = reinterpret_cast<uint64_t>(&written);
    // A null context or a null write function is refused and returns null.
    EXPECT_EQ(camera_device_create(nullptr, camera.device(), &bad, write, user, 0), nullptr);
    EXPECT_EQ(camera_device_create(camera.context(), camera.device(), &bad, nullptr, user, 0),
              nullptr);
    // A refused configuration leaves nothing behind: no open camera, no message.
    EXPECT_EQ(camera_device_create(camera.context(), camera.device(), &bad, write, user, 0),
              nullptr);
    EXPECT_FALSE(camera.open());
    EXPECT_TRUE(written.sent.empty());
    EXPECT_TRUE(log.LogHas("camera_srv_cfg_convert failed")) << log.Log();

    // Format 2, 320x240, fullreset 1: the test expects the quirk to carry flag 0x07, width 320,
    // format 2 and fullreset 1.
    camera_srv_cfg good = Srv(2, 320, 240, 0, 0, 1);
    void* device = camera_device_create(camera.context(), camera.device(), &good, write, user, 0);
    ASSERT_NE(device, nullptr);
    EXPECT_TRUE(log.LogHas("create camera device, pvid=046d:0825")) << log.Log();
    // The type-103 announcement arrives asynchronously; the test waits up to 30 s for it.
    ASSERT_TRUE(testsupport::WaitUntil([&] { return written.Find(103) >= 0; }, 30000));
    // Bytes go through to the client, one at a time as well; a count of 0 is refused.
    std::vector<uint8_t> ack = Message(104, 0, {0, 0, 0, 0});
    std::vector<uint8_t> info = Message(108, 0);
    // The type-104 message goes in whole. A zero count for the 108 message is rejected and logged,
    // and its bytes then arrive one per call and must still reassemble into one request.
    camera_channel_read_data(device, ack.data(), static_cast<int32_t>(ack.size()));
    camera_channel_read_data(device, info.data(), 0);
    EXPECT_TRUE(log.LogHas("camera read_data invalid params")) << log.Log();
    for (uint8_t byte : info) {
        camera_channel_read_data(device, &byte, 1);
    }
    ASSERT_TRUE(testsupport::WaitUntil([&] { return written.Find(109) >= 0; }, 30000));
    {
        const size_t at = static_cast<size_t>(written.Find(109));
        std::lock_guard<std::mutex> lock(written.mutex);
        const std::vector<uint8_t>& body = written.sent[at].body;
        ASSERT_GE(body.size(), 40u);
        // The quirk record is the last 40 bytes of the type-109 reply; offsets 12 and 16 are its
        // format and fullreset words.
        const uint8_t* quirk = body.data() + body.size() - 40;
        EXPECT_EQ(Get32(quirk), 0x07u);
        EXPECT_EQ(Get32(quirk + 4), 320u);
        EXPECT_EQ(Get32(quirk + 12), 2u);
        EXPECT_EQ(Get32(quirk + 16), 1u);
    }
    // A null device is ignored.
    camera_channel_read_data(nullptr, info.data(), static_cast<int32_t>(info.size()));
    // Destroying closes the camera and sends the type-105 goodbye; destroying null is tolerated.
    camera_device_destroy(device);
    EXPECT_FALSE(camera.open());
    EXPECT_GE(written.Find(105), 0);
    camera_device_destroy(nullptr);
    camera_use_backend(nullptr);
}

TEST(FramePipeline, EncoderChoiceFollowsThePolicy) {
    ClientHarness h;
    ASSERT_TRUE(h.Open());
    // Loads a probe with interval 333333 straight into the context, without any probe message.
    memcpy(h.ctx()->probe, ProbeBody(1, 1, 333333).data(), 40);
    // With MJPEG capture the output is format 4 whatever the H.264 switch says. For YUYV, compress
    // 0–3 give formats 0–3 unless avc_enable is set. avc_enable or compress 5 gives format 5, and
    // avc_hw or compress 6 sets hw. Rate follows avc_rate, but 40 becomes 30 and 0 becomes 1;
    // quality follows avc_bitrate, but 0 becomes 1 and 50 becomes 40.
    const struct {
        const char* name;
        camera_global_config cfg;
        int pix_fmt;
        uvc_encoder_param expect;
    } cases[] = {
        {"mjpeg capture",
         {1, 4, 20, 80, 90, 1, 1, 20, 10},
         UVC_CLI_PIX_FMT_MJPEG,
         {4, 0, 64, 48, 20, 10}},
        {"raw", {0, 0, 20, 80, 90, 1, 0, 20, 10}, UVC_CLI_PIX_FMT_YUYV, {0, 0, 64, 48, 20, 10}},
        {"jpeg", {0, 1, 20, 80, 90, 0, 0, 25, 10}, UVC_CLI_PIX_FMT_YUYV, {1, 0, 64, 48, 25, 10}},
        {"gray", {0, 2, 20, 80, 90, 0, 0, 20, 0}, UVC_CLI_PIX_FMT_YUYV, {2, 0, 64, 48, 20, 1}},
        {"binarized",
         {0, 3, 20, 80, 90, 0, 0, 20, 50},
         UVC_CLI_PIX_FMT_YUYV,
         {3, 0, 64, 48, 20, 40}},
        {"avc switch",
         {0, 1, 20, 80, 90, 1, 1, 40, 10},
         UVC_CLI_PIX_FMT_YUYV,
         {5, 1, 64, 48, 30, 10}},
        {"avc format",
         {0, 5, 20, 80, 90, 0, 0, 0, 10},
         UVC_CLI_PIX_FMT_YUYV,
         {5, 0, 64, 48, 1, 10}},
        {"avc_hw format",
         {0, 6, 20, 80, 90, 0, 0, 20, 10},
         UVC_CLI_PIX_FMT_YUYV,
         {5, 1, 64, 48, 20, 10}},
    };
    for (const auto& c : cases) {
        uvc_encoder_param p = uvc_cli_encoder_param(h.ctx(), &c.cfg, 64, 48, c.pix_fmt);
        EXPECT_EQ(p.fmt, c.expect.fmt) << c.name;
        EXPECT_EQ(p.hw, c.expect.hw) << c.name;
        EXPECT_EQ(p.width, 64u) << c.name;
        EXPECT_EQ(p.rate, c.expect.rate) << c.name;
        EXPECT_EQ(p.qty, c.expect.qty) << c.name;
    }
}

TEST(FramePipeline, PacingIsTheSmallerOfCameraAndPolicy) {
    ClientHarness h;
    ASSERT_TRUE(h.Open());
    // Each row gives the probe interval in 100 ns units, the policy fps, then the expected fps and
    // per-frame ms. 333333 is 30 fps, so policy 20 gives 20 fps and 50 ms, while 60 is capped at
    // 30 and 33 ms. Policy 0 or below yields 1 fps and 1000 ms, interval 0 keeps the policy's 30,
    // and 2000000 is 5 fps, 200 ms.
    const struct {
        uint32_t interval;
        int32_t policy;
        uint32_t fps;
        uint64_t frame_ms;
    } cases[] = {
        {333333, 20, 20, 50},  {333333, 60, 30, 33}, {333333, 0, 1, 1000},
        {333333, -3, 1, 1000}, {0, 30, 30, 33},      {2000000, 20, 5, 200},
    };
    for (const auto& c : cases) {
        memcpy(h.ctx()->probe, ProbeBody(1, 1, c.interval).data(), 40);
        // fps_ctrl_init takes the interval from the stored probe, so the memcpy above must come
        // first.
        fps_ctrl_init(h.ctx(), c.policy);
        EXPECT_EQ(h.ctx()->fps, c.fps) << c.interval << "/" << c.policy;
        EXPECT_EQ(h.ctx()->frame_interval, c.frame_ms) << c.interval << "/" << c.policy;
    }
}

// A 30 fps camera under a policy of 20: sent frames are at least 50 ms apart
// on average, whatever the camera delivers in between.
TEST(FramePipeline, AThirtyFpsCameraIsPacedToTheTwentyOfThePolicy) {
    ScopedPolicy policy(1, 0, 20);
    ClientHarness h;
    ASSERT_TRUE(h.Open());
    h.Send(110, 0, ProbeBody(1, 1, 333333));
    h.Send(112, 0);
    int begun = h.WaitFor(113);
    ASSERT_GE(begun, 0);
    // Seven frames are needed for the five-gap check below; the test waits up to 60 s.
    ASSERT_TRUE(testsupport::WaitUntil([&] { return h.Count(107) >= 7; }, 60000));
    std::vector<uint64_t> times;
    for (const SentMessage& m : h.Sent()) {
        if (m.type == 107) {
            times.push_back(m.at_ms);
            // Under this policy every frame's first word is 1.
            EXPECT_EQ(Get32(m.body.data()), 1u);
        }
    }
    h.Close();
    ASSERT_GE(times.size(), 7u);
    // Frame k+n leaves at least (n-1) intervals after frame k.
    EXPECT_GE(times[6] - times[1], 4u * 50);
    EXPECT_GT(h.camera.frames_delivered(), 0);
}

TEST(FramePipeline, ReportsOnceASecondAndSendsThemOnlyWithTheDebugSwitch) {
    // Runs once with reports on and once with them off; s_debug_enable is reset after each Close
    // so later runs start with reports off.
    for (int debug : {1, 0}) {
        CameraLogOn log;
        ScopedPolicy policy(1, 0, 30);
        s_debug_enable = debug;
        ClientHarness h;
        ASSERT_TRUE(h.Open());
        h.Send(110, 0, ProbeBody(1, 1, 333333));
        h.Send(112, 0);
        ASSERT_GE(h.WaitFor(113), 0);
        // More than one window of frames.
        ASSERT_TRUE(testsupport::WaitUntil(
            [&] {
                // Succeeds once some frame leaves more than 1100 ms after the first, so at least
                // one full one-second report window has passed.
                std::vector<SentMessage> sent = h.Sent();
                uint64_t first = 0;
                for (const SentMessage& m : sent) {
                    if (m.type == 107) {
                        first = first == 0 ? m.at_ms : first;
                        if (m.at_ms - first > 1100) {
                            return true;
                        }
                    }
                }
                return false;
            },
            60000));
        h.Close();
        s_debug_enable = 0;
        // Both runs write the periodic log lines, but only the debug run sends type-120 messages.
        EXPECT_TRUE(log.LogHas("LP: [ctx=")) << log.Log();
        EXPECT_TRUE(log.LogHas("yuyv jpeg fps=")) << log.Log();
        if (debug == 0) {
            EXPECT_EQ(h.Count(120), 0u);
            continue;
        }
        ASSERT_GE(h.Count(120), 1u);
        for (const SentMessage& m : h.Sent()) {
            if (m.type != 120) {
                continue;
            }
            // Report body is 32 bytes: word 0 between 1 and 31, word 1 positive, word 3 near the
            // send time, and the last 16 bytes zero.
            ASSERT_EQ(m.body.size(), 32u);
            EXPECT_GE(Get32(m.body.data()), 1u);
            EXPECT_LE(Get32(m.body.data()), 31u);
            EXPECT_GT(Get32(m.body.data() + 4), 0u);
            // With unsigned wraparound, the difference plus 5 is at most 10 exactly when word 3
            // lies within 5 ms of the low 32 bits of at_ms.
            EXPECT_EQ(Get32(m.body.data() + 12) - static_cast<uint32_t>(m.at_ms) + 5u <= 10u, true);
            for (size_t i = 16; i < 32; ++i) {
                EXPECT_EQ(m.body[i], 0);
            }
        }
    }
}

}  // namespace
