// The camera client: one per redirected camera, with its backend, its event
// thread and its channel state.
#pragma once

#include <pthread.h>

#include <cstddef>
#include <cstdint>

#include "uvc_cli_backend.h"
#include "uvc_cli_msg.h"
#include "uvc_encoder.h"

struct libusb_context;
struct libusb_device;
struct camera_global_config;

constexpr uint32_t UVC_CLI_EVENT_HEAD_LEN = 12;
constexpr uint32_t UVC_CLI_EVENT_LEN_MAX = 8204;
constexpr uint32_t UVC_CLI_EVENT_DATA_MAX = UVC_CLI_EVENT_LEN_MAX - UVC_CLI_EVENT_HEAD_LEN;
constexpr uint32_t UVC_CLI_FLAG_FIX_TO_USB21 = 0x1;
constexpr uint32_t UVC_CLI_PROBE_LEN = 40;

enum uvc_cli_event_type {
    UVC_CLI_START_MAPPING = 0,
    UVC_CLI_READY = 1,
    UVC_CLI_START = 2,
    UVC_CLI_STOP = 3,
    UVC_CLI_EXIT = 4,
    UVC_CLI_CMD = 5,
    UVC_CLI_INFO = 6,
    UVC_CLI_FAKE = 7,
    UVC_CLI_PROBE = 8,
    UVC_CLI_PERF = 9,
};

enum uvc_cli_state {
    UVC_CLI_STATE_NEW = 0,
    UVC_CLI_STATE_READY = 1,
    UVC_CLI_STATE_STREAMING = 2,
    UVC_CLI_STATE_ENDED = 3,
};

// The converted camera configuration: ten little-endian 32-bit fields on the wire.
struct usb_video_camera_config {
    uint32_t flag;
    uint32_t width;
    uint32_t height;
    uint32_t format;
    uint32_t fullreset;
    uint32_t partrest_front;
    uint32_t partreset_back;
    uint32_t startacc;
    uint32_t change_id;
    uint32_t reqproxy;
};
static_assert(sizeof(usb_video_camera_config) == 40, "the quirk record is a wire format");

struct uvc_cli_ctx {
    const uvc_cli_backend* backend;
    libusb_context* usb_ctx;
    int event_wfd;
    int event_rfd;
    uint32_t event_len;
    uint8_t* event_rbuf;
    uint8_t* event_wbuf;
    uvc_cli_callbacks cbs;
    usb_video_camera_config quirk;
    uint32_t quirk_flags;
    pthread_t thread;
    bool thread_started;
    volatile int32_t state;
    volatile uint8_t running;
    volatile uint8_t exit_requested;
    uint8_t probed;
    libusb_device* udev;
    uvc_cli_usb_id usb_id;
    uvc_cli_msg_reader msg_ctx;
    uint8_t* send_buf;
    uint64_t send_buf_size;
    pthread_mutex_t send_lock;
    bool send_lock_made;
    uint8_t ctrl_buf[UVC_CLI_CTRL_DATA_MAX];
    uint8_t probe[UVC_CLI_PROBE_LEN];
    // Interface numbers of the camera's video interfaces, from its active
    // configuration: the only ones class requests may reach.
    uint8_t video_ifaces[32];
    uint32_t video_iface_count;
    uvc_encoder* encoder;
    // Frame statistics of the current window.
    uint32_t perf_encode_ms;
    uint32_t perf_frames;
    uint32_t perf_bytes;
    uint64_t perf_window_start;
    // Pacing of sent frames.
    uint32_t dev_fps;
    uint32_t policy_fps;
    uint32_t fps;
    uint64_t frame_interval;
    uint64_t last_send_time;
};

uvc_cli_ctx* uvc_cli_init(libusb_context* usb_ctx, int backend_type);
// The same with a backend given directly; the test build plays a camera this way.
uvc_cli_ctx* uvc_cli_init_backend(libusb_context* usb_ctx, const uvc_cli_backend* backend);
int uvc_cli_open(uvc_cli_ctx* ctx, libusb_device* udev, const usb_video_camera_config* quirk,
                 uint32_t quirk_flags);
void uvc_cli_close(uvc_cli_ctx* ctx);
void uvc_cli_deinit(uvc_cli_ctx* ctx);
int uvc_cli_send_event(uvc_cli_ctx* ctx, uint32_t event, const void* data, uint32_t length);
void uvc_cli_event_loop(uvc_cli_ctx* ctx);
void uvc_cli_set_thread_name(const char* name);
uint64_t get_current_time();
const char* uvc_cli_event_name(uint32_t event);
const char* get_frame_dump_file_suffix(uvc_cli_ctx* ctx);
const char* uvc_cli_str_pix_fmt(int pix_fmt);
const char* uvc_str_compression_format(int format);
// The frame rate of the stored probe record (100 ns units).
uint32_t uvc_cli_probe_fps(const uvc_cli_ctx* ctx);
// The encoder request of a stream about to start, from the camera's policy.
uvc_encoder_param uvc_cli_encoder_param(const uvc_cli_ctx* ctx, const camera_global_config* cfg,
                                        int width, int height, int pix_fmt);
void fps_ctrl_init(uvc_cli_ctx* ctx, int32_t policy_fps);
void fps_ctrl_wait(uvc_cli_ctx* ctx);
void perf_count_init(uvc_cli_ctx* ctx);
void perf_count_update(uvc_cli_ctx* ctx, uint32_t encoded_len);
// What the capture backend calls with every frame.
int frame_data_cb(uvc_cli_ctx* ctx, const uint8_t* data, size_t length);
bool is_correct_frame_data(uvc_cli_ctx* ctx, const uint8_t* data, size_t length);
// The setup of a control request and its data; false (logged) when the body
// does not hold what its wLength says or asks for more than the limit.
struct uvc_cli_control {
    uint8_t request_type;
    uint8_t request;
    uint16_t value;
    uint16_t index;
    uint16_t length;
    const uint8_t* data;
};
bool uvc_cli_parse_control(const uint8_t* body, uint32_t body_len, uvc_cli_control* out);
// Whether the server may send this control request to the camera.
bool uvc_cli_control_allowed(const uvc_cli_ctx* ctx, uint8_t request_type, uint8_t request,
                             uint16_t index);
// The video interfaces of a raw configuration descriptor, at most max of them.
uint32_t uvc_cli_find_video_interfaces(const uint8_t* config, int length, uint8_t* out,
                                       uint32_t max);
