// The 4:4:4 decoder's allocator with use_pbo as frame threads call it: from
// several threads at once, while pictures are released on other threads and
// the renderer takes, re-maps and frees ring slots. Plain memory stands in for
// the renderer's mapped pixel buffers, so no window is needed; the renderer's
// own ring, on the X harness, where it is torn down under the frame threads.
#include <sys/syscall.h>
#include <unistd.h>

#include <gtest/gtest.h>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/pixdesc.h>
}

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "QiroTestUtil.h"
#include "StreamTestUtil.h"
#include "TestSupport.h"
#include "qiro_decode.h"
#include "qiro_opengl_shader.h"

using namespace qirogl;

namespace {

// A pixel-buffer ring in memory. Each slot has two sets of planes: a
// re-mapping gives the slot the other set, as the renderer's re-mapping gives
// it fresh storage while the picture drawn from the old one may still live.
class PlainRing {
public:
    PlainRing(int slots, int width, int height)
        : size_(
              qiro_pbo_plane_size(static_cast<uint32_t>(width), static_cast<uint32_t>(height), 0)),
          remaps_(static_cast<size_t>(slots), 0) {
        // Aligned as a mapped pixel buffer is: for any vector code.
        for (int i = 0; i < slots * 6; ++i) {
            memory_.emplace_back(static_cast<uint8_t*>(std::aligned_alloc(64, (size_ + 63) & ~63u)),
                                 &std::free);
        }
        record_.pbo_cache_cnt = slots;
        record_.pbo_plane_size = size_;
        record_.pbo_init = 1;
        for (int slot = 0; slot < slots; ++slot) {
            Map(slot);
            record_.slot_state[slot].store(QIRO_SLOT_FREE);
        }
        record_.ring_open.store(true);
    }
    qiro_opengl_shader* record() { return &record_; }
    int slots() const { return record_.pbo_cache_cnt; }

    // Whether the plane lies in the ring's memory, in any slot's either set.
    bool Holds(const uint8_t* plane) const {
        for (const auto& bytes : memory_) {
            if (plane == bytes.get()) {
                return true;
            }
        }
        return false;
    }

    // What the renderer does, on its one thread. The slot whose present
    // storage holds the picture's luma, -1 when none does.
    int SlotOf(const uint8_t* luma) const {
        for (int slot = 0; slot < slots(); ++slot) {
            if (luma != nullptr && luma == record_.ptry[slot]) {
                return slot;
            }
        }
        return -1;
    }
    // Takes the slot from one owner, gives it fresh storage and frees it for
    // its next use; false when the slot was not so owned.
    bool Remap(int slot, uint32_t from) {
        uint32_t state = record_.slot_state[slot].load();
        if ((state & 3) != from || !record_.slot_state[slot].compare_exchange_strong(
                                       state, (state & ~3u) | QIRO_SLOT_DRAWING)) {
            return false;
        }
        ++remaps_[static_cast<size_t>(slot)];
        Map(slot);
        record_.slot_state[slot].store((((state >> 2) + 1) << 2) | QIRO_SLOT_FREE);
        return true;
    }
    uint32_t Remaps(int slot) const { return remaps_[static_cast<size_t>(slot)]; }

private:
    void Map(int slot) {
        const size_t set =
            static_cast<size_t>(slot) * 6 + remaps_[static_cast<size_t>(slot)] % 2 * 3;
        record_.ptry[slot] = memory_[set].get();
        record_.ptru[slot] = memory_[set + 1].get();
        record_.ptrv[slot] = memory_[set + 2].get();
    }

    uint32_t size_;
    std::vector<std::unique_ptr<uint8_t, decltype(&std::free)>> memory_;
    std::vector<uint32_t> remaps_;
    qiro_opengl_shader record_{};
};

// An opened software H.264 decoder context whose allocator finds the ring,
// as a stream of the format has set it up: what each frame thread has of its
// own.
struct DecoderContext {
    DecoderContext(qiro_opengl_shader* record, AVPixelFormat format) {
        const AVCodec* codec = avcodec_find_decoder(AV_CODEC_ID_H264);
        context = avcodec_alloc_context3(codec);
        context->thread_count = 1;
        ok = avcodec_open2(context, codec, nullptr) == 0;
        context->opaque = record;
        context->pix_fmt = format;
    }
    ~DecoderContext() { avcodec_free_context(&context); }
    AVCodecContext* context = nullptr;
    bool ok = false;
};

AVFrame* NewPicture(AVPixelFormat format, int width, int height) {
    AVFrame* frame = av_frame_alloc();
    frame->format = format;
    frame->width = width;
    frame->height = height;
    return frame;
}

// The visible rows of a picture's planes.
template <typename Row>
bool EveryRow(const AVFrame* frame, const Row& row) {
    const AVPixFmtDescriptor* format =
        av_pix_fmt_desc_get(static_cast<AVPixelFormat>(frame->format));
    for (int p = 0; p < 3; ++p) {
        const int shiftX = p == 0 ? 0 : format->log2_chroma_w;
        const int shiftY = p == 0 ? 0 : format->log2_chroma_h;
        const int width = AV_CEIL_RSHIFT(frame->width, shiftX);
        for (int y = 0; y < AV_CEIL_RSHIFT(frame->height, shiftY); ++y) {
            if (!row(frame->data[p] + y * frame->linesize[p], static_cast<size_t>(width))) {
                return false;
            }
        }
    }
    return true;
}

// Fills the visible planes with the stamp; whether they all still hold it.
void Stamp(AVFrame* frame, uint8_t stamp) {
    EveryRow(frame, [&](uint8_t* row, size_t width) {
        memset(row, stamp, width);
        return true;
    });
}
bool Stamped(const AVFrame* frame, uint8_t stamp) {
    return EveryRow(frame, [&](const uint8_t* row, size_t width) {
        return std::all_of(row, row + width, [&](uint8_t v) { return v == stamp; });
    });
}

constexpr int kSide = 64;

TEST(DecodeRing, PicturesStayInFfmpegsMemoryWhereTheRingCannotTakeThem) {
    qirotest::LogCatcher log;
    struct Case {
        const char* what;
        bool open;
        int flags;
        AVPixelFormat format;
        int side;
        int taken;         // slots held by earlier pictures
        int misalignment;  // of every slot's second plane
        bool inRing;
    } const cases[] = {
        {"a picture that is no reference", true, 0, AV_PIX_FMT_YUV444P, kSide, 0, 0, true},
        {"full-range 4:4:4", true, 0, AV_PIX_FMT_YUVJ444P, kSide, 0, 0, true},
        {"a reference", true, AV_GET_BUFFER_FLAG_REF, AV_PIX_FMT_YUV444P, kSide, 0, 0, false},
        {"the ring closed", false, 0, AV_PIX_FMT_YUV444P, kSide, 0, 0, false},
        {"4:2:0", true, 0, AV_PIX_FMT_YUV420P, kSide, 0, 0, false},
        {"larger than a slot", true, 0, AV_PIX_FMT_YUV444P, 2 * kSide, 0, 0, false},
        {"every slot taken", true, 0, AV_PIX_FMT_YUV444P, kSide, 3, 0, false},
        {"the last slot free", true, 0, AV_PIX_FMT_YUV444P, kSide, 2, 0, true},
        {"slots not aligned for vector code", true, 0, AV_PIX_FMT_YUV444P, kSide, 0, 16, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        PlainRing ring(3, kSide, kSide);
        ring.record()->ring_open.store(c.open);
        for (int slot = 0; slot < ring.slots(); ++slot) {
            ring.record()->ptru[slot] += c.misalignment;
        }
        DecoderContext decoder(ring.record(), c.format);
        ASSERT_TRUE(decoder.ok);
        std::vector<AVFrame*> held;
        for (int i = 0; i < c.taken; ++i) {
            held.push_back(NewPicture(AV_PIX_FMT_YUV444P, kSide, kSide));
            ASSERT_EQ(our_get_buffer(decoder.context, held.back(), 0), 0);
            ASSERT_TRUE(ring.Holds(held.back()->data[0]));
        }
        AVFrame* frame = NewPicture(c.format, c.side, c.side);
        ASSERT_EQ(our_get_buffer(decoder.context, frame, c.flags), 0);
        EXPECT_EQ(ring.Holds(frame->data[0]), c.inRing);
        ASSERT_NE(frame->buf[0], nullptr);
        Stamp(frame, 0x5a);  // writable to its end
        EXPECT_TRUE(Stamped(frame, 0x5a));
        held.push_back(frame);
        for (AVFrame*& f : held) {
            av_frame_free(&f);
        }
        // Dropped undrawn: every slot is back as it was.
        for (int slot = 0; slot < ring.slots(); ++slot) {
            EXPECT_EQ(ring.record()->slot_state[slot].load(), QIRO_SLOT_FREE) << "slot " << slot;
        }
    }
}

// Decoder threads, each with its context, take pictures from one ring; half
// of them are dropped undrawn (released on the thread that took them), the
// others handed to a renderer stand-in that draws them in place (re-maps
// their slot, then releases them, late) and now and then fills a free slot
// itself, as the renderer does with a picture in FFmpeg's memory. No slot is
// ever held by two, none is lost, and a late release never frees the slot's
// next use.
TEST(DecodeRing, FrameThreadsTakeAndGiveBackSlotsAtTheSameTime) {
    constexpr int kThreads = 3;
    constexpr int kPictures = 400;  // per thread
    // Lines are not kept: a log's lock would order the threads it is meant
    // to leave free.
    const int level = g_log_level_flag.exchange(QIRO_LOG_INFO);
    PlainRing ring(3, kSide, kSide);
    std::mutex mutex;
    std::condition_variable queued;
    std::deque<std::pair<AVFrame*, uint8_t>> drawQueue;
    int decodersLeft = kThreads;
    std::atomic<int> inRing{0};
    std::atomic<int> shared{0};     // a picture found another's stamp in its planes
    std::atomic<int> refused{0};    // the allocator failed
    std::atomic<int> misplaced{0};  // a reference written into the ring
    std::atomic<int> notOwned{0};   // a drawn picture's slot was not its own
    std::vector<std::thread> decoders;
    for (int t = 0; t < kThreads; ++t) {
        decoders.emplace_back([&, t] {
            DecoderContext decoder(ring.record(), AV_PIX_FMT_YUV444P);
            for (int i = 0; i < kPictures; ++i) {
                const bool reference = i % 7 == 0;
                AVFrame* frame = NewPicture(AV_PIX_FMT_YUV444P, kSide, kSide);
                if (!decoder.ok || our_get_buffer(decoder.context, frame,
                                                  reference ? AV_GET_BUFFER_FLAG_REF : 0) != 0) {
                    ++refused;
                    av_frame_free(&frame);
                    continue;
                }
                const bool placed = ring.Holds(frame->data[0]);
                inRing += placed ? 1 : 0;
                misplaced += placed && reference ? 1 : 0;
                const auto stamp = static_cast<uint8_t>(1 + (t * kPictures + i) % 251);
                Stamp(frame, stamp);
                std::this_thread::yield();
                shared += Stamped(frame, stamp) ? 0 : 1;
                if (i % 2 == 0) {
                    av_frame_free(&frame);
                    continue;
                }
                std::lock_guard<std::mutex> lock(mutex);
                drawQueue.emplace_back(frame, stamp);
                queued.notify_one();
            }
            std::lock_guard<std::mutex> lock(mutex);
            --decodersLeft;
            queued.notify_one();
        });
    }
    std::thread renderer([&] {
        for (int drawn = 0;; ++drawn) {
            std::unique_lock<std::mutex> lock(mutex);
            queued.wait(lock, [&] { return !drawQueue.empty() || decodersLeft == 0; });
            if (drawQueue.empty()) {
                return;
            }
            std::pair<AVFrame*, uint8_t> picture = drawQueue.front();
            drawQueue.pop_front();
            lock.unlock();
            shared += Stamped(picture.first, picture.second) ? 0 : 1;
            const int slot = ring.SlotOf(picture.first->data[0]);
            if (slot >= 0 && !ring.Remap(slot, QIRO_SLOT_DECODED)) {
                ++notOwned;
            }
            if (drawn % 3 == 0) {
                for (int s = 0; s < ring.slots(); ++s) {
                    if (ring.Remap(s, QIRO_SLOT_FREE)) {
                        break;
                    }
                }
            }
            av_frame_free(&picture.first);
        }
    });
    for (std::thread& decoder : decoders) {
        decoder.join();
    }
    renderer.join();

    EXPECT_EQ(refused.load(), 0);
    EXPECT_EQ(shared.load(), 0);
    EXPECT_EQ(misplaced.load(), 0);
    EXPECT_EQ(notOwned.load(), 0);
    EXPECT_GT(inRing.load(), 0);
    for (int slot = 0; slot < ring.slots(); ++slot) {
        // Free again, and counting exactly the renderer's re-mappings: no
        // release of a drawn picture moved it on.
        EXPECT_EQ(ring.record()->slot_state[slot].load(), ring.Remaps(slot) << 2 | QIRO_SLOT_FREE)
            << "slot " << slot;
    }
    const int32_t next = ring.record()->w_index.load();
    EXPECT_TRUE(next >= 0 && next < ring.slots()) << next;
    g_log_level_flag = level;
}

// The threads the allocator ran on while the decoder worked.
std::mutex g_seen_mutex;
std::set<std::thread::id> g_seen_threads;

int RecordingGetBuffer(AVCodecContext* context, AVFrame* frame, int flags) {
    {
        std::lock_guard<std::mutex> lock(g_seen_mutex);
        g_seen_threads.insert(std::this_thread::get_id());
    }
    return our_get_buffer(context, frame, flags);
}

// The first plane row where two 4:4:4 pictures differ, -1 when none does.
int FirstDifference(const AVFrame* got, const AVFrame* want) {
    for (int p = 0; p < 3; ++p) {
        for (int y = 0; y < want->height; ++y) {
            if (memcmp(got->data[p] + y * got->linesize[p], want->data[p] + y * want->linesize[p],
                       static_cast<size_t>(want->width)) != 0) {
                return p * want->height + y;
            }
        }
    }
    return -1;
}

// With frame threads, each frame thread allocates its pictures itself rather
// than handing every allocation to the thread that feeds the decoder (and
// holding that thread until the picture is set up). The pictures written in
// place are those the stream gives decoded alone, also at a width whose rows
// the decoder's own memory pads: a picture that is no reference is still
// predicted from references with rows of the same length.
TEST(DecodeRing, FrameThreadsWriteInPlaceWhatTheStreamDecodesAlone) {
    qirotest::LogCatcher log;
    for (const int width : {kWidth, 200}) {
        SCOPED_TRACE(width);
        const std::vector<std::string> units = Encode(Layout::kFull444, 0, 1, width, kHeight);
        ASSERT_EQ(units.size(), static_cast<size_t>(kFrames)) << "libx264 through libavcodec";
        std::vector<AVFrame*> expected = Reference(units);
        ASSERT_EQ(expected.size(), units.size());
        qiro_manager manager = {};
        qiro_presentation* p = NewPresentation(&manager, 0, Layout::kFull444, width, kHeight);
        p->multi_frame_or_slice = 2;
        p->use_pbo = 1;
        qiro_decode* decode = qiro_decode_init(p);
        ASSERT_NE(decode, nullptr);
        PlainRing ring(3, width, kHeight);
        g_seen_threads.clear();
        qiro_decode_attach_ring(decode, ring.record());
        AVCodecContext* context = decode->av_codec_444->context;
        context->get_buffer2 = &RecordingGetBuffer;
        AVFrame* frame = av_frame_alloc();
        AVPacket* packet = av_packet_alloc();
        size_t received = 0;
        int inPlace = 0;
        for (size_t i = 0; i <= units.size(); ++i) {
            if (i < units.size()) {
                ASSERT_EQ(av_new_packet(packet, static_cast<int>(units[i].size())), 0);
                memcpy(packet->data, units[i].data(), units[i].size());
                ASSERT_EQ(avcodec_send_packet(context, packet), 0);
                av_packet_unref(packet);
            } else {
                ASSERT_EQ(avcodec_send_packet(context, nullptr), 0);
            }
            while (avcodec_receive_frame(context, frame) == 0) {
                ASSERT_LT(received, expected.size());
                inPlace += ring.Holds(frame->data[0]) ? 1 : 0;
                EXPECT_EQ(FirstDifference(frame, expected[received]), -1)
                    << "picture " << received << (ring.Holds(frame->data[0]) ? ", in place" : "");
                ++received;
                av_frame_unref(frame);
            }
        }
        EXPECT_EQ(received, expected.size());
        EXPECT_GT(inPlace, 0);
        av_packet_free(&packet);
        av_frame_free(&frame);
        context->get_buffer2 = &our_get_buffer;
        EXPECT_EQ(qiro_decode_uninit(decode), 0);
        {
            std::lock_guard<std::mutex> lock(g_seen_mutex);
            EXPECT_GT(g_seen_threads.size(), g_seen_threads.count(std::this_thread::get_id()))
                << "every picture was allocated on the thread that feeds the decoder";
        }
        for (int slot = 0; slot < ring.slots(); ++slot) {
            EXPECT_EQ(ring.record()->slot_state[slot].load(), QIRO_SLOT_FREE) << "slot " << slot;
        }
        for (AVFrame*& f : expected) {
            av_frame_free(&f);
        }
        p->unref();
    }
}

// The renderer's own ring, mapped on a window of the X harness, torn down
// while frame threads write pictures into it. No drain comes first: the
// tear-down alone must keep every slot mapped until the frame threads have
// left it.
class RingTearDown : public XSuite {
protected:
    void SetUp() override {
        XSuite::SetUp();
        ResetFirstInit();
        g_pbo_cache_cnt = 2;
        manager_.screen_num = 1;
        // A tear-down waits for the frame threads as long as a loaded machine
        // may keep them, unless a test shortens it.
        closeMs_ = g_qiro_ring_close_ms.exchange(kWaitMs);
    }
    void TearDown() override {
        g_qiro_ring_close_ms = closeMs_;
        XSuite::TearDown();
    }
    // A 4:4:4 display with its ring mapped, its context current here.
    qiro_presentation* RingDisplay(int side) {
        qiro_presentation* p = Display(&manager_, 0, Layout::kFull444, side, side);
        p->use_pbo = 1;
        EXPECT_TRUE(qiro_opengl_init(p));
        EXPECT_EQ(p->render, qiro_opengl_record(0));
        EXPECT_EQ(p->render->pbo_init, 1u);
        return p;
    }

    static constexpr int kWaitMs = 30000;
    qiro_manager manager_ = {};
    qirotest::LogCatcher log_;
    int32_t closeMs_ = 0;
};

// A frame thread holds a picture it writes in a slot while the renderer is
// torn down: the tear-down closes the ring and waits, and unmaps the slot
// only once the picture is released.
TEST_F(RingTearDown, WaitsForThePictureAFrameThreadHoldsInTheRing) {
    qiro_presentation* p = RingDisplay(kSide);
    ASSERT_EQ(p->render->pbo_init, 1u);
    qiro_opengl_shader* record = p->render;
    DecoderContext decoder(record, AV_PIX_FMT_YUV444P);
    ASSERT_TRUE(decoder.ok);
    AVFrame* picture = NewPicture(AV_PIX_FMT_YUV444P, kSide, kSide);
    ASSERT_EQ(our_get_buffer(decoder.context, picture, 0), 0);
    ASSERT_TRUE(picture->data[0] == record->ptry[0] || picture->data[0] == record->ptry[1])
        << "the picture is not in the ring";

    std::atomic<bool> tornDown{false};
    std::thread frameThread([&] {
        const bool over = testsupport::WaitUntil(
            [&] { return tornDown.load() || log_.Count("ring closed, waiting for 1") == 1; },
            kWaitMs);
        EXPECT_TRUE(over) << log_.All();
        EXPECT_FALSE(tornDown.load())
            << "the ring was unmapped while a frame thread held a picture in it";
        if (over && !tornDown.load()) {
            // Still mapped: the frame thread finishes its picture.
            Stamp(picture, 0x3c);
            EXPECT_TRUE(Stamped(picture, 0x3c));
            EXPECT_FALSE(tornDown.load());
        }
        av_frame_free(&picture);
    });
    EXPECT_TRUE(qiro_opengl_uninit(p));
    tornDown = true;
    frameThread.join();
    EXPECT_EQ(record->pbo_init, 0u);
    EXPECT_FALSE(record->ring_open.load());
    EXPECT_EQ(record->ring_users.load(), 0);
    EXPECT_EQ(log_.Count("ring left by every frame thread"), 1);
    p->unref();
}

// Frame threads keep taking pictures from the renderer's ring, writing and
// dropping them, while the renderer makes its ring again for streams of
// alternating sizes and at last tears it down. No picture is written into a
// slot after its buffers are unmapped (AddressSanitizer sees the write into
// freed storage) or into another picture's storage (its stamp changes).
TEST_F(RingTearDown, FrameThreadsWriteWhileTheRingIsMadeAgainAndTornDown) {
    constexpr int kThreads = 3;
    constexpr int kRemakes = 40;
    const int level = g_log_level_flag.exchange(QIRO_LOG_INFO);
    qiro_presentation* p = RingDisplay(kSide);
    ASSERT_EQ(p->render->pbo_init, 1u);
    qiro_opengl_shader* record = p->render;
    std::atomic<bool> stop{false};
    std::atomic<int> shared{0};
    std::atomic<int> refused{0};
    std::vector<std::thread> frameThreads;
    for (int t = 0; t < kThreads; ++t) {
        frameThreads.emplace_back([&, t] {
            DecoderContext decoder(record, AV_PIX_FMT_YUV444P);
            for (int i = 0; !stop.load(); ++i) {
                AVFrame* frame = NewPicture(AV_PIX_FMT_YUV444P, kSide, kSide);
                if (!decoder.ok || our_get_buffer(decoder.context, frame, 0) != 0) {
                    ++refused;
                    av_frame_free(&frame);
                    continue;
                }
                const auto stamp = static_cast<uint8_t>(1 + (t * 97 + i) % 251);
                Stamp(frame, stamp);
                std::this_thread::yield();
                shared += Stamped(frame, stamp) ? 0 : 1;
                av_frame_free(&frame);
            }
        });
    }
    for (int remake = 1; remake <= kRemakes; ++remake) {
        const int side = remake % 2 == 0 ? kSide : kSide + 32;
        p->qiro_width = static_cast<uint32_t>(side);
        p->qiro_height = static_cast<uint32_t>(side);
        qiro_opengl_init_texture(p);
        ASSERT_EQ(record->pbo_init, 1u);
        // Each tear-down comes while a frame thread is in the ring.
        ASSERT_TRUE(testsupport::WaitUntil([&] { return record->ring_users.load() > 0; }, kWaitMs));
    }
    ASSERT_TRUE(testsupport::WaitUntil([&] { return record->ring_users.load() > 0; }, kWaitMs));
    EXPECT_TRUE(qiro_opengl_uninit(p));
    stop = true;
    for (std::thread& thread : frameThreads) {
        thread.join();
    }
    EXPECT_EQ(refused.load(), 0);
    EXPECT_EQ(shared.load(), 0);
    EXPECT_EQ(record->ring_users.load(), 0);
    g_log_level_flag = level;
    p->unref();
}

// A frame thread held where a test wants it until the test lets it go, or
// until the wait's limit passes: a tear-down that waited for it without limit
// then fails the test instead of hanging it.
class FrameThreadGate {
public:
    explicit FrameThreadGate(int waitMs) : waitMs_(waitMs) {}
    // On the frame thread.
    void Hold() {
        std::unique_lock<std::mutex> lock(mutex_);
        held_ = true;
        changed_.notify_all();
        letGo_ =
            changed_.wait_for(lock, std::chrono::milliseconds(waitMs_), [this] { return open_; });
    }
    bool WaitHeld() {
        std::unique_lock<std::mutex> lock(mutex_);
        return changed_.wait_for(lock, std::chrono::milliseconds(waitMs_),
                                 [this] { return held_; });
    }
    void LetGo() {
        std::lock_guard<std::mutex> lock(mutex_);
        open_ = true;
        changed_.notify_all();
    }
    bool WasLetGo() {
        std::lock_guard<std::mutex> lock(mutex_);
        return letGo_;
    }

private:
    const int waitMs_;
    std::mutex mutex_;
    std::condition_variable changed_;
    bool held_ = false;
    bool open_ = false;
    bool letGo_ = false;
};

std::atomic<FrameThreadGate*> g_choosing_gate{nullptr};

void HoldWhileChoosing(qiro_opengl_shader*) {
    if (FrameThreadGate* gate = g_choosing_gate.load()) {
        gate->Hold();
    }
}

// A frame thread held in the ring past the tear-down's wait, choosing a slot
// or holding the picture it wrote into one: the tear-down returns, naming the
// thread (and its slot) in the log, and keeps the ring mapped and unchanged
// for it, with the display's context when that goes too. The thread then
// writes and releases its picture in memory that is still there
// (AddressSanitizer sees a write into freed storage). The kept ring goes with
// the display's next tear-down or set-up after the thread has left.
TEST_F(RingTearDown, StopsWaitingForAFrameThreadLeftInTheRingAndKeepsTheRingForIt) {
    constexpr int kCloseMs = 100;
    struct Case {
        const char* what;
        bool choosing;    // held before it chose a slot, else holding its picture
        bool displayEnd;  // the display torn down, else its stream's size changed
    } const cases[] = {
        {"choosing a slot, the stream's size changes", true, false},
        {"holding a picture, the stream's size changes", false, false},
        {"choosing a slot, the display ends", true, true},
        {"holding a picture, the display ends", false, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        log_.Clear();
        ResetFirstInit();
        qiro_presentation* p = RingDisplay(kSide);
        ASSERT_EQ(p->render->pbo_init, 1u);
        qiro_opengl_shader* record = p->render;
        const std::vector<uint8_t*> mapped(record->ptry, record->ptry + record->pbo_cache_cnt);
        g_qiro_ring_close_ms = kCloseMs;

        FrameThreadGate gate(kWaitMs);
        g_choosing_gate = c.choosing ? &gate : nullptr;
        g_qiro_ring_entered = &HoldWhileChoosing;
        std::atomic<int> thread{0};
        std::atomic<int> slot{-1};
        std::atomic<bool> written{false};
        std::thread frameThread([&] {
            thread = static_cast<int>(syscall(SYS_gettid));
            DecoderContext decoder(record, AV_PIX_FMT_YUV444P);
            AVFrame* picture = NewPicture(AV_PIX_FMT_YUV444P, kSide, kSide);
            if (!decoder.ok || our_get_buffer(decoder.context, picture, 0) != 0) {
                av_frame_free(&picture);
                gate.Hold();  // never keeps the test waiting
                return;
            }
            for (int s = 0; s < static_cast<int>(mapped.size()); ++s) {
                slot = picture->data[0] == mapped[static_cast<size_t>(s)] ? s : slot.load();
            }
            if (!c.choosing) {
                gate.Hold();
            }
            Stamp(picture, 0x3c);
            written = Stamped(picture, 0x3c);
            av_frame_free(&picture);
        });
        ASSERT_TRUE(gate.WaitHeld());

        if (c.displayEnd) {
            EXPECT_TRUE(qiro_opengl_uninit(p));
            EXPECT_EQ(p->render, nullptr);
            EXPECT_NE(record->kept_context, nullptr);
            EXPECT_EQ(log_.Count("context and X connection kept"), 1) << log_.All();
        } else {
            p->qiro_width = p->qiro_height = kSide + 32;
            qiro_opengl_init_texture(p);
            EXPECT_EQ(record->pbo_init, 0u) << "a ring was made while another was in use";
            EXPECT_EQ(log_.Count("no ring is made"), 1) << log_.All();
        }
        EXPECT_TRUE(record->ring_kept.load());
        EXPECT_FALSE(record->ring_open.load());
        EXPECT_EQ(record->ring_users.load(), 1);
        EXPECT_EQ(std::vector<uint8_t*>(record->ptry, record->ptry + mapped.size()), mapped);
        EXPECT_EQ(log_.Count("still in the ring after " + std::to_string(kCloseMs) + " ms"), 1)
            << log_.All();
        if (c.choosing) {
            EXPECT_EQ(log_.Count("frame thread " + std::to_string(thread.load()) +
                                 " is still choosing a ring slot"),
                      1)
                << log_.All();
        } else {
            EXPECT_EQ(log_.Count("ring slot " + std::to_string(slot.load()) +
                                 " still holds a picture frame thread " +
                                 std::to_string(thread.load()) + " wrote"),
                      1)
                << log_.All();
        }

        gate.LetGo();
        frameThread.join();
        g_qiro_ring_entered = nullptr;
        g_choosing_gate = nullptr;
        EXPECT_TRUE(gate.WasLetGo()) << "the tear-down waited for the frame thread without limit";
        EXPECT_GE(slot.load(), 0) << "the picture was not written into the kept ring";
        EXPECT_TRUE(written.load());
        EXPECT_EQ(record->ring_users.load(), 0);

        // Left by its frame thread, the kept ring goes, and a ring of the
        // stream is made again.
        if (c.displayEnd) {
            EXPECT_TRUE(qiro_opengl_init(p));
            EXPECT_EQ(record->kept_context, nullptr);
        } else {
            p->qiro_width = p->qiro_height = kSide;
            qiro_opengl_init_texture(p);
        }
        EXPECT_EQ(log_.Count("the kept ring is let go"), 1) << log_.All();
        EXPECT_FALSE(record->ring_kept.load());
        EXPECT_EQ(record->pbo_init, 1u);
        EXPECT_TRUE(record->ring_open.load());
        g_qiro_ring_close_ms = kWaitMs;
        EXPECT_TRUE(qiro_opengl_uninit(p));
        p->unref();
        delete HostWindow(0);
        HostWindow(0) = nullptr;
    }
}

}  // namespace
