/*
 * Wraps a caller-supplied sock_base in a record layer. A write with no record pending enciphers up
 * to VORN_CRYPTO_MAX_PLAINTEXT bytes into send_buff behind a header that carries the plaintext and
 * body lengths. A read collects a header, then a body, deciphers it and hands the plaintext out.
 * vorn_crypto_new copies the settings and socket and allocates the buffers; vorn_crypto_init must
 * run next to derive key and IV and build both cipher contexts. Reads step through need_len,
 * have_len and data, and a refused record latches read_failed; destroy wipes buffers and key state
 * before freeing them.
 */
#include "vorn/vorn_crypto.h"

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>

#include <cstdlib>
#include <cstring>

#include "vorn_crypto_body.h"
#include "vorn_host.h"
#include "vorn_log.h"

// The record layer enciphers every record from the same key and IV, so equal
// plaintexts give equal ciphertexts and the stream modes reuse one keystream.
// That is what the stream server speaks, and a record layer with fresh IVs
// would not be understood by it; the layer is kept as it is for
// interoperability. Key and IV never reach a log and are wiped when the
// instance goes; the key material they come from is wiped once they are made.

struct sslevp_ctx {
    // Built once by vorn_crypto_init with cipher, key and IV; Encrypt only resets its IV for each
    // record.
    EVP_CIPHER_CTX* enc_ctx;
    EVP_CIPHER_CTX* dec_ctx;
    // 1 only for VORN_CRYPTO_AES_256_CBC; it selects block rounding, the final padding call and
    // the padding check on receipt.
    uint8_t cbc_mode;
    // Derived by EVP_BytesToKey in SslevpCtxSetup; sized for the largest cipher, of which the
    // chosen cipher uses its own key length.
    uint8_t key[EVP_MAX_KEY_LENGTH];
    uint8_t iv[EVP_MAX_IV_LENGTH];
    const EVP_CIPHER* cipher;
};

// One per connection; the fields below track one outbound record and one inbound record at a time.
struct vorn_crypto_instance {
    sslevp_ctx* evp_ctx;
    sock_base* vorn_sock;
    sslevp_setting_info settings;
    // The inbound header, assembled across recv calls; vorn_crypto_decrypt checks its byte 3, so
    // it must hold the header of the body being deciphered.
    uint8_t header[VORN_CRYPTO_HEADER_LEN];
    // Header bytes received so far; reset to 0 once all VORN_CRYPTO_HEADER_LEN have arrived.
    uint32_t have_header_len;
    // Plaintext bytes of the current record already handed out by HandOut.
    uint32_t read_len;
    // Plaintext length taken from the header's bytes 5 to 8.
    uint32_t data_len;
    // Body length from the header's bytes 9 to 12; 0 means the next read starts a new header.
    uint32_t need_len;
    // Body bytes received into recv_buff so far.
    uint32_t have_len;
    uint32_t send_buff_len;
    // Bytes of the pending record already sent, header included.
    uint32_t sent_len;
    // Header plus body length of the record still going out; non-zero blocks the building of a new
    // record.
    uint32_t enc_buff_len;
    uint32_t recv_buff_len;
    // Plaintext length of the pending record, returned once its last byte is sent.
    uint32_t pending_len;
    uint8_t* recv_buff;
    uint8_t* send_buff;
    // The deciphered record being handed out of recv_buff over several reads;
    // nullptr while the body is still to come or to be deciphered.
    uint8_t* data;
    // Set once a record is refused: the stream has no resynchronisation mark,
    // so every later read fails rather than hand out misaligned bytes.
    bool read_failed;
};

namespace {

// The first three header bytes, written on every send and required on every receive.
constexpr uint8_t kMagic[3] = {0x17, 0x03, 0x01};
// writev reads at most this many iovec entries per call.
constexpr uint32_t kMaxIovecs = 1024;
constexpr uint32_t kCbcBlock = 16;

// Indexed by enc_method and handed to EVP_get_cipherbyname; entry 0 is what get_algorithm_name
// returns for an out-of-range method, and SslevpCtxSetup refuses it by comparing names.
const char* const kMethodNames[] = {"unknow",      "aes-256-cfb", "aes-256-ofb",
                                    "aes-256-ctr", "aes-256-cbc", "aes-256-gcm"};
constexpr uint32_t kMethodCount = sizeof(kMethodNames) / sizeof(kMethodNames[0]);

// Header lengths travel big-endian: bytes 00 00 01 00 give 256.
uint32_t ReadBigEndian32(const uint8_t* p) {
    return static_cast<uint32_t>(p[0]) << 24 | static_cast<uint32_t>(p[1]) << 16 |
           static_cast<uint32_t>(p[2]) << 8 | p[3];
}

void WriteBigEndian32(uint8_t* p, uint32_t value) {
    p[0] = static_cast<uint8_t>(value >> 24);
    p[1] = static_cast<uint8_t>(value >> 16);
    p[2] = static_cast<uint8_t>(value >> 8);
    p[3] = static_cast<uint8_t>(value);
}

// Takes the oldest queued OpenSSL error; an empty string stands in for a missing reason so the log
// format always gets a valid pointer.
const char* LastSslError(unsigned long* code) {
    *code = vorn::host().ERR_get_error();
    const char* text = vorn::host().ERR_reason_error_string(*code);
    return text != nullptr ? text : "";
}

// The pointers are cleared so a later call, such as the one vorn_crypto_init makes before building
// new contexts, finds no stale context.
void FreeContexts(sslevp_ctx* ctx) {
    vorn::host().EVP_CIPHER_CTX_free(ctx->enc_ctx);
    vorn::host().EVP_CIPHER_CTX_free(ctx->dec_ctx);
    ctx->enc_ctx = nullptr;
    ctx->dec_ctx = nullptr;
}

// Joins the two key material halves and runs EVP_BytesToKey with SHA-256, no salt and one round,
// filling ctx->key and ctx->iv to the cipher's own sizes. The material in settings is wiped only
// on success.
int32_t SslevpCtxSetup(sslevp_ctx* ctx, sslevp_setting_info* settings) {
    const char* name = get_algorithm_name(settings->enc_method);
    if (strcmp(name, kMethodNames[0]) == 0) {
        VORN_LOGE("get_cipher_name failed, enc_method: %u. cipher_name: %s.", settings->enc_method,
                  name);
        return -1;
    }
    ctx->cipher = vorn::host().EVP_get_cipherbyname(name);
    if (ctx->cipher == nullptr) {
        VORN_LOGE("vorn::host().EVP_get_cipherbyname(%s) failed.", name);
        return -1;
    }
    // Only CBC gets block rounding and padding; the other names are treated as stream modes whose
    // body equals the plaintext length.
    ctx->cbc_mode = settings->enc_method == VORN_CRYPTO_AES_256_CBC ? 1 : 0;
    uint8_t material[sizeof(settings->key_material_a) + sizeof(settings->key_material_b)];
    memcpy(material, settings->key_material_a, sizeof(settings->key_material_a));
    memcpy(material + sizeof(settings->key_material_a), settings->key_material_b,
           sizeof(settings->key_material_b));
    int ret = vorn::host().EVP_BytesToKey(ctx->cipher, vorn::host().EVP_sha256(), nullptr, material,
                                          sizeof(material), 1, ctx->key, ctx->iv);
    // Wiped before ret is checked, so the stack copy is gone on both paths.
    explicit_bzero(material, sizeof(material));
    if (ret <= 0) {
        VORN_LOGE("EVP_BytesToKey failed, error[%d].", ret);
        return -1;
    }
    explicit_bzero(settings->key_material_a, sizeof(settings->key_material_a));
    explicit_bzero(settings->key_material_b, sizeof(settings->key_material_b));
    return 0;
}

// Enciphers in_len bytes into out (which may be in); the body length or -1.
int32_t Encrypt(sslevp_ctx* ctx, uint8_t* out, const uint8_t* in, uint32_t in_len) {
    // Both are set only by SslevpCtxSetup and vorn_crypto_init, so this fails when init was not
    // called or failed.
    if (ctx->enc_ctx == nullptr || ctx->cipher == nullptr) {
        VORN_LOGE("invalid params. handle->enc_ctx: %p, handle->cipher: %p.",
                  static_cast<void*>(ctx->enc_ctx), static_cast<const void*>(ctx->cipher));
        return -1;
    }
    unsigned long code = 0;
    // The context already holds cipher and key schedule (vorn_crypto_init):
    // setting the IV again restarts it without redoing either.
    if (vorn::host().EVP_EncryptInit_ex(ctx->enc_ctx, nullptr, nullptr, nullptr, ctx->iv) != 1) {
        const char* text = LastSslError(&code);
        VORN_LOGE("vorn::host().EVP_EncryptInit_ex() failed[%lu]:%s", code, text);
        return -1;
    }
    int encoded = 0;
    if (vorn::host().EVP_EncryptUpdate(ctx->enc_ctx, out, &encoded, in, static_cast<int>(in_len)) !=
        1) {
        const char* text = LastSslError(&code);
        VORN_LOGE("vorn::host().EVP_EncryptUpdate() failed[%lu]:%s, encoded_len: %d, inlen: %d",
                  code, text, encoded, static_cast<int>(in_len));
        return -1;
    }
    // Only a CBC plaintext with a partial last block needs the final call, which adds PKCS#7
    // padding; a whole-block plaintext gets no extra block, matching get_encoded_buff_size. For 20
    // bytes, Update emits 16 and Final the last 16, holding 4 data bytes and 12 padding bytes, for
    // 32.
    if (ctx->cbc_mode && in_len % 16 != 0) {
        int last = 0;
        if (vorn::host().EVP_EncryptFinal_ex(ctx->enc_ctx, out + encoded, &last) != 1) {
            const char* text = LastSslError(&code);
            VORN_LOGE(
                "vorn::host().EVP_EncryptFinal_ex() failed[%lu]:%s, encoded_len: %d, inlen: %d",
                code, text, encoded, static_cast<int>(in_len));
            return -1;
        }
        encoded += last;
    }
    return encoded;
}

// The body length a plaintext length must arrive with.
bool LengthsAgree(uint32_t method, uint32_t data_len, uint32_t body_len) {
    // get_encoded_buff_size gives -1 for an invalid data_len, which no accepted body_len equals.
    // For CBC, a data_len of 20 must arrive with a body of 32; stream modes need equal lengths.
    return get_encoded_buff_size(method, data_len) == static_cast<int32_t>(body_len);
}

// PKCS#7: the bytes after the data all hold their own count.
bool PaddingValid(const uint8_t* body, uint32_t data_len, uint32_t body_len) {
    // For 4 data bytes in a 16-byte block, pad is 12 and each of the last 12 bytes must be 12.
    uint32_t pad = body_len - data_len;
    for (uint32_t i = data_len; i < body_len; ++i) {
        if (body[i] != pad) {
            return false;
        }
    }
    return true;
}

// Latched: vorn_crypto_read checks read_failed before touching the socket again.
int32_t Refuse(vorn_crypto_instance* handle) {
    handle->read_failed = true;
    return -1;
}

// Sends the unsent rest of the pending record.
int32_t SendPending(vorn_crypto_instance* handle) {
    // Returns the socket's result unchanged when it is 0 or negative, 0 while only part of the
    // record is out, and pending_len once all of it is, so a positive result counts plaintext and
    // not wire bytes.
    sock_base* sock = handle->vorn_sock;
    int32_t ret = sock->send(sock->opaque, handle->send_buff + handle->sent_len,
                             handle->enc_buff_len - handle->sent_len, 0);
    if (ret <= 0) {
        return ret;
    }
    uint32_t rest = handle->enc_buff_len - handle->sent_len;
    handle->sent_len += static_cast<uint32_t>(ret);
    if (handle->sent_len <= VORN_CRYPTO_HEADER_LEN || static_cast<uint32_t>(ret) < rest) {
        return 0;
    }
    // Clearing enc_buff_len lets the next write build a new record.
    handle->sent_len = 0;
    handle->enc_buff_len = 0;
    return static_cast<int32_t>(handle->pending_len);
}

// Enciphers `length` bytes at `plain` into the send buffer behind the header
// space (plain may already lie there), writes the header and starts the send.
int32_t MakeAndSend(vorn_crypto_instance* handle, const uint8_t* plain, uint32_t length) {
    const uint32_t method = handle->settings.enc_method;
    // Computed before enciphering so a CBC body's rounded size is known; an invalid length yields
    // -1 and nothing is sent.
    int32_t size = get_encoded_buff_size(method, length);
    if (size < 0) {
        VORN_LOGE("get_encoded_buff_size failed,  encoded_len: %d, enc_method: %u, length: %u",
                  size, method, length);
        return -1;
    }
    // The body sits right after the header space, where writev has already gathered its plaintext;
    // Encrypt then works in place.
    uint8_t* body = handle->send_buff + VORN_CRYPTO_HEADER_LEN;
    int32_t status = Encrypt(handle->evp_ctx, body, plain, length);
    uint32_t total = VORN_CRYPTO_HEADER_LEN + static_cast<uint32_t>(size);
    // Any length other than the expected one is refused before the header is written, so
    // enc_buff_len stays 0 and no partial record is queued.
    if (status != size) {
        VORN_LOGE(
            "vorn_crypto_encrypt failed, status: %d, encoded_len: %u, handle->enc_buff_len: "
            "%u,length: %u.",
            status, static_cast<uint32_t>(size), total, length);
        VORN_LOGE("vorn_crypto_make_data failed, status: %d, encoded_len: %u, length: %u.", status,
                  static_cast<uint32_t>(size), length);
        return -1;
    }
    uint8_t* header = handle->send_buff;
    memcpy(header, kMagic, sizeof(kMagic));
    // Byte 3 must be 1, the value vorn_crypto_decrypt requires of every received header; byte 4 is
    // 0.
    header[3] = 1;
    header[4] = 0;
    WriteBigEndian32(header + 5, length);
    WriteBigEndian32(header + 9, static_cast<uint32_t>(size));
    handle->pending_len = length;
    handle->enc_buff_len = total;
    handle->sent_len = 0;
    return SendPending(handle);
}

// kReturn ends vorn_crypto_read with the result set by the step; kContinue loops into the next
// state.
enum class Step { kReturn, kContinue };

// Partial headers accumulate over calls; a recv result of 0 or below is passed back unchanged, and
// the bytes already held stay for the next call.
Step ReadHeader(vorn_crypto_instance* handle, int32_t* result) {
    sock_base* sock = handle->vorn_sock;
    int32_t ret = sock->recv(sock->opaque, handle->header + handle->have_header_len,
                             VORN_CRYPTO_HEADER_LEN - handle->have_header_len, 0);
    if (ret < 1) {
        *result = ret;
        return Step::kReturn;
    }
    handle->have_header_len += static_cast<uint32_t>(ret);
    if (handle->have_header_len < VORN_CRYPTO_HEADER_LEN) {
        return Step::kContinue;
    }
    // Reset before the checks, so the next header starts at offset 0 whatever they decide.
    handle->have_header_len = 0;
    const uint8_t* header = handle->header;
    if (memcmp(header, kMagic, sizeof(kMagic)) != 0) {
        VORN_LOGE("read error magic[%d %d %d].", header[0], header[1], header[2]);
        *result = Refuse(handle);
        return Step::kReturn;
    }
    uint32_t data_len = ReadBigEndian32(header + 5);
    uint32_t body_len = ReadBigEndian32(header + 9);
    // body_len must fit recv_buff because ReadBody receives the whole body there; lengths the
    // method cannot produce are refused before any body byte is read.
    if (data_len == 0 || body_len == 0 || data_len > VORN_CRYPTO_MAX_FIELD ||
        body_len > VORN_CRYPTO_MAX_FIELD || body_len > handle->recv_buff_len ||
        !LengthsAgree(handle->settings.enc_method, data_len, body_len)) {
        VORN_LOGE("read error, need_len: %d, data_len: %d.", static_cast<int>(body_len),
                  static_cast<int>(data_len));
        *result = Refuse(handle);
        return Step::kReturn;
    }
    // A non-zero need_len moves the next pass of the read loop to the body.
    handle->need_len = body_len;
    handle->data_len = data_len;
    handle->have_len = 0;
    handle->read_len = 0;
    return Step::kContinue;
}

Step ReadBody(vorn_crypto_instance* handle, int32_t* result) {
    sock_base* sock = handle->vorn_sock;
    // Asks only for the rest of the body, so bytes of the next record are never taken into this
    // one.
    int32_t ret = sock->recv(sock->opaque, handle->recv_buff + handle->have_len,
                             handle->need_len - handle->have_len, 0);
    if (ret < 1) {
        *result = ret;
        return Step::kReturn;
    }
    handle->have_len += static_cast<uint32_t>(ret);
    return Step::kContinue;
}

// Logs and returns false so callers can return its result directly; a negative decoded length is
// shown as status -1.
bool DecipherFailed(const vorn_crypto_instance* handle, int32_t decoded) {
    VORN_LOGE("vorn_crypto_decrypt data failed. status: %d, decoded_len: %d, handle->need_len: %d.",
              decoded < 0 ? -1 : 0, decoded, static_cast<int>(handle->need_len));
    return false;
}

// Deciphers the received body into the record's data_len bytes of plaintext
// at `out`: the caller's buffer, or recv_buff itself. A padded CBC body's last
// block is deciphered first, on its own, and its padding checked before any
// byte reaches `out`: a refused record leaves the caller's buffer as it was,
// and no padding lands beyond the data, so `out` need only hold the data.
bool DecipherRecord(vorn_crypto_instance* handle, uint8_t* out) {
    // With CBC, need_len 32 and data_len 20: lead becomes 16, the last block is deciphered with
    // body[0..16) as its chain, its 4 data bytes and 12 padding bytes are checked, the first 16
    // bytes are deciphered into out, and 4 bytes of last follow them at out+16.
    const uint8_t* body = handle->recv_buff;
    const uint32_t data_len = handle->data_len;
    // The header check made a CBC body its data rounded up to whole blocks:
    // a padded one ends in a block of 1 to 15 data bytes and their padding.
    uint32_t lead = handle->need_len;
    const bool padded = handle->evp_ctx->cbc_mode && data_len < lead;
    uint8_t last[kCbcBlock];
    if (padded) {
        lead -= kCbcBlock;
        // A CBC block chains from the ciphertext block before it; a one-block body has none and
        // starts from the record's IV. Deciphering the last block first also keeps that chain
        // block intact when out is recv_buff and the lead is deciphered in place.
        const uint8_t* chain = lead == 0 ? nullptr : body + lead - kCbcBlock;
        int32_t decoded = vorn_crypto_decrypt(handle, last, body + lead, kCbcBlock, chain);
        if (decoded != static_cast<int32_t>(kCbcBlock)) {
            return DecipherFailed(handle, decoded);
        }
        if (!PaddingValid(last, data_len - lead, kCbcBlock)) {
            VORN_LOGE("read error, bad padding, need_len: %d, data_len: %d.",
                      static_cast<int>(handle->need_len), static_cast<int>(data_len));
            return false;
        }
    }
    // Zero only for a padded one-block body, whose data all comes from last.
    if (lead > 0) {
        int32_t decoded = vorn_crypto_decrypt(handle, out, body, lead, nullptr);
        if (decoded != static_cast<int32_t>(lead)) {
            return DecipherFailed(handle, decoded);
        }
    }
    if (padded) {
        memcpy(out + lead, last, data_len - lead);
        // The deciphered last block is wiped so no plaintext stays on the stack.
        explicit_bzero(last, sizeof(last));
    }
    return true;
}

// Returns the reader to the header state for the next record.
void EndRecord(vorn_crypto_instance* handle) {
    handle->data_len = 0;
    handle->need_len = 0;
    handle->have_len = 0;
    handle->read_len = 0;
    handle->data = nullptr;
}

// A whole body is in. Where the caller's buffer takes all of its plaintext,
// the body is deciphered straight into it: one pass over the record, as the
// cipher alone makes. Otherwise it is deciphered in recv_buff and handed out
// from there over as many reads as the caller needs.
Step OpenRecord(vorn_crypto_instance* handle, uint8_t* buff, uint32_t length, int32_t* result) {
    // For a record of 60 bytes, a 100-byte buffer takes all of it and the call returns 60; a
    // 10-byte buffer makes the record be deciphered in recv_buff and handed out 10 bytes per read.
    const bool direct = length >= handle->data_len;
    if (!DecipherRecord(handle, direct ? buff : handle->recv_buff)) {
        *result = Refuse(handle);
        return Step::kReturn;
    }
    if (!direct) {
        handle->data = handle->recv_buff;
        return Step::kContinue;
    }
    *result = static_cast<int32_t>(handle->data_len);
    EndRecord(handle);
    return Step::kReturn;
}

// Hands out the smaller of length and what is left; the record ends, and the next read starts a
// header, once its last byte goes.
int32_t HandOut(vorn_crypto_instance* handle, uint8_t* buff, uint32_t length) {
    uint32_t left = handle->data_len - handle->read_len;
    uint32_t count = length < left ? length : left;
    memcpy(buff, handle->data + handle->read_len, count);
    if (count == left) {
        EndRecord(handle);
    } else {
        handle->read_len += count;
    }
    return static_cast<int32_t>(count);
}

// Handles an instance vorn_crypto_new left half built: calloc zeroed every pointer, and the buffer
// lengths were set before the buffers were allocated, so each wipe uses the size that was
// allocated.
void FreeInstance(vorn_crypto_instance* handle) {
    if (handle->evp_ctx != nullptr) {
        FreeContexts(handle->evp_ctx);
        explicit_bzero(handle->evp_ctx, sizeof(sslevp_ctx));
        free(handle->evp_ctx);
    }
    free(handle->vorn_sock);
    if (handle->send_buff != nullptr) {
        explicit_bzero(handle->send_buff, handle->send_buff_len);
        free(handle->send_buff);
    }
    if (handle->recv_buff != nullptr) {
        explicit_bzero(handle->recv_buff, handle->recv_buff_len);
        free(handle->recv_buff);
    }
    explicit_bzero(handle, sizeof(*handle));
    free(handle);
}

}  // namespace

// The context's own padding is off (vorn_crypto_init): CBC blocks come back
// whole, padding included, and the header's data length says what is data.
int32_t vorn_crypto_decrypt(vorn_crypto_instance* handle, uint8_t* out, const uint8_t* body,
                            uint32_t body_len, const uint8_t* chain) {
    // header holds the last header read, which is the header of this body because a body is only
    // read after its own header.
    sslevp_ctx* ctx = handle->evp_ctx;
    if (handle->header[3] != 1) {
        VORN_LOGE("invalid params, handle: %p, handle->header.flag1: %d",
                  static_cast<void*>(handle), handle->header[3]);
        return -1;
    }
    if (ctx->dec_ctx == nullptr || ctx->cipher == nullptr) {
        VORN_LOGE("invalid params. handle->dec_ctx: %p, handle->cipher: %p.",
                  static_cast<void*>(ctx->dec_ctx), static_cast<const void*>(ctx->cipher));
        return -1;
    }
    // Padding is off on the decipher context, so only whole blocks can be deciphered completely.
    if (ctx->cbc_mode && body_len % kCbcBlock != 0) {
        VORN_LOGE("invalid params, cbc body length %u is not whole 16-byte blocks.", body_len);
        return -1;
    }
    unsigned long code = 0;
    // chain replaces the record IV where the slice does not open the record; EVP_DecryptInit_ex
    // with only an IV keeps the cipher and key set up by vorn_crypto_init.
    const uint8_t* iv = chain != nullptr ? chain : ctx->iv;
    if (vorn::host().EVP_DecryptInit_ex(ctx->dec_ctx, nullptr, nullptr, nullptr, iv) != 1) {
        const char* text = LastSslError(&code);
        VORN_LOGE("vorn::host().EVP_DecryptInit_ex() failed[%lu]:%s", code, text);
        return -1;
    }
    int decoded = 0;
    if (vorn::host().EVP_DecryptUpdate(ctx->dec_ctx, out, &decoded, body,
                                       static_cast<int>(body_len)) != 1) {
        const char* text = LastSslError(&code);
        VORN_LOGE(
            "vorn::host().EVP_DecryptUpdate() failed[%lu]:%s, decoded_len: %d, encoded_len: %d",
            code, text, decoded, static_cast<int>(body_len));
        return -1;
    }
    return decoded;
}

extern "C" {

// An out-of-range method maps to entry 0 rather than nullptr, so callers can compare the name
// without a null check.
const char* get_algorithm_name(uint32_t method) {
    if (method >= kMethodCount) {
        VORN_LOGE("invalid params, handle: %u.", method);
        return kMethodNames[0];
    }
    return kMethodNames[method];
}

// CBC rounds up to whole 16-byte blocks: 1 gives 16, 16 gives 16, 17 gives 32; other methods keep
// the length. 0, a length over VORN_CRYPTO_MAX_FIELD or an unknown method gives -1.
int32_t get_encoded_buff_size(uint32_t method, uint32_t length) {
    if (method >= kMethodCount || length == 0 || length > VORN_CRYPTO_MAX_FIELD) {
        VORN_LOGE("invalid params, mode: %u, size: %u.", method, length);
        return -1;
    }
    if (method == VORN_CRYPTO_AES_256_CBC) {
        return static_cast<int32_t>((length + 15) / 16 * 16);
    }
    return static_cast<int32_t>(length);
}

// Copies the settings and socket by value, so the caller's structs need not outlive the call;
// every failure frees what was built through FreeInstance.
vorn_crypto_instance* vorn_crypto_new(const sslevp_setting_info* settings, const sock_base* sock) {
    if (settings == nullptr || sock == nullptr) {
        VORN_LOGE("invalid params, settings: %p, sock_base: %p.",
                  static_cast<const void*>(settings), static_cast<const void*>(sock));
        return nullptr;
    }
    auto* handle = static_cast<vorn_crypto_instance*>(calloc(1, sizeof(vorn_crypto_instance)));
    if (handle == nullptr) {
        VORN_LOGE("out of memory for malloc sslevp_instance handle.");
        return nullptr;
    }
    handle->send_buff_len = VORN_CRYPTO_BUFF_LEN;
    handle->recv_buff_len = VORN_CRYPTO_BUFF_LEN;
    handle->evp_ctx = static_cast<sslevp_ctx*>(calloc(1, sizeof(sslevp_ctx)));
    if (handle->evp_ctx == nullptr) {
        VORN_LOGE("out of memory for handle->evp_ctx.");
        FreeInstance(handle);
        return nullptr;
    }
    handle->vorn_sock = static_cast<sock_base*>(malloc(sizeof(sock_base)));
    if (handle->vorn_sock == nullptr) {
        VORN_LOGE("out of memory for handle->vorn_sock.");
        FreeInstance(handle);
        return nullptr;
    }
    *handle->vorn_sock = *sock;
    handle->settings = *settings;
    handle->send_buff = static_cast<uint8_t*>(malloc(handle->send_buff_len));
    if (handle->send_buff == nullptr) {
        VORN_LOGE("out of memory for send_buff. size %lu.",
                  static_cast<unsigned long>(handle->send_buff_len));
        FreeInstance(handle);
        return nullptr;
    }
    handle->recv_buff = static_cast<uint8_t*>(malloc(handle->recv_buff_len));
    if (handle->recv_buff == nullptr) {
        VORN_LOGE("out of memory for recv_buff. size %lu.",
                  static_cast<unsigned long>(handle->recv_buff_len));
        FreeInstance(handle);
        return nullptr;
    }
    return handle;
}

// Must follow vorn_crypto_new and precede any read or write; on success the key material in
// handle->settings has been wiped.
int32_t vorn_crypto_init(vorn_crypto_instance* handle) {
    if (handle == nullptr) {
        VORN_LOGE("invalid params, handle: %p.", static_cast<void*>(handle));
        return -1;
    }
    if (!vorn::host_has_crypto("an encrypted record layer")) {
        return -1;
    }
    sslevp_ctx* ctx = handle->evp_ctx;
    if (SslevpCtxSetup(ctx, &handle->settings) != 0) {
        VORN_LOGE("sslevp_ctx_setup failed.");
        return -1;
    }
    // Frees contexts left by an earlier call, so calling init again does not leak them.
    FreeContexts(ctx);
    ctx->enc_ctx = vorn::host().EVP_CIPHER_CTX_new();
    if (ctx->enc_ctx == nullptr) {
        VORN_LOGE("out of memory for handle->enc_ctx.");
        return -1;
    }
    ctx->dec_ctx = vorn::host().EVP_CIPHER_CTX_new();
    if (ctx->dec_ctx == nullptr) {
        VORN_LOGE("out of memory for handle->dec_ctx.");
        FreeContexts(ctx);
        return -1;
    }
    // Cipher, key and IV are loaded once here; each record later resets only the IV.
    if (vorn::host().EVP_EncryptInit_ex(ctx->enc_ctx, ctx->cipher, nullptr, ctx->key, ctx->iv) !=
            1 ||
        vorn::host().EVP_DecryptInit_ex(ctx->dec_ctx, ctx->cipher, nullptr, ctx->key, ctx->iv) !=
            1) {
        unsigned long code = 0;
        const char* text = LastSslError(&code);
        VORN_LOGE("vorn::host().EVP_EncryptInit_ex() failed[%lu]:%s", code, text);
        FreeContexts(ctx);
        return -1;
    }
    // Bodies are deciphered whole; the padding is checked against the header.
    vorn::host().EVP_CIPHER_CTX_set_padding(ctx->dec_ctx, 0);
    return 0;
}

// A positive result counts the plaintext of a record just finished; 0 means a record is still
// going out. While one is pending, data and length are ignored and the call only pushes the rest
// of that record.
int32_t vorn_crypto_write(vorn_crypto_instance* handle, const void* data, uint32_t length) {
    if (handle == nullptr || data == nullptr || length == 0) {
        VORN_LOGE("invalid params, handle: %p data: %p, length: %u.", static_cast<void*>(handle),
                  data, length);
        return -1;
    }
    if (handle->enc_buff_len != 0) {
        return SendPending(handle);
    }
    // Longer input is cut to one record; the rest must come in a later call.
    uint32_t take = length < VORN_CRYPTO_MAX_PLAINTEXT ? length : VORN_CRYPTO_MAX_PLAINTEXT;
    return MakeAndSend(handle, static_cast<const uint8_t*>(data), take);
}

// Gathers the entries into the body area of send_buff and enciphers them there in place, under the
// same pending-record rule as vorn_crypto_write.
int32_t vorn_crypto_writev(vorn_crypto_instance* handle, const struct iovec* iov, int32_t iovcnt) {
    if (handle == nullptr || iov == nullptr || iovcnt < 1) {
        VORN_LOGE("invalid params, handle: %p, iov: %p, iovcnt: %u.", static_cast<void*>(handle),
                  static_cast<const void*>(iov), static_cast<uint32_t>(iovcnt));
        return -1;
    }
    if (handle->enc_buff_len != 0) {
        return SendPending(handle);
    }
    uint32_t entries = static_cast<uint32_t>(iovcnt) < kMaxIovecs ? iovcnt : kMaxIovecs;
    uint8_t* plain = handle->send_buff + VORN_CRYPTO_HEADER_LEN;
    uint32_t taken = 0;
    for (uint32_t i = 0; i < entries && taken < VORN_CRYPTO_MAX_PLAINTEXT; ++i) {
        // Entries with a null base are skipped whatever their length; if every entry is skipped,
        // taken stays 0 and MakeAndSend's size check returns -1.
        if (iov[i].iov_base == nullptr) {
            continue;
        }
        size_t room = VORN_CRYPTO_MAX_PLAINTEXT - taken;
        size_t piece = iov[i].iov_len < room ? iov[i].iov_len : room;
        memcpy(plain + taken, iov[i].iov_base, piece);
        taken += static_cast<uint32_t>(piece);
    }
    return MakeAndSend(handle, plain, taken);
}

int32_t vorn_crypto_read(vorn_crypto_instance* handle, void* buff, uint32_t length) {
    if (handle == nullptr || buff == nullptr || length == 0) {
        VORN_LOGE("invalid params, handle: %p data: %p, length: %u.", static_cast<void*>(handle),
                  buff, length);
        return -1;
    }
    if (handle->read_failed) {
        return -1;
    }
    // Each pass advances one state: header, body, decipher, hand out; a recv result of 0 or below
    // returns at once, keeping partial progress for the next call.
    for (;;) {
        int32_t result = 0;
        Step step;
        if (handle->need_len == 0) {
            step = ReadHeader(handle, &result);
        } else if (handle->have_len < handle->need_len) {
            step = ReadBody(handle, &result);
        } else if (handle->data == nullptr) {
            step = OpenRecord(handle, static_cast<uint8_t*>(buff), length, &result);
        } else {
            return HandOut(handle, static_cast<uint8_t*>(buff), length);
        }
        if (step == Step::kReturn) {
            return result;
        }
    }
}

void vorn_crypto_destroy(vorn_crypto_instance* handle) {
    if (handle != nullptr) {
        FreeInstance(handle);
    }
}

}  // extern "C"
