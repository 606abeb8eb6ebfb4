// libqiro's software decoder on an H.264 clip, one access unit per call as
// the stream server sends its samples, with the threading the plug-in uses
// by default (two threads, frame and slice). The pictures are handed on as in
// a session but not drawn (no window), so the figure is the decoder's own.
//   qiro_decode_bench CLIP FORMAT [pbo]   FORMAT 1: 4:2:0, 2: 4:4:4
// prints one line: frames, frames per second, p50 and p99 of the time per
// unit in milliseconds, the pictures written in place, and the CPU time of
// all its threads (user and system) in seconds while it decoded them. With "pbo" (4:4:4)
// the decoder has use_pbo and a ring of plain memory in place of the
// renderer's mapped pixel buffers; each picture is dropped undrawn, which
// gives its slot back. scripts/bench.sh puts the figures beside ffmpeg's for
// the same clip.
extern "C" {
#include <libavcodec/avcodec.h>
}

#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "qiro_decode.h"
#include "qiro_log.h"
#include "qiro_manager.h"
#include "qiro_opengl_shader.h"
#include "qiro_presentation.h"

namespace {

using Clock = std::chrono::steady_clock;

// The clip cut into access units by FFmpeg's H.264 parser, and its picture
// size.
std::vector<std::string> AccessUnits(const std::string& path, int& width, int& height) {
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
            width = std::max(width, parser->width);
            height = std::max(height, parser->height);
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

// The CPU time of every thread of the process so far, user and system.
double CpuSeconds() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
           static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

double Percentile(std::vector<double> values, double share) {
    if (values.empty()) {
        return 0;
    }
    std::sort(values.begin(), values.end());
    const size_t at = std::min(values.size() - 1, static_cast<size_t>(share * values.size()));
    return values[at];
}

// The renderer's pixel-buffer ring with plain memory in each slot, aligned
// as a mapped buffer is.
class MemoryRing {
public:
    MemoryRing(int width, int height) {
        const uint32_t size =
            qiro_pbo_plane_size(static_cast<uint32_t>(width), static_cast<uint32_t>(height), 0);
        record_.pbo_cache_cnt = std::min(g_pbo_cache_cnt.load(), QIRO_PBO_MAX_SLOTS);
        record_.pbo_plane_size = size;
        for (int32_t i = 0; i < record_.pbo_cache_cnt && size != 0; ++i) {
            uint8_t** planes[3] = {&record_.ptry[i], &record_.ptru[i], &record_.ptrv[i]};
            for (int p = 0; p < 3; ++p) {
                const size_t bytes = (size + 63) & ~size_t{63};
                memory_.emplace_back(static_cast<uint8_t*>(std::aligned_alloc(64, bytes)),
                                     &std::free);
                memset(memory_.back().get(), 0, bytes);
                *planes[p] = memory_.back().get();
            }
            record_.slot_state[i].store(QIRO_SLOT_FREE);
        }
        record_.pbo_init = size != 0 ? 1 : 0;
        record_.ring_open.store(size != 0);
    }
    qiro_opengl_shader* record() { return &record_; }
    bool Holds(const uint8_t* plane) const {
        for (int32_t i = 0; i < record_.pbo_cache_cnt; ++i) {
            if (plane != nullptr && plane == record_.ptry[i]) {
                return true;
            }
        }
        return false;
    }

private:
    qiro_opengl_shader record_{};
    std::vector<std::unique_ptr<uint8_t, decltype(&std::free)>> memory_;
};

MemoryRing* g_ring = nullptr;
std::atomic<uint64_t> g_in_place{0};

// The plug-in's allocator, counting the pictures it puts into the ring.
int CountingGetBuffer(AVCodecContext* context, AVFrame* frame, int flags) {
    const int ret = our_get_buffer(context, frame, flags);
    if (ret == 0 && g_ring != nullptr && g_ring->Holds(frame->data[0])) {
        g_in_place.fetch_add(1);
    }
    return ret;
}

}  // namespace

int main(int argc, char** argv) {
    const bool pbo = argc == 4 && std::string(argv[3]) == "pbo";
    if ((argc != 3 && !pbo) || (std::string(argv[2]) != "1" && std::string(argv[2]) != "2") ||
        (pbo && std::string(argv[2]) != "2")) {
        std::fprintf(stderr, "usage: %s CLIP 1|2 | %s CLIP 2 pbo\n", argv[0], argv[0]);
        return 2;
    }
    int width = 0;
    int height = 0;
    const std::vector<std::string> units = AccessUnits(argv[1], width, height);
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
    presentation->use_pbo = pbo ? 1 : 0;
    qiro_decode* decode = qiro_decode_init(presentation);
    if (decode == nullptr) {
        std::fprintf(stderr, "no decoder\n");
        presentation->unref();
        return 1;
    }
    // Sized once the decoder has set the ring's slot count for its threading.
    MemoryRing ring(width, height);
    if (pbo) {
        g_ring = &ring;
        qiro_decode_attach_ring(decode, ring.record());
        decode->av_codec_444->context->get_buffer2 = &CountingGetBuffer;
    }
    auto decodeOne = presentation->qiro_code_format == 2 ? &qiro_video_codec_decode_444
                                                         : &qiro_video_codec_decode_420;
    std::vector<double> times;
    times.reserve(units.size());
    const double cpuStart = CpuSeconds();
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
    const double cpu = CpuSeconds() - cpuStart;
    const uint64_t shown = decode->shown;
    qiro_decode_uninit(decode);
    g_ring = nullptr;
    presentation->unref();
    std::printf("%llu %.2f %.2f %.2f %llu %.3f\n", static_cast<unsigned long long>(shown),
                static_cast<double>(shown) / seconds, Percentile(times, 0.50),
                Percentile(times, 0.99), static_cast<unsigned long long>(g_in_place.load()), cpu);
    return 0;
}
