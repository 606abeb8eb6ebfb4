// The entropy layer under the GLZ decoder: six adaptive channels, the static
// value codes for match fields, the colour cache and the bounded bit reader.
// One context per window; its trees and colours carry over from image to
// image, as the server's encoder state does.
#pragma once

#include <cstdint>

#include "plz/common/BitReader.h"
#include "plz/common/ColorCache.h"
#include "plz/common/HuffmanTree.h"

namespace plumet {

constexpr int GLZ_CHANNELS = 6;
constexpr int GLZ_MAX_WIDTH = 2560;
constexpr int D_ELEMENTS = 6;
constexpr int L_ELEMENTS = 8;
constexpr int COLOR_CACHE_SIZE = 1024;
constexpr int GLZ_MATCH_FIRST = 256;
constexpr int GLZ_COLOR_FIRST = GLZ_MATCH_FIRST + D_ELEMENTS * L_ELEMENTS;  // 304
constexpr uint32_t GLZ_END_OF_IMAGE = 0x3fffffff;

// Alphabet of each channel (the escape comes on top).
extern const int kGlzChannelAlphabet[GLZ_CHANNELS];

struct GlzDecodeContext {
    GlzHuffmanTree trees[GLZ_CHANNELS];
    BitReader reader;
    ColorCache colors;
    HuffmanStaticTrees statics;
};

// Fresh trees, no colours, static codes for the frame size. -1 on a bad size.
int glz_context_init(GlzDecodeContext& context, int width, int height);

// Each returns false for a malformed stream (a value outside its channel, or
// bits beyond the input). decode_value_adaptive and decode_rgb, which run
// once or more per pixel, are inline below.
// false with end = true at the end-of-image marker.
bool decode_image_len(GlzDecodeContext& context, int value, uint32_t& image_distance,
                      uint32_t& length, bool& end);
bool decode_match_rowcol_local(GlzDecodeContext& context, uint32_t& row, int32_t& column);
bool decode_match_rowcol_far(GlzDecodeContext& context, uint32_t& row, int32_t& column);
bool decode_match2d(GlzDecodeContext& context, int value, uint32_t& image_distance, uint32_t& row,
                    int32_t& column, uint32_t& length, bool& end);
inline bool decode_value_adaptive(GlzDecodeContext& context, int& value, int channel) {
    value = context.trees[channel].decode(context.reader);
    return value >= 0 && !context.reader.overrun();
}

// value: a channel-3 value below 256 (a literal, added to the cache) or from
// 304 (a cached colour). Colour as red << 16 | green << 8 | blue.
inline bool decode_rgb(GlzDecodeContext& context, int value, uint32_t& color) {
    if (value < GLZ_MATCH_FIRST) {
        int red;
        int blue;
        if (!decode_value_adaptive(context, red, 0) || !decode_value_adaptive(context, blue, 1)) {
            return false;
        }
        color = static_cast<uint32_t>(red) << 16 | static_cast<uint32_t>(value) << 8 |
                static_cast<uint32_t>(blue);
        return context.colors.add(color);
    }
    if (value < GLZ_COLOR_FIRST) {
        return false;
    }
    return context.colors.get(value - GLZ_COLOR_FIRST, color);
}

}  // namespace plumet
