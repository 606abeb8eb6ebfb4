// Feeds arbitrary bytes to the graphics plug-in's PDU reader as the server's
// stream, handed out in pieces whose sizes the input chooses: every PDU that
// comes out is within the header limits and holds exactly the bytes that
// followed its header, and nothing is read beyond what was received.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "qiro_log.h"
#include "qiro_pdu.h"
#include "qiro_transport.h"
#include "qiro_vorn.h"

namespace {

void Check(bool condition) {
    if (!condition) {
        __builtin_trap();
    }
}

struct Feed {
    const uint8_t* data;
    size_t size;
    size_t at;
    const uint8_t* cuts;
    size_t cutCount;
    size_t nextCut;
};

Feed g_feed;

int32_t FeedRecv(VornTransport*, void* buff, uint32_t len, uint32_t) {
    if (g_feed.at >= g_feed.size) {
        return -1;  // as a closed link
    }
    size_t piece = g_feed.cutCount != 0 ? g_feed.cuts[g_feed.nextCut++ % g_feed.cutCount] : len;
    size_t n = piece < len ? piece : len;
    n = n < g_feed.size - g_feed.at ? n : g_feed.size - g_feed.at;
    memcpy(buff, g_feed.data + g_feed.at, n);
    g_feed.at += n;
    return static_cast<int32_t>(n);
}

int32_t NoSend(VornTransport*, const void*, uint32_t, uint32_t) {
    return -1;
}

const qiro_vorn_api kFeedApi = {nullptr, nullptr, nullptr, nullptr, FeedRecv, NoSend, nullptr};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static bool quiet = [] {
        g_log_level_flag = QIRO_LOG_FATAL + 1;  // the reader's lines are not what is tested
        qiro_vorn_override(&kFeedApi);
        return true;
    }();
    (void)quiet;
    if (size < 1) {
        return 0;
    }
    // The first byte says how many piece sizes follow (0: whole reads).
    size_t cutCount = data[0] % 8;
    if (size < 1 + cutCount) {
        return 0;
    }
    g_feed = {data + 1 + cutCount, size - 1 - cutCount, 0, data + 1, cutCount, 0};
    for (size_t i = 0; i < cutCount; ++i) {
        if (data[1 + i] == 0) {
            return 0;  // a piece of no bytes never ends
        }
    }
    qiro_transport_settings settings{};
    qiro_transport* transport = qiro_transport_init(&settings);
    transport->sock = reinterpret_cast<VornTransport*>(&g_feed);
    transport->in_queue_max_bytes = 4096;

    // Where the body of each PDU begins in the stream, by sequence number.
    std::vector<size_t> bodyStarts;
    uint32_t seen = 0;
    for (;;) {
        int code = pdu_reassemble(&transport->reassembly, transport);
        Check(code == QIRO_STEP_IN_PROGRESS || code == QIRO_STEP_DONE || code == QIRO_STEP_ERROR);
        Check(g_feed.at <= g_feed.size);
        const qiro_pdu* reading = transport->reassembly.pdu_delivering;
        if (reading != nullptr && bodyStarts.size() == reading->sequence) {
            bodyStarts.push_back(g_feed.at -
                                 (reading->header.length - transport->reassembly.body_missing));
        }
        // Whole PDUs are checked against the stream and freed at once, so
        // the queues stay small; a dropped video PDU only skips a number.
        for (int display = 0; display < QIRO_DISPLAY_COUNT; ++display) {
            while (qiro_pdu* pdu = qiro_dequeue(transport->in[display])) {
                Check(pdu->header.length < QIRO_PDU_MAX_LENGTH);
                Check(qiro_pdu_function(pdu->header) < QIRO_PDU_MAX_FUNCTION);
                Check(static_cast<int>(qiro_pdu_display(pdu->header)) == display);
                Check(pdu->sequence >= seen);
                seen = pdu->sequence + 1;
                if (pdu->sequence == bodyStarts.size()) {
                    // Taken with its header in one step: no body.
                    Check(pdu->header.length == 0);
                    bodyStarts.push_back(g_feed.at);
                }
                const size_t start = bodyStarts[pdu->sequence];
                Check(start + pdu->header.length <= g_feed.size);
                Check(memcmp(qiro_pdu_body(pdu), g_feed.data + start, pdu->header.length) == 0);
                free(pdu);
            }
        }
        if (code & QIRO_STEP_ERROR) {
            break;
        }
    }
    Check(transport->reassembly.sequence >= seen);
    free(transport->reassembly.pdu_delivering);
    transport->reassembly.pdu_delivering = nullptr;
    transport->sock = nullptr;
    qiro_transport_uninit(transport);
    return 0;
}
