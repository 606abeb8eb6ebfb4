// Test encoder of the desktop image stream, written from the encoder halves
// of the formats alone: GLZ images, min-deflate blocks and adaptive Huffman
// channels, from screen-like images generated here. It shares no code with
// the decoder, so a misreading of the format cannot hide on both sides.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <list>
#include <map>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

namespace mix264enc {

// ---------------------------------------------------------------- bits
class Bits {
public:
    void put(uint32_t value, int count);
    // Pads the last word with zero bits (GLZ bodies are whole words).
    void finish_words();
    // Writes the held bits a byte at a time, lowest first (min-deflate).
    void finish_bytes();
    size_t size() const { return out_.size(); }
    std::vector<uint8_t>& bytes() { return out_; }

private:
    std::vector<uint8_t> out_;
    uint32_t word_ = 0;
    int used_ = 0;
};

// ------------------------------------------------------- adaptive trees
struct TreeShape {
    int longest;  // longest code allowed
};
constexpr TreeShape kGlzShape{16};
constexpr TreeShape kMdShape{15};

class AdaptiveCode {
public:
    // symbols: total symbols, escape included; escape: its number.
    AdaptiveCode(int symbols, int escape, TreeShape shape);
    // Recomputes codes from the counts and decays them; false (nothing
    // changed) when a code would be too long.
    bool rebuild(int mode);
    void reset_counts();
    void count(int symbol) { ++weights_[symbol]; }
    void write(Bits& out, int symbol) const { out.put(code_[symbol], length_[symbol]); }
    int length(int symbol) const { return length_[symbol]; }
    uint32_t code(int symbol) const { return code_[symbol]; }
    uint32_t weight(int symbol) const { return weights_[symbol]; }
    void set_weight(int symbol, uint32_t w) { weights_[symbol] = w; }
    int escape() const { return escape_; }

private:
    int symbols_;
    int escape_;
    TreeShape shape_;
    std::vector<uint32_t> weights_;
    std::vector<int> length_;
    std::vector<uint32_t> code_;
};

// Writes symbols of one channel, rebuilding on a schedule: every `interval`
// symbols (the first after `first`) an escape and the next mode of `modes`.
class Channel {
public:
    Channel(int alphabet_with_escape, int escape, TreeShape shape, int first, int interval,
            std::vector<int> modes);
    void write(Bits& out, int symbol);
    const AdaptiveCode& code() const { return code_; }

private:
    AdaptiveCode code_;
    int countdown_;
    int interval_;
    std::vector<int> modes_;
    size_t next_mode_ = 0;
};

// ------------------------------------------------------- static codes
struct ValueCode {
    std::vector<int> extra;
    std::vector<uint32_t> base;
    explicit ValueCode(std::vector<int> extra_bits);
    int code_for(uint32_t value) const;
    void write_extra(Bits& out, int code, uint32_t value) const {
        out.put(value - base[code], extra[code]);
    }
};

// --------------------------------------------------------------- images
// Pixels as 0x00RRGGBB, rows top to bottom.
struct Image {
    int width = 0;
    int height = 0;
    std::vector<uint32_t> pixels;
    uint32_t at(int x, int y) const { return pixels[static_cast<size_t>(y) * width + x]; }
};

enum class Scene { kText, kGradient, kFlat, kNoise, kDesktop };

// A screen-like picture: glyph rows of a terminal or document, smooth
// gradients, flat panels, photographic noise, or a desktop mixing them.
Image make_screen(int width, int height, Scene scene, uint32_t seed);
// The next frame of a session: the previous one scrolled by some rows with
// a few edits (new text line, a moved cursor block).
Image next_frame(const Image& previous, int scroll_rows, uint32_t seed);
// Part of an image.
Image crop(const Image& image, int left, int top, int width, int height);

// ----------------------------------------------------------------- GLZ
struct GlzOptions {
    int first_rebuild = 1280;
    int rebuild_interval = 4096;
    std::vector<int> rebuild_modes = {1};
    bool far_matches = true;
    bool local_matches = true;
};

class GlzEncoder {
public:
    GlzEncoder(int frame_width, int frame_height, GlzOptions options = {});
    ~GlzEncoder();
    // One GLZ image with the given id whose window reaches back
    // window_distance ids; images must be encoded in id order.
    std::vector<uint8_t> encode(const Image& image, uint64_t id, uint32_t window_distance);
    // Counts of what the last image was coded as.
    struct Stats {
        size_t literals = 0, cached = 0, local_matches = 0, far_matches = 0;
    };
    const Stats& stats() const { return stats_; }

    // Hand-made images, token by token (for edge cases and malformed ones):
    // begin, tokens, finish. finish does not enter the image into the
    // encoder's window.
    void begin();
    void pixel(uint32_t color);    // from the cache when held, else a literal
    void literal(uint32_t color);  // a literal even when held (not conforming)
    void cached(int id);           // a cache id as given
    void local_match(uint32_t length, uint32_t row, int32_t column);
    void far_match(uint32_t image_distance, uint32_t length, uint32_t row, uint32_t column);
    void end_marker();
    std::vector<uint8_t> finish(int width, int height, uint64_t id, uint32_t window_distance,
                                uint8_t type_byte = 0x18);

private:
    struct State;
    std::unique_ptr<State> state_;
    Stats stats_;
};

// Writes a GLZ header (33 bytes) in front of a body the caller codes.
std::vector<uint8_t> glz_header(int width, int height, uint64_t id, uint32_t window_distance,
                                uint8_t type_byte = 0x18);

// ---------------------------------------------------------- min-deflate
class MdEncoder {
public:
    MdEncoder();
    ~MdEncoder();
    // One coded block of the stream (history kept between calls).
    std::vector<uint8_t> compress(const uint8_t* data, size_t size);
    // One stored block (0x72): the decoder places it in its history too.
    std::vector<uint8_t> stored(const uint8_t* data, size_t size);
    uint64_t history() const;

private:
    struct State;
    std::unique_ptr<State> state_;
};

// ------------------------------------------------------- mixed updates
// Little-endian update bytes.
struct LeBytes {
    std::vector<uint8_t> out;
    void u32(uint32_t v);
    void i32(int32_t v) { u32(static_cast<uint32_t>(v)); }
    void i16(int v);
    void u64(uint64_t v);
    void rect(int left, int right, int top, int bottom);
    void bytes(const std::vector<uint8_t>& b) { out.insert(out.end(), b.begin(), b.end()); }
};

// A JPEG tile (4:4:4) of the whole image, and what a decoder draws from a
// tile: its first width columns and height rows as 0x00RRGGBB pixels.
std::vector<uint8_t> jpeg_tile(const Image& image, int quality = 85);
Image jpeg_pixels(const std::vector<uint8_t>& tile, int width, int height);

struct MixRect {
    int32_t left, right, top, bottom;
};

// One update as the host receives it, and what the host must see after it.
struct MixUpdate {
    std::string what;
    std::vector<uint8_t> raw;    // before compression
    std::vector<uint8_t> block;  // min-deflate, as passed to the decoder
    int result = 0;
    int present = 1;
    int video = 0;
    std::vector<MixRect> rects;
    Image frame;  // the host frame after the update
};

// A session of every update kind over a desktop: a refresh in three parts
// that also fills the region cache, lossless updates of GLZ, cached, JPEG
// and empty regions that save their dirty rectangle, slice updates with
// cache instructions, video slots, and refreshes composed from last-frame
// slots. rounds repeats the lossless, slice, video and refresh part.
// Updates are compressed in order by one min-deflate stream.
std::vector<MixUpdate> mix_session(int width, int height, uint32_t seed, int rounds = 1);

// A refresh update (kind -1) carrying one part of the refresh data; the
// complete one also lists ids the decoder reads over and may ask for a
// region cache entry of the whole frame.
LeBytes refresh_update(const std::vector<uint8_t>& part, bool first, bool complete,
                       const std::vector<uint64_t>& listed = {}, bool cache_entry = false,
                       uint64_t entry_id = 0);

// Compresses hand-made update bytes in order, as one stream.
class MixStream {
public:
    MixStream();
    ~MixStream();
    std::vector<uint8_t> block(const std::vector<uint8_t>& raw);

private:
    std::unique_ptr<MdEncoder> md_;
};

// .mix files: "MIX1", u32 width, u32 height, u32 update count; then per
// update i32 result, i32 present, i32 video, i32 rectangle count, the
// rectangles (i32 left, right, top, bottom), u32 block length, the block,
// and the expected frame as width × height BGRX pixels (the fourth byte of
// each pixel is unused and not compared). All little-endian.
std::vector<uint8_t> mix_file(int width, int height, const std::vector<MixUpdate>& updates);
bool read_mix_file(const std::vector<uint8_t>& bytes, int& width, int& height,
                   std::vector<MixUpdate>& updates);

}  // namespace mix264enc
