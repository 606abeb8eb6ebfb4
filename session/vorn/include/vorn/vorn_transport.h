// libvorn's transport: one connection per handle to the stream server, made
// over the first link type of a fallback list that connects, and the plain
// TCP socket helpers behind it. Every function is exported with C linkage.
#pragma once

#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <string>

#define VORN_EXPORT __attribute__((visibility("default")))

extern "C" {

enum VornLinkMode : uint32_t {
    VORN_LINK_MODE_AUTO = 0,
    VORN_LINK_MODE_DIRECT = 1,
    VORN_LINK_MODE_VDC_PROXY = 2,
    VORN_LINK_MODE_AD_PROXY = 3,
};

enum VornProtocol : uint32_t {
    VORN_PROTOCOL_TCP = 0,
    VORN_PROTOCOL_SDT = 1,
};

enum VornLinkType : uint32_t {
    VORN_LINK_TYPE_DIRECT_TCP = 0,
    VORN_LINK_TYPE_DIRECT_SDT = 1,
    VORN_LINK_TYPE_VDC_PROXY_TCP = 2,
    VORN_LINK_TYPE_VDC_PROXY_SDT = 3,
    VORN_LINK_TYPE_AD_PROXY_TCP = 4,
    VORN_LINK_TYPE_AD_PROXY_SDT = 5,
    VORN_LINK_TYPE_AD_PROXY_SDT_V2 = 6,
};

// The longest list the fallback builds has six entries; the array holds seven.
constexpr uint32_t VORN_LINK_TYPE_MAX = 7;
constexpr int32_t INVALID_SOCKET = -1;
// The shortest host text the links take ("1.2.3.4").
constexpr size_t NET_IP_MIN_LEN = 7;

// The caller's link configuration, read only during vorn_transport_connect.
struct VornTransportLinkCfg {
    uint32_t protocol_type;
    uint8_t sdt_opt_flag;
    uint8_t sdt_v2_enable;
    int32_t sdt_mss;
    uint32_t link_mode;
    uint32_t connect_timeout;
    uint8_t direct_sdt_enable;
    uint8_t ad_sdt_enable;
};
static_assert(sizeof(VornTransportLinkCfg) == 24, "link configuration layout");
static_assert(offsetof(VornTransportLinkCfg, sdt_mss) == 8, "link configuration layout");
static_assert(offsetof(VornTransportLinkCfg, link_mode) == 12, "link configuration layout");
static_assert(offsetof(VornTransportLinkCfg, direct_sdt_enable) == 20, "link configuration layout");

// The VDC proxy configuration; the handle keeps a private copy.
struct VornVdcProxyCfg {
    uint8_t request_key[16];
    char sslctx[129];
    char proxy_host[51];
    uint32_t proxy_port;
    uint8_t request_block[100];
    uint32_t request_word;
};
static_assert(sizeof(VornVdcProxyCfg) == 304, "VDC proxy configuration layout");
static_assert(offsetof(VornVdcProxyCfg, proxy_port) == 196, "VDC proxy configuration layout");

// The AD proxy configuration; the handle keeps a private copy.
struct VornAdProxyCfg {
    char host[48];
    uint32_t port;
    char host_v6[48];
    uint32_t port_v6;
};
static_assert(sizeof(VornAdProxyCfg) == 104, "AD proxy configuration layout");
static_assert(offsetof(VornAdProxyCfg, host_v6) == 52, "AD proxy configuration layout");

struct VornTransport;

typedef void (*vorn_log_callback)(int32_t level, const char* format, va_list args);

VORN_EXPORT VornTransport* vorn_transport_init(const VornVdcProxyCfg* vdc_cfg,
                                               const VornAdProxyCfg* ad_cfg);
VORN_EXPORT int32_t vorn_transport_connect(VornTransport* transport,
                                           const VornTransportLinkCfg* cfg, const char* host,
                                           uint32_t port);
VORN_EXPORT int32_t vorn_transport_check_recvable(VornTransport* transport, uint32_t timeout);
VORN_EXPORT int32_t vorn_transport_send(VornTransport* transport, const void* data, uint32_t len,
                                        uint32_t timeout);
VORN_EXPORT int32_t vorn_transport_recv(VornTransport* transport, void* buff, uint32_t len,
                                        uint32_t timeout);
VORN_EXPORT uint32_t vorn_transport_get_data_len(VornTransport* transport);
VORN_EXPORT int32_t vorn_transport_get_fd(VornTransport* transport);
VORN_EXPORT uint32_t vorn_transport_get_current_mode(VornTransport* transport);
VORN_EXPORT uint32_t vorn_transport_get_current_protocol_type(VornTransport* transport);
VORN_EXPORT int32_t vorn_transport_get_local_port(VornTransport* transport);
VORN_EXPORT void vorn_transport_disconnect(VornTransport* transport);
VORN_EXPORT void vorn_transport_deinit(VornTransport* transport);
VORN_EXPORT int32_t vorn_transport_set_no_delay(int32_t fd, int32_t delay);
VORN_EXPORT int32_t vorn_transport_set_blocking(int32_t fd, int32_t blocking);
VORN_EXPORT int32_t vorn_transport_select(int32_t fd, uint32_t type, uint32_t timeout);
VORN_EXPORT int32_t vorn_transport_sock_connect(const char* host, uint32_t port, uint32_t timeout);
VORN_EXPORT int32_t vorn_transport_sock_send(int32_t fd, const void* data, int32_t len,
                                             uint32_t timeout);
VORN_EXPORT int32_t vorn_transport_sock_recv(int32_t fd, void* buff, int32_t len, uint32_t timeout);
VORN_EXPORT void vorn_transport_log_set(int32_t level, vorn_log_callback callback);
// Builds the ordered list of link types for a configuration; returns its length.
VORN_EXPORT uint32_t vorn_transport_connect_pre(const VornTransportLinkCfg* cfg, uint32_t* types,
                                                uint32_t capacity);

}  // extern "C"

// Shows an endpoint in log lines: the decimal value of (inet_addr(host) << 32 | port).
VORN_EXPORT std::string vorn_transport_get_host(const char* host, uint32_t port);
