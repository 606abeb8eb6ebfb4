// The server's PDUs as one display's presentation handles them: the input
// is cut into PDUs (function id, length, body) and each is dispatched to a
// presentation with a 4:4:4 decoder and no X display, so a stream setup
// fails its GL set-up and samples are decoded without being drawn.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

extern "C" {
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
    p->decode = qiro_decode_init(p);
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
    qiro_decode_uninit(p->decode);
    qiro_queue_destroy(p->in_queue);
    qiro_queue_destroy(p->out_queue);
    p->unref();
    return 0;
}
