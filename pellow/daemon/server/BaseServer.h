// pellowd's listener and connection layer: binds the daemon socket, accepts
// connections, reassembles their frames and hands each message to the
// subclass. Everything runs on the daemon's event-loop thread.
#pragma once

#include <event2/bufferevent.h>
#include <event2/event.h>
#include <event2/listener.h>
#include <rapidjson/document.h>
#include <sys/types.h>

#include <memory>
#include <string>
#include <unordered_map>

#include "MsgReadBuffer.h"

namespace pellow {

struct ServerLimits {
    // Connections open at once of users that already have one; one more is
    // closed as soon as it is accepted.
    unsigned max_connections = 64;
    // Connections of one user open at once; root's are not counted. A user
    // needs one for its tray and one for each desktop it has open, so this
    // leaves room for reconnects while keeping most of max_connections for
    // the other users.
    unsigned max_connections_per_uid = 16;
    // Beyond max_connections, connections kept for users that have none
    // yet, one each: however many users fill max_connections, the next one
    // is still served. Nothing is closed to make room, so no user loses a
    // connection (and a device redirected over it) to another's arrival.
    unsigned reserved_for_new_uids = 16;
    // A connection that declares no session within this time is closed, so
    // that one that says nothing holds its place only this long.
    int idle_timeout_ms = 10000;
};

class BaseServer {
public:
    BaseServer(event_base* base, ServerLimits limits);
    virtual ~BaseServer();
    BaseServer(const BaseServer&) = delete;
    BaseServer& operator=(const BaseServer&) = delete;

    virtual int start();
    virtual void stop();
    int write_msg(bufferevent* bev, int opcode, rapidjson::Document& document);

    std::shared_ptr<MsgReadBuffer> get_msg_readbuf(int fd);
    void del_msg_readbuf(int fd);
    // The uid of the connection's peer, or (uid_t)-1 when unknown.
    uid_t peer_uid(bufferevent* bev) const;
    // The connection declared itself: its idle time-out no longer applies.
    void mark_declared(bufferevent* bev);
    // Ends a connection with the clean-up of one closed by its peer.
    void close_connection(bufferevent* bev);
    size_t connection_count() const { return m_connections.size(); }
    size_t connection_count(uid_t uid) const;

protected:
    virtual void on_connected(bufferevent* bev) = 0;
    virtual void on_disconnected(bufferevent* bev) = 0;
    // Returns false when it closed the connection.
    virtual bool on_msg(bufferevent* bev, pellow_json_msg_header* header,
                        rapidjson::Document& document) = 0;
    event_base* get_evbase() const { return m_base; }

private:
    struct Connection {
        bufferevent* bev = nullptr;
        uid_t uid = static_cast<uid_t>(-1);
        event* idle_timer = nullptr;
        BaseServer* server = nullptr;
    };
    int start_listen();
    // Removes the socket file while it is still the one start_listen bound.
    void remove_socket_file();
    // Why a new connection of uid is refused, or null when it is taken.
    const char* refusal(uid_t uid) const;
    static void listener_cb(evconnlistener* listener, evutil_socket_t fd, sockaddr* address,
                            int length, void* server);
    static void read_cb(bufferevent* bev, void* server);
    static void conn_event_cb(bufferevent* bev, short events, void* server);
    static void idle_cb(evutil_socket_t, short, void* connection);

    event_base* m_base;
    ServerLimits m_limits;
    evconnlistener* m_listener = nullptr;
    // The socket file start_listen made (inode 0: none).
    std::string m_socket_path;
    dev_t m_socket_device = 0;
    ino_t m_socket_inode = 0;
    std::unordered_map<int, std::shared_ptr<MsgReadBuffer>> msg_readbufs;
    std::unordered_map<int, std::unique_ptr<Connection>> m_connections;
};

}  // namespace pellow
