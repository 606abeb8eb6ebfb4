/*
 * Opens and keys a client link: a TCP connection, a handshake built from fixed TLS-like record
 * templates, and two RC4 states keyed from an MD5 digest. vdOpen runs vdConnect, which connects
 * within ten seconds, then vdHandshake. That step fills a hello and an ack with the context's
 * session bytes and fresh random bytes, sends the hello, takes the server's key half from the
 * server hello, sends the ack, derives the digest and keys sendKey and recvKey with it. RC4 and
 * MD5 come from a private OpenSSL library context that Crypto() builds once; without a legacy RC4
 * there, VdRc4State runs its own RC4. vdBuildMsgHead, vdParseRecordHead and vdParseMsgHead frame
 * and read the application-data records, and connectEx, sendEx and recvEx add time-outs to socket
 * I/O.
 */
#include "Torvin/VDIConn.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/crypto.h>
#include <openssl/provider.h>
#include <openssl/rand.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "Torvin/BigEndian.h"
#include "Torvin/LogFile.h"
#include "Torvin/TcpSocket.h"

namespace {

using torvin::GetBe16;
using torvin::GetBe32;
using torvin::PutBe16;
using torvin::PutBe32;

// ---------------------------------------------------------------------------
// Crypto providers. RC4 lives in OpenSSL's legacy provider; it is loaded once
// into a library context of this module only, so the process's default
// context (and every other user of OpenSSL) keeps its own set of algorithms.
struct LinkCrypto {
    // Null members mark what could not be set up; their users fall back to the built-in RC4 or to
    // EVP_md5.
    OSSL_LIB_CTX* libctx = nullptr;
    EVP_CIPHER* rc4 = nullptr;
    EVP_MD* md5 = nullptr;
};

const LinkCrypto& Crypto() {
    // A function-local static, so it is built once, on first use, even when several threads call.
    static const LinkCrypto crypto = [] {
        LinkCrypto c;
        c.libctx = OSSL_LIB_CTX_new();
        if (c.libctx != nullptr) {
            // Each provider is loaded into libctx only; a failed load leaves its member null.
            if (OSSL_PROVIDER_load(c.libctx, "default") != nullptr) {
                c.md5 = EVP_MD_fetch(c.libctx, "MD5", nullptr);
            }
            if (OSSL_PROVIDER_load(c.libctx, "legacy") != nullptr) {
                c.rc4 = EVP_CIPHER_fetch(c.libctx, "RC4", nullptr);
            }
        }
        if (c.rc4 == nullptr) {
            MV_LOGW("RC4 of OpenSSL's legacy provider is not available, using the built-in RC4");
        }
        return c;
    }();
    return crypto;
}

// Read at each SetKey; Process follows ctx_, so a change reaches a state only when it is keyed
// again.
std::atomic<bool> g_forceBuiltinRc4{false};

// ---------------------------------------------------------------------------
// Handshake templates. The two hellos differ only in byte 42.
const unsigned char kHelloTemplate0[VD_CLIENT_HELLO_LEN] = {
    // record head: handshake, version 3.1, 77 bytes follow
    0x16, 0x03, 0x01, 0x00, 0x4D,
    // handshake head: client hello, 73 bytes follow
    0x01, 0x00, 0x00, 0x49,
    // client version 3.1
    0x03, 0x01,
    // random field (byte 42 tells the connect type)
    0x9F, 0xC3, 0xAB, 0xE5, 0x4F, 0x61, 0xB2, 0x34, 0x35, 0xE3, 0x58, 0xE5, 0x69, 0x78, 0xC1, 0x10,
    0x48, 0x94, 0xCB, 0x50, 0x67, 0x3B, 0x84, 0x7B, 0x76, 0x42, 0x03, 0x19, 0xFF, 0xBC, 0xB6, 0x00,
    // session-id length: 16 session characters and 16 random bytes
    0x20,
    // session characters (44..59) and random bytes (60..75), filled per link
    0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,  //
    0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,  //
    // one cipher suite (RC4-128 with SHA-1), one compression method (none)
    0x00, 0x02, 0x00, 0x05, 0x01, 0x00};

// Built at first use from one template; type1 differs only in byte 42, the last random byte, which
// it sets to 0x01 where type0 keeps the template's 0x00.
struct HelloTemplates {
    unsigned char type0[VD_CLIENT_HELLO_LEN];
    unsigned char type1[VD_CLIENT_HELLO_LEN];
    HelloTemplates() {
        memcpy(type0, kHelloTemplate0, sizeof(type0));
        memcpy(type1, kHelloTemplate0, sizeof(type1));
        type1[42] = 0x01;
    }
};

const HelloTemplates& Hellos() {
    static const HelloTemplates hellos;
    return hellos;
}

const unsigned char kAckTemplate[VD_CLIENT_ACK_LEN] = {
    // ChangeCipherSpec record of one byte
    0x14, 0x03, 0x01, 0x00, 0x01, 0x01,
    // head of a 32-byte handshake record: the client's key half follows
    0x16, 0x03, 0x01, 0x00, 0x20,
    // key half (11..42), filled per link
    0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,  //
    0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};

}  // namespace

// ---------------------------------------------------------------------------
// RC4 state

VdRc4State::~VdRc4State() {
    Clear();
}

// OPENSSL_cleanse is not optimised away, so the S-box of an ended link does not stay in memory;
// the provider context is freed.
void VdRc4State::Clear() {
    if (ctx_ != nullptr) {
        EVP_CIPHER_CTX_free(ctx_);
        ctx_ = nullptr;
    }
    OPENSSL_cleanse(s_, sizeof(s_));
    i_ = 0;
    j_ = 0;
    keyed_ = false;
}

bool VdRc4State::SetKey(const unsigned char* key, size_t length) {
    // Clearing first means a refused or failed call leaves the state unkeyed.
    Clear();
    // At most 256 key bytes: the built-in schedule below walks 256 S-box entries, each taking
    // key[n % length].
    if (key == nullptr || length == 0 || length > 256) {
        MV_LOGE("rc4 key refused, length %zu", length);
        return false;
    }
    const EVP_CIPHER* rc4 = g_forceBuiltinRc4.load() ? nullptr : Crypto().rc4;
    if (rc4 != nullptr) {
        ctx_ = EVP_CIPHER_CTX_new();
        // The cipher is set up without a key first, so that the key length can be set to length
        // before the key is loaded.
        if (ctx_ == nullptr || EVP_CipherInit_ex2(ctx_, rc4, nullptr, nullptr, 1, nullptr) != 1 ||
            EVP_CIPHER_CTX_set_key_length(ctx_, static_cast<int>(length)) != 1 ||
            EVP_CipherInit_ex2(ctx_, nullptr, key, nullptr, 1, nullptr) != 1) {
            MV_LOGE("rc4 cipher setup failed");
            Clear();
            return false;
        }
        keyed_ = true;
        return true;
    }
    for (int n = 0; n < 256; ++n) {
        s_[n] = static_cast<unsigned char>(n);
    }
    unsigned char j = 0;
    for (int n = 0; n < 256; ++n) {
        // j wraps modulo 256 through unsigned char; with a 5-byte key, entries 0..4 use key[0..4]
        // and entry 5 uses key[0] again.
        j = static_cast<unsigned char>(j + s_[n] + key[n % length]);
        unsigned char t = s_[n];
        s_[n] = s_[j];
        s_[j] = t;
    }
    i_ = 0;
    j_ = 0;
    keyed_ = true;
    return true;
}

bool VdRc4State::Process(const unsigned char* in, unsigned char* out, size_t length) {
    // Zero bytes with null pointers succeed; an unkeyed state refuses.
    if (!keyed_ || (length != 0 && (in == nullptr || out == nullptr))) {
        return false;
    }
    if (ctx_ != nullptr) {
        // EVP_CipherUpdate takes an int length, so input goes in pieces of 2^30 bytes: 3 GiB runs
        // as three pieces.
        const size_t kChunk = 1u << 30;
        while (length > 0) {
            size_t piece = length < kChunk ? length : kChunk;
            int outLen = 0;
            // RC4 is a stream cipher, so each piece must come out exactly as long as it went in.
            if (EVP_CipherUpdate(ctx_, out, &outLen, in, static_cast<int>(piece)) != 1 ||
                static_cast<size_t>(outLen) != piece) {
                MV_LOGE("rc4 cipher update failed");
                return false;
            }
            in += piece;
            out += piece;
            length -= piece;
        }
        return true;
    }
    // i_, j_ and s_ persist between calls, so calls continue one keystream: the peer must process
    // the same bytes in the same order.
    for (size_t n = 0; n < length; ++n) {
        i_ = static_cast<unsigned char>(i_ + 1);
        j_ = static_cast<unsigned char>(j_ + s_[i_]);
        unsigned char t = s_[i_];
        s_[i_] = s_[j_];
        s_[j_] = t;
        out[n] = in[n] ^ s_[static_cast<unsigned char>(s_[i_] + s_[j_])];
    }
    return true;
}

// Tells which implementation the next SetKey would pick; a state keyed earlier may use the other
// one.
bool VdRc4State::UsesProvider() {
    return !g_forceBuiltinRc4.load() && Crypto().rc4 != nullptr;
}

void VdRc4State::ForceBuiltinForTesting(bool builtin) {
    g_forceBuiltinRc4 = builtin;
}

// ---------------------------------------------------------------------------
// Records

const unsigned char* vdHelloTemplate(int connectType) {
    // Only types 0 and 1 have templates; vdHandshake copies the result before filling in per-link
    // bytes.
    switch (connectType) {
        case 0:
            return Hellos().type0;
        case 1:
            return Hellos().type1;
        default:
            return nullptr;
    }
}

const unsigned char* vdAckTemplate() {
    return kAckTemplate;
}

bool vdServerHelloKeyHalf(const unsigned char* hello, size_t length, unsigned char keyHalf[32]) {
    if (hello == nullptr || keyHalf == nullptr) {
        MV_LOGE("server hello parameter error, hello is null: %d, key is null: %d",
                hello == nullptr, keyHalf == nullptr);
        return false;
    }
    // Only the first VD_SERVER_HELLO_LEN bytes are examined; longer input is accepted.
    if (length < VD_SERVER_HELLO_LEN) {
        MV_LOGE("server hello too short: %zu of %zu bytes", length, VD_SERVER_HELLO_LEN);
        return false;
    }
    // Walk the records: each head must lie inside the hello, and the last
    // record must be the 32-byte key half at its fixed offset.
    size_t offset = 0;
    size_t last = 0;
    size_t lastLength = 0;
    // Each body is held within what remains, so the walk ends with offset exactly at
    // VD_SERVER_HELLO_LEN: the records fill the hello with nothing left over.
    while (offset < VD_SERVER_HELLO_LEN) {
        if (offset + VD_RECORD_HEAD_LEN > VD_SERVER_HELLO_LEN) {
            MV_LOGE("server hello: record head at %zu cut off", offset);
            return false;
        }
        unsigned type = hello[offset];
        // The first record must be a handshake (22); later ones may be change-cipher-spec (20),
        // handshake or application data (23).
        if ((offset == 0 && type != 22) || (type != 20 && type != 22 && type != 23)) {
            MV_LOGE("server hello: unexpected record type %u at %zu", type, offset);
            return false;
        }
        // Only major version 3 is required; the minor byte is logged, not checked.
        if (hello[offset + 1] != 3) {
            MV_LOGE("server hello: unexpected record version %u.%u at %zu", hello[offset + 1],
                    hello[offset + 2], offset);
            return false;
        }
        size_t bodyLength = GetBe16(hello + offset + 3);
        // The loop guard keeps offset + head within the hello, so this subtraction cannot wrap.
        if (bodyLength > VD_SERVER_HELLO_LEN - offset - VD_RECORD_HEAD_LEN) {
            MV_LOGE("server hello: record at %zu claims %zu bytes, %zu left", offset, bodyLength,
                    VD_SERVER_HELLO_LEN - offset - VD_RECORD_HEAD_LEN);
            return false;
        }
        last = offset;
        lastLength = bodyLength;
        offset += VD_RECORD_HEAD_LEN + bodyLength;
    }
    // Since the records end at the hello's end, this puts the 32-byte key half exactly in its
    // final 32 bytes, at VD_SERVER_KEY_OFFSET.
    if (last + VD_RECORD_HEAD_LEN != VD_SERVER_KEY_OFFSET || lastLength != 32) {
        MV_LOGE("server hello: last record at %zu with %zu bytes, not the key half", last,
                lastLength);
        return false;
    }
    memcpy(keyHalf, hello + VD_SERVER_KEY_OFFSET, 32);
    return true;
}

bool vdDeriveKeyDigest(int connectType, const unsigned char ackRandom[32],
                       const unsigned char serverKeyHalf[32], const unsigned char* clientKeyHalf,
                       unsigned char digest[16]) {
    if (ackRandom == nullptr || serverKeyHalf == nullptr || digest == nullptr ||
        (connectType == 0 && clientKeyHalf == nullptr)) {
        return false;
    }
    unsigned char material[VD_KEY_MATERIAL_LEN];
    // Type 0: the first 16 bytes are ackRandom XOR serverKeyHalf and the next 16 are the client's
    // own key half; type 1 XORs all 32 bytes.
    if (connectType == 0) {
        for (size_t n = 0; n < 16; ++n) {
            material[n] = ackRandom[n] ^ serverKeyHalf[n];
        }
        memcpy(material + 16, clientKeyHalf, 16);
    } else if (connectType == 1) {
        for (size_t n = 0; n < 32; ++n) {
            material[n] = ackRandom[n] ^ serverKeyHalf[n];
        }
    } else {
        return false;
    }
    // EVP_md5 from the default context stands in when the private fetch failed.
    const EVP_MD* md5 = Crypto().md5 != nullptr ? Crypto().md5 : EVP_md5();
    unsigned int digestLength = 0;
    bool ok = md5 != nullptr &&
              EVP_Digest(material, sizeof(material), digest, &digestLength, md5, nullptr) == 1 &&
              digestLength == VD_DIGEST_LEN;
    // The key material is wiped whether or not hashing succeeded.
    OPENSSL_cleanse(material, sizeof(material));
    if (!ok) {
        MV_LOGE("md5 of the key material failed");
    }
    return ok;
}

VdRecordHead vdParseRecordHead(const unsigned char* data, size_t length, uint16_t* bodyLength) {
    if (data == nullptr || length < VD_RECORD_HEAD_LEN) {
        return VdRecordHead::Short;
    }
    // Only application-data records (23) of version 3.1 pass: 17 03 01 00 20 gives Ok with
    // bodyLength 32.
    if (data[0] != 23 || data[1] != 3 || data[2] != 1) {
        return VdRecordHead::BadKind;
    }
    uint16_t n = GetBe16(data + 3);
    // A zero body length is reported apart from a wrong kind, and bodyLength is written only on
    // Ok.
    if (n == 0) {
        return VdRecordHead::ZeroLength;
    }
    if (bodyLength != nullptr) {
        *bodyLength = n;
    }
    return VdRecordHead::Ok;
}

bool vdParseMsgHead(const unsigned char* body, size_t length, VdMsgHead* head) {
    if (body == nullptr || head == nullptr || length < VD_MSG_HEAD_LEN) {
        return false;
    }
    // magic is copied raw; every other field is read big-endian at a fixed offset of the body.
    memcpy(head->magic, body, 4);
    head->version = GetBe16(body + 4);
    head->msgType = GetBe16(body + 6);
    head->word2 = GetBe16(body + 8);
    head->word0 = GetBe16(body + 10);
    head->marker = GetBe32(body + 12);
    head->dlen = GetBe32(body + 16);
    return true;
}

bool vdBuildMsgHead(unsigned char* record, size_t recordLength, uint16_t msgType) {
    const size_t heads = VD_RECORD_HEAD_LEN + VD_MSG_HEAD_LEN;
    // recordLength counts the record head, and the rest must fit the 16-bit length field written
    // at byte 3.
    if (record == nullptr || recordLength < heads || recordLength - VD_RECORD_HEAD_LEN > 0xFFFF) {
        MV_LOGE("cannot frame a record of %zu bytes", recordLength);
        return false;
    }
    record[0] = 23;
    record[1] = 3;
    record[2] = 1;
    PutBe16(record + 3, static_cast<uint16_t>(recordLength - VD_RECORD_HEAD_LEN));
    // The four magic bytes are "VDI" and its terminating NUL; the fields sit at the body offsets
    // vdParseMsgHead reads, shifted by the 5 bytes written before them.
    memcpy(record + 5, "VDI", 4);
    PutBe16(record + 9, 0x0100);
    PutBe16(record + 11, msgType);
    PutBe16(record + 13, 2);
    PutBe16(record + 15, 0);
    PutBe32(record + 17, 0xFFFFFFFFu);
    // dlen counts only the payload after both heads; the payload bytes are not written here.
    PutBe32(record + 21, static_cast<uint32_t>(recordLength - heads));
    return true;
}

// ---------------------------------------------------------------------------
// Opening

int vdRunOpening(VdRecordIo& io, const unsigned char* hello, unsigned char* serverHello,
                 const unsigned char* ack,
                 const std::function<bool(const unsigned char*)>& accept) {
    // Steps run strictly in order and stop at the first nonzero result, which is returned; the ack
    // is sent only after accept, when given, approved the server hello, and a refusal gives -1.
    int ret = io.Send(VdRecordIo::kClientHello, hello, VD_CLIENT_HELLO_LEN);
    if (ret != 0) {
        return ret;
    }
    ret = io.Receive(VdRecordIo::kServerHello, serverHello, VD_SERVER_HELLO_LEN);
    if (ret != 0) {
        return ret;
    }
    if (accept && !accept(serverHello)) {
        return -1;
    }
    return io.Send(VdRecordIo::kClientAck, ack, VD_CLIENT_ACK_LEN);
}

namespace {

// The records of libtorvin's own links, over sendEx and recvEx.
class TimedRecordIo : public VdRecordIo {
public:
    // The Step argument is ignored; every step gets the same descriptor and time-out in seconds.
    TimedRecordIo(int fd, int timeout) : fd_(fd), timeout_(timeout) {}
    int Send(Step, const unsigned char* data, size_t length) override {
        // sendEx returns 1 only when every byte went out.
        return sendEx(fd_, data, static_cast<int>(length), timeout_, 0) == 1 ? 0 : -1;
    }
    int Receive(Step, unsigned char* buffer, size_t length) override {
        // With no flags, recvEx returns length only when every byte arrived.
        return recvEx(fd_, buffer, static_cast<int>(length), timeout_, 0) ==
                       static_cast<int>(length)
                   ? 0
                   : -1;
    }

private:
    int fd_;
    int timeout_;
};

}  // namespace

// ---------------------------------------------------------------------------
// Connection

_VDSOCK_CONTEXT::~_VDSOCK_CONTEXT() {
    // Wipes the session characters, the client's key half and the hex session value when the
    // context ends.
    OPENSSL_cleanse(session, sizeof(session));
    OPENSSL_cleanse(keyHalf, sizeof(keyHalf));
    OPENSSL_cleanse(sessionValue, sizeof(sessionValue));
}

bool vdOpen(PVDSOCK_CONTEXT ctx, uint32_t timeout) {
    if (ctx == nullptr) {
        return false;
    }
    // A failed handshake leaves the connected socket in ctx->fd; vdClose releases it.
    return vdConnect(ctx) && vdHandshake(ctx, timeout);
}

void vdClose(PVDSOCK_CONTEXT ctx) {
    // fd is set to -1 after closing, so repeated calls do not close it twice.
    if (ctx != nullptr && ctx->fd >= 0) {
        close(ctx->fd);
        ctx->fd = -1;
    }
}

bool vdConnect(PVDSOCK_CONTEXT ctx) {
    if (ctx == nullptr) {
        MV_FATAL("vdConnect called without a context");
    }
    ctx->reserved = 0;
    vdClose(ctx);  // a reused context must not leak its earlier socket
    const struct addrinfo* addr = ctx->addr;
    if (addr == nullptr || addr->ai_addr == nullptr) {
        MV_LOGE("vdConnect: no target address");
        return false;
    }
    int fd = torvin::tcp::OpenSocket(*addr, true);
    if (fd < 0) {
        return false;
    }
    // Connecting has its own fixed 10-second budget, apart from the handshake's time-out.
    if (connectEx(fd, addr, 10) != 0) {
        close(fd);
        ctx->fd = -1;
        return false;
    }
    ctx->fd = fd;
    return true;
}

bool vdHandshake(PVDSOCK_CONTEXT ctx, uint32_t timeout) {
    if (ctx == nullptr) {
        return false;
    }
    const unsigned char* helloTemplate = vdHelloTemplate(ctx->connectType);
    if (helloTemplate == nullptr) {
        MV_LOGW("unknow connect type:%d", ctx->connectType);
        return false;
    }
    if (ctx->fd < 0) {
        MV_LOGE("handshake without a connected socket");
        return false;
    }
    // A failed handshake must not leave the keys of an earlier one usable.
    ctx->sendKey.Clear();
    ctx->recvKey.Clear();
    OPENSSL_cleanse(ctx->sessionValue, sizeof(ctx->sessionValue));

    unsigned char hello[VD_CLIENT_HELLO_LEN];
    unsigned char serverHello[VD_SERVER_HELLO_LEN];
    unsigned char serverHalf[32];
    unsigned char ack[VD_CLIENT_ACK_LEN];
    unsigned char digest[VD_DIGEST_LEN];
    bool ok = false;
    // do/while (false) lets each failing step break to the wipes below, so every exit clears the
    // local secrets.
    do {
        memcpy(hello, helloTemplate, sizeof(hello));
        memcpy(hello + VD_HELLO_SESSION_OFFSET, ctx->session, 16);
        memcpy(ack, vdAckTemplate(), sizeof(ack));
        // Fresh random bytes for every handshake: 16 in the hello after the session characters,
        // and 32 in the ack as the client's random.
        if (!randMemset(hello + VD_HELLO_RANDOM_OFFSET, 16) ||
            !randMemset(ack + VD_ACK_RANDOM_OFFSET, 32)) {
            break;
        }
        // TimedRecordIo holds an int, so a larger uint32_t time-out is clamped to INT_MAX seconds.
        TimedRecordIo io(ctx->fd, timeout > static_cast<uint32_t>(INT_MAX) ? INT_MAX : timeout);
        // Runs inside vdRunOpening once the server hello has arrived; a hello that fails the
        // record walk stops the opening before the ack is sent.
        auto keyHalf = [&serverHalf](const unsigned char* received) {
            return vdServerHelloKeyHalf(received, VD_SERVER_HELLO_LEN, serverHalf);
        };
        if (vdRunOpening(io, hello, serverHello, ack, keyHalf) != 0) {
            break;
        }
        // Type 0 also needs ctx->keyHalf; type 1 uses only the two random halves.
        if (!vdDeriveKeyDigest(ctx->connectType, ack + VD_ACK_RANDOM_OFFSET, serverHalf,
                               ctx->keyHalf, digest)) {
            if (vdHelloTemplate(ctx->connectType) == nullptr) {
                MV_LOGW("unknow connect type:%d", ctx->connectType);
            }
            break;
        }
        // Both directions start from the same digest but keep separate keystreams, since each
        // state advances only with its own traffic.
        if (!ctx->sendKey.SetKey(digest, sizeof(digest)) ||
            !ctx->recvKey.SetKey(digest, sizeof(digest))) {
            ctx->sendKey.Clear();
            ctx->recvKey.Clear();
            break;
        }
        // sessionValue receives the 32 upper-case hex characters of the 16-byte digest; hexcode
        // adds no terminator.
        hexcode(digest, sizeof(digest), ctx->sessionValue);
        ok = true;
    } while (false);
    OPENSSL_cleanse(hello, sizeof(hello));
    OPENSSL_cleanse(serverHello, sizeof(serverHello));
    OPENSSL_cleanse(serverHalf, sizeof(serverHalf));
    OPENSSL_cleanse(ack, sizeof(ack));
    OPENSSL_cleanse(digest, sizeof(digest));
    return ok;
}

// ---------------------------------------------------------------------------
// Timed socket I/O

namespace {

// Whole seconds of a time-out as milliseconds; a negative time-out counts as 0.
int64_t TimeoutMs(int timeout) {
    // int64_t, so INT_MAX seconds become 2147483647000 ms without overflow.
    return static_cast<int64_t>(timeout < 0 ? 0 : timeout) * 1000;
}

// The result of sendEx and recvEx: doneValue when every byte moved, 0 when
// the stream ended first, -2 after the time-out, -1 on an error.
int TimedIoResult(const torvin::tcp::IoResult& moved, int doneValue) {
    switch (moved.status) {
        case torvin::tcp::IoStatus::kDone:
            return doneValue;
        case torvin::tcp::IoStatus::kEnd:
            return 0;
        case torvin::tcp::IoStatus::kTimeout:
            return -2;
        default:
            return -1;
    }
}

}  // namespace

// 0 only for kConnected; a time-out and every other result give -1.
int connectEx(int fd, const struct addrinfo* addr, int timeout) {
    if (fd < 0 || addr == nullptr || addr->ai_addr == nullptr) {
        return -1;
    }
    auto budget = torvin::tcp::WaitBudget::Total(TimeoutMs(timeout));
    return torvin::tcp::Connect(fd, *addr, budget).status == torvin::tcp::ConnectResult::kConnected
               ? 0
               : -1;
}

int sendEx(int fd, const void* buffer, int length, int timeout, int flags) {
    if (buffer == nullptr) {
        // A null buffer is reported on stdout, not through the log, and fails with -1.
        printf("send_ex: param buffer is NULL!\n");
        fflush(stdout);
        return -1;
    }
    if (fd < 0 || length < 0) {
        return -1;
    }
    // One time-out for the whole call: the first wait and any wait for room
    // for the rest.
    auto budget = torvin::tcp::WaitBudget::Total(TimeoutMs(timeout));
    return TimedIoResult(
        torvin::tcp::SendAll(fd, buffer, static_cast<size_t>(length), budget, flags), 1);
}

int recvEx(int fd, void* buffer, int length, int timeout, int flags) {
    if (buffer == nullptr) {
        MV_FATAL("recvEx called without a buffer");
    }
    if (fd < 0 || length < 0) {
        return -1;
    }
    // An idle time-out: a slow but steady sender never meets it.
    auto budget = torvin::tcp::WaitBudget::Idle(TimeoutMs(timeout));
    torvin::tcp::IoResult got =
        torvin::tcp::ReceiveAll(fd, buffer, static_cast<size_t>(length), budget, flags);
    // With MSG_PEEK a completed call returns the bytes seen, otherwise length; transfers that do
    // not complete end as 0, -2 or -1.
    return TimedIoResult(got, flags == MSG_PEEK ? static_cast<int>(got.done) : length);
}

// ---------------------------------------------------------------------------
// Helpers

bool randMemset(unsigned char* buffer, unsigned int length) {
    if (buffer == nullptr) {
        return false;
    }
    unsigned int done = 0;
    // Pieces of at most 1 MiB keep the int cast for RAND_bytes in range; each piece tries
    // RAND_bytes, then getrandom, whose short reads still count.
    while (done < length) {
        unsigned int piece = length - done;
        if (piece > (1u << 20)) {
            piece = 1u << 20;
        }
        if (RAND_bytes(buffer + done, static_cast<int>(piece)) == 1) {
            done += piece;
            continue;
        }
        ssize_t n = getrandom(buffer + done, piece, 0);
        if (n > 0) {
            done += static_cast<unsigned int>(n);
            continue;
        }
        // EINTR retries; any other failure, or getrandom returning 0, wipes the whole buffer and
        // returns false.
        if (n < 0 && errno == EINTR) {
            continue;
        }
        MV_LOGE("no random bytes from the system, errno=%d", errno);
        OPENSSL_cleanse(buffer, length);
        return false;
    }
    return true;
}

void hexcode(const unsigned char* in, unsigned int length, unsigned char* out) {
    // out needs 2 * length bytes and gets no terminator; the digits are upper case, so byte 0xA7
    // gives A7.
    static const char kDigits[] = "0123456789ABCDEF";
    if (in == nullptr || out == nullptr) {
        return;
    }
    for (unsigned int n = 0; n < length; ++n) {
        out[2 * n] = static_cast<unsigned char>(kDigits[in[n] >> 4]);
        out[2 * n + 1] = static_cast<unsigned char>(kDigits[in[n] & 0x0F]);
    }
}

int formatInetIpStr(const struct addrinfo* entry, char* out, size_t outLength) {
    if (entry == nullptr || out == nullptr || outLength == 0) {
        MV_LOGE(
            "formatInetStr parameter error, currAddrInfo is null: %d, addr is null: %d, "
            "addr_len=%zu",
            entry == nullptr, out == nullptr, outLength);
        return -1;
    }
    // Returns 0 for IPv4, 1 for IPv6, and -1 for any other family or a failed inet_ntop, such as
    // when out is too small.
    const char* printed = nullptr;
    int family = -1;
    if (entry->ai_family == AF_INET && entry->ai_addr != nullptr) {
        const auto* in4 = reinterpret_cast<const sockaddr_in*>(entry->ai_addr);
        printed = inet_ntop(AF_INET, &in4->sin_addr, out, static_cast<socklen_t>(outLength));
        family = 0;
    } else if (entry->ai_family == AF_INET6 && entry->ai_addr != nullptr) {
        const auto* in6 = reinterpret_cast<const sockaddr_in6*>(entry->ai_addr);
        printed = inet_ntop(AF_INET6, &in6->sin6_addr, out, static_cast<socklen_t>(outLength));
        family = 1;
    }
    if (printed == nullptr) {
        MV_LOGI("inet_ntop failed, return value is NULL, errno=%d, reason=%s.", errno,
                strerror(errno));
        return -1;
    }
    return family;
}

int resolveHost(const char* host, char* out, size_t outLength) {
    if (host == nullptr || *host == '\0' || out == nullptr || outLength == 0) {
        MV_LOGE(
            "resolve_host parameter error, host is null: %d, host_len=%zu, addr is null: %d, "
            "addr_len=%zu",
            host == nullptr, host ? strlen(host) : 0, out == nullptr, outLength);
        return -1;
    }
    struct addrinfo* list = nullptr;
    int rc = torvin::tcp::Resolve(host, nullptr, 0, &list);
    if (rc != 0) {
        MV_LOGE("getaddrinfo error for host: %s: %s", host, gai_strerror(rc));
        return -1;
    }
    int result = -1;
    // The first entry that prints decides: out holds its text, and the result is its family code
    // from formatInetIpStr.
    for (struct addrinfo* entry = list; entry != nullptr; entry = entry->ai_next) {
        result = formatInetIpStr(entry, out, outLength);
        if (result != -1) {
            break;
        }
    }
    freeaddrinfo(list);
    return result;
}
