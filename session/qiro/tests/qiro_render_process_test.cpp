// The render thread: calls run in order and are all drained by a stop, a
// stop right after the start never hangs, a thread that does not leave in
// time is left running while the host goes on, and queued calls keep their
// presentation alive.
#include <gtest/gtest.h>

extern "C" {
#include <libavutil/frame.h>
}

#include <atomic>
#include <thread>
#include <vector>

#include "QiroTestUtil.h"
#include "TestSupport.h"
#include "qiro_manager.h"
#include "qiro_render_process.h"

namespace {

constexpr int kWaitMs = 30000;

struct Counter {
    std::mutex mutex;
    std::vector<int> order;
};

struct Call {
    Counter* counter;
    int number;
};

void Record(void* arg) {
    auto* call = static_cast<Call*>(arg);
    std::lock_guard<std::mutex> lock(call->counter->mutex);
    call->counter->order.push_back(call->number);
}

class RenderProcessTest : public ::testing::Test {
protected:
    void SetUp() override { g_render_process_stop_wait_ms = 5000; }
    void TearDown() override { g_render_process_stop_wait_ms = 5000; }
    qiro_manager manager_ = {};
    qirotest::LogCatcher log_;
};

TEST_F(RenderProcessTest, CallsQueuedBeforeTheStopAllRunInOrder) {
    qiro_render_process* rp = qiro_render_process_init(&manager_);
    ASSERT_NE(rp, nullptr);
    EXPECT_EQ(rp->is_running.load(), 1);
    EXPECT_EQ(rp->is_exited.load(), 0);
    Counter counter;
    std::vector<Call> calls;
    for (int i = 0; i < 50; ++i) {
        calls.push_back({&counter, i});
    }
    for (Call& call : calls) {
        ASSERT_TRUE(tos::queue_user_apc(rp->thread, &Record, &call));
    }
    EXPECT_TRUE(qiro_render_process_uninit(rp));
    ASSERT_EQ(counter.order.size(), calls.size());
    for (size_t i = 0; i < calls.size(); ++i) {
        EXPECT_EQ(counter.order[i], static_cast<int>(i));
    }
    EXPECT_EQ(log_.Count("uninit render_process seccuss."), 1);
}

// A call queued after the stop request, while the thread still drains, runs.
struct LateCall {
    qiro_render_process* rp;
    Counter* counter;
    Call late;
};

void QueueAfterTheStop(void* arg) {
    auto* self = static_cast<LateCall*>(arg);
    testsupport::WaitUntil([&] { return self->rp->is_running.load() == 0; }, kWaitMs);
    tos::queue_user_apc(self->rp->thread, &Record, &self->late);
}

TEST_F(RenderProcessTest, ACallQueuedDuringTheDrainStillRuns) {
    qiro_render_process* rp = qiro_render_process_init(&manager_);
    Counter counter;
    LateCall late{rp, &counter, {&counter, 7}};
    ASSERT_TRUE(tos::queue_user_apc(rp->thread, &QueueAfterTheStop, &late));
    EXPECT_TRUE(qiro_render_process_uninit(rp));
    ASSERT_EQ(counter.order.size(), 1u);
    EXPECT_EQ(counter.order[0], 7);
}

// The stop waits for the thread body to have begun, so it never joins a
// body that starts after it and then runs for ever.
TEST_F(RenderProcessTest, AStopRightAfterTheStartEndsTheThread) {
    for (int i = 0; i < 10; ++i) {
        qiro_render_process* rp = qiro_render_process_init(&manager_);
        ASSERT_TRUE(qiro_render_process_uninit(rp)) << "round " << i;
    }
    EXPECT_TRUE(qiro_render_process_uninit(nullptr));
}

struct Gate {
    std::atomic<bool> entered{false};
    std::atomic<bool> open{false};
};

void WaitAtTheGate(void* arg) {
    auto* gate = static_cast<Gate*>(arg);
    gate->entered = true;
    testsupport::WaitUntil([&] { return gate->open.load(); }, kWaitMs);
}

// A thread busy past the stop's limit is logged and left running with its
// record; the host process goes on, and the thread ends once its call does.
TEST_F(RenderProcessTest, AThreadThatDoesNotLeaveInTimeIsLeftRunning) {
    g_render_process_stop_wait_ms = 300;
    qiro_render_process* rp = qiro_render_process_init(&manager_);
    Gate gate;
    ASSERT_TRUE(tos::queue_user_apc(rp->thread, &WaitAtTheGate, &gate));
    ASSERT_TRUE(testsupport::WaitUntil([&] { return gate.entered.load(); }, kWaitMs));
    EXPECT_FALSE(qiro_render_process_uninit(rp));
    EXPECT_EQ(log_.Count("uninit render_process fail."), 1);
    EXPECT_EQ(log_.Count("qiro_render_process_uninit wait count[1]."), 1);
    gate.open = true;
    EXPECT_TRUE(testsupport::WaitUntil([&] { return rp->is_exited.load() != 0; }, kWaitMs));
}

class TrackedPresentation : public qiro_presentation {
public:
    explicit TrackedPresentation(std::atomic<bool>* gone) : gone_(gone) {}
    ~TrackedPresentation() override { *gone_ = true; }

private:
    std::atomic<bool>* gone_;
};

// Every queued call holds a reference: the presentation outlives the
// caller's own reference until the calls queued with it have run.
TEST_F(RenderProcessTest, QueuedCallsKeepTheirPresentationAlive) {
    qiro_render_process* rp = qiro_render_process_init(&manager_);
    Gate gate;
    ASSERT_TRUE(tos::queue_user_apc(rp->thread, &WaitAtTheGate, &gate));
    std::atomic<bool> gone{false};
    auto* p = new TrackedPresentation(&gone);
    p->qiro_code_format = 2;
    ASSERT_TRUE(qiro_render_queue(rp->thread, &qiro_opengl_uninit_texture_apc, p));
    AVFrame* frame = av_frame_alloc();
    frame->width = 16;
    frame->height = 16;
    frame->format = 5;  // AV_PIX_FMT_YUV444P
    ASSERT_EQ(av_frame_get_buffer(frame, 0), 0);
    render_data* data = render_data_new(p, rp->thread, frame, nullptr);
    EXPECT_EQ(data->width, 16u);
    ASSERT_TRUE(qiro_render_queue_draw(data));
    ASSERT_TRUE(qiro_render_queue(rp->thread, &qiro_opengl_uninit_apc, p));
    p->unref();
    EXPECT_FALSE(gone.load());
    gate.open = true;
    EXPECT_TRUE(testsupport::WaitUntil([&] { return gone.load(); }, kWaitMs));
    EXPECT_TRUE(qiro_render_process_uninit(rp));
    // Not set up: the picture is refused and released, the teardown succeeds.
    EXPECT_EQ(log_.Count("is not set up, picture not drawn"), 1);
    EXPECT_EQ(log_.Count("presentation->render == NULL, not inited!"), 1);
}

// A picture that cannot be queued is released at once with its reference.
TEST_F(RenderProcessTest, APictureTheThreadRefusesIsReleased) {
    std::atomic<bool> gone{false};
    auto* p = new TrackedPresentation(&gone);
    AVFrame* frame = av_frame_alloc();
    frame->width = 8;
    frame->height = 8;
    frame->format = 5;
    ASSERT_EQ(av_frame_get_buffer(frame, 0), 0);
    EXPECT_FALSE(qiro_render_queue_draw(render_data_new(p, nullptr, frame, nullptr)));
    EXPECT_FALSE(qiro_render_queue(nullptr, &qiro_opengl_init_apc, p));
    p->unref();
    EXPECT_TRUE(gone.load());
}

}  // namespace
