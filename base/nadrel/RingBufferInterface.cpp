/*
 * C entry points to one process-wide RingBuffer held in an atomic pointer. RingBufferCreate
 * allocates the header and slots as one malloc block, constructs the ring in place at its start,
 * and swaps it in, freeing any earlier ring. RingBufferDestroy swaps in null and frees the ring.
 * The push, get and sync calls load the pointer, wrap their arguments in a BufferDesc, and pass
 * them to the ring's obtain and release methods.
 */
#include "nadrel/RingBufferInterface.h"

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <new>

#include "Torvin/LogFile.h"
#include "nadrel/RingBuffer.h"

namespace {

// The process-wide ring, null until RingBufferCreate.
std::atomic<RingBuffer*> g_RingBuffer{nullptr};

void FreeRing(RingBuffer* ring) {
    ring->~RingBuffer();
    free(ring);
}

std::shared_ptr<BufferDesc> MakeDesc(void* ptr, uint64_t len) {
    try {
        auto desc = std::make_shared<BufferDesc>();
        desc->ptr = ptr;
        desc->len = len;
        return desc;
    } catch (const std::bad_alloc&) {
        MV_LOGE("oom");
        return nullptr;
    }
}

}  // namespace

extern "C" {

int RingBufferCreate(uint64_t count, uint64_t unit) {
    uint64_t slots = 0;
    uint64_t bytes = 0;
    // The ring keeps one extra slot empty, so 4 units of 16 bytes take 5*16+32 = 112 bytes; any
    // overflow fails.
    if (__builtin_add_overflow(count, 1, &slots) || __builtin_mul_overflow(slots, unit, &bytes) ||
        __builtin_add_overflow(bytes, RingBuffer::HeaderBytes(), &bytes)) {
        MV_LOGE("oom");
        return -1;
    }
    void* block = malloc(static_cast<size_t>(bytes));
    if (block == nullptr) {
        MV_LOGE("oom");
        return -1;
    }
    RingBuffer* ring = new (block) RingBuffer();
    ring->init(bytes, unit);
    RingBuffer* old = g_RingBuffer.exchange(ring, std::memory_order_acq_rel);
    if (old != nullptr) {
        FreeRing(old);
    }
    return 0;
}

void RingBufferDestroy(void) {
    RingBuffer* ring = g_RingBuffer.exchange(nullptr, std::memory_order_acq_rel);
    if (ring != nullptr) {
        FreeRing(ring);
    }
}

int RingBufferPushOne(const void* unit) {
    RingBuffer* ring = g_RingBuffer.load(std::memory_order_acquire);
    if (ring == nullptr || unit == nullptr) {
        MV_LOGE("null ptr!");
        return -1;
    }
    auto desc = MakeDesc(nullptr, 1);
    if (!desc) {
        return -1;
    }
    if (!ring->obtainExectedWriteAreas(desc)) {
        MV_LOGE("g_RingBuffer");
        return -1;
    }
    // Exactly unitBytes are copied, so unit must point to at least that many bytes.
    memcpy(desc->ptr, unit, ring->unitBytes());
    return ring->releaseWriteAreas(desc) ? 0 : -1;
}

int RingBufferGet(void** pointer, uint64_t* count) {
    RingBuffer* ring = g_RingBuffer.load(std::memory_order_acquire);
    if (ring == nullptr || pointer == nullptr || count == nullptr) {
        MV_LOGE("null ptr!");
        return -1;
    }
    // The caller's *count becomes the wanted length, then is cut to the contiguous readable units.
    // For example, 10 wanted with 3 before the block's end gives 3.
    auto desc = MakeDesc(nullptr, *count);
    if (!desc) {
        return -1;
    }
    if (!ring->obtainReadAreas(desc)) {
        MV_LOGD("g_RingBuffer is empty");
        return -1;
    }
    *pointer = desc->ptr;
    *count = desc->len;
    return 0;
}

int RingBufferSync(void* pointer, uint64_t count) {
    RingBuffer* ring = g_RingBuffer.load(std::memory_order_acquire);
    if (ring == nullptr || pointer == nullptr) {
        MV_LOGE("null ptr!");
        return -1;
    }
    auto desc = MakeDesc(pointer, count);
    if (!desc) {
        return -1;
    }
    if (!ring->releaseReadAreas(desc)) {
        MV_LOGE("releaseReadAreas err");
        return -1;
    }
    return 0;
}

}  // extern "C"
