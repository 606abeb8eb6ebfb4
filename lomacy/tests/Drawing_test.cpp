// The hardware drawing mode on a bare X server: the drawing orders, surface
// bits and pipeline surfaces drawn into the session pixmap and reported to
// the invalid region, the end of an update painting the application windows,
// video frames, pointer shapes, bitmaps and glyphs; and the pixel formats.
#include <freerdp/codec/color.h>
#include <freerdp/codec/nsc.h>
#include <freerdp/codec/region.h>
#include <freerdp/codecs.h>
#include <freerdp/gdi/dc.h>
#include <freerdp/gdi/gdi.h>
#include <freerdp/settings.h>
#include <gtest/gtest.h>
#include <winpr/crt.h>
#include <winpr/stream.h>
#include <winpr/synch.h>

#include <cstdlib>
#include <cstring>
#include <algorithm>
#include <functional>
#include <map>
#include <vector>

#include "TestSupport.h"
#include "XSession.h"
#include "lomacy/ClientContext.h"
#include "xf_client.h"
#include "xf_gdi.h"
#include "xf_graphics.h"
#include "xf_surface.h"
#include "xf_window.h"

// After gtest, whose names Xlib's macros would take.
#include <X11/Xlib.h>

namespace {

constexpr int kWidth = 160;
constexpr int kHeight = 120;
constexpr uint32_t kRed = 0xFF0000;
constexpr uint32_t kGreen = 0x00FF00;
constexpr uint32_t kBlue = 0x0000FF;
// RDP colours of a 32-bit session: red in the low byte.
constexpr UINT32 kRdpRed = 0x0000FF;
constexpr UINT32 kRdpGreen = 0x00FF00;
constexpr UINT32 kRdpBlue = 0xFF0000;

std::vector<UINT32> g_acknowledged;

BOOL RecordAcknowledge(rdpContext*, UINT32 frameId) {
    g_acknowledged.push_back(frameId);
    return TRUE;
}

struct Rect {
    INT32 x, y, w, h;
    bool operator==(const Rect& o) const { return x == o.x && y == o.y && w == o.w && h == o.h; }
};

std::ostream& operator<<(std::ostream& out, const Rect& r) {
    return out << "(" << r.x << ", " << r.y << ", " << r.w << ", " << r.h << ")";
}

// Each case sets only the context's depth and invert flag and checks the format for the given
// alignment flag. At depth 24 the flag chooses between a padded 32-bit format and packed 24-bit
// pixels. Invert swaps the red and blue order in every case. Depth 16 and depth 15 each get their
// own format. Depth 8 falls back to the 32-bit padded formats.
TEST(PixelFormats, TheLocalFormatFollowsDepthInvertAndAlignment) {
    struct Case {
        int depth;
        BOOL invert, aligned;
        UINT32 format;
    } const cases[] = {
        {32, FALSE, TRUE, PIXEL_FORMAT_RGBA32}, {32, TRUE, TRUE, PIXEL_FORMAT_BGRA32},
        {24, FALSE, TRUE, PIXEL_FORMAT_RGBX32}, {24, TRUE, TRUE, PIXEL_FORMAT_BGRX32},
        {24, FALSE, FALSE, PIXEL_FORMAT_RGB24}, {24, TRUE, FALSE, PIXEL_FORMAT_BGR24},
        {16, TRUE, TRUE, PIXEL_FORMAT_RGB16},   {15, FALSE, TRUE, PIXEL_FORMAT_RGB15},
        {8, FALSE, TRUE, PIXEL_FORMAT_RGBX32},  {8, TRUE, FALSE, PIXEL_FORMAT_BGRX32},
    };
    // Only the context's fields are used, so no X display is opened for this test.
    testsupport::LomacyClientContext client;
    xf_context* xfc = client.get();
    for (const Case& c : cases) {
        xfc->depth = c.depth;
        xfc->invert = c.invert;
        EXPECT_EQ(xf_get_local_color_format(xfc, c.aligned), c.format)
            << c.depth << " invert " << c.invert << " aligned " << c.aligned;
    }
    // A null context gives 0 rather than any pixel format.
    EXPECT_EQ(xf_get_local_color_format(nullptr, TRUE), 0u);
}

// The first argument is the invert flag and the second the byte order, as the test name says. Each
// of the four combinations gives a different 32-bit format with alpha.
TEST(PixelFormats, CursorPixelsFollowInvertAndByteOrder) {
    EXPECT_EQ(xf_cursor_format(FALSE, FALSE), static_cast<UINT32>(PIXEL_FORMAT_RGBA32));
    EXPECT_EQ(xf_cursor_format(FALSE, TRUE), static_cast<UINT32>(PIXEL_FORMAT_ABGR32));
    EXPECT_EQ(xf_cursor_format(TRUE, FALSE), static_cast<UINT32>(PIXEL_FORMAT_BGRA32));
    EXPECT_EQ(xf_cursor_format(TRUE, TRUE), static_cast<UINT32>(PIXEL_FORMAT_ARGB32));
}

// The expected scanlines first pad width times bytes to `pad` bits, then round up to a multiple of
// 16 bytes. For example, 18 pixels of 3 bytes are 54 bytes, which pad to 56 at 32 bits and round
// to 64. Five one-byte pixels at an 8-bit pad stay 5 and become 16. 20 pixels of 4 bytes are
// already 80. A zero width stays 0.
TEST(PixelFormats, PipelineRowsArePaddedForWholeTiles) {
    struct Case {
        UINT32 width, bytes;
        int pad;
        UINT32 scanline;
    } const cases[] = {
        {16, 4, 32, 64},                   // a 1x1 surface's mapped width
        {20, 4, 32, 80}, {18, 3, 32, 64},  // 54 -> 56 (pad) -> 64
        {5, 1, 8, 16},   {0, 4, 32, 0},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(xf_gfx_scanline(c.width, c.bytes, c.pad), c.scanline)
            << c.width << "x" << c.bytes << " pad " << c.pad;
    }
}

// The frame is 64x48 in every case. A rectangle wholly inside is unchanged. One at (62, 46) keeps
// only 2x2 before the corner. A negative origin moves to 0 and loses as much width and height as
// it overhung: 4-2 by 4-3. A start at x = 64 lies outside, and so does a zero width. Sizes of the
// full 32-bit range, held in INT64, clip to the whole frame.
TEST(FrameClip, RectanglesAreCutToTheFrameBuffer) {
    struct Case {
        INT64 x, y, w, h;
        bool inside;
        xf_clip_rect out;
    } const cases[] = {
        {10, 10, 4, 4, true, {10, 10, 4, 4}},
        {62, 46, 4, 4, true, {62, 46, 2, 2}},
        {-2, -3, 4, 4, true, {0, 0, 2, 1}},
        {64, 0, 4, 4, false, {}},
        {0, 0, 0, 4, false, {}},
        {0, 0, 0xFFFFFFFFll, 0xFFFFFFFFll, true, {0, 0, 64, 48}},
    };
    for (const Case& c : cases) {
        // Zeroed so that a refused case leaves nothing stale behind.
        xf_clip_rect out{};
        // ASSERT stops the test before `out` is compared when the inside/outside answer is already
        // wrong.
        ASSERT_EQ(xf_clip_to_frame(c.x, c.y, c.w, c.h, 64, 48, &out), c.inside)
            << c.x << "," << c.y;
        if (c.inside) {
            EXPECT_EQ((Rect{out.x, out.y, out.width, out.height}),
                      (Rect{c.out.x, c.out.y, c.out.width, c.out.height}));
        }
    }
}

// A session context in the hardware mode on its own bare X server: the
// library's GDI stood in for by a frame buffer of kWidth x kHeight.
class DrawingTest : public ::testing::Test {
protected:
    // Builds a zeroed rdpGdi with a BGRX32 primary buffer of kWidth x kHeight and a zeroed
    // rdpUpdate whose only callback records acknowledgements, and attaches both to the context.
    // Then it opens the bare X display and creates the drawing resources. The primary pixmap
    // starts as the draw target. The DC's hwnd carries the invalid region the tests read.
    void SetUp() override {
        // The X screen, 320x240, is larger than the 160x120 frame.
        ASSERT_TRUE(x_.Start(testsupport::XSession::Bare(320, 240)));
        rdpContext* ctx = context();
        settings_ = client_.Settings();
        settings_->ColorDepth = 32;
        settings_->SoftwareGdi = FALSE;
        settings_->DesktopWidth = kWidth;
        settings_->DesktopHeight = kHeight;
        // Frame acknowledgement is off; the acknowledgement test turns it on per case.
        settings_->FrameAcknowledge = 0;
        // calloc leaves every other rdpGdi field zero, so suppressOutput starts FALSE.
        gdi_ = static_cast<rdpGdi*>(calloc(1, sizeof(rdpGdi)));
        gdi_->context = ctx;
        gdi_->width = kWidth;
        gdi_->height = kHeight;
        gdi_->dstFormat = PIXEL_FORMAT_BGRX32;
        gdi_->stride = kWidth * 4;
        gdi_->primary_buffer =
            static_cast<BYTE*>(_aligned_malloc(static_cast<size_t>(kWidth) * kHeight * 4, 16));
        memset(gdi_->primary_buffer, 0, static_cast<size_t>(kWidth) * kHeight * 4);
        ctx->gdi = gdi_;
        // Every update callback other than SurfaceFrameAcknowledge stays null.
        update_ = static_cast<rdpUpdate*>(calloc(1, sizeof(rdpUpdate)));
        update_->SurfaceFrameAcknowledge = RecordAcknowledge;
        ctx->update = update_;
        g_acknowledged.clear();

        ASSERT_TRUE(client_.OpenDisplay(x_.display()));
        client_.UseDefaultVisual();
        Display* d = xfc_->display;
        xfc_->scanlinePad = 32;
        xfc_->invert = TRUE;
        xfc_->useXThreads = TRUE;
        xfc_->workArea = {0, 0, 320, 240};
        // A 2x2 window that is never mapped; it only serves as the parent drawable for the pixmaps
        // and graphics contexts.
        xfc_->drawable = XCreateSimpleWindow(d, DefaultRootWindow(d), 0, 0, 2, 2, 0, 0, 0);
        XGCValues values{};
        // With graphics exposures off, copies in this GC produce no GraphicsExpose or NoExpose
        // events.
        values.graphics_exposures = False;
        xfc_->gc = XCreateGC(d, xfc_->drawable, GCGraphicsExposures, &values);
        // The pixmap is the frame's size at the visual's depth, and PixelOf reads it back.
        xfc_->primaryPixmap = XCreatePixmap(d, xfc_->drawable, kWidth, kHeight, xfc_->depth);
        xfc_->drawTarget = xfc_->primaryPixmap;
        // A depth-1 8x8 pixmap with its own GC, the size of an 8x8 brush pattern.
        xfc_->monoBitmap = XCreatePixmap(d, xfc_->drawable, 8, 8, 1);
        xfc_->monoGc = XCreateGC(d, xfc_->monoBitmap, 0, nullptr);
        // The DC supplies hwnd->invalid and hwnd->ninvalid, which Invalid reads and ClearInvalid
        // resets.
        xfc_->hdc = gdi_CreateDC(gdi_->dstFormat);
        // Every test starts from a black pixmap and an empty invalid region.
        ClearPrimary();
    }

    // A SetUp that failed at the X server assertion never allocated gdi_, so there is nothing to
    // free. Each later resource is checked on its own because SetUp may have stopped part way.
    void TearDown() override {
        if (gdi_ == nullptr) {
            return;
        }
        if (xfc_->hdc != nullptr) {
            gdi_DeleteDC(xfc_->hdc);
        }
        if (xfc_->display != nullptr) {
            for (GC gc : {xfc_->gc, xfc_->monoGc}) {
                if (gc != nullptr) {
                    XFreeGC(xfc_->display, gc);
                }
            }
        }
        // Only tests that called codecs_new have codecs to free.
        if (context()->codecs != nullptr) {
            codecs_free(context()->codecs);
        }
        _aligned_free(gdi_->primary_buffer);
        free(gdi_);
        free(update_);
    }

    // The rdpContext is embedded in the xf_context, so the two share one lifetime.
    rdpContext* context() { return &xfc_->common.context; }

    // Restores copy and solid fill before filling with pixel 0. Without this, a previous order's
    // GC state could leak into the clear. The GC foreground is left at 0.
    void ClearPrimary() {
        XSetFunction(xfc_->display, xfc_->gc, GXcopy);
        XSetFillStyle(xfc_->display, xfc_->gc, FillSolid);
        XSetForeground(xfc_->display, xfc_->gc, 0);
        XFillRectangle(xfc_->display, xfc_->primaryPixmap, xfc_->gc, 0, 0, kWidth, kHeight);
        ClearInvalid();
    }
    // Setting the null flag marks the region empty, and zeroing ninvalid drops the count of stored
    // rectangles.
    void ClearInvalid() {
        xfc_->hdc->hwnd->invalid->null = TRUE;
        xfc_->hdc->hwnd->ninvalid = 0;
    }
    // The invalid area, or nothing when it is empty.
    bool Invalid(Rect* r) const {
        // Only the bounding box x, y, w, h is compared, so separate rectangles read as their
        // union.
        const HGDI_RGN invalid = xfc_->hdc->hwnd->invalid;
        if (invalid->null) {
            return false;
        }
        *r = {invalid->x, invalid->y, invalid->w, invalid->h};
        return true;
    }
    // Reads one pixel through a 1x1 XGetImage. A failed read returns a value wider than 24 bits,
    // so it can match no masked expectation.
    uint32_t PixelOf(Drawable drawable, int x, int y) const {
        XImage* image = XGetImage(xfc_->display, drawable, x, y, 1, 1, AllPlanes, ZPixmap);
        if (image == nullptr) {
            return 0xDEADBEEF;
        }
        // The mask drops the bits above 24 that a 32-bit visual may carry.
        const uint32_t pixel = XGetPixel(image, 0, 0) & 0xFFFFFF;
        XDestroyImage(image);
        return pixel;
    }
    uint32_t Pixel(int x, int y) const { return PixelOf(xfc_->primaryPixmap, x, y); }
    // The graphics context is back at copy and solid fill between orders.
    bool GcAtRest() const {
        XGCValues v{};
        // Only the function and fill style are fetched, so other GC fields are not checked.
        XGetGCValues(xfc_->display, xfc_->gc, GCFunction | GCFillStyle, &v);
        return v.function == GXcopy && v.fill_style == FillSolid;
    }

    testsupport::XSession x_;
    testsupport::LomacyClientContext client_;
    // Initialised from client_, which is declared just above; the member order is what makes this
    // valid.
    xf_context* xfc_ = client_.get();
    rdpSettings* settings_ = nullptr;
    rdpGdi* gdi_ = nullptr;
    rdpUpdate* update_ = nullptr;
};

// RDP colours are read at the session's depth. At 32 bits red is in the low byte, so 0x0000FF
// becomes X red. At 24 bits 0xFF0000 becomes blue. At 16 bits 5-6-5 fields apply: 0xF800 is the
// red field and 0x07E0 the green. At 15 bits 5-5-5 fields apply: 0x7C00 is red and 0x001F blue.
// Depth 12 is refused.
TEST_F(DrawingTest, ColoursOfEachSessionDepthBecomeXPixels) {
    struct Case {
        UINT32 depth, color;
        bool ok;
        uint32_t pixel;
    } const cases[] = {
        {32, 0x0000FF, true, kRed}, {24, 0xFF0000, true, kBlue}, {16, 0xF800, true, kRed},
        {16, 0x07E0, true, kGreen}, {15, 0x7C00, true, kRed},    {15, 0x001F, true, kBlue},
        {12, 0x0000FF, false, 0},
    };
    for (const Case& c : cases) {
        settings_->ColorDepth = c.depth;
        XColor color{};
        // ASSERT stops the loop when success or failure differs, before a meaningless pixel is
        // compared.
        ASSERT_EQ(xf_convert_color(xfc_, c.color, &color), c.ok) << c.depth;
        if (c.ok) {
            EXPECT_EQ(color.pixel & 0xFFFFFF, c.pixel) << c.depth << " " << std::hex << c.color;
        }
    }
    // A null context with a null output is refused.
    EXPECT_FALSE(xf_convert_color(nullptr, 0, nullptr));
}

using Order = std::function<BOOL(rdpContext*)>;

// Brush bits: a one-bit pattern of a set left half, and an 8x8 red pattern
// of 32 bits a pixel.
const BYTE kHalfBits[8] = {0x0F, 0x0F, 0x0F, 0x0F, 0x0F, 0x0F, 0x0F, 0x0F};
// 256 bytes make 64 four-byte pixels. Byte 2 of each pixel is set, the red byte in B, G, R, X
// order, so the pattern reads back as X red. The fourth byte stays 0.
const std::vector<BYTE> kRedPattern = [] {
    std::vector<BYTE> bits(8 * 8 * 4, 0);
    for (size_t i = 0; i < bits.size(); i += 4) {
        bits[i + 2] = 0xFF;
    }
    return bits;
}();

// Back colour blue, fore colour green.
Order PatBlt(INT32 x, INT32 y, UINT32 rop, UINT32 style, UINT32 hatch = 0,
             const BYTE* bits = nullptr, UINT32 bpp = 1) {
    // Returns a deferred order so that the case table can be built first and each order run after
    // ClearPrimary. The size is always 8x8. `bits` is captured as a pointer, so it must outlive
    // the Order; kHalfBits and kRedPattern are globals.
    return [=](rdpContext* c) {
        PATBLT_ORDER o{};
        // Field order: left, top, width, height, ternary raster operation, back colour, fore
        // colour, then the brush.
        o = {x, y, 8, 8, rop, kRdpBlue, kRdpGreen, {}};
        o.brush.style = style;
        o.brush.hatch = hatch;
        o.brush.bpp = bpp;
        o.brush.data = const_cast<BYTE*>(bits);
        return xf_gdi_patblt(c, &o);
    };
}

// The pen is always red. bRop2 13 is the copy-pen binary operation used by most cases.
Order LineTo(INT32 x0, INT32 y0, INT32 x1, INT32 y1, UINT32 rop2) {
    return [=](rdpContext* c) {
        LINE_TO_ORDER o{};
        o.nXStart = x0;
        o.nYStart = y0;
        o.nXEnd = x1;
        o.nYEnd = y1;
        o.bRop2 = rop2;
        o.penColor = kRdpRed;
        return xf_gdi_line_to(c, &o);
    };
}

Order Polyline(std::vector<DELTA_POINT> deltas) {
    // The deltas are copied into the closure. The closure is mutable because the order takes a
    // non-const pointer to them.
    return [deltas](rdpContext* c) mutable {
        POLYLINE_ORDER o{};
        o.xStart = 5;
        o.yStart = 5;
        o.bRop2 = 13;
        o.penColor = kRdpGreen;
        // An empty vector gives zero deltas, which the case table expects to be refused.
        o.numDeltaEntries = static_cast<UINT32>(deltas.size());
        o.points = deltas.data();
        return xf_gdi_polyline(c, &o);
    };
}

// The triangle (60, 60), (70, 60), (70, 70); brushed with the red colour
// pattern of `patternBpp` bits a pixel, or a solid brush when that is 0.
Order Polygon(UINT32 fillMode, bool brushed, UINT32 patternBpp = 0) {
    return [=](rdpContext* c) {
        // The deltas are relative to the previous point: (60, 60) + (10, 0) = (70, 60), then + (0,
        // 10) = (70, 70).
        DELTA_POINT triangle[] = {{10, 0}, {0, 10}};
        if (brushed) {
            POLYGON_CB_ORDER o{};
            o.xStart = 60;
            o.yStart = 60;
            o.bRop2 = 13;
            o.fillMode = fillMode;
            o.numPoints = 2;
            o.points = triangle;
            if (patternBpp != 0) {
                // Style 3 is the pattern style, as in the PatBlt cases. Without a pattern depth
                // the brush stays zeroed as style 0, a solid brush, which the table expects to
                // draw nothing for this order.
                o.brush.style = 3;
                o.brush.bpp = patternBpp;
                o.brush.data = const_cast<BYTE*>(kRedPattern.data());
            }
            return xf_gdi_polygon_cb(c, &o);
        }
        POLYGON_SC_ORDER o{};
        o.xStart = 60;
        o.yStart = 60;
        o.bRop2 = 13;
        o.fillMode = fillMode;
        // The solid-colour variant fills with blue.
        o.brushColor = kRdpBlue;
        o.numPoints = 2;
        o.points = triangle;
        return xf_gdi_polygon_sc(c, &o);
    };
}

Order OpaqueRects(std::vector<DELTA_RECT> rects) {
    return [rects](rdpContext* c) {
        MULTI_OPAQUE_RECT_ORDER o{};
        o.color = kRdpRed;
        o.numRectangles = static_cast<UINT32>(rects.size());
        // The rectangles are copied into the order's own fixed array rather than referenced.
        std::copy(rects.begin(), rects.end(), o.rectangles);
        return xf_gdi_multi_opaque_rect(c, &o);
    };
}

// Expected invalid areas are inclusive bounding boxes. A line from x 10 to 4 covers 7 columns from
// 4. The polyline (5, 5) → (8, 5) → (8, 1) spans x 5..8 and y 1..5, giving 4x5. The triangle spans
// 60..70 both ways, giving 11x11: (68, 63) lies inside it and (61, 69) below the diagonal. The two
// opaque rectangles give 10..104, so 95x95, while (50, 50) between them stays black.
TEST_F(DrawingTest, OrdersDrawAndReportWhatTheyChanged) {
    struct Probe {
        int x, y;
        uint32_t pixel;
    };
    struct Case {
        const char* what;
        Order draw;
        BOOL result;
        bool invalid;
        Rect area;
        std::vector<Probe> probes;
    } const cases[] = {
        {"an opaque rectangle",
         [](rdpContext* c) {
             // Fields are left, top, width, height, colour. Columns 2..11 are painted, so (12, 7)
             // is the first column outside.
             OPAQUE_RECT_ORDER o{2, 3, 10, 5, kRdpRed};
             return xf_gdi_opaque_rect(c, &o);
         },
         TRUE,
         true,
         {2, 3, 10, 5},
         {{11, 7, kRed}, {12, 7, 0}}},
        {"a solid pattern copy",
         PatBlt(20, 20, 0xF0, 0),
         TRUE,
         true,
         {20, 20, 8, 8},
         {{27, 27, kGreen}}},
        {"a pattern blit of an unsupported operation",
         PatBlt(20, 20, 0x01, 0),
         FALSE,
         false,
         {},
         {{20, 20, 0}}},
        // Rows FF FF FF 00 ...: set bits take the fore colour, clear ones the back.
        {"a horizontal hatch",
         PatBlt(40, 8, 0xF0, 2, 0),
         TRUE,
         true,
         {40, 8, 8, 8},
         {{41, 10, kGreen}, {41, 11, kBlue}, {41, 12, kGreen}}},
        {"a hatch past the table", PatBlt(40, 8, 0xF0, 2, 6), FALSE, false, {}, {{41, 8, 0}}},
        {"an unknown brush style", PatBlt(40, 8, 0xF0, 7), FALSE, false, {}, {{41, 8, 0}}},
        // A one-bit pattern swaps the colours against a hatch.
        {"a one-bit pattern",
         PatBlt(40, 8, 0xF0, 3, 0, kHalfBits),
         TRUE,
         true,
         {40, 8, 8, 8},
         {{40, 8, kBlue}, {44, 8, kGreen}}},
        {"a colour pattern",
         PatBlt(40, 8, 0xF0, 3, 0, kRedPattern.data(), 32),
         TRUE,
         true,
         {40, 8, 8, 8},
         {{47, 15, kRed}}},
        {"a pattern without bits", PatBlt(40, 8, 0xF0, 3), FALSE, false, {}, {{40, 8, 0}}},
        {"a destination blit to white",
         [](rdpContext* c) {
             // Raster operation 0xFF fills white regardless of destination, as the probe at (7, 8)
             // expects.
             DSTBLT_ORDER o{5, 6, 3, 3, 0xFF};
             return xf_gdi_dstblt(c, &o);
         },
         TRUE,
         true,
         {5, 6, 3, 3},
         {{7, 8, 0xFFFFFF}}},
        {"a screen blit of an unsupported operation",
         [](rdpContext* c) {
             // The source position is (0, 0). Operation 0x01 is refused, so nothing is drawn and
             // nothing is reported.
             SCRBLT_ORDER o{5, 6, 3, 3, 0x01, 0, 0};
             return xf_gdi_scrblt(c, &o);
         },
         FALSE,
         false,
         {},
         {{5, 6, 0}}},
        {"a line drawn right to left",
         LineTo(10, 20, 4, 20, 13),
         TRUE,
         true,
         {4, 20, 7, 1},
         {{4, 20, kRed}, {10, 20, kRed}}},
        {"a line of an unsupported pen operation is still drawn",
         LineTo(0, 30, 5, 30, 0),
         TRUE,
         true,
         {0, 30, 6, 1},
         {{3, 30, kRed}}},
        {"a polyline of deltas",
         Polyline({{3, 0}, {0, -4}}),
         TRUE,
         true,
         {5, 1, 4, 5},
         {{8, 5, kGreen}, {8, 1, kGreen}}},
        {"a polyline without deltas", Polyline({}), FALSE, false, {}, {}},
        {"a solid polygon",
         Polygon(1, false),
         TRUE,
         true,
         {60, 60, 11, 11},
         {{68, 63, kBlue}, {61, 69, 0}}},
        {"a polygon of an unknown fill mode is still drawn",
         Polygon(9, false),
         TRUE,
         true,
         {60, 60, 11, 11},
         {{68, 63, kBlue}}},
        {"a brushed polygon of a solid brush draws nothing",
         Polygon(1, true),
         TRUE,
         false,
         {},
         {{68, 63, 0}}},
        {"a polygon of a colour pattern",
         Polygon(1, true, 32),
         TRUE,
         true,
         {60, 60, 11, 11},
         {{68, 63, kRed}, {61, 69, 0}}},
        // No pixmap can be made of bits the server sent in an unknown depth,
        // and none is handed to the X server.
        {"a polygon of a colour pattern of unknown depth",
         Polygon(1, true, 5),
         FALSE,
         false,
         {},
         {{68, 63, 0}}},
        {"rectangles in one order",
         OpaqueRects({{10, 10, 5, 5}, {100, 100, 5, 5}}),
         TRUE,
         true,
         {10, 10, 95, 95},
         {{104, 104, kRed}, {50, 50, 0}}},
        {"no rectangles in one order", OpaqueRects({}), TRUE, false, {}, {{10, 10, 0}}},
    };
    // Each case starts from a cleared pixmap and an empty invalid region, so areas and probes
    // never see an earlier case.
    for (const Case& c : cases) {
        ClearPrimary();
        EXPECT_EQ(c.draw(context()), c.result) << c.what;
        Rect area{};
        // ASSERT, because the area is only meaningful once presence matches.
        ASSERT_EQ(Invalid(&area), c.invalid) << c.what;
        if (c.invalid) {
            EXPECT_EQ(area, c.area) << c.what;
        }
        for (const Probe& p : c.probes) {
            EXPECT_EQ(Pixel(p.x, p.y), p.pixel) << c.what << " at " << p.x << "," << p.y;
        }
        // Every case, refused ones included, must leave the GC at copy and solid fill.
        EXPECT_TRUE(GcAtRest()) << c.what;
    }
}

// The bounds are inclusive: 10..19 is painted and 9 and 20 are not. Passing null bounds removes
// the clip, so the same 40x40 rectangle then reaches (30, 30).
TEST_F(DrawingTest, BoundsClipTheOrdersUntilRemoved) {
    rdpBounds bounds{10, 10, 19, 19};
    ASSERT_TRUE(xf_gdi_set_bounds(context(), &bounds));
    OPAQUE_RECT_ORDER o{0, 0, 40, 40, kRdpRed};
    ASSERT_TRUE(xf_gdi_opaque_rect(context(), &o));
    EXPECT_EQ(Pixel(9, 9), 0u);
    EXPECT_EQ(Pixel(10, 10), kRed);
    EXPECT_EQ(Pixel(19, 19), kRed);
    EXPECT_EQ(Pixel(20, 20), 0u);
    ASSERT_TRUE(xf_gdi_set_bounds(context(), nullptr));
    ASSERT_TRUE(xf_gdi_opaque_rect(context(), &o));
    EXPECT_EQ(Pixel(30, 30), kRed);
}

// Source rows bottom-up, one colour per row: row r of the picture (top down)
// is kRowColours[r].
std::vector<BYTE> BottomUpRows(int width, int height) {
    // Rows are emitted from the last picture row up to the first, so the buffer is bottom-up. Each
    // pixel is written as bytes B, G, R, 0xFF.
    static const uint32_t kRowColours[] = {kRed, kGreen, kBlue, 0x808080};
    std::vector<BYTE> data;
    for (int row = height - 1; row >= 0; row--) {
        // Rows cycle through the four colours, so row 3 of a 4-row picture is grey.
        const uint32_t c = kRowColours[row % 4];
        for (int x = 0; x < width; x++) {
            data.insert(data.end(), {static_cast<BYTE>(c), static_cast<BYTE>(c >> 8),
                                     static_cast<BYTE>(c >> 16), 0xFF});
        }
    }
    return data;
}

// A 4x4 picture at 32 bits needs 4*4*4 = 64 bytes, so 63 is refused. Codec 0 is accepted and codec
// 9 refused. (11, 11) reads grey, the picture's last row, which shows the rows were turned
// upright. At (158, 118) only a 2x2 corner fits, and (159, 119) is picture row 1, which is green.
// A destination wholly outside still succeeds but reports nothing.
TEST_F(DrawingTest, SurfaceBitsAreCheckedClippedAndTurnedUpright) {
    std::vector<BYTE> data = BottomUpRows(4, 4);
    struct Case {
        const char* what;
        UINT32 left, top, length;
        UINT16 codec;
        BOOL result;
        bool invalid;
        Rect area;
        int px, py;
        uint32_t pixel;
    } const cases[] = {
        {"one byte short", 8, 8, 63, 0, FALSE, false, {}, 8, 8, 0},
        {"whole", 8, 8, 64, 0, TRUE, true, {8, 8, 4, 4}, 8, 8, kRed},
        {"whole, its last row", 8, 8, 64, 0, TRUE, true, {8, 8, 4, 4}, 11, 11, 0x808080},
        {"past the frame's corner", kWidth - 2, kHeight - 2, 64, 0, TRUE, true,
         Rect{kWidth - 2, kHeight - 2, 2, 2}, kWidth - 1, kHeight - 1, kGreen},
        {"wholly outside the frame", kWidth + 10, 0, 64, 0, TRUE, false, {}, 0, 0, 0},
        {"of an unknown codec", 8, 8, 64, 9, FALSE, false, {}, 8, 8, 0},
    };
    for (const Case& c : cases) {
        ClearPrimary();
        // The GDI primary buffer is zeroed too, so no pixels of the previous case remain in it.
        memset(gdi_->primary_buffer, 0, static_cast<size_t>(kWidth) * kHeight * 4);
        SURFACE_BITS_COMMAND cmd{};
        cmd.destLeft = c.left;
        cmd.destTop = c.top;
        // Right and bottom are set as left and top plus the picture's size.
        cmd.destRight = c.left + 4;
        cmd.destBottom = c.top + 4;
        cmd.bmp.bpp = 32;
        cmd.bmp.codecID = c.codec;
        cmd.bmp.width = 4;
        cmd.bmp.height = 4;
        cmd.bmp.bitmapDataLength = c.length;
        cmd.bmp.bitmapData = data.data();
        EXPECT_EQ(xf_gdi_surface_bits(context(), &cmd), c.result) << c.what;
        Rect area{};
        ASSERT_EQ(Invalid(&area), c.invalid) << c.what;
        if (c.invalid) {
            EXPECT_EQ(area, c.area) << c.what;
        }
        EXPECT_EQ(Pixel(c.px, c.py), c.pixel) << c.what;
    }
}

// Each channel within a lossy codec's reach of the expected colour.
bool Near(uint32_t pixel, uint32_t expected) {
    // A channel may differ by up to 8 from the expected colour before the pixel counts as
    // different.
    for (int shift : {0, 8, 16}) {
        const int a = static_cast<int>((pixel >> shift) & 0xFF);
        const int b = static_cast<int>((expected >> shift) & 0xFF);
        if (std::abs(a - b) > 8) {
            return false;
        }
    }
    return true;
}

// A red 8x8 picture is encoded with the library's NSCodec encoder and decoded through the surface
// bits path at two destinations. Inside the frame the whole 8x8 is reported. At (156, 116) only a
// 4x4 corner fits. In both cases the pixel up and left of the destination stays black.
TEST_F(DrawingTest, NsCodecSurfaceBitsLandAtTheirDestinationAndAreClipped) {
    context()->codecs = codecs_new(context());
    ASSERT_NE(context()->codecs, nullptr);
    // The decoder is prepared for the frame's size before any command arrives.
    ASSERT_TRUE(
        freerdp_client_codecs_prepare(context()->codecs, FREERDP_CODEC_NSCODEC, kWidth, kHeight));
    // An 8x8 red picture, encoded as a server would.
    std::vector<BYTE> picture(8 * 8 * 4);
    for (size_t i = 0; i < picture.size(); i += 4) {
        // In BGRA order byte 2 is red and byte 3 alpha, so the picture is opaque red.
        picture[i + 2] = 0xFF;
        picture[i + 3] = 0xFF;
    }
    NSC_CONTEXT* encoder = nsc_context_new();
    ASSERT_NE(encoder, nullptr);
    ASSERT_TRUE(nsc_context_set_parameters(encoder, NSC_COLOR_FORMAT, PIXEL_FORMAT_BGRA32));
    ASSERT_TRUE(nsc_context_set_parameters(encoder, NSC_COLOR_LOSS_LEVEL, 1));
    // Colour loss level 1 with no chroma subsampling keeps the decoded red within Near's reach.
    ASSERT_TRUE(nsc_context_set_parameters(encoder, NSC_ALLOW_SUBSAMPLING, 0));
    ASSERT_TRUE(nsc_context_reset(encoder, 8, 8));
    wStream* s = Stream_New(nullptr, 65536);
    ASSERT_TRUE(nsc_compose_message(encoder, s, picture.data(), 8, 8, 8 * 4));
    // The encoded length is the stream position after composing the message.
    const size_t length = Stream_GetPosition(s);

    struct Case {
        const char* what;
        UINT32 left, top;
        Rect area;
        int px, py;
    } const cases[] = {
        {"inside", 100, 50, {100, 50, 8, 8}, 107, 57},
        {"past the frame's corner",
         kWidth - 4,
         kHeight - 4,
         {kWidth - 4, kHeight - 4, 4, 4},
         kWidth - 1,
         kHeight - 1},
    };
    for (const Case& c : cases) {
        ClearPrimary();
        SURFACE_BITS_COMMAND cmd{};
        cmd.destLeft = c.left;
        cmd.destTop = c.top;
        cmd.destRight = c.left + 8;
        cmd.destBottom = c.top + 8;
        cmd.bmp.bpp = 32;
        cmd.bmp.codecID = RDP_CODEC_ID_NSCODEC;
        cmd.bmp.width = 8;
        cmd.bmp.height = 8;
        cmd.bmp.bitmapDataLength = static_cast<UINT32>(length);
        cmd.bmp.bitmapData = Stream_Buffer(s);
        EXPECT_TRUE(xf_gdi_surface_bits(context(), &cmd)) << c.what;
        Rect area{};
        ASSERT_TRUE(Invalid(&area)) << c.what;
        EXPECT_EQ(area, c.area) << c.what;
        EXPECT_TRUE(Near(Pixel(c.left, c.top), kRed)) << c.what << std::hex << Pixel(c.left, c.top);
        EXPECT_TRUE(Near(Pixel(c.px, c.py), kRed)) << c.what;
        // The pixel diagonally before the destination checks that nothing was drawn outside it.
        EXPECT_EQ(Pixel(c.left - 1, c.top - 1), 0u) << c.what;
    }
    Stream_Free(s, TRUE);
    nsc_context_free(encoder);
}

// A begin marker sets frameBegin and an end marker clears it. The end acknowledges frame id 7 only
// when FrameAcknowledge is non-zero. Neither marker adds to the invalid region.
TEST_F(DrawingTest, TheEndOfAFrameIsAcknowledgedWhenTheSessionAsks) {
    struct Case {
        UINT32 acknowledge;
        std::vector<UINT32> sent;
    } const cases[] = {{0, {}}, {2, {7}}};
    for (const Case& c : cases) {
        g_acknowledged.clear();
        settings_->FrameAcknowledge = c.acknowledge;
        // Fields are the frame action, then the frame id.
        SURFACE_FRAME_MARKER marker{SURFACECMD_FRAMEACTION_BEGIN, 7};
        ASSERT_TRUE(xf_gdi_surface_frame_marker(context(), &marker));
        EXPECT_TRUE(xfc_->frameBegin);
        marker.frameAction = SURFACECMD_FRAMEACTION_END;
        ASSERT_TRUE(xf_gdi_surface_frame_marker(context(), &marker));
        EXPECT_FALSE(xfc_->frameBegin);
        EXPECT_EQ(g_acknowledged, c.sent) << c.acknowledge;
        Rect area{};
        EXPECT_FALSE(Invalid(&area));
    }
}

// A real window is registered in the application-window table. The end of an update copies the
// bounding box of the invalid region from the pixmap into it. The window's background is white, so
// unpainted pixels read 0xFFFFFF.
TEST_F(DrawingTest, TheEndOfAnUpdatePaintsTheBoundingRectangleIntoTheWindows) {
    Display* d = xfc_->display;
    xf_rail_table table;
    xfAppWindow window{};
    window.xfc = xfc_;
    window.width = kWidth;
    window.height = kHeight;
    window.surfaceId = 0xFFFFFFFF;
    window.handle = XCreateSimpleWindow(d, DefaultRootWindow(d), 0, 0, kWidth, kHeight, 0, 0,
                                        WhitePixelOfScreen(xfc_->screen));
    window.gc = XCreateGC(d, window.handle, 0, nullptr);
    XMapWindow(d, window.handle);
    // Waits until the window is viewable so that later reads from it return drawn contents.
    ASSERT_TRUE(testsupport::WaitUntil(
        [&] {
            XWindowAttributes a{};
            XGetWindowAttributes(d, window.handle, &a);
            return a.map_state == IsViewable;
        },
        20000));
    // The table maps a window id to the window; id 1 is arbitrary here.
    table.windows[1] = &window;
    xfc_->railWindows = &table;

    // Drawn where no order reported it: shown only inside the bounding box.
    XSetForeground(d, xfc_->gc, kGreen);
    // These squares are drawn straight into the pixmap, so no order reports them. (50, 50) lies
    // inside the 10..104 bounding box and is painted. (150, 5) lies outside it and the window
    // stays white there.
    XFillRectangle(d, xfc_->primaryPixmap, xfc_->gc, 50, 50, 2, 2);
    XFillRectangle(d, xfc_->primaryPixmap, xfc_->gc, 150, 5, 2, 2);
    OPAQUE_RECT_ORDER first{10, 10, 5, 5, kRdpRed};
    OPAQUE_RECT_ORDER second{100, 100, 5, 5, kRdpRed};
    ASSERT_TRUE(xf_gdi_opaque_rect(context(), &first));
    ASSERT_TRUE(xf_gdi_opaque_rect(context(), &second));

    // With output suppressed, end paint paints nothing and keeps the invalid region for a later
    // update.
    gdi_->suppressOutput = TRUE;
    ASSERT_TRUE(xf_hw_end_paint(context()));
    Rect area{};
    EXPECT_TRUE(Invalid(&area)) << "kept for a later update";
    EXPECT_EQ(PixelOf(window.handle, 10, 10), 0xFFFFFFu);

    gdi_->suppressOutput = FALSE;
    ASSERT_TRUE(xf_hw_end_paint(context()));
    EXPECT_FALSE(Invalid(&area));
    // After painting, both the region and its rectangle count are reset.
    EXPECT_EQ(xfc_->hdc->hwnd->ninvalid, 0);
    EXPECT_EQ(PixelOf(window.handle, 10, 10), kRed);
    EXPECT_EQ(PixelOf(window.handle, 104, 104), kRed);
    EXPECT_EQ(PixelOf(window.handle, 50, 50), kGreen);
    EXPECT_EQ(PixelOf(window.handle, 150, 5), 0xFFFFFFu);
    // Nothing changed since: nothing painted.
    XSetForeground(d, xfc_->gc, kBlue);
    // Blue goes into the pixmap with no order reporting it. With the invalid region empty, end
    // paint copies nothing, so the window keeps red.
    XFillRectangle(d, xfc_->primaryPixmap, xfc_->gc, 10, 10, 2, 2);
    ASSERT_TRUE(xf_hw_end_paint(context()));
    EXPECT_EQ(PixelOf(window.handle, 10, 10), kRed);

    // The table and window live on the stack, so the context drops its pointer before they go out
    // of scope.
    xfc_->railWindows = nullptr;
    table.windows.clear();
    XFreeGC(d, window.gc);
    XDestroyWindow(d, window.handle);
}

TEST_F(DrawingTest, BitmapsAreConvertedCopiedAndPainted) {
    auto* bitmap = static_cast<rdpBitmap*>(calloc(1, sizeof(xfBitmap)));
    bitmap->width = 4;
    bitmap->height = 4;
    bitmap->format = PIXEL_FORMAT_BGR24;  // not the visual's 32 bits a pixel
    bitmap->data = static_cast<BYTE*>(_aligned_malloc(4 * 4 * 3, 16));
    for (int i = 0; i < 16; i++) {
        // The bytes are B, G, R, so setting the first byte of each pixel makes the picture blue.
        bitmap->data[i * 3] = 0xFF;  // blue
        bitmap->data[i * 3 + 1] = 0;
        bitmap->data[i * 3 + 2] = 0;
    }
    ASSERT_TRUE(xf_Bitmap_New(context(), bitmap));
    // xf_Bitmap_New converts the bitmap to the GDI's destination format.
    EXPECT_EQ(bitmap->format, gdi_->dstFormat);

    MEMBLT_ORDER copy{};
    copy.nLeftRect = 30;
    copy.nTopRect = 30;
    copy.nWidth = 4;
    copy.nHeight = 4;
    // 0xCC copies the source unchanged (SRCCOPY).
    copy.bRop = 0xCC;
    copy.bitmap = bitmap;
    ASSERT_TRUE(xf_gdi_memblt(context(), &copy));
    EXPECT_EQ(Pixel(33, 33), kBlue);
    Rect area{};
    ASSERT_TRUE(Invalid(&area));
    EXPECT_EQ(area, (Rect{30, 30, 4, 4}));

    // With a brush the copy is the same under SRCCOPY; an unknown brush style
    // copies nothing.
    struct Brushed {
        UINT32 style;
        BOOL result;
        uint32_t pixel;
    } const brushed[] = {{0, TRUE, kBlue}, {3, TRUE, kBlue}, {7, FALSE, 0}};
    for (const Brushed& b : brushed) {
        ClearPrimary();
        MEM3BLT_ORDER copy3{};
        copy3.nLeftRect = 50;
        copy3.nTopRect = 30;
        copy3.nWidth = 4;
        copy3.nHeight = 4;
        copy3.bRop = 0xCC;
        copy3.brush.style = b.style;
        copy3.brush.bpp = 1;
        copy3.brush.data = const_cast<BYTE*>(kHalfBits);
        copy3.bitmap = bitmap;
        EXPECT_EQ(xf_gdi_mem3blt(context(), &copy3), b.result) << b.style;
        EXPECT_EQ(Pixel(53, 33), b.pixel) << b.style;
        EXPECT_TRUE(GcAtRest()) << b.style;
    }

    // Orders drawn into the bitmap are not reported.
    ClearPrimary();
    ClearInvalid();
    // Passing FALSE with a bitmap redirects drawing into the bitmap's pixmap. Drawing there adds
    // nothing to the invalid region.
    ASSERT_TRUE(xf_Bitmap_SetSurface(context(), bitmap, FALSE));
    OPAQUE_RECT_ORDER red{0, 0, 2, 2, kRdpRed};
    ASSERT_TRUE(xf_gdi_opaque_rect(context(), &red));
    EXPECT_FALSE(Invalid(&area));
    EXPECT_EQ(PixelOf(reinterpret_cast<xfBitmap*>(bitmap)->pixmap, 0, 0), kRed);
    // A null bitmap without the primary flag is refused. A null bitmap with TRUE selects the
    // primary pixmap again.
    EXPECT_FALSE(xf_Bitmap_SetSurface(context(), nullptr, FALSE));
    ASSERT_TRUE(xf_Bitmap_SetSurface(context(), nullptr, TRUE));
    EXPECT_EQ(xfc_->drawTarget, xfc_->primaryPixmap);

    // The edges are inclusive: 40..43 by 0..3 paints and reports 4x4 at (40, 0).
    bitmap->left = 40;
    bitmap->top = 0;
    bitmap->right = 43;
    bitmap->bottom = 3;
    ASSERT_TRUE(xf_Bitmap_Paint(context(), bitmap));
    EXPECT_EQ(Pixel(43, 3), kBlue);
    ASSERT_TRUE(Invalid(&area));
    EXPECT_EQ(area, (Rect{40, 0, 4, 4}));

    // Without a bitmap the copy is refused.
    copy.bitmap = nullptr;
    // With no bitmap attached, the copy is refused.
    EXPECT_FALSE(xf_gdi_memblt(context(), &copy));
    xf_Bitmap_Free(context(), bitmap);
}

TEST_F(DrawingTest, GlyphsAreStippledAtTheirCell) {
    // The glyph is 8 pixels wide and 2 rows high, one byte a row. cb = 1 covers only one row and
    // is refused; 2 is accepted.
    auto* glyph = static_cast<rdpGlyph*>(calloc(1, sizeof(xfGlyph)));
    glyph->cx = 8;
    glyph->cy = 2;
    glyph->cb = 1;  // two rows need two bytes
    glyph->aj = static_cast<BYTE*>(malloc(2));
    glyph->aj[0] = 0xF0;  // most significant bit leftmost
    glyph->aj[1] = 0x0F;
    EXPECT_FALSE(xf_Glyph_New(context(), glyph));
    glyph->cb = 2;
    ASSERT_TRUE(xf_Glyph_New(context(), glyph));

    // Set bits are painted in the first colour, red, and clear bits leave the black pixmap
    // untouched. In row 0 (0xF0) columns 60..63 are red and 64 is not. Row 1 (0x0F) is the
    // reverse.
    ASSERT_TRUE(xf_Glyph_BeginDraw(context(), 60, 60, 8, 2, kRdpRed, kRdpGreen, TRUE));
    // A source offset is not supported: logged, and the cell drawn at (x, y).
    ASSERT_TRUE(xf_Glyph_Draw(context(), glyph, 60, 60, 8, 2, 1, 0, TRUE));
    ASSERT_TRUE(xf_Glyph_EndDraw(context(), 60, 60, 8, 2, kRdpRed, kRdpGreen));
    EXPECT_EQ(Pixel(60, 60), kRed);
    EXPECT_EQ(Pixel(64, 60), 0u);
    EXPECT_EQ(Pixel(64, 61), kRed);
    EXPECT_EQ(Pixel(60, 61), 0u);
    Rect area{};
    ASSERT_TRUE(Invalid(&area));
    EXPECT_EQ(area, (Rect{60, 60, 8, 2}));

    // Depth 12 cannot be converted to a colour, so both begin and end are refused.
    settings_->ColorDepth = 12;
    EXPECT_FALSE(xf_Glyph_BeginDraw(context(), 60, 60, 8, 2, kRdpRed, kRdpGreen, TRUE));
    EXPECT_FALSE(xf_Glyph_EndDraw(context(), 60, 60, 8, 2, kRdpRed, kRdpGreen));
    xf_Glyph_Free(context(), glyph);
}

// A 2x2 pointer of opaque white pixels.
rdpPointer* NewPointer() {
    // Allocated at the size of xfPointer so that the drawing code can use its cursor fields. The
    // XOR mask is 2*2*4 = 16 bytes, all 0xFF. The AND mask is 4 zeroed bytes.
    auto* pointer = static_cast<rdpPointer*>(calloc(1, sizeof(xfPointer)));
    pointer->width = 2;
    pointer->height = 2;
    pointer->xorBpp = 32;
    pointer->lengthXorMask = 16;
    pointer->xorMaskData = static_cast<BYTE*>(malloc(16));
    memset(pointer->xorMaskData, 0xFF, 16);
    pointer->lengthAndMask = 4;
    pointer->andMaskData = static_cast<BYTE*>(calloc(1, 4));
    return pointer;
}

// The pointer's X resources are released first. The masks and struct belong to the test and are
// freed after.
void FreePointer(rdpContext* context, rdpPointer* pointer) {
    xf_Pointer_Free(context, pointer);
    free(pointer->xorMaskData);
    free(pointer->andMaskData);
    free(pointer);
}

// xf_cursors_made counts cursors created globally, so the test compares differences against
// `before`. Creating the pointer makes its first cursor. Setting it twice on one window at one
// size makes no new cursor. Doubling the scaled size with smart sizing adds a second cursor of
// width 2*2 = 4. A second SetNull reuses the invisible cursor.
TEST_F(DrawingTest, PointerShapesAreMadeOncePerSizeAndFollowTheCurrentWindow) {
    rdpPointer* pointer = NewPointer();
    auto* p = reinterpret_cast<xfPointer*>(pointer);
    const UINT32 before = xf_cursors_made();
    ASSERT_TRUE(xf_Pointer_New(context(), pointer));
    EXPECT_EQ(p->nCursors, 1u);

    // No current window: recorded, nothing defined.
    ASSERT_TRUE(xf_Pointer_Set(context(), pointer));
    // With no current window the pointer is only recorded as current.
    EXPECT_EQ(xfc_->pointer, p);

    xfAppWindow window{};
    window.handle =
        XCreateSimpleWindow(xfc_->display, DefaultRootWindow(xfc_->display), 0, 0, 10, 10, 0, 0, 0);
    xfc_->appWindow = &window;
    ASSERT_TRUE(xf_Pointer_Set(context(), pointer));
    ASSERT_TRUE(xf_Pointer_Set(context(), pointer));
    EXPECT_EQ(p->nCursors, 1u);
    EXPECT_EQ(xf_cursors_made(), before + 1);

    // At twice the size the pointer gets a second cursor.
    settings_->SmartSizing = TRUE;
    xfc_->scaledWidth = kWidth * 2;
    xfc_->scaledHeight = kHeight * 2;
    ASSERT_TRUE(xf_Pointer_Set(context(), pointer));
    EXPECT_EQ(p->nCursors, 2u);
    EXPECT_EQ(p->cursorWidths[1], 4u);
    settings_->SmartSizing = FALSE;

    // SetNull clears the current pointer, as SetDefault does later.
    ASSERT_TRUE(xf_Pointer_SetNull(context()));
    EXPECT_EQ(xfc_->pointer, nullptr);
    const UINT32 afterNull = xf_cursors_made();
    ASSERT_TRUE(xf_Pointer_SetNull(context()));
    EXPECT_EQ(xf_cursors_made(), afterNull) << "the invisible cursor is kept";

    ASSERT_TRUE(xf_Pointer_Set(context(), pointer));
    ASSERT_TRUE(xf_Pointer_SetDefault(context()));
    EXPECT_EQ(xfc_->pointer, nullptr);
    EXPECT_TRUE(xf_Pointer_SetPosition(context(), 5, 5));

    xfc_->appWindow = nullptr;
    FreePointer(context(), pointer);
    XDestroyWindow(xfc_->display, window.handle);
}

// The pipeline's surface table, as the channel keeps it.
struct FakePipeline {
    RdpgfxClientContext gfx{};
    std::map<UINT16, void*> surfaces;

    explicit FakePipeline(rdpGdi* gdi) {
        gfx.custom = gdi;
        gfx.handle = this;
        // The mutex is initialised here and deleted in the destructor.
        InitializeCriticalSection(&gfx.mux);
        gfx.SetSurfaceData = [](RdpgfxClientContext* c, UINT16 id, void* data) -> UINT {
            auto* self = static_cast<FakePipeline*>(c->handle);
            if (data == nullptr) {
                self->surfaces.erase(id);
            } else {
                self->surfaces[id] = data;
            }
            return CHANNEL_RC_OK;
        };
        gfx.GetSurfaceData = [](RdpgfxClientContext* c, UINT16 id) -> void* {
            auto* self = static_cast<FakePipeline*>(c->handle);
            auto it = self->surfaces.find(id);
            return it == self->surfaces.end() ? nullptr : it->second;
        };
        gfx.GetSurfaceIds = [](RdpgfxClientContext* c, UINT16** ids, UINT16* count) -> UINT {
            auto* self = static_cast<FakePipeline*>(c->handle);
            *count = static_cast<UINT16>(self->surfaces.size());
            *ids = static_cast<UINT16*>(calloc(self->surfaces.size() + 1, sizeof(UINT16)));
            UINT16 i = 0;
            for (const auto& entry : self->surfaces) {
                (*ids)[i++] = entry.first;
            }
            return CHANNEL_RC_OK;
        };
    }
    // Each xf_FreeSurface call clears its map entry through SetSurfaceData, as the deletion checks
    // in the surface test show. This loop depends on that to end.
    ~FakePipeline() {
        while (!surfaces.empty()) {
            RDPGFX_DELETE_SURFACE_PDU pdu{surfaces.begin()->first};
            xf_FreeSurface(&gfx, &pdu);
        }
        DeleteCriticalSection(&gfx.mux);
    }
    xfGfxSurface* Surface(UINT16 id) {
        auto it = surfaces.find(id);
        return it == surfaces.end() ? nullptr : static_cast<xfGfxSurface*>(it->second);
    }
    // A new XRGB surface of the given side; null when it was refused.
    xfGfxSurface* Create(UINT16 id, UINT32 side) {
        RDPGFX_CREATE_SURFACE_PDU create{id, static_cast<UINT16>(side), static_cast<UINT16>(side),
                                         GFX_PIXEL_FORMAT_XRGB_8888};
        return xf_CreateSurface(&gfx, &create) == CHANNEL_RC_OK ? Surface(id) : nullptr;
    }
};

// Without codecs, creation fails with CHANNEL_RC_NO_MEMORY and stores nothing. With codecs, a 1x1
// surface is mapped to a 16x16 tile: 16*4 = 64 bytes a row, with output target width 1. Only when
// the GDI format differs from BGRX32 does a stage buffer exist. An unlisted format value is
// refused and leaves no entry. Freeing a missing id still returns CHANNEL_RC_OK.
TEST_F(DrawingTest, PipelineSurfacesAreSizedForTilesAndRefuseUnknownFormats) {
    FakePipeline pipeline(gdi_);
    RDPGFX_CREATE_SURFACE_PDU create{1, 1, 1, GFX_PIXEL_FORMAT_XRGB_8888};
    EXPECT_EQ(xf_CreateSurface(&pipeline.gfx, &create), static_cast<UINT>(CHANNEL_RC_NO_MEMORY))
        << "no codecs";
    EXPECT_TRUE(pipeline.surfaces.empty());
    context()->codecs = codecs_new(context());
    ASSERT_NE(context()->codecs, nullptr);

    struct Case {
        UINT16 id;
        RDPGFX_PIXELFORMAT format;
        UINT32 gdiFormat;
        UINT status;
        bool stage;
    } const cases[] = {
        {1, GFX_PIXEL_FORMAT_XRGB_8888, PIXEL_FORMAT_BGRX32, CHANNEL_RC_OK, false},
        {2, GFX_PIXEL_FORMAT_ARGB_8888, PIXEL_FORMAT_BGRX32, CHANNEL_RC_OK, false},
        {3, GFX_PIXEL_FORMAT_XRGB_8888, PIXEL_FORMAT_RGBX32, CHANNEL_RC_OK, true},
        {4, 0x22, PIXEL_FORMAT_BGRX32, ERROR_INTERNAL_ERROR, false},
    };
    for (const Case& c : cases) {
        // Each case sets the GDI format before its surface is created; the stage depends on it.
        gdi_->dstFormat = c.gdiFormat;
        create = {c.id, 1, 1, c.format};
        ASSERT_EQ(xf_CreateSurface(&pipeline.gfx, &create), c.status) << c.id;
        xfGfxSurface* surface = pipeline.Surface(c.id);
        if (c.status != CHANNEL_RC_OK) {
            EXPECT_EQ(surface, nullptr) << c.id;
            continue;
        }
        ASSERT_NE(surface, nullptr) << c.id;
        EXPECT_EQ(surface->gdi.mappedWidth, 16u);
        EXPECT_EQ(surface->gdi.mappedHeight, 16u);
        EXPECT_EQ(surface->gdi.scanline, 64u);
        EXPECT_EQ(surface->gdi.outputTargetWidth, 1u);
        EXPECT_EQ(surface->stage != nullptr, c.stage) << c.id;
    }
    RDPGFX_DELETE_SURFACE_PDU remove{3};
    EXPECT_EQ(xf_FreeSurface(&pipeline.gfx, &remove), static_cast<UINT>(CHANNEL_RC_OK));
    EXPECT_EQ(pipeline.Surface(3), nullptr);
    remove.surfaceId = 77;  // none such: only the entry is cleared
    EXPECT_EQ(xf_FreeSurface(&pipeline.gfx, &remove), static_cast<UINT>(CHANNEL_RC_OK));
}

TEST_F(DrawingTest, PipelineOutputReachesTheSessionSurfaceAtItsOrigin) {
    context()->codecs = codecs_new(context());
    FakePipeline pipeline(gdi_);
    xfGfxSurface* surface = pipeline.Create(5, 8);
    ASSERT_NE(surface, nullptr);
    gdiGfxSurface& s = surface->gdi;
    for (UINT32 y = 0; y < 8; y++) {
        for (UINT32 x = 0; x < 8; x++) {
            // Rows are `scanline` bytes apart, 64 for this surface's 16-pixel tile width, not 8*4.
            BYTE* px = s.data + y * s.scanline + x * 4;
            px[0] = 0;
            px[1] = 0;
            px[2] = 0xFF;  // red, BGRX
        }
    }
    const RECTANGLE_16 all = {0, 0, 8, 8};
    // The whole 8x8 is marked invalid; updating the outputs consumes only marked areas.
    region16_union_rect(&s.invalidRegion, &s.invalidRegion, &all);

    // An unmapped surface is refused with ERROR_INTERNAL_ERROR.
    EXPECT_EQ(xf_UpdateSurfaceOutputs(&pipeline.gfx), static_cast<UINT>(ERROR_INTERNAL_ERROR))
        << "not mapped to the output";
    s.outputMapped = TRUE;
    s.outputOriginX = 20;
    s.outputOriginY = 30;
    // Suppressed output returns success without drawing.
    gdi_->suppressOutput = TRUE;
    EXPECT_EQ(xf_UpdateSurfaceOutputs(&pipeline.gfx), static_cast<UINT>(CHANNEL_RC_OK));
    EXPECT_EQ(Pixel(20, 30), 0u) << "output suppressed";
    gdi_->suppressOutput = FALSE;
    EXPECT_EQ(xf_UpdateSurfaceOutputs(&pipeline.gfx), static_cast<UINT>(CHANNEL_RC_OK));
    // The origin (20, 30) places the 8x8 picture over 20..27 and 30..37, so (28, 38) stays black.
    EXPECT_EQ(Pixel(20, 30), kRed);
    EXPECT_EQ(Pixel(27, 37), kRed);
    EXPECT_EQ(Pixel(28, 38), 0u);
    // The invalid region is emptied once it has been drawn.
    EXPECT_TRUE(region16_is_empty(&s.invalidRegion));
}

// The GDI format differs from BGRX32, so the surface gets a stage buffer. A 64x64 target makes a
// 16x16 surface four times larger. The invalid corner 8..16 then lands at 32..64, and (32, 32)
// must read as drawn.
TEST_F(DrawingTest, AScaledUpStagedSurfaceStaysInsideItsStage) {
    context()->codecs = codecs_new(context());
    gdi_->dstFormat = PIXEL_FORMAT_RGBX32;  // differs: a stage buffer
    FakePipeline pipeline(gdi_);
    xfGfxSurface* surface = pipeline.Create(6, 16);
    ASSERT_NE(surface, nullptr);
    ASSERT_NE(surface->stage, nullptr);
    gdiGfxSurface& s = surface->gdi;
    memset(s.data, 0xFF, static_cast<size_t>(s.scanline) * s.mappedHeight);
    s.outputMapped = TRUE;
    s.outputTargetWidth = 64;
    s.outputTargetHeight = 64;
    const RECTANGLE_16 corner = {8, 8, 16, 16};
    region16_union_rect(&s.invalidRegion, &s.invalidRegion, &corner);
    EXPECT_EQ(xf_UpdateSurfaceOutputs(&pipeline.gfx), static_cast<UINT>(CHANNEL_RC_OK));
    EXPECT_NE(Pixel(32, 32), 0u);
}

// Every case marks the same 8..16 corner invalid. Each case expects the region emptied, whether
// the output was drawn or refused. Targets or origins of UINT32_MAX exceed the signed range. An
// origin at INT32_MAX - 4 plus 16 rows ends past it. Only the first case draws: doubling 16 to 32
// puts the corner at 16..32, hence the final probe at (16, 16).
TEST_F(DrawingTest, AServerScaleOrOriginBeyondTheCoordinatesIsRefused) {
    context()->codecs = codecs_new(context());
    FakePipeline pipeline(gdi_);
    xfGfxSurface* surface = pipeline.Create(7, 16);
    ASSERT_NE(surface, nullptr);
    gdiGfxSurface& s = surface->gdi;
    memset(s.data, 0xFF, static_cast<size_t>(s.scanline) * s.mappedHeight);
    s.outputMapped = TRUE;

    struct Case {
        const char* what;
        UINT32 originX, originY, targetWidth, targetHeight;
        UINT status;
    } const cases[] = {
        {"a scale that fits", 0, 0, 32, 32, CHANNEL_RC_OK},
        {"the far edge past the signed range", 0, 0, UINT32_MAX, 16, ERROR_INTERNAL_ERROR},
        {"the bottom edge past the signed range", 0, 0, 16, UINT32_MAX, ERROR_INTERNAL_ERROR},
        {"an origin past the signed range", UINT32_MAX, 0, 16, 16, ERROR_INTERNAL_ERROR},
        {"an origin whose rectangle ends past it", 0, INT32_MAX - 4, 16, 16, ERROR_INTERNAL_ERROR},
    };
    for (const Case& c : cases) {
        s.outputOriginX = c.originX;
        s.outputOriginY = c.originY;
        s.outputTargetWidth = c.targetWidth;
        s.outputTargetHeight = c.targetHeight;
        const RECTANGLE_16 corner = {8, 8, 16, 16};
        region16_union_rect(&s.invalidRegion, &s.invalidRegion, &corner);
        EXPECT_EQ(xf_UpdateSurfaceOutputs(&pipeline.gfx), c.status) << c.what;
        EXPECT_TRUE(region16_is_empty(&s.invalidRegion)) << c.what;
    }
    EXPECT_NE(Pixel(16, 16), 0u) << "the scale that fits was drawn";
}

TEST_F(DrawingTest, VideoFramesStayOutOfTheSessionSurfaceUnlessScaled) {
    // Only `custom` is set, giving the video callbacks the xf_context.
    VideoClientContext video{};
    video.custom = xfc_;
    std::vector<BYTE> frame(4 * 4 * 4, 0);
    for (size_t i = 0; i < frame.size(); i += 4) {
        // Byte 2 of each four-byte pixel is the red byte.
        frame[i + 2] = 0xFF;  // red
    }
    // A 4x4 frame at destination (10, 10).
    VideoSurface* surface = xfVideoCreateSurface(&video, frame.data(), 10, 10, 4, 4);
    ASSERT_NE(surface, nullptr);
    ASSERT_TRUE(xfVideoShowSurface(&video, surface));
    // Without smart sizing, showing the frame leaves the pixmap black at its position.
    EXPECT_EQ(Pixel(10, 10), 0u);
    settings_->SmartSizing = TRUE;
    ASSERT_TRUE(xfVideoShowSurface(&video, surface));
    // With smart sizing on, the same frame reaches the pixmap.
    EXPECT_EQ(Pixel(10, 10), kRed);
    EXPECT_TRUE(xfVideoDeleteSurface(&video, surface));
}

}  // namespace
