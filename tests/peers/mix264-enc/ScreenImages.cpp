// Screen-like pictures made in code: terminal and document text, gradients,
// flat panels, photographic noise, and desktops combining them.
#include <algorithm>

#include "Mix264Enc.h"

namespace mix264enc {

namespace {

struct Random {
    uint64_t s;
    // The seed is scrambled by the multiply, and the result drives an xorshift generator with
    // shifts 13, 7 and 17.
    explicit Random(uint32_t seed) : s(seed * 0x9E3779B97F4A7C15ull + 1) {}
    uint32_t next() {
        s ^= s << 13;
        s ^= s >> 7;
        s ^= s << 17;
        // Returns bits 16..47 of the state.
        return static_cast<uint32_t>(s >> 16);
    }
    // n must be positive; the modulo gives 0..n-1.
    int below(int n) { return static_cast<int>(next() % static_cast<uint32_t>(n)); }
};

// Each channel is clamped to 0..255 and packed as 0x00RRGGBB.
uint32_t rgb(int r, int g, int b) {
    auto clamp = [](int v) { return static_cast<uint32_t>(std::min(255, std::max(0, v))); };
    return clamp(r) << 16 | clamp(g) << 8 | clamp(b);
}

// A weight of 0 gives a and 256 gives b. Channels 0 and 200 at weight 96 give 0 + 200 * 96 / 256 =
// 75.
uint32_t blend(uint32_t a, uint32_t b, int weight256) {
    auto ch = [&](int shift) {
        const int x = (a >> shift) & 0xff;
        const int y = (b >> shift) & 0xff;
        return x + ((y - x) * weight256) / 256;
    };
    return rgb(ch(16), ch(8), ch(0));
}

// The rectangle is clipped to the image, so negative origins and overhangs are allowed.
void fill(Image& im, int x0, int y0, int w, int h, uint32_t color) {
    for (int y = std::max(0, y0); y < std::min(im.height, y0 + h); ++y) {
        for (int x = std::max(0, x0); x < std::min(im.width, x0 + w); ++x) {
            im.pixels[static_cast<size_t>(y) * im.width + x] = color;
        }
    }
}

void gradient(Image& im, int x0, int y0, int w, int h, uint32_t from, uint32_t to) {
    for (int y = std::max(0, y0); y < std::min(im.height, y0 + h); ++y) {
        for (int x = std::max(0, x0); x < std::min(im.width, x0 + w); ++x) {
            // x and y each add up to 128, so the far corner nears to. Halfway across a 100-wide
            // top row the weight is 64.
            const int weight =
                ((x - x0) * 128) / std::max(1, w) + ((y - y0) * 128) / std::max(1, h);
            im.pixels[static_cast<size_t>(y) * im.width + x] = blend(from, to, weight);
        }
    }
}

void noise(Image& im, int x0, int y0, int w, int h, Random& r) {
    for (int y = std::max(0, y0); y < std::min(im.height, y0 + h); ++y) {
        for (int x = std::max(0, x0); x < std::min(im.width, x0 + w); ++x) {
            // base runs 90..189, and each channel gets random jitter before rgb clamps it.
            const int base = 90 + (x * 3 + y * 2) % 100;
            im.pixels[static_cast<size_t>(y) * im.width + x] =
                rgb(base + r.below(40) - 20, base / 2 + r.below(40), 200 - base / 2 + r.below(30));
        }
    }
}

// A 7x11 glyph from a 77-bit pattern drawn with an anti-aliased right edge.
void glyph(Image& im, int x0, int y0, uint32_t pattern_seed, uint32_t ink, uint32_t paper) {
    Random r(pattern_seed);
    for (int gy = 0; gy < 11; ++gy) {
        // Rows 0 and 10 stay blank; every other row draws fresh random bits.
        const uint32_t row = (gy == 0 || gy == 10) ? 0 : r.next();
        for (int gx = 0; gx < 7; ++gx) {
            const int x = x0 + gx;
            const int y = y0 + gy;
            if (x >= im.width || y >= im.height) {
                continue;
            }
            // Column gx is inked when bits gx and gx+1 are both set, and edged when only bit gx
            // is. Columns 0 and 6 stay paper, leaving a gap between glyphs.
            const bool on = gx > 0 && gx < 6 && ((row >> gx) & 3) == 3;
            const bool edge = gx > 0 && gx < 6 && ((row >> gx) & 3) == 1;
            im.pixels[static_cast<size_t>(y) * im.width + x] =
                on ? ink : (edge ? blend(paper, ink, 96) : paper);
        }
    }
}

void text(Image& im, int x0, int y0, int w, int h, Random& r, uint32_t ink, uint32_t paper) {
    fill(im, x0, y0, w, h, paper);
    for (int y = y0 + 2; y + 11 <= y0 + h; y += 14) {
        // Lines step 14 pixels, starting 2 below the top. The glyph seed is the letter value, so
        // equal letters look the same.
        const int line_len = 8 + r.below(std::max(1, w / 7 - 8));
        for (int i = 0; i < line_len && x0 + 4 + i * 7 + 7 <= x0 + w; ++i) {
            const int letter = r.below(48);
            // Values 0..5 of 48 leave a blank cell.
            if (letter < 6) {
                continue;  // a blank
            }
            glyph(im, x0 + 4 + i * 7, y, static_cast<uint32_t>(letter), ink, paper);
        }
    }
}

}  // namespace

Image make_screen(int width, int height, Scene scene, uint32_t seed) {
    Image im;
    im.width = width;
    im.height = height;
    im.pixels.assign(static_cast<size_t>(width) * height, 0);
    Random r(seed);
    switch (scene) {
        case Scene::kText:
            text(im, 0, 0, width, height, r, rgb(20, 20, 20), rgb(250, 250, 245));
            break;
        case Scene::kGradient:
            gradient(im, 0, 0, width, height, rgb(10, 40, 120), rgb(200, 120, 40));
            break;
        case Scene::kFlat:
            fill(im, 0, 0, width, height, rgb(60, 60, 70));
            for (int i = 0; i < 12; ++i) {
                // Rectangles may run off the image, and fill clips them. The +1 keeps below's
                // argument positive.
                fill(im, r.below(width), r.below(height), 8 + r.below(width / 2 + 1),
                     8 + r.below(height / 2 + 1), rgb(r.below(256), r.below(256), r.below(256)));
            }
            break;
        case Scene::kNoise:
            noise(im, 0, 0, width, height, r);
            break;
        // Later fills paint over earlier ones, so the order sets the final picture.
        case Scene::kDesktop: {
            gradient(im, 0, 0, width, height, rgb(30, 90, 140), rgb(120, 170, 200));
            fill(im, 0, 0, width, 24, rgb(40, 40, 40));
            text(im, 8, 4, width / 3, 20, r, rgb(230, 230, 230), rgb(40, 40, 40));
            const int wx = width / 8, wy = height / 6, ww = width / 2, wh = height / 2;
            fill(im, wx, wy, ww, 22, rgb(70, 110, 180));
            text(im, wx, wy + 22, ww, wh, r, rgb(10, 10, 10), rgb(255, 255, 255));
            noise(im, wx + ww + 10, wy + 40, width / 4, height / 4, r);
            fill(im, 0, height - 30, width, 30, rgb(55, 55, 60));
            for (int i = 0; i < 8; ++i) {
                fill(im, 10 + i * 36, height - 26, 28, 22, rgb(r.below(256), r.below(256), 180));
            }
            break;
        }
    }
    return im;
}

Image next_frame(const Image& previous, int scroll_rows, uint32_t seed) {
    Image im = previous;
    Random r(seed);
    const int w = im.width;
    const int h = im.height;
    // Rows move up by scroll_rows, and the new bottom rows get fresh text. text draws glyphs only
    // when it has at least 13 rows, so scrolls of 4 to 6 rows add plain paper rows.
    scroll_rows = std::min(scroll_rows, h);
    if (scroll_rows > 0) {
        std::copy(previous.pixels.begin() + static_cast<size_t>(scroll_rows) * w,
                  previous.pixels.end(), im.pixels.begin());
        text(im, 0, h - scroll_rows, w, scroll_rows, r, rgb(20, 20, 20), rgb(250, 250, 245));
    }
    // A cursor block and one changed word.
    fill(im, r.below(w), r.below(h), 7, 11, rgb(0, 0, 0));
    glyph(im, r.below(w), r.below(h), r.next() % 48, rgb(200, 0, 0), rgb(250, 250, 245));
    return im;
}

Image crop(const Image& image, int left, int top, int width, int height) {
    Image out;
    out.width = width;
    out.height = height;
    out.pixels.resize(static_cast<size_t>(width) * height);
    for (int y = 0; y < height; ++y) {
        // Rows are copied with the source stride image.width; the rectangle must lie inside the
        // image.
        std::copy_n(image.pixels.begin() + static_cast<size_t>(top + y) * image.width + left, width,
                    out.pixels.begin() + static_cast<size_t>(y) * width);
    }
    return out;
}

}  // namespace mix264enc
