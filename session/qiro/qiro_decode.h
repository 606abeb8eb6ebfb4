// The video decoder of one display: H.264 parts of the server's samples
// decoded in software into FFmpeg's own frames, then drawn by the renderer
// (on the render thread with queued rendering, else at once).
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>

#include "qiro_presentation.h"

struct AVBufferRef;
struct AVCodecContext;
struct AVFrame;

struct qiro_opengl_shader;

struct qiro_codec {
    AVCodecContext* context;
    AVCodecContext* context2;  // the second half of a double 4:2:0 picture
    AVFrame* frame;            // the receive target
    // The hardware devices of the contexts, null for software decoding.
    AVBufferRef* device;
    AVBufferRef* device2;
};

// Gives a codec context its hardware decoder before it is opened: 0 with
// *device set (a reference the codec wrapper keeps), or an FFmpeg error. The
// VA-API device on the default display unless a test puts a software set-up
// in its place (returning 0 with *device null).
typedef int (*qiro_hw_setup_t)(AVCodecContext* context, AVBufferRef** device);
extern std::atomic<qiro_hw_setup_t> g_qiro_hw_setup;
int qiro_hw_setup_vaapi(AVCodecContext* context, AVBufferRef** device);

struct _qiro_decode {
    uint32_t sequence;
    uint8_t qiro_code_format;
    uint32_t error_count;
    // The manager's error reset this count last followed.
    uint32_t error_reset_seen;
    // Flow control: the rate last asked of the server, the fc status and
    // when the last step acted (wall-clock microseconds).
    uint8_t requested_frame_rate;
    uint32_t fc_status;
    uint64_t fc_last_us;
    bool fc_has_run;
    qiro_codec* av_codec_420;
    qiro_codec* av_codec_444;
    qiro_codec* av_codec_double420;
    qiro_presentation* presentation;
    // Pictures decoded and handed to the renderer (for the frame-time logs).
    uint64_t shown;
    // The help thread of double 4:2:0: it decodes the second half of each
    // double sample on the second context while this thread decodes the first.
    std::atomic<uint8_t> help_running;
    std::atomic<uint8_t> help_exited;
    std::thread* help_thread;
    const uint8_t* help_data;
    uint32_t help_size;
    AVFrame* help_frame;
    int32_t help_result;
    // The help thread has ended (guarded by help_exit_mutex).
    std::mutex help_exit_mutex;
    std::condition_variable help_exit_changed;
};
typedef _qiro_decode qiro_decode;

// Null when no decoder could be set up for the presentation's code format
// (logged); the host goes on.
qiro_decode* qiro_decode_init(qiro_presentation* presentation);
int32_t qiro_decode_uninit(qiro_decode* decode);
// One single-part sample: 0 when it was taken (a decoder with frame
// threading may give its picture with a later sample), negative on failure.
int32_t qiro_video_codec_decode_420(qiro_decode* decode, const uint8_t* data, uint32_t len);
int32_t qiro_video_codec_decode_444(qiro_decode* decode, const uint8_t* data, uint32_t len);
// One double sample: `package` is the sample's payload (the first part's
// 16-byte head, the first half, the second half), `total` its length. The
// second half is decoded on the help thread, or after the first.
int32_t qiro_video_codec_decode_double_420(qiro_decode* decode, const uint8_t* package,
                                           uint32_t total);
int32_t qiro_video_codec_decode_double_420_mul_thread(qiro_decode* decode, const uint8_t* package,
                                                      uint32_t total);
// Puts a hardware frame's VA surface onto the display's window, centred in
// the monitor area: 0, or -1.
int32_t display_direct_nv12(AVFrame* frame, qiro_presentation* presentation);
// The frame-buffer allocator of the software decoder when use_pbo is set:
// a picture the decoder will not keep as a reference is written straight
// into the next free slot of the renderer's pixel-buffer ring (the context's
// opaque pointer), by whichever thread decodes it; any number of frame
// threads may call it at once, and release pictures on any thread. A
// reference picture stays in memory of FFmpeg's own, since the renderer gives
// every drawn slot fresh storage while later pictures would still read from
// it; so does any picture while the ring is not open, is all taken, or is too
// small for it. A picture in the ring has the row length FFmpeg's own memory
// would give it (later pictures are predicted across both), and a slot whose
// planes are not aligned for the decoder's vector code is passed over.
int our_get_buffer(AVCodecContext* context, AVFrame* frame, int flags);
// Points the 4:4:4 decoder of the display at its renderer's ring.
void qiro_decode_attach_ring(qiro_decode* decode, qiro_opengl_shader* record);
// Before the renderer tears its ring down (a stream of another size, every
// stream removed, the decoder's end), on the thread that decodes: closes the
// ring to the 4:4:4 decoder, lets every picture in flight finish (a frame
// thread may still be writing into a slot, or hold a picture there that is
// handed out later) and drops them. The tear-down waits until every picture
// in the ring is dropped or drawn (g_qiro_ring_close_ms at most); the
// renderer opens the ring again when it is set up.
void qiro_decode_drain_ring(qiro_decode* decode);
// How long a tear-down waits for the help thread (3000 ms); tests shorten it.
extern std::atomic<int> g_qiro_help_join_ms;
// Called by a frame thread in our_get_buffer once it has entered the ring,
// before it chooses a slot; null but in tests, which hold a frame thread there.
typedef void (*qiro_ring_entered_t)(qiro_opengl_shader* record);
extern std::atomic<qiro_ring_entered_t> g_qiro_ring_entered;
