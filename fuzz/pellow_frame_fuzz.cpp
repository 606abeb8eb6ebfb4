// Feeds arbitrary bytes to the daemon socket's frame reader, handed out in
// pieces whose sizes the first byte chooses: every frame that comes out had a
// body within the limit, and a broken header stops the reader.
#include <event2/buffer.h>
#include <event2/event.h>
#include <event2/bufferevent.h>
#include <log4cplus/loglevel.h>

#include <cstdint>
#include <cstdlib>
#include <string>

#include "FrameIO.h"
#include "MsgReadBuffer.h"
#include "PellowFuzzSupport.h"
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
    std::string bytes(reinterpret_cast<const char*>(data) + 1, size - 1);
    pellowfuzz::ShortenUnfinishedFrame(bytes);
    data = reinterpret_cast<const uint8_t*>(bytes.data());
    size = bytes.size();
    // One event base and buffer event for the run (an event base costs a
    // handful of system calls to make); the input buffer starts empty for
    // every input, and the reassembly buffer is the input's own.
    static event_base* const base = event_base_new();
    static bufferevent* const bev = [] {
        bufferevent* made = bufferevent_socket_new(base, -1, 0);
        evbuffer_unfreeze(bufferevent_get_input(made), 0);
        return made;
    }();
    evbuffer* input = bufferevent_get_input(bev);
    evbuffer_drain(input, evbuffer_get_length(input));
    pellow::MsgReadBuffer buffer;
    bool broken = false;
    for (size_t at = 0; at < size && !broken; at += piece) {
        size_t n = size - at < piece ? size - at : piece;
        evbuffer_add(input, data + at, n);
        auto result = pellow::read_frames(
            bev, buffer,
            [](pellow_json_msg_header* header, rapidjson::Document&) {
                if (header->length > PELLOW_HEADER_LENGTH_MAX) {
                    abort();
                }
                return true;
            },
            pellow::OnUnparsable::kDrop);
        broken = result == pellow::FrameReadResult::kBrokenHeader ||
                 result == pellow::FrameReadResult::kNoRoom;
    }
    return 0;
}
