// One adaptive channel read from outside bits: escapes with any rebuild
// mode, too-long codes and a stream that ends mid-code. The first byte picks
// the model: bit 7 the min-deflate one, else a GLZ channel of
// (byte & 0x7f) * 8 + 2 symbols (capped at the largest).
#include <algorithm>
#include <cstdint>
#include <cstdlib>

#include "plz/common/HuffmanTree.h"

using namespace plumet;

namespace {

template <class Tree>
void read_all(Tree& tree, const uint8_t* data, size_t size) {
    BitReader reader;
    reader.reset(data, size);
    for (int i = 0; i < 200000; ++i) {
        const int symbol = tree.decode(reader);
        if (symbol >= tree.n) {
            abort();
        }
        if (symbol < 0 || reader.overrun()) {
            break;
        }
        if (reader.bits_consumed() > size * 8) {
            abort();
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) {
        return 0;
    }
    // One tree of each model for the run, initialised afresh per input: a
    // tree's tables are large, and a new allocation of them per input costs
    // far more than reading the input does.
    static MdHuffmanTree* const md = new MdHuffmanTree();
    static GlzHuffmanTree* const glz = new GlzHuffmanTree();
    if (data[0] & 0x80) {
        if (huffman_tree_init(*md, 1, 778) != 0) {
            abort();
        }
        read_all(*md, data + 1, size - 1);
    } else {
        const int alphabet = std::min((data[0] & 0x7f) * 8 + 2, GlzTreeParams::kMaxAlphabet);
        if (huffman_tree_init(*glz, 1, alphabet) != 0) {
            abort();
        }
        read_all(*glz, data + 1, size - 1);
    }
    return 0;
}
