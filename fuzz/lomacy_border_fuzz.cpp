// What reaches the border window from outside: the body of the server's
// move-size start message and the window manager's reply about compositing.
// The first byte picks the reader; the rest is the input.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "FuzzSupport.h"
#include "LomacyFuzzSupport.h"
#include "xf_border.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static bool prepared = [] {
        fuzzsupport::PrepareProcess("lomacy-border-fuzz");
        lomacyfuzz::QuietLog();
        return true;
    }();
    (void)prepared;
    if (size == 0) {
        return 0;
    }
    const uint8_t* body = data + 1;
    const size_t length = size - 1;
    if ((data[0] & 1) == 0) {
        const int type =
            xf_compositing_from_reply(std::string(reinterpret_cast<const char*>(body), length));
        if (type < 0 || type > 2) {
            abort();
        }
        return 0;
    }
    xf_bw_start_msg start{};
    const bool read = xf_bw_read_start(body, static_cast<UINT32>(length), &start);
    if (read != (length >= kBorderStartSize)) {
        abort();
    }
    if (read) {
        (void)xf_movesize_type_name(start.moveSizeType);
    }
    return 0;
}
