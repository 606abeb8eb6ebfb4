// The reassembly buffer of one connection of the daemon socket: header and
// body bytes of the current frame, always followed by a zero byte so that the
// body can be parsed in place. It grows with a large frame and gives that
// memory back once the frame is consumed, so that one large frame does not
// cost its size for the rest of a long connection.
#pragma once

#include <cstdint>

#include "PellowProtocol.h"

namespace pellow {

class MsgReadBuffer {
public:
    // What every connection holds, and what the common small frame fits in.
    static constexpr uint32_t kSmallCapacity = 4096;
    // A buffer grown past this is taken back to kSmallCapacity once its frame
    // is consumed; up to it, the grown buffer is kept for the next frames.
    static constexpr uint32_t kKeptCapacity = 64 * 1024;

    MsgReadBuffer();  // throws std::bad_alloc
    ~MsgReadBuffer();
    MsgReadBuffer(const MsgReadBuffer&) = delete;
    MsgReadBuffer& operator=(const MsgReadBuffer&) = delete;

    bool is_header_complete() const { return m_offset >= sizeof(pellow_json_msg_header); }
    // Throws std::out_of_range for a header length over the limit.
    bool is_complete() const;
    // Where the next bytes go and how many fit now: at most the rest of the
    // frame, and no more than the buffer holds, which grows as the body
    // arrives (0 when it could not grow). Throws std::out_of_range like
    // is_complete.
    void get_read_param(uint8_t** buffer, uint32_t* length);
    bool extend_enough_capacity(uint32_t n);
    void append(uint32_t n);
    const uint8_t* get_buffer() const;
    const pellow_json_msg_header* header() const {
        return reinterpret_cast<const pellow_json_msg_header*>(m_buffer);
    }
    const char* body() const { return reinterpret_cast<const char*>(m_buffer) + 8; }
    // Ready for the next frame's header; a buffer grown past kKeptCapacity
    // goes back to kSmallCapacity.
    void reset_for_new_msg();
    uint32_t capacity() const { return m_capacity; }
    uint32_t offset() const { return m_offset; }

private:
    uint32_t checked_length() const;
    uint8_t* m_buffer = nullptr;
    uint32_t m_capacity = kSmallCapacity;
    uint32_t m_offset = 0;
};

}  // namespace pellow
