// A ring of fixed-size records (units) in one memory block: a header of four
// 64-bit words (slots, unit size, write index, read index) followed by the slots.
// One slot always stays free to tell a full ring from an empty one.
//
// There is no lock: one producer (obtain/release write areas) and one consumer
// (obtain/release read areas) may work at the same time. The producer alone
// writes the write index, the consumer alone the read index; each publishes its
// index with release ordering and reads the other side's with acquire ordering.
// Areas never wrap past the end of the block.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>

// An area of the ring: the first unit and a length in units.
struct BufferDesc {
    void* ptr = nullptr;
    uint64_t len = 0;
};

class RingBuffer {
public:
    RingBuffer() = default;
    RingBuffer(const RingBuffer&) = delete;
    RingBuffer& operator=(const RingBuffer&) = delete;

    // Bytes of the header that precedes the slots in the block.
    static constexpr uint64_t HeaderBytes() { return 4 * sizeof(uint64_t); }

    // Sets up a ring laid over a block of size bytes that begins with this object.
    void init(uint64_t size, uint64_t unit);

    // Points desc at the write position; true when desc->len units fit there.
    bool obtainExectedWriteAreas(const std::shared_ptr<BufferDesc>& desc);
    // Points desc at the write position, its length cut to what fits; false when
    // nothing fits.
    bool obtainWriteAreas(const std::shared_ptr<BufferDesc>& desc);
    // Publishes desc->len units written at the write position.
    bool releaseWriteAreas(const std::shared_ptr<BufferDesc>& desc);
    // Points desc at the read position, its length cut to what can be read;
    // false when the ring is empty.
    bool obtainReadAreas(const std::shared_ptr<BufferDesc>& desc);
    // Points desc at the read position; true when desc->len units can be read there.
    bool obtainExectedReadAreas(const std::shared_ptr<BufferDesc>& desc);
    // Frees desc->len units read at the read position.
    bool releaseReadAreas(const std::shared_ptr<BufferDesc>& desc);

    uint64_t unitBytes() const { return unit_; }

private:
    uint64_t rAble() const;
    uint64_t wAble() const;
    void winc(uint64_t count);
    void rinc(uint64_t count);
    uint8_t* slot(uint64_t index);

    uint64_t slots_ = 0;
    uint64_t unit_ = 0;
    std::atomic<uint64_t> write_{0};
    std::atomic<uint64_t> read_{0};
};

static_assert(std::atomic<uint64_t>::is_always_lock_free, "the ring needs lock-free indices");
static_assert(sizeof(RingBuffer) == RingBuffer::HeaderBytes(), "the ring header is four words");
