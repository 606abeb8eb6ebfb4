/*
 * Gives libvorn an SDT link over SRT. vorn_sdt_socket_init builds a VornSocket whose function
 * pointers route connect, send, receive, disconnect and destroy to the functions here; an fd of -1
 * means not connected. Connecting resolves the host, then for each address creates an SRT socket,
 * sets its options and an optional proxy handshake, and keeps the first socket that connects.
 * Sending and receiving loop over single SRT calls until the whole length moves or a call reports
 * "not now", so a caller can get fewer bytes than it asked for. Every SRT function comes from the
 * host process.
 */
#include "vorn_sdt.h"

#include <arpa/inet.h>
#include <errno.h>
#include <netdb.h>
#include <netinet/in.h>
#include <srt/srt.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "vorn/vorn_transport.h"
#include "vorn_host.h"
#include "vorn_log.h"

namespace {

// The endpoint text of an address for the log: its IPv4 dotted text (an
// IPv6 address has none) and the port.
std::string EndpointText(const addrinfo* address) {
    char text[INET_ADDRSTRLEN] = {};
    uint32_t port = 0;
    if (address->ai_family == AF_INET) {
        const auto* v4 = reinterpret_cast<const sockaddr_in*>(address->ai_addr);
        inet_ntop(AF_INET, &v4->sin_addr, text, sizeof(text));
        port = ntohs(v4->sin_port);
    } else if (address->ai_family == AF_INET6) {
        port = ntohs(reinterpret_cast<const sockaddr_in6*>(address->ai_addr)->sin6_port);
    }
    return vorn_transport_get_host(text, port);
}

// Sets the options libvorn relies on, in their order; their results are not
// checked (a stock library refuses the build's own flags).
void SetOptions(SRTSOCKET sock, const ConnectParams* params) {
    // The build this link was written for takes 2 here; stock SRT has no such
    // value, and its file mode carries the same reliable byte stream.
    int32_t transtype = SRTT_FILE;
    vorn::host().srt_setsockflag(sock, SRTO_TRANSTYPE, &transtype, sizeof(transtype));
    // The connect time-out is passed as given, narrowed to 32 bits.
    int32_t timeout = static_cast<int32_t>(params->timeout);
    vorn::host().srt_setsockopt(sock, 0, SRTO_CONNTIMEO, &timeout, sizeof(timeout));
    // The MSS and the option flag exclude each other. An MSS in range wins, and the flag is set
    // only when the MSS is out of range and the flag is nonzero.
    if (params->sdt_mss >= vorn::kSdtMinMss && params->sdt_mss <= vorn::kSdtMaxMss) {
        int32_t mss = params->sdt_mss;
        vorn::host().srt_setsockflag(sock, SRTO_MSS, &mss, sizeof(mss));
    } else if (params->sdt_opt_flag != 0) {
        uint8_t flag = params->sdt_opt_flag;
        vorn::host().srt_setsockflag(sock, static_cast<SRT_SOCKOPT>(vorn::kSrtFlagOptFlag), &flag,
                                     1);
    }
    uint8_t v2 = params->sdt_v2;
    // Set on every socket, even when sdt_v2 is 0.
    vorn::host().srt_setsockflag(sock, static_cast<SRT_SOCKOPT>(vorn::kSrtFlagV2), &v2, 1);
}

}  // namespace

int32_t vorn_sdt_connect(const char* host, int32_t port, const ConnectParams* params,
                         const SRT_PROXY_HS* proxy_hs) {
    // Checked first because a missing SRT function returns 0, and the -1 test on srt_connect would
    // read that 0 as success.
    if (!vorn::host_has_srt("an SDT link")) {
        return -1;
    }
    char service[16];
    // The port as decimal text for getaddrinfo; 16 bytes hold any int32.
    snprintf(service, sizeof(service), "%d", static_cast<int>(port));
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;  // for the resolution only
    addrinfo* list = nullptr;
    int resolved = getaddrinfo(host, service, &hints, &list);
    if (resolved != 0) {
        VORN_LOGE("udp connect, getaddrinfo failed, error: %s", gai_strerror(resolved));
        return -1;
    }
    SRTSOCKET connected = SRT_INVALID_SOCK;
    // Tries addresses in resolver order. A socket that fails at any later step is closed before
    // the next try, so only a connected socket stays open.
    for (addrinfo* address = list; address != nullptr; address = address->ai_next) {
        SRTSOCKET sock = vorn::host().srt_create_socket();
        if (sock == SRT_INVALID_SOCK) {
            VORN_LOGW("create udp socket failed.(detail:%s)", vorn::host().srt_getlasterror_str());
            continue;
        }
        SetOptions(sock, params);
        // If the proxy handshake cannot be set, this address is dropped rather than connected
        // without it.
        if (proxy_hs != nullptr &&
            vorn::host().srt_setsockflag(sock, static_cast<SRT_SOCKOPT>(vorn::kSrtFlagProxyHs),
                                         proxy_hs, sizeof(*proxy_hs)) == -1) {
            VORN_LOGW("call sdt_setsockflag SRTO_PROXY_HS failed %s",
                      vorn::host().srt_getlasterror_str());
            vorn::host().srt_close(sock);
            continue;
        }
        const std::string endpoint = EndpointText(address);
        if (vorn::host().srt_connect(sock, address->ai_addr,
                                     static_cast<int>(address->ai_addrlen)) != -1) {
            VORN_LOGI("sdt connect success host:%s", endpoint.c_str());
            connected = sock;
            break;
        }
        VORN_LOGI("sdt connect failed host:%s, dwLstErr:%s", endpoint.c_str(),
                  vorn::host().srt_getlasterror_str());
        vorn::host().srt_close(sock);
    }
    if (connected == SRT_INVALID_SOCK) {
        VORN_LOGE("sdt connect kzo failed(host: %s)",
                  vorn_transport_get_host(host, static_cast<uint32_t>(port)).c_str());
    }
    freeaddrinfo(list);
    // Returns the SRT socket id as the int32 that VornSocket keeps in fd, or -1 when no address
    // connected.
    return connected == SRT_INVALID_SOCK ? -1 : static_cast<int32_t>(connected);
}

namespace {

// One call's outcome: its count, 0 for "not now" (wouldBlock or a time-out),
// -1 for a broken connection.
int32_t SingleResult(int result, int wouldBlock) {
    // A positive count passes through. Otherwise the last SRT error decides: -1 with this
    // direction's would-block code, or any result with a time-out code, gives 0. Anything else,
    // including a 0 result with another code, gives -1 after a log line.
    if (result > 0) {
        return result;
    }
    int code = vorn::host().srt_getlasterror(nullptr);
    if ((result == -1 && code == wouldBlock) || code == SRT_ETIMEOUT) {
        return 0;
    }
    VORN_LOGE("connection broken %s (%d), ret:%d", vorn::host().srt_getlasterror_str(), code,
              result);
    return -1;
}

}  // namespace

int32_t vorn_sdt_recv(int32_t sock, void* buff, uint32_t len) {
    int result = vorn::host().srt_recv(sock, static_cast<char*>(buff), static_cast<int>(len));
    return SingleResult(result, SRT_EASYNCRCV);
}

int32_t vorn_sdt_send(int32_t sock, const void* data, uint32_t len) {
    int result = vorn::host().srt_send(sock, static_cast<const char*>(data), static_cast<int>(len));
    return SingleResult(result, SRT_EASYNCSND);
}

// Receives until len bytes arrive or a call returns 0; the timeout argument is not used. Example:
// with len 100, calls that return 60 and then 0 give 60.
int32_t vorn_sdt_recv_ex(int32_t sock, void* buff, uint32_t len, uint32_t /*timeout*/) {
    if (sock == -1 || buff == nullptr || len == 0) {
        VORN_LOGE("invalid params, sock:%d buff:%p len:%u.", static_cast<int>(sock), buff,
                  static_cast<unsigned>(len));
        return -1;
    }
    uint32_t done = 0;
    while (done < len) {
        int32_t n = vorn_sdt_recv(sock, static_cast<char*>(buff) + done, len - done);
        if (n == 0) {
            break;
        }
        if (n < 0) {
            VORN_LOGE("send read data failed, %s (%d)", strerror(errno), errno);
            return -1;
        }
        done += static_cast<uint32_t>(n);
    }
    return static_cast<int32_t>(done);
}

// The same loop for sending. A 0 from vorn_sdt_send ends it and returns the count so far, so
// callers must check for a short write.
int32_t vorn_sdt_send_ex(int32_t sock, const void* data, uint32_t len, uint32_t /*timeout*/) {
    if (sock == -1 || data == nullptr || len == 0) {
        VORN_LOGE("invalid params, sock:%d data:%p len:%u.", static_cast<int>(sock), data,
                  static_cast<unsigned>(len));
        return -1;
    }
    uint32_t done = 0;
    while (done < len) {
        int32_t n = vorn_sdt_send(sock, static_cast<const char*>(data) + done, len - done);
        if (n == 0) {
            break;
        }
        if (n < 0) {
            VORN_LOGE("send send data failed, %s (%d)", strerror(errno), errno);
            return -1;
        }
        done += static_cast<uint32_t>(n);
    }
    return static_cast<int32_t>(done);
}

namespace vorn {

// With needData false, a receive may pass a null or empty buffer here; vorn_sdt_recv_ex then
// rejects those itself.
bool SdtIoUsable(VornSocket* sock, const void* data, uint32_t len, bool needData) {
    if (sock == nullptr || (needData && (data == nullptr || len == 0))) {
        VORN_LOGE("invalid params, sock:%p data:%p len:%u.", static_cast<void*>(sock), data,
                  static_cast<unsigned>(len));
        return false;
    }
    if (sock->fd == -1) {
        VORN_LOGE("invalid sock");
        return false;
    }
    return true;
}

}  // namespace vorn

namespace {

// Connects without a proxy handshake and stores the SRT id in sock->fd, returning that id or -1.
int32_t SdtConnect(VornSocket* sock, const ConnectParams* params) {
    if (sock == nullptr || params == nullptr) {
        VORN_LOGE("invalid params, sock:%p params:%p.", static_cast<void*>(sock),
                  static_cast<const void*>(params));
        return -1;
    }
    if (params->host == nullptr) {
        VORN_LOGE("empty host.");
        return -1;
    }
    int32_t id =
        vorn_sdt_connect(params->host, static_cast<int32_t>(params->port), params, nullptr);
    if (id == -1) {
        VORN_LOGE("create socket failed");
        return -1;
    }
    sock->fd = id;
    VORN_LOGI("sdt transport connect to kzo success.");
    return id;
}

int32_t SdtSend(VornSocket* sock, const void* data, uint32_t len, uint32_t timeout) {
    if (!vorn::SdtIoUsable(sock, data, len, true)) {
        return -1;
    }
    return vorn_sdt_send_ex(sock->fd, data, len, timeout);
}

int32_t SdtRecv(VornSocket* sock, void* buff, uint32_t len, uint32_t timeout) {
    if (!vorn::SdtIoUsable(sock, buff, len, false)) {
        return -1;
    }
    return vorn_sdt_recv_ex(sock->fd, buff, len, timeout);
}

// Always 0: this link reports no count of buffered bytes.
uint32_t SdtDataLen(VornSocket*) {
    return 0;
}

// Resetting fd to -1 makes a second disconnect, or destroy after disconnect, do nothing.
void SdtDisconnect(VornSocket* sock) {
    if (sock != nullptr && sock->fd != -1) {
        vorn::host().srt_close(sock->fd);
        sock->fd = -1;
    }
}

// Frees the VornSocket itself, so the pointer is dead afterwards. Null is accepted: SdtDisconnect
// skips it and free does nothing.
void SdtDestroy(VornSocket* sock) {
    SdtDisconnect(sock);
    free(sock);
}

}  // namespace

// calloc zeroes every field, and fd is then set to -1 because 0 is not the "not connected" value
// the other functions test.
VornSocket* vorn_sdt_socket_init() {
    auto* sock = static_cast<VornSocket*>(calloc(1, sizeof(VornSocket)));
    if (sock == nullptr) {
        VORN_LOGE("sdt socket malloc failed, size:%lu.",
                  static_cast<unsigned long>(sizeof(VornSocket)));
        return nullptr;
    }
    sock->fd = -1;
    sock->connect = SdtConnect;
    sock->send = SdtSend;
    sock->recv = SdtRecv;
    sock->get_data_len = SdtDataLen;
    sock->disconnect = SdtDisconnect;
    sock->destroy = SdtDestroy;
    return sock;
}
