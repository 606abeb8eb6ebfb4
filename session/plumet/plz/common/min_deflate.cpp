/*
 * Compresses and decompresses min-deflate blocks, each a 9-byte header (flags, total size,
 * uncompressed size) followed by stored bytes or a bit stream of adaptive Huffman symbols from
 * MdHuffmanTree. Symbols below 256 are literals; 256..767 pack a distance code in the high bits
 * and a length code in the low 4, each followed by extra bits. Two reserved length values mark the
 * end of the block and a stored tail. Each side keeps a streaming history buffer in its state,
 * placed identically by place(), so matches reach into earlier blocks. md_init must build the
 * shared tables first, and both models must see the same blocks in the same order.
 */
#include "plz/common/min_deflate.h"

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>

using plumet::BitReader;
using plumet::MdHuffmanTree;

namespace {

// 256 literals plus 32 distance codes × 16 length codes give 768 symbols, then the escape;
// decode_body rejects symbols 769..777.
constexpr int kSymbols = 778;
constexpr int kEscape = 768;
// After the model's initial countdown, the encoder escapes and rebuilds its codes every 4096
// symbols.
constexpr int kRebuildInterval = 4096;
// Length code 15 has base 307 and 30 extra bits, so it spans 307..0x40000132 and holds both
// markers. Real lengths stay below kMaxBlockBytes, so a match never produces either value.
constexpr uint32_t kEndOfBlock = 0x3fffffff;
constexpr uint32_t kStoredTail = 0x40000000;
constexpr uint32_t kSlide = 0x80000;
// Written as the distance after either marker; it falls in distance code 31, whose base is
// 0xB10000.
constexpr uint32_t kMarkerDistance = 0x3fffffff;
constexpr size_t kMaxBlockBytes = (size_t{1} << 30) - 1;

// Each base is the previous base plus 2^extra, so the codes tile the range without gaps: length
// code 7 covers 7..8, and code 8 starts at 9.
const uint8_t kLengthExtra[16] = {0, 0, 0, 0, 0, 0, 0, 1, 1, 2, 2, 3, 3, 4, 8, 30};
const uint8_t kDistanceExtra[32] = {4,  4,  5,  5,  5,  6,  6,  7,  7,  8,  8,  9,  9,  10, 10, 11,
                                    11, 12, 12, 13, 13, 14, 14, 15, 15, 16, 17, 18, 19, 21, 23, 30};

// Every distance base from 512 up is a multiple of 256, and every base from 0x20000 up is a
// multiple of 0x10000. Each bucket of distance_code therefore falls within one code, and storing
// the code of the bucket's lowest value is exact.
struct CodeTables {
    uint32_t length_base[16];
    uint32_t distance_base[32];
    uint8_t length_code[4096];
    // d < 512: [d]; d < 0x20000: [(d >> 8) + 512]; else [(d >> 16) + 1024].
    uint8_t distance_code[1024 + (0x40000000 >> 16)];
};

// Shared by every state and written only by md_init under the lock; the ready flag is published
// with release ordering and read with acquire ordering by both block functions.
CodeTables g_tables;
std::atomic<bool> g_tables_ready{false};
std::mutex g_tables_lock;

// Finds the last code whose base is at most value. A length value of 8 gives code 7, since the
// base of code 8 is 9.
int code_of(const uint32_t* base, int codes, uint32_t value) {
    int code = 0;
    while (code + 1 < codes && base[code + 1] <= value) {
        ++code;
    }
    return code;
}

void build_tables(CodeTables& t) {
    t.length_base[0] = 0;
    for (int i = 1; i < 16; ++i) {
        t.length_base[i] = t.length_base[i - 1] + (1u << kLengthExtra[i - 1]);
    }
    t.distance_base[0] = 0;
    for (int i = 1; i < 32; ++i) {
        t.distance_base[i] = t.distance_base[i - 1] + (1u << kDistanceExtra[i - 1]);
    }
    for (uint32_t v = 0; v < 4096; ++v) {
        t.length_code[v] = static_cast<uint8_t>(code_of(t.length_base, 16, v));
    }
    for (uint32_t i = 0; i < sizeof t.distance_code; ++i) {
        // Maps an index back to the lowest value of its bucket, so index 514 gives 512, which is
        // distance code 9.
        uint32_t value = i < 512 ? i : (i < 1024 ? (i - 512) << 8 : (i - 1024) << 16);
        t.distance_code[i] = static_cast<uint8_t>(code_of(t.distance_base, 32, value));
    }
}

inline uint32_t load_le32(const uint8_t* p) {
    return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
           static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24;
}

inline void store_le32(uint8_t* p, uint32_t v) {
    p[0] = static_cast<uint8_t>(v);
    p[1] = static_cast<uint8_t>(v >> 8);
    p[2] = static_cast<uint8_t>(v >> 16);
    p[3] = static_cast<uint8_t>(v >> 24);
}

// Where a block of size bytes goes, given the history counter; the same
// decision on both sides.
enum class Placement { kAppend, kSlideThenAppend, kNoHistory };

// Both sides call this with the same counter and size, so the decoder has exactly the history the
// encoder matched against. kSlideThenAppend requires counter - kSlide + size to fit in the buffer.
// kNoHistory codes the block alone, and the counter then restarts at 0.
Placement place(uint64_t counter, uint64_t size) {
    if (counter + size <= MD_STREAMING_BUFFER) {
        return Placement::kAppend;
    }
    if (counter > kSlide && counter + size - (kSlide + 1) < MD_STREAMING_BUFFER) {
        return Placement::kSlideThenAppend;
    }
    return Placement::kNoHistory;
}

// Overlap is handled by case. A distance of at least the length needs no overlap care; distance 1
// is a run of one byte. Shorter distances copy byte by byte and repeat the pattern: distance 3
// with length 7 turns "abc" into "abcabca".
inline void copy_match(uint8_t* out, size_t distance, size_t length) {
    const uint8_t* from = out - distance;
    if (distance >= length) {
        std::memcpy(out, from, length);
    } else if (distance == 1) {
        std::memset(out, *from, length);
    } else if (distance >= 8) {
        // Each 8-byte step reads only bytes written before it.
        size_t done = 0;
        for (; done + 8 <= length; done += 8) {
            std::memcpy(out + done, from + done, 8);
        }
        for (; done < length; ++done) {
            out[done] = from[done];
        }
    } else {
        for (size_t i = 0; i < length; ++i) {
            out[i] = from[i];
        }
    }
}

// Decodes a coded body into out[0, size); history = bytes before out that
// matches may reach.
bool decode_body(const uint8_t* body, size_t body_size, uint8_t* out, size_t size, size_t history,
                 MdHuffmanTree& model) {
    const CodeTables& t = g_tables;
    BitReader reader;
    reader.reset(body, body_size);
    uint8_t* o = out;
    uint8_t* const end = out + size;
    for (;;) {
        // decode handles escapes and symbol counting itself; a negative value marks a doubled
        // escape or a symbol outside the alphabet.
        const int symbol = model.decode(reader);
        if (symbol < 0 || reader.overrun()) {
            return false;
        }
        if (symbol < 256) {
            // size is exact, so a literal past the end makes the block invalid.
            if (o == end) {
                return false;
            }
            *o++ = static_cast<uint8_t>(symbol);
            continue;
        }
        if (symbol >= kEscape) {
            return false;
        }
        // For example, symbol 403 = 256 + 9 * 16 + 3 gives length code 3 and distance code 9.
        const int length_code = symbol & 15;
        const int distance_code = (symbol - 256) >> 4;
        const uint32_t length_value =
            t.length_base[length_code] + reader.read(kLengthExtra[length_code]);
        // The end marker is tested before any distance is read, so the encoder's distance bits
        // after it are never consumed.
        if (length_value == kEndOfBlock) {
            break;
        }
        const uint32_t distance_value =
            t.distance_base[distance_code] + reader.read(kDistanceExtra[distance_code]);
        if (reader.overrun()) {
            return false;
        }
        // The rest of the output is raw bytes starting at the next byte boundary after the marker;
        // the body must hold at least that many bytes, and any extra is ignored.
        if (length_value == kStoredTail) {
            const size_t at = (reader.bits_consumed() + 7) / 8;
            const size_t left = static_cast<size_t>(end - o);
            if (at > body_size || body_size - at < left) {
                return false;
            }
            std::memcpy(o, body + at, left);
            o = end;
            break;
        }
        // Values are stored as length - 4 and distance - 1. history lets a distance reach back
        // into earlier blocks before out.
        const size_t length = size_t{length_value} + 4;
        const size_t distance = size_t{distance_value} + 1;
        if (length > static_cast<size_t>(end - o) ||
            distance > history + static_cast<size_t>(o - out)) {
            return false;
        }
        copy_match(o, distance, length);
        o += length;
    }
    return o == end;
}

// Writes fields least significant bit first into 32-bit little-endian words.
class BitWriter {
public:
    explicit BitWriter(uint8_t* out) : start_(out), out_(out) {}
    // Holds fewer than 32 bits between calls, and a field is at most 30 bits wide, so held_ never
    // exceeds 62 bits.
    void put(uint32_t value, int bits) {
        if (bits == 0) {
            return;
        }
        held_ |= static_cast<uint64_t>(value & ((uint64_t{1} << bits) - 1)) << count_;
        count_ += bits;
        if (count_ >= 32) {
            store_le32(out_, static_cast<uint32_t>(held_));
            out_ += 4;
            held_ >>= 32;
            count_ -= 32;
        }
    }
    // Writes the leftover bits as ceil(count_ / 8) bytes, which byte-aligns the output; the stored
    // tail relies on this.
    void flush() {
        while (count_ > 0) {
            *out_++ = static_cast<uint8_t>(held_);
            held_ >>= 8;
            count_ -= 8;
        }
        count_ = 0;
        held_ = 0;
    }
    size_t written() const { return static_cast<size_t>(out_ - start_); }

private:
    uint8_t* start_;
    uint8_t* out_;
    uint64_t held_ = 0;
    int count_ = 0;
};

class SymbolWriter {
public:
    SymbolWriter(BitWriter& bits, MdHuffmanTree& model) : bits_(bits), model_(model) {}

    // The order must match HuffmanTreeT::decode: the escape is coded with the old tables, then 3
    // bits of mode, then the symbol with the new tables. If a mode-1 rebuild fails, the counts are
    // reset and mode 7 tells the decoder to reset and rebuild with mode 0.
    void symbol(int s) {
        if (--model_.countdown == 0) {
            bits_.put(model_.codes[kEscape], model_.lengths[kEscape]);
            if (plumet::build_htree(model_, 1) == 0) {
                bits_.put(1, 3);
            } else {
                plumet::huffman_reset_counts(model_);
                plumet::build_htree(model_, 0);
                bits_.put(7, 3);
            }
            model_.countdown = kRebuildInterval;
        }
        ++model_.counts[s];
        bits_.put(model_.codes[s], model_.lengths[s]);
    }

    void literal(uint8_t byte) { symbol(byte); }

    // length_value = length - 4, distance_value = distance - 1.
    void match(uint32_t length_value, uint32_t distance_value) {
        const CodeTables& t = g_tables;
        // Code 14 ends at 306, so every length value of 4096 or more takes code 15.
        const int lc = length_value < 4096 ? t.length_code[length_value] : 15;
        int dc;
        // Same three bucket ranges as distance_code in build_tables.
        if (distance_value < 512) {
            dc = t.distance_code[distance_value];
        } else if (distance_value < 0x20000) {
            dc = t.distance_code[(distance_value >> 8) + 512];
        } else {
            dc = t.distance_code[(distance_value >> 16) + 1024];
        }
        symbol(256 + dc * 16 + lc);
        bits_.put(length_value - t.length_base[lc], kLengthExtra[lc]);
        bits_.put(distance_value - t.distance_base[dc], kDistanceExtra[dc]);
    }

private:
    BitWriter& bits_;
    MdHuffmanTree& model_;
};

// Yields an index below 0x400000.
inline uint32_t hash_of(uint32_t word) {
    return ((word >> 9) ^ (word >> 13) ^ word) & 0x3fffff;
}

// Codes data[0, size) into out (after the header); positions in the hash
// table are offsets from base, data sitting at base + offset.
size_t compress_body(const uint8_t* base, uint32_t offset, size_t size, uint8_t* out,
                     md_state_compress_woc* state) {
    const uint8_t* data = base + offset;
    md_hash_entry* hash = state->hash;
    BitWriter bits(out);
    SymbolWriter writer(bits, state->model);
    // A single bit shifted right once per literal reaches bit 0 after about 32 literals in a row;
    // only then is the stored-tail test made. A match restarts the count.
    uint32_t control = 0x80000000u;
    size_t p = 0;
    // The last 4 bytes are always literals, which keeps load_le32 inside the block.
    const size_t limit = size > 4 ? size - 4 : 0;
    bool stored_tail = false;
    while (p < limit) {
        const uint32_t word = load_le32(data + p);
        md_hash_entry& entry = hash[hash_of(word)];
        const md_hash_entry previous = entry;
        // Positions are stored plus one, so 0 marks an empty entry.
        entry = md_hash_entry{word, static_cast<uint32_t>(offset + p + 1)};
        // Equal words guard against hash collisions, and the match is then extended byte by byte,
        // possibly reaching into earlier blocks in the buffer.
        if (previous.position != 0 && previous.word == word) {
            const uint8_t* ref = base + (previous.position - 1);
            const size_t left = size - p;
            size_t length = 4;
            while (length < left && data[p + length] == ref[length]) {
                ++length;
            }
            writer.match(static_cast<uint32_t>(length - 4),
                         static_cast<uint32_t>(data + p - ref - 1));
            // Re-indexes the positions inside the match whose 4-byte word lies wholly within it.
            for (size_t q = p + 1; q + 5 <= p + length; ++q) {
                hash[hash_of(load_le32(data + q))] =
                    md_hash_entry{load_le32(data + q), static_cast<uint32_t>(offset + q + 1)};
            }
            p += length;
            control = 0x80000000u;
            continue;
        }
        if (control & 1) {
            // Past half the block, coding stops paying off once the output exceeds p - p/32. At p
            // = 1000 that threshold is 969 bytes. written() counts only full 32-bit words.
            if (p > size / 2 && p - (p >> 5) < bits.written()) {
                stored_tail = true;
                break;
            }
            control = 0x80000000u;
        }
        control >>= 1;
        writer.literal(data[p]);
        ++p;
    }
    // The marker goes first, then a flush to a byte boundary, then the rest of the input raw,
    // which is where decode_body looks.
    if (stored_tail) {
        writer.match(kStoredTail, kMarkerDistance);
        bits.flush();
        const size_t at = bits.written();
        std::memcpy(out + at, data + p, size - p);
        return at + (size - p);
    }
    for (; p < size; ++p) {
        writer.literal(data[p]);
    }
    writer.match(kEndOfBlock, kMarkerDistance);
    bits.flush();
    return bits.written();
}

template <class State>
State* new_state() {
    // calloc zeroes the counter, model and pointers; if the buffer allocation fails, the state is
    // freed as well.
    State* state = static_cast<State*>(std::calloc(1, sizeof(State)));
    if (state == nullptr) {
        return nullptr;
    }
    state->buffer = static_cast<uint8_t*>(std::malloc(MD_STREAMING_BUFFER));
    if (state->buffer == nullptr) {
        std::free(state);
        return nullptr;
    }
    return state;
}

}  // namespace

// Idempotent; the lock orders it against md_uninit.
int md_init() {
    std::lock_guard<std::mutex> guard(g_tables_lock);
    if (!g_tables_ready.load(std::memory_order_acquire)) {
        build_tables(g_tables);
        g_tables_ready.store(true, std::memory_order_release);
    }
    return 0;
}

// Only clears the ready flag, so block calls fail until md_init runs again; the tables stay as
// built.
void md_uninit() {
    std::lock_guard<std::mutex> guard(g_tables_lock);
    g_tables_ready.store(false, std::memory_order_release);
}

// An existing state is reused: its counter and model are reset, and its buffer contents stay in
// place.
int md_decompress_state_init(md_state_decompress_woc** state) {
    if (state == nullptr) {
        return -1;
    }
    if (*state == nullptr) {
        *state = new_state<md_state_decompress_woc>();
        if (*state == nullptr) {
            return -1;
        }
    }
    (*state)->stream_counter = 0;
    return plumet::huffman_tree_init((*state)->model, 1, kSymbols);
}

void md_decompress_state_free(md_state_decompress_woc** state) {
    if (state == nullptr || *state == nullptr) {
        return;
    }
    std::free((*state)->buffer);
    std::free(*state);
    *state = nullptr;
}

int md_decompress_state_reset(md_state_decompress_woc** state) {
    md_decompress_state_free(state);
    return md_decompress_state_init(state);
}

int md_compress_state_init(md_state_compress_woc** state) {
    if (state == nullptr) {
        return -1;
    }
    if (*state == nullptr) {
        md_state_compress_woc* fresh = new_state<md_state_compress_woc>();
        if (fresh == nullptr) {
            return -1;
        }
        fresh->hash =
            static_cast<md_hash_entry*>(std::calloc(MD_HASH_ENTRIES, sizeof(md_hash_entry)));
        if (fresh->hash == nullptr) {
            std::free(fresh->buffer);
            std::free(fresh);
            return -1;
        }
        *state = fresh;
    } else {
        // A reused state clears its hash, so no match can point into the previous stream.
        std::memset((*state)->hash, 0, MD_HASH_ENTRIES * sizeof(md_hash_entry));
    }
    (*state)->stream_counter = 0;
    return plumet::huffman_tree_init((*state)->model, 0, kSymbols);
}

void md_compress_state_free(md_state_compress_woc** state) {
    if (state == nullptr || *state == nullptr) {
        return;
    }
    std::free((*state)->hash);
    std::free((*state)->buffer);
    std::free(*state);
    *state = nullptr;
}

int md_compress_state_reset(md_state_compress_woc** state) {
    md_compress_state_free(state);
    return md_compress_state_init(state);
}

// Bit 2 of the flags selects the 9-byte header with 32-bit sizes; otherwise the sizes are the
// single bytes 1 and 2.
uint32_t md_block_size(const uint8_t* block) {
    return (block[0] & 2) ? load_le32(block + 1) : block[1];
}

uint32_t md_uncompressed_size(const uint8_t* block) {
    return (block[0] & 2) ? load_le32(block + 5) : block[2];
}

int64_t md_setting(int which) {
    switch (which) {
        case 0:
            return MD_HASH_ENTRIES;
        case 1:
            return static_cast<int64_t>(sizeof(md_state_compress_woc));
        case 2:
            return static_cast<int64_t>(sizeof(md_state_decompress_woc));
        case 3:
            return MD_STREAMING_BUFFER;
        case 4:
            return 0;
        default:
            return -1;
    }
}

// Header plus twice the input plus 64 bytes of slack.
size_t md_compress_bound(size_t size) {
    return MD_HEADER_SIZE + 2 * size + 64;
}

int64_t md_decompress_woc(const uint8_t* block, size_t block_size, uint8_t* destination,
                          size_t capacity, md_state_decompress_woc* state) {
    if (block == nullptr || state == nullptr || block_size < MD_HEADER_SIZE ||
        !g_tables_ready.load(std::memory_order_acquire)) {
        return -1;
    }
    // The short header form keeps its sizes elsewhere; this decoder reads
    // only the 9-byte form.
    if ((block[0] & 2) == 0) {
        return -1;
    }
    const size_t total = load_le32(block + 1);
    const size_t size = load_le32(block + 5);
    if (total < MD_HEADER_SIZE || total > block_size || size > capacity || size > kMaxBlockBytes ||
        (size > 0 && destination == nullptr)) {
        return -1;
    }
    const uint8_t* body = block + MD_HEADER_SIZE;
    const size_t body_size = total - MD_HEADER_SIZE;

    uint8_t* out;
    size_t history;
    const Placement placement = place(state->stream_counter, size);
    if (placement == Placement::kSlideThenAppend) {
        // Keeps the newest counter - kSlide bytes at the start of the buffer.
        std::memmove(state->buffer, state->buffer + kSlide, state->stream_counter - kSlide);
        state->stream_counter -= kSlide;
    }
    // A block decoded without history goes straight to destination; otherwise it is decoded into
    // the buffer after the history and copied out.
    if (placement == Placement::kNoHistory) {
        out = destination;
        history = 0;
    } else {
        out = state->buffer + state->stream_counter;
        history = state->stream_counter;
    }

    bool ok;
    // Bit 1 of the flags selects a coded body; otherwise the body is stored bytes, and any extra
    // is ignored.
    if (block[0] & 1) {
        ok = decode_body(body, body_size, out, size, history, state->model);
    } else {
        ok = body_size >= size;
        if (ok && size > 0) {
            std::memcpy(out, body, size);
        }
    }
    if (!ok) {
        return -1;
    }
    // A block decoded without history leaves the counter at 0, so the next block starts a new
    // history.
    if (placement == Placement::kNoHistory) {
        state->stream_counter = 0;
    } else {
        if (size > 0) {
            std::memcpy(destination, out, size);
        }
        state->stream_counter += size;
    }
    return static_cast<int64_t>(size);
}

size_t md_compress_woc(const uint8_t* source, uint8_t* destination, size_t size,
                       md_state_compress_woc* state) {
    if (size == 0 || size > kMaxBlockBytes || state == nullptr || source == nullptr ||
        destination == nullptr || !g_tables_ready.load(std::memory_order_acquire)) {
        return 0;
    }
    const Placement placement = place(state->stream_counter, size);
    md_hash_entry* hash = state->hash;
    if (placement == Placement::kSlideThenAppend) {
        std::memmove(state->buffer, state->buffer + kSlide, state->stream_counter - kSlide);
        state->stream_counter -= kSlide;
        for (uint32_t i = 0; i < MD_HASH_ENTRIES; ++i) {
            if (hash[i].position == 0) {
                continue;
            }
            // Positions are stored plus one: entries pointing into the dropped first kSlide bytes
            // are cleared, and the rest are moved down by kSlide.
            if (hash[i].position - 1 < kSlide) {
                hash[i] = md_hash_entry{0, 0};
            } else {
                hash[i].position -= kSlide;
            }
        }
    }
    uint8_t* out = destination + MD_HEADER_SIZE;
    size_t body;
    // Without history, positions are relative to source, so the hash is cleared before coding and
    // again after, leaving no entry that points into the buffer.
    if (placement == Placement::kNoHistory) {
        std::memset(hash, 0, MD_HASH_ENTRIES * sizeof(md_hash_entry));
        body = compress_body(source, 0, size, out, state);
        std::memset(hash, 0, MD_HASH_ENTRIES * sizeof(md_hash_entry));
        state->stream_counter = 0;
    } else {
        const uint32_t offset = static_cast<uint32_t>(state->stream_counter);
        std::memcpy(state->buffer + offset, source, size);
        body = compress_body(state->buffer, offset, size, out, state);
        state->stream_counter += size;
    }
    uint8_t flags = MD_FLAGS_CODED;
    if (body == 0) {
        flags = MD_FLAGS_STORED;
        std::memcpy(out, source, size);
        body = size;
    }
    // Header layout: flags, then the total block size and the uncompressed size, both
    // little-endian 32-bit.
    destination[0] = flags;
    store_le32(destination + 1, static_cast<uint32_t>(MD_HEADER_SIZE + body));
    store_le32(destination + 5, static_cast<uint32_t>(size));
    return MD_HEADER_SIZE + body;
}
