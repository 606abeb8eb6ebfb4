// The server's PDUs as one display's presentation handles them: the input
// is cut into PDUs (function id, length, body) and each is dispatched to a
// presentation with a 4:4:4 decoder and no X display, so a stream setup
// fails its GL set-up and samples are decoded without being drawn.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/frame.h>
#include <libavutil/log.h>
}

#include "qiro_decode.h"
#include "qiro_log.h"
#include "qiro_manager.h"
#include "qiro_pdu.h"
#include "qiro_protocol.h"
#include "qiro_queue.h"

namespace {

void Quiet(int, const char*, const char*, int, const char*, ...) {}

int32_t Maximum(uint8_t, uint32_t* width, uint32_t* height, uint32_t, uint32_t) {
    *width = 4096;
    *height = 2160;
    return 0;
}

// The 4:4:4 software decoder for the run. Making an H.264 decoder context
// took most of each run (a large zeroed allocation), so one is made once and
// handed to each input's decoder, flushed after every input. What FFmpeg
// keeps of a stream between inputs is FFmpeg's own state, not the code under
// test.
qiro_codec* SharedCodec(qiro_presentation* first) {
    static qiro_codec* const codec = [first] {
        qiro_decode* decode = qiro_decode_init(first);
        if (decode == nullptr || decode->av_codec_444 == nullptr) {
            abort();
        }
        qiro_codec* made = decode->av_codec_444;
        decode->av_codec_444 = nullptr;
        qiro_decode_uninit(decode);
        return made;
    }();
    return codec;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static bool once = [] {
        unsetenv("DISPLAY");
        av_log_set_level(AV_LOG_QUIET);
        g_qiro_host_log_callback = &Quiet;
        return true;
    }();
    (void)once;
    qiro_manager manager = {};
    auto* p = new qiro_presentation;
    p->manager = &manager;
    p->is_attched = 1;
    p->qiro_code_format = 2;
    p->qiro_frame_rate = 30;
    p->multi_frame_or_slice = 1;
    p->get_support_max_w_h = &Maximum;
    p->in_queue = qiro_queue_alloc();
    p->out_queue = qiro_queue_alloc();
    qiro_codec* codec = SharedCodec(p);
    // Everything of the input's decoder but its codec is made afresh.
    p->qiro_code_format = 0;
    p->decode = qiro_decode_init(p);
    p->qiro_code_format = 2;
    if (p->decode == nullptr) {
        abort();
    }
    p->decode->qiro_code_format = 2;
    p->decode->av_codec_444 = codec;
    size_t at = 0;
    while (size - at >= 8) {
        uint32_t function = 0;
        uint32_t length = 0;
        memcpy(&function, data + at, 4);
        memcpy(&length, data + at + 4, 4);
        at += 8;
        length = static_cast<uint32_t>(length % (size - at + 1));
        qiro_pdu* pdu = qiro_pdu_alloc(function % 32 | (function & QIRO_DISPLAY_BIT), length);
        memcpy(qiro_pdu_body(pdu), data + at, length);
        at += length;
        qiro_dispatch_message(p, pdu);
        free(pdu);
    }
    avcodec_flush_buffers(codec->context);
    av_frame_unref(codec->frame);
    p->decode->av_codec_444 = nullptr;
    qiro_decode_uninit(p->decode);
    qiro_queue_destroy(p->in_queue);
    qiro_queue_destroy(p->out_queue);
    p->unref();
    return 0;
}
