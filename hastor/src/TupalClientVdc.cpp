// The VDC link of the client service: one TCP connection per request, the
// three-record opening in the client service's variant (connect type 0, the
// caller's key half taken from the configuration's server context text), one
// RC4-encrypted request record and one reply record; and the desktop query
// with its polling of the VM state.
#include <openssl/crypto.h>
#include <openssl/rand.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cinttypes>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <functional>
#include <thread>
#include <vector>

#include "RcParser.h"
#include "ServiceManager.h"
#include "SockCommon.h"
#include "Torvin/BigEndian.h"
#include "Torvin/LogFile.h"
#include "Torvin/Redact.h"
#include "Torvin/Util.h"
#include "Torvin/VDIConn.h"
#include "TupalClient.h"
#include "VdcExchange.h"

namespace {

// The server context text of the configuration must fit this buffer with its
// terminator.
constexpr size_t kSslCtxBufferSize = 8192;
// The caller's key half: the hexadecimal characters 96 to 127 of that text.
constexpr size_t kSslCtxKeyOffset = 96;
constexpr size_t kSslCtxKeyChars = 32;
// A session id must be exactly this long. It fills the first 16 bytes of the hello's session field
// and bytes 4 to 19 of the desktop query payload.
constexpr size_t kTwfidLength = 16;

// The session id the link sends: the current UDM VDC's in UDM mode, else the
// one hastor was started with.
std::string LinkSessionId(const TupalClient* client) {
    // Checked on every call, so a switch of mode takes effect on the next link.
    if (ServiceManager::GetInstance()->IsUDMMode()) {
        return client->GetVdcSessionId();
    }
    return ServiceManager::GetInstance()->GetSessionId();
}

// Closes the socket of a link that failed after its connect.
void CloseLink(int& fd) {
    // errno is saved around close(), so a caller that logs errno after a failed open sees the
    // original cause and not close()'s result.
    if (fd >= 0) {
        int saved = errno;
        close(fd);
        errno = saved;
        fd = -1;
    }
}

// Closes a request's link when the request returns.
struct LinkGuard {
    // Holds a reference to ctx, so it is declared after ctx and destroyed before it. The link
    // therefore closes on every return path after VDOpen has succeeded.
    TupalClient* client;
    sock_ctx& ctx;
    ~LinkGuard() { client->VDClose(&ctx); }
};

// RC4 over data in place with a fresh state keyed by the 32 key characters.
bool Rc4WithLinkKey(const unsigned char key[32], unsigned char* data, size_t length) {
    // A new state per call means each record is processed from the start of the keystream. The
    // request and the reply use separate streams under the same key, and the same call both
    // encrypts and decrypts.
    VdRc4State state;
    if (!state.SetKey(key, 32) || !state.Process(data, data, length)) {
        MV_LOGE("rc4 state of the link could not be set up");
        return false;
    }
    return true;
}

}  // namespace

// ---- hexadecimal text ---------------------------------------------------------

void hex_encode(const unsigned char* in, size_t len, unsigned char* out) {
    // A null buffer stops the process instead of returning. The length is narrowed to unsigned int
    // for hexcode.
    if (in == nullptr || out == nullptr) {
        MV_FATAL("hex_encode called without a buffer");
    }
    hexcode(in, static_cast<unsigned int>(len), out);
}

// out must hold (len + 1) / 2 bytes, which is also the return value. An odd count makes the first
// digit a byte of its own: "abc" gives 0x0A, 0xBC and returns 2. VDOpen decodes 32 characters into
// 16 bytes.
int hex_decode(const unsigned char* in, size_t len, unsigned char* out) {
    if (in == nullptr || out == nullptr) {
        MV_FATAL("hex_decode called without a buffer");
    }
    auto value = [](unsigned char c) { return FromHex(c); };  // not a digit: 0
    size_t i = 0;
    size_t o = 0;
    if (len % 2 == 1) {
        out[o++] = value(in[i++]);
    }
    for (; i < len; i += 2) {  // an even count of digits is left
        out[o++] = static_cast<unsigned char>((value(in[i]) << 4) | value(in[i + 1]));
    }
    return static_cast<int>((len + 1) / 2);
}

sock_ctx::~sock_ctx() {
    // Wipes the link key when the context goes out of scope.
    OPENSSL_cleanse(key, sizeof(key));
}

// ---- the VDC of the session --------------------------------------------------

std::string TupalClient::GetVdcConnectHost() const {
    // In UDM mode this reads the record SetVdcIPPort wrote, under vdcMutex_. Otherwise it reads
    // the values hastor was started with.
    if (ServiceManager::GetInstance()->IsUDMMode()) {
        std::lock_guard<std::mutex> lock(vdcMutex_);
        return vdcConnectHost_;
    }
    return ServiceManager::GetInstance()->GetConnectHost();
}

std::string TupalClient::GetVdcOriginHost() const {
    if (ServiceManager::GetInstance()->IsUDMMode()) {
        std::lock_guard<std::mutex> lock(vdcMutex_);
        return vdcOriginHost_;
    }
    return ServiceManager::GetInstance()->GetOriginHost();
}

std::string TupalClient::GetVdcHost() const {
    if (!ServiceManager::GetInstance()->IsUDMMode()) {
        return ServiceManager::GetInstance()->GetHost();
    }
    std::string host = GetVdcConnectHost();
    return host.find(':') == std::string::npos ? host : "[" + host + "]";
}

int TupalClient::GetVdcPort() const {
    if (ServiceManager::GetInstance()->IsUDMMode()) {
        std::lock_guard<std::mutex> lock(vdcMutex_);
        return vdcPort_;
    }
    return ServiceManager::GetInstance()->GetPort();
}

// ---- the link -------------------------------------------------------------------

int TupalClient::VDOpen(sock_ctx* ctx, bool cancellable) {
    if (ctx == nullptr) {
        MV_FATAL("VDOpen called without a context");
    }
    // Set first, so a context whose open failed never holds a descriptor that VDClose would close.
    ctx->fd = -1;
    const int timeout = GetVdcIoTimeout();
    std::string host = GetVdcConnectHost();
    if (host.empty()) {
        MV_LOGE("vdc ip is empty");
        return -1;
    }
    InsertMap("vhost", host.c_str());
    const int port = GetVdcPort();
    if (port < 0) {
        MV_LOGE("https port is error");
        return -1;
    }
    InsertMap("vport", static_cast<uint64_t>(port));

    // Only a cancellable open passes queryCancel_, so only the desktop query's connect can be
    // stopped by a cancel.
    int fd = VdcConnect(host, port, timeout, cancellable ? &queryCancel_ : nullptr);
    if (fd < 0) {
        return fd;
    }

    // The server context text; zeroed, so that characters missing from a
    // shorter text read as 0 below.
    std::vector<unsigned char> sslctx(kSslCtxBufferSize, 0);
    struct Wipe {
        std::vector<unsigned char>& buffer;
        ~Wipe() { OPENSSL_cleanse(buffer.data(), buffer.size()); }
    } wipeSslctx{sslctx};

    const std::string twfid = LinkSessionId(this);
    InsertMap("twfid", twfid.c_str());
    const std::string loginName = RcParser::GetInstance()->GetOtherConfValue("login_name");
    InsertMap("vdiuser", loginName.c_str());

    // GetRandom refuses a text that does not leave room for the terminator.
    if (!RcParser::GetInstance()->GetRandom(reinterpret_cast<char*>(sslctx.data()),
                                            static_cast<uint32_t>(sslctx.size()))) {
        MV_LOGE("get sslctx failed");
        CloseLink(fd);
        return -1;
    }
    // Checked after connecting, so this failure must close the socket it opened.
    if (twfid.size() != kTwfidLength) {
        MV_LOGE("invalid twfid or sslctx, strlen(twfid)=%ld", static_cast<long>(twfid.size()));
        CloseLink(fd);
        return -1;
    }

    // Client hello: the connect-type-0 template, our clock over the first four
    // bytes of its random field, and a 32-byte session-id field of random
    // bytes whose first 16 are the session id.
    unsigned char hello[VD_CLIENT_HELLO_LEN];
    memcpy(hello, vdHelloTemplate(0), sizeof(hello));
    // The four clock bytes are written big-endian from offset 11 of the hello.
    torvin::PutBe32(hello + 11, static_cast<uint32_t>(time(nullptr)));
    if (RAND_bytes(hello + VD_HELLO_SESSION_OFFSET, 32) != 1) {
        MV_LOGE("no random bytes for the hello");
        CloseLink(fd);
        return -1;
    }
    // The 16 id bytes overwrite the front of the 32 random bytes, so only the last 16 stay random.
    memcpy(hello + VD_HELLO_SESSION_OFFSET, twfid.data(), kTwfidLength);

    unsigned char ack[VD_CLIENT_ACK_LEN];
    memcpy(ack, vdAckTemplate(), sizeof(ack));
    if (RAND_bytes(ack + VD_ACK_RANDOM_OFFSET, 32) != 1) {
        MV_LOGE("no random bytes for the acknowledgement");
        OPENSSL_cleanse(hello, sizeof(hello));
        CloseLink(fd);
        return -1;
    }
    unsigned char shello[VD_SERVER_HELLO_LEN];
    VdcExchange io(fd, timeout, &queryCancel_);
    // The hello is wiped as soon as the opening ends, whether it succeeded or not. A nonzero
    // result from the opening is passed back unchanged.
    int ret = vdRunOpening(io, hello, shello, ack);
    OPENSSL_cleanse(hello, sizeof(hello));
    if (ret != 0) {
        OPENSSL_cleanse(ack, sizeof(ack));
        CloseLink(fd);
        return ret;
    }

    // Key material: the XOR of both random halves, then our key half from the
    // server context text; the link key is the MD5 digest in hexadecimal.
    unsigned char keyHalf[16];
    // Characters 96 to 127 become the 16-byte half. A text shorter than 128 characters decodes its
    // missing tail as 0 bytes.
    hex_decode(sslctx.data() + kSslCtxKeyOffset, kSslCtxKeyChars, keyHalf);
    unsigned char digest[VD_DIGEST_LEN];
    bool derived = vdDeriveKeyDigest(0, ack + VD_ACK_RANDOM_OFFSET, shello + VD_SERVER_KEY_OFFSET,
                                     keyHalf, digest);
    OPENSSL_cleanse(keyHalf, sizeof(keyHalf));
    OPENSSL_cleanse(ack, sizeof(ack));
    OPENSSL_cleanse(shello, sizeof(shello));
    if (!derived) {
        MV_LOGE("key digest of the link failed");
        CloseLink(fd);
        return -1;
    }
    // The digest is stored in ctx->key as hexadecimal text. Those characters, not the raw digest,
    // are the RC4 key used for the request and reply records.
    hex_encode(digest, sizeof(digest), ctx->key);
    OPENSSL_cleanse(digest, sizeof(digest));
    // The descriptor is stored only once the key is in place, so a context with fd >= 0 always has
    // a usable key.
    ctx->fd = fd;
    return 0;
}

int TupalClient::VDClose(sock_ctx* ctx) {
    if (ctx == nullptr) {
        MV_FATAL("VDClose called without a context");
    }
    // Setting fd to -1 makes a second close, such as LinkGuard's after an explicit close, do
    // nothing.
    if (ctx->fd >= 0) {
        close(ctx->fd);
        ctx->fd = -1;
    }
    return 0;
}

void TupalClient::BuildMsgHead(uint8_t* msg, size_t msg_size, uint16_t msgtype) {
    if (msg == nullptr) {
        MV_FATAL("BuildMsgHead called without a buffer");
    }
    // On failure the buffer keeps whatever the framing left in it, and the caller is not told.
    if (!vdBuildMsgHead(msg, msg_size, msgtype)) {
        return;  // logged by the framing
    }
    // ssl_dlen is the size after the 5-byte record head, and dlen the size after the request head.
    // For example, a 100-byte record logs ssl_dlen 95.
    MV_LOGD("msgtpye = 0x%x, msg_size = %lu, ssl_dlen = %u, dlen = %lu ", msgtype,
            static_cast<unsigned long>(msg_size),
            static_cast<unsigned>(msg_size - VD_RECORD_HEAD_LEN),
            static_cast<unsigned long>(msg_size - VDI_REQUEST_HEAD_LEN));
}

namespace {

// Checks 5 received head bytes and fills sh: 0 or -1 (logged).
int CheckHead(const unsigned char* raw, ssl_header* sh) {
    uint16_t bodyLength = 0;
    switch (vdParseRecordHead(raw, VD_RECORD_HEAD_LEN, &bodyLength)) {
        case VdRecordHead::Ok:
            break;
        case VdRecordHead::ZeroLength:
            MV_LOGE("invalid ssl_dlen, %d", 0);
            return -1;
        default: {
            // Ten hexadecimal characters for the five bytes, plus the terminator.
            char text[11];
            snprintf(text, sizeof(text), "%02X%02X%02X%02X%02X", raw[0], raw[1], raw[2], raw[3],
                     raw[4]);
            MV_LOGE("invalid ssl_header, %s", text);
            return -1;
        }
    }
    // The content type and version bytes are copied only after the head has passed the framing
    // check.
    sh->content_type = raw[0];
    sh->major = raw[1];
    sh->minor = raw[2];
    sh->ssl_dlen = bodyLength;
    return 0;
}

}  // namespace

// Accepts only a 5-byte head. A timeout is passed back as -2 for LoopQueryVMState to retry, and
// any short read becomes -1.
int TupalClient::RecvHead(int fd, ssl_header* sh, ssize_t len) {
    if (sh == nullptr || len != static_cast<ssize_t>(VD_RECORD_HEAD_LEN)) {
        MV_LOGE("recv head called with a bad head buffer, len=%ld", static_cast<long>(len));
        return -1;
    }
    unsigned char raw[VD_RECORD_HEAD_LEN];
    int ret = recv_data_block(fd, raw, sizeof(raw));
    if (ret == -2) {
        MV_LOGE("recv timeout, sh, ret=%d, errno=%d, strerror=%s", ret, errno, strerror(errno));
        return -2;
    }
    if (ret != static_cast<int>(sizeof(raw))) {
        MV_LOGE("recv fail, sh, ret=%d, errno=%d, strerror=%s", ret, errno, strerror(errno));
        return -1;
    }
    return CheckHead(raw, sh);
}

int TupalClient::RecvHeadNonBlock(int fd, ssl_header* sh, ssize_t len,
                                  const std::atomic<int32_t>* cancel) {
    // Without a cancel flag, this falls back to the blocking read of RecvHead.
    if (cancel == nullptr) {
        return RecvHead(fd, sh, len);
    }
    if (sh == nullptr || len != static_cast<ssize_t>(VD_RECORD_HEAD_LEN)) {
        MV_LOGE("recv head called with a bad head buffer, len=%ld", static_cast<long>(len));
        return -1;
    }
    unsigned char raw[VD_RECORD_HEAD_LEN];
    VdcExchange io(fd, GetVdcIoTimeout(), cancel);
    // Any nonzero result from the exchange, including a cancel, is returned unchanged.
    int ret = io.Receive(kVdcReplyHead, raw, sizeof(raw));
    if (ret != 0) {
        return ret;
    }
    return CheckHead(raw, sh);
}

// ---- one request of the blocking style --------------------------------------------

int TupalClient::VdcRoundTrip(uint16_t msgtype, size_t payloadLength, const PayloadFiller& fill,
                              std::vector<uint8_t>& payload, const std::function<void()>& sent) {
    // Cleared first, so on any failure the caller sees an empty payload.
    payload.clear();
    sock_ctx ctx;
    int ret = VDOpen(&ctx, false);
    if (ret < 0) {
        MV_LOGE("vd_open fail");
        return ret;
    }
    LinkGuard closeOnReturn{this, ctx};
    const std::string twfid = LinkSessionId(this);
    if (twfid.size() != kTwfidLength) {
        MV_LOGE("invalid twfid, twfid=%s", torvin::MaskSecret(twfid).c_str());
        return -1;
    }

    // A zero-filled record of the request head plus payloadLength bytes. fill writes the payload
    // and is given the session id.
    std::vector<uint8_t> record(VDI_REQUEST_HEAD_LEN + payloadLength, 0);
    BuildMsgHead(record.data(), record.size(), msgtype);
    fill(record.data() + VDI_REQUEST_HEAD_LEN, twfid);
    // Everything after the 5-byte record head is encrypted. The head stays plain, so the VDC can
    // read the record length.
    if (!Rc4WithLinkKey(ctx.key, record.data() + VD_RECORD_HEAD_LEN,
                        record.size() - VD_RECORD_HEAD_LEN)) {
        return -1;
    }
    VdcExchange io(ctx.fd, GetVdcIoTimeout(), nullptr);
    ret = io.Send(kVdcRequest, record.data(), static_cast<int>(record.size()));
    if (ret != 0) {
        return ret;
    }
    // Runs after the whole request has been sent and before the reply is read.
    if (sent) {
        sent();
    }
    ssl_header sh;
    ret = RecvHead(ctx.fd, &sh, VD_RECORD_HEAD_LEN);
    if (ret != 0) {
        MV_LOGE("recv_head failed!");
        return ret;
    }
    MV_LOGI("ssl_dlen = %d", sh.ssl_dlen);
    // One spare zero byte follows the body.
    std::vector<uint8_t> body(static_cast<size_t>(sh.ssl_dlen) + 1, 0);
    ret = io.Receive(kVdcReplyBody, body.data(), sh.ssl_dlen);
    if (ret != 0) {
        return ret;
    }
    if (!Rc4WithLinkKey(ctx.key, body.data(), sh.ssl_dlen)) {
        return -1;
    }
    // Checked after decryption. A body exactly VDI_MSG_HEAD_LEN bytes long yields an empty payload
    // and returns 0.
    if (sh.ssl_dlen < VDI_MSG_HEAD_LEN) {
        MV_LOGE("reply of %d bytes has no message head", sh.ssl_dlen);
        return -1;
    }
    payload.assign(body.begin() + VDI_MSG_HEAD_LEN, body.begin() + sh.ssl_dlen);
    return 0;
}

// ---- the desktop query ------------------------------------------------------

namespace {

// text as a JSON string, quotes included.
void AppendJsonString(std::string& out, const char* text) {
    out += '"';
    for (const char* p = text; *p != '\0'; ++p) {
        const unsigned char c = static_cast<unsigned char>(*p);
        if (c == '"' || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
        } else if (c < 0x20) {
            char escaped[8];
            snprintf(escaped, sizeof(escaped), "\\u%04X", c);
            out += escaped;
        } else {
            out += static_cast<char>(c);
        }
    }
    out += '"';
}

// The result text of a successful query: {"result":{...}} with the members
// in the order query_vdesktop's callers read them, texts escaped.
std::string FormatQueryResult(const LoginArgs& args, const std::string& host) {
    std::string out = "{\"result\":{";
    bool first = true;
    // The first member gets no leading comma, and every later one does.
    auto key = [&out, &first](const char* name) {
        out += first ? "\"" : ",\"";
        first = false;
        out += name;
        out += "\":";
    };
    auto text = [&](const char* name, const char* value) {
        key(name);
        AppendJsonString(out, value);
    };
    auto number = [&](const char* name, uint64_t value) {
        key(name);
        out += std::to_string(value);
    };
    text("ip", host.c_str());
    text("safepwd", args.safe_pwd);
    number("port", args.port);
    number("vmid", args.vmid);
    number("res_state", args.res_state);
    number("res_error", args.error_mode);
    text("user", args.user);
    text("pwd", args.password_text);
    text("domain", args.domain);
    number("loginmode", args.login_mode);
    text("opt_error_message", args.error_message);
    number("add_type", args.add_type);
    text("add_domain", args.add_domain);
    number("bisbind", args.bind_flag);
    text("bind_domain", args.bind_domain);
    text("bind_user", args.bind_user);
    number("rc_mode", args.rc_mode);
    number("os_type", args.os_type);
    number("graphic", args.graphic);
    out += "}}";
    return out;
}

}  // namespace

int TupalClient::VDesktopQuery(int resid, bool needStart) {
    {
        std::lock_guard<std::mutex> lock(sessionMutex_);
        // Zeroed under sessionMutex_ before anything else. A query that fails before parsing
        // therefore leaves res_state 0, which ContinueStateFilter treats as a reason to stop.
        OPENSSL_cleanse(&mLoginArgs, sizeof(mLoginArgs));
    }
    sock_ctx ctx;
    int ret = VDOpen(&ctx, true);
    if (ret < 0) {
        MV_LOGE("vd open fail[ %d ], HandleProgressResult", ret);
        return ret;
    }
    const int timeout = GetVdcIoTimeout();
    LinkGuard closeOnReturn{this, ctx};

    const std::string twfid = LinkSessionId(this);
    if (twfid.size() != kTwfidLength) {
        MV_LOGE("invalid twfid");
        return -1;
    }

    unsigned char record[VDI_VDESKTOP_QUERY_LEN] = {};
    BuildMsgHead(record, sizeof(record), VDI_MSG_VDESKTOP_QUERY);
    unsigned char* payload = record + VDI_REQUEST_HEAD_LEN;
    // Payload layout: bytes 0 to 3 hold resid big-endian, 4 to 19 the session id, and 20 to 23 the
    // start flag as 1 or 0. The rest of the fixed-size record stays zero.
    torvin::PutBe32(payload, static_cast<uint32_t>(resid));
    memcpy(payload + 4, twfid.data(), kTwfidLength);
    torvin::PutBe32(payload + 20, needStart ? 1u : 0u);
    InsertMap("resid", static_cast<uint64_t>(resid));
    if (!Rc4WithLinkKey(ctx.key, record + VD_RECORD_HEAD_LEN,
                        sizeof(record) - VD_RECORD_HEAD_LEN)) {
        return -1;
    }
    VdcExchange io(ctx.fd, timeout, &queryCancel_);
    ret = io.Send(kVdcRequest, record, sizeof(record));
    if (ret != 0) {
        return ret;
    }

    return RecvVDesktopReply(ctx.fd, ctx.key, needStart);
}

// Reads the reply record of the query that VDesktopQuery sent on fd, with the same link key. Every
// read can be stopped through queryCancel_.
int TupalClient::RecvVDesktopReply(int fd, const unsigned char key[32], bool needStart) {
    const int timeout = GetVdcIoTimeout();
    ssl_header sh;
    int ret = RecvHeadNonBlock(fd, &sh, VD_RECORD_HEAD_LEN, &queryCancel_);
    if (ret != 0) {
        MV_LOGE("recv_head failed!");
        return ret;
    }
    // One byte more than the body, so that the XML text is always terminated.
    std::vector<unsigned char> body(static_cast<size_t>(sh.ssl_dlen) + 1, 0);
    // The decrypted body is wiped on every return.
    struct Wipe {
        std::vector<unsigned char>& body;
        ~Wipe() { OPENSSL_cleanse(body.data(), body.size()); }
    } wipeBody{body};
    VdcExchange io(fd, timeout, &queryCancel_);
    ret = io.Receive(kVdcReplyBody, body.data(), sh.ssl_dlen);
    if (ret != 0) {
        return ret;
    }
    if (!Rc4WithLinkKey(key, body.data(), sh.ssl_dlen)) {
        return -1;
    }
    // Checked after decryption. A body shorter than the offset would put the XML start past the
    // received bytes.
    if (sh.ssl_dlen < VDI_VDESKTOP_REPLY_XML_OFFSET) {
        MV_LOGE("reply too short for the resource information, ssl_dlen=%d", sh.ssl_dlen);
        return -1;
    }
    const char* xml = reinterpret_cast<const char*>(body.data() + VDI_VDESKTOP_REPLY_XML_OFFSET);
    if (!ParseResourceInfo(xml)) {
        std::lock_guard<std::mutex> lock(sessionMutex_);
        // A failed parse also zeroes mLoginArgs, so the loop reads res_state 0 and stops.
        OPENSSL_cleanse(&mLoginArgs, sizeof(mLoginArgs));
        MV_LOGE("ParseResourceInfo failed");
        return -1;
    }

    std::string host;
    GetVdMapValue("host", host);
    uint32_t state;
    {
        std::lock_guard<std::mutex> lock(sessionMutex_);
        // The result text and the state are taken in one locked section, so they describe the same
        // reply.
        vdesktopQueryResult_ = FormatQueryResult(mLoginArgs, host);
        state = mLoginArgs.res_state;
    }
    MV_LOGI("mLoginArgs.res_state:%d, needStart:%d", static_cast<int>(state), needStart ? 1 : 0);
    return 0;
}

bool TupalClient::ContinueStateFilter() {
    uint32_t state;
    {
        std::lock_guard<std::mutex> lock(sessionMutex_);
        state = mLoginArgs.res_state;
    }
    // Only these four states keep the loop polling. Every other value, 0 included, ends it.
    switch (state) {
        case 1:  // being powered on
        case 2:  // being prepared for deployment
        case 5:  // offline
        case 8:  // rebooting
            MV_LOGI("get vm state :[ %d ], need continue !", static_cast<int>(state));
            return true;
        default:
            return false;
    }
}

int TupalClient::LoopQueryVMState(int resid, bool /*needStart*/) {
    using Clock = std::chrono::steady_clock;
    const auto deadline = Clock::now() + std::chrono::milliseconds(queryLoopLimitMs_.load());
    // Cleared before the first query, so an earlier cancel does not stop a new loop.
    queryCancel_ = 0;
    for (;;) {
        // The start path always asks the VDC to start the machine.
        int ret = VDesktopQuery(resid, true);
        bool goOn = ContinueStateFilter();
        // The deadline is checked only after a query, so at least one query runs even with a limit
        // of 0. Past the deadline, a machine still on its way gives -4, and otherwise the last
        // result is returned.
        if (Clock::now() > deadline) {
            MV_LOGE("query vm state reached its time limit, ret=%d, continue=%d", ret,
                    goOn ? 1 : 0);
            return goOn ? -4 : ret;
        }
        // A timed-out query is repeated like a machine still on its way.
        if (!goOn && ret != -2) {
            return ret;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(queryLoopPauseMs_.load()));
        // A cancel is checked after the pause. Because the query's open and reads watch the same
        // flag, a cancel can also end a query already running. The last result is returned.
        if (queryCancel_.load() != 0) {
            MV_LOGI("query vm state cancelled, ret=%d", ret);
            return ret;
        }
    }
}

int TupalClient::QueryVMState(int resid, int rc_type) {
    NotifyStartProgress(rc_type);
    int ret = LoopQueryVMState(resid, true);
    // The loop's result goes to the tray, and a negative answer from it makes this return -1.
    if (SendVMState2Tray(ret) < 0) {
        MV_LOGE("query vm state of resource [ %d ] failed, ret=%d, cannot start the session", resid,
                ret);
        return -1;
    }
    MV_LOGI("query vm state of resource [ %d ] success, start the session", resid);
    return 0;
}

std::string TupalClient::GetVDesktopQueryResult() const {
    std::lock_guard<std::mutex> lock(sessionMutex_);
    return vdesktopQueryResult_;
}

// Both values are read as milliseconds, and the next LoopQueryVMState picks them up.
void TupalClient::SetQueryLoopLimitForTesting(int limitMs, int pauseMs) {
    queryLoopLimitMs_ = limitMs;
    queryLoopPauseMs_ = pauseMs;
}

void TupalClient::ResetVdcStateForTesting() {
    {
        // The session-held state is cleared under sessionMutex_, and the counters and flags below
        // are reset outside it.
        std::lock_guard<std::mutex> lock(sessionMutex_);
        VdMap.clear();
        OPENSSL_cleanse(&mLoginArgs, sizeof(mLoginArgs));
        vdesktopQueryResult_.clear();
        desktopPolicy_.clear();
        snapshotList_.clear();
        snapshotProgress_.clear();
        snapshotRecoverResult_.clear();
    }
    // Brings back the defaults: the I/O timeout of 60, no cancel, the desktop start limit, and a
    // pause of 5 milliseconds.
    vdcIoTimeout_ = 60;
    queryCancel_ = 0;
    queryLoopLimitMs_ = torvin::kDesktopStartLimitMs;
    queryLoopPauseMs_ = 5;
}
