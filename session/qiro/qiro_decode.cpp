#define QIRO_LOG_MODULE "qiro_decode"
#include "qiro_decode.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavcodec/version.h>
#include <libavutil/cpu.h>
#include <libavutil/error.h>
#include <libavutil/frame.h>
#include <libavutil/hwcontext.h>
#include <libavutil/hwcontext_vaapi.h>
#include <libavutil/imgutils.h>
}

#include <va/va.h>
#include <va/va_x11.h>

#include <chrono>
#include <exception>
#include <new>

#include "qiro_check.h"
#include "qiro_dump.h"
#include "qiro_log.h"
#include "qiro_manager.h"
#include "qiro_opengl_shader.h"
#include "qiro_render_process.h"

std::atomic<qiro_hw_setup_t> g_qiro_hw_setup{&qiro_hw_setup_vaapi};
std::atomic<int> g_qiro_help_join_ms{3000};
std::atomic<qiro_ring_entered_t> g_qiro_ring_entered{nullptr};

namespace {

// The help-thread handshake of each display: the flag is raised when a
// second half waits for the help thread and lowered when it is done.
std::mutex g_help_mutex[2];
std::condition_variable g_help_cond[2];
int g_help_flag[2] = {0, 0};

void help_thread_start(uint32_t display) {
    std::lock_guard<std::mutex> lock(g_help_mutex[display & 1]);
    g_help_flag[display & 1] = 1;
    g_help_cond[display & 1].notify_all();
}

void help_thread_done(uint32_t display) {
    std::lock_guard<std::mutex> lock(g_help_mutex[display & 1]);
    g_help_flag[display & 1] = 0;
    g_help_cond[display & 1].notify_all();
}

void help_thread_wait_start(uint32_t display) {
    std::unique_lock<std::mutex> lock(g_help_mutex[display & 1]);
    g_help_cond[display & 1].wait(lock, [&] { return g_help_flag[display & 1] != 0; });
}

void help_thread_wait_done(uint32_t display) {
    std::unique_lock<std::mutex> lock(g_help_mutex[display & 1]);
    g_help_cond[display & 1].wait(lock, [&] { return g_help_flag[display & 1] == 0; });
}

AVPixelFormat choose_vaapi(AVCodecContext*, const AVPixelFormat*) {
    return AV_PIX_FMT_VAAPI;
}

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
    av_buffer_unref(&(*codec)->device);
    av_buffer_unref(&(*codec)->device2);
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
    if (presentation->use_pbo != 0) {
        context->get_buffer2 = &our_get_buffer;
        // The record the display's renderer will attach, known already: the
        // renderer's own attach then writes nothing while pictures decode.
        context->opaque = qiro_opengl_record(presentation->qiro_display_id);
#if LIBAVCODEC_VERSION_MAJOR < 60
        // The allocator may run on any frame thread, several at once (as it
        // always does from libavcodec 60 on). Unless told so, each frame
        // thread hands every picture's allocation to the thread that feeds
        // the decoder and waits for it, which holds that thread until the
        // picture is set up.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
        context->thread_safe_callbacks = 1;
#pragma GCC diagnostic pop
#endif
    }
    const int ret = avcodec_open2(context, codec, nullptr);
    if (ret < 0) {
        QIRO_LOG(QIRO_LOG_ERROR, "avcodec_open2 fail, ret=%d", ret);
        avcodec_free_context(&context);
        return nullptr;
    }
    auto* wrapper = new qiro_codec{context, nullptr, av_frame_alloc(), nullptr, nullptr};
    if (wrapper->frame == nullptr) {
        QIRO_LOG(QIRO_LOG_ERROR, "qiro_malloc av_codec_444 is NULL!");
        avcodec_free_context(&wrapper->context);
        delete wrapper;
        return nullptr;
    }
    return wrapper;
}

int32_t ffmpeg_vaapi_decode_packt(qiro_decode* decode, AVCodecContext* context, const uint8_t* data,
                                  uint32_t len, AVFrame** out);
int32_t qiro_video_codec_show(qiro_decode* decode, AVFrame* frame, AVFrame* frame2, uint32_t width,
                              uint32_t height);

// A context for the hardware decoder, opened; null on failure (logged).
AVCodecContext* ffmpeg_hw_context(AVBufferRef** device, const char* find_fail,
                                  const char* alloc_fail, const char* device_fail,
                                  const char* open_fail) {
    *device = nullptr;
    const AVCodec* codec = avcodec_find_decoder(AV_CODEC_ID_H264);
    if (codec == nullptr) {
        QIRO_LOG(QIRO_LOG_ERROR, "%s", find_fail);
        return nullptr;
    }
    AVCodecContext* context = avcodec_alloc_context3(codec);
    if (context == nullptr) {
        QIRO_LOG(QIRO_LOG_ERROR, "%s", alloc_fail);
        return nullptr;
    }
    // Frames are always reference-counted in this FFmpeg; there is no
    // "refcounted_frames" option left to set.
    if (g_qiro_hw_setup.load()(context, device) < 0) {
        QIRO_LOG(QIRO_LOG_ERROR, "%s", device_fail);
        avcodec_free_context(&context);
        return nullptr;
    }
    const int ret = avcodec_open2(context, codec, nullptr);
    if (ret < 0) {
        QIRO_LOG(QIRO_LOG_ERROR, open_fail, ret);
        avcodec_free_context(&context);
        av_buffer_unref(device);
        return nullptr;
    }
    return context;
}

// The 4:2:0 decoder on the VA-API device.
qiro_codec* ffmpeg_codec_init_420() {
    AVBufferRef* device = nullptr;
    AVCodecContext* context = ffmpeg_hw_context(
        &device, "avcodec_find_decoder codec is NULL!", "avcodec_alloc_context3 codec_ctx is NULL!",
        "hw_decoder_init 420", "avcodec_open2 fail, ret=%d");
    if (context == nullptr) {
        return nullptr;
    }
    auto* wrapper = new qiro_codec{context, nullptr, av_frame_alloc(), device, nullptr};
    if (wrapper->frame == nullptr) {
        QIRO_LOG(QIRO_LOG_ERROR, "qiro_malloc av_codec_420 is NULL!");
        free_codec(&wrapper, "av_codec_420", 0);
    }
    return wrapper;
}

void qiro_decode_thread_help(qiro_decode* decode);

// Two 4:2:0 decoders, each on its own VA-API device, and the help thread
// unless the flag file asks for one thread.
qiro_codec* ffmpeg_codec_init_double_420(qiro_decode* decode) {
    AVBufferRef* device = nullptr;
    AVBufferRef* device2 = nullptr;
    AVCodecContext* context = ffmpeg_hw_context(
        &device, "avcodec_find_decoder codec is NULL!", "avcodec_alloc_context3 codec_ctx is NULL!",
        "hw_decoder_init 420", "avcodec_open2 fail, ret=%d");
    if (context == nullptr) {
        return nullptr;
    }
    AVCodecContext* context2 =
        ffmpeg_hw_context(&device2, "avcodec_find_decoder codec2 is NULL!",
                          "avcodec_alloc_context3 codec_ctx2 is NULL!", "hw_decoder_init 2",
                          "avcodec_open2 2 fail, ret=%d");
    auto* wrapper = new qiro_codec{context, context2, av_frame_alloc(), device, device2};
    if (context2 == nullptr || wrapper->frame == nullptr) {
        free_codec(&wrapper, "av_codec_double420", decode->presentation->qiro_display_id);
        return nullptr;
    }
    if (decode->presentation->debug_no_help_thread_vaapi == 0) {
        decode->help_exited = 0;
        decode->help_running = 1;
        try {
            decode->help_thread = new std::thread(&qiro_decode_thread_help, decode);
        } catch (const std::exception& error) {
            QIRO_LOG(QIRO_LOG_ERROR, "pthread_create fail err[%s].", error.what());
            decode->help_running = 0;
            decode->help_exited = 1;
            free_codec(&wrapper, "av_codec_double420", decode->presentation->qiro_display_id);
            return nullptr;
        }
    }
    return wrapper;
}

void qiro_decode_thread_help(qiro_decode* decode) {
    QIRO_LOG(QIRO_LOG_INFO, "qiro_decode_thread_help start\n");
    const uint32_t display = decode->presentation->qiro_display_id;
    while (decode->help_running.load() != 0) {
        help_thread_wait_start(display);
        if (decode->help_running.load() != 0) {
            decode->help_result = ffmpeg_vaapi_decode_packt(
                decode, decode->av_codec_double420->context2, decode->help_data, decode->help_size,
                &decode->help_frame);
        }
        help_thread_done(display);
    }
    QIRO_LOG(QIRO_LOG_INFO, "qiro_decode_thread_help end\n");
    std::lock_guard<std::mutex> lock(decode->help_exit_mutex);
    decode->help_exited = 1;
    decode->help_exit_changed.notify_all();
}

// The halves of a double sample's payload; false when they do not lie in it.
bool split_double(const uint8_t* package, uint32_t total, const uint8_t** first,
                  uint32_t* first_len, const uint8_t** second, uint32_t* second_len) {
    if (package == nullptr || total < 16) {
        return false;
    }
    const uint32_t length =
        static_cast<uint32_t>(package[12]) | static_cast<uint32_t>(package[13]) << 8 |
        static_cast<uint32_t>(package[14]) << 16 | static_cast<uint32_t>(package[15]) << 24;
    if (length > total - 16) {
        return false;
    }
    *first = package + 16;
    *first_len = length;
    *second = *first + length;
    *second_len = total - 16 - length;
    return true;
}

// The halves of a double sample, dumped; false (logged) without a double
// decoder (and its help thread when one is wanted) or when they do not lie in
// the payload.
bool take_halves(qiro_decode* decode, const uint8_t* package, uint32_t total, bool help,
                 const uint8_t** first, uint32_t* first_len, const uint8_t** second,
                 uint32_t* second_len) {
    if (decode->av_codec_double420 == nullptr || (help && decode->help_thread == nullptr) ||
        !split_double(package, total, first, first_len, second, second_len)) {
        QIRO_LOG(QIRO_LOG_ERROR, "display_id[%d]: no double 4:2:0 decoder or a broken sample",
                 decode->presentation->qiro_display_id);
        return false;
    }
    qiro_dump_h264(decode, *first, *first_len, 1);
    qiro_dump_h264(decode, *second, *second_len, 2);
    return true;
}

// Both halves decoded: dumped and shown together.
int32_t show_double(qiro_decode* decode, AVFrame* frame, AVFrame* frame2) {
    qiro_dump_yuv(decode, frame, frame2);
    const AVCodecContext* context = decode->av_codec_double420->context;
    const bool queued = decode->presentation->is_queue_render != 0;
    return qiro_video_codec_show(decode, frame, frame2,
                                 static_cast<uint32_t>(queued ? frame->width : context->width),
                                 static_cast<uint32_t>(queued ? frame->height : context->height));
}

// One part decoded on a context into *out, as a frame in system memory: a
// hardware frame is mapped for reading (its surface is copied into a VA
// image), a software frame is handed on as it is. 0, or negative.
int32_t ffmpeg_vaapi_decode_packt(qiro_decode* decode, AVCodecContext* context, const uint8_t* data,
                                  uint32_t len, AVFrame** out) {
    char text[AV_ERROR_MAX_STRING_SIZE];
    *out = nullptr;
    if (data == nullptr || len == 0 || len > INT32_MAX - AV_INPUT_BUFFER_PADDING_SIZE) {
        QIRO_LOG(QIRO_LOG_ERROR, "display_id[%d]: empty or oversized part of %u bytes",
                 decode->presentation->qiro_display_id, len);
        return -1;
    }
    AVFrame* frame = av_frame_alloc();
    AVPacket* packet = av_packet_alloc();
    if (frame == nullptr || packet == nullptr ||
        av_new_packet(packet, static_cast<int>(len)) != 0) {
        QIRO_LOG(QIRO_LOG_ERROR, "av_frame_alloc fail");
        av_frame_free(&frame);
        av_packet_free(&packet);
        return -1;
    }
    memcpy(packet->data, data, len);
    int ret = avcodec_send_packet(context, packet);
    av_packet_free(&packet);
    if (ret < 0) {
        QIRO_LOG(QIRO_LOG_ERROR, "Error during avcodec_send_packet ret_value[%d], errbuf[%s]\n",
                 ret, error_text(ret, text, sizeof(text)));
        av_frame_free(&frame);
        return ret;
    }
    ret = avcodec_receive_frame(context, frame);
    if (ret < 0) {
        QIRO_LOG(QIRO_LOG_ERROR, "Failed to avcodec_receive_frame ret_value[%d], errbuf[%s]\n", ret,
                 error_text(ret, text, sizeof(text)));
        av_frame_free(&frame);
        return ret;
    }
    if (frame->hw_frames_ctx == nullptr) {
        *out = frame;
        return 0;
    }
    AVFrame* mapped = av_frame_alloc();
    if (mapped == nullptr) {
        QIRO_LOG(QIRO_LOG_ERROR, "av_frame_alloc sw_frame fail");
        av_frame_free(&frame);
        return -1;
    }
    mapped->format = AV_PIX_FMT_NONE;
    if (av_hwframe_map(mapped, frame, AV_HWFRAME_MAP_READ) < 0) {
        QIRO_LOG(QIRO_LOG_ERROR, "Error transferring the data to system memory\n");
        av_frame_free(&mapped);
        av_frame_free(&frame);
        return -1;
    }
    // The mapping keeps its own reference to the surface.
    av_frame_free(&frame);
    *out = mapped;
    return 0;
}

// The frame to show: for a hardware frame (layout 3) that is dumped or
// drawn with OpenGL, a copy in system memory; otherwise a new reference.
AVFrame* qiro_video_codec_get_frame(qiro_decode* decode, AVFrame* frame, int layout) {
    qiro_presentation* presentation = decode->presentation;
    if (layout == 3 && (presentation->debug_dump_yuv != 0 || presentation->is_use_nv12_gl != 0)) {
        AVFrame* mapped = av_frame_alloc();
        if (mapped == nullptr) {
            QIRO_LOG(QIRO_LOG_ERROR, "av_frame_alloc sw_frame fail");
            return nullptr;
        }
        mapped->format = AV_PIX_FMT_NONE;
        if (av_hwframe_map(mapped, frame, AV_HWFRAME_MAP_READ) < 0) {
            QIRO_LOG(QIRO_LOG_ERROR, "Error transferring the data to system memory\n");
            av_frame_free(&mapped);
            return nullptr;
        }
        if (presentation->debug_dump_yuv != 0 && presentation->is_use_nv12_gl == 0) {
            // The direct output still puts the surface: the copy borrows its id
            // and frames context (an NV12 copy has no fourth plane).
            mapped->data[3] = frame->data[3];
            mapped->hw_frames_ctx = av_buffer_ref(frame->hw_frames_ctx);
        }
        return mapped;
    }
    AVFrame* copy = av_frame_clone(frame);
    if (copy == nullptr) {
        QIRO_LOG(QIRO_LOG_ERROR, "av_frame_clone render_data->frame_yuv failed");
    }
    return copy;
}

// Hands pictures to the renderer: on the render thread with queued
// rendering (which then owns them), else drawn at once and freed.
int32_t qiro_video_codec_show(qiro_decode* decode, AVFrame* frame, AVFrame* frame2, uint32_t width,
                              uint32_t height) {
    qiro_presentation* presentation = decode->presentation;
    ++decode->shown;
    qiro_manager* manager = presentation->manager;
    if (presentation->is_queue_render != 0 && manager != nullptr &&
        manager->render_process != nullptr) {
        qiro_render_queue_draw(
            render_data_new(presentation, manager->render_process->thread, frame, frame2));
        return 0;
    }
    (void)qiro_opengl_display(presentation, frame, frame2, width, height);
    av_frame_free(&frame);
    av_frame_free(&frame2);
    return 0;
}

// Shows one decoded picture; the receive frame is left empty.
int32_t qiro_video_codec_render(qiro_decode* decode, AVCodecContext* context, AVFrame* decoded) {
    qiro_presentation* presentation = decode->presentation;
    const bool hardware = decoded->format == AV_PIX_FMT_VAAPI;
    AVFrame* frame = qiro_video_codec_get_frame(decode, decoded, hardware ? 3 : 5);
    av_frame_unref(decoded);
    if (frame == nullptr) {
        return -1;
    }
    qiro_dump_yuv(decode, frame, nullptr);
    if (hardware && decode->qiro_code_format == 1 && presentation->is_use_nv12_gl == 0 &&
        presentation->is_420_soft == 0) {
        ++decode->shown;
        const int32_t ret = display_direct_nv12(frame, presentation);
        if (presentation->debug_dump_yuv != 0) {
            frame->data[3] = nullptr;
            av_buffer_unref(&frame->hw_frames_ctx);
        }
        av_frame_free(&frame);
        return ret;
    }
    return qiro_video_codec_show(decode, frame, nullptr, static_cast<uint32_t>(context->width),
                                 static_cast<uint32_t>(context->height));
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
            decode->av_codec_420 = presentation->is_420_soft != 0
                                       ? ffmpeg_codec_init_software(presentation)
                                       : ffmpeg_codec_init_420();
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
            decode->av_codec_double420 = ffmpeg_codec_init_double_420(decode);
            if (decode->av_codec_double420 == nullptr) {
                QIRO_LOG(QIRO_LOG_ERROR, "ffmpeg_codec_uninit_double_420 is NULL!");
                ok = false;
            }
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
             decode->qiro_code_format, presentation->debug_no_help_thread_vaapi,
             presentation->qiro_display_id);
    return decode;
}

namespace {

// What the release of a picture written in place needs to find its slot.
struct RingTicket {
    qiro_opengl_shader* record;
    int32_t slot;
    uint32_t state;  // the slot's state while the picture holds it
};

// A picture dropped before it was drawn gives its slot back as it stands;
// one that was drawn finds the slot re-mapped already and leaves it alone.
// Either way the picture's frame thread leaves the ring.
void release_ring_picture(void* opaque, uint8_t*) {
    auto* ticket = static_cast<RingTicket*>(opaque);
    uint32_t expected = ticket->state;
    ticket->record->slot_state[ticket->slot].compare_exchange_strong(
        expected, (ticket->state & ~3u) | QIRO_SLOT_FREE);
    qiro_pbo_ring_leave(ticket->record);
    delete ticket;
}

void release_nothing(void*, uint8_t*) {}

// The row lengths FFmpeg's own allocator gives a picture of this format and
// width in this decoder (avcodec_default_get_buffer2 widens the aligned width
// until every row length is a multiple of its alignment). A picture written
// in place is predicted from references in FFmpeg's memory with one row
// length for both, so it must have theirs.
int decoder_row_lengths(AVCodecContext* context, AVPixelFormat format, int width, int lines[4]) {
    int w = width;
    int h = 0;
    int align[AV_NUM_DATA_POINTERS] = {};
    avcodec_align_dimensions2(context, &w, &h, align);
    for (int widened = 0; widened < 16 && w > 0; ++widened) {
        const int ret = av_image_fill_linesizes(lines, format, w);
        if (ret < 0) {
            return ret;
        }
        bool aligned = true;
        for (int i = 0; i < 4; ++i) {
            aligned = aligned && (align[i] <= 0 || lines[i] % align[i] == 0);
        }
        if (aligned) {
            return 0;
        }
        w += w & ~(w - 1);
    }
    return AVERROR(EINVAL);
}

// Writes the picture into a free slot of the ring, which the calling thread
// has entered: the slot, or -1 when none could take it (the thread is still
// in the ring either way; the picture's release leaves it for a slot).
int32_t write_in_ring(qiro_opengl_shader* record, AVFrame* frame, const int lines[4]) {
    const size_t plane =
        static_cast<size_t>(lines[0]) * static_cast<size_t>(frame->height) + QIRO_PBO_PLANE_SLACK;
    if (lines[0] != lines[1] || lines[0] != lines[2] || plane > record->pbo_plane_size) {
        return -1;
    }
    // The decoder's vector code may need its planes aligned that far.
    const uintptr_t alignment = av_cpu_max_align();
    const int32_t count = record->pbo_cache_cnt;
    const int32_t start = record->w_index.load(std::memory_order_relaxed);
    for (int32_t i = 0; i < count; ++i) {
        const int32_t slot = (start + i) % count;
        uint32_t state = record->slot_state[slot].load();
        if ((state & 3) != QIRO_SLOT_FREE) {
            continue;
        }
        const uint32_t taken = (state & ~3u) | QIRO_SLOT_DECODED;
        if (!record->slot_state[slot].compare_exchange_strong(state, taken)) {
            continue;  // another frame thread, or the renderer, was first
        }
        // The slot is this thread's now: the renderer mapped its buffers
        // before it freed it, and touches them again only once it takes the
        // slot back. Before that they may be changing under a look.
        uint8_t* const planes[3] = {record->ptry[slot], record->ptru[slot], record->ptrv[slot]};
        bool usable = true;
        for (uint8_t* const p : planes) {
            usable = usable && p != nullptr && reinterpret_cast<uintptr_t>(p) % alignment == 0;
        }
        AVBufferRef* chroma[2] = {nullptr, nullptr};
        AVBufferRef* luma = nullptr;
        RingTicket* ticket = nullptr;
        if (usable) {
            chroma[0] = av_buffer_create(planes[1], plane, &release_nothing, nullptr, 0);
            chroma[1] = av_buffer_create(planes[2], plane, &release_nothing, nullptr, 0);
            ticket = chroma[0] != nullptr && chroma[1] != nullptr
                         ? new (std::nothrow) RingTicket{record, slot, taken}
                         : nullptr;
            // Made last: its release gives the slot back and leaves the ring.
            luma = ticket != nullptr
                       ? av_buffer_create(planes[0], plane, &release_ring_picture, ticket, 0)
                       : nullptr;
        }
        if (luma == nullptr) {
            delete ticket;
            av_buffer_unref(&chroma[0]);
            av_buffer_unref(&chroma[1]);
            uint32_t back = taken;
            record->slot_state[slot].compare_exchange_strong(back, state);
            if (!usable) {
                continue;
            }
            return -1;
        }
        AVBufferRef* const buffers[3] = {luma, chroma[0], chroma[1]};
        for (int p = 0; p < 3; ++p) {
            frame->data[p] = planes[p];
            frame->linesize[p] = lines[p];
            frame->buf[p] = buffers[p];
        }
        frame->extended_data = frame->data;
        // Where the next look starts, so that slots are taken in turn.
        record->w_index.store(slot + 1 >= count ? 0 : slot + 1, std::memory_order_relaxed);
        QIRO_LOG(QIRO_LOG_DEBUG, "display_id[%d]: picture decoded into ring slot %d: %p %p %p",
                 record->display_id, slot, planes[0], planes[1], planes[2]);
        return slot;
    }
    return -1;
}

}  // namespace

int our_get_buffer(AVCodecContext* context, AVFrame* frame, int flags) {
    auto* record = static_cast<qiro_opengl_shader*>(context->opaque);
    const AVPixelFormat format = static_cast<AVPixelFormat>(frame->format);
    // A reference picture would still be read by later ones after its slot
    // was drawn and given fresh storage.
    if (record == nullptr || (flags & AV_GET_BUFFER_FLAG_REF) != 0 ||
        (format != AV_PIX_FMT_YUV444P && format != AV_PIX_FMT_YUVJ444P)) {
        return avcodec_default_get_buffer2(context, frame, flags);
    }
    int lines[4] = {};
    const int ret = decoder_row_lengths(context, format, frame->width, lines);
    if (ret < 0) {
        QIRO_LOG(QIRO_LOG_ERROR, "no row length for a picture %d wide, ret[%d]", frame->width, ret);
        return ret;
    }
    // Once entered, the ring's size, slot count and buffers stay until this
    // thread leaves it (here, or when the picture it wrote is released): the
    // tear-down waits for that, and keeps the ring for it when it stops waiting.
    int32_t place = -1;
    if (!qiro_pbo_ring_enter(record, &place)) {
        return avcodec_default_get_buffer2(context, frame, flags);
    }
    if (qiro_ring_entered_t entered = g_qiro_ring_entered.load()) {
        entered(record);
    }
    const int32_t slot = write_in_ring(record, frame, lines);
    qiro_pbo_ring_chosen(record, place, slot);
    if (slot >= 0) {
        return 0;
    }
    qiro_pbo_ring_leave(record);
    return avcodec_default_get_buffer2(context, frame, flags);
}

void qiro_decode_attach_ring(qiro_decode* decode, qiro_opengl_shader* record) {
    if (decode != nullptr && decode->av_codec_444 != nullptr &&
        decode->av_codec_444->context != nullptr &&
        decode->av_codec_444->context->opaque != record) {
        decode->av_codec_444->context->opaque = record;
    }
}

void qiro_decode_drain_ring(qiro_decode* decode) {
    if (decode == nullptr || decode->av_codec_444 == nullptr) {
        return;
    }
    AVCodecContext* context = decode->av_codec_444->context;
    if (context == nullptr || context->opaque == nullptr ||
        context->get_buffer2 != &our_get_buffer) {
        return;
    }
    auto* record = static_cast<qiro_opengl_shader*>(context->opaque);
    const uint32_t display_id = decode->presentation->qiro_display_id;
    record->ring_open.store(false);
    // The pictures still in the decoder belong to the stream that ends here:
    // they are finished and dropped, which gives their slots back.
    int dropped = 0;
    if (avcodec_send_packet(context, nullptr) == 0) {
        while (avcodec_receive_frame(context, decode->av_codec_444->frame) == 0) {
            av_frame_unref(decode->av_codec_444->frame);
            ++dropped;
        }
    }
    avcodec_flush_buffers(context);
    QIRO_LOG(QIRO_LOG_INFO,
             "display_id[%d]: decoder drained before the ring's tear-down, %d "
             "picture(s) dropped",
             display_id, dropped);
}

int32_t qiro_decode_uninit(qiro_decode* decode) {
    if (decode == nullptr) {
        return 0;
    }
    qiro_presentation* presentation = decode->presentation;
    const uint32_t display_id = presentation->qiro_display_id;
    QIRO_LOG(QIRO_LOG_INFO, "display_id[%d]", display_id);
    decode->help_running = 0;
    // The help thread is looked at whatever format the last sample had.
    if (decode->help_thread != nullptr) {
        help_thread_start(display_id);
        QIRO_LOG(QIRO_LOG_INFO, "pthread_timedjoin_np");
        std::unique_lock<std::mutex> lock(decode->help_exit_mutex);
        if (!decode->help_exit_changed.wait_for(
                lock, std::chrono::milliseconds(g_qiro_help_join_ms.load()),
                [&] { return decode->help_exited.load() != 0; })) {
            QIRO_LOG(QIRO_LOG_ERROR, "uninit decode fail.display_id[%d]", display_id);
            return -1;
        }
        lock.unlock();
        decode->help_thread->join();
        delete decode->help_thread;
        decode->help_thread = nullptr;
    }
    qiro_decode_drain_ring(decode);
    qiro_manager* manager = presentation->manager;
    if (presentation->is_queue_render != 0 && manager != nullptr &&
        manager->render_process != nullptr) {
        qiro_render_queue(manager->render_process->thread, &qiro_opengl_uninit_apc, presentation);
    } else {
        qiro_opengl_uninit(presentation);
    }
    av_frame_free(&decode->help_frame);
    free_codec(&decode->av_codec_420, "av_codec_420", display_id);
    free_codec(&decode->av_codec_444, "av_codec_444", display_id);
    free_codec(&decode->av_codec_double420, "av_codec_double420", display_id);
    QIRO_LOG(QIRO_LOG_INFO, "qiro_decode_uninit seccuss. display_id[%d]", display_id);
    help_thread_done(display_id);
    delete decode;
    return 0;
}

namespace {

// One single-part sample on the codec of its layout (named in the log).
int32_t decode_single(qiro_decode* decode, qiro_codec* codec, const char* layout,
                      const uint8_t* data, uint32_t len) {
    if (codec == nullptr) {
        QIRO_LOG(QIRO_LOG_ERROR, "display_id[%d]: no %s decoder, sample refused",
                 decode->presentation->qiro_display_id, layout);
        return -1;
    }
    ++decode->sequence;
    return qiro_video_codec_decoder(decode, codec, data, len);
}

}  // namespace

int32_t qiro_video_codec_decode_420(qiro_decode* decode, const uint8_t* data, uint32_t len) {
    QIRO_CHECK(decode);
    return decode_single(decode, decode->av_codec_420, "4:2:0", data, len);
}

int32_t qiro_video_codec_decode_444(qiro_decode* decode, const uint8_t* data, uint32_t len) {
    QIRO_CHECK(decode);
    return decode_single(decode, decode->av_codec_444, "4:4:4", data, len);
}

int32_t qiro_video_codec_decode_double_420(qiro_decode* decode, const uint8_t* package,
                                           uint32_t total) {
    QIRO_CHECK(decode);
    const uint8_t* first = nullptr;
    const uint8_t* second = nullptr;
    uint32_t first_len = 0;
    uint32_t second_len = 0;
    if (!take_halves(decode, package, total, false, &first, &first_len, &second, &second_len)) {
        return -1;
    }
    AVFrame* frame = nullptr;
    if (ffmpeg_vaapi_decode_packt(decode, decode->av_codec_double420->context, first, first_len,
                                  &frame) != 0) {
        QIRO_LOG(QIRO_LOG_ERROR, "ffmpeg_vaapi_decode_packt 1 fail");
        return -1;
    }
    AVFrame* frame2 = nullptr;
    if (ffmpeg_vaapi_decode_packt(decode, decode->av_codec_double420->context2, second, second_len,
                                  &frame2) != 0) {
        QIRO_LOG(QIRO_LOG_ERROR, "ffmpeg_vaapi_decode_packt 2 fail");
        av_frame_free(&frame);
        return -1;
    }
    return show_double(decode, frame, frame2);
}

int32_t qiro_video_codec_decode_double_420_mul_thread(qiro_decode* decode, const uint8_t* package,
                                                      uint32_t total) {
    QIRO_CHECK(decode);
    const uint8_t* first = nullptr;
    const uint8_t* second = nullptr;
    uint32_t first_len = 0;
    uint32_t second_len = 0;
    if (!take_halves(decode, package, total, true, &first, &first_len, &second, &second_len)) {
        return -1;
    }
    const uint32_t display = decode->presentation->qiro_display_id;
    decode->help_data = second;
    decode->help_size = second_len;
    decode->help_frame = nullptr;
    decode->help_result = -1;
    help_thread_start(display);
    AVFrame* frame = nullptr;
    const int32_t first_result = ffmpeg_vaapi_decode_packt(
        decode, decode->av_codec_double420->context, first, first_len, &frame);
    help_thread_wait_done(display);
    AVFrame* frame2 = decode->help_frame;
    decode->help_frame = nullptr;
    decode->help_data = nullptr;
    if (first_result != 0) {
        QIRO_LOG(QIRO_LOG_ERROR, "ffmpeg_vaapi_decode_packt 1 fail");
        av_frame_free(&frame2);
        return -1;
    }
    if (decode->help_result != 0) {
        QIRO_LOG(QIRO_LOG_ERROR, "ffmpeg_vaapi_decode_packt 2 fail");
        av_frame_free(&frame);
        av_frame_free(&frame2);
        return -1;
    }
    return show_double(decode, frame, frame2);
}

int32_t display_direct_nv12(AVFrame* frame, qiro_presentation* presentation) {
    if (frame == nullptr || presentation == nullptr || frame->hw_frames_ctx == nullptr) {
        QIRO_LOG(QIRO_LOG_ERROR, "vaPutSurface render fail, va_status=%d", -1);
        return -1;
    }
    uint32_t monitor_width = presentation->monitor_width;
    uint32_t monitor_height = presentation->monitor_height;
    if (presentation->get_monitor_w_h != nullptr) {
        presentation->get_monitor_w_h(static_cast<uint8_t>(presentation->qiro_display_id),
                                      &monitor_width, &monitor_height);
    }
    const auto* frames = reinterpret_cast<const AVHWFramesContext*>(frame->hw_frames_ctx->data);
    const auto* device = static_cast<const AVVAAPIDeviceContext*>(frames->device_ctx->hwctx);
    const auto surface = static_cast<VASurfaceID>(reinterpret_cast<uintptr_t>(frame->data[3]));
    const int width = frame->width;
    const int height = frame->height;
    const VAStatus status = vaPutSurface(
        device->display, surface, static_cast<Drawable>(presentation->qiro_hwnd), 0, 0,
        static_cast<unsigned short>(width), static_cast<unsigned short>(height),
        static_cast<short>((static_cast<int>(monitor_width) - width) / 2),
        static_cast<short>((static_cast<int>(monitor_height) - height) / 2),
        static_cast<unsigned short>(width), static_cast<unsigned short>(height), nullptr, 0, 0);
    if (status != VA_STATUS_SUCCESS) {
        QIRO_LOG(QIRO_LOG_ERROR, "vaPutSurface render fail, va_status=%d", status);
        return -1;
    }
    return 0;
}

int qiro_hw_setup_vaapi(AVCodecContext* context, AVBufferRef** device) {
    *device = nullptr;
    const int ret = av_hwdevice_ctx_create(device, AV_HWDEVICE_TYPE_VAAPI, nullptr, nullptr, 0);
    if (ret < 0) {
        QIRO_LOG(QIRO_LOG_ERROR, "Failed to create specified HW device.\n");
        return ret;
    }
    context->get_format = &choose_vaapi;
    context->hw_device_ctx = av_buffer_ref(*device);
    if (context->hw_device_ctx == nullptr) {
        av_buffer_unref(device);
        return AVERROR(ENOMEM);
    }
    return 0;
}
