// Mixed-update decoding and JPEG tiles, each beside a reference in the same
// run.
//   - updates: a 1920x1080 session of the test encoder (refresh in parts,
//     lossless updates of GLZ, cached and JPEG regions, slice updates, video
//     slots, refreshes from last-frame slots) decoded by a fresh manager at
//     1, 2 and 4 threads; the figure is the time inside the update calls,
//     and the reference the one-thread time.
//   - JPEG tiles (4:4:4) of 64x64, 256x256 and 1920x1080 desktop pictures:
//     the library's tile decoder into a BGRX frame against libjpeg-turbo's
//     own tjbench decompressing the same files to BGRX (the same library
//     underneath, each file whole, no scaling, default DCT and upsampling);
//     ratio = ours / tjbench (goal >= 0.9). Both sides are timed alike, in
//     turns on the same processor: kRounds times a warm-up of kWarmup
//     seconds and a window of kWindow seconds (tjbench: -warmup and
//     -benchtime), the best kept.
// Each figure is the best of several rounds; nothing is asserted.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "BenchSupport.h"
#include "ReferenceTool.h"
#include "Mix264Enc.h"
#include "Torvin/CommandRunner.h"
#include "plz/common/jpeg_tile.h"
#include "plz/decoder/mix264.h"

namespace {

using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// Seconds inside the update calls for one replay of the session.
double replay(const std::vector<mix264enc::MixUpdate>& updates, int width, int height, int threads,
              bool& exact) {
    cache_manager_config config{width, height, threads, 1, 0, 64u << 20};
    cache_manager* manager = nullptr;
    if (init_cache_manager(&manager, &config) != 0) {
        std::fprintf(stderr, "init_cache_manager failed\n");
        std::exit(1);
    }
    std::vector<uint8_t> frame(static_cast<size_t>(width) * height * 4, 0);
    std::vector<QRect> rects(MIX264_SLOT_RECTS_MAX);
    double total = 0;
    exact = true;
    for (const mix264enc::MixUpdate& u : updates) {
        slot_info info{rects.data(), 0, 0};
        int present = 0;
        std::vector<uint8_t> block = u.block;
        const Clock::time_point start = Clock::now();
        const int result =
            mix264_do_slider_cache(manager, block.data(), static_cast<int32_t>(block.size()),
                                   frame.data(), &info, &present);
        total += seconds_since(start);
        exact = exact && result == u.result;
    }
    // The last frame is checked once, outside the timing.
    const mix264enc::Image& last = updates.back().frame;
    for (size_t i = 0; exact && i < last.pixels.size(); ++i) {
        const uint32_t got = static_cast<uint32_t>(frame[i * 4]) |
                             static_cast<uint32_t>(frame[i * 4 + 1]) << 8 |
                             static_cast<uint32_t>(frame[i * 4 + 2]) << 16;
        exact = got == last.pixels[i];
    }
    destroy_cache_manager(manager);
    return total;
}

void bench_updates() {
    constexpr int kWidth = 1920, kHeight = 1080;
    const Clock::time_point made = Clock::now();
    const std::vector<mix264enc::MixUpdate> updates =
        mix264enc::mix_session(kWidth, kHeight, 21, 3);
    std::printf("updates: %zu of a %dx%d session (encoded in %.1f s)\n", updates.size(), kWidth,
                kHeight, seconds_since(made));
    double one_thread = 0;
    for (int threads : {1, 2, 4}) {
        double best = 1e9;
        bool exact = true;
        for (int round = 0; round < 3; ++round) {
            bool round_exact = false;
            best = std::min(best, replay(updates, kWidth, kHeight, threads, round_exact));
            exact = exact && round_exact;
        }
        if (threads == 1) {
            one_thread = best;
        }
        std::printf(
            "  %d thread(s): %8.2f ms for the session, %6.2f ms per update, speed-up %.2f%s\n",
            threads, best * 1e3, best * 1e3 / static_cast<double>(updates.size()),
            one_thread / best, exact ? "" : "  (FRAMES DIFFER)");
    }
}

constexpr double kWarmup = 0.2;
constexpr double kWindow = 0.5;
constexpr int kRounds = 5;

// Mpixels/s of the library's tile decoder into the frame: after the warm-up,
// the best of `rounds` windows.
double ours(const std::vector<uint8_t>& tile, std::vector<uint8_t>& frame, int width, int height,
            int rounds) {
    const auto decode = [&] {
        if (jpeg_decode_tile(tile.data(), tile.size(), frame.data(), frame.size(), width, width,
                             height) != 0) {
            std::fprintf(stderr, "tile refused\n");
            std::exit(1);
        }
    };
    const Clock::time_point warm = Clock::now();
    do {
        decode();
    } while (seconds_since(warm) < kWarmup);
    double best = 0;
    for (int round = 0; round < rounds; ++round) {
        int runs = 0;
        const Clock::time_point start = Clock::now();
        do {
            decode();
            ++runs;
        } while (seconds_since(start) < kWindow);
        best =
            std::max(best, static_cast<double>(width) * height * runs / seconds_since(start) / 1e6);
    }
    return best;
}

// tjbench's decompression Mpixels/s of the file, the best of `rounds` runs,
// or -1.
double tjbench(const std::string& path, int rounds) {
    double best = -1;
    for (int round = 0; round < rounds; ++round) {
        const torvin::CommandResult result =
            torvin::Runner().Run({"tjbench", path, "-bgrx", "-benchtime", std::to_string(kWindow),
                                  "-warmup", std::to_string(kWarmup), "-nowrite", "-quiet"},
                                 true);
        if (!benchsupport::ToolRan("tjbench", result)) {
            return -1;
        }
        // The last line of the table ends with the decompression figure.
        const std::string last = benchsupport::LastLine(result.output);
        const size_t at = last.find_last_of(" \t");
        const double mpix = at == std::string::npos ? -1 : std::atof(last.c_str() + at + 1);
        if (mpix <= 0) {
            std::fprintf(stderr, "tjbench: no decompression figure in\n%s", result.output.c_str());
            return -1;
        }
        best = std::max(best, mpix);
    }
    return best;
}

void bench_tiles() {
    char folder[] = "/tmp/plumet_tiles.XXXXXX";
    if (mkdtemp(folder) == nullptr) {
        std::perror("mkdtemp");
        std::exit(1);
    }
    struct Size {
        int width, height;
    };
    std::printf("JPEG tiles (4:4:4, BGRX): Mpixels/s, ours against tjbench on the same file\n");
    for (const Size size : {Size{64, 64}, Size{256, 256}, Size{1920, 1080}}) {
        const mix264enc::Image image =
            mix264enc::make_screen(size.width, size.height, mix264enc::Scene::kDesktop, 9);
        const std::vector<uint8_t> tile = mix264enc::jpeg_tile(image, 85);
        const std::string path = std::string(folder) + "/tile_" + std::to_string(size.width) + "x" +
                                 std::to_string(size.height) + ".jpg";
        std::ofstream(path, std::ios::binary)
            .write(reinterpret_cast<const char*>(tile.data()),
                   static_cast<std::streamsize>(tile.size()));
        // Ours and tjbench take turns on the same processor, so that a
        // change of load or a slower processor weighs on both alike; each
        // keeps its best round. Each of tjbench's rounds is a new process
        // with its buffers on new pages; each of ours decodes into a frame
        // of its own, kept to the end so that the next one cannot take its
        // pages: where a frame lies changes the figure by up to a fifth at
        // 256x256, where it and the decoder's buffers fill the cache.
        std::vector<std::vector<uint8_t>> frames;
        double mine = 0;
        double reference = 0;
        for (int round = 0; round < kRounds && reference >= 0; ++round) {
            benchsupport::PinRound(round, 1);
            frames.emplace_back(static_cast<size_t>(size.width) * size.height * 4);
            mine = std::max(mine, ours(tile, frames.back(), size.width, size.height, 1));
            const double theirs = tjbench(path, 1);
            reference = theirs > 0 ? std::max(reference, theirs) : -1;
        }
        benchsupport::Unpin();
        if (reference > 0) {
            std::printf("  %4dx%-4d  ours %8.2f  tjbench %8.2f  ratio %.2f\n", size.width,
                        size.height, mine, reference, mine / reference);
        } else {
            std::printf("  %4dx%-4d  ours %8.2f  tjbench not available\n", size.width, size.height,
                        mine);
        }
        benchsupport::SummaryRow("JPEG tile " + std::to_string(size.width) + "x" +
                                     std::to_string(size.height) + " vs tjbench",
                                 mine, reference, "Mpix/s", "ratio>=0.9");
        unlink(path.c_str());
    }
    rmdir(folder);
}

}  // namespace

int main() {
    bench_tiles();
    bench_updates();
    return 0;
}
