// GLZ images of the test encoder decoded exactly, the window's rules, and
// malformed images.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include "Mix264Enc.h"
#include "plz/decoder/GlzDecoder.h"

using namespace plumet;
using mix264enc::Image;
using mix264enc::Scene;

namespace {

// Keeps what the decoder reported.
class RecordingDebug : public GlzDecoderDebug {
public:
    // Only a reference to the caller's vector is kept, so the vector must outlive every call
    // through this object.
    explicit RecordingDebug(std::vector<std::string>& log) : log_(log) {}
    // The level prefix lets tests match the exact line, for example "warn: bad magic\n" in the
    // header test.
    void error(const std::string& text) override { log_.push_back("error: " + text); }
    void warn(const std::string& text) override { log_.push_back("warn: " + text); }
    void info(const std::string& text) override { log_.push_back("info: " + text); }

private:
    std::vector<std::string>& log_;
};

struct Decoder {
    // log is declared before glz, so it is constructed before the debug object that refers to it
    // and destroyed after glz.
    std::vector<std::string> log;
    std::unique_ptr<GlzDecoder> glz;
    // One RecordingDebug is shared by the window, the surface handler and the decoder, so every
    // message from any of them lands in log.
    Decoder(int width, int height) {
        auto* debug = new RecordingDebug(log);
        auto* window = new GlzDecoderWindow(*debug, width, height);
        glz = std::make_unique<GlzDecoder>(window, new GlzDecodeSurfaceHandler(*debug), debug);
    }
    const GlzDecodedImage* decode(const std::vector<uint8_t>& image) {
        return glz->decode(image.data(), image.size(), nullptr, nullptr);
    }
    GlzDecoderWindow& window() { return glz->window(); }
};

// A null or mis-sized image returns false before any pixel is read, so a refused decode fails the
// check instead of being dereferenced.
bool same_pixels(const GlzDecodedImage* decoded, const Image& expected) {
    if (decoded == nullptr || decoded->get_width() != expected.width ||
        decoded->get_height() != expected.height) {
        return false;
    }
    for (size_t i = 0; i < expected.pixels.size(); ++i) {
        const uint8_t* px = decoded->get_pixel_ptr(i);
        const uint32_t c = expected.pixels[i];
        // The value's low, middle and high bytes must appear as pixel bytes 0, 1 and 2, and byte 3
        // must be 0. For example, 0x102030 must decode as {0x30, 0x20, 0x10, 0}.
        if (px[0] != (c & 0xff) || px[1] != ((c >> 8) & 0xff) || px[2] != ((c >> 16) & 0xff) ||
            px[3] != 0) {
            return false;
        }
    }
    return true;
}

}  // namespace

// Each frame is encoded, decoded and compared pixel by pixel along with its id. The next frame
// then scrolls from it, so later images have earlier content to match against.
TEST(GlzDecoder, DecodesScreenSessionsOfTheTestEncoder) {
    struct Case {
        const char* name;
        int width, height;
        Scene scene;
        int frames;
        int scroll;
        uint32_t window;  // window head distance once enough images exist
        mix264enc::GlzOptions options;
    };
    mix264enc::GlzOptions frequent;
    frequent.first_rebuild = 50;
    frequent.rebuild_interval = 300;
    frequent.rebuild_modes = {0, 1, 2, 3, 7};
    mix264enc::GlzOptions literals_only;
    literals_only.far_matches = false;
    literals_only.local_matches = false;
    const Case cases[] = {
        {"scrolling terminal", 320, 200, Scene::kText, 6, 14, 3, {}},
        {"desktop, rebuilds of every mode", 256, 160, Scene::kDesktop, 5, 5, 2, frequent},
        {"photo noise overflows the colour cache", 200, 100, Scene::kNoise, 3, 0, 1, {}},
        {"gradient without matches", 96, 64, Scene::kGradient, 2, 0, 1, literals_only},
        {"flat panels, one pixel wide", 1, 300, Scene::kFlat, 3, 2, 2, {}},
        {"wide frame", 2560, 8, Scene::kDesktop, 2, 1, 1, {}},
    };
    for (const Case& c : cases) {
        mix264enc::GlzEncoder encoder(c.width, c.height, c.options);
        Decoder decoder(c.width, c.height);
        Image frame = mix264enc::make_screen(c.width, c.height, c.scene, 3);
        size_t far = 0;
        for (int i = 0; i < c.frames; ++i) {
            // A window head cannot lie before image 0. With window 3, image 1 gets distance 1 and
            // image 5 gets distance 3.
            const uint32_t distance = std::min<uint32_t>(static_cast<uint32_t>(i), c.window);
            const auto bytes = encoder.encode(frame, static_cast<uint64_t>(i), distance);
            far += encoder.stats().far_matches;
            const GlzDecodedImage* image = decoder.decode(bytes);
            ASSERT_TRUE(same_pixels(image, frame)) << c.name << " image " << i;
            EXPECT_EQ(image->get_id(), static_cast<uint64_t>(i));
            frame = mix264enc::next_frame(frame, c.scroll, static_cast<uint32_t>(i));
        }
        // gtest evaluates the streamed message only when the check fails, so log.front() is read
        // only when the log is non-empty.
        EXPECT_TRUE(decoder.log.empty()) << c.name << ": " << decoder.log.front();
        // The far-match count is skipped for the case with far matches turned off and for any
        // single-frame case.
        if (c.options.far_matches && c.frames > 1) {
            EXPECT_GT(far, 0u) << c.name;
        }
    }
}

// The crops differ in size and position, and the fifth repeats the first. Distance i keeps every
// earlier crop in the window, so some far match is expected.
TEST(GlzDecoder, ImagesOfDifferentSizesReferToEachOther) {
    mix264enc::GlzEncoder encoder(640, 480);
    Decoder decoder(640, 480);
    const Image screen = mix264enc::make_screen(640, 480, Scene::kDesktop, 11);
    const Image parts[] = {
        mix264enc::crop(screen, 0, 0, 640, 100),  mix264enc::crop(screen, 10, 20, 300, 60),
        mix264enc::crop(screen, 0, 50, 640, 200), mix264enc::crop(screen, 100, 100, 17, 33),
        mix264enc::crop(screen, 0, 0, 640, 100),
    };
    size_t far = 0;
    for (size_t i = 0; i < std::size(parts); ++i) {
        const auto bytes = encoder.encode(parts[i], i, static_cast<uint32_t>(i));
        far += encoder.stats().far_matches;
        ASSERT_TRUE(same_pixels(decoder.decode(bytes), parts[i])) << "image " << i;
    }
    EXPECT_GT(far, 0u);
}

TEST(GlzDecoder, HandMadeMatches) {
    // 4 x 3 image: row 0 literal, literal, run of the previous pixel; row 1
    // copies from above-right; row 2 from image 0 at row 1.
    mix264enc::GlzEncoder encoder(64, 64);
    Decoder decoder(64, 64);
    encoder.begin();
    encoder.pixel(0x102030);
    encoder.pixel(0x405060);
    // The source is row * width + column pixels back, here 0 * 4 + 1 = 1. Targets 2 and 3
    // therefore copy pixels 1 and 2, both 0x405060.
    encoder.local_match(2, 0, 1);   // repeats 0x405060 twice
    encoder.pixel(0x708090);        // (0, 1)
    // The offset is 1 * 4 - 1 = 3. Targets 5, 6 and 7 copy pixels 2, 3 and 4, giving 0x405060,
    // 0x405060 and 0x708090; the last source is the pixel written just before.
    encoder.local_match(3, 1, -1);  // from above-right: (0, 2), (0, 3), then (1, 0)
    encoder.end_marker();
    // The arguments are width 4, height 2, id 0 and window distance 0.
    const auto first = encoder.finish(4, 2, 0, 0);
    const GlzDecodedImage* image = decoder.decode(first);
    ASSERT_NE(image, nullptr) << decoder.log.front();
    const std::vector<uint32_t> expected = {0x102030, 0x405060, 0x405060, 0x405060,
                                            0x708090, 0x405060, 0x405060, 0x708090};
    Image want{4, 2, expected};
    EXPECT_TRUE(same_pixels(image, want));

    encoder.begin();
    // Copies 4 pixels from image 0 (id 1 minus distance 1), starting at row 1, column 0: 0x708090,
    // 0x405060, 0x405060, 0x708090.
    encoder.far_match(1, 4, 1, 0);
    // Cache id 0 still holds the first colour added while decoding image 0, so the cache carries
    // over from one image to the next.
    encoder.cached(0);  // 0x102030 again, from the cache
    encoder.end_marker();
    const GlzDecodedImage* second = decoder.decode(encoder.finish(5, 1, 1, 1));
    ASSERT_NE(second, nullptr) << decoder.log.front();
    EXPECT_TRUE(
        same_pixels(second, Image{5, 1, {0x708090, 0x405060, 0x405060, 0x708090, 0x102030}}));
}

// Ids 0 to 150 are decoded with window distance min(id, max_distance). After each decode, the test
// tracks the most images held and the first id at which capacity changed, and checks that the
// window's oldest image is kept and the one before it is dropped. The expected figures are the
// case table's.
TEST(GlzDecoder, WindowHoldsAndGrowsAsTheHeadsSay) {
    struct Case {
        const char* name;
        uint32_t max_distance;
        size_t most_held;
        size_t capacity_at_end;
        uint64_t growth_at;  // first id whose entry grew the slots, 0: never
    };
    const Case cases[] = {
        {"distance up to 10", 10, 11, 100, 0},
        {"distance up to 70", 70, 71, 150, 66},
        {"distance 0 keeps one image", 0, 1, 100, 0},
    };
    for (const Case& c : cases) {
        mix264enc::GlzEncoder encoder(4, 4);
        Decoder decoder(4, 4);
        size_t most = 0;
        uint64_t grew = 0;
        for (uint64_t id = 0; id <= 150; ++id) {
            Image image{4, 1, {static_cast<uint32_t>(id), 1, 2, 3}};
            const uint32_t distance = static_cast<uint32_t>(std::min<uint64_t>(id, c.max_distance));
            const size_t before = decoder.window().capacity();
            ASSERT_NE(decoder.decode(encoder.encode(image, id, distance)), nullptr)
                << c.name << " id " << id;
            if (grew == 0 && decoder.window().capacity() != before) {
                grew = id;
            }
            most = std::max(most, decoder.window().held_images());
            // For id 0 with distance 0, the subtraction wraps to 2^64 - 1, which must not be
            // reported as held either.
            EXPECT_FALSE(decoder.window().holds(id - distance - 1)) << c.name;
            if (distance > 0) {
                EXPECT_TRUE(decoder.window().holds(id - distance)) << c.name;
            }
        }
        EXPECT_EQ(most, c.most_held) << c.name;
        EXPECT_EQ(decoder.window().capacity(), c.capacity_at_end) << c.name;
        EXPECT_EQ(grew, c.growth_at) << c.name;
    }
}

TEST(GlzDecoder, RefusesWhatItCouldOnlyWaitFor) {
    struct Case {
        const char* name;
        std::vector<std::pair<uint64_t, uint32_t>> sent;  // id, window distance
        std::vector<bool> decoded;
    };
    const Case cases[] = {
        {"in order", {{0, 0}, {1, 1}, {2, 1}}, {true, true, true}},
        // Images come in id order: a gap is an image lost, after which the
        // window's coder state no longer matches and it waits for a fresh start.
        {"gap in ids", {{0, 0}, {2, 1}, {1, 1}}, {true, false, false}},
        {"first image not 0", {{5, 0}}, {false}},
        {"id beyond 32 bits", {{0, 0}, {(uint64_t{1} << 32) + 1, 0}}, {true, false}},
        {"repeated id", {{0, 0}, {0, 0}}, {true, false}},
        {"window head behind one already passed", {{0, 0}, {1, 0}, {2, 2}}, {true, true, false}},
        {"window head before image 0", {{0, 0}, {1, 2}}, {true, false}},
    };
    for (const Case& c : cases) {
        // Every image uses the same encoder, so refused images still advance its state.
        mix264enc::GlzEncoder encoder(8, 8, mix264enc::GlzOptions{1280, 4096, {1}, false, true});
        Decoder decoder(8, 8);
        for (size_t i = 0; i < c.sent.size(); ++i) {
            // Flat images: no colour leaves the cache state differing between refusals.
            encoder.begin();
            encoder.pixel(0x010101);
            encoder.local_match(3, 0, 1);
            encoder.end_marker();
            // For each case, ids and window distances are sent as listed, and each refusal must
            // leave a log line naming "image <id>".
            const auto bytes = encoder.finish(4, 1, c.sent[i].first, c.sent[i].second);
            EXPECT_EQ(decoder.decode(bytes) != nullptr, c.decoded[i]) << c.name << " #" << i;
            if (!c.decoded[i]) {
                ASSERT_FALSE(decoder.log.empty());
                EXPECT_NE(decoder.log.back().find("image " + std::to_string(c.sent[i].first)),
                          std::string::npos)
                    << decoder.log.back();
            }
        }
    }
}

// Each token list is written raw and finished with the case's size and type byte. The decoder must
// refuse it, log something and hold no images, then accept a fresh image 0.
TEST(GlzDecoder, MalformedImagesAreRefused) {
    // p: pixel, l: literal, c: cache id, m: local match (length, row, column),
    // f: far match (image distance, length, row; column 0), e: end marker.
    struct Token {
        char kind;
        uint32_t a;
        uint32_t b;
        int32_t c;
    };
    struct Case {
        const char* name;
        std::vector<Token> tokens;
        int width, height;
        uint8_t type_byte;
    };
    const Token one = {'p', 0x111111, 0, 0};
    const Token end = {'e', 0, 0, 0};
    std::vector<Token> eight_colours;
    for (uint32_t i = 0; i < 8; ++i) {
        eight_colours.push_back({'p', 0x010000u * i, 0, 0});
    }
    // The 8 colours fill rows 0 and 1 of the 4-wide image, then a copy is asked from column 4,
    // which equals the width.
    eight_colours.push_back({'m', 1, 0, 4});
    eight_colours.push_back(end);
    const Case cases[] = {
        {"literal of a held colour", {one, {'l', 0x111111, 0, 0}, end}, 2, 1, 0x18},
        {"cache id not yet used", {one, {'c', 1, 0, 0}, end}, 2, 1, 0x18},
        {"run past the last pixel", {one, {'m', 4, 0, 1}, end}, 4, 1, 0x18},
        {"reference before the first pixel", {one, {'m', 1, 1, 0}, end}, 4, 2, 0x18},
        {"reference to the current pixel", {one, {'m', 1, 0, 0}, end}, 2, 1, 0x18},
        {"column beyond the width", eight_colours, 4, 3, 0x18},
        {"zero length", {one, {'m', 0, 0, 1}, end}, 2, 1, 0x18},
        {"earlier image that does not exist", {{'f', 1, 1, 0}, end}, 1, 1, 0x18},
        {"ends before its last pixel", {one, end}, 2, 1, 0x18},
        {"no end marker", {one}, 1, 1, 0x18},
        {"bottom-up image", {one, end}, 1, 1, 0x08},
        {"width beyond 2560", {one, end}, 2561, 1, 0x18},
        {"zero height", {one, end}, 1, 0, 0x18},
    };
    for (const Case& c : cases) {
        mix264enc::GlzEncoder encoder(64, 64);
        Decoder decoder(64, 64);
        encoder.begin();
        for (const Token& t : c.tokens) {
            switch (t.kind) {
                case 'p':
                    encoder.pixel(t.a);
                    break;
                case 'l':
                    encoder.literal(t.a);
                    break;
                case 'c':
                    encoder.cached(static_cast<int>(t.a));
                    break;
                case 'm':
                    encoder.local_match(t.a, t.b, t.c);
                    break;
                case 'f':
                    encoder.far_match(t.a, t.b, static_cast<uint32_t>(t.c), 0);
                    break;
                default:
                    encoder.end_marker();
            }
        }
        // The arguments after the size are id 0 and window distance 0, followed by the case's type
        // byte.
        const auto bytes = encoder.finish(c.width, c.height, 0, 0, c.type_byte);
        EXPECT_EQ(decoder.decode(bytes), nullptr) << c.name;
        EXPECT_FALSE(decoder.log.empty()) << c.name;
        EXPECT_EQ(decoder.window().held_images(), 0u) << c.name;
        // The window starts again at image 0 and decodes a good image.
        mix264enc::GlzEncoder fresh(64, 64);
        const Image good{2, 1, {0x222222, 0x222222}};
        // A separate encoder starts from a clean state, so this image's bits match what a
        // restarted window expects.
        EXPECT_TRUE(same_pixels(decoder.decode(fresh.encode(good, 0, 0)), good)) << c.name;
    }
}

TEST(GlzDecoder, TruncatedAndCorruptedImagesNeverReadPastTheirInput) {
    mix264enc::GlzEncoder encoder(128, 64);
    const Image frame = mix264enc::make_screen(128, 64, Scene::kDesktop, 5);
    const auto bytes = encoder.encode(frame, 0, 0);
    // The last word holds the end marker's last bits: any shorter image is cut.
    for (size_t cut = 0; cut + 4 <= bytes.size(); cut += 7) {
        Decoder decoder(128, 64);
        // A copy of exactly the cut length, so the sanitizer sees any read past it.
        std::vector<uint8_t> part(bytes.begin(), bytes.begin() + static_cast<long>(cut));
        const GlzDecodedImage* image =
            decoder.glz->decode(part.data(), part.size(), nullptr, nullptr);
        EXPECT_EQ(image, nullptr) << "cut at " << cut;
    }
    // Each copy gets one byte XORed with 0x5a. The result is not checked; only the absence of
    // out-of-bounds access is.
    for (size_t at = 33; at < bytes.size(); at += 13) {
        Decoder decoder(128, 64);
        std::vector<uint8_t> changed = bytes;
        changed[at] ^= 0x5a;
        decoder.decode(changed);  // refused or decoded to something; never out of bounds
    }
}

TEST(GlzDecoder, HeaderWarningsDoNotStopDecoding) {
    mix264enc::GlzEncoder encoder(8, 8);
    Decoder decoder(8, 8);
    const Image image{2, 1, {0x010203, 0x010203}};
    auto bytes = encoder.encode(image, 0, 0);
    bytes[0] = 0;  // magic
    bytes[7] = 2;  // version
    // Through the C-style operation table, as a C caller would.
    const GlzDecodedImage* decoded =
        decoder.glz->ops->decode(decoder.glz.get(), bytes.data(), bytes.size(), nullptr, nullptr);
    EXPECT_TRUE(same_pixels(decoded, image));
    // Both header faults produce warnings only, and no other line is logged for a good body.
    EXPECT_EQ(decoder.log, (std::vector<std::string>{"warn: bad magic\n", "warn: bad version\n"}));
}

// Image 2 is 8 x 1, and its single far match must cover all 8 pixels. The window distance of image
// 2 fixes its oldest reachable image, and the image distance picks the source: 2 is image 0, 1 is
// image 1, and 3 would lie before image 0.
TEST(GlzDecoder, FarReferencesStayInsideTheWindowAndTheImage) {
    struct Case {
        const char* name;
        uint32_t window_distance;  // of image 2
        uint32_t image_distance;
        uint32_t length;
        uint32_t row;
        uint32_t column;
        bool decoded;
    };
    // Images 0 and 1 are 4 x 2; image 2 is 8 x 1 and copies from one of them.
    const Case cases[] = {
        {"whole image 0", 2, 2, 8, 0, 0, true},
        {"second row of image 1", 1, 1, 4, 1, 0, false},  // 4 pixels then 4 missing
        {"run past the end of image 1", 1, 1, 8, 0, 1, false},
        {"image 0 after the window passed it", 1, 2, 8, 0, 0, false},
        {"image beyond the window head", 1, 3, 8, 0, 0, false},
        {"row beyond image 1", 2, 1, 4, 2, 0, false},
        {"column beyond image 1", 2, 1, 1, 0, 4, false},
    };
    for (const Case& c : cases) {
        mix264enc::GlzEncoder encoder(64, 64);
        Decoder decoder(64, 64);
        for (uint64_t id = 0; id < 2; ++id) {
            // The last pixel is 8 in image 0 and 9 in image 1, so only a copy of all of image 0
            // gives the expected 1 to 8.
            const Image image{4, 2, {1, 2, 3, 4, 5, 6, 7, static_cast<uint32_t>(8 + id)}};
            ASSERT_NE(decoder.decode(encoder.encode(image, id, static_cast<uint32_t>(id))),
                      nullptr);
        }
        encoder.begin();
        encoder.far_match(c.image_distance, c.length, c.row, c.column);
        encoder.end_marker();
        // The arguments are width 8, height 1, id 2 and the case's window distance.
        const GlzDecodedImage* image = decoder.decode(encoder.finish(8, 1, 2, c.window_distance));
        EXPECT_EQ(image != nullptr, c.decoded) << c.name;
        if (image != nullptr) {
            EXPECT_TRUE(same_pixels(image, Image{8, 1, {1, 2, 3, 4, 5, 6, 7, 8}})) << c.name;
        }
    }
}

// After image 2 fails or is lost, images 3 and 4 must be refused while the window stays empty and
// marked as restarting. A fresh encoder then sends a standalone image at restart_id and two images
// that refer back, which must decode and end the restart.
TEST(GlzDecoder, AFailedImageRestartsTheWindowAtTheNextKeyImage) {
    struct Case {
        const char* name;
        uint64_t restart_id;  // the image that starts the window again
        bool lost;            // image 2 never arrives, rather than arriving cut short
    };
    const Case cases[] = {
        {"a key image further on", 5, false},
        {"image 0 of a coder that started over", 0, false},
        // The server's coder went on through the lost image: what follows can
        // no longer be read with the state this side has.
        {"a lost image, then a key image", 5, true},
    };
    for (const Case& c : cases) {
        mix264enc::GlzEncoder encoder(16, 4);
        Decoder decoder(16, 4);
        Image frame = mix264enc::make_screen(16, 4, Scene::kDesktop, 7);
        for (uint64_t id = 0; id < 2; ++id) {
            ASSERT_TRUE(same_pixels(
                decoder.decode(encoder.encode(frame, id, static_cast<uint32_t>(id))), frame));
        }
        // Image 2 is cut short (it fails, and the window is cleared) or lost.
        auto second = encoder.encode(frame, 2, 1);
        if (!c.lost) {
            // Dropping the last 8 bytes removes the final word, which carries the end marker's
            // last bits, so the image is cut short.
            second.resize(second.size() - 8);
            EXPECT_EQ(decoder.decode(second), nullptr) << c.name;
            EXPECT_EQ(decoder.window().held_images(), 0u) << c.name;
        }
        // Images that lean on what was dropped are refused, each with a log
        // line; the first refused after a lost one clears the window.
        for (uint64_t id = 3; id < 5; ++id) {
            // Clearing the log here means the search below sees only lines from this decode.
            decoder.log.clear();
            EXPECT_EQ(decoder.decode(encoder.encode(frame, id, 1)), nullptr) << c.name;
            ASSERT_FALSE(decoder.log.empty()) << c.name;
            EXPECT_TRUE(std::any_of(decoder.log.begin(), decoder.log.end(),
                                    [&](const std::string& line) {
                                        return line.find("image " + std::to_string(id) +
                                                         " refused") != std::string::npos;
                                    }))
                << decoder.log.back();
            EXPECT_EQ(decoder.window().held_images(), 0u) << c.name;
            EXPECT_TRUE(decoder.window().restarting()) << c.name;
        }
        // The server's coder starts afresh: its next image stands on its own,
        // and the images after it refer to it again.
        mix264enc::GlzEncoder fresh(16, 4);
        for (uint64_t n = 0; n < 3; ++n) {
            const uint64_t id = c.restart_id + n;
            frame = mix264enc::next_frame(frame, 1, static_cast<uint32_t>(id));
            // Distance 0 makes the first image stand alone; the next two use distance 1 to refer
            // to the image just before.
            const GlzDecodedImage* image = decoder.decode(fresh.encode(frame, id, n == 0 ? 0 : 1));
            ASSERT_TRUE(same_pixels(image, frame)) << c.name << " image " << id;
            EXPECT_EQ(image->get_id(), id);
        }
        EXPECT_TRUE(decoder.window().holds(c.restart_id + 1)) << c.name;
        EXPECT_FALSE(decoder.window().restarting()) << c.name;
    }
}

TEST(GlzDecoder, AWaitForAnImageEndsWhenItIsDecodedOrTheWindowIsAborted) {
    mix264enc::GlzEncoder encoder(8, 2);
    Decoder decoder(8, 2);
    const Image frame = mix264enc::make_screen(8, 2, Scene::kText, 3);
    // The waiter starts before image 1 exists and must be released by decoding it, within the
    // 60-second limit.
    auto held = std::async(std::launch::async, [&] { return decoder.window().wait_for_image(1); });
    for (uint64_t id = 0; id < 2; ++id) {
        ASSERT_NE(decoder.decode(encoder.encode(frame, id, static_cast<uint32_t>(id))), nullptr);
    }
    ASSERT_EQ(held.wait_for(std::chrono::seconds(60)), std::future_status::ready);
    EXPECT_TRUE(held.get());

    // An image that never comes: the wait ends with false on abort, and on a
    // failed image, which also aborts. Repeated until the waiter is in its
    // wait, since an abort before the wait began does not concern it.
    const auto ended_by = [&](const std::function<void()>& end) {
        auto never =
            std::async(std::launch::async, [&] { return decoder.window().wait_for_image(50); });
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (never.wait_for(std::chrono::milliseconds(20)) != std::future_status::ready &&
               std::chrono::steady_clock::now() < deadline) {
            end();
        }
        // wait_for with zero time checks readiness without blocking, and && makes get() run only
        // on a waiter that has already returned.
        return never.wait_for(std::chrono::seconds(0)) == std::future_status::ready && !never.get();
    };
    EXPECT_TRUE(ended_by([&] { decoder.window().abort(); }));
    EXPECT_TRUE(ended_by([&] {
        // Clearing the window first lets image 0 be accepted again on every round; otherwise it
        // would be refused as a repeated id.
        decoder.window().clear();
        mix264enc::GlzEncoder again(8, 2);
        ASSERT_NE(decoder.decode(again.encode(frame, 0, 0)), nullptr);
        auto cut = again.encode(frame, 1, 1);
        // The cut image 1 fails to decode, which is what aborts the pending wait.
        cut.resize(cut.size() - 4);
        EXPECT_EQ(decoder.decode(cut), nullptr);
    }));
}
