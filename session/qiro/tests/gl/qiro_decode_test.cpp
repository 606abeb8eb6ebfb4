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
#include "Torvin/Paths.h"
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

// With use_pbo the 4:4:4 decoder writes the pictures it will not keep as a
// reference straight into the renderer's pixel-buffer ring; every picture is
// shown as the stream decoded alone, in place or copied.
class RingDecode : public XSuite {
protected:
    void SetUp() override {
        XSuite::SetUp();
        ResetFirstInit();
        manager_.screen_num = 1;
    }
    qiro_manager manager_ = {};
    qirotest::LogCatcher log_;
};

TEST_F(RingDecode, PicturesThatAreNoReferenceAreDecodedIntoThePixelBufferRing) {
    std::vector<std::string> units = Encode(Layout::kFull444, 0, 1);
    ASSERT_EQ(units.size(), static_cast<size_t>(kFrames)) << "libx264 through libavcodec";
    std::vector<AVFrame*> expected = Reference(units);
    ASSERT_EQ(expected.size(), units.size());
    qiro_presentation* p = Display(&manager_, 0, Layout::kFull444, kWidth, kHeight);
    p->multi_frame_or_slice = 1;
    p->use_pbo = 1;
    ASSERT_TRUE(qiro_opengl_init(p));
    qiro_decode* decode = qiro_decode_init(p);
    ASSERT_NE(decode, nullptr);
    qiro_opengl_shader* record = qiro_opengl_record(0);
    ASSERT_NE(record->pbo_init, 0u);
    const uint64_t inPlaceBefore = record->drawn_in_place.load();
    for (const std::string& unit : units) {
        const uint64_t before = decode->shown;
        HostWindow(0)->ResetDamage();
        ASSERT_EQ(qiro_video_codec_decode_444(decode, reinterpret_cast<const uint8_t*>(unit.data()),
                                              static_cast<uint32_t>(unit.size())),
                  0);
        if (decode->shown == before) {
            continue;
        }
        ASSERT_TRUE(HostWindow(0)->WaitDamage(kWaitMs));
        const size_t index = decode->shown - 1;
        std::string first;
        EXPECT_EQ(CountFrameMismatches(HostWindow(0)->Capture(), expected[index], false, kWidth,
                                       kHeight, 1, &first),
                  0)
            << "picture " << index << ": " << first;
    }
    EXPECT_GE(decode->shown, static_cast<uint64_t>(kFrames - 2));
    EXPECT_GT(record->drawn_in_place.load(), inPlaceBefore);
    EXPECT_EQ(qiro_decode_uninit(decode), 0);
    for (AVFrame* frame : expected) {
        av_frame_free(&frame);
    }
    p->unref();
}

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

// The folder the dumps go to: the user's log folder under root.
std::string DumpFolder(const testsupport::TempRoot& root) {
    // The user's own log folder, as the log's start leaves it.
    const std::string own = root.MakeDir("/var/log/morvane/hastor/" + std::to_string(geteuid()));
    EXPECT_EQ(chmod(own.c_str(), 0700), 0);
    EXPECT_EQ(own, torvin::paths::UserLogDir(geteuid()));
    return own + "/";
}

class DecodeDumps : public ::testing::TestWithParam<Layout> {
protected:
    void SetUp() override { dir_ = DumpFolder(root_); }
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

// The dumps' names are foreseeable: a name that someone placed as a link is
// not followed, and with the switches off nothing is written.
TEST(DecodeDumpFiles, ALinkIsNotFollowedAndSwitchesOffWriteNothing) {
    testsupport::TempRoot root;
    const std::string dir = DumpFolder(root);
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
}

// Contexts of the double decoder without a hardware device: the halves
// decode in software, one frame per part, as a VA-API decoder gives them.
int SoftwareHalves(AVCodecContext* context, AVBufferRef** device) {
    *device = nullptr;
    context->thread_count = 1;
    return 0;
}

// A double sample's payload: the first part's 16-byte head (its length at
// offset 12), the first half, the second half.
std::string DoublePackage(const std::string& first, const std::string& second) {
    std::string head(16, '\0');
    const uint32_t length = static_cast<uint32_t>(first.size());
    memcpy(&head[12], &length, 4);
    return head + first + second;
}

bool HasRenderNode() {
    return access("/dev/dri/renderD128", R_OK | W_OK) == 0;
}

struct DoubleCase {
    const char* name;
    bool help_thread;
};

class DoubleDecode : public ::testing::TestWithParam<DoubleCase> {
protected:
    void SetUp() override {
        dir_ = DumpFolder(root_);
        g_qiro_hw_setup = &SoftwareHalves;
        manager_.qiro_code_format = 3;
        p_ = NewPresentation(&manager_, 1, Layout::kPlanar420, kWidth, kHeight);
        p_->qiro_code_format = 3;
        p_->is_420_soft = 0;
        p_->debug_no_help_thread_vaapi = GetParam().help_thread ? 0 : 1;
        p_->debug_dump_yuv = 1;
        p_->debug_dump_h264 = 1;
    }
    void TearDown() override {
        g_qiro_hw_setup = &qiro_hw_setup_vaapi;
        p_->unref();
    }
    int32_t DecodeOne(qiro_decode* decode, const std::string& package) {
        const auto* data = reinterpret_cast<const uint8_t*>(package.data());
        const auto size = static_cast<uint32_t>(package.size());
        return GetParam().help_thread
                   ? qiro_video_codec_decode_double_420_mul_thread(decode, data, size)
                   : qiro_video_codec_decode_double_420(decode, data, size);
    }
    testsupport::TempRoot root_;
    std::string dir_;
    qirotest::LogCatcher log_;
    qiro_manager manager_ = {};
    qiro_presentation* p_ = nullptr;
};

// Each sample's halves are decoded (on two threads, or one after the other)
// and shown together: the dump holds both pictures of every sample in order,
// and each half's parts are dumped apart.
TEST_P(DoubleDecode, BothHalvesOfEverySampleAreShownTogether) {
    const std::vector<std::string> first = Encode(Layout::kPlanar420, 1);
    const std::vector<std::string> second = Encode(Layout::kPlanar420, 2);
    std::vector<AVFrame*> a = Reference(first);
    std::vector<AVFrame*> b = Reference(second);
    ASSERT_EQ(a.size(), static_cast<size_t>(kFrames));
    ASSERT_EQ(b.size(), static_cast<size_t>(kFrames));
    qiro_decode* decode = qiro_decode_init(p_);
    ASSERT_NE(decode, nullptr);
    if (GetParam().help_thread) {
        EXPECT_TRUE(testsupport::WaitUntil(
            [&] { return log_.Count("qiro_decode_thread_help start") == 1; }, kWaitMs));
    } else {
        EXPECT_EQ(log_.Count("qiro_decode_thread_help start"), 0);
    }
    std::string pictures;
    for (int i = 0; i < kFrames; ++i) {
        ASSERT_EQ(DecodeOne(decode, DoublePackage(first[i], second[i])), 0) << "sample " << i;
        pictures += Planes(a[i], true) + Planes(b[i], true);
    }
    EXPECT_EQ(decode->shown, static_cast<uint64_t>(kFrames));
    EXPECT_EQ(testsupport::ReadFile(dir_ + "dump_yuv_128x96-3-1.yuv"), pictures);
    std::string halves[2];
    for (int i = 0; i < kFrames; ++i) {
        halves[0] += first[i];
        halves[1] += second[i];
    }
    EXPECT_EQ(testsupport::ReadFile(dir_ + "dump_yuv_128x96-3-1-1.h264"), halves[0]);
    EXPECT_EQ(testsupport::ReadFile(dir_ + "dump_yuv_128x96-3-1-2.h264"), halves[1]);
    // The help thread is waiting for work; the tear-down ends it.
    EXPECT_EQ(qiro_decode_uninit(decode), 0);
    EXPECT_EQ(log_.Count("qiro_decode_thread_help end"), GetParam().help_thread ? 1 : 0);
    for (AVFrame* frame : a) {
        av_frame_free(&frame);
    }
    for (AVFrame* frame : b) {
        av_frame_free(&frame);
    }
}

// A sample whose first half fails is not shown and its second half's
// picture is released; a payload too short for its head, or whose first
// length runs past it, is refused before any decoding.
TEST_P(DoubleDecode, ABrokenSampleIsNotShown) {
    const std::vector<std::string> second = Encode(Layout::kPlanar420, 2);
    qiro_decode* decode = qiro_decode_init(p_);
    ASSERT_NE(decode, nullptr);
    const std::string garbage("\x00\x00\x00\x01\x65\xff\xff\xff\xff\xff\xff", 11);
    EXPECT_EQ(DecodeOne(decode, DoublePackage(garbage, second[0])), -1);
    EXPECT_EQ(log_.Count("ffmpeg_vaapi_decode_packt 1 fail"), 1);
    std::string overlong = DoublePackage(second[0], second[0]);
    const uint32_t beyond = static_cast<uint32_t>(overlong.size());
    memcpy(&overlong[12], &beyond, 4);
    EXPECT_EQ(DecodeOne(decode, overlong), -1);
    EXPECT_EQ(DecodeOne(decode, std::string(10, '\0')), -1);
    EXPECT_EQ(decode->shown, 0u);
    struct stat st;
    EXPECT_NE(stat((dir_ + "dump_yuv_128x96-3-1.yuv").c_str(), &st), 0);
    EXPECT_EQ(qiro_decode_uninit(decode), 0);
}

INSTANTIATE_TEST_SUITE_P(Threads, DoubleDecode,
                         ::testing::Values(DoubleCase{"HelpThread", true},
                                           DoubleCase{"OneThread", false}),
                         [](const ::testing::TestParamInfo<DoubleCase>& info) {
                             return std::string(info.param.name);
                         });

// Without a VA-API device the hardware decoders cannot be set up: a display
// whose plug-in streams 4:2:0 or double 4:2:0 does not start, one of a 4:4:4
// plug-in goes on without a 4:2:0 decoder.
TEST(HardwareDecode, WithoutADeviceTheHardwareSetUpsFail) {
    if (HasRenderNode()) {
        GTEST_SKIP() << "a VA-API render node is present";
    }
    qirotest::LogCatcher log;
    qiro_manager manager = {};
    qiro_presentation* p = NewPresentation(&manager, 0, Layout::kPlanar420, kWidth, kHeight);
    p->is_420_soft = 0;
    manager.qiro_code_format = 1;
    EXPECT_EQ(qiro_decode_init(p), nullptr);
    EXPECT_EQ(log.Count("Failed to create specified HW device."), 1);
    EXPECT_EQ(log.Count("hw_decoder_init 420"), 1);
    manager.qiro_code_format = 2;
    qiro_decode* decode = qiro_decode_init(p);
    ASSERT_NE(decode, nullptr);
    EXPECT_EQ(decode->av_codec_420, nullptr);
    EXPECT_EQ(qiro_decode_uninit(decode), 0);
    p->qiro_code_format = 3;
    EXPECT_EQ(qiro_decode_init(p), nullptr);
    EXPECT_EQ(log.Count("ffmpeg_codec_uninit_double_420 is NULL!"), 1);
    p->unref();
}

// With a device, hardware 4:2:0 pictures go straight onto the window.
class HardwareOutput : public XSuite {};

TEST_F(HardwareOutput, PicturesArePutOntoTheWindow) {
    if (!HasRenderNode()) {
        GTEST_SKIP() << "no VA-API render node under /dev/dri on this machine";
    }
    std::vector<std::string> units = Encode(Layout::kPlanar420);
    qiro_manager manager = {};
    manager.qiro_code_format = 1;
    qiro_presentation* p = Display(&manager, 0, Layout::kPlanar420, kWidth, kHeight);
    p->is_420_soft = 0;
    p->qiro_hwnd = HostWindow(0)->id();
    qiro_decode* decode = qiro_decode_init(p);
    ASSERT_NE(decode, nullptr);
    HostWindow(0)->ResetDamage();
    for (const std::string& unit : units) {
        EXPECT_EQ(qiro_video_codec_decode_420(decode, reinterpret_cast<const uint8_t*>(unit.data()),
                                              static_cast<uint32_t>(unit.size())),
                  0);
    }
    EXPECT_TRUE(HostWindow(0)->WaitDamage(kWaitMs));
    EXPECT_EQ(qiro_decode_uninit(decode), 0);
    p->unref();
}

}  // namespace
