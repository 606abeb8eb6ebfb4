/*
 * Runs one client connection to the daemon's Unix socket on a dedicated libevent loop thread.
 * start builds the event base, a socket buffer event, the first connection attempt and a guard
 * timer, then spawns run. The guard creates and connects a new socket whenever none exists, and
 * read_cb splits incoming bytes into JSON frames for on_msg. write_msg may be called from any
 * thread and is serialised with the loop's socket teardown by m_bev_mutex; m_connected is the
 * loop's view of the connection and m_opened that of other threads. stop breaks and joins the
 * loop, flushes pending output by hand and frees everything.
 */
#include "BaseClient.h"

#include <event2/buffer.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cassert>
#include <cerrno>
#include <chrono>
#include <cstring>

#include "FrameIO.h"
#include "Morvane/PathRule.h"
#include "Morvane/SharedNames.h"
#include "PellowLog.h"
#include "PellowProtocol.h"

namespace pellow {

BaseClient::BaseClient(int session_type, const std::string& session_id)
    : m_session_type(session_type), m_session_id(session_id) {}

// stop does nothing when the client is not running, so destroying an unstarted client is a no-op
// here.
BaseClient::~BaseClient() {
    stop();
}

// Creates a buffer event with no descriptor yet; connect_socket supplies the socket. It must only
// be called when no buffer event exists.
int BaseClient::create_socket() {
    assert(m_bev == nullptr && "m_bev == nullptr");
    // Callbacks run without the connection's lock, so that the loop thread
    // never holds it while it waits for m_bev_mutex (a sender holds them in
    // the other order).
    bufferevent* bev =
        bufferevent_socket_new(m_evbase, -1,
                               BEV_OPT_CLOSE_ON_FREE | BEV_OPT_THREADSAFE |
                                   BEV_OPT_DEFER_CALLBACKS | BEV_OPT_UNLOCK_CALLBACKS);
    if (bev == nullptr) {
        PELLOW_LOGE("bufferevent create socket failed, errno=%d(%s)", errno, strerror(errno));
        return PELLOW_ERR_SOCKET;
    }
    {
        std::lock_guard<std::mutex> lock(m_bev_mutex);
        m_bev = bev;
    }
    // Callbacks are set before reading is enabled. If enabling fails, the new event is freed and
    // m_bev is null again.
    bufferevent_setcb(bev, read_cb, nullptr, event_cb, this);
    int ret = bufferevent_enable(bev, EV_READ);
    if (ret != 0) {
        PELLOW_LOGE("bufferevent_enable read failed, ret=%d", ret);
        free_socket();
        return PELLOW_ERR_FAILED;
    }
    return PELLOW_OK;
}

// The path is the environment's root joined with the daemon socket's folder and name. sun_path
// keeps at most its size minus one byte, and the zeroed address keeps it terminated. A zero return
// only means the attempt has started; the outcome arrives later in event_cb.
int BaseClient::connect_socket() {
    if (m_bev == nullptr) {
        PELLOW_LOGE("m_bev is null, can't connect socket");
        return PELLOW_ERR_PARAM;
    }
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const std::string path = morvane::shared::FolderPath(morvane::pathrule::RootFromEnvironment(),
                                                         morvane::shared::kPellowdSocket.folder) +
                             "/" + morvane::shared::kPellowdSocket.name;
    strncpy(address.sun_path, path.c_str(), sizeof(address.sun_path) - 1);
    if (bufferevent_socket_connect(m_bev, reinterpret_cast<sockaddr*>(&address), sizeof(address)) !=
        0) {
        PELLOW_LOGE("bufferevent socket connect failed, errno=%d(%s)", errno, strerror(errno));
        return PELLOW_ERR_CONNECT;
    }
    return PELLOW_OK;
}

// Takes the pointer out under the lock and frees it outside the lock, so write_msg sees either the
// live event or null. Both flags drop here, so every path that frees the socket also marks the
// client unconnected.
void BaseClient::free_socket() {
    bufferevent* bev = nullptr;
    {
        std::lock_guard<std::mutex> lock(m_bev_mutex);
        bev = m_bev;
        m_bev = nullptr;
        m_connected = false;
        m_opened = false;
    }
    if (bev != nullptr) {
        bufferevent_free(bev);
    }
}

// Creates the timer once and restarts it on later calls. Example: an m_guard_interval_ms of 2500
// becomes 2 s and 500000 µs.
int BaseClient::start_connection_guard_timer() {
    if (!m_guard_timer) {
        try {
            m_guard_timer = std::make_shared<libevent_util::Timer>(m_evbase, false,
                                                                   connection_guard_timer_cb, this);
        } catch (const std::exception&) {
            PELLOW_LOGE("create connection guard timer failed");
            return PELLOW_ERR_NO_MEMORY;
        }
    }
    timeval interval{m_guard_interval_ms / 1000, (m_guard_interval_ms % 1000) * 1000};
    int ret = m_guard_timer->start(&interval);
    if (ret < 0) {
        PELLOW_LOGE("timer start failed, connection guard timer, ret=%d", ret);
        return PELLOW_ERR_FAILED;
    }
    return PELLOW_OK;
}

// Each step runs only if the one before it succeeded. Any failure falls through to a shared
// teardown that undoes whatever was created and returns the first error. If creating the thread
// throws, m_running is cleared again.
int BaseClient::start() {
    if (m_running) {
        PELLOW_LOGE("base client aleady running");
        return PELLOW_ERR_STATE;
    }
    m_evbase = event_base_new();
    if (m_evbase == nullptr) {
        PELLOW_LOGE("event_base_new failed");
        return PELLOW_ERR_EVENT_BASE;
    }
    // The stop event has no descriptor and takes the event base as its argument; only the
    // event_active call in stop fires it.
    m_stop_event = event_new(m_evbase, -1, 0, stop_cb, m_evbase);
    int ret = m_stop_event == nullptr ? PELLOW_ERR_EVENT_BASE : create_socket();
    if (ret != PELLOW_OK) {
        PELLOW_LOGE("socket create failed, ret=%d", ret);
    } else if ((ret = connect_socket()) != PELLOW_OK) {
        PELLOW_LOGE("socket connect failed, ret=%d", ret);
    } else if ((ret = start_connection_guard_timer()) != PELLOW_OK) {
        PELLOW_LOGE("start timer failed, connnection guard timer, ret=%d", ret);
    } else {
        m_running = true;
        try {
            m_thread.reset(new std::thread(&BaseClient::run, this));
            return PELLOW_OK;
        } catch (const std::exception&) {
            m_running = false;
            ret = PELLOW_ERR_THREAD;
        }
    }
    if (m_guard_timer) {
        m_guard_timer->stop();
    }
    m_guard_timer.reset();
    free_socket();
    if (m_stop_event != nullptr) {
        event_free(m_stop_event);
        m_stop_event = nullptr;
    }
    event_base_free(m_evbase);
    m_evbase = nullptr;
    return ret;
}

// m_loop_thread lets write_msg tell callbacks on this loop apart from other threads.
// EVLOOP_NO_EXIT_ON_EMPTY keeps the loop alive between connections, so only stop_cb's loop break
// ends it.
void BaseClient::run() {
    PELLOW_LOGI("client thread running, session_id=%s", m_session_id.c_str());
    m_loop_thread = std::this_thread::get_id();
    int ret = event_base_loop(m_evbase, EVLOOP_NO_EXIT_ON_EMPTY);
    PELLOW_LOGI("event_base_dispatch end with ret=%d", ret);
    PELLOW_LOGI("client thread exit, ret=%d, session_id=%s", ret, m_session_id.c_str());
}

// The loop is broken and joined first, so no callback can run while the guard timer, the output
// and the socket are torn down on this thread.
void BaseClient::stop() {
    if (!m_running) {
        PELLOW_LOGW("base client was not running, do not stop");
        return;
    }
    m_running = false;
    PELLOW_LOGI("base the loop of event base");
    event_active(m_stop_event, EV_READ, 0);
    PELLOW_LOGI("wait client thread exit");
    m_thread->join();
    m_thread.reset();
    m_loop_thread = std::thread::id();
    PELLOW_LOGI("thread exited");
    if (m_guard_timer) {
        m_guard_timer->stop();
    }
    m_guard_timer.reset();
    // Flushing comes before free_socket, so frames still buffered are written before the socket is
    // closed.
    flush_output();
    free_socket();
    m_connected = false;
    // A connection freed with its callbacks deferred is finished by one more
    // turn of the loop.
    event_base_loop(m_evbase, EVLOOP_NONBLOCK);
    event_free(m_stop_event);
    m_stop_event = nullptr;
    event_base_free(m_evbase);
    m_evbase = nullptr;
    PELLOW_LOGI("stopped");
}

// Gives up after one second in total. Whenever the socket would block, it waits up to 100 ms for
// POLLOUT; any other write error drops whatever is left.
void BaseClient::flush_output() {
    // The loop has ended, so this thread may write the connection itself:
    // what was sent just before the stop (a detach's result) still goes out.
    std::lock_guard<std::mutex> lock(m_bev_mutex);
    if (m_bev == nullptr || !m_connected) {
        return;
    }
    evbuffer* output = bufferevent_get_output(m_bev);
    const int fd = static_cast<int>(bufferevent_getfd(m_bev));
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(1);
    // A socket buffer event lets only its own writes take from the front of
    // its output; with its loop gone, this one does as it would.
    evbuffer_unfreeze(output, 1);
    while (evbuffer_get_length(output) > 0 && std::chrono::steady_clock::now() < deadline) {
        if (evbuffer_write(output, fd) >= 0) {
            continue;
        }
        if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
            PELLOW_LOGW("unsent data dropped at stop, errno=%d(%s)", errno, strerror(errno));
            break;
        }
        pollfd writable{fd, POLLOUT, 0};
        poll(&writable, 1, 100);
    }
    // Freezing the front again restores the state the buffer event expects before it is freed.
    evbuffer_freeze(output, 1);
}

// Callbacks on the loop thread check m_connected, which event_cb sets before on_connected runs, so
// on_connected can already send. Other threads check m_opened, which is set only after
// on_connected returns, so they cannot send ahead of it.
int BaseClient::write_msg(int opcode, rapidjson::Document& document) {
    // The loop thread may free the socket at any time.
    std::lock_guard<std::mutex> lock(m_bev_mutex);
    const bool loop_thread = std::this_thread::get_id() == m_loop_thread.load();
    if (!(loop_thread ? m_connected : m_opened) || m_bev == nullptr) {
        PELLOW_LOGE("no connection, maybe connecting");
        return PELLOW_ERR_NO_CONNECTION;
    }
    return write_frame(m_bev, static_cast<uint32_t>(opcode), document);
}

// On connect, the peer's credentials decide whether the connection stays: uid 0 or this process's
// effective uid is kept, and anything else or a failed lookup closes it. For other events, a true
// result from log_connection_event frees the socket and calls on_disconnected, leaving the guard
// timer to make a new attempt.
void BaseClient::event_cb(bufferevent* bev, short events, void* ctx) {
    if (bev == nullptr || ctx == nullptr) {
        PELLOW_LOGE("param invalid, bev=%p, ctx=%p", static_cast<void*>(bev), ctx);
        return;
    }
    auto* self = static_cast<BaseClient*>(ctx);
    int fd = static_cast<int>(bufferevent_getfd(bev));
    if (events & BEV_EVENT_CONNECTED) {
        // The daemon is root's: a server of another user at its name (one
        // that took the name while pellowd did not run) is sent nothing.
        ucred peer{};
        socklen_t length = sizeof(peer);
        if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &length) != 0 ||
            (peer.uid != 0 && peer.uid != geteuid())) {
            PELLOW_LOGE("the server at the daemon's socket runs as uid %u, not as root: closed",
                        static_cast<unsigned>(peer.uid));
            self->m_connected = false;
            self->free_socket();
            self->on_disconnected();
            return;
        }
        PELLOW_LOGI("connection established, fd=%d", fd);
        // A new connection starts parsing at a frame boundary, so bytes left over from an earlier
        // connection are discarded.
        self->m_read_buffer.reset_for_new_msg();
        self->m_connected = true;
        self->on_connected();
        // m_opened copies m_connected after on_connected returns, so if on_connected dropped the
        // connection, other threads still see it as closed.
        self->m_opened = self->m_connected.load();
        return;
    }
    if (!log_connection_event(events, fd, "in")) {
        return;
    }
    self->m_connected = false;
    self->free_socket();
    self->on_disconnected();
}

// The handler passed to read_frames gives each complete frame to on_msg and returns true. A frame
// whose body does not parse is dropped, while kBrokenHeader or kNoRoom tears down the whole
// connection.
void BaseClient::read_cb(bufferevent* bev, void* ctx) {
    if (bev == nullptr || ctx == nullptr) {
        PELLOW_LOGE("param invalid, bev=%p, ctx=%p", static_cast<void*>(bev), ctx);
        return;
    }
    auto* self = static_cast<BaseClient*>(ctx);
    // The daemon is root's: a frame of it that does not parse is dropped.
    FrameReadResult result = read_frames(
        bev, self->m_read_buffer,
        [self](pellow_json_msg_header* header, rapidjson::Document& document) {
            self->on_msg(header, document);
            return true;
        },
        OnUnparsable::kDrop);
    if (result == FrameReadResult::kBrokenHeader || result == FrameReadResult::kNoRoom) {
        // The guard reconnects; nothing after a broken header can be trusted.
        PELLOW_LOGE("receive invlaid msg header, hdr->length out of range, ignore this header");
        self->m_connected = false;
        self->free_socket();
        self->on_disconnected();
    }
}

// The argument is the event base that start attached to the stop event.
void BaseClient::stop_cb(evutil_socket_t, short, void* base) {
    event_base_loopbreak(static_cast<event_base*>(base));
}

// Does nothing while connected or while an attempt is pending. Otherwise it creates and connects a
// new socket, and frees it if the connect call fails, so no half-made socket blocks a later
// attempt.
void BaseClient::connection_guard_timer_cb(evutil_socket_t, short, void* arg) {
    if (arg == nullptr) {
        PELLOW_LOGE("param invalid, arg can't be null");
        return;
    }
    auto* self = static_cast<BaseClient*>(arg);
    // A socket that exists but is not connected is an attempt still pending.
    if (self->m_connected || self->m_bev != nullptr) {
        return;
    }
    PELLOW_LOGI("reconnecting");
    int ret = self->create_socket();
    if (ret != PELLOW_OK) {
        PELLOW_LOGE("create socket failed, ret=%d", ret);
        return;
    }
    ret = self->connect_socket();
    if (ret != PELLOW_OK) {
        PELLOW_LOGE("connect socket failed, ret=%d", ret);
        self->free_socket();
    }
}

// Reads the integer status of a session-connect reply: 0 sets m_session_connected and any other
// value clears it. A non-object document, a missing status or a non-integer status leaves the flag
// unchanged; for example, a status given as the string "0" is rejected and the flag stays as it
// was.
void BaseClient::handle_session_connect_result(rapidjson::Document& document) {
    auto status = document.IsObject() ? document.FindMember("status") : document.MemberEnd();
    if (!document.IsObject() || status == document.MemberEnd()) {
        PELLOW_LOGE("invlaid msg, status field was not found");
        return;
    }
    if (!status->value.IsInt()) {
        PELLOW_LOGE("invalid msg, type of status field is not int");
        return;
    }
    if (status->value.GetInt() != 0) {
        PELLOW_LOGE("session connect failed, session_id=%s status=%d", get_session_id().c_str(),
                    status->value.GetInt());
        m_session_connected = false;
        return;
    }
    PELLOW_LOGI("session was connected, session_id=%s", get_session_id().c_str());
    m_session_connected = true;
}

}  // namespace pellow
