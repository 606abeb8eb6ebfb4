/*
 * Builds the daemon's per-client records: a base session holding id, type, buffer event and user;
 * a map-control session that adds nothing to it; and a redirection session that also carries a
 * white list and a map of channels keyed by channel id. The white list is parsed once from the
 * connect policies into vendor:product keys, and each device is later checked against the same
 * kind of key. Channel lookups find a channel by its id, by the device it holds, or as the first
 * free channel that supports a given device.
 */
#include "Session.h"

#include "PellowLog.h"
#include "PellowProtocol.h"

namespace pellow {

Session::Session(const std::string& id, uint32_t type, bufferevent* bev, uid_t uid)
    : m_id(id), m_type(type), m_bev(bev), m_uid(uid) {}

Session::~Session() {
    // Only the pointer is dropped; the bufferevent is not freed here.
    m_bev = nullptr;
}

MapControlSession::MapControlSession(const std::string& id, bufferevent* bev, uid_t uid)
    : Session(id, PELLOW_SESSION_MAP_CONTROL, bev, uid) {}

// A policies value that is not an object, or that lacks an array white_list, leaves the list
// empty, so device_map_allowed then refuses every device.
UsbRedirPolicy::UsbRedirPolicy(const rapidjson::Document& policies, uid_t uid) {
    if (policies.IsObject()) {
        auto it = policies.FindMember("white_list");
        if (it != policies.MemberEnd() && it->value.IsArray()) {
            parser_white_list(policies, uid);
        }
    }
}

// Expects policies to hold an array white_list, as the constructor checks first. Entries that are
// not objects, lack vid or pid, or are not unsigned are skipped with a log, and reaching
// kMaxWhiteList ends the parse.
void UsbRedirPolicy::parser_white_list(const rapidjson::Value& policies, uid_t uid) {
    const rapidjson::Value& list = policies["white_list"];
    for (rapidjson::SizeType index = 0; index < list.Size(); ++index) {
        if (index >= kMaxWhiteList) {
            PELLOW_LOGE_BOUNDED(uid, "white list too long, ignored from index=%u", index);
            break;
        }
        const rapidjson::Value& element = list[index];
        if (!element.IsObject()) {
            PELLOW_LOGE_BOUNDED(uid, "the element of white list is not object, ignored index=%u",
                                index);
            continue;
        }
        auto vid = element.FindMember("vid");
        auto pid = element.FindMember("pid");
        if (vid == element.MemberEnd() || pid == element.MemberEnd()) {
            PELLOW_LOGE_BOUNDED(
                uid, "can't find field vid, pid in white_list array, ignored index=%u", index);
            continue;
        }
        if (!vid->value.IsUint() || !pid->value.IsUint()) {
            PELLOW_LOGE_BOUNDED(
                uid, "vid, pid type is incorrect, vid_type=%d, pid_type=%d, ignored index=%u",
                static_cast<int>(vid->value.GetType()), static_cast<int>(pid->value.GetType()),
                index);
            continue;
        }
        // Packs vid into the high 16 bits and pid into the low 16 bits: vid 0x1234 with pid 0x5678
        // gives 0x12345678. Larger values lose their upper bits, so vid 0x11234 counts as 0x1234.
        // A repeated pair just sets the same key again.
        uint32_t key = ((vid->value.GetUint() & 0xffffu) << 16) | (pid->value.GetUint() & 0xffffu);
        m_white_list[key] = true;
    }
}

bool UsbRedirPolicy::is_allowed(uint32_t key) const {
    return m_white_list.count(key) != 0;
}

bool UsbRedirPolicy::device_map_allowed(std::shared_ptr<UsbDevice>& device) const {
    if (!device) {
        PELLOW_LOGE("param invalid, device can't be null");
        return false;
    }
    const auto& descriptor = device->get_dev_desc();
    // Builds the key the same way as parser_white_list, so a descriptor matches an entry only when
    // both vendor and product are equal.
    return is_allowed((static_cast<uint32_t>(descriptor.idVendor) << 16) | descriptor.idProduct);
}

RedirSession::RedirSession(const std::string& id, bufferevent* bev, uid_t uid,
                           const rapidjson::Document& policies)
    : Session(id, PELLOW_SESSION_REDIR, bev, uid), UsbRedirPolicy(policies, uid) {}

RedirSession::~RedirSession() {
    // Clears the device on every channel, so no channel still holds a device after its session is
    // destroyed.
    for (auto& entry : m_channels) {
        entry.second->set_device(nullptr);
    }
}

void RedirSession::add_channel(std::shared_ptr<Channel> channel) {
    if (!channel) {
        PELLOW_LOGE("param invalid, channel can't be null");
        return;
    }
    // emplace keeps an existing entry, so a second channel with an id already present is dropped.
    m_channels.emplace(channel->get_id(), channel);
}

std::shared_ptr<Channel> RedirSession::find_channel(uint64_t channel_id) {
    auto it = m_channels.find(channel_id);
    return it == m_channels.end() ? nullptr : it->second;
}

std::shared_ptr<Channel> RedirSession::find_mapped_channel(std::shared_ptr<UsbDevice>& device) {
    if (!device) {
        PELLOW_LOGE("param invalid, device can't be null");
        return nullptr;
    }
    return find_mapped_channel(device->get_id());
}

std::shared_ptr<Channel> RedirSession::find_mapped_channel(uint64_t device_id) {
    // Linear scan over all channels; the first one holding a device with this id is returned.
    for (auto& entry : m_channels) {
        auto held = entry.second->get_device();
        if (held && held->get_id() == device_id) {
            return entry.second;
        }
    }
    return nullptr;
}

std::shared_ptr<Channel> RedirSession::find_support_channel(std::shared_ptr<UsbDevice>& device) {
    if (!device) {
        PELLOW_LOGE("param invalid, device can't be null");
        return nullptr;
    }
    // std::map iterates in ascending channel id, so the lowest-id free channel that supports the
    // device is chosen. Channels already holding a device are skipped.
    for (auto& entry : m_channels) {
        if (entry.second->get_device()) {
            continue;
        }
        if (entry.second->is_support(device)) {
            return entry.second;
        }
    }
    return nullptr;
}

}  // namespace pellow
