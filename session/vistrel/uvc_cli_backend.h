// The camera client reaches its camera only through a backend: a table of
// operations with a private area the client allocates behind itself.
#pragma once

#include <cstddef>
#include <cstdint>

struct libusb_context;
struct libusb_device;
struct uvc_cli_ctx;

enum uvc_cli_pix_fmt {
    UVC_CLI_PIX_FMT_YUYV = 1,
    UVC_CLI_PIX_FMT_MJPEG = 2,
};

// Called on the backend's capture thread for every frame; nonzero when the
// client is closing.
typedef int (*uvc_cli_frame_cb)(uvc_cli_ctx* ctx, const uint8_t* data, size_t length);

// Where a camera sits and what it is, as far as the log and the thread name go.
struct uvc_cli_usb_id {
    uint8_t bus;
    uint8_t address;
    uint16_t vendor;
    uint16_t product;
};

struct uvc_cli_backend {
    const char* name;
    size_t ctx_priv_size;
    int (*init)(uvc_cli_ctx* ctx, libusb_context* usb_ctx);
    void (*deinit)(uvc_cli_ctx* ctx);
    int (*open)(uvc_cli_ctx* ctx, libusb_device* udev);
    void (*close)(uvc_cli_ctx* ctx);
    int (*control_transfer)(uvc_cli_ctx* ctx, uint8_t request_type, uint8_t request, uint16_t value,
                            uint16_t index, uint8_t* data, uint16_t length);
    int (*probe)(uvc_cli_ctx* ctx, int format_index, int frame_index);
    int (*get_probe_pixel_format)(uvc_cli_ctx* ctx);
    int (*get_probe_frame_size)(uvc_cli_ctx* ctx, int* width, int* height);
    int (*start_streaming)(uvc_cli_ctx* ctx, uvc_cli_frame_cb cb);
    void (*stop_streaming)(uvc_cli_ctx* ctx);
    // The descriptor reads the device information needs. The installed libusb
    // has no call that hands out the raw active configuration descriptor, so
    // the backend, which owns the device, answers them.
    int (*describe)(uvc_cli_ctx* ctx, libusb_device* udev, uvc_cli_usb_id* out);
    int (*get_device_speed)(uvc_cli_ctx* ctx);
    int (*get_device_descriptor)(uvc_cli_ctx* ctx, uint8_t out[18]);
    // Length of the raw active configuration descriptor (all its
    // sub-descriptors) at *bytes, which stay the backend's until close; negative
    // when it cannot be read.
    int (*get_active_config_descriptor)(uvc_cli_ctx* ctx, const uint8_t** bytes);
    // Vendor and product of a device before any client exists for it;
    // negative when its descriptor cannot be read.
    int (*device_ids)(libusb_device* udev, uint16_t* vendor, uint16_t* product);
};

extern "C" __attribute__((visibility("default"))) const uvc_cli_backend g_libuvc_backend;

// The backend's private area behind the client.
extern "C" void* uvc_cli_priv(uvc_cli_ctx* ctx);
