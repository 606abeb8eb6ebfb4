/*
 * Runs the transport against a scripted StreamPeer on a local address. The transport's thread
 * reads PDUs into in[0], or into in[1] for PDUs carrying QIRO_DISPLAY_BIT, and sends what is
 * appended to out. A lost link ends the thread, which sets is_exited and calls report_link_error
 * once (with code 1 when the peer closes). The tests check sequence numbers and bodies both ways,
 * headers that end the link, the encrypted proxy mode, an idle link that stays up, and failed
 * starts. qiro_transport_stop empties all three queues and closes the socket.
 */
#include "qiro_transport.h"

#include <openssl/sha.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <chrono>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "QiroTestUtil.h"
#include "StreamPeer.h"
#include "TestSupport.h"

namespace {

using qirotest::MakePdu;
using qirotest::Pattern;
using qirotest::StreamPeer;

constexpr int kWaitMs = 60000;

// As the peer writes it: lower-case hexadecimal.
std::string Sha256Hex(const std::string& data) {
    unsigned char digest[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const unsigned char*>(data.data()), data.size(), digest);
    std::string hex =
        testsupport::HexText(std::string(reinterpret_cast<char*>(digest), sizeof(digest)));
    for (char& c : hex) {
        c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
    }
    return hex;
}

std::atomic<int> g_reports{0};
std::atomic<int> g_lastCode{0};

// Called from the transport's thread, hence the atomic counters the test reads.
void CountReport(void* manager, int code) {
    (void)manager;
    g_lastCode = code;
    ++g_reports;
}

class QiroTransportTest : public testing::Test {
protected:
    void SetUp() override {
        g_reports = 0;
        g_lastCode = 0;
    }
    // A transport towards `address` in the given link mode.
    static qiro_transport* Make(const std::string& address, uint32_t linkMode = 1) {
        qiro_transport_settings settings{};
        settings.qiro_link_mode = linkMode;
        // snprintf truncates a host longer than the settings buffer instead of overrunning it.
        snprintf(settings.host, sizeof(settings.host), "%s", address.c_str());
        settings.report_link_error = &CountReport;
        return qiro_transport_init(&settings);
    }
    // The thread marks itself ended before it reports the lost link: both
    // are waited for.
    static bool EndedAndReported(qiro_transport* transport) {
        // The count is reset in SetUp and per case, so a report seen here belongs to this
        // transport.
        return testsupport::WaitUntil(
            [&] { return transport->is_exited.load() == 1 && g_reports.load() >= 1; }, kWaitMs);
    }
    // Depth of in[0] or in[1]; the index picks the display.
    static uint32_t Waiting(qiro_transport* transport, int queue) {
        return qiro_queue_get_elements(transport->in[queue]);
    }

    testsupport::TempRoot root_;
    qirotest::LogCatcher log_;
};

TEST_F(QiroTransportTest, ABurstArrivesWholeAndAClosedLinkIsReportedOnce) {
    // The peer plays these steps in order and then closes.
    StreamPeer peer(root_, "127.36.1.1",
                    R"([{"burst": {"count": 200, "function": 9, "length": 700}},
                        {"pdu": {"function": 4, "display": 1, "length": 12, "seed": 7}},
                        {"pdu": {"function": 3, "length": 26, "seed": 9}, "split": "bytes"},
                        {"close": true}])");
    ASSERT_TRUE(peer.started());
    qiro_transport* transport = Make("127.36.1.1");
    ASSERT_EQ(0, qiro_transport_start(transport));
    ASSERT_TRUE(EndedAndReported(transport)) << log_.All();
    EXPECT_EQ(1, g_reports.load());
    EXPECT_EQ(1, g_lastCode.load());
    EXPECT_EQ(1, log_.Count("read data from server fail")) << log_.All();
    // These are the 200 video PDUs plus the function-3 PDU, which has no display bit and so joins
    // display 0's queue behind them. The display-1 setup PDU alone lands in in[1].
    ASSERT_EQ(201u, Waiting(transport, 0));
    ASSERT_EQ(1u, Waiting(transport, 1));
    for (int seed = 0; seed < 200; ++seed) {
        qiro_pdu* pdu = qiro_dequeue(transport->in[0]);
        EXPECT_TRUE(qirotest::BodyOf(pdu) == Pattern(700, seed)) << seed;
        // Sequence numbers follow arrival order from 0.
        EXPECT_EQ(static_cast<uint32_t>(seed), pdu->sequence);
        free(pdu);
    }
    // Sent a byte at a time, after the display already holds 200 video PDUs.
    qiro_pdu* capabilities = qiro_dequeue(transport->in[0]);
    EXPECT_EQ(3u, capabilities->header.function_id);
    EXPECT_EQ(Pattern(26, 9), qirotest::BodyOf(capabilities));
    free(capabilities);
    qiro_pdu* setup = qiro_dequeue(transport->in[1]);
    EXPECT_EQ(4u | QIRO_DISPLAY_BIT, setup->header.function_id);
    EXPECT_EQ(Pattern(12, 7), qirotest::BodyOf(setup));
    free(setup);
    EXPECT_EQ(0, qiro_transport_stop(transport));
    // Stopping after the loss reports nothing more.
    EXPECT_EQ(1, g_reports.load());
    qiro_transport_uninit(transport);
}

TEST_F(QiroTransportTest, HeadersBeyondTheLimitsEndTheLink) {
    struct Case {
        const char* name;
        const char* address;
        uint32_t functionId;
        uint32_t length;
    };
    // 2097152 is exactly 2 MiB. Each header is past the reader's limits and ends the link before
    // any body is queued.
    const Case cases[] = {
        {"body of 2 MiB", "127.36.2.1", 9, 2097152},
        {"function 24 of display 1", "127.36.2.2", 24 | QIRO_DISPLAY_BIT, 4},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        g_reports = 0;
        // The peer then waits on a file that is never created, so it keeps its side open and the
        // link end comes from the header alone.
        StreamPeer peer(root_, c.address,
                        "[{\"header\": {\"function_id\": " + std::to_string(c.functionId) +
                            ", \"length\": " + std::to_string(c.length) + "}}, {\"wait_file\": \"" +
                            root_.path() + "/never" + "\"}]");
        ASSERT_TRUE(peer.started());
        qiro_transport* transport = Make(c.address);
        ASSERT_EQ(0, qiro_transport_start(transport));
        ASSERT_TRUE(EndedAndReported(transport));
        EXPECT_EQ(1, g_reports.load());
        // Nothing from the bad header, or after it, reaches either queue.
        EXPECT_EQ(0u, Waiting(transport, 0) + Waiting(transport, 1));
        EXPECT_EQ(0, qiro_transport_stop(transport));
        qiro_transport_uninit(transport);
    }
}

TEST_F(QiroTransportTest, ClientPdusReachThePeerWholeAndInOrder) {
    StreamPeer peer(root_, "127.36.3.1",
                    "[{\"hold_reading\": true}, {\"wait_file\": \"" + root_.path() +
                        "/go\"}, {\"resume_reading\": true}, {\"wait_pdus\": 3}, "
                        "{\"close\": true}]");
    ASSERT_TRUE(peer.started());
    qiro_transport* transport = Make("127.36.3.1");
    ASSERT_EQ(0, qiro_transport_start(transport));
    // Far more than the socket buffers take while the peer does not read, so
    // the first write is only partly taken and is finished later.
    const std::string big = Pattern(24 * 1024 * 1024, 1);
    // Then a 4-byte body for display 1 and an empty one, to check order and zero length through
    // the same queue.
    const std::string small = Pattern(4, 2);
    qiro_enqueue(transport->out, MakePdu(1, big));
    qiro_enqueue(transport->out, MakePdu(21 | QIRO_DISPLAY_BIT, small));
    qiro_enqueue(transport->out, MakePdu(23, ""));
    ASSERT_TRUE(testsupport::WaitUntil([&] { return log_.Count("transport->fd:") >= 1; }, kWaitMs))
        << "the big PDU waits for the socket to take the rest\n"
        << log_.All();
    peer.Signal("go");
    ASSERT_TRUE(testsupport::WaitUntil([&] { return peer.Record().size() == 3; }, kWaitMs));
    std::vector<std::string> record = peer.Record();
    // 25165824 is 24 * 1024 * 1024, and 1073741845 is 21 + 2^30, so the display bit reaches the
    // peer as bit 30. Sequence numbers are given in send order from 0.
    const std::string expected[] = {
        "{\"sequence\": 0, \"function_id\": 1, \"length\": 25165824, \"sha256\": \"" +
            Sha256Hex(big) + "\"}",
        "{\"sequence\": 1, \"function_id\": 1073741845, \"length\": 4, \"sha256\": \"" +
            Sha256Hex(small) + "\"}",
        "{\"sequence\": 2, \"function_id\": 23, \"length\": 0, \"sha256\": \"" + Sha256Hex("") +
            "\"}",
    };
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(expected[i], record[i]);
    }
    // The peer closes after the third PDU, so the one report comes from that close; stop adds
    // none.
    ASSERT_TRUE(testsupport::WaitUntil([&] { return g_reports.load() == 1; }, kWaitMs));
    EXPECT_EQ(0, qiro_transport_stop(transport));
    EXPECT_EQ(1, g_reports.load());
    qiro_transport_uninit(transport);
}

TEST_F(QiroTransportTest, ThroughTheVdcProxyPdusTravelInEncryptedRecordsBothWays) {
    const std::string requestKey = "00112233445566778899aabbccddeeff";
    const std::string sessionKey = "f0e1d2c3b4a5968778695a4b3c2d1e0f";
    const std::string info = root_.path() + "/vdc.info";
    StreamPeer peer(root_, "127.36.9.1",
                    R"([{"burst": {"count": 40, "function": 9, "length": 7000}},
                        {"pdu": {"function": 4, "display": 1, "length": 12, "seed": 7},
                         "split": "bytes"},
                        {"wait_pdus": 2}, {"close": true}])",
                    {"--vdc-proxy", requestKey + ":" + sessionKey, "--vdc-info", info});
    ASSERT_TRUE(peer.started());
    qiro_transport_settings settings{};
    settings.qiro_link_mode = 2;
    snprintf(settings.host, sizeof(settings.host), "10.20.30.40");
    settings.report_link_error = &CountReport;
    // Link mode 2 takes its proxy from vdc_proxy. The host is not the peer's address; it reappears
    // only in the info file.
    VornVdcProxyCfg& vdc = settings.vdc_proxy;
    for (size_t i = 0; i < sizeof(vdc.request_key); ++i) {
        // Two hex digits per key byte, read in order.
        vdc.request_key[i] =
            static_cast<uint8_t>(std::stoi(requestKey.substr(2 * i, 2), nullptr, 16));
    }
    // The session key is the last 16 of the 64 bytes the context text holds.
    const std::string context = std::string(96, '0') + sessionKey;
    // 96 '0' characters and the 32 digits of sessionKey make the 128 characters copied into
    // sslctx.
    memcpy(vdc.sslctx, context.data(), context.size());
    snprintf(vdc.proxy_host, sizeof(vdc.proxy_host), "127.36.9.1");
    vdc.proxy_port = 8888;
    vdc.request_word = 10;
    qiro_transport* transport = qiro_transport_init(&settings);
    ASSERT_EQ(0, qiro_transport_start(transport)) << log_.All();
    // Larger than one record of either side.
    const std::string big = Pattern(200000, 3);
    const std::string small = Pattern(4, 2);
    qiro_enqueue(transport->out, MakePdu(1, big));
    qiro_enqueue(transport->out, MakePdu(21 | QIRO_DISPLAY_BIT, small));
    // The peer closes after reading both PDUs, so the thread's exit marks the end of the exchange
    // in both directions.
    ASSERT_TRUE(testsupport::WaitUntil([&] { return transport->is_exited.load() == 1; }, kWaitMs))
        << log_.All();
    // The peer's info file holds the settings host, not proxy_host, followed by 8888.
    EXPECT_EQ("10.20.30.40 8888\n", testsupport::ReadFile(info));
    const std::vector<std::string> record = peer.Record();
    ASSERT_EQ(2u, record.size());
    EXPECT_EQ("{\"sequence\": 0, \"function_id\": 1, \"length\": 200000, \"sha256\": \"" +
                  Sha256Hex(big) + "\"}",
              record[0]);
    EXPECT_EQ("{\"sequence\": 1, \"function_id\": 1073741845, \"length\": 4, \"sha256\": \"" +
                  Sha256Hex(small) + "\"}",
              record[1]);
    // The bodies come back whole and in order.
    ASSERT_EQ(40u, Waiting(transport, 0));
    for (int seed = 0; seed < 40; ++seed) {
        qiro_pdu* pdu = qiro_dequeue(transport->in[0]);
        EXPECT_TRUE(qirotest::BodyOf(pdu) == Pattern(7000, seed)) << seed;
        free(pdu);
    }
    ASSERT_EQ(1u, Waiting(transport, 1));
    qiro_pdu* setup = qiro_dequeue(transport->in[1]);
    EXPECT_EQ(4u | QIRO_DISPLAY_BIT, setup->header.function_id);
    EXPECT_EQ(Pattern(12, 7), qirotest::BodyOf(setup));
    free(setup);
    EXPECT_EQ(0, qiro_transport_stop(transport));
    EXPECT_EQ(1, g_reports.load());
    qiro_transport_uninit(transport);
}

TEST_F(QiroTransportTest, ASilentLinkStaysUpAndAStopEmptiesTheQueues) {
    StreamPeer peer(root_, "127.36.4.1", "[{\"wait_file\": \"" + root_.path() + "/never" + "\"}]");
    ASSERT_TRUE(peer.started());
    qiro_transport* transport = Make("127.36.4.1");
    ASSERT_EQ(0, qiro_transport_start(transport));
    // The line appears while the link sits idle, and is_exited still being 0 shows that the
    // silence did not end the link.
    ASSERT_TRUE(testsupport::WaitUntil([&] { return log_.Count("timeout_time=1") == 1; }, kWaitMs))
        << log_.All();
    EXPECT_EQ(0, transport->is_exited.load());
    // Leftovers put in by hand check that stop empties the in queues as well as out.
    qiro_enqueue(transport->in[0], MakePdu(9, "left"));
    qiro_enqueue(transport->in[1], MakePdu(4, "over"));
    // Timed from just before stop, so a long wait on the idle socket would show in the elapsed
    // time.
    auto before = std::chrono::steady_clock::now();
    EXPECT_EQ(0, qiro_transport_stop(transport));
    // Within the join's own time-out; the loop itself wakes every 100 ms.
    EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::seconds(3));
    // A stop on a live link reports nothing; only a lost link does.
    EXPECT_EQ(0, g_reports.load());
    EXPECT_EQ(1, log_.Count("stop transport seccuss."));
    EXPECT_EQ(0u, Waiting(transport, 0) + Waiting(transport, 1) +
                      qiro_queue_get_elements(transport->out));
    EXPECT_EQ(-1, transport->fd);
    EXPECT_EQ(nullptr, transport->sock);
    qiro_transport_uninit(transport);
}

TEST_F(QiroTransportTest, ConnectFailuresFailTheStart) {
    struct Case {
        const char* name;
        uint32_t linkMode;
        const char* line;
    };
    const Case cases[] = {
        {"nothing listens", 1, "qiro vorn_transport_connect failed."},
        {"link mode above 3", 4, "qiro vorn_transport_connect failed."},
        {"proxy without its configuration", 2, "qiro vorn_transport_connect failed."},
    };
    // All three cases fail in the connect step and log the same line, whether nothing answers, the
    // link mode is 4, or mode 2 has no vdc_proxy settings.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        log_.Clear();
        qiro_transport* transport = Make("127.36.5.1", c.linkMode);
        // A failed start releases the transport (the sanitizer checks it).
        EXPECT_EQ(-1, qiro_transport_start(transport));
        EXPECT_EQ(1, log_.Count(c.line)) << log_.All();
        // A failed start shows in its return value and log, not through report_link_error.
        EXPECT_EQ(0, g_reports.load());
    }
}

}  // namespace
