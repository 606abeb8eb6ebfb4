/*
 * Plays a UVC camera for the capture client through a table of backend operations, so tests can
 * run the client without hardware. The client's private area holds only a FakeCamera pointer:
 * OpInit writes it from the libusb context handle, and every other operation reads it back through
 * Of and forwards to the camera. The camera answers from two descriptor byte strings built by
 * RecordedDeviceDescriptor and RecordedConfigDescriptor. Probe must succeed before StartStreaming,
 * which runs a capture thread feeding generated frames to the client's callback until
 * StopStreaming. The mutex guards stop_ and the list of recorded control calls shared with that
 * thread.
 */
#include "vistrel/FakeCamera.h"

#include <dlfcn.h>
#include <libusb-1.0/libusb.h>

#include <chrono>
#include <cstring>

namespace vistreltest {

namespace {

const uint8_t kGuidYuy2[16] = {'Y',  'U',  'Y',  '2',  0x00, 0x00, 0x10, 0x00,
                               0x80, 0x00, 0x00, 0xaa, 0x00, 0x38, 0x9b, 0x71};

// Writes little-endian: 0x0825 becomes the bytes 0x25, 0x08.
void Put16(std::vector<uint8_t>& out, uint16_t v) {
    out.push_back(static_cast<uint8_t>(v));
    out.push_back(static_cast<uint8_t>(v >> 8));
}

void Put32(std::vector<uint8_t>& out, uint32_t v) {
    Put16(out, static_cast<uint16_t>(v));
    Put16(out, static_cast<uint16_t>(v >> 16));
}

// Appends one 30-byte frame descriptor (5 header bytes, then 2+2+4+4+4+4+1+4), matching its
// leading length byte. For 160x120 the two rates are 1,536,000 and 9,216,000 and the buffer size
// is 38,400. Probe reads the width and height back at offsets 5 and 7.
void Frame(std::vector<uint8_t>& out, uint8_t subtype, uint8_t index, uint16_t w, uint16_t h) {
    out.insert(out.end(), {30, 0x24, subtype, index, 0x00});
    Put16(out, w);
    Put16(out, h);
    Put32(out, w * h * 16 * 5);
    Put32(out, w * h * 16 * 30);
    Put32(out, w * h * 2);
    Put32(out, 333333);
    out.push_back(1);
    Put32(out, 333333);
}

// The client's private area comes from the library in the process: linked
// into the tests, loaded by the test host.
void* Priv(uvc_cli_ctx* ctx) {
    // Static, so the symbol is looked up once per process; when it is not found, priv_of is used.
    static auto priv =
        reinterpret_cast<void* (*)(uvc_cli_ctx*)>(dlsym(RTLD_DEFAULT, "uvc_cli_priv"));
    return priv != nullptr ? priv(ctx) : FakeCamera::priv_of(ctx);
}

FakeCamera* Of(uvc_cli_ctx* ctx) {
    return *static_cast<FakeCamera**>(Priv(ctx));
}

int OpInit(uvc_cli_ctx* ctx, libusb_context* usb_ctx) {
    *static_cast<FakeCamera**>(Priv(ctx)) = reinterpret_cast<FakeCamera*>(usb_ctx);
    return usb_ctx != nullptr ? 0 : -2;
}
void OpDeinit(uvc_cli_ctx*) {}
int OpOpen(uvc_cli_ctx* ctx, libusb_device* udev) {
    if (udev == nullptr) {
        return -1;
    }
    // A null device gives -1, and an unplugged camera gives -3.
    return Of(ctx)->DoOpen() ? 0 : -3;
}
void OpClose(uvc_cli_ctx* ctx) {
    Of(ctx)->DoClose();
}
int OpControl(uvc_cli_ctx* ctx, uint8_t rt, uint8_t r, uint16_t v, uint16_t i, uint8_t* d,
              uint16_t l) {
    return Of(ctx)->Control(rt, r, v, i, d, l);
}
int OpProbe(uvc_cli_ctx* ctx, int format, int frame) {
    return Of(ctx)->Probe(format, frame);
}
int OpPixelFormat(uvc_cli_ctx* ctx) {
    return Of(ctx)->PixelFormat();
}
int OpFrameSize(uvc_cli_ctx* ctx, int* w, int* h) {
    FakeCamera* camera = Of(ctx);
    // Without a successful Probe, PixelFormat returns -2, so no size is reported.
    if (camera->PixelFormat() < 0) {
        return -2;
    }
    *w = camera->probe_width();
    *h = camera->probe_height();
    return 0;
}
int OpStart(uvc_cli_ctx* ctx, uvc_cli_frame_cb cb) {
    return Of(ctx)->StartStreaming(ctx, cb);
}
void OpStop(uvc_cli_ctx* ctx) {
    Of(ctx)->StopStreaming();
}
int OpDescribe(uvc_cli_ctx* ctx, libusb_device*, uvc_cli_usb_id* out) {
    const std::vector<uint8_t>& d = Of(ctx)->device_descriptor;
    *out = {1, 4, static_cast<uint16_t>(d[8] | d[9] << 8),
            static_cast<uint16_t>(d[10] | d[11] << 8)};
    return 0;
}
int OpSpeed(uvc_cli_ctx* ctx) {
    return Of(ctx)->speed;
}
int OpDeviceDescriptor(uvc_cli_ctx* ctx, uint8_t out[18]) {
    memcpy(out, Of(ctx)->device_descriptor.data(), 18);
    return 0;
}
int OpConfig(uvc_cli_ctx* ctx, const uint8_t** bytes) {
    FakeCamera* camera = Of(ctx);
    // Lets a test make reading the configuration fail with an I/O error; otherwise the whole
    // stored descriptor is handed out, with its length as the result.
    if (camera->config_unreadable) {
        return LIBUSB_ERROR_IO;
    }
    *bytes = camera->config_descriptor.data();
    return static_cast<int>(camera->config_descriptor.size());
}

// The played camera's device is the camera itself.
int OpDeviceIds(libusb_device* udev, uint16_t* vendor, uint16_t* product) {
    const std::vector<uint8_t>& d = reinterpret_cast<FakeCamera*>(udev)->device_descriptor;
    *vendor = static_cast<uint16_t>(d[8] | d[9] << 8);
    *product = static_cast<uint16_t>(d[10] | d[11] << 8);
    return 0;
}

}  // namespace

void* (*FakeCamera::priv_of)(uvc_cli_ctx* ctx) = nullptr;

const uvc_cli_backend FakeCamera::kBackend = {
    "fake_backend",
    sizeof(FakeCamera*),
    OpInit,
    OpDeinit,
    OpOpen,
    OpClose,
    OpControl,
    OpProbe,
    OpPixelFormat,
    OpFrameSize,
    OpStart,
    OpStop,
    OpDescribe,
    OpSpeed,
    OpDeviceDescriptor,
    OpConfig,
    OpDeviceIds,
};

std::vector<uint8_t> RecordedDeviceDescriptor(uint16_t bcd_usb) {
    std::vector<uint8_t> d = {18, 0x01};
    Put16(d, bcd_usb);
    // The byte after the class triple is 9 for bcd_usb 0x0300 and above and 64 below it. The full
    // result is 18 bytes, the count OpDeviceDescriptor copies.
    d.insert(d.end(), {0xef, 0x02, 0x01, static_cast<uint8_t>(bcd_usb >= 0x0300 ? 9 : 64)});
    Put16(d, 0x046d);
    Put16(d, 0x0825);
    Put16(d, 0x0012);
    d.insert(d.end(), {0x00, 0x02, 0x01, 0x01});
    return d;
}

std::vector<uint8_t> RecordedConfigDescriptor() {
    std::vector<uint8_t> vc = {
        13,   0x24, 0x01, 0x00, 0x01, 0x00, 0x00, 0x80, 0x8d, 0x5b, 0x00, 0x01, 0x01,
        18,   0x24, 0x02, 0x01, 0x01, 0x02, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
        0x00, 0x03, 0x0e, 0x00, 0x00, 11,   0x24, 0x05, 0x02, 0x01, 0x00, 0x00, 0x02,
        0x7f, 0x17, 0x00, 9,    0x24, 0x03, 0x03, 0x01, 0x01, 0x00, 0x02, 0x00,
    };
    // The blocks listed above total 13+18+11+9 = 51 bytes, which is patched in as the block's
    // total length.
    vc[5] = static_cast<uint8_t>(vc.size());
    std::vector<uint8_t> vs = {15,   0x24, 0x01, 0x02, 0x00, 0x00, 0x81, 0x00,
                               0x03, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00};
    vs.insert(vs.end(), {27, 0x24, 0x04, 0x01, 0x02});
    vs.insert(vs.end(), kGuidYuy2, kGuidYuy2 + 16);
    vs.insert(vs.end(), {16, 0x01, 0x00, 0x00, 0x00, 0x00});
    Frame(vs, 0x05, 1, 160, 120);
    Frame(vs, 0x05, 2, 320, 240);
    vs.insert(vs.end(), {6, 0x24, 0x0d, 0x01, 0x01, 0x04});
    vs.insert(vs.end(), {11, 0x24, 0x06, 0x02, 0x03, 0x01, 0x01, 0x00, 0x00, 0x00, 0x00});
    Frame(vs, 0x07, 5, 160, 120);
    Frame(vs, 0x07, 6, 320, 240);
    Frame(vs, 0x07, 7, 640, 480);
    // The total is 15+27+60+6+11+90 = 209 bytes, stored low byte first: 209, 0.
    vs[4] = static_cast<uint8_t>(vs.size());
    vs[5] = static_cast<uint8_t>(vs.size() >> 8);

    std::vector<uint8_t> c = {9, 0x02, 0, 0, 0x02, 0x01, 0x00, 0x80, 0xfa};
    c.insert(c.end(), {8, 0x0b, 0x00, 0x02, 0x0e, 0x03, 0x00, 0x00});
    c.insert(c.end(), {9, 0x04, 0x00, 0x00, 0x01, 0x0e, 0x01, 0x00, 0x00});
    c.insert(c.end(), vc.begin(), vc.end());
    c.insert(c.end(), {7, 0x05, 0x83, 0x03, 0x10, 0x00, 0x08, 5, 0x25, 0x03, 0x10, 0x00});
    c.insert(c.end(), {9, 0x04, 0x01, 0x00, 0x00, 0x0e, 0x02, 0x00, 0x00});
    c.insert(c.end(), vs.begin(), vs.end());
    c.insert(c.end(), {9, 0x04, 0x01, 0x01, 0x01, 0x0e, 0x02, 0x00, 0x00});
    c.insert(c.end(), {7, 0x05, 0x81, 0x05, 0x00, 0x0c, 0x01});
    // The whole configuration is 9+8+9+51+12+9+209+9+7 = 323 bytes, stored as 0x43, 0x01.
    c[2] = static_cast<uint8_t>(c.size());
    c[3] = static_cast<uint8_t>(c.size() >> 8);
    return c;
}

FakeCamera::FakeCamera()
    : device_descriptor(RecordedDeviceDescriptor(0x0200)),
      config_descriptor(RecordedConfigDescriptor()) {}

FakeCamera::~FakeCamera() {
    StopStreaming();
}

std::vector<ControlCall> FakeCamera::controls() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return controls_;
}

bool FakeCamera::DoOpen() {
    if (unplugged) {
        return false;
    }
    open_ = true;
    return true;
}

void FakeCamera::DoClose() {
    open_ = false;
    probed_ = false;
}

// Formats and frames are counted in the order the descriptors list them, as
// a camera's own index numbers need not run from 1.
int FakeCamera::Probe(int format_index, int frame_index) {
    probed_ = false;
    const std::vector<uint8_t>& c = config_descriptor;
    int format = 0;
    int frame = 0;
    int pix_fmt = 0;
    // Steps from descriptor to descriptor by each one's length byte. It stops on a length below 2,
    // which would otherwise loop forever, or when fewer than three bytes remain.
    for (size_t at = 0; at + 2 < c.size() && c[at] >= 2; at += c[at]) {
        if (c[at + 1] != 0x24) {
            continue;
        }
        uint8_t subtype = c[at + 2];
        // A format descriptor starts a new format and resets the frame count. Only the YUYV GUID
        // and the 0x06 subtype map to pixel formats, so other formats get -2. For example,
        // Probe(2, 3) selects the third MJPEG frame, 640x480, even though its own index byte is 7.
        if (subtype == 0x04 || subtype == 0x06 || subtype == 0x10) {
            ++format;
            frame = 0;
            pix_fmt = subtype == 0x06 ? UVC_CLI_PIX_FMT_MJPEG
                      : subtype == 0x04 && memcmp(&c[at + 5], kGuidYuy2, 16) == 0
                          ? UVC_CLI_PIX_FMT_YUYV
                          : -2;
        } else if ((subtype == 0x05 || subtype == 0x07 || subtype == 0x11) &&
                   format == format_index) {
            if (++frame == frame_index) {
                if (pix_fmt < 0) {
                    return -2;
                }
                pix_fmt_ = pix_fmt;
                width_ = c[at + 5] | c[at + 6] << 8;
                height_ = c[at + 7] | c[at + 8] << 8;
                probed_ = true;
                return 0;
            }
        }
    }
    return -1;
}

int FakeCamera::StartStreaming(uvc_cli_ctx* ctx, uvc_cli_frame_cb cb) {
    if (!probed_) {
        return -2;
    }
    // Joins any earlier capture thread first, because assigning to a std::thread that is still
    // joinable calls std::terminate.
    StopStreaming();
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stop_ = false;
    }
    streaming_ = true;
    capture_ = std::thread(&FakeCamera::Capture, this, ctx, cb);
    return 0;
}

void FakeCamera::StopStreaming() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stop_ = true;
    }
    // Wakes the capture thread out of its 3 ms wait at once instead of letting it sleep out the
    // wait. When no thread runs, only the flags change, which is what lets the destructor call
    // this.
    wake_.notify_all();
    if (capture_.joinable()) {
        capture_.join();
    }
    streaming_ = false;
}

void FakeCamera::Capture(uvc_cli_ctx* ctx, uvc_cli_frame_cb cb) {
    size_t size =
        pix_fmt_ == UVC_CLI_PIX_FMT_YUYV ? static_cast<size_t>(width_) * height_ * 2 : 2000;
    std::vector<uint8_t> frame(size);
    for (int n = 0;; ++n) {
        for (size_t i = 0; i < size; ++i) {
            // The fill pattern shifts by the frame number, so consecutive frames differ.
            frame[i] = static_cast<uint8_t>((i * 7 + static_cast<size_t>(n)) & 0xff);
        }
        if (pix_fmt_ == UVC_CLI_PIX_FMT_MJPEG) {
            // Overwrites the ends with the JPEG start and end markers.
            frame[0] = 0xff;
            frame[1] = 0xd8;
            frame[size - 2] = 0xff;
            frame[size - 1] = 0xd9;
        }
        // The first short_frames frames are one byte short, before full-length frames follow.
        size_t length = n < short_frames ? size - 1 : size;
        if (cb(ctx, frame.data(), length) != 0) {
            refused_++;
        }
        frames_++;
        // A camera delivers at its own pace; a few milliseconds between frames.
        std::unique_lock<std::mutex> lock(mutex_);
        // At least one frame is delivered before stop_ is checked. The lock is released at the end
        // of each pass.
        if (wake_.wait_for(lock, std::chrono::milliseconds(3), [this] { return stop_; })) {
            return;
        }
    }
}

int FakeCamera::Control(uint8_t request_type, uint8_t request, uint16_t value, uint16_t index,
                        uint8_t* data, uint16_t length) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // Every call is recorded, including ones that go on to stall.
        controls_.push_back({request_type, request, value, index, length});
    }
    // Bits 5 and 6 of the request type equal to 1 mark a class request, per USB.
    bool class_request = ((request_type >> 5) & 3) == 1;
    if (class_request && (value >> 8) == stall_selector) {
        return LIBUSB_ERROR_PIPE;
    }
    // A device-to-host request 6 reads a descriptor back: a value with high byte 1 returns the
    // device descriptor, and anything else returns the configuration. The copy is cut to the
    // requested length.
    if (request_type == 0x80 && request == 0x06) {
        const std::vector<uint8_t>& d =
            (value >> 8) == 0x01 ? device_descriptor : config_descriptor;
        size_t n = std::min<size_t>(length, d.size());
        memcpy(data, d.data(), n);
        return static_cast<int>(n);
    }
    if ((request_type & 0x80) != 0) {
        // Other reads are filled with value, value+1, and so on; writes are accepted as is, and
        // both report the full length.
        for (uint16_t i = 0; i < length; ++i) {
            data[i] = static_cast<uint8_t>(value + i);
        }
    }
    return length;
}

}  // namespace vistreltest
