// H.264 streams made in the test with libx264 through libavcodec, one
// access unit per picture, and the same streams decoded on their own.
#pragma once

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/opt.h>
}

#include <string>
#include <vector>

#include "RenderTestUtil.h"
#include "qiro_pdu.h"

namespace qirogl {

constexpr int kWidth = 128;
constexpr int kHeight = 96;
constexpr int kFrames = 8;

// One access unit per picture: no B-frames, no look-ahead, unless bframes asks
// for B-frames (none of them kept as a reference); `seed` shifts the pictures.
inline std::vector<std::string> Encode(Layout layout, int seed = 0, int bframes = 0,
                                       int width = kWidth, int height = kHeight) {
    std::vector<std::string> units;
    const AVCodec* codec = avcodec_find_encoder_by_name("libx264");
    if (codec == nullptr) {
        return units;
    }
    AVCodecContext* context = avcodec_alloc_context3(codec);
    context->width = width;
    context->height = height;
    context->time_base = {1, 30};
    context->pix_fmt = layout == Layout::kFull444 ? AV_PIX_FMT_YUV444P : AV_PIX_FMT_YUV420P;
    context->gop_size = 30;
    context->max_b_frames = bframes;
    AVDictionary* options = nullptr;
    av_dict_set(&options, "preset", "ultrafast", 0);
    if (bframes == 0) {
        av_dict_set(&options, "tune", "zerolatency", 0);
    } else {
        av_dict_set(&options, "x264-params", "b-pyramid=none:b-adapt=0", 0);
    }
    av_dict_set(&options, "crf", "10", 0);
    if (avcodec_open2(context, codec, &options) != 0) {
        av_dict_free(&options);
        avcodec_free_context(&context);
        return units;
    }
    av_dict_free(&options);
    AVPacket* packet = av_packet_alloc();
    auto drain = [&] {
        while (avcodec_receive_packet(context, packet) == 0) {
            units.emplace_back(reinterpret_cast<const char*>(packet->data), packet->size);
            av_packet_unref(packet);
        }
    };
    for (int i = 0; i <= kFrames; ++i) {
        AVFrame* frame = i < kFrames ? MakeFrame(layout, width, height, i + seed) : nullptr;
        if (frame != nullptr) {
            frame->pts = i;
        }
        avcodec_send_frame(context, frame);
        drain();
        av_frame_free(&frame);
    }
    av_packet_free(&packet);
    avcodec_free_context(&context);
    return units;
}

// The same stream decoded on its own, one thread: the pictures to expect.
inline std::vector<AVFrame*> Reference(const std::vector<std::string>& units) {
    std::vector<AVFrame*> frames;
    const AVCodec* codec = avcodec_find_decoder(AV_CODEC_ID_H264);
    AVCodecContext* context = avcodec_alloc_context3(codec);
    context->thread_count = 1;
    avcodec_open2(context, codec, nullptr);
    AVPacket* packet = av_packet_alloc();
    for (size_t i = 0; i <= units.size(); ++i) {
        if (i < units.size()) {
            av_new_packet(packet, static_cast<int>(units[i].size()));
            memcpy(packet->data, units[i].data(), units[i].size());
            avcodec_send_packet(context, packet);
            av_packet_unref(packet);
        } else {
            avcodec_send_packet(context, nullptr);
        }
        AVFrame* frame = av_frame_alloc();
        while (avcodec_receive_frame(context, frame) == 0) {
            frames.push_back(frame);
            frame = av_frame_alloc();
        }
        av_frame_free(&frame);
    }
    av_packet_free(&packet);
    avcodec_free_context(&context);
    return frames;
}

// A PDU of the server with its body.
inline qiro_pdu* Pdu(uint32_t function, const std::string& body) {
    qiro_pdu* pdu = qiro_pdu_alloc(function, static_cast<uint32_t>(body.size()));
    memcpy(qiro_pdu_body(pdu), body.data(), body.size());
    return pdu;
}

// 32-bit words in host order, as PDU bodies carry them.
inline std::string Words(std::initializer_list<uint32_t> words) {
    std::string out;
    for (uint32_t w : words) {
        out.append(reinterpret_cast<const char*>(&w), 4);
    }
    return out;
}

}  // namespace qirogl
