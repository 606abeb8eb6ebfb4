// The centre of pellowd: the socket server and the device manager at once.
// It registers the sessions that connect, routes their messages, and keeps
// the map state of every local USB device across sessions.
#pragma once

#include <event2/bufferevent.h>
#include <rapidjson/document.h>

#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "BaseServer.h"
#include "Session.h"
#include "UsbDeviceManager.h"

namespace pellow {

struct ServerOptions {
    ServerLimits limits;
    // A device whose attach or detach result does not come within this time
    // leaves its waiting state.
    int answer_timeout_ms = 30000;
    // Channels of one session connect; a longer list refuses the connect.
    unsigned max_channels = 256;
};

// The longest session id a client may declare: ids name a session in many
// log lines, which a longer one would flood (lomacy's joins its server, VDC
// and user names; fennig's is 25 characters).
constexpr unsigned kMaxSessionIdLength = 1024;

// Sessions are known by their user and id together: users choose ids alone
// (fennig's is the same for everyone), and one user's id never reaches
// another user's session.
struct SessionKey {
    uid_t uid;
    std::string id;
    bool operator==(const SessionKey& other) const { return uid == other.uid && id == other.id; }
};
struct SessionKeyHash {
    size_t operator()(const SessionKey& key) const;
};

class Server : public BaseServer, public UsbDeviceManager {
public:
    Server(event_base* base, UsbSource& source, ServerOptions options = ServerOptions());
    ~Server() override;
    int start() override;
    void stop() override;

    void set_map_service_enabled(bool enabled) { map_service_enabled = enabled; }
    bool is_map_service_enabled() const { return map_service_enabled; }

    std::shared_ptr<Session> get_session(int fd);
    std::shared_ptr<Session> get_session(uid_t uid, const std::string& id);

    // Handlers of the messages, public for the fuzz target of the dispatch.
    bool msg_handle_device_map_control(std::shared_ptr<Session>& session,
                                       rapidjson::Document& document);
    bool msg_handle_redir_control_result(std::shared_ptr<Session>& session,
                                         rapidjson::Document& document);
    bool msg_handle_map_info_query(std::shared_ptr<Session>& session,
                                   rapidjson::Document& document);

protected:
    void on_connected(bufferevent* bev) override;
    void on_disconnected(bufferevent* bev) override;
    bool on_msg(bufferevent* bev, pellow_json_msg_header* header,
                rapidjson::Document& document) override;
    void on_device_arrived(std::shared_ptr<UsbDevice> device) override;
    void on_device_left(std::shared_ptr<UsbDevice> device) override;

private:
    struct AnswerWait;

    // Session connect and dispatch.
    bool msg_dispatch_not_connect(bufferevent* bev, pellow_json_msg_header* header,
                                  rapidjson::Document& document);
    // Only opcodes the session's type takes (takes_opcode) reach it.
    bool msg_dispatch_connected(std::shared_ptr<Session>& session, pellow_json_msg_header* header,
                                rapidjson::Document& document);
    static bool takes_opcode(const Session& session, uint32_t opcode);
    void ignore_frame(Session& session, const pellow_json_msg_header* header,
                      const rapidjson::Value& body);
    bool msg_handle_session_connect(bufferevent* bev, rapidjson::Document& document);
    bool msg_handle_session_connect_redir(bufferevent* bev, const std::string& id,
                                          rapidjson::Document& document);
    bool msg_handle_session_connect_map_control(bufferevent* bev, const std::string& id);
    bool check_connect_msg_channels_field(rapidjson::Document& document, int fd,
                                          const std::string& id, uid_t uid);
    // Gives the declared devices that the client must let go: (device, channel).
    std::vector<std::pair<uint64_t, uint64_t>> add_channels_to_redir_session(
        std::shared_ptr<RedirSession>& session, rapidjson::Document& document, int fd);
    void add_session(int fd, std::shared_ptr<Session> session);
    void del_session(int fd);
    bool send_session_connect_result(bufferevent* bev, int status);

    // Mapping.
    int device_map(std::shared_ptr<UsbDevice>& device, std::shared_ptr<Session>& session);
    int device_map_from_local(std::shared_ptr<RedirSession>& session,
                              std::shared_ptr<Channel>& channel,
                              std::shared_ptr<UsbDevice>& device);
    int device_map_from_mapped(std::shared_ptr<RedirSession>& session,
                               std::shared_ptr<UsbDevice>& device);
    int device_unmap(std::shared_ptr<UsbDevice>& device, std::shared_ptr<Session>& session);
    void handle_device_map_result(std::shared_ptr<UsbDevice>& device, int status);
    void handle_device_unmap_result(std::shared_ptr<UsbDevice>& device, int status);
    bool add_device_map_record(std::shared_ptr<UsbDevice>& device,
                               std::shared_ptr<RedirSession>& session,
                               std::shared_ptr<Channel>& channel);
    void del_device_map_record(uint64_t device_id);
    void del_device_map_record(std::shared_ptr<RedirSession>& session);
    void add_unmapped_dev_map_dst(uint64_t device_id, std::shared_ptr<RedirSession> session);
    void del_unmapped_dev_map_dst(uint64_t device_id);
    void del_unmapped_dev_map_dst(std::shared_ptr<RedirSession>& session);
    std::shared_ptr<RedirSession> get_device_mapped_session(uint64_t device_id);
    std::shared_ptr<RedirSession> get_unmapped_dev_map_dst(uint64_t device_id);
    // Only the sessions the viewer may see: its own user's, or all for root.
    std::vector<std::string> get_device_map_allowed_session_ids(std::shared_ptr<UsbDevice>& device,
                                                                uid_t viewer);
    static bool visible_to(const Session& session, uid_t viewer);
    void set_status(std::shared_ptr<UsbDevice>& device, int status);
    static void answer_timeout_cb(evutil_socket_t, short, void* wait);
    void answer_timed_out(uint64_t device_id);

    bool send_document(bufferevent* bev, int opcode, rapidjson::Document& document);
    bool send_status(bufferevent* bev, int opcode, int status);
    bool send_device_redir_control(bufferevent* bev, uint64_t device_id, uint64_t channel_id,
                                   bool redir);
    bool send_device_map_control_result(bufferevent* bev, int status);
    bool send_map_info_query_result(bufferevent* bev, uid_t viewer);

    // Hot-plug records from the device manager's thread.
    int init_event_pipe();
    void uninit_event_pipe();
    void write_event_record(uint32_t event, uint64_t id);
    static void event_pipe_read_callback(bufferevent* bev, void* server);
    void device_arrived(uint64_t device_id);
    void device_left(uint64_t device_id);

    ServerOptions m_options;
    std::unordered_map<int, std::shared_ptr<Session>> sessions_by_fd;
    std::unordered_map<SessionKey, std::shared_ptr<Session>, SessionKeyHash> sessions_by_id;
    std::unordered_map<uint64_t, std::shared_ptr<RedirSession>> device_map_records;
    std::unordered_map<uint64_t, std::shared_ptr<RedirSession>> unmapped_dev_map_dsts;
    std::unordered_map<uint64_t, std::unique_ptr<AnswerWait>> m_answer_waits;
    bool map_service_enabled = true;
    bufferevent* event_pipe[2] = {nullptr, nullptr};
    uint8_t m_record[16] = {0};
    size_t m_record_fill = 0;
};

}  // namespace pellow
