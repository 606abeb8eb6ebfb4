// Feeds arbitrary bytes to the daemon socket's frame reader, handed out in
// pieces whose sizes the first byte chooses: every frame that comes out had a
// body within the limit, and a broken header stops the reader.
#include <event2/buffer.h>
#include <event2/event.h>
#include <event2/bufferevent.h>
#include <log4cplus/loglevel.h>

#include <cstdint>
#include <cstdlib>

#include "FrameIO.h"
#include "MsgReadBuffer.h"
#include "PellowLog.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static bool quiet = [] {
        pellow::log_logger().setLogLevel(log4cplus::OFF_LOG_LEVEL);
        return true;
    }();
    (void)quiet;
    if (size == 0) {
        return 0;
    }
    size_t piece = 1 + data[0] % 64;
    ++data;
    --size;
    event_base* base = event_base_new();
    bufferevent* bev = bufferevent_socket_new(base, -1, 0);
    evbuffer_unfreeze(bufferevent_get_input(bev), 0);
    pellow::MsgReadBuffer buffer;
    bool broken = false;
    for (size_t at = 0; at < size && !broken; at += piece) {
        size_t n = size - at < piece ? size - at : piece;
        evbuffer_add(bufferevent_get_input(bev), data + at, n);
        auto result = pellow::read_frames(bev, buffer,
                                          [](pellow_json_msg_header* header, rapidjson::Document&) {
                                              if (header->length > PELLOW_HEADER_LENGTH_MAX) {
                                                  abort();
                                              }
                                              return true;
                                          });
        broken = result == pellow::FrameReadResult::kBrokenHeader ||
                 result == pellow::FrameReadResult::kNoRoom;
    }
    bufferevent_free(bev);
    event_base_free(base);
    return 0;
}
