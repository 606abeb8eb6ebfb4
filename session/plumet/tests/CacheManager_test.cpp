// The decoder manager through its exports: whole sessions of the test
// encoder's mixed updates compared frame by frame at several thread counts,
// the manager's limits, the region cache's allocator and refusals of
// malformed updates.
// The corvel test host's plumet mode joins these sessions when the host lands.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "Mix264Enc.h"
#include "plz/common/mix264_log.h"
#include "plz/decoder/cache_manager.h"
#include "plz/decoder/mix264.h"

using mix264enc::LeBytes;
using mix264enc::MixStream;
using mix264enc::MixUpdate;
using plumet::cache_node;

namespace {

// Drives the decoder's cache manager through its exported calls and checks the results against the
// test encoder's recorded sessions or against hand-built updates: frames, reported rectangles,
// pool records and log lines. The Manager fixture owns one manager together with its frame buffer,
// rectangle array and optional host memory, and passes one framed block per call to
// mix264_do_slider_cache. The LeBytes helpers (save_update, lossless, region, slices, refresh)
// build little-endian update bodies, and the fixture's MixStream frames them. A log callback
// installed in SetUp collects logged lines under a mutex, so tests can assert on refusal messages.
// pool_of and state_of turn pool records and last-frame slots into plain values, so two managers,
// or one manager before and after a refused update, can be compared.
std::mutex g_log_mutex;
std::vector<std::string> g_log;

// Log callback given to mix264_init_log; formats into a 512-byte buffer, so longer messages are
// truncated, and stores the level followed by the text. The lock is needed because managers with
// several threads may log concurrently.
int capture(int level, const char*, int, const char*, const char*, const char* format, ...) {
    char text[512];
    va_list args;
    va_start(args, format);
    vsnprintf(text, sizeof text, format, args);
    va_end(args);
    std::lock_guard<std::mutex> lock(g_log_mutex);
    g_log.push_back(std::to_string(level) + " " + text);
    return 0;
}

// True if any captured line contains text as a substring, so tests can match part of a message
// without knowing the level prefix or the formatted arguments.
bool logged(const std::string& text) {
    std::lock_guard<std::mutex> lock(g_log_mutex);
    for (const std::string& line : g_log) {
        if (line.find(text) != std::string::npos) {
            return true;
        }
    }
    return false;
}

// One cache manager plus the buffers the exports write into; the frame is width*height*4 bytes,
// and rects has MIX264_SLOT_RECTS_MAX entries for slot_info to fill.
struct Manager {
    cache_manager* m = nullptr;
    // Declared and sized before init_cache_manager sees its address; the destructor body destroys
    // the manager before this vector goes away.
    std::vector<uint8_t> host_memory;
    std::vector<uint8_t> frame;
    std::vector<QRect> rects = std::vector<QRect>(MIX264_SLOT_RECTS_MAX);
    slot_info info{};
    // Set to -1 before each feed so a call that never writes it can be told apart from one that
    // writes 0.
    int present = -1;
    MixStream stream;

    Manager(int width, int height, int threads, uint32_t host_bytes = 0, uint32_t heap_bytes = 0,
            uint32_t dirty_rect = 1) {
        host_memory.resize(host_bytes);
        cache_manager_config config{
            width,
            height,
            threads,
            dirty_rect,
            host_bytes ? reinterpret_cast<uintptr_t>(host_memory.data()) : 0,
            host_bytes ? host_bytes : heap_bytes};
        EXPECT_EQ(init_cache_manager(&m, &config), 0);
        // Filled with 0x5a rather than 0 so that a refused update, which must leave the frame
        // untouched, cannot be mistaken for one that drew black.
        frame.assign(static_cast<size_t>(width) * height * 4, 0x5a);
        info.rects = rects.data();
    }
    ~Manager() { destroy_cache_manager(m); }

    // Resets the outputs to sentinels (count -1, video 0, present -1) so that each check sees only
    // what this call reported. The block is taken by value, so an empty block is valid and feeds
    // the update already held after mix264_do_slider_intialize.
    int feed(std::vector<uint8_t> block) {
        info.count = -1;
        info.video = 0;
        present = -1;
        return mix264_do_slider_cache(m, block.data(), static_cast<int32_t>(block.size()),
                                      frame.data(), &info, &present);
    }
    // Frames a raw update body with the fixture's stream and feeds it; stream state carries from
    // call to call, so a test that starts a new server stream must use its own MixStream.
    int send(const LeBytes& raw) { return feed(stream.block(raw.out)); }
    uint32_t pixel(int x, int y) const {
        uint32_t v;
        // The row stride comes from the manager's own width, and only the low 24 bits are kept, so
        // the fourth byte of each pixel never affects a comparison.
        std::memcpy(&v, frame.data() + (static_cast<size_t>(y) * m->width() + x) * 4, 4);
        return v & 0xffffff;
    }
};

// The first pixel that differs from the expected frame, or "".
std::string frame_difference(const Manager& manager, const mix264enc::Image& expected) {
    // Scans row by row and stops at the first mismatch; returning text rather than a bool lets
    // ASSERT_EQ print the coordinates and both colours.
    for (int y = 0; y < expected.height; ++y) {
        for (int x = 0; x < expected.width; ++x) {
            if (manager.pixel(x, y) != expected.at(x, y)) {
                char text[96];
                std::snprintf(text, sizeof text, "pixel (%d,%d) is %06x, expected %06x", x, y,
                              manager.pixel(x, y), expected.at(x, y));
                return text;
            }
        }
    }
    return "";
}

class CacheManagerTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::lock_guard<std::mutex> lock(g_log_mutex);
        g_log.clear();
        // Each test starts with an empty log and the capture callback; TearDown removes the
        // callback, so no test's lines reach another.
        mix264_init_log(capture, 1);
    }
    void TearDown() override { mix264_init_log(nullptr, 5); }
};

}  // namespace

// Every update kind, replayed from a .mix file as a host would read it.
TEST_F(CacheManagerTest, SessionsDecodeToTheExpectedFramesAtEveryThreadCount) {
    constexpr int kWidth = 200, kHeight = 150;
    // One encoded session is shared by all cases; each case parses it again with read_mix_file, as
    // a host would.
    const std::vector<uint8_t> file =
        mix264enc::mix_file(kWidth, kHeight, mix264enc::mix_session(kWidth, kHeight, 5, 2));
    struct Case {
        int threads;
        uint32_t host_bytes;  // 0: heap
    };
    // Thread counts 1, 2 and 4 with either a heap pool or a 4 MiB host region; the decoded frames
    // must not depend on either choice.
    for (const Case& c : {Case{1, 0}, Case{2, 4u << 20}, Case{4, 0}, Case{4, 4u << 20}}) {
        SCOPED_TRACE("threads " + std::to_string(c.threads) +
                     (c.host_bytes ? ", host memory" : ", heap"));
        int width = 0, height = 0;
        std::vector<MixUpdate> updates;
        ASSERT_TRUE(mix264enc::read_mix_file(file, width, height, updates));
        ASSERT_GE(updates.size(), 10u);
        // The 1 MiB heap size only takes effect in the cases where host_bytes is 0.
        Manager manager(width, height, c.threads, c.host_bytes, 1u << 20);
        ASSERT_NE(manager.m, nullptr);
        // The encoder's frames start black.
        std::fill(manager.frame.begin(), manager.frame.end(), 0);
        for (size_t i = 0; i < updates.size(); ++i) {
            const MixUpdate& u = updates[i];
            SCOPED_TRACE("update " + std::to_string(i));
            // ASSERT rather than EXPECT: after a wrong result the later frames can no longer
            // match, and the first failure is the useful one.
            ASSERT_EQ(manager.feed(u.block), u.result);
            EXPECT_EQ(manager.present, u.present);
            EXPECT_EQ(manager.info.video, u.video);
            ASSERT_EQ(manager.info.count, static_cast<int>(u.rects.size()));
            for (size_t r = 0; r < u.rects.size(); ++r) {
                const QRect& got = manager.rects[r];
                EXPECT_EQ(got.left, u.rects[r].left);
                EXPECT_EQ(got.right, u.rects[r].right);
                EXPECT_EQ(got.top, u.rects[r].top);
                EXPECT_EQ(got.bottom, u.rects[r].bottom);
            }
            ASSERT_EQ(frame_difference(manager, u.frame), "");
        }
    }
}

TEST_F(CacheManagerTest, InitChecksSizesThreadsAndPoolMode) {
    struct Case {
        int width, height, threads;
        uint32_t cache_size;
        int result, threads_used, queues, records;
    };
    // Sizes are accepted up to 2560x1600 and 1080x1920, and 2561 wide or 1921x1921 is refused,
    // along with zero and negative sides. Thread count 0 becomes 1, and 20 is capped to 16 with 15
    // work queues, one fewer than the threads. The expected record counts fit one more than the
    // cache size over 16 KiB: 0 bytes gives 1 record, and 1 MiB gives 64 + 1 = 65.
    const Case cases[] = {
        {2560, 1600, 1, 0, 0, 1, 0, 1},     {1080, 1920, 1, 0, 0, 1, 0, 1},
        {2561, 100, 1, 0, -1, 0, 0, 0},     {1921, 1921, 1, 0, -1, 0, 0, 0},
        {0, 100, 1, 0, -1, 0, 0, 0},        {100, -1, 1, 0, -1, 0, 0, 0},
        {64, 64, 0, 0, 0, 1, 0, 1},         {64, 64, 20, 0, 0, 16, 15, 1},
        {64, 64, 2, 1u << 20, 0, 2, 1, 65},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.width) + "x" + std::to_string(c.height));
        // A non-null sentinel, so that a failed init which writes nothing to the output pointer
        // can be detected.
        cache_manager* m = reinterpret_cast<cache_manager*>(0x1);
        cache_manager_config config{c.width, c.height, c.threads, 1, 0, c.cache_size};
        ASSERT_EQ(init_cache_manager(&m, &config), c.result);
        if (c.result != 0) {
            EXPECT_EQ(m, reinterpret_cast<cache_manager*>(0x1));
            EXPECT_TRUE(logged("fail to init cache manager with"));
            continue;
        }
        EXPECT_EQ(m->thread_count(), c.threads_used);
        EXPECT_EQ(m->work_queues(), c.queues);
        // The config passes address 0, so each case here uses a heap pool.
        EXPECT_FALSE(m->host_memory());
        EXPECT_EQ(m->node_count(), c.records);
        uint32_t w = 0, h = 0;
        cache_manager_get_size(m, &w, &h);
        EXPECT_EQ(w, static_cast<uint32_t>(c.width));
        EXPECT_EQ(h, static_cast<uint32_t>(c.height));
        destroy_cache_manager(m);
    }
    cache_manager* m = reinterpret_cast<cache_manager*>(0x1);
    // A null config is refused without touching the output, and destroying a null manager must be
    // harmless.
    EXPECT_EQ(init_cache_manager(&m, nullptr), -1);
    EXPECT_EQ(m, reinterpret_cast<cache_manager*>(0x1));
    destroy_cache_manager(nullptr);
}

namespace {
// A lossless update whose dirty rectangle is saved under id, drawing nothing.
LeBytes save_update(uint64_t id, const QRect& dirty, std::vector<uint64_t> deletions = {}) {
    LeBytes b;
    b.i32(0);
    for (uint64_t d : deletions) {
        b.u32(0xFFFFFFFF);
        b.u64(d);
    }
    b.u32(0);
    // LeBytes::rect takes left, right, top, bottom in that order, unlike region() below.
    b.rect(dirty.left, dirty.right, dirty.top, dirty.bottom);
    b.u32(1);
    b.u64(id);
    return b;
}
}  // namespace

TEST_F(CacheManagerTest, FourSavesFitInSixtyFourKibAndTheFifthFails) {
    // With 64 KiB of host memory the manager builds 5 records; each 16x16 save takes 16*16*4 =
    // 1024 bytes.
    Manager manager(64, 64, 1, 64 * 1024);
    ASSERT_EQ(manager.m->node_count(), 5);
    for (uint64_t id = 1; id <= 4; ++id) {
        ASSERT_EQ(manager.send(save_update(id, QRect{0, 16, 0, 16})), 0);
    }
    const cache_node* nodes = manager.m->nodes();
    for (int i = 0; i < 4; ++i) {
        EXPECT_EQ(nodes[i].in_use, 1u);
        EXPECT_EQ(nodes[i].size, 1024);
    }
    EXPECT_EQ(nodes[4].in_use, 0u);
    // The fifth record holds the remaining free block: 65536 - 4*1024 = 61440 bytes.
    EXPECT_EQ(nodes[4].size, 64 * 1024 - 4096);
    // Refused with -2 even though 61440 bytes are free, so with all five records in the chain the
    // free block is not split for a fifth entry; the failure must leave that block and the chain
    // unchanged.
    EXPECT_EQ(manager.send(save_update(5, QRect{0, 16, 0, 16})), -2);
    EXPECT_TRUE(logged("cache alloc failed"));
    EXPECT_EQ(nodes[4].size, 64 * 1024 - 4096);
    EXPECT_EQ(nodes[3].next, &nodes[4]);
    EXPECT_EQ(manager.m->used_bytes(), 4096);
}

TEST_F(CacheManagerTest, HeapPoolOfOneRecordTakesOneSave) {
    // Both sizes are 0, so the heap pool has a single record and the second save finds none free.
    Manager manager(32, 32, 1, 0, 0);
    ASSERT_EQ(manager.m->node_count(), 1);
    EXPECT_EQ(manager.send(save_update(1, QRect{0, 8, 0, 8})), 0);
    EXPECT_EQ(manager.send(save_update(2, QRect{0, 8, 0, 8})), -2);
    EXPECT_TRUE(logged("No available cache nodes"));
    // Deleting the entry frees the record again.
    EXPECT_EQ(manager.send(save_update(3, QRect{0, 8, 0, 8}, {1})), 0);
}

namespace {
// Allocates straight from the region cache and marks the record as the update path would, filling
// the bytes so that a later move can be checked.
cache_node* take(cache_manager& m, size_t bytes, uint64_t id, uint8_t fill) {
    cache_node* node = m.cache_alloc(bytes);
    if (node != nullptr) {
        node->in_use = 1;
        node->id = id;
        std::memset(node->data, fill, bytes);
    }
    return node;
}
}  // namespace

// The pool is 128 KiB, so the six blocks fit with room to spare and the free tail is larger than
// every hole.
TEST_F(CacheManagerTest, BestFitTakesTheFirstSmallestBlockAndSplitsIt) {
    Manager manager(64, 64, 1, 128 * 1024);
    cache_manager& m = *manager.m;
    const size_t sizes[] = {3000, 100, 2000, 100, 2000, 100};
    std::vector<cache_node*> nodes;
    for (size_t i = 0; i < 6; ++i) {
        nodes.push_back(take(m, sizes[i], i + 1, 0));
        ASSERT_NE(nodes.back(), nullptr);
    }
    // Frees the 3000 block and both 2000 blocks; the 100-byte blocks between them keep the holes
    // from merging.
    for (uint64_t id : {1, 3, 5}) {
        m.cache_del(id);
    }
    uint8_t* first_2000 = nodes[2]->data;
    // Both 2000 holes beat the 3000 hole and the large tail, and the first of the two is chosen.
    // The 2000 block splits into a 1500-byte record and a 500-byte free remainder directly after
    // it.
    cache_node* got = m.cache_alloc(1500);
    ASSERT_NE(got, nullptr);
    EXPECT_EQ(got->data, first_2000);
    EXPECT_EQ(got->size, 1500);
    ASSERT_NE(got->next, nullptr);
    EXPECT_EQ(got->next->in_use, 0u);
    EXPECT_EQ(got->next->size, 500);
    EXPECT_EQ(got->next->data, first_2000 + 1500);
}

TEST_F(CacheManagerTest, CompactionMovesEntriesDownAndNeverHandsOutTooLittle) {
    // 64 KiB is 65536 bytes; the three blocks use 60000, which leaves a 5536-byte tail.
    Manager manager(64, 64, 1, 64 * 1024);
    cache_manager& m = *manager.m;
    uint8_t* region = manager.host_memory.data();
    ASSERT_NE(take(m, 30000, 1, 0xA1), nullptr);
    ASSERT_NE(take(m, 20000, 2, 0), nullptr);
    ASSERT_NE(take(m, 10000, 3, 0xB2), nullptr);
    m.cache_del(2);
    // 20000 + 5536 bytes are free in two blocks: 40000 cannot be had even
    // after compaction, and nothing in use is lost by trying.
    EXPECT_EQ(m.cache_alloc(40000), nullptr);
    // Larger than the whole 65536-byte region, so it fails whatever compaction does.
    EXPECT_EQ(m.cache_alloc(70000), nullptr);
    cache_node* a = m.find(1);
    cache_node* b = m.find(3);
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(a->data, region);
    // Entry 3 has been moved down from 50000 to 30000, into the hole left by entry 2; its fill
    // bytes at both ends show the contents moved with it.
    EXPECT_EQ(b->data, region + 30000);
    EXPECT_EQ(b->data[0], 0xB2);
    EXPECT_EQ(b->data[9999], 0xB2);
    ASSERT_NE(b->next, nullptr);
    EXPECT_EQ(b->next->in_use, 0u);
    // All free space is now one block after entry 3: 65536 - 40000 = 25536 bytes, and nothing
    // follows it.
    EXPECT_EQ(b->next->size, 64 * 1024 - 40000);
    EXPECT_EQ(b->next->next, nullptr);
    // What compaction gathered serves a request that no single block could.
    cache_node* big = m.cache_alloc(25000);
    ASSERT_NE(big, nullptr);
    EXPECT_EQ(big->data, region + 40000);
}

namespace {
// Kind 0, the region count, the dirty rectangle and each region's bytes, then a 0 word where
// save_update writes 1 and an id, so nothing is kept.
LeBytes lossless(const QRect& dirty, const std::vector<std::vector<uint8_t>>& regions) {
    LeBytes b;
    b.i32(0);
    b.u32(static_cast<uint32_t>(regions.size()));
    b.rect(dirty.left, dirty.right, dirty.top, dirty.bottom);
    for (const auto& r : regions) {
        b.bytes(r);
    }
    b.u32(0);
    return b;
}

// Result 0 is a bare word with no coordinates. Result 1 copies from cached id and is followed by
// two zero 16-bit fields. Any other result carries a length-prefixed payload. Coordinates are
// written left, top, right, bottom, unlike LeBytes::rect.
std::vector<uint8_t> region(uint32_t result, int left, int top, int right, int bottom,
                            const std::vector<uint8_t>& payload = {}, uint64_t id = 0) {
    LeBytes b;
    b.u32(result);
    if (result == 0) {
        return b.out;
    }
    b.i16(left);
    b.i16(top);
    b.i16(right);
    b.i16(bottom);
    if (result == 1) {
        b.u64(id);
        b.i16(0);
        b.i16(0);
    } else {
        b.u32(static_cast<uint32_t>(payload.size()));
        b.bytes(payload);
    }
    return b.out;
}

// Kind -2, a slice count, then an id and rectangle for each slice, followed by a region count and
// a closing 0.
LeBytes slices(const std::vector<std::pair<int, QRect>>& list, uint32_t region_count = 0) {
    LeBytes b;
    b.i32(-2);
    b.i32(static_cast<int32_t>(list.size()));
    for (const auto& s : list) {
        b.i32(s.first);
        b.rect(s.second.left, s.second.right, s.second.top, s.second.bottom);
    }
    b.u32(region_count);
    b.i32(0);
    return b;
}
}  // namespace

TEST_F(CacheManagerTest, ReportsRectanglesOfEachKindAsSent) {
    struct Case {
        const char* what;
        LeBytes update;
        uint32_t dirty_rect;
        std::vector<QRect> rects;
        int video;
    };
    // A positive kind word gives the number of video slots, and one rectangle follows for each
    // slot.
    LeBytes video;
    video.i32(3);
    for (int i = 0; i < 3; ++i) {
        video.rect(i * 10, i * 10 + 10, 0, 20);
    }
    const LeBytes refresh_part = mix264enc::refresh_update({}, true, false);
    const Case cases[] = {
        {"empty lossless", lossless({4, 20, 6, 30}, {}), 1, {{4, 20, 6, 30}}, 0},
        {"lossless without dirty rectangles", lossless({4, 20, 6, 30}, {}), 0, {{0, 64, 0, 48}}, 0},
        {"lossless with an empty region",
         lossless({4, 20, 6, 30}, {region(0, 0, 0, 0, 0)}),
         1,
         {{4, 20, 6, 30}},
         0},
        {"three video slots", video, 1, {{0, 10, 0, 20}, {10, 20, 0, 20}, {20, 30, 0, 20}}, 1},
        {"slice of zero width left out",
         slices({{0, {0, 64, 0, 16}}, {1, {10, 10, 16, 32}}, {2, {0, 64, 32, 48}}}),
         1,
         {{0, 64, 0, 16}, {0, 64, 32, 48}},
         0},
        {"refresh part", refresh_part, 1, {{0, 64, 0, 48}}, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Heap pool of size 0 and two threads; dirty_rect comes from the case.
        Manager manager(64, 48, 2, 0, 0, c.dirty_rect);
        const std::vector<uint8_t> before = manager.frame;
        // The held update answers slotinfo before it is drawn; the second
        // initialise keeps it.
        std::vector<uint8_t> block = manager.stream.block(c.update.out);
        // Called twice with the same block; the second call must keep the held update, not drop it
        // or hold a second copy.
        mix264_do_slider_intialize(manager.m, block.data(), static_cast<int32_t>(block.size()));
        mix264_do_slider_intialize(manager.m, block.data(), static_cast<int32_t>(block.size()));
        slot_info early{manager.rects.data(), -1, 0};
        mix264_do_slider_slotinfo(manager.m, nullptr, &early);
        EXPECT_EQ(early.video, c.video);
        // With dirty rectangles off the early count is not checked; only the count reported after
        // drawing must be the whole frame.
        if (c.dirty_rect != 0) {
            EXPECT_EQ(early.count, static_cast<int>(c.rects.size()));
        }
        // The empty block draws what initialise holds; none of these updates changes any pixel, so
        // the frame must still equal the 0x5a fill.
        ASSERT_EQ(manager.feed({}), 0);
        ASSERT_EQ(manager.info.count, static_cast<int>(c.rects.size()));
        for (size_t i = 0; i < c.rects.size(); ++i) {
            EXPECT_EQ(manager.rects[i].left, c.rects[i].left);
            EXPECT_EQ(manager.rects[i].right, c.rects[i].right);
            EXPECT_EQ(manager.rects[i].top, c.rects[i].top);
            EXPECT_EQ(manager.rects[i].bottom, c.rects[i].bottom);
        }
        EXPECT_EQ(manager.info.video, c.video);
        EXPECT_EQ(manager.frame, before);
        mix264_do_slider_finalize(manager.m);
    }
}

TEST_F(CacheManagerTest, MalformedUpdatesAreRefusedWithoutDrawing) {
    // Not a valid tile, but accepted as a region payload so that the refusal comes from the tile
    // decoder or from an earlier check.
    const std::vector<uint8_t> bad_jpeg = {0xFF, 0xD8, 0xFF, 0xDB, 0x00, 0x43, 0x00, 0x01};
    LeBytes too_many_slots;
    // One slot more than the host's rectangle array; the following loop writes that many
    // rectangles.
    too_many_slots.i32(MIX264_SLOT_RECTS_MAX + 1);
    for (int i = 0; i <= MIX264_SLOT_RECTS_MAX; ++i) {
        too_many_slots.rect(0, 1, 0, 1);
    }
    LeBytes slot_outside;
    slot_outside.i32(1);
    // Right edge 65 is past the 64-pixel frame width.
    slot_outside.rect(0, 65, 0, 1);
    LeBytes seventeen_slices;
    seventeen_slices.i32(-2);
    // Seventeen slices with ids 0..16 in separate one-pixel rows, so only their number is at
    // fault.
    seventeen_slices.i32(17);
    for (int i = 0; i < 17; ++i) {
        seventeen_slices.i32(i);
        seventeen_slices.rect(0, 1, i, i + 1);
    }
    seventeen_slices.u32(0);
    seventeen_slices.i32(0);
    LeBytes short_update;
    short_update.i32(0);
    // Announces 3 regions and then ends, so the reader runs out of bytes.
    short_update.u32(3);
    struct Case {
        const char* what;
        LeBytes update;
        const char* message;
    };
    const Case cases[] = {
        {"region beyond the dirty rectangle",
         lossless({0, 16, 0, 16}, {region(1, 0, 0, 17, 4, {}, 9)}), "malformed lossless"},
        {"region upside down", lossless({0, 16, 0, 16}, {region(7, 0, 8, 4, 4, bad_jpeg)}),
         "malformed lossless"},
        {"dirty rectangle beyond the frame", lossless({0, 65, 0, 16}, {}), "malformed lossless"},
        {"unknown region result", lossless({0, 16, 0, 16}, {region(5, 0, 0, 4, 4, {1, 2})}),
         "malformed lossless"},
        {"region count beyond the update", short_update, "malformed lossless"},
        {"more video slots than the host array", too_many_slots, "video update of 65 slots"},
        {"video slot beyond the frame", slot_outside, "outside the frame"},
        {"more slices than jobs", seventeen_slices, "malformed slice"},
        {"slice id beyond the count", slices({{0, {0, 8, 0, 8}}, {2, {8, 16, 0, 8}}}),
         "malformed slice"},
        {"overlapping slices", slices({{0, {0, 8, 0, 8}}, {1, {4, 16, 0, 8}}}), "malformed slice"},
        {"corrupt JPEG tile", lossless({0, 16, 0, 16}, {region(7, 0, 0, 8, 8, bad_jpeg)}),
         "[jpeg] tile refused"},
        {"copy from an id not cached", lossless({0, 16, 0, 16}, {region(1, 0, 0, 8, 8, {}, 42)}),
         "cannot cover"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // A fresh manager for each case, so one case's refusal cannot leave state behind for the
        // next.
        Manager manager(64, 48, 2);
        const std::vector<uint8_t> before = manager.frame;
        EXPECT_EQ(manager.send(c.update), -1);
        // A refused update reports present 0, unlike the -1 that feed sets beforehand.
        EXPECT_EQ(manager.present, 0);
        EXPECT_TRUE(logged(c.message));
        EXPECT_EQ(manager.frame, before);
        // The manager goes on with the next update.
        EXPECT_EQ(manager.send(lossless({0, 8, 0, 8}, {})), 0);
    }
}

TEST_F(CacheManagerTest, NoFrameGivenIsMinusOneAndKeepsTheUpdate) {
    // Only this manager's outputs are used, and the block is framed once and fed twice.
    Manager manager(32, 32, 1);
    std::vector<uint8_t> block = manager.stream.block(lossless({0, 8, 0, 8}, {}).out);
    int present = 0;
    // A null frame is refused with -1, yet present is set to 1; the following feed of the same
    // block succeeds and reports one rectangle, so the update was not lost.
    EXPECT_EQ(mix264_do_slider_cache(manager.m, block.data(), static_cast<int32_t>(block.size()),
                                     nullptr, &manager.info, &present),
              -1);
    EXPECT_EQ(present, 1);
    EXPECT_TRUE(logged("wrong parameters"));
    EXPECT_EQ(manager.feed(block), 0);
    EXPECT_EQ(manager.info.count, 1);
}

namespace {
// A refresh in one part that draws nothing new, deletes the given slots and
// keeps its composition under keep_id.
LeBytes refresh(std::vector<uint64_t> slot_deletions, uint64_t keep_id) {
    LeBytes data;
    for (uint64_t id : slot_deletions) {
        data.u32(0xFFFFFFFF);
        data.u64(id);
    }
    data.u32(0);
    data.u32(1);
    data.u64(keep_id);
    return mix264enc::refresh_update(data.out, true, true);
}
}  // namespace

TEST_F(CacheManagerTest, RefreshNeedsAFreeLastFrameSlot) {
    Manager manager(32, 32, 1);
    for (uint64_t id = 1; id <= 4; ++id) {
        // Each refresh keeps its composition in a new last-frame slot; ids 1..4 fill slots 0..3 in
        // order.
        ASSERT_EQ(manager.send(refresh({}, id)), 0);
        EXPECT_EQ(manager.present, 1);
    }
    for (int slot = 0; slot < 4; ++slot) {
        EXPECT_TRUE(manager.m->lf_in_use(slot));
        EXPECT_EQ(manager.m->lf_id(slot), static_cast<uint64_t>(slot + 1));
    }
    // Every slot is kept: nothing can be composed.
    EXPECT_EQ(manager.send(refresh({}, 5)), -1);
    EXPECT_EQ(manager.present, 0);
    EXPECT_TRUE(logged("[refresh] error slot"));
    // An unknown id is logged and the slots stay; a known one frees its slot.
    EXPECT_EQ(manager.send(refresh({77, 2}, 6)), 0);
    EXPECT_TRUE(logged("[refresh] error 77 not found"));
    EXPECT_EQ(manager.m->lf_id(1), 6u);
    EXPECT_TRUE(manager.m->lf_in_use(0));
}

namespace {
// A pool record with pointers replaced by values that two managers can share: the next record as
// an index, and data as an offset into host memory.
struct PoolRecord {
    uint32_t in_use;
    int32_t size;
    int next;          // record index, -1 for none
    ptrdiff_t offset;  // into the host memory; 0 on the heap
    int32_t marked;
};

std::vector<PoolRecord> pool_of(const Manager& manager) {
    std::vector<PoolRecord> records;
    const cache_node* nodes = manager.m->nodes();
    // On the heap the two managers' addresses differ, so offsets are left at 0 and only the chain,
    // sizes and flags are compared.
    const uint8_t* base = manager.host_memory.empty() ? nullptr : manager.host_memory.data();
    for (int i = 0; i < manager.m->node_count(); ++i) {
        const cache_node& n = nodes[i];
        records.push_back({n.in_use, n.size, n.next ? static_cast<int>(n.next - nodes) : -1,
                           base && n.data ? n.data - base : 0, manager.m->node_is_use()[i]});
    }
    return records;
}

bool operator==(const PoolRecord& a, const PoolRecord& b) {
    return a.in_use == b.in_use && a.size == b.size && a.next == b.next && a.offset == b.offset &&
           a.marked == b.marked;
}
}  // namespace

// A manager reset after a whole session decodes the next session as a new
// manager does: nothing of the first (cached regions, last frames, GLZ
// images, min-deflate history) leaks into the second.
TEST_F(CacheManagerTest, ResetManagerDecodesTheNextSessionAsANewOne) {
    constexpr int kWidth = 200, kHeight = 150;
    const std::vector<uint8_t> file =
        mix264enc::mix_file(kWidth, kHeight, mix264enc::mix_session(kWidth, kHeight, 7, 2));
    int width = 0, height = 0;
    std::vector<MixUpdate> updates;
    ASSERT_TRUE(mix264enc::read_mix_file(file, width, height, updates));
    struct Case {
        int threads;
        uint32_t host_bytes;  // 0: heap
    };
    for (const Case& c : {Case{1, 0}, Case{2, 4u << 20}, Case{4, 0}}) {
        SCOPED_TRACE("threads " + std::to_string(c.threads) +
                     (c.host_bytes ? ", host memory" : ", heap"));
        Manager fresh(width, height, c.threads, c.host_bytes, 1u << 20);
        Manager used(width, height, c.threads, c.host_bytes, 1u << 20);
        ASSERT_NE(fresh.m, nullptr);
        ASSERT_NE(used.m, nullptr);
        for (int session = 0; session < 2; ++session) {
            SCOPED_TRACE("session " + std::to_string(session));
            // The frame is cleared to black before each session, as the first session expects.
            std::fill(used.frame.begin(), used.frame.end(), 0);
            for (size_t i = 0; i < updates.size(); ++i) {
                SCOPED_TRACE("update " + std::to_string(i));
                const MixUpdate& u = updates[i];
                ASSERT_EQ(used.feed(u.block), u.result);
                EXPECT_EQ(used.present, u.present);
                ASSERT_EQ(used.info.count, static_cast<int>(u.rects.size()));
                ASSERT_EQ(frame_difference(used, u.frame), "");
            }
            // Guards against a vacuous check: the session must have left cache bytes used or last
            // frame 0 in use before the reset clears them.
            EXPECT_GT(used.m->used_bytes() + used.m->lf_in_use(0), 0);
            used.m->reset();
            EXPECT_EQ(used.m->used_bytes(), 0);
            for (int slot = 0; slot < 4; ++slot) {
                EXPECT_FALSE(used.m->lf_in_use(slot));
            }
            ASSERT_TRUE(pool_of(used) == pool_of(fresh));
        }
    }
}

// What a session cached is gone after a reset: a copy from one of its
// region entries or last frames is refused, and a refresh starts from black.
TEST_F(CacheManagerTest, ResetForgetsCachedRegionsAndLastFrames) {
    for (uint32_t host_bytes : {0u, 64u * 1024}) {
        SCOPED_TRACE(host_bytes ? "host memory" : "heap");
        // heap_bytes 64 KiB applies only to the heap case; the host case passes its own 64 KiB
        // region. The 0x7f fill lets the refresh's drawing and its later black composition be
        // seen.
        Manager manager(32, 32, 2, host_bytes, 64 * 1024);
        std::fill(manager.frame.begin(), manager.frame.end(), 0x7f);
        // A refresh empties the region cache, so it comes first. It draws a
        // white tile into its last frame.
        mix264enc::Image white{16, 16, std::vector<uint32_t>(16 * 16, 0xffffff)};
        LeBytes drawn;
        // Refresh data with one region: a 16x16 white tile of result 7, then a 1 word and id 9
        // under which the composition is kept.
        drawn.u32(1);
        drawn.bytes(region(7, 0, 0, 16, 16, mix264enc::jpeg_tile(white)));
        drawn.u32(1);
        drawn.u64(9);
        ASSERT_EQ(manager.send(mix264enc::refresh_update(drawn.out, true, true)), 0);
        ASSERT_NE(manager.pixel(0, 0), 0u);
        ASSERT_EQ(manager.send(save_update(5, QRect{0, 16, 0, 16})), 0);
        // Both are there before the reset.
        ASSERT_EQ(manager.send(lossless({0, 16, 0, 16}, {region(1, 0, 0, 8, 8, {}, 5)})), 0);
        ASSERT_TRUE(manager.m->lf_in_use(0));

        manager.m->reset();
        {
            std::lock_guard<std::mutex> lock(g_log_mutex);
            // Cleared so that the messages checked below can only come from updates after the
            // reset.
            g_log.clear();
        }
        // The server's stream starts again with the new session.
        MixStream next;
        const std::vector<uint8_t> before = manager.frame;
        EXPECT_EQ(
            manager.feed(next.block(lossless({0, 16, 0, 16}, {region(1, 0, 0, 8, 8, {}, 5)}).out)),
            -1);
        EXPECT_TRUE(logged("cannot cover"));
        EXPECT_EQ(manager.frame, before);
        // Slot 9 is not known, and the composed frame is black again.
        EXPECT_EQ(manager.feed(next.block(refresh({9}, 10).out)), 0);
        EXPECT_TRUE(logged("[refresh] error 9 not found"));
        EXPECT_EQ(manager.m->lf_id(0), 10u);
        EXPECT_FALSE(manager.m->lf_in_use(1));
        EXPECT_EQ(manager.frame, std::vector<uint8_t>(manager.frame.size(), 0));
    }
}

namespace {
// What an update can change: the region cache's records, the last-frame
// slots and the frame.
struct ManagerState {
    std::vector<PoolRecord> pool;
    std::vector<uint64_t> slots;  // the id of each slot in use, 0 for a free one
    std::vector<uint8_t> frame;
};

ManagerState state_of(const Manager& manager) {
    ManagerState state{pool_of(manager), {}, manager.frame};
    for (int slot = 0; slot < plumet::LF_CACHE_CNT; ++slot) {
        state.slots.push_back(manager.m->lf_in_use(slot) ? manager.m->lf_id(slot) : 0);
    }
    return state;
}

bool operator==(const ManagerState& a, const ManagerState& b) {
    return a.pool == b.pool && a.slots == b.slots && a.frame == b.frame;
}
}  // namespace

// Three places carry a list of ids to delete: a lossless update (region cache
// entries), the refresh data (last-frame slots) and the end of a complete
// refresh (read over). A list cut anywhere refuses its update before anything
// is deleted, and a whole list acts only where it stands.
TEST_F(CacheManagerTest, DeletionListsCutShortDeleteNothing) {
    // Refresh data that deletes nothing and keeps its composition under id 13.
    LeBytes keep_thirteen;
    keep_thirteen.u32(0);
    keep_thirteen.u32(1);
    keep_thirteen.u64(13);
    LeBytes slot_deletions;
    for (uint64_t id : {11, 12}) {
        slot_deletions.u32(0xFFFFFFFF);
        slot_deletions.u64(id);
    }
    // Two entries of 4 + 8 bytes plus the closing word: 2*12 + 4 = 28 bytes.
    const size_t list_bytes = slot_deletions.out.size() + 4;  // with the word that ends it
    slot_deletions.bytes(keep_thirteen.out);
    // Four 4-byte words precede the refresh data, so its data starts at byte 16.
    const size_t refresh_head = 16;  // kind, reset flag, part length, complete flag

    struct Case {
        const char* what;
        // The update whose deletion list is cut after the first n bytes.
        std::function<LeBytes(size_t n)> cut;
        size_t list_start, list_end;
        LeBytes whole;
        std::vector<uint64_t> slots_after;   // by slot, 0 for free
        std::vector<uint64_t> cached_after;  // of the region cache's ids 1, 2 and 3
    };
    const LeBytes lossless_whole = save_update(3, QRect{0, 16, 0, 16}, {1, 2});
    const LeBytes trailer_whole =
        mix264enc::refresh_update(keep_thirteen.out, true, true, {11, 12});
    // Keep-thirteen data is 4 + 4 + 8 = 16 bytes, so the trailer's deletion list spans bytes 32 to
    // 60.
    const size_t trailer_start = refresh_head + keep_thirteen.out.size();
    const Case cases[] = {
        {"lossless update",
         [&](size_t n) {
             LeBytes b;
             b.out.assign(lossless_whole.out.begin(), lossless_whole.out.begin() + n);
             return b;
         },
         4,
         4 + list_bytes,
         lossless_whole,
         {11, 12, 0, 0},
         {3}},
        {"refresh data",
         [&](size_t n) {
             return mix264enc::refresh_update(
                 std::vector<uint8_t>(slot_deletions.out.begin(), slot_deletions.out.begin() + n),
                 true, true);
         },
         0,
         list_bytes,
         mix264enc::refresh_update(slot_deletions.out, true, true),
         {13, 0, 0, 0},
         {}},
        {"end of a refresh",
         [&](size_t n) {
             LeBytes b;
             b.out.assign(trailer_whole.out.begin(), trailer_whole.out.begin() + n);
             return b;
         },
         trailer_start,
         trailer_start + list_bytes,
         trailer_whole,
         {11, 12, 13, 0},
         {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Manager manager(64, 64, 1, 64 * 1024);
        // A complete refresh empties the region cache: the slots are kept first.
        for (uint64_t id : {11, 12}) {
            ASSERT_EQ(manager.send(refresh({}, id)), 0);
        }
        for (uint64_t id : {1, 2}) {
            ASSERT_EQ(manager.send(save_update(id, QRect{0, 16, 0, 16})), 0);
        }
        const ManagerState before = state_of(manager);
        // Each cut length from the first list byte up to, but not including, the full list must be
        // refused as a whole. The state, including entries 1 and 2, must match the snapshot taken
        // before the first cut.
        for (size_t n = c.list_start; n < c.list_end; ++n) {
            SCOPED_TRACE("cut after " + std::to_string(n) + " bytes");
            EXPECT_EQ(manager.send(c.cut(n)), -1);
            EXPECT_EQ(manager.present, 0);
            EXPECT_TRUE(state_of(manager) == before);
            EXPECT_NE(manager.m->find(1), nullptr);
            EXPECT_NE(manager.m->find(2), nullptr);
        }
        // The same manager then takes the whole update; the refused cuts before it must not have
        // changed its result.
        ASSERT_EQ(manager.send(c.whole), 0);
        EXPECT_EQ(state_of(manager).slots, c.slots_after);
        std::vector<uint64_t> cached;
        for (uint64_t id : {1, 2, 3}) {
            if (manager.m->find(id) != nullptr) {
                cached.push_back(id);
            }
        }
        EXPECT_EQ(cached, c.cached_after);
    }
}
