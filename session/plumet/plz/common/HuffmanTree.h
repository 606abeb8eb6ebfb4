// Adaptive Huffman trees whose codes are rebuilt from running symbol counts,
// and the static value codes (code number plus extra bits). Encoder and
// decoder must build identical tables from identical counts, so every order
// and tie-break in build_htree is part of the stream format.
#pragma once

#include <cstdint>

#include "plz/common/BitReader.h"

namespace plumet {

constexpr int kHuffmanMaxSymbols = 2048;

// The GLZ channels: the escape is an extra symbol after the alphabet.
struct GlzTreeParams {
    static constexpr int kMinAlphabet = 1;
    static constexpr int kMaxAlphabet = 1329;
    static constexpr int kPrimaryBits = 10;
    static constexpr int kLongestCode = 16;
    static constexpr int kEntryShift = 12;
    static constexpr uint32_t kSecondaryLengthMask = 15;  // 16 is stored as 0
    static constexpr int kInitialCountdown = 1280;
    static constexpr int kFixedEscape = -1;  // escape = alphabet size
};

// The min-deflate model: the alphabet holds its escape (768) among 778 symbols.
struct MdTreeParams {
    static constexpr int kMinAlphabet = 2;  // one symbol has no code (see build_htree)
    static constexpr int kMaxAlphabet = 778;
    static constexpr int kPrimaryBits = 11;
    static constexpr int kLongestCode = 15;
    static constexpr int kEntryShift = 10;
    static constexpr uint32_t kSecondaryLengthMask = 63;
    static constexpr int kInitialCountdown = 1024;
    static constexpr int kFixedEscape = 768;
};

template <class P>
struct HuffmanTreeT {
    int decoder;    // 1 decoder, 0 encoder
    int countdown;  // symbols until an encoder's next rebuild
    int n;          // symbols, escape included
    uint32_t counts[kHuffmanMaxSymbols];
    int max_length;                       // of the current tables
    int longest_max_length;               // ever seen
    uint8_t lengths[kHuffmanMaxSymbols];  // encoder side
    uint32_t codes[kHuffmanMaxSymbols];   // encoder side, least significant bit first
    uint32_t primary[1u << P::kPrimaryBits];
    uint16_t secondary[1u << P::kLongestCode];
    int escape;

    static constexpr uint32_t kLongCode = 0xFFFFFFFFu;

    // One symbol from the current tables (no escape handling); the caller refilled.
    inline int lookup(BitReader& reader) const {
        const uint32_t bits = reader.peek();
        uint32_t entry = primary[bits & ((1u << P::kPrimaryBits) - 1)];
        if (entry == kLongCode) {
            entry = secondary[bits & ((1u << max_length) - 1)];
        }
        int length = static_cast<int>(entry >> P::kEntryShift);
        if (length == 0) {
            length = P::kLongestCode;
        }
        reader.drop(length);
        return static_cast<int>(entry & ((1u << P::kEntryShift) - 1));
    }

    // Decodes one value, following an escape (3 bits of rebuild mode, then the
    // symbol under the new tables) and counting the symbol. -1 when the stream
    // names the escape twice in a row or a symbol outside the alphabet.
    inline int decode(BitReader& reader);
};

using GlzHuffmanTree = HuffmanTreeT<GlzTreeParams>;
using MdHuffmanTree = HuffmanTreeT<MdTreeParams>;

// decoder: 1 or 0; alphabet: GLZ alphabet size (the escape is added) or the
// min-deflate symbol count. -1 for a size outside the accepted range.
// A decoder's lengths and codes (encoder side) are left as they are.
template <class P>
int huffman_tree_init(HuffmanTreeT<P>& tree, int decoder, int alphabet);

// Rebuilds codes and tables from the counts, then decays the counts by mode
// (0: c - c/2; 1: c - c/3, 2 becomes 1; 2: c - c/7, 2..6 lose 1; other: none).
// -1, with nothing changed, when a code would exceed the longest length.
template <class P>
int build_htree(HuffmanTreeT<P>& tree, int mode);

// Every count back to 1 (escape mode 7).
template <class P>
void huffman_reset_counts(HuffmanTreeT<P>& tree);

template <class P>
inline int HuffmanTreeT<P>::decode(BitReader& reader) {
    reader.refill();
    int symbol = lookup(reader);
    if (symbol == escape) {
        const int mode = static_cast<int>(reader.read(3));
        if (mode == 7) {
            huffman_reset_counts(*this);
            build_htree(*this, 0);
        } else {
            build_htree(*this, mode);
        }
        reader.refill();
        symbol = lookup(reader);
        if (symbol == escape) {
            return -1;
        }
    }
    if (symbol >= n) {
        return -1;
    }
    ++counts[symbol];
    return symbol;
}

// One static value code: code i covers base[i] .. base[i + 1] - 1 and is
// followed by value - base[i] in extra[i] bits.
struct StaticValueCode {
    int codes;
    uint8_t extra[8];
    uint32_t base[9];
    uint8_t encode_map[4096];  // value -> code; larger values take the last code

    void init(const uint8_t* extra_bits, int count);
    inline uint32_t read(BitReader& reader, int code) const {
        reader.refill();
        return base[code] + reader.take(extra[code]);
    }
    int code_of(uint32_t value) const { return value < 4096 ? encode_map[value] : codes - 1; }
};

struct HuffmanStaticTrees {
    StaticValueCode image_distance;
    StaticValueCode length;
    StaticValueCode row_local;
    StaticValueCode col_local;
    StaticValueCode row_far;
    StaticValueCode coltree_far;
};

// Extra bits of the widest row and column codes for a frame dimension.
int static_dimension_bits(int dimension);
void init_huffman_static(HuffmanStaticTrees& trees, int width, int height);

}  // namespace plumet
