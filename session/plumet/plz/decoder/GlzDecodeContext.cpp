/*
 * Decodes the fields of a GLZ match from the context's adaptive channels and static codes. A
 * channel-3 value's offset from 256 packs a length class and an image-distance class. Channels 4
 * and 5 then carry the row and column classes, for matches inside the current image and in an
 * earlier one respectively.
 */
#include "plz/decoder/GlzDecodeContext.h"

namespace plumet {

// Channel 3 covers 256 green literals, 48 match codes and 1024 cache entries (256 + 48 + 1024 =
// 1328). Channel 4 packs five row classes by ten column classes (50), and channel 5 packs four by
// four (16).
const int kGlzChannelAlphabet[GLZ_CHANNELS] = {256, 256, 304, 1328, 50, 16};

int glz_context_init(GlzDecodeContext& context, int width, int height) {
    if (width < 1 || height < 1) {
        return -1;
    }
    for (int channel = 0; channel < GLZ_CHANNELS; ++channel) {
        if (huffman_tree_init(context.trees[channel], 1, kGlzChannelAlphabet[channel]) != 0) {
            return -1;
        }
    }
    context.reader.reset(nullptr, 0);
    context.colors.reset();
    init_huffman_static(context.statics, width, height);
    return 0;
}

bool decode_image_len(GlzDecodeContext& context, int value, uint32_t& image_distance,
                      uint32_t& length, bool& end) {
    // Codes run 0 to 47. Example: value 275 gives code 19, so the length class is 19 & 7 = 3 and
    // the distance class is 19 >> 3 = 2.
    const int code = value - GLZ_MATCH_FIRST;
    if (code < 0 || code >= D_ELEMENTS * L_ELEMENTS) {
        return false;
    }
    length = context.statics.length.read(context.reader, code & 7);
    // At the end marker no distance follows, and the result is true unless bits ran out.
    end = length == GLZ_END_OF_IMAGE;
    if (!end) {
        image_distance = context.statics.image_distance.read(context.reader, code >> 3);
    }
    return !context.reader.overrun();
}

bool decode_match_rowcol_local(GlzDecodeContext& context, uint32_t& row, int32_t& column) {
    int symbol;
    if (!decode_value_adaptive(context, symbol, 4)) {
        return false;
    }
    row = context.statics.row_local.read(context.reader, symbol % 5);
    // Column codes 5 to 9 are classes 0 to 4 made negative. Example: symbol 37 gives row class 2
    // and column code 7, which is magnitude class 2, negative.
    int column_code = symbol / 5;
    const bool negative = column_code > 4;
    if (negative) {
        column_code -= 5;
    }
    const uint32_t magnitude = context.statics.col_local.read(context.reader, column_code);
    column = negative ? -static_cast<int32_t>(magnitude) : static_cast<int32_t>(magnitude);
    return !context.reader.overrun();
}

bool decode_match_rowcol_far(GlzDecodeContext& context, uint32_t& row, int32_t& column) {
    int symbol;
    if (!decode_value_adaptive(context, symbol, 5)) {
        return false;
    }
    row = context.statics.row_far.read(context.reader, symbol & 3);
    column = static_cast<int32_t>(context.statics.coltree_far.read(context.reader, symbol >> 2));
    return !context.reader.overrun();
}

bool decode_match2d(GlzDecodeContext& context, int value, uint32_t& image_distance, uint32_t& row,
                    int32_t& column, uint32_t& length, bool& end) {
    if (!decode_image_len(context, value, image_distance, length, end)) {
        return false;
    }
    if (end) {
        return true;
    }
    // Distance 0 is a match inside the current image, where the column may point left. Any other
    // distance uses the far code, whose column is read unsigned.
    if (image_distance == 0) {
        return decode_match_rowcol_local(context, row, column) && column > -GLZ_MAX_WIDTH &&
               column < GLZ_MAX_WIDTH;
    }
    return decode_match_rowcol_far(context, row, column);
}

}  // namespace plumet
