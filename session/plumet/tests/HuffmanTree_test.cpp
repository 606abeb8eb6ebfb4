/*
 * Tests the adaptive Huffman trees and the static value codes. It checks the codes a fresh or
 * counted encoder tree assigns and how each decay mode rewrites counts in build_htree. It also
 * checks that a code deeper than 16 levels is refused without touching the tables, the alphabet
 * limits of the two tree kinds, and that huffman_tree_init fully restores a decoder tree a stream
 * has rebuilt. The last test covers the bases and code_of lookups of the static codes for a
 * 2560×1600 frame. Each tree is set up with huffman_tree_init before counts are written and
 * build_htree is called.
 */
#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "plz/common/HuffmanTree.h"

using namespace plumet;

namespace {

// Makes a Glz encoder tree (second argument 0; decoder trees pass 1). The tree holds one symbol
// more than the alphabet, because the escape is appended after it.
std::unique_ptr<GlzHuffmanTree> encoder_tree(int alphabet) {
    auto tree = std::make_unique<GlzHuffmanTree>();
    EXPECT_EQ(huffman_tree_init(*tree, 0, alphabet), 0);
    return tree;
}

}  // namespace

TEST(HuffmanTree, FreshSeventeenSymbolTreeHasTheGivenCodes) {
    auto tree = encoder_tree(16);
    const std::vector<int> lengths = {5, 5, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4};
    // Codes are canonical and stored bit-reversed. The fifteen 4-bit codes 0000 to 1110 go to
    // symbols 2 to 16 in order, so 0001 reversed is 8 and 0010 is 4. The 5-bit codes 11110 and
    // 11111 for symbols 0 and 1 read back as 01111 = 15 and 11111 = 31.
    const std::vector<uint32_t> codes = {15, 31, 0, 8, 4, 12, 2, 10, 6, 14, 1, 9, 5, 13, 3, 11, 7};
    for (int s = 0; s < 17; ++s) {
        EXPECT_EQ(tree->lengths[s], lengths[s]) << "symbol " << s;
        EXPECT_EQ(tree->codes[s], codes[s]) << "symbol " << s;
    }
}

TEST(HuffmanTree, CountsGiveTheGivenCodes) {
    // Six symbols: GLZ alphabet 5 plus its escape as symbol 5.
    auto tree = encoder_tree(5);
    const uint32_t counts[] = {1, 1, 2, 3, 5, 8};
    std::copy(counts, counts + 6, tree->counts);
    // Mode 3 leaves counts as they are (see DecayModes), so the lengths follow the Fibonacci
    // counts: one symbol at each length from 1 to 4 and two at 5. Canonically the codes are 0, 10,
    // 110, 1110, 11110 and 11111, which bit-reversed give 0, 1, 3, 7, 15 and 31.
    ASSERT_EQ(build_htree(*tree, 3), 0);
    const int lengths[] = {5, 5, 4, 3, 2, 1};
    const uint32_t codes[] = {15, 31, 7, 3, 1, 0};
    for (int s = 0; s < 6; ++s) {
        EXPECT_EQ(tree->lengths[s], lengths[s]) << "symbol " << s;
        EXPECT_EQ(tree->codes[s], codes[s]) << "symbol " << s;
    }
}

TEST(HuffmanTree, DecayModes) {
    struct Case {
        int mode;
        std::vector<uint32_t> before, after;
    };
    // Each alphabet is one less than the number of counts given, leaving room for the escape.
    // Modes 3 and 6 keep the counts, while modes 0, 1 and 2 shrink them, and in these cases no
    // count drops below 1.
    const Case cases[] = {
        {1, {1, 2, 3, 9}, {1, 1, 2, 6}}, {2, {2, 6, 7, 14}, {1, 5, 6, 12}},
        {0, {1, 3, 10}, {1, 2, 5}},      {3, {1, 3, 10}, {1, 3, 10}},
        {6, {7, 8, 9}, {7, 8, 9}},
    };
    for (const Case& c : cases) {
        auto tree = encoder_tree(static_cast<int>(c.before.size()) - 1);
        std::copy(c.before.begin(), c.before.end(), tree->counts);
        ASSERT_EQ(build_htree(*tree, c.mode), 0);
        EXPECT_EQ(std::vector<uint32_t>(tree->counts, tree->counts + c.before.size()), c.after)
            << "mode " << c.mode;
    }
}

TEST(HuffmanTree, TooLongCodeLeavesTablesAndCountsAlone) {
    // Fibonacci counts make a chain deeper than 16 levels.
    auto tree = encoder_tree(24);
    uint32_t a = 1, b = 1;
    for (int s = 0; s < 25; ++s) {
        tree->counts[s] = a;
        const uint32_t next = a + b;
        a = b;
        b = next;
    }
    // Snapshots from before the failing build. A -1 from build_htree must neither leave new
    // lengths behind nor apply mode 0's decay, which DecayModes shows would change the counts.
    const std::vector<uint8_t> lengths(tree->lengths, tree->lengths + 25);
    const std::vector<uint32_t> counts(tree->counts, tree->counts + 25);
    EXPECT_EQ(build_htree(*tree, 0), -1);
    EXPECT_EQ(std::vector<uint8_t>(tree->lengths, tree->lengths + 25), lengths);
    EXPECT_EQ(std::vector<uint32_t>(tree->counts, tree->counts + 25), counts);
}

TEST(HuffmanTree, AlphabetLimits) {
    auto glz = std::make_unique<GlzHuffmanTree>();
    auto md = std::make_unique<MdHuffmanTree>();
    // Glz trees accept alphabets from 1 to 1329 and Md trees up to 778. An alphabet of 0, or one
    // past either limit, gives -1.
    EXPECT_EQ(huffman_tree_init(*glz, 1, 0), -1);
    EXPECT_EQ(huffman_tree_init(*glz, 1, 1330), -1);
    EXPECT_EQ(huffman_tree_init(*glz, 1, 1329), 0);
    EXPECT_EQ(huffman_tree_init(*glz, 1, 1), 0);
    EXPECT_EQ(huffman_tree_init(*md, 1, 779), -1);
    EXPECT_EQ(huffman_tree_init(*md, 1, 778), 0);
}

// A decoder tree set up again after a stream rebuilt it decodes exactly as one
// built from fresh counts: every field and every table entry lookup can reach.
template <class P>
void ExpectFreshDecoderTree(int alphabet) {
    SCOPED_TRACE(alphabet);
    // The reference is set up by hand. A negative kFixedEscape means the escape is appended as
    // symbol alphabet, otherwise the fixed escape lies inside the alphabet. Counts are reset and
    // built with mode 0, giving the state huffman_tree_init must reproduce.
    auto reference = std::make_unique<HuffmanTreeT<P>>();
    reference->decoder = 1;
    reference->n = P::kFixedEscape < 0 ? alphabet + 1 : alphabet;
    reference->escape = P::kFixedEscape < 0 ? alphabet : P::kFixedEscape;
    reference->max_length = 0;
    reference->longest_max_length = 0;
    huffman_reset_counts(*reference);
    ASSERT_EQ(build_htree(*reference, 0), 0);

    auto tree = std::make_unique<HuffmanTreeT<P>>();
    // Three rounds, so init runs once on a fresh tree and twice on one that a build has dirtied.
    for (int round = 0; round < 3; ++round) {
        ASSERT_EQ(huffman_tree_init(*tree, 1, alphabet), 0);
        EXPECT_EQ(tree->decoder, 1);
        EXPECT_EQ(tree->n, reference->n);
        EXPECT_EQ(tree->escape, reference->escape);
        EXPECT_EQ(tree->countdown, P::kInitialCountdown);
        EXPECT_EQ(tree->max_length, reference->max_length);
        EXPECT_EQ(tree->longest_max_length, reference->longest_max_length);
        for (int s = 0; s < tree->n; ++s) {
            ASSERT_EQ(tree->counts[s], reference->counts[s]) << "symbol " << s;
        }
        for (uint32_t at = 0; at < (1u << P::kPrimaryBits); ++at) {
            ASSERT_EQ(tree->primary[at], reference->primary[at]) << "primary " << at;
        }
        for (uint32_t at = 0; at < (1u << reference->max_length); ++at) {
            ASSERT_EQ(tree->secondary[at], reference->secondary[at]) << "secondary " << at;
        }
        // What a stream leaves behind: skewed counts and longer codes.
        for (int s = 0; s < tree->n; ++s) {
            // Any s that is a multiple of 3, 4 or 5 keeps count 1. For example, s = 7 gives 49 % 5
            // = 4, times 7 % 3 = 1, times 7 % 4 = 3, so 12 + 1 = 13.
            tree->counts[s] = 1u + static_cast<uint32_t>(s * 7 % 5 * (s % 3) * (s % 4));
        }
        ASSERT_EQ(build_htree(*tree, 3), 0);
        // A countdown other than P::kInitialCountdown, which the next init must restore.
        tree->countdown = 3;
    }
}

TEST(HuffmanTree, ADecoderTreeSetUpAgainIsAFreshOne) {
    for (int alphabet : {1, 16, 50, 256, 304, 1328, 1329}) {
        ExpectFreshDecoderTree<GlzTreeParams>(alphabet);
    }
    for (int alphabet : {2, 777, 778}) {
        ExpectFreshDecoderTree<MdTreeParams>(alphabet);
    }
}

TEST(StaticCodes, DimensionBitsAndBases) {
    // In these cases the result never drops below 11 bits; 2048 still gives 11 while 2560 gives
    // 12.
    EXPECT_EQ(static_dimension_bits(2560), 12);
    EXPECT_EQ(static_dimension_bits(1920), 11);
    EXPECT_EQ(static_dimension_bits(2048), 11);
    EXPECT_EQ(static_dimension_bits(100), 11);

    HuffmanStaticTrees trees;
    init_huffman_static(trees, 2560, 1600);
    struct Case {
        const StaticValueCode* code;
        std::vector<uint32_t> bases;
    };
    const Case cases[] = {
        {&trees.image_distance, {0, 1, 3, 7, 263, 2311}},
        {&trees.length, {0, 1, 2, 3, 5, 9, 25, 281}},
        {&trees.row_local, {0, 1, 3, 7, 71}},
        {&trees.col_local, {0, 1, 5, 21, 85}},
        {&trees.row_far, {0, 1, 3, 67}},
        {&trees.coltree_far, {0, 1, 5, 69}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(std::vector<uint32_t>(c.code->base, c.code->base + c.code->codes), c.bases);
    }
    EXPECT_EQ(trees.col_local.extra[4], 12);
    EXPECT_EQ(trees.row_local.extra[4], 11);
    // code_of returns the code with the largest base not above the value. 281 is length code 7,
    // 280 falls back to code 6 (base 25), and 5000 lands in image_distance's last code (base
    // 2311).
    EXPECT_EQ(trees.coltree_far.code_of(0), 0);
    EXPECT_EQ(trees.length.code_of(281), 7);
    EXPECT_EQ(trees.length.code_of(280), 6);
    EXPECT_EQ(trees.image_distance.code_of(5000), 5);
}
