// Decode speed of the image stream's two lossless codecs beside zlib's
// inflate of the same payloads, measured in the same run.
//
// Payloads: a session of screen-like 1280x720 frames from the test encoder
// (desktop with text windows, a scrolling terminal, photo noise, a gradient).
//   - min-deflate: the frames' BGRX bytes as consecutive blocks of one
//     stream (the library's compressor), decoded with one stream state;
//   - GLZ: the same frames as GLZ images of one window (the test encoder),
//     decoded by one decoder;
//   - reference: the same BGRX bytes deflated by zlib (level 6) per frame,
//     inflated per frame.
// Figures: MB/s of decoded bytes, Mpix/s, and the ratio to zlib (goal >= 0.5).
// Each figure is the best of several rounds; nothing is asserted.
#include <zlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "BenchSupport.h"
#include "Mix264Enc.h"
#include "plz/common/min_deflate.h"
#include "plz/decoder/GlzDecoder.h"

namespace {

using Bytes = std::vector<uint8_t>;
using Clock = std::chrono::steady_clock;

constexpr int kWidth = 1280;
constexpr int kHeight = 720;

class QuietDebug : public plumet::GlzDecoderDebug {
public:
    void error(const std::string& text) override {
        std::fprintf(stderr, "glz: %s\n", text.c_str());
    }
    void warn(const std::string&) override {}
    void info(const std::string&) override {}
};

// Seconds of the fastest of the rounds.
double best_of(int rounds, const std::function<void()>& work) {
    double best = 1e9;
    for (int i = 0; i < rounds; ++i) {
        const auto start = Clock::now();
        work();
        best = std::min(best, std::chrono::duration<double>(Clock::now() - start).count());
    }
    return best;
}

std::vector<mix264enc::Image> session_frames() {
    using mix264enc::Scene;
    std::vector<mix264enc::Image> frames;
    mix264enc::Image desktop = mix264enc::make_screen(kWidth, kHeight, Scene::kDesktop, 1);
    for (int i = 0; i < 4; ++i) {
        frames.push_back(desktop);
        desktop = mix264enc::next_frame(desktop, 0, static_cast<uint32_t>(i));
    }
    mix264enc::Image text = mix264enc::make_screen(kWidth, kHeight, Scene::kText, 2);
    for (int i = 0; i < 3; ++i) {
        frames.push_back(text);
        text = mix264enc::next_frame(text, 14, static_cast<uint32_t>(10 + i));
    }
    frames.push_back(mix264enc::make_screen(kWidth, kHeight, Scene::kNoise, 3));
    frames.push_back(mix264enc::make_screen(kWidth, kHeight, Scene::kGradient, 4));
    return frames;
}

Bytes bgrx(const mix264enc::Image& image) {
    Bytes out(image.pixels.size() * 4);
    for (size_t i = 0; i < image.pixels.size(); ++i) {
        const uint32_t c = image.pixels[i];
        out[4 * i] = static_cast<uint8_t>(c);
        out[4 * i + 1] = static_cast<uint8_t>(c >> 8);
        out[4 * i + 2] = static_cast<uint8_t>(c >> 16);
        out[4 * i + 3] = 0;
    }
    return out;
}

void report(const char* name, double seconds, size_t bytes, size_t pixels, double zlib_seconds,
            size_t coded) {
    const double mbs = static_cast<double>(bytes) / seconds / 1e6;
    const double zlib_mbs = static_cast<double>(bytes) / zlib_seconds / 1e6;
    std::printf("%-12s %8.1f MB/s %8.1f Mpix/s  coded %6.2f%%  zlib %8.1f MB/s  ratio %.2f%s\n",
                name, mbs, static_cast<double>(pixels) / seconds / 1e6,
                100.0 * static_cast<double>(coded) / static_cast<double>(bytes), zlib_mbs,
                mbs / zlib_mbs, mbs / zlib_mbs >= 0.5 ? "" : "  (below the 0.5 goal)");
    benchsupport::SummaryRow(std::string(name) + " decode vs zlib inflate", mbs, zlib_mbs, "MB/s",
                             "ratio>=0.5");
}

}  // namespace

int main() {
    const std::vector<mix264enc::Image> frames = session_frames();
    std::vector<Bytes> raw;
    size_t total = 0;
    for (const auto& f : frames) {
        raw.push_back(bgrx(f));
        total += raw.back().size();
    }
    const size_t pixels = total / 4;

    // zlib reference.
    std::vector<Bytes> deflated;
    size_t zlib_coded = 0;
    for (const Bytes& r : raw) {
        uLongf size = compressBound(r.size());
        Bytes out(size);
        if (compress2(out.data(), &size, r.data(), r.size(), 6) != Z_OK) {
            std::fprintf(stderr, "zlib compress failed\n");
            return 1;
        }
        out.resize(size);
        zlib_coded += size;
        deflated.push_back(std::move(out));
    }
    Bytes sink(kWidth * kHeight * 4);
    const double zlib_seconds = best_of(5, [&] {
        for (const Bytes& d : deflated) {
            uLongf size = sink.size();
            if (uncompress(sink.data(), &size, d.data(), d.size()) != Z_OK) {
                std::fprintf(stderr, "zlib inflate failed\n");
                std::exit(1);
            }
        }
    });

    // min-deflate, one stream.
    md_init();
    md_state_compress_woc* compressor = nullptr;
    md_compress_state_init(&compressor);
    std::vector<Bytes> blocks;
    size_t md_coded = 0;
    for (const Bytes& r : raw) {
        Bytes block(md_compress_bound(r.size()));
        block.resize(md_compress_woc(r.data(), block.data(), r.size(), compressor));
        md_coded += block.size();
        blocks.push_back(std::move(block));
    }
    md_compress_state_free(&compressor);
    md_state_decompress_woc* state = nullptr;
    const double md_seconds = best_of(5, [&] {
        md_decompress_state_init(&state);
        for (const Bytes& b : blocks) {
            if (md_decompress_woc(b.data(), b.size(), sink.data(), sink.size(), state) < 0) {
                std::fprintf(stderr, "min-deflate decode failed\n");
                std::exit(1);
            }
        }
    });
    md_decompress_state_free(&state);

    // GLZ, one window.
    mix264enc::GlzEncoder encoder(kWidth, kHeight);
    std::vector<Bytes> images;
    size_t glz_coded = 0;
    for (size_t i = 0; i < frames.size(); ++i) {
        images.push_back(encoder.encode(frames[i], i, i > 0 ? 1 : 0));
        glz_coded += images.back().size();
    }
    const double glz_seconds = best_of(5, [&] {
        auto* debug = new QuietDebug;
        plumet::GlzDecoder decoder(new plumet::GlzDecoderWindow(*debug, kWidth, kHeight),
                                   new plumet::GlzDecodeSurfaceHandler(*debug), debug);
        for (const Bytes& image : images) {
            if (decoder.decode(image.data(), image.size(), nullptr, nullptr) == nullptr) {
                std::exit(1);
            }
        }
    });

    std::printf("libplumet decode, %zu frames of %dx%d (%.1f MB of BGRX)\n", frames.size(), kWidth,
                kHeight, static_cast<double>(total) / 1e6);
    report("min-deflate", md_seconds, total, pixels, zlib_seconds, md_coded);
    report("GLZ", glz_seconds, total, pixels, zlib_seconds, glz_coded);
    std::printf("%-12s %8.1f MB/s %8.1f Mpix/s  coded %6.2f%%\n", "zlib inflate",
                static_cast<double>(total) / zlib_seconds / 1e6,
                static_cast<double>(pixels) / zlib_seconds / 1e6,
                100.0 * static_cast<double>(zlib_coded) / static_cast<double>(total));
    return 0;
}
