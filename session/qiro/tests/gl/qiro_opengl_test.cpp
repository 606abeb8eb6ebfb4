// The renderer drawn into real windows of a private Xvfb (GLX on llvmpipe),
// read back and compared with the colour formulas computed in the test.
#include <gtest/gtest.h>

#include <chrono>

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

class RendererTest : public XSuite {
protected:
    void SetUp() override {
        XSuite::SetUp();
        ResetFirstInit();
        g_pbo_cache_cnt = 2;
        manager_.screen_num = 1;
    }
    qiro_presentation* SetUpDisplay(int display, Layout layout, int width, int height) {
        return Display(&manager_, display, layout, width, height);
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

    qiro_manager manager_ = {};
    qirotest::LogCatcher log_;
};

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

namespace {

struct ResizeCase {
    const char* name;
    Layout layout;
    bool use_pbo;
};

class Resize : public RendererTest, public ::testing::WithParamInterface<ResizeCase> {};

// A stream setup with a new size makes the textures (and the ring) anew; the
// next pictures are drawn whole at that size.
TEST_P(Resize, NextPicturesAreDrawnAtTheNewSize) {
    const ResizeCase& c = GetParam();
    qiro_presentation* p = SetUpDisplay(0, c.layout, 64, 48);
    p->use_pbo = c.use_pbo ? 1 : 0;
    ASSERT_TRUE(qiro_opengl_init(p));
    const uint32_t small_ring = p->render->pbo_plane_size;
    // Each size has its own picture, so what a shrunk window keeps of the
    // last one cannot pass for the next.
    struct Step {
        int width, height, seed;
    };
    for (const Step& step : {Step{150, 86, 4}, Step{40, 30, 5}}) {
        const std::pair<int, int> size{step.width, step.height};
        ASSERT_TRUE(HostWindow(0)->Resize(size.first, size.second));
        p->qiro_width = static_cast<uint32_t>(size.first);
        p->qiro_height = static_cast<uint32_t>(size.second);
        qiro_opengl_init_texture(p);
        if (c.use_pbo) {
            EXPECT_EQ(p->render->pbo_plane_size,
                      qiro_pbo_plane_size(p->qiro_width, p->qiro_height, 0));
        }
        // GL takes a window's new size at a swap after the resize (the
        // first or, on a busy machine, a later one), so the same picture is
        // drawn again until the window shows it whole; a renderer that kept
        // the old size never gets there.
        AVFrame* frame = MakeFrame(c.layout, size.first, size.second, step.seed);
        ASSERT_NE(frame, nullptr);
        std::string first;
        int mismatches = -1;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kWaitMs);
        do {
            std::vector<uint32_t> pixels = DrawAndCapture(p, frame, size.first, size.second);
            first.clear();
            mismatches =
                CountMismatches(pixels, c.layout, size.first, size.second, step.seed, &first);
        } while (mismatches != 0 && std::chrono::steady_clock::now() < deadline);
        av_frame_free(&frame);
        EXPECT_EQ(mismatches, 0) << size.first << "x" << size.second << ": " << first;
    }
    if (c.use_pbo) {
        EXPECT_NE(p->render->pbo_plane_size, small_ring);
    }
    EXPECT_EQ(GlErrorLines(), 0);
    EXPECT_TRUE(qiro_opengl_uninit(p));
    p->unref();
}

INSTANTIATE_TEST_SUITE_P(Layouts, Resize,
                         ::testing::Values(ResizeCase{"Nv12", Layout::kNv12, false},
                                           ResizeCase{"Planar420", Layout::kPlanar420, false},
                                           ResizeCase{"Full444Ring", Layout::kFull444, true}),
                         [](const ::testing::TestParamInfo<ResizeCase>& info) {
                             return std::string(info.param.name);
                         });

TEST(PixelBufferSize, FollowsTheStreamWithinTheLimits) {
    struct Case {
        uint32_t width, height;
        int32_t max_texture;
        uint32_t bytes;
    } cases[] = {
        {1920, 1200, 16384, 1920 * 1216 + 47},  // the classic size, rows already aligned
        {1920, 1080, 16384, 1920 * 1088 + 47},  // whole macroblock rows: what the decoder writes
        {102, 58, 16384, 128 * 64 + 47},        // rows rounded up to 64, their count to 32
        {4096, 4096, 16384, 4096u * 4096 + 47},
        {4097, 64, 16384, 0},  // beyond the ring's own limit
        {64, 4097, 16384, 0},
        {2048, 64, 1024, 0},  // beyond the GL's texture limit
        {0, 64, 16384, 0},
        {64, 0, 16384, 0},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(qiro_pbo_plane_size(c.width, c.height, c.max_texture), c.bytes)
            << c.width << "x" << c.height << " limit " << c.max_texture;
    }
}

// Pictures that do not fit are refused before anything is uploaded: the
// window stays as it was and the ring does not move.
TEST_F(RendererTest, PicturesThatDoNotFitAreRefused) {
    qiro_presentation* p = SetUpDisplay(0, Layout::kFull444, 64, 48);
    p->use_pbo = 1;
    ASSERT_TRUE(qiro_opengl_init(p));
    AVFrame* good = MakeFrame(Layout::kFull444, 64, 48, 1);
    std::vector<uint32_t> before = DrawAndCapture(p, good, 64, 48);
    const int32_t r_index = p->render->r_index;

    AVFrame* wide = MakeFrame(Layout::kFull444, 1024, 48, 2);  // rows longer than a ring buffer row
    AVFrame* small = MakeFrame(Layout::kFull444, 32, 48, 3);   // smaller than the picture
    AVFrame* no_chroma = MakeFrame(Layout::kFull444, 64, 48, 4);
    no_chroma->data[2] = nullptr;
    for (AVFrame* frame : {wide, small, no_chroma}) {
        log_.Clear();
        EXPECT_EQ(qiro_opengl_display(p, frame, nullptr, 64, 48), -1);
        EXPECT_EQ(log_.Count("refused"), 1);
    }
    no_chroma->data[2] = no_chroma->buf[2] != nullptr ? no_chroma->buf[2]->data : nullptr;
    EXPECT_EQ(p->render->r_index, r_index);
    // A 4:2:0 picture on a 4:4:4 display is refused too.
    p->qiro_code_format = 1;
    EXPECT_EQ(qiro_opengl_display(p, good, nullptr, 64, 48), -1);
    p->qiro_code_format = 2;
    EXPECT_EQ(HostWindow(0)->Capture(), before);
    for (AVFrame* frame : {good, wide, small, no_chroma}) {
        av_frame_free(&frame);
    }
    EXPECT_TRUE(qiro_opengl_uninit(p));
    p->unref();
}

// No window from the host: the display is not started, the host goes on,
// and a later set-up with a window succeeds on the same record.
TEST_F(RendererTest, AHostWithoutAWindowLeavesTheDisplayNotStarted) {
    qiro_presentation* p = SetUpDisplay(0, Layout::kPlanar420, 64, 48);
    p->get_win_id = &NoWindow;
    EXPECT_FALSE(qiro_opengl_init(p));
    EXPECT_EQ(log_.Count("get win id failed!"), 1);
    EXPECT_EQ(p->render, qiro_opengl_record(0));
    EXPECT_EQ(p->glx_context, nullptr);
    AVFrame* frame = MakeFrame(Layout::kPlanar420, 64, 48, 1);
    EXPECT_EQ(qiro_opengl_display(p, frame, nullptr, 64, 48), -1);
    EXPECT_EQ(log_.Count("is not set up"), 1);

    p->get_win_id = &GetWinId;
    ASSERT_TRUE(qiro_opengl_init(p));
    std::vector<uint32_t> pixels = DrawAndCapture(p, frame, 64, 48);
    std::string first;
    EXPECT_EQ(CountMismatches(pixels, Layout::kPlanar420, 64, 48, 1, &first), 0) << first;
    av_frame_free(&frame);
    EXPECT_TRUE(qiro_opengl_uninit(p));
    // Torn down twice: the second finds nothing set up and succeeds.
    EXPECT_TRUE(qiro_opengl_uninit(p));
    EXPECT_EQ(log_.Count("presentation->render == NULL, not inited!"), 1);
    p->unref();
}

// The first set-ups of two screens are ordered by the process-wide flags:
// display 1 waits for display 0 to finish, display 0 for display 1 to begin.
TEST_F(RendererTest, FirstSetUpsOfTwoScreensWaitForEachOther) {
    ResetFirstInit(10, 5);
    manager_.screen_num = 2;
    qiro_presentation* second = SetUpDisplay(1, Layout::kFull444, 32, 32);
    qiro_presentation* first = SetUpDisplay(0, Layout::kFull444, 32, 32);
    // Display 1 alone: display 0 never finishes, so it waits all five rounds.
    ASSERT_TRUE(qiro_opengl_init(second));
    EXPECT_EQ(log_.Count("display_id[1],sleep 50 ms"), 1);
    EXPECT_EQ(g_opengl_first_init[1].load(), 0);
    // Display 1 has begun, so display 0 goes on at once.
    ASSERT_TRUE(qiro_opengl_init(first));
    EXPECT_EQ(log_.Count("display_id[0],sleep 0 ms"), 1);
    EXPECT_EQ(g_opengl_first_init[0].load(), 0);
    // Later set-ups never wait.
    log_.Clear();
    EXPECT_TRUE(qiro_opengl_uninit(second));
    ASSERT_TRUE(qiro_opengl_init(second));
    EXPECT_EQ(log_.Count("sleep"), 0);
    EXPECT_TRUE(qiro_opengl_uninit(second));
    EXPECT_TRUE(qiro_opengl_uninit(first));

    // One screen: display 0 does not wait for display 1.
    ResetFirstInit(10, 5);
    manager_.screen_num = 1;
    log_.Clear();
    ASSERT_TRUE(qiro_opengl_init(first));
    EXPECT_EQ(log_.Count("sleep"), 0);
    EXPECT_TRUE(qiro_opengl_uninit(first));
    // A first set-up that fails keeps its flag: the other display waits in full.
    ResetFirstInit(10, 5);
    manager_.screen_num = 2;
    first->get_win_id = &NoWindow;
    EXPECT_FALSE(qiro_opengl_init(first));
    EXPECT_EQ(g_opengl_first_init[0].load(), 1);
    log_.Clear();
    ASSERT_TRUE(qiro_opengl_init(second));
    EXPECT_EQ(log_.Count("display_id[1],sleep 50 ms"), 1);
    EXPECT_TRUE(qiro_opengl_uninit(second));
    EXPECT_TRUE(qiro_opengl_uninit(first));
    first->unref();
    second->unref();
}

}  // namespace
