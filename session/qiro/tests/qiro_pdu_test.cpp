/*
 * Tests the PDU layer against an in-memory link. The vorn API is replaced by FakeRecv and
 * FakeSend, which read from and write to a global FakeLink. pdu_reassemble cuts the incoming bytes
 * (an 8-byte header of function id and body length, then the body) into one queue per display, and
 * pdu_deliver writes the out queue through partial writes. Each test builds a transport with
 * default settings and points its sock at the FakeLink only so that it is not null. TearDown frees
 * any half-built PDU before uninit. The cases cover header limits, splits at every byte, empty
 * bodies, both queue caps, partial writes and read failures.
 */
#include "qiro_pdu.h"

#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "QiroTestUtil.h"
#include "qiro_transport.h"
#include "qiro_vorn.h"

namespace {

using qirotest::BodyOf;
using qirotest::MakePdu;
using qirotest::Pattern;

// A vorn transport in memory: reads hand out the scripted bytes at most
// `chunk` at a time (then fail once they are used up, as a closed link
// does), writes take at most `window` bytes per call.
struct FakeLink {
    // The scripted bytes, and how many of them reads have taken so far.
    std::string incoming;
    size_t readAt = 0;
    // The default of 1 << 30 lets a read take everything asked for.
    size_t chunk = 1 << 30;
    std::string written;
    size_t window = 1 << 30;
    // One entry per FakeSend call, so tests can check how each PDU was split.
    std::vector<size_t> writeSizes;
};

// A global because the fakes receive only the VornTransport pointer, which they ignore.
FakeLink* g_link = nullptr;

// Returns the smallest of the asked length, the chunk and what is left. For example, len 8, chunk
// 3 and 10 bytes left give 3. The -1 once the bytes are used up is what makes pdu_reassemble
// report an error.
int32_t FakeRecv(VornTransport*, void* buff, uint32_t len, uint32_t) {
    if (g_link->readAt >= g_link->incoming.size()) {
        return -1;
    }
    size_t n = std::min(
        {static_cast<size_t>(len), g_link->chunk, g_link->incoming.size() - g_link->readAt});
    memcpy(buff, g_link->incoming.data() + g_link->readAt, n);
    g_link->readAt += n;
    return static_cast<int32_t>(n);
}

// With window 0, a send returns 0 bytes taken, and the delivery stays in progress.
int32_t FakeSend(VornTransport*, const void* data, uint32_t len, uint32_t) {
    size_t n = std::min(static_cast<size_t>(len), g_link->window);
    g_link->written.append(static_cast<const char*>(data), n);
    g_link->writeSizes.push_back(n);
    return static_cast<int32_t>(n);
}

// Only the fifth and sixth entries, receive and send, are set; the others are null.
const qiro_vorn_api kFakeApi = {nullptr, nullptr, nullptr, nullptr, FakeRecv, FakeSend, nullptr};

// The header is two uint32 in host byte order, function id then body length, so Wire(4, 12 bytes)
// is 20 bytes long.
std::string Wire(uint32_t function_id, const std::string& body) {
    uint32_t header[2] = {function_id, static_cast<uint32_t>(body.size())};
    return std::string(reinterpret_cast<const char*>(header), sizeof(header)) + body;
}

// A transport that is not connected, its processors fed from a FakeLink.
class QiroPduTest : public testing::Test {
protected:
    // The override is installed before qiro_transport_init, so the transport uses the fakes from
    // the start.
    void SetUp() override {
        link_ = FakeLink();
        g_link = &link_;
        qiro_vorn_override(&kFakeApi);
        qiro_transport_settings settings{};
        transport_ = qiro_transport_init(&settings);
        transport_->sock = reinterpret_cast<VornTransport*>(&link_);
    }
    // Frees any PDU the reassembly or delivery state still holds, before the transport goes away.
    void TearDown() override {
        transport_->sock = nullptr;
        free(transport_->reassembly.pdu_delivering);
        free(transport_->deliever.pdu_delivering);
        qiro_transport_uninit(transport_);
        qiro_vorn_override(nullptr);
        g_link = nullptr;
    }
    // Receive steps until the scripted bytes are used up; the last code.
    int ReceiveAll() {
        // With no bytes left to read, returns QIRO_STEP_DONE without a step; otherwise stops at
        // the first error code.
        int code = QIRO_STEP_DONE;
        while (link_.readAt < link_.incoming.size()) {
            code = pdu_reassemble(&transport_->reassembly, transport_);
            if (code & QIRO_STEP_ERROR) {
                break;
            }
        }
        return code;
    }
    // The bodies waiting in display d's queue, in order (taken out).
    std::vector<std::pair<uint32_t, std::string>> Drain(int display) {
        std::vector<std::pair<uint32_t, std::string>> out;
        // qiro_dequeue returns null once the queue is empty; each PDU taken is the caller's to
        // free.
        while (qiro_pdu* pdu = qiro_dequeue(transport_->in[display])) {
            out.emplace_back(pdu->header.function_id, BodyOf(pdu));
            free(pdu);
        }
        return out;
    }

    FakeLink link_;
    qiro_transport* transport_ = nullptr;
};

// Bodies are limited to 2097151 bytes (2 MiB minus one) and function ids to 23, with or without
// QIRO_DISPLAY_BIT; bit 31 is refused. Each refusal logs one "processor->header.length[" line and
// queues nothing.
TEST_F(QiroPduTest, HeaderLimits) {
    struct Case {
        const char* name;
        uint32_t function_id;
        uint32_t length;
        bool accepted;
    };
    const Case cases[] = {
        {"longest body", 9, 2097151, true},
        {"body of 2 MiB", 9, 2097152, false},
        {"length far beyond", 4, 0xFFFFFFFF, false},
        {"function 24", 24, 4, false},
        {"function 24 of display 1", 24 | QIRO_DISPLAY_BIT, 4, false},
        {"function 23 of display 1", 23 | QIRO_DISPLAY_BIT, 4, true},
        {"bit 31 set", 0x80000009, 4, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case needs a fresh transport and link, because a refused header leaves the link in
        // error.
        TearDown();
        SetUp();
        qirotest::LogCatcher log;
        uint32_t header[2] = {c.function_id, c.length};
        link_.incoming.assign(reinterpret_cast<const char*>(header), sizeof(header));
        if (c.accepted) {
            // Refused cases send only the header, since the refusal happens before any body is
            // read.
            link_.incoming += Pattern(c.length, 3);
        }
        int code = ReceiveAll();
        if (c.accepted) {
            EXPECT_EQ(QIRO_STEP_DONE, code);
            auto got = Drain(c.function_id & QIRO_DISPLAY_BIT ? 1 : 0);
            ASSERT_EQ(1u, got.size());
            EXPECT_EQ(c.function_id, got[0].first);
            EXPECT_TRUE(got[0].second == Pattern(c.length, 3));
        } else {
            EXPECT_EQ(QIRO_STEP_ERROR, code);
            EXPECT_EQ(1, log.Count("processor->header.length[")) << log.All();
            EXPECT_EQ(0u, qiro_queue_get_elements(transport_->in[0]));
            EXPECT_EQ(0u, qiro_queue_get_elements(transport_->in[1]));
        }
    }
}

// Reads of 1 to 9 bytes split the 8-byte header and the bodies at every offset. The four PDUs
// still arrive whole, sorted by QIRO_DISPLAY_BIT, and the sequence counts 4.
TEST_F(QiroPduTest, PdusSplitAtEveryByteComeOutWhole) {
    const std::string stream = Wire(4, Pattern(12, 1)) + Wire(2 | QIRO_DISPLAY_BIT, "") +
                               Wire(9, Pattern(300, 2)) + Wire(9 | QIRO_DISPLAY_BIT, Pattern(5, 3));
    for (size_t chunk = 1; chunk <= 9; ++chunk) {
        SCOPED_TRACE(chunk);
        TearDown();
        SetUp();
        link_.incoming = stream;
        link_.chunk = chunk;
        int code = QIRO_STEP_DONE;
        while (link_.readAt < link_.incoming.size()) {
            code = pdu_reassemble(&transport_->reassembly, transport_);
            ASSERT_EQ(0, code & QIRO_STEP_ERROR);
        }
        EXPECT_EQ(QIRO_STEP_DONE, code);
        auto zero = Drain(0);
        auto one = Drain(1);
        ASSERT_EQ(2u, zero.size());
        ASSERT_EQ(2u, one.size());
        EXPECT_EQ(std::make_pair(4u, Pattern(12, 1)), zero[0]);
        EXPECT_EQ(std::make_pair(9u, Pattern(300, 2)), zero[1]);
        EXPECT_EQ(std::make_pair(2u | QIRO_DISPLAY_BIT, std::string()), one[0]);
        EXPECT_EQ(std::make_pair(9u | QIRO_DISPLAY_BIT, Pattern(5, 3)), one[1]);
        EXPECT_EQ(4u, transport_->reassembly.sequence);
    }
}

TEST_F(QiroPduTest, AnEmptyBodyIsDeliveredWithItsHeader) {
    // After one step, the state is back to waiting for a full header with no PDU in hand.
    link_.incoming = Wire(2, "") + "x";  // one byte more, so the fake stays open
    EXPECT_EQ(QIRO_STEP_DONE, pdu_reassemble(&transport_->reassembly, transport_));
    EXPECT_EQ(1u, qiro_queue_get_elements(transport_->in[0]));
    EXPECT_EQ(nullptr, transport_->reassembly.pdu_delivering);
    EXPECT_EQ(QIRO_PDU_HEADER_LEN, transport_->reassembly.header_missing);
}

// With 200 waiting on display 0, the function-10 PDU is dropped with one log line, while function
// 4 is still queued. Display 1 has a queue of its own and is unaffected.
TEST_F(QiroPduTest, VideoBeyondTwoHundredWaitingIsDroppedPerDisplay) {
    qirotest::LogCatcher log;
    for (int i = 0; i < 200; ++i) {
        link_.incoming += Wire(9, Pattern(4, i));
    }
    link_.incoming +=
        Wire(10, "late") + Wire(4, Pattern(12, 0)) + Wire(9 | QIRO_DISPLAY_BIT, "other");
    EXPECT_EQ(QIRO_STEP_DONE, ReceiveAll());
    EXPECT_EQ(1, log.Count("transport recv too many package,drop it, elements=200")) << log.All();
    auto zero = Drain(0);
    ASSERT_EQ(201u, zero.size());
    EXPECT_EQ(Pattern(4, 199), zero[199].second);
    EXPECT_EQ(4u, zero[200].first);  // the stream setup still came through
    EXPECT_EQ(1u, Drain(1).size());
}

// Bodies of 60 and 40 bytes fill a cap of 100. The third PDU is refused with a log line, the step
// fails, and no half-built PDU is kept.
TEST_F(QiroPduTest, OtherPdusBeyondTheByteCapEndTheLink) {
    qirotest::LogCatcher log;
    transport_->in_queue_max_bytes = 100;
    link_.incoming = Wire(4, Pattern(60, 0)) + Wire(3, Pattern(40, 1)) + Wire(3, "x") + "more";
    EXPECT_EQ(QIRO_STEP_ERROR, ReceiveAll());
    EXPECT_EQ(2u, qiro_queue_get_elements(transport_->in[0]));
    EXPECT_EQ(1, log.Count("refusing 1 more")) << log.All();
    EXPECT_EQ(nullptr, transport_->reassembly.pdu_delivering);
}

// The first PDU, 8 + 50 = 58 bytes, goes out in writes of 20, 20 and 18; the second, 8 + 3 = 11
// bytes, goes in one. The second is written only after the first is finished, and the sequence
// counts 2.
TEST_F(QiroPduTest, APartialWriteIsFinishedBeforeTheNextPdu) {
    const std::string first = Pattern(50, 1);
    const std::string second = Pattern(3, 2);
    qiro_enqueue(transport_->out, MakePdu(21, first));
    qiro_enqueue(transport_->out, MakePdu(23 | QIRO_DISPLAY_BIT, second));
    link_.window = 20;
    std::vector<int> codes;
    while (qiro_in_queue_have(transport_->out) || transport_->deliever.pdu_delivering != nullptr) {
        codes.push_back(pdu_deliver(&transport_->deliever, transport_));
    }
    // 58 bytes in 20 + 20 + 18, then 11 in one.
    EXPECT_EQ((std::vector<int>{1, 1, 2, 2}), codes);
    EXPECT_EQ((std::vector<size_t>{20, 20, 18, 11}), link_.writeSizes);
    EXPECT_EQ(Wire(21, first) + Wire(23 | QIRO_DISPLAY_BIT, second), link_.written);
    EXPECT_EQ(2u, transport_->deliever.sequence);

    // Window 0 leaves the whole PDU pending: 16 bytes_left is 8 of header plus 8 of body. A null
    // processor returns QIRO_STEP_DONE at once.
    link_.window = 0;  // the socket takes nothing now
    qiro_enqueue(transport_->out, MakePdu(5, "12345678"));
    EXPECT_EQ(QIRO_STEP_IN_PROGRESS, pdu_deliver(&transport_->deliever, transport_));
    EXPECT_EQ(16u, transport_->deliever.bytes_left);
    EXPECT_EQ(QIRO_STEP_DONE, pdu_deliver(nullptr, transport_));
}

// Five of the 8 header bytes leave the step in progress. The next read finds nothing and fails,
// which makes the step an error. A null sock returns QIRO_STEP_DONE without reading.
TEST_F(QiroPduTest, ReadFailuresEndTheStep) {
    link_.incoming = Wire(9, "").substr(0, 5);
    EXPECT_EQ(QIRO_STEP_IN_PROGRESS, pdu_reassemble(&transport_->reassembly, transport_));
    EXPECT_EQ(QIRO_STEP_ERROR, pdu_reassemble(&transport_->reassembly, transport_));
    VornTransport* sock = transport_->sock;
    transport_->sock = nullptr;
    EXPECT_EQ(QIRO_STEP_DONE, pdu_reassemble(&transport_->reassembly, transport_));
    transport_->sock = sock;
}

}  // namespace
