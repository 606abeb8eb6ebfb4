#include "MsgReadBuffer.h"

#include <cassert>
#include <cstdlib>
#include <cstring>
#include <new>
#include <stdexcept>

#include "PellowLog.h"

namespace pellow {

MsgReadBuffer::MsgReadBuffer() {
    m_buffer = static_cast<uint8_t*>(malloc(static_cast<size_t>(m_capacity) + 1));
    if (m_buffer == nullptr) {
        PELLOW_LOGE("allocate memory failed, len=%d", static_cast<int>(m_capacity + 1));
        throw std::bad_alloc();
    }
    m_buffer[0] = 0;
}

MsgReadBuffer::~MsgReadBuffer() {
    free(m_buffer);
}

uint32_t MsgReadBuffer::checked_length() const {
    uint32_t length = header()->length;
    if (length > PELLOW_HEADER_LENGTH_MAX) {
        throw std::out_of_range("msg_header->length is inavlid");
    }
    return length;
}

bool MsgReadBuffer::is_complete() const {
    if (!is_header_complete()) {
        return false;
    }
    uint32_t complete_length = checked_length() + 8;
    assert(m_offset <= complete_length && "m_offset <= complete_length");
    return m_offset == complete_length;
}

void MsgReadBuffer::get_read_param(uint8_t** buffer, uint32_t* length) {
    if (!is_header_complete()) {
        *buffer = m_buffer + m_offset;
        *length = 8 - m_offset;
        return;
    }
    uint32_t complete_length = checked_length() + 8;
    // The header only announces a length: the buffer grows with the bytes that
    // actually come, doubling, so that a peer cannot make us hold megabytes
    // for a frame it never sends.
    if (m_offset == m_capacity && m_capacity < complete_length) {
        uint32_t next = m_capacity > complete_length / 2 ? complete_length : m_capacity * 2;
        if (!extend_enough_capacity(next)) {
            *buffer = m_buffer + m_offset;
            *length = 0;
            return;
        }
    }
    *buffer = m_buffer + m_offset;
    *length = (complete_length < m_capacity ? complete_length : m_capacity) - m_offset;
}

bool MsgReadBuffer::extend_enough_capacity(uint32_t n) {
    assert(n != 0 && "length != 0");
    if (m_capacity >= n) {
        return true;
    }
    auto* grown = static_cast<uint8_t*>(realloc(m_buffer, static_cast<size_t>(n) + 1));
    if (grown == nullptr) {
        PELLOW_LOGE("realloc memory failed, len=%u", n);
        return false;
    }
    m_buffer = grown;
    m_capacity = n;
    return true;
}

void MsgReadBuffer::append(uint32_t n) {
    assert(m_offset + n <= m_capacity && "append beyond capacity");
    m_offset += n;
    m_buffer[m_offset] = 0;
}

const uint8_t* MsgReadBuffer::get_buffer() const {
    assert(is_complete());
    return m_buffer;
}

void MsgReadBuffer::reset_for_new_msg() {
    const uint32_t used = m_offset;
    m_offset = 0;
    if (m_capacity > kKeptCapacity) {
        // A fresh small block rather than realloc, which may copy what the
        // large frame left; without one the large block serves on.
        auto* small = static_cast<uint8_t*>(malloc(static_cast<size_t>(kSmallCapacity) + 1));
        if (small != nullptr) {
            free(m_buffer);
            m_buffer = small;
            m_capacity = kSmallCapacity;
            m_buffer[0] = 0;
            return;
        }
        PELLOW_LOGE("allocate memory failed, len=%u: the large buffer is kept", kSmallCapacity + 1);
    }
    // Only what this message used: the rest was never written.
    memset(m_buffer, 0, static_cast<size_t>(used) + 1);
}

}  // namespace pellow
