// fennig's session with pellowd: polls the table of devices and redirection
// sessions, hands it on whenever it changes, and sends map and unmap orders.
#pragma once

#include <memory>
#include <string>

#include "BaseClient.h"
#include "PellowProtocol.h"

namespace pellow {

class MapControlClient : public BaseClient {
public:
    explicit MapControlClient(const std::string& session_id);
    ~MapControlClient() override;
    bool set_map_info_cb(void* ctx, libpellow_map_info_fn callback);
    bool map_device_control(uint64_t device_id, const char* session_id, bool map);
    int start() override;
    void stop() override;
    // Tests shorten the poll.
    void set_query_interval_ms(int ms) { m_query_interval_ms = ms; }

protected:
    void on_connected() override;
    void on_disconnected() override;
    void on_msg(pellow_json_msg_header* header, rapidjson::Document& document) override;

private:
    int start_query_map_info_timer();
    static void map_info_query_timer_cb(evutil_socket_t, short, void* arg);
    void handle_map_info(rapidjson::Document& document);

    // Not built on UsbDeviceUtils yet: map control relays what pellowd
    // reports and looks no device up itself.
    std::shared_ptr<libevent_util::Timer> m_query_timer;
    void* m_callback_ctx = nullptr;
    libpellow_map_info_fn m_callback = nullptr;
    std::string m_saved_info;
    int m_query_interval_ms = 2000;
};

}  // namespace pellow
