// The VDC link of the client service against the loopback VDC test server:
// the opening in both styles, the key both sides derive, the reply heads, the
// failures and cancels of the opening, and the one listener that serves the
// binary link and the portal's HTTPS side alike.
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <chrono>
#include <cstring>
#include <ctime>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "EventFile.h"
#include "Torvin/CommandRunner.h"
#include "Torvin/ECHttpRequest.h"
#include "VdcFixture.h"

using vdctest::VdcTest;

namespace {

using Clock = std::chrono::steady_clock;

// Seconds as a double, measured on the steady clock so that changes to the wall clock cannot shift
// a timing check.
double SecondsSince(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// The 32 raw key bytes of the context as a string, so they can be compared with the server's
// recorded session value in one expression.
std::string Key(const sock_ctx& ctx) {
    return std::string(reinterpret_cast<const char*>(ctx.key), 32);
}

// Bytes are cast to unsigned char before tolower, because passing a negative char to tolower is
// undefined.
std::string Lower(std::string text) {
    for (char& c : text) {
        c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
    }
    return text;
}

}  // namespace

// ---- small pieces -----------------------------------------------------------

TEST(VdcHexText, EncodeAndDecode) {
    // Each case pairs hex text with the bytes hex_decode must produce, so odd lengths, non-digits
    // and mixed case are checked in one loop.
    struct Case {
        const char* text;
        std::vector<unsigned char> bytes;
    } cases[] = {
        {"abc", {0x0A, 0xBC}},   // odd length: the first digit alone
        {"zz", {0x00}},          // not digits: 0
        {"0aF3", {0x0A, 0xF3}},  // either case
        {"", {}},
        {"7", {0x07}},
        {"A-1g", {0xA0, 0x10}},
    };
    for (const auto& c : cases) {
        // The output gets four extra bytes set to 0xEE, so a write past the decoded length shows
        // up as a changed sentinel.
        std::vector<unsigned char> out(c.bytes.size() + 4, 0xEE);
        size_t length = strlen(c.text);
        // The result is the byte count, rounded up for odd text: "abc" has length 3, so (3 + 1) /
        // 2 = 2 bytes, 0x0A and 0xBC.
        EXPECT_EQ(hex_decode(reinterpret_cast<const unsigned char*>(c.text), length, out.data()),
                  static_cast<int>((length + 1) / 2))
            << c.text;
        EXPECT_EQ(std::vector<unsigned char>(out.begin(), out.begin() + c.bytes.size()), c.bytes)
            << c.text;
        EXPECT_EQ(out[c.bytes.size()], 0xEE) << c.text << ": wrote past its result";
    }
    // hex_encode is expected to write upper-case digits: 4 bytes become 8 characters.
    const unsigned char bytes[] = {0x0A, 0xF3, 0x00, 0xFF};
    unsigned char text[9] = {};
    // The ninth byte is preset to '#'; finding it still there after encoding shows hex_encode adds
    // no terminator.
    memset(text, '#', sizeof(text));
    hex_encode(bytes, sizeof(bytes), text);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(text), 9), "0AF300FF#");
}

TEST(VdcMsgHead, RequestHeadOfAnEightyOneByteRecord) {
    unsigned char record[81];
    memset(record, 0xAA, sizeof(record));
    // The head is written over the first 25 bytes of the record, which is filled with 0xAA
    // beforehand, so the check at byte 25 shows where the head ends.
    TupalClient::BuildMsgHead(record, sizeof(record), 0xF101);
    // The fifth byte, 76, is the record length without its 5-byte head: 81 - 5 = 76.
    const unsigned char expected[25] = {23,   3,    1,    0,    76,   'V',  'D', 'I', 0,
                                        0x01, 0x00, 0xF1, 0x01, 0x00, 0x02, 0,   0,   0xFF,
                                        0xFF, 0xFF, 0xFF, 0,    0,    0,    56};
    EXPECT_EQ(memcmp(record, expected, sizeof(expected)), 0);
    EXPECT_EQ(record[25], 0xAA) << "the payload is the caller's";
}

// ---- reply heads --------------------------------------------------------------

class VdcReplyHead : public ::testing::Test {
protected:
    // A connected pair of local stream sockets: fds_[0] is the client's end and fds_[1] stands in
    // for the server. The 1-second link I/O time-out keeps the cancellable reads short.
    void SetUp() override {
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds_), 0);
        client_.SetVdcIoTimeout(1);
    }
    // Ends already closed by CloseServer are set to -1 and skipped here, so no descriptor is
    // closed twice.
    void TearDown() override {
        for (int fd : fds_) {
            if (fd >= 0) {
                close(fd);
            }
        }
    }
    void Send(const std::vector<unsigned char>& bytes) {
        ASSERT_EQ(write(fds_[1], bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    }
    // Closing the server end makes the client's next read see end of stream, after any bytes
    // already sent.
    void CloseServer() {
        close(fds_[1]);
        fds_[1] = -1;
    }

    int fds_[2] = {-1, -1};
    TupalClient client_;
};

// Results: 0 on a good head, -1 on a bad or cut-off one. Each case must give the same result and
// log text in the blocking and the cancellable style.
TEST_F(VdcReplyHead, HeadsAreCheckedInBothStyles) {
    struct Case {
        const char* name;
        std::vector<unsigned char> bytes;
        bool closeAfter;
        int result;
        uint16_t length;
        const char* log;
    } cases[] = {
        {"application data", {23, 3, 1, 0x01, 0x2C}, false, 0, 300, nullptr},
        {"handshake kind", {22, 3, 1, 0, 76}, false, -1, 0, "invalid ssl_header, 160301004C"},
        {"other version", {23, 3, 3, 0, 76}, false, -1, 0, "invalid ssl_header"},
        {"zero length", {23, 3, 1, 0, 0}, false, -1, 0, "invalid ssl_dlen, 0"},
        {"short, then closed", {23, 3}, true, -1, 0, "recv fail, sh, ret=2"},
        {"closed at once", {}, true, -1, 0, "recv fail, sh, ret=0"},
    };
    // The cancel flag stays at 0 here; only time-outs and cancels are tested by the next test.
    std::atomic<int32_t> cancel{0};
    for (bool nonBlocking : {false, true}) {
        for (const auto& c : cases) {
            // Each case gets a fresh socket pair, so bytes left over or a closed end from the last
            // case cannot affect this one.
            TearDown();
            SetUp();
            Send(c.bytes);
            if (c.closeAfter) {
                CloseServer();
            }
            testsupport::LogCapture capture;
            ssl_header sh;
            int result = nonBlocking ? client_.RecvHeadNonBlock(fds_[0], &sh, 5, &cancel)
                                     : client_.RecvHead(fds_[0], &sh, 5);
            EXPECT_EQ(result, c.result) << c.name << (nonBlocking ? " (non-blocking)" : "");
            if (c.result == 0) {
                EXPECT_EQ(sh.ssl_dlen, c.length) << c.name;
            }
            if (c.log != nullptr) {
                EXPECT_TRUE(capture.Contains(c.log)) << c.name << ": " << capture.All();
            }
        }
    }
    // Only 5-byte heads are read.
    ssl_header sh;
    EXPECT_EQ(client_.RecvHead(fds_[0], &sh, 4), -1);
}

TEST_F(VdcReplyHead, SilentServerTimesOutAndACancelEndsTheWait) {
    // Blocking style: the kernel's receive time-out of the socket.
    timeval tv{0, 200 * 1000};
    // A 200 ms receive time-out on the client end makes the blocking read give up with -2 instead
    // of waiting forever on a server that sends nothing.
    ASSERT_EQ(setsockopt(fds_[0], SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv)), 0);
    testsupport::LogCapture capture;
    ssl_header sh;
    EXPECT_EQ(client_.RecvHead(fds_[0], &sh, 5), -2);
    EXPECT_TRUE(capture.Contains("recv timeout, sh"));

    // Cancellable style: the link's I/O time-out (1 s here).
    std::atomic<int32_t> cancel{0};
    auto start = Clock::now();
    EXPECT_EQ(client_.RecvHeadNonBlock(fds_[0], &sh, 5, &cancel), -2);
    // The bound is 0.6 s rather than 1 s to allow for scheduling slack, while still showing that
    // the read really waited.
    EXPECT_GT(SecondsSince(start), 0.6);
    EXPECT_TRUE(capture.Contains("recv fail, sh,timeout"));

    // The time-out is raised to 60 s so that only the cancel can end the next wait quickly.
    client_.SetVdcIoTimeout(60);
    std::thread canceller([&cancel] {
        std::this_thread::sleep_for(std::chrono::milliseconds(150));
        cancel = 1;
    });
    start = Clock::now();
    // -3 means the wait ended because of the cancel, not a time-out. The 30 s bound is loose to
    // tolerate a slow machine.
    EXPECT_EQ(client_.RecvHeadNonBlock(fds_[0], &sh, 5, &cancel), -3);
    canceller.join();
    EXPECT_LT(SecondsSince(start), 30.0);  // well before the 60 s time-out
}

// ---- opening the link -----------------------------------------------------------

class VdcLinkTest : public VdcTest, public ::testing::WithParamInterface<bool> {};

TEST_P(VdcLinkTest, OpensAndAgreesOnTheKeyWithTheServer) {
    // The parameter selects the cancellable opening, which is expected to leave the socket
    // non-blocking.
    const bool cancellable = GetParam();
    ASSERT_TRUE(StartPeer(vdctest::PeerScript("<x/>")));
    // Taken before the open, so the clock the client puts in its hello must lie between this value
    // and the time read just after.
    const uint32_t before = static_cast<uint32_t>(time(nullptr));
    sock_ctx ctx;
    ASSERT_EQ(client_.VDOpen(&ctx, cancellable), 0);
    ASSERT_GE(ctx.fd, 0);
    const bool nonBlocking = (fcntl(ctx.fd, F_GETFL) & O_NONBLOCK) != 0;
    EXPECT_EQ(nonBlocking, cancellable);

    // The server records a handshake only after the whole opening, so waiting for it makes the
    // hello and ack events complete.
    ASSERT_TRUE(peer_->WaitForEvents("handshake", 1, 5000));
    auto hellos = peer_->Events("client_hello");
    ASSERT_EQ(hellos.size(), 1u);
    EXPECT_EQ(hellos[0]["connect_type"].GetInt(), 0);
    EXPECT_STREQ(hellos[0]["twfid"].GetString(), vdctest::kTwfid);
    EXPECT_EQ(hellos[0]["problems"].Size(), 0u);
    // Our clock, big-endian, over the first four bytes of the random field.
    std::string helloHex = hellos[0]["hello_hex"].GetString();
    // Hex characters 22 to 29 are bytes 11 to 14 of the hello, read as one big-endian number.
    uint32_t clock = static_cast<uint32_t>(std::stoul(helloHex.substr(22, 8), nullptr, 16));
    EXPECT_GE(clock, before);
    EXPECT_LE(clock, static_cast<uint32_t>(time(nullptr)));
    EXPECT_EQ(peer_->Events("ack")[0]["problems"].Size(), 0u);
    // The client's 32 key bytes must equal what the server derived independently.
    EXPECT_EQ(Key(ctx), peer_->Events("handshake")[0]["session_value"].GetString());

    // What the open stores for the desktop session.
    std::string value;
    // VDOpen stores the server address, port, session id and login name where the desktop session
    // can look them up by name.
    ASSERT_TRUE(client_.GetVdMapValue("vhost", value));
    EXPECT_EQ(value, "127.0.0.1");
    ASSERT_TRUE(client_.GetVdMapValue("vport", value));
    EXPECT_EQ(value, std::to_string(peer_->Port()));
    ASSERT_TRUE(client_.GetVdMapValue("twfid", value));
    EXPECT_EQ(value, vdctest::kTwfid);
    ASSERT_TRUE(client_.GetVdMapValue("vdiuser", value));
    EXPECT_EQ(value, vdctest::kLoginName);

    // Closing sets fd to -1, so a second close finds nothing to close and still returns 0. The
    // server must see the close as coming from the client.
    EXPECT_EQ(client_.VDClose(&ctx), 0);
    EXPECT_EQ(ctx.fd, -1);
    EXPECT_EQ(client_.VDClose(&ctx), 0);
    ASSERT_TRUE(peer_->WaitForEvents("closed", 1, 5000));
    EXPECT_STREQ(peer_->Events("closed")[0]["by"].GetString(), "client");
}

INSTANTIATE_TEST_SUITE_P(CancellableAndBlocking, VdcLinkTest, ::testing::Values(true, false));

TEST_F(VdcTest, LinkKeyAndSessionIdStayOutOfTheLog) {
    ASSERT_TRUE(StartPeer(vdctest::PeerScript("<x/>")));
    // The whole log of one opening and closing is captured and searched for secrets.
    testsupport::LogCapture capture(0);
    sock_ctx ctx;
    ASSERT_EQ(client_.VDOpen(&ctx, true), 0);
    client_.VDClose(&ctx);
    ASSERT_TRUE(peer_->WaitForEvents("handshake", 1, 5000));
    const std::string key = peer_->Events("handshake")[0]["session_value"].GetString();
    const std::string all = capture.All();
    EXPECT_FALSE(all.empty());
    EXPECT_EQ(all.find(key), std::string::npos);
    // The key is also searched without regard to case, in case it is logged as hex text in either
    // case.
    EXPECT_EQ(Lower(all).find(Lower(key)), std::string::npos);
    EXPECT_EQ(all.find(vdctest::kTwfid), std::string::npos);
    EXPECT_EQ(all.find("00112233445566778899AABBCCDDEEFF"), std::string::npos);
}

// Each case restores a working configuration and then breaks one setting, so that a single fault
// decides the failure.
TEST_F(VdcTest, OpenRefusesBadSettingsBeforeSendingAnything) {
    ASSERT_TRUE(StartPeer(vdctest::PeerScript("<x/>")));
    struct Case {
        const char* name;
        std::function<void()> arrange;
        // True when the check happens only after the TCP connect, so the server sees a connection
        // that sends nothing.
        bool connects;  // refused after the TCP connect
        const char* log;
    } cases[] = {
        {"session id of 15", [] { ServiceManager::GetInstance()->SetSessionId("0123456789abcde"); },
         true, "invalid twfid or sslctx, strlen(twfid)=15"},
        {"session id of 17",
         [] { ServiceManager::GetInstance()->SetSessionId("0123456789abcdef0"); }, true,
         "invalid twfid or sslctx, strlen(twfid)=17"},
        {"no server context text",
         [] { RcParser::GetInstance()->ParseConfXml(vdctest::ConfXml("login_name=\"a\"")); }, true,
         "get sslctx failed"},
        {"server context text too long for its buffer",
         [] {
             // 8192 characters are more than the server context text's buffer holds, so reading it
             // fails just like reading a missing one.
             RcParser::GetInstance()->ParseConfXml(
                 vdctest::ConfXml("sslctx=\"" + std::string(8192, 'a') + "\""));
         },
         true, "get sslctx failed"},
        {"no VDC address", [] { ServiceManager::GetInstance()->ResetForTesting(); }, false,
         "vdc ip is empty"},
        {"negative port", [] { ServiceManager::GetInstance()->SetPort("-1"); }, false,
         "https port is error"},
    };
    // Counts the cases that reached the server; it indexes that server connection's events and is
    // finally checked against the number of accepts.
    int connections = 0;
    for (const auto& c : cases) {
        ServiceManager::GetInstance()->SetSessionId(vdctest::kTwfid);
        RcParser::GetInstance()->ParseConfXml(vdctest::DefaultConf());
        PointAt("127.0.0.1", peer_->Port());
        c.arrange();
        testsupport::LogCapture capture;
        sock_ctx ctx;
        EXPECT_EQ(client_.VDOpen(&ctx, true), -1) << c.name;
        EXPECT_EQ(ctx.fd, -1) << c.name;
        EXPECT_TRUE(capture.Contains(c.log)) << c.name << ": " << capture.All();
        if (c.connects) {
            // The socket was closed without a byte sent.
            ASSERT_TRUE(testsupport::WaitUntil(
                [&] { return !peer_->EventsOf("closed", connections).empty(); }, 5000))
                << c.name;
            auto closed = peer_->EventsOf("closed", connections);
            EXPECT_STREQ(closed[0]["by"].GetString(), "client") << c.name;
            // Zero bytes received shows the settings were checked before the hello was sent.
            EXPECT_EQ(closed[0]["received"].GetInt(), 0) << c.name;
            ++connections;
        }
    }
    // The cases without a connect must not have reached the server at all, so accepts equal only
    // the cases that connect.
    EXPECT_EQ(peer_->Events("accept").size(), static_cast<size_t>(connections));
}

TEST_F(VdcTest, OpeningFailuresCloseTheSocket) {
    struct Case {
        const char* name;
        const char* direction;  // what the server does on its connection
        int result;
        const char* log;
    } cases[] = {
        {"closed after the hello", "{\"drop\":\"after_client_hello\"}", -1,
         "recv fail, shello, ret=0"},
        {"half a server hello", "{\"server_hello_truncate\":50}", -1, "recv fail, shello, ret=50"},
        {"closed after the acknowledgement", "{\"drop\":\"after_ack\"}", 0, nullptr},
        {"silent server", "{\"hold\":\"after_client_hello\"}", -2, "recv timeout, shello"},
    };
    // The server takes one direction per connection, in order, so the cases must run in the same
    // order as they are listed.
    std::string connections;
    for (const auto& c : cases) {
        connections += (connections.empty() ? "" : ",") + std::string(c.direction);
    }
    ASSERT_TRUE(
        StartPeer(vdctest::PeerScript("<x/>", "[3]", ",\"connections\":[" + connections + "]")));
    // One second bounds the silent-server case, which would otherwise wait out the full I/O
    // time-out.
    client_.SetVdcIoTimeout(1);
    for (const auto& c : cases) {
        testsupport::LogCapture capture;
        sock_ctx ctx;
        // A drop after the acknowledgement still opens the link, since the client has nothing left
        // to read from the opening.
        EXPECT_EQ(client_.VDOpen(&ctx, true), c.result) << c.name;
        if (c.result != 0) {
            EXPECT_EQ(ctx.fd, -1) << c.name;
            EXPECT_TRUE(capture.Contains(c.log)) << c.name << ": " << capture.All();
        }
        // Called on success and failure alike, which also checks that closing a context whose fd
        // is -1 does no harm.
        client_.VDClose(&ctx);
    }

    // A local port that refuses connections, so the connect itself fails.
    testsupport::RefusingPort closed;
    PointAt("127.0.0.1", closed.port());
    testsupport::LogCapture capture;
    sock_ctx ctx;
    EXPECT_EQ(client_.VDOpen(&ctx, true), -1);
    EXPECT_TRUE(capture.Contains("tcp_connect_host fail"));
    EXPECT_EQ(ctx.fd, -1);
}

TEST_F(VdcTest, CancelEndsTheOpeningPromptly) {
    ASSERT_TRUE(StartPeer(vdctest::PeerScript(
        "<x/>", "[3]", ",\"connections\":[{\"hold\":\"after_client_hello\"}]")));
    testsupport::LogCapture capture;
    // The flag is raised only after the server has the hello, so the cancel arrives while the
    // client is waiting for the server hello.
    std::thread canceller([this] {
        ASSERT_TRUE(peer_->WaitForEvents("client_hello", 1, 20000));
        client_.SetQueryCancel(1);
    });
    sock_ctx ctx;
    auto start = Clock::now();
    EXPECT_EQ(client_.VDOpen(&ctx, true), -3);
    const double elapsed = SecondsSince(start);
    canceller.join();
    EXPECT_LT(elapsed, 30.0);  // well before the 60 s I/O time-out
    EXPECT_EQ(ctx.fd, -1);
    EXPECT_TRUE(capture.Contains("recv data cancel, quit"));
    // A flag still raised stops the next opening at its first wait: no hello goes out.
    start = Clock::now();
    // The cancel flag is not cleared by the failed opening, so a second open ends at once with -3.
    EXPECT_EQ(client_.VDOpen(&ctx, true), -3);
    EXPECT_LT(SecondsSince(start), 30.0);
    EXPECT_EQ(peer_->Events("client_hello").size(), 1u);
}

// ---- one listener for the binary link and the portal ----------------------------

TEST_F(VdcTest, OneListenerServesTheLinkAndThePortal) {
    std::string dir;
    ASSERT_TRUE(MakePortalFolder(dir));
    // The body the portal side serves for /por/conf.csp; it must come back unchanged over HTTPS.
    const std::string conf = "<Conf><Other sslctx='portal'/></Conf>";
    // The script maps request paths to fixed replies; the portal records each request in
    // requests.jsonl.
    std::ofstream(dir + "/script.json")
        << "{\"paths\":{\"/por/conf.csp\":{\"status\":200,\"body\":\"" << conf << "\"}}}";
    ASSERT_TRUE(
        StartPeer(vdctest::PeerScript("<x/>"), Portal(dir, "script.json", "requests.jsonl")));

    sock_ctx ctx;
    ASSERT_EQ(client_.VDOpen(&ctx, true), 0);
    // Closing before the server has read the acknowledgement could reset the
    // connection under it: wait for the server's record of the handshake.
    ASSERT_TRUE(peer_->WaitForEvents("handshake", 1, 5000));
    client_.VDClose(&ctx);

    std::string out, err;
    long code = 0;
    ASSERT_EQ(ECHttpRequest::SendSynRequest(
                  "https://127.0.0.1:" + std::to_string(peer_->Port()) + "/por/conf.csp?", {}, 0,
                  10, out, code, err),
              0)
        << err;
    EXPECT_EQ(code, 200);
    EXPECT_EQ(out, conf);

    // Both again, the other way round, on the same port.
    ASSERT_EQ(ECHttpRequest::SendSynRequest(
                  "https://127.0.0.1:" + std::to_string(peer_->Port()) + "/por/rclist.csp", {}, 0,
                  10, out, code, err),
              0)
        << err;
    // The second link opens after an HTTPS exchange on the same port, so the listener tells the
    // protocols apart on each connection.
    ASSERT_EQ(client_.VDOpen(&ctx, true), 0);
    // The server records a handshake once it has the acknowledgement.
    EXPECT_TRUE(peer_->WaitForEvents("handshake", 2, 5000));
    client_.VDClose(&ctx);
    EXPECT_EQ(peer_->Events("handshake").size(), 2u);
    // Two TLS client hellos from the two HTTPS requests, and no connection of unknown protocol.
    EXPECT_EQ(peer_->Events("tls_client_hello").size(), 2u);
    EXPECT_TRUE(peer_->Events("unknown_protocol").empty());
    testsupport::EventFile requests(dir + "/requests.jsonl");
    EXPECT_FALSE(requests.LinesWith("\"path\": \"/por/conf.csp\"").empty()) << requests.Text();
    EXPECT_FALSE(requests.LinesWith("\"path\": \"/por/rclist.csp\"").empty()) << requests.Text();
}
