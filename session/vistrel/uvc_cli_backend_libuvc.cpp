// The libuvc backend. libuvc is started on the host's libusb context; handed a
// context, libuvc runs no event thread of its own, so the host keeps pumping
// libusb's events (as corvel does for every device it redirects) while
// transfers and streams are under way.
#include <libusb-1.0/libusb.h>
#include <libuvc/libuvc.h>

#include <cstdlib>
#include <cstring>

#include "camera_log.h"
#include "uvc_cli_backend.h"

namespace {

struct libuvc_priv {
    uvc_context_t* uvc;
    uvc_device_t* dev;
    uvc_device_handle_t* devh;
    uvc_stream_ctrl_t ctrl;
    uvc_frame_format frame_format;
    int pixel_format;
    const uvc_frame_desc_t* frame;
    uint8_t probed;
    uvc_cli_frame_cb cb;
    libusb_device* udev;
    uint8_t* config;
    int config_len;
};

// No null check here: every caller tests ctx first, either itself or through checked_priv.
libuvc_priv* priv_of(uvc_cli_ctx* ctx) {
    return static_cast<libuvc_priv*>(uvc_cli_priv(ctx));
}

// The private area of a client, or null (logged) for none.
libuvc_priv* checked_priv(uvc_cli_ctx* ctx) {
    if (ctx == nullptr) {
        CAM_ERROR("invalid param, cli_ctx=%p", static_cast<void*>(ctx));
        return nullptr;
    }
    return priv_of(ctx);
}

// Each table is compared whole, all 16 bytes, against a format descriptor's guidFormat in
// frame_format_of.
const uint8_t kGuidYuy2[16] = {'Y',  'U',  'Y',  '2',  0x00, 0x00, 0x10, 0x00,
                               0x80, 0x00, 0x00, 0xaa, 0x00, 0x38, 0x9b, 0x71};
const uint8_t kGuidUyvy[16] = {'U',  'Y',  'V',  'Y',  0x00, 0x00, 0x10, 0x00,
                               0x80, 0x00, 0x00, 0xaa, 0x00, 0x38, 0x9b, 0x71};
const uint8_t kGuidY800[16] = {'Y',  '8',  '0',  '0',  0x00, 0x00, 0x10, 0x00,
                               0x80, 0x00, 0x00, 0xaa, 0x00, 0x38, 0x9b, 0x71};

// The frame formats libuvc streams, by the format descriptor that names them.
uvc_frame_format frame_format_of(const uvc_format_desc_t* format) {
    // MJPEG is recognised by the descriptor subtype. Every other format is matched only by its
    // GUID, and anything unmatched yields UVC_FRAME_FORMAT_UNKNOWN, which do_probe rejects.
    if (format->bDescriptorSubtype == UVC_VS_FORMAT_MJPEG) {
        return UVC_FRAME_FORMAT_MJPEG;
    }
    if (memcmp(format->guidFormat, kGuidYuy2, 16) == 0) {
        return UVC_FRAME_FORMAT_YUYV;
    }
    if (memcmp(format->guidFormat, kGuidUyvy, 16) == 0) {
        return UVC_FRAME_FORMAT_UYVY;
    }
    if (memcmp(format->guidFormat, kGuidY800, 16) == 0) {
        return UVC_FRAME_FORMAT_GRAY8;
    }
    return UVC_FRAME_FORMAT_UNKNOWN;
}

int op_init(uvc_cli_ctx* ctx, libusb_context* usb_ctx) {
    libuvc_priv* priv = checked_priv(ctx);
    if (priv == nullptr) {
        return -1;
    }
    // On failure uvc is reset to null, so op_open refuses with -2 and op_deinit skips uvc_exit.
    uvc_error_t ret = uvc_init(&priv->uvc, usb_ctx);
    if (ret < 0) {
        CAM_ERROR("uvc_init failed, %d %s", ret, uvc_strerror(ret));
        priv->uvc = nullptr;
        return -2;
    }
    return 0;
}

void op_deinit(uvc_cli_ctx* ctx) {
    libuvc_priv* priv = checked_priv(ctx);
    if (priv == nullptr) {
        return;
    }
    // The null test makes a repeated deinit, or one after a failed init, do nothing.
    if (priv->uvc != nullptr) {
        uvc_exit(priv->uvc);
        priv->uvc = nullptr;
    }
}

// Bus and address are always filled. Vendor and product become 0 when the descriptor read fails,
// and the libusb result is returned so the caller can tell.
int op_describe(uvc_cli_ctx* ctx, libusb_device* udev, uvc_cli_usb_id* out) {
    if (ctx == nullptr || udev == nullptr || out == nullptr) {
        CAM_ERROR("invalid param, cli_ctx=%p udev=%p", static_cast<void*>(ctx),
                  static_cast<void*>(udev));
        return -1;
    }
    libusb_device_descriptor desc{};
    int ret = libusb_get_device_descriptor(udev, &desc);
    out->bus = libusb_get_bus_number(udev);
    out->address = libusb_get_device_address(udev);
    out->vendor = ret == 0 ? desc.idVendor : 0;
    out->product = ret == 0 ? desc.idProduct : 0;
    return ret;
}

int op_open(uvc_cli_ctx* ctx, libusb_device* udev) {
    if (ctx == nullptr || udev == nullptr) {
        CAM_ERROR("invalid param, cli_ctx=%p udev=%p", static_cast<void*>(ctx),
                  static_cast<void*>(udev));
        return -1;
    }
    // The libusb device and the libuvc device are different objects, so the libuvc one is found
    // again by matching bus number and address.
    libuvc_priv* priv = priv_of(ctx);
    uvc_cli_usb_id id{};
    op_describe(ctx, udev, &id);
    if (priv->uvc == nullptr) {
        CAM_ERROR("uvc_get_device_list failed, ret=%d %s", UVC_ERROR_INVALID_PARAM,
                  uvc_strerror(UVC_ERROR_INVALID_PARAM));
        return -2;
    }
    uvc_device_t** list = nullptr;
    uvc_error_t ret = uvc_get_device_list(priv->uvc, &list);
    if (ret < 0) {
        CAM_ERROR("uvc_get_device_list failed, ret=%d %s", ret, uvc_strerror(ret));
        return -2;
    }
    uvc_device_t* found = nullptr;
    for (int i = 0; list[i] != nullptr; ++i) {
        if (uvc_get_bus_number(list[i]) == id.bus &&
            uvc_get_device_address(list[i]) == id.address) {
            found = list[i];
            // uvc_free_device_list with 1 drops the list's reference on every entry, so this extra
            // reference is what keeps the found device alive. On success it is held in dev until
            // op_close.
            uvc_ref_device(found);
            break;
        }
    }
    uvc_free_device_list(list, 1);
    if (found == nullptr) {
        CAM_ERROR("uvc device not found, maybe unpluged, pvid=%04x:%04x", id.vendor, id.product);
        return -3;
    }
    ret = uvc_open(found, &priv->devh);
    if (ret < 0) {
        CAM_ERROR("uvc_open failed, %d %s, pvid=%04x:%04x", ret, uvc_strerror(ret), id.vendor,
                  id.product);
        // Gives back the reference taken during the search, since dev is not set on this path.
        uvc_unref_device(found);
        priv->devh = nullptr;
        return -2;
    }
    priv->dev = found;
    priv->udev = udev;
    return 0;
}

void op_close(uvc_cli_ctx* ctx) {
    libuvc_priv* priv = checked_priv(ctx);
    if (priv == nullptr) {
        return;
    }
    // The handle is closed before the device reference is dropped. Clearing probed and the
    // descriptor cache means a reopened device must be probed again. The uvc context is left to
    // op_deinit.
    if (priv->devh != nullptr) {
        uvc_close(priv->devh);
        priv->devh = nullptr;
    }
    if (priv->dev != nullptr) {
        uvc_unref_device(priv->dev);
        priv->dev = nullptr;
    }
    free(priv->config);
    priv->config = nullptr;
    priv->config_len = 0;
    priv->udev = nullptr;
    priv->probed = 0;
}

// out must hold 2*count+1 bytes. For example, {0xAB, 0x01} gives "AB01".
void hex_text(const uint8_t* bytes, size_t count, char* out) {
    static const char digits[] = "0123456789ABCDEF";
    for (size_t i = 0; i < count; ++i) {
        out[2 * i] = digits[bytes[i] >> 4];
        out[2 * i + 1] = digits[bytes[i] & 0x0f];
    }
    out[2 * count] = '\0';
}

// Indices are 1-based. Formats and frames are picked by their position in libuvc's linked lists,
// and a differing bFormatIndex or bFrameIndex only draws a warning. Example: format_index 2 steps
// once from the head, to the second format. An index below 1, or one past the list's end, returns
// -1. An unsupported format or failed negotiation returns -2, and priv is written only when every
// step succeeds.
int do_probe(libuvc_priv* priv, int format_index, int frame_index) {
    const uvc_format_desc_t* format =
        priv->devh != nullptr ? uvc_get_format_descs(priv->devh) : nullptr;
    // A list shorter than format_index ends the walk with format null, which the check below turns
    // into -1.
    for (int i = 1; format != nullptr && i < format_index; ++i) {
        format = format->next;
    }
    const uvc_frame_desc_t* frame = nullptr;
    if (format != nullptr && format_index >= 1) {
        if (format->bFormatIndex != format_index) {
            CAM_WARN("bFormatIndex(%u) is not equal to idx(%u)", format->bFormatIndex,
                     format_index);
        }
        frame = format->frame_descs;
        for (int i = 1; frame != nullptr && i < frame_index; ++i) {
            frame = frame->next;
        }
        if (frame != nullptr && frame_index >= 1 && frame->bFrameIndex != frame_index) {
            CAM_WARN("bFrameIndex(%u) is not equal to idx(%u), format_idx=%u", frame->bFrameIndex,
                     frame_index, format_index);
        }
    }
    if (format == nullptr || frame == nullptr || format_index < 1 || frame_index < 1) {
        CAM_ERROR("frame not found, format_idx=0x%02x frame_idx=0x%02x", format_index, frame_index);
        return -1;
    }
    // 16 bytes give 32 hex digits plus the terminator. fourcc holds 4 characters plus its
    // terminator.
    char guid[33];
    hex_text(format->guidFormat, 16, guid);
    char fourcc[5];
    memcpy(fourcc, format->fourccFormat, 4);
    fourcc[4] = '\0';
    uvc_frame_format frame_format = frame_format_of(format);
    if (frame_format == UVC_FRAME_FORMAT_UNKNOWN) {
        CAM_ERROR("unkown guidFormat=%s, fmt_idx=%d, frame_idx=%d", guid, format_index,
                  frame_index);
        return -2;
    }
    int pixel_format;
    // frame_format_of also knows UYVY and GRAY8, but only YUYV and MJPEG map to a client pixel
    // format. The others end here with -2.
    if (frame_format == UVC_FRAME_FORMAT_YUYV) {
        pixel_format = UVC_CLI_PIX_FMT_YUYV;
    } else if (frame_format == UVC_FRAME_FORMAT_MJPEG) {
        pixel_format = UVC_CLI_PIX_FMT_MJPEG;
    } else {
        CAM_ERROR("not support frame format, frame_format=%d", frame_format);
        return -2;
    }
    // libuvc negotiates the stream for the chosen format and size. The resulting ctrl is what
    // op_start_streaming later streams with.
    uvc_error_t ret = uvc_get_stream_ctrl_format_size(priv->devh, &priv->ctrl, frame_format,
                                                      frame->wWidth, frame->wHeight, 0);
    if (ret < 0) {
        CAM_ERROR(
            "uvc_get_stream_ctrl_format_size failed, %d %s, fmt_idx=%d, frame_idx=%d, width=%d, "
            "height=%d, fourccFormat=%s, guidFormat=%s",
            ret, uvc_strerror(ret), format_index, frame_index, frame->wWidth, frame->wHeight,
            fourcc, guid);
        return -2;
    }
    priv->frame_format = frame_format;
    priv->pixel_format = pixel_format;
    priv->frame = frame;
    CAM_INFO(
        "do_probe frame_fmt=%d pixel_fmt=%d width=%d height=%d fmt_idx=%d frame_idx=%d "
        "fourccFormat=%s guidFormat=%s",
        frame_format, pixel_format, frame->wWidth, frame->wHeight, format_index, frame_index,
        fourcc, guid);
    const uvc_stream_ctrl_t& c = priv->ctrl;
    CAM_INFO(
        "bmHint:%04x, bFormatIndex:%d, bFrameIndex:%d, dwFrameInterval:%u, wKeyFrameRate:%d, "
        "wPFrameRate:%d, wCompQuality:%d, wCompWindowSize:%d, wDelay:%d, dwMaxVideoFrameSize:%u, "
        "dwMaxPayloadTransferSize:%u, bInterfaceNumber:%d",
        c.bmHint, c.bFormatIndex, c.bFrameIndex, c.dwFrameInterval, c.wKeyFrameRate, c.wPFrameRate,
        c.wCompQuality, c.wCompWindowSize, c.wDelay, c.dwMaxVideoFrameSize,
        c.dwMaxPayloadTransferSize, c.bInterfaceNumber);
    return 0;
}

int op_probe(uvc_cli_ctx* ctx, int format_index, int frame_index) {
    libuvc_priv* priv = checked_priv(ctx);
    if (priv == nullptr) {
        return -1;
    }
    // probed reflects only the latest probe: a failed probe after a good one clears it, so the
    // getters and op_start_streaming refuse.
    int ret = do_probe(priv, format_index, frame_index);
    priv->probed = ret == 0 ? 1 : 0;
    return ret;
}

int op_get_probe_pixel_format(uvc_cli_ctx* ctx) {
    libuvc_priv* priv = checked_priv(ctx);
    if (priv == nullptr) {
        return -1;
    }
    if (!priv->probed) {
        CAM_ERROR("not probed");
        return -2;
    }
    // Returns a UVC_CLI_PIX_FMT_ value, so it is 1 or 2 on success and negative otherwise.
    return priv->pixel_format;
}

int op_get_probe_frame_size(uvc_cli_ctx* ctx, int* width, int* height) {
    if (ctx == nullptr || width == nullptr || height == nullptr) {
        CAM_ERROR("invalid param, cli_ctx=%p", static_cast<void*>(ctx));
        return -1;
    }
    libuvc_priv* priv = priv_of(ctx);
    if (!priv->probed) {
        CAM_ERROR("not probed");
        return -2;
    }
    *width = priv->frame->wWidth;
    *height = priv->frame->wHeight;
    return 0;
}

// Runs on libuvc's capture thread. ptr is the client context handed to uvc_start_streaming, and
// the client callback's return value is not used here.
void frame_proc_cb(uvc_frame_t* frame, void* ptr) {
    if (frame == nullptr || ptr == nullptr) {
        CAM_ERROR("invalid param, frame=%p, ptr=%p", static_cast<void*>(frame), ptr);
        return;
    }
    uvc_cli_ctx* ctx = static_cast<uvc_cli_ctx*>(ptr);
    uvc_cli_frame_cb cb = priv_of(ctx)->cb;
    if (cb != nullptr) {
        cb(ctx, static_cast<const uint8_t*>(frame->data), frame->data_bytes);
    }
}

int op_start_streaming(uvc_cli_ctx* ctx, uvc_cli_frame_cb cb) {
    if (ctx == nullptr || cb == nullptr) {
        CAM_ERROR("invalid param, cli_ctx=%p cb=%p", static_cast<void*>(ctx),
                  reinterpret_cast<void*>(cb));
        return -1;
    }
    libuvc_priv* priv = priv_of(ctx);
    if (!priv->probed) {
        CAM_ERROR("not probed, can not start streaming");
        return -2;
    }
    // Stored before streaming starts, so the first frame already finds it; it is cleared again
    // when the start fails.
    priv->cb = cb;
    uvc_error_t ret = uvc_start_streaming(priv->devh, &priv->ctrl, frame_proc_cb, ctx, 0);
    if (ret < 0) {
        CAM_ERROR("uvc_start_streaming failed, %d %s, fmt_idx=%d, frame_idx=%d", ret,
                  uvc_strerror(ret), priv->ctrl.bFormatIndex, priv->ctrl.bFrameIndex);
        priv->cb = nullptr;
        return -2;
    }
    return 0;
}

void op_stop_streaming(uvc_cli_ctx* ctx) {
    libuvc_priv* priv = checked_priv(ctx);
    if (priv == nullptr) {
        return;
    }
    // A null devh means the device is not open, so there is nothing to stop. cb is left set.
    if (priv->devh != nullptr) {
        // Returns after libuvc's capture thread has been joined.
        uvc_stop_streaming(priv->devh);
    }
}

int op_control_transfer(uvc_cli_ctx* ctx, uint8_t request_type, uint8_t request, uint16_t value,
                        uint16_t index, uint8_t* data, uint16_t length) {
    libuvc_priv* priv = checked_priv(ctx);
    if (priv == nullptr) {
        return -1;
    }
    if (priv->devh == nullptr) {
        CAM_ERROR("libusb_control_transfer failed, ret=%d, %s", LIBUSB_ERROR_NO_DEVICE,
                  libusb_error_name(LIBUSB_ERROR_NO_DEVICE));
        return LIBUSB_ERROR_NO_DEVICE;
    }
    // Goes directly to the libusb handle beneath libuvc, with a 5000 ms timeout. The libusb result
    // is returned as is: the byte count transferred, or a negative error.
    int ret = libusb_control_transfer(uvc_get_libusb_handle(priv->devh), request_type, request,
                                      value, index, data, length, 5000);
    if (ret < 0) {
        CAM_ERROR("libusb_control_transfer failed, ret=%d, %s", ret, libusb_error_name(ret));
    }
    return ret;
}

int op_get_device_speed(uvc_cli_ctx* ctx) {
    libuvc_priv* priv = ctx != nullptr ? priv_of(ctx) : nullptr;
    // udev is set only between a successful op_open and op_close, so outside that window the
    // answer is LIBUSB_ERROR_NO_DEVICE.
    if (priv == nullptr || priv->udev == nullptr) {
        return LIBUSB_ERROR_NO_DEVICE;
    }
    return libusb_get_device_speed(priv->udev);
}

int op_get_device_descriptor(uvc_cli_ctx* ctx, uint8_t out[18]) {
    libuvc_priv* priv = ctx != nullptr ? priv_of(ctx) : nullptr;
    if (priv == nullptr || priv->udev == nullptr) {
        return LIBUSB_ERROR_NO_DEVICE;
    }
    libusb_device_descriptor d{};
    int ret = libusb_get_device_descriptor(priv->udev, &d);
    if (ret < 0) {
        return ret;
    }
    // Rebuilds the 18-byte wire form from libusb's parsed fields, with 16-bit fields stored low
    // byte first. For example, idVendor 0x1234 becomes 0x34 then 0x12.
    const uint8_t bytes[18] = {d.bLength,
                               d.bDescriptorType,
                               static_cast<uint8_t>(d.bcdUSB),
                               static_cast<uint8_t>(d.bcdUSB >> 8),
                               d.bDeviceClass,
                               d.bDeviceSubClass,
                               d.bDeviceProtocol,
                               d.bMaxPacketSize0,
                               static_cast<uint8_t>(d.idVendor),
                               static_cast<uint8_t>(d.idVendor >> 8),
                               static_cast<uint8_t>(d.idProduct),
                               static_cast<uint8_t>(d.idProduct >> 8),
                               static_cast<uint8_t>(d.bcdDevice),
                               static_cast<uint8_t>(d.bcdDevice >> 8),
                               d.iManufacturer,
                               d.iProduct,
                               d.iSerialNumber,
                               d.bNumConfigurations};
    memcpy(out, bytes, sizeof(bytes));
    return 0;
}

// The raw bytes come from the device itself: the index of the active
// configuration is found among the parsed ones, then read whole.
int op_get_active_config_descriptor(uvc_cli_ctx* ctx, const uint8_t** bytes) {
    // Needs an open handle as well as udev, because the bytes are read from the device with a
    // control request.
    libuvc_priv* priv = ctx != nullptr ? priv_of(ctx) : nullptr;
    if (priv == nullptr || priv->udev == nullptr || priv->devh == nullptr || bytes == nullptr) {
        return LIBUSB_ERROR_NO_DEVICE;
    }
    // The first successful call reads the descriptor and keeps it. Later calls before op_close
    // return the same buffer and length.
    if (priv->config == nullptr) {
        libusb_config_descriptor* active = nullptr;
        int ret = libusb_get_active_config_descriptor(priv->udev, &active);
        if (ret < 0) {
            return ret;
        }
        uint8_t value = active->bConfigurationValue;
        uint16_t total = active->wTotalLength;
        libusb_free_config_descriptor(active);
        libusb_device_descriptor d{};
        // d starts zeroed, so if this read fails bNumConfigurations is 0, the loop does not run,
        // and the result is LIBUSB_ERROR_NOT_FOUND.
        libusb_get_device_descriptor(priv->udev, &d);
        int index = -1;
        // libusb_get_descriptor takes a configuration index, not its value, so the index whose
        // bConfigurationValue matches the active one is looked up. Example: active value 1 found
        // at index 0 gives index 0.
        for (uint8_t i = 0; i < d.bNumConfigurations && index < 0; ++i) {
            libusb_config_descriptor* config = nullptr;
            if (libusb_get_config_descriptor(priv->udev, i, &config) == 0) {
                if (config->bConfigurationValue == value) {
                    index = i;
                }
                libusb_free_config_descriptor(config);
            }
        }
        if (index < 0 || total < LIBUSB_DT_CONFIG_SIZE) {
            return LIBUSB_ERROR_NOT_FOUND;
        }
        uint8_t* buffer = static_cast<uint8_t*>(malloc(total));
        if (buffer == nullptr) {
            return LIBUSB_ERROR_NO_MEM;
        }
        ret = libusb_get_descriptor(uvc_get_libusb_handle(priv->devh), LIBUSB_DT_CONFIG,
                                    static_cast<uint8_t>(index), buffer, total);
        // A read shorter than the configuration header is refused. Otherwise the length actually
        // read is kept, even if it is less than wTotalLength.
        if (ret < LIBUSB_DT_CONFIG_SIZE) {
            free(buffer);
            return ret < 0 ? ret : LIBUSB_ERROR_IO;
        }
        priv->config = buffer;
        priv->config_len = ret;
    }
    *bytes = priv->config;
    return priv->config_len;
}

// Needs no client context, so it can be asked before one exists. Both outputs are 0 when the
// descriptor cannot be read.
int op_device_ids(libusb_device* udev, uint16_t* vendor, uint16_t* product) {
    libusb_device_descriptor desc{};
    int ret =
        udev != nullptr ? libusb_get_device_descriptor(udev, &desc) : LIBUSB_ERROR_INVALID_PARAM;
    *vendor = ret == 0 ? desc.idVendor : 0;
    *product = ret == 0 ? desc.idProduct : 0;
    return ret;
}

}  // namespace

// Initialised by position, so the entries must follow the member order of uvc_cli_backend.
// ctx_priv_size is how much the client allocates for libuvc_priv behind the context.
extern "C" const uvc_cli_backend g_libuvc_backend = {
    "libuvc_backend",
    sizeof(libuvc_priv),
    op_init,
    op_deinit,
    op_open,
    op_close,
    op_control_transfer,
    op_probe,
    op_get_probe_pixel_format,
    op_get_probe_frame_size,
    op_start_streaming,
    op_stop_streaming,
    op_describe,
    op_get_device_speed,
    op_get_device_descriptor,
    op_get_active_config_descriptor,
    op_device_ids,
};
