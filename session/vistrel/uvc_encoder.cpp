#include "uvc_encoder.h"

#include <new>

#include "camera_log.h"
#include "uvc_cli_backend.h"

uvc_encoder* uvc_encoder_init(int width, int height, int pix_fmt) {
    int format;
    if (pix_fmt == UVC_CLI_PIX_FMT_YUYV) {
        format = UVC_COMPRESS_RAW;
    } else if (pix_fmt == UVC_CLI_PIX_FMT_MJPEG) {
        format = UVC_COMPRESS_MJPEG;
    } else {
        CAM_ERROR("no encoder for pixel format %d", pix_fmt);
        return nullptr;
    }
    return new (std::nothrow) uvc_encoder{format, width, height, pix_fmt};
}

void uvc_encoder_deinit(uvc_encoder* encoder) {
    delete encoder;
}

int uvc_encoder_encode(uvc_encoder* encoder, const uint8_t* frame, size_t length,
                       const uint8_t** out) {
    if (encoder == nullptr || frame == nullptr || out == nullptr || length > 0x7fffffff) {
        return -1;
    }
    *out = frame;
    return static_cast<int>(length);
}
