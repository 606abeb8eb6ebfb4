// The presentation's sample reader, flow control and failed-sample count.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <vector>

#include "QiroTestUtil.h"
#include "qiro_manager.h"
#include "qiro_pdu.h"
#include "qiro_profile.h"
#include "qiro_protocol.h"
#include "qiro_queue.h"

namespace {

// Fills body_size bytes with 0xAB and writes stream identity at byte 0, payload length at 8,
// quality at 16 and first-part length at 24. A field that would run past the end is skipped, so a
// 27-byte body lacks the first-part length.
std::vector<uint8_t> SampleBody(uint32_t payload, uint32_t first, uint32_t quality,
                                size_t body_size) {
    std::vector<uint8_t> body(body_size, 0xAB);
    auto put = [&](size_t at, uint32_t v) {
        if (at + 4 <= body.size()) {
            memcpy(&body[at], &v, 4);
        }
    };
    put(0, 77);
    put(8, payload);
    put(16, quality);
    put(24, first);
    return body;
}

TEST(SampleReader, PartsLieWithinTheBody) {
    struct Case {
        const char* name;
        uint32_t payload, first;
        size_t body;
        bool ok;
        uint32_t second;
    } cases[] = {
        {"one part", 16 + 100, 100, 128, true, 0},
        {"two parts", 16 + 100 + 50, 100, 178, true, 50},
        {"body longer than the payload", 16 + 10, 10, 200, true, 0},
        {"payload beyond the body", 16 + 101, 100, 128, false, 0},
        {"first part beyond the payload", 16 + 100, 101, 128, false, 0},
        {"first part length near 2^32", 16 + 100, 0xFFFFFFF0u, 128, false, 0},
        {"payload shorter than the part head", 15, 0, 128, false, 0},
        {"body shorter than the head", 16, 0, 27, false, 0},
        {"empty first part", 16, 0, 28, true, 0},
    };
    // The cases fit a layout where the payload is counted from byte 12 and the first part starts
    // at byte 28. 'one part' needs 12 + 116 = 128 bytes, exactly the body, while 16 + 101 needs
    // 129 and fails. The second part is what the payload leaves after the 16-byte head and the
    // first part: 166 - 16 - 100 = 50.
    for (const Case& c : cases) {
        std::vector<uint8_t> body = SampleBody(c.payload, c.first, 2, c.body);
        qiro_sample sample = {};
        EXPECT_EQ(qiro_sample_read(body.data(), static_cast<uint32_t>(body.size()), &sample), c.ok)
            << c.name;
        if (c.ok) {
            EXPECT_EQ(sample.stream_identity, 77u) << c.name;
            EXPECT_EQ(sample.quality_mode, 2u) << c.name;
            EXPECT_EQ(sample.first, body.data() + 28) << c.name;
            EXPECT_EQ(sample.first_length, c.first) << c.name;
            EXPECT_EQ(sample.second_length, c.second) << c.name;
            EXPECT_EQ(sample.second != nullptr, c.second > 0) << c.name;
        }
    }
}

// Microsecond clock the protocol code reads through qiro_protocol_set_clock; the tests move it by
// hand.
uint64_t g_now_us = 0;
uint64_t TestClock() {
    return g_now_us;
}

int32_t g_errors_reported = 0;
// Stands in for the manager's error callback; every report these tests expect carries code 1.
void CountError(int32_t code) {
    EXPECT_EQ(code, 1);
    ++g_errors_reported;
}

class ProtocolTest : public ::testing::Test {
protected:
    void SetUp() override {
        qiro_protocol_set_clock(&TestClock);
        g_now_us = 1000;
        g_errors_reported = 0;
        manager_.error_call_back = &CountError;
        // Created with new and released in TearDown through unref rather than delete.
        presentation_ = new qiro_presentation;
        presentation_->manager = &manager_;
        presentation_->qiro_frame_rate = 30;
        presentation_->in_queue = qiro_queue_alloc();
        presentation_->out_queue = qiro_queue_alloc();
        decode_.presentation = presentation_;
    }
    void TearDown() override {
        qiro_protocol_set_clock(nullptr);
        qiro_queue_destroy(presentation_->in_queue);
        qiro_queue_destroy(presentation_->out_queue);
        presentation_->unref();
    }
    // Frees what the in queue holds first, so afterwards its depth is exactly n sample PDUs of 4
    // bytes.
    void Waiting(uint32_t n) {
        qiro_free_queue_elements(presentation_->in_queue);
        for (uint32_t i = 0; i < n; ++i) {
            qiro_enqueue(presentation_->in_queue, qiro_pdu_alloc(QIRO_FN_SAMPLE_H264, 4));
        }
    }
    // The PDUs sent since the last call: function id and first body word.
    std::vector<std::pair<uint32_t, uint32_t>> TakeSent() {
        std::vector<std::pair<uint32_t, uint32_t>> sent;
        // Drains the out queue in send order and frees each PDU, so a test that ignores the result
        // still discards what was sent.
        while (qiro_pdu* pdu = qiro_dequeue(presentation_->out_queue)) {
            uint32_t word = 0;
            memcpy(&word, qiro_pdu_body(pdu), 4);
            EXPECT_EQ(pdu->header.length, 4u);
            sent.emplace_back(pdu->header.function_id, word);
            free(pdu);
        }
        return sent;
    }

    qiro_manager manager_ = {};
    qiro_presentation* presentation_ = nullptr;
    qiro_decode decode_ = {};
    qirotest::LogCatcher log_;
};

using PduList = std::vector<std::pair<uint32_t, uint32_t>>;

// Each step 3 s after the last, with the queue depth given: the frame
// control sent (0: none) and the fc status after it.
TEST_F(ProtocolTest, FlowControlFollowsTheQueueDepth) {
    decode_.requested_frame_rate = 30;  // as the capabilities exchange leaves it
    struct Step {
        uint32_t waiting;
        uint32_t sent;
        uint32_t status;
    } steps[] = {
        {1, 0, 0},                              // normal and already at the frame rate
        {25, 24, 1},                            // 30 - 30/5
        {25, 12, 1},                            // halved
        {25, 10, 1},                            // halved, but not below 10
        {25, 10, 1}, {15, 10, 1},               // one less, but not below 10
        {5, 0, 1},                              // between the marks: nothing
        {20, 0, 1},  {2, 11, 2},                // recovering
        {5, 0, 2},   {0, 12, 2},  {12, 11, 1},  // back to reduced
        {0, 12, 2},
    };
    for (size_t i = 0; i < sizeof(steps) / sizeof(steps[0]); ++i) {
        const Step& s = steps[i];
        Waiting(s.waiting);
        // Moving a full interval before each call makes every step due, so only the queue depth
        // decides what is sent.
        g_now_us += QIRO_FC_INTERVAL_US;
        qiro_reduce_or_increase_frame(&decode_);
        PduList expected;
        if (s.sent != 0) {
            expected.emplace_back(QIRO_FN_FRAME_CONTROL, s.sent);
        }
        EXPECT_EQ(TakeSent(), expected) << "step " << i;
        EXPECT_EQ(decode_.fc_status, s.status) << "step " << i;
    }
    // Within 3 s of the last step nothing happens, whatever the queue says.
    Waiting(30);
    g_now_us += QIRO_FC_INTERVAL_US - 1;
    qiro_reduce_or_increase_frame(&decode_);
    EXPECT_TRUE(TakeSent().empty());
    // Recovering at or above the frame rate goes back to it and to normal.
    decode_.requested_frame_rate = 30;
    // With the line above, the clock now stands exactly one interval after the last acting step,
    // and that is enough for a step to act.
    g_now_us += 1;
    Waiting(5);
    qiro_reduce_or_increase_frame(&decode_);
    EXPECT_EQ(TakeSent(), (PduList{{QIRO_FN_FRAME_CONTROL, 30}}));
    EXPECT_EQ(decode_.fc_status, 0u);
}

TEST_F(ProtocolTest, TheFirstStepActsAndDisplayOneCarriesItsBit) {
    presentation_->qiro_display_id = 1;
    Waiting(0);
    qiro_reduce_or_increase_frame(&decode_);  // R is 0 before any exchange
    // The step starts from the presentation's rate of 30 and marks the PDU with QIRO_DISPLAY_BIT
    // because the display id is 1.
    EXPECT_EQ(TakeSent(), (PduList{{QIRO_FN_FRAME_CONTROL | QIRO_DISPLAY_BIT, 30}}));
    EXPECT_EQ(decode_.requested_frame_rate, 30);
}

TEST_F(ProtocolTest, FailedSamplesAskForIFramesAndTheEleventhReportsOnce) {
    PduList expected;
    for (int i = 1; i <= 11; ++i) {
        qiro_count_sample_result(&decode_, false);
        // Failures 3, 6 and 9 each ask for an I-frame. The 11th reports code 1 once and sets
        // error_count back to 0.
        if (i % 3 == 0) {
            expected.emplace_back(QIRO_FN_FORCE_IFRAME, 0);
        }
    }
    EXPECT_EQ(TakeSent(), expected);
    EXPECT_EQ(g_errors_reported, 1);
    EXPECT_EQ(decode_.error_count, 0u);
    EXPECT_EQ(log_.Count("qiro_error_packget[11]"), 1);
    // A good sample starts the count anew.
    qiro_count_sample_result(&decode_, false);
    qiro_count_sample_result(&decode_, false);
    qiro_count_sample_result(&decode_, true);
    qiro_count_sample_result(&decode_, false);
    qiro_count_sample_result(&decode_, false);
    // Neither run of failures reaches three, so no I-frame is asked for and nothing is reported.
    EXPECT_TRUE(TakeSent().empty());
    EXPECT_EQ(g_errors_reported, 1);
}

TEST_F(ProtocolTest, ReportedFailuresStartEveryDisplaysCountAnew) {
    // Display 1 beside display 0, on the same manager.
    qiro_presentation* other = new qiro_presentation;
    other->manager = &manager_;
    other->qiro_display_id = 1;
    other->qiro_frame_rate = 30;
    // Both displays share one pair of queues, so TakeSent sees the PDUs of each.
    other->in_queue = presentation_->in_queue;
    other->out_queue = presentation_->out_queue;
    qiro_decode other_decode = {};
    other_decode.presentation = other;
    manager_.presentation[0] = presentation_;
    manager_.presentation[1] = other;

    for (int i = 0; i < 10; ++i) {
        qiro_count_sample_result(&other_decode, false);
    }
    // Display 1 stops at 10 failures, one short of a report, after asking for I-frames at 3, 6 and
    // 9. Display 0's 11th failure makes the single report.
    for (int i = 0; i < 11; ++i) {
        qiro_count_sample_result(&decode_, false);
    }
    EXPECT_EQ(g_errors_reported, 1);
    // Display 1 counts from 0 again: its next failure is the first, not the
    // eleventh, and is not reported.
    log_.Clear();
    qiro_count_sample_result(&other_decode, false);
    EXPECT_EQ(log_.Count("qiro_error_packget[1]"), 1) << log_.All();
    EXPECT_EQ(g_errors_reported, 1);
    EXPECT_EQ(other_decode.error_count, 1u);
    // Discards the I-frame requests of both displays.
    TakeSent();
    // Emptied before other is released, so the manager keeps no pointer to it.
    manager_.presentation[0] = nullptr;
    manager_.presentation[1] = nullptr;
    other->unref();
}

std::atomic<uint64_t> g_profile_now{0};
uint64_t ProfileClock() {
    return g_profile_now.load();
}

TEST_F(ProtocolTest, SamplesAreTimedInTheDecodeProfile) {
    qiro_profile_set_clock(&ProfileClock);
    g_profile_now = 5000;
    // The presentation is marked attached and given decode_ and a logging decode profile, the
    // state dispatch reads here.
    presentation_->is_attched = 1;
    presentation_->decode = &decode_;
    presentation_->decode_profile = _profile_init(1, 0, 0, QIRO_PROFILE_DECODE);
    ASSERT_NE(presentation_->decode_profile, nullptr);
    // A sample of a code format without a decoder: counted as shown, so only
    // the timing is looked at.
    auto sample = [&] {
        // Payload 16 + 4 and a first part of 4 in a 32-byte body: the 28-byte head, a 4-byte first
        // part and no second part.
        std::vector<uint8_t> body = SampleBody(16 + 4, 4, 7, 32);
        qiro_pdu* pdu = qiro_pdu_alloc(QIRO_FN_SAMPLE_H264, static_cast<uint32_t>(body.size()));
        memcpy(qiro_pdu_body(pdu), body.data(), body.size());
        EXPECT_EQ(qiro_dispatch_message(presentation_, pdu), 0);
        free(pdu);
    };
    sample();  // opens the first one-second window
    // Samples come at 5000, 5400, 5800 and 6200 ms on the profile clock. Only the last is more
    // than a second past the window's start, so exactly one window is logged.
    for (int i = 0; i < 3; ++i) {
        g_profile_now += 400;
        sample();
    }
    EXPECT_EQ(log_.Count("qiro_decode[0]: average"), 1) << log_.All();
    _profile_uinit(presentation_->decode_profile);
    presentation_->decode_profile = nullptr;
    presentation_->decode = nullptr;
    qiro_profile_set_clock(nullptr);
}

}  // namespace
