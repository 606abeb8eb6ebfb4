// Min-deflate blocks: the library's compressor against the test encoder,
// decoding of the test encoder's blocks across the history rules, and
// malformed blocks.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <random>
#include <vector>

#include "Mix264Enc.h"
#include "plz/common/min_deflate.h"

namespace {

using Bytes = std::vector<uint8_t>;

Bytes screen_bytes(size_t size, uint32_t seed) {
    const int width = 512;
    // Width is 512 pixels at 4 bytes each, with the height rounded up so the image holds at least
    // size bytes. For example, 200000 bytes gives 50000 pixels and so 98 rows.
    const int height = static_cast<int>((size / 4 + width - 1) / width);
    const mix264enc::Image image =
        mix264enc::make_screen(width, height, mix264enc::Scene::kDesktop, seed);
    Bytes out(size);
    std::memcpy(out.data(), image.pixels.data(), size);
    return out;
}

Bytes random_bytes(size_t size, uint32_t seed) {
    std::mt19937 random(seed);
    Bytes out(size);
    for (auto& b : out) {
        // One mt19937 output per byte, low 8 bits kept, so each seed gives the same incompressible
        // bytes.
        b = static_cast<uint8_t>(random());
    }
    return out;
}

// A coded block made by hand with the test encoder's symbol writer under a
// fresh model: each entry is a symbol followed by (value, bits) pairs.
Bytes hand_block(const std::vector<std::vector<uint32_t>>& fields, uint32_t size) {
    mix264enc::Bits bits;
    // The model is built fresh for every block, so its codes match a decoder whose model has not
    // adapted yet; the tests reset the decoder first.
    mix264enc::Channel model(778, 768, mix264enc::kMdShape, 1024, 4096, {1});
    for (const auto& f : fields) {
        model.write(bits, static_cast<int>(f[0]));
        for (size_t i = 1; i + 1 < f.size(); i += 2) {
            bits.put(f[i], static_cast<int>(f[i + 1]));
        }
    }
    bits.finish_bytes();
    // Nine-byte header: the coded flag, then the total block size including the header, then the
    // uncompressed size. Each size is a 32-bit value copied in host byte order.
    Bytes block{MD_FLAGS_CODED, 0, 0, 0, 0, 0, 0, 0, 0};
    const uint32_t total = static_cast<uint32_t>(9 + bits.bytes().size());
    std::memcpy(block.data() + 1, &total, 4);
    std::memcpy(block.data() + 5, &size, 4);
    block.insert(block.end(), bits.bytes().begin(), bits.bytes().end());
    return block;
}

// Symbol 767 closes the block, followed by two 30-bit fields. A case below that raises the first
// field by one is refused as a stored tail past the block.
const std::vector<uint32_t> kEndMarker = {767, 0x3fffffff - 307, 30, 0x3fffffff - 11599872, 30};

class MinDeflate : public ::testing::Test {
protected:
    void SetUp() override {
        // md_init runs before any state is made. One decoder serves a whole test, so cases reset
        // it wherever history must not carry over.
        ASSERT_EQ(md_init(), 0);
        ASSERT_EQ(md_decompress_state_init(&decoder_), 0);
    }
    void TearDown() override {
        md_decompress_state_free(&decoder_);
        md_compress_state_free(&compressor_);
    }
    // Decodes one block into a fresh buffer; -1 result leaves out empty.
    int64_t decode(const Bytes& block, Bytes& out, size_t capacity = 0) {
        // Default capacity is the header's uncompressed size plus 16 spare bytes, so the
        // destination does not limit a correct block.
        out.assign(capacity ? capacity : md_uncompressed_size(block.data()) + 16, 0);
        const int64_t n =
            md_decompress_woc(block.data(), block.size(), out.data(), out.size(), decoder_);
        out.resize(n > 0 ? static_cast<size_t>(n) : 0);
        return n;
    }
    Bytes compress(const Bytes& data) {
        // The compressor is made on first use and kept, so successive compress calls in one test
        // share its history.
        if (compressor_ == nullptr) {
            EXPECT_EQ(md_compress_state_init(&compressor_), 0);
        }
        Bytes block(md_compress_bound(data.size()));
        // The buffer is sized by md_compress_bound, then cut to the byte count md_compress_woc
        // returns.
        block.resize(md_compress_woc(data.data(), block.data(), data.size(), compressor_));
        return block;
    }

    md_state_decompress_woc* decoder_ = nullptr;
    md_state_compress_woc* compressor_ = nullptr;
};

}  // namespace

TEST_F(MinDeflate, CompressorAgreesWithTheTestEncoderBitForBit) {
    mix264enc::MdEncoder peer;
    // blocks[4] uses the same seed as blocks[2], which both compressors and the decoder still hold
    // as history.
    const Bytes blocks[] = {
        Bytes{1, 2, 3},          Bytes(100, 'a'),
        screen_bytes(200000, 1), random_bytes(300000, 2),  // ends in a stored tail
        screen_bytes(150000, 1),                           // reaches into the history
    };
    for (size_t i = 0; i < std::size(blocks); ++i) {
        const Bytes ours = compress(blocks[i]);
        const Bytes theirs = peer.compress(blocks[i].data(), blocks[i].size());
        // Both compressors keep history across the loop, so equal output for later blocks also
        // shows they hold the same history.
        EXPECT_EQ(ours, theirs) << "block " << i;
        Bytes out;
        ASSERT_EQ(decode(ours, out), static_cast<int64_t>(blocks[i].size())) << "block " << i;
        EXPECT_EQ(out, blocks[i]) << "block " << i;
    }
}

TEST_F(MinDeflate, SmallBlocksCodeAsTheFormatSays) {
    struct Case {
        const char* name;
        Bytes first;   // decoded before, for history
        Bytes second;  // traced
        std::vector<int> symbols;
        std::vector<uint32_t> leading_extras;
    };
    const Bytes varied = random_bytes(4096, 9);
    // 100 × 'a' codes as one literal and one match: length code 14 with 8 extra bits (44) and
    // distance code 0 with 4 extra bits (0). After the same 4 KiB are decoded, the repeated block
    // is a single match with length code 15 and distance code 14.
    const Case cases[] = {
        {"three bytes", {}, Bytes{7, 8, 9}, {7, 8, 9, 767}, {}},
        {"100 x 'a'", {}, Bytes(100, 'a'), {'a', 256 + 14, 767}, {44, 0}},
        {"repeated 4 KiB block",
         varied,
         varied,
         {256 + 14 * 16 + 15, 767},
         {4092 - 307, 4095 - 3072}},
    };
    for (const Case& c : cases) {
        md_decompress_state_reset(&decoder_);
        md_compress_state_reset(&compressor_);
        Bytes out;
        if (!c.first.empty()) {
            ASSERT_EQ(decode(compress(c.first), out), 4096);
        }
        const Bytes block = compress(c.second);
        ASSERT_EQ(block[0], MD_FLAGS_CODED) << c.name;

        // Symbols are read with a copy of the decoder's model, so tracing leaves decoder_
        // unchanged for the real decode below.
        auto model = std::make_unique<plumet::MdHuffmanTree>(decoder_->model);
        plumet::BitReader reader;
        reader.reset(block.data() + MD_HEADER_SIZE, block.size() - MD_HEADER_SIZE);
        // For a match symbol 256 + 16·d + l, l selects the width of the length extra and d the
        // width of the distance extra from these tables.
        const uint8_t length_extra[16] = {0, 0, 0, 0, 0, 0, 0, 1, 1, 2, 2, 3, 3, 4, 8, 30};
        const uint8_t distance_extra[16] = {4, 4, 5, 5, 5, 6, 6, 7, 7, 8, 8, 9, 9, 10, 10, 11};
        std::vector<int> symbols;
        std::vector<uint32_t> extras;
        for (;;) {
            const int s = model->decode(reader);
            ASSERT_GE(s, 0) << c.name;
            symbols.push_back(s);
            if (s == 767 || s < 256) {
                if (s == 767) {
                    break;
                }
                continue;
            }
            extras.push_back(reader.read(length_extra[s & 15]));
            extras.push_back(reader.read(distance_extra[(s - 256) >> 4]));
        }
        EXPECT_EQ(symbols, c.symbols) << c.name;
        EXPECT_EQ(extras, c.leading_extras) << c.name;
        ASSERT_EQ(decode(block, out), static_cast<int64_t>(c.second.size())) << c.name;
        EXPECT_EQ(out, c.second) << c.name;
    }
}

TEST_F(MinDeflate, HistoryRulesAcrossLargeBlocks) {
    constexpr size_t MiB = 1 << 20;
    struct Step {
        size_t size;
        bool repeat_recent;  // the block repeats bytes the history still holds
        uint64_t counter_after;
    };
    struct Case {
        const char* name;
        std::vector<Step> steps;
    };
    // counter_after is the history size both sides report after each step. 7.5 MiB plus 1 MiB
    // passes 8 MiB, so the history slides by 512 KiB and stays at 8 MiB. A 7.9 MiB block after 1
    // MiB drops the history to 0 instead, and the next block counts from there.
    const Case cases[] = {
        {"7.5 MiB of history, then 1 MiB slides by 512 KiB",
         {{7 * MiB + MiB / 2, false, 7 * MiB + MiB / 2}, {MiB, true, 8 * MiB}}},
        {"1 MiB of history, then 7.9 MiB starts again without it",
         {{MiB, false, MiB}, {7 * MiB + 9 * MiB / 10, false, 0}, {MiB / 4, false, MiB / 4}}},
        {"8 MiB with no history fills the buffer", {{8 * MiB, false, 8 * MiB}}},
    };
    for (const Case& c : cases) {
        md_decompress_state_reset(&decoder_);
        mix264enc::MdEncoder peer;
        Bytes all;
        uint32_t seed = 1;
        for (const Step& step : c.steps) {
            Bytes data;
            if (step.repeat_recent) {
                // From 1 MiB before the end: kept after the slide.
                data.assign(all.end() - static_cast<long>(MiB), all.end());
            } else {
                data = screen_bytes(step.size, seed++);
            }
            const Bytes block = peer.compress(data.data(), data.size());
            if (step.repeat_recent) {
                // Repeating the last MiB must compress below a twentieth of its size, which only
                // matches into the history kept after the slide can achieve.
                EXPECT_LT(block.size(), data.size() / 20) << c.name;
            }
            Bytes out;
            ASSERT_EQ(decode(block, out), static_cast<int64_t>(data.size())) << c.name;
            // EXPECT_TRUE rather than EXPECT_EQ keeps gtest from printing megabytes of bytes on a
            // mismatch.
            EXPECT_TRUE(out == data) << c.name;
            EXPECT_EQ(decoder_->stream_counter, step.counter_after) << c.name;
            EXPECT_EQ(peer.history(), step.counter_after) << c.name;
            all.insert(all.end(), data.begin(), data.end());
        }
    }
}

TEST_F(MinDeflate, StoredBlocksJoinTheHistory) {
    mix264enc::MdEncoder peer;
    const Bytes data = random_bytes(5000, 4);
    Bytes out;
    const Bytes stored = peer.stored(data.data(), data.size());
    // The stored block must also become history, which the hand-made match below copies from.
    ASSERT_EQ(stored[0], MD_FLAGS_STORED);
    ASSERT_EQ(decode(stored, out), 5000);
    EXPECT_EQ(out, data);
    // One match of 5000 bytes at distance 5000 (the model is still fresh).
    const Bytes again =
        hand_block({{256 + 15 * 16 + 15, 4996 - 307, 30, 4999 - 4096, 11}, kEndMarker}, 5000);
    ASSERT_EQ(decode(again, out), 5000);
    EXPECT_EQ(out, data);
}

TEST_F(MinDeflate, MalformedBlocksAreRefused) {
    mix264enc::MdEncoder peer;
    const Bytes data = screen_bytes(20000, 5);
    const Bytes good = peer.compress(data.data(), data.size());

    // Copies the good block with one byte replaced.
    auto with = [&](size_t at, uint8_t value) {
        Bytes b = good;
        b[at] = value;
        return b;
    };
    struct Case {
        const char* name;
        Bytes block;
        size_t capacity;
    };
    // Bytes 1 to 4 hold the total size and 5 to 8 the uncompressed size. 0x7f in byte 4 pushes the
    // total far past the data, 3 puts it under the 9-byte header, and moving byte 5 by one makes
    // the output disagree with the header. The hand blocks vary the accepted one at the end: a
    // distance extra of 1 reaches before the single byte of history, and length code 13 with extra
    // 10 overruns a 10-byte output.
    const Case cases[] = {
        {"cut in the body", Bytes(good.begin(), good.begin() + good.size() / 2), 0},
        {"header alone", Bytes(good.begin(), good.begin() + 5), 0},
        {"short header form", with(0, 0x71), 0},
        {"block size beyond the bytes", with(4, 0x7f), 0},
        {"block size below the header",
         [&] {
             Bytes b = good;
             b[1] = 3;
             b[2] = b[3] = b[4] = 0;
             return b;
         }(),
         0},
        {"uncompressed size beyond the destination", good, data.size() - 1},
        {"more bytes than the header says", with(5, static_cast<uint8_t>(good[5] - 1)), 0},
        {"fewer bytes than the header says", with(5, static_cast<uint8_t>(good[5] + 1)), 0},
        {"match before the history",
         hand_block({{'x'}, {256 + 0 * 16 + 0, 0, 0, 1, 4}, kEndMarker}, 5), 0},
        {"match beyond the output",
         hand_block({{'x'}, {256 + 0 * 16 + 13, 10, 4, 0, 4}, kEndMarker}, 10), 0},
        {"symbol above the escape", hand_block({{'x'}, {770}, kEndMarker}, 1), 0},
        {"stored tail beyond the block",
         hand_block({{'x'}, {767, 0x40000000 - 307, 30, 0x3fffffff - 11599872, 30}}, 100), 0},
        {"no end marker", hand_block({{'x'}, {'y'}}, 2), 0},
        {"stored body shorter than its size",
         [&] {
             // A stored header for 100 bytes whose total is rewritten to 60 to match the cut, so
             // only the body falls short of its size.
             Bytes b = peer.stored(data.data(), 100);
             b.resize(60);
             const uint32_t total = 60;
             std::memcpy(b.data() + 1, &total, 4);
             return b;
         }(),
         0},
    };
    for (const Case& c : cases) {
        md_decompress_state_reset(&decoder_);
        Bytes out;
        // Every case must give -1, decoded into 1 MiB unless the case names its own capacity.
        EXPECT_EQ(decode(c.block, out, c.capacity ? c.capacity : 1 << 20), -1) << c.name;
    }
    md_decompress_state_reset(&decoder_);
    Bytes out;
    // The accepted counterpart: a literal 'x' and a match that copies it four more times.
    EXPECT_EQ(decode(hand_block({{'x'}, {256, 0, 0, 0, 4}, kEndMarker}, 5), out), 5);
    EXPECT_EQ(out, Bytes(5, 'x'));
}

TEST_F(MinDeflate, SettingsHeaderReadersAndSizeLimits) {
    // Settings 1 and 2 are the two state sizes, 4 is zero, and an index past 4 or below 0 gives
    // -1.
    const std::pair<int, int64_t> settings[] = {
        {0, 0x400000},
        {1, static_cast<int64_t>(sizeof(md_state_compress_woc))},
        {2, static_cast<int64_t>(sizeof(md_state_decompress_woc))},
        {3, 0x800000},
        {4, 0},
        {5, -1},
        {-1, -1},
    };
    for (const auto& [which, value] : settings) {
        EXPECT_EQ(md_setting(which), value) << which;
    }
    // Flag 0x73 selects the long form, which reads bytes 1 to 4 and 5 to 8 as little-endian 32-bit
    // sizes (0x210 and 0x1234). Flag 0x71 selects the short form, which takes one byte each from
    // bytes 1 and 2 (0x10 and 0x02).
    const uint8_t long_form[9] = {0x73, 0x10, 0x02, 0, 0, 0x34, 0x12, 0, 0};
    const uint8_t short_form[9] = {0x71, 0x10, 0x02, 0, 0, 0x34, 0x12, 0, 0};
    EXPECT_EQ(md_block_size(long_form), 0x210u);
    EXPECT_EQ(md_uncompressed_size(long_form), 0x1234u);
    EXPECT_EQ(md_block_size(short_form), 0x10u);
    EXPECT_EQ(md_uncompressed_size(short_form), 0x02u);

    ASSERT_EQ(md_compress_state_init(&compressor_), 0);
    uint8_t byte = 0;
    uint8_t out[16];
    // Empty input and 1 GiB of input both give 0 bytes instead of a block.
    EXPECT_EQ(md_compress_woc(&byte, out, 0, compressor_), 0u);
    EXPECT_EQ(md_compress_woc(&byte, out, size_t{1} << 30, compressor_), 0u);
}
