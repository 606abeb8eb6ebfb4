// The work queue's order, waits and shutdown, and JPEG tiles drawn into a
// frame directly, through the row buffer, or refused.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "Mix264Enc.h"
#include "TestSupport.h"
#include "plz/common/jpeg_tile.h"
#include "plz/common/vorn_workqueue.h"

namespace {

// Collects the values that items ran with, in the order they ran. The mutex guards the vector
// against the worker thread.
struct Trace {
    std::mutex mutex;
    std::vector<intptr_t> order;
};

// Work item callback: the first argument is the Trace, the second an integer carried in the
// pointer.
void record(void* trace, void* value) {
    auto* t = static_cast<Trace*>(trace);
    std::lock_guard<std::mutex> lock(t->mutex);
    t->order.push_back(reinterpret_cast<intptr_t>(value));
}

}  // namespace

TEST(WorkQueue, WaitOnAnEmptyQueueReturnsAtOnce) {
    vorn_workqueue* wq = vorn_workqueue_new("slider_wq");
    ASSERT_NE(wq, nullptr);
    ASSERT_EQ(vorn_workqueue_start(wq), 0);
    // Waiting with nothing queued returns, and both wait and destroy accept null.
    vorn_workqueue_wait(wq);
    vorn_workqueue_wait(nullptr);
    vorn_workqueue_destroy(wq);
    vorn_workqueue_destroy(nullptr);
}

// Three items added before the worker runs: a started queue runs them in
// order before its wait returns; a queue destroyed unstarted runs them on
// the destroying thread.
TEST(WorkQueue, ItemsRunInTheOrderAdded) {
    for (const bool start : {true, false}) {
        SCOPED_TRACE(start ? "started" : "never started");
        vorn_workqueue* wq = vorn_workqueue_new("slider_wq");
        ASSERT_NE(wq, nullptr);
        Trace trace;
        for (intptr_t i = 1; i <= 3; ++i) {
            ASSERT_EQ(vorn_workqueue_add(wq, record, &trace, reinterpret_cast<void*>(i)), 0);
        }
        if (start) {
            ASSERT_EQ(vorn_workqueue_start(wq), 0);
            vorn_workqueue_wait(wq);
            std::lock_guard<std::mutex> lock(trace.mutex);
            EXPECT_EQ(trace.order, (std::vector<intptr_t>{1, 2, 3}));
        }
        vorn_workqueue_destroy(wq);
        // For the queue that was never started, this is the only check of the order.
        EXPECT_EQ(trace.order, (std::vector<intptr_t>{1, 2, 3}));
    }
    // Adding to a null queue fails with -1.
    EXPECT_EQ(vorn_workqueue_add(nullptr, record, nullptr, nullptr), -1);
}

TEST(WorkQueue, NameKeepsSixteenCharactersAndNullIsRefused) {
    EXPECT_EQ(vorn_workqueue_new(nullptr), nullptr);
    // A 20-character name keeps its first 16 characters.
    vorn_workqueue* wq = vorn_workqueue_new("abcdefghijklmnopqrst");
    ASSERT_NE(wq, nullptr);
    EXPECT_STREQ(wq->name, "abcdefghijklmnop");
    ASSERT_EQ(vorn_workqueue_start(wq), 0);
    vorn_workqueue_destroy(wq);
}

namespace {
// Frame row length in pixels, at 4 bytes a pixel.
constexpr int kStride = 100;

struct Frame {
    // 80 rows filled with 0x33, so any byte a decode writes outside the region shows up.
    std::vector<uint8_t> bytes = std::vector<uint8_t>(kStride * 80 * 4, 0x33);
    uint32_t at(int x, int y) const {
        uint32_t v;
        // Reads a pixel as a 32-bit value in host byte order.
        std::memcpy(&v, bytes.data() + (static_cast<size_t>(y) * kStride + x) * 4, 4);
        return v;
    }
};
}  // namespace

TEST(JpegTile, DrawsDirectlyThroughTheRowBufferOrNotAtAll) {
    ASSERT_TRUE(plumet::jpeg_available());
    const mix264enc::Image screen = mix264enc::make_screen(96, 96, mix264enc::Scene::kDesktop, 3);
    struct Case {
        const char* what;
        int tile_width, tile_height;
        int result;
    };
    // The region is 64×64. A tile as large or larger, whether wider (through the row buffer) or
    // taller (extra rows unread), draws only the region's 64×64 pixels. A tile smaller in either
    // dimension is refused.
    const Case cases[] = {
        {"tile of the region's size", 64, 64, 0},
        {"wider tile, row buffer", 72, 64, 0},
        {"higher tile, rows left unread", 64, 80, 0},
        {"lower tile", 64, 48, -1},
        {"narrower tile", 56, 64, -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const mix264enc::Image part = mix264enc::crop(screen, 0, 0, c.tile_width, c.tile_height);
        const std::vector<uint8_t> tile = mix264enc::jpeg_tile(part);
        Frame frame;
        const Frame before = frame;
        // The region's corner is pixel (5, 3), and the capacity passed is only what lies after it,
        // with rows kStride pixels apart.
        const size_t offset = (3 * kStride + 5) * 4;
        ASSERT_EQ(jpeg_decode_tile(tile.data(), tile.size(), frame.bytes.data() + offset,
                                   frame.bytes.size() - offset, kStride, 64, 64),
                  c.result);
        if (c.result != 0) {
            // A refused tile must leave the frame untouched.
            EXPECT_EQ(frame.bytes, before.bytes);
            continue;
        }
        const mix264enc::Image expected = mix264enc::jpeg_pixels(tile, 64, 64);
        // Scans everything right of and below the corner. Inside the region the low 24 bits must
        // match the expected decode, and every pixel outside it keeps 0x33333333.
        for (int y = 0; y < 80 - 3; ++y) {
            for (int x = 0; x < kStride - 5; ++x) {
                const uint32_t got = frame.at(x + 5, y + 3);
                if (x < 64 && y < 64) {
                    ASSERT_EQ(got & 0xffffff, expected.at(x, y)) << x << "," << y;
                } else {
                    ASSERT_EQ(got, 0x33333333u) << x << "," << y;
                }
            }
        }
    }
}

TEST(JpegTile, RefusesBadInputWithoutEndingTheProcess) {
    const std::vector<uint8_t> good =
        mix264enc::jpeg_tile(mix264enc::make_screen(16, 16, mix264enc::Scene::kNoise, 1));
    // Cut inside its tables.
    std::vector<uint8_t> cut(good.begin(), good.begin() + 100);
    std::vector<uint8_t> garbage(300, 0xAB);
    std::vector<uint8_t> out(64 * 64 * 4);
    // Garbage, a cut tile, null data, zero capacity and a stride of 8 (below the 16-pixel width)
    // are each refused with -1.
    EXPECT_EQ(jpeg_decode_tile(garbage.data(), garbage.size(), out.data(), out.size(), 64, 16, 16),
              -1);
    EXPECT_EQ(jpeg_decode_tile(cut.data(), cut.size(), out.data(), out.size(), 64, 16, 16), -1);
    EXPECT_EQ(jpeg_decode_tile(nullptr, 10, out.data(), out.size(), 64, 16, 16), -1);
    EXPECT_EQ(jpeg_decode_tile(good.data(), good.size(), out.data(), 0, 64, 16, 16), -1);
    EXPECT_EQ(jpeg_decode_tile(good.data(), good.size(), out.data(), out.size(), 8, 16, 16), -1);
    // Capacity for two rows only: the rest is not written.
    std::vector<uint8_t> two_rows(64 * 4 + 16 * 4, 0);
    EXPECT_EQ(
        jpeg_decode_tile(good.data(), good.size(), two_rows.data(), two_rows.size(), 64, 16, 16),
        0);
}

TEST(JpegTile, DumpPpmWritesTheHeaderAndThreeBytesAPixel) {
    testsupport::TempRoot dir;
    const std::string path = dir.path() + "/frame.ppm";
    const uint8_t pixels[] = {1, 2, 3, 9, 4, 5, 6, 9, 7, 8, 9, 9, 0, 0, 0, 0};
    // Width 1, height 2, stride 2 pixels. Row 0 takes pixel 0 (1, 2, 3) and row 1 takes pixel 2
    // (7, 8, 9), each without its fourth byte. Together with the 11-byte header "P6 1 2 255 " that
    // makes 17 bytes.
    ASSERT_EQ(dump_ppm(path.c_str(), pixels, 1, 2, 2), 0);
    EXPECT_EQ(testsupport::ReadFile(path), std::string("P6 1 2 255 \x01\x02\x03\x07\x08\x09", 17));
    // A path inside a directory that does not exist gives -1.
    EXPECT_EQ(dump_ppm((dir.path() + "/missing/x.ppm").c_str(), pixels, 1, 1, 1), -1);
}
