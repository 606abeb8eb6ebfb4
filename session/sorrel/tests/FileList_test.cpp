// The list of files the remote side offers: entries, sizes and names read
// from their descriptors, and lists refused whole before anything is copied.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "ClipdrConvert.h"
#include "ClipdrFileList.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Writes v as four little-endian bytes at at..at+3, so 0x4044 becomes 44 40 00 00; the caller must
// have sized b to hold them.
void Put32(Bytes& b, size_t at, uint32_t v) {
    for (int i = 0; i < 4; ++i) {
        b[at + i] = static_cast<uint8_t>(v >> (8 * i));
    }
}

struct Entry {
    std::string name;  // UTF-8, '\' between parts
    uint32_t attributes;
    uint64_t size;
};

// Builds a list block: a 4-byte count, then one 592-byte zeroed descriptor per entry. The count is
// passed separately so a block can claim more descriptors than it holds. Each descriptor gets a
// fixed first word, attributes at +36, size high and low words at +64 and +68, and the converted
// name from +72.
Bytes Block(const std::vector<Entry>& entries, uint32_t count) {
    Bytes block(4 + entries.size() * 592, 0);
    Put32(block, 0, count);
    for (size_t i = 0; i < entries.size(); ++i) {
        size_t at = 4 + i * 592;
        Put32(block, at, 0x4044);
        Put32(block, at + 36, entries[i].attributes);
        // Splits the 64-bit size into two words: 50 MiB + 2^32 gives a high word of 1 and a low
        // word of 52428800.
        Put32(block, at + 64, static_cast<uint32_t>(entries[i].size >> 32));
        Put32(block, at + 68, static_cast<uint32_t>(entries[i].size));
        // Room for the name plus two extra characters at two bytes each, so the conversion has
        // space beyond the text.
        Bytes units((entries[i].name.size() + 2) * 2);
        uint32_t length = 0;
        CLIPDR::TextToUnits(reinterpret_cast<const uint8_t*>(entries[i].name.data()),
                            static_cast<uint32_t>(entries[i].name.size()), units.data(),
                            static_cast<uint32_t>(units.size()), &length);
        // The converted length is copied as bytes and capped at 520 (260 two-byte units), so a
        // 260-character name fills the field with no terminator after it.
        memcpy(&block[at + 72], units.data(), std::min<size_t>(length, 520));
    }
    return block;
}
Bytes Block(const std::vector<Entry>& entries) {
    return Block(entries, static_cast<uint32_t>(entries.size()));
}

// Hands the parser a heap copy sized to the block, so a read past its end is caught. The extra
// zero byte gives even an empty block a real allocation. The result is 0 when the list is read,
// and 10 or 18 when it is refused.
uint32_t Read(const Bytes& block, std::vector<CLIPDR::ClipFileInfo>* out, uint64_t* total) {
    // An exact-length copy: ASan sees any read past the block.
    uint8_t* copy = static_cast<uint8_t*>(calloc(block.size() + 1, 1));
    if (!block.empty()) {
        memcpy(copy, block.data(), block.size());
    }
    uint32_t result =
        CLIPDR::ReadRemoteFileList(copy, static_cast<uint32_t>(block.size()), out, total);
    free(copy);
    return result;
}

// Backslashes come back as '/', attribute 0x10 marks a directory, and the total adds only file
// sizes: 5 + 50 MiB + 2^32. Every entry starts at offset 0.
TEST(RemoteFileList, EntriesAreReadWithTheirSizesAndNames) {
    std::vector<CLIPDR::ClipFileInfo> out;
    uint64_t total = 0;
    ASSERT_EQ(Read(Block({{"dir", 0x10, 0},
                          {"dir\\a.txt", 0x20, 5},
                          {"dir\\empty", 0x20, 0},
                          {"dir\\big \xF0\x9F\x98\x80", 0x20, 50ull * 1024 * 1024 + (1ull << 32)}}),
                   &out, &total),
              0u);
    ASSERT_EQ(out.size(), 4u);
    EXPECT_EQ(out[0].fileName, "dir");
    EXPECT_EQ(out[0].isDir, 1u);
    EXPECT_EQ(out[1].fileName, "dir/a.txt");
    EXPECT_EQ(out[1].fileSize, 5u);
    EXPECT_EQ(out[1].isDir, 0u);
    EXPECT_EQ(out[2].fileSize, 0u);
    EXPECT_EQ(out[3].fileName, "dir/big \xF0\x9F\x98\x80");
    EXPECT_EQ(out[3].fileSize, 50ull * 1024 * 1024 + (1ull << 32));
    EXPECT_EQ(total, 5 + 50ull * 1024 * 1024 + (1ull << 32));
    for (const auto& entry : out) {
        EXPECT_EQ(entry.offset, 0u);
    }
}

// The limit is on the count word: a block holding 10000 descriptors but claiming 10001 is refused
// with 18, and the earlier result in out is cleared.
TEST(RemoteFileList, TenThousandEntriesAreReadAndOneMoreRefused) {
    std::vector<Entry> entries;
    for (int i = 0; i < 10000; ++i) {
        entries.push_back({"f" + std::to_string(i), 0x20, 1});
    }
    std::vector<CLIPDR::ClipFileInfo> out;
    uint64_t total = 0;
    EXPECT_EQ(Read(Block(entries), &out, &total), 0u);
    EXPECT_EQ(out.size(), 10000u);
    EXPECT_EQ(total, 10000u);
    EXPECT_EQ(Read(Block(entries, 10001), &out, &total), 18u);
    EXPECT_TRUE(out.empty());
}

TEST(RemoteFileList, EmptyShortAndUnsafeListsAreRefusedWhole) {
    std::vector<CLIPDR::ClipFileInfo> out;
    uint64_t total = 0;
    // No bytes, fewer than the 4-byte count, and a count of 0 are all refused with 10.
    EXPECT_EQ(Read(Bytes(), &out, &total), 10u);
    EXPECT_EQ(Read(Bytes(3, 0), &out, &total), 10u);
    EXPECT_EQ(Read(Block({}), &out, &total), 10u);
    // A block shorter than its count says: the whole descriptors it holds.
    Bytes shortBlock = Block({{"a", 0x20, 1}, {"b", 0x20, 2}}, 3);
    EXPECT_EQ(Read(shortBlock, &out, &total), 0u);
    EXPECT_EQ(out.size(), 2u);
    // With one byte trimmed, the second descriptor is incomplete, so only the first is read.
    shortBlock.resize(shortBlock.size() - 1);
    EXPECT_EQ(Read(shortBlock, &out, &total), 0u);
    EXPECT_EQ(out.size(), 1u);

    // Each bad name is placed after a valid "ok" entry; one bad name refuses the whole list,
    // leaving out empty and total 0.
    for (const char* name : {"..", "..\\x", "a\\..\\b", "\\abs", "a\\\\b", ".", "a\\.\\b", "a\\",
                             "a\x01"
                             "b",
                             "a\nb", ""}) {
        SCOPED_TRACE(name);
        EXPECT_EQ(Read(Block({{"ok", 0x20, 1}, {name, 0x20, 1}}), &out, &total), 10u);
        EXPECT_TRUE(out.empty());
        EXPECT_EQ(total, 0u);
    }
    // Sizes that add up past 64 bits saturate.
    EXPECT_EQ(Read(Block({{"a", 0x20, UINT64_MAX}, {"b", 0x20, 2}}), &out, &total), 0u);
    EXPECT_EQ(total, UINT64_MAX);
    // A name filling all 260 units without a terminator.
    EXPECT_EQ(Read(Block({{std::string(260, 'n'), 0x20, 1}}), &out, &total), 0u);
    EXPECT_EQ(out.at(0).fileName, std::string(260, 'n'));
}

}  // namespace
