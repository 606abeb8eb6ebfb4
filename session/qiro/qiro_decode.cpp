#define QIRO_LOG_MODULE "qiro_decode"
#include "qiro_decode.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/error.h>
#include <libavutil/frame.h>
}

#include "qiro_check.h"
#include "qiro_dump.h"
#include "qiro_log.h"
#include "qiro_manager.h"
#include "qiro_opengl_shader.h"
#include "qiro_render_process.h"

namespace {

const char* error_text(int code, char* buffer, size_t size) {
    av_strerror(code, buffer, size);
    return buffer;
}

void free_codec(qiro_codec** codec, const char* name, uint32_t display_id) {
    if (*codec == nullptr) {
        QIRO_LOG(QIRO_LOG_INFO, "decode->%s is NULL", name);
        return;
    }
    av_frame_free(&(*codec)->frame);
    avcodec_free_context(&(*codec)->context);
    avcodec_free_context(&(*codec)->context2);
    delete *codec;
    *codec = nullptr;
    QIRO_LOG(QIRO_LOG_INFO, "decode->%s free success, display_id[%d]", name, display_id);
}

// The software H.264 decoder with the threading the flag file asks for.
qiro_codec* ffmpeg_codec_init_software(qiro_presentation* presentation) {
    const AVCodec* codec = avcodec_find_decoder(AV_CODEC_ID_H264);
    if (codec == nullptr) {
        QIRO_LOG(QIRO_LOG_ERROR, "avcodec_find_decoder codec is NULL!");
        return nullptr;
    }
    AVCodecContext* context = avcodec_alloc_context3(codec);
    if (context == nullptr) {
        QIRO_LOG(QIRO_LOG_ERROR, "avcodec_alloc_context3 codec_ctx is NULL!");
        return nullptr;
    }
    QIRO_LOG(QIRO_LOG_INFO, "debug_mul_slice[%d]", presentation->multi_frame_or_slice);
    switch (presentation->multi_frame_or_slice) {
        case 1:
            context->thread_count = 1;
            context->thread_type = FF_THREAD_FRAME;
            break;
        case 2:
            context->thread_count = 2;
            context->thread_type = FF_THREAD_FRAME;
            g_pbo_cache_cnt = 3;
            break;
        case 20:
            context->thread_count = 2;
            context->thread_type = FF_THREAD_SLICE;
            break;
        case 100:
            context->thread_count = 0;
            context->thread_type = FF_THREAD_SLICE;
            break;
        default:
            context->thread_count = 2;
            context->thread_type = FF_THREAD_FRAME | FF_THREAD_SLICE;
            g_pbo_cache_cnt = 3;
            break;
    }
    const int ret = avcodec_open2(context, codec, nullptr);
    if (ret < 0) {
        QIRO_LOG(QIRO_LOG_ERROR, "avcodec_open2 fail, ret=%d", ret);
        avcodec_free_context(&context);
        return nullptr;
    }
    auto* wrapper = new qiro_codec{context, nullptr, av_frame_alloc()};
    if (wrapper->frame == nullptr) {
        QIRO_LOG(QIRO_LOG_ERROR, "qiro_malloc av_codec_444 is NULL!");
        avcodec_free_context(&wrapper->context);
        delete wrapper;
        return nullptr;
    }
    return wrapper;
}

// Hands one decoded picture to the renderer; the frame is a new reference
// that the renderer (or this function) releases.
int32_t qiro_video_codec_render(qiro_decode* decode, AVCodecContext* context, AVFrame* decoded) {
    qiro_presentation* presentation = decode->presentation;
    qiro_dump_yuv(decode, decoded, nullptr);
    AVFrame* frame = av_frame_clone(decoded);
    av_frame_unref(decoded);
    if (frame == nullptr) {
        QIRO_LOG(QIRO_LOG_ERROR, "av_frame_clone render_data->frame_yuv failed");
        return -1;
    }
    ++decode->shown;
    qiro_manager* manager = presentation->manager;
    if (presentation->is_queue_render != 0 && manager != nullptr &&
        manager->render_process != nullptr) {
        qiro_render_queue_draw(
            render_data_new(presentation, manager->render_process->thread, frame, nullptr));
        return 0;
    }
    (void)qiro_opengl_display(presentation, frame, nullptr, static_cast<uint32_t>(context->width),
                              static_cast<uint32_t>(context->height));
    av_frame_free(&frame);
    return 0;
}

// Sends one part and shows every picture the decoder has ready. A decoder
// that needs more input first (frame threading) gives the picture with a
// later part: that is no failure, and no picture is lost.
int32_t qiro_video_codec_decoder(qiro_decode* decode, qiro_codec* codec, const uint8_t* data,
                                 uint32_t len) {
    char text[AV_ERROR_MAX_STRING_SIZE];
    if (data == nullptr || len == 0 || len > INT32_MAX - AV_INPUT_BUFFER_PADDING_SIZE) {
        QIRO_LOG(QIRO_LOG_ERROR, "display_id[%d]: empty or oversized part of %u bytes",
                 decode->presentation->qiro_display_id, len);
        return -1;
    }
    qiro_dump_h264(decode, data, len, 0);
    AVPacket* packet = av_packet_alloc();
    // The decoder reads past the end of its input: the part is copied into
    // a packet with FFmpeg's zeroed padding behind it.
    if (packet == nullptr || av_new_packet(packet, static_cast<int>(len)) != 0) {
        av_packet_free(&packet);
        return -1;
    }
    memcpy(packet->data, data, len);
    int ret = avcodec_send_packet(codec->context, packet);
    av_packet_free(&packet);
    if (ret < 0) {
        QIRO_LOG(QIRO_LOG_ERROR, "Error during avcodec_send_packet ret_value[%d], errbuf[%s]\n",
                 ret, error_text(ret, text, sizeof(text)));
        return ret;
    }
    while (true) {
        ret = avcodec_receive_frame(codec->context, codec->frame);
        if (ret == AVERROR(EAGAIN) || ret == AVERROR_EOF) {
            return 0;
        }
        if (ret < 0) {
            QIRO_LOG(QIRO_LOG_ERROR, "Failed to avcodec_receive_frame ret_value[%d], errbuf[%s]\n",
                     ret, error_text(ret, text, sizeof(text)));
            return ret;
        }
        if (qiro_video_codec_render(decode, codec->context, codec->frame) != 0) {
            return -1;
        }
    }
}

}  // namespace

qiro_decode* qiro_decode_init(qiro_presentation* presentation) {
    QIRO_CHECK_TEXT(presentation != nullptr, "NULL != presentation");
    QIRO_CHECK_TEXT(presentation->manager != nullptr, "NULL != presentation->manager");
    auto* decode = new qiro_decode{};
    decode->presentation = presentation;
    decode->qiro_code_format = static_cast<uint8_t>(presentation->qiro_code_format);
    QIRO_LOG(QIRO_LOG_INFO, "qiro_code_format[%d], display_id[%d], is_420_soft:[%d]",
             decode->qiro_code_format, presentation->qiro_display_id, presentation->is_420_soft);
    bool ok = true;
    switch (decode->qiro_code_format) {
        case 1:
            if (presentation->is_420_soft != 0) {
                decode->av_codec_420 = ffmpeg_codec_init_software(presentation);
            }
            if (decode->av_codec_420 == nullptr) {
                QIRO_LOG(QIRO_LOG_ERROR, "ffmpeg_codec_init_420 is NULL!");
                ok = presentation->manager->qiro_code_format != 1;
            }
            break;
        case 2:
            decode->av_codec_444 = ffmpeg_codec_init_software(presentation);
            if (decode->av_codec_444 == nullptr) {
                QIRO_LOG(QIRO_LOG_ERROR, "ffmpeg_codec_init_444 is NULL!");
                ok = false;
            }
            break;
        case 3:
            QIRO_LOG(QIRO_LOG_ERROR, "ffmpeg_codec_uninit_double_420 is NULL!");
            ok = false;
            break;
        default:
            break;
    }
    if (!ok) {
        QIRO_LOG(QIRO_LOG_ERROR, "ffmpeg codec init fail.");
        free_codec(&decode->av_codec_420, "av_codec_420", presentation->qiro_display_id);
        free_codec(&decode->av_codec_444, "av_codec_444", presentation->qiro_display_id);
        delete decode;
        return nullptr;
    }
    QIRO_LOG(QIRO_LOG_INFO,
             "decode thread init success, qiro_code_format[%d], debug_no_help_thread_vaapi[%d], "
             "display_id[%d]",
             decode->qiro_code_format, 0, presentation->qiro_display_id);
    return decode;
}

int32_t qiro_decode_uninit(qiro_decode* decode) {
    if (decode == nullptr) {
        return 0;
    }
    qiro_presentation* presentation = decode->presentation;
    const uint32_t display_id = presentation->qiro_display_id;
    QIRO_LOG(QIRO_LOG_INFO, "display_id[%d]", display_id);
    qiro_manager* manager = presentation->manager;
    if (presentation->is_queue_render != 0 && manager != nullptr &&
        manager->render_process != nullptr) {
        qiro_render_queue(manager->render_process->thread, &qiro_opengl_uninit_apc, presentation);
    } else {
        qiro_opengl_uninit(presentation);
    }
    free_codec(&decode->av_codec_420, "av_codec_420", display_id);
    free_codec(&decode->av_codec_444, "av_codec_444", display_id);
    free_codec(&decode->av_codec_double420, "av_codec_double420", display_id);
    QIRO_LOG(QIRO_LOG_INFO, "qiro_decode_uninit seccuss. display_id[%d]", display_id);
    delete decode;
    return 0;
}

int32_t qiro_video_codec_decode_420(qiro_decode* decode, const uint8_t* data, uint32_t len) {
    QIRO_CHECK(decode);
    if (decode->av_codec_420 == nullptr) {
        QIRO_LOG(QIRO_LOG_ERROR, "display_id[%d]: no 4:2:0 decoder, sample refused",
                 decode->presentation->qiro_display_id);
        return -1;
    }
    ++decode->sequence;
    return qiro_video_codec_decoder(decode, decode->av_codec_420, data, len);
}

int32_t qiro_video_codec_decode_444(qiro_decode* decode, const uint8_t* data, uint32_t len) {
    QIRO_CHECK(decode);
    if (decode->av_codec_444 == nullptr) {
        QIRO_LOG(QIRO_LOG_ERROR, "display_id[%d]: no 4:4:4 decoder, sample refused",
                 decode->presentation->qiro_display_id);
        return -1;
    }
    ++decode->sequence;
    return qiro_video_codec_decoder(decode, decode->av_codec_444, data, len);
}
