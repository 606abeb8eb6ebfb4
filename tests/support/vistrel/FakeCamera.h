// A camera played behind the capture backend's operation table: recorded
// UVC descriptors, generated frames, and answers to control requests.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "uvc_cli.h"

namespace vistreltest {

struct ControlCall {
    uint8_t request_type;
    uint8_t request;
    uint16_t value;
    uint16_t index;
    uint16_t length;
};

class FakeCamera {
public:
    FakeCamera();
    ~FakeCamera();

    // The backend that plays this camera: the client is made with it and the
    // camera's address given as both the libusb context and the device.
    static const uvc_cli_backend kBackend;
    // Where the client keeps the backend's area, when the library is not
    // visible to dlsym (a host loads it locally and sets this).
    static void* (*priv_of)(uvc_cli_ctx* ctx);
    libusb_context* context() { return reinterpret_cast<libusb_context*>(this); }
    libusb_device* device() { return reinterpret_cast<libusb_device*>(this); }

    std::vector<uint8_t> device_descriptor;
    std::vector<uint8_t> config_descriptor;
    int speed = 3;
    bool unplugged = false;
    bool config_unreadable = false;
    // Class requests for this control selector stall.
    uint8_t stall_selector = 0x0b;
    // Frames one byte short delivered before the good ones.
    int short_frames = 0;

    int probe_width() const { return width_; }
    int probe_height() const { return height_; }
    int frames_delivered() const { return frames_.load(); }
    int callbacks_refused() const { return refused_.load(); }
    bool streaming() const { return streaming_.load(); }
    bool open() const { return open_.load(); }
    std::vector<ControlCall> controls() const;

    // The backend operations.
    int Probe(int format_index, int frame_index);
    int PixelFormat() const { return probed_ ? pix_fmt_ : -2; }
    int StartStreaming(uvc_cli_ctx* ctx, uvc_cli_frame_cb cb);
    void StopStreaming();
    int Control(uint8_t request_type, uint8_t request, uint16_t value, uint16_t index,
                uint8_t* data, uint16_t length);
    bool DoOpen();
    void DoClose();

private:
    void Capture(uvc_cli_ctx* ctx, uvc_cli_frame_cb cb);

    bool probed_ = false;
    int pix_fmt_ = 0;
    int width_ = 0;
    int height_ = 0;
    std::atomic<int> frames_{0};
    std::atomic<int> refused_{0};
    std::atomic<bool> streaming_{false};
    std::atomic<bool> open_{false};
    mutable std::mutex mutex_;
    std::condition_variable wake_;
    bool stop_ = false;
    std::thread capture_;
    std::vector<ControlCall> controls_;
};

// The descriptors of a USB 2 webcam: YUYV 160x120 and 320x240, then MJPEG
// 160x120, 320x240 and 640x480 numbered 5, 6 and 7.
std::vector<uint8_t> RecordedDeviceDescriptor(uint16_t bcd_usb);
std::vector<uint8_t> RecordedConfigDescriptor();

}  // namespace vistreltest
