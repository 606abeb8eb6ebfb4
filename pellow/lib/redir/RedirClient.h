// lomacy's session with pellowd for one USB virtual channel: it declares its
// device channels and policy, carries out pellowd's map and unmap orders on
// those channels over USB/IP and reports each result back.
#pragma once

#include <rapidjson/document.h>

#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>

#include "BaseClient.h"
#include "UsbDeviceUtils.h"
#include "UsbipChannel.h"

namespace pellow {

class RedirClient : public BaseClient, public UsbDeviceUtils {
public:
    RedirClient(const std::string& session_id, uint32_t protocols,
                const rapidjson::Document& policies);
    ~RedirClient() override;

    int add_channel(const std::shared_ptr<Channel>& channel);
    int start() override;
    void stop() override;
    std::shared_ptr<Channel> get_channel(uint64_t id);
    bool map_device(uint64_t device_id, uint64_t channel_id);
    bool unmap_device(uint64_t device_id, uint64_t channel_id);

    const std::shared_ptr<VirtualChannelManager>& get_manager() const { return m_manager; }
    const std::shared_ptr<UsbipDispatch>& get_dispatch() const { return m_dispatch; }
    // Tests shorten the keep-alive.
    void set_heartbeat_interval_ms(int ms) { m_heartbeat_interval_ms = ms; }

protected:
    void on_connected() override;
    void on_disconnected() override;
    void on_msg(pellow_json_msg_header* header, rapidjson::Document& document) override;
    // The local device of a packed id; the tests' client finds its own.
    virtual std::shared_ptr<UsbDevice> find_device(uint64_t id) { return create_device(id); }

private:
    void handle_redir_control(rapidjson::Document& document);
    void answer_unheld_unmap(uint64_t device_id);
    static void device_change_cb(void* ctx, uint64_t device_id, bool map, int result);

    std::shared_ptr<VirtualChannelManager> m_manager;
    std::shared_ptr<UsbipDispatch> m_dispatch;
    uint32_t m_protocols;
    rapidjson::Document m_policies;
    std::unordered_map<uint64_t, std::shared_ptr<Channel>> m_channels;
    int m_heartbeat_interval_ms = 3000;
};

}  // namespace pellow
