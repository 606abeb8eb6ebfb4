// The encoder a stream uses, made when it starts and freed after it stopped.
#pragma once

#include <cstddef>
#include <cstdint>

enum uvc_compress_format {
    UVC_COMPRESS_RAW = 0,
    UVC_COMPRESS_JPEG = 1,
    UVC_COMPRESS_GRAY = 2,
    UVC_COMPRESS_BINARIZATION = 3,
    UVC_COMPRESS_MJPEG = 4,
    UVC_COMPRESS_AVC = 5,
    UVC_COMPRESS_AVC_HW = 6,
};

struct uvc_encoder {
    int compress_format;
    int width;
    int height;
    int pix_fmt;
};

// Pass-through only so far: YUYV frames go out raw and MJPEG frames as
// captured. The JPEG and H.264 encoders and their choice by the camera policy
// are still missing here.
uvc_encoder* uvc_encoder_init(int width, int height, int pix_fmt);
void uvc_encoder_deinit(uvc_encoder* encoder);
// The encoded bytes (at *out) and their length, or 0 or less on failure.
int uvc_encoder_encode(uvc_encoder* encoder, const uint8_t* frame, size_t length,
                       const uint8_t** out);
