// H.264 pictures from YUYV frames with the VA-API encoder of libavcodec.
// FFmpeg's log callback and level are process-wide and another plug-in of the
// host sets them, so this encoder leaves both alone.
extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/error.h>
#include <libavutil/hwcontext.h>
#include <libavutil/opt.h>
}

#include <cstdlib>
#include <cstring>

#include "camera_log.h"
#include "uvc_encoder.h"

namespace {

// The base encoder is the first member, so the uvc_base_encoder pointer that init hands out can be
// cast back to this struct. sw_frame is a CPU-side YUYV frame that each call fills and uploads to
// a VAAPI surface. out is reused across calls and holds a head of UVC_AVC_HEAD_LEN bytes followed
// by the H.264 payload, with capacity as its size. pts counts the frames submitted.
struct avc_hw_encoder {
    uvc_base_encoder base;
    AVFrame* sw_frame;
    AVPacket* packet;
    AVCodecContext* codec;
    AVBufferRef* device;
    uint8_t* out;
    size_t capacity;
    int64_t pts;
};

// Returns the caller's buffer, so the message can be built inline as a log argument.
const char* error_text(int error, char* text, size_t size) {
    av_strerror(error, text, size);
    return text;
}

// Every failure path of avc_hw_encoder_init ends here, with the fields that calloc left null for
// steps not yet reached. It also frees the struct itself.
void avc_hw_free(uvc_base_encoder* base) {
    auto* e = reinterpret_cast<avc_hw_encoder*>(base);
    if (e == nullptr) {
        return;
    }
    av_frame_free(&e->sw_frame);
    av_packet_free(&e->packet);
    free(e->out);
    av_buffer_unref(&e->device);
    avcodec_free_context(&e->codec);
    free(e);
}

// Builds a pool of VAAPI surfaces sized to the codec, with YUYV422 as the software format, and
// attaches it to the codec. Returns 0 or a negative AVERROR. Needs width and height to be set on
// the codec first.
int avc_set_hwframe_ctx(AVCodecContext* codec, AVBufferRef* device) {
    AVBufferRef* frames = av_hwframe_ctx_alloc(device);
    if (frames == nullptr) {
        CAM_ERROR("av_hwframe_ctx_alloc failed");
        return AVERROR(ENOMEM);
    }
    auto* ctx = reinterpret_cast<AVHWFramesContext*>(frames->data);
    ctx->format = AV_PIX_FMT_VAAPI;
    ctx->sw_format = AV_PIX_FMT_YUYV422;
    ctx->width = codec->width;
    ctx->height = codec->height;
    ctx->initial_pool_size = 20;
    int err = av_hwframe_ctx_init(frames);
    if (err < 0) {
        char text[AV_ERROR_MAX_STRING_SIZE];
        CAM_ERROR("av_hwframe_ctx_init failed,err:%s", error_text(err, text, sizeof(text)));
        av_buffer_unref(&frames);
        return err;
    }
    // The codec takes a second reference. The local one is dropped in every outcome, which leaves
    // the codec's reference as the only one.
    codec->hw_frames_ctx = av_buffer_ref(frames);
    err = codec->hw_frames_ctx != nullptr ? 0 : AVERROR(ENOMEM);
    av_buffer_unref(&frames);
    return err;
}

// Sends one frame and appends every packet it gives behind the head; the
// payload length, or a negative error.
int avc_encode_frame(avc_hw_encoder* e, AVFrame* frame) {
    int ret = av_frame_make_writable(frame);
    if (ret < 0) {
        CAM_ERROR("av_frame_make_writable failed, ret:%d", ret);
        return ret;
    }
    ret = avcodec_send_frame(e->codec, frame);
    if (ret < 0) {
        CAM_ERROR("avcodec_send_frame failed, ret:%d", ret);
        return ret;
    }
    // Counts payload bytes written after the head, across all packets of this one frame.
    size_t used = 0;
    for (;;) {
        ret = avcodec_receive_packet(e->codec, e->packet);
        // EAGAIN means the encoder wants more input, so the loop ends with what it has. If no
        // packet came out, this returns 0.
        if (ret == AVERROR(EAGAIN) || ret == AVERROR_EOF) {
            break;
        }
        if (ret < 0) {
            CAM_ERROR("avcodec_receive_packet failed, ret:%d len:%d.", ret, static_cast<int>(used));
            return ret;
        }
        size_t size = static_cast<size_t>(e->packet->size);
        // Makes room for size more bytes past used. If that is refused, the packet is released
        // before the error return so it is not held.
        if (!uvc_avc_reserve(&e->out, &e->capacity, used, size, "hw_pack")) {
            av_packet_unref(e->packet);
            return AVERROR(ENOMEM);
        }
        memcpy(e->out + UVC_AVC_HEAD_LEN + used, e->packet->data, size);
        used += size;
        // Unreferencing empties the packet so the same one can be reused on the next pass.
        av_packet_unref(e->packet);
    }
    return static_cast<int>(used);
}

// Returns -1 for bad arguments or a short frame, and 0 when a hardware step fails or no packet
// came out. Otherwise it returns head plus payload length, with *out pointing into e->out, which
// the next call overwrites. At 640x480 the input must hold at least 1280 × 480 = 614400 bytes.
int avc_hw_encode(uvc_base_encoder* base, const uint8_t* in, size_t length, const uint8_t** out) {
    auto* e = reinterpret_cast<avc_hw_encoder*>(base);
    const size_t row = static_cast<size_t>(e->base.width) * 2;
    if (in == nullptr || out == nullptr || length < row * e->base.height) {
        CAM_WARN("avc_hw_encode len:%d is not enough.", static_cast<int>(length));
        return -1;
    }
    // The copy is row by row because the sw_frame linesize, allocated with 32-byte alignment, may
    // be wider than width × 2.
    for (uint32_t y = 0; y < e->base.height; ++y) {
        memcpy(e->sw_frame->data[0] + static_cast<size_t>(e->sw_frame->linesize[0]) * y,
               in + row * y, row);
    }
    char text[AV_ERROR_MAX_STRING_SIZE];
    // A fresh frame per call takes a surface from the pool, and freeing it at the end gives the
    // surface back.
    AVFrame* hw_frame = av_frame_alloc();
    if (hw_frame == nullptr) {
        CAM_ERROR("av_frame_alloc sws farled!");
        return 0;
    }
    int result = 0;
    int err = av_hwframe_get_buffer(e->codec->hw_frames_ctx, hw_frame, 0);
    if (err < 0) {
        CAM_ERROR("av_hwframe_get_buffer err:%s", error_text(err, text, sizeof(text)));
    } else if ((err = av_hwframe_transfer_data(hw_frame, e->sw_frame, 0)) < 0) {
        CAM_ERROR("av_hwframe_transfer_data err:%s", error_text(err, text, sizeof(text)));
    } else {
        // pts rises by one per frame, in the codec's time_base of 1/rate.
        hw_frame->pts = e->pts++;
        int got = avc_encode_frame(e, hw_frame);
        if (got > 0) {
            // The head records width, height and payload length. The total returned adds
            // UVC_AVC_HEAD_LEN.
            uvc_avc_put_head(e->out, e->base.width, e->base.height, static_cast<uint32_t>(got));
            *out = e->out;
            result = got + static_cast<int>(UVC_AVC_HEAD_LEN);
        } else {
            CAM_ERROR("avc_encode_frame failed, ret:%d", got);
        }
    }
    av_frame_free(&hw_frame);
    return result;
}

}  // namespace

// Steps run in order: device, encoder, context, surface pool, open, CPU frame, packet, out buffer.
// Any failure frees everything made so far and returns null.
uvc_base_encoder* avc_hw_encoder_init(uint32_t width, uint32_t height, uint32_t rate,
                                      uint32_t bit_rate) {
    auto* e = static_cast<avc_hw_encoder*>(calloc(1, sizeof(avc_hw_encoder)));
    if (e == nullptr) {
        CAM_ERROR("malloc avc_hw_encoder failed");
        return nullptr;
    }
    // A rate of 1 doubles to 2 together with bit_rate, which saturates at UINT32_MAX. For example,
    // rate 1 at 500000 becomes rate 2 at 1000000. A rate of 0 stays 0 here and becomes 1 below.
    if (rate <= 1) {
        rate *= 2;
        bit_rate = bit_rate > UINT32_MAX / 2 ? UINT32_MAX : bit_rate * 2;
    }
    if (rate == 0) {
        rate = 1;
    }
    // Caps bit_rate at width × height × rate. For example, 640 × 480 × 2 = 614400, so 1000000 is
    // clamped to 614400.
    uint64_t cap = static_cast<uint64_t>(width) * height * rate;
    if (bit_rate > cap) {
        bit_rate = static_cast<uint32_t>(cap);
    }
    char text[AV_ERROR_MAX_STRING_SIZE];
    // Null device string and options: the default VAAPI device is opened.
    int err = av_hwdevice_ctx_create(&e->device, AV_HWDEVICE_TYPE_VAAPI, nullptr, nullptr, 0);
    if (err < 0) {
        CAM_ERROR("av_hwdevice_ctx_create failed, err:%s", error_text(err, text, sizeof(text)));
        avc_hw_free(&e->base);
        return nullptr;
    }
    const AVCodec* codec = avcodec_find_encoder_by_name("h264_vaapi");
    if (codec == nullptr) {
        CAM_ERROR("avcodec_find_encoder_by_name failed.");
        avc_hw_free(&e->base);
        return nullptr;
    }
    e->codec = avcodec_alloc_context3(codec);
    if (e->codec == nullptr) {
        CAM_ERROR("avcodec_alloc_context3 failed!");
        avc_hw_free(&e->base);
        return nullptr;
    }
    AVCodecContext* c = e->codec;
    c->bit_rate = bit_rate;
    // The peak rate is 1.2 times the target, for example 614400 gives 737280.
    c->rc_max_rate = static_cast<int64_t>(bit_rate) * 6 / 5;
    c->width = static_cast<int>(width);
    c->height = static_cast<int>(height);
    c->thread_count = 2;
    c->time_base = AVRational{1, static_cast<int>(rate)};
    c->framerate = AVRational{static_cast<int>(rate), 1};
    // A keyframe comes at least every 200 frames, and there are no B-frames.
    c->gop_size = 200;
    c->max_b_frames = 0;
    c->pix_fmt = AV_PIX_FMT_VAAPI;
    // The buffer is at least 1000000 bits. With a peak of 737280 it stays 1000000, and the initial
    // occupancy is 750000.
    c->rc_buffer_size = static_cast<int>(c->rc_max_rate < 1000000 ? 1000000 : c->rc_max_rate);
    c->rc_initial_buffer_occupancy = c->rc_buffer_size * 3 / 4;
    // The return values of these option settings are not checked.
    av_opt_set(c->priv_data, "preset", "fast", 0);
    av_opt_set(c->priv_data, "profile", "high", 0);
    av_opt_set(c->priv_data, "tune", "zerolatency", 0);
    // Must be attached before avcodec_open2 below, since pix_fmt is VAAPI.
    err = avc_set_hwframe_ctx(c, e->device);
    if (err < 0) {
        CAM_ERROR("set_hwframe_ctx fail, err:%s", error_text(err, text, sizeof(text)));
        avc_hw_free(&e->base);
        return nullptr;
    }
    err = avcodec_open2(c, codec, nullptr);
    if (err < 0) {
        CAM_ERROR("avcodec_open2 fail, err:%s", error_text(err, text, sizeof(text)));
        avc_hw_free(&e->base);
        return nullptr;
    }
    e->sw_frame = av_frame_alloc();
    if (e->sw_frame == nullptr) {
        CAM_ERROR("avc_avframe_creat farled!");
        avc_hw_free(&e->base);
        return nullptr;
    }
    e->sw_frame->format = AV_PIX_FMT_YUYV422;
    e->sw_frame->width = c->width;
    e->sw_frame->height = c->height;
    // Allocates the upload frame once; encode refills its rows on every call.
    err = av_frame_get_buffer(e->sw_frame, 32);
    if (err < 0) {
        CAM_ERROR("av_frame_get_buffer failed, ret:%d.", err);
        avc_hw_free(&e->base);
        return nullptr;
    }
    e->packet = av_packet_alloc();
    if (e->packet == nullptr) {
        CAM_ERROR("av_packet_alloc failed");
        avc_hw_free(&e->base);
        return nullptr;
    }
    e->out = uvc_avc_alloc_out(width, height, &e->capacity);
    if (e->out == nullptr) {
        avc_hw_free(&e->base);
        return nullptr;
    }
    // The base is filled in last, once every resource exists.
    e->base = {UVC_COMPRESS_AVC_HW, width, height, avc_hw_encode, avc_hw_free};
    CAM_INFO(
        "avc_hw_encoder_init success, encoder:%p fmt:VAAPI width:%d height:%d rate:%d "
        "bitrate:%d.",
        static_cast<void*>(e), static_cast<int>(width), static_cast<int>(height),
        static_cast<int>(rate), static_cast<int>(bit_rate));
    return &e->base;
}
