// What the renderer tests share: padded synthetic frames, the colour
// formulas computed here on their own, and a display wired to a host window.
#pragma once

extern "C" {
#include <libavutil/frame.h>
#include <libavutil/pixfmt.h>
}

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "XHarness.h"
#include "qiro_manager.h"
#include "qiro_opengl_shader.h"
#include "qiro_presentation.h"

namespace qirogl {

enum class Layout { kNv12, kPlanar420, kFull444 };

// Sample values of the test pictures; chroma in steps of 4 so that the
// linear filter's quarter weights land on whole numbers.
inline uint8_t LumaAt(int x, int y, int seed) {
    return static_cast<uint8_t>(16 + (x * 7 + y * 13 + seed * 31) % 220);
}
inline uint8_t UAt(int x, int y, int seed) {
    return static_cast<uint8_t>(16 + 4 * ((x * 3 + y * 5 + seed * 7) % 56));
}
inline uint8_t VAt(int x, int y, int seed) {
    return static_cast<uint8_t>(16 + 4 * ((x * 5 + y * 3 + seed * 11) % 56));
}

// A frame whose rows are padded (row length above the width) and whose
// padding holds a value no picture sample has.
inline AVFrame* MakeFrame(Layout layout, int width, int height, int seed) {
    AVFrame* frame = av_frame_alloc();
    frame->width = width;
    frame->height = height;
    frame->format = layout == Layout::kNv12        ? AV_PIX_FMT_NV12
                    : layout == Layout::kPlanar420 ? AV_PIX_FMT_YUV420P
                                                   : AV_PIX_FMT_YUV444P;
    if (av_frame_get_buffer(frame, 64) != 0) {
        av_frame_free(&frame);
        return nullptr;
    }
    const int cw = layout == Layout::kFull444 ? width : width / 2;
    const int ch = layout == Layout::kFull444 ? height : height / 2;
    for (int y = 0; y < height; ++y) {
        uint8_t* row = frame->data[0] + y * frame->linesize[0];
        memset(row, 0xEE, frame->linesize[0]);
        for (int x = 0; x < width; ++x) {
            row[x] = LumaAt(x, y, seed);
        }
    }
    for (int y = 0; y < ch; ++y) {
        if (layout == Layout::kNv12) {
            uint8_t* row = frame->data[1] + y * frame->linesize[1];
            memset(row, 0xEE, frame->linesize[1]);
            for (int x = 0; x < cw; ++x) {
                row[2 * x] = UAt(x, y, seed);
                row[2 * x + 1] = VAt(x, y, seed);
            }
            continue;
        }
        uint8_t* u = frame->data[1] + y * frame->linesize[1];
        uint8_t* v = frame->data[2] + y * frame->linesize[2];
        memset(u, 0xEE, frame->linesize[1]);
        memset(v, 0xEE, frame->linesize[2]);
        for (int x = 0; x < cw; ++x) {
            u[x] = UAt(x, y, seed);
            v[x] = VAt(x, y, seed);
        }
    }
    return frame;
}

// A half-size plane (sample at(i, j)) read as the linear filter does at the
// centre of full-size pixel (x, y), edges clamped.
template <class At>
inline double Bilinear(const At& at, int x, int y, int width, int height) {
    const int cw = width / 2;
    const int ch = height / 2;
    const double s = (x + 0.5) / 2.0 - 0.5;
    const double t = (y + 0.5) / 2.0 - 0.5;
    const int s0 = static_cast<int>(std::floor(s));
    const int t0 = static_cast<int>(std::floor(t));
    const double fs = s - s0;
    const double ft = t - t0;
    auto c = [&](int i, int j) {
        return static_cast<double>(at(std::clamp(i, 0, cw - 1), std::clamp(j, 0, ch - 1)));
    };
    return (1 - ft) * ((1 - fs) * c(s0, t0) + fs * c(s0 + 1, t0)) +
           ft * ((1 - fs) * c(s0, t0 + 1) + fs * c(s0 + 1, t0 + 1));
}

inline double SampleHalf(uint8_t (*at)(int, int, int), int x, int y, int width, int height,
                         int seed) {
    return Bilinear([&](int i, int j) { return at(i, j, seed); }, x, y, width, height);
}

inline uint32_t ToRgb(double r, double g, double b) {
    auto q = [](double v) {
        return static_cast<uint32_t>(std::lround(std::clamp(v, 0.0, 1.0) * 255.0));
    };
    return (q(r) << 16) | (q(g) << 8) | q(b);
}

// The colour of pixel (x, y) as the display's program must make it.
inline uint32_t ExpectedPixel(Layout layout, int x, int y, int width, int height, int seed) {
    double Y = LumaAt(x, y, seed);
    double U = 0;
    double V = 0;
    if (layout == Layout::kFull444) {
        U = UAt(x, y, seed);
        V = VAt(x, y, seed);
    } else {
        U = SampleHalf(&UAt, x, y, width, height, seed);
        V = SampleHalf(&VAt, x, y, width, height, seed);
    }
    const double yn = Y / 255.0 - 0.0625;
    const double un = U / 255.0 - 0.5;
    const double vn = V / 255.0 - 0.5;
    if (layout == Layout::kNv12) {
        return ToRgb(yn + 1.13983 * vn, yn - 0.39465 * un - 0.58060 * vn, yn + 2.03211 * un);
    }
    return ToRgb(1.16438 * yn + 1.59602 * vn, 1.16438 * yn - 0.39177 * un - 0.81297 * vn,
                 1.16438 * yn + 2.01723 * un);
}

// How many pixels differ by more than one in any channel; the first is described.
inline int CountMismatches(const std::vector<uint32_t>& pixels, Layout layout, int width,
                           int height, int seed, std::string* first) {
    if (pixels.size() != static_cast<size_t>(width) * height) {
        *first = "captured " + std::to_string(pixels.size()) + " pixels";
        return width * height;
    }
    int bad = 0;
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
            const uint32_t got = pixels[static_cast<size_t>(y) * width + x];
            const uint32_t want = ExpectedPixel(layout, x, y, width, height, seed);
            bool off = false;
            for (int shift = 0; shift <= 16; shift += 8) {
                const int a = static_cast<int>((got >> shift) & 0xFF);
                const int b = static_cast<int>((want >> shift) & 0xFF);
                off |= std::abs(a - b) > 1;
            }
            if (off && bad++ == 0) {
                char text[128];
                snprintf(text, sizeof(text), "(%d,%d) got %06x want %06x", x, y, got, want);
                *first = text;
            }
        }
    }
    return bad;
}

// Like CountMismatches, for a picture given as a planar 4:2:0 or 4:4:4 frame
// drawn by the three-plane program, each channel within `tolerance`.
inline int CountFrameMismatches(const std::vector<uint32_t>& pixels, const AVFrame* frame,
                                bool chroma_half, int width, int height, int tolerance,
                                std::string* first) {
    if (pixels.size() != static_cast<size_t>(width) * height) {
        *first = "captured " + std::to_string(pixels.size()) + " pixels";
        return width * height;
    }
    auto plane = [&](int p, int x, int y) {
        return static_cast<double>(frame->data[p][y * frame->linesize[p] + x]);
    };
    auto chroma = [&](int p, int x, int y) {
        if (!chroma_half) {
            return plane(p, x, y);
        }
        return Bilinear([&](int i, int j) { return plane(p, i, j); }, x, y, width, height);
    };
    int bad = 0;
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
            const double yn = plane(0, x, y) / 255.0 - 0.0625;
            const double un = chroma(1, x, y) / 255.0 - 0.5;
            const double vn = chroma(2, x, y) / 255.0 - 0.5;
            const uint32_t want =
                ToRgb(1.16438 * yn + 1.59602 * vn, 1.16438 * yn - 0.39177 * un - 0.81297 * vn,
                      1.16438 * yn + 2.01723 * un);
            const uint32_t got = pixels[static_cast<size_t>(y) * width + x];
            bool off = false;
            for (int shift = 0; shift <= 16; shift += 8) {
                off |= std::abs(static_cast<int>((got >> shift) & 0xFF) -
                                static_cast<int>((want >> shift) & 0xFF)) > tolerance;
            }
            if (off && bad++ == 0) {
                char text[128];
                snprintf(text, sizeof(text), "(%d,%d) got %06x want %06x", x, y, got, want);
                *first = text;
            }
        }
    }
    return bad;
}

// The host's windows, one per display id, for the callbacks.
inline testsupport::XHostWindow*& HostWindow(int display) {
    static testsupport::XHostWindow* windows[2] = {nullptr, nullptr};
    return windows[display];
}
inline uint64_t GetWinId(uint8_t display) {
    return display < 2 && HostWindow(display) != nullptr ? HostWindow(display)->id() : 0;
}
inline uint64_t NoWindow(uint8_t) {
    return 0;
}
inline int32_t GetMonitorSize(uint8_t display, uint32_t* width, uint32_t* height) {
    if (display < 2 && HostWindow(display) != nullptr) {
        *width = static_cast<uint32_t>(HostWindow(display)->width());
        *height = static_cast<uint32_t>(HostWindow(display)->height());
    }
    return 0;
}

// A presentation of the display whose layout and size are given.
inline qiro_presentation* NewPresentation(qiro_manager* manager, int display, Layout layout,
                                          int width, int height) {
    auto* p = new qiro_presentation;
    p->qiro_display_id = static_cast<uint32_t>(display);
    p->manager = manager;
    p->qiro_code_format = layout == Layout::kFull444 ? 2 : 1;
    p->is_use_nv12_gl = layout == Layout::kNv12 ? 1 : 0;
    p->is_420_soft = layout == Layout::kPlanar420 ? 1 : 0;
    p->qiro_width = static_cast<uint32_t>(width);
    p->qiro_height = static_cast<uint32_t>(height);
    p->get_win_id = &GetWinId;
    p->get_monitor_w_h = &GetMonitorSize;
    return p;
}

// The renderer's process-wide start state, with first set-ups that wait
// `steps` rounds of `step_ms`.
inline void ResetFirstInit(int step_ms = 30, int steps = 100) {
    g_opengl_first_init[0] = 1;
    g_opengl_first_init[1] = 1;
    g_opengl_first_init_wait_ms = step_ms;
    g_opengl_first_init_wait_count = steps;
}

// Tests of one binary share one Xvfb; each test's host windows go with it.
class XSuite : public ::testing::Test {
protected:
    static void SetUpTestSuite() { server_ = new testsupport::XServer; }
    static void TearDownTestSuite() {
        delete server_;
        server_ = nullptr;
    }
    void SetUp() override { ASSERT_EQ(server_->error(), ""); }
    void TearDown() override {
        for (int d = 0; d < 2; ++d) {
            delete HostWindow(d);
            HostWindow(d) = nullptr;
        }
    }
    // The host window of the display and a presentation drawing into it.
    qiro_presentation* Display(qiro_manager* manager, int display, Layout layout, int width,
                               int height) {
        HostWindow(display) = new testsupport::XHostWindow(width, height);
        EXPECT_TRUE(HostWindow(display)->ok());
        return NewPresentation(manager, display, layout, width, height);
    }

    static inline testsupport::XServer* server_ = nullptr;
};

}  // namespace qirogl
