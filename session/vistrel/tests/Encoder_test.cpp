// The frame encoders: JPEG in three forms, x264 and the VA-API path, the
// wrapper's choice and fallbacks, and the arithmetic of quality and bit rate.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <random>

#include <jpeglib.h>

#include "CameraTestUtil.h"
#include "Torvin/CommandRunner.h"
#include "uvc_encoder.h"

using namespace vistreltest;

namespace {

// A YUYV picture: every pixel's Y from the function, U and V fixed.
template <typename YOf>
std::vector<uint8_t> Yuyv(uint32_t width, uint32_t height, YOf y_of, uint8_t u = 128,
                          uint8_t v = 128) {
    // Two bytes per pixel, Y first and then one chroma byte: even columns carry U and odd columns
    // carry V. So pixel (1,0) fills bytes 2 and 3 with its Y and v.
    std::vector<uint8_t> frame(static_cast<size_t>(width) * height * 2);
    for (uint32_t y = 0; y < height; ++y) {
        for (uint32_t x = 0; x < width; ++x) {
            size_t at = (static_cast<size_t>(y) * width + x) * 2;
            frame[at] = y_of(x, y);
            frame[at + 1] = (x % 2 == 0) ? u : v;
        }
    }
    return frame;
}

// What libjpeg hands back: the size, the samples per pixel, and the rows packed one after another.
struct Decoded {
    int width = 0;
    int height = 0;
    int components = 0;
    std::vector<uint8_t> pixels;
};

// Decodes a JPEG held in memory into libjpeg's default output colour space. A header read that
// does not return JPEG_HEADER_OK gives back a Decoded with zero sizes and no pixels.
Decoded Decode(const uint8_t* data, int length) {
    Decoded out;
    jpeg_decompress_struct cinfo;
    jpeg_error_mgr err;
    cinfo.err = jpeg_std_error(&err);
    jpeg_create_decompress(&cinfo);
    jpeg_mem_src(&cinfo, data, static_cast<unsigned long>(length));
    if (jpeg_read_header(&cinfo, TRUE) != JPEG_HEADER_OK) {
        jpeg_destroy_decompress(&cinfo);
        return out;
    }
    jpeg_start_decompress(&cinfo);
    out.width = static_cast<int>(cinfo.output_width);
    out.height = static_cast<int>(cinfo.output_height);
    out.components = cinfo.output_components;
    out.pixels.resize(static_cast<size_t>(out.width) * out.height * out.components);
    // Rows are read one at a time, each straight into its place in pixels: row r starts r * width
    // * components bytes in.
    while (cinfo.output_scanline < cinfo.output_height) {
        JSAMPROW row = out.pixels.data() +
                       static_cast<size_t>(cinfo.output_scanline) * out.width * out.components;
        jpeg_read_scanlines(&cinfo, &row, 1);
    }
    jpeg_finish_decompress(&cinfo);
    jpeg_destroy_decompress(&cinfo);
    return out;
}

// The cases pin the curve where it bends. Levels 0 and 41 give 0. From 1 to 10 it climbs 62 to 80,
// two per level, then one per level to 90 at 20. It stays 90 up to 40.
TEST(EncoderArithmetic, JpegQualityOfEachClarityLevel) {
    const struct {
        uint32_t level;
        int quality;
    } cases[] = {{0, 0},   {1, 62},  {10, 80}, {11, 81}, {20, 90},
                 {21, 90}, {25, 90}, {40, 90}, {41, 0}};
    for (const auto& c : cases) {
        EXPECT_EQ(uvc_get_jpeg_bit_rate(c.level), c.quality) << c.level;
    }
}

// Room for one encoded picture. 640x480 and 641x480 get w*h plus 16384 bytes (307200 + 16384 =
// 323584). 1280x720 gets half its area plus 16384 (460800 + 16384 = 477184).
TEST(EncoderArithmetic, H264RoomAndBitRate) {
    EXPECT_EQ(uvc_avc_out_capacity(1280, 720), 477184u);
    EXPECT_EQ(uvc_avc_out_capacity(640, 480), 323584u);
    EXPECT_EQ(uvc_avc_out_capacity(641, 480), 641u * 480 + 16384);
    // The bit rate is w*h*fps*level/100: 640*480*20*10/100 = 614400.
    EXPECT_EQ(uvc_avc_bit_rate(640, 480, 20, 10), 640u * 480 * 20 * 10 / 100);
    // 2560x1440 at 30 fps and level 40 passes 32 bits on the way.
    EXPECT_EQ(uvc_avc_bit_rate(2560, 1440, 30, 40), 2560ull * 1440 * 30 * 40 / 100);
    // 65535 by 65535 at 30 fps and level 40 comes to about 5.15e10, far past 32 bits, so the
    // result saturates at UINT32_MAX rather than wrapping.
    EXPECT_EQ(uvc_avc_bit_rate(65535, 65535, 30, 40), UINT32_MAX);
}

struct JpegCase {
    uint32_t format;
    int components;
};

// Runs one picture through each JPEG form; the parameter gives the form and how many samples per
// pixel its decoded output must have.
class JpegForms : public ::testing::TestWithParam<JpegCase> {};

TEST_P(JpegForms, DecodesToThePictureInItsForm) {
    const uint32_t w = 64;
    const uint32_t h = 48;
    // The second field is the hardware flag, left 0. 64x48 is whole 16-pixel blocks in both
    // directions.
    uvc_encoder_param param{static_cast<int32_t>(GetParam().format), 0, w, h, 20, 10};
    uvc_encoder* encoder = uvc_encoder_init(&param);
    ASSERT_NE(encoder, nullptr);
    EXPECT_EQ(uvc_encoder_get_format(encoder), static_cast<int>(GetParam().format));
    EXPECT_EQ(uvc_encoder_get_frame_width(encoder), w);
    // Left half Y 90, right half Y 91 (whole 8x8 blocks); U and V blue-ish.
    std::vector<uint8_t> frame = Yuyv(
        w, h, [](uint32_t x, uint32_t) { return x < 32 ? 90 : 91; }, 200, 60);
    // Three rounds on the same encoder show that each later call still yields a full, correct
    // picture.
    for (int round = 0; round < 3; ++round) {
        const uint8_t* out = nullptr;
        int n = uvc_encoder_encode(encoder, frame.data(), frame.size(), &out);
        ASSERT_GT(n, 0);
        Decoded picture = Decode(out, n);
        ASSERT_EQ(picture.width, 64);
        ASSERT_EQ(picture.height, 48);
        ASSERT_EQ(picture.components, GetParam().components);
        // The samples at row 10, columns 4 and 60, sit well inside each half, so the edge at
        // column 32 does not blur them.
        const uint8_t* left = &picture.pixels[(10 * w + 4) * picture.components];
        const uint8_t* right = &picture.pixels[(10 * w + 60) * picture.components];
        if (GetParam().format == UVC_COMPRESS_BINARIZATION) {
            // Threshold 90: 90 stays dark, 91 turns white.
            EXPECT_LE(left[0], 3);
            EXPECT_GE(right[0], 252);
        } else if (GetParam().format == UVC_COMPRESS_GRAY) {
            EXPECT_NEAR(left[0], 90, 2);
            EXPECT_NEAR(right[0], 91, 2);
        } else {
            // Y 90 with Cb 200, Cr 60: far more blue than red.
            EXPECT_GT(left[2], left[0] + 100);
        }
    }
    uvc_encoder_deinit(encoder);
}

namespace {

// The JPEG libjpeg makes of a YUYV frame, its planes built here pixel by
// pixel: luma as it stands, U and V of each two rows averaged with rounding
// up, the picture's last row and column repeated to whole blocks.
std::vector<uint8_t> ReferenceJpeg(const std::vector<uint8_t>& frame, uint32_t w, uint32_t h,
                                   int quality) {
    // The planes are padded to whole 16-pixel macroblocks for 2x2-subsampled raw input: a width of
    // 70 becomes 80, 33 becomes 48, and a height of 45 becomes 48.
    const uint32_t lw = (w + 15) & ~15u;
    const uint32_t lh = (h + 15) & ~15u;
    std::vector<uint8_t> y(size_t{lw} * lh), u(size_t{lw / 2} * (lh / 2)), v(u.size());
    // Clamping both coordinates repeats the last column and the last row into the padding.
    auto at = [&](uint32_t x, uint32_t row) {
        return &frame[(size_t{std::min(row, h - 1)} * w + std::min(x, w - 1)) * 2];
    };
    for (uint32_t row = 0; row < lh; ++row) {
        for (uint32_t x = 0; x < lw; ++x) {
            y[size_t{row} * lw + x] = at(x, row)[0];
        }
    }
    for (uint32_t row = 0; row < lh / 2; ++row) {
        for (uint32_t x = 0; x < lw / 2; ++x) {
            // The pair's U, and its V (a last lone pixel keeps the V before it).
            const uint32_t px = std::min(2 * x, (w - 1) & ~1u);
            const uint8_t* a = at(px, 2 * row);
            const uint8_t* b = at(px, 2 * row + 1);
            // A vertical average that rounds up: U of 100 over 101 gives (100 + 101 + 1) >> 1 =
            // 101.
            u[size_t{row} * (lw / 2) + x] = static_cast<uint8_t>((a[1] + b[1] + 1) >> 1);
            const bool lone = px + 1 >= w;
            const uint32_t vx = lone && px >= 2 ? px - 2 : px;
            const uint8_t* va = at(vx, 2 * row);
            const uint8_t* vb = at(vx, 2 * row + 1);
            v[size_t{row} * (lw / 2) + x] =
                lone && px < 2 ? 128 : static_cast<uint8_t>((va[3] + vb[3] + 1) >> 1);
        }
    }
    jpeg_compress_struct cinfo;
    jpeg_error_mgr err;
    cinfo.err = jpeg_std_error(&err);
    jpeg_create_compress(&cinfo);
    unsigned char* out = nullptr;
    unsigned long size = 0;
    jpeg_mem_dest(&cinfo, &out, &size);
    cinfo.image_width = w;
    cinfo.image_height = h;
    cinfo.input_components = 3;
    cinfo.in_color_space = JCS_YCbCr;
    cinfo.input_gamma = 1.0;
    // For YCbCr input, jpeg_set_defaults picks 2x2 luma sampling, which is what the 16-row luma
    // and 8-row chroma batches below assume.
    jpeg_set_defaults(&cinfo);
    jpeg_set_quality(&cinfo, quality, TRUE);
    // Set after jpeg_set_defaults, which clears it. It hands libjpeg the planes already
    // subsampled, so the bytes depend only on the planes built above.
    cinfo.raw_data_in = TRUE;
    jpeg_start_compress(&cinfo, TRUE);
    // Each call writes one 16-row band; rows past h exist because the planes were padded to lh.
    while (cinfo.next_scanline < cinfo.image_height) {
        JSAMPROW ry[16], ru[8], rv[8];
        for (uint32_t r = 0; r < 16; ++r) {
            ry[r] = &y[size_t{cinfo.next_scanline + r} * lw];
        }
        for (uint32_t r = 0; r < 8; ++r) {
            ru[r] = &u[size_t{cinfo.next_scanline / 2 + r} * (lw / 2)];
            rv[r] = &v[size_t{cinfo.next_scanline / 2 + r} * (lw / 2)];
        }
        JSAMPARRAY planes[3] = {ry, ru, rv};
        jpeg_write_raw_data(&cinfo, planes, 16);
    }
    jpeg_finish_compress(&cinfo);
    jpeg_destroy_compress(&cinfo);
    // jpeg_mem_dest allocates the output with malloc, so it is copied out and then released with
    // free.
    std::vector<uint8_t> bytes(out, out + size);
    free(out);
    return bytes;
}

}  // namespace

// The camera's rows become the same planes whatever the width: whole runs of
// pixels, a tail shorter than a run, and a last pixel without a partner.
TEST(JpegEncoder, ColourPlanesAreTheCameraRowsExactly) {
    // A fixed seed keeps the noise, and so the expected bytes, the same on every run.
    std::mt19937 random(7);
    // The widths 70, 33 and 18 are not multiples of 16, so the padding is exercised, and 33 ends
    // on an unpaired pixel; 640 needs no padding.
    for (uint32_t w : {640u, 70u, 33u, 18u}) {
        const uint32_t h = 45;
        std::vector<uint8_t> frame(size_t{w} * h * 2);
        for (uint8_t& byte : frame) {
            // Noise, but not so much that a small picture outgrows its buffer.
            byte = static_cast<uint8_t>(96 + random() % 32);
        }
        uvc_encoder_param param{UVC_COMPRESS_JPEG, 0, w, h, 20, 10};
        uvc_encoder* encoder = uvc_encoder_init(&param);
        ASSERT_NE(encoder, nullptr) << w;
        const uint8_t* out = nullptr;
        const int n = uvc_encoder_encode(encoder, frame.data(), frame.size(), &out);
        ASSERT_GT(n, 0) << w;
        const std::vector<uint8_t> ours(out, out + n);
        // Byte equality with libjpeg fed hand-built planes, at level 10's quality of 80, shows the
        // encoder builds exactly those planes.
        EXPECT_EQ(ours, ReferenceJpeg(frame, w, h, uvc_get_jpeg_bit_rate(10))) << w;
        uvc_encoder_deinit(encoder);
    }
}

INSTANTIATE_TEST_SUITE_P(Forms, JpegForms,
                         ::testing::Values(JpegCase{UVC_COMPRESS_JPEG, 3},
                                           JpegCase{UVC_COMPRESS_GRAY, 1},
                                           JpegCase{UVC_COMPRESS_BINARIZATION, 1}));

TEST(JpegEncoder, APictureLargerThanItsBufferIsRefusedAndTheNextOneIsMade) {
    CameraLogOn log;
    // A colour encoder made directly, without the wrapper choosing its form.
    uvc_base_encoder* e = jpeg_sw_encoder_init(UVC_COMPRESS_JPEG, 64, 64, 100, 90);
    ASSERT_NE(e, nullptr);
    std::mt19937 random(7);
    std::vector<uint8_t> noise(64 * 64 * 2);
    for (uint8_t& b : noise) {
        b = static_cast<uint8_t>(random());
    }
    const uint8_t* out = nullptr;
    // Full-range random bytes barely compress, so the picture outgrows its buffer: -1 is returned
    // and the libjpeg error code is logged.
    EXPECT_EQ(e->encode(e, noise.data(), noise.size(), &out), -1);
    EXPECT_TRUE(log.LogHas("encode error code:")) << log.Log();
    std::vector<uint8_t> flat = Yuyv(64, 64, [](uint32_t, uint32_t) { return 128; });
    // The same encoder then makes a flat picture, so a refusal does not leave it unusable.
    int n = e->encode(e, flat.data(), flat.size(), &out);
    ASSERT_GT(n, 0);
    EXPECT_EQ(Decode(out, n).width, 64);
    // Too short an input is not read.
    EXPECT_EQ(e->encode(e, flat.data(), flat.size() - 1, &out), -1);
    jpeg_sw_encoder_deinit(e);
}

TEST(PassThrough, RawAndMjpegHandTheInputOn) {
    // These formats do no encoding. The output points at the caller's own bytes, and the count is
    // the input length: 16 for a 4x2 frame of two bytes per pixel, or 0 for an empty one.
    for (int32_t fmt : {0, 4, 9}) {
        uvc_encoder_param param{fmt, 0, 4, 2, 20, 10};
        uvc_encoder* encoder = uvc_encoder_init(&param);
        ASSERT_NE(encoder, nullptr);
        EXPECT_EQ(uvc_encoder_get_format(encoder), fmt);
        std::vector<uint8_t> frame(16, 7);
        const uint8_t* out = nullptr;
        EXPECT_EQ(uvc_encoder_encode(encoder, frame.data(), frame.size(), &out), 16);
        EXPECT_EQ(out, frame.data());
        EXPECT_EQ(uvc_encoder_encode(encoder, frame.data(), 0, &out), 0);
        uvc_encoder_deinit(encoder);
    }
    // Even a pass-through needs a non-zero width. A null parameter gives nullptr, and a null
    // encoder gives -1.
    uvc_encoder_param zero{UVC_COMPRESS_RAW, 0, 0, 2, 20, 10};
    EXPECT_EQ(uvc_encoder_init(&zero), nullptr);
    EXPECT_EQ(uvc_encoder_init(nullptr), nullptr);
    EXPECT_EQ(uvc_encoder_get_format(nullptr), -1);
}

// The NAL bytes of frames from one encoder, as an H.264 byte stream.
std::string EncodeH264(uvc_encoder* encoder, uint32_t w, uint32_t h, int frames) {
    std::string stream;
    for (int i = 0; i < frames; ++i) {
        // The diagonal ramp shifts by 4 each frame, so consecutive pictures differ.
        std::vector<uint8_t> frame = Yuyv(w, h, [i](uint32_t x, uint32_t y) {
            return static_cast<uint8_t>((x + y + 4 * i) & 0xff);
        });
        const uint8_t* out = nullptr;
        int n = uvc_encoder_encode(encoder, frame.data(), frame.size(), &out);
        EXPECT_GE(n, 28);
        // Returning early keeps a short output from being read past its end as a header.
        if (n < 28) {
            return stream;
        }
        // Every output starts with a 28-byte header of 32-bit fields: width, height, the value 1,
        // and the length of the NAL bytes that follow, then 12 zero bytes. Only the bytes after
        // the header go into the stream.
        EXPECT_EQ(Get32(out), w);
        EXPECT_EQ(Get32(out + 4), h);
        EXPECT_EQ(Get32(out + 8), 1u);
        EXPECT_EQ(Get32(out + 12), static_cast<uint32_t>(n - 28));
        for (int z = 16; z < 28; ++z) {
            EXPECT_EQ(out[z], 0);
        }
        stream.append(reinterpret_cast<const char*>(out) + 28, static_cast<size_t>(n - 28));
    }
    return stream;
}

TEST(H264Encoder, X264PicturesCountAndSizeAsFfprobeReadsThem) {
    uvc_encoder_param param{UVC_COMPRESS_AVC_HW, 0, 160, 120, 20, 10};
    uvc_encoder* encoder = uvc_encoder_init(&param);
    ASSERT_NE(encoder, nullptr);
    // Without hw the VA-API format asks for x264, whose frames say 5.
    EXPECT_EQ(uvc_encoder_get_format(encoder), UVC_COMPRESS_AVC);
    std::string stream = EncodeH264(encoder, 160, 120, 12);
    uvc_encoder_deinit(encoder);
    // A raw H.264 byte stream opens with the start code 00 00 00 01.
    ASSERT_EQ(stream.compare(0, 4, std::string("\0\0\0\1", 4)), 0);

    testsupport::TempRoot root;
    const std::string file = root.path() + "/camera.h264";
    std::ofstream(file, std::ios::binary) << stream;
    // -count_frames makes ffprobe decode every picture, so nb_read_frames counts what actually
    // decodes.
    torvin::CommandResult probe = torvin::SystemCommandRunner().Run(
        {"ffprobe", "-v", "error", "-count_frames", "-select_streams", "v:0", "-show_entries",
         "stream=codec_name,width,height,nb_read_frames,profile", "-of",
         "default=noprint_wrappers=1", file},
        true);
    ASSERT_EQ(probe.exitCode, 0) << probe.output;
    EXPECT_NE(probe.output.find("codec_name=h264"), std::string::npos) << probe.output;
    EXPECT_NE(probe.output.find("width=160"), std::string::npos) << probe.output;
    EXPECT_NE(probe.output.find("height=120"), std::string::npos) << probe.output;
    EXPECT_NE(probe.output.find("nb_read_frames=12"), std::string::npos) << probe.output;
    EXPECT_NE(probe.output.find("profile=High 4:2:2"), std::string::npos) << probe.output;
}

// The camera's buffer is free again once its picture is made: the next frame
// may land in it at once. Two encoders on the same frames give the same
// pictures when one of them finds its buffer overwritten after every picture.
TEST(H264Encoder, TheFrameBufferIsFreeOnceItsPictureIsMade) {
    constexpr uint32_t kWidth = 160, kHeight = 120;
    uvc_encoder_param param{UVC_COMPRESS_AVC, 0, kWidth, kHeight, 20, 10};
    uvc_encoder* steady = uvc_encoder_init(&param);
    uvc_encoder* reused = uvc_encoder_init(&param);
    ASSERT_NE(steady, nullptr);
    ASSERT_NE(reused, nullptr);
    // reused gets its frames through this one buffer, which is overwritten as soon as each picture
    // is made.
    std::vector<uint8_t> buffer(size_t{kWidth} * kHeight * 2);
    for (int i = 0; i < 12; ++i) {
        const std::vector<uint8_t> frame = Yuyv(kWidth, kHeight, [i](uint32_t x, uint32_t y) {
            return static_cast<uint8_t>((3 * x + y + 5 * i) & 0xff);
        });
        const uint8_t* out = nullptr;
        const int n = uvc_encoder_encode(steady, frame.data(), frame.size(), &out);
        ASSERT_GT(n, 28);
        // Copied before out is overwritten by the second encoder's call.
        const std::string expected(reinterpret_cast<const char*>(out), static_cast<size_t>(n));
        std::copy(frame.begin(), frame.end(), buffer.begin());
        const int m = uvc_encoder_encode(reused, buffer.data(), buffer.size(), &out);
        ASSERT_GT(m, 28);
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(out), static_cast<size_t>(m)), expected)
            << "picture " << i;
        // If reused read this buffer after its encode returned, the 0x55 fill would reach a later
        // picture and the comparison would fail.
        std::fill(buffer.begin(), buffer.end(), uint8_t{0x55});
    }
    uvc_encoder_deinit(steady);
    uvc_encoder_deinit(reused);
}

TEST(H264Encoder, AHardwareEncoderThatCannotBeMadeFallsBackToX264) {
    // A hardware encoder made directly tells whether a VA-API device exists, and so whether the
    // fallback can be reached at all.
    uvc_base_encoder* hw = avc_hw_encoder_init(160, 120, 20, 100000);
    if (hw != nullptr) {
        hw->free(hw);
        GTEST_SKIP() << "a VA-API device is present: the fallback is not reachable here";
    }
    uvc_encoder_param param{UVC_COMPRESS_AVC_HW, 1, 160, 120, 20, 10};
    uvc_encoder* encoder = uvc_encoder_init(&param);
    ASSERT_NE(encoder, nullptr);
    EXPECT_EQ(uvc_encoder_get_format(encoder), UVC_COMPRESS_AVC);
    // The hardware flag that was asked for stays 1 even though x264 runs.
    EXPECT_EQ(encoder->hw, 1);
    uvc_encoder_deinit(encoder);
}

TEST(H264Encoder, VaapiPicturesWhenADeviceIsThere) {
    uvc_base_encoder* hw = avc_hw_encoder_init(160, 120, 20, 100000);
    if (hw == nullptr) {
        GTEST_SKIP() << "no VA-API device on this machine (av_hwdevice_ctx_create failed): the "
                        "hardware encoder cannot run";
    }
    // The wrapper is filled in by hand around the hardware encoder, so no format choice or
    // fallback can replace it.
    uvc_encoder encoder{hw, 1, 20};
    std::string stream = EncodeH264(&encoder, 160, 120, 4);
    EXPECT_FALSE(stream.empty());
    hw->free(hw);
}

TEST(H264Encoder, WithNeitherH264EncoderTheWrapperSendsColourJpeg) {
    // x264 refuses a 4:2:2 picture of odd width.
    ASSERT_EQ(avc_sw_encoder_init(161, 120, 20, 100000), nullptr);
    // Both H.264 formats fall back to colour JPEG, and the hardware flag is cleared.
    for (int32_t fmt : {5, 6}) {
        uvc_encoder_param param{fmt, 1, 161, 120, 20, 10};
        uvc_encoder* encoder = uvc_encoder_init(&param);
        ASSERT_NE(encoder, nullptr);
        EXPECT_EQ(uvc_encoder_get_format(encoder), UVC_COMPRESS_JPEG);
        EXPECT_EQ(encoder->hw, 0);
        std::vector<uint8_t> frame = Yuyv(161, 120, [](uint32_t x, uint32_t) { return x; });
        const uint8_t* out = nullptr;
        int n = uvc_encoder_encode(encoder, frame.data(), frame.size(), &out);
        ASSERT_GT(n, 0);
        // The decoded width of 161 shows the JPEG path takes the odd width that x264 refused.
        EXPECT_EQ(Decode(out, n).width, 161);
        uvc_encoder_deinit(encoder);
    }
    // Colour JPEG itself failing leaves no encoder.
    uvc_encoder_param none{UVC_COMPRESS_JPEG, 0, 0, 120, 20, 10};
    EXPECT_EQ(uvc_encoder_init(&none), nullptr);
}

}  // namespace
