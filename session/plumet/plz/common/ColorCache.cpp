/*
 * Implements the colour cache as a fixed pool of slots threaded on two intrusive doubly linked
 * lists of int16_t indices, with -1 ending a list: one hash chain per bucket, which find walks,
 * and one recency list from head (most recent) to tail (least recent), which eviction uses. Every
 * touch (add, get, lookup) unlinks the slot from both lists and relinks it at the front of both,
 * so the two lists always hold the same set of slots.
 */
#include "plz/common/ColorCache.h"

#include <cstring>

namespace plumet {

namespace {
// The low 12 bits give exactly kBuckets (4096) buckets; for example 0x00abc123 falls in bucket
// 0x123.
inline int bucket_of(uint32_t color) {
    return static_cast<int>(color & 0xfff);
}
}  // namespace

void ColorCache::reset() {
    // Writing 0xff bytes sets every int16_t bucket head to -1, so every chain starts empty.
    std::memset(bucket_, 0xff, sizeof bucket_);
    lru_head_ = -1;
    lru_tail_ = -1;
    count_ = 0;
}

int ColorCache::find(uint32_t color) const {
    // Only the colour's own bucket chain is walked, so a colour that is not held costs one chain's
    // length, not the whole pool.
    for (int at = bucket_[bucket_of(color)]; at >= 0; at = slots_[at].chain_next) {
        if (slots_[at].color == color) {
            return at;
        }
    }
    return -1;
}

void ColorCache::unlink(int slot) {
    Slot& s = slots_[slot];
    if (s.lru_prev >= 0) {
        slots_[s.lru_prev].lru_next = s.lru_next;
    } else {
        lru_head_ = s.lru_next;
    }
    if (s.lru_next >= 0) {
        slots_[s.lru_next].lru_prev = s.lru_prev;
    } else {
        lru_tail_ = s.lru_prev;
    }
    if (s.chain_prev >= 0) {
        slots_[s.chain_prev].chain_next = s.chain_next;
    } else {
        bucket_[bucket_of(s.color)] = s.chain_next;
    }
    if (s.chain_next >= 0) {
        slots_[s.chain_next].chain_prev = s.chain_prev;
    }
}

void ColorCache::link_front(int slot) {
    Slot& s = slots_[slot];
    s.lru_prev = -1;
    s.lru_next = lru_head_;
    if (lru_head_ >= 0) {
        slots_[lru_head_].lru_prev = static_cast<int16_t>(slot);
    } else {
        lru_tail_ = static_cast<int16_t>(slot);
    }
    lru_head_ = static_cast<int16_t>(slot);
    int16_t& head = bucket_[bucket_of(s.color)];
    s.chain_prev = -1;
    s.chain_next = head;
    if (head >= 0) {
        slots_[head].chain_prev = static_cast<int16_t>(slot);
    }
    head = static_cast<int16_t>(slot);
}

bool ColorCache::add(uint32_t color) {
    if (find(color) >= 0) {
        return false;
    }
    int slot;
    if (count_ < kMaxColors) {
        slot = count_++;
    } else {
        // When the pool is full, the least recently used slot is emptied and reused, so its id now
        // names the new colour.
        slot = lru_tail_;
        unlink(slot);
    }
    slots_[slot].color = color;
    link_front(slot);
    return true;
}

bool ColorCache::get(ColorId id, uint32_t& color) {
    // Ids at or above count_ have never been given out; once the pool is full, every id from 0 to
    // 1023 is valid.
    if (id < 0 || id >= count_) {
        return false;
    }
    unlink(id);
    link_front(id);
    color = slots_[id].color;
    return true;
}

ColorId ColorCache::lookup(uint32_t color) {
    const int slot = find(color);
    if (slot >= 0) {
        unlink(slot);
        link_front(slot);
    }
    return slot;
}

}  // namespace plumet
