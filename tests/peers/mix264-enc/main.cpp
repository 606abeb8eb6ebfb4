// Writes sample streams of the test encoder into a folder:
//   glz_session.bin   GLZ images of a short session, each behind a u32 little-endian length
//   glz_frames.rgb    the frames they must decode to (0x00RRGGBB, little-endian words)
//   md_stream.bin     min-deflate blocks of the same session's pixels, back to back
//   md_stream.raw     what the blocks decompress to
//   channel.bin       one adaptive channel: a byte with (alphabet size - 2) / 8, then the bits
//   session.mix       mixed updates of every kind with the frame expected after each (see
//                     mix_file in Mix264Enc.h)
//   session.updates   the same updates' blocks, each behind a u32 little-endian length
//   session.raw       the same updates before compression, each behind a u32 length
// Usage: mix264-enc OUT_DIR [width height frames]
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

#include "Mix264Enc.h"

using namespace mix264enc;

namespace {

void save(const std::string& path, const std::vector<uint8_t>& bytes) {
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char*>(bytes.data()),
              static_cast<std::streamsize>(bytes.size()));
}

void append_u32(std::vector<uint8_t>& out, uint32_t v) {
    for (int i = 0; i < 4; ++i) {
        out.push_back(static_cast<uint8_t>(v >> (8 * i)));
    }
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s OUT_DIR [width height frames]\n", argv[0]);
        return 2;
    }
    const std::string dir = argv[1];
    const int width = argc > 2 ? std::atoi(argv[2]) : 64;
    const int height = argc > 3 ? std::atoi(argv[3]) : 48;
    const int frames = argc > 4 ? std::atoi(argv[4]) : 3;
    if (width < 1 || height < 1 || frames < 1) {
        return 2;
    }

    GlzOptions options;
    options.first_rebuild = 60;
    options.rebuild_interval = 200;
    options.rebuild_modes = {1, 2, 0, 3, 7};
    GlzEncoder glz(width, height, options);
    MdEncoder md;
    std::vector<uint8_t> session, expected, blocks, raw;
    Image frame = make_screen(width, height, Scene::kDesktop, 7);
    for (int i = 0; i < frames; ++i) {
        const std::vector<uint8_t> image =
            glz.encode(frame, static_cast<uint64_t>(i), i > 0 ? 1 : 0);
        append_u32(session, static_cast<uint32_t>(image.size()));
        session.insert(session.end(), image.begin(), image.end());
        std::vector<uint8_t> bytes;
        for (uint32_t px : frame.pixels) {
            append_u32(bytes, px);
        }
        expected.insert(expected.end(), bytes.begin(), bytes.end());
        const std::vector<uint8_t> block = md.compress(bytes.data(), bytes.size());
        blocks.insert(blocks.end(), block.begin(), block.end());
        raw.insert(raw.end(), bytes.begin(), bytes.end());
        frame = next_frame(frame, 3, static_cast<uint32_t>(100 + i));
    }
    save(dir + "/glz_session.bin", session);
    save(dir + "/glz_frames.rgb", expected);
    save(dir + "/md_stream.bin", blocks);
    save(dir + "/md_stream.raw", raw);

    Bits bits;
    Channel channel(51, 50, kGlzShape, 20, 40, {1, 2, 7, 0});
    for (int i = 0; i < 300; ++i) {
        channel.write(bits, (i * 7 + i / 5) % 50);
    }
    bits.finish_words();
    std::vector<uint8_t> stream{(50 - 2) / 8};
    stream.insert(stream.end(), bits.bytes().begin(), bits.bytes().end());
    save(dir + "/channel.bin", stream);
    const std::vector<MixUpdate> updates = mix_session(width, height, 11);
    save(dir + "/session.mix", mix_file(width, height, updates));
    std::vector<uint8_t> blocks_only;
    for (const MixUpdate& u : updates) {
        append_u32(blocks_only, static_cast<uint32_t>(u.block.size()));
        blocks_only.insert(blocks_only.end(), u.block.begin(), u.block.end());
    }
    save(dir + "/session.updates", blocks_only);
    std::vector<uint8_t> raw_only;
    for (const MixUpdate& u : updates) {
        append_u32(raw_only, static_cast<uint32_t>(u.raw.size()));
        raw_only.insert(raw_only.end(), u.raw.begin(), u.raw.end());
    }
    save(dir + "/session.raw", raw_only);
    std::printf("wrote %zu GLZ bytes, %zu min-deflate bytes, %zu channel bytes\n", session.size(),
                blocks.size(), stream.size());
    return 0;
}
