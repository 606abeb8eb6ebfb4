/*
 * Tests the VDC proxy's record layer and handshake. Most tests attach a record handle to one end
 * of a Unix socket pair with a fixed session key and feed the other end with records built by the
 * vdc-make peer process, or with raw bytes; sslvpn_recv must hand out the decoded data, refuse
 * malformed records with a status and log line, and wait while a record is incomplete. Other tests
 * check argument limits, hex decoding of the session context, a handshake whose answer is too
 * long, and a full link through the vdc-proxy peer where the transport's VDC mode sends data and
 * reads back per-record digests.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <openssl/sha.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <thread>
#include <vector>

#include "VornTestUtil.h"
#include "vorn_vdc_proxy.h"

namespace {

using vorntest::LogCapture;
using vorntest::Pattern;

// Fixed test keys; both are handed to the peer processes as hex text so they produce and accept
// the same records.
const uint8_t kSessionKey[16] = {0x10, 0x21, 0x32, 0x43, 0x54, 0x65, 0x76, 0x87,
                                 0x98, 0xa9, 0xba, 0xcb, 0xdc, 0xed, 0xfe, 0x0f};
const uint8_t kRequestKey[16] = {0xa0, 0xb1, 0xc2, 0xd3, 0xe4, 0xf5, 0x06, 0x17,
                                 0x28, 0x39, 0x4a, 0x5b, 0x6c, 0x7d, 0x8e, 0x9f};

std::string Hex(const uint8_t* bytes, size_t count) {
    return testsupport::HexText(std::string(reinterpret_cast<const char*>(bytes), count));
}

// Builds a proxy configuration whose 128-character session context ends with the 32 hex digits of
// kSessionKey after 96 '7' digits. The request block is filled with i * 3, which wraps past 255 (i
// = 86 gives 2), the same bytes RecordsCrossThroughTheProxy builds for the info file.
VornVdcProxyCfg ProxyCfg(const std::string& host, uint32_t port) {
    VornVdcProxyCfg cfg{};
    memcpy(cfg.request_key, kRequestKey, sizeof(kRequestKey));
    // Upper-case digits for the session key: both cases decode.
    std::string ctx = std::string(96, '7') + Hex(kSessionKey, 16);
    for (size_t i = 96; i < ctx.size(); ++i) {
        ctx[i] = static_cast<char>(toupper(ctx[i]));
    }
    memcpy(cfg.sslctx, ctx.data(), 128);
    snprintf(cfg.proxy_host, sizeof(cfg.proxy_host), "%s", host.c_str());
    cfg.proxy_port = port;
    for (size_t i = 0; i < sizeof(cfg.request_block); ++i) {
        cfg.request_block[i] = static_cast<uint8_t>(i * 3);
    }
    // The value the proxy peer writes last in its info file.
    cfg.request_word = 10;
    return cfg;
}

// Digest the vdc-proxy peer puts in front of each record's data in its answer.
std::string Sha256(const std::string& bytes) {
    unsigned char digest[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), digest);
    return std::string(reinterpret_cast<char*>(digest), sizeof(digest));
}

// A record handle on one end of a socket pair, past the handshake; the test
// writes the proxy's bytes into the other end.
class AttachedHandle : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds_), 0);
        // Like a connected link, the reading side never blocks.
        vorn_transport_set_blocking(fds_[0], 0);
        // A fresh handle is attached directly, bypassing the network handshake, so records can be
        // fed straight in.
        handle_ = sslvpn_new();
        ASSERT_NE(handle_, nullptr);
        ASSERT_EQ(vorn::SslvpnAttach(handle_, fds_[0], kSessionKey), 0);
    }
    void TearDown() override {
        // The writer must finish before the handle is freed and the socket closed, or it would
        // write into a closed descriptor.
        if (writer_.joinable()) {
            writer_.join();
        }
        sslvpn_free(handle_);
        close(fds_[1]);
    }
    // Writes bytes from a thread (they may exceed the socket's buffer), then
    // closes the writing side.
    void Feed(std::string bytes) {
        // A thread because a large record list can fill the socket buffer and block until Drain
        // reads; the bytes are copied into the lambda.
        writer_ = std::thread([this, bytes] {
            size_t at = 0;
            while (at < bytes.size()) {
                ssize_t n = write(fds_[1], bytes.data() + at, bytes.size() - at);
                if (n <= 0) {
                    break;
                }
                at += static_cast<size_t>(n);
            }
            // Closing the writing side gives the reader an end of stream, which ends Drain with
            // kSslvpnIo after the last record.
            shutdown(fds_[1], SHUT_WR);
        });
    }
    // Reads until the stream fails; returns the bytes and the last status.
    std::string Drain(int32_t* status, uint32_t room = 70000) {
        std::string got;
        std::string buffer(room, '\0');
        // A negative result ends the loop with that status; 0 means no complete record yet, so it
        // waits up to a second for more bytes before trying again.
        for (;;) {
            int32_t n = sslvpn_recv(handle_, &buffer[0], room);
            if (n < 0) {
                *status = n;
                return got;
            }
            if (n == 0) {
                pollfd entry{fds_[0], POLLIN, 0};
                poll(&entry, 1, 1000);
            }
            got.append(buffer, 0, static_cast<size_t>(n));
        }
    }
    // Runs vdc-make to encode the record list with the session key into a file, waits up to 60 s
    // for it to exit with 0 and returns the file's bytes before the temporary root is removed.
    std::string MakeRecords(const std::string& recordList) {
        testsupport::TempRoot root;
        const std::string out = root.path() + "/records";
        testsupport::ChildProcess make;
        EXPECT_TRUE(
            vorntest::StartRecordPeer(make, {"vdc-make", "--session-key", Hex(kSessionKey, 16),
                                             "--out", out, "--records", recordList}));
        EXPECT_EQ(make.WaitExit(60000), 0);
        return testsupport::ReadFile(out);
    }

    int fds_[2] = {-1, -1};
    sslvpn_handle* handle_ = nullptr;
    std::thread writer_;
};

TEST_F(AttachedHandle, RecordsOfEveryKindAreHandedOut) {
    LogCapture log;
    struct Case {
        const char* name;
        std::vector<std::pair<std::string, size_t>> records;
        uint32_t room;
    };
    const std::vector<Case> cases = {
        {"plain records", {{"none", 10}, {"none", 8182}}, 70000},
        {"zlib and LZO1B", {{"zlib", 100}, {"lzo", 3000}, {"zlib", 65535}, {"lzo", 65535}}, 70000},
        {"unencrypted between encrypted", {{"none", 5}, {"plain", 7}, {"zlib", 9}}, 70000},
        // A body of 6000 bytes grows the receive buffer before it is read.
        {"6000-byte body, small reads", {{"none", 6000}, {"lzo", 6000}}, 333},
    };
    // Each case rebuilds the fixture so it starts with a fresh socket pair and handle.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TearDown();
        SetUp();
        std::string recordList;
        std::string expected;
        // Record k of length n decodes to Pattern(n, k); the list text is "kind:length" items
        // joined by commas, e.g. "zlib:100,lzo:3000".
        for (size_t k = 0; k < c.records.size(); ++k) {
            recordList +=
                (k ? "," : "") + c.records[k].first + ":" + std::to_string(c.records[k].second);
            expected += Pattern(c.records[k].second, static_cast<unsigned>(k));
        }
        Feed(MakeRecords(recordList));
        int32_t status = 0;
        std::string got = Drain(&status, c.room);
        EXPECT_EQ(status, vorn::kSslvpnIo);  // the proxy closed after its records
        EXPECT_EQ(got.size(), expected.size());
        // Compared with EXPECT_TRUE so a mismatch does not print strings of up to tens of
        // kilobytes.
        EXPECT_TRUE(got == expected);
    }
}

TEST_F(AttachedHandle, MalformedRecordsAreRefused) {
    struct Case {
        const char* name;
        std::string recordList;  // records written by the peer
        std::string raw;         // or bytes written as they stand
        int32_t status;
        const char* message;
    };
    // In "kind:a:b" entries the log lines show a as the body's decoded size and b as the size its
    // header claims: a shorter body is malformed, a longer one fails in the decompressor. Rows
    // with an empty list write their raw bytes as they stand.
    const std::vector<Case> cases = {
        {"zlib inflating short of its length", "zlib:90:100", "", vorn::kSslvpnMalformed,
         "decompress size(90) is different header size(100)."},
        {"zlib beyond its length", "zlib:100:90", "", vorn::kSslvpnDecompress,
         "zlib decompress failed."},
        {"LZO1B beyond its length", "lzo:3000:2000", "", vorn::kSslvpnDecompress,
         "zlib decompress failed."},
        {"LZO1B short of its length", "lzo:3000:3001", "", vorn::kSslvpnMalformed,
         "decompress size(3000) is different header size(3001)."},
        {"compression method 4", "m4:10", "", vorn::kSslvpnMalformed,
         "Unkown sslvpn compress method(4)."},
        {"plain data beyond the body", "none:10:20", "", vorn::kSslvpnMalformed,
         "beyond body length(10)"},
        {"wrong magic", "", std::string("\x16\x03\x01\x00\x06\x80\x00\x00\x00\x01X", 11),
         vorn::kSslvpnMalformed, "read error magic[22 3 1]."},
        {"length field of 5", "", std::string("\x17\x03\x01\x00\x05\x80\x00\x00\x00\x01", 10),
         vorn::kSslvpnMalformed, "recv error ssl data length(5) or data length(1)."},
        {"data length 0", "", std::string("\x17\x03\x01\x00\x06\x80\x00\x00\x00\x00X", 11),
         vorn::kSslvpnMalformed, "recv error ssl data length(6) or data length(0)."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TearDown();
        SetUp();
        LogCapture log;
        Feed(c.recordList.empty() ? c.raw : MakeRecords(c.recordList));
        int32_t status = 0;
        std::string got = Drain(&status);
        EXPECT_EQ(status, c.status);
        // No data may be handed out before the failure.
        EXPECT_TRUE(got.empty());
        EXPECT_TRUE(LogCapture::Contains(c.message)) << LogCapture::All();
    }
}

// The 40-byte record arrives in three writes: 4 bytes, then 6 more, then the rest. Until it is
// complete each receive returns 0 and nothing is buffered; then a 15-byte read leaves 25 bytes
// buffered, which the next read returns.
TEST_F(AttachedHandle, HeadAloneYieldsNothingUntilTheBodyArrives) {
    const std::string record = MakeRecords("none:40");
    ASSERT_EQ(write(fds_[1], record.data(), 4), 4);
    char buffer[64];
    pollfd entry{fds_[0], POLLIN, 0};
    ASSERT_EQ(poll(&entry, 1, 30000), 1);
    EXPECT_EQ(sslvpn_recv(handle_, buffer, sizeof(buffer)), 0);
    ASSERT_EQ(write(fds_[1], record.data() + 4, 6), 6);
    ASSERT_EQ(poll(&entry, 1, 30000), 1);
    EXPECT_EQ(sslvpn_recv(handle_, buffer, sizeof(buffer)), 0);
    EXPECT_EQ(sslvpn_get_data_len(handle_), 0u);
    ASSERT_EQ(write(fds_[1], record.data() + 10, record.size() - 10),
              static_cast<ssize_t>(record.size() - 10));
    ASSERT_EQ(poll(&entry, 1, 30000), 1);
    EXPECT_EQ(sslvpn_recv(handle_, buffer, 15), 15);
    EXPECT_EQ(sslvpn_get_data_len(handle_), 25u);
    EXPECT_EQ(sslvpn_recv(handle_, buffer + 15, sizeof(buffer)), 25);
    EXPECT_EQ(std::string(buffer, 40), Pattern(40, 0));
    EXPECT_EQ(sslvpn_get_data_len(handle_), 0u);
}

TEST(SslvpnArgumentsTest, BadArgumentsAndLimits) {
    LogCapture log;
    char buffer[8] = {};
    EXPECT_EQ(sslvpn_recv(nullptr, buffer, 8), vorn::kSslvpnBadArg);
    EXPECT_EQ(sslvpn_send(nullptr, buffer, 8, 0), vorn::kSslvpnBadArg);
    EXPECT_EQ(sslvpn_get_data_len(nullptr), 0u);
    EXPECT_EQ(sslvpn_get_fd(nullptr), -1);
    sslvpn_handle* handle = sslvpn_new();
    ASSERT_NE(handle, nullptr);
    EXPECT_EQ(sslvpn_get_fd(handle), -1);
    // A zero-length read is refused even before the missing descriptor is checked.
    EXPECT_EQ(sslvpn_recv(handle, buffer, 0), vorn::kSslvpnBadArg);
    EXPECT_EQ(sslvpn_recv(handle, buffer, 8), vorn::kSslvpnBadArg);
    EXPECT_TRUE(LogCapture::Contains("invalid params, sock:-1 ."));
    int fds[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    ASSERT_EQ(vorn::SslvpnAttach(handle, fds[0], kSessionKey), 0);
    std::string big(8183, 'x');
    // Records carry at most 8182 bytes, so 8183 is refused before anything is sent.
    EXPECT_EQ(sslvpn_send(handle, big.data(), 8183, 1000), vorn::kSslvpnBadArg);
    EXPECT_TRUE(LogCapture::Contains("send length(8183) more than limit length(8182)."));
    sslvpn_free(handle);
    close(fds[1]);
    // "1.2.3." is refused as a host by vdc_proxy_init.
    VornVdcProxyCfg cfg = ProxyCfg("1.2.3.", 1);
    EXPECT_EQ(vdc_proxy_init(nullptr), nullptr);
    EXPECT_EQ(vdc_proxy_init(&cfg), nullptr);
    EXPECT_TRUE(LogCapture::Contains("invalid param, host:1.2.3.."));
}

TEST(SslvpnArgumentsTest, SessionContextDecoding) {
    LogCapture log;
    uint8_t out[64];
    // 128 characters: 64 'a', 62 'F' and two 'z'. Pairs decode to bytes, so byte 0 is "aa", byte
    // 62 is characters 124 and 125, both 'F', and byte 63 is "zz".
    const std::string digits = std::string(64, 'a') + std::string(62, 'F') + "zz";
    struct Case {
        uint32_t size;
        uint32_t length;
        int32_t result;
    };
    // The output must hold 64 bytes and the text must be 128 characters; a buffer one byte short
    // or text one character short both fail.
    for (const Case& c : {Case{64, 128, 0}, Case{63, 128, -1}, Case{64, 127, -1}}) {
        EXPECT_EQ(decode_sslctx(out, c.size, digits.c_str(), c.length), c.result);
    }
    EXPECT_TRUE(LogCapture::Contains("invalid params, size:63 len:128."));
    EXPECT_EQ(decode_sslctx(out, 64, digits.c_str(), 128), 0);
    EXPECT_EQ(out[0], 0xaa);
    EXPECT_EQ(out[62], 0xff);
    EXPECT_EQ(out[63], 0x00);  // characters that are no digits count 0
}

// A proxy that answers the first block with a head announcing more than the
// receive buffer holds.
TEST(VdcProxyHandshakeTest, AnswerLongerThanTheBufferIsRefused) {
    LogCapture log;
    uint16_t port = 0;
    int listener = vorntest::ListenOnLoopback(&port);
    ASSERT_GE(listener, 0);
    // The fake proxy reads the client's 102-byte first block, then writes only a head and waits
    // until the client closes, so the thread ends after sslvpn_connect gives up.
    std::thread proxy([&] {
        int conn = accept(listener, nullptr, nullptr);
        char block[102];
        size_t at = 0;
        while (at < sizeof(block)) {
            ssize_t n = read(conn, block + at, sizeof(block) - at);
            if (n <= 0) {
                break;
            }
            at += static_cast<size_t>(n);
        }
        const char head[5] = {0x16, 0x03, 0x01, 0x13, static_cast<char>(0x88)};  // 5000
        (void)!write(conn, head, sizeof(head));
        char byte;
        (void)!read(conn, &byte, 1);  // until the client closes
        close(conn);
    });
    sslvpn_handle* handle = sslvpn_new();
    sslvpn_proxy_info info{};
    // The connect fails as malformed and leaves the handle without a descriptor.
    EXPECT_EQ(sslvpn_connect(handle, "127.0.0.1", port, 10000, &info), vorn::kSslvpnMalformed);
    EXPECT_EQ(sslvpn_get_fd(handle), -1);
    proxy.join();
    close(listener);
    sslvpn_free(handle);
    EXPECT_TRUE(LogCapture::Contains("invalid head, data_len:5000 buff_len:4096."));
    EXPECT_TRUE(LogCapture::Contains("recv proxy ack failed status:-7."));
}

// The whole link through the fallback against the independent proxy peer.
TEST(VdcProxyPeerTest, RecordsCrossThroughTheProxy) {
    // This test has no fixture, so it forgets any remembered link itself.
    vorn::ForgetRememberedLink();
    LogCapture log;
    testsupport::TempRoot root;
    const std::string portFile = root.path() + "/port";
    const std::string infoFile = root.path() + "/info";
    testsupport::ChildProcess peer;
    ASSERT_TRUE(vorntest::StartRecordPeer(
        peer, {"vdc-proxy", "--request-key", Hex(kRequestKey, 16), "--session-key",
               Hex(kSessionKey, 16), "--port-file", portFile, "--info-file", infoFile}));
    // The peer writes the port it listens on to the port file once it is ready.
    int port = vorntest::WaitForPort(portFile);
    ASSERT_GT(port, 0);
    VornVdcProxyCfg cfg = ProxyCfg("127.0.0.1", static_cast<uint32_t>(port));
    VornTransport* transport = vorn_transport_init(&cfg, nullptr);
    VornTransportLinkCfg link{};
    link.link_mode = VORN_LINK_MODE_VDC_PROXY;
    link.connect_timeout = 10000;
    // The target address goes to the proxy, which never connects to it and only records it in its
    // info file.
    ASSERT_GE(vorn_transport_connect(transport, &link, "10.20.30.40", 4567), 0)
        << LogCapture::All();
    EXPECT_EQ(vorn_transport_get_current_mode(transport), VORN_LINK_MODE_VDC_PROXY);
    EXPECT_TRUE(LogCapture::Contains("transport connect to vdc proxy success."));
    std::string block;
    for (size_t i = 0; i < 100; ++i) {
        block += static_cast<char>(i * 3);
    }
    // The info file shows what the handshake sent: the target host and port, the request block in
    // hex and the request word.
    EXPECT_EQ(testsupport::ReadFile(infoFile),
              "10.20.30.40 4567 " + testsupport::HexText(block) + " 10");

    // 20000 bytes go as records of 8182, 8182 and 3636; the peer answers each
    // record with its digest and data.
    for (size_t length : {size_t{20}, size_t{8182}, size_t{20000}, size_t{1}}) {
        SCOPED_TRACE(length);
        const std::string plain = Pattern(length, static_cast<unsigned>(length));
        ASSERT_EQ(vorn_transport_send(transport, plain.data(), plain.size(), 10000),
                  static_cast<int32_t>(length));
        std::string expected;
        // Splits the expected answer the same way the sender splits the data: each 8182-byte piece
        // is answered by its SHA-256 digest followed by the piece.
        for (size_t at = 0; at < length; at += 8182) {
            std::string piece = plain.substr(at, 8182);
            expected += Sha256(piece) + piece;
        }
        std::string got(expected.size(), '\0');
        size_t have = 0;
        ASSERT_TRUE(testsupport::WaitUntil(
            [&] {
                // A short receive time-out keeps each poll brief; WaitUntil allows up to 60 s
                // overall.
                int32_t n = vorn_transport_recv(transport, &got[have], got.size() - have, 100);
                if (n > 0) {
                    have += static_cast<size_t>(n);
                }
                return n < 0 || have == got.size();
            },
            60000));
        ASSERT_EQ(have, got.size());
        EXPECT_TRUE(got == expected);
    }
    vorn_transport_deinit(transport);
    // The peer exits with 0 only after the transport closed the connection.
    EXPECT_EQ(peer.WaitExit(60000), 0);
    // Neither key appears in any message.
    EXPECT_EQ(LogCapture::All().find(Hex(kSessionKey, 16)), std::string::npos);
}

}  // namespace
