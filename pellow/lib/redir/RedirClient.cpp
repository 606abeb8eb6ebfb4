/*
 * Runs one redirection session. Channels are registered before start. start initialises USB/IP
 * with the dispatch object's callbacks and then the base client. on_connected declares each
 * channel, the device it carries and the copied policy to pellowd, then starts the heartbeat.
 * Incoming redir-control orders are validated and turned into map_device or unmap_device calls on
 * a UsbipChannel. Results reach pellowd as redir-control-result messages through device_change_cb,
 * which each channel is also given at add_channel, and stop tears everything down and drops every
 * channel.
 */
#include "RedirClient.h"

#include "PellowLog.h"
#include "PellowProtocol.h"

namespace pellow {

RedirClient::RedirClient(const std::string& session_id, uint32_t protocols,
                         const rapidjson::Document& policies)
    : BaseClient(PELLOW_SESSION_REDIR, session_id),
      m_manager(std::make_shared<VirtualChannelManager>()),
      m_dispatch(std::make_shared<UsbipDispatch>()),
      m_protocols(protocols) {
    // CopyFrom deep-copies into this document's own allocator, so the caller's document may be
    // freed after construction.
    m_policies.CopyFrom(policies, m_policies.GetAllocator());
}

// stop returns at once when the client is not running, so destroying a client that never started
// only logs a warning.
RedirClient::~RedirClient() {
    stop();
}

// Accepts a channel only while the client is stopped, only if it is a UsbipChannel, and only under
// an id not yet present; a duplicate id returns PELLOW_ERR_PARAM and the first channel stays. The
// channel is then handed device_change_cb with this client as context, so its outcomes are
// reported to pellowd.
int RedirClient::add_channel(const std::shared_ptr<Channel>& channel) {
    if (is_running()) {
        PELLOW_LOGE("client is running can't add channel");
        return PELLOW_ERR_STATE;
    }
    if (!channel) {
        PELLOW_LOGE("param invalid, channel can't be null");
        return PELLOW_ERR_PARAM;
    }
    auto usbip = std::dynamic_pointer_cast<UsbipChannel>(channel);
    if (!usbip) {
        PELLOW_LOGE("param invalid, channel->redir_type not support");
        return PELLOW_ERR_PARAM;
    }
    if (m_channels.count(channel->get_id()) != 0) {
        PELLOW_LOGE("channel(id=%lu), was exist", static_cast<unsigned long>(channel->get_id()));
        return PELLOW_ERR_PARAM;
    }
    m_channels[channel->get_id()] = channel;
    usbip->register_device_change_cb(this, device_change_cb);
    return 0;
}

std::shared_ptr<Channel> RedirClient::get_channel(uint64_t id) {
    auto it = m_channels.find(id);
    return it == m_channels.end() ? nullptr : it->second;
}

int RedirClient::start() {
    PELLOW_LOGI("starting redir client");
    if (is_running()) {
        PELLOW_LOGE("redir client aleady running");
        return PELLOW_ERR_STATE;
    }
    PELLOW_LOGI("init protocols");
    // ret starts as an error so that protocols without the USBIP bit fail. With protocols set to
    // 0, start logs "no protocol specified" and returns PELLOW_ERR_PROTOCOL_INIT, and any negative
    // usbip_init result is reported as that same code.
    int ret = PELLOW_ERR_PROTOCOL_INIT;
    if ((m_protocols & PELLOW_REDIR_PROTOCOL_USBIP) != 0) {
        ret = usbip_init(m_dispatch.get(), UsbipDispatch::dispatch_data_cb,
                         UsbipDispatch::dispatch_error_cb);
        if (ret < 0) {
            PELLOW_LOGE("usbip init failed, ret=%d", ret);
        }
    } else {
        PELLOW_LOGE("no protocol specified");
    }
    if (ret < 0) {
        PELLOW_LOGE("protocols initailize failed, ret=%d", ret);
        return PELLOW_ERR_PROTOCOL_INIT;
    }
    PELLOW_LOGI("start base client");
    ret = BaseClient::start();
    if (ret != 0) {
        PELLOW_LOGE("start base client failed, ret=%d", ret);
        // Undoes usbip_init, so a failed start leaves no USB/IP callbacks registered.
        usbip_release();
        return ret;
    }
    PELLOW_LOGI("stared redir client");
    return 0;
}

void RedirClient::stop() {
    PELLOW_LOGI("stopping redir client, session_id=%s", get_session_id().c_str());
    if (!is_running()) {
        PELLOW_LOGW("redir client was not running, do not stop");
        return;
    }
    // Every device is detached while the link to pellowd still stands, so
    // that each detach reaches it as a 1001.
    PELLOW_LOGI("stop vchannel heartbeat and disconnect");
    m_manager->stop_hearbeat();
    m_manager->on_disconnected();
    PELLOW_LOGI("disconnect all channel");
    // Dropping the channels means add_channel must be called again before a later start.
    m_channels.clear();
    PELLOW_LOGI("deinit protocols");
    if ((m_protocols & PELLOW_REDIR_PROTOCOL_USBIP) != 0) {
        usbip_release();
    }
    PELLOW_LOGI("stop base client");
    BaseClient::stop();
    PELLOW_LOGI("stopped redir client, session_id=%s", get_session_id().c_str());
}

void RedirClient::on_connected() {
    // With channels 5 and 7 and a device on 7, the message lists both channels, and only channel
    // 7's entry has a mapped_device_id member.
    rapidjson::Document connect(rapidjson::kObjectType);
    auto& allocator = connect.GetAllocator();
    connect.AddMember("id", rapidjson::Value(get_session_id().c_str(), allocator), allocator);
    connect.AddMember("type", PELLOW_SESSION_REDIR, allocator);
    rapidjson::Value channels(rapidjson::kArrayType);
    for (auto& entry : m_channels) {
        rapidjson::Value item(rapidjson::kObjectType);
        item.AddMember("id", entry.first, allocator);
        item.AddMember("redir_protocol_type", PELLOW_REDIR_PROTOCOL_USBIP, allocator);
        item.AddMember("usb_speed_support", entry.second->get_usb_speed_support(), allocator);
        auto usbip = std::dynamic_pointer_cast<UsbipChannel>(entry.second);
        std::shared_ptr<UsbDevice> device = usbip ? usbip->get_device() : nullptr;
        if (device) {
            item.AddMember("mapped_device_id", device->get_id(), allocator);
        }
        channels.PushBack(item, allocator);
    }
    connect.AddMember("channels", channels, allocator);
    rapidjson::Value policies;
    // The stored policy is copied rather than moved into the message, so it is still there for the
    // next connect.
    policies.CopyFrom(m_policies, allocator);
    connect.AddMember("policies", policies, allocator);
    if (write_msg(PELLOW_MSG_SESSION_CONNECT, connect) != 0) {
        PELLOW_LOGE("write msg failed, opcode=%d, session_id=%s", PELLOW_MSG_SESSION_CONNECT,
                    get_session_id().c_str());
        PELLOW_LOGE("send session connect msg failed");
        return;
    }
    // The heartbeat starts only after the connect message was written; a failed write leaves it
    // stopped.
    int ret = m_manager->start_heartbeat(get_evbase(), m_heartbeat_interval_ms);
    if (ret != 0) {
        PELLOW_LOGE("start heartbeat failed, ret=%d", ret);
    }
}

void RedirClient::on_disconnected() {
    // Attached devices keep flowing over the virtual channel; pellowd learns
    // of them again from the next session connect.
    m_session_connected = false;
}

void RedirClient::on_msg(pellow_json_msg_header* header, rapidjson::Document& document) {
    if (header == nullptr) {
        PELLOW_LOGE("param invalid, hdr can't be null");
        return;
    }
    // Any other opcode is logged and ignored.
    switch (header->opcode) {
        case PELLOW_MSG_SESSION_CONNECT_RESULT:
            handle_session_connect_result(document);
            break;
        case PELLOW_MSG_REDIR_CONTROL:
            handle_redir_control(document);
            break;
        default:
            PELLOW_LOGE("unkown msg, session_id=%s, opcode=%u", get_session_id().c_str(),
                        header->opcode);
            break;
    }
}

void RedirClient::handle_redir_control(rapidjson::Document& document) {
    const char* session = get_session_id().c_str();
    if (!document.IsObject()) {
        PELLOW_LOGE("invalid msg, the field(%s) was not found, redir_control_msg, session_id=%s",
                    "device_id", session);
        return;
    }
    // Every field is checked for presence and type before any is read, because rapidjson's
    // GetUint64 and GetBool expect the matching type. {"device_id": 3, "channel_id": 1, "redir":
    // true} maps device 3 onto channel 1. "redir": 1 or a negative id is rejected here, and no
    // result is sent for it.
    struct Field {
        const char* name;
        bool is_bool;
    } fields[] = {{"device_id", false}, {"channel_id", false}, {"redir", true}};
    for (const Field& f : fields) {
        auto it = document.FindMember(f.name);
        if (it == document.MemberEnd()) {
            PELLOW_LOGE(
                "invalid msg, the field(%s) was not found, redir_control_msg, session_id=%s",
                f.name, session);
            return;
        }
        if (f.is_bool ? !it->value.IsBool() : !it->value.IsUint64()) {
            PELLOW_LOGE(
                "invalid msg, the field(%s) is not %s type, redir_control_msg, session_id=%s",
                f.name, f.is_bool ? "bool" : "uint64", session);
            return;
        }
    }
    uint64_t device_id = document["device_id"].GetUint64();
    uint64_t channel_id = document["channel_id"].GetUint64();
    // The bool results of map_device and unmap_device are not used here.
    if (document["redir"].GetBool()) {
        map_device(device_id, channel_id);
    } else {
        unmap_device(device_id, channel_id);
    }
}

bool RedirClient::map_device(uint64_t device_id, uint64_t channel_id) {
    if (m_channels.count(channel_id) == 0) {
        PELLOW_LOGE("channel was not found, id=%lu", static_cast<unsigned long>(channel_id));
        return false;
    }
    std::shared_ptr<UsbDevice> device = find_device(device_id);
    if (!device) {
        PELLOW_LOGE("device was not found, id=%lu", static_cast<unsigned long>(device_id));
        return false;
    }
    // add_channel stores only channels that pass this cast.
    auto channel = std::dynamic_pointer_cast<UsbipChannel>(get_channel(channel_id));
    if (!channel) {
        PELLOW_LOGE("channel not found, channel_id=%lu", static_cast<unsigned long>(channel_id));
        return false;
    }
    // A disconnected channel gets one connection attempt, and if that fails the map is refused.
    if (!channel->is_connected()) {
        PELLOW_LOGE("channel is not connected, id=%lu", static_cast<unsigned long>(channel_id));
        if (channel->try_connect() != 0) {
            PELLOW_LOGE("try to connect channel(id=%lu) for map device(id=0x%lx) failed",
                        static_cast<unsigned long>(channel_id),
                        static_cast<unsigned long>(device_id));
            return false;
        }
    }
    // A channel carries one device at a time. The same device again returns true without a new
    // attach, and a different device returns false.
    std::shared_ptr<UsbDevice> current = channel->get_device();
    if (current) {
        const auto& desc = current->get_dev_desc();
        if (current->get_id() == device_id) {
            PELLOW_LOGI("device already mapped, channel_id=%lu device_id=0x%lx, pvid=%04x:%04x",
                        static_cast<unsigned long>(channel_id),
                        static_cast<unsigned long>(device_id), desc.idVendor, desc.idProduct);
            return true;
        }
        PELLOW_LOGE("usbip channel (id=%lu) is attaced by other device(id=0x%lx, pvid=%04x:%04x)",
                    static_cast<unsigned long>(channel_id),
                    static_cast<unsigned long>(current->get_id()), desc.idVendor, desc.idProduct);
        return false;
    }
    if (!channel->attach(device)) {
        PELLOW_LOGE("attach device failed");
        return false;
    }
    return true;
}

bool RedirClient::unmap_device(uint64_t device_id, uint64_t channel_id) {
    // A missing channel, or one carrying a different device, is answered through
    // answer_unheld_unmap; only the device the channel really holds is detached.
    auto channel = std::dynamic_pointer_cast<UsbipChannel>(get_channel(channel_id));
    if (!channel) {
        PELLOW_LOGE("channel(id=%lu) was not found", static_cast<unsigned long>(channel_id));
        answer_unheld_unmap(device_id);
        return false;
    }
    std::shared_ptr<UsbDevice> current = channel->get_device();
    if (!current || current->get_id() != device_id) {
        PELLOW_LOGW("device(0x%lx) was not found, in this channel(id=%lu)",
                    static_cast<unsigned long>(device_id), static_cast<unsigned long>(channel_id));
        answer_unheld_unmap(device_id);
        return false;
    }
    bool done = channel->detach(device_id);
    if (done) {
        PELLOW_LOGI("detach device(id=0x%lx) success", static_cast<unsigned long>(device_id));
        PELLOW_LOGI("device_id=0x%lx unmap from channel_id=%lu success",
                    static_cast<unsigned long>(device_id), static_cast<unsigned long>(channel_id));
    }
    return done;
}

// pellowd waits for the result of every unmap order, and while it waits the
// device can be neither moved nor unmapped again. An order about a device the
// named channel does not carry is therefore answered with where the device
// really is: gone from this session (done), or still on another channel here.
void RedirClient::answer_unheld_unmap(uint64_t device_id) {
    // Device 0x12 sits on channel 7 but the order named channel 5, so held is true and status
    // PELLOW_ERR_FAILED is sent. If no channel carries it, status 0 is sent.
    bool held = false;
    for (auto& entry : m_channels) {
        auto channel = std::dynamic_pointer_cast<UsbipChannel>(entry.second);
        std::shared_ptr<UsbDevice> device = channel ? channel->get_device() : nullptr;
        if (device && device->get_id() == device_id) {
            held = true;
            break;
        }
    }
    device_change_cb(this, device_id, false, held ? PELLOW_ERR_FAILED : 0);
}

// The function is static and takes a context pointer so channels can call it as a plain callback;
// ctx is the RedirClient given at add_channel. The reply holds only device_id and status. map only
// picks the word in the log and is not sent.
void RedirClient::device_change_cb(void* ctx, uint64_t device_id, bool map, int result) {
    if (ctx == nullptr) {
        PELLOW_LOGE("param invalid, priv can't be null");
        return;
    }
    // A device id of 0 is never reported.
    if (device_id == 0) {
        return;
    }
    auto* self = static_cast<RedirClient*>(ctx);
    rapidjson::Document reply(rapidjson::kObjectType);
    reply.AddMember("device_id", device_id, reply.GetAllocator());
    reply.AddMember("status", result, reply.GetAllocator());
    const char* op = map ? "map" : "unmap";
    if (self->write_msg(PELLOW_MSG_REDIR_CONTROL_RESULT, reply) != 0) {
        PELLOW_LOGE("write msg failed, opcode=%d, session_id=%s", PELLOW_MSG_REDIR_CONTROL_RESULT,
                    self->get_session_id().c_str());
        PELLOW_LOGE("send redir control result failed, device_id(0x%lx), op=%s, result=%d",
                    static_cast<unsigned long>(device_id), op, result);
        return;
    }
    PELLOW_LOGI("send redir result success, device_id(0x%lx), op=%s, result=%d",
                static_cast<unsigned long>(device_id), op, result);
}

}  // namespace pellow
