// H.264 pictures from YUYV frames with the x264 software encoder.
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

// x264.h needs the fixed-width integer types declared before it.
#include <x264.h>

#include "camera_log.h"
#include "uvc_encoder.h"

namespace {

// The base encoder comes first so the cast back from uvc_base_encoder works. picture_made is set
// only after x264_picture_alloc succeeds, so free cleans only a picture that was allocated. nals
// is filled by each encode call, and out holds the head followed by the NAL payloads.
struct camera_h264_t {
    uvc_base_encoder base;
    x264_t* encoder;
    x264_param_t* param;
    x264_picture_t* picture;
    bool picture_made;
    x264_nal_t* nals;
    uint8_t* out;
    size_t capacity;
};

// Passes only x264 errors and warnings on, at INFO level. Text is cut at 1023 characters, and
// trailing line ends are trimmed because CAMERA_LOG adds its own. priv is the encoder, through
// p_log_private.
void avc_sw_log(void* priv, int level, const char* format, va_list args) {
    if (level != X264_LOG_ERROR && level != X264_LOG_WARNING) {
        return;
    }
    char text[1024];
    vsnprintf(text, sizeof(text), format, args);
    size_t n = strlen(text);
    while (n > 0 && (text[n - 1] == '\n' || text[n - 1] == '\r')) {
        text[--n] = '\0';
    }
    CAM_INFO("priv:%p %s.", priv, text);
}

// Also called on every init failure, with fields still null from calloc for steps not yet reached.
void avc_sw_free(uvc_base_encoder* base) {
    auto* e = reinterpret_cast<camera_h264_t*>(base);
    if (e == nullptr) {
        return;
    }
    if (e->encoder != nullptr) {
        x264_encoder_close(e->encoder);
    }
    if (e->picture_made) {
        x264_picture_clean(e->picture);
    }
    free(e->picture);
    if (e->param != nullptr) {
        x264_param_cleanup(e->param);
    }
    free(e->param);
    free(e->out);
    free(e);
}

// Returns -1 on bad input or failure, else head plus payload length, with *out pointing into
// e->out. At 1280x720 the input must hold 1280 × 720 × 2 = 1843200 bytes.
int avc_sw_encode(uvc_base_encoder* base, const uint8_t* in, size_t length, const uint8_t** out) {
    auto* e = reinterpret_cast<camera_h264_t*>(base);
    const size_t need = static_cast<size_t>(e->base.width) * e->base.height * 2;
    if (in == nullptr || out == nullptr || length < need) {
        CAM_WARN("avc_sw_encode len:%d is not enough.", static_cast<int>(length));
        return -1;
    }
    x264_picture_t* pic = e->picture;
    pic->img.i_csp = X264_CSP_YUYV;
    pic->img.i_stride[0] = static_cast<int>(2 * e->base.width);
    // YUYV is packed into one plane, so the other strides are zero.
    pic->img.i_stride[1] = 0;
    pic->img.i_stride[2] = 0;
    // x264 takes the picture into a frame of its own (unpacking YUYV as it
    // goes) before it returns: it reads the camera's frame where it lies,
    // without a copy of ours in between.
    uint8_t* const own = pic->img.plane[0];
    pic->img.plane[0] = const_cast<uint8_t*>(in);
    pic->i_type = X264_TYPE_AUTO;
    x264_picture_t encoded;
    int count = 0;
    int ret = x264_encoder_encode(e->encoder, &e->nals, &count, pic, &encoded);
    // x264's own plane is put back before any return, so x264_picture_clean in free releases the
    // buffer x264 allocated.
    pic->img.plane[0] = own;
    if (ret < 0) {
        CAM_ERROR("x264_encoder_encode failed, ret:%d", ret);
        return -1;
    }
    // Advances by one per successful frame, in units of 1/i_fps_num.
    pic->i_pts++;
    size_t used = 0;
    // When count is 0, only the head is returned, with a payload length of 0.
    for (int i = 0; i < count; ++i) {
        size_t size = static_cast<size_t>(e->nals[i].i_payload);
        if (!uvc_avc_reserve(&e->out, &e->capacity, used, size, "sw_pack")) {
            return -1;
        }
        memcpy(e->out + UVC_AVC_HEAD_LEN + used, e->nals[i].p_payload, size);
        used += size;
    }
    uvc_avc_put_head(e->out, e->base.width, e->base.height, static_cast<uint32_t>(used));
    *out = e->out;
    return static_cast<int>(used + UVC_AVC_HEAD_LEN);
}

}  // namespace

// Any failure frees what was made so far and returns null. A rate of 0 becomes 1. Example: 320 ×
// 240 × 15 caps 2000000 at 1152000, giving i_bitrate 1152 and a VBV maximum of 1382.
uvc_base_encoder* avc_sw_encoder_init(uint32_t width, uint32_t height, uint32_t rate,
                                      uint32_t bit_rate) {
    auto* e = static_cast<camera_h264_t*>(calloc(1, sizeof(camera_h264_t)));
    if (e == nullptr) {
        CAM_ERROR("malloc for camera_h264_t failed");
        return nullptr;
    }
    e->param = static_cast<x264_param_t*>(calloc(1, sizeof(x264_param_t)));
    if (e->param == nullptr) {
        CAM_ERROR("malloc for x264_param_t failed");
        avc_sw_free(&e->base);
        return nullptr;
    }
    CAM_INFO("uvc_avc_init param:%p len:%d.", static_cast<void*>(e->param),
             static_cast<int>(sizeof(x264_param_t)));
    e->picture = static_cast<x264_picture_t*>(calloc(1, sizeof(x264_picture_t)));
    if (e->picture == nullptr) {
        CAM_ERROR("malloc for x264_picture_t failed");
        avc_sw_free(&e->base);
        return nullptr;
    }
    if (rate == 0) {
        rate = 1;
    }
    uint64_t cap = static_cast<uint64_t>(width) * height * rate;
    if (bit_rate > cap) {
        bit_rate = static_cast<uint32_t>(cap);
    }
    x264_param_t* p = e->param;
    // The preset is applied first; the fields below override it.
    x264_param_default_preset(p, "ultrafast", "zerolatency");
    p->i_csp = X264_CSP_YUYV;
    p->i_width = static_cast<int>(width);
    p->i_height = static_cast<int>(height);
    p->i_keyint_max = 100;
    p->i_bframe = 0;
    p->i_threads = 2;
    p->rc.i_lookahead = 0;
    p->rc.b_mb_tree = 0;
    p->i_fps_num = rate;
    p->i_fps_den = 1;
    // Repeats the stream headers at each keyframe, so a decoder can start there.
    p->b_repeat_headers = 1;
    p->b_cabac = 0;
    p->rc.i_rc_method = X264_RC_ABR;
    // x264 takes kilobits per second, hence the division by 1000.
    p->rc.i_bitrate = static_cast<int>(bit_rate / 1000);
    p->rc.i_vbv_max_bitrate = static_cast<int>(static_cast<uint64_t>(bit_rate) * 12 / 10 / 1000);
    p->pf_log = avc_sw_log;
    p->p_log_private = e;
    p->i_log_level = X264_LOG_WARNING;
    // The profile must allow the 4:2:2 input set by i_csp. A negative return means the parameters
    // do not fit it.
    if (x264_param_apply_profile(p, "high422") < 0) {
        CAM_ERROR("x264_param_apply_profile failed");
        avc_sw_free(&e->base);
        return nullptr;
    }
    if (x264_picture_alloc(e->picture, X264_CSP_YUYV, p->i_width, p->i_height) < 0) {
        CAM_ERROR("x264_picture_alloc failed");
        avc_sw_free(&e->base);
        return nullptr;
    }
    e->picture_made = true;
    // The encoder opens only after the picture exists, so every later failure path can clean both.
    e->encoder = x264_encoder_open(p);
    if (e->encoder == nullptr) {
        CAM_ERROR("x264_encoder_open failed");
        avc_sw_free(&e->base);
        return nullptr;
    }
    e->out = uvc_avc_alloc_out(width, height, &e->capacity);
    if (e->out == nullptr) {
        avc_sw_free(&e->base);
        return nullptr;
    }
    // The base is filled in last, once every resource exists.
    e->base = {UVC_COMPRESS_AVC, width, height, avc_sw_encode, avc_sw_free};
    CAM_INFO(
        "avc_sw_encoder_init success, encoder:%p fmt:YUYV422 width:%d height:%d rate:%d "
        "bitrate:%d.",
        static_cast<void*>(e), static_cast<int>(width), static_cast<int>(height),
        static_cast<int>(rate), static_cast<int>(bit_rate));
    return &e->base;
}
