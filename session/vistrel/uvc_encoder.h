// The encoders a stream sends its frames with: pass-through, JPEG (colour,
// gray, binarized) and H.264 (x264, or VA-API through libavcodec), behind one
// wrapper the frame pipeline calls.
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

// Bytes in front of the NAL units of an H.264 picture.
constexpr uint32_t UVC_AVC_HEAD_LEN = 28;

struct uvc_encoder_param {
    int32_t fmt;
    int32_t hw;
    uint32_t width;
    uint32_t height;
    uint32_t rate;
    uint32_t qty;
};

// What every inner encoder begins with.
struct uvc_base_encoder {
    uint32_t compress_format;
    uint32_t width;
    uint32_t height;
    // The encoded length with *out pointing at the bytes, or 0 or less.
    int (*encode)(uvc_base_encoder* encoder, const uint8_t* in, size_t length, const uint8_t** out);
    void (*free)(uvc_base_encoder* encoder);
};

struct uvc_encoder {
    uvc_base_encoder* inner;
    int32_t hw;
    uint32_t rate;
};

uvc_encoder* uvc_encoder_init(const uvc_encoder_param* param);
int uvc_encoder_encode(uvc_encoder* encoder, const uint8_t* in, size_t length, const uint8_t** out);
void uvc_encoder_deinit(uvc_encoder* encoder);
int uvc_encoder_get_format(const uvc_encoder* encoder);
uint32_t uvc_encoder_get_frame_width(const uvc_encoder* encoder);
uint32_t uvc_encoder_get_frame_height(const uvc_encoder* encoder);

// JPEG quality of a clarity level 0 to 40 (0 for anything else).
int uvc_get_jpeg_bit_rate(uint32_t level);
// H.264 bit rate of a picture size, rate and clarity level, in bits per
// second, worked out in 64 bits and held to what 32 bits carry.
uint32_t uvc_avc_bit_rate(uint32_t width, uint32_t height, uint32_t rate, uint32_t qty);
// Starting room of an H.264 output buffer, without the head.
size_t uvc_avc_out_capacity(uint32_t width, uint32_t height);

uvc_base_encoder* uvc_base_encoder_init(uint32_t format, uint32_t width, uint32_t height);
uvc_base_encoder* jpeg_sw_encoder_init(uint32_t format, uint32_t width, uint32_t height,
                                       int quality, int threshold);
void jpeg_sw_encoder_deinit(uvc_base_encoder* encoder);
uvc_base_encoder* avc_sw_encoder_init(uint32_t width, uint32_t height, uint32_t rate,
                                      uint32_t bit_rate);
uvc_base_encoder* avc_hw_encoder_init(uint32_t width, uint32_t height, uint32_t rate,
                                      uint32_t bit_rate);

// The output buffer of an H.264 encoder at its starting room (zeroed, head
// included) with that room in *capacity; null (logged) when it cannot be had.
uint8_t* uvc_avc_alloc_out(uint32_t width, uint32_t height, size_t* capacity);
// Writes the 28-byte head of an H.264 picture.
void uvc_avc_put_head(uint8_t* head, uint32_t width, uint32_t height, uint32_t payload);
// Makes room for `more` bytes behind `used` payload bytes of an H.264 buffer
// (head included in the allocation); false when it cannot grow.
bool uvc_avc_reserve(uint8_t** buffer, size_t* capacity, size_t used, size_t more, const char* who);
