// The software decoder: H.264 streams made here with libx264 (4:2:0 and
// 4:4:4) decoded and drawn into a window; each picture shown matches the
// same stream decoded on its own, none is lost to frame threading.
#include <gtest/gtest.h>

extern "C" {
#include <libavcodec/avcodec.h>
}

#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "QiroTestUtil.h"
#include "RenderTestUtil.h"
#include "StreamTestUtil.h"
#include "TestSupport.h"
#include "qiro_decode.h"
#include "qiro_dump.h"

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

namespace {

// The planes of a picture as the dump writes them: luma, then the chroma of
// 4:2:0 at a quarter each or of 4:4:4 at full size, rows of the width.
std::string Planes(const AVFrame* frame, bool half) {
    std::string out;
    for (int i = 0; i < 3; ++i) {
        const int w = i == 0 || !half ? frame->width : frame->width / 2;
        const int h = i == 0 || !half ? frame->height : frame->height / 2;
        for (int y = 0; y < h; ++y) {
            out.append(reinterpret_cast<const char*>(frame->data[i] + y * frame->linesize[i]),
                       static_cast<size_t>(w));
        }
    }
    return out;
}

class DecodeDumps : public ::testing::TestWithParam<Layout> {
protected:
    void SetUp() override {
        dir_ = root_.MakeDir("dumps") + "/";
        qiro_set_dump_dir(dir_);
    }
    void TearDown() override { qiro_set_dump_dir("/tmp/"); }
    testsupport::TempRoot root_;
    std::string dir_;
    qirotest::LogCatcher log_;
};

// With the switches on, every part given to the decoder and every picture
// it gives are appended to their files; nothing is drawn without a window.
TEST_P(DecodeDumps, PartsAndPicturesAreAppendedToTheirFiles) {
    const Layout layout = GetParam();
    const bool half = layout != Layout::kFull444;
    std::vector<std::string> units = Encode(layout);
    std::vector<AVFrame*> expected = Reference(units);
    qiro_manager manager = {};
    qiro_presentation* p = NewPresentation(&manager, 1, layout, kWidth, kHeight);
    p->multi_frame_or_slice = 1;
    p->debug_dump_h264 = 1;
    p->debug_dump_yuv = 1;
    p->debug_dump_h264_samle = 1;
    qiro_decode* decode = qiro_decode_init(p);
    ASSERT_NE(decode, nullptr);
    auto decodeOne = half ? &qiro_video_codec_decode_420 : &qiro_video_codec_decode_444;
    std::string stream;
    for (const std::string& unit : units) {
        stream += unit;
        ASSERT_EQ(decodeOne(decode, reinterpret_cast<const uint8_t*>(unit.data()),
                            static_cast<uint32_t>(unit.size())),
                  0);
    }
    ASSERT_GE(decode->shown, 1u);
    const std::string stem = dir_ + "dump_yuv_128x96-" + (half ? "1" : "2") + "-1";
    EXPECT_EQ(testsupport::ReadFile(stem + "-0.h264"), stream);
    std::string pictures;
    for (size_t i = 0; i < decode->shown; ++i) {
        pictures += Planes(expected[i], half);
    }
    EXPECT_EQ(testsupport::ReadFile(stem + ".yuv"), pictures);
    struct stat st;
    ASSERT_EQ(stat((stem + ".yuv").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    // The raw sample goes whole, its 8-byte header first.
    qiro_pdu* pdu = Pdu(QIRO_FN_SAMPLE_H264 | QIRO_DISPLAY_BIT, units[0]);
    qiro_dump_h264_sample(decode, pdu);
    const std::string sample = testsupport::ReadFile(dir_ + "dump_yuv_struct_test128x96-" +
                                                     (half ? "1" : "2") + "-1.h264");
    ASSERT_EQ(sample.size(), 8 + units[0].size());
    EXPECT_EQ(sample.substr(8), units[0]);
    EXPECT_EQ(sample.substr(0, 8),
              std::string(reinterpret_cast<const char*>(qiro_pdu_wire(pdu)), 8));
    free(pdu);

    EXPECT_EQ(qiro_decode_uninit(decode), 0);
    for (AVFrame* frame : expected) {
        av_frame_free(&frame);
    }
    p->unref();
}

INSTANTIATE_TEST_SUITE_P(Layouts, DecodeDumps,
                         ::testing::Values(Layout::kPlanar420, Layout::kFull444),
                         [](const ::testing::TestParamInfo<Layout>& info) {
                             return std::string(info.param == Layout::kFull444 ? "Full444"
                                                                               : "Planar420");
                         });

// The dump folder is shared: a name that someone placed as a link is not
// followed, and with the switches off nothing is written.
TEST(DecodeDumpFiles, ALinkIsNotFollowedAndSwitchesOffWriteNothing) {
    testsupport::TempRoot root;
    const std::string dir = root.MakeDir("dumps") + "/";
    qiro_set_dump_dir(dir);
    qirotest::LogCatcher log;
    const std::string target = root.WriteFile("elsewhere", "kept");
    const std::string units = Encode(Layout::kPlanar420)[0];
    qiro_manager manager = {};
    qiro_presentation* p = NewPresentation(&manager, 0, Layout::kPlanar420, kWidth, kHeight);
    qiro_decode* decode = qiro_decode_init(p);
    ASSERT_NE(decode, nullptr);
    const std::string name = dir + "dump_yuv_128x96-1-0-0.h264";
    ASSERT_EQ(symlink(target.c_str(), name.c_str()), 0);
    qiro_dump_h264(decode, reinterpret_cast<const uint8_t*>(units.data()),
                   static_cast<uint32_t>(units.size()), 0);
    EXPECT_EQ(testsupport::ReadFile(target), "kept");
    p->debug_dump_h264 = 1;
    qiro_dump_h264(decode, reinterpret_cast<const uint8_t*>(units.data()),
                   static_cast<uint32_t>(units.size()), 0);
    EXPECT_EQ(testsupport::ReadFile(target), "kept");
    EXPECT_EQ(log.Count("open " + name + " failed"), 1);
    EXPECT_EQ(qiro_decode_uninit(decode), 0);
    p->unref();
    qiro_set_dump_dir("/tmp/");
}

}  // namespace
