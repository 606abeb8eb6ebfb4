// Connections to the VDC's binary links: name resolution, a timed connect,
// timed send and receive, and the three-record opening of a link (client
// hello, server hello, client acknowledgement) from which both sides derive
// the RC4 keys of the link.
//
// Record layouts (offsets in bytes):
//   client hello, 82 bytes: record and handshake heads, version, a 32-byte
//     field whose last byte (42) tells the connect type, the session-id length,
//     the 16 session characters at 44, 16 random bytes at 60, one cipher suite
//     and the compression list at 76;
//   server hello, 122 bytes: a server-hello record, a ChangeCipherSpec record
//     and a 32-byte record whose body (offsets 90 to 121) is the server's half
//     of the key material;
//   client acknowledgement, 43 bytes: a ChangeCipherSpec record and a 32-byte
//     record whose body (offsets 11 to 42) is the client's random half.
// After the opening every record is a 5-byte head (23, 3, 1, big-endian body
// length) and an RC4-encrypted body that starts with the 20-byte message head
// ("VDI", version, message type, constants, payload length).
#pragma once

#include <netdb.h>
#include <openssl/evp.h>

#include <cstddef>
#include <cstdint>
#include <functional>

// ---------------------------------------------------------------------------
// RC4 key state of one direction of a link. Encrypting and decrypting are the
// same operation; the state advances with every byte processed. Not copyable.
class VdRc4State {
public:
    VdRc4State() = default;
    ~VdRc4State();
    VdRc4State(const VdRc4State&) = delete;
    VdRc4State& operator=(const VdRc4State&) = delete;

    // Keys a fresh state (1 to 256 key bytes); false when the key is refused
    // or the cipher cannot be set up.
    bool SetKey(const unsigned char* key, size_t length);
    // Processes length bytes from in to out (in == out is allowed); false
    // before SetKey or on a cipher failure.
    bool Process(const unsigned char* in, unsigned char* out, size_t length);
    bool IsKeyed() const { return keyed_; }
    // Forgets the key and wipes the state.
    void Clear();

    // Whether RC4 comes from OpenSSL's legacy provider (true) or from the
    // built-in code used where that provider is missing (false).
    static bool UsesProvider();
    // Tests: forces the built-in code for states keyed from now on.
    static void ForceBuiltinForTesting(bool builtin);

private:
    bool keyed_ = false;
    EVP_CIPHER_CTX* ctx_ = nullptr;  // provider form
    unsigned char s_[256] = {};      // built-in form
    unsigned char i_ = 0;
    unsigned char j_ = 0;
};

// ---------------------------------------------------------------------------
// Record sizes and offsets.
constexpr size_t VD_CLIENT_HELLO_LEN = 82;
constexpr size_t VD_SERVER_HELLO_LEN = 122;
constexpr size_t VD_CLIENT_ACK_LEN = 43;
constexpr size_t VD_HELLO_SESSION_OFFSET = 44;  // 16 session characters
constexpr size_t VD_HELLO_RANDOM_OFFSET = 60;   // 16 random bytes
constexpr size_t VD_SERVER_KEY_OFFSET = 90;     // 32 bytes of the server's key half
constexpr size_t VD_ACK_RANDOM_OFFSET = 11;     // 32 bytes of the client's key half
constexpr size_t VD_KEY_MATERIAL_LEN = 32;
constexpr size_t VD_DIGEST_LEN = 16;
constexpr size_t VD_SESSION_VALUE_LEN = 32;
constexpr size_t VD_RECORD_HEAD_LEN = 5;
constexpr size_t VD_MSG_HEAD_LEN = 20;

// The hello template of a connect type (0 or 1), VD_CLIENT_HELLO_LEN bytes;
// null for any other type.
const unsigned char* vdHelloTemplate(int connectType);
// The acknowledgement template, VD_CLIENT_ACK_LEN bytes (random part zero).
const unsigned char* vdAckTemplate();

// Checks the framing of a received server hello and copies its 32-byte key
// half out. Refuses (with a logged error) a null or short buffer, and one
// whose records do not lead to the key half at its fixed offset.
bool vdServerHelloKeyHalf(const unsigned char* hello, size_t length, unsigned char keyHalf[32]);

// The key digest of a handshake: MD5 of the key material built from the 32
// random bytes of the acknowledgement and the server's key half; connect type
// 0 takes bytes 16 to 31 of the material from clientKeyHalf (16 bytes), type 1
// XORs all 32. False for another type or a missing argument.
bool vdDeriveKeyDigest(int connectType, const unsigned char ackRandom[32],
                       const unsigned char serverKeyHalf[32], const unsigned char* clientKeyHalf,
                       unsigned char digest[16]);

// A record head read from the link.
enum class VdRecordHead {
    Ok,          // 23, 3, 1 and a non-zero length
    Short,       // fewer than 5 bytes
    BadKind,     // not an application-data record of version 3.1
    ZeroLength,  // a body length of 0
};
// Reads a 5-byte record head; *bodyLength is set only for Ok.
VdRecordHead vdParseRecordHead(const unsigned char* data, size_t length, uint16_t* bodyLength);

// The fields of a message head (from a decrypted record body).
struct VdMsgHead {
    char magic[4];
    uint16_t version;
    uint16_t msgType;
    uint16_t word2;
    uint16_t word0;
    uint32_t marker;
    uint32_t dlen;
};
// Reads the message head at the start of a decrypted body; false when the
// body is shorter than the head. The payload follows the head; its length is
// length - VD_MSG_HEAD_LEN whatever dlen claims.
bool vdParseMsgHead(const unsigned char* body, size_t length, VdMsgHead* head);
// Writes the record head and message head of a request of recordLength bytes
// in total (head, message head and payload) into the first 25 bytes of record;
// false when the length cannot be framed (below 25 or above 65540 bytes).
bool vdBuildMsgHead(unsigned char* record, size_t recordLength, uint16_t msgType);

// ---------------------------------------------------------------------------
// How the records of a link travel. Each call moves exactly length bytes and
// returns 0, or returns a negative result that the caller passes on.
class VdRecordIo {
public:
    enum Step { kClientHello, kServerHello, kClientAck };
    virtual ~VdRecordIo() = default;
    virtual int Send(Step step, const unsigned char* data, size_t length) = 0;
    virtual int Receive(Step step, unsigned char* buffer, size_t length) = 0;
};

// The three-record opening of every binary link: sends the hello
// (VD_CLIENT_HELLO_LEN bytes), receives the server hello (VD_SERVER_HELLO_LEN)
// into serverHello, then sends the acknowledgement (VD_CLIENT_ACK_LEN). A
// server hello that accept refuses ends the opening with -1 before the
// acknowledgement goes out. 0, or the first negative result.
int vdRunOpening(VdRecordIo& io, const unsigned char* hello, unsigned char* serverHello,
                 const unsigned char* ack,
                 const std::function<bool(const unsigned char*)>& accept = nullptr);

// ---------------------------------------------------------------------------
// One connection, owned and filled by the caller.
struct _VDSOCK_CONTEXT {
    const struct addrinfo* addr = nullptr;  // target entry; the caller keeps its list alive
    unsigned char session[16] = {};         // first 16 characters of the VDC session id
    unsigned char keyHalf[16] = {};         // the caller's key half (connect type 0)
    uint32_t reserved = 0;                  // set to 0 by vdConnect
    int fd = -1;                            // -1 when closed
    int32_t connectType = 0;                // 0 or 1
    unsigned char sessionValue[32] = {};    // upper-case hex of the key digest
    VdRc4State sendKey;                     // the caller's sending direction
    VdRc4State recvKey;                     // the caller's receiving direction

    _VDSOCK_CONTEXT() = default;
    ~_VDSOCK_CONTEXT();  // wipes the key fields; the socket is the caller's to close
    _VDSOCK_CONTEXT(const _VDSOCK_CONTEXT&) = delete;
    _VDSOCK_CONTEXT& operator=(const _VDSOCK_CONTEXT&) = delete;
};
typedef struct _VDSOCK_CONTEXT VDSOCK_CONTEXT;
typedef struct _VDSOCK_CONTEXT* PVDSOCK_CONTEXT;

// Connects and runs the handshake; false for a null context or when either
// fails. A failed handshake leaves the connected socket in the context.
bool vdOpen(PVDSOCK_CONTEXT ctx, uint32_t timeout);
// Closes an open socket of the context and sets the descriptor to -1.
void vdClose(PVDSOCK_CONTEXT ctx);
// Creates a non-blocking socket for the target entry and connects it within
// 10 s. A socket still open in the context is closed first. The context must
// not be null.
bool vdConnect(PVDSOCK_CONTEXT ctx);
// The record exchange and key derivation on the connected socket; timeout (s)
// applies to each send and each receive.
bool vdHandshake(PVDSOCK_CONTEXT ctx, uint32_t timeout);

// Connects fd to the entry within timeout seconds (negative counts as 0):
// 0 connected, -1 failure or time-out.
int connectEx(int fd, const struct addrinfo* addr, int timeout);
// 1 when all bytes were sent; -2 when the socket did not take them within
// timeout seconds; -1 on a failed wait or a null buffer; else the failing
// send's result (0 or -1).
int sendEx(int fd, const void* buffer, int length, int timeout, int flags);
// length when all bytes arrived; 0 when the peer closed first; -2 after
// timeout seconds without any data; -1 on an error; with flags MSG_PEEK the
// result of the first receive. The buffer must not be null.
int recvEx(int fd, void* buffer, int length, int timeout, int flags);

// Fills the buffer from the system's CSPRNG; false for a null buffer or when
// no random bytes could be had.
bool randMemset(unsigned char* buffer, unsigned int length);
// 2 x length upper-case hexadecimal characters, high nibble first, no
// terminator; nothing when either pointer is null.
void hexcode(const unsigned char* in, unsigned int length, unsigned char* out);

// Resolves a host name and writes the first address that prints as numeric
// text into out: 0 for an IPv4 text, 1 for an IPv6 text (without brackets),
// -1 on failure.
int resolveHost(const char* host, char* out, size_t outLength);

// Prints the address of one resolver entry: 0 for IPv4, 1 for IPv6, -1 on failure.
int formatInetIpStr(const struct addrinfo* entry, char* out, size_t outLength);
