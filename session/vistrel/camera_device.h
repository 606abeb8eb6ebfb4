// What corvel calls: camera devices, the client-wide camera policy, the
// per-camera flow file and the test that tells a UVC camera from other USB
// devices.
#pragma once

#include <cstddef>
#include <cstdint>

#include "uvc_cli.h"

struct libusb_config_descriptor;

// The server's camera configuration as the host passes it.
struct camera_srv_cfg {
    uint8_t lead[6];
    uint8_t configured;
    uint8_t pad;
    uint32_t format;
    uint32_t width;
    uint32_t height;
    uint32_t partrest_front;
    uint32_t partreset_back;
    uint32_t fullreset;
    uint32_t startacc;
    uint32_t change_id;
    uint32_t reqproxy;
};

struct camera_global_config {
    uint32_t frame_format;
    uint32_t compress_format;
    uint32_t image_send_rate;
    uint32_t encode_quanlity;
    uint32_t binarization;
    uint32_t avc_enable;
    uint32_t avc_hw;
    uint32_t avc_rate;
    uint32_t avc_bitrate;
};

enum camera_frame_format_idx {
    FRAME_FMT_IDX_YUYV = 0,
    FRAME_FMT_IDX_MJPEG = 1,
};

typedef void (*camera_write_func)(uint64_t user, const uint8_t* msg, uint32_t length);

extern "C" {
__attribute__((visibility("default"))) void* camera_device_create(
    libusb_context* usb_ctx, libusb_device* udev, const camera_srv_cfg* srv_cfg,
    camera_write_func write_func, uint64_t user, int32_t quirk_flags);
__attribute__((visibility("default"))) void camera_device_destroy(void* handle);
__attribute__((visibility("default"))) void camera_channel_read_data(void* handle,
                                                                     const uint8_t* data,
                                                                     int32_t length);
__attribute__((visibility("default"))) int camera_set_clnt_global_config(camera_global_config* cfg);
__attribute__((visibility("default"))) void uvc_get_device_flow_optimize_cfg(
    libusb_device* udev, camera_global_config* out);
__attribute__((visibility("default"))) int uvc_cli_is_uvc_camera(libusb_device* udev);
// The capture backend new camera devices use: libuvc unless a test host
// plays a camera behind its own table (null: libuvc again).
__attribute__((visibility("default"))) void camera_use_backend(const uvc_cli_backend* backend);
}

int camera_srv_cfg_convert(const camera_srv_cfg* in, usb_video_camera_config* out);
void dump_usb_video_camera_config(const char* prefix, const usb_video_camera_config* cfg);
int check_frame_compress_format(uint32_t frame_format, uint32_t compress_format);
const char* camera_compress_format_name(uint32_t format);
const char* camera_frame_format_name(uint32_t format);
// A copy of the process-wide policy.
camera_global_config camera_get_clnt_global_config();
// The flow file's values for a camera on top of the policy.
void camera_flow_optimize_cfg_for(uint16_t vendor, uint16_t product, camera_global_config* out);
// One key's value of a section in the flow-file text: the number, or -1
// when it is missing or empty.
long camera_config_text_get(const char* text, size_t length, const char* section, const char* key);
// The same read from a file (at most 1 MiB of it).
long camera_config_file_get(const char* path, const char* section, const char* key);
// Whether a device with these ids and this configuration is a camera.
int uvc_cli_is_uvc_config(uint16_t vendor, uint16_t product,
                          const libusb_config_descriptor* config);
