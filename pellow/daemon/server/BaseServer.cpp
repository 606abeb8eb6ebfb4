/*
 * Binds the daemon's Unix socket under a random name in the run folder, opens it to every user and
 * moves it to the fixed name, remembering its inode so that stop removes only that file. Each
 * accepted connection is admitted or refused from its peer's uid against ServerLimits. It then
 * gets a bufferevent, a Connection entry keyed by fd and an idle timer that mark_declared cancels.
 * read_cb reassembles frames in a per-fd MsgReadBuffer and hands each to on_msg; broken framing,
 * no room or an unparsable body close the connection. close_connection is the common teardown for
 * peer closes, errors, idle time-outs and closes by the subclass.
 */
#include "BaseServer.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cassert>
#include <cerrno>
#include <cstring>

#include "FrameIO.h"
#include "Morvane/AsideNames.h"
#include "Morvane/PathRule.h"
#include "Morvane/SharedNamePlace.h"
#include "Morvane/SharedNames.h"
#include "PellowLog.h"
#include "PellowProtocol.h"

namespace pellow {

namespace {

// The address length handed to bind; the static_assert ties it to this platform's sockaddr_un.
constexpr size_t kAddressLength = 110;

}  // namespace

BaseServer::BaseServer(event_base* base, ServerLimits limits) : m_base(base), m_limits(limits) {}

// stop comes first, so nothing is accepted during teardown. The remaining connections are then
// freed without on_disconnected, because the subclass part of the object no longer exists when a
// base destructor runs.
BaseServer::~BaseServer() {
    stop();
    for (auto& entry : m_connections) {
        if (entry.second->idle_timer != nullptr) {
            event_free(entry.second->idle_timer);
        }
        bufferevent_free(entry.second->bev);
    }
    m_connections.clear();
    msg_readbufs.clear();
}

int BaseServer::start() {
    if (m_base == nullptr) {
        PELLOW_LOGE("ev_base can't be null");
        return PELLOW_ERR_PARAM;
    }
    int ret = start_listen();
    if (ret != 0) {
        PELLOW_LOGE("start listen failed, ret=%d", ret);
    }
    return ret;
}

int BaseServer::start_listen() {
    namespace shared = morvane::shared;
    const shared::Name& name = shared::kPellowdSocket;
    const std::string dir =
        shared::FolderPath(morvane::pathrule::RootFromEnvironment(), name.folder);
    const std::string path = dir + "/" + name.name;
    // The folder is opened once, without following a link, and every later step names entries
    // relative to it.
    const int folder = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (folder < 0) {
        PELLOW_LOGE("run folder %s: errno=%d(%s)", dir.c_str(), errno, strerror(errno));
        return PELLOW_ERR_SOCKET;
    }
    // Bound under a random name beside the fixed one, then put in place of
    // whatever stands there: a socket an earlier pellowd left, or whatever
    // another user put at root's name, removed without being opened or
    // followed (Morvane/SharedNamePlace.h).
    const std::string aside = shared::AsideName(name.name);
    sockaddr_un address{};
    static_assert(sizeof(address) == kAddressLength, "the socket address is 110 bytes");
    address.sun_family = AF_UNIX;
    strncpy(address.sun_path, (dir + "/" + aside).c_str(), sizeof(address.sun_path) - 1);
    // No listener when the aside name is empty or the full path leaves no room for the terminating
    // zero: in a 108-byte sun_path, a 90-byte folder, the slash and a 17-byte name make 108 and
    // are refused.
    m_listener = aside.empty() || dir.size() + 1 + aside.size() >= sizeof(address.sun_path)
                     ? nullptr
                     : evconnlistener_new_bind(
                           m_base, listener_cb, this,
                           LEV_OPT_CLOSE_ON_FREE | LEV_OPT_REUSEABLE | LEV_OPT_CLOSE_ON_EXEC, -1,
                           reinterpret_cast<sockaddr*>(&address), kAddressLength);
    if (m_listener == nullptr) {
        PELLOW_LOGE("evconnlistener_new_bind failed");
        close(folder);
        return PELLOW_ERR_SOCKET;
    }
    // Every local user may connect; what each may do is decided per session
    // from the peer's credentials.
    shared::Placement placement;
    // The socket is opened to all before it is placed, so it never stands at the fixed name with
    // narrower rights; a chmod failure skips placing and keeps its errno for the log below.
    if (fchmodat(folder, aside.c_str(), 0666, 0) != 0) {
        placement.error = errno;
    } else {
        placement = shared::PlaceEntry(name.folder, folder, aside, name.name, geteuid());
    }
    if (!placement.trouble.empty()) {
        PELLOW_LOGE("listen at %s: %s", path.c_str(), placement.trouble.c_str());
    }
    // What came off goes now, as far as its bound reaches; root's wardeck
    // sweeps the rest.
    if (placement.aside) {
        placement.aside->Clear(shared::kDropEntries);
    }
    // On any outcome but kPlaced, the aside socket is unlinked and the listener freed, so nothing
    // bound is left behind.
    if (placement.result != shared::Placed::kPlaced) {
        const int error = placement.error;
        const shared::Standing& holder = placement.holder;
        PELLOW_LOGE("listen at %s failed, errno=%d(%s), held by uid %u", path.c_str(), error,
                    strerror(error), holder.present ? holder.uid : geteuid());
        unlinkat(folder, aside.c_str(), 0);
        evconnlistener_free(m_listener);
        m_listener = nullptr;
        close(folder);
        return PELLOW_ERR_SOCKET;
    }
    if (placement.displaced.present) {
        PELLOW_LOGI("%s: put aside what uid %u left there", path.c_str(), placement.displaced.uid);
    }
    struct stat st {};
    // The device and inode of what now stands at the fixed name are kept for remove_socket_file;
    // if this stat fails, the inode stays 0 and this daemon never removes the file.
    if (fstatat(folder, name.name, &st, AT_SYMLINK_NOFOLLOW) == 0) {
        m_socket_path = path;
        m_socket_device = st.st_dev;
        m_socket_inode = st.st_ino;
    }
    close(folder);
    return 0;
}

// lstat does not follow a link, and the socket is unlinked only while its type, device, inode and
// owner all still match. The inode is reset either way, so a second call, as from the destructor
// after stop, does nothing.
void BaseServer::remove_socket_file() {
    if (m_socket_inode == 0) {
        return;
    }
    // The run folder is sticky, so only this daemon's user or root could
    // have put another file at the name since: that one stays.
    struct stat st {};
    if (lstat(m_socket_path.c_str(), &st) == 0 && S_ISSOCK(st.st_mode) &&
        st.st_dev == m_socket_device && st.st_ino == m_socket_inode && st.st_uid == geteuid() &&
        unlink(m_socket_path.c_str()) == 0) {
        PELLOW_LOGI("removed socket %s", m_socket_path.c_str());
    }
    m_socket_inode = 0;
}

void BaseServer::stop() {
    // The name goes first: a client then finds no file rather than a refusal.
    remove_socket_file();
    if (m_listener != nullptr) {
        evconnlistener_free(m_listener);
        m_listener = nullptr;
    }
}

int BaseServer::write_msg(bufferevent* bev, int opcode, rapidjson::Document& document) {
    return write_frame(bev, static_cast<uint32_t>(opcode), document);
}

// A buffer is made on a fd's first read and kept until close_connection deletes it; the kernel
// reuses fd numbers, so a leftover buffer would hand a new connection the old one's partial frame.
std::shared_ptr<MsgReadBuffer> BaseServer::get_msg_readbuf(int fd) {
    auto it = msg_readbufs.find(fd);
    if (it != msg_readbufs.end()) {
        return it->second;
    }
    try {
        auto buffer = std::make_shared<MsgReadBuffer>();
        msg_readbufs[fd] = buffer;
        return buffer;
    } catch (const std::exception& e) {
        PELLOW_LOGE("allocate MsgReadBuffer failed, %s", e.what());
        return nullptr;
    }
}

void BaseServer::del_msg_readbuf(int fd) {
    msg_readbufs.erase(fd);
}

uid_t BaseServer::peer_uid(bufferevent* bev) const {
    auto it = m_connections.find(static_cast<int>(bufferevent_getfd(bev)));
    return it == m_connections.end() ? static_cast<uid_t>(-1) : it->second->uid;
}

// Freeing the idle timer cancels it, so idle_cb can no longer fire for this connection; later
// calls find it null.
void BaseServer::mark_declared(bufferevent* bev) {
    auto it = m_connections.find(static_cast<int>(bufferevent_getfd(bev)));
    if (it != m_connections.end() && it->second->idle_timer != nullptr) {
        event_free(it->second->idle_timer);
        it->second->idle_timer = nullptr;
    }
}

size_t BaseServer::connection_count(uid_t uid) const {
    size_t count = 0;
    for (const auto& entry : m_connections) {
        count += entry.second->uid == uid ? 1 : 0;
    }
    return count;
}

// With the defaults 64, 16 and 16, a user without a connection is refused only once 80 are open. A
// user with some is refused at 16 of its own (root never) or once 64 are open. Example: with 64
// open, a new user gets in as the 65th, but that user's second connection is refused. The empty
// text returned for a new user is still a refusal; only null admits.
const char* BaseServer::refusal(uid_t uid) const {
    const size_t held = connection_count(uid);
    const size_t open = m_connections.size();
    if (held == 0) {
        const size_t all = size_t(m_limits.max_connections) + m_limits.reserved_for_new_uids;
        return open >= all ? "" : nullptr;
    }
    if (uid != 0 && held >= m_limits.max_connections_per_uid) {
        return " of one user";
    }
    if (open >= m_limits.max_connections) {
        return ", the rest is kept for users without one";
    }
    return nullptr;
}

// on_disconnected runs first, while peer_uid still finds the connection. The bufferevent, which
// closes the fd, is freed last, so the fd number cannot be reused while entries keyed by it
// remain.
void BaseServer::close_connection(bufferevent* bev) {
    int fd = static_cast<int>(bufferevent_getfd(bev));
    on_disconnected(bev);
    del_msg_readbuf(fd);
    auto it = m_connections.find(fd);
    if (it != m_connections.end()) {
        if (it->second->idle_timer != nullptr) {
            event_free(it->second->idle_timer);
        }
        m_connections.erase(it);
    }
    bufferevent_free(bev);
}

void BaseServer::listener_cb(evconnlistener* listener, evutil_socket_t fd, sockaddr* address, int,
                             void* arg) {
    assert(listener != nullptr && fd >= 0 && address != nullptr && arg != nullptr);
    (void)listener;
    (void)address;
    auto* server = static_cast<BaseServer*>(arg);
    ucred credentials{};
    socklen_t length = sizeof(credentials);
    // SO_PEERCRED gives the uid of the connecting process; both the admission below and the uid
    // stored for the connection come from it.
    if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &credentials, &length) != 0) {
        PELLOW_LOGE("peer credentials unknown, close fd=%d errno=%d", static_cast<int>(fd), errno);
        evutil_closesocket(fd);
        return;
    }
    if (const char* why = server->refusal(credentials.uid)) {
        PELLOW_LOGE_BOUNDED(credentials.uid,
                            "too many connections%s, count=%zu, uid=%u, close fd=%d", why,
                            server->m_connections.size(), credentials.uid, static_cast<int>(fd));
        evutil_closesocket(fd);
        return;
    }
    bufferevent* bev = bufferevent_socket_new(server->m_base, fd, BEV_OPT_CLOSE_ON_FREE);
    if (bev == nullptr) {
        PELLOW_LOGE("Error constructing bufferevent, base=%p, fd=%d",
                    static_cast<void*>(server->m_base), static_cast<int>(fd));
        evutil_closesocket(fd);
        return;
    }
    // There is no write callback; end of file and errors reach conn_event_cb.
    bufferevent_setcb(bev, read_cb, nullptr, conn_event_cb, server);
    int ret = bufferevent_enable(bev, EV_READ);
    if (ret != 0) {
        PELLOW_LOGE("bufferevent_enable read failed, ret=%d", ret);
        bufferevent_free(bev);
        return;
    }
    auto connection = std::make_unique<Connection>();
    connection->bev = bev;
    connection->uid = credentials.uid;
    connection->server = server;
    // The timer's argument is the Connection itself, which stays at the same address after its
    // unique_ptr moves into m_connections.
    connection->idle_timer = evtimer_new(server->m_base, idle_cb, connection.get());
    if (connection->idle_timer != nullptr) {
        // 10000 ms gives {10, 0} and 2500 ms would give {2, 500000}; without a timer, the
        // connection simply has no idle limit.
        timeval tv{server->m_limits.idle_timeout_ms / 1000,
                   (server->m_limits.idle_timeout_ms % 1000) * 1000};
        evtimer_add(connection->idle_timer, &tv);
    }
    // Registered before on_connected, so the subclass can already ask peer_uid.
    server->m_connections[static_cast<int>(fd)] = std::move(connection);
    PELLOW_LOGI_BOUNDED(credentials.uid, "connection established, fd=%d, uid=%u",
                        static_cast<int>(fd), credentials.uid);
    server->on_connected(bev);
}

// A one-shot timer: close_connection frees both the timer and the Connection it points to.
void BaseServer::idle_cb(evutil_socket_t, short, void* arg) {
    auto* connection = static_cast<Connection*>(arg);
    PELLOW_LOGE_BOUNDED(connection->uid, "connection declared no session in time, close fd=%d",
                        static_cast<int>(bufferevent_getfd(connection->bev)));
    connection->server->close_connection(connection->bev);
}

void BaseServer::read_cb(bufferevent* bev, void* arg) {
    assert(bev != nullptr && arg != nullptr);
    auto* server = static_cast<BaseServer*>(arg);
    int fd = static_cast<int>(bufferevent_getfd(bev));
    // Partial frames persist across callbacks in the fd's buffer; without a buffer, this read is
    // left in the bufferevent.
    auto buffer = server->get_msg_readbuf(fd);
    if (!buffer) {
        PELLOW_LOGE("get msg readbuf failed, ignore this readcb");
        return;
    }
    // A peer that sends what is not JSON is broken or hostile: whatever
    // follows is not read, so that a flood of such frames costs one log line.
    FrameReadResult result = read_frames(
        bev, *buffer,
        [server, bev](pellow_json_msg_header* header, rapidjson::Document& document) {
            return server->on_msg(bev, header, document);
        },
        OnUnparsable::kStop, server->peer_uid(bev));
    switch (result) {
        case FrameReadResult::kBrokenHeader:
            // The peer broke the framing: nothing after it can be trusted.
            PELLOW_LOGE_BOUNDED(server->peer_uid(bev),
                                "receive invlaid msg header, hdr->length out of range, close fd=%d",
                                fd);
            server->close_connection(bev);
            break;
        case FrameReadResult::kNoRoom:
            PELLOW_LOGE_BOUNDED(server->peer_uid(bev), "no room for the frame, close fd=%d", fd);
            server->close_connection(bev);
            break;
        case FrameReadResult::kUnparsable:
            server->close_connection(bev);
            break;
        default:
            break;
    }
}

void BaseServer::conn_event_cb(bufferevent* bev, short events, void* arg) {
    assert(bev != nullptr && arg != nullptr);
    auto* server = static_cast<BaseServer*>(arg);
    int fd = static_cast<int>(bufferevent_getfd(bev));
    // The connection is closed only for events that log_connection_event reports as ending it.
    if (!log_connection_event(events, fd, "on", server->peer_uid(bev))) {
        return;
    }
    server->close_connection(bev);
}

}  // namespace pellow
