// The common base of libpellow's clients of pellowd: its own event-loop
// thread, a connection to the daemon socket that is kept up by a guard timer,
// frame reassembly and sending.
#pragma once

#include <event2/bufferevent.h>
#include <event2/event.h>
#include <rapidjson/document.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "LibeventUtil.h"
#include "MsgReadBuffer.h"

namespace pellow {

class BaseClient {
public:
    BaseClient(int session_type, const std::string& session_id);
    virtual ~BaseClient();
    BaseClient(const BaseClient&) = delete;
    BaseClient& operator=(const BaseClient&) = delete;

    virtual int start();
    // Ends the loop thread; never call it on that thread.
    virtual void stop();
    int write_msg(int opcode, rapidjson::Document& document);

    event_base* get_evbase() const { return m_evbase; }
    int get_session_type() const { return m_session_type; }
    const std::string& get_session_id() const { return m_session_id; }
    bool is_running() const { return m_running; }
    // Connected, and the session's opening message (on_connected) went out:
    // from here on any thread may write.
    bool is_connected() const { return m_opened; }
    bool is_session_connected() const { return m_session_connected; }
    // Tests shorten the reconnect interval.
    void set_guard_interval_ms(int ms) { m_guard_interval_ms = ms; }

protected:
    virtual void on_connected() = 0;
    virtual void on_disconnected() = 0;
    virtual void on_msg(pellow_json_msg_header* header, rapidjson::Document& document) = 0;
    // pellowd's answer to the session connect (opcode 1).
    void handle_session_connect_result(rapidjson::Document& document);
    std::atomic<bool> m_session_connected{false};

private:
    int create_socket();
    int connect_socket();
    void free_socket();
    // Sends what is left in the connection's output; only once the loop ended.
    void flush_output();
    int start_connection_guard_timer();
    void run();
    static void event_cb(bufferevent* bev, short events, void* ctx);
    static void read_cb(bufferevent* bev, void* ctx);
    static void connection_guard_timer_cb(evutil_socket_t, short, void* arg);
    static void stop_cb(evutil_socket_t, short, void* arg);

    const int m_session_type;
    const std::string m_session_id;
    std::atomic<bool> m_running{false};
    std::unique_ptr<std::thread> m_thread;
    std::atomic<std::thread::id> m_loop_thread{};
    event_base* m_evbase = nullptr;
    // Made active by stop(): unlike a loop break, it is not lost when it
    // comes before the loop thread has entered its loop.
    event* m_stop_event = nullptr;
    // Guards m_bev between the loop thread, which replaces and frees it, and
    // the threads that send.
    std::mutex m_bev_mutex;
    bufferevent* m_bev = nullptr;
    std::atomic<bool> m_connected{false};
    // pellowd drops a connection whose first message is not the session
    // connect: other threads wait for this before they write.
    std::atomic<bool> m_opened{false};
    std::shared_ptr<libevent_util::Timer> m_guard_timer;
    MsgReadBuffer m_read_buffer;
    int m_guard_interval_ms = 3000;
};

}  // namespace pellow
