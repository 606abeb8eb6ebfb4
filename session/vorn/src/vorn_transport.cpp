/*
 * Chooses and opens the link a session runs over, then routes its I/O. A connect builds an ordered
 * list of link types from the configured mode and protocol, or from the link that last succeeded
 * in this process. It tries each type through the constructor table, installs each new socket in
 * the transport (destroying the one before) and stops at the first descriptor. The winner's mode
 * and protocol are recorded both in the transport and in the process-wide record. Send, receive
 * and readiness then go through the installed socket's function table; the plain TCP socket and C
 * wrappers over the vorn_tcp functions are defined here too. The expected order of calls is init,
 * connect, I/O, disconnect, then deinit.
 */
#include <arpa/inet.h>
#include <netinet/in.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <string>

#include "vorn/vorn_transport.h"
#include "vorn_log.h"
#include "vorn_socket.h"
#include "vorn_ad_proxy.h"
#include "vorn_sdt.h"
#include "vorn_tcp.h"
#include "vorn_vdc_proxy.h"

namespace {

// The link that last won, for the whole process: mode in the upper half,
// protocol in the lower, in one atomic so that a connect on another thread
// never reads the mode of one winner with the protocol of another.
std::atomic<uint64_t> g_remembered{0};

struct RememberedLink {
    uint32_t mode;
    uint32_t protocol;
};

RememberedLink LoadRemembered() {
    // A stored zero, which is both the starting value and what ForgetRememberedLink writes,
    // unpacks to mode 0; the connect paths treat that as nothing remembered.
    uint64_t value = g_remembered.load();
    return {static_cast<uint32_t>(value >> 32), static_cast<uint32_t>(value)};
}

void StoreRemembered(uint32_t mode, uint32_t protocol) {
    g_remembered.store(static_cast<uint64_t>(mode) << 32 | protocol);
}

// One row per link type, indexed by the type's value, so the order of kLinkTypes must match the
// numbering of the VORN_LINK_TYPE constants.
struct LinkTypeInfo {
    uint32_t floor_ms;
    uint32_t mode;
    uint32_t protocol;
};

// Indexed by link type: the time-out floor and what a success records.
constexpr LinkTypeInfo kLinkTypes[] = {
    {3000, VORN_LINK_MODE_DIRECT, VORN_PROTOCOL_TCP},
    {3000, VORN_LINK_MODE_DIRECT, VORN_PROTOCOL_SDT},
    {5000, VORN_LINK_MODE_VDC_PROXY, VORN_PROTOCOL_TCP},
    {5000, VORN_LINK_MODE_VDC_PROXY, VORN_PROTOCOL_TCP},
    {5000, VORN_LINK_MODE_AD_PROXY, VORN_PROTOCOL_TCP},
    {5000, VORN_LINK_MODE_AD_PROXY, VORN_PROTOCOL_SDT},
    {5000, VORN_LINK_MODE_AD_PROXY, VORN_PROTOCOL_SDT},
};

// Appends into the caller's array and silently drops types beyond capacity, so the count it
// reports never exceeds capacity.
class TypeList {
public:
    TypeList(uint32_t* types, uint32_t capacity) : types_(types), capacity_(capacity) {}
    void Add(uint32_t type) {
        if (count_ < capacity_) {
            types_[count_++] = type;
        }
    }
    // The AD proxy over SDT: the v2 handshake first when it is enabled.
    void AddAdProxySdt(const VornTransportLinkCfg& cfg) {
        if (cfg.sdt_v2_enable) {
            Add(VORN_LINK_TYPE_AD_PROXY_SDT_V2);
        }
        Add(VORN_LINK_TYPE_AD_PROXY_SDT);
    }
    uint32_t count() const { return count_; }

private:
    uint32_t* types_;
    uint32_t capacity_;
    uint32_t count_ = 0;
};

// Orders the attempts for one mode. For example, AUTO with SDT, direct_sdt_enable and
// sdt_v2_enable gives DIRECT_SDT, AD_PROXY_SDT_V2, AD_PROXY_SDT, DIRECT_TCP, AD_PROXY_TCP,
// VDC_PROXY_TCP, while AUTO with TCP gives DIRECT_TCP, AD_PROXY_TCP, VDC_PROXY_TCP. An unknown
// mode logs and yields an empty list, so the connect tries nothing and returns -1.
uint32_t BuildList(uint32_t mode, uint32_t protocol, const VornTransportLinkCfg& cfg,
                   uint32_t* types, uint32_t capacity) {
    TypeList list(types, capacity);
    const bool sdt = protocol == VORN_PROTOCOL_SDT;
    switch (mode) {
        case VORN_LINK_MODE_AUTO:
            if (sdt && cfg.direct_sdt_enable) {
                list.Add(VORN_LINK_TYPE_DIRECT_SDT);
                list.AddAdProxySdt(cfg);
                list.Add(VORN_LINK_TYPE_DIRECT_TCP);
            } else if (sdt && cfg.ad_sdt_enable) {
                list.Add(VORN_LINK_TYPE_DIRECT_TCP);
                list.AddAdProxySdt(cfg);
            } else {
                list.Add(VORN_LINK_TYPE_DIRECT_TCP);
            }
            list.Add(VORN_LINK_TYPE_AD_PROXY_TCP);
            list.Add(VORN_LINK_TYPE_VDC_PROXY_TCP);
            break;
        case VORN_LINK_MODE_DIRECT:
            if (sdt && cfg.direct_sdt_enable) {
                list.Add(VORN_LINK_TYPE_DIRECT_SDT);
            }
            list.Add(VORN_LINK_TYPE_DIRECT_TCP);
            break;
        case VORN_LINK_MODE_VDC_PROXY:
            if (sdt) {
                list.Add(VORN_LINK_TYPE_VDC_PROXY_SDT);
            }
            list.Add(VORN_LINK_TYPE_VDC_PROXY_TCP);
            break;
        case VORN_LINK_MODE_AD_PROXY:
            // The AD proxy over SDT is tried when either SDT switch is on.
            if (sdt && (cfg.direct_sdt_enable || cfg.ad_sdt_enable)) {
                list.AddAdProxySdt(cfg);
            }
            list.Add(VORN_LINK_TYPE_AD_PROXY_TCP);
            break;
        default:
            VORN_LOGE("invalid link mode [%d]", static_cast<int>(mode));
            break;
    }
    return list.count();
}

// The transport owns one socket at a time: each attempt destroys the previous socket, whether or
// not it failed. After a failed connect, the last attempt's socket stays installed until the next
// connect or deinit.
void InstallSocket(VornTransport* transport, VornSocket* sock) {
    if (transport->sock != nullptr) {
        transport->sock->destroy(transport->sock);
    }
    transport->sock = sock;
}

// A null constructor in the table counts as a failed attempt, so the list moves on to the next
// type; the socket stays installed whatever its connect returns.
int32_t ConnectDirect(VornTransport* transport, const ConnectParams& params, bool sdt) {
    if (!vorn::HostTextUsable(params.host)) {
        return -1;
    }
    auto constructor = sdt ? vorn::Links().direct_sdt : vorn::Links().direct_tcp;
    VornSocket* sock = constructor != nullptr ? constructor() : nullptr;
    if (sock == nullptr) {
        VORN_LOGE("vorn_transport sock init failed");
        return -1;
    }
    InstallSocket(transport, sock);
    return sock->connect(sock, &params);
}

int32_t ConnectVdc(VornTransport* transport, const ConnectParams& params) {
    if (!vorn::HostTextUsable(params.host)) {
        return -1;
    }
    const VornVdcProxyCfg* cfg = transport->vdc_cfg;
    // The VDC proxy needs a host of at least 7 characters inside its buffer; strnlen stops an
    // unterminated buffer from being read past its end.
    if (cfg == nullptr || strnlen(cfg->proxy_host, sizeof(cfg->proxy_host)) <= 6) {
        VORN_LOGE("vorn_transport sock connect failed, vdc_cfg: %p.",
                  static_cast<const void*>(cfg));
        return -1;
    }
    auto constructor = vorn::Links().vdc_proxy;
    VornSocket* sock = constructor != nullptr ? constructor(cfg) : nullptr;
    if (sock == nullptr) {
        VORN_LOGE("vorn_transport sock init failed");
        return -1;
    }
    InstallSocket(transport, sock);
    return sock->connect(sock, &params);
}

// The text must end inside its buffer and pass the same host check as the target, so a completely
// full, unterminated buffer is refused.
bool AdAddressUsable(const char* text, size_t size) {
    size_t length = strnlen(text, size);
    return length < size && vorn::HostTextUsable(text);
}

int32_t ConnectAd(VornTransport* transport, const ConnectParams& params, bool sdt) {
    if (!vorn::HostTextUsable(params.host)) {
        return -1;
    }
    const VornAdProxyCfg* cfg = transport->ad_cfg;
    // Either address is enough to make the attempt; the retry below needs both.
    if (cfg == nullptr || (!AdAddressUsable(cfg->host, sizeof(cfg->host)) &&
                           !AdAddressUsable(cfg->host_v6, sizeof(cfg->host_v6)))) {
        VORN_LOGE("vorn_transport sock connect failed, ad_cfg: %p.", static_cast<const void*>(cfg));
        return -1;
    }
    auto constructor = sdt ? vorn::Links().ad_proxy_sdt : vorn::Links().ad_proxy_tcp;
    VornSocket* sock = constructor != nullptr ? constructor(cfg) : nullptr;
    if (sock == nullptr) {
        VORN_LOGE("vorn_transport sock init failed");
        return -1;
    }
    InstallSocket(transport, sock);
    int32_t fd = sock->connect(sock, &params);
    // Retries only when the first connect failed and both an IPv6 and an IPv4 address are
    // configured; otherwise the first result stands.
    if (fd != INVALID_SOCKET || cfg->host_v6[0] == '\0' || cfg->host[0] == '\0') {
        return fd;
    }
    VORN_LOGI("vorn_transport connect ipv6 fail, connecting try again ad ipv4 host");
    // The same socket is reused: it is disconnected, pointed at the IPv4 host (cut to fit
    // proxy_host with its terminator) and port, and connected again with the same parameters.
    auto* ad = reinterpret_cast<VornAdSocket*>(sock);
    sock->disconnect(sock);
    size_t length = strnlen(cfg->host, sizeof(ad->proxy_host) - 1);
    memcpy(ad->proxy_host, cfg->host, length);
    ad->proxy_host[length] = '\0';
    ad->proxy_port = cfg->port;
    return sock->connect(sock, &params);
}

// params is shared by every attempt of one connect, so each call first resets the time-out to the
// direct value and sdt_v2 to 0. Only the proxy cases raise the time-out, and only the v2 case sets
// sdt_v2.
int32_t Attempt(VornTransport* transport, uint32_t type, ConnectParams& params,
                const VornTransportLinkCfg& cfg, uint32_t direct_timeout, uint32_t proxy_timeout) {
    params.timeout = direct_timeout;
    params.sdt_v2 = 0;
    switch (type) {
        case VORN_LINK_TYPE_DIRECT_TCP:
            return ConnectDirect(transport, params, false);
        case VORN_LINK_TYPE_DIRECT_SDT:
            return ConnectDirect(transport, params, true);
        // The VDC SDT type is run as VDC over TCP, after a warning.
        case VORN_LINK_TYPE_VDC_PROXY_SDT:
            VORN_LOGW(
                "link_types VORN_LINK_TYPE_VDC_PROXY_SDT is not supported, use "
                "VORN_LINK_TYPE_VDC_PROXY_TCP");
            [[fallthrough]];
        case VORN_LINK_TYPE_VDC_PROXY_TCP:
            params.timeout = proxy_timeout;
            return ConnectVdc(transport, params);
        case VORN_LINK_TYPE_AD_PROXY_TCP:
            params.timeout = proxy_timeout;
            return ConnectAd(transport, params, false);
        case VORN_LINK_TYPE_AD_PROXY_SDT:
            // In the lists BuildList makes, this type follows AD_PROXY_SDT_V2 when v2 is enabled,
            // so reaching it then means the v2 attempt did not connect.
            if (cfg.sdt_v2_enable) {
                VORN_LOGW("SDT v2 connect failed, fallback to old SDT");
            }
            params.timeout = proxy_timeout;
            return ConnectAd(transport, params, true);
        case VORN_LINK_TYPE_AD_PROXY_SDT_V2:
            params.timeout = proxy_timeout;
            params.sdt_v2 = 1;
            return ConnectAd(transport, params, true);
        default:
            VORN_LOGE("invalid link mode [%d]", static_cast<int>(cfg.link_mode));
            return -1;
    }
}

// Direct TCP socket operations.

int32_t TcpSocketConnect(VornSocket* sock, const ConnectParams* params) {
    // On success the descriptor is stored in the socket and returned; on failure the socket's fd
    // is left as it was.
    if (!vorn::ConnectArgumentsUsable(sock, params)) {
        return -1;
    }
    int32_t fd = vorn_tcp_connect(params->host, params->port, params->timeout);
    if (fd == INVALID_SOCKET) {
        VORN_LOGE("create socket failed");
        return -1;
    }
    sock->fd = fd;
    VORN_LOGI("transport connect to kzo success.");
    return fd;
}

// Plain TCP holds no bytes of its own, so vorn_transport_check_recvable falls through to polling
// the descriptor.
uint32_t TcpSocketDataLen(VornSocket*) {
    return 0;
}

void TcpSocketDisconnect(VornSocket* sock) {
    if (sock->fd != INVALID_SOCKET) {
        vorn_tcp_close(sock->fd);
        sock->fd = INVALID_SOCKET;
    }
}

// Closes first, then frees the record that vorn_tcp_socket_init allocated with calloc.
void TcpSocketDestroy(VornSocket* sock) {
    TcpSocketDisconnect(sock);
    free(sock);
}

// Makes a byte copy, so the transport keeps its config after the caller's struct goes away. A null
// input or a failed allocation leaves the pointer null, and the proxy attempts that need that
// config then fail on it.
template <typename T>
T* CopyConfig(const T* cfg, const char* failure) {
    if (cfg == nullptr) {
        return nullptr;
    }
    auto* copy = static_cast<T*>(malloc(sizeof(T)));
    if (copy == nullptr) {
        VORN_LOGW("%s", failure);
        return nullptr;
    }
    memcpy(copy, cfg, sizeof(T));
    return copy;
}

}  // namespace

// The record is zero-filled, and fd stays INVALID_SOCKET until a connect succeeds.
VornSocket* vorn_tcp_socket_init() {
    auto* sock = static_cast<VornSocket*>(calloc(1, sizeof(VornSocket)));
    if (sock == nullptr) {
        VORN_LOGE("vorn tcp socket malloc failed, size:%lu.",
                  static_cast<unsigned long>(sizeof(VornSocket)));
        return nullptr;
    }
    sock->fd = INVALID_SOCKET;
    sock->connect = TcpSocketConnect;
    sock->send = vorn::PlainSocketSend;
    sock->recv = vorn::PlainSocketRecv;
    sock->get_data_len = TcpSocketDataLen;
    sock->disconnect = TcpSocketDisconnect;
    sock->destroy = TcpSocketDestroy;
    return sock;
}

namespace vorn {

bool ConnectArgumentsUsable(VornSocket* sock, const ConnectParams* params) {
    if (sock == nullptr || params == nullptr) {
        VORN_LOGE("invalid params, sock:%p params:%p.", static_cast<void*>(sock),
                  static_cast<const void*>(params));
        return false;
    }
    if (params->host == nullptr) {
        VORN_LOGE("empty host.");
        return false;
    }
    return true;
}

// For receive, needData is false, so only the socket and its descriptor are checked; the transport
// API checks the buffer itself.
bool SocketIoUsable(VornSocket* sock, const void* data, uint32_t len, bool needData) {
    if (sock == nullptr || (needData && (data == nullptr || len == 0))) {
        VORN_LOGE("invalid params, sock:%p data:%p len:%u.", static_cast<void*>(sock), data, len);
        return false;
    }
    if (sock->fd == INVALID_SOCKET) {
        VORN_LOGE("invalid sock");
        return false;
    }
    return true;
}

int32_t PlainSocketSend(VornSocket* sock, const void* data, uint32_t len, uint32_t timeout) {
    if (!SocketIoUsable(sock, data, len, true)) {
        return -1;
    }
    return vorn_tcp_send_ex(sock->fd, data, len, timeout);
}

int32_t PlainSocketRecv(VornSocket* sock, void* buff, uint32_t len, uint32_t timeout) {
    if (!SocketIoUsable(sock, buff, len, false)) {
        return -1;
    }
    return vorn_tcp_recv_ex(sock->fd, buff, len, timeout);
}

LinkConstructors& Links() {
    // The AD proxy over SDT is refused by its constructor with the reason.
    static LinkConstructors links{vorn_tcp_socket_init, vorn_sdt_socket_init, vdc_proxy_init,
                                  vorn_ad_proxy_init, vorn_sdt_ad_proxy_init};
    return links;
}

bool HostTextUsable(const char* host) {
    if (host == nullptr) {
        return false;
    }
    // A short IPv6 literal such as "::1" names a host as well as a long one.
    in6_addr address{};
    return strlen(host) >= NET_IP_MIN_LEN || inet_pton(AF_INET6, host, &address) == 1;
}

void ForgetRememberedLink() {
    g_remembered.store(0);
}

}  // namespace vorn

extern "C" {

// Returns a transport with no socket and fd INVALID_SOCKET. Either proxy config may be null, which
// only disables the proxy attempts that need it.
VornTransport* vorn_transport_init(const VornVdcProxyCfg* vdc_cfg, const VornAdProxyCfg* ad_cfg) {
    auto* transport = static_cast<VornTransport*>(calloc(1, sizeof(VornTransport)));
    if (transport == nullptr) {
        VORN_LOGE("vorn transport malloc failed, size:%lu.",
                  static_cast<unsigned long>(sizeof(VornTransport)));
        return nullptr;
    }
    transport->fd = INVALID_SOCKET;
    transport->vdc_cfg = CopyConfig(vdc_cfg, "vdc config malloc failed,");
    transport->ad_cfg = CopyConfig(ad_cfg, "ad config malloc failed,");
    return transport;
}

uint32_t vorn_transport_connect_pre(const VornTransportLinkCfg* cfg, uint32_t* types,
                                    uint32_t capacity) {
    // Null input yields no types.
    if (cfg == nullptr || types == nullptr) {
        return 0;
    }
    uint32_t mode = cfg->link_mode;
    uint32_t protocol = cfg->protocol_type;
    RememberedLink remembered = LoadRemembered();
    // Only AUTO follows the remembered link; an explicit mode always builds its own list. For
    // example, with AD_PROXY over TCP remembered, an AUTO request builds only AD_PROXY_TCP.
    if (mode == VORN_LINK_MODE_AUTO && remembered.mode != 0) {
        mode = remembered.mode;
        protocol = remembered.protocol;
    }
    return BuildList(mode, protocol, *cfg, types, capacity);
}

int32_t vorn_transport_connect(VornTransport* transport, const VornTransportLinkCfg* cfg,
                               const char* host, uint32_t port) {
    // host is checked here only for null; its length is checked in each attempt.
    if (transport == nullptr || cfg == nullptr || host == nullptr) {
        VORN_LOGE("invalid param transport = %p  cfg = %p, host = %s",
                  static_cast<void*>(transport), static_cast<const void*>(cfg),
                  vorn_transport_get_host(host, port).c_str());
        return -1;
    }
    VORN_LOGI("connect, link mode: %d", static_cast<int>(cfg->link_mode));

    // Sized to VORN_LINK_TYPE_MAX, the capacity every list here is built with.
    uint32_t types[VORN_LINK_TYPE_MAX];
    uint32_t count = vorn_transport_connect_pre(cfg, types, VORN_LINK_TYPE_MAX);
    // When the remembered link no longer connects, the whole automatic list
    // runs once more (without the types already tried), so that one lost
    // route does not leave the process unable to connect for good.
    if (cfg->link_mode == VORN_LINK_MODE_AUTO && LoadRemembered().mode != 0) {
        uint32_t fallback[VORN_LINK_TYPE_MAX];
        uint32_t more =
            BuildList(VORN_LINK_MODE_AUTO, cfg->protocol_type, *cfg, fallback, VORN_LINK_TYPE_MAX);
        for (uint32_t i = 0; i < more; ++i) {
            bool tried = false;
            for (uint32_t j = 0; j < count; ++j) {
                // Removes duplicates by type, so the remembered link is not tried twice; fallback
                // entries keep their AUTO order after the remembered ones.
                tried = tried || types[j] == fallback[i];
            }
            if (!tried && count < VORN_LINK_TYPE_MAX) {
                types[count++] = fallback[i];
            }
        }
    }

    // Floors of 5000 ms for proxy links and 3000 ms for direct ones: a connect_timeout of 4000
    // gives 4000 direct and 5000 proxy, and one of 8000 gives 8000 to both.
    const uint32_t proxy_timeout = cfg->connect_timeout > 5000 ? cfg->connect_timeout : 5000;
    const uint32_t direct_timeout = cfg->connect_timeout > 3000 ? cfg->connect_timeout : 3000;
    // params.host points at the caller's text for the whole loop.
    ConnectParams params{host, port, direct_timeout, cfg->sdt_opt_flag, 0, cfg->sdt_mss};
    for (uint32_t i = 0; i < count; ++i) {
        uint32_t type = types[i];
        int32_t fd = Attempt(transport, type, params, *cfg, direct_timeout, proxy_timeout);
        // A type at or past VORN_LINK_TYPE_MAX is skipped even if it returns a descriptor, because
        // kLinkTypes has no row for recording it.
        if (fd == INVALID_SOCKET || type >= VORN_LINK_TYPE_MAX) {
            continue;
        }
        // The winner is recorded for the whole process first and then in this transport; the
        // winning socket stays installed.
        const LinkTypeInfo& info = kLinkTypes[type];
        StoreRemembered(info.mode, info.protocol);
        transport->current_mode = info.mode;
        transport->protocol_type = info.protocol;
        transport->fd = fd;
        return fd;
    }
    return -1;
}

int32_t vorn_transport_check_recvable(VornTransport* transport, uint32_t timeout) {
    if (transport == nullptr) {
        VORN_LOGE("invalid params,  handle==null.");
        return -1;
    }
    if (transport->sock == nullptr) {
        VORN_LOGE("vorn_transport sock had not inited.");
        return -1;
    }
    // Bytes the socket already holds count as readable without waiting.
    if (transport->sock->get_data_len(transport->sock) != 0) {
        return 1;
    }
    // An SDT link's descriptor is an SRT socket id, not one the system can
    // wait on: such a link answers from its socket alone.
    if (transport->protocol_type == VORN_PROTOCOL_SDT) {
        return 0;
    }
    // Polls the descriptor saved at connect; any positive mask from vorn_tcp_select collapses to
    // 1.
    int32_t ready = vorn_tcp_select(transport->fd, vorn::kSelectRead, timeout);
    if (ready < 0) {
        return -1;
    }
    return ready > 0 ? 1 : 0;
}

int32_t vorn_transport_send(VornTransport* transport, const void* data, uint32_t len,
                            uint32_t timeout) {
    if (transport == nullptr || data == nullptr || len == 0) {
        VORN_LOGE("invalid params, handle:%p data:%p len:%u.", static_cast<void*>(transport), data,
                  len);
        return -1;
    }
    if (transport->sock == nullptr) {
        return -1;
    }
    // Returns whatever the socket returns: for plain TCP that is the full length, the bytes sent
    // before the time-out ran out, or -1.
    return transport->sock->send(transport->sock, data, len, timeout);
}

int32_t vorn_transport_recv(VornTransport* transport, void* buff, uint32_t len, uint32_t timeout) {
    if (transport == nullptr || buff == nullptr || len == 0) {
        VORN_LOGE("invalid params, handle:%p buff:%p len:%u.", static_cast<void*>(transport), buff,
                  len);
        return -1;
    }
    if (transport->sock == nullptr) {
        return -1;
    }
    return transport->sock->recv(transport->sock, buff, len, timeout);
}

uint32_t vorn_transport_get_data_len(VornTransport* transport) {
    if (transport == nullptr) {
        VORN_LOGE("invalid params, handle == null");
        return 0;
    }
    return transport->sock != nullptr ? transport->sock->get_data_len(transport->sock) : 0;
}

int32_t vorn_transport_get_fd(VornTransport* transport) {
    if (transport == nullptr) {
        VORN_LOGE("invalid params, handle == null");
        return -1;
    }
    return transport->fd;
}

uint32_t vorn_transport_get_current_mode(VornTransport* transport) {
    if (transport == nullptr) {
        VORN_LOGE("invalid params, handle == null");
        return 0;
    }
    return transport->current_mode;
}

uint32_t vorn_transport_get_current_protocol_type(VornTransport* transport) {
    if (transport == nullptr) {
        VORN_LOGE("invalid params, handle == null");
        return 0;
    }
    return transport->protocol_type;
}

int32_t vorn_transport_get_local_port(VornTransport* transport) {
    if (transport == nullptr) {
        VORN_LOGE("invalid params, handle == null");
        return 0;
    }
    // Treats the transport's descriptor as a system socket; for an SDT link that value is an SRT
    // socket id.
    return vorn_tcp_get_local_port(transport->fd);
}

void vorn_transport_disconnect(VornTransport* transport) {
    if (transport == nullptr) {
        VORN_LOGE("invalid params, handle == null");
        return;
    }
    // fd is cleared only when a socket is installed; the socket itself stays, to be reused by the
    // next connect or destroyed by deinit.
    if (transport->sock != nullptr) {
        transport->sock->disconnect(transport->sock);
        transport->fd = INVALID_SOCKET;
    }
}

void vorn_transport_deinit(VornTransport* transport) {
    if (transport == nullptr) {
        VORN_LOGE("invalid params, handle == null");
        return;
    }
    // Disconnects before destroying, then frees the config copies made at init.
    vorn_transport_disconnect(transport);
    free(transport->vdc_cfg);
    free(transport->ad_cfg);
    if (transport->sock != nullptr) {
        transport->sock->destroy(transport->sock);
    }
    free(transport);
}

int32_t vorn_transport_set_no_delay(int32_t fd, int32_t delay) {
    // Accepts only 0 or 1, and reports any setsockopt failure as -1.
    if (fd == INVALID_SOCKET || (delay != 0 && delay != 1)) {
        VORN_LOGE("invalid params, fd:%d delay:%d.", fd, delay);
        return -1;
    }
    return vorn_tcp_set_no_delay(fd, static_cast<uint32_t>(delay)) == 0 ? 0 : -1;
}

int32_t vorn_transport_set_blocking(int32_t fd, int32_t blocking) {
    // Same 0-or-1 rule; vorn_tcp_set_blocking by itself would treat any value other than 1 as
    // non-blocking.
    if (fd == INVALID_SOCKET || (blocking != 0 && blocking != 1)) {
        VORN_LOGE("invalid params, fd:%d blocking:%d.", fd, blocking);
        return -1;
    }
    return vorn_tcp_set_blocking(fd, blocking);
}

int32_t vorn_transport_select(int32_t fd, uint32_t type, uint32_t timeout) {
    if (fd == INVALID_SOCKET) {
        VORN_LOGE("invalid params, fd:%d type:%d.", fd, static_cast<int>(type));
        return -1;
    }
    return vorn_tcp_select(fd, type, timeout);
}

int32_t vorn_transport_sock_connect(const char* host, uint32_t port, uint32_t timeout) {
    // Checks the host text before resolving; the descriptor returned is blocking and belongs to
    // the caller.
    if (!vorn::HostTextUsable(host)) {
        VORN_LOGE("invalid params, host:%p.", static_cast<const void*>(host));
        return -1;
    }
    return vorn_tcp_connect(host, port, timeout);
}

int32_t vorn_transport_sock_send(int32_t fd, const void* data, int32_t len, uint32_t timeout) {
    // len is signed in this API, so zero and negative lengths are rejected before the cast to
    // unsigned.
    if (fd == INVALID_SOCKET || data == nullptr || len <= 0) {
        VORN_LOGE("invalid params, fd:%d data:%p len:%d.", fd, data, len);
        return -1;
    }
    return vorn_tcp_send_ex(fd, data, static_cast<uint32_t>(len), timeout);
}

int32_t vorn_transport_sock_recv(int32_t fd, void* buff, int32_t len, uint32_t timeout) {
    if (fd == INVALID_SOCKET || buff == nullptr || len <= 0) {
        VORN_LOGE("invalid params, fd:%d buff:%p len:%d.", fd, buff, len);
        return -1;
    }
    return vorn_tcp_recv_ex(fd, buff, static_cast<uint32_t>(len), timeout);
}

}  // extern "C"

// Builds a number for log lines from the address and port: the 32-bit value inet_addr returns for
// the text goes in the upper half, the port in the lower, and the result is printed in decimal. A
// null host gives an empty string.
std::string vorn_transport_get_host(const char* host, uint32_t port) {
    if (host == nullptr) {
        return std::string();
    }
    uint64_t address = static_cast<uint32_t>(inet_addr(host));
    return std::to_string(address << 32 | port);
}
