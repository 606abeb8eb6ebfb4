// A presentation thread end to end on one display: it registers, takes the
// server's PDUs from its in queue, answers on the out queue and draws the
// stream, directly or through the render thread; its stop joins it.
#include <gtest/gtest.h>

#include <cstring>

#include "QiroTestUtil.h"
#include "StreamTestUtil.h"
#include "qiro_decode.h"
#include "qiro_pdu.h"
#include "qiro_protocol.h"
#include "qiro_queue.h"
#include "qiro_render_process.h"

using namespace qirogl;

namespace {

// Upper bound in milliseconds for each wait below, long enough for the thread to start, decode and
// draw.
constexpr int kWaitMs = 30000;

// Host maximum callback: it reports 4096x2160 and succeeds, so the kWidth x kHeight stream fits
// under it and its samples are drawn rather than dropped.
int32_t LargeMaximum(uint8_t, uint32_t* width, uint32_t* height, uint32_t, uint32_t) {
    *width = 4096;
    *height = 2160;
    return 0;
}

// The bool parameter chooses the path: false draws on the presentation thread, true queues each
// draw to the render thread.
class PresentationThread : public XSuite, public ::testing::WithParamInterface<bool> {};

TEST_P(PresentationThread, RegistersAnswersAndDrawsTheStream) {
    const bool queued = GetParam();
    qirotest::LogCatcher log;
    ResetFirstInit();
    qiro_manager manager = {};
    manager.screen_num = 1;
    manager.is_queue_render = queued ? 1 : 0;
    // The render process exists only in the queued run, and only that run tears it down after the
    // presentation stops.
    if (queued) {
        manager.render_process = qiro_render_process_init(&manager);
    }
    std::vector<std::string> units = Encode(Layout::kFull444);
    ASSERT_EQ(units.size(), static_cast<size_t>(kFrames));
    std::vector<AVFrame*> expected = Reference(units);

    qiro_presentation* p = Display(&manager, 0, Layout::kFull444, kWidth, kHeight);
    p->is_queue_render = queued ? 1 : 0;
    // A detached display refuses incoming PDUs, so it is marked attached before start.
    p->is_attched = 1;
    p->get_support_max_w_h = &LargeMaximum;
    p->qiro_frame_rate = 30;
    p->multi_frame_or_slice = 1;
    p->in_queue = qiro_queue_alloc();
    p->out_queue = qiro_queue_alloc();
    qiro_queue* in = p->in_queue;
    qiro_queue* out = p->out_queue;
    // Once started, the thread's first output is a single channel-register PDU, before any input
    // arrives.
    ASSERT_EQ(qiro_presentation_start(p), 0);
    ASSERT_TRUE(testsupport::WaitUntil([&] { return qiro_queue_get_elements(out) == 1; }, kWaitMs))
        << log.All();
    qiro_pdu* reg = qiro_dequeue(out);
    EXPECT_EQ(reg->header.function_id, static_cast<uint32_t>(QIRO_FN_CHANNEL_REGISTER));
    free(reg);

    // Setup body: identity 9, a zero word, then height and width as 16-bit values in that order.
    std::string setup = Words({9, 0});
    const uint16_t size[2] = {kHeight, kWidth};
    setup.append(reinterpret_cast<const char*>(size), 4);
    // A capabilities body must be 26 bytes; a 25-byte one is rejected without a reply.
    qiro_enqueue(in, Pdu(QIRO_FN_CAPABILITIES_EXCHANGE, std::string(26, '\0')));
    qiro_enqueue(in, Pdu(QIRO_FN_SURFACE_STREAM_SETUP, setup));
    HostWindow(0)->ResetDamage();
    for (const std::string& unit : units) {
        // The payload counts 16 header bytes plus the H.264 unit; the words give identity 9,
        // quality 2 and the part's length.
        const uint32_t payload = static_cast<uint32_t>(16 + unit.size());
        qiro_enqueue(
            in, Pdu(QIRO_FN_SAMPLE_H264,
                    Words({9, 0, payload, 0, 2, 0, static_cast<uint32_t>(unit.size())}) + unit));
    }
    // An empty in queue means every PDU was taken, not that the last picture is drawn yet.
    ASSERT_TRUE(testsupport::WaitUntil([&] { return qiro_queue_get_elements(in) == 0; }, kWaitMs))
        << log.All();
    std::string where;
    const bool drawn = testsupport::WaitUntil(
        [&] {
            // Each round waits up to 200 ms for damage, then compares the window with the last
            // reference frame until they match.
            HostWindow(0)->WaitDamage(200);
            return CountFrameMismatches(HostWindow(0)->Capture(), expected.back(), false, kWidth,
                                        kHeight, 1, &where) == 0;
        },
        kWaitMs);
    EXPECT_TRUE(drawn) << where << "\n" << log.All();
    // Answers: capabilities, then the setup's reply.
    qiro_pdu* caps = qiro_dequeue(out);
    ASSERT_NE(caps, nullptr) << log.All();
    EXPECT_EQ(caps->header.function_id, static_cast<uint32_t>(QIRO_FN_CAPABILITIES_EXCHANGE));
    free(caps);
    qiro_pdu* reply = qiro_dequeue(out);
    ASSERT_NE(reply, nullptr) << log.All();
    EXPECT_EQ(reply->header.function_id, static_cast<uint32_t>(QIRO_FN_SURFACE_STREAM_SETUP_REPLY));
    free(reply);

    // Stopping joins the thread; the logs must show one GL teardown and one thread exit.
    EXPECT_EQ(qiro_presentation_uninit(p), 0) << log.All();
    if (queued) {
        EXPECT_TRUE(qiro_render_process_uninit(manager.render_process)) << log.All();
    }
    EXPECT_EQ(log.Count("qiro_opengl_unint seccuss"), 1) << log.All();
    EXPECT_EQ(log.Count("presentation thread exit."), 1) << log.All();
    // The queues are freed only after the join, because the thread reads and writes them.
    qiro_queue_destroy(in);
    qiro_queue_destroy(out);
    for (AVFrame* frame : expected) {
        av_frame_free(&frame);
    }
}

INSTANTIATE_TEST_SUITE_P(Rendering, PresentationThread, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& info) {
                             return std::string(info.param ? "OnTheRenderThread" : "Directly");
                         });

}  // namespace
