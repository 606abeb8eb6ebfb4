// GLZ images as the server sends them to one decoder, each behind a u32
// little-endian length: headers, ids, window heads, references to earlier
// images and runs must all be checked against the input, the window and the
// image being drawn.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "plz/decoder/GlzDecoder.h"

using namespace plumet;

namespace {
class QuietDebug : public GlzDecoderDebug {
public:
    void error(const std::string&) override {}
    void warn(const std::string&) override {}
    void info(const std::string&) override {}
};

GlzDecoder& TheDecoder() {
    // One decoder for the run, built once: its window and entropy tables take
    // far longer to set up than an image takes to decode.
    static GlzDecoder* decoder = [] {
        auto* debug = new QuietDebug;
        return new GlzDecoder(new GlzDecoderWindow(*debug, 640, 480),
                              new GlzDecodeSurfaceHandler(*debug), debug);
    }();
    return *decoder;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    GlzDecoder& decoder = TheDecoder();
    // Each input is a stream of its own: the window starts empty, at id 0,
    // with fresh entropy state, as a new decoder's does.
    decoder.window().clear();
    size_t at = 0;
    // A window may lawfully hold every image it was sent; a few keep the
    // fuzzer's memory in bounds.
    for (int images = 0; images < 8 && size - at >= 4; ++images) {
        uint32_t length;
        std::memcpy(&length, data + at, 4);
        at += 4;
        length = static_cast<uint32_t>(std::min<size_t>(length, size - at));
        // A copy of exactly the image's bytes, so a read past them is seen.
        std::unique_ptr<uint8_t[]> image(new uint8_t[length ? length : 1]);
        std::memcpy(image.get(), data + at, length);
        const GlzDecodedImage* decoded = decoder.decode(image.get(), length, nullptr, nullptr);
        if (decoded != nullptr &&
            (decoded->get_width() < 1 || decoded->get_width() > GLZ_MAX_WIDTH)) {
            abort();
        }
        at += length;
    }
    return 0;
}
