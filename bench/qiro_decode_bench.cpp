// libqiro's software decoder on an H.264 clip, one access unit per call as
// the stream server sends its samples, with the threading the plug-in uses
// by default (two threads, frame and slice). The pictures are handed on as in
// a session but not drawn (no window), so the figure is the decoder's own.
//   qiro_decode_bench CLIP FORMAT     FORMAT 1: 4:2:0, 2: 4:4:4
// prints one line: frames, frames per second, p50 and p99 of the time per
// unit in milliseconds. scripts/bench.sh puts it beside ffmpeg's figure for
// the same clip.
extern "C" {
#include <libavcodec/avcodec.h>
}

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "qiro_decode.h"
#include "qiro_log.h"
#include "qiro_manager.h"
#include "qiro_presentation.h"

namespace {

using Clock = std::chrono::steady_clock;

// The clip cut into access units by FFmpeg's H.264 parser.
std::vector<std::string> AccessUnits(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    const std::string clip((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::vector<std::string> units;
    const AVCodec* codec = avcodec_find_decoder(AV_CODEC_ID_H264);
    AVCodecParserContext* parser = av_parser_init(AV_CODEC_ID_H264);
    AVCodecContext* context = codec != nullptr ? avcodec_alloc_context3(codec) : nullptr;
    if (parser == nullptr || context == nullptr) {
        av_parser_close(parser);
        avcodec_free_context(&context);
        return units;
    }
    const auto* data = reinterpret_cast<const uint8_t*>(clip.data());
    size_t left = clip.size();
    // A zero-length call at the end gives the last unit.
    while (true) {
        uint8_t* unit = nullptr;
        int unitSize = 0;
        const int chunk = static_cast<int>(std::min<size_t>(left, 1 << 20));
        const int used = av_parser_parse2(parser, context, &unit, &unitSize, data, chunk,
                                          AV_NOPTS_VALUE, AV_NOPTS_VALUE, 0);
        if (used < 0) {
            break;
        }
        if (unitSize > 0) {
            units.emplace_back(reinterpret_cast<const char*>(unit), static_cast<size_t>(unitSize));
        }
        data += used;
        left -= static_cast<size_t>(used);
        if (chunk == 0) {
            break;
        }
    }
    av_parser_close(parser);
    avcodec_free_context(&context);
    return units;
}

double Percentile(std::vector<double> values, double share) {
    if (values.empty()) {
        return 0;
    }
    std::sort(values.begin(), values.end());
    const size_t at = std::min(values.size() - 1, static_cast<size_t>(share * values.size()));
    return values[at];
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3 || (std::string(argv[2]) != "1" && std::string(argv[2]) != "2")) {
        std::fprintf(stderr, "usage: %s CLIP 1|2\n", argv[0]);
        return 2;
    }
    const std::vector<std::string> units = AccessUnits(argv[1]);
    if (units.empty()) {
        std::fprintf(stderr, "%s: no H.264 access units\n", argv[1]);
        return 1;
    }
    // Every picture is refused by the renderer without a window; those lines
    // are not part of the figure.
    g_log_level_flag = QIRO_LOG_FATAL;
    qiro_manager manager = {};
    auto* presentation = new qiro_presentation;
    presentation->manager = &manager;
    presentation->qiro_code_format = static_cast<uint32_t>(std::atoi(argv[2]));
    presentation->is_420_soft = 1;
    qiro_decode* decode = qiro_decode_init(presentation);
    if (decode == nullptr) {
        std::fprintf(stderr, "no decoder\n");
        presentation->unref();
        return 1;
    }
    auto decodeOne = presentation->qiro_code_format == 2 ? &qiro_video_codec_decode_444
                                                         : &qiro_video_codec_decode_420;
    std::vector<double> times;
    times.reserve(units.size());
    const Clock::time_point start = Clock::now();
    for (const std::string& unit : units) {
        const Clock::time_point before = Clock::now();
        if (decodeOne(decode, reinterpret_cast<const uint8_t*>(unit.data()),
                      static_cast<uint32_t>(unit.size())) != 0) {
            std::fprintf(stderr, "unit %zu was not decoded\n", times.size());
        }
        times.push_back(std::chrono::duration<double, std::milli>(Clock::now() - before).count());
    }
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    const uint64_t shown = decode->shown;
    qiro_decode_uninit(decode);
    presentation->unref();
    std::printf("%llu %.2f %.2f %.2f\n", static_cast<unsigned long long>(shown),
                static_cast<double>(shown) / seconds, Percentile(times, 0.50),
                Percentile(times, 0.99));
    return 0;
}
