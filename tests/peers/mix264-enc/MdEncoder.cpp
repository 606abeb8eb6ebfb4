// Min-deflate blocks from the compressor's side: the shared 8 MiB history,
// the single-candidate hash of four-byte words, the early stored tail and the
// rebuild schedule of the symbol model.
#include <cstring>

#include "Mix264Enc.h"

namespace mix264enc {

namespace {

// The history slides down by 512 KiB at a time; the table size matches the 22-bit slot mask.
constexpr uint64_t kHistory = 0x800000;
constexpr uint64_t kSlide = 0x80000;
constexpr uint32_t kHashSize = 0x400000;

const ValueCode& length_code() {
    // Codes of match length minus 4: codes 0 to 6 stand for lengths 4 to 10 with no extra bits,
    // and code 15 carries 30 extra bits.
    static const ValueCode code({0, 0, 0, 0, 0, 0, 0, 1, 1, 2, 2, 3, 3, 4, 8, 30});
    return code;
}

const ValueCode& distance_code() {
    // Codes of distance minus 1; the first code covers values 0 to 15 with four extra bits.
    static const ValueCode code({4,  4,  5,  5,  5,  6,  6,  7,  7,  8,  8,  9,  9,  10, 10, 11,
                                 11, 12, 12, 13, 13, 14, 14, 15, 15, 16, 17, 18, 19, 21, 23, 30});
    return code;
}

uint32_t word_at(const uint8_t* p) {
    return p[0] | p[1] << 8 | p[2] << 16 | uint32_t(p[3]) << 24;
}

}  // namespace

struct MdEncoder::State {
    std::vector<uint8_t> history = std::vector<uint8_t>(kHistory);
    uint64_t used = 0;
    // word and position + 1 (0: empty)
    std::vector<std::pair<uint32_t, uint32_t>> table =
        std::vector<std::pair<uint32_t, uint32_t>>(kHashSize);
    // Symbols are bytes 0 to 255, match codes 256 to 767 and escape 768. The model rebuilds after
    // 1024 symbols, then every 4096, always with mode 1, and its counts carry over between blocks.
    Channel model{778, 768, kMdShape, 1024, 4096, {1}};

    // Where the block's bytes live; slides or drops the history first.
    const uint8_t* place(const uint8_t* data, size_t size, uint32_t& offset) {
        // Slides only when the block does not fit, more than kSlide bytes are held, and the block
        // fits once the oldest kSlide bytes are gone. Table positions move with the data, and
        // those in the dropped part are cleared.
        if (used + size > kHistory && used > kSlide && used + size - kSlide - 1 < kHistory) {
            std::memmove(history.data(), history.data() + kSlide, used - kSlide);
            used -= kSlide;
            for (auto& entry : table) {
                if (entry.second == 0) {
                    continue;
                }
                if (entry.second - 1 < kSlide) {
                    entry = {0, 0};
                } else {
                    entry.second -= kSlide;
                }
            }
        }
        if (used + size <= kHistory) {
            std::memcpy(history.data() + used, data, size);
            offset = static_cast<uint32_t>(used);
            used += size;
            return history.data();
        }
        // A block that cannot fit even after a slide empties the history and is not kept; the
        // caller then codes it against itself.
        used = 0;
        offset = 0;
        return nullptr;
    }

    void put_match(Bits& bits, uint32_t len_value, uint32_t dist_value) {
        // The symbol is 256 + 16*distance code + length code; a 4-byte match one byte back gives
        // symbol 256.
        const int lc = len_value < 4096 ? length_code().code_for(len_value) : 15;
        const int dc = distance_code().code_for(dist_value);
        model.write(bits, 256 + dc * 16 + lc);
        length_code().write_extra(bits, lc, len_value);
        distance_code().write_extra(bits, dc, dist_value);
    }
};

MdEncoder::MdEncoder() : state_(new State) {}
MdEncoder::~MdEncoder() = default;
uint64_t MdEncoder::history() const {
    return state_->used;
}

static std::vector<uint8_t> with_header(uint8_t flags, size_t size,
                                        const std::vector<uint8_t>& body) {
    std::vector<uint8_t> out{flags};
    const uint32_t total = static_cast<uint32_t>(9 + body.size());
    for (int i = 0; i < 4; ++i) {
        out.push_back(static_cast<uint8_t>(total >> (8 * i)));
    }
    for (int i = 0; i < 4; ++i) {
        out.push_back(static_cast<uint8_t>(size >> (8 * i)));
    }
    out.insert(out.end(), body.begin(), body.end());
    return out;
}

std::vector<uint8_t> MdEncoder::stored(const uint8_t* data, size_t size) {
    uint32_t offset;
    // Stored bytes enter the history, but their positions are not hashed.
    state_->place(data, size, offset);
    return with_header(0x72, size, std::vector<uint8_t>(data, data + size));
}

std::vector<uint8_t> MdEncoder::compress(const uint8_t* data, size_t size) {
    State& s = *state_;
    uint32_t offset = 0;
    const uint8_t* base = s.place(data, size, offset);
    // A block with no history is coded against itself. The table is cleared before, so positions
    // into the history cannot apply, and after, so later blocks find no positions into this block.
    const bool own_history = base == nullptr;
    if (own_history) {
        std::fill(s.table.begin(), s.table.end(), std::make_pair(0u, 0u));
        base = data;
    }
    const uint8_t* block = base + offset;
    Bits bits;
    uint32_t control = 0x80000000u;
    size_t at = 0;
    bool tail = false;
    while (size >= 4 && at + 4 < size) {
        const uint32_t word = word_at(block + at);
        const uint32_t slot = ((word >> 9) ^ (word >> 13) ^ word) & 0x3fffff;
        const auto seen = s.table[slot];
        // Only the newest position per slot is kept, replaced before the check. The stored word
        // confirms the first four bytes without reading the history.
        s.table[slot] = {word, static_cast<uint32_t>(offset + at + 1)};
        if (seen.second != 0 && seen.first == word) {
            const size_t from = seen.second - 1;
            size_t len = 4;
            while (len < size - at && block[at + len] == base[from + len]) {
                ++len;
            }
            // A 6-byte copy from 5 bytes back sends 2 and 4.
            s.put_match(bits, static_cast<uint32_t>(len - 4),
                        static_cast<uint32_t>(offset + at - from - 1));
            // Hashes the positions inside the match whose word ends before the match's last byte.
            for (size_t q = at + 1; q + 5 <= at + len; ++q) {
                const uint32_t w = word_at(block + q);
                s.table[((w >> 9) ^ (w >> 13) ^ w) & 0x3fffff] = {
                    w, static_cast<uint32_t>(offset + q + 1)};
            }
            at += len;
            control = 0x80000000u;
            continue;
        }
        // control's bit moves right once per literal and reaches bit 0 after 31 literals with no
        // match between. Past half the block, if the output in whole words already exceeds at
        // minus at/32, the rest is sent raw. For example, at 64000 it stops once the output passes
        // 62000 bytes.
        if (control & 1) {
            if (at > size / 2 && at - (at >> 5) < bits.size()) {
                tail = true;
                break;
            }
            control = 0x80000000u;
        }
        control >>= 1;
        s.model.write(bits, block[at]);
        ++at;
    }
    if (!tail) {
        for (; at < size; ++at) {
            s.model.write(bits, block[at]);
        }
    }
    // The length value tells a raw tail (0x40000000) from no tail (0x3fffffff).
    s.put_match(bits, tail ? 0x40000000u : 0x3fffffffu, 0x3fffffffu);
    // The bits end on a byte boundary, and any raw tail follows them directly.
    bits.finish_bytes();
    std::vector<uint8_t>& body = bits.bytes();
    if (tail) {
        body.insert(body.end(), block + at, block + size);
    }
    if (own_history) {
        std::fill(s.table.begin(), s.table.end(), std::make_pair(0u, 0u));
    }
    return with_header(0x73, size, body);
}

}  // namespace mix264enc
