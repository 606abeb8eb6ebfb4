// Min-deflate: LZ77 blocks whose symbols go through the adaptive Huffman
// model, decompressed as a stream: consecutive blocks share an 8 MiB history
// so that a match may reach back into earlier blocks. Compressor and
// decompressor take the same buffer decisions block by block.
#pragma once

#include <cstddef>
#include <cstdint>

#include "plz/common/HuffmanTree.h"

constexpr uint32_t MD_STREAMING_BUFFER = 0x800000;
constexpr uint32_t MD_HASH_ENTRIES = 0x400000;
constexpr size_t MD_HEADER_SIZE = 9;
constexpr uint8_t MD_FLAGS_CODED = 0x73;
constexpr uint8_t MD_FLAGS_STORED = 0x72;

struct md_state_decompress_woc {
    uint8_t* buffer;  // MD_STREAMING_BUFFER bytes
    uint64_t stream_counter;
    plumet::MdHuffmanTree model;
};

struct md_hash_entry {
    uint32_t word;
    uint32_t position;  // buffer offset + 1; 0: none
};

struct md_state_compress_woc {
    uint8_t* buffer;
    uint64_t stream_counter;
    md_hash_entry* hash;  // MD_HASH_ENTRIES
    plumet::MdHuffmanTree model;
};

// Builds the length and distance tables once per process; 0.
int md_init();
void md_uninit();

int md_decompress_state_init(md_state_decompress_woc** state);
void md_decompress_state_free(md_state_decompress_woc** state);
int md_decompress_state_reset(md_state_decompress_woc** state);
int md_compress_state_init(md_state_compress_woc** state);
void md_compress_state_free(md_state_compress_woc** state);
int md_compress_state_reset(md_state_compress_woc** state);

// Decompresses one block of block_size readable bytes into destination
// (capacity bytes). The uncompressed size, or -1 for a block that does not
// fit its own header, the destination or the history.
int64_t md_decompress_woc(const uint8_t* block, size_t block_size, uint8_t* destination,
                          size_t capacity, md_state_decompress_woc* state);

// Compresses size bytes (1 to 2^30 - 1) into destination, which holds
// md_compress_bound(size) bytes; the block size, 0 for a size out of range.
size_t md_compress_woc(const uint8_t* source, uint8_t* destination, size_t size,
                       md_state_compress_woc* state);
size_t md_compress_bound(size_t size);

// Header fields (the short form keeps them in bytes 1 and 2); the caller
// has at least MD_HEADER_SIZE bytes.
uint32_t md_block_size(const uint8_t* block);
uint32_t md_uncompressed_size(const uint8_t* block);

// 0: hash entries, 1: compressor state bytes, 2: decompressor state bytes,
// 3: history bytes, 4: 0; others -1.
int64_t md_setting(int which);
