#include "vorn_vdc_proxy.h"

#include <errno.h>
#include <lzo/lzo1b.h>
#include <openssl/crypto.h>
#include <zlib.h>

#include <cstdlib>
#include <cstring>
#include <new>

#include "vorn_host.h"
#include "vorn_log.h"
#include "vorn_proxy_fixed.h"
#include "vorn_tcp.h"

using namespace vorn;

namespace {

// One direction's RC4 stream, keyed once, with libcrypto's RC4 of the host.
class Rc4Stream {
public:
    Rc4Stream() = default;
    ~Rc4Stream() { explicit_bzero(&key_, sizeof(key_)); }
    Rc4Stream(const Rc4Stream&) = delete;
    Rc4Stream& operator=(const Rc4Stream&) = delete;

    bool SetKey(const uint8_t* key, size_t length) {
        if (length == 0 || length > 256 || !host_has_crypto("the VDC proxy's RC4")) {
            return false;
        }
        host().RC4_set_key(&key_, static_cast<int>(length), key);
        keyed_ = true;
        return true;
    }
    bool Process(const uint8_t* in, uint8_t* out, size_t length) {
        if (!keyed_) {
            return false;
        }
        host().RC4(&key_, length, in, out);
        return true;
    }

private:
    RC4_KEY key_{};
    bool keyed_ = false;
};

}  // namespace

struct sslvpn_handle {
    int32_t fd = INVALID_SOCKET;
    Rc4Stream send_rc4;
    Rc4Stream recv_rc4;
    uint8_t header[kSslvpnHeaderLen] = {};
    uint32_t have_header_len = 0;
    uint32_t ret_len = 0;
    uint32_t data_len = 0;
    uint32_t need_len = 0;
    uint32_t have_len = 0;
    uint32_t recv_buff_len = 0;
    uint32_t dec_buff_len = 0;
    uint32_t enc_buff_len = 0;
    uint8_t* recv_buff = nullptr;
    uint8_t* dec_buff = nullptr;
    uint8_t* enc_buff = nullptr;
    uint8_t* data = nullptr;
};

struct VornVdcSock {
    VornSocket base;
    sslvpn_handle* handle;
    VornVdcProxyCfg cfg;
};

namespace {

constexpr uint8_t kMagic[3] = {0x17, 0x03, 0x01};
constexpr uint8_t kFlagEncrypted = 0x80;

uint16_t GetU16(const uint8_t* p) {
    return static_cast<uint16_t>(p[0] << 8 | p[1]);
}

void PutU16(uint8_t* p, uint32_t value) {
    p[0] = static_cast<uint8_t>(value >> 8);
    p[1] = static_cast<uint8_t>(value);
}

void PutU32Le(uint8_t* p, uint32_t value) {
    for (int i = 0; i < 4; ++i) {
        p[i] = static_cast<uint8_t>(value >> (8 * i));
    }
}

int32_t SendEx(int32_t fd, const void* data, uint32_t len, uint32_t timeout) {
    int32_t ret = vorn_tcp_send_ex(fd, data, len, timeout);
    if (ret != static_cast<int32_t>(len)) {
        VORN_LOGE("send len:%u failed, ret:%d.", len, ret);
        return kSslvpnIo;
    }
    return 0;
}

int32_t RecvEx(int32_t fd, void* buff, uint32_t len, uint32_t timeout) {
    int32_t ret = vorn_tcp_recv_ex(fd, buff, len, timeout);
    if (ret != static_cast<int32_t>(len)) {
        VORN_LOGE("recv len:%u failed, ret:%d.", len, ret);
        return kSslvpnIo;
    }
    return 0;
}

int32_t RecvProxyAck(sslvpn_handle* handle, int32_t fd, uint32_t timeout) {
    uint8_t head[5];
    int32_t status = RecvEx(fd, head, sizeof(head), timeout);
    if (status != 0) {
        VORN_LOGE("recv header failed, status:%d.", status);
        return status;
    }
    uint32_t length = GetU16(head + 3);
    if (length > handle->recv_buff_len) {
        VORN_LOGE("invalid head, data_len:%u buff_len:%u.", length, handle->recv_buff_len);
        return kSslvpnMalformed;
    }
    if (length == 0) {
        return 0;
    }
    status = RecvEx(fd, handle->recv_buff, length, timeout);
    if (status != 0) {
        VORN_LOGE("recv msg failed, status:%d.", status);
    }
    return status;
}

int32_t SendProxyRequest(int32_t fd, const sslvpn_proxy_info* info, uint32_t timeout) {
    uint8_t request[kVdcProxyRequestLen] = {};
    memcpy(request, kMagic, sizeof(kMagic));
    PutU16(request + 3, kVdcProxyRequestLen - 5);
    PutU32Le(request + 5, 512);
    memcpy(request + 9, info->request_key, 16);
    memcpy(request + 25, info->session_key_again, 16);
    memcpy(request + 41, info->request_key_again, 16);
    memcpy(request + 57, info->host, sizeof(info->host));
    PutU32Le(request + 157, info->port);
    memcpy(request + 161, info->request_block, sizeof(info->request_block));
    PutU32Le(request + 261, info->request_word);
    Rc4Stream rc4;
    if (!rc4.SetKey(info->request_key, sizeof(info->request_key)) ||
        !rc4.Process(request + 57, request + 57, kVdcProxyRequestLen - 57)) {
        return kSslvpnBadArg;
    }
    return SendEx(fd, request, sizeof(request), timeout);
}

// Replaces a buffer by a zeroed one of the given size; the old one goes.
bool Regrow(uint8_t** buff, uint32_t* buff_len, uint32_t size) {
    free(*buff);
    *buff = static_cast<uint8_t*>(calloc(1, size));
    *buff_len = *buff != nullptr ? size : 0;
    return *buff != nullptr;
}

int32_t CheckBuffSize(sslvpn_handle* handle, bool compressed) {
    if (handle->need_len > handle->recv_buff_len &&
        !Regrow(&handle->recv_buff, &handle->recv_buff_len, handle->need_len)) {
        VORN_LOGE("out of memory for recv_buff.");
        return kSslvpnNoMem;
    }
    if (compressed && handle->data_len > handle->dec_buff_len &&
        !Regrow(&handle->dec_buff, &handle->dec_buff_len, handle->data_len)) {
        VORN_LOGE("out of memory for dec_buff, len:%u.", handle->data_len);
        return kSslvpnNoMem;
    }
    return 0;
}

void ResetRecord(sslvpn_handle* handle) {
    handle->data_len = 0;
    handle->need_len = 0;
    handle->have_len = 0;
    handle->ret_len = 0;
    handle->data = nullptr;
}

int32_t RecvSslPacketHeader(sslvpn_handle* handle) {
    uint32_t missing = kSslvpnHeaderLen - handle->have_header_len;
    int32_t ret =
        vorn_tcp_recv_ex(handle->fd, handle->header + handle->have_header_len, missing, 0);
    if (ret < 0) {
        VORN_LOGE("recv header failed error(%d).", ret);
        return kSslvpnIo;
    }
    handle->have_header_len += static_cast<uint32_t>(ret);
    if (handle->have_header_len < kSslvpnHeaderLen) {
        return 0;
    }
    handle->have_header_len = 0;
    const uint8_t* head = handle->header;
    if (memcmp(head, kMagic, sizeof(kMagic)) != 0) {
        VORN_LOGE("read error magic[%d %d %d].", head[0], head[1], head[2]);
        return kSslvpnMalformed;
    }
    uint32_t length = GetU16(head + 3);
    uint32_t data_len = GetU16(head + 8);
    if (length <= 5 || data_len == 0) {
        VORN_LOGE("recv error ssl data length(%d) or data length(%d).", static_cast<int>(length),
                  static_cast<int>(data_len));
        return kSslvpnMalformed;
    }
    // Both lengths are 16-bit fields, so neither buffer can be asked for more
    // than 64 KiB by one record.
    handle->need_len = length - 5;
    handle->data_len = data_len;
    handle->have_len = 0;
    handle->ret_len = 0;
    int32_t status = CheckBuffSize(handle, (head[5] & 0x7f) != COMPRESS_METHOD_NONE);
    if (status != 0) {
        VORN_LOGE("recv ssl packet header SSLVPN_ERR_NOMEM failed.");
        ResetRecord(handle);
    }
    return status;
}

int32_t DecompressData(sslvpn_handle* handle, uint8_t method) {
    if (!host_has_decompressors("a compressed VDC proxy record")) {
        return -1;
    }
    if (method == COMPRESS_METHOD_ZLIB) {
        uLongf produced = handle->data_len;
        if (vorn::host().uncompress(handle->dec_buff, &produced, handle->recv_buff,
                                    handle->need_len) != Z_OK) {
            VORN_LOGE("zlib decompress failed.");
            return kSslvpnDecompress;
        }
        if (produced != handle->data_len) {
            VORN_LOGE("decompress size(%ld) is different header size(%u).",
                      static_cast<long>(produced), handle->data_len);
            return kSslvpnMalformed;
        }
    } else if (method == COMPRESS_METHOD_LZO) {
        // The safe form never writes past the room it is given.
        lzo_uint produced = handle->data_len;
        if (vorn::host().lzo1b_decompress_safe(handle->recv_buff, handle->need_len,
                                               handle->dec_buff, &produced, nullptr) != LZO_E_OK) {
            VORN_LOGE("zlib decompress failed.");
            return kSslvpnDecompress;
        }
        if (produced != handle->data_len) {
            VORN_LOGE("decompress size(%d) is different header size(%d).",
                      static_cast<int>(produced), static_cast<int>(handle->data_len));
            return kSslvpnMalformed;
        }
    } else {
        VORN_LOGW("Unkown sslvpn compress method(%d).", method);
        return kSslvpnMalformed;
    }
    handle->data = handle->dec_buff;
    return 0;
}

int32_t RecvData(sslvpn_handle* handle) {
    int32_t ret = vorn_tcp_recv_ex(handle->fd, handle->recv_buff + handle->have_len,
                                   handle->need_len - handle->have_len, 0);
    if (ret < 0) {
        VORN_LOGE("recv failed error(%d).", ret);
        return kSslvpnIo;
    }
    handle->have_len += static_cast<uint32_t>(ret);
    if (handle->have_len < handle->need_len) {
        return 0;
    }
    const uint8_t flags = handle->header[5];
    if ((flags & kFlagEncrypted) != 0 &&
        !handle->recv_rc4.Process(handle->recv_buff, handle->recv_buff, handle->need_len)) {
        return kSslvpnIo;
    }
    const uint8_t method = flags & 0x7f;
    if (method != COMPRESS_METHOD_NONE) {
        return DecompressData(handle, method);
    }
    // A plain record cannot carry more data than its body: nothing beyond
    // the body may be handed out.
    if (handle->data_len > handle->need_len) {
        VORN_LOGE("recv error data length(%u) beyond body length(%u).", handle->data_len,
                  handle->need_len);
        return kSslvpnMalformed;
    }
    handle->data = handle->recv_buff;
    return 0;
}

int32_t ProcessData(sslvpn_handle* handle, uint8_t* buff, uint32_t length) {
    uint32_t left = handle->data_len - handle->ret_len;
    uint32_t count = length < left ? length : left;
    memcpy(buff, handle->data + handle->ret_len, count);
    if (count == left) {
        ResetRecord(handle);
    } else {
        handle->ret_len += count;
    }
    return static_cast<int32_t>(count);
}

}  // namespace

sslvpn_handle* sslvpn_new() {
    auto* handle = new (std::nothrow) sslvpn_handle;
    if (handle == nullptr) {
        VORN_LOGE("malloc sslvpn instance failed, size:%lu",
                  static_cast<unsigned long>(sizeof(sslvpn_handle)));
        return nullptr;
    }
    handle->recv_buff = static_cast<uint8_t*>(calloc(1, kSslvpnRecvBuffStart));
    if (handle->recv_buff == nullptr) {
        VORN_LOGE("malloc recv buffer failed");
        delete handle;
        return nullptr;
    }
    handle->recv_buff_len = kSslvpnRecvBuffStart;
    handle->enc_buff = static_cast<uint8_t*>(calloc(1, kSslvpnEncBuffLen));
    if (handle->enc_buff == nullptr) {
        VORN_LOGE("malloc enc buffer failed");
        free(handle->recv_buff);
        delete handle;
        return nullptr;
    }
    handle->enc_buff_len = kSslvpnEncBuffLen;
    return handle;
}

void sslvpn_free(sslvpn_handle* handle) {
    if (handle == nullptr) {
        return;
    }
    sslvpn_disconnect(handle);
    free(handle->recv_buff);
    free(handle->dec_buff);
    free(handle->enc_buff);
    delete handle;
}

int32_t sslvpn_connect(sslvpn_handle* handle, const char* host, uint32_t port, uint32_t timeout,
                       const sslvpn_proxy_info* info) {
    if (handle == nullptr || host == nullptr || info == nullptr) {
        return kSslvpnBadArg;
    }
    int32_t fd = vorn_tcp_connect(host, port, timeout);
    if (fd == INVALID_SOCKET) {
        return -1;
    }
    int32_t status = SendEx(fd, fixed::kVdcProxyHeader, sizeof(fixed::kVdcProxyHeader), timeout);
    if (status != 0) {
        VORN_LOGE("send proxy header failed status:%d.", status);
    } else if ((status = RecvProxyAck(handle, fd, timeout)) != 0) {
        VORN_LOGE("recv proxy ack failed status:%d.", status);
    } else if ((status = SendEx(fd, fixed::kVdcClientAck, sizeof(fixed::kVdcClientAck), timeout)) !=
               0) {
        VORN_LOGE("send client ack failed status:%d.", status);
    } else if ((status = RecvProxyAck(handle, fd, timeout)) != 0) {
        VORN_LOGE("recv proxy ack failed..");
    } else if ((status = SendProxyRequest(fd, info, timeout)) != 0) {
        VORN_LOGE("send proxy request failed status:%d.", status);
    } else if ((status = RecvProxyAck(handle, fd, timeout)) != 0) {
        VORN_LOGE("recv proxy ack failed status:%d.", status);
    } else if ((status = SslvpnAttach(handle, fd, info->session_key)) != 0) {
        VORN_LOGE("rc4 key setup failed status:%d.", status);
    }
    if (status != 0) {
        vorn_tcp_close(fd);
        handle->fd = INVALID_SOCKET;
    }
    return status;
}

int32_t sslvpn_send(sslvpn_handle* handle, const void* data, uint32_t length, uint32_t timeout) {
    if (handle == nullptr || data == nullptr || length == 0) {
        VORN_LOGE("invalid params, handle:%p data:%p length:%u.", static_cast<void*>(handle), data,
                  length);
        return kSslvpnBadArg;
    }
    if (handle->fd == INVALID_SOCKET) {
        VORN_LOGE("invalid params, sock:%d .", handle->fd);
        return kSslvpnBadArg;
    }
    if (length > kSslvpnMaxSend) {
        VORN_LOGE("send length(%d) more than limit length(%d).", static_cast<int>(length),
                  static_cast<int>(kSslvpnMaxSend));
        return kSslvpnBadArg;
    }
    uint8_t head[kSslvpnHeaderLen] = {};
    memcpy(head, kMagic, sizeof(kMagic));
    PutU16(head + 3, length + 5);
    head[5] = kFlagEncrypted;
    PutU16(head + 8, length);
    if (!handle->send_rc4.Process(static_cast<const uint8_t*>(data), handle->enc_buff, length)) {
        return kSslvpnIo;
    }
    int32_t status = SendEx(handle->fd, head, sizeof(head), timeout);
    if (status != 0) {
        VORN_LOGE("send header failed (%d).", status);
        return status;
    }
    status = SendEx(handle->fd, handle->enc_buff, length, timeout);
    if (status != 0) {
        VORN_LOGE("send body failed (%d).", status);
        return status;
    }
    return static_cast<int32_t>(length);
}

int32_t sslvpn_recv(sslvpn_handle* handle, void* buff, uint32_t length) {
    if (handle == nullptr || buff == nullptr || length == 0) {
        VORN_LOGE("invalid params, handle:%p data:%p length:%u.", static_cast<void*>(handle), buff,
                  length);
        return kSslvpnBadArg;
    }
    if (handle->fd == INVALID_SOCKET) {
        VORN_LOGE("invalid params, sock:%d .", handle->fd);
        return kSslvpnBadArg;
    }
    for (;;) {
        if (handle->need_len == 0) {
            int32_t status = RecvSslPacketHeader(handle);
            if (status != 0) {
                return status;
            }
            if (handle->need_len == 0) {
                return 0;
            }
        }
        if (handle->have_len < handle->need_len) {
            int32_t status = RecvData(handle);
            if (status != 0) {
                return status;
            }
            if (handle->have_len < handle->need_len) {
                return 0;
            }
        }
        return ProcessData(handle, static_cast<uint8_t*>(buff), length);
    }
}

uint32_t sslvpn_get_data_len(const sslvpn_handle* handle) {
    if (handle == nullptr || handle->need_len == 0 || handle->have_len < handle->need_len) {
        return 0;
    }
    return handle->data_len - handle->ret_len;
}

void sslvpn_disconnect(sslvpn_handle* handle) {
    if (handle == nullptr || handle->fd == INVALID_SOCKET) {
        return;
    }
    vorn_tcp_close(handle->fd);
    handle->fd = INVALID_SOCKET;
}

int32_t sslvpn_get_fd(const sslvpn_handle* handle) {
    return handle != nullptr ? handle->fd : INVALID_SOCKET;
}

int32_t decode_sslctx(uint8_t* out, uint32_t size, const char* text, uint32_t length) {
    if (out == nullptr || text == nullptr || size < 64 || length < 128) {
        VORN_LOGE("invalid params, size:%u len:%u.", size, length);
        return -1;
    }
    auto digit = [](char c) -> uint8_t {
        if (c >= '0' && c <= '9') {
            return static_cast<uint8_t>(c - '0');
        }
        if (c >= 'a' && c <= 'f') {
            return static_cast<uint8_t>(c - 'a' + 10);
        }
        if (c >= 'A' && c <= 'F') {
            return static_cast<uint8_t>(c - 'A' + 10);
        }
        return 0;
    };
    for (uint32_t i = 0; i < 64; ++i) {
        out[i] = static_cast<uint8_t>(digit(text[2 * i]) << 4 | digit(text[2 * i + 1]));
    }
    return 0;
}

namespace vorn {

int32_t SslvpnAttach(sslvpn_handle* handle, int32_t fd, const uint8_t* session_key) {
    if (!handle->send_rc4.SetKey(session_key, kSslvpnSessionKeyLen) ||
        !handle->recv_rc4.SetKey(session_key, kSslvpnSessionKeyLen)) {
        return kSslvpnBadArg;
    }
    handle->fd = fd;
    handle->have_header_len = 0;
    ResetRecord(handle);
    return 0;
}

}  // namespace vorn

// ---------------------------------------------------------------------------
// The socket

namespace {

VornVdcSock* AsVdc(VornSocket* sock) {
    return reinterpret_cast<VornVdcSock*>(sock);
}

int32_t VdcConnect(VornSocket* base, const ConnectParams* params) {
    if (!vorn::ConnectArgumentsUsable(base, params)) {
        return -1;
    }
    VornVdcSock* sock = AsVdc(base);
    uint8_t ctx[64];
    if (decode_sslctx(ctx, sizeof(ctx), sock->cfg.sslctx,
                      static_cast<uint32_t>(strnlen(sock->cfg.sslctx, sizeof(sock->cfg.sslctx)))) !=
        0) {
        VORN_LOGE("sslvpn config decode_sslctx failed.");
        return -1;
    }
    sslvpn_proxy_info info{};
    memcpy(info.session_key, ctx + 48, 16);
    memcpy(info.session_key_again, ctx + 48, 16);
    memcpy(info.request_key, sock->cfg.request_key, 16);
    memcpy(info.request_key_again, sock->cfg.request_key, 16);
    strncpy(info.host, params->host, sizeof(info.host) - 1);
    info.port = params->port;
    memcpy(info.request_block, sock->cfg.request_block, sizeof(info.request_block));
    info.request_word = sock->cfg.request_word;
    char proxy_host[sizeof(sock->cfg.proxy_host) + 1] = {};
    memcpy(proxy_host, sock->cfg.proxy_host, sizeof(sock->cfg.proxy_host));
    int32_t status =
        sslvpn_connect(sock->handle, proxy_host, sock->cfg.proxy_port, params->timeout, &info);
    explicit_bzero(ctx, sizeof(ctx));
    explicit_bzero(&info, sizeof(info));
    if (status != 0) {
        VORN_LOGI("sslvpn connect failed, error code(%d).", status);
        return -1;
    }
    base->fd = sslvpn_get_fd(sock->handle);
    VORN_LOGI("transport connect to vdc proxy success.");
    return base->fd;
}

int32_t VdcSend(VornSocket* sock, const void* data, uint32_t len, uint32_t timeout) {
    if (!vorn::SocketIoUsable(sock, data, len, true)) {
        return -1;
    }
    if (len <= kSslvpnMaxSend) {
        int32_t ret = vdc_proxy_write(sock, data, len, timeout);
        if (ret < 0) {
            VORN_LOGI("sslvpn send len:%u failed, error code(%d).", len, ret);
            return -1;
        }
        return ret;
    }
    const auto* bytes = static_cast<const uint8_t*>(data);
    for (uint32_t done = 0; done < len;) {
        uint32_t piece = len - done < kSslvpnMaxSend ? len - done : kSslvpnMaxSend;
        int32_t ret = vdc_proxy_write(sock, bytes + done, piece, timeout);
        if (ret <= 0) {
            VORN_LOGI("Send error: %d", ret);
            return ret;
        }
        done += piece;
    }
    return static_cast<int32_t>(len);
}

int32_t VdcRecv(VornSocket* sock, void* buff, uint32_t len, uint32_t timeout) {
    if (!vorn::SocketIoUsable(sock, buff, len, true)) {
        return -1;
    }
    return vdc_proxy_read(sock, buff, len, timeout);
}

uint32_t VdcDataLen(VornSocket* sock) {
    if (sock == nullptr) {
        VORN_LOGE("invalid params, sock:%p.", static_cast<void*>(sock));
        return 0;
    }
    return sslvpn_get_data_len(AsVdc(sock)->handle);
}

void VdcDisconnect(VornSocket* sock) {
    if (sock->fd != INVALID_SOCKET) {
        sslvpn_disconnect(AsVdc(sock)->handle);
        sock->fd = INVALID_SOCKET;
    }
}

void VdcDestroy(VornSocket* sock) {
    VdcDisconnect(sock);
    sslvpn_free(AsVdc(sock)->handle);
    explicit_bzero(&AsVdc(sock)->cfg, sizeof(VornVdcProxyCfg));
    free(sock);
}

// The idle waits of the timed loops: none for time-out 0, one under 200 ms,
// else one per 100 ms.
uint32_t IdleWaitCount(uint32_t timeout) {
    return timeout == 0 ? 0 : (timeout < 200 ? 1 : timeout / 100);
}

}  // namespace

int32_t vdc_proxy_write(VornSocket* sock, const void* data, uint32_t length, uint32_t timeout) {
    sslvpn_handle* handle = AsVdc(sock)->handle;
    const auto* bytes = static_cast<const uint8_t*>(data);
    uint32_t waits = IdleWaitCount(timeout);
    uint32_t wait_len = timeout < 100 ? timeout : 100;
    uint32_t done = 0;
    uint32_t idle = 0;
    while (done < length) {
        int32_t ret = sslvpn_send(handle, bytes + done, length - done, kVdcWriteTimeout);
        if (ret > 0) {
            done += static_cast<uint32_t>(ret);
            continue;
        }
        if (ret < 0) {
            int err = errno;
            VORN_LOGE("vdc proxy send data failed, %s (%d)", strerror(err), err);
            return -1;
        }
        if (idle >= waits) {
            break;
        }
        int32_t ready = vorn_tcp_select(sock->fd, kSelectWrite, wait_len);
        if (ready < 0) {
            int err = errno;
            VORN_LOGE("vdc proxy wselect failed, %s (%d)", strerror(err), err);
            return -1;
        }
        if (ready == 0) {
            ++idle;
        }
    }
    return static_cast<int32_t>(done);
}

int32_t vdc_proxy_read(VornSocket* sock, void* buff, uint32_t length, uint32_t timeout) {
    sslvpn_handle* handle = AsVdc(sock)->handle;
    auto* bytes = static_cast<uint8_t*>(buff);
    uint32_t waits = IdleWaitCount(timeout);
    uint32_t wait_len = timeout < 100 ? timeout : 100;
    uint32_t done = 0;
    uint32_t idle = 0;
    while (done < length) {
        int32_t ret = sslvpn_recv(handle, bytes + done, length - done);
        if (ret > 0) {
            done += static_cast<uint32_t>(ret);
            continue;
        }
        if (ret < 0) {
            int err = errno;
            VORN_LOGE("sslvpn recv data failed, %s (%d)", strerror(err), err);
            return -1;
        }
        if (idle >= waits) {
            break;
        }
        int32_t ready = vorn_tcp_select(sock->fd, kSelectRead, wait_len);
        if (ready < 0) {
            int err = errno;
            VORN_LOGE("sslvpn rselect failed, %s (%d)", strerror(err), err);
            return -1;
        }
        if (ready == 0) {
            ++idle;
        }
    }
    return static_cast<int32_t>(done);
}

VornSocket* vdc_proxy_init(const VornVdcProxyCfg* cfg) {
    if (cfg == nullptr) {
        VORN_LOGI("invalid param, cfg:%p.", static_cast<const void*>(cfg));
        return nullptr;
    }
    char host[sizeof(cfg->proxy_host) + 1] = {};
    memcpy(host, cfg->proxy_host, sizeof(cfg->proxy_host));
    if (strlen(host) <= 6) {
        VORN_LOGE("invalid param, host:%s.", host);
        return nullptr;
    }
    auto* sock = static_cast<VornVdcSock*>(calloc(1, sizeof(VornVdcSock)));
    if (sock == nullptr) {
        VORN_LOGI("malloc sock failed.");
        return nullptr;
    }
    memcpy(&sock->cfg, cfg, sizeof(*cfg));
    sock->handle = sslvpn_new();
    if (sock->handle == nullptr) {
        VORN_LOGI("vdc handle new failed.");
        explicit_bzero(&sock->cfg, sizeof(sock->cfg));
        free(sock);
        return nullptr;
    }
    sock->base.fd = INVALID_SOCKET;
    sock->base.connect = VdcConnect;
    sock->base.send = VdcSend;
    sock->base.recv = VdcRecv;
    sock->base.get_data_len = VdcDataLen;
    sock->base.disconnect = VdcDisconnect;
    sock->base.destroy = VdcDestroy;
    return &sock->base;
}
