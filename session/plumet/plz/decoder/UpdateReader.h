// A little-endian cursor over one update's bytes: every read is checked
// against what was received, and the first short read spoils the cursor.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "plz/decoder/cache_manager.h"

namespace plumet {

class UpdateReader {
public:
    UpdateReader(const uint8_t* data, size_t length) : data_(data), length_(length) {}

    bool ok() const { return ok_; }
    size_t offset() const { return at_; }
    size_t left() const { return ok_ ? length_ - at_ : 0; }
    const uint8_t* here() const { return data_ + at_; }

    uint32_t u32() { return static_cast<uint32_t>(le(4)); }
    int32_t i32() { return static_cast<int32_t>(u32()); }
    int32_t i16() { return static_cast<int16_t>(le(2)); }
    uint64_t u64() { return le(8); }
    QRect rect() {
        QRect r;
        r.left = i32();
        r.right = i32();
        r.top = i32();
        r.bottom = i32();
        return r;
    }
    // The next n bytes, or null (and a spoilt cursor) when fewer are left.
    const uint8_t* take(size_t n) {
        if (!ok_ || length_ - at_ < n) {
            ok_ = false;
            return nullptr;
        }
        const uint8_t* p = data_ + at_;
        at_ += n;
        return p;
    }

    // A deletion list: ids, each behind a 0xFFFFFFFF mark, ended by the first
    // other word, which is returned. With ids null the list is read over. A
    // list cut short spoils the cursor and adds no id for the part it lacks.
    uint32_t deletions(std::vector<uint64_t>* ids) {
        uint32_t word = u32();
        while (ok_ && word == DELETION_MARK) {
            const uint64_t id = u64();
            if (ok_ && ids != nullptr) {
                ids->push_back(id);
            }
            word = u32();
        }
        return word;
    }

    // One region record; false for a record cut short, an unknown result or
    // a payload beyond the update.
    bool region(bool with_slice_id, final_block& block) {
        block = final_block{};
        block.slice_id = with_slice_id ? u32() : 0;
        block.result = u32();
        if (!ok_) {
            return false;
        }
        if (block.result == RES_NONE) {
            return true;
        }
        if (block.result != RES_MATCH && block.result != RES_PLZ && block.result != RES_JPEG444) {
            ok_ = false;
            return false;
        }
        block.left = i16();
        block.top = i16();
        block.right = i16();
        block.bottom = i16();
        if (block.result == RES_MATCH) {
            block.cache_id = u64();
            block.src_row = i16();
            block.src_col = i16();
            return ok_;
        }
        block.payload_length = i32();
        if (!ok_ || block.payload_length < 0) {
            ok_ = false;
            return false;
        }
        block.payload = take(static_cast<size_t>(block.payload_length));
        return ok_;
    }

private:
    static constexpr uint32_t DELETION_MARK = 0xFFFFFFFF;

    uint64_t le(int n) {
        const uint8_t* p = take(static_cast<size_t>(n));
        uint64_t v = 0;
        for (int i = n - 1; p != nullptr && i >= 0; --i) {
            v = v << 8 | p[i];
        }
        return v;
    }

    const uint8_t* data_;
    size_t length_;
    size_t at_ = 0;
    bool ok_ = true;
};

}  // namespace plumet
