/*
 * Builds Huffman codes from adaptive symbol counts for two parameter sets and fills either the
 * decoder's lookup tables or the encoder's per-symbol lengths and codes. huffman_tree_init sizes
 * the alphabet, adding an escape symbol when the set has no fixed one, sets every count to 1 and
 * builds once; decoders copy that first build from a per-size cache instead of repeating it. Each
 * build_htree call sorts the symbols by count, merges them with two queues, gives out codes read
 * lowest bit first, and then decays the counts by the mode it is given. StaticValueCode and
 * init_huffman_static set up fixed value codes whose extra-bit widths follow the image size.
 */
#include "plz/common/HuffmanTree.h"

#include <algorithm>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

namespace plumet {

namespace {

// This weight fills the two slots after the last leaf and every internal slot not yet made, so a
// comparison that reaches past a queue's end always picks the other queue.
constexpr uint32_t kUnmerged = 0x7fffffffu;
// Counts below this limit are placed by a counting sort; larger counts go to std::sort, which
// orders the pairs by count and then by symbol.
constexpr uint32_t kSmallCountLimit = 250;

struct Node {
    uint32_t weight;
    uint32_t code;
    uint16_t first;
    uint16_t second;
    int depth;
};

// Symbols by count ascending, equal counts by symbol ascending.
void sort_leaves(const uint32_t* counts, int n, uint16_t* order) {
    // Each count is tallied one slot up, so after the prefix sums histogram[c] holds the number of
    // symbols whose count is below c, which is where the first symbol with count c goes. For
    // counts {3,1,3} this gives order {1,0,2}, and scanning symbols in ascending order keeps equal
    // counts in symbol order.
    uint32_t histogram[kSmallCountLimit + 1] = {};
    std::vector<std::pair<uint32_t, uint16_t>> large;
    for (int s = 0; s < n; ++s) {
        if (counts[s] < kSmallCountLimit) {
            ++histogram[counts[s] + 1];
        } else {
            large.emplace_back(counts[s], static_cast<uint16_t>(s));
        }
    }
    for (uint32_t c = 1; c <= kSmallCountLimit; ++c) {
        histogram[c] += histogram[c - 1];
    }
    for (int s = 0; s < n; ++s) {
        if (counts[s] < kSmallCountLimit) {
            order[histogram[counts[s]]++] = static_cast<uint16_t>(s);
        }
    }
    std::sort(large.begin(), large.end());
    // All the large counts are at least the limit, so they go after every small one, at the end of
    // order.
    int at = n - static_cast<int>(large.size());
    for (const auto& entry : large) {
        order[at++] = entry.second;
    }
}

// Each mode shrinks a count while a count of 1 stays 1. Mode 0 halves and rounds up (5 becomes 3).
// Mode 1 removes a third (9 becomes 6), and 2 drops to 1 because 2 - 2/3 would stay 2. Mode 2
// subtracts 1 for counts 2 to 6 and otherwise removes a seventh (14 becomes 12). Any other mode
// leaves the count unchanged.
uint32_t decay(uint32_t c, int mode) {
    switch (mode) {
        case 0:
            return c - c / 2;
        case 1:
            return c == 2 ? 1 : c - c / 3;
        case 2:
            return (c >= 2 && c <= 6) ? c - 1 : c - c / 7;
        default:
            return c;
    }
}

}  // namespace

template <class P>
void huffman_reset_counts(HuffmanTreeT<P>& tree) {
    std::fill(tree.counts, tree.counts + tree.n, 1u);
}

template <class P>
int build_htree(HuffmanTreeT<P>& tree, int mode) {
    const int n = tree.n;
    uint16_t order[kHuffmanMaxSymbols];
    // The layout is leaves at 0..n-1, two sentinels at n and n+1, and internal nodes from n+2 on;
    // a tree over n leaves needs n-1 internal nodes, which fit below 2n+4.
    Node nodes[2 * kHuffmanMaxSymbols + 4];
    sort_leaves(tree.counts, n, order);
    for (int i = 0; i < n; ++i) {
        nodes[i] = Node{tree.counts[order[i]], 0, 0, 0, 0};
    }
    for (int i = n; i < 2 * n + 4; ++i) {
        nodes[i] = Node{kUnmerged, 0, 0, 0, 0};
    }

    // Two queues: the sorted leaves and the internal nodes in creation order.
    int i = 0;
    // i is the head of the leaf queue, j is the head of the internal-node queue and k is the next
    // internal node to create. Internal nodes are made in nondecreasing weight order, so both
    // queues stay sorted.
    int j = n + 2;
    int k = n + 2;
    for (;;) {
        // Only counts near 2^31 (a stream that never decays them) can push
        // the queues off their ends; such a tree is refused.
        if (k > 2 * n || i > n || j > k) {
            return -1;
        }
        Node& node = nodes[k];
        // The choice is two leaves, two internal nodes, or one of each, and ties fall to the mixed
        // pair. A node at j+1 that is not made yet still holds kUnmerged, so it is never picked.
        if (nodes[i + 1].weight < nodes[j].weight) {
            node.first = static_cast<uint16_t>(i);
            node.second = static_cast<uint16_t>(i + 1);
            i += 2;
        } else if (nodes[j + 1].weight < nodes[i].weight) {
            node.first = static_cast<uint16_t>(j);
            node.second = static_cast<uint16_t>(j + 1);
            j += 2;
        } else {
            node.first = static_cast<uint16_t>(i);
            node.second = static_cast<uint16_t>(j);
            ++i;
            ++j;
        }
        node.weight = nodes[node.first].weight + nodes[node.second].weight;
        // Once every leaf is used (i == n) and node k is the only internal node not yet taken (j
        // == k), node k is the root.
        if (k == j && i == n) {
            break;
        }
        ++k;
    }

    const int root = k;
    nodes[root].depth = 0;
    nodes[root].code = 0;
    // Each child has a lower index than its parent, so walking down from the root sets each
    // parent's depth and code before its children are read. The second child sets bit `depth` of
    // the code, so codes are read lowest bit first, the order in which the primary table is
    // indexed.
    for (int p = root; p >= n + 2; --p) {
        const Node& parent = nodes[p];
        // Beyond depth 31 the shift would be undefined, so no bit is added there.
        const uint32_t step = parent.depth < 32 ? (1u << parent.depth) : 0;
        nodes[parent.first].depth = parent.depth + 1;
        nodes[parent.first].code = parent.code;
        nodes[parent.second].depth = parent.depth + 1;
        nodes[parent.second].code = parent.code + step;
    }

    int longest = 0;
    for (int leaf = 0; leaf < n; ++leaf) {
        longest = std::max(longest, nodes[leaf].depth);
    }
    // A tree that is too deep is refused before any table is written or any count is decayed, so
    // the previous tables stay in use.
    if (longest > P::kLongestCode) {
        return -1;
    }

    if (tree.decoder) {
        constexpr int kPrimary = P::kPrimaryBits;
        tree.max_length = longest;
        tree.longest_max_length = std::max(tree.longest_max_length, longest);
        for (int leaf = 0; leaf < n; ++leaf) {
            const int length = nodes[leaf].depth;
            const uint32_t code = nodes[leaf].code;
            const uint32_t symbol = order[leaf];
            // A short code is written at every primary index whose low `length` bits equal the
            // code; with length 3 and code 5 this is 5, 13, 21 and so on up to 2^kPrimary.
            if (length <= kPrimary) {
                const uint32_t entry = static_cast<uint32_t>(length) << P::kEntryShift | symbol;
                for (uint32_t at = code; at < (1u << kPrimary); at += 1u << length) {
                    tree.primary[at] = entry;
                }
            } else {
                // The primary slot at the code's low kPrimary bits only marks a long code; the
                // full entry is replicated in the secondary table, indexed by the low `longest`
                // bits.
                tree.primary[code & ((1u << kPrimary) - 1)] = HuffmanTreeT<P>::kLongCode;
                const uint16_t entry = static_cast<uint16_t>(
                    (static_cast<uint32_t>(length) & P::kSecondaryLengthMask) << P::kEntryShift |
                    symbol);
                for (uint32_t at = code; at < (1u << longest); at += 1u << length) {
                    tree.secondary[at] = entry;
                }
            }
        }
    } else {
        // The encoder keeps each symbol's length and code, indexed by symbol rather than by sorted
        // position.
        for (int leaf = 0; leaf < n; ++leaf) {
            tree.lengths[order[leaf]] = static_cast<uint8_t>(nodes[leaf].depth);
            tree.codes[order[leaf]] = nodes[leaf].code;
        }
        tree.max_length = longest;
        tree.longest_max_length = std::max(tree.longest_max_length, longest);
    }

    // The counts are decayed only after a build succeeds; every failure returns before this point.
    for (int s = 0; s < n; ++s) {
        tree.counts[s] = decay(tree.counts[s], mode);
    }
    return 0;
}

namespace {

template <class P>
int build_fresh(HuffmanTreeT<P>& tree, int decoder, int alphabet) {
    tree.decoder = decoder;
    // With no fixed escape, the symbol at index alphabet is the escape and n is alphabet + 1;
    // otherwise the escape is the fixed symbol inside the alphabet.
    tree.n = P::kFixedEscape < 0 ? alphabet + 1 : alphabet;
    tree.escape = P::kFixedEscape < 0 ? alphabet : P::kFixedEscape;
    tree.longest_max_length = 0;
    tree.max_length = 0;
    tree.countdown = P::kInitialCountdown;
    // Every count starts at 1, and the first build uses mode 0.
    huffman_reset_counts(tree);
    std::memset(tree.lengths, 0, sizeof tree.lengths);
    std::memset(tree.codes, 0, sizeof tree.codes);
    return build_htree(tree, 0);
}

// A fresh decoder tree depends on its alphabet size alone, and decoders start
// one per channel for every stream they begin; its tables are built once per
// size and copied from then on. Only what lookup can reach is kept: the
// primary table and the first 2^max_length secondary entries.
template <class P>
struct FreshDecoderTables {
    int result = 0;
    int max_length = 0;
    int longest_max_length = 0;
    std::vector<uint32_t> counts;
    std::vector<uint32_t> primary;
    std::vector<uint16_t> secondary;
};

template <class P>
const FreshDecoderTables<P>& fresh_decoder_tables(int alphabet) {
    // Never destroyed: a decoder released by a static destructor at exit
    // (a host's, a test's) still resets its trees from here.
    static std::mutex* const lock = new std::mutex;
    static auto* const made = new std::map<int, std::unique_ptr<FreshDecoderTables<P>>>;
    std::lock_guard<std::mutex> hold(*lock);
    // operator[] creates an empty entry for a new size, so each size is built only once, under the
    // lock. The returned reference stays valid after the lock is released because entries are
    // never erased.
    std::unique_ptr<FreshDecoderTables<P>>& slot = (*made)[alphabet];
    if (!slot) {
        auto tree = std::make_unique<HuffmanTreeT<P>>();
        auto tables = std::make_unique<FreshDecoderTables<P>>();
        tables->result = build_fresh(*tree, 1, alphabet);
        tables->max_length = tree->max_length;
        tables->longest_max_length = tree->longest_max_length;
        tables->counts.assign(tree->counts, tree->counts + tree->n);
        tables->primary.assign(tree->primary, tree->primary + (1u << P::kPrimaryBits));
        // Only the first 2^max_length secondary entries can be reached by lookup for this tree, so
        // only those are kept.
        tables->secondary.assign(tree->secondary, tree->secondary + (1u << tree->max_length));
        slot = std::move(tables);
    }
    return *slot;
}

}  // namespace

template <class P>
int huffman_tree_init(HuffmanTreeT<P>& tree, int decoder, int alphabet) {
    // An alphabet outside the parameter set's range is refused before the tree is touched.
    if (alphabet < P::kMinAlphabet || alphabet > P::kMaxAlphabet) {
        return -1;
    }
    if (!decoder) {
        return build_fresh(tree, decoder, alphabet);
    }
    const FreshDecoderTables<P>& fresh = fresh_decoder_tables<P>(alphabet);
    tree.decoder = 1;
    tree.n = P::kFixedEscape < 0 ? alphabet + 1 : alphabet;
    tree.escape = P::kFixedEscape < 0 ? alphabet : P::kFixedEscape;
    tree.countdown = P::kInitialCountdown;
    if (fresh.result != 0) {
        // As a failed build leaves it: counts reset, tables untouched.
        tree.longest_max_length = 0;
        tree.max_length = 0;
        huffman_reset_counts(tree);
        return fresh.result;
    }
    tree.max_length = fresh.max_length;
    tree.longest_max_length = fresh.longest_max_length;
    // Only n counts and the stored prefix of the secondary table are copied; the entries past
    // 2^max_length keep whatever the tree held before.
    std::copy(fresh.counts.begin(), fresh.counts.end(), tree.counts);
    std::copy(fresh.primary.begin(), fresh.primary.end(), tree.primary);
    std::copy(fresh.secondary.begin(), fresh.secondary.end(), tree.secondary);
    return 0;
}

// Explicit instantiations for the two parameter sets, since the templates are defined only in this
// file.
template int huffman_tree_init(GlzHuffmanTree&, int, int);
template int huffman_tree_init(MdHuffmanTree&, int, int);
template int build_htree(GlzHuffmanTree&, int);
template int build_htree(MdHuffmanTree&, int);
template void huffman_reset_counts(GlzHuffmanTree&);
template void huffman_reset_counts(MdHuffmanTree&);

// base[i] is the first value of code i and extra[i] is its number of extra bits. With the length
// widths {0,0,0,1,2,4,8,30}, base becomes 0,1,2,3,5,9,25,281, so the value 4 maps to code 3 (base
// 3 and one extra bit) and the value 300 maps to code 7.
void StaticValueCode::init(const uint8_t* extra_bits, int count) {
    codes = count;
    base[0] = 0;
    for (int i = 0; i < count; ++i) {
        extra[i] = extra_bits[i];
        // A width of 32 or more adds nothing, because the shift would be undefined.
        base[i + 1] = base[i] + (extra_bits[i] >= 32 ? 0 : (1u << extra_bits[i]));
    }
    int code = 0;
    // encode_map covers only the values 0 to 4095, each mapped to the last code whose base is at
    // or below it.
    for (uint32_t value = 0; value < 4096; ++value) {
        while (code + 1 < count && value >= base[code + 1]) {
            ++code;
        }
        encode_map[value] = static_cast<uint8_t>(code);
    }
}

// Dimensions up to 1920 use 11 bits; larger ones use the bits needed to hold the dimension, so
// 2560 gets 12 and 4097 gets 13.
int static_dimension_bits(int dimension) {
    if (dimension <= 1920) {
        return 11;
    }
    int bits = 0;
    while ((1 << bits) < dimension) {
        ++bits;
    }
    return bits;
}

void init_huffman_static(HuffmanStaticTrees& trees, int width, int height) {
    const uint8_t w = static_cast<uint8_t>(static_dimension_bits(width));
    const uint8_t h = static_cast<uint8_t>(static_dimension_bits(height));
    // Extra-bit widths per code for each fixed value code; the last row and column entries take
    // the height and width bit counts computed above.
    const uint8_t image_distance[] = {0, 1, 2, 8, 11, 24};
    const uint8_t length[] = {0, 0, 0, 1, 2, 4, 8, 30};
    const uint8_t row_local[] = {0, 1, 2, 6, h};
    const uint8_t col_local[] = {0, 2, 4, 6, w};
    const uint8_t row_far[] = {0, 1, 6, h};
    const uint8_t col_far[] = {0, 2, 6, w};
    trees.image_distance.init(image_distance, 6);
    trees.length.init(length, 8);
    trees.row_local.init(row_local, 5);
    trees.col_local.init(col_local, 5);
    trees.row_far.init(row_far, 4);
    trees.coltree_far.init(col_far, 4);
}

}  // namespace plumet
