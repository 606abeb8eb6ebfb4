// The libuvc backend where no camera is needed: its start on the host's
// libusb context and every operation that must refuse without an open camera.
#include <gtest/gtest.h>

#include <libusb-1.0/libusb.h>

#include "CameraTestUtil.h"

using namespace vistreltest;

namespace {

// Each test gets its own libusb context and is skipped when libusb cannot start. The log capture
// lives as long as the fixture, so its checks see everything logged.
class LibuvcBackend : public ::testing::Test {
protected:
    void SetUp() override {
        if (libusb_init(&usb_) != 0) {
            usb_ = nullptr;
            GTEST_SKIP() << "libusb cannot start here";
        }
    }
    void TearDown() override {
        if (usb_ != nullptr) {
            libusb_exit(usb_);
        }
    }
    libusb_context* usb_ = nullptr;
    CameraLogOn log_;
};

TEST_F(LibuvcBackend, RefusesWhatNeedsAnOpenCamera) {
    uvc_cli_ctx* ctx = uvc_cli_init(usb_, 0);
    ASSERT_NE(ctx, nullptr);
    EXPECT_TRUE(log_.LogHas("backend libuvc_backend initailized"));
    const uvc_cli_backend& b = g_libuvc_backend;
    // Format 1, frame 1 cannot be found without an open camera, so probe fails with -1 and logs
    // both indexes.
    EXPECT_EQ(b.probe(ctx, 1, 1), -1);
    EXPECT_TRUE(log_.LogHas("frame not found, format_idx=0x01 frame_idx=0x01"));
    // -2 answers calls that need a completed probe, distinct from the -1 given for bad arguments.
    EXPECT_EQ(b.get_probe_pixel_format(ctx), -2);
    int w = 0;
    int h = 0;
    EXPECT_EQ(b.get_probe_frame_size(ctx, &w, &h), -2);
    EXPECT_EQ(b.start_streaming(ctx, [](uvc_cli_ctx*, const uint8_t*, size_t) { return 0; }), -2);
    EXPECT_TRUE(log_.LogHas("not probed, can not start streaming"));
    uint8_t data[18];
    // A standard device-descriptor request reaches libusb with no device behind it and returns
    // libusb's no-device error.
    EXPECT_EQ(b.control_transfer(ctx, 0x80, 6, 0x0100, 0, data, 18), LIBUSB_ERROR_NO_DEVICE);
    const uint8_t* config = nullptr;
    EXPECT_LT(b.get_active_config_descriptor(ctx, &config), 0);
    EXPECT_LT(b.get_device_speed(ctx), 0);
    EXPECT_LT(b.get_device_descriptor(ctx, data), 0);
    // Stop and close on a camera that was never opened just return.
    b.stop_streaming(ctx);
    b.close(ctx);
    EXPECT_EQ(uvc_cli_open(ctx, nullptr, nullptr, 0), -1);
    uvc_cli_deinit(ctx);
}

TEST_F(LibuvcBackend, NullArgumentsAreRefused) {
    const uvc_cli_backend& b = g_libuvc_backend;
    // Each entry given a null context refuses with -1. Those returning nothing simply return, and
    // the refusal is logged with the null pointer.
    EXPECT_EQ(b.init(nullptr, usb_), -1);
    EXPECT_EQ(b.open(nullptr, nullptr), -1);
    EXPECT_EQ(b.probe(nullptr, 1, 1), -1);
    EXPECT_EQ(b.get_probe_pixel_format(nullptr), -1);
    EXPECT_EQ(b.start_streaming(nullptr, nullptr), -1);
    EXPECT_EQ(b.control_transfer(nullptr, 0, 0, 0, 0, nullptr, 0), -1);
    b.deinit(nullptr);
    b.close(nullptr);
    b.stop_streaming(nullptr);
    EXPECT_TRUE(log_.LogHas("invalid param, cli_ctx=(nil)"));
    uvc_cli_ctx* ctx = uvc_cli_init(usb_, 0);
    ASSERT_NE(ctx, nullptr);
    EXPECT_EQ(b.start_streaming(ctx, nullptr), -1);
    EXPECT_EQ(b.open(ctx, nullptr), -1);
    uvc_cli_deinit(ctx);
}

}  // namespace
