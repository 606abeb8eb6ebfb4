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
#include "StreamTestUtil.h"
#include "qiro_decode.h"

using namespace qirogl;

namespace {

constexpr int kWaitMs = 30000;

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
