/*
 * Index arithmetic of the single-producer, single-consumer ring laid over its own memory block.
 * Each obtain call points the descriptor at the slot of the current index and sizes it by rAble or
 * wAble. These count only the contiguous units before the block's end. Each release checks the
 * descriptor against the same index and limit, then advances the index with winc or rinc, which
 * wrap to 0 at slots_.
 */
#include "nadrel/RingBuffer.h"

#include <algorithm>

#include "Torvin/LogFile.h"

void RingBuffer::init(uint64_t size, uint64_t unit) {
    unit_ = unit;
    // A size below the header or a zero unit gives a ring of no slots. For example, size 72 with
    // unit 8 gives (72-32)/8 = 5 slots.
    slots_ = (unit == 0 || size < HeaderBytes()) ? 0 : (size - HeaderBytes()) / unit;
    write_.store(0, std::memory_order_relaxed);
    read_.store(0, std::memory_order_relaxed);
}

uint8_t* RingBuffer::slot(uint64_t index) {
    return reinterpret_cast<uint8_t*>(this) + HeaderBytes() + index * unit_;
}

// Contiguous units the consumer can read.
uint64_t RingBuffer::rAble() const {
    uint64_t w = write_.load(std::memory_order_acquire);
    uint64_t r = read_.load(std::memory_order_relaxed);
    // When the writer has wrapped, reading runs only to the block's end; the units at the start
    // come on a later call.
    if (w < r) {
        return slots_ - r;
    }
    return w - r;
}

// Contiguous units the producer can write.
uint64_t RingBuffer::wAble() const {
    if (slots_ == 0) {
        return 0;
    }
    uint64_t r = read_.load(std::memory_order_acquire);
    uint64_t w = write_.load(std::memory_order_relaxed);
    if (w < r) {
        return r - w - 1;
    }
    // One slot stays free: with r at 0, filling to the end would wrap w onto r and look empty.
    // With 5 slots and w 3, r 0 gives 1, and r 2 gives 2.
    return r != 0 ? slots_ - w : slots_ - w - 1;
}

void RingBuffer::winc(uint64_t count) {
    uint64_t w = write_.load(std::memory_order_relaxed) + count;
    if (w >= slots_) {
        // A single subtraction suffices because release never advances past the contiguous limit,
        // so w never exceeds slots_.
        w -= slots_;
    }
    write_.store(w, std::memory_order_release);
}

void RingBuffer::rinc(uint64_t count) {
    uint64_t r = read_.load(std::memory_order_relaxed) + count;
    if (r >= slots_) {
        r -= slots_;
    }
    read_.store(r, std::memory_order_release);
}

bool RingBuffer::obtainExectedWriteAreas(const std::shared_ptr<BufferDesc>& desc) {
    if (!desc) {
        MV_LOGE("empty ptr");
        return false;
    }
    desc->ptr = slot(write_.load(std::memory_order_relaxed));
    return wAble() >= desc->len;
}

bool RingBuffer::obtainWriteAreas(const std::shared_ptr<BufferDesc>& desc) {
    if (!desc) {
        MV_LOGE("empty ptr");
        return false;
    }
    uint64_t writable = wAble();
    desc->ptr = slot(write_.load(std::memory_order_relaxed));
    desc->len = std::min(writable, desc->len);
    return writable > 0;
}

bool RingBuffer::releaseWriteAreas(const std::shared_ptr<BufferDesc>& desc) {
    if (!desc) {
        MV_LOGE("empty ptr");
        return false;
    }
    // Only what was obtainable may be published, or the write index would pass
    // the read index.
    if (desc->ptr != slot(write_.load(std::memory_order_relaxed)) || desc->len > wAble()) {
        MV_LOGE("releaseWriteAreas failed!");
        return false;
    }
    winc(desc->len);
    return true;
}

bool RingBuffer::obtainReadAreas(const std::shared_ptr<BufferDesc>& desc) {
    if (!desc) {
        MV_LOGE("empty ptr");
        return false;
    }
    uint64_t readable = rAble();
    desc->ptr = slot(read_.load(std::memory_order_relaxed));
    desc->len = std::min(readable, desc->len);
    return readable > 0;
}

bool RingBuffer::obtainExectedReadAreas(const std::shared_ptr<BufferDesc>& desc) {
    if (!desc) {
        MV_LOGE("empty ptr");
        return false;
    }
    desc->ptr = slot(read_.load(std::memory_order_relaxed));
    return rAble() >= desc->len;
}

bool RingBuffer::releaseReadAreas(const std::shared_ptr<BufferDesc>& desc) {
    if (!desc) {
        MV_LOGE("empty ptr");
        return false;
    }
    // Only units that were readable may be freed, or the read index would pass
    // the write index.
    if (desc->ptr != slot(read_.load(std::memory_order_relaxed)) || desc->len > rAble()) {
        MV_LOGE("releaseReadAreas failed!");
        return false;
    }
    rinc(desc->len);
    return true;
}
