// pellowd's records of its clients: redirection sessions (lomacy) with their
// device channels and white list, and map-control sessions (fennig).
#pragma once

#include <event2/bufferevent.h>
#include <rapidjson/document.h>
#include <sys/types.h>

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <unordered_map>

#include "Channel.h"
#include "UsbDevice.h"

namespace pellow {

class Session {
public:
    Session(const std::string& id, uint32_t type, bufferevent* bev, uid_t uid);
    virtual ~Session();
    const std::string& get_id() const { return m_id; }
    uint32_t get_type() const { return m_type; }
    bufferevent* get_bev() const { return m_bev; }
    // The user behind the connection, from the socket's peer credentials.
    uid_t get_uid() const { return m_uid; }
    // Frames of an opcode this session does not take: the count so far,
    // this one included. Only the first is logged, the rest counted.
    unsigned long count_ignored_frame() { return ++m_ignored_frames; }
    unsigned long ignored_frames() const { return m_ignored_frames; }

private:
    std::string m_id;
    uint32_t m_type;
    bufferevent* m_bev;
    uid_t m_uid;
    unsigned long m_ignored_frames = 0;
};

class MapControlSession : public Session {
public:
    MapControlSession(const std::string& id, bufferevent* bev, uid_t uid);
};

class UsbRedirPolicy {
public:
    // uid: the sender's, by which what is logged of the list is bounded.
    UsbRedirPolicy(const rapidjson::Document& policies, uid_t uid);
    void parser_white_list(const rapidjson::Value& policies, uid_t uid);
    bool is_allowed(uint32_t key) const;
    bool device_map_allowed(std::shared_ptr<UsbDevice>& device) const;
    // White lists longer than this are cut, so that one session cannot make
    // the daemon hold an unbounded table.
    static constexpr unsigned kMaxWhiteList = 4096;

private:
    std::unordered_map<uint32_t, bool> m_white_list;
};

class RedirSession : public Session, public UsbRedirPolicy {
public:
    RedirSession(const std::string& id, bufferevent* bev, uid_t uid,
                 const rapidjson::Document& policies);
    ~RedirSession() override;
    void add_channel(std::shared_ptr<Channel> channel);
    std::shared_ptr<Channel> find_channel(uint64_t channel_id);
    std::shared_ptr<Channel> find_mapped_channel(std::shared_ptr<UsbDevice>& device);
    std::shared_ptr<Channel> find_mapped_channel(uint64_t device_id);
    std::shared_ptr<Channel> find_support_channel(std::shared_ptr<UsbDevice>& device);
    size_t channel_count() const { return m_channels.size(); }

private:
    std::map<uint64_t, std::shared_ptr<Channel>> m_channels;
};

}  // namespace pellow
