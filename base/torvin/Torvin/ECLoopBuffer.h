// Circular byte buffer of fixed capacity: the send and receive buffers of the
// agent link and of the local agent's socket connections. Bytes are put at the
// write position and taken at the read position; both wrap around the end of
// the storage. One byte of the storage always stays free, so equal positions
// mean empty. Copying calls (Put, RawPeek, RawGet) move as many bytes as fit or
// exist and return the count; the span calls (GetRPtr, GetWPtr) let a socket
// read or write go straight into or out of the storage, followed by Erase or
// Seek. The buffer grows only through Resize. It has no lock: the owner
// serialises access.
#pragma once

class ECLoopBuffer {
public:
    // Nothing is allocated until Init.
    explicit ECLoopBuffer(long capacity);
    virtual ~ECLoopBuffer();
    ECLoopBuffer(const ECLoopBuffer&) = delete;
    ECLoopBuffer& operator=(const ECLoopBuffer&) = delete;

    // Allocates the storage; false when that fails (or for a negative capacity).
    bool Init();

    long Size() const;      // the capacity
    long DataSize() const;  // bytes held
    long FreeSize() const;  // bytes that can still be put

    // Copies min(n, FreeSize()) bytes in; returns the count.
    long Put(const void* data, long n);
    // Copies min(n, DataSize()) bytes out without consuming them; returns the count.
    long RawPeek(void* out, long n) const;
    // Like RawPeek, and consumes the bytes copied.
    long RawGet(void* out, long n);
    // Discards min(n, DataSize()) bytes; nothing for n below 1.
    void Erase(long n);
    // Drops all data.
    void Reset();

    // The contiguous readable span at the read position (null and 0 when empty).
    char* GetRPtr(long& length);
    // The contiguous writable span (null and 0 when there is none); the spare
    // byte is never part of it.
    char* GetWPtr(long& length);
    // Commits n bytes written through GetWPtr (at most FreeSize()).
    void Seek(long n);

    // Moves the data into new storage of the given capacity, unwrapped. False
    // for a capacity of 0 or less, below DataSize(), or when allocation fails;
    // the buffer is then unchanged.
    bool Resize(long capacity);

private:
    // Copies count bytes starting at offset from into out, across the wrap.
    void CopyOut(long from, void* out, long count) const;
    // The read offset after consuming count bytes from it.
    long Advance(long from, long count) const;

    char* storage_ = nullptr;
    long allocated_;  // capacity + 1
    // Offsets into the storage, 0 .. allocated_ (allocated_ is "at the end").
    long write_ = 0;
    long read_ = 0;
};
