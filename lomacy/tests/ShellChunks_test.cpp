// Reassembly of shell messages from channel chunks: whole messages out of
// first, middle and last chunks, and every way chunks fail to add up.
#include <gtest/gtest.h>
#include <winpr/wtsapi.h>

#include <string>
#include <vector>

#include "xf_shell_chunks.h"

namespace {

using Bytes = std::vector<BYTE>;

// total is the whole message length that each chunk claims, and expected is what Add must return
// for that chunk.
struct Chunk {
    std::string data;
    UINT32 total;
    UINT32 flags;
    ShellChunkReader::Result expected;
};

// Short names that keep the case table readable.
constexpr UINT32 F = CHANNEL_FLAG_FIRST;
constexpr UINT32 L = CHANNEL_FLAG_LAST;
constexpr UINT32 M = CHANNEL_FLAG_MIDDLE;

struct Case {
    const char* name;
    std::vector<Chunk> chunks;
    std::vector<std::string> messages;  // what comes out, in order
};

TEST(ShellChunks, MessagesComeOutWholeOrNotAtAll) {
    using R = ShellChunkReader;
    // In "first middle last", 3+3+3 bytes reach the total of 9 at the last chunk. In "last short",
    // 6 of 9 bytes end in a read error, and the following last chunk has no first chunk, so it is
    // dropped. In "more than the total", 4 bytes already exceed 3 at the first chunk.
    const Case cases[] = {
        {"first middle last",
         {{"abc", 9, F, R::kMore}, {"def", 9, M, R::kMore}, {"ghi", 9, L, R::kMessage}},
         {"abcdefghi"}},
        {"one chunk", {{"whole", 5, F | L, R::kMessage}}, {"whole"}},
        {"empty message", {{"", 0, F | L, R::kMessage}}, {""}},
        {"a new first discards the incomplete one",
         {{"old", 10, F, R::kMore}, {"new", 6, F, R::kMore}, {"one", 6, L, R::kMessage}},
         {"newone"}},
        {"last short of the total",
         {{"abc", 9, F, R::kMore}, {"def", 9, L, R::kReadError}, {"x", 9, L, R::kDropped}},
         {}},
        {"more than the total", {{"abcd", 3, F, R::kReadError}, {"z", 3, L, R::kDropped}}, {}},
        {"suspend and resume are not data",
         {{"ab", 4, F, R::kMore},
          {"zz", 4, CHANNEL_FLAG_SUSPEND, R::kIgnored},
          {"zz", 4, CHANNEL_FLAG_RESUME, R::kIgnored},
          {"cd", 4, L, R::kMessage}},
         {"abcd"}},
        {"no first chunk", {{"mid", 6, M, R::kDropped}, {"end", 6, L, R::kDropped}}, {}},
        {"a message after a failed one",
         {{"abc", 9, F | L, R::kReadError}, {"ok", 2, F | L, R::kMessage}},
         {"ok"}},
        {"a huge total takes only what arrives",
         {{"a", 0xFFFFFFFF, F, R::kMore}, {"b", 0xFFFFFFFF, L, R::kReadError}},
         {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh reader for each case, so no state carries over between cases.
        ShellChunkReader reader;
        std::vector<std::string> out;
        for (const Chunk& chunk : c.chunks) {
            Bytes message;
            // An exact-size copy, so that the sanitizer sees any over-read.
            Bytes data(chunk.data.begin(), chunk.data.end());
            // message is filled only when the result is kMessage.
            ShellChunkReader::Result result = reader.Add(
                data.data(), static_cast<UINT32>(data.size()), chunk.total, chunk.flags, &message);
            EXPECT_EQ(result, chunk.expected) << chunk.data;
            if (result == R::kMessage) {
                out.emplace_back(message.begin(), message.end());
            }
        }
        EXPECT_EQ(out, c.messages);
    }
}

TEST(ShellChunks, ResetForgetsTheMessageUnderReassembly) {
    ShellChunkReader reader;
    Bytes message;
    const BYTE part[] = {1, 2};
    // 2 of the 4 bytes have arrived, so a message is pending.
    EXPECT_EQ(reader.Add(part, 2, 4, F, &message), ShellChunkReader::kMore);
    EXPECT_TRUE(reader.Pending());
    reader.Reset();
    EXPECT_FALSE(reader.Pending());
    // After the reset this last chunk has no first chunk, so it is dropped.
    EXPECT_EQ(reader.Add(part, 2, 4, L, &message), ShellChunkReader::kDropped);
}

}  // namespace
