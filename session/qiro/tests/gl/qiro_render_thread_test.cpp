// Both displays drawn by one render thread through queued calls, each into
// its own window with its own context.
#include <gtest/gtest.h>

#include "QiroTestUtil.h"
#include "RenderTestUtil.h"
#include "qiro_render_process.h"

using namespace qirogl;

namespace {

constexpr int kWaitMs = 30000;

class RenderThreadTest : public XSuite {
protected:
    void SetUp() override {
        XSuite::SetUp();
        // Both first set-ups run one after the other here, so the first waits
        // for the other in full: five short rounds.
        ResetFirstInit(10, 5);
        manager_.screen_num = 2;
        manager_.is_queue_render = 1;
        rp_ = qiro_render_process_init(&manager_);
        manager_.render_process = rp_;
    }
    void TearDown() override {
        EXPECT_TRUE(qiro_render_process_uninit(rp_));
        XSuite::TearDown();
    }
    qiro_presentation* Display(int display, Layout layout, int width, int height) {
        qiro_presentation* p = XSuite::Display(&manager_, display, layout, width, height);
        p->is_queue_render = 1;
        return p;
    }
    void QueueDraw(qiro_presentation* p, Layout layout, int seed) {
        AVFrame* frame = MakeFrame(layout, static_cast<int>(p->qiro_width),
                                   static_cast<int>(p->qiro_height), seed);
        ASSERT_TRUE(qiro_render_queue_draw(render_data_new(p, rp_->thread, frame, nullptr)));
    }

    qiro_manager manager_ = {};
    qiro_render_process* rp_ = nullptr;
    qirotest::LogCatcher log_;
};

TEST_F(RenderThreadTest, TwoDisplaysAreDrawnByOneThread) {
    qiro_presentation* first = Display(0, Layout::kFull444, 96, 40);
    first->use_pbo = 1;
    qiro_presentation* second = Display(1, Layout::kNv12, 70, 52);
    ASSERT_TRUE(qiro_render_queue(rp_->thread, &qiro_opengl_init_apc, first));
    ASSERT_TRUE(qiro_render_queue(rp_->thread, &qiro_opengl_init_apc, second));
    // Each frame makes its display's context current first: pictures of the
    // two displays alternate and each lands in its own window.
    for (int seed = 0; seed < 3; ++seed) {
        HostWindow(0)->ResetDamage();
        HostWindow(1)->ResetDamage();
        QueueDraw(first, Layout::kFull444, seed);
        QueueDraw(second, Layout::kNv12, seed + 10);
        ASSERT_TRUE(HostWindow(0)->WaitDamage(kWaitMs));
        ASSERT_TRUE(HostWindow(1)->WaitDamage(kWaitMs));
        // Waits for the thread to have finished both draws.
        ASSERT_TRUE(testsupport::WaitUntil(
            [&] { return tos::get_user_queue_apc_size(rp_->thread) == 0; }, kWaitMs));
        std::string where;
        EXPECT_EQ(CountMismatches(HostWindow(0)->Capture(), Layout::kFull444, 96, 40, seed, &where),
                  0)
            << "display 0, picture " << seed << ": " << where;
        EXPECT_EQ(
            CountMismatches(HostWindow(1)->Capture(), Layout::kNv12, 70, 52, seed + 10, &where), 0)
            << "display 1, picture " << seed << ": " << where;
    }
    // The first set-up on the thread waited for the other in full.
    EXPECT_EQ(log_.Count("display_id[0],sleep 50 ms"), 1);
    ASSERT_TRUE(qiro_render_queue(rp_->thread, &qiro_opengl_uninit_apc, first));
    ASSERT_TRUE(qiro_render_queue(rp_->thread, &qiro_opengl_uninit_apc, second));
    first->unref();
    second->unref();
    EXPECT_TRUE(qiro_render_process_uninit(rp_));
    rp_ = nullptr;
    EXPECT_EQ(log_.Count("qiro_opengl_unint seccuss"), 2);
    EXPECT_EQ(log_.Count("failed!"), 0);
}

// A display whose set-up failed still gets its pictures, each refused and
// released, while the thread keeps drawing the other display.
TEST_F(RenderThreadTest, ADisplayWithoutSetUpDoesNotStopTheOther) {
    qiro_presentation* first = Display(0, Layout::kPlanar420, 64, 32);
    qiro_presentation* second = Display(1, Layout::kPlanar420, 64, 32);
    second->get_win_id = &NoWindow;
    ASSERT_TRUE(qiro_render_queue(rp_->thread, &qiro_opengl_init_apc, second));
    ASSERT_TRUE(qiro_render_queue(rp_->thread, &qiro_opengl_init_apc, first));
    HostWindow(0)->ResetDamage();
    QueueDraw(second, Layout::kPlanar420, 1);
    QueueDraw(first, Layout::kPlanar420, 2);
    ASSERT_TRUE(HostWindow(0)->WaitDamage(kWaitMs));
    ASSERT_TRUE(testsupport::WaitUntil(
        [&] { return tos::get_user_queue_apc_size(rp_->thread) == 0; }, kWaitMs));
    std::string where;
    EXPECT_EQ(CountMismatches(HostWindow(0)->Capture(), Layout::kPlanar420, 64, 32, 2, &where), 0)
        << where;
    EXPECT_EQ(log_.Count("qiro_opengl_init failed!"), 1);
    EXPECT_EQ(log_.Count("qiro_display_id[1] is not set up, picture not drawn"), 1);
    ASSERT_TRUE(qiro_render_queue(rp_->thread, &qiro_opengl_uninit_apc, first));
    ASSERT_TRUE(qiro_render_queue(rp_->thread, &qiro_opengl_uninit_apc, second));
    first->unref();
    second->unref();
}

}  // namespace
