/*
 * Implements the byte channel, the framed virtual channel built on it, and the manager that owns
 * the table of device channels. Incoming bytes reach the manager's handle_data, which reads the
 * 16-byte header and, for a data frame, lends the payload to the owning channel through put_data;
 * put_data calls on_read, which drains the bytes with recv_data. Outgoing payloads get a header in
 * VirtualChannel::send_data and leave through the writer set with register_wirte. The manager's
 * connected flag gates both registration and sending. A keep-alive timer sends a heartbeat on
 * every channel and drops any channel whose counter reaches the limit.
 */
#include "VirtualChannel.h"

#include <cassert>
#include <cstring>
#include <new>

#include "PellowLog.h"

namespace pellow {

Channel::Channel(uint64_t id, uint64_t usb_speed_support)
    : m_usb_speed_support(usb_speed_support), m_id(id) {
    (void)m_redir_protocol;
    (void)m_channel_type;
}

// Lends the buffer to on_read for the span of one call. m_data, m_total and m_residue_len describe
// the buffer only until on_read returns, and the pointer is cleared afterwards. on_read must
// consume every byte, which the assert checks in debug builds. A zero-length call still runs
// on_read, with nothing to read.
void Channel::put_data(const uint8_t* data, int len) {
    if (data == nullptr || len < 0) {
        PELLOW_LOGE("param invalid, data=%p, data_len=%d", static_cast<const void*>(data), len);
        return;
    }
    m_data = data;
    m_total = len;
    m_residue_len = static_cast<uint32_t>(len);
    on_read();
    assert(m_residue_len == 0 && "m_residue_len == 0");
    m_data = nullptr;
}

// Copies the next min(len, residue) bytes of the lent buffer, starting at offset total - residue.
// Example: after put_data with 10 bytes, recv_data(dst, 4) copies bytes 0..3 and leaves a residue
// of 6. A second call with 8 copies bytes 4..9 and returns 6, and a third call returns 0.
int Channel::recv_data(uint8_t* dst, int len) {
    if (dst == nullptr || len < 0) {
        PELLOW_LOGE("param invalid, data=%p, data_len=%d", static_cast<void*>(dst), len);
        return 0;
    }
    uint32_t count =
        m_residue_len < static_cast<uint32_t>(len) ? m_residue_len : static_cast<uint32_t>(len);
    if (count > 0) {
        memcpy(dst, m_data + (m_total - static_cast<int>(m_residue_len)), count);
    }
    m_residue_len -= count;
    return static_cast<int>(count);
}

// Returns len on success and 0 on bad arguments. It returns PELLOW_ERR_NO_CONNECTION when the
// channel is not connected, when no writer is registered, or when the writer returns anything but
// 0. A zero result from the writer is counted as all len bytes written.
int Channel::send_data(const uint8_t* data, int len) {
    if (data == nullptr || len < 0) {
        PELLOW_LOGE("param invalid, data=%p, data_len=%d", static_cast<const void*>(data), len);
        return 0;
    }
    if (!is_connected() || m_write == nullptr) {
        return PELLOW_ERR_NO_CONNECTION;
    }
    int ret = m_write(m_write_ctx, const_cast<uint8_t*>(data), len);
    if (ret != 0) {
        PELLOW_LOGE("write failed, data_len=%d, ret=%d", len, ret);
        return PELLOW_ERR_NO_CONNECTION;
    }
    return len;
}

// A null writer is rejected, and any earlier writer and context stay in place.
void Channel::register_wirte(void* ctx, libpellow_write_fn fn) {
    if (fn == nullptr) {
        PELLOW_LOGE("param invalid, write_fn can't be null");
        return;
    }
    m_write_ctx = ctx;
    m_write = fn;
}

VirtualChannel::VirtualChannel(uint64_t id, uint64_t usb_speed_support,
                               std::shared_ptr<VirtualChannelManager> manager)
    : Channel(id, usb_speed_support), m_manager(std::move(manager)) {}

// The connection state follows the manager, not the base flag, so a channel with no manager is
// never connected.
bool VirtualChannel::is_connected() {
    return m_manager && m_manager->is_connected();
}

// When the manager is connected, this also sets the base class's own flag. Otherwise nothing
// changes and PELLOW_ERR_FAILED is returned.
int VirtualChannel::try_connect() {
    if (is_connected()) {
        PELLOW_LOGI("virtual channel try connect success");
        Channel::on_connected();
        return 0;
    }
    PELLOW_LOGI("virtual channel try connect failed, the entity channel is not connected");
    return PELLOW_ERR_FAILED;
}

// Builds one frame in the reusable send buffer: a header of version, opcode, this channel's device
// id, payload length and status, all big-endian, then the payload. The mutex serialises senders
// because they share that buffer. A null data pointer sends a header-only frame. The result is the
// payload length, not the frame length, or a negative error. Example: len 100 gives a 116-byte
// frame with 100 stored at offset 8.
int VirtualChannel::send_data(uint16_t opcode, uint32_t status, const uint8_t* data, int len) {
    std::lock_guard<std::mutex> lock(m_send_mutex);
    if (data == nullptr) {
        len = 0;
    }
    if (len < 0) {
        PELLOW_LOGE("param invalid, len=%d", len);
        return PELLOW_ERR_PARAM;
    }
    size_t total = static_cast<size_t>(len) + kVchannelHeaderSize;
    // The buffer only grows, so a later, smaller frame reuses the larger allocation.
    if (m_send_buffer.size() < total) {
        try {
            m_send_buffer.resize(total);
        } catch (const std::bad_alloc&) {
            PELLOW_LOGE("realloc memory failed, len=%d", static_cast<int>(total));
            PELLOW_LOGE("extend send buf failed, total_length=%d", static_cast<int>(total));
            return PELLOW_ERR_NO_MEMORY;
        }
    }
    uint8_t* frame = m_send_buffer.data();
    put_be16(frame, kVchannelVersion);
    put_be16(frame + 2, opcode);
    put_be32(frame + 4, get_vchannel_device_id());
    put_be32(frame + 8, static_cast<uint32_t>(len));
    put_be32(frame + 12, status);
    if (len > 0) {
        memcpy(frame + kVchannelHeaderSize, data, static_cast<size_t>(len));
    }
    // The base call returns total on success, so only a negative result is an error here.
    int ret = Channel::send_data(frame, static_cast<int>(total));
    if (ret < 0) {
        PELLOW_LOGE("send data failed, ret=%d, total_length=%d", ret, static_cast<int>(total));
        return ret;
    }
    return len;
}

// A keep-alive is a header-only frame with status 0. A failure is only logged, and the manager's
// tick still counts the turn toward expiry.
void VirtualChannel::send_heartbeat() {
    int ret = send_data(USB_OP_REQ_KA, 0, nullptr, 0);
    if (ret < 0) {
        PELLOW_LOGE("send heart beat, failed, ret=%d", ret);
    }
}

// on_disconnected returns early when the manager was not connected and then leaves channels in the
// table, so the table is cleared here as well.
VirtualChannelManager::~VirtualChannelManager() {
    on_disconnected();
    std::lock_guard<std::recursive_mutex> lock(m_table_mutex);
    m_channels.clear();
}

// Registration needs a connected manager and a free device id. A second channel under the same id
// is refused; it does not replace the first. The keep-alive counter is zeroed so a new channel
// starts with the full limit.
int VirtualChannelManager::register_channel(std::shared_ptr<VirtualChannel> channel) {
    if (!channel) {
        PELLOW_LOGE("param invliad, channel can't be null");
        return PELLOW_ERR_PARAM;
    }
    if (!m_connected) {
        PELLOW_LOGE("virtual channel manager not connected, can't register");
        return PELLOW_ERR_STATE;
    }
    std::lock_guard<std::recursive_mutex> lock(m_table_mutex);
    uint32_t id = channel->get_vchannel_device_id();
    if (m_channels.count(id) != 0) {
        PELLOW_LOGE("vchannel device id(%u) was already in map", id);
        return PELLOW_ERR_PARAM;
    }
    channel->reset_last_heartbeat();
    m_channels[id] = channel;
    return 0;
}

// Removes the entry only when it holds this exact channel, so a stale channel cannot evict a newer
// one registered under the same id.
void VirtualChannelManager::unregister_channel(const std::shared_ptr<VirtualChannel>& channel) {
    if (!channel) {
        PELLOW_LOGE("param invliad, channel can't be null");
        return;
    }
    std::lock_guard<std::recursive_mutex> lock(m_table_mutex);
    auto it = m_channels.find(channel->get_vchannel_device_id());
    if (it != m_channels.end() && it->second == channel) {
        m_channels.erase(it);
    }
}

// The returned shared pointer keeps the channel alive after the lock is released.
std::shared_ptr<VirtualChannel> VirtualChannelManager::get_channel(uint32_t id) {
    std::lock_guard<std::recursive_mutex> lock(m_table_mutex);
    auto it = m_channels.find(id);
    return it == m_channels.end() ? nullptr : it->second;
}

// Parses exactly one frame. Nothing here buffers a partial frame, so callers must hand over whole
// frames. Input shorter than the header is dropped, and the version field at offset 0 is never
// checked.
void VirtualChannelManager::handle_data(const uint8_t* data, int len) {
    if (data == nullptr || len < 0) {
        PELLOW_LOGE("param invalid, data=%p data_length=%d", static_cast<const void*>(data), len);
        return;
    }
    if (len == 0) {
        return;
    }
    if (len < static_cast<int>(kVchannelHeaderSize)) {
        PELLOW_LOGE("data_length is invalid, data_length=%d", len);
        return;
    }
    uint16_t opcode = be16(data + 2);
    uint32_t device = be32(data + 4);
    uint32_t length = be32(data + 8);
    uint32_t status = be32(data + 12);
    switch (opcode) {
        case USB_OP_REP_CONN: {
            auto channel = get_channel(device);
            if (!channel) {
                PELLOW_LOGI(
                    "receive invalid msg USB_OP_REP_CONN, device channel not found, "
                    "device_id=0x%x",
                    device);
            } else if (status != 0) {
                PELLOW_LOGI("virtual channel USB_OP_REP_CONN, falied, status=%u", status);
                // A failed connect reply disconnects the channel but leaves it registered.
                channel->on_disconnected();
            } else {
                PELLOW_LOGI("virtual channel USB_OP_REP_CONN, success");
            }
            break;
        }
        case USB_OP_REP_KA: {
            auto channel = get_channel(device);
            if (channel) {
                // Zeroing the counter on each reply is what keeps heartbeat_tick from expiring the
                // channel.
                channel->reset_last_heartbeat();
            } else {
                PELLOW_LOGI(
                    "receive invalid msg USB_OP_REP_KA, device channel not found, "
                    "device_id=0x%x",
                    device);
            }
            break;
        }
        // Disconnect frames in either direction are accepted and ignored.
        case USB_OP_REP_DISCONN:
        case USB_OP_REQ_DISCONN:
            break;
        case USB_OP_REP_DATA:
            // The length field must account for every byte that arrived.
            if (static_cast<uint64_t>(length) + kVchannelHeaderSize != static_cast<uint64_t>(len)) {
                PELLOW_LOGE("**ERROR** data length is invalid");
                return;
            }
            // The sum is computed in 64 bits, so a length field near the 32-bit limit cannot wrap
            // around and match. Example: a 116-byte frame with a length field of 100 passes and
            // 100 bytes go to the channel; a field of 99 or 101 drops the frame.
            dispatch_data(device, data + kVchannelHeaderSize, length);
            break;
        // The peer's ready frame is what marks the manager connected; until it arrives,
        // register_channel refuses every channel.
        case USB_OP_VCHANNEL_READY:
            on_connected();
            break;
        default:
            PELLOW_LOGE("unkown massage opcode=%u", opcode);
            break;
    }
}

void VirtualChannelManager::dispatch_data(uint32_t id, const uint8_t* data, uint32_t len) {
    assert(data != nullptr);
    // An empty payload returns before the lookup, so no channel sees a zero-length put_data from
    // here.
    if (len == 0) {
        return;
    }
    // The channel hands the bytes to USB/IP, which may block: that happens
    // outside the table lock, so a detach or the keep-alive never waits on it.
    std::shared_ptr<VirtualChannel> channel = get_channel(id);
    if (!channel) {
        PELLOW_LOGE("distribute usbip data(urb request) failed, channel not found, device_id=%u",
                    id);
        return;
    }
    // The cast cannot overflow, because the length equals an int frame length minus the header.
    channel->put_data(data, static_cast<int>(len));
}

void VirtualChannelManager::on_connected() {
    PELLOW_LOGI("virtual channel manager was connected");
    std::lock_guard<std::mutex> lock(m_connected_mutex);
    m_connected = true;
}

// Only the first call after a connect does any work, because the flag is tested and cleared under
// its own mutex. The channels are copied out, then each one is disconnected and removed.
void VirtualChannelManager::on_disconnected() {
    PELLOW_LOGI("virtual channel manager disconnected");
    {
        std::lock_guard<std::mutex> lock(m_connected_mutex);
        if (!m_connected) {
            PELLOW_LOGI("not connect");
            return;
        }
        m_connected = false;
    }
    // Channels are disconnected outside the table lock: a detach takes the
    // device's lock and then the table's.
    std::vector<std::shared_ptr<VirtualChannel>> channels;
    {
        std::lock_guard<std::recursive_mutex> lock(m_table_mutex);
        for (auto& entry : m_channels) {
            channels.push_back(entry.second);
        }
    }
    for (auto& channel : channels) {
        channel->on_disconnected();
        unregister_channel(channel);
    }
}

// Creates the timer on the first call and reuses it afterwards, restarting it with the new
// interval. Example: 3000 ms becomes 3 s and 0 µs, and 1500 ms becomes 1 s and 500000 µs.
int VirtualChannelManager::start_heartbeat(event_base* base, int interval_ms) {
    if (base == nullptr) {
        PELLOW_LOGE("param invalid, base can't be null");
        return PELLOW_ERR_PARAM;
    }
    if (!m_heartbeat_timer) {
        try {
            m_heartbeat_timer =
                std::make_shared<libevent_util::Timer>(base, false, heartbeat_timer_cb, this);
        } catch (const std::exception&) {
            PELLOW_LOGE("create timer failed");
            return PELLOW_ERR_NO_MEMORY;
        }
    }
    timeval interval{interval_ms / 1000, (interval_ms % 1000) * 1000};
    int ret = m_heartbeat_timer->start(&interval);
    if (ret < 0) {
        PELLOW_LOGE("timer start failed, ret=%d", ret);
        return PELLOW_ERR_FAILED;
    }
    return 0;
}

// Stops and releases the timer, so a later start_heartbeat creates a new one.
void VirtualChannelManager::stop_hearbeat() {
    if (m_heartbeat_timer) {
        m_heartbeat_timer->stop();
        m_heartbeat_timer.reset();
    }
}

void VirtualChannelManager::heartbeat_timer_cb(evutil_socket_t, short, void* arg) {
    // arg is the manager passed when the timer was created, so the manager must outlive the timer.
    static_cast<VirtualChannelManager*>(arg)->heartbeat_tick();
}

// Each turn sends a keep-alive on every channel and adds kHeartbeatStep to its counter, which a
// USB_OP_REP_KA reply resets. With a step of 3 and a limit of 60, twenty turns without a reply
// expire a channel: 60 s at the default 3000 ms interval.
void VirtualChannelManager::heartbeat_tick() {
    // Expired channels are disconnected after the table lock is released.
    std::vector<std::shared_ptr<VirtualChannel>> expired;
    {
        std::lock_guard<std::recursive_mutex> lock(m_table_mutex);
        for (auto& entry : m_channels) {
            entry.second->send_heartbeat();
            entry.second->increase_last_heartbeat(kHeartbeatStep);
            if (entry.second->heartbeat_expired(kHeartbeatLimit)) {
                PELLOW_LOGI("channel heartbeat was expired, id=%lu",
                            static_cast<unsigned long>(entry.second->get_id()));
                expired.push_back(entry.second);
            }
        }
    }
    for (auto& channel : expired) {
        channel->on_disconnected();
        unregister_channel(channel);
    }
}

}  // namespace pellow
