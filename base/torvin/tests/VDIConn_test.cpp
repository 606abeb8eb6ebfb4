/*
 * Unit and loopback tests for the VDI connection library: host resolution, the hex and random
 * helpers, RC4 on both back ends, building and parsing handshake and link records, timed connect,
 * send and receive, and the full handshake and desktop query against a scripted VDC test server.
 * The Listener, Target and TcpPair helpers give real loopback sockets, and ServerHello writes a
 * server hello byte by byte, so parsing is checked against bytes the library did not produce. Link
 * tests start a VdcPeer with a JSON script, call vdOpen and vdClose on a VDSOCK_CONTEXT, then read
 * back the events the server recorded. With a "connections" array, connection n gets entry n, so
 * tests open connections in the array's order.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "VdcPeer.h"
#include "TestSupport.h"
#include "Torvin/VDIConn.h"

namespace {

using Clock = std::chrono::steady_clock;

// Elapsed time as fractional seconds on the monotonic clock; time-out tests bound it from below
// and above.
double SecondsSince(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// The string is sized to exactly two characters per byte because hexcode writes no terminator (see
// the Hexcode test).
std::string Hex(const unsigned char* data, size_t length) {
    std::string out(2 * length, '\0');
    hexcode(data, static_cast<unsigned>(length), reinterpret_cast<unsigned char*>(&out[0]));
    return out;
}

// Reads two hex digits per byte. A trailing odd character is dropped because the loop needs two
// characters left: "0A1" gives the single byte 0x0A.
std::vector<unsigned char> FromHex(const std::string& text) {
    std::vector<unsigned char> out;
    for (size_t n = 0; n + 1 < text.size(); n += 2) {
        out.push_back(static_cast<unsigned char>(std::stoi(text.substr(n, 2), nullptr, 16)));
    }
    return out;
}

// A loopback listener on a port chosen by the system.
class Listener {
public:
    // The zeroed address has port 0, so the kernel picks a free port; getsockname then reads the
    // chosen port back into port_.
    Listener() {
        fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
        listen(fd_, 8);
        socklen_t length = sizeof(addr);
        getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &length);
        port_ = ntohs(addr.sin_port);
    }
    ~Listener() { close(fd_); }
    int port() const { return port_; }
    // Blocks until a client connects and returns the new descriptor, or -1.
    int Accept() { return accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC); }

private:
    int fd_ = -1;
    int port_ = 0;
};

// The resolver's entries for a loopback address and port.
class Target {
public:
    // AI_NUMERICHOST and AI_NUMERICSERV keep getaddrinfo from doing any lookup. If it fails, list_
    // stays null and get() returns null.
    Target(const char* host, int port) {
        addrinfo hints{};
        hints.ai_family = AF_UNSPEC;
        hints.ai_socktype = SOCK_STREAM;
        hints.ai_flags = AI_NUMERICHOST | AI_NUMERICSERV;
        getaddrinfo(host, std::to_string(port).c_str(), &hints, &list_);
    }
    ~Target() {
        if (list_ != nullptr) {
            freeaddrinfo(list_);
        }
    }
    const addrinfo* get() const { return list_; }

private:
    addrinfo* list_ = nullptr;
};

// Two ends of a loopback TCP connection; the client end is non-blocking.
struct TcpPair {
    int client = -1;
    int server = -1;
    // The listener lives only inside the constructor and is closed once the connection is
    // accepted; the two connected ends stay open. The 2 passed to connectEx is the time-out.
    TcpPair() {
        Listener listener;
        Target target("127.0.0.1", listener.port());
        client = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        EXPECT_EQ(connectEx(client, target.get(), 2), 0);
        server = listener.Accept();
        EXPECT_GE(server, 0);
    }
    ~TcpPair() {
        CloseClient();
        CloseServer();
    }
    // Setting -1 after closing lets a test close one end early without the destructor closing it
    // twice.
    void CloseClient() {
        if (client >= 0) {
            close(client);
            client = -1;
        }
    }
    void CloseServer() {
        if (server >= 0) {
            close(server);
            server = -1;
        }
    }
};

// A valid server hello: server-hello record, ChangeCipherSpec record and
// the 32-byte key record, written out here independently of the library.
std::vector<unsigned char> ServerHello(unsigned char keyByte) {
    // Offsets follow from the pushes: 11 head bytes, 32 random bytes, 1 length byte, 32 session-id
    // bytes and 3 more make 79. So the first record's length 0x004A (74) is 79 minus its 5-byte
    // head. The ChangeCipherSpec record starts at 79 with its length byte at 83. The key record
    // head starts at 85 with its length byte at 89. The 32 key bytes fill offsets 90 to 121, 122
    // bytes in all.
    std::vector<unsigned char> hello = {0x16, 0x03, 0x01, 0x00, 0x4A, 0x02,
                                        0x00, 0x00, 0x46, 0x03, 0x01};
    hello.insert(hello.end(), 32, 0x5A);  // server random
    hello.push_back(0x20);
    hello.insert(hello.end(), 32, 0x33);  // session id
    hello.insert(hello.end(), {0x00, 0x05, 0x00});
    hello.insert(hello.end(), {0x14, 0x03, 0x01, 0x00, 0x01, 0x01});
    hello.insert(hello.end(), {0x16, 0x03, 0x01, 0x00, 0x20});
    // Key bytes count up from keyByte. With 0x40 they run 0x40 to 0x5F, so a key half copied from
    // the wrong offset shows up.
    for (int n = 0; n < 32; ++n) {
        hello.push_back(static_cast<unsigned char>(keyByte + n));
    }
    return hello;
}

}  // namespace

// ---------------------------------------------------------------------------
// Name resolution

TEST(ResolveHost, NumericAddresses) {
    // family is 0 for IPv4 and 1 for IPv6. The expected text is the address in its shortest form,
    // so the long IPv6 spelling comes back as "::1".
    struct Case {
        const char* host;
        int family;
        const char* text;
    } cases[] = {
        {"127.0.0.1", 0, "127.0.0.1"},
        {"::1", 1, "::1"},
        {"0:0:0:0:0:0:0:1", 1, "::1"},
    };
    for (const auto& c : cases) {
        // 46 bytes is INET6_ADDRSTRLEN, the longest IPv6 text plus its terminator.
        char out[46] = {0};
        EXPECT_EQ(resolveHost(c.host, out, sizeof(out)), c.family) << c.host;
        EXPECT_STREQ(out, c.text) << c.host;
    }
}

TEST(ResolveHost, RefusesBadArguments) {
    // LogCapture gathers the library's log output over the whole test, so each refusal can be
    // checked by its message afterwards.
    testsupport::LogCapture capture;
    char out[46];
    EXPECT_EQ(resolveHost("", out, sizeof(out)), -1);
    EXPECT_EQ(resolveHost(nullptr, out, sizeof(out)), -1);
    EXPECT_EQ(resolveHost("127.0.0.1", nullptr, 46), -1);
    EXPECT_EQ(resolveHost("127.0.0.1", out, 0), -1);
    // One log message covers all four argument checks above.
    EXPECT_TRUE(capture.Contains("resolve_host parameter error"));
    // Too small for the text: the conversion fails.
    char tiny[4];
    EXPECT_EQ(resolveHost("127.0.0.1", tiny, sizeof(tiny)), -1);
    // A name the resolver refuses on this machine (a label longer than 63
    // characters cannot be put into a query), so no lookup leaves the host.
    const std::string unresolvable = std::string(70, 'a') + ".invalid";
    EXPECT_EQ(resolveHost(unresolvable.c_str(), out, sizeof(out)), -1);
    // The failure log names the host that was given.
    EXPECT_TRUE(capture.Contains("getaddrinfo error for host: " + unresolvable));
}

// ---------------------------------------------------------------------------
// Helpers

TEST(Hexcode, UpperCaseHighNibbleFirstWithoutTerminator) {
    // hexcode writes two upper-case digits per byte, high nibble first, so 0x0A becomes "0A" and
    // 0xF3 becomes "F3". The '#' fill shows exactly 2 × length bytes are written and no terminator
    // follows.
    const unsigned char in[] = {0x0A, 0xF3, 0x00, 0xFF};
    unsigned char out[10];
    memset(out, '#', sizeof(out));
    hexcode(in, 2, out);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(out), 5), "0AF3#");
    hexcode(in, 4, out);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(out), 9), "0AF300FF#");

    memset(out, '#', sizeof(out));
    // A null input or a null output writes nothing, so the fill stays in place.
    hexcode(nullptr, 2, out);
    hexcode(in, 2, nullptr);
    EXPECT_EQ(out[0], '#');
}

TEST(RandMemset, FillsExactlyTheBufferFromTheSystemGenerator) {
    // Length 3: the guard bytes around the buffer stay untouched.
    unsigned char guarded[3 + 2 * 8];
    // 8 guard bytes on each side of the 3-byte target: 8 + 3 + 8 = 19 bytes.
    memset(guarded, 0xEE, sizeof(guarded));
    EXPECT_TRUE(randMemset(guarded + 8, 3));
    for (int n = 0; n < 8; ++n) {
        EXPECT_EQ(guarded[n], 0xEE);
        EXPECT_EQ(guarded[8 + 3 + n], 0xEE);
    }

    // Fills within the same second differ: nothing is seeded from the clock.
    unsigned char a[16], b[16], c[32];
    ASSERT_TRUE(randMemset(a, sizeof(a)));
    ASSERT_TRUE(randMemset(b, sizeof(b)));
    ASSERT_TRUE(randMemset(c, sizeof(c)));
    // Two 16-byte random fills matching by chance is negligible, so equal buffers would mean the
    // generator repeated. The first 16 bytes of the longer fill are checked too.
    EXPECT_NE(memcmp(a, b, 16), 0);
    EXPECT_NE(memcmp(a, c, 16), 0);

    // A null buffer fails. Zero length succeeds and writes nothing.
    EXPECT_FALSE(randMemset(nullptr, 16));
    EXPECT_TRUE(randMemset(a, 0));
}

// ---------------------------------------------------------------------------
// RC4 on both the provider's code and the built-in code.

class VdRc4Test : public ::testing::TestWithParam<bool> {
protected:
    // true forces the built-in RC4 and false lets the library use the provider. TearDown restores
    // false so later tests run with the default.
    void SetUp() override { VdRc4State::ForceBuiltinForTesting(GetParam()); }
    void TearDown() override { VdRc4State::ForceBuiltinForTesting(false); }
};

TEST_P(VdRc4Test, KnownKeyStreams) {
    // Only the provider run is skipped: without the legacy provider there is no provider code to
    // check. The built-in run always executes.
    if (!GetParam() && !VdRc4State::UsesProvider()) {
        GTEST_SKIP() << "OpenSSL's legacy provider is not installed";
    }
    struct Case {
        std::vector<unsigned char> key;
        const char* stream;  // first 16 key-stream bytes
    } cases[] = {
        {{1, 2, 3, 4, 5}, "B2396305F03DC027CCC3524A0A1118A8"},
        {FromHex("0102030405060708090A0B0C0D0E0F101112131415161718191A1B1C1D1E1F20"),
         "EAA6BD25880BF93D3F5D1E4CA2611D91"},
    };
    // Encrypting zeros yields the key stream itself, since RC4 XORs the stream onto the input.
    // Input and output are the same buffer here.
    for (const auto& c : cases) {
        VdRc4State state;
        ASSERT_TRUE(state.SetKey(c.key.data(), c.key.size()));
        unsigned char buffer[16] = {0};
        ASSERT_TRUE(state.Process(buffer, buffer, sizeof(buffer)));  // in place
        EXPECT_EQ(Hex(buffer, sizeof(buffer)), c.stream) << c.key.size();
    }
}

TEST_P(VdRc4Test, StreamContinuesAcrossCallsAndRekeyRestarts) {
    const unsigned char key[16] = {9, 8, 7, 6, 5, 4, 3, 2, 1, 0, 1, 2, 3, 4, 5, 6};
    std::vector<unsigned char> plain(300);
    // n * 7 truncated to a byte gives 300 bytes that are not all equal.
    for (size_t n = 0; n < plain.size(); ++n) {
        plain[n] = static_cast<unsigned char>(n * 7);
    }
    VdRc4State whole;
    ASSERT_TRUE(whole.SetKey(key, sizeof(key)));
    std::vector<unsigned char> once(plain.size());
    ASSERT_TRUE(whole.Process(plain.data(), once.data(), plain.size()));

    VdRc4State pieces;
    ASSERT_TRUE(pieces.SetKey(key, sizeof(key)));
    std::vector<unsigned char> split(plain.size());
    // The pieces are 1 + 120 + 179 = 300 bytes. Matching the single call shows the key stream
    // carries on across Process calls instead of restarting.
    ASSERT_TRUE(pieces.Process(plain.data(), split.data(), 1));
    ASSERT_TRUE(pieces.Process(plain.data() + 1, split.data() + 1, 120));
    ASSERT_TRUE(pieces.Process(plain.data() + 121, split.data() + 121, plain.size() - 121));
    EXPECT_EQ(once, split);

    // Decrypting is the same operation with a fresh state.
    VdRc4State back;
    // Applying the same key stream a second time with a freshly keyed state restores the plain
    // text.
    ASSERT_TRUE(back.SetKey(key, sizeof(key)));
    ASSERT_TRUE(back.Process(once.data(), once.data(), once.size()));
    EXPECT_EQ(once, plain);
}

TEST_P(VdRc4Test, RefusesBadKeysAndUnkeyedUse) {
    testsupport::LogCapture capture;
    VdRc4State state;
    unsigned char buffer[4] = {0};
    // A fresh state has no key, so Process refuses.
    EXPECT_FALSE(state.Process(buffer, buffer, 4));
    std::vector<unsigned char> longKey(257, 1);
    // Key lengths from 1 to 256 are accepted. Length 0, length 257 and a null key are refused, and
    // a refused SetKey leaves the state unkeyed.
    EXPECT_FALSE(state.SetKey(longKey.data(), 0));
    EXPECT_FALSE(state.SetKey(longKey.data(), longKey.size()));
    EXPECT_FALSE(state.SetKey(nullptr, 16));
    EXPECT_FALSE(state.IsKeyed());
    EXPECT_TRUE(state.SetKey(longKey.data(), 256));
    EXPECT_TRUE(state.IsKeyed());
    // Clear drops the key, so Process refuses again.
    state.Clear();
    EXPECT_FALSE(state.Process(buffer, buffer, 4));
}

// Names the instances "Provider" and "Builtin" in test output instead of by index.
INSTANTIATE_TEST_SUITE_P(ProviderAndBuiltin, VdRc4Test, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& info) {
                             return info.param ? "Builtin" : "Provider";
                         });

// ---------------------------------------------------------------------------
// Handshake records

TEST(VdHandshakeRecords, HelloTemplatesDifferOnlyInTheConnectTypeByte) {
    // Templates exist only for connect types 0 and 1; any other type gives null.
    const unsigned char* t0 = vdHelloTemplate(0);
    const unsigned char* t1 = vdHelloTemplate(1);
    ASSERT_NE(t0, nullptr);
    ASSERT_NE(t1, nullptr);
    EXPECT_EQ(vdHelloTemplate(2), nullptr);
    EXPECT_EQ(vdHelloTemplate(-1), nullptr);
    // The two templates differ only at byte 42.
    for (size_t n = 0; n < VD_CLIENT_HELLO_LEN; ++n) {
        if (n == 42) {
            EXPECT_NE(t0[n], t1[n]);
        } else {
            EXPECT_EQ(t0[n], t1[n]) << n;
        }
    }
    // The record and handshake heads announce what follows.
    EXPECT_EQ((t0[3] << 8) | t0[4], static_cast<int>(VD_CLIENT_HELLO_LEN - 5));
    EXPECT_EQ((t0[7] << 8) | t0[8], static_cast<int>(VD_CLIENT_HELLO_LEN - 9));
    const unsigned char* ack = vdAckTemplate();
    // The acknowledgement template's bytes 9 and 10 announce 32.
    EXPECT_EQ((ack[9] << 8) | ack[10], 32);
}

TEST(VdHandshakeRecords, ServerHelloKeyHalfIsTakenFromItsOffset) {
    // The key half comes from offsets 90 to 121, which hold 0x40 to 0x5F.
    std::vector<unsigned char> hello = ServerHello(0x40);
    ASSERT_EQ(hello.size(), VD_SERVER_HELLO_LEN);
    unsigned char half[32];
    ASSERT_TRUE(vdServerHelloKeyHalf(hello.data(), hello.size(), half));
    for (int n = 0; n < 32; ++n) {
        EXPECT_EQ(half[n], 0x40 + n);
    }
}

TEST(VdHandshakeRecords, MalformedServerHellosAreRefusedWithALog) {
    // Each case patches the valid hello or hands over fewer bytes. "first record too long" sets
    // the length to 0x004B (75) instead of 74. "past the end" sets it to 0x0100 (256).
    struct Case {
        const char* name;
        size_t length;                                        // bytes handed over
        std::vector<std::pair<size_t, unsigned char>> patch;  // offset, value
    } cases[] = {
        {"empty", 0, {}},
        {"one byte short", VD_SERVER_HELLO_LEN - 1, {}},
        {"alert instead of hello", VD_SERVER_HELLO_LEN, {{0, 21}}},
        {"first record not version 3", VD_SERVER_HELLO_LEN, {{1, 2}}},
        {"first record too long", VD_SERVER_HELLO_LEN, {{3, 0}, {4, 0x4B}}},
        {"first record past the end", VD_SERVER_HELLO_LEN, {{3, 1}, {4, 0}}},
        {"first record too short", VD_SERVER_HELLO_LEN, {{4, 0x49}}},
        {"ChangeCipherSpec of wrong type", VD_SERVER_HELLO_LEN, {{79, 21}}},
        {"ChangeCipherSpec too long", VD_SERVER_HELLO_LEN, {{83, 2}}},
        {"key record of wrong type", VD_SERVER_HELLO_LEN, {{85, 0x15}}},
        {"key record too short", VD_SERVER_HELLO_LEN, {{89, 31}}},
        {"key record past the end", VD_SERVER_HELLO_LEN, {{89, 33}}},
    };
    for (const auto& c : cases) {
        testsupport::LogCapture capture;
        std::vector<unsigned char> hello = ServerHello(0x40);
        for (const auto& p : c.patch) {
            hello[p.first] = p.second;
        }
        unsigned char half[32];
        // The 0xAB fill checks that a refused hello leaves the output untouched.
        memset(half, 0xAB, sizeof(half));
        EXPECT_FALSE(vdServerHelloKeyHalf(hello.data(), c.length, half)) << c.name;
        EXPECT_TRUE(capture.Contains("server hello")) << c.name;
        EXPECT_EQ(half[0], 0xAB) << c.name;
    }
    unsigned char half[32];
    EXPECT_FALSE(vdServerHelloKeyHalf(nullptr, VD_SERVER_HELLO_LEN, half));
}

TEST(VdHandshakeRecords, KeyDigestOfBothConnectTypes) {
    unsigned char ack[32], server[32], client[16];
    // Distinct value ranges (0.., 100.., 200..) make any swapped or misplaced key material change
    // the digest.
    for (int n = 0; n < 32; ++n) {
        ack[n] = static_cast<unsigned char>(n);
        server[n] = static_cast<unsigned char>(100 + n);
    }
    for (int n = 0; n < 16; ++n) {
        client[n] = static_cast<unsigned char>(200 + n);
    }
    unsigned char digest[16];
    // Expected values: MD5 of the key material, computed apart from this code.
    ASSERT_TRUE(vdDeriveKeyDigest(0, ack, server, client, digest));
    EXPECT_EQ(Hex(digest, 16), "907B05D8E8BD30742FE7014103E991BC");
    // Connect type 1 needs no client part, so null is accepted. Type 0 with a null client part
    // fails, and so does unknown type 2.
    ASSERT_TRUE(vdDeriveKeyDigest(1, ack, server, nullptr, digest));
    EXPECT_EQ(Hex(digest, 16), "A4CC10175673142593220575105C1925");
    EXPECT_FALSE(vdDeriveKeyDigest(2, ack, server, client, digest));
    EXPECT_FALSE(vdDeriveKeyDigest(0, ack, server, nullptr, digest));
}

// ---------------------------------------------------------------------------
// Link records

TEST(VdRecords, MessageHeadOfARequest) {
    // 81 bytes = 5-byte record head + 20-byte message head + 56 payload bytes, so ssl_dlen is 81 -
    // 5 = 76 and dlen is 81 - 25 = 56. The 0xCC fill shows only the first 25 bytes are written.
    std::vector<unsigned char> record(81, 0xCC);
    ASSERT_TRUE(vdBuildMsgHead(record.data(), record.size(), 0xF101));
    const std::vector<unsigned char> expected = {
        23,   3,    1,    0x00, 76,                      // record head, ssl_dlen 76
        'V',  'D',  'I',  0,                             // magic
        0x01, 0x00,                                      // version
        0xF1, 0x01,                                      // message type
        0x00, 0x02, 0x00, 0x00, 0xFF, 0xFF, 0xFF, 0xFF,  // constants
        0x00, 0x00, 0x00, 56};                           // dlen
    EXPECT_EQ(std::vector<unsigned char>(record.begin(), record.begin() + 25), expected);
    EXPECT_EQ(record[25], 0xCC);

    uint16_t bodyLength = 0;
    // Parsing the built heads gives back the same lengths and fields.
    EXPECT_EQ(vdParseRecordHead(record.data(), 5, &bodyLength), VdRecordHead::Ok);
    EXPECT_EQ(bodyLength, 76);
    VdMsgHead head;
    ASSERT_TRUE(vdParseMsgHead(record.data() + 5, 76, &head));
    EXPECT_EQ(memcmp(head.magic, "VDI", 4), 0);
    EXPECT_EQ(head.version, 0x0100);
    EXPECT_EQ(head.msgType, 0xF101);
    EXPECT_EQ(head.word2, 2);
    EXPECT_EQ(head.word0, 0);
    EXPECT_EQ(head.marker, 0xFFFFFFFFu);
    EXPECT_EQ(head.dlen, 56u);

    // The body length must fit in 16 bits. 65541 - 5 = 65536 is refused, while 65540 gives 65535
    // and is accepted. 24 bytes cannot hold the 25 bytes of heads.
    std::vector<unsigned char> big(65541);
    EXPECT_FALSE(vdBuildMsgHead(record.data(), 24, 1));
    EXPECT_FALSE(vdBuildMsgHead(big.data(), big.size(), 1));
    EXPECT_TRUE(vdBuildMsgHead(big.data(), big.size() - 1, 1));
    EXPECT_FALSE(vdBuildMsgHead(nullptr, 81, 1));
}

TEST(VdRecords, RecordHeadsAreCheckedBeforeUse) {
    // A failed parse leaves the length at 0, and bytes after the first five are ignored. Fewer
    // than five bytes gives Short. A wrong first, second or third byte gives BadKind. A zero
    // length gives ZeroLength.
    struct Case {
        std::vector<unsigned char> bytes;
        VdRecordHead result;
        uint16_t length;
    } cases[] = {
        {{23, 3, 1, 0x01, 0x02}, VdRecordHead::Ok, 0x0102},
        {{23, 3, 1, 0xFF, 0xFF, 9, 9}, VdRecordHead::Ok, 0xFFFF},
        {{23, 3, 1, 0x00, 0x00}, VdRecordHead::ZeroLength, 0},
        {{22, 3, 1, 0x00, 0x10}, VdRecordHead::BadKind, 0},
        {{23, 3, 3, 0x00, 0x10}, VdRecordHead::BadKind, 0},
        {{23, 2, 1, 0x00, 0x10}, VdRecordHead::BadKind, 0},
        {{23, 3, 1, 0x00}, VdRecordHead::Short, 0},
        {{}, VdRecordHead::Short, 0},
    };
    for (const auto& c : cases) {
        uint16_t length = 0;
        EXPECT_EQ(vdParseRecordHead(c.bytes.data(), c.bytes.size(), &length), c.result);
        EXPECT_EQ(length, c.length);
    }
    // A message head needs at least 20 bytes; 19 are refused, and so is a null body.
    VdMsgHead head;
    unsigned char body[19] = {0};
    EXPECT_FALSE(vdParseMsgHead(body, sizeof(body), &head));
    EXPECT_FALSE(vdParseMsgHead(nullptr, 20, &head));
}

// ---------------------------------------------------------------------------
// Timed connect, send and receive

TEST(ConnectEx, ConnectsRefusesAndChecksArguments) {
    // Time-outs passed as 1 or 2 throughout are in seconds, as the elapsed-time checks below show.
    Listener listener;
    Target open("127.0.0.1", listener.port());
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    EXPECT_EQ(connectEx(fd, open.get(), 2), 0);
    close(fd);

    // RefusingPort gives a port that refuses connections, so connectEx reports -1.
    testsupport::RefusingPort refusing;
    Target closed("127.0.0.1", refusing.port());
    fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    EXPECT_EQ(connectEx(fd, closed.get(), 2), -1);
    close(fd);

    // A negative descriptor or a null target is refused.
    EXPECT_EQ(connectEx(-1, open.get(), 2), -1);
    EXPECT_EQ(connectEx(0, nullptr, 2), -1);
}

TEST(SendEx, SendsAllOrReportsWhy) {
    TcpPair pair;
    char byte = 'x';
    // sendEx returns 1 once every byte is sent, not a byte count. Zero length counts as done.
    EXPECT_EQ(sendEx(pair.client, &byte, 0, 1, 0), 1);
    const std::string text = "ninety-nine bottles";
    EXPECT_EQ(sendEx(pair.client, text.data(), static_cast<int>(text.size()), 1, 0), 1);
    std::string got(text.size(), '\0');
    EXPECT_EQ(recvEx(pair.server, &got[0], static_cast<int>(got.size()), 1, 0),
              static_cast<int>(got.size()));
    EXPECT_EQ(got, text);

    // The null-buffer message goes to standard output, not to the library log, so stdout is
    // captured here.
    testing::internal::CaptureStdout();
    EXPECT_EQ(sendEx(pair.client, nullptr, 4, 1, 0), -1);
    EXPECT_NE(testing::internal::GetCapturedStdout().find("send_ex: param buffer is NULL!"),
              std::string::npos);
    EXPECT_EQ(sendEx(-1, text.data(), 4, 1, 0), -1);
    // A negative length is refused.
    EXPECT_EQ(sendEx(pair.client, text.data(), -1, 1, 0), -1);
}

TEST(SendEx, TimesOutWhenThePeerDoesNotRead) {
    TcpPair pair;
    // Small buffers on both ends fill quickly and the peer never reads, so the 32 MiB send stalls.
    // The 1-second time-out then ends it with -2. The 0.8 to 4 second bounds leave room for
    // scheduling delays.
    int small = 4096;
    setsockopt(pair.client, SOL_SOCKET, SO_SNDBUF, &small, sizeof(small));
    setsockopt(pair.server, SOL_SOCKET, SO_RCVBUF, &small, sizeof(small));
    std::vector<char> big(32 * 1024 * 1024, 'b');
    auto start = Clock::now();
    EXPECT_EQ(sendEx(pair.client, big.data(), static_cast<int>(big.size()), 1, 0), -2);
    double elapsed = SecondsSince(start);
    EXPECT_GT(elapsed, 0.8);
    EXPECT_LT(elapsed, 4.0);
}

TEST(SendEx, PeerGoneGivesAnErrorNotASignal) {
    TcpPair pair;
    // Closing the server end makes the client's later sends run into a connection reset.
    pair.CloseServer();
    const std::string text(4096, 'z');
    int result = 1;
    // The first sends may still be taken; the reset ends them with -1.
    testsupport::WaitUntil(
        [&] {
            result = sendEx(pair.client, text.data(), static_cast<int>(text.size()), 1, 0);
            return result != 1;
        },
        2000);
    // The test is still running, so the reset reached the caller as -1 rather than as SIGPIPE;
    // WaitUntil allows 2000 ms for it.
    EXPECT_EQ(result, -1);
}

TEST(RecvEx, WaitsForAllBytesWhileDataKeepsComing) {
    TcpPair pair;
    // 6 pieces 300 ms apart: longer in all than the 1-second time-out, which
    // counts only from the last data.
    std::thread sender([&] {
        for (int n = 0; n < 6; ++n) {
            std::this_thread::sleep_for(std::chrono::milliseconds(300));
            char piece[10];
            memset(piece, '0' + n, sizeof(piece));
            ASSERT_EQ(send(pair.server, piece, sizeof(piece), MSG_NOSIGNAL), 10);
        }
    });
    char buffer[60];
    // 6 pieces × 10 bytes = 60, so the first byte is '0' and the last is '5'.
    EXPECT_EQ(recvEx(pair.client, buffer, sizeof(buffer), 1, 0), 60);
    EXPECT_EQ(buffer[0], '0');
    EXPECT_EQ(buffer[59], '5');
    sender.join();
}

TEST(RecvEx, IdleTimeoutPeerCloseAndPeek) {
    {
        TcpPair pair;
        char buffer[100];
        auto start = Clock::now();
        // Nothing is sent, so the 1-second idle time-out returns -2.
        EXPECT_EQ(recvEx(pair.client, buffer, sizeof(buffer), 1, 0), -2);
        double elapsed = SecondsSince(start);
        EXPECT_GT(elapsed, 0.8);
        EXPECT_LT(elapsed, 3.0);
    }
    {
        TcpPair pair;
        char forty[40] = {0};
        // 40 of the 100 wanted bytes arrive and then the peer closes. recvEx reports 0, not the
        // partial count.
        ASSERT_EQ(send(pair.server, forty, sizeof(forty), MSG_NOSIGNAL), 40);
        pair.CloseServer();
        char buffer[100];
        EXPECT_EQ(recvEx(pair.client, buffer, sizeof(buffer), 2, 0), 0);
    }
    {
        TcpPair pair;
        ASSERT_EQ(send(pair.server, "0123456789", 10, MSG_NOSIGNAL), 10);
        char buffer[100];
        // With MSG_PEEK the call returns the 10 bytes available instead of waiting for 100.
        EXPECT_EQ(recvEx(pair.client, buffer, sizeof(buffer), 2, MSG_PEEK), 10);
        // Peeked bytes are still there.
        EXPECT_EQ(recvEx(pair.client, buffer, 10, 2, 0), 10);
        EXPECT_EQ(memcmp(buffer, "0123456789", 10), 0);
    }
    char buffer[4];
    // A negative descriptor gives -1.
    EXPECT_EQ(recvEx(-1, buffer, sizeof(buffer), 1, 0), -1);
}

// ---------------------------------------------------------------------------
// The handshake against the loopback VDC test server

namespace {

// The key half is 16 bytes written as hex. The 16-character session text is copied without its
// terminator.
const char kKeyHalfHex[] = "00112233445566778899AABBCCDDEEFF";
const char kTwfid[] = "0123456789abcdef";

// Sets the fields the handshake reads from the caller: target, connect type, session text and key
// half. ScriptWith gives the server the same key half.
void FillContext(VDSOCK_CONTEXT& ctx, const addrinfo* addr, int connectType) {
    ctx.addr = addr;
    ctx.connectType = connectType;
    memcpy(ctx.session, kTwfid, 16);
    std::vector<unsigned char> half = FromHex(kKeyHalfHex);
    memcpy(ctx.keyHalf, half.data(), 16);
}

// extra goes in before the closing brace, so a non-empty extra must start with a comma.
std::string ScriptWith(const std::string& extra) {
    return std::string("{\"rc4_key\":\"digest\",\"echo\":true,\"key_half\":\"") + kKeyHalfHex +
           "\"" + extra + "}";
}

// One encrypted record out, the echoed record back.
std::string EchoThroughLink(VDSOCK_CONTEXT& ctx, uint16_t type, const std::string& payload) {
    // The record is a 5-byte record head, a 20-byte message head and the payload. Each call uses
    // the next part of both the context's send and receive streams, so calls must pair one-to-one
    // with server echoes.
    std::vector<unsigned char> record(25 + payload.size());
    if (!vdBuildMsgHead(record.data(), record.size(), type)) {
        return "<frame>";
    }
    memcpy(record.data() + 25, payload.data(), payload.size());
    // Everything after the record head is encrypted in place.
    ctx.sendKey.Process(record.data() + 5, record.data() + 5, record.size() - 5);
    if (sendEx(ctx.fd, record.data(), static_cast<int>(record.size()), 2, 0) != 1) {
        return "<send>";
    }
    unsigned char head[5];
    if (recvEx(ctx.fd, head, 5, 2, 0) != 5) {
        return "<head>";
    }
    uint16_t bodyLength = 0;
    if (vdParseRecordHead(head, 5, &bodyLength) != VdRecordHead::Ok) {
        return "<bad head>";
    }
    std::vector<unsigned char> body(bodyLength);
    // The body is read exactly to the length its record head announced.
    if (recvEx(ctx.fd, body.data(), bodyLength, 2, 0) != bodyLength) {
        return "<body>";
    }
    ctx.recvKey.Process(body.data(), body.data(), body.size());
    VdMsgHead msg;
    // The echo must keep the message type, and dlen must equal the body minus its 20-byte head.
    if (!vdParseMsgHead(body.data(), body.size(), &msg) || memcmp(msg.magic, "VDI", 4) != 0 ||
        msg.msgType != type || msg.dlen != body.size() - 20) {
        return "<bad message head>";
    }
    return std::string(body.begin() + 20, body.end());
}

}  // namespace

class VdLinkTest : public ::testing::TestWithParam<int> {};

TEST_P(VdLinkTest, HandshakeAgreesWithTheServerAndRecordsFlowBothWays) {
    const int connectType = GetParam();
    // An empty extra means every connection gets the same handling.
    vdcpeer::VdcPeer peer(MORVANE_PEERS_DIR, ScriptWith(""));
    ASSERT_TRUE(peer.Started());
    Target target("127.0.0.1", peer.Port());
    VDSOCK_CONTEXT ctx;
    FillContext(ctx, target.get(), connectType);
    // A nonzero reserved value shows that vdOpen clears it.
    ctx.reserved = 77;
    ASSERT_TRUE(vdOpen(&ctx, 2));
    EXPECT_EQ(ctx.reserved, 0u);
    EXPECT_GE(ctx.fd, 0);

    ASSERT_TRUE(peer.WaitForEvents("handshake", 1, 2000));
    auto hellos = peer.Events("client_hello");
    ASSERT_EQ(hellos.size(), 1u);
    EXPECT_EQ(hellos[0]["connect_type"].GetInt(), connectType);
    EXPECT_STREQ(hellos[0]["twfid"].GetString(), kTwfid);
    EXPECT_EQ(hellos[0]["problems"].Size(), 0u);
    auto acks = peer.Events("ack");
    ASSERT_EQ(acks.size(), 1u);
    EXPECT_EQ(acks[0]["problems"].Size(), 0u);
    auto handshakes = peer.Events("handshake");
    // sessionValue is 32 bytes with no terminator, so it is compared by length.
    EXPECT_EQ(std::string(reinterpret_cast<char*>(ctx.sessionValue), 32),
              handshakes[0]["session_value"].GetString());

    // The two RC4 streams stay in step over several records.
    EXPECT_EQ(EchoThroughLink(ctx, 0x0042, "first record"), "first record");
    EXPECT_EQ(EchoThroughLink(ctx, 0x0043, std::string(300, 'q')), std::string(300, 'q'));
    auto requests = peer.Events("request");
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0]["problems"].Size(), 0u);
    EXPECT_EQ(requests[0]["msg_type"].GetInt(), 0x0042);

    // Reusing the context opens a new socket and closes the old one.
    ASSERT_TRUE(vdOpen(&ctx, 2));
    EXPECT_TRUE(peer.WaitForEvents("closed", 1, 2000));
    // Connection 0 is the one closed by the client.
    auto closed = peer.EventsOf("closed", 0);
    ASSERT_EQ(closed.size(), 1u);
    EXPECT_STREQ(closed[0]["by"].GetString(), "client");
    ASSERT_TRUE(peer.WaitForEvents("handshake", 2, 2000));
    EXPECT_EQ(std::string(reinterpret_cast<char*>(ctx.sessionValue), 32),
              peer.Events("handshake")[1]["session_value"].GetString());
    vdClose(&ctx);
    // vdClose marks the context closed with fd -1.
    EXPECT_EQ(ctx.fd, -1);
}

INSTANTIATE_TEST_SUITE_P(ConnectTypes, VdLinkTest, ::testing::Values(0, 1));

TEST(VdLink, ShortOrMalformedServerHellosFailTheHandshake) {
    struct Case {
        const char* name;
        const char* direction;  // what the server does on this connection
        bool logged;            // the refusal is logged by the handshake itself
    } cases[] = {
        {"closed without a server hello", "{\"drop\":\"after_client_hello\"}", false},
        {"50 bytes, then closed", "{\"server_hello_truncate\":50}", false},
        {"121 bytes, then closed", "{\"server_hello_truncate\":121}", false},
        {"alert record", "{\"server_hello_patch\":{\"0\":21}}", true},
        {"version byte", "{\"server_hello_patch\":{\"1\":2}}", true},
        {"first record length", "{\"server_hello_patch\":{\"4\":75}}", true},
        {"ChangeCipherSpec type", "{\"server_hello_patch\":{\"79\":21}}", true},
        {"ChangeCipherSpec length", "{\"server_hello_patch\":{\"83\":2}}", true},
        {"key record type", "{\"server_hello_patch\":{\"85\":21}}", true},
        {"key record length", "{\"server_hello_patch\":{\"89\":31}}", true},
    };
    std::string connections;
    for (const auto& c : cases) {
        // Joins the directions with commas into one JSON array; connection n gets case n.
        connections += (connections.empty() ? "" : ",") + std::string(c.direction);
    }
    vdcpeer::VdcPeer peer(MORVANE_PEERS_DIR, ScriptWith(",\"connections\":[" + connections + "]"));
    ASSERT_TRUE(peer.Started());
    Target target("127.0.0.1", peer.Port());
    int conn = 0;
    // Each case makes exactly one new connection in array order, so conn indexes the server's
    // events for it.
    for (const auto& c : cases) {
        testsupport::LogCapture capture;
        VDSOCK_CONTEXT ctx;
        FillContext(ctx, target.get(), 0);
        EXPECT_FALSE(vdOpen(&ctx, 2)) << c.name;
        // The connected socket stays with the caller.
        EXPECT_GE(ctx.fd, 0) << c.name;
        // A failed handshake leaves the send key unset.
        EXPECT_FALSE(ctx.sendKey.IsKeyed()) << c.name;
        // Dropped and truncated hellos fail while reading, not while parsing, so no "server hello"
        // log is expected for them.
        if (c.logged) {
            EXPECT_TRUE(capture.Contains("server hello")) << c.name;
        }
        vdClose(&ctx);
        EXPECT_EQ(ctx.fd, -1);
        // Refused before the acknowledgement went out.
        ASSERT_TRUE(
            testsupport::WaitUntil([&] { return !peer.EventsOf("closed", conn).empty(); }, 2000))
            << c.name;
        // No acknowledgement event on that connection.
        EXPECT_TRUE(peer.EventsOf("ack", conn).empty()) << c.name;
        ++conn;
    }
}

TEST(VdLink, SilentServerTimesOutTheHandshake) {
    // "hold" keeps the connection open but never sends a server hello.
    vdcpeer::VdcPeer peer(MORVANE_PEERS_DIR,
                          ScriptWith(",\"connections\":[{\"hold\":\"after_client_hello\"}]"));
    ASSERT_TRUE(peer.Started());
    Target target("127.0.0.1", peer.Port());
    VDSOCK_CONTEXT ctx;
    FillContext(ctx, target.get(), 1);
    auto start = Clock::now();
    // A 1-second time-out makes vdOpen give up after between 0.8 and 3 seconds.
    EXPECT_FALSE(vdOpen(&ctx, 1));
    double elapsed = SecondsSince(start);
    EXPECT_GT(elapsed, 0.8);
    EXPECT_LT(elapsed, 3.0);
    vdClose(&ctx);
}

TEST(VdLink, UnknownConnectTypeSendsNothing) {
    vdcpeer::VdcPeer peer(MORVANE_PEERS_DIR, ScriptWith(""));
    ASSERT_TRUE(peer.Started());
    Target target("127.0.0.1", peer.Port());
    testsupport::LogCapture capture;
    VDSOCK_CONTEXT ctx;
    FillContext(ctx, target.get(), 2);
    EXPECT_FALSE(vdOpen(&ctx, 1));
    // The expected text matches the library's log message exactly, spelling included.
    EXPECT_TRUE(capture.Contains("unknow connect type:2"));
    EXPECT_GE(ctx.fd, 0);
    vdClose(&ctx);
    ASSERT_TRUE(peer.WaitForEvents("closed", 1, 2000));
    auto closed = peer.Events("closed");
    EXPECT_STREQ(closed[0]["by"].GetString(), "client");
    // The socket was connected (fd is not -1), yet the server received 0 bytes: an unknown connect
    // type sends no hello.
    EXPECT_EQ(closed[0]["received"].GetInt(), 0);
}

TEST(VdLink, RefusedConnectAndMissingContext) {
    testsupport::RefusingPort refusing;
    Target target("127.0.0.1", refusing.port());
    VDSOCK_CONTEXT ctx;
    FillContext(ctx, target.get(), 0);
    EXPECT_FALSE(vdOpen(&ctx, 1));
    // A refused connect leaves fd at -1, unlike a failed handshake, which leaves the socket open.
    EXPECT_EQ(ctx.fd, -1);
    EXPECT_FALSE(vdOpen(nullptr, 1));
    // vdClose accepts a null context without effect.
    vdClose(nullptr);
    VDSOCK_CONTEXT noTarget;
    // A context with no target filled in fails to connect and has no socket.
    EXPECT_FALSE(vdConnect(&noTarget));
    EXPECT_EQ(noTarget.fd, -1);
}

// ---------------------------------------------------------------------------
// The loopback VDC test server's desktop query, as the client service's VDC
// link speaks it: connect type 0, records keyed with the 32 session-value
// characters, one request and one reply per connection.

namespace {

struct QueryReply {
    // Empty on success; otherwise a short tag naming the step that failed first.
    std::string error;  // empty on success
    std::string xml;
};

// One query per connection. After the handshake, records use fresh RC4 states keyed with the 32
// session-value characters, not the context's own keys. The request is an 81-byte record of type
// 0xF101 whose payload holds resid in bytes 0 to 3, the session text in 4 to 19 and needStart's
// low byte at 23. The connection is closed on every path.
QueryReply DesktopQuery(const addrinfo* target, uint32_t resid, uint32_t needStart) {
    QueryReply reply;
    VDSOCK_CONTEXT ctx;
    FillContext(ctx, target, 0);
    if (!vdOpen(&ctx, 2)) {
        reply.error = "open";
        vdClose(&ctx);
        return reply;
    }
    VdRc4State send;
    VdRc4State receive;
    send.SetKey(ctx.sessionValue, 32);
    receive.SetKey(ctx.sessionValue, 32);
    std::vector<unsigned char> record(81, 0);
    vdBuildMsgHead(record.data(), record.size(), 0xF101);
    unsigned char* payload = record.data() + 25;
    // Big-endian: 4711 = 0x00001267 becomes 00 00 12 67.
    payload[0] = static_cast<unsigned char>(resid >> 24);
    payload[1] = static_cast<unsigned char>(resid >> 16);
    payload[2] = static_cast<unsigned char>(resid >> 8);
    payload[3] = static_cast<unsigned char>(resid);
    memcpy(payload + 4, kTwfid, 16);
    payload[23] = static_cast<unsigned char>(needStart);
    // Encrypts the 76 bytes after the record head in place.
    send.Process(record.data() + 5, record.data() + 5, 76);
    unsigned char head[5];
    uint16_t bodyLength = 0;
    if (sendEx(ctx.fd, record.data(), 81, 2, 0) != 1) {
        reply.error = "send";
    } else if (recvEx(ctx.fd, head, 5, 2, 0) != 5) {
        reply.error = "head";
    } else if (vdParseRecordHead(head, 5, &bodyLength) != VdRecordHead::Ok) {
        reply.error = "bad head";
    } else {
        std::vector<unsigned char> body(bodyLength);
        int got = recvEx(ctx.fd, body.data(), bodyLength, 2, 0);
        if (got != bodyLength) {
            reply.error = "body";
        } else {
            receive.Process(body.data(), body.data(), body.size());
            VdMsgHead msg;
            // The XML starts after the 20-byte message head and 4 more bytes, so bodies shorter
            // than 24 are refused.
            if (!vdParseMsgHead(body.data(), body.size(), &msg) || body.size() < 24) {
                reply.error = "message head";
            } else {
                reply.xml.assign(body.begin() + 24, body.end());
            }
        }
    }
    vdClose(&ctx);
    return reply;
}

}  // namespace

TEST(VdcTestServer, DesktopQueryWalksTheScriptedStates) {
    vdcpeer::VdcPeer peer(
        MORVANE_PEERS_DIR,
        std::string("{\"key_half\":\"") + kKeyHalfHex +
            "\",\"states\":[1,5,3],\"xml\":\"<ResourceInfo State=\\\"{state}\\\"/>\"}");
    ASSERT_TRUE(peer.Started());
    Target target("127.0.0.1", peer.Port());
    // The script's states 1, 5, 3 are used one per connection, and the fourth query gets 3 again:
    // the last state stays.
    for (const char* expected : {"1", "5", "3", "3"}) {
        QueryReply reply = DesktopQuery(target.get(), 4711, 1);
        EXPECT_EQ(reply.error, "");
        EXPECT_EQ(reply.xml, std::string("<ResourceInfo State=\"") + expected + "\"/>");
    }
    auto requests = peer.Events("request");
    ASSERT_EQ(requests.size(), 4u);
    EXPECT_EQ(requests[0]["msg_type"].GetInt(), 0xF101);
    EXPECT_EQ(requests[0]["resid"].GetInt(), 4711);
    EXPECT_STREQ(requests[0]["twfid"].GetString(), kTwfid);
    EXPECT_EQ(requests[0]["need_start"].GetInt(), 1);
    EXPECT_EQ(requests[0]["problems"].Size(), 0u);
    EXPECT_EQ(peer.Events("reply").size(), 4u);
}

TEST(VdcTestServer, KeyHalfFromTheServerContextText) {
    // Characters 96 to 127 of the text carry the key half.
    const std::string sslctx = std::string(96, 'x') + kKeyHalfHex + "tail";
    // No "key_half" is given here, so the server takes it from the text; it matches the client's.
    vdcpeer::VdcPeer peer(MORVANE_PEERS_DIR, "{\"sslctx\":\"" + sslctx + "\"}");
    ASSERT_TRUE(peer.Started());
    Target target("127.0.0.1", peer.Port());
    QueryReply reply = DesktopQuery(target.get(), 1, 0);
    EXPECT_EQ(reply.error, "");
    // Without a scripted state the reply carries state 3.
    EXPECT_NE(reply.xml.find("<ResourceInfo State=\"3\""), std::string::npos);
    auto requests = peer.Events("request");
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0]["need_start"].GetInt(), 0);
}

TEST(VdcTestServer, ScriptedFaultsReachTheClient) {
    struct Case {
        const char* direction;
        const char* error;  // what the client sees
    } cases[] = {
        {"{\"drop\":\"after_request\"}", "head"},
        {"{\"reply_truncate\":10}", "body"},
        {"{\"reply_head_hex\":\"1603010010\"}", "bad head"},
        {"{\"reply_head_hex\":\"1703010000\"}", "bad head"},
        {"{\"reply_body_hex\":\"00010203\"}", "message head"},
        {"{\"drop\":\"after_accept\"}", "open"},
        {"{\"xml\":\"not xml at all\"}", ""},
        {"{\"delay_reply\":0.3,\"state\":8}", ""},
    };
    std::string connections;
    for (const auto& c : cases) {
        connections += (connections.empty() ? "" : ",") + std::string(c.direction);
    }
    vdcpeer::VdcPeer peer(MORVANE_PEERS_DIR, std::string("{\"key_half\":\"") + kKeyHalfHex +
                                                 "\",\"connections\":[" + connections + "]}");
    ASSERT_TRUE(peer.Started());
    Target target("127.0.0.1", peer.Port());
    std::vector<QueryReply> replies;
    // Case n runs on connection n, matching the script's array.
    for (const auto& c : cases) {
        replies.push_back(DesktopQuery(target.get(), 2, 1));
        EXPECT_EQ(replies.back().error, c.error) << c.direction;
    }
    // The client does not check the XML, and a 0.3-second delay stays within the 2-second
    // time-out.
    EXPECT_EQ(replies[6].xml, "not xml at all");
    EXPECT_NE(replies[7].xml.find("State=\"8\""), std::string::npos);
}

TEST(VdcTestServer, RealTlsHelloIsTurnedAway) {
    vdcpeer::VdcPeer peer(MORVANE_PEERS_DIR, "{}");
    ASSERT_TRUE(peer.Started());
    Target target("127.0.0.1", peer.Port());
    // A raw socket without vdOpen, so the bytes sent are exactly the ones below.
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    ASSERT_EQ(connectEx(fd, target.get(), 2), 0);
    // A ClientHello record with extensions: longer than the link's hello.
    std::vector<unsigned char> hello = {0x16, 0x03, 0x01, 0x00, 0xC0, 0x01,
                                        0x00, 0x00, 0xBC, 0x03, 0x03};
    // 0xC0 = 192 body bytes, 197 bytes in all, zero-padded after the head.
    hello.resize(5 + 0xC0, 0x00);
    ASSERT_EQ(sendEx(fd, hello.data(), static_cast<int>(hello.size()), 2, 0), 1);
    unsigned char byte;
    // recvEx returns 0: the server closed without answering.
    EXPECT_EQ(recvEx(fd, &byte, 1, 2, 0), 0);  // closed without an answer
    close(fd);
    ASSERT_TRUE(peer.WaitForEvents("tls_client_hello", 1, 2000));
    // The server recorded a TLS client hello and no link client hello.
    EXPECT_TRUE(peer.Events("client_hello").empty());
}
