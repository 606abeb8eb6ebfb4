// libvistrel's frame encoders on camera-like YUYV 4:2:2 frames at 640x480
// and 1280x720, each beside a reference that does the same work with the
// same library in the same run:
//   - JPEG: the camera encoder (colour, quality 80, 4:2:0, the library's
//     raw-data path) packing each YUYV frame into planes itself, against
//     tjbench compressing the same picture from planar 4:2:0 YUV at quality
//     80 (-yuv: libjpeg-turbo's raw-data path; tjbench's own RGB to YUV step
//     is timed apart and left out of its figure);
//   - x264: the camera encoder (ultrafast, zero latency, two sliced
//     threads, 4:2:2, no B-frames, keyframe every 100, CAVLC, ABR, headers
//     with every keyframe) against ffmpeg's libx264 with the same settings
//     on the same frames, handed over as NV16 (x264's own 4:2:2 layout, into
//     which it unpacks our YUYV), so that ffmpeg converts nothing; timed
//     without ffmpeg's start.
// Both sides are timed the same way, taking turns on the same processors: the
// best of five rounds each (a round swings by a fifth with what else this
// machine's host does). Figures are frames per second and the ratio
// ours / reference (goal >= 0.9). Nothing is asserted.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "BenchSupport.h"
#include "ReferenceTool.h"
#include "Torvin/CommandRunner.h"
#include "uvc_encoder.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr int kFrames = 10;

double seconds_since(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

uint8_t clamp(double v) {
    return static_cast<uint8_t>(std::min(255.0, std::max(0.0, v)));
}

// A lit room: soft gradients, a few objects, a moving bright patch and a
// little sensor noise.
std::vector<uint8_t> camera_frame(int width, int height, int n) {
    std::vector<uint8_t> frame(static_cast<size_t>(width) * height * 2);
    uint32_t seed = 12345u + static_cast<uint32_t>(n);
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; x += 2) {
            double base = 60 + 120.0 * x / width + 40.0 * std::sin(y * 0.02);
            if (std::abs(x - (width / 3 + 6 * n)) < width / 8 &&
                std::abs(y - height / 2) < height / 6) {
                base += 60;
            }
            uint8_t* p = &frame[(static_cast<size_t>(y) * width + x) * 2];
            for (int i = 0; i < 2; ++i) {
                seed = seed * 1103515245u + 12345u;
                p[2 * i] = clamp(base + static_cast<int>((seed >> 16) % 9) - 4);
            }
            p[1] = clamp(128 + 30.0 * std::cos(x * 0.01));
            p[3] = clamp(128 + 25.0 * std::sin(y * 0.015));
        }
    }
    return frame;
}

void write_ppm(const std::string& path, const std::vector<uint8_t>& yuyv, int width, int height) {
    std::ofstream out(path, std::ios::binary);
    out << "P6\n" << width << " " << height << "\n255\n";
    for (size_t at = 0; at + 3 < yuyv.size(); at += 4) {
        double u = yuyv[at + 1] - 128.0;
        double v = yuyv[at + 3] - 128.0;
        for (int i = 0; i < 2; ++i) {
            double y = yuyv[at + 2 * i];
            char rgb[3] = {static_cast<char>(clamp(y + 1.402 * v)),
                           static_cast<char>(clamp(y - 0.344 * u - 0.714 * v)),
                           static_cast<char>(clamp(y + 1.772 * u))};
            out.write(rgb, 3);
        }
    }
}

constexpr int kRounds = 5;

// Frames per second of one encoder over the frames in turn, the best of
// `rounds` rounds of at least the given seconds each.
double ours(uvc_encoder* encoder, const std::vector<std::vector<uint8_t>>& frames, double seconds,
            int rounds) {
    double best = 0;
    for (int round = 0; round < rounds; ++round) {
        size_t count = 0;
        const Clock::time_point start = Clock::now();
        while (seconds_since(start) < seconds) {
            const std::vector<uint8_t>& frame = frames[count % frames.size()];
            const uint8_t* out = nullptr;
            if (uvc_encoder_encode(encoder, frame.data(), frame.size(), &out) <= 0) {
                std::fprintf(stderr, "encode failed\n");
                std::exit(1);
            }
            ++count;
        }
        best = std::max(best, static_cast<double>(count) / seconds_since(start));
    }
    return best;
}

// tjbench's compression Mpixels/s of the picture from planar 4:2:0 YUV at
// quality 80, the best of `rounds` runs, or -1.
double tjbench(const std::string& path, int rounds) {
    double best = -1;
    for (int round = 0; round < rounds; ++round) {
        const torvin::CommandResult result =
            torvin::Runner().Run({"tjbench", path, "80", "-subsamp", "420", "-yuv", "-componly",
                                  "-nowrite", "-benchtime", "1.0", "-warmup", "0.2", "-quiet"},
                                 true);
        if (!benchsupport::ToolRan("tjbench", result)) {
            return -1;
        }
        // The table's last line ends with the YUV encoding figure (not
        // counted), the compression figure, the ratio and the decompression
        // figure (N/A here).
        std::istringstream fields(benchsupport::LastLine(result.output));
        std::string field;
        std::vector<std::string> all;
        while (fields >> field) {
            all.push_back(field);
        }
        const double mpix = all.size() >= 4 ? std::atof(all[all.size() - 3].c_str()) : -1;
        if (mpix <= 0) {
            std::fprintf(stderr, "tjbench: no compression figure in\n%s", result.output.c_str());
            return -1;
        }
        best = std::max(best, mpix);
    }
    return best;
}

// The frames as NV16: the luma plane, then U and V interleaved at half
// width, which x264 makes of YUYV itself.
void write_nv16(std::ofstream& out, const std::vector<uint8_t>& yuyv) {
    std::vector<uint8_t> luma(yuyv.size() / 2);
    std::vector<uint8_t> chroma(yuyv.size() / 2);
    for (size_t at = 0; at + 3 < yuyv.size(); at += 4) {
        luma[at / 2] = yuyv[at];
        luma[at / 2 + 1] = yuyv[at + 2];
        chroma[at / 2] = yuyv[at + 1];
        chroma[at / 2 + 1] = yuyv[at + 3];
    }
    out.write(reinterpret_cast<const char*>(luma.data()),
              static_cast<std::streamsize>(luma.size()));
    out.write(reinterpret_cast<const char*>(chroma.data()),
              static_cast<std::streamsize>(chroma.size()));
}

// ffmpeg's frames per second encoding the NV16 frames repeated `loops`
// times with the camera encoder's settings, the best of `rounds` runs, or -1.
// The rate is frames over the encode's own real time (-benchmark's rtime:
// without the program's start), not the progress report's fps.
double ffmpeg_x264(const std::string& path, int width, int height, int loops, int frames,
                   uint32_t bit_rate, int rounds) {
    const std::string kbits = std::to_string(bit_rate / 1000) + "k";
    // ffmpeg writes its timings to its log, which it copies to this file.
    const std::string report = path + ".report";
    double best = -1;
    for (int round = 0; round < rounds; ++round) {
        setenv("FFREPORT", ("file=" + report + ":level=32").c_str(), 1);
        const torvin::CommandResult result = torvin::Runner().Run(
            {"ffmpeg", "-nostdin", "-hide_banner", "-loglevel", "error", "-nostats", "-benchmark",
             "-stream_loop", std::to_string(loops - 1), "-f", "rawvideo", "-pix_fmt", "nv16", "-s",
             std::to_string(width) + "x" + std::to_string(height), "-r", "30", "-i", path,
             // The camera encoder: 4:2:2 in, ultrafast and zero latency, two
             // sliced threads, no B-frames, a keyframe every 100 frames,
             // CAVLC, ABR at its bit rate, headers with every keyframe.
             "-c:v", "libx264", "-preset", "ultrafast", "-tune", "zerolatency", "-threads", "2",
             "-thread_type", "slice", "-pix_fmt", "nv16", "-profile:v", "high422", "-g", "100",
             "-bf", "0", "-coder", "0", "-b:v", kbits, "-x264-params",
             "repeat-headers=1:rc-lookahead=0:mbtree=0", "-f", "null", "-"},
            true);
        unsetenv("FFREPORT");
        std::ifstream log(report);
        std::stringstream text;
        text << log.rdbuf();
        unlink(report.c_str());
        if (!benchsupport::ToolRan("ffmpeg", result, text.str())) {
            return -1;
        }
        double rtime = -1;
        std::istringstream lines(text.str());
        std::string line;
        while (std::getline(lines, line)) {
            const size_t at = line.find("rtime=");
            if (line.find("bench:") != std::string::npos && at != std::string::npos) {
                rtime = std::atof(line.c_str() + at + 6);
            }
        }
        if (rtime <= 0) {
            std::fprintf(stderr, "ffmpeg: no benchmark time in its report\n%s", text.str().c_str());
            return -1;
        }
        best = std::max(best, static_cast<double>(frames) * loops / rtime);
    }
    return best;
}

// The settings x264 writes into the first picture of its stream (the text
// after "options: "), or "" when there is none.
std::string x264_options(const uint8_t* data, size_t size) {
    static const char kMark[] = "options: ";
    const uint8_t* end = data + size;
    const uint8_t* at = std::search(data, end, kMark, kMark + sizeof(kMark) - 1);
    if (at == end) {
        return "";
    }
    at += sizeof(kMark) - 1;
    return std::string(reinterpret_cast<const char*>(at),
                       reinterpret_cast<const char*>(std::find(at, end, 0)));
}

// The settings ffmpeg's libx264 encodes the first frame of the NV16 file
// with, the same options as ffmpeg_x264 gives it; "" when they cannot be had.
std::string ffmpeg_x264_options(const std::string& path, int width, int height, uint32_t bit_rate) {
    const std::string stream = path + ".h264";
    const torvin::CommandResult result =
        torvin::Runner().Run({"ffmpeg",       "-nostdin",
                              "-hide_banner", "-loglevel",
                              "error",        "-nostats",
                              "-f",           "rawvideo",
                              "-pix_fmt",     "nv16",
                              "-s",           std::to_string(width) + "x" + std::to_string(height),
                              "-r",           "30",
                              "-i",           path,
                              "-frames:v",    "1",
                              "-c:v",         "libx264",
                              "-preset",      "ultrafast",
                              "-tune",        "zerolatency",
                              "-threads",     "2",
                              "-thread_type", "slice",
                              "-pix_fmt",     "nv16",
                              "-profile:v",   "high422",
                              "-g",           "100",
                              "-bf",          "0",
                              "-coder",       "0",
                              "-b:v",         std::to_string(bit_rate / 1000) + "k",
                              "-x264-params", "repeat-headers=1:rc-lookahead=0:mbtree=0",
                              "-y",           "-f",
                              "h264",         stream},
                             true);
    std::ifstream in(stream, std::ios::binary);
    const std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)),
                                     std::istreambuf_iterator<char>());
    unlink(stream.c_str());
    return result.started && result.exitCode == 0 ? x264_options(bytes.data(), bytes.size()) : "";
}

}  // namespace

int main() {
    char folder[] = "/tmp/vistrel_encode.XXXXXX";
    if (mkdtemp(folder) == nullptr) {
        std::perror("mkdtemp");
        return 1;
    }
    struct Size {
        int width, height;
    };
    std::printf(
        "libvistrel encoders on YUYV 4:2:2 camera frames: frames/s, ours against the "
        "reference on the same frames\n");
    // A figure that could not be measured, ours or the reference's, fails
    // the benchmark once every size has been tried.
    bool measured = true;
    for (const Size size : {Size{640, 480}, Size{1280, 720}}) {
        std::vector<std::vector<uint8_t>> frames;
        for (int n = 0; n < kFrames; ++n) {
            frames.push_back(camera_frame(size.width, size.height, n));
        }
        const std::string stem = std::string(folder) + "/" + std::to_string(size.width) + "x" +
                                 std::to_string(size.height);
        write_ppm(stem + ".ppm", frames[0], size.width, size.height);
        {
            std::ofstream raw(stem + ".nv16", std::ios::binary);
            for (const std::vector<uint8_t>& frame : frames) {
                write_nv16(raw, frame);
            }
        }
        const uint32_t w = static_cast<uint32_t>(size.width);
        const uint32_t h = static_cast<uint32_t>(size.height);

        uvc_encoder_param jpeg_param{UVC_COMPRESS_JPEG, 0, w, h, 30, 10};
        uvc_encoder* jpeg = uvc_encoder_init(&jpeg_param);
        // tjbench compresses the first frame, over and over: so does ours.
        // Ours and the reference take turns on the same processor, so that
        // a change of load or a slower processor weighs on both alike; each
        // keeps its best round.
        double jpeg_fps = -1;
        double mpix = 0;
        for (int round = 0; round < kRounds && jpeg != nullptr && mpix >= 0; ++round) {
            benchsupport::PinRound(round, 1);
            jpeg_fps = std::max(jpeg_fps, ours(jpeg, {frames[0]}, 1.0, 1));
            const double theirs = tjbench(stem + ".ppm", 1);
            mpix = theirs > 0 ? std::max(mpix, theirs) : -1;
        }
        benchsupport::Unpin();
        uvc_encoder_deinit(jpeg);
        const double tj_fps = mpix > 0 ? mpix * 1e6 / (static_cast<double>(w) * h) : -1;
        std::printf("  JPEG %4dx%-4d  ours %8.1f  tjbench %8.1f  ratio %.2f\n", size.width,
                    size.height, jpeg_fps, tj_fps, tj_fps > 0 ? jpeg_fps / tj_fps : 0.0);
        const std::string label = std::to_string(size.width) + "x" + std::to_string(size.height);
        benchsupport::SummaryRow("camera JPEG " + label + " vs tjbench", jpeg_fps, tj_fps, "fps",
                                 "ratio>=0.9");
        measured = measured && jpeg_fps > 0 && tj_fps > 0;

        uvc_encoder_param avc_param{UVC_COMPRESS_AVC, 0, w, h, 30, 10};
        uvc_encoder* avc = uvc_encoder_init(&avc_param);
        // The pair is only a pair when x264 runs with the same settings on
        // both sides: x264 writes them into the stream it starts.
        std::string settings;
        if (avc != nullptr) {
            const uint8_t* out = nullptr;
            const int size = uvc_encoder_encode(avc, frames[0].data(), frames[0].size(), &out);
            settings = size > 0 ? x264_options(out, static_cast<size_t>(size)) : "";
        }
        double avc_fps = avc != nullptr ? ours(avc, frames, 2.0, 1) : -1;
        // ffmpeg encodes about as long as each of our rounds lasts (this
        // first one, which only counts the loops), so that its start and end
        // weigh as little.
        const int loops = std::max(30, static_cast<int>(std::ceil(avc_fps * 2.0 / kFrames)));
        const std::string theirs = ffmpeg_x264_options(stem + ".nv16", size.width, size.height,
                                                       uvc_avc_bit_rate(w, h, 30, 10));
        double ff_fps = -1;
        if (settings.empty() || settings != theirs) {
            std::fprintf(stderr, "x264 settings differ\n  ours:   %s\n  ffmpeg: %s\n",
                         settings.c_str(), theirs.c_str());
        } else {
            // Taking turns as above, both with two threads on the same two
            // processors.
            avc_fps = -1;
            ff_fps = 0;
            for (int round = 0; round < kRounds && ff_fps >= 0; ++round) {
                benchsupport::PinRound(round, 2);
                avc_fps = std::max(avc_fps, ours(avc, frames, 2.0, 1));
                const double theirs = ffmpeg_x264(stem + ".nv16", size.width, size.height, loops,
                                                  kFrames, uvc_avc_bit_rate(w, h, 30, 10), 1);
                ff_fps = theirs > 0 ? std::max(ff_fps, theirs) : -1;
            }
            benchsupport::Unpin();
        }
        uvc_encoder_deinit(avc);
        if (ff_fps > 0) {
            std::printf("  x264 %4dx%-4d  ours %8.1f  ffmpeg   %8.1f  ratio %.2f\n", size.width,
                        size.height, avc_fps, ff_fps, avc_fps / ff_fps);
        } else {
            std::printf("  x264 %4dx%-4d  ours %8.1f  ffmpeg not measured with the same settings\n",
                        size.width, size.height, avc_fps);
        }
        benchsupport::SummaryRow("camera x264 " + label + " vs ffmpeg libx264", avc_fps, ff_fps,
                                 "fps", "ratio>=0.9");
        measured = measured && avc_fps > 0 && ff_fps > 0;
        unlink((stem + ".ppm").c_str());
        unlink((stem + ".nv16").c_str());
    }
    rmdir(folder);
    return measured ? 0 : 1;
}
