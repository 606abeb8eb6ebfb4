// The software decoder: H.264 streams made here with libx264 (4:2:0 and
// 4:4:4) decoded and drawn into a window; each picture shown matches the
// same stream decoded on its own, none is lost to frame threading.
#include <gtest/gtest.h>

extern "C" {
#include <libavcodec/avcodec.h>
}

#include <string>
#include <vector>

#include "QiroTestUtil.h"
#include "RenderTestUtil.h"
#include "qiro_decode.h"

using namespace qirogl;

namespace {

constexpr int kWaitMs = 30000;
constexpr int kWidth = 128;
constexpr int kHeight = 96;
constexpr int kFrames = 8;

// One access unit per picture: no B-frames, no look-ahead.
std::vector<std::string> Encode(Layout layout) {
    std::vector<std::string> units;
    const AVCodec* codec = avcodec_find_encoder_by_name("libx264");
    if (codec == nullptr) {
        return units;
    }
    AVCodecContext* context = avcodec_alloc_context3(codec);
    context->width = kWidth;
    context->height = kHeight;
    context->time_base = {1, 30};
    context->pix_fmt = layout == Layout::kFull444 ? AV_PIX_FMT_YUV444P : AV_PIX_FMT_YUV420P;
    context->gop_size = 30;
    context->max_b_frames = 0;
    AVDictionary* options = nullptr;
    av_dict_set(&options, "preset", "ultrafast", 0);
    av_dict_set(&options, "tune", "zerolatency", 0);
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
        AVFrame* frame = i < kFrames ? MakeFrame(layout, kWidth, kHeight, i) : nullptr;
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
std::vector<AVFrame*> Reference(const std::vector<std::string>& units) {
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

struct DecodeCase {
    const char* name;
    Layout layout;
    uint32_t multi_frame_or_slice;
};

class Decode : public XSuite, public ::testing::WithParamInterface<DecodeCase> {
protected:
    void SetUp() override {
        XSuite::SetUp();
        ResetFirstInit();
        manager_.screen_num = 1;
    }
    qiro_manager manager_ = {};
    qirotest::LogCatcher log_;
};

TEST_P(Decode, EveryPictureIsShownInOrderAsDecodedAlone) {
    const DecodeCase& c = GetParam();
    std::vector<std::string> units = Encode(c.layout);
    ASSERT_EQ(units.size(), static_cast<size_t>(kFrames)) << "libx264 through libavcodec";
    std::vector<AVFrame*> expected = Reference(units);
    ASSERT_EQ(expected.size(), units.size());

    qiro_presentation* p = Display(&manager_, 0, c.layout, kWidth, kHeight);
    p->multi_frame_or_slice = c.multi_frame_or_slice;
    ASSERT_TRUE(qiro_opengl_init(p));
    qiro_decode* decode = qiro_decode_init(p);
    ASSERT_NE(decode, nullptr);
    auto decodeOne =
        c.layout == Layout::kFull444 ? &qiro_video_codec_decode_444 : &qiro_video_codec_decode_420;
    for (const std::string& unit : units) {
        const uint64_t before = decode->shown;
        HostWindow(0)->ResetDamage();
        // A part that gives no picture yet is taken, not failed.
        ASSERT_EQ(decodeOne(decode, reinterpret_cast<const uint8_t*>(unit.data()),
                            static_cast<uint32_t>(unit.size())),
                  0);
        if (decode->shown == before) {
            continue;
        }
        ASSERT_TRUE(HostWindow(0)->WaitDamage(kWaitMs));
        const size_t index = decode->shown - 1;
        // Decoded chroma is not on the linear filter's whole steps: its
        // 8-bit interpolation may round one step away, which the colour
        // matrix scales to at most 3.
        const bool half = c.layout != Layout::kFull444;
        std::string first;
        EXPECT_EQ(CountFrameMismatches(HostWindow(0)->Capture(), expected[index], half, kWidth,
                                       kHeight, half ? 3 : 1, &first),
                  0)
            << "picture " << index << ": " << first;
    }
    // Frame threading holds at most one picture back; nothing else is lost.
    EXPECT_GE(decode->shown, static_cast<uint64_t>(kFrames - 1));
    EXPECT_EQ(qiro_decode_uninit(decode), 0);
    EXPECT_EQ(p->render, nullptr);
    for (AVFrame* frame : expected) {
        av_frame_free(&frame);
    }
    p->unref();
}

INSTANTIATE_TEST_SUITE_P(
    Streams, Decode,
    ::testing::Values(DecodeCase{"Planar420OneThread", Layout::kPlanar420, 1},
                      DecodeCase{"Full444OneThread", Layout::kFull444, 1},
                      DecodeCase{"Full444TwoFrameThreads", Layout::kFull444, 2},
                      DecodeCase{"Full444FrameAndSliceThreads", Layout::kFull444, 0}),
    [](const ::testing::TestParamInfo<DecodeCase>& info) { return std::string(info.param.name); });

// Hostile input ends in a logged error and a negative result, never a crash;
// a format without a decoder here is refused at set-up.
TEST(DecodeInput, BadPartsAndMissingDecodersAreRefused) {
    qirotest::LogCatcher log;
    qiro_manager manager = {};
    qiro_presentation* p = NewPresentation(&manager, 0, Layout::kFull444, kWidth, kHeight);
    p->multi_frame_or_slice = 1;
    qiro_decode* decode = qiro_decode_init(p);
    ASSERT_NE(decode, nullptr);
    const uint8_t garbage[] = {0, 0, 0, 1, 0x65, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff};
    EXPECT_EQ(qiro_video_codec_decode_444(decode, nullptr, 10), -1);
    EXPECT_EQ(qiro_video_codec_decode_444(decode, garbage, 0), -1);
    EXPECT_LE(qiro_video_codec_decode_444(decode, garbage, sizeof(garbage)), 0);
    EXPECT_EQ(decode->shown, 0u);
    EXPECT_EQ(qiro_video_codec_decode_420(decode, garbage, sizeof(garbage)), -1);
    EXPECT_EQ(log.Count("no 4:2:0 decoder, sample refused"), 1);
    EXPECT_EQ(qiro_decode_uninit(decode), 0);

    p->qiro_code_format = 3;
    EXPECT_EQ(qiro_decode_init(p), nullptr);
    EXPECT_EQ(log.Count("ffmpeg codec init fail."), 1);
    // A hardware 4:2:0 display whose plug-in streams 4:2:0 cannot start.
    p->qiro_code_format = 1;
    manager.qiro_code_format = 1;
    EXPECT_EQ(qiro_decode_init(p), nullptr);
    p->unref();
}

}  // namespace
