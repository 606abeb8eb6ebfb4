// The server's PDUs handled for a display: capabilities, stream setups and
// removes with the host's callbacks in their order, and H.264 samples drawn
// into the window; hostile samples end in logged errors, never a crash.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "QiroTestUtil.h"
#include "StreamTestUtil.h"
#include "qiro_decode.h"
#include "qiro_pdu.h"
#include "qiro_protocol.h"
#include "qiro_queue.h"

using namespace qirogl;

namespace {

constexpr int kWaitMs = 30000;

std::vector<std::string>& Calls() {
    static std::vector<std::string> calls;
    return calls;
}
uint32_t g_max_width = 4096;
uint32_t g_max_height = 2160;
int32_t g_errors = 0;

void CreateSurface(uint8_t d, uint32_t w, uint32_t h) {
    Calls().push_back("create " + std::to_string(d) + " " + std::to_string(w) + "x" +
                      std::to_string(h));
}
void AttachCursor(uint8_t d) {
    Calls().push_back("cursor " + std::to_string(d));
}
void DestroySurface(uint8_t d) {
    Calls().push_back("destroy " + std::to_string(d));
}
void NotifyReinit(int32_t a, int32_t b) {
    Calls().push_back("reinit " + std::to_string(a) + " " + std::to_string(b));
}
int32_t SupportMax(uint8_t, uint32_t* w, uint32_t* h, uint32_t, uint32_t) {
    Calls().push_back("max");
    *w = g_max_width;
    *h = g_max_height;
    return 0;
}
void Confirmed() {
    Calls().push_back("3d");
}
void UpdateScreen(uint8_t d, uint32_t w, uint32_t h) {
    Calls().push_back("update " + std::to_string(d) + " " + std::to_string(w) + "x" +
                      std::to_string(h));
}
void HostError(int32_t) {
    ++g_errors;
}

std::string SetupBody(uint32_t identity, uint16_t width, uint16_t height) {
    std::string body = Words({identity, 0});
    body.append(reinterpret_cast<const char*>(&height), 2);
    body.append(reinterpret_cast<const char*>(&width), 2);
    return body;
}

// A sample body with one part (or two) of H.264 data.
std::string Sample(uint32_t quality, const std::string& first, const std::string& second = "") {
    const uint32_t payload = static_cast<uint32_t>(16 + first.size() + second.size());
    return Words({3, 0, payload, 0, quality, 0, static_cast<uint32_t>(first.size())}) + first +
           second;
}

class StreamTest : public XSuite {
protected:
    void SetUp() override {
        XSuite::SetUp();
        ResetFirstInit();
        Calls().clear();
        g_max_width = 4096;
        g_max_height = 2160;
        g_errors = 0;
        manager_.screen_num = 1;
        manager_.client_identity = 0x1122334455667788ull;
        manager_.error_call_back = &HostError;
        p_ = Display(&manager_, 0, Layout::kFull444, 32, 32);
        ASSERT_TRUE(HostWindow(0)->Resize(kWidth, kHeight));
        p_->qiro_width = 0;
        p_->qiro_height = 0;
        p_->is_attched = 1;
        p_->qiro_frame_rate = 30;
        p_->qiro_average_bitrate = 5000;
        p_->multi_frame_or_slice = 1;
        p_->in_queue = qiro_queue_alloc();
        p_->out_queue = qiro_queue_alloc();
        p_->create_primary_surface = &CreateSurface;
        p_->attach_cursor_surface = &AttachCursor;
        p_->destroy_primary_surface = &DestroySurface;
        p_->notify_ReinitGuestDisplay = &NotifyReinit;
        p_->get_support_max_w_h = &SupportMax;
        p_->set_3d_vm_confirmed = &Confirmed;
        p_->update_screen = &UpdateScreen;
        p_->decode = qiro_decode_init(p_);
        ASSERT_NE(p_->decode, nullptr);
    }
    void TearDown() override {
        if (p_ != nullptr) {
            EXPECT_EQ(qiro_decode_uninit(p_->decode), 0);
            qiro_queue_destroy(p_->in_queue);
            qiro_queue_destroy(p_->out_queue);
            p_->unref();
        }
        XSuite::TearDown();
    }
    int32_t Dispatch(uint32_t function, const std::string& body) {
        qiro_pdu* pdu = Pdu(function, body);
        int32_t r = qiro_dispatch_message(p_, pdu);
        free(pdu);
        return r;
    }
    // The function ids and bodies sent since the last call.
    std::vector<std::pair<uint32_t, std::string>> Sent() {
        std::vector<std::pair<uint32_t, std::string>> sent;
        while (qiro_pdu* pdu = qiro_dequeue(p_->out_queue)) {
            sent.emplace_back(
                pdu->header.function_id,
                std::string(reinterpret_cast<char*>(qiro_pdu_body(pdu)), pdu->header.length));
            free(pdu);
        }
        return sent;
    }
    std::string TakeCalls() {
        std::string all;
        for (const std::string& c : Calls()) {
            all += (all.empty() ? "" : ", ") + c;
        }
        Calls().clear();
        return all;
    }
    // Sends the stream's samples and checks the window after the last one.
    void StreamShows(const std::vector<std::string>& units, const std::vector<AVFrame*>& expected) {
        for (size_t i = 0; i < units.size(); ++i) {
            HostWindow(0)->ResetDamage();
            ASSERT_EQ(Dispatch(QIRO_FN_SAMPLE_H264, Sample(2, units[i])), 0);
            ASSERT_EQ(p_->decode->error_count, 0u) << "sample " << i;
            ASSERT_TRUE(HostWindow(0)->WaitDamage(kWaitMs));
        }
        std::string first;
        EXPECT_EQ(CountFrameMismatches(HostWindow(0)->Capture(), expected[units.size() - 1], false,
                                       kWidth, kHeight, 1, &first),
                  0)
            << first;
    }

    qiro_manager manager_ = {};
    qiro_presentation* p_ = nullptr;
    qirotest::LogCatcher log_;
};

TEST_F(StreamTest, SetupsRemovesAndSamplesDrawTheStream) {
    std::vector<std::string> units = Encode(Layout::kFull444);
    ASSERT_EQ(units.size(), static_cast<size_t>(kFrames));
    std::vector<AVFrame*> expected = Reference(units);

    EXPECT_EQ(qiro_protocol_channel_register(p_), 0);
    std::string reg =
        Words({0x55667788, 0x11223344}) + std::string("\x02\x00\x18\x00", 4) + Words({0});
    EXPECT_EQ(Sent(), (decltype(Sent()){{QIRO_FN_CHANNEL_REGISTER, reg}}));
    EXPECT_EQ(Dispatch(QIRO_FN_ROGER, Words({0})), 0);
    EXPECT_EQ(Dispatch(QIRO_FN_CAPABILITIES_EXCHANGE, std::string(25, '\0')), -1);
    EXPECT_TRUE(Sent().empty());
    EXPECT_EQ(Dispatch(QIRO_FN_CAPABILITIES_EXCHANGE, std::string(26, '\0')), 0);
    std::string caps = Words({2, 2, 0});
    for (uint16_t v : {5000, 30, 30, 1, 1, 4096, 2160}) {
        caps.append(reinterpret_cast<const char*>(&v), 2);
    }
    EXPECT_EQ(Sent(), (decltype(Sent()){{QIRO_FN_CAPABILITIES_EXCHANGE, caps}}));
    EXPECT_EQ(p_->decode->requested_frame_rate, 30);

    EXPECT_EQ(Dispatch(QIRO_FN_SURFACE_STREAM_SETUP, SetupBody(5, kWidth, kHeight)), 0);
    EXPECT_EQ(TakeCalls(), "3d, max, destroy 0, create 0 128x96, cursor 0");
    EXPECT_EQ(Sent(), (decltype(Sent()){{QIRO_FN_SURFACE_STREAM_SETUP_REPLY, Words({5, 0})}}));
    EXPECT_EQ(p_->opengl_inited, 1u);
    std::vector<std::string> half(units.begin(), units.begin() + kFrames / 2);
    StreamShows(half, expected);

    // The same size again: the host updates its screen, GL keeps its set-up.
    EXPECT_EQ(Dispatch(QIRO_FN_SURFACE_STREAM_SETUP, SetupBody(6, kWidth, kHeight)), 0);
    EXPECT_EQ(TakeCalls(), "3d, max, update 0 128x96, create 0 128x96, cursor 0");
    // Textures only removed: the next setup makes them again, without destroy or update.
    EXPECT_EQ(Dispatch(QIRO_FN_SURFACE_STREAM_REMOVE, Words({6})), 0);
    EXPECT_EQ(TakeCalls(), "destroy 0");
    EXPECT_EQ(Dispatch(QIRO_FN_SURFACE_STREAM_SETUP, SetupBody(7, kWidth, kHeight)), 0);
    EXPECT_EQ(TakeCalls(), "3d, max, create 0 128x96, cursor 0");
    Sent();
    StreamShows(units, expected);

    // A size above the host's maximum: answered, the host told, samples dropped.
    g_max_width = 100;
    EXPECT_EQ(Dispatch(QIRO_FN_SURFACE_STREAM_SETUP, SetupBody(8, kWidth, kHeight)), 0);
    EXPECT_EQ(TakeCalls(), "3d, max, update 0 128x96, create 0 128x96, reinit 0 1, cursor 0");
    EXPECT_EQ(Sent().size(), 1u);
    EXPECT_EQ(Dispatch(QIRO_FN_SAMPLE_H264, Sample(2, units[0])), -1);
    EXPECT_EQ(log_.Count("drop h264!"), 1);

    // Everything removed: GL is torn down and set up again by the next setup.
    EXPECT_EQ(Dispatch(QIRO_FN_SURFACE_STREAM_REMOVE, Words({0xFFFFFFFFu})), 0);
    EXPECT_EQ(p_->render, nullptr);
    EXPECT_EQ(p_->opengl_inited, 0u);
    // A detached display refuses what comes.
    p_->is_attched = 0;
    EXPECT_EQ(Dispatch(QIRO_FN_ROGER, Words({0})), -1);
    for (AVFrame* frame : expected) {
        av_frame_free(&frame);
    }
}

// With use_pbo and frame threads the 4:4:4 decoder writes its non-reference
// pictures into the ring; a picture still in a frame thread when the ring is
// torn down (a setup of another size, every stream removed) is finished and
// dropped first, never written or read in a slot that is unmapped (which the
// address checker reports). The next stream is drawn from the ring again.
TEST_F(StreamTest, PicturesInFlightAreDrainedBeforeTheRingIsTornDown) {
    // B-pictures are no reference: I0 P2 B1 ... in decoding order.
    const std::vector<std::string> old = Encode(Layout::kFull444, 0, 1);
    const std::vector<std::string> fresh = Encode(Layout::kFull444, 3, 1);
    ASSERT_EQ(fresh.size(), static_cast<size_t>(kFrames));
    std::vector<AVFrame*> expected = Reference(fresh);
    ASSERT_EQ(expected.size(), fresh.size());
    const std::string setup = SetupBody(1, kWidth, kHeight);
    const std::string larger = SetupBody(2, 2 * kWidth, 2 * kHeight);
    const std::string removeAll = Words({0xFFFFFFFFu});
    struct Case {
        const char* what;
        uint32_t threads;  // multi_frame_or_slice
        std::vector<std::pair<uint32_t, std::string>> tearDown;
    } const cases[] = {
        {"two frame threads, a larger stream", 2, {{QIRO_FN_SURFACE_STREAM_SETUP, larger}}},
        {"frame and slice threads, a larger stream", 0, {{QIRO_FN_SURFACE_STREAM_SETUP, larger}}},
        {"two frame threads, every stream removed",
         2,
         {{QIRO_FN_SURFACE_STREAM_REMOVE, removeAll}, {QIRO_FN_SURFACE_STREAM_SETUP, larger}}},
    };
    qiro_opengl_shader* record = qiro_opengl_record(0);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_EQ(qiro_decode_uninit(p_->decode), 0);
        p_->use_pbo = 1;
        p_->multi_frame_or_slice = c.threads;
        p_->decode = qiro_decode_init(p_);
        ASSERT_NE(p_->decode, nullptr);
        ASSERT_EQ(Dispatch(QIRO_FN_SURFACE_STREAM_SETUP, setup), 0);
        ASSERT_NE(record->pbo_init, 0u);
        for (size_t i = 0; i < 3; ++i) {
            ASSERT_EQ(Dispatch(QIRO_FN_SAMPLE_H264, Sample(2, old[i])), 0);
        }
        const int drainedBefore = log_.Count("drained before the ring's tear-down, 0 picture");
        for (const auto& pdu : c.tearDown) {
            ASSERT_EQ(Dispatch(pdu.first, pdu.second), 0);
        }
        EXPECT_EQ(log_.Count("drained before the ring's tear-down, 0 picture"), drainedBefore)
            << "a picture was in flight";
        ASSERT_EQ(Dispatch(QIRO_FN_SURFACE_STREAM_SETUP, setup), 0);
        const uint64_t shownBefore = p_->decode->shown;
        const uint64_t inPlaceBefore = record->drawn_in_place.load();
        for (const std::string& unit : fresh) {
            const uint64_t before = p_->decode->shown;
            HostWindow(0)->ResetDamage();
            ASSERT_EQ(Dispatch(QIRO_FN_SAMPLE_H264, Sample(2, unit)), 0);
            if (p_->decode->shown != before) {
                ASSERT_TRUE(HostWindow(0)->WaitDamage(kWaitMs));
            }
        }
        const uint64_t shown = p_->decode->shown - shownBefore;
        ASSERT_GE(shown, static_cast<uint64_t>(kFrames - 3));
        std::string first;
        EXPECT_EQ(CountFrameMismatches(HostWindow(0)->Capture(), expected[shown - 1], false, kWidth,
                                       kHeight, 1, &first),
                  0)
            << first;
        EXPECT_GT(record->drawn_in_place.load(), inPlaceBefore);
        ASSERT_EQ(Dispatch(QIRO_FN_SURFACE_STREAM_REMOVE, removeAll), 0);
    }
    for (AVFrame* frame : expected) {
        av_frame_free(&frame);
    }
}

// Wrong lengths, unknown functions and samples with parts beyond their PDU
// end in a logged error and the handler's result; three failed samples in a
// row ask for an I-frame and the eleventh reports error 1 to the host.
TEST_F(StreamTest, HostileInputEndsInLoggedErrors) {
    EXPECT_EQ(Dispatch(QIRO_FN_ROGER, Words({0, 0})), -1);
    EXPECT_EQ(Dispatch(QIRO_FN_SURFACE_STREAM_SETUP, Words({1, 2})), -1);
    EXPECT_EQ(Dispatch(QIRO_FN_SURFACE_STREAM_REMOVE, Words({1, 2})), -1);
    EXPECT_EQ(Dispatch(15, "anything"), 0);
    EXPECT_EQ(Dispatch(11, ""), 0);
    EXPECT_EQ(Dispatch(QIRO_FN_SAMPLE_H264, Sample(0, "xx")), -1);
    EXPECT_TRUE(Sent().empty());
    EXPECT_EQ(TakeCalls(), "");

    std::string beyond = Sample(2, "abcd");
    const uint32_t huge = 0xFFFFFF00u;
    memcpy(&beyond[24], &huge, 4);
    std::string garbage = Sample(2, std::string(64, '\x55'));
    for (int i = 1; i <= 11; ++i) {
        EXPECT_EQ(Dispatch(QIRO_FN_SAMPLE_H264, i % 2 ? beyond : garbage), 0);
    }
    int iframes = 0;
    for (auto& pdu : Sent()) {
        iframes += pdu.first == QIRO_FN_FORCE_IFRAME ? 1 : 0;
    }
    EXPECT_EQ(iframes, 3);
    EXPECT_EQ(g_errors, 1);
    EXPECT_GE(log_.Count("with parts beyond it"), 5);
}

}  // namespace
