/*
 * Builds the wrapper a stream encodes its frames through and picks its inner encoder by format.
 * JPEG, gray and binarization go to the software JPEG encoder. H.264 tries the hardware encoder
 * when asked, then the software one. Any other format gets a pass-through that hands the input
 * back unchanged. When a gray, binarized or H.264 encoder cannot be made, the wrapper falls back
 * to colour JPEG. After init, every call goes through the inner encoder's function pointers, so
 * encode and deinit work the same for each kind, while the H.264 helpers size, head and grow the
 * output buffers those encoders use.
 */
#include "uvc_encoder.h"

#include <climits>
#include <cstdlib>
#include <cstring>

#include "camera_log.h"

namespace {

// Pass-through encode: *out is pointed at the caller's input, so the result lives only as long as
// that buffer. Lengths above INT_MAX are refused because the length is returned as int.
int base_encode(uvc_base_encoder* encoder, const uint8_t* in, size_t length, const uint8_t** out) {
    if (encoder == nullptr || in == nullptr || length == 0 || length > INT_MAX) {
        return 0;
    }
    *out = in;
    return static_cast<int>(length);
}

// The pass-through encoder holds nothing besides itself, so freeing it is a single free.
void base_free(uvc_base_encoder* encoder) {
    free(encoder);
}

// Fallback encoder: colour JPEG at the quality of the stream's clarity level, with 90 passed as
// the threshold.
uvc_base_encoder* colour_jpeg(const uvc_encoder_param* param) {
    return jpeg_sw_encoder_init(UVC_COMPRESS_JPEG, param->width, param->height,
                                uvc_get_jpeg_bit_rate(param->qty), 90);
}

}  // namespace

// Maps clarity levels in bands: 1 to 10 give 62 to 80 in steps of 2, 11 to 20 give 81 to 90, and
// 21 to 40 stay at 90. For example, level 5 gives 70 and level 15 gives 85. Level 0 and anything
// above 40 give 0, and only the latter is logged.
int uvc_get_jpeg_bit_rate(uint32_t level) {
    if (level == 0) {
        return 0;
    }
    if (level <= 10) {
        return 60 + 2 * static_cast<int>(level);
    }
    if (level <= 20) {
        return 70 + static_cast<int>(level);
    }
    if (level <= 40) {
        return 90;
    }
    CAM_ERROR("uvc_get_jpeg_bit_rate param illegal, set bit_rate to 0.");
    return 0;
}

// Bit rate is width × height × rate × level / 100. For example, 1280x720 at 30 fps and level 20
// gives 552,960,000 / 100 = 5,529,600.
uint32_t uvc_avc_bit_rate(uint32_t width, uint32_t height, uint32_t rate, uint32_t qty) {
    // Camera sizes are 16-bit and the rate and level small: 64 bits hold the
    // product, which 32 bits do not from 2560x1440 at 30 fps and level 40 on.
    uint64_t bits = static_cast<uint64_t>(width) * height * rate * qty / 100;
    return bits > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(bits);
}

// Pictures larger than 640x480 in both directions start at half a byte per pixel, others at a byte
// per pixel, each plus 16384. So 1280x720 gives 460800 + 16384 = 477184, and 640x480 gives 307200
// + 16384 = 323584.
size_t uvc_avc_out_capacity(uint32_t width, uint32_t height) {
    size_t pixels = static_cast<size_t>(width) * height;
    if (width > 640 && height > 480) {
        return pixels / 2 + 16384;
    }
    return pixels + 16384;
}

uint8_t* uvc_avc_alloc_out(uint32_t width, uint32_t height, size_t* capacity) {
    *capacity = uvc_avc_out_capacity(width, height);
    // The 28 head bytes are added on top of the capacity, so the capacity counts payload only.
    // *capacity is set even when the allocation fails.
    auto* out = static_cast<uint8_t*>(calloc(1, *capacity + UVC_AVC_HEAD_LEN));
    if (out == nullptr) {
        CAM_ERROR("out buffer malloc failed");
    }
    return out;
}

void uvc_avc_put_head(uint8_t* head, uint32_t width, uint32_t height, uint32_t payload) {
    // Four little-endian u32 fields in order: width, height, the constant 1 and the payload
    // length. The remaining 12 of the 28 bytes stay zero from the memset.
    const uint32_t fields[4] = {width, height, 1, payload};
    memset(head, 0, UVC_AVC_HEAD_LEN);
    for (int i = 0; i < 4; ++i) {
        for (int b = 0; b < 4; ++b) {
            head[4 * i + b] = static_cast<uint8_t>(fields[i] >> (8 * b));
        }
    }
}

bool uvc_avc_reserve(uint8_t** buffer, size_t* capacity, size_t used, size_t more,
                     const char* who) {
    if (used + more <= *capacity) {
        return true;
    }
    // Grows by exactly `more` beyond the old capacity, which covers used + more as long as used
    // does not exceed the capacity. For example, capacity 477184, used 470000 and more 10000 grows
    // to 487184.
    size_t grown = *capacity + more;
    uint8_t* bigger = static_cast<uint8_t*>(realloc(*buffer, grown + UVC_AVC_HEAD_LEN));
    // On failure realloc leaves the old block in place, so *buffer and *capacity still describe
    // the same allocation as before.
    if (bigger == nullptr) {
        CAM_ERROR("out buffer malloc failed, len:%lu", static_cast<unsigned long>(grown));
        return false;
    }
    *buffer = bigger;
    *capacity = grown;
    // A successful growth is logged too, at error level, with the caller's name.
    CAM_ERROR("%s buffer realloc success, len:%lu", who, static_cast<unsigned long>(grown));
    return true;
}

uvc_base_encoder* uvc_base_encoder_init(uint32_t format, uint32_t width, uint32_t height) {
    auto* encoder = static_cast<uvc_base_encoder*>(calloc(1, sizeof(uvc_base_encoder)));
    if (encoder == nullptr) {
        CAM_ERROR("malloc for uvc_base_encoder failed");
        return nullptr;
    }
    *encoder = {format, width, height, base_encode, base_free};
    return encoder;
}

uvc_encoder* uvc_encoder_init(const uvc_encoder_param* param) {
    if (param == nullptr || param->width == 0 || param->height == 0) {
        CAM_ERROR("jpeg_encoder_init invalid param, w:%d h:%d f:%d.",
                  param != nullptr ? static_cast<int>(param->width) : 0,
                  param != nullptr ? static_cast<int>(param->height) : 0,
                  param != nullptr ? param->fmt : -1);
        return nullptr;
    }
    // calloc leaves inner null, which the H.264 branch relies on when no hardware encoder is
    // tried.
    auto* encoder = static_cast<uvc_encoder*>(calloc(1, sizeof(uvc_encoder)));
    if (encoder == nullptr) {
        CAM_ERROR("jpeg_encoder_init malloc failed.");
        return nullptr;
    }
    encoder->hw = param->hw;
    encoder->rate = param->rate;
    CAM_INFO("uvc encoder init, width:%d height:%d fmt:%d hw:%d rate:%d qty:%d",
             static_cast<int>(param->width), static_cast<int>(param->height), param->fmt, param->hw,
             static_cast<int>(param->rate), static_cast<int>(param->qty));
    // Format selects the inner encoder; JPEG, gray and binarization share the software JPEG
    // encoder, with the mode passed as its format.
    switch (param->fmt) {
        case UVC_COMPRESS_JPEG:
        case UVC_COMPRESS_GRAY:
        case UVC_COMPRESS_BINARIZATION:
            encoder->inner =
                jpeg_sw_encoder_init(static_cast<uint32_t>(param->fmt), param->width, param->height,
                                     uvc_get_jpeg_bit_rate(param->qty), 90);
            break;
        case UVC_COMPRESS_AVC:
        case UVC_COMPRESS_AVC_HW: {
            uint32_t bits = uvc_avc_bit_rate(param->width, param->height, param->rate, param->qty);
            // Hardware H.264 is tried only when hw is nonzero; the software encoder is tried next
            // whenever inner is still null.
            if (param->hw != 0) {
                encoder->inner =
                    avc_hw_encoder_init(param->width, param->height, param->rate, bits);
            }
            if (encoder->inner == nullptr) {
                encoder->inner =
                    avc_sw_encoder_init(param->width, param->height, param->rate, bits);
            }
            break;
        }
        // Raw, MJPEG and any other value get the pass-through encoder and return here, skipping
        // the colour JPEG fallback below.
        default:
            encoder->inner = uvc_base_encoder_init(static_cast<uint32_t>(param->fmt), param->width,
                                                   param->height);
            if (encoder->inner == nullptr) {
                CAM_ERROR("jpeg_encoder_init base encoder failed.");
                free(encoder);
                return nullptr;
            }
            return encoder;
    }
    // A failed gray, binarized or H.264 encoder falls back to colour JPEG and clears hw, since no
    // hardware encoder runs then. A failed plain JPEG encoder is not retried.
    if (encoder->inner == nullptr && param->fmt != UVC_COMPRESS_JPEG) {
        encoder->hw = 0;
        encoder->inner = colour_jpeg(param);
        if (encoder->inner == nullptr) {
            CAM_ERROR("jpeg_encoder_init sw encoder failed.");
        }
    }
    if (encoder->inner == nullptr) {
        free(encoder);
        return nullptr;
    }
    return encoder;
}

// Returns 0 for any missing argument or missing encode function; otherwise returns whatever the
// inner encoder returns.
int uvc_encoder_encode(uvc_encoder* encoder, const uint8_t* in, size_t length,
                       const uint8_t** out) {
    if (encoder == nullptr || encoder->inner == nullptr || in == nullptr || length == 0 ||
        out == nullptr) {
        CAM_ERROR("uvc_encoder_encode invalide params, encoder:%p in:%p len:%d",
                  static_cast<void*>(encoder), static_cast<const void*>(in),
                  static_cast<int>(length));
        return 0;
    }
    if (encoder->inner->encode == nullptr) {
        return 0;
    }
    return encoder->inner->encode(encoder->inner, in, length, out);
}

// The inner encoder frees itself through its own pointer before the wrapper is freed; a null
// encoder is ignored.
void uvc_encoder_deinit(uvc_encoder* encoder) {
    if (encoder == nullptr) {
        return;
    }
    if (encoder->inner != nullptr && encoder->inner->free != nullptr) {
        encoder->inner->free(encoder->inner);
    }
    free(encoder);
}

// The getters report the inner encoder's format and size, giving -1 or 0 when there is no encoder.
int uvc_encoder_get_format(const uvc_encoder* encoder) {
    return encoder != nullptr && encoder->inner != nullptr
               ? static_cast<int>(encoder->inner->compress_format)
               : -1;
}

uint32_t uvc_encoder_get_frame_width(const uvc_encoder* encoder) {
    return encoder != nullptr && encoder->inner != nullptr ? encoder->inner->width : 0;
}

uint32_t uvc_encoder_get_frame_height(const uvc_encoder* encoder) {
    return encoder != nullptr && encoder->inner != nullptr ? encoder->inner->height : 0;
}
