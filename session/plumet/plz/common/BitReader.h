// Least-significant-bit-first reader over 32-bit little-endian words, bounded
// by its input: past the last byte it loads zero bits and counts them, so a
// stream that ends early is seen (overrun) instead of reading foreign memory.
#pragma once

#include <cstddef>
#include <cstdint>

namespace plumet {

class BitReader {
public:
    void reset(const uint8_t* data, size_t size) {
        start_ = data;
        cur_ = data;
        end_ = data + size;
        buffer_ = 0;
        count_ = 0;
        padding_ = 0;
    }

    // Drops the held bits; the next refill starts at the current word.
    void clear_bits() {
        buffer_ = 0;
        count_ = 0;
        padding_ = 0;
    }

    // Keeps at least 33 bits held (any field or code fits).
    inline void refill() {
        if (count_ > 32) {
            return;
        }
        uint32_t word;
        if (end_ - cur_ >= 4) {
            word = static_cast<uint32_t>(cur_[0]) | static_cast<uint32_t>(cur_[1]) << 8 |
                   static_cast<uint32_t>(cur_[2]) << 16 | static_cast<uint32_t>(cur_[3]) << 24;
            cur_ += 4;
        } else {
            word = 0;
            const int left = static_cast<int>(end_ - cur_);
            for (int i = 0; i < left; ++i) {
                word |= static_cast<uint32_t>(cur_[i]) << (8 * i);
            }
            cur_ = end_;
            // Capped so that a reader that keeps going past the end cannot
            // overflow the count; overrun() has long been true by then.
            if (padding_ < (1 << 20)) {
                padding_ += 32 - 8 * left;
            }
        }
        buffer_ |= static_cast<uint64_t>(word) << count_;
        count_ += 32;
    }

    inline uint32_t peek() const { return static_cast<uint32_t>(buffer_); }
    inline void drop(int bits) {
        buffer_ >>= bits;
        count_ -= bits;
    }
    // A field of up to 32 bits; the caller has refilled.
    inline uint32_t take(int bits) {
        const uint32_t value = static_cast<uint32_t>(buffer_ & ((uint64_t{1} << bits) - 1));
        drop(bits);
        return value;
    }
    inline uint32_t read(int bits) {
        refill();
        return take(bits);
    }

    // True once a bit beyond the input has been consumed.
    inline bool overrun() const { return count_ < padding_; }
    // Input bytes loaded into the buffer so far.
    size_t bytes_loaded() const { return static_cast<size_t>(cur_ - start_); }
    // Input bits consumed by fields so far.
    size_t bits_consumed() const {
        return static_cast<size_t>(cur_ - start_) * 8 + static_cast<size_t>(padding_) -
               static_cast<size_t>(count_);
    }

private:
    const uint8_t* start_ = nullptr;
    const uint8_t* cur_ = nullptr;
    const uint8_t* end_ = nullptr;
    uint64_t buffer_ = 0;
    int count_ = 0;
    int padding_ = 0;
};

}  // namespace plumet
