/*
 * Exercises ECLoopBuffer, a byte ring of fixed capacity, through its copying calls (Put, RawGet,
 * RawPeek), its in-place spans (GetWPtr or GetRPtr, followed by Seek or Erase), and Resize, Erase
 * and Reset. The helpers turn a raw read into a string trimmed to the count actually returned. The
 * spans the tests expect show storage one byte longer than the capacity, with the byte just before
 * the read position never written. A final randomized test runs every operation against a
 * std::deque that serves as the model and compares the two after each step.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <deque>
#include <random>
#include <string>
#include <vector>

#include "Torvin/ECLoopBuffer.h"

namespace {

// Copies up to n bytes without consuming them. For example, with 4 bytes held, Peek(buffer, 10)
// returns a 4-character string. n must not be negative, because it sizes the string.
std::string Peek(const ECLoopBuffer& buffer, long n) {
    std::string out(static_cast<size_t>(n), '\0');
    long got = buffer.RawPeek(&out[0], n);
    out.resize(static_cast<size_t>(got));
    return out;
}

// Like Peek, but RawGet removes the bytes it returns from the buffer.
std::string Get(ECLoopBuffer& buffer, long n) {
    std::string out(static_cast<size_t>(n), '\0');
    long got = buffer.RawGet(&out[0], n);
    out.resize(static_cast<size_t>(got));
    return out;
}

long PutText(ECLoopBuffer& buffer, const std::string& text) {
    return buffer.Put(text.data(), static_cast<long>(text.size()));
}

// A capacity-8 buffer, initialised.
class LoopBuffer8 : public ::testing::Test {
protected:
    // A buffer is unusable until Init succeeds, so every fixture test starts from an initialised,
    // empty buffer of capacity 8.
    void SetUp() override { ASSERT_TRUE(buffer.Init()); }
    ECLoopBuffer buffer{8};
};

}  // namespace

// Before Init, Size already reports the constructor's capacity, but FreeSize is 0, Put stores
// nothing, both spans are null with the length set to 0, and Seek adds no data.
TEST(ECLoopBuffer, NothingWorksBeforeInit) {
    ECLoopBuffer buffer(8);
    EXPECT_EQ(buffer.Size(), 8);
    EXPECT_EQ(buffer.FreeSize(), 0);
    EXPECT_EQ(PutText(buffer, "abc"), 0);
    long length = -1;
    EXPECT_EQ(buffer.GetWPtr(length), nullptr);
    EXPECT_EQ(length, 0);
    EXPECT_EQ(buffer.GetRPtr(length), nullptr);
    EXPECT_EQ(length, 0);
    buffer.Seek(3);
    EXPECT_EQ(buffer.DataSize(), 0);
}

TEST_F(LoopBuffer8, HoldsExactlyItsCapacity) {
    EXPECT_EQ(PutText(buffer, "12345678"), 8);
    EXPECT_EQ(buffer.FreeSize(), 0);
    EXPECT_EQ(buffer.DataSize(), 8);
    EXPECT_EQ(PutText(buffer, "9"), 0);
    // A longer put takes only what fits.
    EXPECT_EQ(Get(buffer, 3), "123");
    // After 8 bytes are put and 3 are taken, 5 remain and 3 are free, so only "abc" of "abcdef" is
    // stored.
    EXPECT_EQ(PutText(buffer, "abcdef"), 3);
    EXPECT_EQ(Get(buffer, 100), "45678abc");
}

TEST_F(LoopBuffer8, RefusesNullAndNonPositiveCounts) {
    char out[4];
    EXPECT_EQ(buffer.Put(nullptr, 3), 0);
    EXPECT_EQ(buffer.Put("abc", 0), 0);
    EXPECT_EQ(buffer.Put("abc", -1), 0);
    PutText(buffer, "abc");
    EXPECT_EQ(buffer.RawPeek(nullptr, 2), 0);
    EXPECT_EQ(buffer.RawGet(out, 0), 0);
    EXPECT_EQ(buffer.RawGet(out, -5), 0);
    EXPECT_EQ(buffer.DataSize(), 3);
}

TEST_F(LoopBuffer8, PutWrapsAndSpansStopAtTheEnd) {
    PutText(buffer, "ABCDEF");
    EXPECT_EQ(Get(buffer, 4), "ABCD");
    EXPECT_EQ(PutText(buffer, "12345"), 5);  // 3 up to the end, 2 at the beginning
    long length = 0;
    // Data starts at position 4: "EF" sits at 4 and 5, and "123" at 6 through 8, the end of the
    // 9-byte storage. The read span stops there, giving 5 of the 7 bytes, while RawPeek joins both
    // runs.
    char* span = buffer.GetRPtr(length);
    ASSERT_NE(span, nullptr);
    EXPECT_EQ(length, 5);
    EXPECT_EQ(std::string(span, 5), "EF123");
    EXPECT_EQ(Peek(buffer, 7), "EF12345");
    EXPECT_EQ(buffer.DataSize(), 7);
    EXPECT_EQ(buffer.FreeSize(), 1);
    // Taking across the wrap leaves the rest at the beginning.
    EXPECT_EQ(Get(buffer, 6), "EF1234");
    span = buffer.GetRPtr(length);
    ASSERT_NE(span, nullptr);
    EXPECT_EQ(std::string(span, static_cast<size_t>(length)), "5");
}

TEST_F(LoopBuffer8, ResizeUnwrapsAndRefusesTooSmall) {
    PutText(buffer, "ABCDEF");
    Get(buffer, 4);
    PutText(buffer, "12345");
    // Resize refuses any size below DataSize, as well as zero or a negative size, and leaves the
    // capacity and contents as they were.
    EXPECT_FALSE(buffer.Resize(6));  // below the 7 bytes held
    EXPECT_FALSE(buffer.Resize(0));
    EXPECT_FALSE(buffer.Resize(-3));
    EXPECT_EQ(buffer.Size(), 8);
    EXPECT_EQ(Peek(buffer, 8), "EF12345");

    // Growing copies the held bytes into one run from the start of storage, so a single read span
    // covers all 7. Free space becomes 16 - 7 = 9, which is why a 10-byte put stores 9.
    ASSERT_TRUE(buffer.Resize(16));
    EXPECT_EQ(buffer.Size(), 16);
    long length = 0;
    char* span = buffer.GetRPtr(length);
    ASSERT_NE(span, nullptr);
    EXPECT_EQ(std::string(span, static_cast<size_t>(length)), "EF12345");  // one run now
    EXPECT_EQ(buffer.FreeSize(), 9);
    EXPECT_EQ(PutText(buffer, "abcdefghij"), 9);
    EXPECT_EQ(Get(buffer, 100), "EF12345abcdefghi");

    // Resizing to exactly the data held is allowed.
    PutText(buffer, "xyz");
    // At this point only "xyz" is held, so shrinking to exactly 3 succeeds and leaves no free
    // space.
    ASSERT_TRUE(buffer.Resize(3));
    EXPECT_EQ(buffer.FreeSize(), 0);
    EXPECT_EQ(Get(buffer, 10), "xyz");
}

TEST_F(LoopBuffer8, WritableSpanAndSeek) {
    long length = 0;
    // In a fresh, empty buffer the write span covers the whole capacity.
    char* span = buffer.GetWPtr(length);
    ASSERT_NE(span, nullptr);
    EXPECT_EQ(length, 8);  // empty at the beginning: the whole capacity
    memcpy(span, "abcdefgh", 8);
    // Seek commits bytes written through the span, turning them into data.
    buffer.Seek(8);
    EXPECT_EQ(buffer.DataSize(), 8);
    // Full: no span, and a seek changes nothing.
    EXPECT_EQ(buffer.GetWPtr(length), nullptr);
    EXPECT_EQ(length, 0);
    // Seek is limited to the free space, so on a full buffer it adds nothing.
    buffer.Seek(1);
    EXPECT_EQ(buffer.DataSize(), 8);
    EXPECT_EQ(Peek(buffer, 8), "abcdefgh");

    // After taking 5 the writable span is the one byte to the end, then the
    // beginning up to (not including) the byte before the read position.
    Get(buffer, 5);
    // The read position is 5 and the write position is 8, the last byte of storage, so the span is
    // that single byte. Once it is committed, writing wraps to position 0 and may run up to
    // position 3, one before the read position, which gives the 4 bytes checked next.
    span = buffer.GetWPtr(length);
    ASSERT_NE(span, nullptr);
    EXPECT_EQ(length, 1);
    *span = 'i';
    buffer.Seek(1);
    span = buffer.GetWPtr(length);
    ASSERT_NE(span, nullptr);
    EXPECT_EQ(length, 4);
    memcpy(span, "jklm", 4);
    buffer.Seek(10);  // more than FreeSize: only the 4 free bytes count
    EXPECT_EQ(buffer.FreeSize(), 0);
    EXPECT_EQ(Get(buffer, 20), "fghijklm");
}

TEST_F(LoopBuffer8, WritableSpanOfAnEmptyBufferInTheMiddle) {
    PutText(buffer, "abc");
    Get(buffer, 3);  // empty, both positions at 3
    long length = 0;
    char* span = buffer.GetWPtr(length);
    ASSERT_NE(span, nullptr);
    EXPECT_EQ(length, 6);  // up to the end of the 9-byte storage
    memcpy(span, "123456", 6);
    buffer.Seek(6);
    EXPECT_EQ(Peek(buffer, 10), "123456");
    // Both positions at the end once drained: the next span is the beginning.
    Get(buffer, 6);
    span = buffer.GetWPtr(length);
    ASSERT_NE(span, nullptr);
    EXPECT_EQ(length, 8);
    memcpy(span, "ABCDEFGH", 8);
    buffer.Seek(8);
    EXPECT_EQ(buffer.DataSize(), 8);
    EXPECT_EQ(Get(buffer, 8), "ABCDEFGH");
}

// Erase ignores counts that are zero or negative, drops from the front otherwise, and stops at
// what is held. Once the buffer is empty, GetRPtr gives null. Reset then empties the buffer so the
// full capacity can be put again.
TEST_F(LoopBuffer8, EraseAndReset) {
    PutText(buffer, "abcdef");
    buffer.Erase(0);
    buffer.Erase(-4);
    EXPECT_EQ(buffer.DataSize(), 6);
    buffer.Erase(2);
    EXPECT_EQ(Peek(buffer, 10), "cdef");
    buffer.Erase(100);
    EXPECT_EQ(buffer.DataSize(), 0);
    EXPECT_EQ(buffer.FreeSize(), 8);
    long length = 0;
    EXPECT_EQ(buffer.GetRPtr(length), nullptr);
    EXPECT_EQ(length, 0);

    PutText(buffer, "xyz");
    buffer.Reset();
    EXPECT_EQ(buffer.DataSize(), 0);
    EXPECT_EQ(PutText(buffer, "12345678"), 8);
    EXPECT_EQ(Get(buffer, 8), "12345678");
}

// Random mixes of every operation against a plain queue, over several small
// capacities, so that every wrap position is met.
TEST(ECLoopBuffer, AgreesWithAQueueUnderRandomUse) {
    // The fixed seed makes every run take the same sequence. Capacity 1 covers the smallest ring.
    std::mt19937 random(7);
    for (long capacity : {1L, 2L, 3L, 7L, 16L}) {
        ECLoopBuffer buffer(capacity);
        ASSERT_TRUE(buffer.Init());
        std::deque<char> model;
        // cap follows each Resize, so the free-space checks use the current capacity.
        long cap = capacity;
        char next = 0;
        for (int step = 0; step < 4000; ++step) {
            ASSERT_EQ(buffer.DataSize(), static_cast<long>(model.size())) << "step " << step;
            ASSERT_EQ(buffer.FreeSize(), cap - static_cast<long>(model.size()));
            // n runs from 0 to cap + 2, so requests can exceed both the free space and the data
            // held.
            long n = static_cast<long>(random() % (cap + 3));
            switch (random() % 7) {
                case 0: {  // Put
                    // The vector holds one more byte than n, so data() points at real storage even
                    // when n is 0.
                    std::vector<char> in(static_cast<size_t>(n) + 1);
                    for (size_t i = 0; i < in.size(); ++i) {
                        // Bytes come from the running counter next, so neighbouring bytes differ
                        // and a lost, repeated or reordered byte shows. The counter advances only
                        // by the count accepted.
                        in[i] = static_cast<char>(next + static_cast<char>(i));
                    }
                    long put = buffer.Put(in.data(), n);
                    ASSERT_EQ(put, std::min(n, cap - static_cast<long>(model.size())));
                    model.insert(model.end(), in.begin(), in.begin() + put);
                    next = static_cast<char>(next + static_cast<char>(put));
                    break;
                }
                case 1: {  // RawGet
                    std::vector<char> out(static_cast<size_t>(n) + 1);
                    long got = buffer.RawGet(out.data(), n);
                    ASSERT_EQ(got, std::min(n, static_cast<long>(model.size())));
                    for (long i = 0; i < got; ++i) {
                        ASSERT_EQ(out[i], model.front());
                        model.pop_front();
                    }
                    break;
                }
                case 2: {  // write through the span, commit part of it
                    long length = 0;
                    char* span = buffer.GetWPtr(length);
                    long free = cap - static_cast<long>(model.size());
                    // The write span may be shorter than the free space, because it stops at the
                    // wrap. It must still be non-empty whenever any space is free.
                    ASSERT_LE(length, free);
                    if (free > 0) {
                        ASSERT_GT(length, 0);
                    }
                    if (span == nullptr) {
                        ASSERT_EQ(length, 0);
                        break;
                    }
                    long use = std::min(n, length);
                    for (long i = 0; i < use; ++i) {
                        span[i] = next;
                        model.push_back(next++);
                    }
                    buffer.Seek(use);
                    break;
                }
                case 3: {  // read through the span, erase part of it
                    long length = 0;
                    char* span = buffer.GetRPtr(length);
                    if (model.empty()) {
                        ASSERT_EQ(span, nullptr);
                        break;
                    }
                    ASSERT_NE(span, nullptr);
                    ASSERT_GT(length, 0);
                    // The read span must be a non-empty prefix of the model and match it byte for
                    // byte.
                    ASSERT_LE(length, static_cast<long>(model.size()));
                    for (long i = 0; i < length; ++i) {
                        ASSERT_EQ(span[i], model[static_cast<size_t>(i)]);
                    }
                    long use = std::min(n, length);
                    buffer.Erase(use);
                    model.erase(model.begin(), model.begin() + use);
                    break;
                }
                case 4: {  // RawPeek sees everything in order
                    std::vector<char> out(model.size() + 2);
                    long got = buffer.RawPeek(out.data(), static_cast<long>(out.size()));
                    ASSERT_EQ(got, static_cast<long>(model.size()));
                    ASSERT_TRUE(std::equal(model.begin(), model.end(), out.begin()));
                    break;
                }
                case 5:  // grow now and then
                    // One time in eight, and only while below 64, the buffer grows by 1 + n. The
                    // new size is always larger than the data held, so Resize must succeed.
                    if (random() % 8 == 0 && cap < 64) {
                        ASSERT_TRUE(buffer.Resize(cap + 1 + n));
                        cap = cap + 1 + n;
                    }
                    break;
                default:
                    // Only case 6 reaches here. Erase drops n bytes, capped at what is held, and
                    // the model drops the same count.
                    buffer.Erase(n);
                    model.erase(model.begin(),
                                model.begin() + std::min(n, static_cast<long>(model.size())));
                    break;
            }
        }
    }
}
