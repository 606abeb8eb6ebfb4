/*
 * Keeps the ring as two offsets into a block of capacity + 1 bytes. An offset equal to allocated_
 * means "at the end", and the next copy continues from offset 0. Every copy splits into at most
 * two memcpy calls, one up to the end of the block and one from its start. Put and Seek move only
 * write_, RawGet and Erase move only read_, and Resize unwraps the data through RawGet.
 */
#include "Torvin/ECLoopBuffer.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

// The + 1 is the spare byte that tells full from empty; a negative capacity leaves allocated_
// below 1, so Init fails.
ECLoopBuffer::ECLoopBuffer(long capacity) : allocated_(capacity + 1) {}

ECLoopBuffer::~ECLoopBuffer() {
    free(storage_);
}

bool ECLoopBuffer::Init() {
    if (allocated_ < 1) {
        return false;
    }
    char* block = static_cast<char*>(malloc(allocated_));
    if (block == nullptr) {
        return false;
    }
    // Calling Init again frees the old block and drops whatever data it held.
    free(storage_);
    storage_ = block;
    read_ = write_ = 0;
    return true;
}

long ECLoopBuffer::Size() const {
    return allocated_ - 1;
}

long ECLoopBuffer::DataSize() const {
    if (storage_ == nullptr) {
        return 0;
    }
    // Example with capacity 7 (allocated_ 8): read_ 6 and write_ 2 give 8 - (6 - 2) = 4 bytes, at
    // offsets 6, 7, 0 and 1.
    return write_ >= read_ ? write_ - read_ : allocated_ - (read_ - write_);
}

long ECLoopBuffer::FreeSize() const {
    if (storage_ == nullptr) {
        return 0;
    }
    // This is always the capacity minus DataSize; with the same offsets, 6 - 2 - 1 = 3 bytes are
    // free.
    return write_ < read_ ? read_ - write_ - 1 : allocated_ - (write_ - read_) - 1;
}

long ECLoopBuffer::Put(const void* data, long n) {
    if (data == nullptr || n <= 0) {
        return 0;
    }
    long count = std::min(n, FreeSize());
    if (count <= 0) {
        return 0;
    }
    const char* in = static_cast<const char*>(data);
    // first is what fits before the end of the block; with write_ already at the end it is 0, and
    // all count bytes go to the start.
    long first = std::min(count, allocated_ - write_);
    memcpy(storage_ + write_, in, first);
    if (count > first) {
        memcpy(storage_, in + first, count - first);
        write_ = count - first;
    } else {
        write_ += first;
    }
    return count;
}

void ECLoopBuffer::CopyOut(long from, void* out, long count) const {
    char* to = static_cast<char*>(out);
    long first = std::min(count, allocated_ - from);
    memcpy(to, storage_ + from, first);
    if (count > first) {
        memcpy(to + first, storage_, count - first);
    }
}

// Example with allocated_ 8: from 6 and count 4 give first 2 and the result 2; count 2 gives 8,
// the end position, not 0.
long ECLoopBuffer::Advance(long from, long count) const {
    long first = std::min(count, allocated_ - from);
    return count > first ? count - first : from + first;
}

long ECLoopBuffer::RawPeek(void* out, long n) const {
    if (out == nullptr || n <= 0) {
        return 0;
    }
    long count = std::min(n, DataSize());
    if (count > 0) {
        CopyOut(read_, out, count);
    }
    return count;
}

long ECLoopBuffer::RawGet(void* out, long n) {
    long count = RawPeek(out, n);
    if (count > 0) {
        read_ = Advance(read_, count);
    }
    return count;
}

void ECLoopBuffer::Erase(long n) {
    if (n < 1) {
        return;
    }
    long count = std::min(n, DataSize());
    if (count > 0) {
        read_ = Advance(read_, count);
    }
}

void ECLoopBuffer::Reset() {
    read_ = write_ = 0;
}

char* ECLoopBuffer::GetRPtr(long& length) {
    length = 0;
    if (storage_ == nullptr || read_ == write_) {
        return nullptr;
    }
    if (write_ > read_) {
        length = write_ - read_;
        return storage_ + read_;
    }
    // write_ is below read_: only the part up to the end is returned, and the part at the start
    // comes from a later call after Erase.
    if (read_ < allocated_) {
        length = allocated_ - read_;
        return storage_ + read_;
    }
    // The read position stands at the end: the data starts at the beginning.
    length = write_;
    return length > 0 ? storage_ : nullptr;
}

char* ECLoopBuffer::GetWPtr(long& length) {
    length = 0;
    if (storage_ == nullptr) {
        return nullptr;
    }
    // Empty buffer: if write_ lies inside the block, the span runs from it to the end; otherwise
    // it starts at 0 and covers the whole capacity.
    if (read_ == write_) {
        if (write_ > 0 && write_ < allocated_) {
            length = allocated_ - write_;
            return storage_ + write_;
        }
        length = allocated_ - 1;
        return length > 0 ? storage_ : nullptr;
    }
    if (write_ < read_) {
        length = read_ - write_ - 1;
        if (length <= 0) {
            length = 0;
            return nullptr;
        }
        return storage_ + write_;
    }
    // With read_ at 0 the last byte of the block stays out of the span, or write_ would land on
    // read_ and a full buffer would read as empty.
    long tail = allocated_ - write_ - (read_ == 0 ? 1 : 0);
    if (tail > 0) {
        length = tail;
        return storage_ + write_;
    }
    // write_ is at the end, so the span moves to the start and stops one byte short of read_.
    long head = read_ - 1;
    if (head > 0) {
        length = head;
        return storage_;
    }
    return nullptr;
}

void ECLoopBuffer::Seek(long n) {
    long count = std::min(n, FreeSize());
    if (count <= 0) {
        return;
    }
    if (write_ < read_) {
        write_ += count;
        return;
    }
    long end = write_ + count;
    if (end > allocated_) {
        // Written through the span at the beginning, or across the end.
        write_ = std::min(end - allocated_, read_ - 1);
    } else {
        write_ = end;
    }
}

bool ECLoopBuffer::Resize(long capacity) {
    if (capacity <= 0 || capacity < DataSize()) {
        return false;
    }
    char* block = static_cast<char*>(malloc(capacity + 1));
    if (block == nullptr) {
        return false;
    }
    // RawGet copies in read order, so the data lands unwrapped at offset 0 of the new block, and
    // write_ becomes its length.
    long held = RawGet(block, DataSize());
    free(storage_);
    storage_ = block;
    allocated_ = capacity + 1;
    read_ = 0;
    write_ = held;
    return true;
}
