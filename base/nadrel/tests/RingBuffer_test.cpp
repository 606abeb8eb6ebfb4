/*
 * Checks a ring of fixed-size units in two ways: through the global C functions and through the
 * RingBuffer class placed on a block the test owns. Through the functions, RingBufferCreate sets
 * up the ring and RingBufferPushOne copies one unit in. RingBufferGet hands out a pointer to the
 * next readable units that lie side by side in memory, and RingBufferSync releases them so their
 * slots can be written again; each of these returns 0 or -1. The class does the same with
 * BufferDesc areas: obtain calls find a region starting at the current index, and release calls
 * move that index. In both, one slot is always left empty, so a ring of n slots holds n - 1 units.
 */
#include "nadrel/RingBuffer.h"

#include <atomic>
#include <cstdint>
#include <cstring>
#include <functional>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "TestSupport.h"
#include "nadrel/RingBufferInterface.h"

namespace {

constexpr uint64_t kUnit = 114;

// A unit's bytes start at tag and count up by one, wrapping at 256, so units with different tags
// differ at every byte.
std::vector<uint8_t> Unit(uint8_t tag) {
    std::vector<uint8_t> unit(kUnit);
    for (size_t i = 0; i < unit.size(); ++i) {
        unit[i] = static_cast<uint8_t>(tag + i);
    }
    return unit;
}

bool HoldsUnit(const void* slot, uint8_t tag) {
    return memcmp(slot, Unit(tag).data(), kUnit) == 0;
}

// Counts the lines that contain text, for checks where one call may be logged more than once.
int CountLines(const testsupport::LogCapture& logs, const std::string& text) {
    int count = 0;
    for (const auto& line : logs.Lines()) {
        count += line.find(text) != std::string::npos ? 1 : 0;
    }
    return count;
}

class RingTest : public ::testing::Test {
protected:
    // The ring is global, so each test destroys it to keep the next test from starting with
    // leftover units.
    void TearDown() override { RingBufferDestroy(); }

    int Push(uint8_t tag) { return RingBufferPushOne(Unit(tag).data()); }

    testsupport::LogCapture logs;
};

TEST_F(RingTest, CountThreeHoldsThreeUnits) {
    // A count of 3 takes three units and refuses the fourth with -1 and a '3:'-prefixed line
    // naming g_RingBuffer.
    ASSERT_EQ(0, RingBufferCreate(3, kUnit));
    EXPECT_EQ(0, Push(1));
    EXPECT_EQ(0, Push(2));
    EXPECT_EQ(0, Push(3));
    EXPECT_EQ(-1, Push(4));
    EXPECT_TRUE(logs.Contains("3:")) << logs.All();
    EXPECT_TRUE(logs.Contains("g_RingBuffer")) << logs.All();

    void* pointer = nullptr;
    uint64_t count = 30;
    // count goes in as the most units wanted and comes back as the number returned; 30 is more
    // than the ring holds, so it drops to the 3 readable.
    ASSERT_EQ(0, RingBufferGet(&pointer, &count));
    ASSERT_EQ(3u, count);
    auto* units = static_cast<uint8_t*>(pointer);
    EXPECT_TRUE(HoldsUnit(units, 1));
    EXPECT_TRUE(HoldsUnit(units + kUnit, 2));
    EXPECT_TRUE(HoldsUnit(units + 2 * kUnit, 3));

    // Releasing only the first unit frees exactly one slot: one more push fits and the next one
    // fails.
    ASSERT_EQ(0, RingBufferSync(pointer, 1));
    EXPECT_EQ(0, Push(4));
    EXPECT_EQ(-1, Push(5));
}

TEST_F(RingTest, UnitsAcrossTheEndComeBackInTwoGets) {
    ASSERT_EQ(0, RingBufferCreate(3, kUnit));
    for (uint8_t tag : {1, 2, 3}) {
        ASSERT_EQ(0, Push(tag));
    }
    void* first = nullptr;
    uint64_t count = 3;
    ASSERT_EQ(0, RingBufferGet(&first, &count));
    ASSERT_EQ(0, RingBufferSync(first, count));
    // Read index 3: the next two units go to slots 3 and 0 (write index 1).
    ASSERT_EQ(0, Push(4));
    ASSERT_EQ(0, Push(5));

    void* pointer = nullptr;
    count = 30;
    // Get only returns units that lie side by side, so unit 4 in the last slot and unit 5 in slot
    // 0 need two calls, each with a count of 1.
    ASSERT_EQ(0, RingBufferGet(&pointer, &count));
    EXPECT_EQ(1u, count);
    // Slot 3 sits three units past the base pointer that the first Get returned.
    EXPECT_EQ(static_cast<uint8_t*>(first) + 3 * kUnit, pointer);
    EXPECT_TRUE(HoldsUnit(pointer, 4));
    ASSERT_EQ(0, RingBufferSync(pointer, 1));

    count = 30;
    ASSERT_EQ(0, RingBufferGet(&pointer, &count));
    EXPECT_EQ(1u, count);
    EXPECT_EQ(first, pointer);
    EXPECT_TRUE(HoldsUnit(pointer, 5));
    ASSERT_EQ(0, RingBufferSync(pointer, 1));

    // Empty again, with both indices at 1: still three units of room.
    EXPECT_EQ(0, Push(6));
    EXPECT_EQ(0, Push(7));
    EXPECT_EQ(0, Push(8));
    EXPECT_EQ(-1, Push(9));
    count = 30;
    ASSERT_EQ(0, RingBufferGet(&pointer, &count));
    EXPECT_EQ(3u, count);
    // Units 6 to 8 fill slots 1 to 3 without wrapping, so one Get returns all three, starting one
    // unit past the base.
    EXPECT_EQ(static_cast<uint8_t*>(first) + kUnit, pointer);
    EXPECT_TRUE(HoldsUnit(static_cast<uint8_t*>(pointer) + 2 * kUnit, 8));
}

TEST_F(RingTest, GetOnAnEmptyRingLeavesTheOutputsAlone) {
    ASSERT_EQ(0, RingBufferCreate(3, kUnit));
    int marker = 0;
    void* pointer = &marker;
    uint64_t count = 30;
    // An empty ring returns -1 without writing either output and logs a single '0:'-prefixed line.
    EXPECT_EQ(-1, RingBufferGet(&pointer, &count));
    EXPECT_EQ(&marker, pointer);
    EXPECT_EQ(30u, count);
    ASSERT_EQ(1u, logs.Lines().size()) << logs.All();
    EXPECT_EQ(0u, logs.Lines()[0].rfind("0:", 0)) << logs.All();
    EXPECT_TRUE(logs.Contains("g_RingBuffer is empty")) << logs.All();
}

TEST_F(RingTest, GetReturnsAtMostTheCountWanted) {
    ASSERT_EQ(0, RingBufferCreate(5, kUnit));
    for (uint8_t tag : {1, 2, 3, 4}) {
        ASSERT_EQ(0, Push(tag));
    }
    void* pointer = nullptr;
    // Asking for 2 of the 4 readable units returns 2; after those are synced, the next Get starts
    // at unit 3.
    uint64_t count = 2;
    ASSERT_EQ(0, RingBufferGet(&pointer, &count));
    EXPECT_EQ(2u, count);
    ASSERT_EQ(0, RingBufferSync(pointer, count));
    count = 30;
    ASSERT_EQ(0, RingBufferGet(&pointer, &count));
    EXPECT_EQ(2u, count);
    EXPECT_TRUE(HoldsUnit(pointer, 3));
}

TEST_F(RingTest, BadSyncReleasesNothing) {
    ASSERT_EQ(0, RingBufferCreate(3, kUnit));
    ASSERT_EQ(0, Push(1));
    ASSERT_EQ(0, Push(2));
    void* pointer = nullptr;
    uint64_t count = 30;
    ASSERT_EQ(0, RingBufferGet(&pointer, &count));
    ASSERT_EQ(2u, count);
    auto* base = static_cast<uint8_t*>(pointer);

    // A sync must start at the current read position and cover no more units than are readable.
    const struct {
        const char* what;
        void* pointer;
        uint64_t count;
    } cases[] = {
        {"not the read position", base + kUnit, 1},
        {"more than was readable", base, 3},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        testsupport::LogCapture capture;
        // Each failure logs both messages and releases nothing, so the following Get still returns
        // the same two units from the same pointer.
        EXPECT_EQ(-1, RingBufferSync(c.pointer, c.count));
        EXPECT_TRUE(capture.Contains("releaseReadAreas failed!")) << capture.All();
        EXPECT_TRUE(capture.Contains("releaseReadAreas err")) << capture.All();
        void* again = nullptr;
        count = 30;
        ASSERT_EQ(0, RingBufferGet(&again, &count));
        EXPECT_EQ(pointer, again);
        EXPECT_EQ(2u, count);
    }
}

TEST_F(RingTest, CallsWithoutARingFail) {
    const std::pair<const char*, std::function<int()>> calls[] = {
        {"push", [] { return RingBufferPushOne(Unit(1).data()); }},
        {"get",
         [] {
             void* pointer = nullptr;
             uint64_t count = 1;
             return RingBufferGet(&pointer, &count);
         }},
        {"sync",
         [] {
             uint8_t unit[kUnit] = {0};
             return RingBufferSync(unit, 1);
         }},
    };
    RingBufferDestroy();  // nothing to destroy
    for (bool created : {false, true}) {
        if (created) {
            ASSERT_EQ(0, RingBufferCreate(3, kUnit));
            ASSERT_EQ(0, Push(1));
            // A second destroy after the first is allowed and leaves the same state as never
            // creating a ring.
            RingBufferDestroy();
            RingBufferDestroy();
        }
        for (const auto& call : calls) {
            SCOPED_TRACE(std::string(call.first) + (created ? " after destroy" : " before create"));
            testsupport::LogCapture capture;
            // With no ring, every call returns -1 and logs exactly one '3:'-prefixed 'null ptr!'
            // line.
            EXPECT_EQ(-1, call.second());
            ASSERT_EQ(1u, capture.Lines().size()) << capture.All();
            EXPECT_EQ(0u, capture.Lines()[0].rfind("3:", 0));
            EXPECT_TRUE(capture.Contains("null ptr!"));
        }
    }
}

TEST_F(RingTest, NullArgumentsFail) {
    ASSERT_EQ(0, RingBufferCreate(3, kUnit));
    ASSERT_EQ(0, Push(1));
    void* pointer = nullptr;
    uint64_t count = 1;
    EXPECT_EQ(-1, RingBufferPushOne(nullptr));
    EXPECT_EQ(-1, RingBufferGet(nullptr, &count));
    EXPECT_EQ(-1, RingBufferGet(&pointer, nullptr));
    EXPECT_EQ(-1, RingBufferSync(nullptr, 1));
    // Each null argument fails on its own with one 'null ptr!' line and leaves the ring untouched,
    // so the unit pushed earlier can still be read.
    EXPECT_EQ(4, CountLines(logs, "null ptr!")) << logs.All();
    ASSERT_EQ(0, RingBufferGet(&pointer, &count));
    EXPECT_EQ(1u, count);
}

TEST_F(RingTest, RingsThatCanNeverHoldAUnit) {
    const struct {
        uint64_t count;
        uint64_t unit;
    } cases[] = {{0, kUnit}, {0, 0}, {3, 0}};
    for (const auto& c : cases) {
        SCOPED_TRACE("count " + std::to_string(c.count) + " unit " + std::to_string(c.unit));
        // Create accepts a count of 0 or a unit size of 0, but the ring it makes refuses every
        // push and has nothing to get, and Get leaves pointer null.
        ASSERT_EQ(0, RingBufferCreate(c.count, c.unit));
        EXPECT_EQ(-1, Push(1));
        void* pointer = nullptr;
        uint64_t count = 30;
        EXPECT_EQ(-1, RingBufferGet(&pointer, &count));
        EXPECT_EQ(nullptr, pointer);
        RingBufferDestroy();
    }
}

TEST_F(RingTest, SizesThatOverflowAreRefused) {
    ASSERT_EQ(0, RingBufferCreate(3, kUnit));
    ASSERT_EQ(0, Push(1));
    const std::pair<uint64_t, uint64_t> sizes[] = {
        {UINT64_MAX, 1}, {UINT64_MAX / 2, kUnit}, {1, UINT64_MAX - 8}};
    for (const auto& size : sizes) {
        testsupport::LogCapture capture;
        // Each of these pairs is refused with -1 and an 'oom' line.
        EXPECT_EQ(-1, RingBufferCreate(size.first, size.second));
        EXPECT_TRUE(capture.Contains("oom")) << capture.All();
    }
    // The ring in place is kept.
    void* pointer = nullptr;
    uint64_t count = 30;
    ASSERT_EQ(0, RingBufferGet(&pointer, &count));
    EXPECT_EQ(1u, count);
    // The earlier unit comes back intact, so the refused calls changed nothing in the ring.
    EXPECT_TRUE(HoldsUnit(pointer, 1));
}

TEST_F(RingTest, CreatingAgainReplacesTheRing) {
    ASSERT_EQ(0, RingBufferCreate(1, kUnit));
    ASSERT_EQ(0, Push(1));
    // Creating again drops the old ring and its unit: the new ring starts empty and holds its own
    // count of 2.
    ASSERT_EQ(0, RingBufferCreate(2, kUnit));
    void* pointer = nullptr;
    uint64_t count = 30;
    EXPECT_EQ(-1, RingBufferGet(&pointer, &count));
    EXPECT_EQ(0, Push(2));
    EXPECT_EQ(0, Push(3));
    EXPECT_EQ(-1, Push(4));
}

TEST(RingProducerConsumerTest, EveryUnitArrivesOnceAndInOrder) {
    // Keeps the full- and empty-ring records of the busy loops out of memory.
    testsupport::LogCapture logs(4);
    constexpr uint64_t kTotal = 20000;
    // The ring holds seven units of 16 bytes, so the producer often finds it full and both sides
    // wrap around many times.
    ASSERT_EQ(0, RingBufferCreate(7, sizeof(uint64_t) * 2));
    std::thread producer([] {
        for (uint64_t i = 0; i < kTotal; ++i) {
            // Each unit carries i and its complement, so a half-written or mixed unit fails the
            // check.
            uint64_t unit[2] = {i, ~i};
            while (RingBufferPushOne(unit) != 0) {
                std::this_thread::yield();
            }
        }
    });
    uint64_t expected = 0;
    bool inOrder = true;
    while (expected < kTotal && inOrder) {
        void* pointer = nullptr;
        uint64_t count = 5;
        if (RingBufferGet(&pointer, &count) != 0) {
            std::this_thread::yield();
            continue;
        }
        const auto* units = static_cast<const uint64_t*>(pointer);
        for (uint64_t k = 0; k < count; ++k, ++expected) {
            if (units[2 * k] != expected || units[2 * k + 1] != ~expected) {
                inOrder = false;
                break;
            }
        }
        // Units are released only after they are checked, because syncing lets the producer write
        // over them.
        if (!inOrder || RingBufferSync(pointer, count) != 0) {
            inOrder = false;
        }
    }
    if (!inOrder) {
        // Let the producer finish so that it can be joined.
        while (expected < kTotal) {
            void* pointer = nullptr;
            uint64_t count = 5;
            if (RingBufferGet(&pointer, &count) == 0 && RingBufferSync(pointer, count) == 0) {
                expected += count;
            }
        }
    }
    producer.join();
    RingBufferDestroy();
    EXPECT_TRUE(inOrder) << "unit " << expected << " came back wrong";
}

// The class over a block of its own: header plus 4 slots of 8 bytes.
class RingClassTest : public ::testing::Test {
protected:
    static constexpr uint64_t kSlots = 4;
    // The header sits at the start of the block and the slots follow it.
    static constexpr uint64_t kBytes = RingBuffer::HeaderBytes() + kSlots * 8;

    void SetUp() override {
        // The ring is built in place on the vector's memory, which its uint64_t elements keep
        // 8-byte aligned; for that reason TearDown calls the destructor directly instead of
        // delete.
        ring = new (block.data()) RingBuffer();
        // init gets the whole block size and an 8-byte unit and fits the slots after the header,
        // which makes 4 here.
        ring->init(kBytes, 8);
    }
    void TearDown() override { ring->~RingBuffer(); }

    std::shared_ptr<BufferDesc> Desc(void* ptr, uint64_t len) {
        auto desc = std::make_shared<BufferDesc>();
        desc->ptr = ptr;
        desc->len = len;
        return desc;
    }

    // Address of slot index, used to compare with the ptr the ring returns.
    uint8_t* Slot(uint64_t index) {
        return reinterpret_cast<uint8_t*>(block.data()) + RingBuffer::HeaderBytes() + index * 8;
    }

    std::vector<uint64_t> block = std::vector<uint64_t>(kBytes / sizeof(uint64_t));
    RingBuffer* ring = nullptr;
    testsupport::LogCapture logs;
};

TEST_F(RingClassTest, AreasFollowTheIndices) {
    EXPECT_EQ(8u, ring->unitBytes());
    auto desc = Desc(nullptr, 4);
    // The Exected checks ask for exactly len units: 4 fails because one slot is kept empty, yet
    // ptr is still set to slot 0, and 3 succeeds.
    EXPECT_FALSE(ring->obtainExectedWriteAreas(desc));
    EXPECT_EQ(Slot(0), desc->ptr);
    desc->len = 3;
    EXPECT_TRUE(ring->obtainExectedWriteAreas(desc));

    desc->len = 10;
    // obtainWriteAreas cuts len down to what can be written, 3 of the 10 asked; releasing 2 moves
    // the write index to 2.
    ASSERT_TRUE(ring->obtainWriteAreas(desc));
    EXPECT_EQ(3u, desc->len);
    desc->len = 2;
    ASSERT_TRUE(ring->releaseWriteAreas(desc));

    desc = Desc(nullptr, 3);
    // Two units are readable, so asking for exactly 3 fails and 2 succeeds; releasing both moves
    // the read index to 2.
    EXPECT_FALSE(ring->obtainExectedReadAreas(desc));
    EXPECT_EQ(Slot(0), desc->ptr);
    desc->len = 2;
    EXPECT_TRUE(ring->obtainExectedReadAreas(desc));
    desc->len = 10;
    ASSERT_TRUE(ring->obtainReadAreas(desc));
    EXPECT_EQ(2u, desc->len);
    ASSERT_TRUE(ring->releaseReadAreas(desc));

    // Both indices at 2: two slots to the end of the block, none readable.
    desc = Desc(nullptr, 10);
    ASSERT_TRUE(ring->obtainWriteAreas(desc));
    // The third free slot is slot 0, past the wrap, so it is not part of this area.
    EXPECT_EQ(Slot(2), desc->ptr);
    EXPECT_EQ(2u, desc->len);
    desc = Desc(nullptr, 10);
    // An empty ring fails the read request and sets len to 0.
    EXPECT_FALSE(ring->obtainReadAreas(desc));
    EXPECT_EQ(0u, desc->len);
}

TEST_F(RingClassTest, ReleasesOutsideTheObtainedAreaAreRefused) {
    // A release is checked against the ring's indices and not against an earlier obtain: it must
    // start at the write index, slot 0, and cover at most the 3 writable slots.
    ASSERT_FALSE(ring->releaseWriteAreas(Desc(Slot(1), 1)));
    ASSERT_FALSE(ring->releaseWriteAreas(Desc(Slot(0), 4)));
    EXPECT_EQ(2, CountLines(logs, "releaseWriteAreas failed!")) << logs.All();
    ASSERT_TRUE(ring->releaseWriteAreas(Desc(Slot(0), 3)));
    // The ring is full now.
    EXPECT_FALSE(ring->obtainWriteAreas(Desc(nullptr, 1)));
    // Reads follow the same rule, counted from the read index.
    ASSERT_FALSE(ring->releaseReadAreas(Desc(Slot(1), 1)));
    ASSERT_FALSE(ring->releaseReadAreas(Desc(Slot(0), 4)));
    EXPECT_EQ(2, CountLines(logs, "releaseReadAreas failed!")) << logs.All();
    EXPECT_TRUE(ring->releaseReadAreas(Desc(Slot(0), 3)));
}

TEST_F(RingClassTest, NullDescriptorsAreRefused) {
    using Operation = bool (RingBuffer::*)(const std::shared_ptr<BufferDesc>&);
    const Operation operations[] = {
        &RingBuffer::obtainExectedWriteAreas, &RingBuffer::obtainWriteAreas,
        &RingBuffer::releaseWriteAreas,       &RingBuffer::obtainReadAreas,
        &RingBuffer::obtainExectedReadAreas,  &RingBuffer::releaseReadAreas,
    };
    RingBuffer* target = ring;
    for (Operation operation : operations) {
        std::shared_ptr<BufferDesc> none;
        // Each of the six operations refuses an empty shared_ptr with one 'empty ptr' line and
        // logs nothing else.
        EXPECT_FALSE((target->*operation)(none));
    }
    EXPECT_EQ(6, CountLines(logs, "empty ptr")) << logs.All();
    EXPECT_EQ(6u, logs.Lines().size());
}

}  // namespace
