// The 1024-colour cache of the GLZ stream: colours get pool slots in order
// 0, 1, 2, ...; the slot index is the colour's id. Once full, a new colour
// takes the slot of the least recently used one, so encoder and decoder must
// touch colours in the same order.
#pragma once

#include <cstdint>

namespace plumet {

using ColorId = int;

class ColorCache {
public:
    static constexpr int kMaxColors = 1024;
    static constexpr int kBuckets = 4096;

    ColorCache() { reset(); }
    void reset();

    // False when the colour is already held (a conforming stream never sends it).
    bool add(uint32_t color);
    // False for an id that holds no colour yet; the colour becomes the most recently used.
    bool get(ColorId id, uint32_t& color);
    // Encoder side: the colour's id (and it becomes the most recently used), -1 when absent.
    ColorId lookup(uint32_t color);
    int count() const { return count_; }

private:
    struct Slot {
        int16_t lru_prev, lru_next;
        int16_t chain_prev, chain_next;
        uint32_t color;
    };
    int find(uint32_t color) const;
    void unlink(int slot);
    void link_front(int slot);

    Slot slots_[kMaxColors];
    int16_t bucket_[kBuckets];
    int16_t lru_head_;
    int16_t lru_tail_;
    int count_;
};

// The Part's names for the decoder's two operations.
inline bool add_colorcache(ColorCache& cache, uint32_t color) {
    return cache.add(color);
}
inline bool get_colorcache(ColorCache& cache, ColorId id, uint32_t& color) {
    return cache.get(id, color);
}

}  // namespace plumet
