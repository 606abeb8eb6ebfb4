// Adaptive channels decoded from the test encoder's bits, and the colour cache.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <vector>

#include "Mix264Enc.h"
#include "plz/common/ColorCache.h"
#include "plz/common/HuffmanTree.h"

using namespace plumet;

namespace {

struct ChannelCase {
    const char* name;
    int alphabet;
    int first_rebuild;
    int interval;
    std::vector<int> modes;
};

// Produces a fixed pseudo-random sequence from a linear congruential step seeded with 12345, so
// the encoder and the expected list see the same symbols on every run; every value lies in [0,
// alphabet), and with an alphabet of 1 every symbol is 0.
std::vector<int> symbols_for(int alphabet, int count) {
    std::vector<int> out;
    uint32_t x = 12345;
    for (int i = 0; i < count; ++i) {
        // uint32_t arithmetic wraps modulo 2^32, so the step is well defined however large x
        // grows.
        x = x * 1103515245u + 12345u;
        // Skewed: small symbols far more often, so codes get long and short.
        const int r = static_cast<int>((x >> 16) % 1000);
        // Nine draws in ten take r % 16, so 0 to 15; the rest take x >> 8, up to 2^24 - 1, which
        // still fits an int and lets the 1328-symbol alphabet reach its high symbols.
        const int wide = r < 900 ? r % 16 : static_cast<int>(x >> 8);
        // For example, r = 350 gives 350 % 4 = 2; r = 750 gives 750 % 16 = 14, which stays 14 for
        // alphabets above 14 and becomes 0 for the one-symbol alphabet.
        out.push_back((r < 700 ? r % 4 : wide) % alphabet);
    }
    return out;
}

}  // namespace

// Each case sends 3000 symbols through the test encoder's channel and reads them back with
// GlzHuffmanTree. Matching symbols, no overrun and equal final weights show that both sides
// rebuilt their codes at the same points with the same modes.
TEST(AdaptiveChannel, DecodesTheTestEncodersSymbolsAcrossRebuilds) {
    const ChannelCase cases[] = {
        {"row/column channel, every decay mode", 50, 30, 50, {0, 1, 2, 3, 7}},
        {"green channel, reset every time", 1328, 100, 100, {7}},
        {"far channel, mode 1 as a server would", 16, 1280, 4096, {1}},
        {"one-symbol alphabet", 1, 5, 5, {1, 2}},
    };
    for (const ChannelCase& c : cases) {
        mix264enc::Bits bits;
        // The modes are used by the rebuilds in the order listed, as the next test's comment
        // spells out.
        mix264enc::Channel channel(c.alphabet + 1, c.alphabet, mix264enc::kGlzShape,
                                   c.first_rebuild, c.interval, c.modes);
        const std::vector<int> sent = symbols_for(c.alphabet, 3000);
        for (int s : sent) {
            channel.write(bits, s);
        }
        // Flushes the pending bits so that the last symbols reach the byte buffer the reader is
        // given.
        bits.finish_words();

        auto tree = std::make_unique<GlzHuffmanTree>();
        ASSERT_EQ(huffman_tree_init(*tree, 1, c.alphabet), 0);
        BitReader reader;
        reader.reset(bits.bytes().data(), bits.bytes().size());
        std::vector<int> got;
        for (size_t i = 0; i < sent.size(); ++i) {
            got.push_back(tree->decode(reader));
        }
        // No overrun means all 3000 decodes were served from the bytes written, without reading
        // past them.
        EXPECT_FALSE(reader.overrun()) << c.name;
        EXPECT_EQ(got, sent) << c.name;
        // The weights are checked for entries 0 through alphabet, one more than the highest symbol
        // the sequence can produce.
        for (int s = 0; s <= c.alphabet; ++s) {
            ASSERT_EQ(tree->counts[s], channel.code().weight(s)) << c.name << " symbol " << s;
        }
    }
}

// The 199 threes span the mode-1 rebuild at symbol 100, and the 9 is the 200th symbol, which
// brings on the mode-7 rebuild. After that rebuild the counts are back at their starting values,
// and the 9 just decoded adds one, so symbol 9 has 2 and symbol 3 has 1.
TEST(AdaptiveChannel, EscapeSevenRestoresTheInitialTables) {
    mix264enc::Bits bits;
    // A rebuild with mode 1 after 100 symbols, then one with mode 7.
    mix264enc::Channel channel(51, 50, mix264enc::kGlzShape, 100, 100, {1, 7});
    for (int i = 0; i < 199; ++i) {
        channel.write(bits, 3);
    }
    channel.write(bits, 9);
    bits.finish_words();

    auto fresh = std::make_unique<GlzHuffmanTree>();
    auto tree = std::make_unique<GlzHuffmanTree>();
    ASSERT_EQ(huffman_tree_init(*fresh, 1, 50), 0);
    ASSERT_EQ(huffman_tree_init(*tree, 1, 50), 0);
    BitReader reader;
    reader.reset(bits.bytes().data(), bits.bytes().size());
    for (int i = 0; i < 199; ++i) {
        ASSERT_EQ(tree->decode(reader), 3);
    }
    // This proves the mode-1 rebuild really changed the table; without it, the equality checked
    // after the mode-7 rebuild would show nothing.
    ASSERT_NE(std::memcmp(tree->primary, fresh->primary, sizeof fresh->primary), 0);
    ASSERT_EQ(tree->decode(reader), 9);
    EXPECT_EQ(std::memcmp(tree->primary, fresh->primary, sizeof fresh->primary), 0);
    EXPECT_EQ(tree->counts[9], 2u);
    EXPECT_EQ(tree->counts[3], 1u);
}

// The reader gets only half the bytes of 40 distinct symbols. The 1000-decode cap stops the loop
// even if overrun were never flagged, and fewer than 40 decodes shows that the shortage is caught
// before the symbols run out.
TEST(AdaptiveChannel, StreamThatEndsEarlyIsSeen) {
    mix264enc::Bits bits;
    mix264enc::Channel channel(257, 256, mix264enc::kGlzShape, 1280, 4096, {1});
    for (int i = 0; i < 40; ++i) {
        channel.write(bits, i);
    }
    bits.finish_bytes();
    auto tree = std::make_unique<GlzHuffmanTree>();
    ASSERT_EQ(huffman_tree_init(*tree, 1, 256), 0);
    BitReader reader;
    reader.reset(bits.bytes().data(), bits.bytes().size() / 2);
    int decoded = 0;
    while (!reader.overrun() && decoded < 1000) {
        tree->decode(reader);
        ++decoded;
    }
    EXPECT_TRUE(reader.overrun());
    EXPECT_LT(decoded, 40);
}

// 1024 colours fill the slots in insertion order, so colour c sits in slot c. Reading slot 0 makes
// it the most recently used, so each later add takes the least recently used slot: slot 1 first,
// then slot 2.
TEST(ColorCache, SlotsInOrderThenLeastRecentlyUsedIsReplaced) {
    auto cache = std::make_unique<ColorCache>();
    for (uint32_t c = 0; c < 1024; ++c) {
        ASSERT_TRUE(add_colorcache(*cache, 0x100000 + c));
    }
    EXPECT_EQ(cache->count(), 1024);
    uint32_t color = 0;
    ASSERT_TRUE(get_colorcache(*cache, 0, color));  // colour 0 becomes the most recent
    EXPECT_EQ(color, 0x100000u);
    ASSERT_TRUE(add_colorcache(*cache, 0xABCDEF));  // evicts the oldest untouched: slot 1
    EXPECT_EQ(cache->lookup(0x100001), -1);
    EXPECT_EQ(cache->lookup(0xABCDEF), 1);
    EXPECT_EQ(cache->lookup(0x100000), 0);
    ASSERT_TRUE(add_colorcache(*cache, 0x123456));  // next oldest: slot 2
    EXPECT_EQ(cache->lookup(0x123456), 2);
}

// With only two colours added, id 2 is unused and 1023 is empty. Ids -1 and 1024 lie outside the
// 1024 slots, so all four ids must be refused.
TEST(ColorCache, RefusesDuplicatesAndUnusedIds) {
    auto cache = std::make_unique<ColorCache>();
    ASSERT_TRUE(add_colorcache(*cache, 0x000001));
    ASSERT_TRUE(add_colorcache(*cache, 0x001001));  // same hash bucket
    EXPECT_FALSE(add_colorcache(*cache, 0x000001));
    uint32_t color = 0;
    EXPECT_TRUE(get_colorcache(*cache, 1, color));
    EXPECT_EQ(color, 0x001001u);
    for (int id : {-1, 2, 1023, 1024}) {
        EXPECT_FALSE(get_colorcache(*cache, id, color)) << id;
    }
}
