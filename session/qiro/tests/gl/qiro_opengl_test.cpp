// The renderer drawn into real windows of a private Xvfb (GLX on llvmpipe),
// read back and compared with the colour formulas computed in the test.
#include <gtest/gtest.h>

#include "QiroTestUtil.h"
#include "RenderTestUtil.h"

using namespace qirogl;

namespace {

constexpr int kWaitMs = 30000;

// Drained GL errors; glewInit's own result is logged as err=0.
int GlErrorLines() {
    std::lock_guard<std::mutex> lock(qirotest::LinesMutex());
    int n = 0;
    for (const std::string& line : qirotest::Lines()) {
        size_t at = line.find("err=");
        n += at != std::string::npos && line.compare(at, 5, "err=0") != 0 ? 1 : 0;
    }
    return n;
}

class RendererTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { server_ = new testsupport::XServer; }
    static void TearDownTestSuite() {
        delete server_;
        server_ = nullptr;
    }
    void SetUp() override {
        ASSERT_EQ(server_->error(), "");
        ResetFirstInit();
        g_pbo_cache_cnt = 2;
        manager_.screen_num = 1;
    }
    void TearDown() override {
        for (int d = 0; d < 2; ++d) {
            delete HostWindow(d);
            HostWindow(d) = nullptr;
        }
    }
    // Opens the host window of the display and sets the display up on it.
    qiro_presentation* SetUpDisplay(int display, Layout layout, int width, int height) {
        HostWindow(display) = new testsupport::XHostWindow(width, height);
        EXPECT_TRUE(HostWindow(display)->ok());
        qiro_presentation* p = NewPresentation(&manager_, display, layout, width, height);
        return p;
    }
    // Draws the frame and returns what the window then shows.
    std::vector<uint32_t> DrawAndCapture(qiro_presentation* p, AVFrame* frame, int width,
                                         int height, int32_t* result = nullptr) {
        testsupport::XHostWindow* window = HostWindow(static_cast<int>(p->qiro_display_id));
        window->ResetDamage();
        int32_t r = qiro_opengl_display(p, frame, nullptr, static_cast<uint32_t>(width),
                                        static_cast<uint32_t>(height));
        if (result != nullptr) {
            *result = r;
        }
        EXPECT_TRUE(window->WaitDamage(kWaitMs));
        return window->Capture();
    }

    static testsupport::XServer* server_;
    qiro_manager manager_ = {};
    qirotest::LogCatcher log_;
};

testsupport::XServer* RendererTest::server_ = nullptr;

struct LayoutCase {
    const char* name;
    Layout layout;
    bool use_pbo;
    bool pbo_after;
};

class EachLayout : public RendererTest, public ::testing::WithParamInterface<LayoutCase> {};

// Width 102 pads every plane's rows (row lengths are multiples of 64).
TEST_P(EachLayout, DrawsPaddedFramesWithItsColourFormula) {
    const LayoutCase& c = GetParam();
    const int width = 102;
    const int height = 58;
    qiro_presentation* p = SetUpDisplay(0, c.layout, width, height);
    p->use_pbo = c.use_pbo ? 1 : 0;
    p->pbo_position_after = c.pbo_after ? 1 : 0;
    ASSERT_TRUE(qiro_opengl_init(p));
    ASSERT_EQ(p->render, qiro_opengl_record(0));
    EXPECT_EQ(p->render->pbo_init, c.use_pbo ? 1u : 0u);
    // Three pictures, so that a two-slot ring wraps.
    for (int seed = 0; seed < 3; ++seed) {
        AVFrame* frame = MakeFrame(c.layout, width, height, seed);
        ASSERT_NE(frame, nullptr);
        ASSERT_GT(frame->linesize[0], width);
        int32_t result = -1;
        std::vector<uint32_t> pixels = DrawAndCapture(p, frame, width, height, &result);
        av_frame_free(&frame);
        EXPECT_EQ(result, 0);
        std::string first;
        EXPECT_EQ(CountMismatches(pixels, c.layout, width, height, seed, &first), 0)
            << c.name << " picture " << seed << ": " << first;
        if (c.use_pbo) {
            // One slot per picture: 1, 2, then wrapped to the first slot again.
            EXPECT_EQ(p->render->r_index, seed % 2 + 1) << "after picture " << seed;
        }
    }
    EXPECT_TRUE(qiro_opengl_uninit(p));
    EXPECT_EQ(p->render, nullptr);
    EXPECT_EQ(GlErrorLines(), 0) << "no GL error was drained";
    p->unref();
}

INSTANTIATE_TEST_SUITE_P(
    Layouts, EachLayout,
    ::testing::Values(LayoutCase{"Nv12", Layout::kNv12, false, false},
                      LayoutCase{"Planar420", Layout::kPlanar420, false, false},
                      LayoutCase{"Full444", Layout::kFull444, false, false},
                      LayoutCase{"Full444RingRemappedBeforeTheDraw", Layout::kFull444, true, false},
                      LayoutCase{"Full444RingRemappedAfterTheSwap", Layout::kFull444, true, true}),
    [](const ::testing::TestParamInfo<LayoutCase>& info) { return std::string(info.param.name); });

}  // namespace
