// GLZ images from the encoder's side: literals, colours from the 1024-entry
// cache, matches in the same image and in earlier images of the window.
#include <algorithm>

#include "Mix264Enc.h"

namespace mix264enc {

namespace {

// Extra bits of the widest row or column code: 11 up to 1920, else the smallest count with 2^bits
// at least size, for example 12 for 2560.
int dimension_bits(int size) {
    if (size <= 1920) {
        return 11;
    }
    int bits = 0;
    while ((1 << bits) < size) {
        ++bits;
    }
    return bits;
}

// Least recently used colours; a colour's slot number is its id.
class Colors {
public:
    // A hit moves the slot to the front of order_, the most recent end, in constant time through
    // where_. Touching never changes a colour's id.
    int find_and_touch(uint32_t color) {
        auto it = slot_of_.find(color);
        if (it == slot_of_.end()) {
            return -1;
        }
        order_.splice(order_.begin(), order_, where_[it->second]);
        return it->second;
    }
    // Callers check that the colour is absent first. Slots 0 to 1023 fill in order. After that,
    // the least recently used slot at the back of order_ is reused, and its old colour leaves
    // slot_of_.
    void add(uint32_t color) {
        int slot;
        if (static_cast<int>(colors_.size()) < 1024) {
            slot = static_cast<int>(colors_.size());
            colors_.push_back(color);
            // A placeholder, replaced once the slot is pushed to the front.
            where_.push_back(order_.end());
        } else {
            slot = order_.back();
            order_.pop_back();
            slot_of_.erase(colors_[slot]);
            colors_[slot] = color;
        }
        order_.push_front(slot);
        where_[slot] = order_.begin();
        slot_of_[color] = slot;
    }

private:
    std::vector<uint32_t> colors_;
    std::list<int> order_;
    std::vector<std::list<int>::iterator> where_;
    std::unordered_map<uint32_t, int> slot_of_;
};

constexpr int kHashBits = 18;

uint32_t pair_hash(uint32_t a, uint32_t b) {
    // Keeps the top kHashBits bits, so the result indexes a table of 2^18 entries.
    return ((a * 2654435761u) ^ (b * 40503u + (b >> 7))) >> (32 - kHashBits);
}

struct HeldImage {
    uint64_t id;
    Image image;
    std::vector<int32_t> hash;  // pair hash -> a position, -1 none
};

std::vector<int32_t> hash_image(const Image& image) {
    std::vector<int32_t> table(size_t{1} << kHashBits, -1);
    const size_t n = image.pixels.size();
    // Later positions overwrite earlier ones, so each entry holds the last pair start with that
    // hash. An image of fewer than two pixels leaves the table all -1.
    for (size_t p = 0; p + 1 < n; ++p) {
        table[pair_hash(image.pixels[p], image.pixels[p + 1])] = static_cast<int32_t>(p);
    }
    return table;
}

}  // namespace

struct GlzEncoder::State {
    // Each channel's top symbol is its escape. ch3 carries green literals 0 to 255, local match
    // lengths 256 to 263, far matches 264 to 303 and cache ids 304 to 1327. Far matches start at
    // 264 because any distance of at least 1 has a distance code of at least 1. ch4 holds 25 row
    // and column code pairs per column sign, and ch5 holds 16 far pairs.
    State(int w, int h, const GlzOptions& o)
        : options(o),
          ch0(257, 256, kGlzShape, o.first_rebuild, o.rebuild_interval, o.rebuild_modes),
          ch1(257, 256, kGlzShape, o.first_rebuild, o.rebuild_interval, o.rebuild_modes),
          ch3(1329, 1328, kGlzShape, o.first_rebuild, o.rebuild_interval, o.rebuild_modes),
          ch4(51, 50, kGlzShape, o.first_rebuild, o.rebuild_interval, o.rebuild_modes),
          ch5(17, 16, kGlzShape, o.first_rebuild, o.rebuild_interval, o.rebuild_modes),
          image_distance({0, 1, 2, 8, 11, 24}),
          length({0, 0, 0, 1, 2, 4, 8, 30}),
          row_near({0, 1, 2, 6, dimension_bits(h)}),
          col_near({0, 2, 4, 6, dimension_bits(w)}),
          row_far({0, 1, 6, dimension_bits(h)}),
          col_far({0, 2, 6, dimension_bits(w)}) {}

    GlzOptions options;
    Channel ch0, ch1, ch3, ch4, ch5;
    ValueCode image_distance, length, row_near, col_near, row_far, col_far;
    Colors colors;
    std::deque<HeldImage> window;
    Bits bits;
};

GlzEncoder::GlzEncoder(int frame_width, int frame_height, GlzOptions options)
    : state_(new State(frame_width, frame_height, options)) {}

GlzEncoder::~GlzEncoder() = default;

std::vector<uint8_t> glz_header(int width, int height, uint64_t id, uint32_t window_distance,
                                uint8_t type_byte) {
    std::vector<uint8_t> out;
    auto be32 = [&](uint32_t v) {
        for (int shift = 24; shift >= 0; shift -= 8) {
            out.push_back(static_cast<uint8_t>(v >> shift));
        }
    };
    be32(0x20205A4C);
    be32(0x00010001);
    out.push_back(type_byte);
    be32(static_cast<uint32_t>(width));
    be32(static_cast<uint32_t>(height));
    be32(static_cast<uint32_t>(width) * 4);
    be32(static_cast<uint32_t>(id >> 32));
    be32(static_cast<uint32_t>(id));
    be32(window_distance);
    return out;
}

void GlzEncoder::begin() {
    // Only the bit buffer restarts. Channel codes, the colour cache and the window carry over, so
    // each output depends on every image coded before it.
    state_->bits = Bits();
}

void GlzEncoder::literal(uint32_t color) {
    State& s = *state_;
    // With 0x00RRGGBB, green goes through ch3, which also carries match and cache symbols, then
    // red through ch0 and blue through ch1.
    s.ch3.write(s.bits, (color >> 8) & 0xff);
    s.ch0.write(s.bits, (color >> 16) & 0xff);
    s.ch1.write(s.bits, color & 0xff);
    // A literal of a held colour only refreshes its recency; otherwise the colour enters the cache
    // and may push out the least recent one.
    if (s.colors.find_and_touch(color) < 0) {
        s.colors.add(color);
    }
}

void GlzEncoder::cached(int id) {
    // The id is neither checked nor touched in the cache; pixel has already touched it.
    state_->ch3.write(state_->bits, 304 + id);
}

void GlzEncoder::pixel(uint32_t color) {
    // The top byte is dropped, so cache keys are 24-bit colours.
    color &= 0xffffff;
    const int id = state_->colors.find_and_touch(color);
    if (id >= 0) {
        cached(id);
        ++stats_.cached;
    } else {
        literal(color);
        ++stats_.literals;
    }
}

void GlzEncoder::local_match(uint32_t length, uint32_t row, int32_t column) {
    State& s = *state_;
    // Order: ch3 length symbol, length extra bits, ch4 symbol, row extra bits, column extra bits.
    // For row 1 and column -3: row code 1, column code 1 (values 1 to 4), ch4 symbol 1 + 5*(1+5) =
    // 31, then 0 in one bit and 2 in two bits.
    const int lc = s.length.code_for(length);
    s.ch3.write(s.bits, 256 + lc);
    s.length.write_extra(s.bits, lc, length);
    const bool negative = column < 0;
    // Widening to 64 bits keeps the negation of the most negative column defined.
    const uint32_t magnitude = static_cast<uint32_t>(negative ? -int64_t{column} : column);
    const int rc = s.row_near.code_for(row);
    const int cc = s.col_near.code_for(magnitude);
    s.ch4.write(s.bits, rc + 5 * (negative ? cc + 5 : cc));
    s.row_near.write_extra(s.bits, rc, row);
    s.col_near.write_extra(s.bits, cc, magnitude);
    ++stats_.local_matches;
}

void GlzEncoder::far_match(uint32_t image_distance, uint32_t length, uint32_t row,
                           uint32_t column) {
    State& s = *state_;
    const int dc = s.image_distance.code_for(image_distance);
    const int lc = s.length.code_for(length);
    // The distance code fills the high bits of the symbol and the length code the low three, yet
    // the length's extra bits are written before the distance's.
    s.ch3.write(s.bits, 256 + (dc << 3) + lc);
    s.length.write_extra(s.bits, lc, length);
    s.image_distance.write_extra(s.bits, dc, image_distance);
    const int rc = s.row_far.code_for(row);
    const int cc = s.col_far.code_for(column);
    s.ch5.write(s.bits, rc | (cc << 2));
    s.row_far.write_extra(s.bits, rc, row);
    s.col_far.write_extra(s.bits, cc, column);
    ++stats_.far_matches;
}

void GlzEncoder::end_marker() {
    State& s = *state_;
    s.ch3.write(s.bits, 256 + 7);
    s.length.write_extra(s.bits, 7, 0x3fffffff);
}

std::vector<uint8_t> GlzEncoder::finish(int width, int height, uint64_t id,
                                        uint32_t window_distance, uint8_t type_byte) {
    Bits& bits = state_->bits;
    bits.finish_words();
    std::vector<uint8_t> out = glz_header(width, height, id, window_distance, type_byte);
    out.insert(out.end(), bits.bytes().begin(), bits.bytes().end());
    bits = Bits();
    return out;
}

std::vector<uint8_t> GlzEncoder::encode(const Image& image, uint64_t id, uint32_t window_distance) {
    State& s = *state_;
    stats_ = Stats{};
    // Drops images more than window_distance ids behind: with id 10 and distance 3, id 6 goes and
    // id 7 stays. Ids rise, so the oldest image is at the front.
    while (!s.window.empty() && s.window.front().id + window_distance < id) {
        s.window.pop_front();
    }
    const int width = image.width;
    const size_t gross = image.pixels.size();
    const std::vector<uint32_t>& px = image.pixels;
    std::vector<int32_t> local_hash(size_t{1} << kHashBits, -1);
    begin();

    size_t p = 0;
    while (p < gross) {
        // Longest run from this image, then from earlier images.
        size_t best_len = 0;
        size_t best_offset = 0;
        const HeldImage* best_image = nullptr;
        size_t best_ref = 0;
        auto try_local = [&](size_t offset) {
            // Rejects offsets that point at the current pixel or before the image start. An offset
            // shorter than the run is allowed, so the run copies pixels it produced itself.
            if (offset == 0 || offset > p) {
                return;
            }
            size_t len = 0;
            while (p + len < gross && px[p + len] == px[p + len - offset]) {
                ++len;
            }
            // Only a strictly longer run replaces the best, so on ties local runs win over far
            // ones, and older window images over newer ones.
            if (len > best_len) {
                best_len = len;
                best_offset = offset;
                best_image = nullptr;
            }
        };
        if (s.options.local_matches) {
            // The candidates are the previous pixel, then the pixels above, above-right and
            // above-left, then the last position whose pair hashed the same.
            try_local(1);
            try_local(static_cast<size_t>(width));
            if (width > 1) {
                try_local(static_cast<size_t>(width) - 1);
            }
            try_local(static_cast<size_t>(width) + 1);
            if (p + 1 < gross) {
                const int32_t at = local_hash[pair_hash(px[p], px[p + 1])];
                if (at >= 0) {
                    try_local(p - static_cast<size_t>(at));
                }
            }
        }
        if (s.options.far_matches) {
            const size_t y = p / width;
            const size_t x = p % width;
            for (const HeldImage& held : s.window) {
                const Image& ref = held.image;
                auto try_far = [&](size_t at) {
                    size_t len = 0;
                    // Runs continue past row ends in both images, because pixels are compared in
                    // linear order.
                    while (p + len < gross && at + len < ref.pixels.size() &&
                           px[p + len] == ref.pixels[at + len]) {
                        ++len;
                    }
                    if (len > best_len) {
                        best_len = len;
                        best_image = &held;
                        best_ref = at;
                    }
                };
                // The held image is read at the same x and y when that point lies inside it,
                // indexed by the held image's own width.
                if (static_cast<int>(x) < ref.width && static_cast<int>(y) < ref.height) {
                    try_far(y * ref.width + x);
                }
                if (p + 1 < gross) {
                    const int32_t at = held.hash[pair_hash(px[p], px[p + 1])];
                    if (at >= 0) {
                        try_far(static_cast<size_t>(at));
                    }
                }
            }
        }

        if (best_len >= 2 && best_image == nullptr) {
            uint32_t row = static_cast<uint32_t>(best_offset / width);
            int32_t col = static_cast<int32_t>(best_offset % width);
            // A column past half the width is sent as one more row and a negative column, meaning
            // a pixel to the right. With width 100, offset 99 gives row 1 and column -1, while
            // offset 101 gives row 1 and column 1.
            if (col > width / 2 && col > 0) {
                row += 1;
                col -= width;
            }
            local_match(static_cast<uint32_t>(best_len), row, col);
        } else if (best_len >= 2) {
            far_match(static_cast<uint32_t>(id - best_image->id), static_cast<uint32_t>(best_len),
                      static_cast<uint32_t>(best_ref / best_image->image.width),
                      static_cast<uint32_t>(best_ref % best_image->image.width));
        } else {
            pixel(px[p]);
            best_len = 1;
        }
        // Records the pair starts inside the coded token, including the pair at its last pixel, so
        // later positions can find them.
        for (size_t q = p; q < p + best_len && q + 1 < gross; ++q) {
            local_hash[pair_hash(px[q], px[q + 1])] = static_cast<int32_t>(q);
        }
        p += best_len;
    }
    end_marker();
    // The image joins the window only after coding, so far matches never point into it; a copy is
    // kept with its pair hash.
    s.window.push_back(HeldImage{id, image, hash_image(image)});
    return finish(image.width, image.height, id, window_distance);
}

}  // namespace mix264enc
