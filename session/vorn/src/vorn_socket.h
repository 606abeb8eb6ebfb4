// The socket record every link variant begins with, the parameters of one
// connect attempt, and the table of link constructors the fallback uses.
#pragma once

#include <cstdint>

#include "vorn/vorn_transport.h"

struct ConnectParams {
    const char* host;  // the caller's text, not copied
    uint32_t port;
    uint32_t timeout;
    uint8_t sdt_opt_flag;
    uint8_t sdt_v2;
    int32_t sdt_mss;
};

struct VornSocket {
    int32_t fd;
    int32_t (*connect)(VornSocket* sock, const ConnectParams* params);
    int32_t (*send)(VornSocket* sock, const void* data, uint32_t len, uint32_t timeout);
    int32_t (*recv)(VornSocket* sock, void* buff, uint32_t len, uint32_t timeout);
    uint32_t (*get_data_len)(VornSocket* sock);
    void (*disconnect)(VornSocket* sock);
    void (*destroy)(VornSocket* sock);
};

// An AD proxy link: the proxy address it aims at, which the fallback from the
// IPv6 to the IPv4 proxy address rewrites between two connects.
struct VornAdSocket {
    VornSocket base;
    char proxy_host[48];
    uint32_t proxy_port;
};

struct VornTransport {
    uint32_t current_mode;
    int32_t fd;
    uint32_t protocol_type;
    VornVdcProxyCfg* vdc_cfg;
    VornAdProxyCfg* ad_cfg;
    VornSocket* sock;
};

VornSocket* vorn_tcp_socket_init();

namespace vorn {

// The constructors of the link variants. Those of links not built yet are
// null, and their attempts fail; tests put stand-ins in their place.
struct LinkConstructors {
    VornSocket* (*direct_tcp)();
    VornSocket* (*direct_sdt)();
    VornSocket* (*vdc_proxy)(const VornVdcProxyCfg* cfg);
    VornSocket* (*ad_proxy_tcp)(const VornAdProxyCfg* cfg);
    VornSocket* (*ad_proxy_sdt)(const VornAdProxyCfg* cfg);
};

LinkConstructors& Links();
// A host text the links accept: at least 7 characters, or an IPv6 literal.
bool HostTextUsable(const char* host);
// Forgets the remembered link (tests start every case from a fresh process state).
void ForgetRememberedLink();
// Whether a link's connect may go ahead: a socket and parameters with a
// host; logs why not.
bool ConnectArgumentsUsable(VornSocket* sock, const ConnectParams* params);
// Whether a link's send or receive may go ahead: a socket with a descriptor
// and, when needData, a buffer of at least one byte; logs why not.
bool SocketIoUsable(VornSocket* sock, const void* data, uint32_t len, bool needData);
// Send and receive for the links that carry the stream's bytes as they are
// over their TCP descriptor (the direct link, the AD proxy after its opening).
int32_t PlainSocketSend(VornSocket* sock, const void* data, uint32_t len, uint32_t timeout);
int32_t PlainSocketRecv(VornSocket* sock, void* buff, uint32_t len, uint32_t timeout);

}  // namespace vorn
